# Time and peak memory of the leave-one-cluster-out jackknife: BCa intervals
# of a cluster bootstrap (whose acceleration needs it) and
# stdreg_jack(cluster =), on many small clusters, next to the jackknife of
# rows on the same data. The jackknife of clusters takes one cluster's sums
# from the full sample's at a time, so both should grow with the rows;
# building each leave-one-cluster-out sample from its rows grew with the
# rows times the clusters.
#
#   R_LIBS=<library with kovrin> Rscript bench/cluster-jackknife.R [n [G]]
#
# By default n = 40000 rows in G = 20000 clusters of 2 rows, a response and
# 3 predictors. Each step runs in a fresh Rscript (bench/child.R) and reads
# the peak resident memory of that process (VmHWM, Linux only); a second
# fresh Rscript does the same without the step, and the difference is the
# peak the step added, given in MB and in multiples of the data matrix
# (n x 4 doubles). The cluster bootstrap that BCa reads is made with R = 20
# so that its own peak stays below that of the jackknife. Elapsed seconds
# are of the step alone. No targets are checked here.

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[[1L]]) else 40000L
G <- if (length(args) > 1L) as.integer(args[[2L]]) else n %/% 2L
if (anyNA(c(n, G)) || G < 3L || G > n) {
  stop("the arguments are n and G, with 3 <= G <= n")
}
if (!file.exists("/proc/self/status")) stop("needs /proc/self/status (Linux)")

script_path <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                        value = TRUE))
source(file.path(if (length(script_path)) dirname(script_path[1]) else "bench",
                 "child.R"))

setup <- c(
  sprintf("n <- %dL; G <- %dL", n, G),
  "set.seed(1)",
  "g <- sort(rep_len(seq_len(G), n))",
  "u <- matrix(rnorm(3 * G), G)[g, ]",
  "X <- u + matrix(rnorm(3 * n), n)",
  "d <- data.frame(y = drop(X %*% c(0.3, 0.2, 0.1)) + rnorm(G)[g] + rnorm(n),",
  "                x1 = X[, 1], x2 = X[, 2], x3 = X[, 3])",
  "rm(u, X); invisible(gc())")
boot <- c(
  "b <- suppressWarnings(stdreg_boot(d, R = 20, seed = 1, cluster = g,",
  "                                  progress = FALSE))")
report <- "cat(sprintf('%.3f %.1f\\n', time[['elapsed']], peak_mb()))"

steps <- list(
  "confint(b, 'rsq', type = 'bca'), cluster bootstrap" = list(
    before = boot,
    step = "ci <- suppressWarnings(confint(b, 'rsq', type = 'bca'))"),
  "stdreg_jack(d, cluster = g)" = list(
    step = "j <- suppressWarnings(stdreg_jack(d, cluster = g))"),
  "stdreg_jack(d), rows" = list(
    step = "j <- suppressWarnings(stdreg_jack(d))"))

peak_of <- function(code) {
  out <- run_child(code)
  as.numeric(strsplit(utils::tail(out, 1L), " ")[[1L]])
}

data_mb <- n * 4 * 8 / 2^20
cat(sprintf(paste0("n = %d rows in G = %d clusters, 3 predictors; the data ",
                   "matrix is %.2f MB\n\n"), n, G, data_mb))
cat(sprintf("%-52s %8s %12s %6s\n", "step", "seconds", "added peak MB",
            "xdata"))
for (name in names(steps)) {
  s <- steps[[name]]
  with_step <- peak_of(c(setup, s$before,
                         sprintf("time <- system.time(%s)", s$step), report))
  without <- peak_of(c(setup, s$before, "time <- c(elapsed = 0)", report))
  added <- with_step[2L] - without[2L]
  cat(sprintf("%-52s %8.3f %12.1f %6.1f\n", name, with_step[1L], added,
              added / data_mb))
}
