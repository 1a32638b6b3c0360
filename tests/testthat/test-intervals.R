# On equally spaced replicates 1..R the type-7 quantile at p is 1 + (R - 1) p,
# so every quantile-based limit below can be checked by hand.
t5 <- as.numeric(1:5)
t9 <- as.numeric(1:9)

# BC is BCa without acceleration.
ci_bc <- function(t, t0, level) kovrin:::ci_bca(t, t0, NULL, level)
ci_fun <- function(type) {
  if (type == "bc") ci_bc else getFromNamespace(paste0("ci_", type), "kovrin")
}


test_that("each interval type on hand-checkable replicates", {
  z <- stats::qnorm(c(0.25, 0.75))
  z0 <- stats::qnorm(5 / 9)            # 5 of the 9 replicates are below 5.5
  J <- c(0, 0, 3)                       # d = (1, 1, -2): a = -6 / (6 * 6^1.5)
  a <- -1 / 6^1.5
  cases <- list(
    list("pc", t5, 3.5, c(2, 4)),
    list("basic", t5, 3.5, c(2 * 3.5 - 4, 2 * 3.5 - 2)),
    # bias = 3 - 3.5, so the centre is 3.5 + 0.5.
    list("norm", t5, 3.5, 4 + c(-1, 1) * stats::qnorm(0.75) * sqrt(2.5)),
    list("bc", t9, 5.5, 1 + 8 * stats::pnorm(2 * z0 + z)),
    list("bca", t9, 5.5,
         1 + 8 * stats::pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))))
  for (case in cases) {
    type <- case[[1]]
    fun <- ci_fun(type)
    got <- if (type == "bca") {
      expect_silent(fun(case[[2]], case[[3]], J, level = 0.5))
    } else {
      expect_silent(fun(case[[2]], case[[3]], level = 0.5))
    }
    expect_equal(got, case[[4]], tolerance = 1e-12, info = type)
    # The table function gives the same limits.
    tab <- kovrin:::boot_limits(cbind(s = case[[2]]), c(s = case[[3]]),
                                jack = cbind(s = J), level = 0.5, type = type)
    expect_equal(unname(tab[1, ]), case[[4]], tolerance = 1e-12, info = type)
  }
  expect_equal(kovrin:::bca_acceleration(J), a, tolerance = 1e-14)
})

test_that("the acceleration has the sign of the skewness of mean(J) - J", {
  J <- c(0, 0, 3, 1, 0.5)
  a <- kovrin:::bca_acceleration(J)
  expect_lt(a, 0)
  # Free of location and scale, odd under reflection, NaN ignored.
  expect_equal(kovrin:::bca_acceleration(10 + 7 * J), a, tolerance = 1e-12)
  expect_equal(kovrin:::bca_acceleration(-J), -a, tolerance = 1e-12)
  expect_identical(kovrin:::bca_acceleration(c(NaN, J, NA)), a)
  expect_identical(kovrin:::bca_acceleration(c(1, 2, 3)), 0)
})

test_that("within strata, the acceleration reads each stratum about its own mean", {
  within <- function(J, strata) {
    kovrin:::bca_acceleration(kovrin:::stratum_influence(cbind(J), strata))
  }
  # d = 7/3 - (1, 2, 4): a lone unit, in every resample, adds nothing.
  d <- c(4, 1, -5) / 3
  expect_equal(within(c(1, 2, 4, 100), c(1, 1, 1, 2)),
               sum(d^3) / (6 * sum(d^2)^1.5), tolerance = 1e-12)
  # Shifting a stratum moves no resample: only the whole sample's jackknife
  # sees it.
  J <- c(0, 0, 3, 1, 2, 6)
  h <- rep(1:2, each = 3)
  expect_equal(within(J + 50 * (h == 2), h), within(J, h), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(kovrin:::bca_acceleration(J + 50 * (h == 2)),
                                kovrin:::bca_acceleration(J))))
  # Each stratum equal but for rounding: no acceleration, and a warning,
  # where the cube ratio of the noise would give a = -0.10.
  noisy <- c(0.1 + 0.2, 0.3, 0.3, 0.1 + 0.7, 0.8, 0.8)
  res <- collect_warnings(kovrin:::ci_bca(
    t9, 5.5, kovrin:::stratum_influence(cbind(noisy), h)[, 1], 0.5))
  expect_equal(res$value, ci_bc(t9, 5.5, 0.5))
  expect_match(res$warnings, "all equal \\(0/0\\)")
})

