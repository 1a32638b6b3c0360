# Coverage of stdreg_svy() on a simulated stratified sample of a finite
# population, beside the bootstrap of weighted rows within the strata.
#
#   Rscript validation/survey-coverage.R          study, writes
#                                                 validation/results/survey-coverage.csv
#   Rscript validation/survey-coverage.R --quick  smoke run
#
# Options: --ncpus N, --reps R (samples per cell), --B B (bootstrap
# replicate weights and resamples).
#
# Design: one population of N = 20000 rows in 3 strata of 10000, 6000 and
# 4000 rows, drawn once from a fixed seed; x1 and x2 correlated 0.3 with
# stratum means (0, 0.5, 1) and (0, -0.5, 0.5), y = 0.4 x1 + 0.3 x2 + a
# stratum effect (0, 0.5, -0.5) + an error whose sd grows with |x1| and
# differs by stratum. A sample draws n_h rows without replacement in each
# stratum (n_h = 20 or 50 rows each, so sampling weights N_h / n_h differ by
# stratum), with finite population corrections. The targets are the
# population's own standardized statistics (stdreg() of the whole
# population). Methods: stdreg_svy() with JKn replicates (t intervals) and
# with 200 bootstrap replicate weights (t and percentile intervals), and
# stdreg_boot() of lm(weights = pw) with strata = ~ stratum (percentile).
#
# Each chunk of samples owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE), flags = "--quick",
                     numbers = c("--ncpus", "--reps", "--B"))
if (is.na(opt$reps)) opt$reps <- if (opt$quick) 10L else 1000L
if (is.na(opt$B)) opt$B <- if (opt$quick) 50L else 200L
if (is.na(opt$ncpus)) opt$ncpus <- default_ncpus()
seed <- 20270104L
out_file <- if (opt$quick) NA_character_ else
  file.path("validation", "results", "survey-coverage.csv")

suppressPackageStartupMessages({
  library(kovrin)
  library(survey)
})

make_population <- function() {
  set.seed(seed)
  sizes <- c(10000L, 6000L, 4000L)
  h <- rep(seq_along(sizes), sizes)
  N <- length(h)
  z1 <- stats::rnorm(N)
  z2 <- 0.3 * z1 + sqrt(1 - 0.09) * stats::rnorm(N)
  x1 <- z1 + c(0, 0.5, 1)[h]
  x2 <- z2 + c(0, -0.5, 0.5)[h]
  e <- stats::rnorm(N) * (0.5 + 0.5 * abs(z1)) * c(1, 1.5, 0.7)[h]
  y <- 0.4 * x1 + 0.3 * x2 + c(0, 0.5, -0.5)[h] + e
  data.frame(y, x1, x2, stratum = h, N_h = sizes[h])
}
population <- make_population()
f <- y ~ x1 + x2
theta <- coef(stdreg(lm(f, data = population)))
params <- c("betastar:x1", "betastar:x2", "rsq", "spcor:x1")
theta <- theta[params]

cases <- c("svy_jkn_t", "svy_boot_t", "svy_boot_pc", "rows_strata_pc")
level <- 0.95

intervals_of <- function(n_h) {
  rows <- unlist(lapply(split(seq_len(nrow(population)), population$stratum),
                        function(r) r[sample.int(length(r), n_h)]))
  s <- population[rows, ]
  s$pw <- s$N_h / n_h
  design <- svydesign(id = ~ 1, strata = ~ stratum, weights = ~ pw,
                      fpc = ~ N_h, data = s)
  jkn <- stdreg_svy(f, as.svrepdesign(design, type = "JKn"))
  # survey warns that sampling fractions below 1% are taken as 0 in its
  # bootstrap; they are (20 or 50 of thousands).
  boot_design <- suppressWarnings(as.svrepdesign(design, type = "bootstrap",
                                                 replicates = opt$B))
  bs <- stdreg_svy(f, boot_design)
  fit <- lm(f, data = s, weights = pw)
  rb <- suppressWarnings(stdreg_boot(fit, R = opt$B, strata = s$stratum,
                                     seed = sample.int(1e6, 1L),
                                     progress = FALSE))
  ci <- function(x, type) {
    suppressWarnings(stats::confint(x, params, level = level, type = type))
  }
  simplify2array(list(ci(jkn, "t"), ci(bs, "t"), ci(bs, "pc"),
                      ci(rb, "pc")))
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  lims <- array(NA_real_, c(task$reps, length(params), 2L, length(cases)))
  for (r in seq_len(task$reps)) lims[r, , , ] <- intervals_of(task$n_h)
  list(cell = task$cell, lims = lims)
}

cells <- data.frame(n_h = c(20L, 50L))
run <- run_study(study_tasks(cells, opt$reps, seed), run_chunk, opt$ncpus)

rows <- list()
for (ci in seq_len(nrow(cells))) {
  mine <- Filter(function(x) x$cell == ci, run$results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  for (j in seq_along(params)) for (k in seq_along(cases)) {
    lo <- lims[, j, 1L, k]
    hi <- lims[, j, 2L, k]
    ok <- is.finite(lo) & is.finite(hi)
    th <- theta[[j]]
    cover <- mean(lo[ok] <= th & th <= hi[ok])
    rows[[length(rows) + 1L]] <- data.frame(
      n_h = cells$n_h[ci], parameter = params[j], case = cases[k],
      theta = th, valid = sum(ok), coverage = cover,
      mcse = sqrt(cover * (1 - cover) / sum(ok)),
      miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
      width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

cat(sprintf(paste0("A stratified sample of a population of %d rows in 3 ",
                   "strata; %d samples per cell, B = %d, seed %d; %.0f s ",
                   "on %d workers.\n\n"), nrow(population), opt$reps, opt$B,
            seed, run$seconds, opt$ncpus))
cat("Coverage of nominal 95% intervals:\n")
print(round(tapply(tab$coverage,
                   list(tab$case, paste(tab$parameter, "n_h =", tab$n_h)),
                   mean), 3))
cat(sprintf("\nMonte Carlo standard error of one coverage near 0.95: %.4f\n",
            sqrt(0.95 * 0.05 / opt$reps)))
if (!is.na(out_file)) {
  utils::write.csv(tab, out_file, row.names = FALSE)
  cat("\nwrote", out_file, "\n")
}
