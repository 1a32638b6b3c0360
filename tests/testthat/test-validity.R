# Each case draws its own resamples, runs the package's statistics on them
# and compares resample by resample with lm() on the same rows: the rank lm()
# finds, and the statistics where it finds full rank.
lm_decision <- function(y, mm, i) {
  f <- stats::lm.fit(mm[i, , drop = FALSE], y[i])
  f$rank == ncol(mm) && length(unique(i)) >= ncol(mm) + 1L
}

check_against_lm <- function(fit, B, seed) {
  input <- stdreg_input(fit)
  mm <- stats::model.matrix(fit)
  y <- stats::model.response(stats::model.frame(fit))
  n <- length(y)
  set.seed(seed)
  idx <- matrix(sample.int(n, n * B, replace = TRUE), n)
  V <- NBVechCov(input$X, idx)
  S <- checked_stats(V, stats_spec(input), n, distinct_rows(idx, n),
                     sample_profiles(input$X, idx))
  kept <- !is.nan(S[, 1L])
  full <- apply(idx, 2L, function(i) lm_decision(y, mm, i))
  expect_identical(kept, full)
  for (b in utils::head(which(kept), 10L)) {
    i <- idx[, b]
    expect_equal(unname(S[b, ]),
                 lm_reference(cbind(y, mm[, -1L])[i, ], whole_columns(fit)),
                 tolerance = 1e-8)
  }
  invisible(list(S = S, kept = kept, idx = idx))
}

test_that("a resample is failed exactly where lm() finds a predictor aliased", {
  set.seed(3)
  n <- 40
  g <- factor(c(rep("A", 19), rep("B", 19), rep("C", 2)))
  x <- rnorm(n)
  y <- 1 + x + as.numeric(g) + rnorm(n)
  # Level C has two rows: resamples with one distinct C row alias x:gC.
  res <- check_against_lm(lm(y ~ x * g), B = 400, seed = 10)
  expect_gt(sum(!res$kept), 100)
  expect_gt(sum(res$kept), 100)

  # x3 = x1 + x2 except in row 1: resamples without row 1 are collinear.
  set.seed(4)
  x1 <- rnorm(30)
  x2 <- rnorm(30)
  x3 <- x1 + x2
  x3[1] <- x3[1] + 1
  yy <- x1 + rnorm(30)
  res <- check_against_lm(lm(yy ~ x1 + x2 + x3), B = 300, seed = 11)
  expect_gt(sum(!res$kept), 50)

  # Nearly as many predictors as rows: many resamples have fewer distinct
  # rows than predictors + 2.
  set.seed(5)
  X <- matrix(rnorm(36 * 20), 36)
  yw <- X[, 1] + rnorm(36)
  res <- check_against_lm(lm(yw ~ X), B = 200, seed = 12)
  expect_gt(sum(!res$kept), 20)
})

test_that("a resample is judged by its own rows, not by the full sample", {
  # Each case has a row or a column far from the others: a gross outlier, a
  # missing-value code left in a 1-7 item, a predictor whose spread is near
  # 1e-7 of its distance from zero. `lacking` counts the resamples without
  # row 1, `kept` the range of resamples lm() keeps out of 300.
  set.seed(20)
  n <- 40
  e <- rnorm(n)
  item <- sample(1:7, n, replace = TRUE)
  cases <- list(
    outlier = list(x1 = c(1e8, rnorm(n - 1)), kept = c(300, 300)),
    code = list(x1 = c(99999999, item[-1]), kept = c(300, 300)),
    far = list(x1 = local({set.seed(2); 1e7 + rnorm(n)}), kept = c(150, 280)))
  for (name in names(cases)) {
    x1 <- cases[[name]]$x1
    x2 <- rnorm(n)
    y <- x2 + e
    fit <- lm(y ~ x1 + x2)
    res <- check_against_lm(fit, B = 300, seed = 21)
    kept <- sum(res$kept)
    expect_true(kept >= cases[[name]]$kept[1L] &&
                  kept <= cases[[name]]$kept[2L], label = name)
    expect_gt(sum(colSums(res$idx == 1L) == 0L), 50)
    b <- suppressWarnings(stdreg_boot(fit, R = 250, seed = 1,
                                      progress = FALSE))
    if (cases[[name]]$kept[1L] == 300) {
      expect_identical(b$failed, 0L, label = name)
    } else {
      expect_true(b$failed > 0 && b$failed < 250, label = name)
    }
  }
})

