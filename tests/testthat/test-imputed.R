# Multiply imputed data: each completed data set analysed alike, pooled by
# Rubin's rules. Small m and R keep these to a few seconds.

imputed_fixture <- function(m = 3L) {
  mice::mice(mice::nhanes, m = m, seed = 11, printFlag = FALSE)
}

test_that("Rubin's rules agree with mice::pool.scalar() on every scale", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  b <- stdreg_boot(bmi ~ age + chl, data = imp, R = 60, seed = 5,
                   progress = FALSE)
  # The scale of pooling of each statistic, as the help states it.
  # The adjusted R-squared is that of the pooled R-squared, so it is
  # pooled as R-squared is.
  scales <- list(betastar = identity, spcor = atanh,
                 rsq = function(x) atanh(sqrt(x)),
                 pcorsq = function(x) atanh(sqrt(x)))
  dfcom <- nrow(mice::nhanes) - 2 - 1
  for (p in names(coef(b))) {
    q <- if (p == "adjrsq") "rsq" else p
    g <- scales[[sub(":.*", "", q)]]
    Q <- vapply(b$imputations, function(r) g(r$t0[[q]]), 0)
    U <- vapply(b$imputations, function(r) {
      t <- r$t[stats::complete.cases(r$t), q]
      stats::var(g(t))
    }, 0)
    ref <- mice::pool.scalar(Q, U, n = dfcom + 2 + 1, k = 2 + 1)
    got <- b$pooled[p, ]
    expect_equal(got$qbar, ref$qbar, tolerance = 1e-12, info = p)
    expect_equal(got$ubar, ref$ubar, tolerance = 1e-12, info = p)
    expect_equal(got$t, ref$t, tolerance = 1e-12, info = p)
    expect_equal(got$df, ref$df, tolerance = 1e-12, info = p)
    expect_equal(got$fmi, ref$fmi, tolerance = 1e-12, info = p)
    # The standard error is Rubin's total variance on the statistic's own
    # scale: the bootstrap variances of the imputations and their spread.
    raw <- vapply(b$imputations, function(r) r$t0[[p]], 0)
    se <- vapply(b$imputations, function(r) {
      stats::sd(r$t[stats::complete.cases(r$t), p])
    }, 0)
    expect_equal(got$std.error, sqrt(mean(se^2) + (1 + 1 / 3) * var(raw)),
                 tolerance = 1e-12, info = p)
  }
  # The slope is the plain mean; its interval and p-value the pooled t.
  p <- "betastar:chl"
  est <- vapply(b$imputations, function(r) r$t0[[p]], 0)
  expect_equal(coef(b)[[p]], mean(est))
  tab <- b$pooled[p, ]
  half <- stats::qt(0.95, tab$df) * sqrt(tab$t)
  expect_equal(unname(confint(b, p, level = 0.9)[1, ]),
               mean(est) + c(-1, 1) * half)
  expect_equal(tidy(b)$p.value[tidy(b)$term == p],
               2 * stats::pt(-abs(mean(est)) / sqrt(tab$t), tab$df))
})

test_that("bounded statistics keep their limits in range, mapped back", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  b <- stdreg_boot(bmi ~ age + chl + hyp, data = imp, R = 60, seed = 2,
                   progress = FALSE, importance = TRUE)
  ci <- confint(b)
  est <- coef(b)
  info <- b$params
  expect_true(all(ci[, 1] <= est & est <= ci[, 2]))
  expect_true(all(ci[, 1] >= info$lower & ci[, 2] <= info$upper))
  # The pooled R-squared is that of mice, Fisher's z of the root pooled.
  fits <- with(imp, lm(bmi ~ age + chl + hyp))
  expect_equal(coef(b)[["rsq"]],
               mice::pool.r.squared(fits)[1, "est"], tolerance = 1e-12)
  # A lower limit below z = 0 is the edge of the range, not folded above it.
  z <- atanh(sqrt(b$estimates[, "pcorsq:hyp"]))
  tab <- b$pooled["pcorsq:hyp", ]
  expect_lt(mean(z) - stats::qt(0.975, tab$df) * sqrt(tab$t), 0)
  expect_identical(ci["pcorsq:hyp", 1], 0)
  expect_true(all(is.na(tidy(b)$p.value[!info$testable])))
  expect_false(anyNA(tidy(b)$p.value[info$testable]))
})

