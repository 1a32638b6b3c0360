# Timings of kovrin against boot and base R on three workloads, with checks
# that the methods agree, a peak-memory check and a parallel check, and the
# performance targets each run is held to.
#
#   Rscript bench/bench.R [--quick]
#
# --quick runs every timing fewer times and leaves out the lm() peer at L,
# which takes minutes. Times are CPU seconds of this process (user + system),
# medians over the runs; the parallel check uses elapsed time, since the work
# is then done by child processes. The exit status is 1 when the methods
# disagree; targets that are missed are reported, not failed.

args <- commandArgs(trailingOnly = TRUE)
unknown <- setdiff(args, "--quick")
if (length(unknown)) {
  stop("unknown argument(s): ", paste(unknown, collapse = " "),
       "; the only option is --quick.", call. = FALSE)
}
quick <- "--quick" %in% args

# The repository root, found from this script's own location.
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                        value = TRUE))
root <- if (length(script_path)) {
  dirname(dirname(normalizePath(script_path[1])))
} else {
  normalizePath(".")
}
rscript <- file.path(R.home("bin"), "Rscript")
if (system2(rscript, c(shQuote(file.path(root, "tools", "deps.R")), "boot")) != 0) {
  stop("could not install the packages the benchmark needs.", call. = FALSE)
}
suppressPackageStartupMessages({
  library(kovrin)
  library(boot)
})
has_stdreg_boot <- exists("stdreg_boot", envir = asNamespace("kovrin"))

workloads <- list(
  S = list(n = 200L, k = 4L, R = 2000L),
  M = list(n = 1000L, k = 8L, R = 5000L),
  L = list(n = 5000L, k = 16L, R = 2000L)
)
probs <- c(0.025, 0.975)
# Runs per timing: the fast methods, the lean boot statistic, the lm() peer
# (0 = not run).
runs <- if (quick) {
  list(fast = 3L, lean = 1L, lm = c(S = 1L, M = 1L, L = 0L))
} else {
  list(fast = 7L, lean = 3L, lm = c(S = 3L, M = 1L, L = 1L))
}

# Multivariate normal data: k - 1 predictors equicorrelated at 0.3 and a
# response with R-squared 0.5, the response in the first column.
make_data <- function(n, k, seed) {
  p <- k - 1L
  set.seed(seed)
  C <- matrix(0.3, p, p)
  diag(C) <- 1
  Xp <- matrix(stats::rnorm(n * p), n, p) %*% chol(C)
  y <- drop(Xp %*% rep(1 / sqrt(sum(C)), p)) + stats::rnorm(n)
  df <- data.frame(y, Xp)
  names(df) <- c("y", paste0("x", seq_len(p)))
  df
}

stat_names <- function(p) {
  x <- paste0("x", seq_len(p))
  c(paste0("betastar:", x), "rsq", paste0("spcor:", x), paste0("pcorsq:", x))
}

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

# Percentile limits from boot.ci for every statistic.
boot_perc <- function(b) {
  t(vapply(seq_len(ncol(b$t)), function(j) {
    boot::boot.ci(b, conf = 0.95, type = "perc", index = j)$percent[4:5]
  }, numeric(2)))
}

# kovrin's core from a given index matrix (n x R, one resample per column):
# covariances, statistics, and type 7 quantiles of every statistic.
kovrin_core <- function(X, I) {
  st <- kovrin:::StrRegressionofVechSigmaMat(kovrin:::NBVechCov(X, I), ncol(X))
  t <- cbind(st$betastar, st$rsq, st$spcor, st$pcorsq)
  limits <- t(apply(t, 2, function(x) kovrin:::Quantile(x, probs)))
  list(t = t, limits = limits)
}

cpu_seconds <- function(expr) {
  tm <- system.time(expr)
  tm[["user.self"]] + tm[["sys.self"]]
}

