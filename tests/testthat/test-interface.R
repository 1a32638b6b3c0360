test_that("the four routines are registered with their argument counts", {
  routines <- getDLLRegisteredRoutines("kovrin")$.Call
  expect_identical(
    names(routines),
    c("_kovrin_NBVechCov", "_kovrin_JackknifeVechCov", "_kovrin_Quantile",
      "_kovrin_StrRegressionofVechSigmaMat")
  )
  expect_identical(
    vapply(routines, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
    c(2L, 1L, 2L, 2L)
  )
  expect_length(getDLLRegisteredRoutines("kovrin")$.C, 0)
  expect_false(getLoadedDLLs()[["kovrin"]][["dynamicLookup"]])
})

test_that("R refuses a wrong argument count and an unregistered name", {
  expect_error(native("Quantile", 1), "expecting 2")
  expect_error(.Call("NBVechCov", 1, 2, PACKAGE = "kovrin"), "not available")
})

test_that("arguments of the wrong kind fail with the conversion errors", {
  X <- matrix(as.numeric(1:20), 10, 2)
  cases <- list(
    list(quote(native("JackknifeVechCov", 1:10)), "Rcpp::not_a_matrix",
         "Not a matrix."),
    list(quote(native("JackknifeVechCov", array(1, c(2, 2, 2)))),
         "Rcpp::not_a_matrix", "Not a matrix."),
    list(quote(native("JackknifeVechCov", data.frame(a = 1:3))),
         "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=double]."),
    list(quote(native("JackknifeVechCov", matrix("a", 2, 2))),
         "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(native("Quantile", NULL, 0.5)), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=NULL; target=double]."),
    list(quote(native("NBVechCov", X, 1:10)), "Rcpp::not_a_matrix",
         "Not a matrix."),
    list(quote(native("StrRegressionofVechSigmaMat", X, c(2, 3))),
         "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(quote(native("StrRegressionofVechSigmaMat", X, NULL)),
         "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(quote(native("StrRegressionofVechSigmaMat", X, "2")),
         "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    # Only the error of the first argument is reported.
    list(quote(native("NBVechCov", "x", "y")), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(native("Quantile", list(), "p")), "Rcpp::not_compatible",
         "Not compatible with requested type: [type=list; target=double].")
  )
  for (case in cases) {
    expect_native_error(eval(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("integer and logical arguments act as their doubles", {
  Xi <- matrix(c(1L, 2L, 4L, 2L, 1L, 4L, 7L, 3L, 3L, 9L), 5, 2)
  Ii <- matrix(c(1L, 2L, 3L, 5L, 5L, 4L, 1L, 1L, 2L, 3L), 5, 2)
  expect_identical(native("NBVechCov", Xi, Ii),
                   native("NBVechCov", Xi + 0, Ii + 0))
  Xl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE), 3, 2)
  expect_identical(native("JackknifeVechCov", Xl),
                   native("JackknifeVechCov", Xl + 0))
  # Fractional counts and indices are truncated toward zero.
  S <- rbind(c(4, 1, 2, 1, 0, 4))
  expect_identical(native("StrRegressionofVechSigmaMat", S, 3.9),
                   native("StrRegressionofVechSigmaMat", S, 3))
  # TRUE counts as one variable: no predictors.
  expect_native_error(
    native("StrRegressionofVechSigmaMat", rbind(c(4, 1, 1)), TRUE),
    "std::out_of_range",
    "Mat::submat(): indices out of bounds or incorrectly used"
  )
  X <- rbind(c(1, 2), c(2, 1), c(4, 4))
  expect_identical(native("NBVechCov", X, matrix(c(1.2, 2.9, 3.5))),
                   native("NBVechCov", X, matrix(c(1, 2, 3))))
})

test_that("numbers that do not fit an unsigned index are refused", {
  X <- rbind(c(1, 2), c(2, 1), c(4, 4))
  S <- rbind(c(4, 1, 1))
  bad <- c("NaN" = NaN, "NA" = NA, "Inf" = Inf, "-Inf" = -Inf, "-1" = -1,
           "4294967296" = 2^32, "-1.5" = -1.5, "1e+300" = 1e300)
  for (nm in names(bad)) {
    expect_native_error(
      native("NBVechCov", X, matrix(c(1, bad[[nm]], 2))),
      "std::out_of_range",
      paste0("every index entry must be a number from 0 to 4294967295, not ",
             nm, ".")
    )
    expect_native_error(
      native("StrRegressionofVechSigmaMat", S, bad[[nm]]),
      "std::out_of_range",
      paste0("the number of variables must be a number from 0 to 4294967295, not ",
             nm, ".")
    )
  }
  # Integer matrices are read without a double copy, with the same errors.
  for (v in list(NA_integer_, -3L)) {
    expect_native_error(
      native("NBVechCov", X, matrix(c(1L, v, 2L))), "std::out_of_range",
      paste0("every index entry must be a number from 0 to 4294967295, not ",
             format(v), "."))
  }
  expect_identical(native("NBVechCov", X, matrix(c(3L, 1L, 1L))),
                   native("NBVechCov", X, matrix(c(3, 1, 1))))
  expect_native_error(native("NBVechCov", X, 3:1), "Rcpp::not_a_matrix",
                      "Not a matrix.")
  # Just inside the range, truncation is defined: -0.5 names row 0, which is
  # then out of bounds, and 2^32 - 0.5 is the largest row number.
  expect_native_error(native("NBVechCov", X, matrix(c(1, -0.5))),
                      "std::out_of_range", "Mat::elem(): index out of bounds")
  expect_native_error(native("NBVechCov", X, matrix(c(1, 2^32 - 0.5))),
                      "std::out_of_range", "Mat::elem(): index out of bounds")
})

test_that("a failed call leaves the arguments and the next call unchanged", {
  X <- random_data(30, 3, 1)
  I <- matrix(c(1:30, 30:1, rep(2, 30)), 30)
  X0 <- X + 0
  I0 <- I + 0
  first <- native("NBVechCov", X, I)
  expect_native_error(native("NBVechCov", X, cbind(I, 0)),
                      "std::out_of_range", "Mat::elem(): index out of bounds")
  expect_identical(native("NBVechCov", X, I), first)
  native("JackknifeVechCov", X)
  p <- c(0.9, 0.1, 0.5)
  native("Quantile", X[, 1], p)
  native("StrRegressionofVechSigmaMat", first, 3)
  expect_identical(X, X0)
  expect_identical(I, I0)
  expect_identical(p, c(0.9, 0.1, 0.5))
})

test_that("errors reach R as conditions with a call field and no stack", {
  err <- expect_native_error(native("Quantile", 1, 2), "Rcpp::exception",
                             "probabilities must be in [0, 1].")
  # The field is there, as conditionCall() expects it, and empty: the call
  # of a routine the user never wrote would say nothing.
  expect_true("call" %in% names(unclass(err)))
  expect_null(err$call)
  # base stop() is used whatever else is called stop where the error is
  # raised from: a stop() of the global environment, which an evaluation
  # outside base would find first, returns instead of raising the error.
  stopifnot(!exists("stop", envir = globalenv(), inherits = FALSE))
  assign("stop", function(...) "masked", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_native_error(native("Quantile", 1, 2), "Rcpp::exception",
                      "probabilities must be in [0, 1].")
})

test_that("an index matrix whose length differs from its dimensions is refused", {
  X <- random_data(3, 2, 5)
  good <- matrix(c(1L, 3L, 2L, 3L, 1L, 2L), 2, 3)
  cases <- list(
    list(x = good, dim = c(2L, 2L), msg = "6 elements but its dimensions 2 x 2 name 4"),
    list(x = good, dim = c(3L, 3L), msg = "6 elements but its dimensions 3 x 3 name 9"),
    list(x = good + 0, dim = c(1L, 2L), msg = "6 elements but its dimensions 1 x 2 name 2"),
    list(x = good == 1L, dim = c(5L, 1L), msg = "6 elements but its dimensions 5 x 1 name 5")
  )
  for (cs in cases) {
    forged <- with_forged_dim(cs$x, cs$dim)
    expect_identical(c(length(forged), dim(forged)), c(6L, cs$dim))
    expect_native_error(native("NBVechCov", X, forged), "std::invalid_argument",
                        paste0("the index matrix has ", cs$msg, "."))
  }
  # The same edit that keeps the dimensions leaves a working matrix, and the
  # library is unharmed by the refusals.
  same <- with_forged_dim(good, c(3L, 2L))
  expect_equal(native("NBVechCov", X, same),
               t(apply(same, 2, function(i) vech_r(stats::cov(X[i, ])))),
               tolerance = 1e-13)
})

test_that("a matrix whose length differs from its dimensions is refused before it is read", {
  # In a child session: the unguarded routines read past the end of such a
  # matrix, and crash on a negative dimension.
  X <- random_data(30, 3, 8)
  I <- matrix(rep(c(4L, 30L, 1L, 17L, 17L, 2L), 10L), 30L)
  V <- native("NBVechCov", X, I)
  b <- stdreg_boot(as.data.frame(X), R = 300, seed = 1, progress = FALSE)
  short_b <- long_b <- b
  short_b$data <- with_forged_dim(b$data, c(-30L, 3L))
  long_b$data <- with_forged_dim(b$data, c(3000L, 3L))
  objects <- list(
    X = X, I = I, b = b, ref = confint(b, type = "bca"), short_b = short_b,
    long_b = long_b, short = with_forged_dim(X, c(-30L, 3L)),
    long = with_forged_dim(X, c(3000L, 3L)), wide = with_forged_dim(X, c(30L, 300L)),
    long_I = with_forged_dim(I, c(300L, 2L)), long_V = with_forged_dim(V, c(200L, 6L)),
    cases = list(
      jack_short = quote(.Call("_kovrin_JackknifeVechCov", short, PACKAGE = "kovrin")),
      jack_long = quote(.Call("_kovrin_JackknifeVechCov", long, PACKAGE = "kovrin")),
      # An integer matrix is coerced with its attributes, forged ones included.
      jack_int = quote(.Call("_kovrin_JackknifeVechCov", long_I, PACKAGE = "kovrin")),
      boot_short = quote(.Call("_kovrin_NBVechCov", short, I, PACKAGE = "kovrin")),
      boot_wide = quote(.Call("_kovrin_NBVechCov", wide, I, PACKAGE = "kovrin")),
      reg_long = quote(.Call("_kovrin_StrRegressionofVechSigmaMat", long_V, 3,
                             PACKAGE = "kovrin")),
      r_jack = quote(kovrin:::JackknifeVechCov(long)),
      r_boot = quote(kovrin:::NBVechCov(X, long_I)),
      r_reg = quote(kovrin:::StrRegressionofVechSigmaMat(long_V, 3)),
      bca_short = quote(confint(short_b, type = "bca")),
      bca_long = quote(confint(long_b, type = "bca")),
      stdreg_long = quote(stdreg(long)),
      # The refusals leave the library as it was.
      after = quote(stopifnot(identical(confint(b, type = "bca"), ref)))))
  routine <- function(len, rows, cols) {
    paste0("std::invalid_argument\ta matrix argument has ", len,
           " elements but its dimensions ", rows, " x ", cols, " name ",
           rows * cols, ".")
  }
  r_layer <- function(what, len, rows, cols) {
    paste0("simpleError\t", what, " has ", len, " elements but its dimensions ",
           rows, " x ", cols, " name ", rows * cols, ": it was edited or read ",
           "from damaged bytes (R itself makes no such matrix); rerun the ",
           "analysis from the original data.")
  }
  expected <- c(
    jack_short = routine(90, -30, 3), jack_long = routine(90, 3000, 3),
    jack_int = routine(60, 300, 2), boot_short = routine(90, -30, 3),
    boot_wide = routine(90, 30, 300), reg_long = routine(12, 200, 6),
    r_jack = r_layer("the data matrix", 90, 3000, 3),
    r_boot = r_layer("the index matrix", 60, 300, 2),
    r_reg = r_layer("the matrix of covariance rows", 12, 200, 6),
    bca_short = r_layer("the data matrix", 90, -30, 3),
    bca_long = r_layer("the data matrix", 90, 3000, 3),
    stdreg_long = r_layer("`x`", 90, 3000, 3),
    after = "ok")
  child <- in_child_session(objects, c(
    "for (nm in names(cases)) {",
    "  res <- tryCatch({ eval(cases[[nm]]); 'ok' },",
    "                  error = function(e) c(class(e)[1L], conditionMessage(e)))",
    "  cat(nm, '\\t', paste(res, collapse = '\\t'), '\\n', sep = '')",
    "}"))
  got <- grep("\t", child$lines, value = TRUE, fixed = TRUE)
  got <- stats::setNames(sub("^[^\t]*\t", "", got), sub("\t.*$", "", got))
  output <- paste(c(sprintf("exit status %d; the end of the output:", child$status),
                    utils::tail(child$lines, 8L)), collapse = "\n")
  for (nm in names(expected)) {
    expect_identical(if (nm %in% names(got)) got[[nm]] else "(no line)",
                     expected[[nm]], info = output)
  }
  expect_identical(child$status, 0L, info = output)
})
