# The fixtures have few clusters, which every call warns about (see the test
# of that warning below); the tests of other behaviour set that warning
# aside, and that one alone.
few_ok <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("^\\d+ clusters are few for the cluster", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}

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
  b <- few_ok(stdreg_boot(fit, R = R, seed = 8, cluster = d$g,
                          importance = TRUE, blocks = list(second = ~ w),
                          progress = FALSE))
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
  j <- few_ok(stdreg_jack(fit, cluster = ~ g))
  expect_equal(unname(j$t), loo, tolerance = 1e-10)
  G <- length(rows)
  centred <- sweep(loo, 2L, colMeans(loo))
  expect_equal(unname(j$se), sqrt((G - 1) / G * colSums(centred^2)),
               tolerance = 1e-10)
  expect_output(print(j), "Clusters: 9")

  b <- few_ok(stdreg_boot(fit, R = 500, seed = 3, cluster = ~ g,
                          progress = FALSE))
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
    single <- few_ok(stdreg_boot(fit, R = 600, seed = 9,
                                 strata = case$strata, cluster = seq_len(n),
                                 progress = FALSE))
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
  b <- few_ok(stdreg_boot(fit, R = R, seed = 2, cluster = ~ g,
                          strata = ~ s, progress = FALSE))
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
  one <- few_ok(stdreg_boot(fit, R = 620, seed = 5, cluster = ~ g,
                            progress = FALSE))
  expect_false(identical(one$t, stdreg_boot(fit, R = 620, seed = 5,
                                            progress = FALSE)$t))
})

test_that("the cluster is read per row of the data, as strata are", {
  d <- cluster_data(seed = 8)
  d$w <- d$w + rnorm(nrow(d))
  d$x[c(3, 17)] <- NA
  fit <- lm(y ~ x + w, d)
  by_formula <- few_ok(stdreg_boot(fit, R = 30, seed = 1, cluster = ~ g,
                                   progress = FALSE))
  by_vector <- few_ok(stdreg_boot(fit, R = 30, seed = 1, cluster = d$g,
                                  progress = FALSE))
  by_data <- few_ok(stdreg_boot(y ~ x + w, d, R = 30, seed = 1,
                                cluster = ~ g, progress = FALSE))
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
         paste0("`cluster` must give at least 3 clusters, not 1: with one ",
                "cluster every resample is the sample.")),
    list(quote(stdreg_boot(fit, R = 10, cluster = d$across)),
         paste0("`cluster` must give at least 3 clusters, not 2: with 2 ",
                "clusters there are only 3 distinct resamples")),
    list(quote(stdreg_jack(fit, cluster = d$across)),
         paste0("`cluster` must give at least 3 clusters, not 2: with 2 ",
                "clusters each leave-one-cluster-out sample is a single ",
                "cluster")),
    # Clusters k, b and q in one stratum, the other six in strata of their
    # own: 10 distinct resamples; k and b alone with the rest single: 3.
    list(quote(stdreg_boot(fit, R = 10, cluster = ~ g,
                           strata = ifelse(d$g %in% c("k", "b"), "kb", d$g))),
         paste0("the clusters of `cluster` within the strata of `strata` ",
                "(1, 1, 1, 2, 1, 1, 1, 1 clusters a stratum) give only 3 ",
                "distinct resamples")),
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
         "`cluster` must give at least 3 clusters, not 1"),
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
    expect_warning(j <- few_ok(stdreg_jack(fit, cluster = case$cluster)),
                   sprintf(paste0(
      "^1 of %d jackknife replicates admit no statistics \\(a predictor ",
      "aliased without that %s, or"), case$n, case$left_out))
    expect_identical(which(is.nan(j$t[, "rsq"])), case$gone)
  }
})

test_that("a stratified cluster bootstrap of enough distinct resamples runs", {
  # The three clusters k, b, q in one stratum, the six others alone in
  # theirs: the 10 distinct resamples of 3 clusters.
  d <- cluster_data()
  d$w <- d$w + rnorm(nrow(d))
  strata <- ifelse(d$g %in% c("k", "b", "q"), "kbq", d$g)
  b <- few_ok(stdreg_boot(lm(y ~ x + w, d), R = 50, seed = 1, cluster = ~ g,
                          strata = strata, progress = FALSE))
  expect_lte(nrow(unique(b$t)), 10L)
  expect_gt(nrow(unique(b$t)), 1L)
})

