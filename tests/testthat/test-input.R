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
    list(quote(stdreg(d_fac)), paste0(
      "column 'x3' is a factor of length 40\\. A formula or an lm\\(\\) fit ",
      "expands factors into dummy columns: pass stdreg\\(y ~ \\., data = \\.\\.\\.\\)")),
    list(quote(stdreg(iris)), "column 'Species' is a factor.*stdreg\\(Sepal.Length ~"),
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
    list(quote(stdreg(y ~ x1)), paste0(
      "the variables of the formula `x` cannot be read from its environment ",
      "\\(no `data` given\\): object 'y' not found\\.")),
    list(quote(stdreg(y ~ x1 + nosuch, d)), paste0(
      "the variables of the formula `x` cannot be read from `data` and the ",
      "environment of the formula: object 'nosuch' not found\\.")),
    list(quote(stdreg(~ x1 + x2, data = d)),
         "the formula `x` has no response: write it left of the tilde, as in y ~ x1 \\+ x2\\."),
    list(quote(stdreg(lm(y ~ 0 + x1 + x2, data = d))), "without an intercept"),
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

test_that("a fit without its model frame is read again, and must still match", {
  set.seed(3)
  d <- data.frame(y = rnorm(40), x = rnorm(40))
  fit <- lm(y ~ x, d, model = FALSE)
  # Unchanged data: the same statistics as with the model frame kept.
  expect_equal(coef(stdreg(fit)), coef(stdreg(lm(y ~ x, d))))
  full <- d
  d <- full[1:10, ]
  expect_error(stdreg(fit), paste0(
    "`x` was fitted with model = FALSE and its data have changed since: ",
    "they now give 10 observations instead of the 40 of the fit"))
  d <- full
  d$y[5] <- d$y[5] + 1
  expect_error(stdreg(fit), "40 observations that differ from the 40 of the fit")
  # Values of the response far from 1 are compared on their own scale.
  d <- full
  d$y <- d$y * 1e6
  fit_big <- lm(y ~ x, d, model = FALSE)
  expect_equal(nobs(stdreg(fit_big)), 40L)
})

test_that("a fit without its model frame is compared in every variable", {
  set.seed(4)
  full <- data.frame(y = rnorm(40), x = rnorm(40), z = rexp(40),
                     g = factor(rep(c("a", "b", "c"), length.out = 40)),
                     w = rnorm(40))
  # A predictor whose coefficient is zero: a change in it leaves the fitted
  # values as they were.
  full$y <- full$y - coef(lm(y ~ x + log(z) + g + w, full))[["w"]] * full$w
  d <- full
  fit <- lm(y ~ x + log(z) + g + w, d, model = FALSE)
  expect_lt(abs(coef(fit)[["w"]]), 1e-12)
  fit_noqr <- lm(y ~ x + log(z) + g + w, d, model = FALSE, qr = FALSE)
  ref <- coef(stdreg(lm(y ~ x + log(z) + g + w, full)))
  expect_identical(coef(stdreg(fit)), ref)
  expect_identical(coef(stdreg(fit_noqr)), ref)
  changes <- list(
    list(col = "x", row = 3, by = 0.5, differ = "'x'"),
    list(col = "z", row = 9, by = 2, differ = "'log\\(z\\)'"),
    list(col = "w", row = 5, by = 1, differ = "'w'"),
    list(col = "y", row = 1, by = 1e-3, differ = "'y'"))
  for (ch in changes) {
    d <- full
    d[[ch$col]][ch$row] <- d[[ch$col]][ch$row] + ch$by
    expect_error(stdreg(fit), paste0(
      "its data have changed since: they now give 40 observations that ",
      "differ from the 40 of the fit in ", ch$differ, "\\. Refit the model ",
      "on the current data, with lm\\(\\.\\.\\., model = TRUE\\)"),
      info = ch$col)
    # Without the QR decomposition, through the fitted values, which do not
    # show a change in `w`.
    if (ch$col %in% c("x", "z")) {
      expect_error(stdreg(fit_noqr), "in the fitted values", info = ch$col)
    }
  }
  d <- full
  d$g[2] <- "c"
  expect_error(stdreg(fit), "in 'gb', 'gc'\\.")
  d <- full[40:1, ]
  expect_error(stdreg(fit),
               "in 'y', 'x', 'log\\(z\\)', 'gb', 'gc', 'w'\\.")
  rm(d)
  expect_error(stdreg(fit), paste0(
    "`x` was fitted with model = FALSE, and the data of the fit cannot be ",
    "read again \\(object 'd' not found\\)\\. Refit the model with ",
    "lm\\(\\.\\.\\., model = TRUE\\) where its data are found\\."))
})

test_that("a correlation or covariance matrix for data says what is needed", {
  R <- cor(attitude)
  S <- cov(attitude)
  unnamed <- unname(R)
  says <- function(what) paste0(
    "^`x` looks like a ", what, " matrix \\(7 x 7, symmetric.*\\), not data: ",
    "kovrin resamples the observations, so it needs the raw data, one row ",
    "per observation\\. Summary-data input \\(a correlation or covariance ",
    "matrix\\) is not supported\\.$")
  cases <- list(
    list(quote(stdreg(R)), says("correlation")),
    list(quote(stdreg_boot(unnamed, R = 10)), says("correlation")),
    list(quote(stdreg_jack(as.data.frame(R))), says("correlation")),
    list(quote(stdreg(S)), says("covariance")),
    list(quote(stdreg_boot(as.data.frame(S), R = 10)), says("covariance")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # Square data that are no such matrix keep the message about their rows:
  # a symmetric matrix without names or a unit diagonal, and rows of data.
  sym <- unname(S)
  expect_error(stdreg(sym), "7 observations for 7 variables")
  expect_error(stdreg(attitude[1:7, ]), "7 observations for 7 variables")
})
