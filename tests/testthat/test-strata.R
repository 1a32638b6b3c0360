strata_data <- function(n = 40, seed = 3) {
  set.seed(seed)
  g <- factor(c(rep("A", n / 2 - 1), rep("B", n / 2 - 1), rep("C", 2)))
  x <- rnorm(n)
  data.frame(y = 1 + x + as.numeric(g) + rnorm(n), x = x, g = g)
}

test_that("each stratum is resampled within itself", {
  d <- strata_data()
  fit <- lm(y ~ x + g, d)
  b <- stdreg_boot(fit, R = 30, seed = 6, strata = ~ g, progress = FALSE)
  # Redraw the single chunk by hand: each stratum in turn, from one
  # xoshiro256++ stream seeded with (seed, 1).
  dq <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(dq))
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(6L, 1L))
  idx <- matrix(0L, 40, 30)
  at <- 0L
  for (rows in split(seq_len(40), d$g)) {
    draw <- dqrng::dqsample.int(length(rows), length(rows) * 30, replace = TRUE)
    idx[at + seq_along(rows), ] <- rows[draw]
    at <- at + length(rows)
  }
  mm <- model.matrix(fit)
  ref <- t(apply(idx, 2, function(i) {
    lm_reference(cbind(d$y, mm[, -1])[i, ], whole_columns(fit))
  }))
  kept <- !is.nan(b$t[, 1])
  expect_equal(unname(b$t[kept, ]), ref[kept, ], tolerance = 1e-9)
  expect_true(all(kept == apply(idx, 2, function(i) length(unique(i)) > 4)))
})

test_that("strata keep rare categories in every resample", {
  set.seed(5)
  n <- 40
  d <- data.frame(y = rnorm(n), x = rnorm(n), rare = c(1, rep(0, n - 1)))
  plain <- suppressWarnings(stdreg_boot(d, R = 400, seed = 1, progress = FALSE))
  within <- stdreg_boot(d, R = 400, seed = 1, strata = d$rare,
                        progress = FALSE)
  expect_gt(plain$failed, 100)
  expect_identical(within$failed, 0L)
  expect_output(print(within), "stratified by strata \\(2 strata\\)")
  # The same replicates whatever the workers: see test-stdreg_boot.R.
  # BCa takes its acceleration from the jackknife within the strata.
  expect_true(all(is.finite(confint(within, "rsq", type = "bca"))))
})

