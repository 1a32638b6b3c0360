# Weighted fits, weighted resamples and the fractional bootstrap, against
# lm(weights = ) refitted by hand, relaimpo, boot() and fwb.

# The statistics of lm(y ~ X, weights = w), standardized by hand: slopes
# times weighted standard deviations, R-squared and adjusted R-squared of
# summary.lm(), and the semipartial and squared partial correlations from
# the weighted refits without each column. Returned in kovrin's order,
# named as kovrin names them.
weighted_reference <- function(y, X, w) {
  keep <- w > 0
  y <- y[keep]
  X <- X[keep, , drop = FALSE]
  w <- w[keep]
  wsd <- function(v) sqrt(sum(w * (v - sum(w * v) / sum(w))^2))
  fit <- stats::lm(y ~ X, weights = w)
  s <- summary(fit)
  r2 <- s$r.squared
  without <- vapply(seq_len(ncol(X)), function(j) {
    rest <- X[, -j, drop = FALSE]
    f <- if (ncol(rest)) stats::lm(y ~ rest, weights = w) else
      stats::lm(y ~ 1, weights = w)
    summary(f)$r.squared
  }, 0)
  b <- unname(stats::coef(fit)[-1L])
  nm <- colnames(X)
  stats::setNames(
    c(b * apply(X, 2L, wsd) / wsd(y), r2, s$adj.r.squared,
      sign(b) * sqrt(r2 - without), (r2 - without) / (1 - without)),
    c(paste0("betastar:", nm), "rsq", "adjrsq", paste0("spcor:", nm),
      paste0("pcorsq:", nm)))
}

# A weighted fixture: three predictors, precision weights from 0.1 to 5
# and one row of weight 0.
weighted_data <- function(seed = 3, n = 40) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rexp(n), g = gl(4, n / 4))
  d$x3 <- d$x1 + rnorm(n)
  d$y <- d$x1 - 0.5 * d$x2 + 0.3 * d$x3 + rnorm(n) * (1 + d$x2)
  d$w <- runif(n, 0.1, 5)
  d$w[7] <- 0
  d
}

pick <- function(x, nm) x[nm]

test_that("estimates of weighted fits are the weighted standardized ones", {
  d <- weighted_data()
  cases <- list(
    list(f = y ~ x1 + x2 + x3, w = d$w),
    list(f = y ~ x1 * x2, w = d$w),
    list(f = y ~ x1 + x2, w = round(d$w + 1)),
    list(f = y ~ x2, w = d$w^2)
  )
  for (case in cases) {
    d$ww <- case$w
    fit <- lm(case$f, data = d, weights = ww)
    ref <- weighted_reference(d$y, model.matrix(fit)[, -1L, drop = FALSE],
                              case$w)
    est <- coef(stdreg(fit))
    expect_equal(pick(est, names(ref)), ref, tolerance = 1e-10)
    expect_equal(est[["rsq"]], summary(fit)$r.squared, tolerance = 1e-10)
    expect_identical(stdreg(fit)$n, sum(case$w > 0))
  }
  # The print says the estimates are weighted, and what was left out.
  fit <- lm(y ~ x1, data = d, weights = w)
  for (x in list(stdreg(fit), stdreg_jack(fit))) {
    out <- paste(capture.output(print(x)), collapse = "\n")
    expect_match(out, "n = 39 \\(1 row of weight 0 left out\\)")
    expect_match(out, "Weights: those of the fit")
  }
})

test_that("whole frequency weights give the estimates of the repeated rows", {
  d <- weighted_data(seed = 8)
  d$f <- rep(1:4, length.out = nrow(d))
  long <- d[rep(seq_len(nrow(d)), d$f), ]
  a <- coef(stdreg(lm(y ~ x1 + x2 + g, data = d, weights = f),
                   importance = TRUE))
  b <- coef(stdreg(lm(y ~ x1 + x2 + g, data = long), importance = TRUE))
  # The adjusted R-squared counts rows, as summary.lm() does.
  same <- setdiff(names(b), "adjrsq")
  expect_equal(a[same], b[same], tolerance = 1e-10)
})