# Runs each function of `funs` `n` times, interleaved so that a slow spell
# of the machine falls on all of them; returns the medians and last values.
time_interleaved <- function(funs, n) {
  times <- matrix(NA_real_, n, length(funs), dimnames = list(NULL, names(funs)))
  values <- vector("list", length(funs))
  names(values) <- names(funs)
  for (r in seq_len(n)) {
    for (f in names(funs)) {
      times[r, f] <- cpu_seconds(values[[f]] <- funs[[f]]())
    }
  }
  list(median = apply(times, 2, stats::median), values = values)
}

# Largest difference between two matrices with a column per statistic, in
# units of the bootstrap standard error of each statistic.
in_se <- function(a, b, se) max(sweep(abs(a - b), 2, se, "/"))

# Largest distance between limits a and b (P x 2), in units of the gap
# between the order statistics on either side of the type 7 position of
# each limit among the replicates t: at most 1 when a and b both lie within
# one order statistic of that position.
in_spacings <- function(a, b, t) {
  R <- nrow(t)
  j <- floor((R - 1) * probs + 1)
  gaps <- vapply(seq_len(ncol(t)), function(s) {
    x <- sort(t[, s])
    x[pmin(j + 2, R)] - x[pmax(j - 1, 1)]
  }, numeric(2))
  max(abs(a - b) / t(gaps))
}

# Largest difference between limits from two independent sets of R
# replicates, in units of the Monte Carlo sd of that difference,
# sqrt(2 p (1 - p) / R) / f(q), with the density f at the quantile q
# estimated from the replicates t.
in_mc_sd <- function(a, b, t) {
  R <- nrow(t)
  h <- 0.01
  sds <- vapply(seq_len(ncol(t)), function(s) {
    q <- stats::quantile(t[, s], c(probs - h, probs + h), names = FALSE)
    slope <- (q[3:4] - q[1:2]) / (2 * h)
    slope * sqrt(2 * probs * (1 - probs) / R)
  }, numeric(2))
  max(abs(a - b) / t(sds))
}

rows <- list()
add_row <- function(workload, method, runs, seconds) {
  rows[[length(rows) + 1L]] <<- data.frame(
    workload = workload, method = method, runs = runs, seconds = seconds,
    stringsAsFactors = FALSE)
}
checks <- list()
# A check passes when value <= limit.
add_check <- function(workload, what, value, limit) {
  checks[[length(checks) + 1L]] <<- data.frame(
    workload = workload, check = what, value = signif(value, 3),
    limit = limit, ok = is.finite(value) && value <= limit,
    stringsAsFactors = FALSE)
}
core_time <- sample_time <- c(S = NA, M = NA, L = NA)

