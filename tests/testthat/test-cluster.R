# Clustered data: 9 clusters of unequal size whose rows are interleaved, so
# that a resample's rows must be gathered cluster by cluster; `w` is a
# cluster-level binary predictor (constant within a cluster), which some
# resamples hold at one value only.
cluster_data <- function(seed = 21) {
  set.seed(seed)
  sizes <- c(2, 6, 3, 7, 4, 5, 3, 8, 4)
  labels <- c("k", "b", "q", "a", "m", "z", "c", "t", "e")
  g <- sample(rep(labels, sizes))
  u <- stats::setNames(rnorm(length(labels)), labels)
  w <- stats::setNames(c(0, 1, 0, 0, 0, 1, 0, 0, 0), labels)
  x <- u[g] + rnorm(length(g))
  y <- 0.5 * x + 0.4 * w[g] + u[g] + rnorm(length(g))
  data.frame(y = y, x = x, w = unname(w[g]), g = g)
}

# The rows of each cluster in the order of its first row, and the rows of
# each resample of the first chunk, drawn by hand from the generator seeded
# with (seed, 1): each stratum's clusters in turn.
cluster_rows <- function(g) unname(split(seq_along(g), factor(g, unique(g))))

redraw_clusters <- function(rows, by_stratum, seed, R) {
  dq <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(dq))
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(seed, 1L))
  picked <- do.call(rbind, lapply(by_stratum, function(ids) {
    matrix(ids[dqrng::dqsample.int(length(ids), length(ids) * R,
                                   replace = TRUE)], length(ids))
  }))
  lapply(seq_len(R), function(b) unlist(rows[picked[, b]]))
}

# lm() refitted to a resample: statistics of lm_reference(), with the
# resample's own number of rows in the adjusted R-squared, or NaN where
# lm() finds `w` aliased (one value in the resample) or too few distinct rows.
refit_rows <- function(d, r) {
  X <- cbind(d$y, d$x, d$w)[r, ]
  if (length(unique(d$w[r])) < 2L || length(unique(r)) < 4L) {
    return(rep(NaN, 8L))
  }
  lm_reference(X)
}

test_that("whole clusters are resampled, every resample with its own size", {
  d <- cluster_data()
  fit <- lm(y ~ x + w, d)
  R <- 40L
  b <- suppressWarnings(stdreg_boot(fit, R = R, seed = 13, cluster = ~ g,
                                    progress = FALSE))
  rows <- cluster_rows(d$g)
  samples <- redraw_clusters(rows, list(seq_along(rows)), 13L, R)
  # The fixture does what it is meant to: sizes differ, and some resamples
  # hold `w` at one value.
  expect_gt(length(unique(lengths(samples))), 5L)
  ref <- t(vapply(samples, function(r) refit_rows(d, r), numeric(8)))
  failed <- is.nan(ref[, 1L])
  expect_true(any(failed) && !all(failed))
  expect_identical(is.nan(b$t[, 1L]), failed)
  expect_equal(unname(b$t[!failed, ]), ref[!failed, ], tolerance = 1e-10)
  expect_identical(b$failed, sum(failed))
  expect_identical(b$cluster$count, 9L)
})

test_that("dominance weights and block gains come from the same clusters", {
  d <- cluster_data(seed = 4)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  fit <- lm(y ~ x + w, d)
  R <- 12L
  b <- stdreg_boot(fit, R = R, seed = 8, cluster = d$g, importance = TRUE,
                   blocks = list(second = ~ w), progress = FALSE)
  samples <- redraw_clusters(cluster_rows(d$g), list(1:9), 8L, R)
  r2 <- function(f, r) summary(lm(f, d[r, ]))$r.squared
  ref <- t(vapply(samples, function(r) {
    full <- r2(y ~ x + w, r)
    only_x <- r2(y ~ x, r)
    only_w <- r2(y ~ w, r)
    c((only_x + full - only_w) / 2, (only_w + full - only_x) / 2,
      full - only_x)
  }, numeric(3)))
  expect_equal(unname(b$t[, c("dominance:x", "dominance:w", "deltarsq:second")]),
               ref, tolerance = 1e-10)
})

