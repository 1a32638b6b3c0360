# Timings of the calibrated percentile interval's double bootstrap:
# stdreg_boot(R = 2000) against the same call with calibrate = 199, on data
# of mtcars' size (mpg ~ wt + hp + qsec, n = 32) and on n = 500 rows of
# simulated data with three predictors, resampling rows or 30 clusters, on
# 1 and 4 workers.
#
#   Rscript bench/calibrated.R [--quick]
#
# Times are elapsed seconds (the workers' time is not this process's),
# medians over the runs; --quick takes R = 500 and one run each. The ratio
# is the calibrated time over the plain one, which the work alone would put
# near M + 1 = 200.

# The helpers the benchmarks share (quick_option(), bench_root()), beside
# this script.
here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
suppressPackageStartupMessages(library(kovrin))

R <- if (quick) 500L else 2000L
M <- 199L
runs <- if (quick) 1L else 3L

simulated <- function(n, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * 3L), n) %*% chol(matrix(0.3, 3, 3) +
                                                   diag(0.7, 3))
  data.frame(y = drop(X %*% c(0.4, 0.3, 0.2)) + stats::rnorm(n),
             x1 = X[, 1L], x2 = X[, 2L], x3 = X[, 3L])
}
big <- simulated(500L, 1L)
fits <- list(
  "n = 32" = lm(mpg ~ wt + hp + qsec, data = mtcars),
  "n = 500" = lm(y ~ x1 + x2 + x3, data = big))
# 30 clusters of consecutive rows, as even as the rows allow.
clusters <- function(n) sort(rep_len(seq_len(30L), n))

time_of <- function(fit, scheme, ncpus, calibrate) {
  n <- nobs(fit)
  args <- list(fit, R = R, seed = 1L, ncpus = ncpus, progress = FALSE,
               calibrate = calibrate)
  if (scheme == "30 clusters") args$cluster <- clusters(n)
  times <- vapply(seq_len(runs), function(i) {
    system.time(suppressWarnings(do.call(stdreg_boot, args)))[["elapsed"]]
  }, 0)
  stats::median(times)
}

rows <- list()
for (data_name in names(fits)) {
  for (scheme in c("rows", "30 clusters")) {
    for (ncpus in c(1L, 4L)) {
      plain <- time_of(fits[[data_name]], scheme, ncpus, 0L)
      calibrated <- time_of(fits[[data_name]], scheme, ncpus, M)
      rows[[length(rows) + 1L]] <- data.frame(
        data = data_name, scheme = scheme, ncpus = ncpus,
        plain = plain, calibrated = calibrated,
        ratio = calibrated / plain)
    }
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("stdreg_boot(R = %d) vs calibrate = %d; elapsed seconds, median of %d run%s\n\n",
            R, M, runs, if (runs == 1L) "" else "s"))
print(format(tab, digits = 3), row.names = FALSE)