test_that("a resample without an outlier is solved as exactly as by lm()", {
  # Without the outlier, x1 keeps about 1e-20 of the variance of x2: the
  # statistics are well defined, but the covariance matrix as it stands looks
  # singular to a solver that judges it by its condition number.
  set.seed(25)
  n <- 40
  X <- cbind(y = rnorm(n), x1 = c(1e10, rnorm(n - 1)), x2 = rnorm(n))
  said <- character()
  b <- withCallingHandlers(
    stdreg_boot(X, R = 200, seed = 1, progress = FALSE),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_identical(said, character())
  expect_identical(b$failed, 0L)
  input <- stdreg_input(X)
  set.seed(26)
  idx <- matrix(sample.int(n, n * 100, replace = TRUE), n)
  V <- NBVechCov(input$X, idx)
  S <- native_quietly(checked_stats(V, stats_spec(input), n, NULL,
                                    sample_profiles(input$X, idx)))
  expect_identical(attr(S, "solver_warnings"), 0L)
  without <- which(colSums(idx == 1L) == 0L)
  expect_gt(length(without), 10)
  ref <- t(vapply(without, function(r) raw_reference(X[idx[, r], ]),
                  numeric(8)))
  expect_lt(max(abs(S[without, ] - ref)), 1e-6)
})

test_that("the full sample is held to the rank rule of the resamples", {
  set.seed(22)
  n <- 50
  d <- data.frame(y = rnorm(n), x1 = 1e9 + rnorm(n), x2 = rnorm(n))
  expect_true(is.na(coef(lm(y ~ x1 + x2, d))[["x1"]]))
  msg <- "lm\\(\\) finds predictor 'x1' aliased"
  expect_error(stdreg(d), msg)
  expect_error(stdreg_boot(d, R = 20, seed = 1, progress = FALSE), msg)
  expect_error(stdreg_jack(d), msg)
  expect_error(stdreg(as.matrix(d[c(1, 3, 2)])), "predictor 'x1' aliased")
  # Where lm() keeps it, so does stdreg(), with lm()'s estimates.
  d$x1 <- 1e6 + rnorm(n)
  fit <- lm(y ~ x1 + x2, d)
  expect_equal(unname(coef(stdreg(d))),
               lm_reference(cbind(d$y, d$x1, d$x2)), tolerance = 1e-8)
  expect_identical(stdreg_jack(d)$failed, 0L)
})

test_that("no infinite or out-of-range replicate reaches an estimate", {
  set.seed(2)
  d8 <- data.frame(y = rnorm(8), a = rnorm(8), b = rnorm(8), c = rnorm(8))
  b <- suppressWarnings(stdreg_boot(d8, R = 2000, seed = 1, progress = FALSE))
  set.seed(6)
  d6 <- data.frame(y = rnorm(6), a = rnorm(6), b = rnorm(6))
  b6 <- suppressWarnings(stdreg_boot(d6, R = 2000, seed = 1, progress = FALSE))
  for (x in list(b, b6)) {
    kept <- x$t[!is.nan(x$t[, 1L]), , drop = FALSE]
    expect_true(all(is.finite(kept)))
    expect_true(all(kept[, "rsq"] >= 0 & kept[, "rsq"] <= 1))
    pc <- kept[, grep("^pcorsq:", colnames(kept))]
    expect_true(all(pc >= 0 & pc <= 1))
    expect_true(all(abs(kept[, grep("^spcor:", colnames(kept))]) <= 1))
    expect_identical(x$failed, sum(is.nan(x$t[, 1L])))
    expect_true(all(is.finite(x$se)) && all(is.finite(x$bias)))
    expect_true(all(is.finite(vcov(x))))
  }
})

test_that("the range rule and the rank rule mark whole replicates", {
  # The adjusted R-squared may lie below 0 (row 4), not above 1 (row 2).
  S <- matrix(c(0.5, 0.2, 0.1, 0.3, 0.1,
                0.5, 1.2, 1.3, 0.3, 0.1,
                0.5, 0.2, 0.1, 0.3, Inf,
                9, 0.2, -5, -0.3, 0.1,
                0.5, 0.2, 0.1, 1 + 1e-12, 0.1), ncol = 5, byrow = TRUE,
              dimnames = list(NULL, param_names("x")))
  limits <- range_of_stats(c("betastar", "rsq", "adjrsq", "spcor", "pcorsq"))
  expect_identical(out_of_range_replicates(S, limits),
                   c(FALSE, TRUE, TRUE, FALSE, FALSE))
  # A predictor constant in the sample, whatever its mean.
  input <- stdreg_input(cbind(c(1, 2, 3, 4, 5), c(0, 0, 0, 0, 1),
                              c(2, 1, 2, 5, 3)))
  idx <- cbind(1:4, 2:5)
  V <- NBVechCov(input$X, idx)
  expect_identical(aliased_replicates(V, stats_spec(input), 4L,
                                      sample_profiles(input$X, idx)),
                   c(TRUE, FALSE))
})

test_that("the rule read from the solver's tolerances fails what the rank rule fails, chunk by chunk or in blocks", {
  # x2 repeats x1 on rows 1 to 5: a resample of those rows alone has the two
  # predictors equal, which the solver, called on it, warns of; a rare
  # value of x3 leaves it constant in some resamples.
  set.seed(31)
  n <- 12
  x1 <- rnorm(n)
  X <- cbind(y = rnorm(n), x1 = x1, x2 = c(x1[1:5], rnorm(n - 5)),
             x3 = c(1, rep(0, n - 1)))
  input <- stdreg_input(X)
  spec <- stats_spec(input)
  idx <- cbind(rep(1:5, length.out = n),
               matrix(sample.int(n, n * 40, replace = TRUE), n))
  V <- NBVechCov(input$X, idx)
  distinct <- distinct_rows(idx, n)
  profile <- sample_profiles(input$X, idx)
  alone <- native_quietly(StrRegressionofVechSigmaMat(V[1, , drop = FALSE],
                                                      spec$k))
  expect_gt(attr(alone, "solver_warnings"), 0L)
  # The rank rule on every replicate, the solver on those it keeps.
  failed <- aliased_replicates(V, spec, n, profile) | distinct < spec$k + 1L
  expect_true(failed[1L] && any(failed[-1L]) && !all(failed))
  ref <- native_quietly(stats_of_kept(V, spec, n, failed))
  ref[out_of_range_replicates(ref, spec$limits), ] <- NaN
  whole <- native_quietly(checked_stats(V, spec, n, distinct, profile))
  blocks <- native_quietly(checked_stats_by_blocks(V, spec, n, distinct,
                                                   profile, size = 4L))
  for (S in list(whole, blocks)) {
    expect_identical(attr(S, "solver_warnings"), attr(ref, "solver_warnings"))
    expect_identical(S[, ], ref[, ])
  }
  # A chunk of kept replicates alone passes the screen, with the statistics
  # of lm() on its rows.
  kept <- which(!failed)
  quick <- screened_stats(V[kept, , drop = FALSE], spec, n)
  expect_false(is.null(quick))
  expect_identical(quick, ref[kept, , drop = FALSE])
  for (b in head(kept, 3L)) {
    expect_equal(unname(quick[match(b, kept), ]),
                 raw_reference(X[idx[, b], ]), tolerance = 1e-8)
  }
  # A chunk with the aliased resample does not, and leaves it to the rule.
  expect_null(screened_stats(V[c(1L, kept), , drop = FALSE], spec, n))
})

test_that("console lines held back from the solver are passed on whole, and counted", {
  held <- native_quietly({
    pass_on_console(c("warning: one", "warning: two"))
    pass_on_console("warning: three")
    pass_on_console(character())
    TRUE
  })
  expect_identical(attr(held, "solver_warnings"), 3L)
  # The correlations of y, a, b: R-squared is r' Rxx^-1 r = 0.5 / 1.2, r
  # lying along an eigenvector of Rxx of eigenvalue 1.2. The console is
  # the capture's again afterwards.
  V <- matrix(c(1, 0.5, 0.5, 1, 0.2, 1), 1L)
  after <- native_quietly({
    solved <- solve_aside(V, 3L)
    pass_on_console("warning: after")
    solved
  })
  expect_identical(after$console, character())
  expect_equal(after$fit$rsq[1L, 1L], 0.5 / 1.2, tolerance = 1e-12)
  expect_identical(attr(after, "solver_warnings"), 1L)
  expect_identical(sink.number(type = "message"), 2L)
})
