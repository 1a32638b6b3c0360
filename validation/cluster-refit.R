# The cluster bootstrap of stdreg_boot() against one written here that
# refits lm() to every resample, on the data sets of
# validation/cluster-coverage.R (3 predictors correlated 0.3, population
# R-squared 0.30, clusters of 2 to 14 rows, intraclass correlation 0.5).
#
#   Rscript validation/cluster-refit.R            writes
#                                                 validation/results/cluster-refit.txt
#   Rscript validation/cluster-refit.R --quick    smoke run
#
# Options: --ncpus N.
#
# Two checks. Same resamples: the clusters of the first chunk of
# stdreg_boot() drawn again by hand (Xoshiro256++ seeded with (seed, 1)),
# lm() refitted to the rows of each, and the largest difference of the
# replicates. Same law: on each of many data sets, the standard error of
# stdreg_boot(cluster =) and that of a bootstrap that draws clusters with
# sample() and refits lm(), both with B resamples, next to the true
# sampling SD of the estimates over many more data sets. If kovrin's
# replicates were wrong, its SE would part from the refitted one; if both
# fall short of the true SD alike, the shortfall is the cluster bootstrap's.
# Bias and error: with cluster sizes from the heavy-tailed law of
# cluster-coverage.R --held-out, the correlation over data sets of the
# bootstrap bias (mean of the replicates less the estimate) with the error
# of the estimate, from both bootstraps; a negative one means that a bias
# correction moves intervals away from the truth.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE), flags = "--quick",
                     numbers = "--ncpus")
quick <- opt$quick
ncpus <- if (is.na(opt$ncpus)) default_ncpus() else opt$ncpus
sets <- if (quick) 8L else 150L      # data sets per G for the SEs
truth_sets <- if (quick) 200L else 20000L
B <- if (quick) 199L else 1000L
Gs <- c(60L, 240L)
icc <- 0.5
seed <- 20261227L
out_file <- if (quick) NA_character_ else
  file.path("validation", "results", "cluster-refit.txt")

suppressPackageStartupMessages(library(kovrin))

p <- 3L
terms <- paste0("x", seq_len(p))
Rxx <- matrix(0.3, p, p) + diag(0.7, p)
shape <- c(0.4, 0.3, 0.2)
beta_star <- shape * sqrt(0.30 / drop(crossprod(shape, Rxx %*% shape)))
err_var <- 1 - 0.30
params <- c(paste0("betastar:", terms), "rsq")

clustered_data_of <- function(G, heavy = FALSE) {
  clustered_data(G, icc, heavy, Rxx, beta_star, err_var, terms)
}

# Standardized slopes and R-squared of lm() fitted to rows `r` of df.
refit <- function(df, r) {
  d <- df[r, ]
  f <- stats::lm(y ~ x1 + x2 + x3, data = d)
  sx <- vapply(d[terms], stats::sd, numeric(1))
  c(stats::coef(f)[terms] * sx / stats::sd(d$y), summary(f)$r.squared)
}

cluster_rows <- function(g) unname(split(seq_along(g), factor(g, unique(g))))

# ---------------------------------------------------------------------------
# Same resamples

RNGkind("L'Ecuyer-CMRG")
set.seed(seed)
same <- vapply(seq_len(if (quick) 2L else 10L), function(i) {
  df <- clustered_data_of(60L)
  fit <- stats::lm(y ~ x1 + x2 + x3, data = df)
  s <- 100L + i
  b <- stdreg_boot(fit, R = 200L, seed = s, cluster = ~ g, progress = FALSE)
  rows <- cluster_rows(df$g)
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(s, 1L))
  G <- length(rows)
  picked <- matrix(dqrng::dqsample.int(G, G * 200L, replace = TRUE), G)
  ref <- t(vapply(seq_len(200L), function(j) {
    refit(df, unlist(rows[picked[, j]], use.names = FALSE))
  }, numeric(4)))
  max(abs(b$t[, params] - ref))
}, numeric(1))

# ---------------------------------------------------------------------------
# Same law