test_that("the jackknife and BCa's acceleration leave one cluster out", {
  d <- cluster_data(seed = 4)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  fit <- lm(y ~ x + w, d)
  rows <- cluster_rows(d$g)
  loo <- t(vapply(rows, function(r) {
    lm_reference(cbind(d$y, d$x, d$w)[-r, ])
  }, numeric(8)))
  j <- stdreg_jack(fit, cluster = ~ g)
  expect_equal(unname(j$t), loo, tolerance = 1e-10)
  G <- length(rows)
  centred <- sweep(loo, 2L, colMeans(loo))
  expect_equal(unname(j$se), sqrt((G - 1) / G * colSums(centred^2)),
               tolerance = 1e-10)
  expect_output(print(j), "Clusters: 9")

  b <- stdreg_boot(fit, R = 500, seed = 3, cluster = ~ g, progress = FALSE)
  # Limits near the extreme replicates are warned about alike by all three.
  for (s in c("rsq", "betastar:x")) suppressWarnings({
    by_cluster <- kovrin:::ci_bca(b$t[, s], b$t0[[s]], j$t[, s])
    by_row <- kovrin:::ci_bca(b$t[, s], b$t0[[s]],
                              stdreg_jack(fit)$t[, s])
    got <- unname(confint(b, s, type = "bca")[1L, ])
    expect_equal(got, by_cluster, tolerance = 1e-12)
    expect_false(isTRUE(all.equal(got, by_row)))
  })
  # A comparison of slopes keeps the clusters for its own acceleration.
  cmp <- stdreg_compare(b, "betastar")
  diffs <- j$t[, "betastar:x"] - j$t[, "betastar:w"]
  expect_equal(unname(confint(cmp, type = "bca")[1L, ]),
               kovrin:::ci_bca(cmp$t[, 1L], cmp$t0[[1L]], diffs),
               tolerance = 1e-12)
})

test_that("clusters of one row each are the ordinary bootstrap", {
  d <- cluster_data(seed = 5)
  d$w <- d$w + rnorm(nrow(d))
  d$h <- rep(1:3, length.out = nrow(d))
  fit <- lm(y ~ x + w, d)
  n <- nrow(d)
  cases <- list(list(strata = NULL), list(strata = ~ h))
  for (case in cases) {
    plain <- stdreg_boot(fit, R = 600, seed = 9, strata = case$strata,
                         progress = FALSE)
    single <- stdreg_boot(fit, R = 600, seed = 9, strata = case$strata,
                          cluster = seq_len(n), progress = FALSE)
    expect_identical(single$t, plain$t)
  }
})

test_that("clusters are resampled within their strata", {
  d <- cluster_data(seed = 6)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  # Strata of whole clusters: the first five clusters and the other four.
  rows <- cluster_rows(d$g)
  first <- unique(d$g)[1:5]
  d$s <- ifelse(d$g %in% first, "one", "two")
  fit <- lm(y ~ x + w, d)
  R <- 20L
  b <- stdreg_boot(fit, R = R, seed = 2, cluster = ~ g, strata = ~ s,
                   progress = FALSE)
  samples <- redraw_clusters(rows, list(1:5, 6:9), 2L, R)
  ref <- t(vapply(samples, function(r) {
    lm_reference(cbind(d$y, d$x, d$w)[r, ])
  }, numeric(8)))
  expect_equal(unname(b$t), ref, tolerance = 1e-10)
  # Every resample holds as many clusters of each stratum as it has.
  expect_true(all(vapply(samples, function(r) {
    sum(d$s[r] == "one") >= 5 * 2 && length(r) >= 9 * 2
  }, logical(1))))
  # 20 resamples are few for limits, not for the header.
  expect_output(suppressWarnings(print(b)), "Clusters: 9")
  expect_output(suppressWarnings(print(b)), "stratified by s \\(2 strata\\)")
})

test_that("the clusters, not the rows, are drawn", {
  # The same replicates whatever the workers: see test-stdreg_boot.R.
  d <- cluster_data(seed = 7)
  d$w <- d$w + rnorm(nrow(d))
  fit <- lm(y ~ x + w, d)
  one <- stdreg_boot(fit, R = 620, seed = 5, cluster = ~ g, progress = FALSE)
  expect_false(identical(one$t, stdreg_boot(fit, R = 620, seed = 5,
                                            progress = FALSE)$t))
})

