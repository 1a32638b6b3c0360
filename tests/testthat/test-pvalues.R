test_that("p < 1 - level exactly when the interval of that type excludes 0", {
  b <- boot_fit()
  d <- stdreg_compare(b, "pcorsq")
  cases <- list(list(x = b, types = c("pc", "basic", "norm", "bc", "bca")),
                list(x = d, types = c("pc", "bca")),
                list(x = stdreg_jack(small_data()), types = "norm"))
  for (case in cases) for (ty in case$types) {
    tb <- suppressWarnings(tidy(case$x, conf.int = TRUE, conf.method = ty))
    ok <- !is.na(tb$p.value)
    expect_true(any(ok), info = ty)
    for (level in c(0.9, 0.95, 0.99)) {
      lim <- suppressWarnings(confint(case$x, tb$term[ok], level, ty))
      excludes <- lim[, 1] > 0 | lim[, 2] < 0
      expect_identical(unname(tb$p.value[ok] < 1 - level), unname(excludes),
                       info = paste(ty, level))
    }
    # At level 1 - p the interval reaches 0 with one of its limits.
    inside <- which(ok & tb$p.value > 0.01 & tb$p.value < 0.99)
    expect_true(length(inside) > 0L, info = ty)
    for (i in inside) {
      lim <- suppressWarnings(
        confint(case$x, tb$term[i], 1 - tb$p.value[i], ty))
      expect_lt(min(abs(lim)), 1e-12)
    }
  }
})

test_that("statistics whose null lies on the edge of their range have no p-value", {
  b <- stdreg_boot(small_data(), R = 200, seed = 4, importance = TRUE,
                   progress = FALSE)
  tb <- tidy(b)
  edge <- sub(":.*$", "", tb$term) %in% c("rsq", "adjrsq", "pcorsq",
                                           "dominance")
  expect_true(all(is.na(tb$p.value[edge])))
  expect_true(all(is.finite(tb$p.value[!edge])))
  # A difference of squared statistics can fall either side of 0.
  expect_true(all(is.finite(tidy(stdreg_compare(b, "dominance"))$p.value)))
})

test_that("p-values follow the replicates at the ends and appear in summary()", {
  set.seed(8)
  d <- data.frame(y = rnorm(60), x1 = rnorm(60), x2 = rnorm(60))
  d$y <- d$y + 3 * d$x1
  b <- stdreg_boot(d, R = 300, seed = 1, progress = FALSE)
  tb <- tidy(b)
  # Every replicate of the slope of x1 is positive: 0 is excluded at any
  # level, and the percentile p-value is 0.
  expect_true(all(b$t[, "betastar:x1"] > 0))
  expect_identical(tb$p.value[tb$term == "betastar:x1"], 0)
  # The percentile p-value is twice the smaller share of replicates beyond
  # 0, up to the interpolation between two order statistics.
  x2 <- b$t[, "betastar:x2"]
  share <- 2 * min(mean(x2 <= 0), mean(x2 >= 0))
  expect_lt(abs(tb$p.value[tb$term == "betastar:x2"] - share), 2 / 300)
  s <- suppressWarnings(summary(b, type = "bca"))
  expect_identical(colnames(s$coefficients)[6], "p-value")
  expect_equal(unname(s$coefficients[, "p-value"]),
               tidy(b, conf.method = "bca")$p.value)
  expect_output(print(s), "p-value")
})
