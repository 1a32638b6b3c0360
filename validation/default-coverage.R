# Coverage of every interval type, the fast double bootstrap among them
# (stdreg_boot(calibrate = "fast")), on designs where the percentile
# interval falls short: the evidence for the default type of each
# statistic (default_types() in R/defaults.R).
#
#   Rscript validation/default-coverage.R             study, writes
#                                                     validation/results/default-coverage.{csv,txt}
#   Rscript validation/default-coverage.R --held-out  other streams and
#                                                     other design details, writes
#                                                     default-coverage-heldout.{csv,txt}
#   Rscript validation/default-coverage.R --quick     smoke run
#
# Options: --ncpus N, --reps R (data sets per cell), --B B (resamples),
# --cell K (the K-th design alone, written to *-M<M>-cell<K>.{csv,txt}),
# --M M (inner resamples of the full double bootstrap, which gives the
# calibrated and the studentized intervals, written to *-full.{csv,txt};
# 0 by default, for none).
#
# Designs (population values exact, from the population covariance by
# regression_values() of helpers.R):
# * skewed-x: 3 predictors correlated 0.3, the first a standardized
#   chi-square(2) variate, the others normal mixed with it; slopes in the
#   ratio 0.4 : 0.3 : 0.2 at population R-squared 0.3; normal errors whose
#   spread grows with the skewed predictor, sd proportional to
#   sqrt(x1 + 1) (x1 >= -1, E(x1 + 1) = 1, so the error variance is the
#   design's). n = 50, 100, 200. Held out: 4 predictors correlated 0.2, the
#   first a standardized chi-square(4), spread proportional to
#   (x1 + sqrt(2))^0.75, normalized.
# * heavy: 5 normal predictors correlated 0.3, population R-squared 0.3,
#   errors t with 3 or 5 df scaled to the error variance; n = 60, 80, 120.
#   Held out: 4 predictors correlated 0.4, R-squared 0.4, t(4) errors.
# * clusters: G = 20 or 40 clusters of unequal sizes (2 + a negative
#   binomial with mean 10 and size 1: most small, a few large), intraclass
#   correlation 0.2 in the predictors and the error, 3 predictors correlated
#   0.3, R-squared 0.3. Held out: G = 24 and 30, 5 clusters of 40 rows and
#   the rest of 6, intraclass correlation 0.3.
#
# Types: the package's own from one stdreg_boot(calibrate = "fast") run:
# "default" (what confint() gives without a type, on the outer replicates
# alone), "pc", "bc", "bca", "norm", "basic", "expanded", "bc_exp" (its
# "bc_expanded") and "fast" (its "calibrated"); "exp_p", the percentile
# interval at the expanded level of m - p units in place of m (a rule of
# n - p - 1 degrees of freedom); "bca_exp" and "fast_exp", BCa and the
# fast calibration at the expanded level; "jack_t", the jackknife interval
# with t(m - 1) quantiles (stdreg_jack()); with --M, "full" and "stud",
# the calibrated and the studentized intervals of a full double bootstrap
# with M inner resamples.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE),
                     flags = c("--quick", "--held-out"),
                     numbers = c("--ncpus", "--reps", "--B", "--M", "--cell"))
if (is.na(opt$reps)) opt$reps <- if (opt$quick) 4L else 1000L
if (is.na(opt$B)) opt$B <- if (opt$quick) 199L else 999L
if (is.na(opt$M)) opt$M <- 0L
if (is.na(opt$ncpus)) opt$ncpus <- default_ncpus()
seed <- if (opt$held_out) 20270104L else 20270103L
stem <- if (opt$held_out) "default-coverage-heldout" else "default-coverage"
# The full double bootstrap's reference run is a study of its own, and so
# is a run of one cell.
if (opt$M > 0L) stem <- paste0(stem, "-full")
if (!is.na(opt$cell)) stem <- sprintf("%s-M%d-cell%d", stem, opt$M, opt$cell)
level <- 0.95

suppressPackageStartupMessages(library(kovrin))

# equicorrelated(), scaled_slopes() and population_cov() are in helpers.R.
err_sd <- function(Rxx, beta) sqrt(1 - drop(crossprod(beta, Rxx %*% beta)))
terms_of <- function(p) paste0("x", seq_len(p))

