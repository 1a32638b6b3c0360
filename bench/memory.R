# Peak resident memory of a whole bootstrap job: stdreg_boot() (by default
# at n = 100, k = 4, R = 1e6: 13 statistics, a replicate matrix of 104 MB),
# then the methods usually called on it. Each sequence runs in a fresh Rscript, so
# that the peak (VmHWM of /proc/self/status, which only grows) is that of
# the job alone; the peak is read after every step, and the table gives it
# with the growth over the step before and in multiples of the replicate
# matrix. The first sequence is the usual one; the others start from a
# fresh process each, so that the peak of a single method after
# stdreg_boot() shows on its own.
#
#   R_LIBS=<library with kovrin> Rscript bench/memory.R [R [ncpus [n k]]]
#
# Linux only (it reads /proc). With ncpus > 1 the figures are those of the
# calling process, where the replicates are gathered; forked workers are
# processes of their own. No targets are checked here: the figures are for
# comparing two builds of the package, run one after the other.

args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.numeric(args[[1L]]) else 1e6
if (!is.finite(R) || R < 2) stop("the first argument is R, at least 2")
ncpus <- if (length(args) > 1L) as.integer(args[[2L]]) else 1L
if (is.na(ncpus) || ncpus < 1L) stop("the second argument is ncpus, at least 1")
n <- if (length(args) > 3L) as.integer(args[[3L]]) else 100L
k <- if (length(args) > 3L) as.integer(args[[4L]]) else 4L
if (anyNA(c(n, k)) || k < 1L || n < k + 3L) {
  stop("the third and fourth arguments are n and k, with n at least k + 3")
}
if (!file.exists("/proc/self/status")) stop("needs /proc/self/status (Linux)")

rscript <- file.path(R.home("bin"), "Rscript")
# This script's folder, where run_child() is.
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                        value = TRUE))
source(file.path(if (length(script_path)) dirname(script_path[1]) else "bench",
                 "child.R"))

boot_call <- sprintf(
  "b <- stdreg_boot(d, R = R, seed = 1L, ncpus = %dL, progress = FALSE)",
  ncpus)
sequences <- list(
  usual = c(boot = boot_call,
            confint = "ci <- confint(b)",
            summary = "s <- summary(b)",
            vcov = "v <- vcov(b)",
            tidy = "td <- tidy(b, conf.int = TRUE)",
            bca = "cb <- confint(b, type = 'bca')"),
  boot_confint = c(boot = boot_call,
                   confint = "ci <- confint(b)"),
  boot_summary = c(boot = boot_call,
                   summary = "s <- summary(b)"),
  boot_vcov = c(boot = boot_call,
                vcov = "v <- vcov(b)")
)

run_sequence <- function(steps) {
  out <- run_child(c(
    sprintf("R <- %.0f", R),
    "set.seed(7)",
    sprintf("n <- %dL; k <- %dL", n, k),
    "X <- matrix(rnorm(n * k), n, k)",
    "d <- data.frame(y = drop(X %*% (0.5 / seq_len(k))) + rnorm(n), X)",
    "invisible(stdreg_boot(d, R = 10L, seed = 1L, progress = FALSE))",
    "invisible(gc())",
    "cat('step start', peak_mb(), '\\n')",
    unlist(lapply(names(steps), function(s) c(
      steps[[s]],
      sprintf("cat('step %s', peak_mb(), '\\n')", s)))),
    "cat('tmb', 8 * length(b$t) / 2^20, '\\n')",
    "cat('P', ncol(b$t), '\\n')"
  ), rscript)
  steps <- grep("^step ", out, value = TRUE)
  tmb <- as.numeric(sub("^tmb ", "", grep("^tmb ", out, value = TRUE)))
  P <- as.integer(sub("^P ", "", grep("^P ", out, value = TRUE)))
  peak <- as.numeric(sub("^step [a-z_]+ ", "", steps))
  cat(sprintf("t is %.1f MB (%d statistics), a column %.1f MB\n", tmb, P,
              tmb / P))
  data.frame(step = sub("^step ([a-z_]+) .*$", "\\1", steps),
             peak_mb = round(peak, 1),
             growth_mb = round(c(0, diff(peak)), 1),
             job_over_t = round((peak - peak[1L]) / tmb, 2),
             stringsAsFactors = FALSE)
}

cat(sprintf("kovrin %s\n", utils::packageVersion("kovrin")))
cat(sprintf("n = %d, k = %d, R = %.0f, ncpus = %d\n\n", n, k, R, ncpus))
cat("job_over_t: the peak above the start, in multiples of t\n\n")
for (s in names(sequences)) {
  cat("sequence:", s, "\n")
  print(run_sequence(sequences[[s]]), row.names = FALSE)
  cat("\n")
}
