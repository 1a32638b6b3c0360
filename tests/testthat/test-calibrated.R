# The calibrated percentile interval against a double bootstrap refitted by
# hand on the very draws the package made: statistics by lm.fit() on the
# raw rows, u as the share of each resample's inner fits at or below the
# full-sample fit, limits by stats::quantile(type = 7), p-values by
# bisection on the level.

# The statistics of lm() on rows X (response first), in the package's
# order, or NaN where lm() finds a predictor aliased or fewer distinct rows
# than predictors + 2 leave no residual variation.
cal_ref_stats <- function(X) {
  p <- ncol(X) - 1L
  m <- nrow(X)
  y <- X[, 1L]
  Z <- X[, -1L, drop = FALSE]
  fit <- stats::lm.fit(cbind(1, Z), y)
  if (fit$rank < p + 1L || nrow(unique(X)) < p + 2L) {
    return(rep(NaN, 3L * p + 2L))
  }
  tss <- sum((y - mean(y))^2)
  rsq <- 1 - sum(fit$residuals^2) / tss
  beta <- fit$coefficients[-1L] * apply(Z, 2L, stats::sd) / stats::sd(y)
  drop <- vapply(seq_len(p), function(j) {
    r <- stats::lm.fit(cbind(1, Z[, -j, drop = FALSE]), y)$residuals
    1 - sum(r^2) / tss
  }, 0)
  unname(c(beta, rsq, 1 - (1 - rsq) * (m - 1) / (m - p - 1),
           sign(beta) * sqrt(rsq - drop), (rsq - drop) / (1 - drop)))
}

# t and u of a double bootstrap of the rows X on the draws of result b;
# `rows_of` turns a column of draws into row numbers of X.
cal_reference <- function(b, X, rows_of) {
  d <- kovrin:::calibration_draws(b)
  t0 <- cal_ref_stats(X)
  stats_of <- function(units) cal_ref_stats(X[rows_of(units), , drop = FALSE])
  t <- t(apply(d$outer, 2L, stats_of))
  u <- t(vapply(seq_len(ncol(d$outer)), function(i) {
    s <- t(apply(d$inner[[i]], 2L, function(pos) stats_of(d$outer[pos, i])))
    ok <- is.finite(s[, 1L])
    if (!any(ok)) return(rep(NA_real_, length(t0)))
    colMeans(s[ok, , drop = FALSE] <= rep(t0, each = sum(ok)))
  }, t0))
  list(t0 = t0, t = t, u = u, draws = d)
}

cal_ref_limits <- function(t, u, level) {
  a <- (1 - level) / 2
  ok <- is.finite(t)
  uu <- u[ok]
  q <- stats::quantile(uu[is.finite(uu)], c(a, 1 - a), type = 7, names = FALSE)
  stats::quantile(t[ok], q, type = 7, names = FALSE)
}

# The smallest alpha at which the reference interval excludes 0: the lower
# limit rises and the upper falls with alpha.
cal_ref_p <- function(t, u) {
  smallest_excluding_alpha(function(level) cal_ref_limits(t, u, level))
}

cal_quietly <- function(expr) {
  muffling(expr, "clusters are few|extreme order statistic|admit no statistics")
}

cal_raw <- as.matrix(mtcars[, c("mpg", "wt", "drat")])
cal_fit <- lm(mpg ~ wt + drat, data = mtcars)
# Clusters of 2 to 4 cars within each transmission.
cal_group <- interaction(
  mtcars$am,
  ave(seq_len(32), mtcars$am, FUN = function(i) ceiling(seq_along(i) / 3)),
  drop = TRUE)