test_that("the cluster is read per row of the data, as strata are", {
  d <- cluster_data(seed = 8)
  d$w <- d$w + rnorm(nrow(d))
  d$x[c(3, 17)] <- NA
  fit <- lm(y ~ x + w, d)
  by_formula <- stdreg_boot(fit, R = 30, seed = 1, cluster = ~ g,
                            progress = FALSE)
  by_vector <- stdreg_boot(fit, R = 30, seed = 1, cluster = d$g,
                           progress = FALSE)
  by_data <- stdreg_boot(y ~ x + w, d, R = 30, seed = 1, cluster = ~ g,
                         progress = FALSE)
  expect_identical(by_vector$t, by_formula$t)
  expect_identical(by_data$t, by_formula$t)
  used <- !is.na(d$x)
  expect_identical(lengths(by_formula$cluster$rows),
                   as.vector(table(factor(d$g[used], unique(d$g[used])))))
  s <- suppressWarnings(summary(by_formula))
  expect_identical(s$cluster$count, 9L)
  tab <- suppressWarnings(tidy(by_formula, conf.int = TRUE))
  expect_true(all(is.finite(tab$conf.low)))
  expect_true(is.finite(by_formula$se[["betastar:x"]]))
})

test_that("clusters that cannot be resampled are refused", {
  d <- cluster_data()
  d$w <- d$w + rnorm(nrow(d))
  fit <- lm(y ~ x + w, d)
  d$across <- rep(1:2, length.out = nrow(d))
  one_each <- unique(d$g)
  cases <- list(
    list(quote(stdreg_boot(fit, R = 10, cluster = rep(1, nrow(d)))),
         "`cluster` must give at least 2 clusters to resample, not 1"),
    list(quote(stdreg_boot(fit, R = 10, cluster = replace(d$g, 4, NA))),
         "`cluster` has missing values in 1 of the rows that are used"),
    list(quote(stdreg_boot(fit, R = 10, cluster = d$g[-1])),
         "`cluster` must have one value per row of the data (42, with the 0 that have missing values), not 41."),
    list(quote(stdreg_boot(fit, R = 10, cluster = y ~ g)),
         "`cluster` must be a one-sided formula such as ~ school, not y ~ g."),
    list(quote(stdreg_boot(fit, R = 10, cluster = list(1))),
         "`cluster` must be NULL, a vector or a one-sided formula"),
    list(quote(stdreg_boot(fit, R = 10, cluster = ~ nowhere)),
         "`cluster` cannot be read from"),
    list(quote(stdreg_boot(fit, R = 10, cluster = ~ g, strata = ~ across)),
         "`cluster` must be nested in `strata`"),
    list(quote(stdreg_boot(fit, R = 10, cluster = ~ g, strata = ~ g)),
         "every stratum of `strata` holds one cluster of `cluster`"),
    list(quote(stdreg_jack(fit, cluster = rep("a", nrow(d)))),
         "`cluster` must give at least 2 clusters to resample, not 1"),
    list(quote(as.boot(stdreg_boot(fit, R = 10, cluster = ~ g,
                                   progress = FALSE))),
         "as.boot() takes a bootstrap without `cluster`"))
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("a resample of too few distinct rows fails, whatever its size", {
  # Five clusters of one row and one of ten: a resample of the single rows
  # alone can repeat as few as one to three of them.
  set.seed(12)
  g <- c(1:5, rep(6, 10))
  d <- data.frame(y = rnorm(15), x = rnorm(15), w = rnorm(15), g = g)
  R <- 60L
  b <- suppressWarnings(stdreg_boot(d[1:3], R = R, seed = 4, cluster = g,
                                    progress = FALSE))
  samples <- redraw_clusters(cluster_rows(g), list(1:6), 4L, R)
  ref <- t(vapply(samples, function(r) refit_rows(d, r), numeric(8)))
  few <- vapply(samples, function(r) length(unique(r)) < 4L, logical(1))
  expect_true(any(few) && any(lengths(samples[few]) >= 4L))
  expect_identical(is.nan(b$t[, 1L]), few)
  expect_equal(unname(b$t[!few, ]), ref[!few, ], tolerance = 1e-10)
})

test_that("a failed jackknife replicate is warned about as what it leaves out", {
  # `w` is 1 in the first row alone: without that row, or its cluster, `w`
  # is constant.
  d <- cluster_data()
  d$w <- as.numeric(seq_len(nrow(d)) == 1L)
  fit <- lm(y ~ x + w, d)
  cases <- list(
    list(cluster = NULL, left_out = "observation", n = nrow(d), gone = 1L),
    list(cluster = ~ g, left_out = "cluster", n = 9L,
         gone = match(d$g[1L], unique(d$g))))
  for (case in cases) {
    expect_warning(j <- stdreg_jack(fit, cluster = case$cluster), sprintf(paste0(
      "^1 of %d jackknife replicates admit no statistics \\(a predictor ",
      "aliased without that %s, or"), case$n, case$left_out))
    expect_identical(which(is.nan(j$t[, "rsq"])), case$gone)
  }
})
