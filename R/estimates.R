# The estimates of the full sample and the leave-one-out (jackknife)
# replicates of rows (of whole clusters: scheme_clusters.R).

# The statistics of the full sample. A data frame or matrix is held to the
# rank rule of the resamples, so that a predictor that lm() finds aliased
# (one far from the origin next to its spread, say 1e9 + rnorm(n)) is
# refused here rather than failing every replicate; an lm fit has had its
# rank decided by lm() already.
full_sample_estimates <- function(input, spec = stats_spec(input)) {
  C <- if (is.null(input$weights)) stats::cov(input$X) else
    weighted_cov(input$X, input$weights)
  V <- matrix(vech(C), 1L)
  if (!identical(input$source, "lm")) check_full_rank(V, input, spec)
  warn_ill_conditioned(C[-1L, -1L, drop = FALSE], input$terms)
  est <- keeping_random_state(if (is.null(spec$variables)) {
    compute_stats(V, spec, nrow(input$X))
  } else {
    kept_stats(V, spec, nrow(input$X), colMeans(input$X)[-1L])
  })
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
    checked_stats_by_blocks(V, spec, n - 1L, distinct = rep(n - 1L, n),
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
