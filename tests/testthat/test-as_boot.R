# as.boot() hands a bootstrap to boot's own tools. boot finds the resamples
# of a boot object again from its seed (boot.array()), so what matters most
# is that every replicate of `t` belongs to the resample boot.array() gives.

as_boot_fixture <- function(R = 4000, seed = 8) {
  d <- small_data()
  b <- stdreg_boot(d, R = R, seed = seed, progress = FALSE)
  list(d = d, b = b, bb = as.boot(b))
}

test_that("each replicate is the regression of the resample boot.array() gives", {
  skip_if_not_installed("boot")
  f <- as_boot_fixture(R = 500)
  bb <- f$bb
  X <- as.matrix(f$d)
  expect_s3_class(bb, "boot")
  expect_identical(bb$sim, "ordinary")
  expect_identical(bb$stype, "i")
  expect_identical(bb$R, 500L)
  expect_identical(dim(bb$t), c(500L, length(coef(f$b))))
  expect_identical(bb$t0, coef(f$b))
  idx <- boot::boot.array(bb, indices = TRUE)
  for (r in c(1, 123, 500)) {
    expect_equal(unname(bb$t[r, ]), lm_reference(X[idx[r, ], ]),
                 tolerance = 1e-9, info = r)
  }
  # The statistic boot would call: all estimates from all rows, and the
  # replicate of a resample from its rows.
  n <- nrow(X)
  expect_equal(bb$statistic(bb$data, seq_len(n)), coef(f$b), tolerance = 1e-12)
  expect_equal(bb$statistic(bb$data, idx[77, ]), bb$t[77, ], tolerance = 1e-12)
  # Its frequency array is that of the indices, which jack.after.boot() uses.
  freq <- boot::boot.array(bb)
  expect_identical(as.vector(freq[77, ]), tabulate(idx[77, ], n))
})

test_that("the resamples are reproducible and leave the caller's random state", {
  skip_if_not_installed("boot")
  b <- stdreg_boot(small_data(), R = 50, seed = 3, progress = FALSE)
  set.seed(42)
  state <- .Random.seed
  one <- as.boot(b)
  expect_identical(.Random.seed, state)
  expect_identical(as.boot(b)$t, one$t)
  # The recorded seed is .Random.seed after set.seed(seed), as boot() records
  # the state before its draws.
  set.seed(3)
  expect_identical(one$seed, .Random.seed)
  expect_false(identical(as.boot(b, seed = 4)$t, one$t))
  # Without a seed in the result, one draw of R's generator seeds the call.
  b0 <- stdreg_boot(small_data(), R = 50, progress = FALSE)
  set.seed(9)
  first <- as.boot(b0)$t
  set.seed(9)
  expect_identical(as.boot(b0)$t, first)
})

test_that("boot.ci() percentile limits are the quantile rule of boot on these replicates", {
  skip_if_not_installed("boot")
  f <- as_boot_fixture()
  bb <- f$bb
  a1 <- c(0.025, 0.975)
  ours <- kovrin:::boot_limits(bb$t, bb$t0, level = 0.95, type = "pc")
  for (j in seq_along(bb$t0)) {
    tj <- bb$t[, j]
    perc <- boot::boot.ci(bb, type = "perc", index = j)$percent
    # boot reads order statistics at rank (R + 1) p on the normal scale.
    k <- floor((length(tj) + 1) * a1)
    x <- sort(tj)
    w <- (qnorm(a1) - qnorm(k / (length(tj) + 1))) /
      (qnorm((k + 1) / (length(tj) + 1)) - qnorm(k / (length(tj) + 1)))
    expect_equal(unname(perc[1, 4:5]), x[k] + w * (x[k + 1] - x[k]), tolerance = 1e-12,
                 info = names(bb$t0)[j])
    # kovrin's type-7 rule differs from it by at most the spacing of the
    # order statistics there.
    expect_true(all(abs(perc[1, 4:5] - ours[j, ]) <=
                      order_stat_spacing(tj, a1) + 1e-12),
                info = names(bb$t0)[j])
  }
})

test_that("BCa of boot.ci() through boot's influence values agrees with kovrin's", {
  skip_if_not_installed("boot")
  f <- as_boot_fixture()
  bb <- f$bb
  n <- nrow(bb$data)
  J <- stdreg_jack(f$d)$t
  smooth <- grep("^(betastar|rsq|spcor)", names(bb$t0))
  for (j in seq_along(bb$t0)) {
    info <- names(bb$t0)[j]
    tj <- bb$t[, j]
    t0 <- bb$t0[[j]]
    L <- boot::empinf(bb, index = j)
    # boot's regression estimate of the influence values is that of the
    # jackknife, up to its noise: with resamples paired wrongly it would be
    # noise alone.
    if (j %in% smooth) {
      expect_gt(stats::cor(L, (n - 1) * (mean(J[, j]) - J[, j])), 0.9)
    }
    bca <- boot::boot.ci(bb, type = "bca", index = j)$bca
    # kovrin's BCa with boot's influence values in place of its jackknife:
    # the acceleration is then the same, and the limits differ by the
    # quantile rule alone.
    ours <- suppressWarnings(kovrin:::ci_bca(tj, t0, -L, 0.95))
    expect_identical(sum(tj == t0), 0L)
    z0 <- stats::qnorm(mean(tj < t0))
    a <- sum(L^3) / (6 * sum(L^2)^1.5)
    z <- stats::qnorm(c(0.025, 0.975))
    p <- stats::pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))
    expect_equal(unname(bca[1, 2:3]), round((length(tj) + 1) * p, 2), info = info)
    expect_true(all(abs(bca[1, 4:5] - ours) <= order_stat_spacing(tj, p) + 1e-12),
                info = info)
  }
  # With the jackknife influence values, boot.ci() uses kovrin's
  # acceleration: its BCa is confint()'s on the same replicates, up to the
  # quantile rule.
  j <- match("rsq", names(bb$t0))
  L <- (n - 1) * (mean(J[, j]) - J[, j])
  bca <- boot::boot.ci(bb, type = "bca", index = j, L = L)$bca
  tj <- bb$t[, j]
  ours <- suppressWarnings(kovrin:::boot_limits(bb$t[, j, drop = FALSE],
                                                bb$t0[j], J[, j, drop = FALSE],
                                                type = "bca"))
  z0 <- stats::qnorm(mean(tj < bb$t0[[j]]))
  a <- sum(L^3) / (6 * sum(L^2)^1.5)
  z <- stats::qnorm(c(0.025, 0.975))
  p <- stats::pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))
  expect_true(all(abs(bca[1, 4:5] - ours) <= order_stat_spacing(tj, p) + 1e-12))
})

