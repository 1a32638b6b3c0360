# Timings of the bootstrap of multiply imputed data: stdreg_boot(data = imp)
# against boot::boot() run on every completed data set, with the statistics
# of bench/peers.R (lm() refitted to the standardized resample, or the lean
# covariance statistic), each pooled by Rubin's rules.
#
#   Rscript bench/imputed.R [--quick]
#
# Data: n = 500 rows, response y, four predictors correlated 0.3 and an
# auxiliary z that is not in the regression, values of y, x1 and x2 missing
# at random given z (about 30% of the rows incomplete); m = 20 imputations
# by mice (method "norm", maxit = 10), made once and not timed. Each method
# bootstraps every imputation R = 2000 times and pools the slopes, rsq and
# the other statistics by Rubin's rules: kovrin in stdreg_boot() +
# confint(), the peers by hand (the mean of the estimates, the variance of
# each imputation's replicates as its within variance, mice::pool.scalar()).
# Times with ncpus = 1 are CPU seconds of this process (user + system),
# medians over the runs; with 4 workers (stdreg_boot(ncpus = 4), boot's
# parallel = "multicore"), elapsed seconds, as the work is done by child
# processes. --quick runs each timing once and leaves out the lm() peer at
# 4 workers. The exit status is 1 when the methods' pooled estimates differ
# (the full-sample statistics of every imputation are the same numbers) or
# their pooled standard errors differ by more than their Monte Carlo error.

# The helpers the benchmarks share (quick_option(), bench_root()), beside
# this script.
here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
root <- bench_root()
suppressPackageStartupMessages({
  library(kovrin)
  library(boot)
  library(mice)
})
source(file.path(root, "bench", "peers.R"))

n <- 500L
m <- 20L
R <- 2000L
terms <- paste0("x", 1:4)
runs <- if (quick) c(fast = 1L, lean = 1L, lm = 1L) else
  c(fast = 5L, lean = 3L, lm = 1L)

imp <- local({
  set.seed(20270105)
  C <- matrix(0.3, 4, 4) + diag(0.7, 4)
  X <- matrix(stats::rnorm(n * 4), n) %*% chol(C)
  y <- drop(X %*% c(0.4, 0.3, 0.2, 0.2)) + sqrt(0.41) * stats::rnorm(n)
  z <- 0.5 * y + 0.3 * X[, 1] + 0.75 * stats::rnorm(n)
  d <- data.frame(y, X, z)
  names(d) <- c("y", terms, "z")
  for (v in c("y", "x1", "x2")) {
    d[[v]][stats::runif(n) < stats::plogis(-2.3 + 1.5 * z)] <- NA
  }
  mice::mice(d, m = m, maxit = 10, method = "norm", printFlag = FALSE,
             seed = 1)
})
sets <- lapply(seq_len(m), function(i) {
  mice::complete(imp, i)[, c("y", terms)]
})
incomplete <- mean(!stats::complete.cases(imp$data))
form <- stats::reformulate(terms, "y")
p <- length(terms)
# The columns of the peers' statistics, and the scale each is pooled on by
# kovrin (see ?stdreg_mi), so that the two poolings are of the same numbers.
peer_names <- c(paste0("betastar:", terms), "rsq", paste0("spcor:", terms),
                paste0("pcorsq:", terms))
peer_scale <- c(rep(list(identity), p), list(function(x) atanh(sqrt(x))),
                rep(list(atanh), p),
                rep(list(function(x) atanh(sqrt(x))), p))

kovrin_job <- function(ncpus) {
  b <- stdreg_boot(form, data = imp, R = R, seed = 1L, ncpus = ncpus,
                   progress = FALSE)
  list(pooled = b$pooled, ci = stats::confint(b))
}

# boot() on every completed data set and Rubin's rules by hand on the
# scales of pooling, with the t interval mapped back.
peer_job <- function(statistic, ncpus) {
  set.seed(2L)
  parallel <- if (ncpus > 1L) "multicore" else "no"
  per <- lapply(sets, function(d) {
    boot::boot(d, statistic, R = R, parallel = parallel, ncpus = ncpus)
  })
  out <- t(vapply(seq_along(peer_names), function(j) {
    g <- peer_scale[[j]]
    Q <- vapply(per, function(b) g(b$t0[j]), 0)
    U <- vapply(per, function(b) stats::var(g(b$t[, j])), 0)
    pooled <- mice::pool.scalar(Q, U, n = n, k = p + 1L)
    c(qbar = pooled$qbar, t = pooled$t, df = pooled$df)
  }, numeric(3)))
  rownames(out) <- peer_names
  out
}

