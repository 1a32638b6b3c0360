# Shared by the validation scripts, which source it from the repository
# root.

# Binds arrays of the same trailing dimensions along their first one.
stack_first <- function(parts) {
  rows <- do.call(rbind, lapply(parts, function(a) matrix(a, dim(a)[1L])))
  array(rows, c(nrow(rows), dim(parts[[1L]])[-1L]))
}

# Data generators for predictors with correlation matrix Rxx, standardized
# slopes beta_star and unit response variance: "normal", and "skewed-het",
# standardized chi-square(2) predictors mixed to the same correlation, with
# errors |x1| times a standardized chi-square(2) variate. E(x1^2) = 1 and
# that variate has unit variance, so the error variance is the design's;
# its mean given X is 0, so it is uncorrelated with every predictor and the
# population covariance is exact in both.
design_generators <- function(Rxx, beta_star) {
  p <- ncol(Rxx)
  chol_R <- chol(Rxx)
  err_var <- 1 - drop(crossprod(beta_star, Rxx %*% beta_star))
  std_chisq2 <- function(m) (stats::rchisq(m, df = 2) - 2) / 2
  list(
    normal = function(n) {
      X <- matrix(stats::rnorm(n * p), n) %*% chol_R
      cbind(X %*% beta_star + sqrt(err_var) * stats::rnorm(n), X)
    },
    `skewed-het` = function(n) {
      X <- matrix(std_chisq2(n * p), n) %*% chol_R
      e <- sqrt(err_var) * abs(X[, 1L]) * std_chisq2(n)
      cbind(X %*% beta_star + e, X)
    })
}
