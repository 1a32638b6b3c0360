test_that("estimates agree with lm() on standardized data", {
  d <- small_data()
  s <- stdreg(d)
  expect_s3_class(s, "stdreg")
  expect_identical(names(coef(s)),
                   c(paste0("betastar:", c("x1", "x2", "x3")), "rsq", "adjrsq",
                     paste0("spcor:", c("x1", "x2", "x3")),
                     paste0("pcorsq:", c("x1", "x2", "x3"))))
  expect_equal(unname(coef(s)), lm_reference(as.matrix(d)), tolerance = 1e-10)
  expect_identical(coef(stdreg(as.matrix(d))), coef(s))
  expect_identical(coef(stdreg(y ~ x1 + x2 + x3, data = d)), coef(s))
  expect_identical(coef(stdreg(lm(y ~ ., data = d))), coef(s))
  expect_identical(nobs(s), 40L)
})

test_that("an lm fit enters through its model matrix", {
  d <- small_data(60, 12)
  d$g <- factor(rep(c("a", "b", "c"), 20))
  fit <- lm(y ~ x1 * x2 + g, data = d)
  s <- stdreg(fit)
  mm <- model.matrix(fit)[, -1]
  expect_identical(s$terms, colnames(mm))
  # Each column as lm() on the columns has it; g, of two columns, also has
  # statistics as a whole.
  expect_equal(unname(coef(s)), lm_reference(cbind(d$y, mm), whole_columns(fit)),
               tolerance = 1e-10)
  expect_identical(s$params$statistic[s$params$term %in% "g"],
                   c("spcorsq", "pcorsq"))
  expect_equal(coef(s)[["rsq"]], summary(fit)$r.squared, tolerance = 1e-12)
  expect_equal(coef(s)[["adjrsq"]], summary(fit)$adj.r.squared,
               tolerance = 1e-12)
  tab <- as.data.frame(s)
  expect_identical(names(tab), c("statistic", "term", "estimate"))
  expect_identical(tab$statistic[tab$term %in% "x1:x2"],
                   c("betastar", "spcor", "pcorsq"))
  expect_output(print(s), "R-squared")
})

test_that("the header counts terms, and columns where they differ", {
  fits <- list(lm(mpg ~ wt + hp + factor(cyl), mtcars),
               lm(mpg ~ poly(wt, 2), mtcars), lm(mpg ~ wt, mtcars),
               lm(mpg ~ wt * hp + factor(am), mtcars))
  for (fit in fits) {
    n_terms <- length(attr(terms(fit), "term.labels"))
    p <- ncol(model.matrix(fit)) - 1L
    plural <- function(n, what) paste0(n, " ", what, if (n > 1) "s")
    expected <- if (n_terms == p) plural(p, "predictor") else {
      sprintf("%s (%s)", plural(n_terms, "term"), plural(p, "column"))
    }
    line <- sprintf("Response: mpg, %s; n = 32", expected)
    out <- capture.output(print(stdreg(fit)))
    expect_true(line %in% out, info = line)
    b <- stdreg_boot(fit, R = 60, seed = 1, progress = FALSE)
    expect_true(line %in% capture.output(print(summary(b, type = "perc"))),
                info = line)
  }
  expect_true("Response: y (first column), 3 predictors; n = 40" %in%
                capture.output(print(stdreg(small_data()))))
  skip_if_not_installed("mice")
  imp <- mice::mice(mice::nhanes, m = 2, seed = 3, printFlag = FALSE)
  expect_true("Response: bmi, 2 terms (3 columns); n = 25" %in%
                capture.output(print(stdreg(bmi ~ factor(age) + chl, imp))))
})

test_that("print() shows the terms of several columns as wholes", {
  fit <- lm(mpg ~ wt + poly(hp, 2) + factor(cyl), mtcars)
  e <- coef(stdreg(fit))
  out <- capture.output(print(stdreg(fit), digits = 4))
  top <- grep("^Terms of several columns, each as a whole", out)
  expect_length(top, 1L)
  expect_match(out[top + 1L], "^ +spcorsq +pcorsq$")
  # A row is the term label (which may hold blanks), then the two values.
  rows <- strsplit(trimws(out[top + 2:3]), " +")
  labels <- vapply(rows, function(r) paste(utils::head(r, -2L), collapse = " "),
                   "")
  expect_identical(labels, c("poly(hp, 2)", "factor(cyl)"))
  shown <- t(vapply(rows, function(r) as.numeric(utils::tail(r, 2L)),
                    numeric(2)))
  expect_equal(shown[, 1], unname(e[paste0("spcorsq:", labels)]),
               tolerance = 1e-3)
  expect_equal(shown[, 2], unname(e[paste0("pcorsq:", labels)]),
               tolerance = 1e-3)
  # A model whose terms are single columns has no such table.
  expect_false(any(grepl("^Terms of several columns",
                         capture.output(print(stdreg(small_data()))))))
})

