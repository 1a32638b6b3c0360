# Where a bootstrap's time goes, and how two builds of kovrin compare: the
# share of the compiled routines and of R in stdreg_boot() + confint() on
# one core, the cost per resample as n grows, a calibrated run against a
# plain one, a cluster bootstrap of many small clusters, and the peak memory
# of BCa intervals, with the replicates of the two builds compared
# bit for bit.
#
#   Rscript bench/overhead.R [--quick]
#   KOVRIN_BENCH_BASE=<library> Rscript bench/overhead.R [--quick]
#
# With KOVRIN_BENCH_BASE naming a library that holds another build of
# kovrin (the commit before a change, say), each round runs the workloads
# once in a fresh Rscript for that build and once for the build found
# first on the library path, in alternating order, so that a change of the
# machine's load falls on both; without it, the build found first alone.
# Times are CPU seconds of the child process (user + system), medians over
# the rounds (5; 3 with --quick, which also leaves out n = 1e6). The shares
# come from Rprof() samples of separate runs of the M and L jobs: the
# kernel (.NBVechCov), the per-replicate solver
# (.StrRegressionofVechSigmaMat), the draws (dqrng), the sort of the limits
# (Quantile) and everything else, R's share. The exit status is 1 when the
# two builds give different replicates.

here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
root <- bench_root()
rscript <- file.path(R.home("bin"), "Rscript")
rounds <- if (quick) 3L else 5L
base_lib <- Sys.getenv("KOVRIN_BENCH_BASE")
builds <- list(current = .libPaths())
if (nzchar(base_lib)) {
  if (!dir.exists(file.path(base_lib, "kovrin"))) {
    stop("KOVRIN_BENCH_BASE names no library holding kovrin.", call. = FALSE)
  }
  builds <- list(base = c(base_lib, .libPaths()), current = .libPaths())
}

# What a child runs: the workloads, timed once each, then the Rprof split;
# it prints one line "time <name> <seconds>" per workload and
# "share <job> <part> <fraction>" per part, and saves the replicates.
child_code <- function(out_file, big) {
  c(
    "suppressPackageStartupMessages(library(kovrin))",
    "cpu <- function(expr) { t <- system.time(expr); t[['user.self']] + t[['sys.self']] }",
    "make_data <- function(n, k, seed) {",
    "  p <- k - 1L; set.seed(seed)",
    "  C <- matrix(0.3, p, p); diag(C) <- 1",
    "  Xp <- matrix(stats::rnorm(n * p), n, p) %*% chol(C)",
    "  y <- drop(Xp %*% rep(1 / sqrt(sum(C)), p)) + stats::rnorm(n)",
    "  df <- data.frame(y, Xp); names(df) <- c('y', paste0('x', seq_len(p))); df",
    "}",
    "job <- function(df, R) {",
    "  b <- stdreg_boot(df, R = R, seed = 1L, progress = FALSE)",
    "  list(b = b, ci = confint(b, type = 'pc'))",
    "}",
    "dM <- make_data(1000L, 8L, 2L); dL <- make_data(5000L, 16L, 3L)",
    "invisible(job(dM, 500L))",
    "keep <- list()",
    "report <- function(name, seconds) cat('time', name, seconds, '\\n')",
    "report('M', cpu(r <- job(dM, 5000L))); keep$M <- r$b$t",
    "report('L', cpu(r <- job(dL, 2000L))); keep$L <- r$b$t",
    # The cost per resample as n grows: p = 10, few resamples.
    sprintf("for (n in c(1e3, 1e4, 1e5%s)) {", if (big) ", 1e6" else ""),
    "  d <- make_data(n, 11L, 4L)",
    "  R <- if (n >= 1e5) 100L else 1000L",
    "  report(sprintf('n%.0e', n), cpu(b <- stdreg_boot(d, R = R, seed = 1L, progress = FALSE)) / R)",
    "  keep[[sprintf('n%.0e', n)]] <- b$t",
    "}",
    # A calibrated run against a plain one.
    "set.seed(1); Z <- matrix(rnorm(1500), 500) %*% chol(matrix(0.3, 3, 3) + diag(0.7, 3))",
    "dc <- data.frame(y = drop(Z %*% c(0.4, 0.3, 0.2)) + rnorm(500), Z)",
    # The work of R = 500 with 199 inner resamples each, as plain resamples.
    "report('plain', cpu(b <- stdreg_boot(dc, R = 500L * 200L, seed = 1L, progress = FALSE)))",
    "report('calibrated', cpu(b <- stdreg_boot(dc, R = 500L, seed = 1L, progress = FALSE, calibrate = 199L)))",
    "keep$calibrated <- b[c('t', 'u', 'inner_se')]",
    # 2000 clusters of 20 rows.
    "dg <- make_data(40000L, 6L, 5L); g <- rep(seq_len(2000L), each = 20L)",
    "report('clusters', cpu(r <- { b <- stdreg_boot(dg, R = 1000L, seed = 1L, cluster = g, progress = FALSE); confint(b, type = 'pc') }))",
    "keep$clusters <- b$t",
    sprintf("saveRDS(keep, %s)", deparse(out_file)),
    # The split, from Rprof samples of separate runs.
    "native <- c(kernel = '.NBVechCov', solver = '.StrRegressionofVechSigmaMat', draws = 'dqsample_int', sort = 'Quantile')",
    "split_of <- function(df, R, times) {",
    "  f <- tempfile(); Rprof(f, interval = 0.002)",
    "  for (i in seq_len(times)) job(df, R)",
    "  Rprof(NULL); s <- summaryRprof(f)$by.self; unlink(f)",
    "  total <- sum(s$self.time)",
    "  rownames(s) <- gsub('\"', '', rownames(s))",
    "  got <- vapply(native, function(x) if (x %in% rownames(s)) s[x, 'self.time'] else 0, 0)",
    "  c(got, R = total - sum(got)) / total",
    "}",
    "for (w in c('M', 'L')) {",
    "  sh <- if (w == 'M') split_of(dM, 5000L, 20L) else split_of(dL, 2000L, 8L)",
    "  for (part in names(sh)) cat('share', w, part, sh[[part]], '\\n')",
    "}"
  )
}

