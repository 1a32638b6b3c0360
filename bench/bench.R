# Timings of kovrin against boot and base R on three workloads, with checks
# that the methods agree, the share of each step of a bootstrap, the cost of
# the kernel per index, a peak-memory check and a parallel check, and the
# performance targets each run is held to:
#
# * stdreg_boot() + confint(type = "pc") at least 10 x faster than boot with
#   the lean covariance statistic at M and L, and at least 100 x faster than
#   boot refitting lm() at M;
# * drawing the indices (dqrng, chunk by chunk as the engine draws them) at
#   most 15 % of that job at M and L;
# * kernel cost per index at n = 1e6 within 1.5 x of n = 1e4 (k = 8);
# * ncpus = 4 at least 3 x faster than ncpus = 1 at L, identical replicates;
# * peak resident memory under 1 GB at n = 1e5, k = 10, R = 1e4;
# * with stdreg_boot(importance = TRUE), a bootstrap of the LMG weights at
#   least 20 x faster than relaimpo's boot.relimp() + booteval.relimp().
# All ratios are of times measured in the same run.
#
#   Rscript bench/bench.R [--quick]
#
# --quick runs every timing fewer times and leaves out the lm() peer at L,
# which takes minutes. Times are CPU seconds of this process (user + system),
# medians over the runs; the parallel check uses elapsed time, since the work
# is then done by child processes, and so does the table of shares, whose
# pieces are too short for the CPU clock. The exit status is 1 when the
# methods disagree; targets that are missed are reported, not failed.

# The helpers the benchmarks share (quick_option(), bench_root()), beside
# this script.
here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
root <- bench_root()
rscript <- file.path(R.home("bin"), "Rscript")
source(file.path(root, "bench", "child.R"))
if (system2(rscript, c(shQuote(file.path(root, "tools", "deps.R")), "boot")) != 0) {
  stop("could not install the packages the benchmark needs.", call. = FALSE)
}
suppressPackageStartupMessages({
  library(kovrin)
  library(boot)
})
has_stdreg_boot <- exists("stdreg_boot", envir = asNamespace("kovrin"))
has_importance <- has_stdreg_boot &&
  "importance" %in% names(formals(kovrin::stdreg_boot))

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

source(file.path(root, "bench", "peers.R"))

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

# The sizes of the chunks of R resamples of n rows, as the engine cuts them.
chunk_sizes <- function(n, R) {
  size <- kovrin:::chunk_size(n)
  sizes <- rep(size, ceiling(R / size))
  sizes[length(sizes)] <- R - size * (length(sizes) - 1L)
  as.integer(sizes)
}

# The draw alone, as the engine makes it without strata: for each chunk a
# xoshiro256++ generator seeded with (seed, chunk) and n x size row numbers
# from dqrng::dqsample.int. Returns the last chunk's row numbers.
engine_draw <- function(n, R, seed) {
  sizes <- chunk_sizes(n, R)
  for (chunk in seq_along(sizes)) {
    dqrng::dqRNGkind("Xoshiro256++")
    dqrng::dqset.seed(c(seed, chunk))
    idx <- dqrng::dqsample.int(n, n * sizes[chunk], replace = TRUE)
  }
  idx
}

# A wall clock with microsecond resolution, for pieces of a few milliseconds.
wall <- function() as.numeric(Sys.time())

