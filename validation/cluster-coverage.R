# Coverage of the cluster bootstrap against the row bootstrap on clustered
# data.
#
#   Rscript validation/cluster-coverage.R           study, writes
#                                                   validation/results/cluster-coverage.csv
#   Rscript validation/cluster-coverage.R --large   G = 120 and 240, 2000
#                                                   data sets per cell, writes
#                                                   cluster-coverage-large.csv
#   Rscript validation/cluster-coverage.R --held-out  cluster sizes from a
#                                                   heavy-tailed law, writes
#                                                   cluster-coverage-heldout.csv
#   Rscript validation/cluster-coverage.R --quick   smoke run
#
# Options: --ncpus N, --reps R (data sets per cell), --B B (resamples);
# --large and --held-out combine.
#
# Design: 3 predictors correlated 0.3, population R-squared 0.30, every
# predictor with an effect. Observations come in G = 20, 40 or 60 clusters
# of unequal size (2 to 14 rows, drawn anew for every data set, about 8 on
# average). Each predictor and the error is the sum of a cluster part and a
# row part, with the same correlation among the predictors in both, so that
# the intraclass correlation of every predictor and of the error is `icc`
# (0.3 or 0.5) and the population covariance of a row is exactly the
# design's. Rows of a cluster are then correlated, and a bootstrap of rows
# treats them as independent.
#
# --large asks whether the shortfall of the cluster bootstrap with 20 to 60
# clusters shrinks as clusters are added, as a method that is right only as
# G grows should. --held-out changes what the design was not tuned on: the
# cluster sizes follow a truncated Pareto law (2 + floor(3 (U^(-2/3) - 1)),
# at most 80 rows: half the clusters of 2 or 3 rows, a few of dozens), so
# that a resample's size and make-up vary far more.
#
# For each data set both stdreg_boot(cluster = ~ g) and stdreg_boot() without
# it give percentile, BCa and normal intervals. BCa's acceleration comes from
# the jackknife that matches the resampling: leave one cluster out for the
# cluster bootstrap, one row out for the row bootstrap.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE),
                     flags = c("--quick", "--large", "--held-out"),
                     numbers = c("--ncpus", "--reps", "--B"))
if (is.na(opt$reps)) {
  opt$reps <- if (opt$quick) 40L else if (opt$large) 2000L else 8000L
}
if (is.na(opt$B)) opt$B <- if (opt$quick) 299L else 999L
if (is.na(opt$ncpus)) opt$ncpus <- default_ncpus()
seed <- 20261223L + 2L * opt$large + opt$held_out
out_file <- if (opt$quick) NA_character_ else
  file.path("validation", "results", paste0(
    "cluster-coverage", if (opt$held_out) "-heldout", if (opt$large) "-large",
    ".csv"))

suppressPackageStartupMessages(library(kovrin))

# ---------------------------------------------------------------------------
# The design and its population values

p <- 3L
terms <- paste0("x", seq_len(p))
rho <- 0.3
Rxx <- matrix(rho, p, p) + diag(1 - rho, p)
shape <- c(0.4, 0.3, 0.2)
beta_star <- shape * sqrt(0.30 / drop(crossprod(shape, Rxx %*% shape)))
rsq_pop <- drop(crossprod(beta_star, Rxx %*% beta_star))
err_var <- 1 - rsq_pop
theta <- c(stats::setNames(beta_star, paste0("betastar:", terms)),
           rsq = rsq_pop)
stopifnot(abs(rsq_pop - 0.30) < 1e-12)

# A data set of G clusters (clustered_data() in helpers.R), with sizes from
# the heavy-tailed law in the held-out design.
cluster_data <- function(G, icc) {
  clustered_data(G, icc, opt$held_out, Rxx, beta_star, err_var, terms)
}

types <- c("pc", "bca", "norm")
methods <- c("cluster", "rows")
params <- names(theta)
level <- 0.95

# ---------------------------------------------------------------------------
# One data set: the intervals of both bootstraps, through the user interface.

intervals_of <- function(df, B, boot_seed) {
  fit <- stats::lm(y ~ x1 + x2 + x3, data = df)
  out <- array(NA_real_, c(length(params), 2L, length(types), length(methods)),
               list(params, c("lower", "upper"), types, methods))
  for (m in methods) {
    b <- suppressWarnings(stdreg_boot(
      fit, R = B, seed = boot_seed, progress = FALSE,
      cluster = if (m == "cluster") ~ g))
    for (ty in types) {
      out[, , ty, m] <- suppressWarnings(
        stats::confint(b, params, level = level, type = ty))
    }
  }
  out
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  lims <- array(NA_real_, c(task$reps, length(params), 2L, length(types),
                            length(methods)))
  for (r in seq_len(task$reps)) {
    df <- cluster_data(task$G, task$icc)
    boot_seed <- sample.int(.Machine$integer.max, 1L)
    lims[r, , , , ] <- intervals_of(df, opt$B, boot_seed)
  }
  list(cell = task$cell, lims = lims)
}

cells <- expand.grid(G = if (opt$large) c(120L, 240L) else c(20L, 40L, 60L),
                     icc = c(0.3, 0.5))
run <- run_study(study_tasks(cells, opt$reps, seed), run_chunk, opt$ncpus)
results <- run$results
seconds <- run$seconds

rows <- list()
for (ci in seq_len(nrow(cells))) {
  mine <- Filter(function(x) x$cell == ci, results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  for (j in seq_along(params)) for (t in seq_along(types)) {
    for (m in seq_along(methods)) {
      lo <- lims[, j, 1L, t, m]
      hi <- lims[, j, 2L, t, m]
      ok <- is.finite(lo) & is.finite(hi)
      th <- theta[[j]]
      cover <- mean(lo[ok] <= th & th <= hi[ok])
      rows[[length(rows) + 1L]] <- data.frame(
        G = cells$G[ci], icc = cells$icc[ci], parameter = params[j],
        type = types[t], method = methods[m], theta = th, valid = sum(ok),
        coverage = cover, mcse = sqrt(cover * (1 - cover) / sum(ok)),
        miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
        width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
    }
  }
}
tab <- do.call(rbind, rows)

cat(sprintf(paste0("Population R-squared %.2f, %d predictors; clusters of ",
                   "%s rows; %d data sets per cell, B = %d, seed %d; ",
                   "%.0f s on %d workers.\n\n"),
            rsq_pop, p, if (opt$held_out) "2 to 80 (truncated Pareto)" else
              "2 to 14", opt$reps, opt$B, seed, seconds, opt$ncpus))
cat("Coverage of nominal 95% intervals, mean over the three standardized",
    "slopes, and of R-squared:\n")
tab$statistic <- ifelse(startsWith(tab$parameter, "betastar:"), "betastar",
                        tab$parameter)
tab$cell <- sprintf("G=%d icc=%.1f", tab$G, tab$icc)
print(round(tapply(tab$coverage,
                   list(paste(tab$statistic, tab$method, tab$type), tab$cell),
                   mean), 3))
cat(sprintf("\nMonte Carlo standard error of one coverage near 0.95: %.4f\n",
            sqrt(0.95 * 0.05 / opt$reps)))
tab$statistic <- tab$cell <- NULL
if (!is.na(out_file)) {
  utils::write.csv(tab, out_file, row.names = FALSE)
  cat("\nwrote", out_file, "\n")
}
