test_that("jackknife replicates, standard errors and bias", {
  d <- small_data(30, 21)
  j <- stdreg_jack(d)
  expect_s3_class(j, "stdreg_jack")
  ref <- t(vapply(seq_len(30), function(i) lm_reference(as.matrix(d[-i, ])),
                  numeric(11)))
  expect_equal(unname(j$t), ref, tolerance = 1e-9)
  m <- colMeans(ref)
  expect_equal(unname(j$se), sqrt(29 / 30 * colSums(sweep(ref, 2, m)^2)),
               tolerance = 1e-9)
  expect_equal(unname(j$bias), 29 * (m - lm_reference(as.matrix(d))),
               tolerance = 1e-9)
  expect_equal(unname(diag(vcov(j))), unname(j$se^2))
  ci <- confint(j, "rsq", level = 0.9)
  expect_identical(dimnames(ci), list("rsq", c("5 %", "95 %")))
  centre <- coef(j)[["rsq"]] - j$bias[["rsq"]]
  expect_equal(unname(ci[1, ]), centre + c(-1, 1) * qnorm(0.95) * j$se[["rsq"]])
  expect_s3_class(summary(j), "summary.stdreg_jack")
  expect_output(print(j), "Jackknife of standardized regression statistics")
})

test_that("jackknife replicates without statistics are left out", {
  d <- small_data(20, 22)
  d$x3 <- c(1, rep(0, 19))  # leaving out row 1 makes x3 constant
  expect_warning(j <- stdreg_jack(d), "1 of 20 jackknife replicates")
  expect_identical(j$failed, 1L)
  expect_true(all(is.finite(j$se)))
})

test_that("the jackknife needs more observations than predictors + 2", {
  set.seed(1)
  d <- data.frame(y = rnorm(4), x1 = rnorm(4), x2 = rnorm(4))
  expect_error(stdreg_jack(d), paste0(
    "the jackknife needs at least 5 observations for 2 predictors ",
    "\\(predictors \\+ 3\\), not 4: every leave-one-out sample would be ",
    "fitted exactly"))
  # Every leave-one-out fit is indeed exact there.
  expect_true(all(vapply(1:4, function(i) {
    summary(lm(y ~ ., d[-i, ]))$r.squared
  }, 0) > 1 - 1e-12))
  set.seed(1)
  d5 <- data.frame(y = rnorm(5), x1 = rnorm(5), x2 = rnorm(5))
  j <- stdreg_jack(d5)
  expect_identical(nobs(j), 5L)
  # Five replicates give no standard error worth printing, and so no
  # normal limits, and no word about them.
  expect_silent(
    out <- capture.output(print(j)))
  expect_true(any(grepl(
    "too few replicates \\(5 with statistics, fewer than 10\\)", out)))
  expect_true(all(is.na(summary(j)$coefficients[, c("2.5 %", "97.5 %")])))
})

test_that("a row that makes up nearly all of a variance is left out exactly", {
  # Leaving out such a row, the downdate of the covariance would keep few
  # digits of what the other rows vary by; each replicate must match lm()
  # refitted without its row. The bad row is row 7 in each case.
  set.seed(23)
  n <- 30
  base <- cbind(y = rnorm(n), x1 = rnorm(n), x2 = sample(1:7, n, TRUE))
  cases <- list(
    outlier = function(X) { X[7, "x1"] <- 1e6; X },
    code = function(X) { X[7, "x2"] <- 99999999; X },
    response = function(X) { X[7, "y"] <- -1e7; X },
    two = function(X) { X[7, "x1"] <- 1e6; X[12, "y"] <- 3e6; X })
  for (name in names(cases)) {
    X <- cases[[name]](base)
    j <- stdreg_jack(X)
    ref <- t(vapply(seq_len(n), function(i) raw_reference(X[-i, ]),
                    numeric(8)))
    expect_lt(max(abs(unname(j$t) - ref)), 1e-10, label = name)
    expect_identical(j$failed, 0L, label = name)
  }

  # The standard error of a slope then comes out as from refitting.
  set.seed(24)
  n <- 50
  X <- cbind(y = rnorm(n), x1 = c(rnorm(n - 1), 1e8), x2 = rnorm(n))
  j <- stdreg_jack(X)
  ref <- t(vapply(seq_len(n), function(i) raw_reference(X[-i, ]),
                  numeric(8)))
  se <- sqrt((n - 1) / n * colSums(sweep(ref, 2, colMeans(ref))^2))
  expect_equal(unname(j$se), se, tolerance = 1e-8)
})
