# Coverage of the pooled intervals of multiply imputed data, beside what
# users do without Rubin's rules: values of two predictors and the response
# missing at random, the probability of missingness driven by an auxiliary
# variable that is always observed and is not in the regression.
#
#   Rscript validation/imputed-coverage.R             study, writes
#                                                     validation/results/imputed-coverage{,-bias}.csv
#                                                     and imputed-coverage.txt
#   Rscript validation/imputed-coverage.R --held-out  other streams and
#                                                     other design details, writes
#                                                     imputed-coverage-heldout{,-bias}.csv and .txt
#   Rscript validation/imputed-coverage.R --chains    whether maxit = 10 lets
#                                                     the chains settle, writes
#                                                     imputed-coverage-chains.txt
#   Rscript validation/imputed-coverage.R --quick     smoke run (nothing written)
#
# Variants of either design, on its streams, written to files named after
# the data and the method (imputed-coverage-heldout-normal-norm.*):
# --data-normal or --data-skewed for the data, --method-norm or --method-pmm
# for the imputation method, --mcar for values missing completely at random
# (the same share of incomplete rows, whatever z).
#
# Options: --ncpus N (default 6), --reps R (data sets per cell, default
# 500: Monte Carlo SE of a coverage near 0.95 about 0.010), --m M
# (imputations, default 20), --R B (bootstrap resamples per imputation and
# for the complete-case and full-data intervals, default 999).
#
# Design. Four predictors x1-x4 equicorrelated (0.3; held out 0.5),
# standardized slopes 0.4, 0.3, 0.2, 0.2 (population R-squared 0.59; held
# out 0.77), response y with unit variance, and an auxiliary z = 0.5 y +
# 0.3 x1 + noise of unit variance. Data "normal" (held out: "skewed-het"
# of design_generators(), chi-square(2) predictors and errors |x1| times a
# chi-square(2) variate; z is then skewed too). y, x1 and x2 are each made
# missing on their own with probability plogis(a + s z), s = 1.5 (held
# out: s = 2.5 for y and x1 and -2.5 for x2, so that x2 goes missing at
# the other end of z), a chosen so that 30% of the rows (held out: 40%)
# are incomplete. z is complete and enters the imputation model, not the
# regression, so the data are missing at random given what the imputer
# sees while the rows without missing values are a sample selected on z,
# which depends on y and x1: the complete-case analysis is biased.
# n = 200 and 500. Population values exactly from the population
# covariance of (y, x1-x4) by regression_values(): the construction of z
# and of the missing values leaves it the design's.
#
# Imputation: mice(m, maxit = 10), method "norm" (Bayesian linear
# regression) for normal data and "pmm" (predictive mean matching, mice's
# default) for the held-out skewed data, every other variable a predictor.
#
# Intervals (nominal 95%) of the standardized slopes, rsq and the gain
# deltarsq:block of the block x2 + x4 entered last (stdreg_boot(blocks =)):
# * rubin: confint() of stdreg_boot(data = imp), Rubin's rules;
# * pooled_pc: the 2.5% and 97.5% quantiles (type 7) of every imputation's
#   replicates stacked, the shortcut of pooling the bootstrap distributions;
# * complete_case: the percentile interval of stdreg_boot() on the rows
#   without missing values;
# * full: the percentile interval of stdreg_boot() on the data before any
#   value was deleted.
# Bias: the mean over data sets of the pooled estimate, of the full-data
# estimate and of the complete-case estimate, less the population value,
# with Monte Carlo SEs; and the mean of the pooled less the full-data
# estimate of the same data set (paired), with its SE.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance
# (mice draws from it, the bootstrap seeds are drawn from it), so the
# figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE),
                     flags = c("--quick", "--held-out", "--data-normal",
                               "--data-skewed", "--method-norm",
                               "--method-pmm", "--mcar", "--chains"),
                     numbers = c("--ncpus", "--reps", "--m", "--R"))
if (is.na(opt$reps)) {
  opt$reps <- if (opt$quick) 4L else if (opt$chains) 60L else 500L
}
if (is.na(opt$m)) opt$m <- if (opt$quick) 5L else 20L
if (is.na(opt$R)) opt$R <- if (opt$quick) 199L else 999L
if (is.na(opt$ncpus)) opt$ncpus <- min(6L, default_ncpus())
if (opt$m < 2L) stop("--m needs at least 2 imputations.", call. = FALSE)
seed <- if (opt$held_out) 20270103L else 20270102L
if (opt$data_normal && opt$data_skewed || opt$method_norm && opt$method_pmm) {
  stop("give at most one of --data-normal and --data-skewed, and at most ",
       "one of --method-norm and --method-pmm.", call. = FALSE)
}
`%||%` <- function(a, b) if (is.null(a)) b else a
# A variant (another data shape or imputation method than the design's)
# keeps the design's streams and is written apart.
data_given <- if (opt$data_normal) "normal" else if (opt$data_skewed)
  "skewed-het"