test_that("strata are given per row of the data, before missing rows go", {
  d <- strata_data()
  d$x[5] <- NA
  fit <- lm(y ~ x + g, d)
  by_formula <- stdreg_boot(fit, R = 50, seed = 2, strata = ~ g,
                            progress = FALSE)
  by_vector <- stdreg_boot(fit, R = 50, seed = 2, strata = d$g,
                           progress = FALSE)
  expect_identical(by_formula$t, by_vector$t)
  expect_output(without_extremes(print(by_formula)),
                "stratified by g \\(3 strata\\)")
  sub <- lm(y ~ x + g, d, subset = x > -1)
  expect_identical(
    stdreg_boot(sub, R = 50, seed = 2, strata = ~ g, progress = FALSE)$t,
    stdreg_boot(sub, R = 50, seed = 2,
                strata = d$g[!is.na(d$x) & d$x > -1 | is.na(d$x)],
                progress = FALSE)$t)
  cases <- list(
    list(quote(stdreg_boot(fit, R = 10, strata = d$g[-1])),
         "`strata` must have one value per row of the data (40, with the 1 that have missing values), not 39."),
    list(quote(stdreg_boot(fit, R = 10, strata = replace(d$g, 2, NA))),
         "`strata` has missing values in rows that are used."),
    list(quote(stdreg_boot(fit, R = 10, strata = y ~ g)),
         "`strata` must be a one-sided formula such as ~ g, not y ~ g."),
    list(quote(stdreg_boot(fit, R = 10, strata = list(1))),
         "`strata` must be NULL, a vector or a one-sided formula"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("strata of a fit come from its own data, or are refused", {
  own <- strata_data()
  # Strata within g, so that every resample keeps g's two rows of "C".
  own$h <- factor(paste0(own$g, rep(1:2, 20)))
  # A data frame of the same name where the formula was written, unrelated
  # to the one the fit was made from inside a function.
  d <- strata_data(seed = 9)
  d$g <- factor(rep(c("A", "B"), c(30, 10)))
  d$h <- factor(rep(1:2, 20))
  fit_inside <- function(form) {
    d <- own
    lm(form, data = d)
  }
  fit <- fit_inside(y ~ x + g)
  boot_t <- function(fit, strata) {
    stdreg_boot(fit, R = 40, seed = 3, strata = strata, progress = FALSE)$t
  }
  # A variable of the model is read from the fit's model frame.
  expect_identical(boot_t(fit, ~ g), boot_t(fit, own$g))
  expect_error(boot_t(fit, ~ h), paste0(
    "`strata = ~h` is read from the data of the fit `x` (`d`, found from ",
    "the environment of its formula), but they no longer give the ",
    "observations of the fit: 40 observations that differ from the 40 of ",
    "the fit in 'y', 'x', 'gB', 'gC'. Pass `strata` as a vector"), fixed = TRUE)

  # With the formula written inside the function, its data are found there.
  fit_local <- function() {
    d <- own
    lm(y ~ x + g, data = d)
  }
  expect_identical(boot_t(fit_local(), ~ h), boot_t(fit_local(), own$h))

  # The fit's data frame changed after the fit: its rows reordered, or one
  # row dropped.
  d <- own
  fit <- lm(y ~ x + g, data = d)
  expect_identical(boot_t(fit, ~ h), boot_t(fit, own$h))
  for (changed in list(own[40:1, ], own[-7, ])) {
    d <- changed
    expect_identical(boot_t(fit, ~ g), boot_t(fit, own$g))
    expect_error(boot_t(fit, ~ h), "no longer give the observations of the fit")
  }
  d <- own
  d$y[3] <- d$y[3] + 1
  expect_error(boot_t(fit, ~ h), "differ from the 40 of the fit in 'y'\\.")

  # Read again from unchanged data, they align with the rows of the fit
  # through its subset and missing values, also without a model frame.
  d <- own
  d$x[c(5, 30)] <- NA
  used <- !is.na(d$x) & d$x > -1 | is.na(d$x)
  for (model in c(TRUE, FALSE)) {
    sub <- lm(y ~ x, data = d, subset = x > -1, na.action = na.exclude,
              model = model)
    expect_identical(boot_t(sub, ~ h), boot_t(sub, d$h[used]), info = model)
    expect_identical(boot_t(sub, ~ g), boot_t(sub, d$g[used]), info = model)
  }
  # A row added since the fit, which the fit's na.action would drop, is
  # other data all the same.
  d <- own
  fit <- lm(y ~ x, data = d)
  d <- rbind(own, data.frame(y = 1, x = NA, g = "A", h = "A1"))
  expect_error(boot_t(fit, ~ h), paste0(
    "no longer give the observations of the fit: other rows with missing ",
    "values"))
})

test_that("strata that cannot resample and strata not found are refused", {
  d <- strata_data()
  fit <- lm(y ~ x + g, d)
  id <- seq_len(40)
  cases <- list(
    list(quote(stdreg_boot(fit, R = 10, strata = id)),
         "every stratum of `strata` has one row (40 strata for 40 rows)"),
    list(quote(stdreg_boot(d[1:2], R = 10, strata = ~ id)),
         "every stratum of `strata` has one row"),
    list(quote(stdreg_boot(fit, R = 10, strata = ~ nosuch)), paste0(
      "`strata` cannot be read from the data `x` was fitted from and the ",
      "environment of its formula: object 'nosuch' not found.")),
    list(quote(stdreg_boot(fit, R = 10, strata = ~ g:nosuch)),
         "`strata` cannot be read from the data `x` was fitted from and the environment of its formula: object 'nosuch' not found."),
    list(quote(stdreg_boot(d[1:2], R = 10, strata = ~ nosuch)), paste0(
      "`strata` cannot be read from the columns of `x` and the environment ",
      "of the `strata` formula: object 'nosuch' not found.")),
    list(quote(stdreg_boot(y ~ x, d, R = 10, strata = ~ nosuch)), paste0(
      "`strata` cannot be read from `data` and the environment of the ",
      "formula `x`: object 'nosuch' not found.")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 info = deparse(case[[1]]))
  }
  # A variable taken from a data frame by `$` is found as model.frame()
  # finds it.
  expect_identical(stdreg_boot(fit, R = 10, seed = 1, strata = ~ d$g,
                               progress = FALSE)$t,
                   stdreg_boot(fit, R = 10, seed = 1, strata = d$g,
                               progress = FALSE)$t)
  # A stratum of one row among larger ones is resampled as boot() does.
  one <- c(1, rep(2:3, length.out = 39))
  expect_identical(stdreg_boot(d[1:2], R = 10, seed = 1, strata = one,
                               progress = FALSE)$strata$sizes[["1"]], 1L)
})

# The standardized slopes of rows i of d (response first), by lm() on the
# rows scaled afresh: kovrin's leave-one-out values, computed without it.
refit_slopes <- function(d, i) {
  x <- scale(as.matrix(d[i, ]))
  unname(coef(lm(x[, 1] ~ x[, -1]))[-1])
}

test_that("stratified BCa takes its acceleration from the jackknife within the strata", {
  cars <- mtcars[c("mpg", "hp", "wt", "qsec")]
  # Clusters of 2 to 4 rows, nested in 3 strata of 4, 5 and 7 clusters.
  set.seed(8)
  size <- rep(2:4, length.out = 16)
  g <- rep(seq_along(size), size)
  h <- rep(rep(1:3, c(4, 5, 7)), size)
  nested <- data.frame(y = rnorm(length(g)), x1 = rnorm(length(g)),
                       x2 = rexp(length(g)))
  nested$y <- nested$y + 0.5 * nested$x1 + rnorm(16)[g]
  cases <- list(
    # Strata of 19 and 13 cars, weighted by their sizes.
    list(label = "rows, am", data = cars, strata = mtcars$am,
         b = stdreg_boot(mpg ~ hp + wt + qsec, mtcars, R = 1999, seed = 1,
                         strata = ~ am, progress = FALSE),
         units = as.list(seq_len(32)), unit_strata = mtcars$am),
    # Strata of one size: the weights cancel, and this is boot.ci()'s sum.
    list(label = "rows, equal strata", data = cars, strata = rep(1:2, 16),
         b = stdreg_boot(mpg ~ hp + wt + qsec, mtcars, R = 999, seed = 2,
                         strata = rep(1:2, 16), progress = FALSE),
         units = as.list(seq_len(32)), unit_strata = rep(1:2, 16),
         equal = TRUE),
    list(label = "clusters within strata", data = nested,
         b = suppressWarnings(stdreg_boot(
           y ~ x1 + x2, nested, R = 999, seed = 3, cluster = ~ g,
           strata = ~ h, progress = FALSE)),
         units = split(seq_along(g), g), unit_strata = h[!duplicated(g)]))
  for (case in cases) {
    b <- case$b
    slopes <- grep("^betastar:", names(b$t0), value = TRUE)
    # boot's influence values of the units (rows or clusters), one stratum
    # each.
    units <- data.frame(unit = seq_along(case$units))
    stat <- function(u, i) {
      refit_slopes(case$data, unlist(case$units[u$unit[i]]))
    }
    for (k in seq_along(slopes)) {
      L <- boot::empinf(data = units, statistic = stat, stype = "i",
                        type = "jack", strata = case$unit_strata, index = k)
      a <- if (isTRUE(case$equal)) {
        L <- L - ave(L, case$unit_strata)
        sum(L^3) / (6 * sum(L^2)^1.5)
      } else {
        stratified_acceleration(L, case$unit_strata)
      }
      # The jackknife of the whole sample, which the strata replace.
      L1 <- boot::empinf(data = units, statistic = stat, stype = "i",
                         type = "jack", index = k)
      L1 <- L1 - mean(L1)
      a_whole <- sum(L1^3) / (6 * sum(L1^2)^1.5)
      s <- slopes[k]
      t <- b$t[, s]
      got <- unname(confint(b, s, type = "bca")[1, ])
      info <- paste(case$label, s)
      expect_equal(got, bca_by_hand(t, b$t0[[s]], a), tolerance = 1e-9,
                   info = info)
      expect_gt(max(abs(got - bca_by_hand(t, b$t0[[s]], a_whole))), 1e-4)
    }
  }
})

test_that("strata that allow fewer than 10 distinct resamples are refused", {
  set.seed(4)
  d <- data.frame(y = rnorm(60), x = rnorm(60))
  # The distinct resamples of a stratum of k rows, by listing every draw:
  # each multiset of its rows once.
  multisets <- function(k) {
    draws <- as.matrix(expand.grid(rep(list(seq_len(k)), k)))
    nrow(unique(t(apply(draws, 1L, sort))))
  }
  cases <- list(
    list(strata = c(1, 1, 2:59), distinct = multisets(2)),
    list(strata = c(1, 1, 2, 2, 3:58), distinct = multisets(2)^2))
  for (case in cases) {
    expect_error(stdreg_boot(d, R = 100, seed = 1, strata = case$strata,
                             progress = FALSE),
                 sprintf("give only %d distinct resamples", case$distinct),
                 info = case$distinct)
  }
  # One stratum of 3 rows allows 10, the least that 3 clusters allow.
  expect_identical(multisets(3), 10L)
  expect_warning(stdreg_boot(d, R = 20, seed = 1, strata = c(1, 1, 1, 2:58),
                             progress = FALSE), "57 of the 58 strata")
})

test_that("strata that are mostly single rows warn, and resample as boot() does", {
  set.seed(4)
  d <- data.frame(y = rnorm(60), x = rnorm(60))
  cases <- list(
    list(strata = c(rep(1, 20), 2:41), warns = TRUE,
         says = "40 of the 41 strata of `strata` hold a single row"),
    list(strata = c(rep(1:2, each = 29), 3, 4), warns = FALSE),
    list(strata = rep(1:30, each = 2), warns = FALSE))
  for (case in cases) {
    w <- collect_warnings(b <- stdreg_boot(d, R = 200, seed = 3,
                                           strata = case$strata,
                                           progress = FALSE))$warnings
    lone <- grepl("hold a single row", w)
    expect_identical(any(lone), case$warns, info = length(unique(case$strata)))
    if (case$warns) expect_match(w[lone], case$says, fixed = TRUE)
    # boot() draws the same strata alike: the same spread of replicates
    # up to Monte Carlo error (rows in strata of one are fixed in both).
    # With one predictor the standardized slope is the correlation.
    ref <- boot::boot(d, function(x, i) stats::cor(x$x[i], x$y[i]),
                      R = 2000, strata = case$strata)
    expect_lt(abs(b$se[["betastar:x"]] / sd(ref$t) - 1), 0.25,
              label = length(unique(case$strata)))
  }
})