test_that("BC counts replicates equal to the estimate as half below", {
  # p0 for t0 = 4.5, 5, 5.5 on 1..9: 4/9, (4 + 1/2)/9, 5/9. The tie gives
  # z0 = 0, which is the percentile interval; counting only t < t0 would
  # give p0 = 4/9 as for t0 = 4.5.
  z <- stats::qnorm(c(0.25, 0.75))
  for (case in list(list(4.5, 4 / 9), list(5, 0.5), list(5.5, 5 / 9))) {
    expect_equal(expect_silent(ci_bc(t9, case[[1]], 0.5)),
                 1 + 8 * stats::pnorm(2 * stats::qnorm(case[[2]]) + z),
                 tolerance = 1e-12, info = case[[1]])
  }
  # z0 = 0: the percentile interval, the type-7 quantiles at 1/4 and 3/4.
  expect_equal(ci_bc(t5, 3, 0.5), c(2, 4), tolerance = 1e-12)
  # All replicates on the estimate: p0 = 1/2, and BCa likewise.
  expect_identical(expect_silent(ci_bc(rep(2, 6), 2, 0.5)), c(2, 2))
  expect_identical(kovrin:::ci_bca(rep(2, 6), 2, c(1, 2, 4), 0.5), c(2, 2))
  # Ties with t0 in a discrete statistic: 3 below, 4 on, 3 above.
  td <- c(0, 0, 0, 1, 1, 1, 1, 2, 2, 2)
  expect_equal(ci_bc(td, 1, 0.5),
               stats::quantile(td, c(0.25, 0.75), type = 7, names = FALSE),
               tolerance = 1e-12)
})

test_that("problems give NA or fallback limits with a warning", {
  J <- c(0, 0, 3)
  bc_t9 <- ci_bc(t9, 5.5, 0.5)
  pole_J <- c(rep(1, 50), 0)            # a = 0.1617
  lev_pole <- 1 - 1e-7
  z0_pole <- stats::qnorm(8.5 / 9)
  zl <- stats::qnorm((1 - lev_pole) / 2)
  a_pole <- kovrin:::bca_acceleration(pole_J)
  pole_lower <- 1 + 8 * stats::pnorm(
    z0_pole + (z0_pole + zl) / (1 - a_pole * (z0_pole + zl)))
  cases <- list(
    # type, t, t0, jack, level, expected limits, warning pattern
    list("pc", 3, 3, NULL, 0.5, c(NA, NA), "fewer than 2 finite bootstrap"),
    list("basic", numeric(0), 3, NULL, 0.5, c(NA, NA), "fewer than 2 finite"),
    list("norm", 3, 3, NULL, 0.5, c(NA, NA), "fewer than 2 finite"),
    list("bc", 3, 3, NULL, 0.5, c(NA, NA), "fewer than 2 finite"),
    list("bca", 3, 3, J, 0.5, c(NA, NA), "fewer than 2 finite"),
    list("bca", t9, 5.5, c(1, NaN, 2), 0.5, bc_t9,
         "fewer than 3 finite jackknife values; acceleration set to 0"),
    list("bca", t9, 5.5, rep(0.3, 4), 0.5, bc_t9, "all equal \\(0/0\\)"),
    # Equal but for rounding: the cube ratio of the noise is no acceleration.
    list("bca", t9, 5.5, c(0.1 + 0.2, 0.3, 0.3, 0.3), 0.5, bc_t9, "all equal"),
    list("bca", t9, 5.5, c(1, 2, 3, Inf), 0.5, bc_t9,
         "acceleration is not finite"),
    list("bc", t9, 0.5, NULL, 0.5, c(NA, NA), "z0 is infinite"),
    list("bca", t9, 9.5, J, 0.5, c(NA, NA), "z0 is infinite"),
    list("bca", t9, 9, pole_J, lev_pole, c(pole_lower, NA),
         "1 - a \\(z0 \\+ z\\) <= 0.*limit set to NA"),
    # 0.025 < 1/10: the limits rest on the two outermost replicates.
    list("pc", t9, 5, NULL, 0.95, c(1.2, 8.8), "extreme order statistic used"),
    list("basic", t9, 5, NULL, 0.95, c(1.2, 8.8), "increase R"),
    list("norm", t9, NaN, NULL, 0.5, c(NA, NA), "estimate is not finite"),
    list("basic", t9, Inf, NULL, 0.5, c(NA, NA), "estimate is not finite"),
    list("bca", t9, NA_real_, J, 0.5, c(NA, NA), "estimate is not finite"))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    type <- case[[1]]
    info <- paste("case", i, type)
    fun <- ci_fun(type)
    res <- collect_warnings(if (type == "bca") {
      fun(case[[2]], case[[3]], case[[4]], case[[5]])
    } else {
      fun(case[[2]], case[[3]], case[[5]])
    })
    expect_equal(res$value, as.numeric(case[[6]]), tolerance = 1e-12,
                 info = info)
    expect_length(res$warnings, 1)
    expect_match(res$warnings, case[[7]], info = info)
    # In the table the same problem is one warning naming the statistic.
    jack <- if (is.null(case[[4]])) NULL else cbind(stat = case[[4]])
    res <- collect_warnings(kovrin:::boot_limits(
      matrix(case[[2]], ncol = 1, dimnames = list(NULL, "stat")),
      c(stat = case[[3]]), jack = jack, level = case[[5]], type = type))
    expect_equal(unname(res$value[1, ]), as.numeric(case[[6]]),
                 tolerance = 1e-12, info = info)
    expect_length(res$warnings, 1)
    expect_match(res$warnings, "^bootstrap intervals for stat\\b", info = info)
    expect_match(res$warnings, case[[7]], info = info)
  }
  # The percentile interval does not need the estimate.
  expect_identical(expect_silent(kovrin:::ci_pc(t5, NaN, 0.5)), c(2, 4))
})