method_given <- if (opt$method_norm) "norm" else if (opt$method_pmm) "pmm"
stem <- if (opt$held_out) "imputed-coverage-heldout" else "imputed-coverage"
if (length(c(data_given, method_given)) || opt$mcar) {
  stem <- paste(stem, data_given %||% if (opt$held_out) "skewed-het" else
    "normal", method_given %||% if (opt$held_out) "pmm" else "norm", sep = "-")
  if (opt$mcar) stem <- paste0(stem, "-mcar")
}
out_file <- if (opt$quick) NA_character_ else
  file.path("validation", "results", stem)
level <- 0.95
options(width = 120)
maxit <- 10L

suppressPackageStartupMessages({
  library(kovrin)
  library(mice)
})

# ---------------------------------------------------------------------------
# The design

# equicorrelated() and population_cov() are in helpers.R.

design <- local({
  ho <- opt$held_out
  Rxx <- equicorrelated(4L, if (ho) 0.5 else 0.3)
  beta <- c(0.4, 0.3, 0.2, 0.2)
  terms <- paste0("x", 1:4)
  steps <- list(base = c(1L, 3L), block = 1:4)
  S <- population_cov(Rxx, beta)
  data <- data_given %||% if (ho) "skewed-het" else "normal"
  # z = cy y + cx x1 + u, u independent of everything, scaled to variance 1.
  cy <- 0.5
  cx <- 0.3
  zvar <- cy^2 + cx^2 + 2 * cy * cx * S[1L, 2L]
  list(data = data, terms = terms, steps = steps,
       method = method_given %||% if (ho) "pmm" else "norm",
       slope = if (opt$mcar) c(y = 0, x1 = 0, x2 = 0) else if (ho)
         c(y = 2.5, x1 = 2.5, x2 = -2.5) else c(y = 1.5, x1 = 1.5, x2 = 1.5),
       incomplete = if (ho) 0.40 else 0.30,
       generate = design_generators(Rxx, beta)[[data]],
       aux = function(D) {
         cy * D[, 1L] + cx * D[, 2L] + sqrt(1 - zvar) * stats::rnorm(nrow(D))
       },
       theta = regression_values(S, terms, steps))
})
# The intercept a of the missingness model that makes the share of
# incomplete rows design$incomplete, found on a large sample of z drawn
# from its own stream (z is not normal for skewed data).
design$intercept <- local({
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed + 1000L)
  D <- design$generate(2e5)
  z <- design$aux(D)
  if (!is.null(old)) assign(".Random.seed", old, envir = globalenv())
  share <- function(a) {
    observed <- Reduce(`*`, lapply(design$slope, function(s) {
      1 - stats::plogis(a + s * z)
    }))
    mean(1 - observed)
  }
  stats::uniroot(function(a) share(a) - design$incomplete, c(-10, 5),
                 tol = 1e-10)$root
})

params <- c(paste0("betastar:", design$terms), "rsq", "deltarsq:block")
methods <- c("rubin", "pooled_pc", "complete_case", "full")
estimators <- c("pooled", "full", "complete_case")

# ---------------------------------------------------------------------------
# One data set: the limits of every method and the estimates.

# A data set of n rows before (`full`) and after (`obs`) the deletion.
incomplete_data <- function(n) {
  D <- design$generate(n)
  full <- stats::setNames(as.data.frame(D), c("y", design$terms))
  full$z <- design$aux(D)
  obs <- full
  for (v in names(design$slope)) {
    gone <- stats::runif(n) < stats::plogis(design$intercept +
                                              design$slope[[v]] * full$z)
    obs[[v]][gone] <- NA
  }
  list(full = full, obs = obs)
}

form <- stats::reformulate(design$terms, "y")
blocks <- list(block = ~ x2 + x4)
boot_of <- function(data, seed) {
  suppressWarnings(stdreg_boot(form, data = data, R = opt$R, seed = seed,
                               progress = FALSE, blocks = blocks))
}
impute <- function(obs, iterations) {
  suppressWarnings(mice::mice(obs, m = opt$m, maxit = iterations,
                              method = design$method, printFlag = FALSE))
}

