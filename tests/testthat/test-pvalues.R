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
  tb <- tidy(b, conf.method = "pc")
  # Every replicate of the slope of x1 is positive: 0 is excluded at any
  # level the 300 replicates resolve, and the p-value is that floor,
  # 2 / (R + 1), an upper bound.
  expect_true(all(b$t[, "betastar:x1"] > 0))
  expect_identical(tb$p.value[tb$term == "betastar:x1"], 2 / 301)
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

test_that("no p-value is below what the kept replicates resolve", {
  set.seed(8)
  d <- data.frame(y = rnorm(60), x1 = rnorm(60), x2 = rnorm(60))
  d$y <- d$y + 3 * d$x1
  b <- stdreg_boot(d, R = 300, seed = 1, progress = FALSE)
  # 20 replicates without statistics leave 280: the floor is 2 / 281.
  bf <- b
  bf$t[1:20, ] <- NaN
  cases <- list(list(x = b, m = 300), list(x = bf, m = 280))
  for (case in cases) for (ty in c("pc", "basic", "norm", "bc", "bca")) {
    info <- paste(case$m, ty)
    tb <- suppressWarnings(tidy(case$x, conf.method = ty))
    ok <- !is.na(tb$p.value)
    expect_true(all(tb$p.value[ok] >= 2 / (case$m + 1)), info = info)
    # Every replicate of the slope of x1 lies above 0.
    expect_gte(tb$p.value[tb$term == "betastar:x1"], 2 / (case$m + 1))
    if (ty %in% c("pc", "basic", "norm")) {
      expect_identical(tb$p.value[tb$term == "betastar:x1"], 2 / (case$m + 1),
                       info = info)
    }
  }
  # BC moves the lower limit of that slope beyond the smallest replicate at
  # a larger 1 - level than 2 / (R + 1): its floor is that 1 - level, where
  # the limit starts to rest on an extreme order statistic, which confint()
  # flags.
  p <- tidy(b, conf.method = "bc")$p.value[1]
  expect_gt(p, 2 / 301 * 1.1)
  extreme <- function(level) {
    w <- collect_warnings(confint(b, "betastar:x1", level, "bc"))$warnings
    any(grepl("betastar:x1 \\(lower", w) & grepl("extreme order", w))
  }
  expect_false(extreme(1 - 1.01 * p))
  expect_true(extreme(1 - 0.99 * p))
})

test_that("a p-value at its floor prints as a bound, and few replicates print none", {
  set.seed(8)
  d <- data.frame(y = rnorm(60), x1 = rnorm(60), x2 = rnorm(60))
  d$y <- d$y + 3 * d$x1
  b <- stdreg_boot(d, R = 300, seed = 1, progress = FALSE)
  out <- capture.output(print(summary(b, type = "pc")))
  # 2 / 301 = 0.006645, rounded up: a bound still. Its stars are those of
  # p < 0.0067.
  row <- grep("^betastar:x1 ", out, value = TRUE)
  expect_match(row, "< 0\\.0067 \\*\\*$")
  expect_false(any(grepl("e-16|2\\.2e", out)))
  row <- grep("^betastar:x2 ", out, value = TRUE)
  expect_match(row, sprintf(" %s *$", format.pval(
    tidy(b, conf.method = "pc")$p.value[2], 4)))
  # Without any p-value at its floor the table is printCoefmat()'s.
  m <- summary(b, "betastar:x2")$coefficients
  shown <- capture.output(print(summary(b, "betastar:x2")))
  expect_identical(
    # The table, after the blank line that ends the header.
    shown[-seq_len(which(shown == "")[2])],
    capture.output(stats::printCoefmat(m, digits = 4, has.Pvalue = TRUE,
                                       P.values = TRUE, cs.ind = 1:2,
                                       tst.ind = 3:5, dig.tst = 4,
                                       na.print = "NA")))
  # From 5 replicates no standard error, and no p-value or star either.
  b5 <- suppressWarnings(stdreg_boot(d, R = 5, seed = 1, progress = FALSE))
  s5 <- suppressWarnings(summary(b5))
  expect_true(all(is.na(s5$coefficients[, "p-value"])))
  out <- suppressWarnings(capture.output(print(b5)))
  expect_false(any(grepl("\\*|<", out)))
  expect_true(any(grepl("p-values not shown: too few replicates", out)))
})

