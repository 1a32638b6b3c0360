test_that("differences come from the same replicates, named in term order", {
  d <- small_data(25, 31)
  b <- stdreg_boot(d, R = 200, seed = 5, progress = FALSE)
  cmp <- stdreg_compare(b, "spcor", terms = c("x3", "x1", "x2"))
  expect_s3_class(cmp, c("stdreg_compare", "stdreg_resample"))
  pairs <- list(c("x1", "x2"), c("x1", "x3"), c("x2", "x3"))
  nms <- vapply(pairs, function(p) paste0("spcor:", p[1], " - spcor:", p[2]), "")
  expect_identical(names(coef(cmp)), nms)
  # Estimates from lm() on standardized data; replicates from the resamples.
  ref <- stats::setNames(lm_reference(as.matrix(d)), names(coef(b)))
  diffs <- sapply(pairs, function(p) {
    b$t[, paste0("spcor:", p[1])] - b$t[, paste0("spcor:", p[2])]
  })
  expect_equal(unname(coef(cmp)), vapply(pairs, function(p) {
    ref[[paste0("spcor:", p[1])]] - ref[[paste0("spcor:", p[2])]]
  }, 0), tolerance = 1e-10)
  expect_equal(unname(cmp$t), diffs)
  expect_equal(unname(cmp$se), apply(diffs, 2, sd))
  expect_equal(unname(vcov(cmp)), cov(diffs))
  expect_equal(unname(confint(cmp, type = "perc")),
               unname(t(apply(diffs, 2, quantile, c(0.025, 0.975), type = 7))))
  expect_identical(cmp$n, b$n)
  expect_identical(cmp$R, b$R)
  expect_identical(cmp$terms, b$terms)
  expect_identical(cmp$pairs[, "first"], c("x1", "x1", "x2"))
  # Two terms give one difference; the default is every term.
  expect_length(coef(stdreg_compare(b, "pcorsq", c("x2", "x1"))), 1)
  expect_length(coef(stdreg_compare(b)), 3)
})

test_that("BCa of a difference takes its acceleration from the jackknife of the difference", {
  d <- small_data(20, 32)
  b <- stdreg_boot(d, R = 400, seed = 6, progress = FALSE)
  cmp <- stdreg_compare(b, "betastar", c("x1", "x2"))
  loo <- t(vapply(seq_len(20), function(i) lm_reference(as.matrix(d[-i, ])),
                  numeric(11)))
  J <- loo[, 1] - loo[, 2]
  dj <- mean(J) - J
  a <- sum(dj^3) / (6 * sum(dj^2)^1.5)
  td <- cmp$t[, 1]
  z0 <- qnorm(mean(td < coef(cmp)[[1]]))
  z <- qnorm(c(0.05, 0.95))
  p <- pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))
  expect_equal(unname(confint(cmp, level = 0.9, type = "bca")[1, ]),
               unname(quantile(td, p, type = 7)), tolerance = 1e-10)
})

test_that("a jackknife comparison has the jackknife errors of the differences", {
  d <- small_data(20, 33)
  j <- stdreg_jack(d)
  cmp <- stdreg_compare(j, "pcorsq", c("x1", "x3"))
  loo <- t(vapply(seq_len(20), function(i) lm_reference(as.matrix(d[-i, ])),
                  numeric(11)))
  J <- loo[, 9] - loo[, 11]
  expect_equal(unname(cmp$se), sqrt(19 / 20 * sum((J - mean(J))^2)),
               tolerance = 1e-9)
  expect_equal(unname(cmp$bias), 19 * (mean(J) - unname(coef(cmp))),
               tolerance = 1e-9)
  expect_identical(cmp$method, "jackknife")
  expect_error(confint(cmp, type = "bca"), "Use stdreg_boot\\(\\)")
  expect_output(print(cmp), "^Jackknife of differences of pcorsq")
})