test_that("u, the limits and the p-values are those of a double bootstrap refitted by hand", {
  by_rows <- function(b) function(units) units
  by_cluster <- function(b) {
    rows <- b$cluster$rows
    function(units) unlist(rows[units], use.names = FALSE)
  }
  cases <- list(
    rows = list(args = list(), rows_of = by_rows),
    strata = list(args = list(strata = ~ am), rows_of = by_rows),
    clusters = list(args = list(cluster = cal_group), rows_of = by_cluster),
    stratified_clusters = list(args = list(cluster = cal_group, strata = ~ am),
                               rows_of = by_cluster))
  for (name in names(cases)) {
    cs <- cases[[name]]
    b <- cal_quietly(do.call(stdreg_boot, c(list(cal_fit, R = 49, seed = 11,
                                                 calibrate = 19,
                                                 progress = FALSE), cs$args)))
    ref <- cal_reference(b, cal_raw, cs$rows_of(b))
    expect_equal(unname(b$t0), ref$t0, tolerance = 1e-10, info = name)
    expect_equal(unname(b$t), ref$t, tolerance = 1e-10, info = name)
    expect_equal(unname(b$u), ref$u, tolerance = 1e-10, info = name)
    for (level in c(0.95, 0.8)) {
      lim <- cal_quietly(confint(b, type = "calibrated", level = level))
      want <- t(vapply(seq_along(ref$t0), function(j) {
        cal_ref_limits(ref$t[, j], ref$u[, j], level)
      }, numeric(2)))
      expect_equal(unname(lim), want, tolerance = 1e-10,
                   info = paste(name, level))
    }
    testable <- b$params$testable
    pv <- cal_quietly(tidy(b, conf.method = "calibrated"))$p.value
    want <- vapply(which(testable), function(j) {
      max(cal_ref_p(ref$t[, j], ref$u[, j]), 2 / (49 + 1))
    }, 0)
    expect_equal(pv[testable], want, tolerance = 1e-8, info = name)
    expect_true(all(is.na(pv[!testable])), info = name)
  }
})

test_that("inner resamples draw from their outer resample as it drew from the sample", {
  am <- mtcars$am
  b <- cal_quietly(stdreg_boot(cal_fit, R = 30, seed = 2, calibrate = 19,
                               strata = ~ am, progress = FALSE))
  d <- kovrin:::calibration_draws(b)
  for (i in seq_len(ncol(d$outer))) {
    outer <- d$outer[, i]
    inner <- matrix(outer[d$inner[[i]]], nrow(d$inner[[i]]))
    # Every inner row is one of the outer resample's, within its stratum.
    expect_true(all(inner %in% outer))
    expect_true(all(apply(inner, 2L, function(r) sum(am[r])) == sum(am)))
  }
  bc <- cal_quietly(stdreg_boot(cal_fit, R = 30, seed = 2, calibrate = 19,
                                cluster = cal_group, strata = ~ am,
                                progress = FALSE))
  dc <- kovrin:::calibration_draws(bc)
  stratum <- vapply(bc$cluster$rows, function(r) am[r[1L]], 0)
  for (i in seq_len(ncol(dc$outer))) {
    outer <- dc$outer[, i]
    inner <- matrix(outer[dc$inner[[i]]], nrow(dc$inner[[i]]))
    expect_true(all(inner %in% outer))
    expect_true(all(colSums(matrix(stratum[inner], nrow(inner))) ==
                      sum(stratum)))
  }
  # Different inner resamples for different outer ones.
  expect_false(identical(d$inner[[1L]], d$inner[[2L]]))
})

test_that("failed inner replicates are left out of u, and a resample with none gets NA", {
  # A dummy with a single one: resamples without that row alias it.
  set.seed(3)
  X <- cbind(y = rnorm(14), x = rnorm(14), d = c(1, rep(0, 13)))
  b <- cal_quietly(stdreg_boot(X, R = 49, seed = 5, calibrate = 19,
                               progress = FALSE))
  ref <- cal_reference(b, X, function(units) units)
  inner_failed <- vapply(seq_along(ref$draws$inner), function(i) {
    pos <- ref$draws$inner[[i]]
    sum(apply(pos, 2L, function(p) !any(ref$draws$outer[p, i] == 1L)))
  }, 0)
  outer_ok <- is.finite(ref$t[, 1L])
  # The fixture has both: resamples without the row, and resamples with it
  # some of whose inner resamples miss it.
  expect_true(any(!outer_ok))
  expect_true(any(outer_ok & inner_failed > 0))
  expect_true(all(is.na(b$u[!outer_ok, ])))
  expect_equal(unname(b$u), ref$u, tolerance = 1e-10)
  lim <- cal_quietly(confint(b, type = "calibrated"))
  want <- t(vapply(seq_along(ref$t0), function(j) {
    cal_ref_limits(ref$t[, j], ref$u[, j], 0.95)
  }, numeric(2)))
  expect_equal(unname(lim), want, tolerance = 1e-10)
})