test_that("each imputation is the analysis of its completed data set", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  sets <- mice::complete(imp, "all")
  s <- stdreg(bmi ~ age + chl, data = imp)
  b <- stdreg_boot(lm(bmi ~ age + chl, data = mice::nhanes), data = sets,
                   R = 40, seed = 9, progress = FALSE)
  j <- stdreg_jack(bmi ~ age + chl, data = imp)
  for (i in seq_along(sets)) {
    one <- stdreg(bmi ~ age + chl, data = sets[[i]])
    expect_identical(s$estimates[i, ], coef(one))
    expect_identical(b$imputations[[i]]$t,
                     stdreg_boot(bmi ~ age + chl, sets[[i]], R = 40,
                                 seed = 9 + i - 1, progress = FALSE)$t)
    # The call kept repeats the imputation alone.
    expect_identical(eval(b$imputations[[i]]$call)$t, b$imputations[[i]]$t)
  }
  # The jackknife's within variance of a slope is its squared standard error.
  expect_equal(j$pooled["betastar:age", "ubar"],
               mean(vapply(j$imputations, function(r) {
                 r$se[["betastar:age"]]^2
               }, 0)))
  expect_identical(glance(b)[c("nobs", "m")],
                   data.frame(nobs = 25L, m = 3L))
  expect_output(print(b), "m = 3 imputations")
  expect_error(confint(s), "stdreg\\(\\) gives point estimates only")
  expect_error(confint(b, type = "bca"), "confint\\(x\\$imputations")
})

test_that("one seed gives the same result whatever the workers", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture(2L)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  run <- function(...) {
    stdreg_boot(bmi ~ age + chl, data = imp, R = 50, seed = 3,
                progress = FALSE, strata = ~ age, ...)$pooled
  }
  ref <- run()
  expect_identical(run(ncpus = 2L), ref)
  if (!identical(Sys.getenv("NOT_CRAN"), "")) {
    cl <- socket_cluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    expect_identical(run(cl = cl), ref)
  }
  set.seed(4)
  a <- stdreg_boot(bmi ~ age, data = imp, R = 30, progress = FALSE)
  again <- stdreg_boot(bmi ~ age, data = imp, R = 30, seed = a$seed,
                       progress = FALSE)
  expect_identical(again$pooled, a$pooled)
  expect_identical(a$seeds, a$seed + 0:1)
  expect_false(identical(a$imputations[[1]]$t, a$imputations[[2]]$t))
})

test_that("imputed data that cannot be pooled are refused with a remedy", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture(2L)
  sets <- mice::complete(imp, "all")
  short <- sets
  short[[2]] <- short[[2]][-1, ]
  renamed <- sets
  names(renamed[[2]])[4] <- "cholesterol"
  holed <- sets
  holed[[2]]$chl[3] <- NA
  partial <- mice::mice(mice::nhanes, m = 2, seed = 1, printFlag = FALSE,
                        method = c("", "pmm", "pmm", ""))
  cases <- list(
    list(data = short, error = "differ in their rows: set 1 has 25, set 2"),
    list(data = renamed, error = "differ in their columns"),
    list(data = holed, error = "set 2 still has missing values, in 'chl'"),
    list(data = partial, error = "still has missing values, in .*'chl'.*method"),
    list(data = sets[1], error = "holds 1 imputation.*at least 2"),
    list(data = imp, x = bmi ~ age + weight,
         error = "no variable 'weight'.*Add it to the data before imputing"),
    list(data = imp, strata = ~ region, error = "no variable 'region'"))
  for (case in cases) {
    expect_error(stdreg_boot(case$x %||% (bmi ~ age + chl), data = case$data,
                             R = 20, seed = 1, progress = FALSE,
                             strata = case$strata),
                 case$error, info = case$error)
  }
  expect_error(stdreg(bmi ~ age, data = sets[1]), "at least 2")
  expect_error(stdreg_jack(imp), "pass the regression first.*data = imp")
  expect_error(stdreg(mice::nhanes, data = imp), "must be a formula or an lm")
})