test_that("dominance weights of a weighted fit are relaimpo's LMG shares", {
  skip_if_not_installed("relaimpo")
  d <- weighted_data(seed = 5)
  for (f in list(y ~ x1 + x2 + x3, y ~ x1 + x2 + g)) {
    fit <- lm(f, data = d, weights = w)
    ours <- coef(stdreg(fit, importance = TRUE))
    ours <- ours[grepl("^dominance:", names(ours))]
    lmg <- relaimpo::calc.relimp(fit, type = "lmg", rela = FALSE)@lmg
    expect_equal(unname(ours), unname(lmg[sub("dominance:", "", names(ours))]),
                 tolerance = 1e-10)
  }
})

test_that("weights that lm() would not take are refused", {
  d <- weighted_data()
  fit <- lm(y ~ x1 + x2, data = d, weights = w)
  for (bad in list(-1, Inf, NaN)) {
    edited <- fit
    edited$weights[2] <- bad
    expect_error(stdreg(edited), "finite and >= 0")
  }
  expect_error(stdreg_boot(fit, R = 19, calibrate = 19, progress = FALSE),
               "`calibrate` is not available for a weighted fit")
  expect_error(stdreg(y ~ x1, d, weights = w),
               "fit lm\\(\\.\\.\\., weights = \\) first")
  # Imputations are refitted from the formula, which has no weights.
  sets <- list(d, d)
  expect_error(stdreg(fit, sets), "not available with multiply imputed")
  b <- stdreg_boot(fit, R = 19, seed = 1, progress = FALSE)
  skip_if_not_installed("boot")
  expect_error(as.boot(b), "boot\\(\\) cannot carry")
})

# Resamples drawn again by hand, as the first chunk draws them (the seeded
# pair (seed, 1)), then refitted with lm(weights = ).
with_chunk_generator <- function(seed, expr) {
  dq <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(dq))
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(seed, 1L))
  expr
}

stat_names <- function(b) names(b$t0)[!grepl("^(dominance|deltarsq)", names(b$t0))]

test_that("a bootstrap resample carries its rows' weights, with strata too", {
  d <- weighted_data(seed = 11)
  d <- d[d$w > 0, ]
  fit <- lm(y ~ x1 + x2 + x3, data = d, weights = w)
  X <- model.matrix(fit)[, -1L]
  n <- nrow(d)
  R <- 15L
  strata <- unname(split(seq_len(n), d$g))
  for (stratified in c(FALSE, TRUE)) {
    b <- stdreg_boot(fit, R = R, seed = 9, progress = FALSE,
                     strata = if (stratified) ~ g)
    idx <- with_chunk_generator(9L, if (stratified) {
      do.call(rbind, lapply(strata, function(r) {
        matrix(r[dqrng::dqsample.int(length(r), length(r) * R,
                                     replace = TRUE)], length(r))
      }))
    } else {
      matrix(dqrng::dqsample.int(n, n * R, replace = TRUE), n)
    })
    ref <- t(apply(idx, 2L, function(i) {
      weighted_reference(d$y[i], X[i, ], d$w[i])
    }))
    expect_equal(b$t[, colnames(ref)], ref, tolerance = 1e-8)
  }
})

test_that("a weighted cluster resample carries its clusters' weighted rows", {
  d <- weighted_data(seed = 12, n = 48)
  d$w[7] <- 1
  d$school <- rep(1:12, each = 4)
  fit <- lm(y ~ x1 + x2, data = d, weights = w)
  R <- 10L
  b <- suppressWarnings(stdreg_boot(fit, R = R, seed = 4, cluster = ~ school,
                                    progress = FALSE))
  rows <- unname(split(seq_len(nrow(d)), d$school))
  picked <- with_chunk_generator(4L, {
    matrix(dqrng::dqsample.int(12L, 12L * R, replace = TRUE), 12L)
  })
  X <- model.matrix(fit)[, -1L]
  ref <- t(apply(picked, 2L, function(p) {
    i <- unlist(rows[p])
    weighted_reference(d$y[i], X[i, ], d$w[i])
  }))
  expect_equal(b$t[, colnames(ref)], ref, tolerance = 1e-8)
})

