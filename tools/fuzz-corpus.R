# Inputs for tools/fuzz.R, sourced by the parent and by every worker.
# Each entry is an expression, not a value: a worker evaluates it afresh for
# every case (so a routine that wrote into its argument cannot poison the
# next case), and a finding's reproducer is the expression's own text.
# Vectors and matrices that should reach native buffers have more than 16
# elements and more than 128 bytes: smaller ones live inside the Armadillo
# object or in R's small-vector pools, where overruns go unnoticed.

# The expression of matrix `make` (of dimensions `from`) read back from its
# serialized bytes with the dimensions edited to `to`.
forged_dims <- function(make, from, to) {
  bquote({
    b <- serialize(.(make), NULL, xdr = TRUE)
    old <- writeBin(c(2L, .(from)), raw(), endian = "big")
    at <- which(vapply(seq_len(length(b) - 11L),
                       function(i) identical(b[i:(i + 11L)], old), NA))
    b[at[1L] + 4:11] <- writeBin(.(to), raw(), endian = "big")
    unserialize(b)
  })
}

fuzz_corpus <- list(
  # Nothing and empty vectors of each type.
  null = quote(NULL),
  lgl0 = quote(logical(0)), int0 = quote(integer(0)), dbl0 = quote(double(0)),
  cplx0 = quote(complex(0)), chr0 = quote(character(0)), raw0 = quote(raw(0)),
  # Single values at the edges of the integer and unsigned conversions.
  true = quote(TRUE), false = quote(FALSE), na = quote(NA),
  na_int = quote(NA_integer_), na_real = quote(NA_real_),
  na_chr = quote(NA_character_), nan = quote(NaN),
  inf = quote(Inf), ninf = quote(-Inf), zero = quote(0), nzero = quote(-0),
  one = quote(1), one_int = quote(1L), two = quote(2), three = quote(3L),
  four = quote(4), minus1 = quote(-1), minus1_int = quote(-1L),
  half = quote(0.5), nhalf = quote(-0.5), two_half = quote(2.5),
  denorm = quote(5e-324), denorm_neg = quote(-4.9e-324),
  dbl_min = quote(2.2250738585072014e-308),
  int_max = quote(.Machine$integer.max), int_max_dbl = quote(2^31 - 1),
  p2_31 = quote(2^31), n2_31 = quote(-2^31), p2_32m1 = quote(2^32 - 1),
  p2_32mhalf = quote(2^32 - 0.5), p2_32 = quote(2^32), p2_32p1 = quote(2^32 + 1),
  p2_53 = quote(2^53), p2_64 = quote(2^64), big = quote(1e308),
  nbig = quote(-1e308), k_65536 = quote(65536), k_92682 = quote(92682),
  cplx1 = quote(1+2i), chr1 = quote("a"), chr_num = quote("3"),
  chr_utf8 = quote("\u00e9\u00df"), raw1 = quote(as.raw(255)),
  # Vectors of more than 16 elements, with and without non-finite values.
  int20 = quote(1:20), dbl20 = quote(seq(0.5, 10, by = 0.5)),
  dbl20_nonfinite = quote(c(1:16, NA, NaN, Inf, -Inf)),
  dbl20_const = quote(rep(3, 20)), lgl20 = quote(rep(c(TRUE, FALSE), 10)),
  chr20 = quote(as.character(1:20)), cplx20 = quote(complex(real = 1:20, imaginary = 1)),
  raw20 = quote(as.raw(1:20)),
  probs_bad = quote(c(0.1, 0.5, 1.5)), probs_nan = quote(c(0.5, NaN)),
  probs_edge = quote(c(0, 1, -0, 1 - 1e-16, 5e-324)),
  # Long vectors; seq_len() is ALTREP (compact) and is never materialized
  # by R itself.
  altrep_1e6 = quote(seq_len(1e6)), dbl_1e6 = quote(sin(seq_len(1e6))),
  lgl_1e6 = quote(rep(c(TRUE, FALSE, NA), length.out = 1e6)),
  chr_1e5 = quote(rep(c("a", "b"), length.out = 1e5)),
  seq_matrix = quote(structure(seq_len(100), dim = c(20L, 5L))),
  # Lists, data frames and other classes.
  list0 = quote(list()), list_mixed = quote(list(1, "a", NULL, list(2))),
  list_nested = quote(list(list(list(list(matrix(1, 20, 3)))))),
  list_num = quote(as.list(1:20)),
  list_matrix = quote(matrix(as.list(1:20), 5, 4)),
  df0 = quote(data.frame()),
  df_zero_row = quote(data.frame(y = numeric(0), x1 = numeric(0), x2 = numeric(0))),
  df_num = quote(data.frame(y = sin(1:25), x1 = cos(1:25), x2 = (1:25) %% 7)),
  df_chr = quote(data.frame(y = sin(1:25), g = rep(c("a", "b"), length.out = 25))),
  df_factor = quote(data.frame(y = sin(1:25), f = factor(rep(1:5, 5)))),
  df_na = quote(data.frame(y = c(NA, sin(2:25)), x1 = c(cos(1:24), NaN), x2 = c(Inf, 2:25))),
  df_one_col = quote(data.frame(y = sin(1:25))),
  df_one_row = quote(data.frame(y = 1, x1 = 2, x2 = 3)),
  df_const = quote(data.frame(y = sin(1:25), x1 = rep(1, 25), x2 = 1:25)),
  df_collinear = quote(data.frame(y = sin(1:25), x1 = 1:25, x2 = 2 * (1:25))),
  df_list_col = quote(structure(list(y = as.list(1:20)), class = "data.frame",
                                row.names = 1:20)),
  df_bad_rownames = quote(structure(list(y = 1:20, x = 1:20), class = "data.frame",
                                    row.names = c(NA, -5L))),
  factor20 = quote(factor(rep(letters[1:4], 5))), date20 = quote(Sys.Date() + 0:19),
  posixct = quote(as.POSIXct("2020-01-01", tz = "UTC") + 1:20),
  difftime = quote(as.difftime(1:20, units = "secs")),
  table20 = quote(table(rep(1:4, 5))),
  closure = quote(function(x) x), builtin = quote(sum), special = quote(`if`),
  env = quote(new.env()), globalenv = quote(globalenv()), emptyenv = quote(emptyenv()),
  symbol = quote(quote(x)), symbol_empty = quote(quote(expr = )),
  call = quote(quote(f(x, 1))), formula = quote(y ~ x1 + x2),
  formula_dot = quote(y ~ .), formula_onesided = quote(~ x1),
  pairlist = quote(as.pairlist(list(a = 1, b = "c"))),
  expression = quote(expression(1 + 2, x)),
  externalptr = quote(methods::new("externalptr")),
  s4 = quote(methods::getClass("numeric")),
  s4_num = quote({
    methods::setClass("FuzzNum", contains = "numeric", where = globalenv())
    methods::new("FuzzNum", sin(1:20))
  }),
  s4_matrix = quote({
    methods::setClass("FuzzMatrix", contains = "matrix", where = globalenv())
    methods::new("FuzzMatrix", matrix(sin(1:60), 20, 3))
  }),
  lm_fit = quote(lm(y ~ x1 + x2, data = data.frame(y = sin(1:25), x1 = cos(1:25),
                                                   x2 = (1:25) %% 7))),
  glm_fit = quote(glm(y ~ x1, family = binomial(),
                      data = data.frame(y = rep(0:1, 10), x1 = sin(1:20)))),
  fake_class = quote(structure(list(a = 1), class = c("stdreg", "list"))),
  fake_matrix_class = quote(structure(1:6, class = "matrix")),
  # Matrices of every type and shape.
  m0x0 = quote(matrix(numeric(0), 0, 0)), m0x5 = quote(matrix(numeric(0), 0, 5)),
  m5x0 = quote(matrix(numeric(0), 5, 0)), m1x1 = quote(matrix(2)),
  m1x1_int = quote(matrix(1L)), m1x3 = quote(matrix(c(4, 1, 1), 1)),
  m1x6 = quote(matrix(c(4, 1, 2, 1, 0, 4), 1)),
  m20x3 = quote(matrix(sin(1:60), 20, 3)),
  m20x3_int = quote(matrix(1:60, 20, 3)),
  m20x3_lgl = quote(matrix(rep(c(TRUE, FALSE, TRUE), 20), 20, 3)),
  m20x3_cplx = quote(matrix(complex(real = 1:60, imaginary = 1), 20, 3)),
  m20x3_chr = quote(matrix(as.character(1:60), 20, 3)),
  m20x3_raw = quote(matrix(as.raw(1:60), 20, 3)),
  m20x3_dimnames = quote(matrix(sin(1:60), 20, 3,
                                dimnames = list(paste0("r", 1:20), c("y", "a", "b")))),
  m20x3_singular = quote(matrix(rep(1:20, 3), 20, 3)),
  m20x3_const = quote(matrix(1, 20, 3)),
  m20x3_nonfinite = quote(matrix(c(1:54, NA, NaN, Inf, -Inf, 1e308, -1e308), 20, 3)),
  m20x3_na_int = quote(matrix(c(1:59, NA), 20, 3)),
  m20x3_huge = quote(matrix(c(1e308, -1e308, 1e307), 20, 3)),
  m20x3_denorm = quote(matrix(5e-324 * (1:60), 20, 3)),
  m2x20 = quote(matrix(sin(1:40), 2, 20)),
  m3x20 = quote(matrix(sin(1:60), 3, 20)),
  m20x1 = quote(matrix(sin(1:20), 20, 1)),
  m1000x10 = quote(matrix(sin(1:10000), 1000, 10)),
  m2x200 = quote(matrix(sin(1:400), 2, 200)),
  # Index matrices: valid, with zero, past the end, negative, NA and huge.
  idx_valid = quote(matrix(((0:199) * 7) %% 20 + 1, 20, 10)),
  idx_valid_int = quote(matrix(as.integer(((0:199) * 7) %% 20 + 1), 20, 10)),
  idx_zero = quote(matrix(c(0, 2:20), 20, 1)),
  idx_past_end = quote(matrix(c(1:19, 21), 20, 1)),
  idx_neg = quote(matrix(c(1:19, -1L), 20, 1)),
  idx_na_int = quote(matrix(c(1:19, NA_integer_), 20, 1)),
  idx_int_max = quote(matrix(c(1:19, .Machine$integer.max), 20, 1)),
  idx_2_32m1 = quote(matrix(c(1:19, 2^32 - 1), 20, 1)),
  idx_2_32 = quote(matrix(c(1:19, 2^32), 20, 1)),
  idx_2_32p1 = quote(matrix(c(1:19, 2^32 + 1), 20, 1)),
  idx_one_row = quote(matrix(1:20, 1, 20)),
  idx_many_cols = quote(matrix(1, 1, 1e5)),
  # Vech rows: valid, non-positive-definite, NaN and of the wrong width.
  vech_valid = quote(matrix(rep(c(4, 1, 2, 1, 0, 4), each = 20), 20, 6)),
  vech_bad = quote(matrix(rep(c(-4, 1, 2, 0, 0, 4), each = 20), 20, 6)),
  vech_nan = quote(matrix(c(NaN, rep(c(4, 1, 2, 1, 0, 4), each = 20)[-1]), 20, 6)),
  vech_wide = quote(matrix(sin(1:200), 20, 10)),
  # Huge dimensions with few or no elements.
  m0xbig = quote(matrix(numeric(0), 0, .Machine$integer.max)),
  mbigx0 = quote(matrix(numeric(0), .Machine$integer.max, 0)),
  m0x65536 = quote(matrix(numeric(0), 0, 65536)),
  m1x65536 = quote(matrix(0, 1, 65536)),
  m2x70000 = quote(matrix(sin(1:140000), 2, 70000)),
  m0xbig_int = quote(matrix(integer(0), 0, .Machine$integer.max)),
  # Arrays of 1, 3 and 4 dimensions.
  a1 = quote(array(sin(1:20))), a3 = quote(array(sin(1:60), c(5, 4, 3))),
  a4 = quote(array(sin(1:120), c(5, 4, 3, 2))), a3_empty = quote(array(0, c(0, 3, 2))),
  # Dimensions that do not describe the buffer, as edited or damaged saved
  # bytes can carry them: R's own functions make no such matrix.
  forged_long = forged_dims(quote(matrix(sin(1:60), 20, 3)), c(20L, 3L), c(2000L, 3L)),
  forged_neg = forged_dims(quote(matrix(sin(1:60), 20, 3)), c(20L, 3L), c(-20L, 3L)),
  forged_wide = forged_dims(quote(matrix(sin(1:60), 20, 3)), c(20L, 3L), c(20L, 300L)),
  forged_idx = forged_dims(quote(matrix(as.integer(((0:199) * 7) %% 20 + 1), 20, 10)),
                           c(20L, 10L), c(2000L, 10L)),
  forged_vech = forged_dims(quote(matrix(rep(c(4, 1, 2, 1, 0, 4), each = 20), 20, 6)),
                            c(20L, 6L), c(200L, 6L))
)