test_that("comparisons have the methods of the results they come from", {
  b <- boot_fit()
  cmp <- stdreg_compare(b, "betastar")
  for (type in c("pc", "bc", "bca", "norm", "basic")) {
    ci <- confint(cmp, type = type)
    expect_identical(dimnames(ci), list(names(coef(cmp)), c("2.5 %", "97.5 %")),
                     info = type)
    expect_true(all(ci[, 1] < ci[, 2]), info = type)
  }
  tab <- as.data.frame(cmp, type = "bca")
  expect_identical(tab$statistic, rep("betastar", 3))
  expect_identical(tab$term, c("x1 - x2", "x1 - x3", "x2 - x3"))
  expect_equal(tab$lower, unname(confint(cmp, type = "bca")[, 1]))
  out <- capture.output(print(cmp))
  expect_identical(out[1], "Bootstrap of differences of betastar")
  expect_true(any(grepl("^betastar:x1 - betastar:x2 ", out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cmp), cmp)
})

test_that("a comparison of dominance weights spans the range of their differences", {
  # The predictors in reverse order of their weights.
  b <- stdreg_boot(small_data()[c("y", "x3", "x2", "x1")], R = 300, seed = 2,
                   progress = FALSE, importance = TRUE)
  cmp <- stdreg_compare(b, "dominance")
  expect_identical(names(coef(cmp))[1], "dominance:x3 - dominance:x2")
  # Differences of weights in [0, 1] lie in [-1, 1]: a negative difference
  # keeps its interval, around its estimate.
  expect_true(any(coef(cmp) < 0))
  for (type in c("pc", "norm", "basic")) {
    ci <- suppressWarnings(confint(cmp, type = type))
    expect_true(all(ci >= -1 & ci <= 1), info = type)
    expect_true(all(ci[, 1] <= coef(cmp) & coef(cmp) <= ci[, 2]), info = type)
  }
  expect_error(stdreg_compare(b, "gamma"),
               "`statistic` must be one of \"betastar\", \"spcor\", \"pcorsq\", \"dominance\", not \"gamma\"")
})

test_that("comparisons that cannot be made are refused with a reason", {
  b <- boot_fit()
  one <- stdreg_boot(lm(y ~ x1, data = small_data()), R = 20, seed = 1,
                     progress = FALSE)
  cases <- list(
    list(quote(stdreg_compare(b, "rsq")),
         "`statistic` \"rsq\" has a single value, so there is nothing to compare; choose one of \"betastar\", \"spcor\", \"pcorsq\"\\."),
    list(quote(stdreg_compare(b, "beta")), "`statistic` must be one of"),
    list(quote(stdreg_compare(b, c("betastar", "spcor"))), "`statistic` must be one of"),
    list(quote(stdreg_compare(b, terms = "x1")),
         "`terms` must name at least two predictors to compare, not 1\\."),
    list(quote(stdreg_compare(b, terms = c("x1", "x9"))),
         "`terms` names unknown predictors: 'x9'. The predictors are 'x1', 'x2', 'x3'\\."),
    list(quote(stdreg_compare(b, terms = 1:2)), "`terms` must be NULL or a character vector"),
    list(quote(stdreg_compare(one)), "at least two predictors to compare, not 1"),
    list(quote(stdreg_compare(stdreg(small_data()))),
         "`object` must be a result of stdreg_boot\\(\\) or stdreg_jack\\(\\), not a stdreg"),
    list(quote(stdreg_compare(stdreg_compare(b))), "`object` must be a result of stdreg_boot"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("dominance weights asked of a result without them point to importance = TRUE", {
  d <- small_data()
  b <- stdreg_boot(d, R = 20, seed = 1, progress = FALSE)
  expect_error(stdreg_compare(b, "dominance"), paste0(
    "^`statistic` \"dominance\" needs dominance weights, which `object` was ",
    "computed without: resample with importance = TRUE, as in ",
    "stdreg_boot\\(x = d, R = 20, seed = 1, progress = FALSE, ",
    "importance = TRUE\\)\\.$"))
  expect_error(stdreg_compare(stdreg_jack(d), "dominance"),
               "as in stdreg_jack\\(x = d, importance = TRUE\\)\\.$")
  # The call the message shows gives the comparison.
  with_weights <- stdreg_boot(x = d, R = 20, seed = 1, progress = FALSE,
                              importance = TRUE)
  expect_identical(names(coef(stdreg_compare(with_weights, "dominance")))[1],
                   "dominance:x1 - dominance:x2")
})

test_that("a comparison of a stratified bootstrap keeps its strata, and BCa the jackknife of the differences within them", {
  fit <- lm(mpg ~ factor(cyl) + wt + hp, mtcars)
  b <- stdreg_boot(fit, R = 300, seed = 6, strata = ~ cyl, progress = FALSE)
  cmp <- stdreg_compare(b, "betastar", c("wt", "hp", "factor(cyl)8"))
  expect_identical(cmp$strata, b$strata)
  expect_true(any(grepl("stratified by cyl (3 strata)",
                        capture.output(print(cmp)), fixed = TRUE)))
  # The leave-one-out slopes from lm() on standardized data.
  y <- mtcars$mpg
  M <- model.matrix(fit)[, -1L]
  loo <- t(vapply(seq_along(y), function(i) {
    coef(lm(scale(y[-i]) ~ scale(M[-i, ])))[-1L]
  }, numeric(ncol(M))))
  colnames(loo) <- colnames(M)
  J <- cbind(loo[, "factor(cyl)8"] - loo[, "wt"],
             loo[, "factor(cyl)8"] - loo[, "hp"], loo[, "wt"] - loo[, "hp"])
  # Influence values within the strata of cyl, (n_s - 1) (t - J).
  n_s <- as.vector(table(mtcars$cyl)[as.character(mtcars$cyl)])
  got <- suppressWarnings(confint(cmp, level = 0.9, type = "bca"))
  for (k in seq_len(ncol(J))) {
    a <- stratified_acceleration((n_s - 1) * (coef(cmp)[[k]] - J[, k]),
                                 mtcars$cyl)
    expect_equal(unname(got[k, ]),
                 bca_by_hand(cmp$t[, k], coef(cmp)[[k]], a, level = 0.9),
                 tolerance = 1e-8, info = rownames(got)[k])
  }
})
