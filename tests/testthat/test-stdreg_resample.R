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
  expect_identical(capture.output(print(b)), capture.output(print(summary(b))))
})