test_that("strata and failed replicates reach boot as boot() would give them", {
  skip_if_not_installed("boot")
  # Two of 40 rows in category C.
  set.seed(3)
  g <- factor(c(rep("A", 19), rep("B", 19), rep("C", 2)))
  x <- rnorm(40)
  d <- data.frame(y = x + as.numeric(g) + rnorm(40), x = x, g = g)
  fit <- lm(y ~ x + g, d)
  # Unstratified, resamples without the two rows of g = C fail.
  b <- suppressWarnings(stdreg_boot(fit, R = 300, seed = 5, progress = FALSE))
  expect_warning(bb <- as.boot(b), "replicates admit no statistics")
  idx <- boot::boot.array(bb, indices = TRUE)
  no_c <- apply(idx, 1, function(i) !any(d$g[i] == "C"))
  expect_true(any(no_c))
  expect_identical(is.nan(bb$t[, 1]), no_c | apply(idx, 1, function(i) {
    length(unique(i)) < 5
  }))
  ci <- boot::boot.ci(bb, type = "perc", index = 1)
  expect_identical(ci$R, sum(!is.nan(bb$t[, 1])))
  # Within strata, every resample keeps each group's rows, and none fails.
  bs <- stdreg_boot(fit, R = 300, seed = 5, strata = ~ g, progress = FALSE)
  expect_silent(bbs <- as.boot(bs))
  expect_identical(bbs$strata, as.integer(d$g))
  expect_identical(bbs$call$strata, quote(strata))
  idx <- boot::boot.array(bbs, indices = TRUE)
  expect_true(all(apply(idx, 1, function(i) all(d$g[i] == d$g))))
  expect_false(anyNA(bbs$t))
  mm <- model.matrix(fit)
  expect_equal(unname(bbs$t[9, ]),
               lm_reference(cbind(d$y, mm[, -1])[idx[9, ], ], whole_columns(fit)),
               tolerance = 1e-9)
})

test_that("boot's plots take the object", {
  skip_if_not_installed("boot")
  bb <- as_boot_fixture(R = 200)$bb
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_error(plot(bb, index = 2))
  expect_no_error(boot::jack.after.boot(bb, index = 2))
})

test_that("as.boot() refuses what it cannot convert, and says when boot is missing", {
  b <- stdreg_boot(small_data(), R = 20, seed = 1, progress = FALSE)
  cases <- list(
    list(quote(as.boot(stdreg_jack(small_data()))),
         "as.boot() takes a result of stdreg_boot(), not a stdreg_jack"),
    list(quote(as.boot(b, R = 10)), "unused argument: 'R'."),
    list(quote(as.boot(b, seed = 1.5)), "`seed` must be NULL or a single whole number")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # As if boot were not installed.
  ns <- asNamespace("kovrin")
  real <- get("has_boot", envir = ns)
  unlockBinding("has_boot", ns)
  assign("has_boot", function() FALSE, envir = ns)
  on.exit({
    assign("has_boot", real, envir = ns)
    lockBinding("has_boot", ns)
  })
  expect_error(as.boot(b), "as.boot() needs the package boot, which kovrin only suggests",
               fixed = TRUE)
})

test_that("pooled imputations are refused with the conversion that works", {
  skip_if_not_installed("boot")
  sets <- lapply(1:2, function(i) small_data(seed = 10 + i))
  mi <- stdreg_boot(y ~ x1 + x2 + x3, data = sets, R = 30, seed = 1,
                    progress = FALSE)
  expect_error(as.boot(mi), paste0("pools 2 imputations by Rubin's rules.*",
                                   "as.boot\\(x\\$imputations\\[\\[1\\]\\]\\)",
                                   ".*confint\\(x\\)"))
  # The conversion it names is the bootstrap of that completed data set.
  bb <- as.boot(mi$imputations[[1]])
  expect_identical(bb$t0, mi$imputations[[1]]$t0)
  expect_equal(bb$statistic(bb$data, seq_len(nrow(bb$data))), bb$t0)
  impute <- function(d) {
    d$x1[is.na(d$x1)] <- stats::rnorm(sum(is.na(d$x1)))
    d
  }
  holed <- small_data()
  holed$x1[c(2, 5, 9)] <- NA
  bm <- stdreg_boot_mi(y ~ x1 + x2 + x3, data = holed, impute = impute,
                       R = 20, imputations = 2, seed = 1)
  expect_error(as.boot(bm), "bootstrap then impute.*confint\\(x\\)")
})
