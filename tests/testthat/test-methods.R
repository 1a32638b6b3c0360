boot_fit <- function() {
  stdreg_boot(small_data(), R = 300, seed = 2, progress = FALSE)
}

test_that("confint follows stats' conventions", {
  b <- boot_fit()
  ci <- confint(b)
  expect_identical(dimnames(ci), list(names(coef(b)), c("2.5 %", "97.5 %")))
  expect_true(all(ci[, 1] <= ci[, 2]))
  expect_identical(colnames(confint(b, level = 0.9)), c("5 %", "95 %"))
  expect_warning(ci <- confint(b, level = 0.999), "extreme order statistic")
  expect_identical(colnames(ci), c("0.05 %", "99.95 %"))
  expect_identical(rownames(confint(b, "spcor")), paste0("spcor:", c("x1", "x2", "x3")))
  expect_identical(rownames(confint(b, c("rsq", "betastar:x2"))),
                   c("rsq", "betastar:x2"))
  expect_identical(confint(b, 7:8), confint(b, c("spcor:x3", "pcorsq:x1")))
  # Repeats select a parameter once, by position as by name.
  expect_identical(confint(b, c(4, 4)), confint(b, "rsq"))
  expect_identical(confint(b, c("rsq", "rsq")), confint(b, "rsq"))
  for (type in c("pc", "bc", "bca", "norm", "basic")) {
    ci <- confint(b, type = type)
    expect_true(all(is.finite(ci)), info = type)
    expect_true(all(ci[, 1] < coef(b) + 1 & ci[, 2] > coef(b) - 1), info = type)
  }
})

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
  expect_true(any(grepl("^Response: y, 3 predictors; n = 40", out)))
  expect_true(any(grepl("^betastar:x1 ", out)))
  expect_identical(capture.output(print(b)), capture.output(print(summary(b))))
})

test_that("plot draws one panel per parameter", {
  b <- boot_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(b, "betastar", type = "bca"), b)
  expect_silent(plot(b))
})
