# The replicates of the row and strata bootstrap, computed the way the
# engine is documented to draw and process them: chunk i of chunk_size(n)
# resamples draws its row numbers from xoshiro256++ seeded with (seed, i),
# the strata in turn, and its covariance rows come from the compiled routine
# on those rows. Reorganising how a call draws its resamples must not move
# a single bit of them.
redraw_chunks <- function(n, R, seed, strata = NULL) {
  dq <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(dq))
  size <- kovrin:::chunk_size(n)
  sizes <- diff(unique(c(seq.int(0L, R, by = size), R)))
  lapply(seq_along(sizes), function(i) {
    s <- sizes[i]
    dqrng::dqRNGkind("Xoshiro256++")
    dqrng::dqset.seed(c(seed, i))
    if (is.null(strata)) {
      return(matrix(dqrng::dqsample.int(n, n * s, replace = TRUE), n))
    }
    do.call(rbind, lapply(split(seq_len(n), strata), function(rows) {
      nh <- length(rows)
      matrix(rows[dqrng::dqsample.int(nh, nh * s, replace = TRUE)], nh)
    }))
  })
}

by_hand <- function(b, idx_list) {
  n <- nrow(b$data)
  do.call(rbind, lapply(idx_list, function(idx) {
    V <- kovrin:::NBVechCov(b$data, idx)
    kovrin:::checked_stats(V, b$spec, n, kovrin:::distinct_rows(idx, n),
                           kovrin:::sample_profiles(b$data, idx))
  }))
}

test_that("row and strata resamples are those of the documented draws", {
  set.seed(31)
  n <- 60
  d <- data.frame(y = rnorm(n), a = rnorm(n), b = rnorm(n), c = rnorm(n),
                  s = rep(c("p", "q", "r"), c(25, 20, 15)))
  d$y <- d$y + d$a - 0.5 * d$c
  cases <- list(
    list(strata = NULL, importance = FALSE, blocks = NULL),
    list(strata = ~ s, importance = FALSE, blocks = NULL),
    list(strata = NULL, importance = TRUE, blocks = list(late = ~ c)),
    list(strata = ~ s, importance = TRUE, blocks = NULL),
    list(strata = ~ s, importance = FALSE, blocks = list(late = ~ b + c)))
  # 600 resamples are three chunks of 250 at this n, the last one short.
  R <- 600L
  expect_length(redraw_chunks(n, R, 1L), 3L)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    b <- stdreg_boot(y ~ a + b + c, d, R = R, seed = 40 + i,
                     strata = case$strata, importance = case$importance,
                     blocks = case$blocks, progress = FALSE)
    groups <- if (!is.null(case$strata)) d$s
    ref <- by_hand(b, redraw_chunks(n, R, 40L + i, groups))
    expect_identical(b$t, ref, info = paste("case", i))
  }
})
