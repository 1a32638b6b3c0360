test_that("estimates agree with lm() on standardized data", {
  d <- small_data()
  s <- stdreg(d)
  expect_s3_class(s, "stdreg")
  expect_identical(names(coef(s)),
                   c(paste0("betastar:", c("x1", "x2", "x3")), "rsq",
                     paste0("spcor:", c("x1", "x2", "x3")),
                     paste0("pcorsq:", c("x1", "x2", "x3"))))
  expect_equal(unname(coef(s)), lm_reference(as.matrix(d)), tolerance = 1e-10)
  expect_identical(coef(stdreg(as.matrix(d))), coef(s))
  expect_identical(coef(stdreg(y ~ x1 + x2 + x3, data = d)), coef(s))
  expect_identical(coef(stdreg(lm(y ~ ., data = d))), coef(s))
  expect_identical(nobs(s), 40L)
})

test_that("an lm fit enters through its model matrix", {
  d <- small_data(60, 12)
  d$g <- factor(rep(c("a", "b", "c"), 20))
  fit <- lm(y ~ x1 * x2 + g, data = d)
  s <- stdreg(fit)
  mm <- model.matrix(fit)[, -1]
  expect_identical(s$terms, colnames(mm))
  expect_equal(unname(coef(s)), lm_reference(cbind(d$y, mm)), tolerance = 1e-10)
  expect_equal(coef(s)[["rsq"]], summary(fit)$r.squared, tolerance = 1e-12)
  tab <- as.data.frame(s)
  expect_identical(names(tab), c("statistic", "term", "estimate"))
  expect_identical(tab$statistic[tab$term %in% "x1:x2"],
                   c("betastar", "spcor", "pcorsq"))
  expect_output(print(s), "R-squared")
})

test_that("rows with missing values are dropped and counted", {
  d <- small_data()
  d$x2[c(3, 9)] <- NA
  d$y[20] <- NaN
  s <- stdreg(d)
  expect_identical(s$n, 37L)
  expect_identical(s$n_dropped, 3L)
  expect_equal(coef(s), coef(stdreg(d[stats::complete.cases(d), ])))
  expect_output(print(s), "n = 37 \\(3 rows with missing values dropped\\)")
  fit <- lm(y ~ ., data = d)
  expect_identical(stdreg(fit)$n_dropped, 3L)
  expect_equal(coef(stdreg(fit)), coef(s))
})
