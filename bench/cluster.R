# Timings of the cluster bootstrap, stdreg_boot(cluster = ~ g) +
# confint(type = "pc"), against boot::boot() resampling the clusters by hand
# (boot() draws cluster numbers, the statistic gathers their rows), with two
# statistics as in bench/bench.R: standardized slopes and the rest from an
# lm() refit of the resample, and the lean one from cov() of its rows.
#
#   Rscript bench/cluster.R [--quick]
#
# Times are CPU seconds of this process (user + system), medians over the
# runs, interleaved so that a change of the machine's load falls on every
# method alike. The standard errors of the methods are printed side by side:
# they resample the same clusters with other random numbers, so they agree
# to Monte Carlo error only.

# The helpers the benchmarks share (quick_option(), bench_root()), beside
# this script.
here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
suppressPackageStartupMessages({
  library(kovrin)
  library(boot)
})

workloads <- list(
  S = list(G = 30L, size = 10L, k = 4L, R = 2000L),
  M = list(G = 100L, size = 20L, k = 6L, R = 2000L),
  L = list(G = 300L, size = 30L, k = 10L, R = 1000L)
)
runs <- if (quick) list(fast = 3L, slow = 1L) else list(fast = 5L, slow = 3L)

# G clusters of 1 to 2 * size - 1 rows; every variable half cluster part,
# half row part; k - 1 predictors equicorrelated at 0.3 and a response with
# R-squared near 0.5, in the first column.
make_data <- function(G, size, k, seed) {
  set.seed(seed)
  p <- k - 1L
  m <- sample.int(2L * size - 1L, G, replace = TRUE)
  g <- rep(seq_len(G), m)
  n <- length(g)
  C <- matrix(0.3, p, p) + diag(0.7, p)
  part <- function(rows) matrix(stats::rnorm(rows * p), rows) %*% chol(C)
  X <- sqrt(0.5) * (part(G)[g, , drop = FALSE] + part(n))
  y <- drop(X %*% rep(1 / sqrt(sum(C)), p)) +
    sqrt(0.5) * (stats::rnorm(G)[g] + stats::rnorm(n))
  df <- data.frame(y, X)
  names(df) <- c("y", paste0("x", seq_len(p)))
  list(data = df, g = g)
}

# The peers' statistics (lean_stat(), lm_stat()), shared with bench/bench.R.
source(file.path(bench_root(), "bench", "peers.R"))

# boot() over the cluster numbers: a resample of clusters is turned into the
# rows of its clusters, and the statistic is computed from those.
cluster_boot <- function(X, g, R, stat) {
  rows <- split(seq_len(nrow(X)), g)
  ids <- seq_along(rows)
  b <- boot::boot(ids, function(ids, i) {
    stat(X, unlist(rows[ids[i]], use.names = FALSE))
  }, R = R)
  limits <- t(vapply(seq_len(ncol(b$t)), function(j) {
    boot::boot.ci(b, conf = 0.95, type = "perc", index = j)$percent[4:5]
  }, numeric(2)))
  list(se = apply(b$t, 2, stats::sd), limits = limits)
}

cpu <- function(f) {
  t0 <- proc.time()
  value <- f()
  t1 <- proc.time()
  list(value = value, seconds = sum((t1 - t0)[c("user.self", "sys.self")]))
}

# Runs every method `runs[[speed]]` times, in turn, and keeps the median.
time_methods <- function(methods, speed) {
  times <- lapply(methods, function(m) numeric(0))
  values <- list()
  for (r in seq_len(max(runs$fast, runs$slow))) {
    for (m in names(methods)) {
      if (r > runs[[speed[[m]]]]) next
      res <- cpu(methods[[m]])
      times[[m]] <- c(times[[m]], res$seconds)
      values[[m]] <- res$value
    }
  }
  list(median = vapply(times, stats::median, numeric(1)), values = values)
}

cat(sprintf("kovrin %s, boot %s, R %s\n\n",
            utils::packageVersion("kovrin"), utils::packageVersion("boot"),
            getRversion()))
rows <- list()
for (w in names(workloads)) {
  cfg <- workloads[[w]]
  made <- make_data(cfg$G, cfg$size, cfg$k, seed = 1)
  X <- as.matrix(made$data)
  g <- made$g
  p <- cfg$k - 1L
  names_s <- c(paste0("betastar:x", seq_len(p)), "rsq",
               paste0("spcor:x", seq_len(p)), paste0("pcorsq:x", seq_len(p)))
  methods <- list(
    kovrin = function() {
      # The workloads have fewer clusters than the coverage study asks
      # for, which every call warns about; that is not what is timed.
      b <- withCallingHandlers(
        stdreg_boot(made$data, R = cfg$R, seed = 1, cluster = g,
                    progress = FALSE),
        warning = function(w) {
          if (grepl("clusters are few", conditionMessage(w))) {
            invokeRestart("muffleWarning")
          }
        })
      list(se = b$se[names_s], limits = confint(b, names_s, type = "pc"))
    },
    lean = function() cluster_boot(X, g, cfg$R, lean_stat),
    lm = function() cluster_boot(X, g, cfg$R, lm_stat))
  set.seed(2)
  res <- time_methods(methods, c(kovrin = "fast", lean = "slow", lm = "slow"))
  med <- res$median
  se <- rbind(kovrin = res$values$kovrin$se, lean = res$values$lean$se,
              lm = res$values$lm$se)
  rows[[w]] <- data.frame(
    workload = w, G = cfg$G, n = nrow(X), k = cfg$k, R = cfg$R,
    kovrin_s = med[["kovrin"]], lean_s = med[["lean"]], lm_s = med[["lm"]],
    lean_ratio = med[["lean"]] / med[["kovrin"]],
    lm_ratio = med[["lm"]] / med[["kovrin"]],
    se_rel_diff = max(abs(se["kovrin", ] / se["lean", ] - 1)))
}
tab <- do.call(rbind, rows)
rownames(tab) <- NULL
cat("CPU seconds (median) of a cluster bootstrap with percentile limits,",
    "and how many times\nfaster kovrin is than boot() with a hand-written",
    "cluster resampler:\n\n")
print(format(tab, digits = 3), row.names = FALSE)
cat("\nse_rel_diff: the largest relative difference of kovrin's standard",
    "errors from those of\nthe lean boot() run (other random numbers, so",
    "Monte Carlo error of a few % at these R).\n")
