# The peers' statistics, timed by bench/bench.R and bench/cluster.R: the
# statistics of kovrin written for boot::boot(), from the resample's
# covariance matrix (lean) or from lm() refitted to it.

# The statistics from the covariance matrix of the resample, in base R.
lean_stat <- function(d, i) {
  S <- stats::cov(d[i, , drop = FALSE])
  Sxx <- S[-1, -1, drop = FALSE]
  sxy <- S[-1, 1]
  b <- solve(Sxx, sxy)
  s <- sqrt(diag(Sxx))
  betastar <- b * s / sqrt(S[1, 1])
  rsq <- sum(b * sxy) / S[1, 1]
  tol <- 1 / diag(solve(Sxx / tcrossprod(s)))
  spcor <- betastar * sqrt(tol)
  c(betastar, rsq, spcor, spcor^2 / (1 - rsq + spcor^2))
}

# The same statistics from an lm() fit to the standardized resample: the
# slopes are the standardized slopes, and for standardized predictors the
# slope block of (X'X)^-1 is the inverse correlation matrix over n - 1, whose
# diagonal gives the tolerances.
lm_stat <- function(d, i) {
  z <- as.data.frame(scale(d[i, , drop = FALSE]))
  fit <- stats::lm(y ~ ., data = z)
  sm <- summary(fit)
  betastar <- stats::coef(fit)[-1]
  rsq <- sm$r.squared
  tol <- 1 / ((nrow(z) - 1) * diag(sm$cov.unscaled)[-1])
  spcor <- betastar * sqrt(tol)
  unname(c(betastar, rsq, spcor, spcor^2 / (1 - rsq + spcor^2)))
}
