# The studentized (bootstrap-t) interval against references formed apart
# from the package: inner standard deviations from lm() refits on the very
# draws the package made, limits from stats::quantile(type = 7), p-values by
# bisection on the level, and boot::boot.ci(type = "stud") fed the same
# replicates and variances.

# The statistics of lm() on rows X (response first), in the package's
# order, or NaN where lm() finds a predictor aliased or too few distinct
# rows leave no residual variation.
stud_ref_stats <- function(X) {
  p <- ncol(X) - 1L
  if (qr(cbind(1, X[, -1L, drop = FALSE]))$rank < p + 1L ||
      nrow(unique(X)) < p + 2L) {
    return(rep(NaN, 3L * p + 2L))
  }
  raw_reference(X)
}

# t and the inner standard deviations of a double bootstrap of the rows X on
# the draws of result b; `rows_of` turns a column of draws into rows of X.
stud_reference <- function(b, X, rows_of) {
  d <- kovrin:::calibration_draws(b)
  stats_of <- function(units) stud_ref_stats(X[rows_of(units), , drop = FALSE])
  t <- t(apply(d$outer, 2L, stats_of))
  se <- t(vapply(seq_len(ncol(d$outer)), function(i) {
    s <- t(apply(d$inner[[i]], 2L, function(pos) stats_of(d$outer[pos, i])))
    apply(s, 2L, function(v) {
      v <- v[is.finite(v)]
      if (length(v) < 2L) NA_real_ else stats::sd(v)
    })
  }, numeric(ncol(t))))
  list(t0 = stud_ref_stats(X), t = t, se = se)
}

# The limits by their definition, over the replicates with statistics.
stud_ref_limits <- function(t, t0, se, level) {
  a <- 1 - level
  ok <- is.finite(t)
  z <- (t[ok] - t0) / se[ok]
  z <- z[is.finite(z)]
  t0 - stats::sd(t[ok]) *
    stats::quantile(z, c(1 - a / 2, a / 2), type = 7, names = FALSE)
}

# The smallest alpha at which the reference interval excludes 0.
stud_ref_p <- function(t, t0, se) {
  smallest_excluding_alpha(function(level) stud_ref_limits(t, t0, se, level))
}

stud_quietly <- function(expr) {
  muffling(expr, paste0("clusters are few|extreme order statistic|",
                        "admit no statistics|do not contain their estimates"))
}

stud_raw <- as.matrix(mtcars[, c("mpg", "wt", "drat")])
stud_fit <- lm(mpg ~ wt + drat, data = mtcars)
# A dummy with a single one: resamples without that row alias it.
stud_dummy <- local({
  set.seed(3)
  cbind(y = rnorm(14), x = rnorm(14), d = c(1, rep(0, 13)))
})
stud_group <- rep(1:8, each = 4)

test_that("the inner standard deviations are those of inner fits refitted by hand", {
  by_rows <- function(b) function(units) units
  by_cluster <- function(b) {
    rows <- b$cluster$rows
    function(units) unlist(rows[units], use.names = FALSE)
  }
  cases <- list(
    rows = list(x = stud_fit, X = stud_raw, args = list(),
                rows_of = by_rows),
    clusters = list(x = stud_fit, X = stud_raw,
                    args = list(cluster = stud_group), rows_of = by_cluster),
    failures = list(x = stud_dummy, X = stud_dummy, args = list(),
                    rows_of = by_rows))
  for (name in names(cases)) {
    cs <- cases[[name]]
    b <- stud_quietly(do.call(stdreg_boot, c(
      list(cs$x, R = 20, seed = 4, calibrate = 25, progress = FALSE),
      cs$args)))
    ref <- stud_reference(b, cs$X, cs$rows_of(b))
    expect_equal(unname(b$t), ref$t, tolerance = 1e-10, info = name)
    expect_equal(unname(b$inner_se), ref$se, tolerance = 1e-10, info = name)
    if (name == "failures") {
      # Resamples without the row have no inner replicate with statistics.
      failed <- !is.finite(ref$t[, 1L])
      expect_true(any(failed) && !all(failed))
      expect_true(all(is.na(b$inner_se[failed, ])))
    }
  }
})

test_that("an inner standard deviation needs two finite inner replicates", {
  b <- stud_quietly(stdreg_boot(stud_dummy, R = 2, seed = 1, calibrate = 25,
                                progress = FALSE))
  scheme <- kovrin:::prepare_scheme(kovrin:::scheme_of(b), b$data, b$spec)
  # One outer resample, the sample itself, with inner resamples that hold
  # row 1 (the dummy's one) in k of them; the others alias the dummy.
  drawn <- matrix(1:14)
  inner_with <- function(k) {
    pos <- matrix(rep(c(2:14, 2L), 25L), 14L)
    pos[1L, seq_len(k)] <- 1L
    pos[2L, seq_len(k)] <- sample(2:14, k, replace = TRUE)
    pos
  }
  set.seed(8)
  for (k in 0:3) {
    pos <- inner_with(k)
    got <- kovrin:::calibration_inner(scheme, b$data, b$spec, b$t0, drawn,
                                      function(i) pos)
    s <- t(apply(pos, 2L, function(p) stud_ref_stats(stud_dummy[p, ])))
    ok <- is.finite(s[, 1L])
    expect_identical(sum(ok), k)
    want <- if (k < 2L) rep(NA_real_, ncol(s)) else {
      apply(s[ok, , drop = FALSE], 2L, stats::sd)
    }
    expect_equal(unname(got$se[1L, ]), want, tolerance = 1e-10,
                 info = paste(k, "finite"))
  }
})

