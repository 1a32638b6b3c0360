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
  expect_s3_class(summary(j), "summary.stdreg_jack")
  expect_output(print(j), "Jackknife of standardized regression statistics")
})

test_that("jackknife limits and p-values take t on the leave-one-out values less one", {
  set.seed(5)
  d <- data.frame(x1 = rnorm(60), x2 = rnorm(60), g = rep(1:12, 5))
  d$y <- 0.3 * d$x1 + 0.1 * d$x2 + rnorm(60)
  X <- as.matrix(d[c("y", "x1", "x2")])
  lacking <- small_data(20, 22)
  lacking$x3 <- c(1, rep(0, 19))  # leaving out row 1 makes x3 constant
  cases <- list(
    list(label = "rows", j = stdreg_jack(d[c("y", "x1", "x2")]), X = X,
         left_out = as.list(1:60), level = 0.95, unit = "observations"),
    list(label = "12 clusters", level = 0.9, unit = "clusters",
         j = suppressWarnings(stdreg_jack(y ~ x1 + x2, d, cluster = ~ g)),
         X = X, left_out = split(1:60, d$g)),
    # The failed replicate counts for nothing, in the df as in the SE.
    list(label = "a replicate without statistics", level = 0.95,
         j = suppressWarnings(stdreg_jack(lacking)), X = as.matrix(lacking),
         left_out = as.list(2:20), unit = "observations"))
  for (case in cases) {
    J <- t(vapply(case$left_out, function(i) lm_reference(case$X[-i, ]),
                  numeric(ncol(case$j$t))))
    m <- nrow(J)
    t0 <- lm_reference(case$X)
    se <- sqrt((m - 1) / m * colSums(sweep(J, 2, colMeans(J))^2))
    centre <- t0 - (m - 1) * (colMeans(J) - t0)
    q <- qt(1 - (1 - case$level) / 2, m - 1)
    tested <- grep("^(betastar|spcor):", names(coef(case$j)))
    ci <- confint(case$j, tested, level = case$level)
    lim <- cbind(centre - q * se, centre + q * se)
    # Semipartial correlations stay in [-1, 1].
    spcor <- startsWith(names(coef(case$j)), "spcor:")
    lim[spcor, ] <- pmin(pmax(lim[spcor, ], -1), 1)
    expect_equal(unname(ci), lim[tested, ], tolerance = 1e-8,
                 info = case$label)
    tb <- tidy(case$j)
    expect_equal(tb$p.value[match(names(coef(case$j))[tested], tb$term)],
                 pmax(2 * pt(-abs(centre / se), m - 1), 2^(1 - m))[tested],
                 tolerance = 1e-8, info = case$label)
    out <- capture.output(print(summary(case$j, level = case$level)))
    expect_true(any(out == sprintf(
      "Intervals: %s t (%d df: %d %s - 1) around Estimate - Bias",
      paste0(100 * case$level, "%"), m - 1, m, case$unit)), info = case$label)
  }
})

test_that("the header says what the standard errors are", {
  b <- stdreg_boot(small_data(), R = 50, seed = 4, progress = FALSE)
  j <- stdreg_jack(small_data())
  boot_sd <- "Std. Error: standard deviation of the replicates"
  jack_se <- paste0("Std. Error: jackknife standard error; Estimate: full ",
                    "sample, not bias-corrected")
  cases <- list(list(b, boot_sd), list(j, jack_se),
                list(stdreg_compare(b, "betastar"), boot_sd),
                list(stdreg_compare(j, "betastar"), jack_se))
  for (case in cases) {
    out <- capture.output(print(suppressWarnings(summary(case[[1]]))))
    expect_identical(sum(out == case[[2]]), 1L, info = case[[2]])
    expect_false(any(out == setdiff(c(boot_sd, jack_se), case[[2]])))
  }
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
