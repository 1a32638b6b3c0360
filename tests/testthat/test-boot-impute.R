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
  # The random-effects ANOVA, with the mean squares of a one-way anova().
  scales <- list(`betastar:x1:x2` = identity,
                 rsq = function(x) atanh(sqrt(x)),
                 `spcor:x1` = atanh)
  B <- 30
  D <- 3
  for (p in names(scales)) {
    Z <- scales[[p]](b$t[, , p])
    fit <- stats::anova(stats::lm(as.vector(Z) ~ factor(rep(1:B, D))))
    msb <- fit[["Mean Sq"]][1]
    msw <- fit[["Mean Sq"]][2]
    s2b <- max((msb - msw) / D, 0)
    v <- (1 + 1 / B) * s2b + msw / (B * D)
    df <- v^2 / (((B + 1) / (B * D) * msb)^2 / (B - 1) +
                   (msw / D)^2 / (B * (D - 1)))
    tab <- b$pooled[p, ]
    expect_equal(c(tab$qbar, tab$msb, tab$msw, tab$t, tab$df),
                 c(mean(Z), msb, msw, v, df), tolerance = 1e-10, info = p)
    lim <- mean(Z) + c(-1, 1) * stats::qt(0.95, df) * sqrt(v)
    back <- if (p == "rsq") tanh(lim)^2 else if (p == "spcor:x1") tanh(lim)
    expect_equal(unname(confint(b, p, level = 0.9)[1, ]), back %||% lim,
                 info = p)
  }
  expect_equal(coef(b)[["betastar:x1:x2"]], mean(b$t[, , "betastar:x1:x2"]))
  expect_output(print(b), "Bootstrap then impute: 30 resamples x 3 imputations")
  expect_identical(glance(b)[c("nobs", "m", "method")],
                   data.frame(nobs = 50L, m = 3L,
                              method = "bootstrap then impute"))
  expect_true(all(is.na(tidy(b)$fmi)))
  expect_error(confint(b, type = "bca"), "it has no other types")
})

test_that("the between component is cut at 0, and its df are the within's", {
  B <- 12
  D <- 2
  set.seed(5)
  # Resample means that vary less than the imputations within them.
  cases <- list(spread = matrix(rep(stats::rnorm(B), D), B) +
                  stats::rnorm(B * D, sd = 0.3),
                flat = matrix(stats::rnorm(B * D), B) * 1e-3 +
                  rep(c(-1, 1), each = B) * 0.5)
  for (name in names(cases)) {
    Z <- cases[[name]]
    fit <- stats::anova(stats::lm(as.vector(Z) ~ factor(rep(1:B, D))))
    msb <- fit[["Mean Sq"]][1]
    msw <- fit[["Mean Sq"]][2]
    got <- kovrin:::boot_mi_anova(Z)
    if (msb > msw) {
      v <- (B + 1) / (B * D) * msb - msw / D
      df <- v^2 / (((B + 1) / (B * D) * msb)^2 / (B - 1) +
                     (msw / D)^2 / (B * (D - 1)))
    } else {
      v <- msw / (B * D)
      df <- B * (D - 1)
    }
    expect_equal(got[c("t", "df")], c(t = v, df = df), info = name)
  }
  expect_identical(kovrin:::boot_mi_anova(cases$flat)[["sigma2_between"]], 0)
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
    list(args = list(cluster = ~ site + g), error = "one variable"),
    list(args = list(strata = c(NA, d$g[-1])), error = "`strata` has missing"),
    list(args = list(impute = function(d) stop("no model")),
         error = "`impute` failed on the full data: no model"))
  for (case in cases) {
    args <- utils::modifyList(list(x = y ~ x1 * x2, data = d,
                                   impute = regression_impute, R = 10,
                                   seed = 1), case$args)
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