one_data_set <- function(n) {
  made <- incomplete_data(n)
  full <- made$full
  obs <- made$obs
  cc <- obs[stats::complete.cases(obs), , drop = FALSE]
  imp <- impute(obs, maxit)
  seeds <- sample.int(.Machine$integer.max, 3L)
  mi <- boot_of(imp, seeds[1L])
  bf <- boot_of(full, seeds[2L])
  bc <- boot_of(cc, seeds[3L])
  lims <- array(NA_real_, c(length(params), 2L, length(methods)),
                list(params, c("lower", "upper"), methods))
  lims[, , "rubin"] <- stats::confint(mi, params, level = level)
  stacked <- do.call(rbind, lapply(mi$imputations, function(r) {
    r$t[, params, drop = FALSE]
  }))
  lims[, , "pooled_pc"] <- t(apply(stacked, 2L, function(x) {
    stats::quantile(x[is.finite(x)], c(0.025, 0.975), type = 7,
                    names = FALSE)
  }))
  lims[, , "complete_case"] <- suppressWarnings(
    stats::confint(bc, params, level = level, type = "pc"))
  lims[, , "full"] <- suppressWarnings(
    stats::confint(bf, params, level = level, type = "pc"))
  est <- cbind(pooled = stats::coef(mi)[params], full = bf$t0[params],
               complete_case = bc$t0[params])
  list(lims = lims, est = est, incomplete = 1 - nrow(cc) / n,
       fmi = mi$pooled[params, "fmi"])
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  lims <- array(NA_real_, c(task$reps, length(params), 2L, length(methods)))
  est <- array(NA_real_, c(task$reps, length(params), length(estimators)))
  fmi <- matrix(NA_real_, task$reps, length(params))
  incomplete <- numeric(task$reps)
  for (r in seq_len(task$reps)) {
    one <- one_data_set(task$n)
    lims[r, , , ] <- one$lims
    est[r, , ] <- one$est
    fmi[r, ] <- one$fmi
    incomplete[r] <- one$incomplete
  }
  list(cell = task$cell, lims = lims, est = est, fmi = fmi,
       incomplete = incomplete)
}

# --chains: whether maxit iterations let the chains settle. The same
# incomplete data sets (n = 200, streams of their own) are imputed with
# maxit and with 4 maxit iterations; were the shorter chains short of their
# stationary distribution, the pooled estimates of the two would differ by
# more than the noise of imputing twice, on average over the data sets.
if (opt$chains) {
  long <- 4L * maxit
  chain_chunk <- function(task) {
    RNGkind("L'Ecuyer-CMRG")
    assign(".Random.seed", task$stream, envir = globalenv())
    d <- matrix(NA_real_, task$reps, length(params))
    for (r in seq_len(task$reps)) {
      obs <- incomplete_data(task$n)$obs
      boot_seed <- sample.int(.Machine$integer.max, 1L)
      short <- boot_of(impute(obs, maxit), boot_seed)$pooled[params, ]
      longer <- boot_of(impute(obs, long), boot_seed)$pooled[params, ]
      d[r, ] <- (short$estimate - longer$estimate) / longer$std.error
    }
    list(d = d)
  }
  run <- run_study(study_tasks(data.frame(n = 200L), opt$reps, seed + 2000L,
                               chunk = 5L), chain_chunk, opt$ncpus)
  d <- do.call(rbind, lapply(run$results, `[[`, "d"))
  colnames(d) <- params
  tab <- rbind(mean = colMeans(d), sd = apply(d, 2L, stats::sd),
               se_of_mean = apply(d, 2L, stats::sd) / sqrt(nrow(d)))
  lines <- c(
    sprintf(paste0("maxit = %d against maxit = %d on the same %d data sets ",
                   "(n = 200), m = %d (mice, method \"%s\"), R = %d, seed %d; ",
                   "%.0f s on %d workers.%s"),
            maxit, long, nrow(d), opt$m, design$method, opt$R, seed + 2000L,
            run$seconds, opt$ncpus,
            if (opt$held_out) " Held-out design." else ""),
    paste0("(pooled estimate with maxit - with 4 maxit) / pooled SE with ",
           "4 maxit; sd is mostly the noise of imputing twice:"), "",
    utils::capture.output(print(round(tab, 3))))
  writeLines(lines)
  if (!is.na(out_file)) {
    writeLines(lines, paste0(out_file, "-chains.txt"))
    cat("wrote", paste0(out_file, "-chains.txt"), "\n")
  }
  quit(save = "no")
}

cells <- data.frame(n = c(200L, 500L))
run <- run_study(study_tasks(cells, opt$reps, seed, chunk = 10L), run_chunk,
                 opt$ncpus)

# ---------------------------------------------------------------------------
# Summaries

