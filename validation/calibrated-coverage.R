# Coverage of the expanded and the calibrated (double bootstrap) percentile
# intervals beside the package's own types and the jackknife, where the
# plain intervals fall short: few unbalanced clusters, R-squared with
# skewed heteroscedastic errors, a small population R-squared, and the
# gain in R-squared of a small block.
#
#   Rscript validation/calibrated-coverage.R             study, writes
#                                                        validation/results/calibrated-coverage.{csv,txt}
#   Rscript validation/calibrated-coverage.R --held-out  other streams and
#                                                        other design details, writes
#                                                        calibrated-coverage-heldout.{csv,txt}
#   Rscript validation/calibrated-coverage.R --quick     smoke run
#
# Options: --ncpus N (default 6), --reps R (data sets per cell), --B B
# (resamples, and outer resamples of the double bootstrap), --M M (inner
# resamples per outer one).
#
# Designs (population values computed exactly from the population
# covariance by regression_values()):
# * clusters: G = 30 clusters of 2 to 20 rows (uniform), intraclass
#   correlation 0.2 in every predictor and the error, whose row part has a
#   spread proportional to |x1|; 3 predictors correlated 0.3, R-squared
#   0.30. Cluster bootstrap (clusters resampled whole), cluster jackknife.
#   Held out: clusters of 2 + floor(18 U^2) rows (most of them small),
#   intraclass correlation 0.3, spread proportional to |x2|.
# * rsq50: population R-squared 0.5, skewed heteroscedastic data
#   ("skewed-het" of design_generators()), n = 60 and 120, 3 predictors.
# * rsq10: population R-squared 0.1, normal and skewed-het data, n = 60.
# * block: 5 predictors correlated 0.3, a block of x4 and x5 entered last
#   with a population gain in R-squared of 0.025 or 0.08 over x1-x3, normal
#   data, n = 150.
#   Held out, for the row designs: 5 predictors correlated 0.2 in place of
#   3 correlated 0.3 (rsq50, rsq10); skewed-het data for the blocks.
#
# Interval types: the package's "pc", "bca", "norm" and "basic" from
# stdreg_boot() and confint(); "expanded", confint(type = "pc") at
# expanded_level(0.95, m), m the clusters or rows; "jack", stdreg_jack()
# (by cluster for clustered data); "calibrated", the calibrated
# percentile interval of calibrated_limits() from double_bootstrap()
# (helpers.R), B outer x M inner resamples drawn here, with the package's
# compiled solver for the statistics of every resample; "stud_z", for
# rsq and adjrsq only (one interval of the population R-squared, the
# target of both), the studentized bootstrap on Fisher's z of sqrt(R^2)
# with a heteroscedasticity-consistent (cluster-robust for clusters)
# standard error in every resample, rsq_studentized_z() in helpers.R, on
# the outer resamples of the double bootstrap.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the opt$seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- double_bootstrap_options(commandArgs(trailingOnly = TRUE),
                                c(20261231L, 20261232L), "calibrated-coverage")
level <- 0.95

suppressPackageStartupMessages(library(kovrin))

# ---------------------------------------------------------------------------
# The designs

# equicorrelated(), scaled_slopes() and population_cov() are in helpers.R.

# A row design: a generator from design_generators() and the population
# values of the regression (and of the block, if any).
row_design <- function(name, data, n, Rxx, beta, steps = NULL) {
  p <- ncol(Rxx)
  terms <- paste0("x", seq_len(p))
  list(name = name, data = data, n = n, clustered = FALSE, terms = terms,
       steps = steps,
       generate = design_generators(Rxx, beta)[[data]],
       theta = regression_values(population_cov(Rxx, beta), terms, steps))
}