test_that("a pooled result from too few replicates shows no standard errors or limits", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture(3)
  few <- stdreg_boot(bmi ~ age + chl, data = imp, R = 3, seed = 1,
                     progress = FALSE)
  tb <- tidy(few, conf.int = TRUE)
  for (col in c("std.error", "df", "fmi", "p.value", "conf.low", "conf.high")) {
    expect_true(all(is.na(tb[[col]])), info = col)
  }
  expect_false(anyNA(tb$estimate))
  expect_output(print(few), paste0("not shown: too few replicates ",
                                   "\\(imputation 1: 3 with statistics"))
  # With enough replicates the same call pools them.
  enough <- stdreg_boot(bmi ~ age + chl, data = imp, R = 20, seed = 1,
                        progress = FALSE)
  expect_false(anyNA(tidy(enough)$std.error))
})

test_that("a within variance of 0 gets the df and fmi of its limits", {
  skip_if_not_installed("mice")
  params <- data.frame(statistic = "betastar", term = "x", testable = TRUE,
                       row.names = "betastar:x")
  m <- 4L
  # W = 0 < B: all the variance is between imputations, whose m - 1 df are
  # the only ones left (Rubin's df, Barnard-Rubin's as dfcom grows);
  # W = B = 0: nothing varies, the interval is the point.
  cases <- list(
    list(Q = c(0.1, 0.3, 0.2, 0.25), U = 0, df = m - 1, fmi = 1),
    list(Q = rep(0.2, m), U = 0, df = Inf, fmi = 0),
    list(Q = c(0.1, 0.3, 0.2, 0.25), U = 0.01,
         df = mice::pool.scalar(c(0.1, 0.3, 0.2, 0.25), rep(0.01, m),
                                n = 50, k = 3)$df,
         fmi = mice::pool.scalar(c(0.1, 0.3, 0.2, 0.25), rep(0.01, m),
                                 n = 50, k = 3)$fmi))
  for (case in cases) {
    tab <- kovrin:::pooled_table(matrix(case$Q, m), matrix(case$U, m, 1L),
                                 params, dfcom = 47)
    info <- paste(case$Q, case$U, collapse = " ")
    expect_equal(tab$df, case$df, info = info)
    expect_equal(tab$fmi, case$fmi, info = info)
    B <- stats::var(case$Q)
    half <- stats::qt(0.975, case$df) * sqrt(case$U + (1 + 1 / m) * B)
    expect_equal(unname(kovrin:::pooled_limits(tab, "betastar:x", 0.95)[1, ]),
                 mean(case$Q) + c(-1, 1) * half, info = info)
  }
})

test_that("imputations that do not differ are pooled with a warning", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture(2L)
  sets <- mice::complete(imp, "all")
  # mice fills bmi, hyp and chl; z and age have no missing values.
  full <- mice::nhanes
  full$z <- seq_len(nrow(full)) %% 5
  imp_full <- mice::mice(full, m = 2, seed = 1, printFlag = FALSE)
  cases <- list(
    list(x = bmi ~ age + chl, data = rep(sets[1], 3), warns = TRUE),
    list(x = z ~ age, data = imp_full, warns = TRUE),
    list(x = z ~ age + chl, data = imp_full, warns = FALSE),
    list(x = bmi ~ age + chl, data = imp, warns = FALSE))
  for (case in cases) {
    msgs <- collect_warnings(stdreg_jack(case$x, data = case$data))$warnings
    said <- grepl("imputations do not differ.*no missing values.*same data",
                  msgs)
    expect_identical(any(said), case$warns, info = deparse(case$x))
  }
  pooled <- suppressWarnings(stdreg_jack(bmi ~ age, data = rep(sets[1], 3)))
  expect_true(all(pooled$pooled$b == 0))
})

test_that("with clusters the complete-data df are those of the clusters", {
  skip_if_not_installed("mice")
  sets <- mice::complete(imputed_fixture(3L), "all")
  g <- rep(1:8, length.out = 25)
  sets <- lapply(sets, function(d) cbind(d, g = g))
  b <- suppressWarnings(stdreg_boot(bmi ~ age + chl, data = sets, R = 40,
                                    seed = 2, progress = FALSE,
                                    cluster = ~ g))
  expect_identical(b$dfcom, 7)
  p <- "betastar:age"
  # pool.scalar()'s dfcom is n - k: 8 clusters, one parameter of the mean.
  ref <- mice::pool.scalar(b$estimates[, p], b$within[, p], n = 8, k = 1)
  expect_equal(b$pooled[p, "df"], ref$df)
  expect_equal(b$pooled[p, "fmi"], ref$fmi)
})