# stdreg_boot() + confint(type = "pc") timed whole, then again step by step:
# the engine's internal functions called in the order it calls them, on the
# same data and seed, each step timed. What the steps leave of the whole job
# (input checks, full-sample estimates, the replicate matrix, chunk
# bookkeeping, moments, the R wrappers around the compiled calls) is the R
# overhead. `same` tells whether the steps gave the replicates of the job.
job_pieces <- function(df, R, seed) {
  started <- wall()
  fit <- kovrin::stdreg_boot(df, R = R, seed = seed, progress = FALSE)
  ci <- stats::confint(fit, type = "pc")
  job <- wall() - started

  tm <- c(draw = 0, distinct = 0, kernel = 0, rule = 0, solver = 0,
          limits = 0)
  input <- kovrin:::stdreg_input(df, NULL)
  stat_def <- kovrin:::stats_spec(input)
  plan <- kovrin:::new_boot_plan(input, stat_def, R, seed)
  X <- plan$X
  k <- ncol(X)
  m <- nrow(X)
  t <- matrix(NA_real_, R, length(plan$spec$names), dimnames = list(NULL, colnames(fit$t)))
  at <- 0L
  for (chunk in seq_along(plan$sizes)) {
    size <- plan$sizes[chunk]
    t0 <- wall()
    idx <- kovrin:::draw_indices(plan, chunk, size)
    t1 <- wall()
    distinct <- if (plan$scheme$count_distinct) kovrin:::distinct_rows(idx, m)
    t2 <- wall()
    V <- kovrin:::NBVechCov(X, idx)
    t3 <- wall()
    # As checked_stats() does: the solver and the screen of its tolerances
    # on the whole chunk, the rank rule only where the screen leaves it.
    few <- if (!is.null(distinct)) distinct < k + 1L
    S <- kovrin:::screened_stats(V, stat_def, m, few)
    t4 <- wall()
    if (is.null(S)) {
      failed <- kovrin:::aliased_replicates(V, stat_def, m,
                                            kovrin:::sample_profiles(X, idx))
      if (!is.null(few)) failed <- failed | few
      S <- kovrin:::stats_of_kept(V, stat_def, m, failed)
    }
    S[kovrin:::out_of_range_replicates(S, stat_def$limits), ] <- NaN
    t5 <- wall()
    t[at + seq_len(size), ] <- S
    at <- at + size
    tm <- tm + c(t1 - t0, t2 - t1, t3 - t2, t5 - t4, t4 - t3, 0)
  }
  t0 <- wall()
  ci_again <- stats::confint(fit, type = "pc")
  tm[["limits"]] <- wall() - t0
  list(job = job, pieces = tm, count_distinct = plan$scheme$count_distinct,
       same = identical(unname(t), unname(fit$t)) &&
         identical(ci_again, ci))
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
targets <- list()
# A target is met when value <= limit ("at most") or value >= limit ("at
# least"); a value that could not be measured is "not measured".
add_target <- function(target, value, limit, direction = c("at most", "at least")) {
  direction <- match.arg(direction)
  met <- if (!is.finite(value)) NA else if (direction == "at most") {
    value <= limit
  } else {
    value >= limit
  }
  targets[[length(targets) + 1L]] <<- data.frame(
    target = target, value = signif(value, 3),
    limit = paste(if (direction == "at most") "<=" else ">=", limit),
    status = if (is.na(met)) "not measured" else if (met) "met" else "MISSED",
    stringsAsFactors = FALSE)
}
pc_time <- draw_time <- core_time <- c(S = NA, M = NA, L = NA)
shares <- list()

options(width = 150)
cat("kovrin benchmark", if (quick) "(quick)", "\n")
cat("R:", R.version.string, "\n")
cat("BLAS (sessionInfo):", sessionInfo()$BLAS, "\n")
cat("BLAS (extSoftVersion):", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cat("kovrin:", as.character(utils::packageVersion("kovrin")),
    " dqrng:", as.character(utils::packageVersion("dqrng")),
    " boot:", as.character(utils::packageVersion("boot")), "\n")
cat("stdreg_boot:", if (has_stdreg_boot) "available" else "not available",
    "\n\n")

for (w in names(workloads)) {
  n <- workloads[[w]]$n
  k <- workloads[[w]]$k
  R <- workloads[[w]]$R
  p <- k - 1L
  cat(sprintf("workload %s: n = %d, k = %d, R = %d (%d chunks of up to %d)\n",
              w, n, k, R, length(chunk_sizes(n, R)), kovrin:::chunk_size(n)))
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

  fast <- list(
    draw = function() engine_draw(n, R, 1L),
    core = function() kovrin_core(X, I)
  )
  if (has_stdreg_boot) {
    fast$pc <- function() {
      fit <- kovrin::stdreg_boot(df, R = R, seed = 1L, progress = FALSE)
      list(fit = fit, ci = stats::confint(fit, type = "pc"))
    }
    fast$bca <- function() {
      fit <- kovrin::stdreg_boot(df, R = R, seed = 1L, progress = FALSE)
      suppressWarnings(stats::confint(fit, type = "bca"))
    }
  }
  fast <- time_interleaved(fast, runs$fast)
  core <- fast$values$core
  core_time[w] <- fast$median[["core"]]
  draw_time[w] <- fast$median[["draw"]]

  add_row(w, "dqrng draw of n R indices, chunk by chunk as the engine",
          runs$fast, fast$median[["draw"]])
  add_row(w, "kovrin core from boot's indices (kernel, solver, quantiles)",
          runs$fast, fast$median[["core"]])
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
    pc_time[w] <- fast$median[["pc"]]
    add_row(w, "kovrin stdreg_boot + confint pc", runs$fast,
            fast$median[["pc"]])
    add_row(w, "kovrin stdreg_boot + confint bca", runs$fast,
            fast$median[["bca"]])
    fit <- fast$values$pc$fit
    est <- fit$t0[stat_names(p)]
    add_check(w, "stdreg_boot t0 vs lean statistic on all rows, in se",
              in_se(matrix(est, 1), matrix(lean_stat(X, seq_len(n)), 1), se),
              1e-8)
    # Other resamples: the limits differ by Monte Carlo noise only.
    add_check(w, "stdreg_boot pc vs core limits (other resamples), in MC sd",
              in_mc_sd(fast$values$pc$ci[stat_names(p), ], core$limits, core$t),
              5)
    # The draw timed above is the engine's: its last chunk is the engine's.
    input <- kovrin:::stdreg_input(df, NULL)
    plan <- kovrin:::new_boot_plan(input, kovrin:::stats_spec(input), R, 1L)
    last <- length(plan$sizes)
    add_check(w, "engine_draw vs draw_indices, last chunk (0 = identical)",
              as.numeric(!identical(
                as.vector(kovrin:::draw_indices(plan, last, plan$sizes[last])),
                as.vector(fast$values$draw))), 0)

    # Shares of the job: the whole and its steps on the wall clock, in the
    # same runs.
    pieces <- lapply(seq_len(runs$fast), function(r) job_pieces(df, R, 1L))
    job <- stats::median(vapply(pieces, `[[`, 0, "job"))
    med <- apply(vapply(pieces, `[[`, numeric(6), "pieces"), 1, stats::median)
    add_check(w, "steps timed one by one reproduce the job (0 = identical)",
              as.numeric(!all(vapply(pieces, `[[`, TRUE, "same"))), 0)
    shares[[w]] <- data.frame(
      workload = w, job_s = job,
      draw = med[["draw"]] / job,
      distinct = if (pieces[[1]]$count_distinct) med[["distinct"]] / job else NA,
      NBVechCov = med[["kernel"]] / job,
      rank_rule = med[["rule"]] / job,
      StrRegression = med[["solver"]] / job,
      pc_limits = med[["limits"]] / job,
      R_overhead = (job - sum(med)) / job)
  } else {
    add_row(w, "kovrin stdreg_boot + confint pc", 0L, NA_real_)
    add_row(w, "kovrin stdreg_boot + confint bca", 0L, NA_real_)
  }
}

table <- do.call(rbind, rows)
reference <- pc_time[table$workload]
if (!has_stdreg_boot) reference <- core_time[table$workload]
peer <- grepl("^boot", table$method)
table$peer_vs_kovrin <- ifelse(peer, table$seconds / reference, NA)
table$share_of_kovrin <- ifelse(grepl("^dqrng", table$method),
                                table$seconds / reference, NA)

cat("\nMedian CPU seconds (peer_vs_kovrin: peer time over kovrin's",
    if (has_stdreg_boot) "stdreg_boot + pc" else "core (stdreg_boot not available)",
    "time; share_of_kovrin: the draw's time over that time)\n")
shown <- table
shown$seconds <- ifelse(is.na(table$seconds), "not available",
                        formatC(table$seconds, format = "f", digits = 3))
shown$seconds[table$runs == 0L & grepl("lm()", table$method, fixed = TRUE)] <-
  "skipped (--quick)"
shown$peer_vs_kovrin <- ifelse(is.na(table$peer_vs_kovrin), "",
                               formatC(table$peer_vs_kovrin, format = "f", digits = 1))
shown$share_of_kovrin <- ifelse(is.na(table$share_of_kovrin), "",
                                sprintf("%.1f %%", 100 * table$share_of_kovrin))
print(shown, row.names = FALSE, right = FALSE)

if (length(shares)) {
  share_table <- do.call(rbind, shares)
  cat("\nShares of stdreg_boot + confint pc (wall clock, medians of",
      runs$fast, "runs): each step called as the engine calls it, on the same",
      "data and seed;\nStrRegression = the solver and the screen of its tolerances (screened_stats);",
      "rank_rule = the rank rule where the screen leaves it + out_of_range_replicates;",
      "distinct = counting distinct rows (NA: the engine skips it here);",
      "R_overhead = the rest of the job\n")
  shown_shares <- share_table
  shown_shares$job_s <- formatC(share_table$job_s, format = "f", digits = 4)
  for (col in names(share_table)[-(1:2)]) {
    shown_shares[[col]] <- ifelse(is.na(share_table[[col]]), "NA",
                                  sprintf("%.1f %%", 100 * share_table[[col]]))
  }
  print(shown_shares, row.names = FALSE, right = FALSE)
}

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
  out <- run_child(c(
    paste("make_data <-", paste(deparse(make_data), collapse = "\n")),
    "df <- make_data(100000L, 10L, seed = 4L)",
    "before <- peak_mb()",
    "fit <- kovrin::stdreg_boot(df, R = 10000L, seed = 1L, progress = FALSE)",
    "ci <- stats::confint(fit, type = 'pc')",
    "cat(before, peak_mb(), '\\n')"
  ), rscript)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

mem <- c(NA_real_, NA_real_)
speedup <- NA_real_
cat("\n")
if (!has_stdreg_boot) {
  cat("memory check: not available (no stdreg_boot)\n")
  cat("parallel check: not available (no stdreg_boot)\n")
} else {
  if (file.exists("/proc/self/status")) {
    mem <- memory_check()
    cat(sprintf(paste0("memory: stdreg_boot(n = 100000, k = 10, R = 10000) ",
                       "+ confint pc: peak resident %.0f MB (%.0f MB before ",
                       "the call)\n"), mem[2], mem[1]))
  } else {
    cat("memory check: not available (no /proc/self/status)\n")
  }

  # stdreg_boot() alone, the part that runs in the workers, in elapsed time;
  # the two settings alternate, and the first call of each is a warm-up.
  wl <- workloads$L
  dfL <- make_data(wl$n, wl$k, seed = 3L)
  par_runs <- if (quick) 3L else 7L
  settings <- c("1", "4")
  elapsed <- matrix(NA_real_, par_runs, length(settings),
                    dimnames = list(NULL, settings))
  fits <- list()
  for (nc in settings) {
    kovrin::stdreg_boot(dfL, R = wl$R, seed = 2L, ncpus = as.integer(nc),
                        progress = FALSE)
  }
  for (r in seq_len(par_runs)) {
    for (nc in settings) {
      elapsed[r, nc] <- system.time(fits[[nc]] <- kovrin::stdreg_boot(
        dfL, R = wl$R, seed = 1L, ncpus = as.integer(nc),
        progress = FALSE))[["elapsed"]]
    }
  }
  med <- apply(elapsed, 2, stats::median)
  same <- identical(fits[["1"]]$t, fits[["4"]]$t)
  speedup <- med[["1"]] / med[["4"]]
  cat(sprintf(paste0("parallel at L (stdreg_boot): ncpus = 1 %.3f s, ",
                     "ncpus = 4 %.3f s elapsed (median of %d), speed-up %.2f, ",
                     "identical replicates: %s\n"),
              med[["1"]], med[["4"]], par_runs, speedup, same))
  add_check("par", "replicates differing between ncpus = 1 and 4",
            as.numeric(!same), 0)
}

# Dominance weights, when stdreg_boot() computes them; bench/dominance.R
# times the routines themselves.
dominance_ratio <- NA_real_
if (has_importance) {
  dom_runs <- if (quick) 1L else 3L
  fit_att <- stats::lm(rating ~ ., attitude)
  dom <- time_interleaved(list(
    kovrin = function() {
      b <- kovrin::stdreg_boot(fit_att, R = 1000L, seed = 1L,
                               importance = TRUE, progress = FALSE)
      stats::confint(b, type = "pc")
    },
    relaimpo = function() {
      set.seed(1L)
      relaimpo::booteval.relimp(
        relaimpo::boot.relimp(fit_att, b = 1000L, type = "lmg"),
        level = 0.95, bty = "perc")
    }), dom_runs)
  dominance_ratio <- dom$median[["relaimpo"]] / dom$median[["kovrin"]]
  cat(sprintf(paste0("\ndominance, lm(rating ~ ., attitude), R = 1000: ",
                     "stdreg_boot(importance = TRUE) + confint pc %.3f s, ",
                     "relaimpo boot.relimp + booteval.relimp %.3f s ",
                     "(CPU, median of %d); ratio %.1f\n"),
              dom$median[["kovrin"]], dom$median[["relaimpo"]], dom_runs,
              dominance_ratio))
  simulated <- function(n, p) {
    set.seed(p)
    Z <- matrix(stats::rnorm(n * p), n) %*% chol(0.4 + 0.6 * diag(p))
    y <- drop(Z %*% rep(c(1, 0.5), length.out = p)) + stats::rnorm(n, sd = 2)
    df <- data.frame(y, Z)
    names(df) <- c("y", paste0("x", seq_len(p)))
    df
  }
  dom_cost <- do.call(rbind, lapply(c(4L, 8L, 12L), function(pp) {
    d <- simulated(200L, pp)
    tm <- time_interleaved(list(
      with = function() {
        b <- kovrin::stdreg_boot(d, R = 1000L, seed = 1L, importance = TRUE,
                                 progress = FALSE)
        stats::confint(b, type = "pc")
      },
      without = function() {
        b <- kovrin::stdreg_boot(d, R = 1000L, seed = 1L, progress = FALSE)
        stats::confint(b, type = "pc")
      }), dom_runs)
    data.frame(p = pp, subsets = 2^pp,
               with_importance_s = tm$median[["with"]],
               without_s = tm$median[["without"]],
               us_per_replicate = 1e6 * (tm$median[["with"]] -
                                           tm$median[["without"]]) / 1000)
  }))
  cat("Cost of importance = TRUE, n = 200, R = 1000 (CPU seconds, medians)\n")
  print(dom_cost, row.names = FALSE, right = FALSE, digits = 3)
} else {
  cat(paste0("\ndominance: stdreg_boot() has no `importance` argument in ",
             "this version; bench/dominance.R times the dominance ",
             "routines.\n"))
}

cat("\nAgreement checks\n")
check_table <- do.call(rbind, checks)
print(check_table, row.names = FALSE, right = FALSE)

ratio_of <- function(w, method) {
  v <- table$peer_vs_kovrin[table$workload == w & table$method == method]
  if (length(v) == 1L) v else NA_real_
}
for (w in c("M", "L")) {
  add_target(sprintf("stdreg_boot pc at %s: times faster than lean boot", w),
             ratio_of(w, "boot + lean cov statistic + boot.ci"), 10,
             "at least")
}
add_target("stdreg_boot pc at M: times faster than lm() boot",
           ratio_of("M", "boot + lm() on scale()d resample + boot.ci"), 100,
           "at least")
for (w in c("M", "L")) {
  add_target(sprintf("draw at %s: share of stdreg_boot pc", w),
             draw_time[[w]] / pc_time[[w]], 0.15, "at most")
}
add_target("kernel cost per index, n = 1e6 over n = 1e4 (k = 8)",
           kernel_ratio, 1.5, "at most")
add_target("ncpus = 4 over ncpus = 1 at L: speed-up (elapsed)", speedup, 3,
           "at least")
add_target("peak memory, n = 1e5, k = 10, R = 1e4 (MB)", mem[2], 1024,
           "at most")
add_target(paste("stdreg_boot(importance = TRUE) + pc on attitude (R = 1000):",
                 "times faster than relaimpo boot.relimp + booteval.relimp"),
           dominance_ratio, 20, "at least")
target_table <- do.call(rbind, targets)
cat("\nPerformance targets\n")
print(target_table, row.names = FALSE, right = FALSE)
cat(sprintf("\n%d of %d targets met, %d missed, %d not measured.\n",
            sum(target_table$status == "met"), nrow(target_table),
            sum(target_table$status == "MISSED"),
            sum(target_table$status == "not measured")))
if (!all(check_table$ok)) {
  cat("Some agreement checks failed.\n")
  quit(status = 1)
}