options(width = 150)
cat("kovrin benchmark", if (quick) "(quick)", "\n")
cat("R:", R.version.string, "\n")
cat("BLAS (sessionInfo):", sessionInfo()$BLAS, "\n")
cat("BLAS (extSoftVersion):", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cat("stdreg_boot:", if (has_stdreg_boot) "available" else "not available",
    "\n\n")

for (w in names(workloads)) {
  n <- workloads[[w]]$n
  k <- workloads[[w]]$k
  R <- workloads[[w]]$R
  p <- k - 1L
  cat(sprintf("workload %s: n = %d, k = %d, R = %d\n", w, n, k, R))
  df <- make_data(n, k, seed = match(w, names(workloads)))
  X <- as.matrix(df)
  boot_seed <- 100L + match(w, names(workloads))

  # The lean boot statistic; its resamples are then given to kovrin's core.
  lean <- time_interleaved(list(lean = function() {
    set.seed(boot_seed)
    b <- boot::boot(X, lean_stat, R = R)
    list(b = b, limits = boot_perc(b))
  }), runs$lean)
  b_lean <- lean$values$lean$b
  I <- t(boot::boot.array(b_lean, indices = TRUE))
  se <- apply(b_lean$t, 2, stats::sd)

  fast <- time_interleaved(list(
    sample = function() sample.int(n, n * R, replace = TRUE),
    core = function() kovrin_core(X, I)
  ), runs$fast)
  core <- fast$values$core
  core_time[w] <- fast$median[["core"]]
  sample_time[w] <- fast$median[["sample"]]

  add_row(w, "sample.int(n, n R) alone", runs$fast, fast$median[["sample"]])
  add_row(w, "kovrin core from indices", runs$fast, fast$median[["core"]])
  add_row(w, "boot + lean cov statistic + boot.ci", runs$lean,
          lean$median[["lean"]])

  add_check(w, "core vs lean boot: replicates (same indices), in se",
            in_se(core$t, b_lean$t, se), 1e-8)
  type7 <- t(apply(b_lean$t, 2, stats::quantile, probs = probs, type = 7,
                   names = FALSE))
  add_check(w, "core vs type 7 quantiles of lean boot replicates, in se",
            in_se(t(core$limits), t(type7), se), 1e-8)
  # boot.ci interpolates between other order statistics than type 7 does;
  # with the same replicates its limits stay within the order statistics
  # next to the type 7 position.
  add_check(w, "boot.ci perc limits vs core, in spacings of order statistics",
            in_spacings(lean$values$lean$limits, core$limits, b_lean$t), 1)

  if (runs$lm[[w]] > 0L) {
    lmb <- time_interleaved(list(lm = function() {
      set.seed(boot_seed)
      b <- boot::boot(X, lm_stat, R = R)
      list(b = b, limits = boot_perc(b))
    }), runs$lm[[w]])
    add_row(w, "boot + lm() on scale()d resample + boot.ci", runs$lm[[w]],
            lmb$median[["lm"]])
    add_check(w, "lm boot vs lean boot: replicates (same indices), in se",
              in_se(lmb$values$lm$b$t, b_lean$t, se), 1e-8)
  } else {
    add_row(w, "boot + lm() on scale()d resample + boot.ci", 0L, NA_real_)
  }

  if (has_stdreg_boot) {
    kb <- time_interleaved(list(
      pc = function() {
        fit <- kovrin::stdreg_boot(df, R = R, seed = 1L, progress = FALSE)
        list(fit = fit, ci = stats::confint(fit, type = "pc"))
      },
      bca = function() {
        fit <- kovrin::stdreg_boot(df, R = R, seed = 1L, progress = FALSE)
        suppressWarnings(stats::confint(fit, type = "bca"))
      }
    ), runs$fast)
    add_row(w, "kovrin stdreg_boot + confint pc", runs$fast,
            kb$median[["pc"]])
    add_row(w, "kovrin stdreg_boot + confint bca", runs$fast,
            kb$median[["bca"]])
    fit <- kb$values$pc$fit
    est <- fit$t0[stat_names(p)]
    add_check(w, "stdreg_boot t0 vs lean statistic on all rows, in se",
              in_se(matrix(est, 1), matrix(lean_stat(X, seq_len(n)), 1), se),
              1e-8)
    # Other resamples: the limits differ by Monte Carlo noise only.
    add_check(w, "stdreg_boot pc vs core limits (other resamples), in MC sd",
              in_mc_sd(kb$values$pc$ci[stat_names(p), ], core$limits, core$t),
              5)
  } else {
    add_row(w, "kovrin stdreg_boot + confint pc", 0L, NA_real_)
    add_row(w, "kovrin stdreg_boot + confint bca", 0L, NA_real_)
  }
}

table <- do.call(rbind, rows)
reference <- table$seconds[table$method == "kovrin stdreg_boot + confint pc"]
names(reference) <- table$workload[table$method == "kovrin stdreg_boot + confint pc"]
core_ref <- core_time[table$workload]
peer <- grepl("^boot", table$method)
table$peer_vs_kovrin <- ifelse(peer, table$seconds / ifelse(
  is.na(reference[table$workload]), core_ref, reference[table$workload]), NA)
table$kovrin_vs_sample.int <- ifelse(grepl("^kovrin", table$method),
                                     table$seconds / sample_time[table$workload],
                                     NA)

cat("\nMedian CPU seconds (peer_vs_kovrin: peer time over kovrin's",
    if (has_stdreg_boot) "stdreg_boot + pc" else "core (stdreg_boot not available)",
    "time; kovrin_vs_sample.int: kovrin time over sample.int time)\n")
shown <- table
shown$seconds <- ifelse(is.na(table$seconds), "not available",
                        formatC(table$seconds, format = "f", digits = 3))
shown$seconds[table$runs == 0L & grepl("lm()", table$method, fixed = TRUE)] <-
  "skipped (--quick)"
shown$peer_vs_kovrin <- ifelse(is.na(table$peer_vs_kovrin), "",
                               formatC(table$peer_vs_kovrin, format = "f", digits = 1))
shown$kovrin_vs_sample.int <- ifelse(is.na(table$kovrin_vs_sample.int), "",
                                     formatC(table$kovrin_vs_sample.int,
                                             format = "f", digits = 2))
print(shown, row.names = FALSE, right = FALSE)

# The bootstrap kernel alone: CPU nanoseconds per index drawn, for one
# resample of m = n draws per call, so that the size of one resample is all
# that changes. Past the cache sizes a kernel that streams its data more
# than needed slows down per index; the target holds n = 1e6 to n = 1e4.
kernel_cases <- data.frame(n = c(1e3, 1e4, 1e5, 1e6, 1e5),
                           k = c(8L, 8L, 8L, 8L, 16L))
kernel_ns <- function(n, k, runs) {
  set.seed(n + k)
  X <- matrix(stats::rnorm(n * k), n, k)
  calls <- max(3L, as.integer(2e6 / n))
  I <- lapply(seq_len(min(calls, 20L)), function(i) {
    matrix(sample.int(n, n, replace = TRUE), n)
  })
  kovrin:::NBVechCov(X, I[[1]])  # untimed: first touch of the buffers
  tm <- time_interleaved(list(kernel = function() {
    for (j in seq_len(calls)) {
      kovrin:::NBVechCov(X, I[[(j - 1L) %% length(I) + 1L]])
    }
  }), runs)
  tm$median[["kernel"]] / (n * calls) * 1e9
}
kernel_cases$ns_per_index <- mapply(kernel_ns, kernel_cases$n, kernel_cases$k,
                                    MoreArgs = list(runs = runs$fast))
cat("\nBootstrap kernel (NBVechCov, one resample of m = n draws per call):",
    "median CPU ns per index\n")
print(data.frame(n = format(kernel_cases$n, scientific = TRUE),
                 k = kernel_cases$k,
                 ns_per_index = round(kernel_cases$ns_per_index, 1)),
      row.names = FALSE, right = FALSE)
kernel_at <- function(n, k) {
  kernel_cases$ns_per_index[kernel_cases$n == n & kernel_cases$k == k]
}
kernel_ratio <- kernel_at(1e6, 8L) / kernel_at(1e4, 8L)

# Peak resident memory of stdreg_boot() at n = 100000, k = 10, R = 10000, in
# a child process so that the peak is that of this call alone.
memory_check <- function() {
  code <- c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(kovrin))",
    paste("make_data <-", paste(deparse(make_data), collapse = "\n")),
    "peak_mb <- function() {",
    "  s <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', s)) / 1024",
    "}",
    "df <- make_data(100000L, 10L, seed = 4L)",
    "before <- peak_mb()",
    "fit <- kovrin::stdreg_boot(df, R = 10000L, seed = 1L, progress = FALSE)",
    "ci <- stats::confint(fit, type = 'pc')",
    "cat(before, peak_mb(), '\\n')"
  )
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(code, file)
  out <- system2(rscript, shQuote(file), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

cat("\n")
if (!has_stdreg_boot) {
  cat("memory check: not available (no stdreg_boot)\n")
  cat("parallel check: not available (no stdreg_boot)\n")
} else {
  if (file.exists("/proc/self/status")) {
    mem <- memory_check()
    cat(sprintf(paste0("memory: stdreg_boot(n = 100000, k = 10, R = 10000) ",
                       "peak resident %.0f MB (%.0f MB before the call)\n"),
                mem[2], mem[1]))
  } else {
    cat("memory check: not available (no /proc/self/status)\n")
  }

  wl <- workloads$L
  dfL <- make_data(wl$n, wl$k, seed = 3L)
  par_runs <- if (quick) 1L else 5L
  elapsed <- matrix(NA_real_, par_runs, 2, dimnames = list(NULL, c("1", "2")))
  fits <- list()
  for (r in seq_len(par_runs)) {
    for (nc in c("1", "2")) {
      elapsed[r, nc] <- system.time(fits[[nc]] <- kovrin::stdreg_boot(
        dfL, R = wl$R, seed = 1L, ncpus = as.integer(nc),
        progress = FALSE))[["elapsed"]]
    }
  }
  med <- apply(elapsed, 2, stats::median)
  same <- identical(fits[["1"]]$t, fits[["2"]]$t)
  cat(sprintf(paste0("parallel at L: ncpus = 1 %.3f s, ncpus = 2 %.3f s ",
                     "elapsed (median of %d), speed-up %.2f, ",
                     "identical replicates: %s\n"),
              med[["1"]], med[["2"]], par_runs, med[["1"]] / med[["2"]], same))
  speedup <- med[["1"]] / med[["2"]]
  add_check("par", "replicates differing between ncpus = 1 and 2",
            as.numeric(!same), 0)
}

cat("\nAgreement checks\n")
check_table <- do.call(rbind, checks)
print(check_table, row.names = FALSE, right = FALSE)

targets <- data.frame(
  target = c("core at M at most 2 x 0.068 s",
             "core at L at most 2 x 0.42 s",
             "core at M at most 1.2 x sample.int",
             "core at L at most 1.6 x sample.int"),
  value = c(core_time[["M"]], core_time[["L"]],
            core_time[["M"]] / sample_time[["M"]],
            core_time[["L"]] / sample_time[["L"]]),
  limit = c(0.136, 0.84, 1.2, 1.6))
targets <- rbind(targets, data.frame(
  target = "kernel cost per index at n = 1e6 within 1.5x of n = 1e4 (k = 8)",
  value = kernel_ratio, limit = 1.5))
targets$met <- targets$value <= targets$limit
if (has_stdreg_boot) {
  ratio_of <- function(w, method) {
    v <- table$peer_vs_kovrin[table$workload == w & table$method == method]
    if (length(v) == 1L) v else NA_real_
  }
  for (w in c("M", "L")) {
    e2e <- reference[[w]] / sample_time[[w]]
    lean_x <- ratio_of(w, "boot + lean cov statistic + boot.ci")
    lm_x <- ratio_of(w, "boot + lm() on scale()d resample + boot.ci")
    end_to_end <- data.frame(
      target = c(sprintf("stdreg_boot pc at %s at most 2 x sample.int", w),
                 sprintf("stdreg_boot pc at %s at least 7 x faster than lean boot", w),
                 sprintf("stdreg_boot pc at %s at least 100 x faster than lm() boot", w)),
      value = c(e2e, lean_x, lm_x), limit = c(2, 7, 100))
    end_to_end$met <- c(e2e <= 2, lean_x >= 7, lm_x >= 100)
    targets <- rbind(targets, end_to_end)
  }
  extra <- data.frame(
    target = c("stdreg_boot peak memory under 1024 MB",
               "ncpus = 2 at least 1.7 x faster than ncpus = 1 at L"),
    value = c(if (exists("mem")) mem[2] else NA, speedup),
    limit = c(1024, 1.7))
  extra$met <- c(extra$value[1] < extra$limit[1],
                 extra$value[2] >= extra$limit[2])
  targets <- rbind(targets, extra)
}
cat("\nPerformance targets\n")
print(targets, row.names = FALSE, right = FALSE, digits = 3)
cat(sprintf("\n%d of %d targets met.\n", sum(targets$met, na.rm = TRUE),
            nrow(targets)))
if (!all(check_table$ok)) {
  cat("Some agreement checks failed.\n")
  quit(status = 1)
}