test_that("one warning per kind of problem lists every statistic affected", {
  t <- cbind(a = t9, b = t9 + 10, c = NaN, d = t9, e = c(t9[-1], Inf))
  t0 <- c(a = 0, b = 5, c = 1, d = 5, e = 5)
  jack <- matrix(0.3, 4, 5, dimnames = list(NULL, names(t0)))
  res <- collect_warnings(kovrin:::boot_limits(t, t0, jack, level = 0.95,
                                               type = "bca"))
  expect_identical(res$warnings, c(
    "bootstrap intervals for a, b, d, e: the jackknife values are all equal (0/0); acceleration set to 0 (BC interval)",
    "bootstrap intervals for a, b: all bootstrap replicates lie on one side of the estimate, so z0 is infinite; limits set to NA",
    "bootstrap intervals for c: fewer than 2 finite bootstrap replicates; limits set to NA",
    "bootstrap intervals for d (lower, upper), e (lower, upper): extreme order statistic used (probability outside [1/(R+1), R/(R+1)]); increase R",
    "bootstrap intervals for e: infinite bootstrap replicates were dropped"))
  expect_true(all(is.na(res$value[c("a", "b", "c"), ])))
  # Without acceleration these are BC limits, by hand: for d, 4 of 1..9
  # below 5 and one on it give z0 = 0, the quantiles at 0.025 and 0.975;
  # e is d without its first replicate and with an infinite one, 2..9,
  # with 3.5 of 8 below 5.
  z <- stats::qnorm(c(0.025, 0.975))
  expect_equal(unname(res$value["d", ]), 1 + 8 * c(0.025, 0.975),
               tolerance = 1e-12)
  expect_equal(unname(res$value["e", ]), stats::quantile(
    2:9, stats::pnorm(2 * stats::qnorm(3.5 / 8) + z), type = 7,
    names = FALSE), tolerance = 1e-12)
})

test_that("failed replicates are dropped column by column", {
  set.seed(11)
  t <- cbind(x = stats::rnorm(300), y = stats::rexp(300))
  t0 <- c(x = 0.1, y = 0.8)
  jack <- cbind(x = stats::rnorm(20), y = stats::rexp(20))
  tn <- rbind(t[1:10, ], NaN, t[11:40, ], c(NaN, NA), t[41:300, ])
  tn[5, "y"] <- NaN
  jn <- rbind(jack, NaN)
  for (type in c("pc", "bc", "bca", "norm", "basic")) {
    ref <- kovrin:::boot_limits(t, t0, jack, 0.9, type)
    got <- kovrin:::boot_limits(tn, t0, jn, 0.9, type)
    expect_identical(got["x", ], ref["x", ], info = type)
    expect_identical(got["y", ],
                     kovrin:::boot_limits(t[-5, ], t0, jack, 0.9, type)["y", ],
                     info = type)
  }
})

