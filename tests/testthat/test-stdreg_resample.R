test_that("summary, as.data.frame, vcov and print agree", {
  b <- boot_fit()
  s <- summary(b, type = "bca", level = 0.9)
  expect_s3_class(s, "summary.stdreg_boot")
  expect_identical(colnames(s$coefficients),
                   c("Estimate", "Std. Error", "Bias", "5 %", "95 %",
                     "p-value"))
  expect_equal(unname(s$coefficients[, 4:5]),
               unname(confint(b, type = "bca", level = 0.9)))
  tab <- as.data.frame(b, type = "basic")
  expect_identical(names(tab), c("statistic", "term", "estimate", "se", "bias",
                                 "lower", "upper", "p.value", "type",
                                 "level"))
  expect_identical(nrow(tab), 11L)
  expect_identical(tab$statistic,
                   rep(c("betastar", "rsq", "adjrsq", "spcor", "pcorsq"),
                       c(3, 1, 1, 3, 3)))
  expect_true(all(is.na(tab$term[4:5])))
  expect_equal(tab$se, unname(sqrt(diag(vcov(b)))))
  expect_equal(tab$bias, unname(colMeans(b$t) - coef(b)))
  expect_identical(unique(tab$type), "basic")
  expect_identical(dim(vcov(b)), c(11L, 11L))
  expect_identical(nobs(b), 40L)
  out <- capture.output(print(b))
  expect_true(any(grepl("^Intervals: 95% expanded percentile \\(betastar", out)))
  expect_true(any(grepl("^Response: y \\(first column\\), 3 predictors; n = 40", out)))
  expect_true(any(grepl("^betastar:x1 ", out)))
  # The table shows summary()'s numbers, rounded for the console.
  rows <- strsplit(grep("^(betastar|rsq|adjrsq|spcor|pcorsq)", out,
                        value = TRUE), " +")
  expect_identical(vapply(rows, `[`, "", 1L), rownames(summary(b)$coefficients))
  # Estimates, errors, bias and limits; the p-value column follows them.
  shown <- t(vapply(rows, function(r) as.numeric(r[2:6]), numeric(5)))
  expect_lt(max(abs(shown - unname(summary(b)$coefficients[, 1:5]))), 1e-4)
})


test_that("one constructor gives every result the same fields", {
  b <- boot_fit()
  j <- stdreg_jack(small_data())
  shared <- c("t0", "t", "se", "bias", "n", "n_dropped", "n_zero_weight",
              "failed", "response",
              "terms", "source", "call", "method", "formula", "params",
              "cluster", "standardize")
  expect_setequal(names(b), c(shared, "R", "seed", "data", "spec", "strata",
                                 "run_note"))
  expect_setequal(names(j), shared)
  # A comparison has the fields of the result compared, and its own two.
  expect_setequal(names(stdreg_compare(b)), c(names(b), "statistic", "pairs"))
  expect_setequal(names(stdreg_compare(j)), c(names(j), "statistic", "pairs"))
  expect_identical(class(b), c("stdreg_boot", "stdreg_resample"))
  expect_identical(class(j), c("stdreg_jack", "stdreg_resample"))
  expect_identical(c(b$method, j$method), c("bootstrap", "jackknife"))
})

test_that("a replicate with an infinite value counts as failed", {
  t <- rbind(c(a = 1, b = 2), c(3, 5), c(Inf, 1), c(NaN, NaN), c(2, 9),
             c(0, -Inf))
  colnames(t) <- c("a", "b")
  about <- list(n = 10L, n_dropped = 0L, response = "y", terms = c("a", "b"),
                source = "matrix")
  cases <- list(
    list(method = "bootstrap", se = apply(t[c(1, 2, 5), ], 2, sd),
         vcov = cov(t[c(1, 2, 5), ])),
    list(method = "jackknife",
         se = sqrt(2 / 3 * colSums(sweep(t[c(1, 2, 5), ], 2,
                                         colMeans(t[c(1, 2, 5), ]))^2)),
         vcov = 2 / 3 * crossprod(sweep(t[c(1, 2, 5), ], 2,
                                        colMeans(t[c(1, 2, 5), ])))))
  for (case in cases) {
    params <- kovrin:::new_params(c("a", "b"), c("a", "b"), NA_character_,
                                  rbind(c(-Inf, Inf), c(-Inf, Inf)))
    r <- kovrin:::new_stdreg_resample(c(a = 2, b = 5), t, case$method, about,
                                      quote(f()), subclass = "stdreg_boot",
                                      params = params)
    expect_identical(r$failed, 3L, info = case$method)
    expect_equal(r$se, case$se, info = case$method)
    expect_equal(vcov(r), case$vcov, info = case$method)
  }
})

