# The calls into the compiled routines: statistics of covariance rows, the
# full-sample estimates, the jackknife replicates, and the console output of
# the linear algebra turned into R warnings.

# The vech of each covariance matrix, as the compiled routines store it.
vech <- function(S) S[lower.tri(S, diag = TRUE)]

# Position in the vech of a k-variable matrix of element (i, j).
vech_pos <- function(i, j, k) {
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  (lo - 1L) * k - ((lo - 1L) * (lo - 2L)) %/% 2L + hi - lo + 1L
}

# Called with the random state set aside (keeping_random_state()) by the
# functions below and by the bootstrap chunks. `m` is the number of rows of
# each sample (one value, or one per row of vech_rows): the adjusted
# R-squared of a replicate uses its own sample size.
regression_stats <- function(vech_rows, k, terms, m) {
  s <- StrRegressionofVechSigmaMat(vech_rows, k)
  out <- cbind(s$betastar, s$rsq, adjusted_rsq(s$rsq, m, k - 1L), s$spcor,
               s$pcorsq)
  colnames(out) <- param_names(terms)
  out
}

# The adjusted R-squared of summary.lm() for samples of m rows and p
# predictor columns: 1 - (1 - R^2) (m - 1) / (m - p - 1). The caller keeps
# m >= p + 2 (a sample needs that many distinct rows to give statistics).
adjusted_rsq <- function(rsq, m, p) {
  1 - (1 - rsq) * ((m - 1) / (m - p - 1))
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

# All statistics of the covariance rows V of samples of m rows each, without
# the checks of checked_stats().
compute_stats <- function(V, spec, m) {
  S <- regression_stats(V, spec$k, spec$terms, m)
  if (is.null(spec$units)) return(S)
  D <- dominance_weights(V, spec$k, spec$units)
  colnames(D) <- paste0("dominance:", colnames(D))
  cbind(S, D)
}

full_sample_estimates <- function(input, spec = stats_spec(input)) {
  est <- keeping_random_state(
    compute_stats(matrix(vech(stats::cov(input$X)), 1L), spec,
                  nrow(input$X)))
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
