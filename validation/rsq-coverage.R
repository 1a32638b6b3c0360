# Coverage of the population R-squared, and of the squared statistics by
# interval type.
#
#   Rscript validation/rsq-coverage.R                 study, writes
#                                                     validation/results/rsq-coverage.csv
#   Rscript validation/rsq-coverage.R --held-out      the same design on
#                                                     other streams, writes
#                                                     rsq-coverage-heldout.csv
#   Rscript validation/rsq-coverage.R --quick         smoke run
#
# Options: --ncpus N, --reps R (data sets per cell), --B B (resamples).
#
# Design: 5 predictors correlated 0.3, population R-squared 0.30, every
# predictor with an effect (so no population value sits on the bound 0 of a
# squared statistic, where a clamped interval covers by construction);
# n = 100 and 400; "normal" predictors and errors, and "skewed-het":
# standardized chi-square(2) predictors mixed to the same correlation, with
# errors |x1| times a standardized chi-square(2) variate, so that they are
# skewed, heteroscedastic and still uncorrelated with every predictor. The
# population covariance is exactly the design's in both.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE),
                     flags = c("--quick", "--held-out"),
                     numbers = c("--ncpus", "--reps", "--B"))
if (is.na(opt$reps)) opt$reps <- if (opt$quick) 40L else 1000L
if (is.na(opt$B)) opt$B <- if (opt$quick) 299L else 999L
if (is.na(opt$ncpus)) opt$ncpus <- default_ncpus()
seed <- if (opt$held_out) 20261222L else 20261221L
out_file <- if (opt$quick) NA_character_ else
  file.path("validation", "results",
            if (opt$held_out) "rsq-coverage-heldout.csv" else "rsq-coverage.csv")

suppressPackageStartupMessages(library(kovrin))

# ---------------------------------------------------------------------------
# The design and its population values

p <- 5L
terms <- paste0("x", seq_len(p))
rho <- 0.3
Rxx <- matrix(rho, p, p) + diag(1 - rho, p)
shape <- c(0.35, 0.3, 0.25, 0.2, 0.15)
beta_star <- shape * sqrt(0.30 / drop(crossprod(shape, Rxx %*% shape)))
rsq_pop <- drop(crossprod(beta_star, Rxx %*% beta_star))
Sigma <- rbind(c(1, drop(Rxx %*% beta_star)),
               cbind(drop(Rxx %*% beta_star), Rxx))

# R-squared of the response on a subset of the predictors, from Sigma.
subset_rsq <- function(S, set) {
  if (!length(set)) return(0)
  sxy <- S[1L, 1L + set]
  drop(sxy %*% solve(S[1L + set, 1L + set], sxy)) / S[1L, 1L]
}

# Population squared partial correlations and general dominance weights
# (the mean, over the orders of entry, of each predictor's gain in
# R-squared), computed here from Sigma, independently of the package.
population_values <- function(S) {
  full <- subset_rsq(S, seq_len(p))
  pcorsq <- vapply(seq_len(p), function(j) {
    without <- subset_rsq(S, setdiff(seq_len(p), j))
    (full - without) / (1 - without)
  }, numeric(1))
  sets <- unlist(lapply(0:(p - 1L), function(s) {
    utils::combn(p, s, simplify = FALSE)
  }), recursive = FALSE)
  dominance <- vapply(seq_len(p), function(j) {
    gains <- vapply(sets, function(set) {
      if (j %in% set) return(NA_real_)
      w <- factorial(length(set)) * factorial(p - length(set) - 1L) /
        factorial(p)
      w * (subset_rsq(S, c(set, j)) - subset_rsq(S, set))
    }, numeric(1))
    sum(gains, na.rm = TRUE)
  }, numeric(1))
  c(rsq = full, adjrsq = full, stats::setNames(pcorsq, paste0("pcorsq:", terms)),
    stats::setNames(dominance, paste0("dominance:", terms)))
}
theta <- population_values(Sigma)
stopifnot(abs(theta[["rsq"]] - 0.30) < 1e-12,
          abs(sum(theta[paste0("dominance:", terms)]) - 0.30) < 1e-12)

