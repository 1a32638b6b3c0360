# Survey replicate weights, against survey::withReplicates() refitting
# lm(weights = ) with each replicate's weights.

api_designs <- function() {
  data(api, package = "survey", envir = environment())
  strat <- survey::svydesign(id = ~ 1, strata = ~ stype, weights = ~ pw,
                             data = apistrat, fpc = ~ fpc)
  clus <- survey::svydesign(id = ~ dnum, weights = ~ pw, data = apiclus1,
                            fpc = ~ fpc)
  set.seed(20)
  list(jkn = survey::as.svrepdesign(strat, type = "JKn"),
       boot = survey::as.svrepdesign(clus, type = "bootstrap",
                                     replicates = 60),
       jk1_mse = survey::as.svrepdesign(clus, type = "JK1", mse = TRUE))
}

api_statistics <- function(formula) {
  function(w, data) {
    data$.w <- w
    coef(stdreg(lm(formula, data = data, weights = .w), importance = TRUE))
  }
}

test_that("estimates and standard errors are those of withReplicates()", {
  skip_if_not_installed("survey")
  designs <- api_designs()
  f <- api00 ~ ell + meals + mobility
  for (nm in names(designs)) {
    d <- designs[[nm]]
    s <- stdreg_svy(f, d, importance = TRUE)
    wr <- survey::withReplicates(d, api_statistics(f),
                                 return.replicates = TRUE)
    expect_equal(coef(s), coef(wr), tolerance = 1e-8, info = nm)
    expect_equal(s$se, survey::SE(wr), tolerance = 1e-8, info = nm)
    V <- as.matrix(vcov(wr))
    attr(V, "means") <- NULL
    expect_equal(unname(vcov(s)), unname(V),
                 tolerance = 1e-8, info = nm)
    expect_equal(unname(s$t), unname(wr$replicates), tolerance = 1e-8,
                 info = nm)
    # Independently of kovrin's estimates: the weighted fit's R-squared.
    w <- stats::weights(d, "sampling")
    fit <- lm(f, data = d$variables, weights = w)
    expect_equal(coef(s)[["rsq"]], summary(fit)$r.squared,
                 tolerance = 1e-10, info = nm)
  }
})

test_that("intervals follow the design: t on its df, normal, percentile", {
  skip_if_not_installed("survey")
  designs <- api_designs()
  f <- api00 ~ ell + meals
  s <- stdreg_svy(f, designs$jkn)
  df <- survey::degf(designs$jkn)
  cases <- list(list(type = "t", q = qt(0.95, df)),
                list(type = "norm", q = qnorm(0.95)))
  for (case in cases) {
    ci <- confint(s, "betastar", level = 0.9, type = case$type)
    est <- coef(s)[rownames(ci)]
    se <- s$se[rownames(ci)]
    expect_equal(unname(ci[, 1]), unname(est - case$q * se), tolerance = 1e-12)
    expect_equal(unname(ci[, 2]), unname(est + case$q * se), tolerance = 1e-12)
  }
  # The default is t, and its p-value inverts it.
  td <- tidy(s)
  at <- td$term == "betastar:ell"
  expect_identical(td$conf.method[at], "t")
  expect_equal(td$p.value[at],
               2 * pt(-abs(td$estimate[at] / td$std.error[at]), df),
               tolerance = 1e-12)
  expect_error(confint(s, type = "pc"), "need bootstrap replicate weights")
  sb <- stdreg_svy(f, designs$boot)
  pc <- confint(sb, "rsq", type = "pc")
  expect_equal(unname(pc[1, ]),
               unname(quantile(sb$t[, "rsq"], c(0.025, 0.975))),
               tolerance = 1e-12)
})

test_that("a survey result prints, glances and plots as the family does", {
  skip_if_not_installed("survey")
  s <- stdreg_svy(api00 ~ ell + meals, api_designs()$jkn)
  out <- paste(capture.output(print(s)), collapse = "\n")
  expect_match(out, "Replicate weights: 200 \\(JKn\\)")
  expect_match(out, sprintf("Intervals: 95%% t \\(%d df\\)",
                            survey::degf(api_designs()$jkn)))
  g <- glance(s)
  expect_identical(g$method, "survey")
  expect_identical(g$n_resamples, 200L)
  expect_error(confint(s, type = "bca"),
               "not available for survey replicates.*percentile, normal and t")
  expect_error(as.boot(s), "takes a result of stdreg_boot")
  expect_error(stdreg_svy(api00 ~ ell, data.frame(api00 = 1)),
               "must be a replicate-weight design")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(s))
})

test_that("rows with missing values are left out of every replicate", {
  skip_if_not_installed("survey")
  data(api, package = "survey", envir = environment())
  d <- apistrat
  d$ell[c(3, 50)] <- NA
  design <- survey::as.svrepdesign(
    survey::svydesign(id = ~ 1, strata = ~ stype, weights = ~ pw, data = d,
                      fpc = ~ fpc), type = "JKn")
  f <- api00 ~ ell + meals
  s <- stdreg_svy(f, design)
  ok <- !is.na(d$ell)
  wr <- survey::withReplicates(design, function(w, data) {
    api_statistics(f)(w[ok], data[ok, ])
  })
  expect_identical(c(s$n, s$n_dropped), c(198L, 2L))
  expect_equal(s$se, survey::SE(wr)[names(s$se)], tolerance = 1e-8)
})

test_that("a design of few replicates floors its t p-values as a jackknife of as many values", {
  skip_if_not_installed("survey")
  # 15 clusters: 15 JK1 replicates, whose variance resolves no tail below
  # 2^(1 - 15).
  d <- api_designs()$jk1_mse
  s <- stdreg_svy(api00 ~ meals + ell, d)
  m <- ncol(d$repweights)
  tb <- tidy(s)
  tested <- !is.na(tb$p.value)
  floor <- 2^(1 - m)
  se <- unname(s$se[tb$term[tested]])
  raw <- 2 * stats::pt(-abs(tb$estimate[tested] / se), s$df)
  expect_equal(tb$p.value[tested], pmax(raw, floor), tolerance = 1e-10)
  expect_true(any(raw < floor))
  out <- capture.output(print(summary(s)))
  expect_true(any(grepl("< 6.2e-05", out, fixed = TRUE)))
})
