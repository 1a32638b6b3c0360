# Coverage of the fractional weighted bootstrap beside the bootstrap of
# weighted rows and the weighted jackknife, in small samples with a rare
# category.
#
#   Rscript validation/fractional-coverage.R          study, writes
#                                                     validation/results/fractional-coverage.csv
#   Rscript validation/fractional-coverage.R --quick  smoke run
#
# Options: --ncpus N, --reps R (data sets per cell), --B B (resamples).
#
# Design: n = 30 or 60 rows; x1 and x3 standard normal, correlated 0.3; x2
# a binary indicator of a rare category, P(x2 = 1) = 0.1, independent of
# them (a data set with fewer than 2 rows in the category is drawn again:
# lm() could not fit it). y = 0.5 x1 + 1.0 x2 + 0.3 x3 + e, with precision
# weights w uniform on [0.5, 2] and error variance 1 / w, so that the
# weights are the right ones. Fitted by lm(y ~ x1 + x2 + x3, weights = w).
#
# The population values are those of the weighted covariance: with w
# independent of the predictors, the weighted covariance of the predictors
# is theirs, and the weighted variance of the error is E(w / w) / E(w) =
# 1 / E(w). Row resamples that draw no row of the category fail (about
# (1 - 3/30)^30, 4%, at n = 30 with 3 such rows); fractional resamples keep
# every row.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE), flags = "--quick",
                     numbers = c("--ncpus", "--reps", "--B"))
if (is.na(opt$reps)) opt$reps <- if (opt$quick) 20L else 1000L
if (is.na(opt$B)) opt$B <- if (opt$quick) 299L else 999L
if (is.na(opt$ncpus)) opt$ncpus <- default_ncpus()
seed <- 20270103L
out_file <- if (opt$quick) NA_character_ else
  file.path("validation", "results", "fractional-coverage.csv")

suppressPackageStartupMessages(library(kovrin))

b <- c(x1 = 0.5, x2 = 1.0, x3 = 0.3)
prevalence <- 0.1
Sxx <- diag(c(1, prevalence * (1 - prevalence), 1))
Sxx[1, 3] <- Sxx[3, 1] <- 0.3
explained <- drop(crossprod(b, Sxx %*% b))
error_var <- 1 / mean(c(0.5, 2))
sd_y <- sqrt(explained + error_var)
theta <- c(stats::setNames(b * sqrt(diag(Sxx)) / sd_y,
                           paste0("betastar:", names(b))),
           rsq = explained / (explained + error_var))

make_data <- function(n) {
  repeat {
    x2 <- stats::rbinom(n, 1L, prevalence)
    if (sum(x2) >= 2L) break
  }
  x1 <- stats::rnorm(n)
  x3 <- 0.3 * x1 + sqrt(1 - 0.3^2) * stats::rnorm(n)
  w <- stats::runif(n, 0.5, 2)
  y <- drop(cbind(x1, x2, x3) %*% b) + stats::rnorm(n) / sqrt(w)
  data.frame(y, x1, x2, x3, w)
}

params <- names(theta)
cases <- list(
  rows_pc = list(method = "rows", type = "pc"),
  rows_expanded = list(method = "rows", type = "expanded"),
  rows_bca = list(method = "rows", type = "bca"),
  fractional_pc = list(method = "fractional", type = "pc"),
  fractional_expanded = list(method = "fractional", type = "expanded"),
  fractional_bca = list(method = "fractional", type = "bca"),
  jackknife_t = list(method = "jackknife", type = "norm"))
level <- 0.95

intervals_of <- function(df, B, boot_seed) {
  fit <- stats::lm(y ~ x1 + x2 + x3, data = df, weights = w)
  runs <- list(
    rows = suppressWarnings(stdreg_boot(fit, R = B, seed = boot_seed,
                                        progress = FALSE)),
    fractional = stdreg_boot(fit, R = B, seed = boot_seed, fractional = TRUE,
                             progress = FALSE),
    jackknife = suppressWarnings(stdreg_jack(fit)))
  lims <- vapply(cases, function(case) {
    suppressWarnings(stats::confint(runs[[case$method]], params,
                                    level = level, type = case$type))
  }, matrix(0, length(params), 2L))
  list(lims = lims, failed = c(runs$rows$failed, runs$fractional$failed) / B)
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  lims <- array(NA_real_, c(task$reps, length(params), 2L, length(cases)))
  failed <- matrix(NA_real_, task$reps, 2L)
  for (r in seq_len(task$reps)) {
    df <- make_data(task$n)
    out <- intervals_of(df, opt$B, sample.int(.Machine$integer.max, 1L))
    lims[r, , , ] <- out$lims
    failed[r, ] <- out$failed
  }
  list(cell = task$cell, lims = lims, failed = failed)
}

cells <- data.frame(n = c(30L, 60L))
run <- run_study(study_tasks(cells, opt$reps, seed), run_chunk, opt$ncpus)

rows <- list()
for (ci in seq_len(nrow(cells))) {
  mine <- Filter(function(x) x$cell == ci, run$results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  failed <- do.call(rbind, lapply(mine, `[[`, "failed"))
  for (j in seq_along(params)) for (k in seq_along(cases)) {
    lo <- lims[, j, 1L, k]
    hi <- lims[, j, 2L, k]
    ok <- is.finite(lo) & is.finite(hi)
    th <- theta[[j]]
    cover <- mean(lo[ok] <= th & th <= hi[ok])
    rows[[length(rows) + 1L]] <- data.frame(
      n = cells$n[ci], parameter = params[j], case = names(cases)[k],
      theta = th, valid = sum(ok), coverage = cover,
      mcse = sqrt(cover * (1 - cover) / sum(ok)),
      miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
      width = mean(hi[ok] - lo[ok]),
      failed_rows = mean(failed[, 1L]), failed_fractional = mean(failed[, 2L]),
      stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

cat(sprintf(paste0("Weighted fits, a rare category (P = %.1f); %d data sets ",
                   "per cell, B = %d, seed %d; %.0f s on %d workers.\n\n"),
            prevalence, opt$reps, opt$B, seed, run$seconds, opt$ncpus))
cat("Coverage of nominal 95% intervals:\n")
print(round(tapply(tab$coverage,
                   list(paste(tab$case), paste(tab$parameter, "n =", tab$n)),
                   mean), 3))
cat("\nShare of failed resamples, rows and fractional, by n:\n")
print(round(unique(tab[, c("n", "failed_rows", "failed_fractional")]), 4))
cat(sprintf("\nMonte Carlo standard error of one coverage near 0.95: %.4f\n",
            sqrt(0.95 * 0.05 / opt$reps)))
if (!is.na(out_file)) {
  utils::write.csv(tab, out_file, row.names = FALSE)
  cat("\nwrote", out_file, "\n")
}
