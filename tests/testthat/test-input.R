test_that("bad input is refused with a message that says why", {
  d <- small_data()
  d_chr <- d
  d_chr$x2 <- as.character(d_chr$x2)
  d_fac <- d
  d_fac$x3 <- factor(d_fac$x3 > 1)
  d_flat <- d
  d_flat$x2 <- 3
  d_coll <- d
  d_coll$x3 <- d$x1 + 2 * d$x2
  d_inf <- d
  d_inf$x1[2] <- Inf
  cases <- list(
    list(quote(stdreg(d$y)), "`x` must be an lm fit, a numeric data frame or matrix"),
    list(quote(stdreg("a")), "not \"a\"\\."),
    list(quote(stdreg(list(1, 2))), "not a list of length 2"),
    list(quote(stdreg(d_chr)), "column 'x2' is a character vector of length 40"),
    list(quote(stdreg(d_fac)), "column 'x3' is a factor of length 40"),
    list(quote(stdreg(matrix(letters[1:6], 3))),
         "`x` must be a numeric or logical matrix, not a character matrix"),
    list(quote(stdreg(d[, 1, drop = FALSE])),
         "at least two variables \\(the response and one predictor\\); it has 1"),
    list(quote(stdreg(d[1:4, ])),
         "more complete observations than variables: 4 observations for 4 variables"),
    list(quote(stdreg(d_flat)), "variable 'x2' has zero variance"),
    list(quote(stdreg(d_coll)),
         "collinear: 'x3' is a linear combination of the others. Drop it."),
    list(quote(stdreg(d_inf)), "infinite values in column 'x1'"),
    list(quote(stdreg(y ~ x1)), "`data` is needed when `x` is a formula"),
    list(quote(stdreg(lm(y ~ 0 + x1 + x2, data = d))), "without an intercept"),
    list(quote(stdreg(lm(y ~ x1, data = d, weights = rep(2, 40)))),
         "weighted fit"),
    list(quote(stdreg(lm(y ~ x1 + offset(x2), data = d))), "has an offset"),
    list(quote(stdreg(lm(y ~ x1 + x2 + I(x1 + x2), data = d))),
         "rank deficient: 'I\\(x1 \\+ x2\\)' aliased"),
    list(quote(stdreg(lm(cbind(y, x3) ~ x1, data = d))), "multivariate response"),
    list(quote(stdreg(lm(y ~ 1, data = d))), "has no predictors"),
    list(quote(stdreg(glm(y ~ x1, data = d))), "glm fit")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("arguments of the resampling functions are checked first", {
  d <- small_data()
  cases <- list(
    list(quote(stdreg_boot(d, R = 1)),
         "`R` must be a single whole number from 2 to 2147483647, not 1."),
    list(quote(stdreg_boot(d, R = 10.5)), "not 10.5"),
    list(quote(stdreg_boot(d, R = 2^31 - 1)),
         "`R` must be at most 214748364 for 10 statistics \\(the replicates form one matrix\\), not 2147483647."),
    list(quote(stdreg_boot(d, R = c(10, 20))), "not a numeric vector of length 2"),
    list(quote(stdreg_boot(d, R = NA)), "`R` must be"),
    list(quote(stdreg_boot(d, R = "100")), "not \"100\""),
    list(quote(stdreg_boot(d, R = 50, seed = 1.5)),
         "`seed` must be NULL or a single whole number"),
    list(quote(stdreg_boot(d, R = 50, seed = 2^40)), "`seed` must be"),
    list(quote(stdreg_boot(d, R = 50, ncpus = 0)),
         "`ncpus` must be a single whole number from 1 to 1024, not 0."),
    list(quote(stdreg_boot(d, R = 50, cl = 2)),
         "`cl` must be NULL or a cluster made by parallel::makeCluster\\(\\), not 2."),
    list(quote(stdreg_boot(d, R = 50, progress = NA)),
         "`progress` must be TRUE or FALSE, not NA."),
    list(quote(stdreg_boot(d, R = 50, type = "bca")),
         "unused argument: 'type'; interval types and levels are chosen in confint"),
    list(quote(stdreg_jack(d, 3, foo = 1)), "unused arguments: '\\(unnamed\\)', 'foo'\\."),
    list(quote(stdreg(y ~ x1, data = d, weights = x2)), "unused argument: 'weights'"),
    # Arguments are checked before the data.
    list(quote(stdreg_boot("nonsense", R = 0)), "`R` must be")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  b <- stdreg_boot(d, R = 20, seed = 1, progress = FALSE)
  expect_error(confint(b, level = 95), "`level` must be a single number strictly between 0 and 1, not 95.")
  expect_error(confint(b, type = "perc"), "'arg' should be one of")
  expect_error(confint(b, parm = "gamma"), "unknown parameters: 'gamma'")
  expect_error(confint(b, parm = 99), "`parm` must be positions from 1 to 10")
  expect_error(confint(stdreg_jack(d), type = "pc"), "'arg' should be")
})
