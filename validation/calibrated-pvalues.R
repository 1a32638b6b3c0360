# The share of p-values below 5% and 1% for a slope that is 0, by interval
# type, beside lm()'s t-test and the t-test with the HC3 standard error.
#
#   Rscript validation/calibrated-pvalues.R             study, writes
#                                                       validation/results/calibrated-pvalues.{csv,txt}
#   Rscript validation/calibrated-pvalues.R --held-out  other streams and
#                                                       another design, writes
#                                                       calibrated-pvalues-heldout.{csv,txt}
#   Rscript validation/calibrated-pvalues.R --quick     smoke run
#
# Options: --ncpus N (default 6), --reps R (data sets per cell), --B B
# (resamples, and outer resamples of the double bootstrap), --M M (inner
# resamples per outer one).
#
# Design: 3 normal predictors correlated 0.3, standardized slopes
# (0.4, 0.3, 0), n = 50 and 200; "normal" errors, and "het": normal errors
# whose spread is proportional to |x3|, the predictor tested (the error
# variance and its zero correlation with every predictor stay the
# design's). Held out: 4 predictors correlated 0.5, slopes (0.4, 0.3, 0.2,
# 0), x4 tested and the spread proportional to |x4|.
#
# p-values of betastar and spcor of the tested predictor: the package's
# (tidy(conf.method =) for "pc", "bca", "norm", "basic"; tidy() of
# stdreg_jack() for "jack"), "expanded" (the package's percentile p-value
# carried through expanded_p_value(), m = n), "calibrated" (the calibrated
# percentile interval inverted, calibrated_p_value(), B outer x M inner
# resamples drawn here); "lm_t", summary.lm()'s t-test, and "hc3_t", the
# t-test with the HC3 sandwich standard error computed here, both on n - p
# - 1 degrees of freedom.
#
# Each chunk of data sets owns an L'Ecuyer-CMRG stream fixed in advance, so
# the figures depend on the opt$seed only, never on --ncpus.

source(file.path("validation", "helpers.R"))
opt <- double_bootstrap_options(commandArgs(trailingOnly = TRUE),
                                c(20261233L, 20261234L), "calibrated-pvalues")

suppressPackageStartupMessages(library(kovrin))

p <- if (opt$held_out) 4L else 3L
terms <- paste0("x", seq_len(p))
Rxx <- if (opt$held_out) matrix(0.5, p, p) + diag(0.5, p) else
  matrix(0.3, p, p) + diag(0.7, p)
beta_star <- if (opt$held_out) c(0.4, 0.3, 0.2, 0) else c(0.4, 0.3, 0)
tested <- terms[p]
err_var <- 1 - drop(crossprod(beta_star, Rxx %*% beta_star))
chol_R <- chol(Rxx)
generate <- function(n, data) {
  X <- matrix(stats::rnorm(n * p), n) %*% chol_R
  spread <- if (data == "het") abs(X[, p]) else 1
  e <- sqrt(err_var) * spread * stats::rnorm(n)
  stats::setNames(as.data.frame(cbind(X %*% beta_star + e, X)),
                  c("y", terms))
}

params <- paste0(c("betastar:", "spcor:"), tested)
types <- c("pc", "bca", "norm", "basic", "expanded", "jack", "calibrated",
           "lm_t", "hc3_t")

# The t-test of the tested coefficient with the HC3 standard error
# (MacKinnon and White 1985): (X'X)^-1 X' diag(e^2 / (1 - h)^2) X (X'X)^-1.
hc3_p_value <- function(fit) {
  X <- stats::model.matrix(fit)
  e <- stats::residuals(fit)
  h <- stats::hatvalues(fit)
  XtXi <- solve(crossprod(X))
  meat <- crossprod(X * (e / (1 - h)))
  V <- XtXi %*% meat %*% XtXi
  tv <- stats::coef(fit)[[tested]] / sqrt(V[tested, tested])
  2 * stats::pt(-abs(tv), fit$df.residual)
}