test_that("a warning of several imputations is given once per kind, with their sets", {
  skip_if_not_installed("mice")
  sets <- mice::complete(imputed_fixture(3L), "all")
  # Seven clusters in sets 1 and 3, eight in set 2: one kind of warning,
  # whose count of clusters is given as its range.
  sets <- lapply(seq_along(sets), function(i) {
    cbind(sets[[i]], g = rep(seq_len(if (i == 2L) 8L else 7L),
                             length.out = 25))
  })
  msgs <- collect_warnings(stdreg_jack(bmi ~ age, data = sets,
                                       cluster = ~ g))$warnings
  expect_length(msgs, 1L)
  expect_match(msgs, "^in 3 of 3 imputations: 7 to 8 clusters are few")
  one <- collect_warnings(stdreg_jack(bmi ~ age, data = sets[c(1, 3)],
                                      cluster = ~ g))$warnings
  expect_match(one, "^in 2 of 2 imputations: 7 clusters are few")
  # Kinds differ in their words, not in their numbers; a number inside a
  # name ('x1') is part of the words.
  seen <- new.env()
  seen[["2 of 200 bootstrap replicates admit no statistics"]] <- 2L
  seen[["'x1' aliased"]] <- 1L
  seen[["1 of 200 bootstrap replicates admit no statistics"]] <- c(7L, 4L)
  seen[["'x2' aliased"]] <- 3L
  got <- collect_warnings(kovrin:::repeat_warnings(seen, 20L))$warnings
  expect_identical(got, c(
    "in 1 of 20 imputations (set 1): 'x1' aliased",
    "in 3 of 20 imputations (sets 2, 4, 7): 1 to 2 of 200 bootstrap replicates admit no statistics",
    "in 1 of 20 imputations (set 3): 'x2' aliased"))
})

test_that("replicates without statistics are counted per imputation", {
  skip_if_not_installed("mice")
  imp <- mice::mice(mice::nhanes2, m = 20, seed = 1, printFlag = FALSE)
  got <- collect_warnings(stdreg_boot(chl ~ age + bmi + hyp, data = imp,
                                      R = 200, seed = 1, progress = FALSE))
  b <- got$value
  failed <- vapply(b$imputations, function(r) {
    sum(!stats::complete.cases(r$t))
  }, 0)
  expect_gt(sum(failed > 0), 1)
  expect_gt(length(unique(failed[failed > 0])), 1)
  said <- grepl("bootstrap replicates admit no statistics", got$warnings)
  expect_identical(sum(said), 1L)
  expect_match(got$warnings[said], sprintf(
    "^in %d of 20 imputations \\(sets %s\\): %d to %d of 200 ",
    sum(failed > 0), paste(which(failed > 0), collapse = ", "),
    min(failed[failed > 0]), max(failed)))
  expect_identical(glance(b)$n_failed, as.integer(sum(failed)))
  expect_identical(glance(b)$n_resamples, 200L)
  worst <- which(failed == max(failed))
  out <- paste(capture.output(print(b)), collapse = " ")
  expect_match(out, sprintf("Replicates without statistics: %d in sets? %s;",
                            max(failed), paste(worst, collapse = ", ")))
})

# The analysis of each completed data set with its run_note and call left
# out: those say where and how it ran, not what it found.
imputation_figures <- function(b) {
  list(pooled = b$pooled, estimates = b$estimates, within = b$within,
       imputations = lapply(b$imputations, function(r) {
         r[setdiff(names(r), c("run_note", "call"))]
       }))
}

# The threshold of kovrin.serial_below, in multiples of the estimated time
# of one imputation's resamples, that sends whole imputations to the
# workers: above one imputation's time, not above all m together.
whole_imputations_below <- function(formula, set, R) {
  2 * kovrin:::imputation_seconds(formula, set, list(R = R))
}

