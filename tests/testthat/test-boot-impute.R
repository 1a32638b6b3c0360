# Bootstrap then impute: the resamples of the incomplete data, each imputed
# by a function of the test that is deterministic given R's seed, pooled by
# the analysis of variance of resamples and imputations.

incomplete_data <- function(n = 50) {
  set.seed(21)
  d <- data.frame(x1 = stats::rnorm(n), x2 = stats::rnorm(n),
                  g = rep(c("a", "b"), length.out = n),
                  site = rep(seq_len(10), each = n / 10))
  d$y <- d$x1 + 0.5 * d$x2 + d$x1 * d$x2 + stats::rnorm(n)
  d$x2[c(3, 8, 14, 20, 27, 33, 41)] <- NA
  d
}

# Stochastic regression imputation of x2 from y and x1: no interaction, so
# uncongenial with y ~ x1 * x2.
regression_impute <- function(d) {
  fit <- stats::lm(x2 ~ y + x1, data = d)
  miss <- is.na(d$x2)
  d$x2[miss] <- stats::predict(fit, d[miss, ]) +
    stats::rnorm(sum(miss), sd = stats::sigma(fit))
  d
}

# The statistics of y ~ x1 * x2 by lm() on the standardized model matrix.
lm_stats <- function(d) {
  X <- stats::model.matrix(y ~ x1 * x2, d)[, -1L]
  lm_reference(cbind(d$y, X))
}

test_that("the pooled values are the ANOVA of the completed resamples", {
  d <- incomplete_data()
  b <- stdreg_boot_mi(y ~ x1 * x2, data = d, impute = regression_impute,
                      R = 30, imputations = 3, seed = 4)
  expect_identical(dim(b$t), c(30L, 3L, length(coef(b))))
  # Completed resamples repeated from their rows and seeds, by lm().
  for (cell in list(c(1, 1), c(7, 3), c(30, 2))) {
    rows <- b$indices[[cell[1]]]
    part <- d[rows, ]
    rownames(part) <- NULL
    set.seed(b$seeds[cell[1], cell[2]])
    ref <- lm_stats(regression_impute(part))
    expect_equal(unname(b$t[cell[1], cell[2], 1:4]), ref[1:4],
                 tolerance = 1e-10, info = paste(cell, collapse = ","))
  }
  # The estimate is the full data's, imputed D times and averaged on the
  # scale of pooling, refitted by lm(); its variance is that of the mean
  # of D imputations of a resample, MSB / D of a one-way anova(), on B - 1
  # df (at most n - p - 1 = 46 here).
  scales <- list(`betastar:x1:x2` = c(1, 3),
                 rsq = c(2, 4),
                 `spcor:x1` = c(3, 6))
  to <- list(identity, function(x) atanh(sqrt(x)), atanh)
  from <- list(identity, function(z) tanh(z)^2, tanh)
  B <- 30
  D <- 3
  full <- lapply(b$seed0, function(s) {
    set.seed(s)
    lm_stats(regression_impute(d))
  })
  for (p in names(scales)) {
    f <- scales[[p]][1]
    z0 <- mean(vapply(full, function(v) to[[f]](v[scales[[p]][2]]), 0))
    Z <- to[[f]](b$t[, , p])
    fit <- stats::anova(stats::lm(as.vector(Z) ~ factor(rep(1:B, D))))
    msb <- fit[["Mean Sq"]][1]
    msw <- fit[["Mean Sq"]][2]
    tab <- b$pooled[p, ]
    expect_equal(c(tab$qbar, tab$grand_mean, tab$msb, tab$msw, tab$t, tab$df),
                 c(z0, mean(Z), msb, msw, msb / D, B - 1), tolerance = 1e-10,
                 info = p)
    expect_equal(coef(b)[[p]], from[[f]](z0), tolerance = 1e-10, info = p)
    lim <- z0 + c(-1, 1) * stats::qt(0.95, B - 1) * sqrt(msb / D)
    expect_equal(unname(confint(b, p, level = 0.9)[1, ]), from[[f]](lim),
                 info = p)
  }
  expect_output(print(b), "Bootstrap then impute: 30 resamples x 3 imputations")
  expect_identical(glance(b)[c("nobs", "m", "method")],
                   data.frame(nobs = 50L, m = 3L,
                              method = "bootstrap then impute"))
  expect_true(all(is.na(tidy(b)$fmi)))
  expect_error(confint(b, type = "bca"), "it has no other types")
})