test_that("result has the estimates' names and confint's column labels", {
  fit <- stats::lm(mpg ~ wt, data = datasets::mtcars)
  t <- cbind(a = t9, b = 2 * t9)
  for (level in c(0.95, 0.9, 0.5, 0.99, 0.999, 2 / 3, 0.975)) {
    out <- suppressWarnings(kovrin:::boot_limits(t, c(a = 5, b = 10),
                                                 level = level))
    expect_identical(dim(out), c(2L, 2L))
    expect_identical(colnames(out),
                     colnames(stats::confint(fit, level = level)),
                     info = level)
    expect_identical(rownames(out), c("a", "b"))
  }
  # Names from the columns when the estimates have none.
  out <- kovrin:::boot_limits(t, c(5, 10), level = 0.5)
  expect_identical(rownames(out), c("a", "b"))
  out <- kovrin:::boot_limits(unname(t), c(5, 10), level = 0.5)
  expect_identical(rownames(out), c("column 1", "column 2"))
  out <- kovrin:::boot_limits(matrix(0, 4, 0), numeric(0))
  expect_identical(dim(out), c(0L, 2L))
  expect_identical(colnames(out), c("2.5 %", "97.5 %"))
  expect_identical(typeof(out), "double")
})

# --- Cross-check against boot ------------------------------------------------

# The bootstrap of the regression statistics done with kovrin's routines and
# wrapped as a "boot" object, so that boot.ci() sees the very same replicates.
# The indices are drawn the way boot's ordinary resampling draws them, from a
# recorded seed, so boot.array() (and with it boot's own influence values)
# reproduces them.
kovrin_boot <- function(X, R, seed) {
  n <- nrow(X)
  k <- ncol(X)
  stat_table <- function(Z) {
    s <- kovrin:::StrRegressionofVechSigmaMat(Z, k)
    cbind(s$betastar, s$rsq, s$spcor, s$pcorsq)
  }
  set.seed(seed)
  rng <- get(".Random.seed", envir = globalenv())
  I <- sample.int(n, n * R, replace = TRUE)
  dim(I) <- c(R, n)
  t <- stat_table(kovrin:::NBVechCov(X, t(I)))
  S <- stats::cov(X)
  t0 <- drop(stat_table(matrix(S[lower.tri(S, diag = TRUE)], 1)))
  nm <- c(paste0("betastar:", colnames(X)[-1]), "rsq",
          paste0("spcor:", colnames(X)[-1]), paste0("pcorsq:", colnames(X)[-1]))
  names(t0) <- nm
  colnames(t) <- nm
  jack <- stat_table(kovrin:::JackknifeVechCov(X))
  colnames(jack) <- nm
  statistic <- function(d, i) drop(stat_table(kovrin:::NBVechCov(d, matrix(i))))
  b <- structure(list(
    t0 = t0, t = t, R = R, data = X, seed = rng, statistic = statistic,
    sim = "ordinary", stype = "i",
    call = quote(boot(data = X, statistic = statistic, R = R)),
    strata = rep(1, n), weights = rep(1 / n, n)), class = "boot")
  list(boot = b, I = I, jack = jack)
}

# order_stat_spacing() (helper-quantile-rules.R) bounds the difference of
# the two quantile rules.

# Limits of boot.ci() as a 2-column matrix per type, one row per statistic,
# and which statistics boot warned about for extreme order statistics.
boot_ci_limits <- function(b, jack, type, L = NULL) {
  n <- nrow(jack)
  key <- c(norm = "normal", basic = "basic", perc = "percent", bca = "bca")
  out <- lapply(seq_along(b$t0), function(j) {
    Lj <- if (is.null(L)) (n - 1) * (mean(jack[, j]) - jack[, j]) else L
    res <- collect_warnings(boot::boot.ci(b, conf = 0.95, type = type,
                                          index = j, L = Lj))
    expect_true(all(res$warnings == "extreme order statistics used as endpoints"))
    lim <- vapply(type, function(ty) {
      m <- res$value[[key[[ty]]]]
      m[1, ncol(m) - 1:0]
    }, numeric(2))
    list(lim = lim, extreme = length(res$warnings) > 0)
  })
  lim <- lapply(stats::setNames(type, type), function(ty) {
    do.call(rbind, lapply(out, function(o) o$lim[, ty]))
  })
  c(lim, list(extreme = vapply(out, `[[`, TRUE, "extreme")))
}

