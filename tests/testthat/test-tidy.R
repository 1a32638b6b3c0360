test_that("tidy() has broom's columns, with limits on request", {
  b <- boot_fit()
  tab <- tidy(b)
  expect_identical(names(tab), c("term", "statistic", "estimate", "std.error",
                                 "bias", "p.value", "conf.method",
                                 "standardize"))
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
    expect_identical(names(tab)[7:8], c("conf.low", "conf.high"))
    ci <- confint(b, level = case$level, type = case$type)
    expect_identical(unname(as.matrix(tab[7:8])), unname(ci), info = case$type)
  }
  expect_equal(tidy(b, conf.int = TRUE, conf.method = "pc")$conf.low,
               unname(apply(ok, 2, quantile, 0.025, type = 7)))
  j <- stdreg_jack(small_data())
  expect_identical(unname(as.matrix(tidy(j, conf.int = TRUE)[7:8])),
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
                                 "n_clusters", "standardize"))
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
  expect_identical(tidy(s), data.frame(
    term = names(coef(s)), statistic = sub(":.*", "", names(coef(s))),
    estimate = unname(coef(s)), standardize = "columns"))
  fit <- lm(y ~ ., data = d)
  expect_equal(glance(s), data.frame(
    nobs = 40L, r.squared = summary(fit)$r.squared,
    adj.r.squared = summary(fit)$adj.r.squared, standardize = "columns"))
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
  # The columns broom's own tidier of lm() names are named so here too.
  ref <- names(broom::tidy(stats::lm(mpg ~ wt, datasets::mtcars),
                           conf.int = TRUE))
  expect_identical(intersect(ref, names(tb)), ref)
  g <- broom::glance(b)
  expect_identical(g$n_resamples, 300L)
  expect_true(all(c("nobs", "r.squared", "adj.r.squared") %in%
                    intersect(names(broom::glance(stats::lm(mpg ~ wt,
                                                           datasets::mtcars))),
                              names(g))))
  expect_identical(names(broom::tidy(stdreg(small_data()))),
                   c("term", "statistic", "estimate", "standardize"))
})

test_that("tidy() and glance() ignore what they do not use, warning for a slip", {
  b <- boot_fit()
  s <- stdreg(small_data())
  j <- stdreg_jack(small_data())
  sets <- lapply(1:2, function(i) {
    d <- small_data()
    d$x3 <- d$x3 + i / 10
    d
  })
  mi <- stdreg_jack(y ~ x1 + x2 + x3, data = sets)
  slip <- function(arg, meant) {
    sprintf("^tidy\\(\\) ignores `%s` \\(did you mean `%s`\\?\\)\\.$", arg,
            meant)
  }
  # Each call gives the value of the call without the arguments it ignores;
  # `warn` is the warning expected, NA for none.
  cases <- list(
    # What modelsummary passes to every tidier.
    list(quote(tidy(b, conf.int = TRUE, conf.level = 0.9, vcov = NULL,
                    coef_rename = FALSE)),
         quote(tidy(b, conf.int = TRUE, conf.level = 0.9)), NA),
    list(quote(glance(b, gof_map = NULL, conf.method = "bca", conf.int = TRUE)),
         quote(glance(b)), NA),
    list(quote(tidy(j, conf.int = TRUE, exponentiate = FALSE)),
         quote(tidy(j, conf.int = TRUE)), NA),
    list(quote(tidy(s, conf.int = TRUE, conf.level = 0.9)), quote(tidy(s)), NA),
    list(quote(glance(s, foo = 1)), quote(glance(s)), NA),
    list(quote(glance(mi, conf.int = TRUE, gof_map = NULL)), quote(glance(mi)),
         NA),
    # Slips, by spelling and by the names of other functions.
    list(quote(tidy(b, conf.int = TRUE, conf.lvl = 0.9)),
         quote(tidy(b, conf.int = TRUE)), slip("conf.lvl", "conf.level")),
    list(quote(tidy(b, conf.int = TRUE, conf.levle = 0.9)),
         quote(tidy(b, conf.int = TRUE)), slip("conf.levle", "conf.level")),
    list(quote(tidy(b, conf.int = TRUE, conf_method = "bca")),
         quote(tidy(b, conf.int = TRUE)), slip("conf_method", "conf.method")),
    list(quote(tidy(b, conf.int = TRUE, conf.methd = "bca")),
         quote(tidy(b, conf.int = TRUE)), slip("conf.methd", "conf.method")),
    list(quote(tidy(b, conf.int = TRUE, type = "bca")),
         quote(tidy(b, conf.int = TRUE)), slip("type", "conf.method")),
    list(quote(tidy(b, conf.int = TRUE, level = 0.9)),
         quote(tidy(b, conf.int = TRUE)), slip("level", "conf.level")),
    list(quote(tidy(b, conf.int = TRUE, alpha = 0.1)),
         quote(tidy(b, conf.int = TRUE)),
         slip("alpha", "conf.level = 1 - alpha")),
    list(quote(tidy(mi, conf.int = TRUE, conf.lvl = 0.9)),
         quote(tidy(mi, conf.int = TRUE)), slip("conf.lvl", "conf.level")),
    list(quote(tidy(b, FALSE, 0.95, "pc", "rsq")),
         quote(tidy(b, conf.method = "pc")),
         "^tidy\\(\\) ignores an argument given by position"),
    # A pooled result has one interval: another type is not given.
    list(quote(tidy(mi, conf.int = TRUE, conf.method = "bca")),
         quote(tidy(mi, conf.int = TRUE)),
         "^tidy\\(\\) ignores `conf.method`: the pooled interval is Rubin's"))
  for (case in cases) {
    info <- deparse(case[[1]])
    if (is.na(case[[3]])) {
      expect_silent(got <- eval(case[[1]]))
    } else {
      expect_warning(got <- eval(case[[1]]), case[[3]], info = info)
    }
    expect_identical(got, eval(case[[2]]), info = info)
  }
  # Several slips, one warning naming each.
  expect_warning(tidy(b, conf.lvl = 0.9, conf.mthod = "bca", foo = 1),
                 "`conf.lvl` \\(did you mean `conf.level`\\?\\); `conf.mthod` ")
})