cov_rows <- list()
bias_rows <- list()
info <- list()
for (ci in seq_len(nrow(cells))) {
  mine <- Filter(function(x) x$cell == ci, run$results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  est <- stack_first(lapply(mine, `[[`, "est"))
  fmi <- do.call(rbind, lapply(mine, `[[`, "fmi"))
  incomplete <- unlist(lapply(mine, `[[`, "incomplete"))
  info[[ci]] <- c(incomplete = mean(incomplete))
  for (jp in seq_along(params)) {
    th <- design$theta[[params[jp]]]
    for (k in seq_along(methods)) {
      lo <- lims[, jp, 1L, k]
      hi <- lims[, jp, 2L, k]
      ok <- is.finite(lo) & is.finite(hi)
      cover <- mean(lo[ok] <= th & th <= hi[ok])
      cov_rows[[length(cov_rows) + 1L]] <- data.frame(
        data = design$data, n = cells$n[ci], parameter = params[jp],
        method = methods[k], theta = th, valid = sum(ok), coverage = cover,
        mcse = sqrt(cover * (1 - cover) / sum(ok)),
        miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
        width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
    }
    e <- est[, jp, ]
    paired <- e[, 1L] - e[, 2L]
    bias_rows[[length(bias_rows) + 1L]] <- data.frame(
      data = design$data, n = cells$n[ci], parameter = params[jp],
      theta = th,
      bias_pooled = mean(e[, 1L]) - th, se_pooled = stats::sd(e[, 1L]) /
        sqrt(nrow(e)),
      bias_full = mean(e[, 2L]) - th, se_full = stats::sd(e[, 2L]) /
        sqrt(nrow(e)),
      bias_cc = mean(e[, 3L]) - th, se_cc = stats::sd(e[, 3L]) /
        sqrt(nrow(e)),
      pooled_minus_full = mean(paired),
      se_pooled_minus_full = stats::sd(paired) / sqrt(nrow(e)),
      mean_fmi = mean(fmi[, jp], na.rm = TRUE), stringsAsFactors = FALSE)
  }
}
cov_tab <- do.call(rbind, cov_rows)
bias_tab <- do.call(rbind, bias_rows)

fmt_table <- function(df) {
  utils::capture.output(print(df, row.names = FALSE, digits = 3))
}
summary_lines <- c(
  sprintf(paste0("%d data sets per cell, m = %d imputations (mice, method ",
                 "\"%s\", maxit = %d), R = %d resamples, level %.2f, seed %d; ",
                 "%.0f s on %d workers. Monte Carlo SE of a coverage near ",
                 "0.95: %.4f.%s"),
          opt$reps, opt$m, design$method, maxit, opt$R, level, seed,
          run$seconds, opt$ncpus, sqrt(0.95 * 0.05 / opt$reps),
          paste0(if (opt$held_out) " Held-out design." else "",
                 if (length(c(data_given, method_given)) || opt$mcar)
                   " Variant: data, method or --mcar given on the command line.")),
  sprintf(paste0("Data \"%s\"; missingness slopes on z: %s; share of ",
                 "incomplete rows (target %.2f): %s."),
          design$data,
          paste(sprintf("%s %.1f", names(design$slope), design$slope),
                collapse = ", "),
          design$incomplete,
          paste(sprintf("n = %d: %.3f", cells$n,
                        vapply(info, `[[`, 0, "incomplete")), collapse = ", ")),
  "", "Coverage of nominal 95% intervals:", "")
for (ci in seq_len(nrow(cells))) {
  s <- cov_tab[cov_tab$n == cells$n[ci], ]
  m <- tapply(s$coverage, list(s$parameter, s$method), mean)[params, methods]
  summary_lines <- c(summary_lines, sprintf("n = %d", cells$n[ci]),
                     utils::capture.output(print(round(m, 3))), "")
}
summary_lines <- c(
  summary_lines,
  "Bias (mean estimate less the population value) with Monte Carlo SEs,",
  "and the pooled less the full-data estimate of the same data set:", "",
  fmt_table(transform(bias_tab[, c("n", "parameter", "theta")],
                      pooled = sprintf("%.4f (%.4f)", bias_tab$bias_pooled,
                                       bias_tab$se_pooled),
                      full = sprintf("%.4f (%.4f)", bias_tab$bias_full,
                                     bias_tab$se_full),
                      complete_case = sprintf("%.4f (%.4f)", bias_tab$bias_cc,
                                              bias_tab$se_cc),
                      pooled_minus_full = sprintf(
                        "%.4f (%.4f)", bias_tab$pooled_minus_full,
                        bias_tab$se_pooled_minus_full),
                      fmi = round(bias_tab$mean_fmi, 3))))
writeLines(summary_lines)
if (!is.na(out_file)) {
  utils::write.csv(cov_tab, paste0(out_file, ".csv"), row.names = FALSE)
  utils::write.csv(bias_tab, paste0(out_file, "-bias.csv"), row.names = FALSE)
  writeLines(summary_lines, paste0(out_file, ".txt"))
  cat("wrote", paste0(out_file, "{.csv,-bias.csv,.txt}"), "\n")
}
