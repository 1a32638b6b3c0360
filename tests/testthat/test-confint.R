test_that("confint follows stats' conventions", {
  b <- boot_fit()
  ci <- confint(b)
  expect_identical(dimnames(ci), list(names(coef(b)), c("2.5 %", "97.5 %")))
  expect_true(all(ci[, 1] <= ci[, 2]))
  expect_identical(colnames(confint(b, level = 0.9)), c("5 %", "95 %"))
  expect_warning(ci <- confint(b, level = 0.999, type = "pc"),
                 "extreme order statistic")
  expect_identical(colnames(ci), c("0.05 %", "99.95 %"))
  expect_identical(rownames(confint(b, "spcor")), paste0("spcor:", c("x1", "x2", "x3")))
  expect_identical(rownames(confint(b, c("rsq", "betastar:x2"))),
                   c("rsq", "betastar:x2"))
  expect_identical(confint(b, 8:9), confint(b, c("spcor:x3", "pcorsq:x1")))
  # Repeats select a parameter once, by position as by name.
  expect_identical(confint(b, c(4, 4)), confint(b, "rsq"))
  expect_identical(confint(b, c("rsq", "rsq")), confint(b, "rsq"))
  for (type in c("pc", "bc", "bca", "norm", "basic")) {
    ci <- confint(b, type = type)
    expect_true(all(is.finite(ci)), info = type)
    expect_true(all(ci[, 1] < coef(b) + 1 & ci[, 2] > coef(b) - 1), info = type)
  }
})

test_that("interval types go by kovrin's and boot's names, in any case", {
  b <- boot_fit()
  aliases <- list(pc = c("pc", "perc", "Perc", "PERCENTILE"), bc = c("bc", "BC"),
                  bca = c("bca", "BCa"), norm = c("norm", "normal", "Normal"),
                  basic = c("basic", "Basic"))
  for (canonical in names(aliases)) {
    ref <- confint(b, type = canonical)
    for (alias in aliases[[canonical]]) {
      expect_identical(confint(b, type = alias), ref, info = alias)
    }
  }
  expect_identical(as.data.frame(b, type = "perc")$type[1], "pc")
  expect_identical(summary(b, type = "BCa")$type, "bca")
})