test_that("the estimate is the full data's, free of the resampling bias", {
  # Complete data and an imputation that changes nothing: the estimates
  # are lm()'s of the data, where the mean of the resamples of R-squared
  # and of the squared partial correlations lies well above them, and the
  # standard error is the spread of the replicates of stdreg_boot() drawn
  # from the same seed.
  d <- small_data(n = 30)
  b <- stdreg_boot_mi(y ~ x1 + x2 + x3, data = d, impute = function(d) d,
                      R = 60, seed = 9)
  ref <- lm_reference(as.matrix(d))
  boot <- stdreg_boot(y ~ x1 + x2 + x3, data = d, R = 60, seed = 9)
  cases <- list(list(p = "betastar:x2", at = 2, to = identity,
                     slope = function(z) 1),
                list(p = "rsq", at = 4, to = function(x) atanh(sqrt(x)),
                     slope = function(z) 2 * tanh(z) * (1 - tanh(z)^2)),
                list(p = "pcorsq:x3", at = 11, to = function(x) atanh(sqrt(x)),
                     slope = function(z) 2 * tanh(z) * (1 - tanh(z)^2)))
  for (case in cases) {
    expect_equal(coef(b)[[case$p]], ref[case$at], tolerance = 1e-10,
                 info = case$p)
    z <- case$to(boot$t[, case$p])
    expect_equal(b$pooled[case$p, "std.error"],
                 stats::sd(z) * case$slope(case$to(ref[case$at])),
                 tolerance = 1e-8, info = case$p)
  }
  expect_gt(mean(boot$t[, "rsq"]) - ref[4], 0.02)
})

test_that("the resamples are those of stdreg_boot() with the same design", {
  d <- small_data(n = 36)
  d$g <- rep(c("a", "b", "c"), c(6, 12, 18))
  d$site <- rep(1:12, each = 3)
  designs <- list(rows = list(),
                  strata = list(strata = ~ g),
                  cluster = list(cluster = ~ site),
                  both = list(cluster = ~ site, strata = ~ g))
  for (name in names(designs)) {
    args <- c(list(y ~ x1 + x2 + x3, data = d, R = 30, seed = 5),
              designs[[name]])
    boot <- suppressWarnings(do.call(stdreg_boot, args))
    mi <- suppressWarnings(do.call(stdreg_boot_mi,
                                   c(args, impute = function(d) d)))
    expect_equal(mi$t[, 1, ], boot$t, tolerance = 1e-9, info = name)
    expect_identical(mi$t[, 1, ], mi$t[, 2, ], info = name)
  }
})

test_that("designs stdreg_boot() refuses are refused, few clusters warned", {
  d <- incomplete_data()
  d$three <- rep(1:3, length.out = nrow(d))
  run <- function(...) {
    stdreg_boot_mi(y ~ x1 + x2, data = d, impute = regression_impute,
                   R = 20, seed = 3, ...)
  }
  refused <- list(
    list(args = list(strata = seq_len(nrow(d))),
         error = "every stratum of `strata` has one row"),
    list(args = list(cluster = ~ site, strata = ~ site),
         error = "distinct resamples|every stratum of `strata` holds one"),
    list(args = list(cluster = rep(1:2, 25)), error = "at least 3 clusters"),
    list(args = list(cluster = ~ site, strata = ~ g),
         error = "must be nested in `strata`"),
    list(args = list(strata = d$g[-1]), error = "one value per row"))
  for (case in refused) {
    expect_error(do.call(run, case$args), case$error, info = case$error)
  }
  # Three clusters: df of a variance from 3 units, G - 1 = 2, whatever the
  # resamples; the p-values and limits follow qt() with them.
  got <- collect_warnings(run(cluster = ~ three))
  expect_true(any(grepl("3 clusters are few for the cluster bootstrap",
                        got$warnings)))
  tab <- got$value$pooled
  expect_true(all(tab$df == 2))
  z <- tab$qbar[1] / sqrt(tab$t[1])
  expect_equal(tab$p.value[1], 2 * stats::pt(-abs(z), 2))
})

test_that("the variance is that of a resample's mean, its df capped", {
  B <- 12
  D <- 2
  set.seed(5)
  # Resample means that vary more, and less, than the imputations within.
  cases <- list(spread = matrix(rep(stats::rnorm(B), D), B) +
                  stats::rnorm(B * D, sd = 0.3),
                flat = matrix(stats::rnorm(B * D), B) * 1e-3 +
                  rep(c(-1, 1), each = B) * 0.5)
  for (name in names(cases)) {
    Z <- cases[[name]]
    fit <- stats::anova(stats::lm(as.vector(Z) ~ factor(rep(1:B, D))))
    msb <- fit[["Mean Sq"]][1]
    msw <- fit[["Mean Sq"]][2]
    for (dfcom in c(Inf, 5)) {
      got <- kovrin:::boot_mi_anova(Z, 0.25, dfcom)
      expect_equal(got[c("qbar", "t", "df", "sigma2_between")],
                   c(qbar = 0.25, t = msb / D, df = min(B - 1, dfcom),
                     sigma2_between = max((msb - msw) / D, 0)),
                   info = paste(name, dfcom))
    }
  }
})

