# The calls into the compiled routines: statistics of covariance rows, the
# full-sample estimates, the jackknife replicates, and the console output of
# the linear algebra turned into R warnings.

# The routines as the package calls them: each matrix is checked before the
# routine views its buffer (.NBVechCov and the others are the generated
# wrappers).
NBVechCov <- function(X, I) {
  check_matrix_shape(X, "the data matrix")
  check_matrix_shape(I, "the index matrix")
  .NBVechCov(X, I)
}

JackknifeVechCov <- function(X) {
  check_matrix_shape(X, "the data matrix")
  .JackknifeVechCov(X)
}

StrRegressionofVechSigmaMat <- function(X, k) {
  check_matrix_shape(X, "the matrix of covariance rows")
  .StrRegressionofVechSigmaMat(X, k)
}

# R's own functions keep a matrix's length equal to the product of its
# dimensions; a result edited by hand or read back from damaged bytes need
# not, and a routine would then read past the end of its buffer. Only the
# attribute is read, so the check copies nothing; what is not a matrix at
# all is left to the routine's own refusal.
check_matrix_shape <- function(x, what) {
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) != 2L || !is.numeric(d)) return(invisible(NULL))
  if (anyNA(d) || any(d < 0) || any(d != trunc(d)) ||
      length(x) != prod(as.numeric(d))) {
    stop(sprintf(paste0(
      "%s has %s elements but its dimensions %s x %s name %s: it was edited ",
      "or read from damaged bytes (R itself makes no such matrix); ",
      "rerun the analysis from the original data."),
      what, format(length(x), scientific = FALSE), format(d[[1L]]),
      format(d[[2L]]), format(prod(as.numeric(d)), scientific = FALSE)),
      call. = FALSE)
  }
  invisible(NULL)
}

# One row per replicate, one column per parameter, from the routine's list.
flatten_stats <- function(stats) {
  cbind(stats$betastar, stats$rsq, stats$spcor, stats$pcorsq)
}

# The vech of each covariance matrix, as the compiled routines store it.
vech <- function(S) S[lower.tri(S, diag = TRUE)]

# Position in the vech of a k-variable matrix of element (i, j).
vech_pos <- function(i, j, k) {
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  (lo - 1L) * k - ((lo - 1L) * (lo - 2L)) %/% 2L + hi - lo + 1L
}

# Called with the random state set aside (keeping_random_state()) by the
# functions below and by the bootstrap chunks.
regression_stats <- function(vech_rows, k, terms) {
  out <- flatten_stats(StrRegressionofVechSigmaMat(vech_rows, k))
  colnames(out) <- param_names(terms)
  out
}

# What the statistics of a covariance row are computed with: the number of
# variables `k`, the predictor names `terms`, each predictor's mean in units
# of its standard deviation (`shift`), the units of dominance analysis
# (`units`, NULL without importance), the names of all statistics and their
# ranges (`limits`, a two-column matrix).
stats_spec <- function(input, importance = FALSE) {
  units <- NULL
  if (importance) {
    units <- input$units
    check_dominance_units(length(units))
  }
  names <- c(param_names(input$terms),
             if (!is.null(units)) paste0("dominance:", names(units)))
  k <- ncol(input$X)
  list(k = k, terms = input$terms, shift = input$shift[-1L],
       units = units, names = names,
       limits = range_of_stats(sub(":.*$", "", names)),
       alias_positions = alias_positions(k))
}

# All statistics of the covariance rows V, without the checks of
# checked_stats().
compute_stats <- function(V, spec) {
  S <- regression_stats(V, spec$k, spec$terms)
  if (is.null(spec$units)) return(S)
  D <- dominance_weights(V, spec$k, spec$units)
  colnames(D) <- paste0("dominance:", colnames(D))
  cbind(S, D)
}

full_sample_estimates <- function(input, spec = stats_spec(input)) {
  est <- keeping_random_state(
    compute_stats(matrix(vech(stats::cov(input$X)), 1L), spec))
  stats::setNames(est[1L, ], colnames(est))
}

# The leave-one-out replicates of the statistics of the standardized data
# matrix X; NaN rows for the samples that give no statistics.
jackknife_of <- function(X, spec) {
  n <- nrow(X)
  out <- keeping_random_state(native_quietly(
    checked_stats(JackknifeVechCov(X), spec, n - 1L,
                  distinct = rep(n - 1L, n))))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The compiled routines open a random-number scope, which creates
# .Random.seed where there was none and fails on a corrupt one, although
# they draw nothing. The caller's seed is set aside for the call and put
# back, so that the R layer leaves the random state as it found it.
keeping_random_state <- function(expr) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(suspendInterrupts(put_random_seed(seed)))
  suspendInterrupts({
    if (!is.null(seed)) rm(".Random.seed", envir = globalenv())
    expr
  })
}

put_random_seed <- function(seed) {
  suspendInterrupts({
    if (is.null(seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", seed, envir = globalenv())
    }
  })
}

# The linear algebra writes its warnings straight to the console, once per
# replicate; they are collected and counted. The sink and its connection are
# set up and taken down with interrupts held off, and the handler that undoes
# them is registered before they exist, so that no interrupt leaves either
# behind.
native_quietly <- function(expr) {
  console <- new.env(parent = emptyenv())
  on.exit(stop_capture(console))
  start_capture(console)
  value <- expr
  attr(value, "solver_warnings") <- stop_capture(console)
  value
}

# Starts capturing the message console into `console`$con, unless someone
# else already captures it.
start_capture <- function(console) {
  if (sink.number(type = "message") != 2L) return(invisible(FALSE))
  suspendInterrupts({
    console$con <- textConnection(NULL, "w")
    sink(console$con, type = "message")
  })
  invisible(TRUE)
}

# Ends the capture, if there is one, and returns the number of warnings
# captured.
stop_capture <- function(console) {
  if (is.null(console$con)) return(0L)
  suspendInterrupts({
    sink(type = "message")
    lines <- textConnectionValue(console$con)
    close(console$con)
    console$con <- NULL
  })
  sum(grepl("^warning: ", lines))
}

warn_solver <- function(count, what) {
  if (!is.null(count) && count > 0L) {
    warning(sprintf(paste0(
      "the linear solver met a singular or nearly singular predictor ",
      "covariance matrix in %d %s replicate%s and used an approximate ",
      "solution there."), count, what, if (count == 1L) "" else "s"),
      call. = FALSE)
  }
}