test_that("a jackknife p-value stops at what its leave-one-out values resolve", {
  # Twelve clusters and a strong slope: the t p-value (11 df) is far below
  # 2^(1 - 12), the smallest p-value of a sign-flip test of 12 values.
  set.seed(5)
  d <- data.frame(x1 = rnorm(120), x2 = rnorm(120), g = rep(1:12, 10))
  d$y <- 2 * d$x1 + 0.1 * d$x2 + rnorm(120)
  expect_warning(j <- stdreg_jack(y ~ x1 + x2, d, cluster = ~ g),
                 "12 clusters are few")
  J <- j$t
  m <- nrow(J)
  expect_identical(m, 12L)
  se <- sqrt((m - 1) / m * colSums(sweep(J, 2, colMeans(J))^2))
  bias <- (m - 1) * (colMeans(J) - coef(j))
  student <- 2 * pt(-abs(coef(j) - bias) / se, m - 1)
  tb <- tidy(j)
  slopes <- c("betastar:x1", "betastar:x2", "spcor:x1", "spcor:x2")
  expect_lt(student[["betastar:x1"]], 2^(1 - m) / 100)
  expect_equal(tb$p.value[match(slopes, tb$term)],
               unname(pmax(student[slopes], 2^(1 - m))), tolerance = 1e-12)
  expect_identical(tb$p.value[tb$term == "betastar:x1"], 2^(1 - m))
  # Three clusters: no standard error, so no normal limits and no p-value
  # in the printed table either.
  d$g3 <- rep(1:3, 40)
  expect_warning(j3 <- stdreg_jack(y ~ x1 + x2, d, cluster = ~ g3),
                 "3 clusters are few")
  s3 <- summary(j3)
  expect_true(all(is.na(s3$coefficients[, -1])))
  out <- capture.output(print(j3))
  expect_true(any(grepl(paste0("^Std. Error, Bias, limits and p-values not ",
                               "shown: too few replicates \\(3 with"), out)))
  expect_false(any(grepl("\\*", out)))
  # The object and confint() keep them.
  expect_true(all(is.finite(confint(j3, "betastar"))))
})

test_that("no p-value is below what the distinct resamples resolve", {
  # A strong slope: every replicate lies above 0, so each p-value is at its
  # floor. The least likely resample of g clusters (or rows) drawn within a
  # group is one of them drawn g times; with strata, one such draw in every
  # stratum. Below twice its probability an interval rests on that single
  # resample, however many replicates there are.
  set.seed(12)
  d <- data.frame(x = rnorm(60), g = rep(1:6, each = 10))
  d$y <- 3 * d$x + rnorm(60)
  least <- function(sizes) {
    prod(vapply(sizes, function(g) {
      dmultinom(c(g, rep(0, g - 1)), prob = rep(1 / g, g))
    }, numeric(1)))
  }
  cases <- list(
    list(what = "3 clusters", R = 2000L, least = least(3),
         args = list(cluster = rep(1:3, each = 20))),
    list(what = "4 clusters", R = 2000L, least = least(4),
         args = list(cluster = rep(1:4, each = 15))),
    list(what = "strata of 1, 1, 1 and 3 clusters", R = 100L,
         least = least(c(1, 1, 1, 3)),
         args = list(cluster = d$g, strata = c(1, 2, 3, 4, 4, 4)[d$g])),
    list(what = "a stratum of 3 rows, the others of one", R = 500L,
         least = least(c(3, rep(1, 57))),
         args = list(strata = c(1, 1, 1, 2:58))),
    list(what = "rows", R = 300L, least = 0, args = list()))
  for (case in cases) {
    b <- suppressWarnings(do.call(stdreg_boot, c(
      list(y ~ x, d, R = case$R, seed = 1, progress = FALSE), case$args)))
    expect_true(all(b$t[, "betastar:x"] > 0), info = case$what)
    floor <- max(2 / (case$R + 1), 2 * case$least)
    for (ty in c("pc", "basic", "norm", "bc", "bca", "expanded")) {
      info <- paste(case$what, ty)
      p <- suppressWarnings(tidy(b, conf.method = ty))$p.value[1]
      expect_gte(p, floor * (1 - 1e-12))
      if (ty %in% c("pc", "basic", "norm")) expect_equal(p, floor, info = info)
    }
  }
  # Three clusters print their bound of 2/27, with the star of p < 0.1 at
  # most, where they printed p < 0.001 ***.
  b3 <- suppressWarnings(stdreg_boot(y ~ x, d, R = 2000, seed = 1,
                                     cluster = rep(1:3, each = 20),
                                     progress = FALSE))
  for (ty in c("pc", "basic", "norm")) {
    out <- capture.output(print(summary(b3, "betastar", type = ty)))
    expect_match(grep("^betastar:x ", out, value = TRUE),
                 sprintf("< %s \\.$", format(ceiling(2 / 27 * 1000) / 1000)),
                 info = ty)
  }
})
