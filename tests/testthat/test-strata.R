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
  ref <- t(apply(idx, 2, function(i) lm_reference(cbind(d$y, mm[, -1])[i, ])))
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
  # The same replicates whatever the workers.
  expect_identical(stdreg_boot(d, R = 400, seed = 1, strata = d$rare,
                               ncpus = 2, progress = FALSE)$t, within$t)
  # BCa takes its acceleration from the ordinary jackknife.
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
  expect_output(print(by_formula), "stratified by g \\(3 strata\\)")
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