test_that("rows with missing values are dropped and counted", {
  d <- small_data()
  d$x2[c(3, 9)] <- NA
  d$y[20] <- NaN
  s <- stdreg(d)
  expect_identical(s$n, 37L)
  expect_identical(s$n_dropped, 3L)
  expect_equal(coef(s), coef(stdreg(d[stats::complete.cases(d), ])))
  expect_output(print(s), "n = 37 \\(3 rows with missing values dropped\\)")
  fit <- lm(y ~ ., data = d)
  expect_identical(stdreg(fit)$n_dropped, 3L)
  expect_equal(coef(stdreg(fit)), coef(s))
})

test_that("data go by position, and only with a formula", {
  fit <- lm(rating ~ ., data = attitude)
  expect_identical(coef(stdreg(rating ~ ., attitude)), coef(stdreg(fit)))
  expect_identical(stdreg(fit)$call, quote(stdreg(x = fit)))
  expect_identical(capture.output(print(stdreg(fit)))[3], "Call: stdreg(x = fit)")
  m <- as.matrix(attitude)
  cases <- list(
    list(quote(stdreg(fit, attitude)),
         "`data` is not used with an lm fit: the fit carries its own data"),
    list(quote(stdreg(attitude, attitude)),
         "`data` is not used when `x` is a data frame: `x` carries its own data"),
    list(quote(stdreg(m, data = attitude)),
         "`data` is not used when `x` is a matrix"),
    list(quote(stdreg(rating ~ ., 2000)), "`data` must be a data frame, not 2000\\.$"),
    list(quote(stdreg(rating ~ ., "attitude")),
         "`data` must be a data frame holding the variables of the formula, not \"attitude\""),
    list(quote(stdreg(rating ~ ., attitude, subset = advance > 40)), paste0(
      "stdreg\\(\\) has no `subset` argument: fit lm\\(\\.\\.\\., subset = \\) first ",
      "and pass the fit, as in stdreg\\(lm\\(y ~ x, data = d, subset = \\.\\.\\.\\)\\)")),
    list(quote(stdreg(rating ~ ., attitude, na.action = na.exclude)),
         "no `na.action` argument: fit lm\\(\\.\\.\\., na.action = \\) first"),
    list(quote(stdreg(rating ~ ., attitude, weights = advance)),
         paste0("stdreg\\(\\) has no `weights` argument: fit lm\\(\\.\\.\\., weights = \\) ",
                "first and pass the fit, as in stdreg\\(lm\\(y ~ x, data = d, weights = w\\)\\)")),
    list(quote(stdreg(attitude, NULL, 3, foo = 1)),
         "unused arguments: '\\(unnamed\\)', 'foo'\\."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # What the hint for subset says gives the same as subsetting first.
  sub <- lm(rating ~ ., data = attitude, subset = advance > 40)
  expect_equal(coef(stdreg(sub)),
               coef(stdreg(attitude[attitude$advance > 40, ])))
})

test_that("the response line says when the response is the first column", {
  d <- small_data()
  cases <- list(list(x = d, first = TRUE), list(x = as.matrix(d), first = TRUE),
                list(x = lm(y ~ ., data = d), first = FALSE),
                list(x = y ~ ., first = FALSE))
  for (case in cases) {
    s <- if (inherits(case$x, "formula")) stdreg(case$x, d) else stdreg(case$x)
    line <- grep("^Response:", capture.output(print(s)), value = TRUE)
    expect_identical(line, sprintf("Response: y%s, 3 predictors; n = 40",
                                   if (case$first) " (first column)" else ""))
  }
})

test_that("the adjusted R-squared is lm()'s, below 0 where R-squared is small", {
  set.seed(5)
  d <- data.frame(y = rnorm(25), x1 = rnorm(25), x2 = rnorm(25),
                  x3 = rnorm(25))
  fit <- lm(y ~ ., d)
  expect_lt(summary(fit)$adj.r.squared, 0)
  s <- stdreg(fit)
  expect_equal(coef(s)[["adjrsq"]], summary(fit)$adj.r.squared,
               tolerance = 1e-12)
  expect_output(print(s), "adjusted R-squared: -0\\.")
  # Replicates below 0 are statistics like any other: none fails for that.
  b <- stdreg_boot(fit, R = 200, seed = 3, progress = FALSE)
  expect_identical(b$failed, 0L)
  expect_true(any(b$t[, "adjrsq"] < 0))
  # Limits are clamped at 1 only.
  lim <- confint(b, "adjrsq", type = "norm")
  expect_lt(lim[1, 1], 0)
  centre <- coef(b)[["adjrsq"]] - b$bias[["adjrsq"]]
  expect_equal(unname(lim[1, ]),
               centre + c(-1, 1) * qnorm(0.975) * b$se[["adjrsq"]])
})

test_that("a formula without data is read from its environment, as lm() reads it", {
  d <- small_data()
  ref_fit <- lm(y ~ x1 + x2, d)
  # Variables of the same names where stdreg() is called, unrelated to
  # those of the environment the formula was written in.
  yy <- rnorm(40)
  xa <- rnorm(40)
  inside <- function(fun, ...) {
    yy <- d$y
    xa <- d$x1
    gg <- rep(1:2, 20)
    fun(yy ~ xa + d$x2, ...)
  }
  expect_equal(unname(coef(inside(stdreg))), unname(coef(stdreg(ref_fit))),
               tolerance = 1e-12)
  j <- inside(stdreg_jack)
  expect_equal(unname(j$t), unname(stdreg_jack(ref_fit)$t), tolerance = 1e-12)
  b <- inside(stdreg_boot, R = 20, seed = 5, progress = FALSE, strata = ~ gg)
  expect_equal(unname(b$t),
               unname(stdreg_boot(ref_fit, R = 20, seed = 5, progress = FALSE,
                                  strata = rep(1:2, 20))$t),
               tolerance = 1e-12)
  expect_identical(b$strata$label, "gg")
  expect_identical(coef(stdreg(yy ~ xa)), coef(stdreg(cbind(yy, xa))))
})

test_that("the methods of point estimates refuse what they do not use or cannot give", {
  fit <- lm(y ~ ., data = small_data())
  s <- stdreg(fit)
  point <- "stdreg\\(\\) gives point estimates only; intervals need stdreg_boot\\(\\) or stdreg_jack\\(\\)\\.$"
  replicates <- function(fun) sprintf(paste0(
    "^%s\\(\\) needs replicates, and stdreg\\(\\) gives point estimates only: ",
    "resample with stdreg_boot\\(\\) or stdreg_jack\\(\\), as in ",
    "%s\\(stdreg_boot\\(x = fit\\)\\)\\.$"), fun, fun)
  not_a_fit <- function(fun) sprintf(paste0(
    "^%s\\(\\) is not available for a result of stdreg\\(\\): it holds ",
    "standardized regression statistics, not a fitted model"), fun)
  cases <- list(
    list(quote(coef(s, level = 0.9)), paste0("^unused argument: 'level'; ", point)),
    list(quote(nobs(s, 1)), "^unused argument: '\\(unnamed\\)'\\.$"),
    list(quote(print(s, type = "bca")), paste0("^unused argument: 'type'; ", point)),
    list(quote(summary(s, conf = 0.9)), paste0("^unused argument: 'conf'; ", point)),
    list(quote(formula(s, foo = 1)), "^unused argument: 'foo'\\.$"),
    list(quote(as.data.frame(s, "rsq")), paste0(
      "^`row.names` must be NULL \\(the table has one row per parameter\\), ",
      "not \"rsq\"\\.$")),
    list(quote(as.data.frame(s, parm = "rsq")), paste0("^unused argument: 'parm'; ", point)),
    list(quote(vcov(s)), replicates("vcov")),
    list(quote(plot(s)), replicates("plot")),
    list(quote(residuals(s)), not_a_fit("residuals")),
    list(quote(fitted(s)), not_a_fit("fitted")),
    list(quote(deviance(s)), not_a_fit("deviance")),
    list(quote(df.residual(s)), not_a_fit("df.residual")),
    list(quote(sigma(s)), not_a_fit("sigma")),
    list(quote(terms(s)), not_a_fit("terms")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  expect_identical(summary(s), s)
  expect_identical(formula(s), formula(fit))
  expect_equal(formula(stdreg(small_data())), y ~ x1 + x2 + x3,
               ignore_formula_env = TRUE)
  expect_true(is.factor(as.data.frame(s, stringsAsFactors = TRUE)$statistic))
})

test_that("an estimate of a perfect fit that is not defined is printed with the reason", {
  # y is x1: no residual variation is left for x2 to explain.
  d <- data.frame(y = 1:30, x1 = 1:30, x2 = rep(c(1, -1, 2, -2, 0), 6))
  s <- stdreg(d)
  expect_false(is.finite(coef(s)[["pcorsq:x2"]]))
  why <- paste0("; the fit is perfect (R-squared = 1), so no residual ",
                "variation is left and the partial correlation of a predictor ",
                "that adds nothing is 0/0.")
  out <- capture.output(print(s))
  expect_identical(out[grepl("^Not defined", out)],
                   paste0("Not defined: pcorsq:x2 (NaN)", why))
  # Rounding can make the same 0/0 infinite.
  s$estimates[["pcorsq:x2"]] <- Inf
  expect_output(print(s), "Not defined: pcorsq:x2 \\(Inf\\); the fit is perfect")
  expect_false(any(grepl("^Not defined", capture.output(print(stdreg(small_data()))))))
})

test_that("near-collinear predictors warn where digits are lost, and agree with lm() short of that", {
  set.seed(21)
  n <- 200
  x1 <- rnorm(n)
  x4 <- rnorm(n)
  lm_slopes <- function(d) {
    fit <- lm(y ~ ., d)
    coef(fit)[-1] * vapply(d[-1], sd, 0) / sd(d$y)
  }
  cases <- list(
    list(what = "x2 = x1 + 1e-2 e", x2 = x1 + 1e-2 * rnorm(n), copies = NULL),
    list(what = "x2 = x1 + 1e-3 e", x2 = x1 + 1e-3 * rnorm(n), copies = NULL),
    list(what = "x2 = x1 + 1e-5 e", x2 = x1 + 1e-5 * rnorm(n),
         copies = c("x1", "x2")),
    list(what = "x2 = x1 + 1e-6 e", x2 = x1 + 1e-6 * rnorm(n),
         copies = c("x1", "x2")),
    list(what = "x3 = x1 + x4 + 1e-6 e", x2 = rnorm(n),
         x3 = x1 + x4 + 1e-6 * rnorm(n), copies = c("x1", "x3", "x4")))
  for (case in cases) {
    d <- data.frame(y = x1 + rnorm(n), x1 = x1, x2 = case$x2,
                    x3 = if (is.null(case$x3)) rnorm(n) else case$x3, x4 = x4)
    condition <- kappa(cor(d[-1]), exact = TRUE)
    w <- collect_warnings(s <- stdreg(y ~ ., d))$warnings
    expect_identical(length(w), as.integer(!is.null(case$copies)),
                     info = case$what)
    if (is.null(case$copies)) {
      expect_lt(condition, 1e8)
      # Short of the threshold the covariance route keeps at least 8 digits.
      ref <- lm_slopes(d)
      got <- coef(s)[paste0("betastar:", names(ref))]
      expect_lt(max(abs(got / ref - 1)), 1e-7, label = case$what)
    } else {
      expect_gt(condition, 1e8)
      named <- regmatches(w, gregexpr("'x[0-9]'", w))[[1]]
      expect_setequal(gsub("'", "", named), case$copies)
      expect_match(w, "drop all but one of them, or combine them")
    }
  }
  # The bootstrap and the jackknife say it too.
  d <- data.frame(y = x1 + rnorm(n), x1 = x1, x2 = x1 + 1e-6 * rnorm(n))
  expect_warning(stdreg_boot(lm(y ~ x1 + x2, d), R = 20, seed = 1,
                             progress = FALSE), "nearly collinear")
  expect_warning(stdreg_jack(d), "nearly collinear")
})