test_that("limits agree with boot.ci() on the same replicates", {
  skip_if_not_installed("boot")
  X <- as.matrix(datasets::attitude)
  R <- 2000
  kb <- kovrin_boot(X, R, seed = 4)
  b <- kb$boot
  # The hand-built object is what boot would have made: its index array is
  # ours, and its statistic gives our replicates.
  expect_identical(boot::boot.array(b, indices = TRUE), kb$I)
  for (r in c(1, 777, R)) {
    expect_equal(b$statistic(X, kb$I[r, ]), unname(b$t[r, ]),
                 tolerance = 1e-12)
  }
  expect_false(anyNA(b$t))
  n <- nrow(X)
  stats_names <- names(b$t0)
  ref <- boot_ci_limits(b, kb$jack, c("norm", "basic", "perc", "bca"))
  ours <- lapply(c(norm = "norm", basic = "basic", perc = "pc"), function(type) {
    expect_silent(out <- kovrin:::boot_limits(b$t, b$t0, kb$jack,
                                              level = 0.95, type = type))
    unname(out)
  })
  expect_equal(ours$norm, unname(ref$norm), tolerance = 1e-10)

  # With n = 30 and six predictors some statistics are far from symmetric
  # (rsq is biased upwards), and their BCa limits fall beyond what 2000
  # replicates resolve: boot and kovrin must flag the same ones.
  res <- collect_warnings(kovrin:::boot_limits(b$t, b$t0, kb$jack,
                                               level = 0.95, type = "bca"))
  ours$bca <- unname(res$value)
  flagged <- stats_names[ref$extreme]
  if (length(flagged) == 0L) {
    expect_length(res$warnings, 0)
  } else {
    expect_length(res$warnings, 1)
    expect_match(res$warnings, "extreme order statistic used")
    for (s in flagged) expect_match(res$warnings, s, fixed = TRUE)
    for (s in setdiff(stats_names, flagged)) {
      expect_false(grepl(paste0(s, " ("), res$warnings, fixed = TRUE), info = s)
    }
  }

  a1 <- c(0.025, 0.975)
  for (j in seq_along(b$t0)) {
    tj <- b$t[, j]
    t0 <- b$t0[[j]]
    info <- stats_names[j]
    tol <- order_stat_spacing(tj, a1)
    expect_true(all(abs(ours$perc[j, ] - ref$perc[j, ]) <= tol + 1e-12),
                info = info)
    # The bound is the spacing of neighbouring replicates, not a loose one.
    expect_lt(max(tol), 0.02 * diff(ref$perc[j, ]))
    tol <- order_stat_spacing(tj, rev(a1))
    expect_true(all(abs(ours$basic[j, ] - ref$basic[j, ]) <= tol + 1e-12),
                info = info)
    # No replicate equals the estimate, so both z0 agree, and the scale of
    # the influence values cancels in a: both rules use these probabilities.
    expect_identical(sum(tj == t0), 0L)
    z0 <- stats::qnorm(mean(tj < t0))
    d <- mean(kb$jack[, j]) - kb$jack[, j]
    a <- sum(d^3) / (6 * sum(d^2)^1.5)
    z <- stats::qnorm(a1)
    p <- stats::pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))
    tol <- order_stat_spacing(tj, p)
    expect_true(all(abs(ours$bca[j, ] - ref$bca[j, ]) <= tol + 1e-12),
                info = info)
  }

  # BC is BCa with a = 0; boot gives that for influence values with no
  # skewness.
  L0 <- c(-1, 1, rep(0, n - 2))
  ref_bc <- boot_ci_limits(b, kb$jack, "bca", L = L0)
  res <- collect_warnings(kovrin:::boot_limits(b$t, b$t0, level = 0.95,
                                               type = "bc"))
  expect_true(all(grepl("extreme order statistic", res$warnings)))
  for (j in seq_along(b$t0)) {
    tj <- b$t[, j]
    z0 <- stats::qnorm(mean(tj < b$t0[[j]]))
    tol <- order_stat_spacing(tj, stats::pnorm(2 * z0 + stats::qnorm(a1)))
    expect_true(all(abs(res$value[j, ] - ref_bc$bca[j, ]) <= tol + 1e-12),
                info = stats_names[j])
  }
})

