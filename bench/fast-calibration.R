# The cost of calibrate = "fast" (one inner resample per resample) against
# a plain run and a full double bootstrap (calibrate = 19 here, whose cost
# grows as M + 1), on one core: CPU seconds of this process (user +
# system), medians over interleaved runs, so that another job on the
# machine moves the three alike.
#
#   Rscript bench/fast-calibration.R [--quick]
#
# Sizes: S, attitude (n = 30, 6 predictors, R = 2000); M, n = 1000 rows of
# 8 correlated predictors, R = 5000; and M with 30 clusters. --quick takes
# one run each and R / 5.

here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
suppressPackageStartupMessages(library(kovrin))

runs <- if (quick) 1L else 5L
shrink <- if (quick) 5L else 1L

simulated <- function(n, p, seed) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n) %*% chol(matrix(0.3, p, p) +
                                                   diag(0.7, p))
  d <- data.frame(X)
  names(d) <- paste0("x", seq_len(p))
  d$y <- drop(X %*% rep(0.2, p)) + stats::rnorm(n)
  d
}
m_data <- simulated(1000L, 8L, 1L)
m_data$g <- sort(rep_len(seq_len(30L), 1000L))
cases <- list(
  S = list(fit = lm(rating ~ ., data = attitude), R = 2000L, cluster = NULL),
  M = list(fit = lm(y ~ . - g, data = m_data), R = 5000L, cluster = NULL),
  `M, 30 clusters` = list(fit = lm(y ~ . - g, data = m_data), R = 5000L,
                          cluster = ~ g))

cpu_of <- function(case, calibrate) {
  t <- system.time(suppressWarnings(stdreg_boot(
    case$fit, R = case$R %/% shrink, seed = 1, progress = FALSE,
    calibrate = calibrate, cluster = case$cluster)))
  t[["user.self"]] + t[["sys.self"]]
}

rows <- lapply(names(cases), function(name) {
  case <- cases[[name]]
  times <- replicate(runs, c(plain = cpu_of(case, 0),
                             fast = cpu_of(case, "fast"),
                             full19 = cpu_of(case, 19)))
  med <- apply(matrix(times, 3L), 1L, stats::median)
  data.frame(size = name, R = case$R %/% shrink, plain = med[1L],
             fast = med[2L], fast_ratio = med[2L] / med[1L],
             full_19 = med[3L], full_ratio = med[3L] / med[1L])
})
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
cat(sprintf("CPU seconds, medians of %d interleaved runs, one core\n", runs))
print(tab, digits = 3, row.names = FALSE)
