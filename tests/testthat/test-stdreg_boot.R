test_that("replicates are the statistics of resamples drawn from the streams", {
  d <- small_data()
  b <- stdreg_boot(d, R = 30, seed = 42, progress = FALSE)
  expect_s3_class(b, "stdreg_boot")
  expect_identical(dim(b$t), c(30L, 11L))
  expect_identical(colnames(b$t), names(coef(b)))
  expect_identical(coef(b), coef(stdreg(d)))
  # Redraw the single chunk by hand: xoshiro256++ seeded with (seed, 1).
  dq <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(dq))
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(42L, 1L))
  idx <- dqrng::dqsample.int(40, 40 * 30, replace = TRUE)
  ref <- t(apply(matrix(idx, 40), 2, function(i) {
    lm_reference(as.matrix(d[i, ]))
  }))
  expect_equal(unname(b$t), ref, tolerance = 1e-9)
})

test_that("the same seed gives the same replicates whatever the workers", {
  # Each design spans three chunks (chunks of 250 resamples at these n).
  d <- small_data(30, 3)
  set.seed(5)
  rare <- data.frame(y = rnorm(40), x = rnorm(40), rare = c(1, rep(0, 39)))
  set.seed(7)
  g <- rep(1:12, times = rep(2:4, 4))
  grouped <- data.frame(y = rnorm(length(g)), x = rnorm(length(g)),
                        w = rnorm(length(g)) + rnorm(12)[g], g = g)
  designs <- list(
    rows = list(x = d, R = 700),
    strata = list(x = rare, R = 600, strata = rare$rare),
    cluster = list(x = lm(y ~ x + w, grouped), R = 620, cluster = ~ g),
    importance = list(x = lm(y ~ x1 + x2 + x3, d), R = 700, importance = TRUE,
                      blocks = list(~ x3)))
  # Workers are used however short the job.
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  settings <- list(ncpus = list(ncpus = 2L), bar = list(progress = TRUE))
  if (!identical(Sys.getenv("NOT_CRAN"), "")) {
    cl <- socket_cluster(2)
    on.exit(parallel::stopCluster(cl), add = TRUE)
    settings$cluster <- list(cl = cl)
  }
  boot_with <- function(design, setting) {
    args <- c(design, list(seed = 7, progress = FALSE))
    args[names(setting)] <- setting
    # The 12 clusters are few, which is warned about and not tested here.
    out <- utils::capture.output(b <- withCallingHandlers(
      do.call(stdreg_boot, args), warning = function(w) {
        if (grepl("^12 clusters are few", conditionMessage(w))) {
          invokeRestart("muffleWarning")
        }
      }))
    b$t
  }
  for (dn in names(designs)) {
    ref <- boot_with(designs[[dn]], list())
    for (sn in names(settings)) {
      expect_identical(boot_with(designs[[dn]], settings[[sn]]), ref,
                       info = paste(dn, sn))
    }
  }
  # A larger R extends the same streams.
  expect_identical(stdreg_boot(d, R = 800, seed = 7, progress = FALSE)$t[1:500, ],
                   boot_with(designs$rows, list())[1:500, ])
  # A progress bar is shown.
  expect_output(stdreg_boot(d, R = 700, seed = 7, progress = TRUE), "100%")
})

test_that("replicates without statistics are counted, shown and left out", {
  # A binary predictor with two ones: many resamples miss both.
  d <- small_data(20, 5)
  d$x3 <- c(1, 1, rep(0, 18))
  expect_warning(b <- stdreg_boot(d, R = 200, seed = 1, progress = FALSE),
                 "of 200 bootstrap replicates admit no statistics")
  bad <- !stats::complete.cases(b$t)
  expect_true(all(is.nan(b$t[bad, ])))
  expect_identical(b$failed, sum(bad))
  expect_gt(b$failed, 0L)
  expect_output(without_extremes(print(b)),
                sprintf("%d without statistics \\(left out\\)", b$failed))
  ok <- b$t[!bad, ]
  expect_equal(b$se, apply(ok, 2, sd))
  expect_equal(vcov(b), cov(ok))
  expect_equal(unname(confint(b, "rsq", type = "pc")[1, ]),
               unname(quantile(ok[, "rsq"], c(0.025, 0.975), type = 7)))
})

test_that("an old sampler of the caller is restored as it was", {
  d <- small_data(25, 6)
  old <- suppressWarnings(RNGkind("Mersenne-Twister", "Inversion", "Rounding"))
  on.exit(RNGkind(old[1], old[2], old[3]))
  suppressWarnings(set.seed(1))
  before <- .Random.seed
  expect_silent(stdreg_boot(d, R = 10, seed = 3, progress = FALSE))
  expect_identical(.Random.seed, before)
  expect_identical(RNGkind()[3], "Rounding")
})