# Clustered rows: each predictor and the error a cluster part (share icc of
# the variance) plus a row part; the error's row part is multiplied by
# |x_h| (h = het), whose mean square is 1 and which is independent of that
# part, so the error keeps its variance and stays uncorrelated with every
# predictor, and the population covariance of a row is the design's.
cluster_design <- function(G, icc, het, sizes, Rxx, beta) {
  p <- ncol(Rxx)
  terms <- paste0("x", seq_len(p))
  err_var <- 1 - drop(crossprod(beta, Rxx %*% beta))
  chol_R <- chol(Rxx)
  generate <- function() {
    g <- rep(seq_len(G), sizes(G))
    n <- length(g)
    U <- matrix(stats::rnorm(G * p), G) %*% chol_R
    E <- matrix(stats::rnorm(n * p), n) %*% chol_R
    X <- sqrt(icc) * U[g, , drop = FALSE] + sqrt(1 - icc) * E
    e <- sqrt(err_var) * (sqrt(icc) * stats::rnorm(G)[g] +
                            sqrt(1 - icc) * abs(X[, het]) * stats::rnorm(n))
    list(D = cbind(X %*% beta + e, X), g = g)
  }
  list(name = "clusters", data = sprintf("G=%d icc=%.1f", G, icc), n = G,
       clustered = TRUE, terms = terms, steps = NULL, generate = generate,
       theta = regression_values(population_cov(Rxx, beta), terms))
}

# Block slopes giving the block x4, x5 a population gain dr2 over x1-x3.
block_slopes <- function(Rxx, dr2) {
  base <- c(0.4, 0.3, 0.2)
  gain <- function(c) {
    S <- population_cov(Rxx, c(base, c, c))
    subset_rsq(S, 1:5) - subset_rsq(S, 1:3)
  }
  c(base, rep(stats::uniroot(function(c) gain(c) - dr2, c(0, 2),
                             tol = 1e-12)$root, 2L))
}

designs <- local({
  ho <- opt$held_out
  R3 <- if (ho) equicorrelated(5L, 0.2) else equicorrelated(3L, 0.3)
  shape <- if (ho) c(0.35, 0.3, 0.25, 0.2, 0.15) else c(0.4, 0.3, 0.2)
  R5 <- equicorrelated(5L, 0.3)
  steps <- list(base = 1:3, block = 1:5)
  block_data <- if (ho) "skewed-het" else "normal"
  sizes <- if (ho) function(G) 2L + as.integer(floor(18 * stats::runif(G)^2))
           else function(G) sample(2:20, G, replace = TRUE)
  Rc <- equicorrelated(3L, 0.3)
  list(
    cluster_design(30L, if (ho) 0.3 else 0.2, if (ho) 2L else 1L, sizes, Rc,
                   scaled_slopes(c(0.4, 0.3, 0.2), Rc, 0.30)),
    row_design("rsq50", "skewed-het", 60L, R3, scaled_slopes(shape, R3, 0.5)),
    row_design("rsq50", "skewed-het", 120L, R3, scaled_slopes(shape, R3, 0.5)),
    row_design("rsq10", "normal", 60L, R3, scaled_slopes(shape, R3, 0.1)),
    row_design("rsq10", "skewed-het", 60L, R3, scaled_slopes(shape, R3, 0.1)),
    row_design("block025", block_data, 150L, R5, block_slopes(R5, 0.025),
               steps),
    row_design("block080", block_data, 150L, R5, block_slopes(R5, 0.08),
               steps))
})
stopifnot(abs(designs[[6]]$theta[["deltarsq:block"]] - 0.025) < 1e-9,
          abs(designs[[7]]$theta[["deltarsq:block"]] - 0.08) < 1e-9)

types <- c("pc", "bca", "norm", "basic", "expanded", "jack", "calibrated",
           "stud_z")

# ---------------------------------------------------------------------------
# One data set: every type's limits, a row per parameter.