# Valid arguments of the registered routines, one entry per argument.
fuzz_native_valid <- list(
  NBVechCov = list(X = quote(matrix(sin(1:60), 20, 3)),
                   I = quote(matrix(((0:199) * 7) %% 20 + 1, 20, 10))),
  JackknifeVechCov = list(X = quote(matrix(sin(1:60), 20, 3))),
  Quantile = list(x = quote(sin(1:100)), probs = quote(c(0.025, 0.5, 0.975))),
  StrRegressionofVechSigmaMat = list(
    X = quote(matrix(c(rep(c(4, 1, 2, 1, 0, 4), each = 10),
                       rep(c(2, 0.5, 0.3, 1, 0.2, 3), each = 10)), 20, 6, byrow = FALSE)),
    k = quote(3L))
)

# A small regression data set (response first) and what can be built from
# it: candidates for the arguments of the exported functions, by name.
fuzz_data_expr <- quote(data.frame(
  y = sin(1:30) + 0.5 * cos(2 * (1:30)) + ((1:30) %% 5) / 5,
  x1 = cos(2 * (1:30)), x2 = ((1:30) %% 5) / 5, x3 = sin(3 * (1:30))))

fuzz_candidates <- function(name) {
  d <- fuzz_data_expr
  known <- list(
    R = list(quote(20L)), B = list(quote(20L)), nboot = list(quote(20L)),
    reps = list(quote(20L)), seed = list(quote(1L)),
    level = list(quote(0.95)), conf = list(quote(0.95)),
    conf.level = list(quote(0.95)), probs = list(quote(c(0.025, 0.975))),
    formula = list(quote(y ~ x1 + x2 + x3), quote(y ~ .)),
    data = list(d, call("as.matrix", d)),
    fit = list(call("lm", quote(y ~ .), data = d)),
    model = list(call("lm", quote(y ~ .), data = d)),
    parm = list(quote(NULL)), digits = list(quote(4L)),
    ncores = list(quote(1L)), cores = list(quote(1L))
  )
  generic <- list(d, call("as.matrix", d), call("lm", quote(y ~ .), data = d),
                  quote(y ~ x1 + x2 + x3))
  if (!is.null(known[[name]])) c(known[[name]], generic) else generic
}
