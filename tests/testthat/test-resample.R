test_that("a chunk result that is not this call's and complete is an error", {
  d <- small_data()
  plan <- new_boot_plan(stdreg_input(d), R = 10, seed = 1)
  good <- boot_chunk(c(1L, 10L), plan)
  expect_identical(check_chunk(good, 1L, 10L, plan), good)
  foreign <- good
  foreign$token <- "kovrin:earlier"
  short <- good
  short$stats <- good$stats[1:9, ]
  cases <- list(
    list(NULL, "ended before returning chunk 1"),
    list(structure("boom", class = "try-error",
                   condition = simpleError("boom")), "failed on chunk 1: boom"),
    list(list(token = plan$token, chunk = 1L, error = "no memory"),
         "failed on chunk 1: no memory"),
    list(foreign, "chunk 1 came back without its replicates"),
    list(short, "chunk 1 came back without its replicates"),
    list(good, "chunk 2 came back", 2L))
  for (case in cases) {
    chunk <- if (length(case) > 2L) case[[3L]] else 1L
    expect_error(check_chunk(case[[1L]], chunk, 10L, plan), case[[2L]],
                 fixed = TRUE)
  }
  # What is sent with each chunk does not grow with R.
  bytes <- function(R) {
    length(serialize(shipped_plan(new_boot_plan(stdreg_input(d), R, 1L)),
                     NULL))
  }
  expect_lt(abs(bytes(1e7) - bytes(100)), 64)
})

test_that("the random state of the caller is left as it was", {
  d <- small_data()
  old <- RNGkind()
  on.exit(do.call(RNGkind, as.list(old)), add = TRUE)
  suppressWarnings(RNGkind("Wichmann-Hill", "Box-Muller", "Rounding"))
  set.seed(3)
  seed <- .Random.seed
  dq <- dqrng::dqrng_get_state()
  b <- stdreg_boot(d, R = 300, seed = 5, progress = FALSE)
  j <- stdreg_jack(d)
  s <- stdreg(d)
  expect_identical(.Random.seed, seed)
  expect_identical(RNGkind(), c("Wichmann-Hill", "Box-Muller", "Rounding"))
  expect_identical(dqrng::dqrng_get_state(), dq)
  # Without a seed, one draw of the caller's generator seeds the call.
  set.seed(9)
  b1 <- stdreg_boot(d, R = 300, progress = FALSE)
  set.seed(9)
  b2 <- stdreg_boot(d, R = 300, progress = FALSE)
  expect_identical(b1$t, b2$t)
  # The compiled routines' random-number scope creates no seed, and a
  # corrupt one neither fails nor changes.
  rm(".Random.seed", envir = globalenv())
  s <- stdreg(d)
  j <- stdreg_jack(d)
  b <- stdreg_boot(d, R = 30, seed = 1, progress = FALSE)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  assign(".Random.seed", c(1L, 2L), envir = globalenv())
  expect_identical(coef(stdreg(d)), coef(s))
  expect_identical(.Random.seed, c(1L, 2L))
  rm(".Random.seed", envir = globalenv())
})

test_that("a cluster is brought back in step after an interrupted call", {
  skip_on_cran()
  d <- small_data(30, 3)
  ref <- stdreg_boot(d, R = 600, seed = 2, progress = FALSE)
  cl <- parallel::makeCluster(2)
  on.exit(parallel::stopCluster(cl))
  # An interrupted call leaves results unread in the connections.
  stale <- function() {
    list(token = "kovrin:interrupted", chunk = 1L, stats = matrix(0, 250, 10))
  }
  for (node in cl) {
    for (i in 1:2) parallel:::sendCall(node, stale, list())
  }
  expect_identical(stdreg_boot(d, R = 600, seed = 2, cl = cl,
                               progress = FALSE)$t, ref$t)
  # With the bar, chunks go out in waves; the replicates do not change.
  expect_output(with_bar <- stdreg_boot(d, R = 600, seed = 2, cl = cl,
                                        progress = TRUE), "100%")
  expect_identical(with_bar$t, ref$t)
})

test_that("workers without kovrin are refused with a message", {
  skip_on_cran()
  cl <- parallel::makeCluster(1)
  on.exit(parallel::stopCluster(cl))
  # A worker whose library holds nothing; the function is sent without
  # this test's environment, which would load kovrin on the worker.
  forget <- function(dir) assign(".lib.loc", dir, envir = environment(.libPaths))
  environment(forget) <- globalenv()
  parallel::clusterCall(cl, forget, tempfile())
  expect_error(stdreg_boot(small_data(), R = 10, seed = 1, cl = cl,
                           progress = FALSE),
               "workers of `cl` cannot load kovrin")
})