test_that("whole imputations run on the workers when one is too short alone", {
  skip_if_not_installed("mice")
  skip_on_cran()
  skip_on_os("windows")
  imp <- imputed_fixture(3L)
  one <- kovrin:::imputation_seconds(bmi ~ age + chl, mice::complete(imp, 1),
                                     list(R = 50))
  # Made here, so that every result's formula has this environment.
  f <- bmi ~ age + chl
  run <- function(...) {
    stdreg_boot(f, data = imp, R = 50, seed = 3, progress = FALSE,
                strata = ~ age, ...)
  }
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # Where each imputation ran, by the threshold: with its own chunks on the
  # workers (one alone repays them), whole on a worker, or in this process
  # (all m together do not repay them).
  cases <- list(
    list(below = 0, note = NA_character_),
    list(below = 2 * one, note = "^Run on one of 2 workers, each analysing whole imputations$"),
    list(below = 10 * 3 * one, note = "^Run serially: too short to repay 2 workers$"))
  for (case in cases) {
    op <- options(kovrin.serial_below = case$below)
    ref <- imputation_figures(run())
    for (workers in list(list(ncpus = 2L), list(cl = cl))) {
      set.seed(8)
      state <- .Random.seed
      b <- expect_silent(do.call(run, workers))
      info <- paste(case$below, names(workers))
      expect_identical(.Random.seed, state, info = info)
      expect_identical(imputation_figures(b), ref, info = info)
      notes <- vapply(b$imputations, function(r) r$run_note %||% NA_character_,
                      character(1))
      if (is.na(case$note)) {
        expect_true(all(is.na(notes)), info = info)
      } else {
        expect_true(all(grepl(case$note, notes)), info = info)
      }
    }
    options(op)
  }
  # The call kept still repeats an imputation that ran on a worker, and its
  # formula is the caller's.
  op <- options(kovrin.serial_below = 2 * one)
  on.exit(options(op), add = TRUE)
  b <- run(ncpus = 2L)
  expect_identical(eval(b$imputations[[2]]$call)$t, b$imputations[[2]]$t)
  expect_identical(environment(b$imputations[[2]]$formula), environment())
})

test_that("the workers' warnings are given once and their errors name the set", {
  skip_if_not_installed("mice")
  skip_on_cran()
  skip_on_os("windows")
  sets <- mice::complete(imputed_fixture(3L), "all")
  # Seven clusters in sets 1 and 3, eight in set 2: one kind of warning.
  sets <- lapply(seq_along(sets), function(i) {
    cbind(sets[[i]], g = rep(seq_len(if (i == 2L) 8L else 7L),
                             length.out = 25))
  })
  bad <- sets
  bad[[2]]$chl <- 200
  op <- options(kovrin.serial_below = whole_imputations_below(
    bmi ~ age + chl, sets[[1]], 40))
  on.exit(options(op), add = TRUE)
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  run <- function(data, ...) {
    stdreg_boot(bmi ~ age + chl, data = data, R = 40, seed = 2,
                progress = FALSE, cluster = ~ g, ...)
  }
  for (workers in list(list(ncpus = 2L), list(cl = cl))) {
    info <- names(workers)
    got <- collect_warnings(do.call(run, c(list(sets), workers)))
    expect_length(got$warnings, 1L)
    expect_match(got$warnings, "^in 3 of 3 imputations: 7 to 8 clusters are few")
    expect_match(got$value$imputations[[1]]$run_note, "whole imputations")
    expect_error(suppressWarnings(do.call(run, c(list(bad), workers))),
                 "^completed data set 2: `x` is rank deficient: 'chl' aliased",
                 info = info)
  }
})

test_that("the pooled table has mice::pool()'s columns, each once", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  b <- stdreg_boot(bmi ~ age + chl, data = imp, R = 60, seed = 5,
                   progress = FALSE)
  ref <- mice::pool(with(imp, lm(bmi ~ age + chl)))$pooled
  expect_true(all(names(ref) %in% names(b$pooled)))
  expect_false(anyDuplicated(names(b$pooled)) > 0)
  expect_identical(unique(b$pooled$m), ref$m[1])
  # 60 replicates carry more df than the 25 rows: those of mice.
  expect_identical(unique(b$pooled$dfcom), ref$dfcom[1])
})