test_that("the methods of a result refuse an argument they do not use", {
  b <- boot_fit()
  note <- "; interval types and levels are chosen in confint\\(\\), summary\\(\\) or as.data.frame\\(\\)\\.$"
  cases <- list(
    list(quote(coef(b, "rsq")), "^unused argument: '\\(unnamed\\)'\\.$"),
    list(quote(vcov(b, type = "bca")), paste0("^unused argument: 'type'", note)),
    list(quote(vcov(b, complete = TRUE)), "^unused argument: 'complete'\\.$"),
    list(quote(nobs(b, level = 0.9)), paste0("^unused argument: 'level'", note)),
    list(quote(formula(b, foo = 1)), "^unused argument: 'foo'\\.$"),
    list(quote(print(b, type = "bca")), paste0("^unused argument: 'type'", note)),
    list(quote(print(summary(b), level = 0.9)), "^unused argument: 'level'"),
    list(quote(summary(b, "rsq", 0.9, "pc", "x")), "^unused argument: '\\(unnamed\\)'\\.$"),
    # A parameter given by position to as.data.frame() lands in row.names.
    list(quote(as.data.frame(b, "rsq")), paste0(
      "^`row.names` must be NULL \\(the table has one row per parameter\\), ",
      "not \"rsq\"; to select parameters, use `parm = \"rsq\"`\\.$")),
    list(quote(as.data.frame(b, row.names = 1:10)), "use `parm = 1:10`"),
    list(quote(as.data.frame(b, optional = NA)), "`optional` must be TRUE or FALSE"),
    list(quote(as.data.frame(b, stringsAsFactors = "yes")),
         "`stringsAsFactors` must be TRUE or FALSE"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("what R passes on to these methods still works", {
  b <- boot_fit()
  # print.default() passes its formatting arguments to the elements of a list.
  out <- capture.output(print(list(b, summary(b), stdreg(small_data())),
                              quote = FALSE, right = TRUE))
  expect_true(any(grepl("^Bootstrap of standardized regression statistics", out)))
  expect_true(any(grepl("^Standardized regression statistics", out)))
  # data.frame() passes stringsAsFactors to as.data.frame().
  tab <- data.frame(b, stringsAsFactors = TRUE)
  expect_identical(levels(tab$statistic),
                   c("adjrsq", "betastar", "pcorsq", "rsq", "spcor"))
  expect_true(is.factor(tab$type))
  expect_identical(as.character(tab$term), as.data.frame(b)$term)
  expect_identical(tab$lower, as.data.frame(b)$lower)
  expect_true(is.character(data.frame(b)$statistic))
})

test_that("formula() gives the regression's formula, and lm() refits it", {
  d <- small_data()
  names(d)[2] <- "x one"
  fit <- lm(y ~ `x one` + x2 * x3, data = d)
  b <- stdreg_boot(fit, R = 20, seed = 1, progress = FALSE)
  expect_identical(formula(b), formula(fit))
  expect_identical(formula(stdreg_jack(fit)), formula(fit))
  expect_identical(formula(stdreg_compare(b)), formula(fit))
  # A formula with a dot is expanded, as lm() does.
  dot <- stdreg_boot(y ~ ., d, R = 20, seed = 1, progress = FALSE)
  expect_equal(formula(dot), y ~ `x one` + x2 + x3, ignore_formula_env = TRUE)
  # A data frame regresses its first column on the others, by name.
  from_columns <- stdreg_jack(d)
  expect_equal(formula(from_columns), y ~ `x one` + x2 + x3,
               ignore_formula_env = TRUE)
  expect_equal(unname(coef(stdreg_jack(lm(formula(from_columns), data = d)))),
               unname(coef(from_columns)), tolerance = 1e-12)
  expect_equal(formula(stdreg_jack(as.matrix(unname(d)))), y ~ x1 + x2 + x3,
               ignore_formula_env = TRUE)
})

test_that("what a result cannot give is refused, not answered with NULL", {
  b <- boot_fit()
  results <- list(boot = b, jack = stdreg_jack(small_data()),
                  compare = stdreg_compare(b))
  for (fun in c("residuals", "fitted", "deviance", "df.residual", "sigma",
                "terms")) {
    for (what in names(results)) {
      x <- results[[what]]
      expect_error(do.call(fun, list(x)), sprintf(paste0(
        "^%s\\(\\) is not available for a result of %s\\(\\): it holds ",
        "standardized regression statistics, not a fitted model\\. Use ",
        "%s\\(\\) of the lm\\(\\) fit"), fun, class(x)[1], fun),
        info = paste(fun, what))
    }
  }
})

test_that("an estimate that is not defined is printed with the reason", {
  # y is x1: no residual variation is left for x2 to explain.
  d <- data.frame(y = 1:30, x1 = 1:30, x2 = rep(c(1, -1, 2, -2, 0), 6))
  b <- suppressWarnings(stdreg_boot(d, R = 20, seed = 1, progress = FALSE))
  j <- suppressWarnings(stdreg_jack(d))
  line <- paste0("^Not defined: pcorsq:x2 \\(NaN\\); the fit is perfect ",
                 "\\(R-squared = 1\\), so no residual variation is left")
  for (x in list(b, j)) {
    expect_false(is.finite(coef(x)[["pcorsq:x2"]]))
    out <- suppressWarnings(capture.output(print(x)))
    expect_identical(sum(grepl(line, out)), 1L, info = x$method)
    out <- suppressWarnings(capture.output(print(summary(x, "betastar"))))
    expect_false(any(grepl("^Not defined", out)), info = x$method)
  }
  cmp <- suppressWarnings(stdreg_compare(b, "pcorsq"))
  expect_output(suppressWarnings(print(cmp)), paste0(
    "Not defined: pcorsq:x1 - pcorsq:x2 \\(NaN\\); a squared partial ",
    "correlation is 0/0 when the fit is perfect"))
  expect_false(any(grepl("^Not defined", capture.output(print(boot_fit())))))
})

test_that("moments read in several blocks of rows are those of the kept rows", {
  set.seed(12)
  t <- matrix(rnorm(70, 3), 14, 5)
  t[c(2, 9), 3] <- NaN
  t[13, 1] <- Inf
  keep <- is.finite(rowSums(t))
  ok <- t[keep, ]
  for (size in c(1L, 3L, 14L, 100L)) {
    expect_length(kovrin:::row_blocks(t, size), ceiling(14 / size))
    m <- kovrin:::replicate_moments(t, keep, size)
    expect_identical(m$kept, 11L)
    expect_equal(m$mean, colMeans(ok), info = size)
    expect_equal(m$sd, apply(ok, 2, sd), info = size)
  }
})

test_that("estimates with dominance weights print them by term", {
  fit <- lm(mpg ~ factor(cyl) + wt + hp, mtcars)
  w <- relaimpo::calc.relimp(fit, type = "lmg")@lmg
  out <- capture.output(print(stdreg(fit, importance = TRUE)))
  at <- grep("^General dominance weights", out)
  expect_length(at, 1L)
  expect_identical(strsplit(trimws(out[at + 1L]), " +")[[1]],
                   c("factor(cyl)", "wt", "hp"))
  expect_equal(as.numeric(strsplit(trimws(out[at + 2L]), " +")[[1]]),
               unname(w[c("factor(cyl)", "wt", "hp")]), tolerance = 1e-3)
  b <- stdreg_boot(fit, R = 100, seed = 3, importance = TRUE,
                   progress = FALSE)
  out <- capture.output(without_extremes(print(b)))
  rows <- grep("^dominance:", out, value = TRUE)
  expect_identical(sub(" .*$", "", rows),
                   paste0("dominance:", c("factor(cyl)", "wt", "hp")))
  # No p-value: their null value is the edge of their range.
  expect_true(all(grepl("NA *$", rows)))
})