test_that("BCa works with fewer replicates than observations", {
  skip_if_not_installed("boot")
  X <- random_data(120, 4, 21)
  colnames(X) <- c("y", "a", "b", "c")
  R <- 80
  kb <- kovrin_boot(X, R, seed = 22)
  b <- kb$boot
  # Without influence values boot regresses the replicates on the resampling
  # frequencies, which needs R > n.
  fails <- tryCatch({
    suppressWarnings(boot::boot.ci(b, conf = 0.95, type = "bca", index = 1))
    FALSE
  }, error = function(e) TRUE)
  if (fails) {
    expect_error(suppressWarnings(
      boot::boot.ci(b, conf = 0.95, type = "bca", index = 1)),
      "estimated adjustment 'a' is NA")
  }
  res <- collect_warnings(kovrin:::boot_limits(b$t, b$t0, kb$jack,
                                               level = 0.9, type = "bca"))
  out <- res$value
  expect_false(anyNA(out))
  expect_true(all(out[, 1] < out[, 2]))
  # Any warning here may only be about probabilities beyond what 80
  # replicates resolve.
  expect_true(all(grepl("extreme order statistic", res$warnings)))
  # And it agrees with boot given the jackknife influence values.
  n <- nrow(X)
  p_lim <- c(0.05, 0.95)
  for (j in seq_along(b$t0)) {
    tj <- b$t[, j]
    Lj <- (n - 1) * (mean(kb$jack[, j]) - kb$jack[, j])
    ci <- suppressWarnings(boot::boot.ci(b, conf = 0.9, type = "bca",
                                         index = j, L = Lj))
    z0 <- stats::qnorm(mean(tj < b$t0[[j]]))
    a <- sum(Lj^3) / (6 * sum(Lj^2)^1.5)
    z <- stats::qnorm(p_lim)
    p <- stats::pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))
    tol <- order_stat_spacing(tj, p)
    expect_true(all(abs(out[j, ] - ci$bca[1, 4:5]) <= tol + 1e-12),
                info = names(b$t0)[j])
  }
})

test_that("the expanded percentile interval is the percentile at the level of its formula", {
  # Hesterberg's expansion: the percentile interval at the level whose
  # normal quantile is sqrt(G / (G - 1)) t(G - 1), G the rows or clusters.
  expanded_at <- function(level, G) {
    2 * pnorm(sqrt(G / (G - 1)) * qt((1 + level) / 2, G - 1)) - 1
  }
  d <- small_data(n = 36)
  g <- rep(1:12, each = 3)
  cases <- list(
    rows = list(b = stdreg_boot(d, R = 500, seed = 4, progress = FALSE),
                G = 36),
    clusters = list(b = suppressWarnings(stdreg_boot(
      d, R = 500, seed = 4, cluster = g, progress = FALSE)), G = 12))
  for (nm in names(cases)) {
    b <- cases[[nm]]$b
    for (level in c(0.9, 0.95)) {
      wide <- expanded_at(level, cases[[nm]]$G)
      expect_gt(wide, level)
      ci <- confint(b, "betastar", level = level, type = "expanded")
      ref <- t(apply(b$t[, rownames(ci)], 2, quantile,
                     probs = c(1 - wide, 1 + wide) / 2, type = 7))
      expect_equal(unname(ci), unname(ref), tolerance = 1e-12, info = nm)
      # It holds the percentile interval of the same level.
      pc <- confint(b, "betastar", level = level)
      expect_true(all(ci[, 1] <= pc[, 1] & ci[, 2] >= pc[, 2]), info = nm)
    }
    # p < 1 - level exactly when the interval of that level excludes 0,
    # and the expanded p-value is never below the percentile one.
    terms <- c("betastar:x1", "betastar:x2", "betastar:x3")
    p <- tidy(b, conf.method = "expanded")
    p <- setNames(p$p.value, p$term)[terms]
    p_pc <- tidy(b)
    expect_true(all(p >= setNames(p_pc$p.value, p_pc$term)[terms]))
    for (level in c(0.5, 0.8, 0.9, 0.95)) {
      ci <- confint(b, terms, level = level, type = "expanded")
      excludes <- ci[, 1] > 0 | ci[, 2] < 0
      expect_identical(unname(p < 1 - level), unname(excludes),
                       info = paste(nm, level))
    }
  }
  # Many units: the expansion vanishes.
  expect_equal(kovrin:::expanded_level(0.95, 1e7), 0.95, tolerance = 1e-6)
  expect_identical(summary(cases$rows$b, type = "expanded")$type,
                   "expanded")
})