# Skewed first predictor (chi-square with k df, standardized) and errors
# whose spread grows with it: sd proportional to (x1 + sqrt(k / 2))^pow,
# normalized to mean square 1 by Monte Carlo-free moments (pow = 0.5 gives
# E((x1 + c)) / c = 1 exactly; other powers are normalized by the
# chi-square's moment E(X^(2 pow)) = 2^(2 pow) Gamma(k/2 + 2 pow) /
# Gamma(k/2), X = sqrt(2k) (x1 + c)).
skewed_design <- function(n, p, rho, k, pow) {
  Rxx <- equicorrelated(p, rho)
  beta <- scaled_slopes(c(0.4, 0.3, 0.2, 0.15)[seq_len(p)], Rxx, 0.3)
  U <- chol(Rxx)
  s <- err_sd(Rxx, beta)
  norm <- sqrt(2^(2 * pow) * gamma(k / 2 + 2 * pow) / gamma(k / 2))
  generate <- function() {
    Z <- matrix(stats::rnorm(n * p), n)
    chi <- stats::rchisq(n, df = k)
    Z[, 1L] <- (chi - k) / sqrt(2 * k)
    X <- Z %*% U
    e <- s * chi^pow / norm * stats::rnorm(n)
    list(D = cbind(X %*% beta + e, X), g = NULL)
  }
  list(name = "skewed-x", data = sprintf("chisq(%d) x1, het", k), n = n,
       units = n, p = p, generate = generate,
       theta = regression_values(population_cov(Rxx, beta), terms_of(p)))
}

heavy_design <- function(n, p, rho, r2, df) {
  Rxx <- equicorrelated(p, rho)
  beta <- scaled_slopes(rep(1, p) / seq_len(p), Rxx, r2)
  U <- chol(Rxx)
  s <- err_sd(Rxx, beta) / sqrt(df / (df - 2))
  generate <- function() {
    X <- matrix(stats::rnorm(n * p), n) %*% U
    list(D = cbind(X %*% beta + s * stats::rt(n, df), X), g = NULL)
  }
  list(name = "heavy", data = sprintf("t(%d) errors", df), n = n, units = n,
       p = p, generate = generate,
       theta = regression_values(population_cov(Rxx, beta), terms_of(p)))
}

cluster_design <- function(G, icc, sizes, label) {
  p <- 3L
  Rxx <- equicorrelated(p, 0.3)
  beta <- scaled_slopes(c(0.4, 0.3, 0.2), Rxx, 0.3)
  U <- chol(Rxx)
  s <- err_sd(Rxx, beta)
  generate <- function() {
    g <- rep(seq_len(G), sizes(G))
    n <- length(g)
    X <- sqrt(icc) * (matrix(stats::rnorm(G * p), G) %*% U)[g, , drop = FALSE] +
      sqrt(1 - icc) * (matrix(stats::rnorm(n * p), n) %*% U)
    e <- s * (sqrt(icc) * stats::rnorm(G)[g] + sqrt(1 - icc) * stats::rnorm(n))
    list(D = cbind(X %*% beta + e, X), g = g)
  }
  list(name = "clusters", data = sprintf("%s icc=%.1f", label, icc), n = G,
       units = G, p = p, generate = generate,
       theta = regression_values(population_cov(Rxx, beta), terms_of(p)))
}

designs <- if (!opt$held_out) {
  nb <- function(G) 2L + stats::rnbinom(G, size = 1, mu = 10)
  c(lapply(c(50L, 100L, 200L), skewed_design, p = 3L, rho = 0.3, k = 2,
           pow = 0.5),
    list(heavy_design(60L, 5L, 0.3, 0.3, 3), heavy_design(80L, 5L, 0.3, 0.3, 5),
         heavy_design(120L, 5L, 0.3, 0.3, 3),
         heavy_design(120L, 5L, 0.3, 0.3, 5),
         cluster_design(20L, 0.2, nb, "G=20 negbin"),
         cluster_design(40L, 0.2, nb, "G=40 negbin")))
} else {
  fixed <- function(G) c(rep(40L, 5L), rep(6L, G - 5L))
  c(lapply(c(50L, 100L, 200L), skewed_design, p = 4L, rho = 0.2, k = 4,
           pow = 0.75),
    list(heavy_design(60L, 4L, 0.4, 0.4, 4), heavy_design(80L, 4L, 0.4, 0.4, 4),
         heavy_design(120L, 4L, 0.4, 0.4, 4),
         cluster_design(24L, 0.3, fixed, "G=24 5x40+19x6"),
         cluster_design(30L, 0.3, fixed, "G=30 5x40+25x6")))
}

types <- c("default", "pc", "bc", "bca", "norm", "basic", "expanded", "exp_p",
           "bc_exp", "bca_exp", "fast", "fast_exp", "jack_t",
           if (opt$M > 0L) c("full", "stud"))
package_types <- c(pc = "pc", bc = "bc", bca = "bca", norm = "norm",
                   basic = "basic", expanded = "expanded",
                   bc_exp = "bc_expanded", fast = "calibrated")