test_that("tidy() names the scale each row is pooled on, truthfully", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  b <- stdreg_boot(bmi ~ age + chl, data = imp, R = 40, seed = 5,
                   progress = FALSE)
  tb <- tidy(b)
  expected <- c(betastar = "x", spcor = "atanh(x)", rsq = "atanh(sqrt(x))",
                pcorsq = "atanh(sqrt(x))", adjrsq = "atanh(sqrt(rsq))")
  stat <- sub(":.*", "", tb$term)
  expect_identical(tb$pooling.scale, unname(expected[stat]))
  # The label's map of each imputation's estimates has the pooled mean.
  for (i in seq_len(nrow(tb))) {
    env <- list(x = b$estimates[, tb$term[i]], rsq = b$estimates[, "rsq"])
    z <- eval(str2lang(tb$pooling.scale[i]), env)
    expect_equal(mean(z), b$pooled$qbar[i], tolerance = 1e-12,
                 info = tb$term[i])
  }
})

test_that("the adjusted R-squared is that of the pooled R-squared, in range", {
  skip_if_not_installed("mice")
  set.seed(21)
  null <- data.frame(y = rnorm(30), x1 = rnorm(30), x2 = rnorm(30))
  null$x1[sample(30, 8)] <- NA
  cases <- list(
    list(data = mice::nhanes, f = bmi ~ age + chl + hyp, m = 5, seed = 1),
    list(data = null, f = y ~ x1 + x2, m = 5, seed = 2))
  for (case in cases) {
    imp <- mice::mice(case$data, m = case$m, seed = case$seed,
                      printFlag = FALSE)
    b <- suppressWarnings(stdreg_boot(case$f, data = imp, R = 100, seed = 3,
                                      progress = FALSE))
    fits <- mice::as.mira(lapply(seq_len(case$m), function(i) {
      lm(case$f, data = mice::complete(imp, i))
    }))
    n <- nrow(case$data)
    p <- length(all.vars(case$f)) - 1
    adjust <- function(r2) 1 - (1 - r2) * (n - 1) / (n - p - 1)
    rsq <- mice::pool.r.squared(fits)[1, "est"]
    info <- deparse(case$f)
    expect_equal(coef(b)[["adjrsq"]], adjust(rsq), tolerance = 1e-12,
                 info = info)
    ci <- confint(b, c("rsq", "adjrsq"), level = 0.9)
    expect_equal(ci["adjrsq", ], adjust(ci["rsq", ]), tolerance = 1e-12,
                 info = info)
    expect_gte(ci["adjrsq", 1], -p / (n - p - 1))
    expect_lte(ci["adjrsq", 2], 1)
  }
  # mice pools the signed root of each adjusted R-squared instead, which
  # is another number; the help says why kovrin does not.
  expect_false(isTRUE(all.equal(
    coef(b)[["adjrsq"]],
    mice::pool.r.squared(fits, adjusted = TRUE)[1, "est"])))
})

test_that("a squared partial correlation near 0 keeps the replicates' standard error", {
  skip_if_not_installed("mice")
  set.seed(8)
  d <- data.frame(x1 = rnorm(80), x2 = rnorm(80))
  d$y <- d$x1 + 0.02 * d$x2 + rnorm(80)
  d$x1[sample(80, 20)] <- NA
  imp <- mice::mice(d, m = 5, seed = 4, printFlag = FALSE)
  b <- stdreg_boot(y ~ x1 + x2, data = imp, R = 200, seed = 1,
                   progress = FALSE)
  se <- vapply(b$imputations, function(r) r$se[["pcorsq:x2"]], 0)
  expect_lt(coef(b)[["pcorsq:x2"]], 0.01)
  # The total variance is at least the mean within variance.
  expect_gte(b$pooled["pcorsq:x2", "std.error"], sqrt(mean(se^2)))
})