test_that("weighted bootstrap SEs agree with boot() refitting lm(weights =)", {
  skip_if_not_installed("boot")
  d <- weighted_data(seed = 2, n = 60)
  fit <- lm(y ~ x1 + x2 + x3, data = d, weights = w)
  R <- 2000L
  b <- stdreg_boot(fit, R = R, seed = 6, progress = FALSE)
  X <- model.matrix(fit)[, -1L]
  set.seed(6)
  bb <- boot::boot(seq_len(nrow(d)), function(z, i) {
    weighted_reference(d$y[i], X[i, ], d$w[i])
  }, R = R)
  ref_se <- apply(bb$t, 2L, sd)
  # The standard deviation of R replicates is within about 1/sqrt(2R) of
  # its own value (1.6% at R = 2000); two independent runs differ by a few
  # times that.
  expect_equal(unname(b$se[names(bb$t0)]), unname(ref_se), tolerance = 0.1)
})

test_that("the weighted jackknife is the leave-one-out weighted refits", {
  d <- weighted_data(seed = 7)
  fit <- lm(y ~ x1 + x2 + x3, data = d, weights = w)
  X <- model.matrix(fit)[, -1L]
  keep <- which(d$w > 0)
  jk_se <- function(J) {
    m <- nrow(J)
    sqrt((m - 1) / m * colSums(sweep(J, 2L, colMeans(J))^2))
  }
  j <- stdreg_jack(fit)
  J <- t(vapply(keep, function(i) {
    r <- setdiff(keep, i)
    weighted_reference(d$y[r], X[r, ], d$w[r])
  }, numeric(11)))
  expect_equal(j$t[, colnames(J)], J, tolerance = 1e-8)
  expect_equal(j$se[colnames(J)], jk_se(J), tolerance = 1e-8)
  # Clusters: one cluster left out at a time, the other rows weighted.
  d$school <- rep(1:8, each = 5)
  jc <- suppressWarnings(stdreg_jack(fit, cluster = ~ school))
  rows <- split(seq_len(nrow(d)), d$school)
  Jc <- t(vapply(rows, function(r) {
    r <- setdiff(keep, r)
    weighted_reference(d$y[r], X[r, ], d$w[r])
  }, numeric(11)))
  expect_equal(unname(jc$se[colnames(Jc)]), unname(jk_se(Jc)),
               tolerance = 1e-8)
  # BCa of a weighted bootstrap reads the same weighted jackknife.
  b <- stdreg_boot(fit, R = 19, seed = 1, progress = FALSE)
  expect_equal(kovrin:::leave_one_out(b), j$t, tolerance = 1e-12)
})

test_that("a fractional resample gives every row an exponential weight", {
  d <- weighted_data(seed = 13)
  d <- d[d$w > 0, ]
  n <- nrow(d)
  R <- 12L
  cases <- list(list(fit = lm(y ~ x1 + x2 + x3, data = d, weights = w),
                     w = d$w),
                list(fit = lm(y ~ x1 + x2 + x3, data = d), w = rep(1, n)))
  E <- with_chunk_generator(3L, matrix(dqrng::dqrexp(n * R), n))
  for (case in cases) {
    b <- stdreg_boot(case$fit, R = R, seed = 3, fractional = TRUE,
                     progress = FALSE)
    X <- model.matrix(case$fit)[, -1L]
    ref <- t(apply(E, 2L, function(e) weighted_reference(d$y, X, case$w * e)))
    expect_equal(b$t[, colnames(ref)], ref, tolerance = 1e-8)
  }
  # Clusters share one weight per cluster.
  d$school <- rep(1:13, each = 3)
  fit <- lm(y ~ x1 + x2, data = d, weights = w)
  b <- suppressWarnings(stdreg_boot(fit, R = R, seed = 5, fractional = TRUE,
                                    cluster = ~ school, progress = FALSE))
  E <- with_chunk_generator(5L, matrix(dqrng::dqrexp(13L * R), 13L))
  X <- model.matrix(fit)[, -1L]
  ref <- t(apply(E, 2L, function(e) {
    weighted_reference(d$y, X, d$w * e[d$school])
  }))
  expect_equal(b$t[, colnames(ref)], ref, tolerance = 1e-8)
})