generators <- design_generators(Rxx, beta_star)

types <- c("pc", "bc", "bca", "norm", "basic")
params <- names(theta)
level <- 0.95

# ---------------------------------------------------------------------------
# One data set: its intervals of every type, through the user interface.

intervals_of <- function(D, B, boot_seed) {
  df <- stats::setNames(as.data.frame(D), c("y", terms))
  b <- suppressWarnings(stdreg_boot(df, R = B, seed = boot_seed,
                                    importance = TRUE, progress = FALSE))
  out <- array(NA_real_, c(length(params), 2L, length(types)),
               list(params, c("lower", "upper"), types))
  for (ty in types) {
    out[, , ty] <- suppressWarnings(
      stats::confint(b, params, level = level, type = ty))
  }
  out
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  lims <- array(NA_real_, c(task$reps, length(params), 2L, length(types)))
  for (r in seq_len(task$reps)) {
    D <- generators[[task$data]](task$n)
    boot_seed <- sample.int(.Machine$integer.max, 1L)
    lims[r, , , ] <- intervals_of(D, opt$B, boot_seed)
  }
  list(cell = task$cell, lims = lims)
}

cells <- expand.grid(n = c(100L, 400L), data = names(generators),
                     stringsAsFactors = FALSE)
run <- run_study(study_tasks(cells, opt$reps, seed), run_chunk, opt$ncpus)
results <- run$results
seconds <- run$seconds

rows <- list()
for (ci in seq_len(nrow(cells))) {
  mine <- Filter(function(x) x$cell == ci, results)
  lims <- stack_first(lapply(mine, `[[`, "lims"))
  for (j in seq_along(params)) for (t in seq_along(types)) {
    lo <- lims[, j, 1L, t]
    hi <- lims[, j, 2L, t]
    ok <- is.finite(lo) & is.finite(hi)
    th <- theta[[j]]
    cover <- mean(lo[ok] <= th & th <= hi[ok])
    rows[[length(rows) + 1L]] <- data.frame(
      n = cells$n[ci], data = cells$data[ci], parameter = params[j],
      type = types[t], theta = th, valid = sum(ok), coverage = cover,
      mcse = sqrt(cover * (1 - cover) / sum(ok)),
      miss_below = mean(hi[ok] < th), miss_above = mean(lo[ok] > th),
      width = mean(hi[ok] - lo[ok]), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)

cat(sprintf(paste0("Population R-squared %.2f, %d predictors; %d data sets ",
                   "per cell, B = %d, seed %d; %.0f s on %d workers.\n\n"),
            rsq_pop, p, opt$reps, opt$B, seed, seconds, opt$ncpus))
cat("Coverage of the population R-squared (0.30):\n")
r2 <- tab[tab$parameter %in% c("rsq", "adjrsq"), ]
print(round(tapply(r2$coverage, list(paste(r2$parameter, r2$type),
                                     paste0(r2$data, " n=", r2$n)), sum), 3))
cat("\nSquared statistics by interval type (the range of coverage over the",
    "predictors):\n")
sq <- tab[startsWith(tab$parameter, "pcorsq:") |
            startsWith(tab$parameter, "dominance:"), ]
sq$statistic <- sub(":.*$", "", sq$parameter)
sq$cell <- paste0(sq$data, " n=", sq$n)
ranges <- tapply(sq$coverage, list(paste(sq$statistic, sq$type), sq$cell),
                 function(x) sprintf("%.3f-%.3f", min(x), max(x)))
print(noquote(ranges))
if (!is.na(out_file)) {
  utils::write.csv(tab, out_file, row.names = FALSE)
  cat("\nwrote", out_file, "\n")
}
