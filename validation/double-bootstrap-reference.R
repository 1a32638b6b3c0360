# The fast double bootstrap of helpers.R (double_bootstrap(): covariance
# sums per resampling unit, the package's compiled solver) against one
# written out with boot::boot(), which refits lm() to every outer and every
# inner resample, on the same draws.
#
#   Rscript validation/double-bootstrap-reference.R   writes
#                                                     validation/results/double-bootstrap-reference.txt
#
# Two small cases: rows (n = 30) and clusters (12 clusters of 2 to 5 rows),
# 3 predictors, R = 199 outer and 99 inner resamples. The outer statistic
# of boot::boot() runs an inner boot::boot() on its resample and keeps that
# inner call's indices (boot.array()); the outer indices are boot.array()
# of the outer call. boot draws all its indices before it evaluates the
# statistic, so the inner calls do not disturb the outer draws. The fast
# implementation is then driven with exactly these indices: its outer
# replicates, its u (share of inner replicates at or below the estimate)
# and its calibrated limits must equal the refitted ones to rounding.
# Then the calibrated p-value is checked to invert the calibrated interval.

source(file.path("validation", "helpers.R"))
opt <- study_options(commandArgs(trailingOnly = TRUE))
suppressPackageStartupMessages(library(kovrin))
out_file <- file.path("validation", "results", "double-bootstrap-reference.txt")

terms <- paste0("x", 1:3)
compared <- c(paste0("betastar:", terms), "rsq", "adjrsq", "spcor:x1",
              "pcorsq:x3")

# The statistics of lm() fitted to the rows d, from the fit itself:
# standardized slopes from the coefficients, R-squared and its adjusted
# value from summary.lm(), the semipartial correlation of x1 from the
# drop in R-squared of the refit without it, the squared partial
# correlation of x3 from its t value, t^2 / (t^2 + df).
lm_statistics <- function(d) {
  f <- stats::lm(y ~ x1 + x2 + x3, data = d)
  s <- summary(f)
  sx <- vapply(d[terms], stats::sd, numeric(1))
  beta <- stats::coef(f)[terms] * sx / stats::sd(d$y)
  r2_no1 <- summary(stats::lm(y ~ x2 + x3, data = d))$r.squared
  tval <- s$coefficients["x3", "t value"]
  c(beta, s$r.squared, s$adj.r.squared,
    sign(beta[[1L]]) * sqrt(s$r.squared - r2_no1),
    tval^2 / (tval^2 + f$df.residual))
}

reference_case <- function(df, cluster, R, M, seed) {
  units <- if (is.null(cluster)) seq_len(nrow(df)) else cluster
  ids <- data.frame(id = seq_len(max(units)))
  rows_of <- split(seq_len(nrow(df)), units)
  stacked <- function(i) df[unlist(rows_of[i], use.names = FALSE), ]
  t0 <- lm_statistics(df)
  inner_idx <- list()
  outer_stat <- function(d, i) {
    inner <- boot::boot(d[i, , drop = FALSE], function(e, j) {
      lm_statistics(stacked(e$id[j]))
    }, R = M)
    inner_idx[[length(inner_idx) + 1L]] <<- t(boot::boot.array(inner,
                                                               indices = TRUE))
    c(lm_statistics(stacked(d$id[i])), colMeans(sweep(inner$t, 2L, t0, "<=")))
  }
  set.seed(seed)
  b <- boot::boot(ids, outer_stat, R = R)
  # The first call of the statistic is on the sample itself (t0).
  inner_idx <- inner_idx[-1L]
  outer <- t(boot::boot.array(b, indices = TRUE))
  p <- length(compared)
  ref <- list(t0 = t0, t = b$t[, seq_len(p)], u = b$t[, p + seq_len(p)])
  X <- as.matrix(df[c("y", terms)])
  fast <- double_bootstrap(X, units, terms, outer = outer, inner = inner_idx)
  fast <- lapply(fast[c("t0", "t", "u")], function(x) {
    if (is.matrix(x)) x[, compared, drop = FALSE] else x[compared]
  })
  lim_ref <- calibrated_limits(ref)
  lim_fast <- calibrated_limits(fast)
  # The same limits written out directly from the refitted values.
  direct <- t(vapply(seq_len(p), function(j) {
    q <- stats::quantile(ref$u[, j], c(0.025, 0.975), type = 7)
    stats::quantile(ref$t[, j], q, type = 7)
  }, numeric(2)))
  data.frame(
    case = if (is.null(cluster)) "rows" else "clusters",
    statistic = compared,
    max_diff_t = apply(abs(fast$t - ref$t), 2L, max),
    max_diff_u = apply(abs(fast$u - ref$u), 2L, max),
    max_diff_limits = apply(abs(lim_fast[, 1:2] - lim_ref[, 1:2]), 1L, max),
    max_diff_direct = apply(abs(lim_fast[, 1:2] - direct), 1L, max),
    lower = lim_fast[, 1L], upper = lim_fast[, 2L],
    p_lower = lim_fast[, 3L], p_upper = lim_fast[, 4L],
    row.names = NULL, stringsAsFactors = FALSE)
}

make_data <- function(n) {
  X <- matrix(stats::rnorm(n * 3), n) %*% chol(matrix(0.3, 3, 3) + diag(0.7, 3))
  y <- drop(X %*% c(0.4, 0.3, 0.1)) + stats::rnorm(n) * (0.5 + abs(X[, 1]))
  stats::setNames(as.data.frame(cbind(y, X)), c("y", terms))
}

set.seed(20261230L)
rows_df <- make_data(30L)
sizes <- sample(2:5, 12L, replace = TRUE)
clus_df <- make_data(sum(sizes))
clus <- rep(seq_along(sizes), sizes)
started <- proc.time()[["elapsed"]]
tab <- rbind(reference_case(rows_df, NULL, 199L, 99L, 1L),
             reference_case(clus_df, clus, 199L, 99L, 2L))
seconds <- proc.time()[["elapsed"]] - started

# The calibrated p-value inverts the calibrated interval: on 20 data sets
# and levels 0.5 to 0.995, the interval excludes 0 exactly when p < 1 -
# level (the betastar of a predictor whose slope is small).
set.seed(20261231L)
mismatch <- 0L
for (r in seq_len(20L)) {
  d <- make_data(40L)
  db <- double_bootstrap(as.matrix(d[c("y", terms)]), terms = terms,
                         B = 299L, M = 49L)
  pv <- calibrated_p_value(db, 3L)
  for (a in seq(0.005, 0.5, by = 0.005)) {
    lim <- calibrated_limits(db, 1 - a)[3L, 1:2]
    excludes <- lim[[1L]] > 0 || lim[[2L]] < 0
    if (excludes != (pv < a) && abs(pv - a) > 1e-12) mismatch <- mismatch + 1L
  }
}

worst <- max(tab$max_diff_t, tab$max_diff_u, tab$max_diff_limits,
             tab$max_diff_direct)
lines <- c(
  sprintf(paste0("The fast double bootstrap against boot::boot() refitting ",
                 "lm(), same indices; R = 199 x 99; %.0f s."), seconds),
  "", utils::capture.output(print(format(tab, digits = 3), row.names = FALSE)),
  "", sprintf("Largest difference: %.2g", worst),
  sprintf(paste0("Calibrated p-values that disagree with the calibrated ",
                 "interval (20 data sets x 100 levels): %d"), mismatch))
writeLines(lines)
writeLines(lines, out_file)
if (worst > 1e-8 || mismatch > 0L) stop("the fast double bootstrap differs from the refits",
                       call. = FALSE)