test_that("no fractional resample drops a category", {
  fit <- lm(mpg ~ wt + factor(gear), data = mtcars)
  rows <- suppressWarnings(stdreg_boot(fit, R = 2000, seed = 1,
                                       progress = FALSE))
  frac <- stdreg_boot(fit, R = 2000, seed = 1, fractional = TRUE,
                      progress = FALSE)
  # Five-gear cars are 5 of 32: (27/32)^32, about 1 in 230 resamples of
  # rows, have none; fractional weights keep every row in every resample.
  expect_gt(rows$failed, 0L)
  expect_identical(frac$failed, 0L)
  expect_match(paste(capture.output(print(frac)), collapse = "\n"),
               "fractional \\(random exponential weights\\)")
})

test_that("fractional bootstrap SEs agree with fwb() on the same statistic", {
  skip_if_not_installed("fwb")
  d <- weighted_data(seed = 14, n = 60)
  d$w <- 1
  fit <- lm(y ~ x1 + x2 + x3, data = d)
  X <- model.matrix(fit)[, -1L]
  R <- 2000L
  b <- stdreg_boot(fit, R = R, seed = 8, fractional = TRUE, progress = FALSE)
  set.seed(8)
  f <- fwb::fwb(d, function(data, w) weighted_reference(data$y, X, w),
                R = R, wtype = "exp", verbose = FALSE)
  expect_equal(unname(b$se[colnames(f$t)]), unname(apply(f$t, 2L, sd)),
               tolerance = 0.1)
})

test_that("fractional weights within strata keep each stratum's share", {
  d <- weighted_data(seed = 15)
  d <- d[d$w > 0, ]
  fit <- lm(y ~ x1 + x2, data = d, weights = w)
  R <- 8L
  b <- stdreg_boot(fit, R = R, seed = 2, fractional = TRUE, strata = ~ g,
                   progress = FALSE)
  strata <- unname(split(seq_len(nrow(d)), d$g))
  E <- with_chunk_generator(2L, {
    out <- matrix(0, nrow(d), R)
    for (r in strata) {
      e <- matrix(dqrng::dqrexp(length(r) * R), length(r))
      out[r, ] <- sweep(e, 2L, colMeans(e), "/")
    }
    out
  })
  X <- model.matrix(fit)[, -1L]
  ref <- t(apply(E, 2L, function(e) weighted_reference(d$y, X, d$w * e)))
  expect_equal(b$t[, colnames(ref)], ref, tolerance = 1e-8)
})

test_that("weighted and fractional replicates do not depend on the workers", {
  skip_on_cran()
  skip_on_os("windows")
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  d <- weighted_data(seed = 16)
  fit <- lm(y ~ x1 + x2 + x3, data = d, weights = w)
  # Three chunks (250 resamples each at this n).
  for (fractional in c(FALSE, TRUE)) {
    run <- function(...) {
      stdreg_boot(fit, R = 520, seed = 4, fractional = fractional,
                  progress = FALSE, ...)$t
    }
    expect_identical(run(ncpus = 2L), run())
  }
})

test_that("standardizing the variables of a weighted fit is refused, saying why", {
  fit <- lm(mpg ~ wt * hp, data = mtcars, weights = cyl)
  for (f in list(stdreg, stdreg_jack,
                 function(x, ...) stdreg_boot(x, R = 20, seed = 1, ...))) {
    expect_error(f(fit, standardize = "variables"),
                 "not available for a weighted fit: the variables would need")
  }
})
