test_that("statistics do not depend on the scale or location of a variable", {
  set.seed(1)
  n <- 200
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  d <- cbind(y = d$x1 + 0.5 * d$x2 + rnorm(n), d)
  ref <- coef(stdreg(d))
  ref_j <- stdreg_jack(d)
  scaled <- function(all, s) {
    out <- d
    cols <- if (all) names(d) else "x2"
    out[cols] <- out[cols] * s
    out
  }
  cases <- expand.grid(s = 10^c(-300, -160, -8, 8, 154, 200, 300),
                       all = c(TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    di <- scaled(cases$all[i], cases$s[i])
    info <- sprintf("scale %g, all columns: %s", cases$s[i], cases$all[i])
    expect_equal(coef(stdreg(di)), ref, tolerance = 1e-10, info = info)
    expect_equal(stdreg_jack(di)$se, ref_j$se, tolerance = 1e-10, info = info)
  }
  # A location far from the origin leaves only the rounding of the data,
  # as long as lm() keeps the predictors (at 1e9 it finds them aliased with
  # the intercept, and so does stdreg(): see test-validity.R).
  far <- d + 1e5
  far$y <- d$y + 1e9
  expect_equal(coef(stdreg(far)), ref, tolerance = 1e-6)
  # The bootstrap resamples the same rows whatever the units.
  b <- stdreg_boot(d, R = 50, seed = 4, progress = FALSE)
  b_big <- stdreg_boot(scaled(FALSE, 1e12), R = 50, seed = 4, progress = FALSE)
  expect_equal(b_big$t, b$t, tolerance = 1e-10)
})

test_that("a rate beside an amount in dollars gives the fit of lm()", {
  set.seed(8)
  n <- 120
  rate <- rnorm(n, 0.05, 0.011)
  gdp <- rnorm(n, 2e13, 1.2e12)
  y <- 3 * rate / 0.011 + 2 * gdp / 1.2e12 + rnorm(n)
  fit <- lm(y ~ rate + gdp)
  est <- coef(stdreg(fit))
  expect_equal(unname(est[c("betastar:rate", "betastar:gdp", "rsq")]),
               lm_reference(cbind(y, rate, gdp))[c(1, 2, 3)],
               tolerance = 1e-10)
})

test_that("a constant column is refused as constant, however small or large", {
  d <- data.frame(y = c(1, 3, 2, 5, 4), x = c(2, 1, 4, 3, 5) * 1e-300,
                  z = rep(7e300, 5))
  expect_error(stdreg(d), "'z' has zero variance")
  d$z <- c(3, 1, 2, 2, 1) * 1e300
  expect_equal(coef(stdreg(d)), coef(stdreg(data.frame(
    y = d$y, x = c(2, 1, 4, 3, 5), z = c(3, 1, 2, 2, 1)))), tolerance = 1e-10)
})
