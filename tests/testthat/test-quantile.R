test_that("quantiles match the worked example and type 7", {
  expect_identical(native("Quantile", c(4, 1, 3, 2), c(0, 0.5, 1, 0.25)),
                   c(1, 2.5, 4, 1.75))
  set.seed(6)
  for (n in c(1, 2, 3, 10, 999)) {
    x <- stats::rexp(n)
    p <- c(stats::runif(20), 0, 1, 0.025, 0.975)
    expect_equal(native("Quantile", x, p),
                 unname(stats::quantile(x, p, type = 7)), tolerance = 1e-14)
  }
  expect_identical(native("Quantile", 5, c(0, 0.3, 1)), c(5, 5, 5))
  # A matrix is read as its elements.
  expect_identical(native("Quantile", matrix(c(4, 1, 3, 2), 2), matrix(0.5)), 2.5)
})

test_that("equal neighbours and infinities give exact values", {
  x <- c(0.1, 0.1, 0.1, 0.7)
  expect_identical(native("Quantile", x, 0.37), 0.1)
  expect_true(is.nan(native("Quantile", c(-Inf, Inf), 0.5)))
  expect_identical(native("Quantile", c(1, Inf), 0.5), Inf)
})

test_that("empty inputs and bad probabilities", {
  expect_identical(native("Quantile", numeric(0), c(0.5, 2, NaN)),
                   rep(NA_real_, 3))
  expect_identical(native("Quantile", c(3, 1), numeric(0)), numeric(0))
  for (p in list(c(0.5, -0.5), c(1.5, 0.5), c(0.2, NaN), c(NA, 0.2))) {
    expect_native_error(native("Quantile", c(3, 1, 2), p), "Rcpp::exception",
                        "probabilities must be in [0, 1].")
  }
  expect_identical(native("Quantile", c(3, 1, 2), c(-0, 1)), c(1, 3))
})

test_that("missing data sort last and do not depend on their place", {
  p <- c(0, 0.25, 0.5, 0.75, 1)
  x <- c(5, 3, NaN, 1, 4, NA, 2)
  ref <- native("Quantile", x, p)
  for (perm in list(7:1, c(3, 6, 1, 2, 4, 5, 7), c(1, 2, 4, 5, 7, 3, 6))) {
    expect_identical(native("Quantile", x[perm], p), ref)
  }
  # The sorted values are 1..5 then the two missing ones.
  expect_identical(ref[1:3], unname(stats::quantile(c(1:5, 99, 99), p[1:3])))
  expect_true(all(is.nan(ref[4:5])))
  expect_true(all(is.nan(native("Quantile", c(NaN, NaN), c(0, 1)))))
  x0 <- x + 0
  native("Quantile", x, p)
  expect_identical(x, x0)
})