test_that("confint() and summary() still refuse a misnamed level or type", {
  b <- boot_fit()
  cases <- list(
    list(quote(confint(b, conf = 0.9)),
         "unused argument: 'conf' \\(did you mean `level`\\?\\)"),
    list(quote(confint(b, conf.level = 0.9)),
         "'conf.level' \\(did you mean `level`\\?\\)"),
    list(quote(summary(b, lvel = 0.9)), "unused argument: 'lvel'"),
    list(quote(summary(b, conf.type = "bca")),
         "'conf.type' \\(did you mean `type`\\?\\)"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("the statistic of a row is told apart from its term", {
  # In an interaction the term has a ":" of its own.
  b <- stdreg_boot(y ~ x1 * x2 + x3, small_data(), R = 30, seed = 1,
                   progress = FALSE)
  tab <- tidy(b)
  expect_identical(tab$term, names(coef(b)))
  expect_true("betastar:x1:x2" %in% tab$term)
  expected <- ifelse(tab$term %in% c("rsq", "adjrsq"), tab$term,
                     regmatches(tab$term, regexpr("^[a-z]+", tab$term)))
  expect_identical(tab$statistic, expected)
  # A row is found by the name confint() takes.
  row <- tab[tab$term == "betastar:x1:x2", ]
  expect_equal(row$estimate, coef(b)[["betastar:x1:x2"]])
  d <- stdreg_compare(b, "spcor", c("x1", "x3"))
  expect_identical(tidy(d)$statistic, "spcor")
  expect_identical(tidy(d)$term, "spcor:x1 - spcor:x3")
})

# Completed data sets that differ in x3 only: imputations without mice.
completed_sets <- function(m = 2L, n = 40) {
  lapply(seq_len(m), function(i) {
    d <- small_data(n)
    d$x3 <- d$x3 + i / 10
    d
  })
}

test_that("glance() of imputed results counts resamples, failures, clusters", {
  sets <- completed_sets(3L)
  # Two rows alone have x3 = 1: resamples without both lack statistics.
  aliased <- lapply(sets, function(d) {
    d$x3 <- c(1, 1, rep(0, nrow(d) - 2L))
    d
  })
  g <- rep(seq_len(8), each = 5)
  boot <- suppressWarnings(stdreg_boot(y ~ ., data = aliased, R = 40,
                                       seed = 2, progress = FALSE))
  jack <- suppressWarnings(stdreg_jack(y ~ ., data = sets, cluster = g))
  point <- stdreg(y ~ ., data = sets)
  incomplete <- small_data(40)
  incomplete$x2[c(4, 9, 17, 30)] <- NA
  fill <- function(d) {
    d$x2[is.na(d$x2)] <- stats::rnorm(sum(is.na(d$x2)))
    d
  }
  boot_mi <- suppressWarnings(stdreg_boot_mi(y ~ ., data = incomplete,
                                             impute = fill, R = 12,
                                             seed = 3, cluster = g))
  failed_rows <- function(r) sum(!stats::complete.cases(r$t))
  cases <- list(
    list(x = boot, m = 3L, n_resamples = 40L,
         n_failed = sum(vapply(boot$imputations, failed_rows, 0L)),
         n_clusters = NA_integer_),
    list(x = jack, m = 3L, n_resamples = 8L, n_failed = 0L, n_clusters = 8L),
    list(x = boot_mi, m = 2L, n_resamples = 12L,
         n_failed = sum(apply(is.na(boot_mi$t), c(1, 2), all)),
         n_clusters = 8L))
  expect_gt(cases[[1]]$n_failed, 0L)
  for (case in cases) {
    gl <- glance(case$x)
    info <- case$x$method
    expect_identical(gl$nobs, 40L, info = info)
    expect_identical(gl$m, case$m, info = info)
    expect_identical(gl$n_resamples, case$n_resamples, info = info)
    expect_identical(gl$n_failed, as.integer(case$n_failed), info = info)
    expect_identical(gl$n_clusters, case$n_clusters, info = info)
    expect_equal(gl$r.squared, unname(coef(case$x)["rsq"]), info = info)
  }
  # Point estimates have no resamples to count, nor limits to give.
  expect_identical(names(glance(point)),
                   c("nobs", "m", "r.squared", "adj.r.squared", "method",
                     "standardize"))
  expect_true(all(is.na(tidy(point, conf.int = TRUE)[c("conf.low",
                                                       "conf.high")])))
})

test_that("modelsummary tables show kovrin's estimates, limits and counts", {
  skip_if_not_installed("modelsummary")
  sets <- completed_sets(2L)
  mi <- stdreg_boot(y ~ ., data = sets, R = 40, seed = 3, progress = FALSE)
  gof <- data.frame(raw = c("nobs", "n_clusters", "n_resamples", "m"),
                    clean = c("Observations", "Clusters", "Resamples",
                              "Imputations"), fmt = 0)
  cases <- list(
    list(x = boot_fit(), method = "perc", resamples = "300"),
    list(x = boot_fit(), method = "bca", resamples = "300"),
    list(x = stdreg_jack(small_data()), method = "norm", resamples = "40"),
    list(x = mi, method = NULL, resamples = "40"))
  slopes <- paste0("betastar:", c("x1", "x2", "x3"))
  for (case in cases) {
    info <- paste(class(case$x)[1L], case$method)
    args <- list(list(fit = case$x), output = "data.frame", fmt = 8,
                 statistic = "conf.int", conf_level = 0.9,
                 coef_omit = "^(?!betastar:)",
                 coef_rename = function(x) sub("^betastar:", "", x),
                 gof_map = gof)
    args$conf.method <- case$method
    tab <- do.call(modelsummary::modelsummary, args)
    est <- tab[tab$part == "estimates" & tab$statistic == "estimate", ]
    expect_identical(est$term, c("x1", "x2", "x3"), info = info)
    expect_equal(as.numeric(est$fit), round(unname(coef(case$x)[slopes]), 8),
                 tolerance = 1e-12, info = info)
    ci <- tab$fit[tab$part == "estimates" & tab$statistic == "conf.int"]
    limits <- do.call(rbind, lapply(regmatches(ci, gregexpr("-?[0-9.]+", ci)),
                                    as.numeric))
    ref <- if (is.null(case$method)) confint(case$x, slopes, level = 0.9) else
      confint(case$x, slopes, level = 0.9, type = case$method)
    expect_equal(limits, round(unname(ref), 8), tolerance = 1e-12, info = info)
    fit_rows <- tab[tab$part == "gof", ]
    counts <- stats::setNames(fit_rows$fit, fit_rows$term)
    expected <- c(Observations = "40", Resamples = case$resamples,
                  if (inherits(case$x, "stdreg_mi")) c(Imputations = "2"))
    expect_identical(counts, expected, info = info)
  }
})
