# Timings of the general dominance weights.
#
# 1. dominance_weights() on B = 1000 bootstrap covariance rows at p = 4, 8
#    and 12 predictors, against the same subset R^2 values computed by the
#    compiled regression routine once per subset; the largest difference
#    between the two shows that the walk is accurate.
# 2. A bootstrap of the LMG weights with percentile limits: kovrin's
#    resampled covariance rows against relaimpo's boot.relimp() and
#    booteval.relimp(), on lm(rating ~ ., attitude) with 1000 resamples.
# 3. stdreg_boot() with importance = TRUE on a fit with an interaction,
#    whose weights follow the marginality rule, against the same bootstrap
#    without importance.
#
# Run with: Rscript bench/dominance.R (kovrin and relaimpo installed).

suppressPackageStartupMessages({
  library(kovrin)
  library(relaimpo)
})

dominance_weights <- kovrin:::dominance_weights
subset_rsq <- kovrin:::subset_rsq
NBVechCov <- kovrin:::NBVechCov
StrRegressionofVechSigmaMat <- kovrin:::StrRegressionofVechSigmaMat

seconds <- function(expr, times = 3L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}

# Correlated predictors and a response depending on half of them.
simulated_data <- function(n, p) {
  Z <- matrix(rnorm(n * p), n) %*% chol(0.4 + 0.6 * diag(p))
  y <- drop(Z %*% rep(c(1, 0.5), length.out = p)) + rnorm(n, sd = 2)
  cbind(y, Z)
}

bootstrap_rows <- function(X, B) {
  n <- nrow(X)
  NBVechCov(X, matrix(sample.int(n, n * B, replace = TRUE), n))
}

vech_pos <- function(i, j, k) {
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  (lo - 1) * k - ((lo - 1) * (lo - 2)) / 2 + hi - lo + 1
}

# The alternative: one call of the compiled routine per subset, on the
# vech columns of that subset's covariance matrix.
subset_rsq_native <- function(V, k, units) {
  p <- length(units)
  out <- matrix(0, nrow(V), 2^p)
  for (m in seq_len(2^p - 1)) {
    in_subset <- bitwAnd(m, 2^(seq_len(p) - 1)) > 0
    vars <- c(1, 1 + sort(unlist(units[in_subset])))
    low <- which(lower.tri(diag(length(vars)), diag = TRUE), arr.ind = TRUE)
    pos <- vech_pos(vars[low[, 1]], vars[low[, 2]], k)
    out[, m + 1] <- StrRegressionofVechSigmaMat(V[, pos, drop = FALSE],
                                                length(vars))$rsq
  }
  out
}

set.seed(20240611)
B <- 1000L
rows <- lapply(c(4L, 8L, 12L), function(p) {
  X <- simulated_data(200L, p)
  V <- bootstrap_rows(X, B)
  units <- as.list(seq_len(p))
  walk <- seconds(dominance_weights(V, p + 1L, units))
  native <- seconds(subset_rsq_native(V, p + 1L, units), times = 1L)
  diff <- max(abs(subset_rsq(V, p + 1L, units) -
                    subset_rsq_native(V, p + 1L, units)))
  data.frame(p = p, subsets = 2^p, walk_s = walk,
             walk_us_per_rep = 1e6 * walk / B, native_subsets_s = native,
             max_abs_diff = diff)
})
cat("dominance_weights(), B = 1000 bootstrap rows, n = 200\n")
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

# --- bootstrap with percentile limits -------------------------------------

X <- as.matrix(attitude[c("rating", setdiff(names(attitude), "rating"))])
units <- kovrin:::dominance_units_columns(colnames(X)[-1])
kovrin_boot <- function() {
  w <- dominance_weights(bootstrap_rows(X, B), ncol(X), units)
  apply(w, 2L, quantile, probs = c(0.025, 0.975), na.rm = TRUE)
}
fit <- lm(rating ~ ., attitude)
relaimpo_boot <- function() {
  booteval.relimp(boot.relimp(fit, b = B, type = "lmg", rela = FALSE),
                  level = 0.95, bty = "perc")
}

t_kovrin <- seconds(kovrin_boot())
t_relaimpo <- seconds(relaimpo_boot(), times = 1L)
cat("\nBootstrap of LMG weights with 95% percentile limits,",
    "lm(rating ~ ., attitude), 1000 resamples\n")
print(data.frame(method = c("kovrin", "relaimpo"),
                 seconds = c(t_kovrin, t_relaimpo)),
      digits = 3, row.names = FALSE)
cat(sprintf("relaimpo / kovrin: %.0fx\n", t_relaimpo / t_kovrin))

# --- a fit with an interaction --------------------------------------------

fit_int <- lm(mpg ~ wt * hp + qsec, mtcars)
t_with <- seconds(stdreg_boot(fit_int, R = 2000, seed = 1, importance = TRUE,
                              progress = FALSE), times = 11L)
t_without <- seconds(stdreg_boot(fit_int, R = 2000, seed = 1,
                                 progress = FALSE), times = 11L)
cat("\nstdreg_boot(lm(mpg ~ wt * hp + qsec, mtcars), R = 2000), best of 11\n")
print(data.frame(importance = c(TRUE, FALSE), seconds = c(t_with, t_without)),
      digits = 3, row.names = FALSE)