test_that("one seed gives the same result whatever the workers", {
  d <- incomplete_data()
  run <- function(...) {
    stdreg_boot_mi(y ~ x1 * x2, data = d, impute = regression_impute,
                   R = 12, seed = 8, ...)
  }
  ref <- run()
  expect_identical(run(ncpus = 2L)$t, ref$t)
  if (!identical(Sys.getenv("NOT_CRAN"), "")) {
    cl <- socket_cluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    expect_identical(run(cl = cl)$t, ref$t)
  }
  # The caller's random state is left alone; without a seed, one is drawn.
  set.seed(99)
  before <- .Random.seed
  run()
  expect_identical(.Random.seed, before)
  drawn <- stdreg_boot_mi(y ~ x1 * x2, data = d, impute = regression_impute,
                          R = 12)
  expect_identical(stdreg_boot_mi(y ~ x1 * x2, data = d,
                                  impute = regression_impute, R = 12,
                                  seed = drawn$seed)$t, drawn$t)
  # A list of imputations from one call per resample, seeded once.
  twice <- function(d) list(regression_impute(d), regression_impute(d))
  two <- stdreg_boot_mi(y ~ x1 * x2, data = d, impute = twice, R = 12,
                        seed = 8)
  part <- d[two$indices[[5]], ]
  rownames(part) <- NULL
  set.seed(two$seeds[5, 1])
  first <- regression_impute(part)
  second <- regression_impute(part)
  expect_equal(unname(two$t[5, , 1:4]),
               rbind(lm_stats(first)[1:4], lm_stats(second)[1:4]),
               tolerance = 1e-10)
})

test_that("strata and clusters are resampled as the other runs resample them", {
  d <- incomplete_data()
  s <- stdreg_boot_mi(y ~ x1 + x2, data = d, impute = regression_impute,
                      R = 10, seed = 2, strata = ~ g)
  for (rows in s$indices) {
    expect_identical(table(d$g[rows]), table(d$g))
  }
  c3 <- suppressWarnings(stdreg_boot_mi(y ~ x1 + x2, data = d,
                                        impute = regression_impute, R = 10,
                                        seed = 2, cluster = ~ site))
  for (rows in c3$indices) {
    # Whole clusters: every row of a drawn cluster as often as the others,
    # and as many clusters as there are.
    per_row <- tabulate(rows, nrow(d))
    by_site <- split(per_row, d$site)
    expect_true(all(vapply(by_site, function(k) all(k == k[1]), TRUE)))
    expect_identical(sum(vapply(by_site, `[`, 0L, 1L)), 10L)
  }
  w <- collect_warnings(stdreg_boot_mi(y ~ x1 + x2, data = d,
                                       impute = regression_impute, R = 10,
                                       seed = 2, cluster = ~ site))$warnings
  expect_match(w, "10 clusters are few for the cluster bootstrap")
})

test_that("bad arguments and a faulty impute are refused, naming them", {
  d <- incomplete_data()
  extra <- function(d) cbind(regression_impute(d), z = 1)
  twice_wrong <- function(d) rep(list(regression_impute(d)), 3)
  cases <- list(
    list(args = list(impute = "mice"), error = "`impute` must be a function"),
    list(args = list(impute = identity),
         error = "left missing values on the full data, in 'x2'"),
    list(args = list(impute = extra), error = "same rows and columns"),
    list(args = list(impute = twice_wrong), error = "a list of 2"),
    list(args = list(R = 5), error = "`R` must be a whole number of at least"),
    list(args = list(imputations = 1), error = "`imputations` must be"),
    list(args = list(data = as.matrix(d)), error = "`data` must be a data"),
    list(args = list(x = ~ x1), error = "`x` must be a formula with a resp"),
    list(args = list(x = y ~ x1 + w), error = "no variable 'w'"),
    list(args = list(cluster = ~ site + g), error = "one clustering variable"),
    list(args = list(strata = c(NA, d$g[-1])), error = "`strata` has missing"),
    list(args = list(impute = function(d) stop("no model")),
         error = "`impute` failed on the full data: no model"),
    list(args = list(impute = function(d) {
      d <- regression_impute(d)
      d$x2[2] <- Inf
      d
    }), error = "`impute` wrote infinite values on the full data, in 'x2'"),
    list(args = list(data = within(d, x1[4] <- -Inf)),
         error = "`data` has infinite values in 'x1'"),
    list(args = list(data = list(d, d, NULL)),
         error = "the one data frame with missing values .* stdreg_boot\\("),
    list(args = list(data = list(data.matrix(d), data.matrix(d))),
         error = "the one data frame with missing values"))
  for (case in cases) {
    args <- list(x = y ~ x1 * x2, data = d, impute = regression_impute,
                 R = 10, seed = 1)
    args[names(case$args)] <- case$args
    expect_error(do.call(stdreg_boot_mi, args), case$error, info = case$error)
  }
  # A warning of every imputation is given once, with its count.
  noisy <- function(d) {
    warning("imputation model is tiny")
    regression_impute(d)
  }
  w <- collect_warnings(stdreg_boot_mi(y ~ x1, data = d, impute = noisy,
                                       R = 10, seed = 1))$warnings
  expect_identical(sum(grepl("imputation model is tiny", w)), 2L)
  expect_true(any(grepl("^in 10 of 10 resamples: imputation model is tiny",
                        w)))
})