p_values_of <- function(df, B, M) {
  n <- nrow(df)
  fit <- stats::lm(stats::reformulate(terms, "y"), data = df)
  b <- suppressWarnings(stdreg_boot(fit, R = B, progress = FALSE,
                                    seed = sample.int(.Machine$integer.max,
                                                      1L)))
  out <- matrix(NA_real_, length(params), length(types),
                dimnames = list(params, types))
  for (ty in c("pc", "bca", "norm", "basic")) {
    tb <- suppressWarnings(tidy(b, conf.method = ty))
    out[, ty] <- tb$p.value[match(params, tb$term)]
  }
  out[, "expanded"] <- expanded_p_value(out[, "pc"], n)
  tj <- suppressWarnings(tidy(stdreg_jack(fit)))
  out[, "jack"] <- tj$p.value[match(params, tj$term)]
  db <- double_bootstrap(as.matrix(df[c("y", terms)]), terms = terms, B = B,
                         M = M)
  out[, "calibrated"] <- vapply(params, function(q) {
    calibrated_p_value(db, match(q, names(db$t0)))
  }, numeric(1))
  out[, "lm_t"] <- summary(fit)$coefficients[tested, "Pr(>|t|)"]
  out[, "hc3_t"] <- hc3_p_value(fit)
  out
}

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  P <- array(NA_real_, c(task$reps, length(params), length(types)))
  for (r in seq_len(task$reps)) {
    P[r, , ] <- p_values_of(generate(task$n, task$data), opt$B, opt$M)
  }
  list(cell = task$cell, p = P)
}

cells <- expand.grid(n = c(50L, 200L), data = c("normal", "het"),
                     stringsAsFactors = FALSE)
run <- run_study(study_tasks(cells, opt$reps, opt$seed, chunk = 10L),
                 run_chunk,
                 opt$ncpus)

rows <- list()
for (ci in seq_len(nrow(cells))) {
  P <- stack_first(lapply(Filter(function(x) x$cell == ci, run$results),
                          `[[`, "p"))
  for (j in seq_along(params)) for (t in seq_along(types)) {
    pv <- P[, j, t]
    ok <- !is.na(pv)
    s05 <- mean(pv[ok] < 0.05)
    s01 <- mean(pv[ok] < 0.01)
    rows[[length(rows) + 1L]] <- data.frame(
      data = cells$data[ci], n = cells$n[ci], parameter = params[j],
      type = types[t], valid = sum(ok), share_below_05 = s05,
      mcse_05 = sqrt(s05 * (1 - s05) / sum(ok)), share_below_01 = s01,
      mcse_01 = sqrt(s01 * (1 - s01) / sum(ok)), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)
tab$cell <- sprintf("%s n=%d", tab$data, tab$n)
lines <- c(sprintf(paste0("Null slope of %s, %d predictors: %d data sets per ",
                          "cell, B = %d (outer), M = %d (inner), seed %d; ",
                          "%.0f s on %d workers. Monte Carlo SE of a share ",
                          "near 0.05: %.4f, near 0.01: %.4f."),
                   tested, p, opt$reps, opt$B, opt$M, opt$seed, run$seconds,
                   opt$ncpus, sqrt(0.05 * 0.95 / opt$reps),
                   sqrt(0.01 * 0.99 / opt$reps)), "")
for (lev in c("05", "01")) {
  col <- paste0("share_below_", lev)
  lines <- c(lines, sprintf("Share of p < 0.%s:", lev),
             utils::capture.output(print(round(tapply(
               tab[[col]], list(paste(tab$cell, tab$parameter),
                                factor(tab$type, types)), sum), 3))), "")
}
writeLines(lines)
tab$cell <- NULL
if (!is.na(opt$out_file)) {
  utils::write.csv(tab, paste0(opt$out_file, ".csv"), row.names = FALSE)
  writeLines(lines, paste0(opt$out_file, ".txt"))
  cat("wrote", paste0(opt$out_file, ".{csv,txt}"), "\n")
}
