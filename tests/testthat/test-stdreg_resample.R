test_that("summary, as.data.frame, vcov and print agree", {
  b <- boot_fit()
  s <- summary(b, type = "bca", level = 0.9)
  expect_s3_class(s, "summary.stdreg_boot")
  expect_identical(colnames(s$coefficients),
                   c("Estimate", "Std. Error", "Bias", "5 %", "95 %"))
  expect_equal(unname(s$coefficients[, 4:5]),
               unname(confint(b, type = "bca", level = 0.9)))
  tab <- as.data.frame(b, type = "basic")
  expect_identical(names(tab), c("statistic", "term", "estimate", "se", "bias",
                                 "lower", "upper", "type", "level"))
  expect_identical(nrow(tab), 10L)
  expect_identical(tab$statistic, rep(c("betastar", "rsq", "spcor", "pcorsq"),
                                      c(3, 1, 3, 3)))
  expect_true(is.na(tab$term[4]))
  expect_equal(tab$se, unname(sqrt(diag(vcov(b)))))
  expect_equal(tab$bias, unname(colMeans(b$t) - coef(b)))
  expect_identical(unique(tab$type), "basic")
  expect_identical(dim(vcov(b)), c(10L, 10L))
  expect_identical(nobs(b), 40L)
  out <- capture.output(print(b))
  expect_true(any(grepl("^Intervals: 95% percentile", out)))
  expect_true(any(grepl("^Response: y \\(first column\\), 3 predictors; n = 40", out)))
  expect_true(any(grepl("^betastar:x1 ", out)))
  # The table shows summary()'s numbers, rounded for the console.
  rows <- strsplit(grep("^(betastar|rsq|spcor|pcorsq)", out, value = TRUE), " +")
  expect_identical(vapply(rows, `[`, "", 1L), rownames(summary(b)$coefficients))
  shown <- t(vapply(rows, function(r) as.numeric(r[-1L]), numeric(5)))
  expect_lt(max(abs(shown - unname(summary(b)$coefficients))), 1e-4)
})


test_that("one constructor gives both results the same fields", {
  b <- boot_fit()
  j <- stdreg_jack(small_data())
  shared <- c("t0", "t", "se", "bias", "n", "n_dropped", "failed", "response",
              "terms", "source", "call", "method")
  expect_identical(names(b), c(shared, "R", "seed", "data", "spec", "strata"))
  expect_identical(names(j), shared)
  expect_identical(class(b), c("stdreg_boot", "stdreg_resample"))
  expect_identical(class(j), c("stdreg_jack", "stdreg_resample"))
  expect_identical(c(b$method, j$method), c("bootstrap", "jackknife"))
})

test_that("a replicate with an infinite value counts as failed", {
  t <- rbind(c(a = 1, b = 2), c(3, 5), c(Inf, 1), c(NaN, NaN), c(2, 9),
             c(0, -Inf))
  colnames(t) <- c("a", "b")
  about <- list(n = 10L, n_dropped = 0L, response = "y", terms = c("a", "b"),
                source = "matrix")
  cases <- list(
    list(method = "bootstrap", se = apply(t[c(1, 2, 5), ], 2, sd),
         vcov = cov(t[c(1, 2, 5), ])),
    list(method = "jackknife",
         se = sqrt(2 / 3 * colSums(sweep(t[c(1, 2, 5), ], 2,
                                         colMeans(t[c(1, 2, 5), ]))^2)),
         vcov = 2 / 3 * crossprod(sweep(t[c(1, 2, 5), ], 2,
                                        colMeans(t[c(1, 2, 5), ])))))
  for (case in cases) {
    r <- kovrin:::new_stdreg_resample(c(a = 2, b = 5), t, case$method, about,
                                      quote(f()), subclass = "stdreg_boot")
    expect_identical(r$failed, 3L, info = case$method)
    expect_equal(r$se, case$se, info = case$method)
    expect_equal(vcov(r), case$vcov, info = case$method)
  }
})