test_that("imputations in a form that is not read as such are named so", {
  d <- small_data()
  sets <- list(d, d)
  cases <- list(
    list(data = c(sets, list(NULL)), error = "element 3 is NULL"),
    list(data = c(sets, list(d$x1)), error = "element 3 is a numeric vector"),
    list(data = lapply(sets, as.matrix),
         error = "a list of 2 matrices; .* lapply\\(data, as.data.frame\\)"))
  calls <- list(stdreg = function(data) stdreg(y ~ x1 + x2, data = data),
                stdreg_boot = function(data) {
                  stdreg_boot(y ~ x1 + x2, data = data, R = 20)
                },
                stdreg_jack = function(data) stdreg_jack(y ~ x1 + x2, data))
  for (case in cases) {
    for (name in names(calls)) {
      expect_error(calls[[name]](case$data), case$error,
                   info = paste(name, case$error))
    }
  }
  # A list of variables stays data, matrix columns and all.
  vars <- list(y = d$y, X = as.matrix(d[c("x1", "x2")]))
  expect_equal(unname(coef(stdreg(y ~ X, data = vars))[1:2]),
               lm_reference(as.matrix(d[1:3]))[1:2], tolerance = 1e-10)
})

test_that("a failed imputation of a resample is a failed replicate", {
  d <- incomplete_data()
  # The resamples without row 1 fail in every imputation: `impute` leaves
  # a gap, writes an infinite value, or stops.
  absent <- function(d, full = incomplete_data()) !any(d$y == full$y[1])
  cases <- list(
    gap = list(write = function(out) {
      out$x2[1] <- NA
      out
    }, why = "left missing values on resample [0-9]+, in 'x2'"),
    infinite = list(write = function(out) {
      out$x2[1] <- Inf
      out
    }, why = "wrote infinite values on resample [0-9]+, in 'x2'"),
    error = list(write = function(out) stop("system is singular"),
                 why = "failed on resample [0-9]+: system is singular"))
  for (name in names(cases)) {
    write <- cases[[name]]$write
    flaky <- function(d) {
      out <- regression_impute(d)
      if (absent(d)) write(out) else out
    }
    got <- collect_warnings(stdreg_boot_mi(y ~ x1 + x2, data = d,
                                           impute = flaky, R = 40, seed = 6))
    b <- got$value
    lost <- vapply(b$indices, function(rows) !(1L %in% rows), TRUE)
    expect_gt(sum(lost), 0)
    expect_identical(b$failed, 2L * sum(lost), info = name)
    expect_equal(b$pooled$resamples, rep(sum(!lost), nrow(b$pooled)),
                     info = name)
    expect_true(all(is.nan(b$t[lost, , ])), info = name)
    said <- grep("imputations of the resamples failed", got$warnings,
                 value = TRUE)
    expect_length(said, 1L)
    expect_match(said, sprintf("^%d of 80 imputations", 2L * sum(lost)),
                 info = name)
    expect_match(said, cases[[name]]$why, info = name)
    # The pooling over the resamples kept, by a one-way anova().
    Z <- b$t[!lost, , "betastar:x1"]
    fit <- stats::anova(stats::lm(as.vector(Z) ~ factor(rep(seq_len(nrow(Z)),
                                                              2))))
    expect_equal(b$pooled["betastar:x1", "t"], fit[["Mean Sq"]][1] / 2,
                 info = name)
  }
})