test_that("arguments of the resampling functions are checked first", {
  d <- small_data()
  cases <- list(
    list(quote(stdreg_boot(d, R = 1)),
         "`R` must be a single whole number from 2 to 2147483647, not 1."),
    list(quote(stdreg_boot(d, R = 10.5)), "not 10.5"),
    list(quote(stdreg_boot(d, R = 2^31 - 1)),
         "`R` must be at most 195225786 for 11 statistics \\(the replicates form one matrix\\), not 2147483647."),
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
    list(quote(stdreg_jack(d, NULL, 3, foo = 1)), "unused arguments: '\\(unnamed\\)', 'foo'\\."),
    # A name that abbreviates no argument of the check itself.
    list(quote(stdreg_boot(d, R = 50, f = 1)), "^unused argument: 'f'\\.$"),
    list(quote(stdreg_boot(d, R = 50, conf = 0.9)),
         "^unused argument: 'conf'; interval types and levels are chosen in confint"),
    # Arguments are checked before the data.
    list(quote(stdreg_boot("nonsense", R = 0)), "`R` must be")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("the data go by position; a number there is taken for R", {
  b <- stdreg_boot(rating ~ ., attitude, R = 20, seed = 1, progress = FALSE)
  fit <- lm(rating ~ ., data = attitude)
  expect_identical(b$t, stdreg_boot(fit, R = 20, seed = 1, progress = FALSE)$t)
  expect_identical(b$call, quote(stdreg_boot(x = rating ~ ., data = attitude,
                                             R = 20, seed = 1, progress = FALSE)))
  expect_error(stdreg_boot(fit, 2000),
               "`data` must be a data frame, not 2000. Did you mean `R = 2000`\\?")
  expect_error(stdreg_boot(fit, attitude, R = 20),
               "the fit carries its own data")
})

test_that("print shows no standard error or bias from fewer than 10 replicates", {
  d <- small_data()
  for (R in c(5L, 9L, 10L)) {
    b <- suppressWarnings(stdreg_boot(d, R = R, seed = 4, progress = FALSE))
    # So few replicates resolve no 95% limit; that warning is not tested here.
    s <- suppressWarnings(summary(b))
    out <- suppressWarnings(capture.output(print(b)))
    few <- R < 10L
    expect_identical(any(grepl("too few replicates", out)), few, info = R)
    expect_identical(all(is.na(s$coefficients[, c("Std. Error", "Bias")])), few,
                     info = R)
    # The object keeps them, as sd() of the replicates gives them.
    expect_equal(unname(b$se), unname(apply(b$t, 2, sd)), info = R)
    expect_equal(unname(s$coefficients[, "Estimate"]), unname(coef(b)))
  }
})

test_that("a job whose peak exceeds the memory available is refused before any draw", {
  # The replicates alone (R = 2e6 resamples x 20 statistics, 0.3 GB) fit
  # in 0.4 GB; the job, with the intervals read from them, does not. The
  # child session is told that 0.4 GB is available, and any draw fails.
  out <- in_child_session(list(), c(
    "utils::assignInNamespace('available_memory', function() 4e8, 'kovrin')",
    "utils::assignInNamespace('draw_indices', function(...) stop('drawn'), 'kovrin')",
    "invisible(gc(reset = TRUE))",
    "msg <- tryCatch({",
    "  kovrin::stdreg_boot(attitude, R = 2e6, seed = 1, progress = FALSE)",
    "  'accepted'",
    "}, error = conditionMessage)",
    "cat('message:', msg, '\\n')",
    "cat('max used MB:', gc()[2L, 6L], '\\n')"
  ))$lines
  msg <- grep("^message:", out, value = TRUE)
  expect_length(msg, 1L)
  expect_match(msg, paste0(
    "needs about 0.[5-9] GB of memory at its peak \\(0.3 GB of replicates, ",
    "R = 2000000 resamples x [0-9]+ statistics, and 0.[2-6] GB to run the resamples ",
    "and read intervals from them\\), more than the 0.4 GB available; use a ",
    "smaller `R`"))
  # Refused before the replicate matrix was made, not only before a draw.
  used <- as.numeric(sub("^max used MB: ", "", grep("^max used", out,
                                                    value = TRUE)))
  expect_lt(used, 100)
})

test_that("the memory check counts the whole job, workers' results in flight too", {
  cases <- list(
    # R, statistics, workers, memory available, refused
    list(4e6, 10L, FALSE, 1e8, TRUE),
    # The replicates fit (0.32 GB), the job does not.
    list(4e6, 10L, FALSE, 4e8, TRUE),
    list(4e6, 10L, FALSE, 1e9, FALSE),
    # With workers, a wave of results of up to 256 MB arrives as well.
    list(4e6, 10L, TRUE, 1e9, TRUE),
    list(4e6, 10L, TRUE, 2e9, FALSE),
    # Where the memory available is not known, nothing is refused.
    list(4e8, 10L, TRUE, NA, FALSE),
    # A job too small to matter is not looked at.
    list(1e4, 10L, FALSE, 1e6, FALSE)
  )
  for (case in cases) {
    run <- function() {
      kovrin:::check_replicates_fit(case[[1]], case[[2]], parallel = case[[3]],
                                    avail = case[[4]])
    }
    if (case[[5]]) {
      expect_error(run(), "at its peak", info = paste(case, collapse = " "))
    } else {
      expect_null(run())
    }
  }
})

test_that("a bootstrap without a seed keeps the seed it drew, which repeats it", {
  d <- small_data(30, 3)
  set.seed(5)
  # n = 30 gives chunks of 250 resamples: three chunks, one with strata.
  b <- stdreg_boot(d, R = 600, progress = FALSE)
  bs <- stdreg_boot(d, R = 600, progress = FALSE, strata = rep(1:2, 15))
  # The draw that seeds the call is that of earlier versions, so that
  # set.seed() before a call gives the replicates it always gave.
  set.seed(5)
  expect_identical(b$seed, sample.int(.Machine$integer.max, 1L))
  expect_identical(stdreg_boot(d, R = 600, seed = b$seed, progress = FALSE)$t,
                   b$t)
  expect_identical(stdreg_boot(d, R = 600, seed = bs$seed, progress = FALSE,
                               strata = rep(1:2, 15))$t, bs$t)
  expect_identical(stdreg_boot(d, R = 20, seed = 7, progress = FALSE)$seed, 7L)
  seed_line <- sprintf("^Seed: %d$", b$seed)
  expect_identical(sum(grepl(seed_line, capture.output(print(b)))), 1L)
  expect_identical(sum(grepl(seed_line, capture.output(print(stdreg_compare(b))))), 1L)
  expect_false(any(grepl("^Seed", capture.output(print(stdreg_jack(d))))))
})
