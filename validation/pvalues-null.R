# The share of p < 0.05 for a predictor without effect: the size of the
# bootstrap tests that invert the intervals.
#
#   Rscript validation/pvalues-null.R [--reps R] [--ncpus N]
#
# Design: 3 predictors correlated 0.3, standardized slopes (0.4, 0.3, 0),
# population R-squared about 0.30; n = 100; normal data, and skewed data
# (standardized chi-square(2) predictors and errors) whose errors have a
# spread proportional to |x1|; R = 999. Writes
# validation/results/pvalues-null.csv. Each chunk of data sets owns an
# L'Ecuyer-CMRG stream fixed in advance: the figures do not depend on
# --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE),
                     numbers = c("--reps", "--ncpus"))
reps <- if (is.na(opt$reps)) 1000L else opt$reps
ncpus <- if (is.na(opt$ncpus)) default_ncpus() else opt$ncpus
B <- 999L
n <- 100L

suppressPackageStartupMessages(library(kovrin))

p <- 3L
Rxx <- matrix(0.3, p, p) + diag(0.7, p)
beta_star <- c(0.4, 0.3, 0)
generators <- design_generators(Rxx, beta_star)
types <- c("pc", "bca", "norm", "basic")
params <- c("betastar:x3", "spcor:x3")

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  out <- array(NA_real_, c(task$reps, length(params), length(types)))
  for (r in seq_len(task$reps)) {
    D <- stats::setNames(as.data.frame(generators[[task$data]](n)),
                         c("y", paste0("x", 1:p)))
    b <- suppressWarnings(stdreg_boot(D, R = B, progress = FALSE,
                                      seed = sample.int(.Machine$integer.max, 1L)))
    for (t in seq_along(types)) {
      tb <- suppressWarnings(tidy(b, conf.method = types[t]))
      out[r, , t] <- tb$p.value[match(params, tb$term)]
    }
  }
  list(data = task$data, p = out)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261223L)
stream <- .Random.seed
tasks <- list()
for (g in names(generators)) {
  for (start in seq(1L, reps, by = 25L)) {
    tasks[[length(tasks) + 1L]] <- list(data = g, stream = stream,
                                        reps = min(25L, reps - start + 1L))
    stream <- parallel::nextRNGStream(stream)
  }
}
started <- proc.time()[["elapsed"]]
res <- parallel::mclapply(tasks, run_chunk, mc.cores = ncpus,
                          mc.preschedule = FALSE)
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) stop(as.character(res[[which(bad)[1L]]]), call. = FALSE)
seconds <- proc.time()[["elapsed"]] - started


rows <- list()
for (g in names(generators)) {
  P <- stack_first(lapply(Filter(function(x) x$data == g, res), `[[`, "p"))
  for (j in seq_along(params)) for (t in seq_along(types)) {
    pv <- P[, j, t]
    ok <- !is.na(pv)
    share <- mean(pv[ok] < 0.05)
    rows[[length(rows) + 1L]] <- data.frame(
      data = g, n = n, parameter = params[j], type = types[t],
      valid = sum(ok), share_below_05 = share,
      mcse = sqrt(share * (1 - share) / sum(ok)),
      share_below_10 = mean(pv[ok] < 0.10), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("Null slope of x3: %d data sets per cell, n = %d, R = %d; %.0f s on %d workers.\n\n",
            reps, n, B, seconds, ncpus))
print(format(tab, digits = 3), row.names = FALSE)
utils::write.csv(tab, file.path("validation", "results", "pvalues-null.csv"),
                 row.names = FALSE)