test_that("few clusters are warned about, with the figures of the study", {
  # G clusters of two rows each.
  grouped <- function(G, seed = 1) {
    set.seed(seed)
    g <- rep(seq_len(G), each = 2L)
    data.frame(y = rnorm(2 * G), x = rnorm(2 * G) + rnorm(G)[g], g = g)
  }
  study <- paste0(
    "in the coverage study of the cluster bootstrap.*, 95% intervals covered ",
    "88% to 93% \\(percentile\\) and 80% to 92% \\(BCa, normal\\) with 20 to ",
    "60 clusters, and 93% to 95% only with 120 or more\\.")
  cases <- list(
    list(G = 3L, method = "bootstrap", below_study = TRUE),
    list(G = 3L, method = "jackknife", below_study = TRUE),
    list(G = 19L, method = "bootstrap", below_study = TRUE),
    list(G = 30L, method = "bootstrap", below_study = FALSE),
    list(G = 119L, method = "jackknife", below_study = FALSE),
    list(G = 120L, method = "bootstrap", below_study = NA),
    list(G = 120L, method = "jackknife", below_study = NA))
  for (case in cases) {
    d <- grouped(case$G)
    run <- function() {
      if (case$method == "bootstrap") {
        stdreg_boot(y ~ x, d, R = 20, seed = 1, cluster = ~ g,
                    progress = FALSE)
      } else {
        stdreg_jack(y ~ x, d, cluster = ~ g)
      }
    }
    info <- paste(case$G, case$method)
    msgs <- character()
    res <- withCallingHandlers(run(), warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    few <- grep("clusters are few", msgs, value = TRUE)
    if (is.na(case$below_study)) {
      expect_identical(few, character(), info = info)
    } else {
      expect_length(few, 1L)
      expect_match(few, sprintf("^%d clusters are few for the cluster %s: ",
                                case$G, case$method), info = info)
      expect_match(few, study, info = info)
      expect_identical(grepl("fewer than the study ran", few),
                       case$below_study, info = info)
    }
    # glance() and print() give the number of clusters.
    expect_identical(glance(res)$n_clusters, case$G, info = info)
    # (20 resamples are few for limits, not for the header.)
    expect_output(suppressWarnings(print(res)),
                  sprintf("Clusters: %d\n", case$G))
  }
  plain <- list(stdreg_boot(y ~ x, grouped(5), R = 20, seed = 1,
                            progress = FALSE),
                stdreg_jack(y ~ x, grouped(5)))
  for (res in plain) {
    expect_identical(glance(res)$n_clusters, NA_integer_)
    shown <- capture.output(suppressWarnings(print(res)))
    expect_no_match(paste(shown, collapse = "\n"), "Clusters")
  }
})

test_that("a cluster formula names one clustering, interaction() many", {
  d <- cluster_data(seed = 9)
  d$w <- d$w + rnorm(nrow(d))
  d$half <- rep(1:2, length.out = nrow(d))
  fit <- lm(y ~ x + w, d)
  for (f in list(~ g + half, ~ g:half, ~ g * half)) {
    expect_error(stdreg_boot(fit, R = 10, cluster = f, progress = FALSE),
                 paste0("`cluster` must name one clustering variable, not 2 ",
                        "\\(g, half\\).*write `cluster = ~ interaction\\(g, ",
                        "half\\)`; otherwise name the variable of the outer ",
                        "level alone, such as `cluster = ~ g`\\."))
    expect_error(stdreg_jack(fit, cluster = f), "one clustering variable")
  }
  by_formula <- few_ok(stdreg_boot(fit, R = 40, seed = 2,
                                   cluster = ~ interaction(g, half),
                                   progress = FALSE))
  by_vector <- few_ok(stdreg_boot(fit, R = 40, seed = 2,
                                  cluster = paste(d$g, d$half),
                                  progress = FALSE))
  expect_identical(by_formula$cluster$count,
                   nrow(unique(d[c("g", "half")])))
  expect_identical(by_formula$t, by_vector$t)
  jf <- few_ok(stdreg_jack(fit, cluster = ~ interaction(g, half)))
  jv <- few_ok(stdreg_jack(fit, cluster = paste(d$g, d$half)))
  expect_identical(jf$t, jv$t)
  # Strata of the combinations of two variables are strata as designs
  # define them.
  d$sign <- d$w > 0
  fit <- lm(y ~ x + w, d)
  crossed <- stdreg_boot(fit, R = 40, seed = 2, strata = ~ sign + half,
                         progress = FALSE)
  expect_identical(crossed$t,
                   stdreg_boot(fit, R = 40, seed = 2,
                               strata = interaction(d$sign, d$half),
                               progress = FALSE)$t)
  expect_length(crossed$strata$sizes, 4L)
})

test_that("the jackknife of clusters is the refit without each cluster", {
  # A cluster of gross outliers, whose removal leaves the others little of
  # the variance of x (computed from the rows), and clusters of one row.
  d <- cluster_data(seed = 4)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  wild <- d
  wild$x[wild$g == "m"] <- 1e4 + rnorm(sum(wild$g == "m"))
  singles <- cluster_data(seed = 5)
  singles$w <- singles$w + rnorm(nrow(singles))
  singles$g[1:6] <- paste0("s", 1:6)
  cases <- list(list(d = d, reference = lm_reference, tolerance = 1e-12),
                list(d = wild, reference = raw_reference, tolerance = 1e-9),
                list(d = singles, reference = lm_reference, tolerance = 1e-12))
  for (case in cases) {
    d <- case$d
    fit <- lm(y ~ x + w, d)
    rows <- cluster_rows(d$g)
    loo <- t(vapply(rows, function(r) {
      case$reference(cbind(d$y, d$x, d$w)[-r, ])
    }, numeric(8)))
    j <- few_ok(stdreg_jack(fit, cluster = ~ g))
    expect_equal(unname(j$t), loo, tolerance = case$tolerance)
    # BCa takes its acceleration from the same values, refitted by hand.
    b <- few_ok(stdreg_boot(fit, R = 300, seed = 3, cluster = ~ g,
                            progress = FALSE))
    for (s in c("rsq", "betastar:x", "pcorsq:w")) suppressWarnings({
      col <- match(s, names(b$t0))
      ref <- kovrin:::ci_bca(b$t[, s], b$t0[[s]], loo[, col])
      expect_equal(unname(confint(b, s, type = "bca")[1L, ]), ref,
                   tolerance = case$tolerance)
    })
  }
})

test_that("the jackknife of clusters agrees with dominance weights by refit", {
  d <- cluster_data(seed = 6)
  d$w <- d$w + rnorm(nrow(d))
  fit <- lm(y ~ x + w, d)
  j <- few_ok(stdreg_jack(fit, cluster = ~ g, importance = TRUE))
  r2 <- function(f, keep) summary(lm(f, d[keep, ]))$r.squared
  ref <- t(vapply(cluster_rows(d$g), function(r) {
    keep <- -r
    full <- r2(y ~ x + w, keep)
    c((r2(y ~ x, keep) + full - r2(y ~ w, keep)) / 2,
      (r2(y ~ w, keep) + full - r2(y ~ x, keep)) / 2)
  }, numeric(2)))
  expect_equal(unname(j$t[, c("dominance:x", "dominance:w")]), ref,
               tolerance = 1e-12)
})

test_that("a model with the clusters as a factor is refused, saying why", {
  d <- cluster_data(seed = 7)
  d$w <- d$w + rnorm(nrow(d))
  # Regions of three clusters each: a factor coarser than the clusters.
  d$region <- c(k = 1, b = 1, q = 1, a = 2, m = 2, z = 2, c = 3, t = 3,
                e = 3)[d$g]
  fe <- lm(y ~ x + factor(g), d)
  slopes <- lm(y ~ w + x:factor(g), d)
  boot_says <- paste0(
    "so a resample that does not draw one of those clusters leaves its ",
    "dummy constant, hence aliased, and fails: 8 of the 9 clusters are ",
    "such.*resample rows within clusters with `strata` in place of ",
    "`cluster`\\.")
  cases <- list(
    list(quote(stdreg_boot(fe, R = 10, cluster = ~ g, progress = FALSE)),
         paste0("^`cluster` cannot be resampled with this model: the ",
                "cluster variable 'g' is in the model \\('factor\\(g\\)")),
    list(quote(stdreg_boot(fe, R = 10, cluster = ~ g, progress = FALSE)),
         boot_says),
    list(quote(stdreg_boot(y ~ x + factor(g), d, R = 10, cluster = ~ g,
                           progress = FALSE)),
         "the cluster variable 'g' is in the model"),
    list(quote(stdreg_boot(fe, R = 10, cluster = d$g, progress = FALSE)),
         paste0("predictors 'factor\\(g\\)\\w+', .* take a value of their ",
                "own in single clusters")),
    list(quote(stdreg_boot(slopes, R = 10, cluster = ~ g, progress = FALSE)),
         "the cluster variable 'g' is in the model \\('x:factor\\(g\\)"),
    list(quote(stdreg_jack(fe, cluster = ~ g)),
         paste0("leaving out one of those clusters leaves its dummy ",
                "constant, hence aliased: [89] of the 9 leave-one-cluster-out ",
                "replicates would fail.*use the jackknife of rows")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # A factor of groups of clusters, and a predictor constant within
  # clusters, are resampled as usual.
  # (A resample without the three clusters of a region still fails.)
  coarse <- suppressWarnings(stdreg_boot(lm(y ~ x + factor(region), d),
                                         R = 50, seed = 1, cluster = ~ g,
                                         progress = FALSE))
  expect_identical(coarse$cluster$count, 9L)
  d$level <- c(k = 1, b = 2, q = 3, a = 4, m = 5, z = 6, c = 7, t = 8,
               e = 9)[d$g]
  numeric_level <- few_ok(stdreg_jack(lm(y ~ x + level, d), cluster = ~ g))
  expect_identical(numeric_level$failed, 0L)
})

test_that("clusters named the wrong way get a message that says the right way", {
  d <- cluster_data(seed = 8)
  d$w <- d$w + rnorm(nrow(d))
  rhs <- y ~ x + w
  # Fitted inside a function from a formula made outside it: the data are
  # the function's argument, which the formula cannot see.
  inside <- function(dd, f) {
    fit <- lm(f, data = dd)
    stdreg_boot(fit, R = 10, cluster = ~ g, progress = FALSE)
  }
  vector_inside <- function(dd, f) {
    fit <- lm(f, data = dd)
    stdreg_boot(fit, R = 10, seed = 1, cluster = dd$g, progress = FALSE)
  }
  cases <- list(
    list(quote(inside(d, rhs)), paste0(
      "object 'dd' not found\\. Where the data are not visible to the ",
      "formula \\(inside a function, say\\), give the values as a vector, ",
      "one per row of the data: `cluster = dd\\$g`\\.")),
    list(quote(stdreg_boot(lm(rhs, d), R = 10, cluster = "g")), paste0(
      "^`cluster` is the string \"g\", not a value for each row: to read ",
      "the variable g from the data, write `cluster = ~ g`\\.$")),
    list(quote(stdreg_jack(lm(rhs, d), cluster = "g")),
         "write `cluster = ~ g`"),
    list(quote(stdreg_boot(lm(rhs, d), R = 10, strata = "g")),
         "write `strata = ~ g`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # A misspelt variable is found missing, and only that is said.
  expect_error(stdreg_boot(lm(rhs, d), R = 10, cluster = ~ gg),
               "object 'gg' not found\\.$")
  # What the message says works.
  b <- few_ok(vector_inside(d, rhs))
  expect_identical(b$cluster$count, 9L)
})

test_that("cluster replicates are those of their gathered rows, to rounding", {
  # Each resample's covariance is formed from per-cluster sums; the same
  # resamples gathered row by row give it again within rounding.
  d <- cluster_data(seed = 10)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  d$s <- ifelse(d$g %in% unique(d$g)[1:4], "one", "two")
  rows <- cluster_rows(d$g)
  cases <- list(
    list(strata = NULL, by_stratum = list(1:9), importance = FALSE,
         blocks = NULL),
    list(strata = ~ s, by_stratum = list(1:4, 5:9), importance = FALSE,
         blocks = NULL),
    list(strata = NULL, by_stratum = list(1:9), importance = TRUE,
         blocks = list(second = ~ w)))
  R <- 200L
  for (case in cases) {
    b <- few_ok(stdreg_boot(y ~ x + w, d, R = R, seed = 17,
                            strata = case$strata, cluster = ~ g,
                            importance = case$importance,
                            blocks = case$blocks, progress = FALSE))
    samples <- redraw_clusters(rows, case$by_stratum, 17L, R)
    V <- t(vapply(samples, function(r) {
      S <- stats::cov(b$data[r, ])
      S[lower.tri(S, diag = TRUE)]
    }, numeric(6)))
    ref <- kovrin:::compute_stats(V, b$spec, lengths(samples))
    expect_identical(b$failed, 0L)
    expect_lt(max(abs(b$t - ref)), 1e-13)
  }
})

test_that("a resample far from the full-sample means keeps its digits", {
  # One cluster of gross outliers in x: the resamples without it hold x
  # within a tiny fraction of the full-sample spread, far from its mean,
  # where sums about the full-sample means would leave few digits.
  d <- cluster_data(seed = 4)
  d$w <- d$w + rnorm(nrow(d), sd = 0.5)
  d$x[d$g == "m"] <- 1e6 + rnorm(sum(d$g == "m"))
  R <- 60L
  b <- few_ok(stdreg_boot(y ~ x + w, d, R = R, seed = 6, cluster = ~ g,
                          progress = FALSE))
  samples <- redraw_clusters(cluster_rows(d$g), list(1:9), 6L, R)
  without <- !vapply(samples, function(r) any(d$g[r] == "m"), logical(1))
  expect_true(any(without) && !all(without))
  ref <- t(vapply(samples, function(r) {
    raw_reference(cbind(d$y, d$x, d$w)[r, ])
  }, numeric(8)))
  expect_equal(unname(b$t), ref, tolerance = 1e-9)
})
