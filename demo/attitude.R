# Bootstrap and jackknife of the regression of `rating` on the other six
# variables of datasets::attitude, through kovrin's compiled routines:
# replicates of the covariance matrix, their regression statistics, and the
# 95% percentile limits.
library(kovrin)

X <- as.matrix(datasets::attitude)
n <- nrow(X)
R <- 5000L
set.seed(20261220)
idx <- matrix(sample.int(n, n * R, replace = TRUE), n, R)

full <- kovrin:::StrRegressionofVechSigmaMat(
  matrix(stats::cov(X)[lower.tri(diag(ncol(X)), diag = TRUE)], 1), ncol(X))
boot <- kovrin:::StrRegressionofVechSigmaMat(kovrin:::NBVechCov(X, idx), ncol(X))
jack <- kovrin:::StrRegressionofVechSigmaMat(kovrin:::JackknifeVechCov(X), ncol(X))

predictors <- colnames(X)[-1]
rows <- lapply(names(full), function(s) {
  terms <- if (s == "rsq") "(model)" else predictors
  do.call(rbind, lapply(seq_along(terms), function(j) {
    reps <- boot[[s]][, j]
    reps <- reps[!is.nan(reps)]
    lim <- kovrin:::Quantile(reps, c(0.025, 0.975))
    jr <- jack[[s]][, j]
    data.frame(statistic = s, term = terms[j], estimate = full[[s]][1, j],
               boot_se = stats::sd(reps),
               jack_se = sqrt((n - 1) / n * sum((jr - mean(jr))^2)),
               lower = lim[1], upper = lim[2])
  }))
})
out <- do.call(rbind, rows)
cat(sprintf("Regression of rating on %d predictors, n = %d, %d bootstrap resamples\n",
            length(predictors), n, R))
cat("95% percentile limits\n\n")
print(format(out, digits = 3), row.names = FALSE)