test_that("a calibrated run gives the same figures whatever the workers", {
  skip_on_cran()
  skip_on_os("windows")
  # Three chunks of outer resamples.
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  run <- function(...) {
    cal_quietly(stdreg_boot(cal_fit, R = 520, seed = 9, calibrate = 19,
                            progress = FALSE, ...))
  }
  ref <- run()
  expect_identical(dim(ref$u), c(520L, 8L))
  # The outer replicates are those of the same seed without calibrate.
  expect_identical(ref$t, stdreg_boot(cal_fit, R = 520, seed = 9,
                                      progress = FALSE)$t)
  expect_identical(dim(ref$inner_se), c(520L, 8L))
  forked <- run(ncpus = 2L)
  expect_identical(forked$u, ref$u)
  expect_identical(forked$inner_se, ref$inner_se)
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  on_cluster <- run(cl = cl)
  expect_identical(on_cluster$u, ref$u)
  expect_identical(on_cluster$inner_se, ref$inner_se)
  # The bar runs through the chunks.
  expect_output(cal_quietly(stdreg_boot(cal_fit, R = 520, seed = 9,
                                        calibrate = 19, progress = TRUE)),
                "100%")
})

test_that("calibrate and the calibrated type are refused where they do not apply", {
  b <- stdreg_boot(cal_fit, R = 20, seed = 1, progress = FALSE)
  bad_calibrate <- list(18, 19.5, -1, "199", "quick", c(19, 20), NA, TRUE)
  for (v in bad_calibrate) {
    expect_error(stdreg_boot(cal_fit, R = 20, calibrate = v),
                 "`calibrate` must be 0 \\(or NULL\\)", info = deparse(v))
  }
  expect_null(stdreg_boot(cal_fit, R = 20, seed = 1, calibrate = 0,
                          progress = FALSE)$u)
  bc <- cal_quietly(stdreg_boot(cal_fit, R = 20, seed = 1, calibrate = 19,
                                progress = FALSE))
  refused <- list(
    plain = list(b, "rerun stdreg_boot\\(\\) with `calibrate = 199`"),
    jackknife = list(stdreg_jack(cal_fit),
                     "jackknife has none.*calibrate = 199"),
    comparison = list(stdreg_compare(bc, "betastar"), "comparison has none"))
  for (name in names(refused)) {
    for (type in c("calibrated", "Double", "calibrated percentile")) {
      expect_error(confint(refused[[name]][[1L]], type = type),
                   refused[[name]][[2L]], info = paste(name, type))
    }
  }
  expect_error(tidy(b, conf.method = "calibrated"), "calibrate = 199")
  expect_error(summary(b, type = "calibrated"), "calibrate = 199")
})

test_that("summary, tidy and plot show the calibrated intervals", {
  b <- cal_quietly(stdreg_boot(cal_fit, R = 49, seed = 3, calibrate = 19,
                               progress = FALSE))
  lim <- cal_quietly(confint(b, type = "calibrated"))
  s <- cal_quietly(summary(b, type = "calibrated"))
  expect_equal(unname(s$coefficients[, 4:5]), unname(lim))
  expect_output(print(s), "95% calibrated percentile")
  td <- cal_quietly(tidy(b, conf.int = TRUE, conf.method = "calibrated"))
  expect_equal(cbind(td$conf.low, td$conf.high), unname(lim))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- cal_quietly(plot(b, kind = "intervals", type = "calibrated"))
  expect_equal(cbind(drawn$lower, drawn$upper),
               unname(lim[drawn$parameter, ]))
  expect_identical(unique(drawn$type), "calibrated")
  # Calibration moved the limits off the percentile ones.
  expect_gt(max(abs(lim - cal_quietly(confint(b, type = "pc")))), 1e-3)
})

