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
# of its standard deviation (`shift`) and the largest distance of one of its
# values from the origin in the same units (`peak`, which bounds the mean of
# any sample of the rows), the units of dominance analysis (`units`, NULL
# without importance), the names of all statistics and their ranges
# (`limits`, a two-column matrix), and the predictor columns of each step of
# `blocks` (`steps`, NULL without blocks; see block_steps()).
stats_spec <- function(input, importance = FALSE, blocks = NULL) {
  units <- NULL
  if (importance) {
    units <- input$units
    check_dominance_units(length(units))
  }
  blocks <- resolve_blocks(blocks, names(input$units))
  steps <- if (!is.null(blocks)) {
    block_steps(blocks, input$units, length(input$terms))
  }
  names <- c(param_names(input$terms),
             if (!is.null(units)) paste0("dominance:", names(units)),
             if (!is.null(blocks)) paste0("deltarsq:", names(blocks)))
  k <- ncol(input$X)
  shift <- input$shift[-1L]
  peak <- apply(abs(sweep(input$X[, -1L, drop = FALSE], 2L, shift, "+")), 2L,
                max)
  list(k = k, terms = input$terms, shift = shift, peak = peak,
       units = units, steps = steps, names = names,
       limits = range_of_stats(sub(":.*$", "", names)),
       alias_positions = alias_positions(k))
}

# All statistics of the covariance rows V of samples of m rows each, without
# the checks of checked_stats().
compute_stats <- function(V, spec, m) {
  S <- regression_stats(V, spec$k, spec$terms, m)
  if (!is.null(spec$units)) {
    D <- dominance_weights(V, spec$k, spec$units)
    colnames(D) <- paste0("dominance:", colnames(D))
    S <- cbind(S, D)
  }
  if (!is.null(spec$steps)) {
    G <- block_gains(V, spec$k, spec$steps)
    colnames(G) <- utils::tail(spec$names, ncol(G))
    S <- cbind(S, G)
  }
  S
}

# The statistics of the full sample. A data frame or matrix is held to the
# rank rule of the resamples, so that a predictor that lm() finds aliased
# (one far from the origin next to its spread, say 1e9 + rnorm(n)) is
# refused here rather than failing every replicate; an lm fit has had its
# rank decided by lm() already.
full_sample_estimates <- function(input, spec = stats_spec(input)) {
  V <- matrix(vech(stats::cov(input$X)), 1L)
  if (!identical(input$source, "lm")) check_full_rank(V, input, spec)
  est <- keeping_random_state(compute_stats(V, spec, nrow(input$X)))
  stats::setNames(est[1L, ], colnames(est))
}

check_full_rank <- function(V, input, spec) {
  n <- input$n
  whole <- sample_profiles(input$X, matrix(seq_len(n)))
  dropped <- aliased_predictors(V, spec, n, whole)[1L, ]
  if (!any(dropped)) return(invisible())
  stop(sprintf(paste0(
    "`x` is rank deficient: lm() finds predictor %s aliased (what is left ",
    "of its column after regression on the intercept and the predictors ",
    "before it is below 1e-7 times the column). Its values lie far from 0 ",
    "next to their spread: centre it (subtract its mean) and fit again."),
    sQuote(input$terms[which(dropped)[1L]], FALSE)), call. = FALSE)
}

# The leave-one-out replicates of the statistics of the standardized data
# matrix X; NaN rows for the samples that give no statistics. The downdate
# of the full-sample covariance loses the digits of a variance that the row
# left out nearly all makes up (a gross outlier, a missing-value code left
# in the data): those samples, at most one per variable, are computed from
# their rows instead.
jackknife_of <- function(X, spec) {
  n <- nrow(X)
  out <- keeping_random_state(native_quietly({
    V <- JackknifeVechCov(X)
    for (i in downdate_lost(V, ncol(X))) {
      V[i, ] <- NBVechCov(X, matrix(seq_len(n)[-i]))
    }
    checked_stats(V, spec, n - 1L, distinct = rep(n - 1L, n),
                  profile = sample_profiles(X))
  }))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The downdated rows (leave-one-out samples) of V in which a variable keeps
# less than `downdate_floor` of its variance: the downdate subtracts the
# left-out row's share from the full-sample variance (1 for standardized
# data), so a remainder of r keeps about 16 + log10(r) digits.
downdate_floor <- 1e-3
downdate_lost <- function(V, k) {
  v <- V[, vech_pos(seq_len(k), seq_len(k), k), drop = FALSE]
  which(rowSums(!(v >= downdate_floor)) > 0)
}