cpu_seconds <- function(expr) {
  tm <- system.time(expr)
  tm[["user.self"]] + tm[["sys.self"]]
}
elapsed_seconds <- function(expr) system.time(expr)[["elapsed"]]

# Runs each function of `funs` `n` times, interleaved so that a slow spell
# of the machine falls on all of them; returns the medians and last values.
time_interleaved <- function(funs, n, clock) {
  times <- matrix(NA_real_, n, length(funs),
                  dimnames = list(NULL, names(funs)))
  values <- vector("list", length(funs))
  names(values) <- names(funs)
  for (r in seq_len(n)) {
    for (f in names(funs)) times[r, f] <- clock(values[[f]] <- funs[[f]]())
  }
  list(median = apply(times, 2, stats::median), values = values)
}

rows <- list()
add_row <- function(method, ncpus, runs, seconds) {
  rows[[length(rows) + 1L]] <<- data.frame(
    method = method, ncpus = ncpus, runs = runs, seconds = seconds,
    stringsAsFactors = FALSE)
}

one <- time_interleaved(list(kovrin = function() kovrin_job(1L)),
                        runs[["fast"]], cpu_seconds)
lean <- time_interleaved(list(lean = function() peer_job(lean_stat, 1L)),
                         runs[["lean"]], cpu_seconds)
lm1 <- time_interleaved(list(lm = function() peer_job(lm_stat, 1L)),
                        runs[["lm"]], cpu_seconds)
add_row("kovrin stdreg_boot() + confint()", 1L, runs[["fast"]],
        one$median[["kovrin"]])
add_row("boot::boot() per imputation, lean covariance statistic", 1L,
        runs[["lean"]], lean$median[["lean"]])
add_row("boot::boot() per imputation, lm() refitted to the scale()d resample",
        1L, runs[["lm"]], lm1$median[["lm"]])

four <- time_interleaved(list(kovrin = function() kovrin_job(4L),
                              lean = function() peer_job(lean_stat, 4L)),
                         runs[["lean"]], elapsed_seconds)
add_row("kovrin stdreg_boot() + confint()", 4L, runs[["lean"]],
        four$median[["kovrin"]])
add_row("boot::boot() per imputation, lean covariance statistic", 4L,
        runs[["lean"]], four$median[["lean"]])
if (!quick) {
  lm4 <- time_interleaved(list(lm = function() peer_job(lm_stat, 4L)), 1L,
                          elapsed_seconds)
  add_row("boot::boot() per imputation, lm() refitted to the scale()d resample",
          4L, 1L, lm4$median[["lm"]])
}
tab <- do.call(rbind, rows)
kov <- tab$seconds[startsWith(tab$method, "kovrin")]
names(kov) <- tab$ncpus[startsWith(tab$method, "kovrin")]
tab$times_kovrin <- round(tab$seconds / kov[as.character(tab$ncpus)], 1)
tab$seconds <- signif(tab$seconds, 3)

# The same numbers pooled: the estimates are the full-sample statistics of
# the same completed data sets; the standard errors (sqrt of T on the
# scale of pooling) come from other resamples, so they agree within their
# Monte Carlo error, about sqrt(1 / (2 R)) of the within part, taken here
# as a relative 5% (several times that error).
kp <- one$values$kovrin$pooled[peer_names, ]
checks <- list()
for (peer in list(list(name = "lean", v = lean$values$lean),
                  list(name = "lm", v = lm1$values$lm))) {
  checks[[peer$name]] <- c(
    estimate = max(abs(kp$qbar - peer$v[, "qbar"])),
    se_rel = max(abs(sqrt(kp$t) / sqrt(peer$v[, "t"]) - 1)))
}
checks <- do.call(rbind, checks)
ok <- all(checks[, "estimate"] < 1e-10) && all(checks[, "se_rel"] < 0.05)

options(width = 120)
cat(sprintf(paste0("n = %d, %d predictors, %.0f%% of the rows incomplete, ",
                   "m = %d imputations, R = %d resamples each%s\n\n"),
            n, p, 100 * incomplete, m, R, if (quick) " (--quick)" else ""))
print(tab, row.names = FALSE)
cat("\nkovrin against the peers, pooled on the same scales:",
    "largest difference of the pooled estimates and largest relative",
    "difference of the pooled standard errors (other resamples):\n")
print(signif(checks, 3))
if (!ok) {
  cat("the methods disagree\n")
  quit(status = 1L)
}