# The fast double bootstrap by hand on the package's draws: one inner
# refit per resample, its difference from the outer refit on the scale
# the statistic is pooled on (identity, Fisher's z of r, of sqrt(r^2), or
# -log(1 - x)), and u_b the share of all differences at or below
# g(t0) - g(t_b).
fast_scales <- list(
  betastar = identity, rsq = function(x) atanh(sqrt(x)),
  adjrsq = function(x) -log1p(-x), spcor = atanh,
  pcorsq = function(x) atanh(sqrt(x)))

fast_reference <- function(b, X, rows_of) {
  d <- kovrin:::calibration_draws(b)
  t0 <- cal_ref_stats(X)
  stats_of <- function(units) cal_ref_stats(X[rows_of(units), , drop = FALSE])
  t <- t(apply(d$outer, 2L, stats_of))
  inner <- t(vapply(seq_len(ncol(d$outer)), function(i) {
    stats_of(d$outer[d$inner[[i]][, 1L], i])
  }, t0))
  g <- lapply(b$params$statistic, function(s) fast_scales[[s]])
  u <- t
  for (j in seq_along(t0)) {
    dj <- g[[j]](inner[, j]) - g[[j]](t[, j])
    dj <- dj[is.finite(dj)]
    u[, j] <- vapply(g[[j]](t0[j]) - g[[j]](t[, j]), function(x) {
      if (is.finite(x)) mean(dj <= x) else NA_real_
    }, 0)
  }
  list(t0 = t0, t = t, u = u, draws = d)
}

test_that("calibrate = \"fast\" is the fast double bootstrap refitted by hand", {
  by_cluster <- function(b) {
    rows <- b$cluster$rows
    function(units) unlist(rows[units], use.names = FALSE)
  }
  cases <- list(
    rows = list(args = list(), rows_of = function(b) identity),
    strata = list(args = list(strata = ~ am), rows_of = function(b) identity),
    clusters = list(args = list(cluster = cal_group), rows_of = by_cluster))
  for (name in names(cases)) {
    cs <- cases[[name]]
    b <- cal_quietly(do.call(stdreg_boot, c(list(cal_fit, R = 60, seed = 4,
                                                 calibrate = "fast",
                                                 progress = FALSE), cs$args)))
    plain <- cal_quietly(do.call(stdreg_boot, c(list(cal_fit, R = 60,
                                                     seed = 4,
                                                     progress = FALSE),
                                                cs$args)))
    # The outer replicates are those of the plain run.
    expect_identical(b$t, plain$t, info = name)
    ref <- fast_reference(b, cal_raw, cs$rows_of(b))
    expect_equal(unname(b$t), ref$t, tolerance = 1e-10, info = name)
    expect_equal(unname(b$u), ref$u, tolerance = 1e-10, info = name)
    lim <- cal_quietly(confint(b, type = "calibrated"))
    want <- t(vapply(seq_along(ref$t0), function(j) {
      cal_ref_limits(ref$t[, j], ref$u[, j], 0.95)
    }, numeric(2)))
    expect_equal(unname(lim), want, tolerance = 1e-10, info = name)
  }
})

test_that("a fast calibration gives the same figures whatever the workers", {
  skip_on_cran()
  skip_on_os("windows")
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  run <- function(...) {
    cal_quietly(stdreg_boot(cal_fit, R = 520, seed = 9, calibrate = "fast",
                            progress = FALSE, ...))
  }
  ref <- run()
  expect_identical(run(ncpus = 2L)$u, ref$u)
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(run(cl = cl)$d, ref$d)
})