run_build <- function(lib, out_file) {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(lib), collapse = "")),
               child_code(out_file, big = !quick)), file)
  system2(rscript, shQuote(file), stdout = TRUE, stderr = FALSE)
}

# Peak resident memory of confint(type = "bca") above what the process held
# before stdreg_boot(), in multiples of the data (n = 2e5, 10 predictors),
# in a fresh process of its own.
bca_memory <- function(lib) {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(lib), collapse = "")),
    "suppressPackageStartupMessages(library(kovrin))",
    "peak <- function() as.numeric(gsub('[^0-9]', '', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "n <- 200000L; set.seed(7); X <- matrix(rnorm(n * 10), n)",
    "d <- data.frame(y = drop(X %*% (0.5 / 1:10)) + rnorm(n), X); rm(X)",
    "invisible(stdreg_boot(d[1:100, ], R = 10L, seed = 1L, progress = FALSE)); invisible(gc())",
    "p0 <- peak(); b <- stdreg_boot(d, R = 200L, seed = 1L, progress = FALSE)",
    "ci <- suppressWarnings(confint(b, type = 'bca'))",
    "cat('bca', (peak() - p0) / (8 * n * 11 / 2^20), '\\n')"
  ), file)
  out <- system2(rscript, shQuote(file), stdout = TRUE, stderr = FALSE)
  as.numeric(sub("^bca ", "", grep("^bca ", out, value = TRUE)))
}

parse_lines <- function(lines, what) {
  hit <- grep(paste0("^", what, " "), lines, value = TRUE)
  parts <- strsplit(trimws(hit), " +")
  list(name = vapply(parts, function(x) paste(x[-c(1L, length(x))],
                                              collapse = " "), ""),
       value = as.numeric(vapply(parts, function(x) x[length(x)], "")))
}

times <- list()
shares <- list()
replicates <- list()
for (r in seq_len(rounds)) {
  order <- if (r %% 2L) names(builds) else rev(names(builds))
  for (b in order) {
    out_file <- tempfile(fileext = ".rds")
    lines <- run_build(builds[[b]], out_file)
    tm <- parse_lines(lines, "time")
    if (!length(tm$name)) stop("the run of build ", b, " printed no times.",
                               call. = FALSE)
    times[[b]] <- rbind(times[[b]], stats::setNames(tm$value, tm$name))
    sh <- parse_lines(lines, "share")
    shares[[b]] <- rbind(shares[[b]], stats::setNames(sh$value, sh$name))
    if (r == 1L) replicates[[b]] <- readRDS(out_file)
    unlink(out_file)
  }
}

med <- function(m) apply(m, 2L, stats::median)
cat(sprintf("kovrin on one core, CPU seconds, medians of %d rounds%s\n\n",
            rounds, if (length(builds) > 1L) ", base and current in turn" else ""))
tab <- as.data.frame(lapply(times, med))
derived <- lapply(times, function(m) {
  m <- med(m)
  c("calibrated / plain of as many resamples" = m[["calibrated"]] / m[["plain"]],
    "n 1e5 / 1e4 per resample" = m[["n1e+05"]] / m[["n1e+04"]],
    "n 1e6 / 1e5 per resample" = if ("n1e+06" %in% names(m)) {
      m[["n1e+06"]] / m[["n1e+05"]]
    } else NA_real_)
})
print(format(rbind(tab, as.data.frame(derived)), digits = 3))
cat("\n(n...: seconds per resample of stdreg_boot(), p = 10; calibrated:",
    "n = 500, R = 500, calibrate = 199; plain: the same data, R = 500 x 200,",
    "the resamples of the calibrated run; clusters: 2000 clusters of 20",
    "rows, 5 predictors, R = 1000, with confint)\n\n")
cat("Shares of stdreg_boot() + confint(type = \"pc\") (Rprof samples)\n")
print(format(as.data.frame(lapply(shares, med)), digits = 2))
if (file.exists("/proc/self/status")) {
  cat("\nPeak memory of confint(type = \"bca\") after stdreg_boot(), in",
      "multiples of the data (n = 2e5, 10 predictors)\n")
  print(vapply(builds, bca_memory, 0), digits = 3)
}
if (length(builds) > 1L) {
  same <- vapply(names(replicates$base), function(w) {
    identical(replicates$base[[w]], replicates$current[[w]])
  }, logical(1))
  cat("\nReplicates identical between the builds:\n")
  print(same)
  if (!all(same)) quit(status = 1)
}