# The limits of every type for one data set, a parameter per row.
intervals_of <- function(design) {
  made <- design$generate()
  terms <- terms_of(design$p)
  df <- stats::setNames(as.data.frame(made$D), c("y", terms))
  df$g <- made$g
  clustered <- !is.null(made$g)
  fit <- stats::lm(stats::reformulate(terms, "y"), data = df)
  params <- names(design$theta)
  b <- suppressWarnings(stdreg_boot(
    fit, R = opt$B, seed = sample.int(.Machine$integer.max, 1L),
    progress = FALSE, calibrate = "fast", cluster = if (clustered) ~ g))
  out <- array(NA_real_, c(length(params), 2L, length(types)),
               list(params, c("lower", "upper"), types))
  for (ty in names(package_types)) {
    out[, , ty] <- suppressWarnings(stats::confint(b, params, level = level,
                                                   type = package_types[[ty]]))
  }
  m <- design$units
  out[, , "exp_p"] <- suppressWarnings(stats::confint(
    b, params, level = expanded_level(level, m - design$p), type = "pc"))
  # The defaults of a plain run: the fast calibration chooses none.
  plain <- b
  plain$u <- plain$d <- plain$calibrate <- NULL
  out[, , "default"] <- suppressWarnings(stats::confint(plain, params,
                                                        level = level))
  for (ty in c("bca", "calibrated")) {
    to <- if (ty == "calibrated") "fast_exp" else paste0(ty, "_exp")
    out[, , to] <- suppressWarnings(stats::confint(
      b, params, level = expanded_level(level, m), type = ty))
  }
  j <- suppressWarnings(stdreg_jack(fit, cluster = if (clustered) ~ g))
  centre <- 2 * j$t0[params] - colMeans(j$t[, params, drop = FALSE])
  se <- j$se[params]
  half <- stats::qt(1 - (1 - level) / 2, m - 1) * se
  out[, , "jack_t"] <- cbind(centre - half, centre + half)
  if (opt$M > 0L) {
    bf <- suppressWarnings(stdreg_boot(
      fit, R = opt$B, seed = sample.int(.Machine$integer.max, 1L),
      progress = FALSE, calibrate = opt$M, cluster = if (clustered) ~ g))
    out[, , "full"] <- suppressWarnings(stats::confint(
      bf, params, level = level, type = "calibrated"))
    out[, , "stud"] <- suppressWarnings(stats::confint(
      bf, params, level = level, type = "stud"))
  }
  out
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  design <- designs[[task$design]]
  lims <- array(NA_real_, c(task$reps, length(design$theta), 2L,
                            length(types)))
  for (r in seq_len(task$reps)) lims[r, , , ] <- intervals_of(design)
  list(cell = task$cell, lims = lims)
}

cells <- data.frame(design = if (is.na(opt$cell)) seq_along(designs) else opt$cell)
run <- run_study(study_tasks(cells, opt$reps, seed, chunk = 10L), run_chunk,
                 opt$ncpus)

rows <- list()
for (ci in seq_len(nrow(cells))) {
  d <- designs[[cells$design[ci]]]
  lims <- stack_first(lapply(Filter(function(x) x$cell == ci, run$results),
                             `[[`, "lims"))
  for (jp in seq_along(d$theta)) for (t in seq_along(types)) {
    lo <- lims[, jp, 1L, t]
    hi <- lims[, jp, 2L, t]
    ok <- is.finite(lo) & is.finite(hi)
    th <- d$theta[[jp]]
    cover <- mean(lo[ok] <= th & th <= hi[ok])
    rows[[length(rows) + 1L]] <- data.frame(
      design = d$name, data = d$data, n = d$n, parameter = names(d$theta)[jp],
      type = types[t], theta = th, valid = sum(ok), coverage = cover,
      mcse = sqrt(cover * (1 - cover) / max(1, sum(ok))),
      miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
      width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

tab$statistic <- sub(":.*$", "", tab$parameter)
tab$cell <- sprintf("%s %s n=%d", tab$design, tab$data, tab$n)
summary_lines <- c(
  sprintf(paste0("%d data sets per cell, B = %d%s, level %.2f, seed %d; ",
                 "%.0f s on %d workers. Monte Carlo SE of a coverage near ",
                 "0.95: %.4f.%s"),
          opt$reps, opt$B,
          if (opt$M > 0L) sprintf(", M = %d inner", opt$M) else "",
          level, seed, run$seconds, opt$ncpus,
          sqrt(0.95 * 0.05 / opt$reps),
          if (opt$held_out) " Held-out designs." else ""),
  "", paste0("Coverage: mean over the parameters of a statistic, and for ",
             "betastar the first (x1) slope; min-max in the csv."), "")
for (cl in unique(tab$cell)) {
  s <- tab[tab$cell == cl, ]
  m <- tapply(s$coverage, list(s$statistic, s$type), mean)[, types,
                                                            drop = FALSE]
  first <- s[s$parameter == "betastar:x1", ]
  m <- rbind(m, `betastar:x1` = first$coverage[match(types, first$type)])
  summary_lines <- c(summary_lines, cl,
                     utils::capture.output(print(round(m, 3))), "")
}
writeLines(summary_lines)
tab$statistic <- tab$cell <- NULL
if (!opt$quick) {
  out_file <- file.path("validation", "results", stem)
  utils::write.csv(tab, paste0(out_file, ".csv"), row.names = FALSE)
  writeLines(summary_lines, paste0(out_file, ".txt"))
  cat("wrote", paste0(out_file, ".{csv,txt}"), "\n")
}
