test_that("tidy() has broom's columns, with limits on request", {
  b <- boot_fit()
  tab <- tidy(b)
  expect_identical(names(tab), c("term", "estimate", "std.error", "bias",
                               "p.value", "conf.method"))
  expect_identical(tab$term, names(coef(b)))
  ok <- b$t[stats::complete.cases(b$t), ]
  expect_equal(tab$std.error, unname(apply(ok, 2, sd)))
  expect_equal(tab$bias, unname(colMeans(ok) - coef(b)))
  cases <- list(list(method = "perc", type = "pc", level = 0.95),
                list(method = "bca", type = "bca", level = 0.9),
                list(method = "Normal", type = "norm", level = 0.8))
  for (case in cases) {
    tab <- tidy(b, conf.int = TRUE, conf.level = case$level,
                conf.method = case$method)
    expect_identical(names(tab)[6:7], c("conf.low", "conf.high"))
    ci <- confint(b, level = case$level, type = case$type)
    expect_identical(unname(as.matrix(tab[6:7])), unname(ci), info = case$type)
  }
  expect_equal(tidy(b, conf.int = TRUE, conf.method = "pc")$conf.low,
               unname(apply(ok, 2, quantile, 0.025, type = 7)))
  j <- stdreg_jack(small_data())
  expect_identical(unname(as.matrix(tidy(j, conf.int = TRUE)[6:7])),
                   unname(confint(j)))
  expect_error(tidy(j, conf.int = TRUE, conf.method = "perc"), "Use stdreg_boot")
  expect_error(tidy(b, conf.int = TRUE, conf.level = 95),
               "`conf.level` must be .* \\(did you mean 0.95\\?\\)")
  expect_error(tidy(b, conf.int = "yes"), "`conf.int` must be TRUE or FALSE")
})

test_that("glance() describes the whole result in one row", {
  d <- small_data()
  d$x3 <- c(1, 1, rep(0, 38))
  fit <- lm(y ~ ., data = d)
  b <- suppressWarnings(stdreg_boot(fit, R = 100, seed = 3, progress = FALSE))
  j <- stdreg_jack(small_data(20, 22))
  cases <- list(
    list(x = b, method = "bootstrap", n_resamples = 100L, n_failed = b$failed,
         nobs = 40L, rsq = summary(fit)$r.squared,
         adjrsq = summary(fit)$adj.r.squared),
    list(x = j, method = "jackknife", n_resamples = 20L, n_failed = 0L,
         nobs = 20L, rsq = summary(lm(y ~ ., small_data(20, 22)))$r.squared,
         adjrsq = summary(lm(y ~ ., small_data(20, 22)))$adj.r.squared),
    list(x = stdreg_compare(b), method = "bootstrap", n_resamples = 100L,
         n_failed = b$failed, nobs = 40L, rsq = NA_real_,
         adjrsq = NA_real_))
  expect_gt(b$failed, 0L)
  for (case in cases) {
    g <- glance(case$x)
    expect_identical(names(g), c("nobs", "r.squared", "adj.r.squared",
                                 "method", "n_resamples", "n_failed",
                                 "n_clusters"))
    expect_identical(nrow(g), 1L)
    expect_identical(g$nobs, case$nobs)
    expect_equal(g$r.squared, case$rsq, tolerance = 1e-12)
    expect_equal(g$adj.r.squared, case$adjrsq, tolerance = 1e-12)
    expect_identical(g$method, case$method)
    expect_identical(g$n_resamples, case$n_resamples)
    expect_identical(g$n_failed, case$n_failed)
  }
})

test_that("plain estimates have a tidy() and a glance() too", {
  d <- small_data()
  s <- stdreg(d)
  expect_identical(tidy(s), data.frame(term = names(coef(s)),
                                       estimate = unname(coef(s))))
  fit <- lm(y ~ ., data = d)
  expect_equal(glance(s), data.frame(
    nobs = 40L, r.squared = summary(fit)$r.squared,
    adj.r.squared = summary(fit)$adj.r.squared))
})

test_that("broom's generics reach kovrin's methods, with broom's column names", {
  skip_if_not_installed("broom")
  b <- boot_fit()
  # Without the registered methods broom's generics would fall back to
  # their defaults, which know nothing of these results.
  tb <- broom::tidy(b, conf.int = TRUE, conf.method = "bca")
  expect_identical(tb$term, names(coef(b)))
  expect_equal(tb$estimate, unname(coef(b)))
  expect_equal(tb$conf.low,
               unname(confint(b, type = "bca")[, 1]))
  # The columns broom's own tidier of lm() names are named so here too
  # (a bootstrap has no test statistic).
  ref <- names(broom::tidy(stats::lm(mpg ~ wt, datasets::mtcars),
                           conf.int = TRUE))
  expect_identical(intersect(ref, names(tb)), setdiff(ref, "statistic"))
  g <- broom::glance(b)
  expect_identical(g$n_resamples, 300L)
  expect_true(all(c("nobs", "r.squared", "adj.r.squared") %in%
                    intersect(names(broom::glance(stats::lm(mpg ~ wt,
                                                           datasets::mtcars))),
                              names(g))))
  expect_identical(names(broom::tidy(stdreg(small_data()))),
                   c("term", "estimate"))
})

test_that("tidy() and glance() refuse what they do not use, naming broom's argument", {
  b <- boot_fit()
  s <- stdreg(small_data())
  cases <- list(
    # The first used to give percentile limits without a word.
    list(quote(tidy(b, conf.int = TRUE, conf.type = "bca")),
         "^unused argument: 'conf.type' \\(did you mean `conf.method`\\?\\)\\.$"),
    list(quote(tidy(b, conf.int = TRUE, type = "bca")),
         "'type' \\(did you mean `conf.method`\\?\\)"),
    list(quote(tidy(b, conf.int = TRUE, method = "bca")),
         "'method' \\(did you mean `conf.method`\\?\\)"),
    list(quote(tidy(b, conf.int = TRUE, level = 0.9)),
         "'level' \\(did you mean `conf.level`\\?\\)"),
    list(quote(tidy(b, FALSE, 0.95, "pc", "rsq")), "^unused argument: '\\(unnamed\\)'\\.$"),
    list(quote(glance(b, conf.int = TRUE)), "^unused argument: 'conf.int'\\.$"),
    list(quote(tidy(s, conf.int = TRUE)), paste0(
      "^unused argument: 'conf.int'; stdreg\\(\\) gives point estimates only; ",
      "intervals need stdreg_boot\\(\\) or stdreg_jack\\(\\)\\.$")),
    list(quote(glance(s, foo = 1)), "^unused argument: 'foo'\\.$"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