intervals_of <- function(design, B, M) {
  if (design$clustered) {
    made <- design$generate()
    D <- made$D
    g <- made$g
  } else {
    D <- design$generate(design$n)
    g <- NULL
  }
  terms <- design$terms
  df <- stats::setNames(as.data.frame(D), c("y", terms))
  df$g <- g
  blocks <- if (!is.null(design$steps)) list(block = ~ x4 + x5)
  params <- names(design$theta)
  fit <- stats::lm(stats::reformulate(terms, "y"), data = df)
  boot_seed <- sample.int(.Machine$integer.max, 1L)
  b <- suppressWarnings(stdreg_boot(fit, R = B, seed = boot_seed,
                                    progress = FALSE, blocks = blocks,
                                    cluster = if (!is.null(g)) ~ g))
  j <- suppressWarnings(stdreg_jack(fit, blocks = blocks,
                                    cluster = if (!is.null(g)) ~ g))
  m <- if (is.null(g)) nrow(df) else length(unique(g))
  out <- array(NA_real_, c(length(params), 2L, length(types)),
               list(params, c("lower", "upper"), types))
  for (ty in c("pc", "bca", "norm", "basic")) {
    out[, , ty] <- suppressWarnings(stats::confint(b, params, level = level,
                                                   type = ty))
  }
  out[, , "expanded"] <- suppressWarnings(stats::confint(
    b, params, level = expanded_level(level, m), type = "pc"))
  out[, , "jack"] <- suppressWarnings(stats::confint(j, params, level = level))
  unit <- if (is.null(g)) seq_len(nrow(D)) else g
  outer <- matrix(sample.int(m, m * B, replace = TRUE), m)
  db <- double_bootstrap(D, unit, terms, design$steps, outer = outer, M = M)
  out[, , "calibrated"] <- calibrated_limits(db, level)[params, 1:2]
  # One interval of the population R-squared, the target of both.
  sz <- rsq_studentized_z(D, unit, outer, level)
  out["rsq", , "stud_z"] <- sz
  out["adjrsq", , "stud_z"] <- sz
  out
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  design <- designs[[task$design]]
  lims <- array(NA_real_, c(task$reps, length(design$theta), 2L,
                            length(types)))
  for (r in seq_len(task$reps)) {
    lims[r, , , ] <- intervals_of(design, opt$B, opt$M)
  }
  list(cell = task$cell, lims = lims)
}

cells <- data.frame(design = seq_along(designs))
run <- run_study(study_tasks(cells, opt$reps, opt$seed, chunk = 10L),
                 run_chunk,
                 opt$ncpus)

rows <- list()
for (ci in seq_len(nrow(cells))) {
  d <- designs[[ci]]
  mine <- Filter(function(x) x$cell == ci, run$results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  for (jp in seq_along(d$theta)) for (t in seq_along(types)) {
    lo <- lims[, jp, 1L, t]
    hi <- lims[, jp, 2L, t]
    ok <- is.finite(lo) & is.finite(hi)
    th <- d$theta[[jp]]
    cover <- mean(lo[ok] <= th & th <= hi[ok])
    rows[[length(rows) + 1L]] <- data.frame(
      design = d$name, data = d$data, n = d$n, parameter = names(d$theta)[jp],
      type = types[t], theta = th, valid = sum(ok), coverage = cover,
      mcse = sqrt(cover * (1 - cover) / sum(ok)),
      miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
      width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

tab$statistic <- sub(":.*$", "", tab$parameter)
tab$cell <- sprintf("%s %s n=%d", tab$design, tab$data, tab$n)
shown <- tab[tab$statistic %in% c("betastar", "rsq", "adjrsq", "pcorsq",
                                  "deltarsq"), ]
summary_lines <- c(
  sprintf(paste0("%d data sets per cell, B = %d (outer), M = %d (inner), ",
                 "level %.2f, seed %d; %.0f s on %d workers. Monte Carlo SE ",
                 "of a coverage near 0.95: %.4f.%s"),
          opt$reps, opt$B, opt$M, level, opt$seed, run$seconds, opt$ncpus,
          sqrt(0.95 * 0.05 / opt$reps),
          if (opt$held_out) " Held-out designs." else ""),
  "", "Coverage, mean over the parameters of a statistic (min-max in the csv):",
  "")
for (cl in unique(shown$cell)) {
  s <- shown[shown$cell == cl, ]
  m <- tapply(s$coverage, list(s$statistic, s$type), mean)[, types,
                                                            drop = FALSE]
  summary_lines <- c(summary_lines, cl,
                     utils::capture.output(print(round(m, 3))), "")
}
writeLines(summary_lines)
tab$statistic <- tab$cell <- NULL
if (!is.na(opt$out_file)) {
  utils::write.csv(tab, paste0(opt$out_file, ".csv"), row.names = FALSE)
  writeLines(summary_lines, paste0(opt$out_file, ".txt"))
  cat("wrote", paste0(opt$out_file, ".{csv,txt}"), "\n")
}