test_that("studentized limits and p-values follow their definition, with and without failed resamples", {
  cases <- list(clean = stud_fit, failures = stud_dummy)
  for (name in names(cases)) {
    b <- stud_quietly(stdreg_boot(cases[[name]], R = 99, seed = 7,
                                  calibrate = 25, progress = FALSE))
    kept <- is.finite(b$t[, 1L])
    for (level in c(0.95, 0.8)) {
      lim <- stud_quietly(confint(b, type = "stud", level = level))
      want <- t(vapply(seq_along(b$t0), function(j) {
        stud_ref_limits(b$t[, j], b$t0[[j]], b$inner_se[, j], level)
      }, numeric(2)))
      # The package keeps limits inside the range of each statistic.
      rng <- as.matrix(b$params[, c("lower", "upper")])
      want <- pmin(pmax(want, rng[, 1L]), rng[, 2L])
      expect_equal(unname(lim), want, tolerance = 1e-10,
                   info = paste(name, level))
    }
    testable <- b$params$testable
    pv <- stud_quietly(tidy(b, conf.method = "studentized"))$p.value
    want <- vapply(which(testable), function(j) {
      z <- (b$t[kept, j] - b$t0[[j]]) / b$inner_se[kept, j]
      max(stud_ref_p(b$t[, j], b$t0[[j]], b$inner_se[, j]),
          2 / (sum(is.finite(z)) + 1))
    }, 0)
    expect_equal(pv[testable], want, tolerance = 1e-8, info = name)
    expect_true(all(is.na(pv[!testable])), info = name)
  }
})

test_that("studentized limits agree with boot.ci(type = \"stud\") within the spacing of its order statistics", {
  skip_if_not_installed("boot")
  b <- stud_quietly(stdreg_boot(stud_fit, R = 99, seed = 12, calibrate = 25,
                                progress = FALSE))
  bo <- as.boot(b)
  for (level in c(0.95, 0.9)) {
    lim <- stud_quietly(confint(b, type = "bootstrap-t", level = level))
    for (j in c("betastar:wt", "betastar:drat", "spcor:drat")) {
      t <- b$t[, j]
      v <- b$inner_se[, j]^2
      bo$t <- cbind(t, v)
      bo$t0 <- c(b$t0[[j]], stats::var(t))
      ci <- suppressWarnings(boot::boot.ci(bo, conf = level, type = "stud",
                                           index = c(1L, 2L)))
      theirs <- ci$student[4:5]
      # Type-7 quantiles sit at position 1 + (m - 1) q of the sorted z,
      # boot.ci at (m + 1) q: both lie between the order statistics that
      # bracket the two positions.
      z <- sort((t - b$t0[[j]]) / sqrt(v))
      m <- length(z)
      q <- c(1 - level, 1 + level) / 2
      at <- rbind(1 + (m - 1) * q, (m + 1) * q)
      lo <- pmax(1, floor(apply(at, 2L, min)))
      hi <- pmin(m, ceiling(apply(at, 2L, max)))
      spacing <- stats::sd(t) * (z[hi] - z[lo])
      # boot's lower limit comes from its upper quantile of z.
      expect_true(all(abs(unname(lim[j, ]) - theirs) <= rev(spacing) + 1e-12),
                  info = paste(j, level))
    }
  }
})

test_that("the studentized type is refused where there are no inner standard deviations", {
  plain <- stdreg_boot(stud_fit, R = 20, seed = 1, progress = FALSE)
  few <- stud_quietly(stdreg_boot(stud_fit, R = 20, seed = 1, calibrate = 24,
                                  progress = FALSE))
  enough <- stud_quietly(stdreg_boot(stud_fit, R = 20, seed = 1,
                                     calibrate = 25, progress = FALSE))
  # A result with shares but no standard deviations, as one inner resample
  # per resample leaves.
  shares_only <- enough
  shares_only$inner_se <- NULL
  refused <- list(
    plain = list(plain, "rerun stdreg_boot\\(\\) with `calibrate = 199`"),
    jackknife = list(stdreg_jack(stud_fit),
                     "jackknife has none.*calibrate = 199"),
    comparison = list(stdreg_compare(enough, "betastar"),
                      "comparison has none.*studentized intervals of the"),
    few_inner = list(few, "at least 25 inner resamples per resample, not 24"),
    shares_only = list(shares_only,
                       "does not keep.*`calibrate = \"fast\"`.*calibrate = 199"))
  for (name in names(refused)) {
    for (type in c("stud", "Studentized", "bootstrap-t")) {
      expect_error(confint(refused[[name]][[1L]], type = type),
                   refused[[name]][[2L]], info = paste(name, type))
    }
  }
  expect_error(tidy(few, conf.method = "stud"), "at least 25")
  expect_error(summary(shares_only, type = "stud"), "does not keep")
  # The calibrated interval needs no standard deviations.
  expect_equal(stud_quietly(confint(shares_only, type = "calibrated")),
               stud_quietly(confint(enough, type = "calibrated")))
})

test_that("summary, tidy and plot show the studentized intervals", {
  b <- stud_quietly(stdreg_boot(stud_fit, R = 49, seed = 3, calibrate = 25,
                                progress = FALSE))
  lim <- stud_quietly(confint(b, type = "stud"))
  s <- stud_quietly(summary(b, type = "stud"))
  expect_equal(unname(s$coefficients[, 4:5]), unname(lim))
  expect_output(print(s), "95% studentized")
  td <- stud_quietly(tidy(b, conf.int = TRUE, conf.method = "stud"))
  expect_equal(cbind(td$conf.low, td$conf.high), unname(lim))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- stud_quietly(plot(b, kind = "intervals", type = "stud"))
  expect_equal(cbind(drawn$lower, drawn$upper),
               unname(lim[drawn$parameter, ]))
  expect_identical(unique(drawn$type), "stud")
})