# One data set: the SE of both bootstraps and the estimates.
ses_of <- function(G, stream, heavy = FALSE) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", stream, envir = globalenv())
  df <- clustered_data_of(G, heavy)
  fit <- stats::lm(y ~ x1 + x2 + x3, data = df)
  b <- stdreg_boot(fit, R = B, seed = sample.int(.Machine$integer.max, 1L),
                   cluster = ~ g, progress = FALSE)
  rows <- cluster_rows(df$g)
  by_hand <- t(vapply(seq_len(B), function(j) {
    refit(df, unlist(rows[sample.int(G, G, replace = TRUE)],
                     use.names = FALSE))
  }, numeric(4)))
  t0 <- b$t0[params]
  rbind(kovrin = apply(b$t[, params], 2L, stats::sd, na.rm = TRUE),
        refit = apply(by_hand, 2L, stats::sd),
        kovrin_bias = colMeans(b$t[, params], na.rm = TRUE) - t0,
        refit_bias = colMeans(by_hand) - t0,
        error = t0 - c(beta_star, 0.30))
}

estimates_of <- function(G, stream, count) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", stream, envir = globalenv())
  t(replicate(count, refit(clustered_data_of(G), TRUE)))
}

started <- proc.time()[["elapsed"]]
law <- list()
stream <- .Random.seed
for (G in Gs) {
  streams <- list()
  for (i in seq_len(sets + 10L)) {
    streams[[i]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  se <- parallel::mclapply(streams[seq_len(sets)], ses_of, G = G,
                           mc.cores = ncpus)
  se <- simplify2array(se)
  # The true SD from many more data sets, in 10 streams of their own.
  est <- do.call(rbind, parallel::mclapply(
    streams[sets + seq_len(10L)], estimates_of, G = G,
    count = truth_sets %/% 10L, mc.cores = ncpus))
  law[[as.character(G)]] <- rbind(
    kovrin = rowMeans(se["kovrin", , ]), refit = rowMeans(se["refit", , ]),
    true = apply(est, 2L, stats::sd))
}
heavy <- list()
for (i in seq_len(sets)) {
  heavy[[i]] <- stream
  stream <- parallel::nextRNGStream(stream)
}
heavy <- simplify2array(parallel::mclapply(heavy, ses_of, G = 60L,
                                           heavy = TRUE, mc.cores = ncpus))
bias_error <- rbind(
  kovrin = vapply(params, function(j) {
    stats::cor(heavy["kovrin_bias", j, ], heavy["error", j, ])
  }, numeric(1)),
  refit = vapply(params, function(j) {
    stats::cor(heavy["refit_bias", j, ], heavy["error", j, ])
  }, numeric(1)))
seconds <- proc.time()[["elapsed"]] - started

report <- c(
  sprintf(paste0("Same resamples (G = 60, intraclass correlation %.1f, ",
                 "200 resamples each of %d data sets): largest difference ",
                 "between kovrin's replicates and lm() refitted, %.1e."),
          icc, length(same), max(same)),
  "",
  sprintf(paste0("Same law: mean bootstrap SE over %d data sets (B = %d), ",
                 "kovrin and refitted lm(), and the true sampling SD over ",
                 "%d data sets; seed %d, %.0f s on %d workers."),
          sets, B, truth_sets, seed, seconds, ncpus))
for (G in names(law)) {
  tab <- law[[G]]
  colnames(tab) <- params
  tab <- rbind(tab, "kovrin/true" = tab["kovrin", ] / tab["true", ],
               "refit/true" = tab["refit", ] / tab["true", ])
  report <- c(report, "", sprintf("G = %s clusters:", G),
              utils::capture.output(print(round(tab, 4))))
}
report <- c(report, "", sprintf(paste0(
  "Bias and error, heavy-tailed cluster sizes, G = 60 (%d data sets, B = %d):",
  " correlation of the bootstrap bias with the error of the estimate:"),
  sets, B), utils::capture.output(print(round(bias_error, 3))))
writeLines(report)
if (!is.na(out_file)) {
  writeLines(report, out_file)
  cat("\nwrote", out_file, "\n")
}
