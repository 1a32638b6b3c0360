test_that("a chunk result that is not this call's and complete is an error", {
  d <- small_data()
  input <- stdreg_input(d)
  plan <- new_boot_plan(input, stats_spec(input), R = 10, seed = 1)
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
    plan <- new_boot_plan(input, stats_spec(input), R, 1L)
    length(serialize(shipped_plan(plan), NULL))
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

# A child R session that runs `body` and talks to the test over its output.
child_session <- function(body) {
  script <- paste(c("suppressPackageStartupMessages(library(kovrin))",
                    "set.seed(1)",
                    "d <- data.frame(y = rnorm(30), a = rnorm(30), b = rnorm(30))",
                    body), collapse = "\n")
  processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", script),
                        stdout = "|", stderr = "|")
}

# Reads the child's output until a line matches `pattern`; lines that came
# after it are kept for the next call.
wait_for_line <- function(p, pattern, env) {
  repeat {
    hit <- grep(pattern, env$buf)
    if (length(hit)) {
      line <- env$buf[hit[1L]]
      env$buf <- env$buf[-seq_len(hit[1L])]
      return(line)
    }
    alive <- p$is_alive()
    p$poll_io(2000)
    more <- p$read_output_lines()
    env$buf <- c(env$buf, more)
    if (!alive && length(more) == 0L) {
      stop("the child session ended: ", p$read_all_error())
    }
  }
}

test_that("an interrupt at any moment leaves the caller's state as it was", {
  skip_on_cran()
  skip_if_not_installed("processx")
  runs <- 12L
  p <- child_session(c(
    'suppressWarnings(RNGkind("Wichmann-Hill"))',
    "set.seed(2)",
    "state <- function() list(RNGkind(), get0('.Random.seed', globalenv()),",
    "  sink.number(), sink.number(type = 'message'), nrow(showConnections()),",
    "  dqrng::dqrng_get_state())",
    "ref <- state()",
    sprintf("for (i in 1:%d) {", runs),
    "  cat('go', i, '\\n'); flush(stdout())",
    "  tryCatch({ stdreg_boot(d, R = 2e6, seed = 1, progress = FALSE)",
    "             Sys.sleep(30) }, interrupt = function(e) NULL)",
    "  same <- mapply(identical, state(), ref)",
    "  cat('state', i, paste(which(!same), collapse = ','), 'end\\n')",
    "  flush(stdout())",
    "}"))
  on.exit(p$kill())
  env <- new.env()
  env$buf <- character()
  set.seed(7)
  waits <- stats::runif(runs, 0.05, 0.6)
  changed <- character()
  for (i in seq_len(runs)) {
    wait_for_line(p, sprintf("^go %d ", i), env)
    Sys.sleep(waits[i])
    p$interrupt()
    line <- wait_for_line(p, sprintf("^state %d ", i), env)
    changed <- c(changed, sub(sprintf("^state %d (.*)end$", i), "\\1", line))
  }
  expect_identical(trimws(changed), rep("", runs))
})

test_that("a forked worker that dies gives an error, not a short result", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("processx")
  p <- child_session(c(
    "big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))",
    "cat('ready\\n'); flush(stdout())",
    "res <- tryCatch(stdreg_boot(big, R = 4000, seed = 1, ncpus = 2,",
    "                            progress = FALSE),",
    "                error = function(e) conditionMessage(e))",
    "cat('result', if (is.character(res)) res else nrow(res$t), '\\n')"))
  on.exit(p$kill())
  env <- new.env()
  env$buf <- character()
  wait_for_line(p, "^ready", env)
  # Kill the forked workers as they come, until the call returns: whatever
  # moment a kill lands, the result is complete or an error.
  children <- function(pid) {
    suppressWarnings(system2("pgrep", c("-P", pid), stdout = TRUE))
  }
  descendants <- function() {
    kids <- children(p$get_pid())
    c(kids, unlist(lapply(kids, children)))
  }
  # Rscript may run R as a child of its own: that one is not a worker.
  before <- descendants()
  killed <- 0L
  while (p$is_alive() && !any(grepl("^result", env$buf))) {
    workers <- setdiff(descendants(), before)
    if (length(workers)) {
      system2("kill", c("-9", workers[1L]))
      killed <- killed + 1L
    }
    Sys.sleep(0.02)
    env$buf <- c(env$buf, p$read_output_lines())
  }
  expect_gt(killed, 0L)
  result <- wait_for_line(p, "^result ", env)
  expect_match(result, "ended before returning chunk|^result 4000 $")
})

test_that("replicates that cannot be held are refused before any draw", {
  expect_error(check_replicates_fit(4e6, 10, avail = 1e8),
               "0.3 GB of replicates, R = 4000000 resamples x 10 statistics, .*more than the 0.1 GB")
  expect_null(check_replicates_fit(4e6, 10, avail = 1e9))
  expect_null(check_replicates_fit(4e6, 10, avail = NA))
  # Memory free for use and free swap, from the kernel's kB, in bytes.
  meminfo <- c("MemTotal: 8000 kB", "MemAvailable:    3000 kB", "SwapFree: 24 kB")
  read_from <- function(lines, present = TRUE) {
    f <- available_memory
    environment(f) <- list2env(list(file.exists = function(...) present,
                                    readLines = function(...) lines),
                               parent = environment(available_memory))
    f()
  }
  expect_identical(read_from(meminfo), 3024 * 1024)
  expect_identical(read_from(meminfo[-2L]), NA_real_)
  expect_identical(read_from(meminfo, present = FALSE), NA_real_)
})

test_that("forked workers get waves as large as the results in flight allow", {
  cases <- list(
    # workers, chunks, chunk size, statistics, bar: chunks per wave
    list(0L, 40L, 250L, 22L, FALSE, 8L),
    list(4L, 20L, 100L, 46L, FALSE, 20L),
    list(4L, 20L, 100L, 46L, TRUE, 20L),
    list(4L, 2000L, 100L, 46L, FALSE, 2000L),
    list(4L, 2000L, 100L, 46L, TRUE, 200L),
    list(4L, 200L, 100L, 46L, TRUE, 32L),
    # 1 MiB of results per chunk: 256 of them in flight at most.
    list(2L, 1000L, 256L, 512L, FALSE, 256L)
  )
  for (cs in cases) {
    expect_identical(
      wave_size(cs[[1]], rep(cs[[3]], cs[[2]]), cs[[4]], cs[[5]]), cs[[6]],
      info = paste(unlist(cs[1:5]), collapse = " "))
  }
})