test_that("pooled p-values rest on the df and the floor of few replicates", {
  skip_if_not_installed("mice")
  set.seed(5)
  sets <- lapply(1:5, function(i) {
    x1 <- rnorm(100)
    x2 <- rnorm(100)
    data.frame(y = 2 * x1 + rnorm(100, sd = 0.3), x1 = x1, x2 = x2)
  })
  cases <- list(list(R = 10, dfcom = 9, shown = "< 0.04"),
                list(R = 500, dfcom = 97, shown = "< 8e-04"))
  for (case in cases) {
    b <- stdreg_boot(y ~ x1 + x2, data = sets, R = case$R, seed = 1,
                     progress = FALSE)
    p <- "betastar:x1"
    ref <- mice::pool.scalar(b$estimates[, p], b$within[, p],
                             n = case$dfcom + 1, k = 1)
    expect_equal(b$pooled[p, "df"], ref$df, info = case$R)
    floor <- 2 / (5 * case$R + 1)
    expect_equal(b$pooled[p, "p.value"], floor, info = case$R)
    expect_output(print(b), case$shown, fixed = TRUE)
  }
})

test_that("pooled dominance weights add up to the pooled R-squared", {
  skip_if_not_installed("mice")
  skip_if_not_installed("relaimpo")
  imp <- mice::mice(mice::nhanes, m = 10, seed = 3, printFlag = FALSE)
  f <- bmi ~ age + chl + hyp
  s <- stdreg(f, data = imp, importance = TRUE)
  dom <- grep("^dominance:", names(coef(s)), value = TRUE)
  rsq <- mice::pool.r.squared(with(imp, lm(bmi ~ age + chl + hyp)))[1, "est"]
  expect_equal(sum(coef(s)[dom]), rsq, tolerance = 1e-12)
  # Each weight: the pooled R-squared times its mean share (relaimpo's
  # relative shares, rela = TRUE).
  shares <- sapply(seq_len(10), function(i) {
    d <- mice::complete(imp, i)
    relaimpo::calc.relimp(lm(f, data = d), type = "lmg", rela = TRUE)@lmg
  })
  expect_equal(unname(coef(s)[dom]), unname(rsq * rowMeans(shares)),
               tolerance = 1e-10)
  b <- stdreg_boot(f, data = imp, R = 60, seed = 1, progress = FALSE,
                   importance = TRUE)
  expect_equal(sum(coef(b)[dom]), coef(b)[["rsq"]], tolerance = 1e-12)
  ci <- confint(b, dom)
  expect_true(all(ci[, 1] <= coef(b)[dom] & coef(b)[dom] <= ci[, 2]))
})

test_that("differences are pooled from each imputation's own replicates", {
  skip_if_not_installed("mice")
  imp <- imputed_fixture()
  b <- stdreg_boot(bmi ~ age + chl + hyp, data = imp, R = 60, seed = 3,
                   progress = FALSE)
  d <- stdreg_compare(b, "spcor", c("age", "chl"))
  expect_s3_class(d, "stdreg_mi")
  p <- "spcor:age - spcor:chl"
  dq <- vapply(b$imputations, function(r) {
    r$t0[["spcor:age"]] - r$t0[["spcor:chl"]]
  }, 0)
  u <- vapply(b$imputations, function(r) {
    ok <- stats::complete.cases(r$t)
    stats::var(r$t[ok, "spcor:age"] - r$t[ok, "spcor:chl"])
  }, 0)
  # On their own scale, whatever the statistic: pool.scalar of the
  # differences, with the complete-data df of 25 rows and 3 predictors.
  ref <- mice::pool.scalar(dq, u, n = 25, k = 4)
  expect_equal(coef(d)[[p]], ref$qbar)
  expect_equal(d$pooled[p, "df"], ref$df)
  half <- stats::qt(0.975, ref$df) * sqrt(ref$t)
  expect_equal(unname(confint(d)[p, ]), ref$qbar + c(-1, 1) * half)
  # Never below what the 3 x 60 replicates resolve together.
  expect_equal(tidy(d)$p.value,
               max(2 * stats::pt(-abs(ref$qbar) / sqrt(ref$t), ref$df),
                   2 / (3 * 60 + 1)))
  expect_identical(tidy(d)$pooling.scale, "x")
  expect_identical(d$call[[1]], quote(stdreg_compare))
  # Each imputation's comparison repeats from its call.
  expect_identical(eval(d$imputations[[2]]$call)$t, d$imputations[[2]]$t)
})