test_that("arguments of confint are checked, with messages that say what to do", {
  d <- small_data()
  b <- stdreg_boot(d, R = 20, seed = 1, progress = FALSE)
  j <- stdreg_jack(d)
  cases <- list(
    list(quote(confint(b, level = 95)),
         "`level` must be a single number strictly between 0 and 1, not 95 \\(did you mean 0.95\\?\\)\\."),
    list(quote(confint(b, level = 1)), "strictly between 0 and 1, not 1\\.$"),
    list(quote(confint(b, level = c(0.9, 0.95))), "`level`.*not a numeric vector of length 2"),
    list(quote(confint(b, level = "0.95")), "`level`"),
    list(quote(confint(b, type = "student")),
         paste0("`type` must be one of \"pc\" \\(or \"perc\"\\), \"bc\", \"bca\", ",
                "\"norm\" \\(or \"normal\"\\), \"basic\", \"expanded\" ",
                "\\(or \"expanded percentile\"\\), \"bc_expanded\" ",
                "\\(or \"expanded bc\"\\), \"calibrated\" ",
                "\\(or \"calibrated percentile\"\\) or \"stud\" ",
                "\\(or \"studentized\"\\), not \"student\"\\.")),
    list(quote(confint(b, type = c("pc", "bc"))), "`type` must be one of"),
    list(quote(confint(b, parm = "gamma")), "unknown parameters: 'gamma'"),
    list(quote(confint(b, parm = 99)), "`parm` must be positions from 1 to 11"),
    list(quote(confint(j, type = "BCa")), paste0(
      "`type` \"BCa\" needs bootstrap replicates; a jackknife result has normal ",
      "intervals only \\(\"norm\"\\). Use stdreg_boot\\(\\)")),
    list(quote(summary(j, type = "perc")), "Use stdreg_boot\\(\\) for percentile"),
    list(quote(confint(j, type = "bogus")), "`type` must be one of"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  expect_identical(confint(j, type = "normal"), confint(j))
})

test_that("confint, summary, as.data.frame and tidy give the same intervals", {
  b <- boot_fit()
  cmp <- stdreg_compare(b, "spcor")
  cases <- list(
    list(x = b, parm = "betastar", level = 0.9, type = "bca"),
    list(x = b, parm = c(5, 2), level = 0.95, type = "basic"),
    list(x = b, parm = NULL, level = 0.8, type = "bc"),
    list(x = cmp, parm = NULL, level = 0.9, type = "bca"),
    list(x = stdreg_jack(small_data()), parm = "spcor", level = 0.9,
         type = NULL))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    ci <- confint(case$x, case$parm, case$level, case$type)
    s <- summary(case$x, case$parm, case$level, case$type)$coefficients
    tab <- as.data.frame(case$x, parm = case$parm, level = case$level,
                         type = case$type)
    expect_identical(unname(s[, 4:5]), unname(ci), info = i)
    expect_identical(rownames(s), rownames(ci), info = i)
    expect_identical(cbind(tab$lower, tab$upper), unname(ci), info = i)
    expect_identical(tab$p.value, unname(s[, "p-value"]), info = i)
    if (is.null(case$parm)) {
      td <- tidy(case$x, conf.int = TRUE, conf.level = case$level,
                 conf.method = case$type)
      expect_identical(cbind(td$conf.low, td$conf.high), unname(ci), info = i)
      expect_identical(td$p.value, tab$p.value, info = i)
    }
  }
})

test_that("limits stay inside the range of each statistic", {
  # Few observations and a weak predictor: normal and basic limits of the
  # squared correlations fall below 0 before they are clamped.
  set.seed(8)
  d <- data.frame(y = rnorm(15), x1 = rnorm(15), x2 = rnorm(15))
  b <- stdreg_boot(d, R = 400, seed = 3, progress = FALSE)
  j <- stdreg_jack(d)
  ok <- b$t[stats::complete.cases(b$t), ]
  ranges <- list(rsq = c(0, 1), pcorsq = c(0, 1), spcor = c(-1, 1))
  fits <- list(pc = b, bc = b, bca = b, norm = b, basic = b, jack = j)
  for (k in seq_along(fits)) {
    type <- if (names(fits)[k] == "jack") "norm" else names(fits)[k]
    ci <- suppressWarnings(confint(fits[[k]], type = type))
    for (s in names(ranges)) {
      rows <- startsWith(rownames(ci), s)
      r <- ranges[[s]]
      expect_true(all(ci[rows, ] >= r[1] & ci[rows, ] <= r[2]),
                  info = paste(names(fits)[k], s))
    }
  }
  # The unclamped normal limits, computed by hand: a limit inside the range
  # is kept as it is, one outside becomes the bound.
  z <- qnorm(0.975)
  raw <- cbind(coef(b) - (colMeans(ok) - coef(b)) - z * apply(ok, 2, sd),
               coef(b) - (colMeans(ok) - coef(b)) + z * apply(ok, 2, sd))
  lo <- c(rep(-Inf, 2), 0, -Inf, rep(-1, 2), rep(0, 2))
  hi <- c(rep(Inf, 2), 1, 1, rep(1, 2), rep(1, 2))
  expect_true(any(raw[, 1] < lo))
  ci <- suppressWarnings(confint(b, type = "norm"))
  expect_equal(unname(ci), pmin(pmax(unname(raw), lo), hi), tolerance = 1e-12)
})

test_that("an interval that misses its estimate is one warning naming it", {
  # Replicates of one slope moved up by 1: its basic interval, reflected
  # about the estimate, moves down by 1, past the estimate.
  b <- boot_fit()
  b$t[, "betastar:x1"] <- b$t[, "betastar:x1"] + 1
  res <- collect_warnings(confint(b, type = "basic"))
  ci <- res$value
  est <- coef(b)
  miss <- names(est)[est < ci[, 1] | est > ci[, 2]]
  expect_identical(miss, "betastar:x1")
  expect_length(res$warnings, 1)
  expect_match(res$warnings, paste0("^the intervals for betastar:x1 do not ",
                                    "contain their estimates"))
  expect_match(res$warnings, "prefer bootstrap percentile or BCa")
  expect_silent(confint(b, "betastar:x2", type = "basic"))
})

test_that("an interval that clamping collapses to a point is one warning naming it", {
  j <- stdreg_jack(lm(rating ~ ., data = attitude))
  res <- collect_warnings(confint(j))
  ci <- res$value
  # The hand-made t limits (29 df), before clamping, are both below 0: the
  # interval was clamped to [0, 0], though its estimate is not 0.
  est <- coef(j)
  centre <- est[["pcorsq:critical"]] - j$bias[["pcorsq:critical"]]
  expect_lt(centre + qt(0.975, 29) * j$se[["pcorsq:critical"]], 0)
  expect_gt(est[["pcorsq:critical"]], 0)
  expect_identical(unname(ci["pcorsq:critical", ]), c(0, 0))
  expect_identical(res$warnings, paste0(
    "the jackknife t intervals for pcorsq:critical lie beyond the ",
    "range of the statistic: clamped to that range, each collapsed to a ",
    "point. Use the percentile interval of a bootstrap (stdreg_boot(), ",
    "type = \"pc\"), which stays inside the range without clamping."))
  expect_silent(confint(j, "betastar"))

  # A block orthogonal to the rest gains nothing, but its replicates vary:
  # the basic and normal intervals lie below 0 and collapse to [0, 0], the
  # percentile interval does not.
  set.seed(3)
  n <- 60
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  d$y <- d$x1 + 0.5 * d$x2 + rnorm(n)
  d$z <- resid(lm(rnorm(n) ~ x1 + x2 + y, d))
  b <- stdreg_boot(y ~ x1 + x2 + z, d, R = 500, seed = 1,
                   blocks = list(nothing = ~ z), progress = FALSE)
  jb <- stdreg_jack(y ~ x1 + x2 + z, d, blocks = list(nothing = ~ z))
  gain <- "deltarsq:nothing"
  expect_lt(abs(coef(b)[[gain]]), 1e-12)
  expect_gt(sd(b$t[, gain]), 0.005)
  cases <- list(list(x = b, type = "basic", label = "basic"),
                list(x = jb, type = "norm", label = "jackknife t"))
  for (case in cases) {
    res <- collect_warnings(confint(case$x, gain, type = case$type))
    expect_identical(unname(res$value[1, ]), c(0, 0), info = case$label)
    expect_length(res$warnings, 1)
    expect_match(res$warnings, paste0("^the ", case$label, " intervals for ",
                                      gain, " lie beyond the range"),
                 info = case$label)
    expect_match(res$warnings, "collapsed to a point.*percentile interval",
                 info = case$label)
  }
  # (It misses its estimate 0, and says so.)
  res <- collect_warnings(confint(b, gain, type = "pc"))
  expect_false(any(grepl("collapsed", res$warnings)))
  ci <- res$value
  expect_equal(unname(ci[1, ]),
               unname(quantile(b$t[, gain], c(0.025, 0.975), type = 7)))
  expect_lt(ci[1, 1], ci[1, 2])
})

test_that("intervals and vcov read the replicates in place, with the same results", {
  b <- boot_fit()
  p <- names(b$t0)
  # Failed rows of every kind: NaN throughout, a missing value in one
  # column, an infinite value only.
  bf <- b
  bf$t[c(3, 40), ] <- NaN
  bf$t[7, 2] <- NA
  inf <- bf
  inf$t[11, 5] <- Inf
  # The limits by their formulas, over the replicates with statistics, kept
  # inside the range of each statistic: adjrsq is at most 1, a slope is
  # unbounded.
  by_hand <- function(ok, t0, type, level = 0.9) {
    a <- (1 - level) / 2
    lim <- t(vapply(seq_along(t0), function(j) {
      x <- ok[, j]
      q <- stats::quantile(x, c(a, 1 - a), names = FALSE, type = 7)
      switch(type,
             pc = q,
             basic = 2 * t0[[j]] - rev(q),
             norm = 2 * t0[[j]] - mean(x) +
               c(-1, 1) * stats::qnorm(1 - a) * stats::sd(x),
             bc = {
               z0 <- stats::qnorm((sum(x < t0[[j]]) +
                                     sum(x == t0[[j]]) / 2) / length(x))
               stats::quantile(x, stats::pnorm(2 * z0 + stats::qnorm(
                 c(a, 1 - a))), names = FALSE, type = 7)
             })
    }, numeric(2)))
    upper <- c(adjrsq = 1, "betastar:x2" = Inf)[names(t0)]
    dimnames(lim) <- list(names(t0), c("5 %", "95 %"))
    pmin(lim, upper)
  }
  for (x in list(b, bf, inf)) {
    ok <- x$t[is.finite(rowSums(x$t)), , drop = FALSE]
    expect_identical(vcov(x), stats::cov(ok))
    for (type in c("pc", "bc", "norm", "basic")) {
      ref <- by_hand(ok[, p[c(5, 2)]], x$t0[p[c(5, 2)]], type)
      expect_equal(suppressWarnings(confint(x, p[c(5, 2)], 0.9, type)),
                   ref, tolerance = 1e-12, info = type)
    }
  }
  # A replicate matrix of 32 MB: a copy of it would show in R's count of
  # the memory used at most, and the methods make none; what they need at
  # a time is a few copies of one of its 20 columns.
  set.seed(3)
  big <- stdreg_boot(attitude, R = 20, seed = 1, progress = FALSE)
  p <- names(big$t0)
  R <- 200000L
  big$t <- matrix(stats::rnorm(R * length(p), rep(big$t0, each = R), 0.05),
                  R, length(p), dimnames = list(NULL, p))
  most <- function(expr) {
    invisible(gc(reset = TRUE))
    before <- gc()[2L, 2L]
    force(expr)
    gc()[2L, 6L] - before
  }
  # A copy adds the whole size to the peak; the copies of a column or two
  # at a time, and what the test run itself holds, came to 0.45 to 0.5 of
  # it in a run of the whole suite, so the bound is set between the two.
  size <- 8 * length(big$t) / 2^20
  expect_lt(most(suppressWarnings(confint(big))), 0.75 * size)
  expect_lt(most(vcov(big)), 0.75 * size)
  expect_lt(most(suppressWarnings(summary(big))), 0.75 * size)
  expect_lt(most(suppressWarnings(tidy(big, conf.int = TRUE))), 0.75 * size)
})

test_that("an argument the interval methods do not use is refused, naming the one meant", {
  b <- boot_fit()
  # Each of these used to give the default 95% percentile limits without a
  # word.
  cases <- list(
    list(quote(confint(b, "rsq", conf = 0.9)),
         "^unused argument: 'conf' \\(did you mean `level`\\?\\)\\.$"),
    list(quote(confint(b, "rsq", levels = 0.9)),
         "^unused argument: 'levels' \\(did you mean `level`\\?\\)\\.$"),
    list(quote(confint(b, "rsq", method = "bca")),
         "^unused argument: 'method' \\(did you mean `type`\\?\\)\\.$"),
    list(quote(confint(b, conf.level = 0.9, conf.type = "bca")), paste0(
      "^unused arguments: 'conf.level' \\(did you mean `level`\\?\\), ",
      "'conf.type' \\(did you mean `type`\\?\\)\\.$")),
    list(quote(confint(b, alpha = 0.1)),
         "'alpha' \\(did you mean `level = 1 - alpha`\\?\\)"),
    list(quote(confint(b, "rsq", 0.9, "bca", "extra")),
         "^unused argument: '\\(unnamed\\)'\\.$"),
    list(quote(confint(b, R = 999)), "^unused argument: 'R'\\.$"),
    list(quote(summary(b, conf = 0.9)), "'conf' \\(did you mean `level`\\?\\)"),
    list(quote(summary(b, method = "bca")), "'method' \\(did you mean `type`\\?\\)"),
    list(quote(as.data.frame(b, conf = 0.9)), "'conf' \\(did you mean `level`\\?\\)"),
    list(quote(as.data.frame(b, statistic = "rsq")),
         "'statistic' \\(did you mean `parm`\\?\\)"),
    list(quote(plot(b, "rsq", conf = 0.9)), "'conf' \\(did you mean `level`\\?\\)"),
    list(quote(plot(b, "rsq", y = 1)), "^unused argument: 'y'\\.$"),
    list(quote(plot(b, "rsq", conf.int = TRUE)), "^unused argument: 'conf.int'\\.$"),
    list(quote(confint(stdreg_jack(small_data()), conf = 0.9)),
         "'conf' \\(did you mean `level`\\?\\)"),
    list(quote(confint(stdreg_compare(b), method = "bca")),
         "'method' \\(did you mean `type`\\?\\)"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("confint() of point estimates says how to get intervals", {
  fit <- lm(y ~ ., data = small_data())
  s <- stdreg(fit)
  # It used to fail with "no applicable method for 'vcov'".
  expect_error(confint(s), paste0(
    "^confint\\(\\) needs replicates, and stdreg\\(\\) gives point estimates ",
    "only: resample with stdreg_boot\\(\\) or stdreg_jack\\(\\), as in ",
    "confint\\(stdreg_boot\\(x = fit\\)\\)\\.$"))
  expect_error(confint(stdreg(y ~ x1 + x2, small_data()), "rsq"),
               "as in confint\\(stdreg_boot\\(x = y ~ x1 \\+ x2, data = small_data\\(\\)\\)\\)")
})

test_that("a replicate with a failed statistic is left out of every limit", {
  b <- stdreg_boot(small_data(), R = 200, seed = 5, progress = FALSE)
  # 20 replicates fail in one column only: the limits of every other
  # column use the 180 kept replicates, as the standard errors do.
  bf <- b
  failed <- seq(3, 200, by = 10)
  bf$t[failed, "spcor:x3"] <- NA
  kept <- setdiff(seq_len(200), failed)
  ci <- confint(bf, "betastar:x1", type = "pc")
  expect_equal(unname(ci[1, ]),
               unname(quantile(b$t[kept, "betastar:x1"], c(0.025, 0.975),
                               type = 7)), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(
    unname(ci[1, ]), unname(quantile(b$t[, "betastar:x1"], c(0.025, 0.975),
                                     type = 7)))))
  expect_identical(vcov(bf), stats::cov(b$t[kept, ]))
  # The same rows, whichever parameters are asked for, and for the
  # p-values: as if the failed replicates had never been drawn.
  bk <- b
  bk$t <- b$t[kept, ]
  for (type in c("pc", "bc", "basic", "norm")) {
    all_bf <- suppressWarnings(confint(bf, type = type))
    expect_identical(confint(bf, "spcor:x1", type = type),
                     all_bf["spcor:x1", , drop = FALSE])
    expect_equal(all_bf, suppressWarnings(confint(bk, type = type)),
                 info = type)
    expect_equal(tidy(bf, conf.method = type)$p.value,
                 tidy(bk, conf.method = type)$p.value, info = type)
  }
  # A column without any finite value fails no replicate: the others keep
  # all 200.
  bn <- b
  bn$t[, "pcorsq:x2"] <- NaN
  ci <- suppressWarnings(confint(bn))
  expect_identical(ci[rownames(ci) != "pcorsq:x2", ],
                   confint(b)[rownames(ci) != "pcorsq:x2", ])
  expect_true(all(is.na(ci["pcorsq:x2", ])))
})
