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
    # Failures outside the chunk's code come without a condition: a forked
    # worker interrupted or unable to send, a socket worker unable to run
    # the call.
    list(structure("fatal error in wrapper code", class = "try-error"),
         paste("failed on chunk 1: the worker process failed outside the",
               "chunk's code")),
    list(structure("could not find function \"caught_chunk\"",
                   class = c("snow-try-error", "try-error")),
         "failed on chunk 1: the worker could not run the chunk (could not find"),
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
  # Without a seed, one draw of the caller's generator seeds the call, and
  # the caller's stream goes on from there.
  set.seed(9)
  b1 <- stdreg_boot(d, R = 300, progress = FALSE)
  after <- runif(1)
  set.seed(9)
  b2 <- stdreg_boot(d, R = 300, progress = FALSE)
  expect_identical(b1$t, b2$t)
  expect_identical(runif(1), after)
  expect_identical(RNGkind(), c("Wichmann-Hill", "Box-Muller", "Rounding"))
  expect_false(identical(stdreg_boot(d, R = 300, progress = FALSE)$t, b1$t))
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

test_that("a registered dqrng generator is left as it was", {
  d <- small_data()
  old <- RNGkind()
  on.exit({
    do.call(RNGkind, as.list(old))
    set.seed(NULL)
  }, add = TRUE)
  dqrng::register_methods()
  # Every entry point, run between set.seed() and the caller's next draws,
  # leaves those draws as they were: R's generator is dqrng's, and its
  # state is not in .Random.seed.
  calls <- list(
    stdreg = function() stdreg(d),
    stdreg_jack = function() stdreg_jack(d),
    stdreg_boot = function() stdreg_boot(d, R = 30, seed = 1, progress = FALSE),
    confint_bca = function() {
      confint(stdreg_boot(d, R = 30, seed = 1, progress = FALSE),
              type = "bca")
    })
  set.seed(4)
  ref <- stats::runif(3)
  for (nm in names(calls)) {
    set.seed(4)
    suppressWarnings(calls[[nm]]())
    expect_identical(stats::runif(3), ref, info = nm)
    expect_identical(RNGkind()[1:2], c("user-supplied", "user-supplied"),
                     info = nm)
  }
  # Without a seed, set.seed() reproduces the call, which takes one draw.
  set.seed(4)
  b1 <- stdreg_boot(d, R = 30, progress = FALSE)
  after <- stats::runif(1)
  set.seed(4)
  b2 <- stdreg_boot(d, R = 30, progress = FALSE)
  expect_identical(b1$t, b2$t)
  expect_identical(stats::runif(1), after)
})

test_that("a cluster that cannot be used says what is wrong with it", {
  skip_on_cran()
  d <- small_data()
  # Made first: the stopped cluster's connections are not reused for it.
  live <- socket_cluster(2)
  on.exit(parallel::stopCluster(live))
  stopped <- socket_cluster(1)
  parallel::stopCluster(stopped)
  cases <- list(
    list(structure(list(), class = "cluster"), "not an empty list"),
    list(structure(list(1, "a"), class = c("SOCKcluster", "cluster")),
         "a list of worker nodes, not a list of other objects"),
    list(stopped, "`cl` has been stopped .* make a new one with parallel::makeCluster\\(\\)"),
    list(live[c(1, 2, 1)], "nodes 1 and 3 of `cl` are the same worker"))
  for (case in cases) {
    expect_error(stdreg_boot(d, R = 10, seed = 1, cl = case[[1L]],
                             progress = FALSE), case[[2L]])
  }
  skip_if_not_installed("mirai")
  m <- mirai::make_cluster(1)
  mirai::stop_cluster(m)
  expect_error(stdreg_boot(d, R = 10, seed = 1, cl = m, progress = FALSE),
               "workers of `cl` cannot be reached .*mirai::make_cluster\\(\\)")
})

test_that("a mirai cluster whose daemons have all ended is refused", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("mirai")
  # The daemon killed here cannot remove its session's temporary
  # directory: it makes it in one of this test's.
  tmp <- tempfile("kovrin-daemon-")
  dir.create(tmp)
  old_tmp <- Sys.getenv("TMPDIR", unset = NA)
  Sys.setenv(TMPDIR = tmp)
  m <- mirai::make_cluster(1)
  if (is.na(old_tmp)) Sys.unsetenv("TMPDIR") else Sys.setenv(TMPDIR = old_tmp)
  on.exit(mirai::stop_cluster(m), add = TRUE)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  tools::pskill(unlist(parallel::clusterCall(m, Sys.getpid)), tools::SIGKILL)
  # Until mirai has seen the daemon go, a call would still be sent to it.
  gone <- FALSE
  for (i in 1:600) {
    gone <- mirai::status(.compute = attr(m, "id"))$connections == 0L
    if (gone) break
    Sys.sleep(0.1)
  }
  skip_if_not(gone, "mirai did not see the killed daemon go within 60 s")
  expect_error(stdreg_boot(small_data(), R = 10, seed = 1, cl = m,
                           progress = FALSE),
               paste0("^no daemon of `cl` is connected .*would wait for ",
                      "ever; stop it.*mirai::make_cluster\\(\\)"))
})

test_that("a mirai daemon that fails outside the chunks gives kovrin's error", {
  skip_on_cran()
  skip_if_not_installed("mirai")
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  m <- mirai::make_cluster(1)
  on.exit(mirai::stop_cluster(m), add = TRUE)
  # The daemon fails where no chunk catches it, as when it cannot run the
  # batch at all: parallel then says only that "one node produced an error".
  # (A daemon killed outright is waited for by mirai, which gives no error
  # to report.)
  arm <- function() {
    suppressMessages(trace("run_kept", where = asNamespace("kovrin"),
                           print = FALSE,
                           tracer = quote(stop("lost the batch"))))
    TRUE
  }
  environment(arm) <- globalenv()
  parallel::clusterCall(m, arm)
  expect_error(stdreg_boot(small_data(), R = 600, seed = 1, cl = m,
                           progress = FALSE),
               paste0("^a worker of `cl` failed outside the chunks' code ",
                      "during the call .*lost the batch.*killed.*",
                      "no result is returned; ",
                      "stop it.*mirai::make_cluster\\(\\)"))
})

test_that("a cluster is brought back in step after an interrupted call", {
  skip_on_cran()
  d <- small_data(30, 3)
  ref <- stdreg_boot(d, R = 600, seed = 2, progress = FALSE)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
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
  cl <- socket_cluster(1)
  on.exit(parallel::stopCluster(cl))
  # A worker whose library holds nothing; the function is sent without
  # this test's environment, which would load kovrin on the worker.
  forget <- function(dir) assign(".lib.loc", dir, envir = environment(.libPaths))
  environment(forget) <- globalenv()
  parallel::clusterCall(cl, forget, tempfile())
  d <- small_data()
  err <- tryCatch(stdreg_boot(d, R = 10, seed = 1, cl = cl, progress = FALSE),
                  error = conditionMessage)
  expect_match(err, "workers of `cl` cannot load kovrin")
  # The call that the message advises gives the worker this session's
  # library paths, and the next call works.
  advised <- regmatches(err, regexpr(
    "parallel::clusterCall\\(cl, .*\\.libPaths\\(\\)\\)", err))
  expect_length(advised, 1L)
  eval(parse(text = advised))
  expect_identical(stdreg_boot(d, R = 10, seed = 1, cl = cl,
                               progress = FALSE)$t,
                   stdreg_boot(d, R = 10, seed = 1, progress = FALSE)$t)
})

test_that("workers that load another build of kovrin are refused", {
  skip_on_cran()
  # A second build in a library of its own: the installed package with
  # another version, or the same version from another tarball (or, for an
  # installation from a source folder, installed at another time): the
  # stamps in the description and its parsed copy.
  lib <- tempfile("kovrin-lib-")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  file.copy(find.package("kovrin"), lib, recursive = TRUE)
  restamp <- function(fields) {
    meta_file <- file.path(lib, "kovrin", "Meta", "package.rds")
    meta <- readRDS(meta_file)
    desc_file <- file.path(lib, "kovrin", "DESCRIPTION")
    desc <- read.dcf(desc_file)
    for (f in names(fields)) {
      meta$DESCRIPTION[[f]] <- fields[[f]]
      desc[, f] <- fields[[f]]
    }
    saveRDS(meta, meta_file)
    write.dcf(desc, desc_file)
  }
  own <- utils::packageDescription("kovrin")
  stamp <- if (is.null(own$Packaged)) "Built" else "Packaged"
  later <- sub("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]+", "2001-02-03 04:05:06",
               own[[stamp]])
  expect_false(identical(later, own[[stamp]]))
  d <- small_data()
  # The second worker loads the other build, the first this session's.
  run_on_two <- function() {
    cl <- socket_cluster(2)
    on.exit(parallel::stopCluster(cl))
    # Sent without this test's environment, which would load kovrin there.
    use_lib <- function(p) .libPaths(p)
    environment(use_lib) <- globalenv()
    parallel::clusterCall(cl[2], use_lib, c(lib, .libPaths()))
    out <- tryCatch(stdreg_boot(d, R = 10, seed = 1, cl = cl,
                                progress = FALSE), error = conditionMessage)
    list(out = out, pids = unlist(parallel::clusterCall(cl, Sys.getpid)))
  }
  cases <- list(list(Version = "9.9.9", build = own[[stamp]]),
                list(Version = own$Version, build = later))
  what <- tolower(stamp)
  for (case in cases) {
    restamp(stats::setNames(list(case$Version, case$build),
                            c("Version", stamp)))
    got <- run_on_two()
    err <- got$out
    expect_match(err, sprintf(
      "^worker 2 of `cl` \\(process %d on [^)]+\\) runs kovrin %s \\(%s ",
      got$pids[2L], gsub(".", "\\.", case$Version, fixed = TRUE), what),
      info = case$Version)
    expect_match(err, paste0(case$build, ", in ", file.path(lib, "kovrin")),
                 fixed = TRUE)
    expect_match(err, sprintf("and this session kovrin %s (%s %s, in %s)",
                              own$Version, what, own[[stamp]],
                              find.package("kovrin")), fixed = TRUE)
  }
  # The same tarball installed at another time, as on another host, is the
  # same build.
  if (stamp == "Packaged") {
    restamp(list(Version = own$Version, Packaged = own$Packaged,
                 Built = sub("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]+",
                             "2001-02-03 04:05:06", own$Built)))
    expect_identical(run_on_two()$out$t,
                     stdreg_boot(d, R = 10, seed = 1, progress = FALSE)$t)
  }
})

test_that("an interrupt at any moment leaves the caller's state as it was", {
  skip_on_cran()
  skip_on_os("windows")
  # KOVRIN_TEST_INTERRUPTS=100 runs it longer, as a soak outside the suite.
  runs <- as.integer(Sys.getenv("KOVRIN_TEST_INTERRUPTS", "12"))
  p <- child_session(c(
    'suppressWarnings(RNGkind("Wichmann-Hill"))',
    "set.seed(2)",
    "state <- function() list(RNGkind(), get0('.Random.seed', globalenv()),",
    "  sink.number(), sink.number(type = 'message'), nrow(showConnections()),",
    "  dqrng::dqrng_get_state())",
    "ref <- state()",
    sprintf("for (i in 1:%d) {", runs),
    # 'go' is written inside the handler, so that the interrupt cannot come
    # before the handler is in place.
    "  tryCatch({ cat('go', i, '\\n'); flush(stdout())",
    "             stdreg_boot(d, R = 2e6, seed = 1, progress = FALSE)",
    "             Sys.sleep(30) }, interrupt = function(e) NULL)",
    "  same <- mapply(identical, state(), ref)",
    "  cat('state', i, paste(which(!same), collapse = ','), 'end\\n')",
    "  flush(stdout())",
    "}"))
  on.exit(child_end(p))
  set.seed(7)
  waits <- stats::runif(runs, 0.05, 0.6)
  changed <- character()
  for (i in seq_len(runs)) {
    wait_for_line(p, sprintf("^go %d ", i))
    Sys.sleep(waits[i])
    child_signal(p, tools::SIGINT)
    line <- wait_for_line(p, sprintf("^state %d ", i))
    changed <- c(changed, sub(sprintf("^state %d (.*)end$", i), "\\1", line))
  }
  expect_identical(trimws(changed), rep("", runs))
})

test_that("a worker lost mid-call costs its chunks a second run, not the result", {
  skip_on_cran()
  skip_on_os("windows")
  d <- small_data(30, 3)
  ref <- stdreg_boot(d, R = 1000, seed = 5, progress = FALSE)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  # The workers killed here cannot remove their temporary directories:
  # they make them in one of this test's.
  tmp <- tempfile("kovrin-lost-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  # parallel cannot stop a node that is gone; its connection is closed.
  stop_but_first <- function(cl) {
    if (length(cl) > 1L) parallel::stopCluster(cl[-1L])
    close(cl[[1L]]$con)
  }
  started <- function(make) {
    old <- Sys.getenv("TMPDIR", unset = NA)
    Sys.setenv(TMPDIR = tmp)
    on.exit(if (is.na(old)) Sys.unsetenv("TMPDIR") else
      Sys.setenv(TMPDIR = old))
    make()
  }
  # Whichever worker starts chunk 1 (of 4) kills itself there (kill_hook()):
  # a fork sends nothing, a socket node's connection closes with its two
  # batches (chunks 1 and 3), a mirai daemon's tasks (as many as mirai gave
  # it) get a connection reset.
  cases <- list(
    list(engine = "fork", ncpus = 2L,
         lost = "^forked worker 1 \\(process [0-9]+\\) was lost",
         again = "; 1 chunk of"),
    list(engine = "socket", make = function() socket_cluster(2),
         stop = stop_but_first,
         lost = "^worker 1 of `cl` \\(process [0-9]+ on .+\\) was lost",
         again = "; 2 chunks of",
         advice = "Before `cl` is used again, stop its other workers with parallel::stopCluster\\(cl\\[-1\\]\\)",
         refused = "^worker 1 of `cl` was lost during an earlier call; stop its other workers"),
    list(engine = "mirai", make = function() mirai::make_cluster(2),
         stop = function(cl) mirai::stop_cluster(cl),
         lost = "^a daemon of `cl` \\(its connection reset.*[0-9]+ left\\) was lost",
         again = "; [1-3] chunks? of"))
  for (case in cases) {
    if (case$engine == "mirai" && !requireNamespace("mirai", quietly = TRUE)) {
      next
    }
    cl <- if (!is.null(case$make)) started(case$make)
    options(kovrin.test_kill_chunk = 1L)
    warned <- character()
    res <- withCallingHandlers(
      stdreg_boot(d, R = 1000, seed = 5, ncpus = case$ncpus %||% 1L, cl = cl,
                  progress = FALSE),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    options(kovrin.test_kill_chunk = NULL)
    # What is left of the cluster is refused, with how to stop it.
    if (!is.null(case$refused)) {
      expect_match(warned, case$advice)
      expect_error(stdreg_boot(d, R = 1000, seed = 5, cl = cl,
                               progress = FALSE), case$refused)
    }
    if (!is.null(cl)) case$stop(cl)
    expect_identical(res$t, ref$t, info = case$engine)
    expect_length(warned, 1L)
    expect_match(warned, case$lost, info = case$engine)
    expect_match(warned, paste0(case$again, " resamples ran again in this ",
                                "process, with the same replicates"),
                 info = case$engine)
    expect_match(res$run_note, "chunks? ran again after .+ was lost",
                 info = case$engine)
  }
  # A cluster whose every worker is lost ends the call.
  one <- started(function() socket_cluster(1))
  on.exit(stop_but_first(one), add = TRUE, after = FALSE)
  options(kovrin.test_kill_chunk = 1L)
  on.exit(options(kovrin.test_kill_chunk = NULL), add = TRUE, after = FALSE)
  expect_error(stdreg_boot(d, R = 1000, seed = 5, cl = one, progress = FALSE),
               paste0("^every worker of `cl` was lost during the call .*no ",
                      "result is returned; stop it.*parallel::makeCluster"))
})

test_that("the tasks of a forked worker lost mid-call run again here", {
  skip_on_cran()
  skip_on_os("windows")
  # Tasks that seed themselves, as the analyses of imputations do; the
  # fork that takes tasks 1 and 3 of 4 dies at task 1.
  task <- function(i, k) {
    set.seed(i)
    c(i, k * stats::runif(1))
  }
  ref <- lapply(1:4, task, k = 2)
  op <- options(kovrin.test_kill_task = 1L)
  on.exit(options(op))
  expect_warning(
    got <- tasks_on_workers(1:4, task, k = 2, ncpus = 2L, what = "tasks"),
    "^a forked worker was lost during the call .*its 2 tasks ran again")
  expect_identical(got, ref)
})

test_that("a forked worker that is interrupted gives an error, not a short result", {
  skip_on_cran()
  skip_on_os("windows")
  # The worker of the call interrupts itself at the first chunk it takes:
  # parallel's wrapper then sends an error without a condition. This
  # process waits for the worker to have taken its chunk before it runs
  # any, so that it cannot take them all first.
  cases <- list(
    list("SIGINT", paste0("a worker failed on chunk 1: the worker process ",
                          "failed outside the chunk's code")))
  for (case in cases) {
    out <- child_output(c(
      "big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))",
      "main <- Sys.getpid()",
      "taken <- tempfile()",
      "trace('boot_chunk', where = asNamespace('kovrin'), print = FALSE,",
      "  tracer = quote(if (Sys.getpid() != main) {",
      "    file.create(taken)",
      sprintf("    tools::pskill(Sys.getpid(), tools::%s)", case[[1L]]),
      "    Sys.sleep(60) } else while (!file.exists(taken)) Sys.sleep(0.01)))",
      "res <- tryCatch(stdreg_boot(big, R = 400, seed = 1, ncpus = 2,",
      "                            progress = FALSE),",
      "                error = function(e) conditionMessage(e))",
      "cat('result', if (is.character(res)) res else nrow(res$t), '\\n')"))
    expect_match(grep("^result ", out, value = TRUE), case[[2L]],
                 info = case[[1L]])
  }
})

test_that("a chunk is claimed once, by whichever process comes first", {
  skip_on_os("windows")
  claims <- chunk_claims()
  on.exit(claims$remove())
  won <- parallel::mclapply(1:4, function(w) {
    vapply(1:50, claims$claim, logical(1))
  }, mc.cores = 2L)
  expect_identical(Reduce(`+`, won), rep(1L, 50L))
  expect_false(claims$claim(7L))
  expect_true(claims$claim(51L))
  # Without a directory for the claims, each process keeps to its batch.
  expect_null(chunk_claims(file.path(tempfile(), "missing")))
  input <- stdreg_input(small_data())
  plan <- new_boot_plan(input, stats_spec(input), R = 40, seed = 2)
  unclaimed <- fork_apply
  environment(unclaimed) <- list2env(list(chunk_claims = function() NULL),
                                     parent = asNamespace("kovrin"))
  batches <- list(rbind(1:2, 10L), rbind(3:4, 10L))
  got <- unclaimed(batches, plan)
  expect_identical(lapply(unlist(got, recursive = FALSE), `[[`, "stats"),
                   lapply(1:4, function(i) boot_chunk(c(i, 10L), plan)$stats))
})

test_that("claims that the system refuses leave each forked worker its own batch", {
  skip_on_cran()
  skip_on_os("windows")
  old <- options(kovrin.serial_below = 0)
  on.exit(options(old))
  big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))
  ref <- stdreg_boot(big, R = 400, seed = 4, progress = FALSE)$t
  # The directory of the claims goes as soon as it is made: every claim
  # then fails with the system's error (as on a file system out of space or
  # inodes), not because another process came first.
  suppressMessages(trace("chunk_claims", where = asNamespace("kovrin"),
                         print = FALSE,
                         exit = quote(unlink(dir, recursive = TRUE))))
  on.exit(suppressMessages(untrace("chunk_claims",
                                   where = asNamespace("kovrin"))),
          add = TRUE, after = FALSE)
  for (ncpus in c(2L, 3L)) {
    par <- stdreg_boot(big, R = 400, seed = 4, ncpus = ncpus,
                       progress = FALSE)
    expect_identical(par$t, ref, info = ncpus)
  }
  # A process that cannot claim runs the chunks of its own batch and takes
  # over none of the others'.
  claims <- chunk_claims()
  unlink(environment(claims$claim)$dir, recursive = TRUE)
  expect_true(claims$claim(3L, own = TRUE))
  expect_false(claims$claim(4L, own = FALSE))
})

test_that("a forked worker held up leaves its chunks to the others", {
  skip_on_cran()
  skip_on_os("windows")
  old <- options(kovrin.serial_below = 0)
  on.exit(options(old))
  big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))
  ran <- tempfile()
  dir.create(ran)
  on.exit(unlink(ran, recursive = TRUE), add = TRUE)
  ref <- stdreg_boot(big, R = 400, seed = 4, progress = FALSE)$t
  main <- Sys.getpid()
  # The worker takes its first chunk and waits there until this process has
  # run chunk 2, which it can only have taken from the worker's batch; this
  # process starts only once the worker holds its chunk. 16 chunks of 25
  # resamples, 1 to 8 the worker's, 9 to 16 this process's.
  taken <- file.path(ran, "taken")
  tracer <- bquote({
    file.create(file.path(.(ran), paste(job[[1L]], Sys.getpid())))
    here <- Sys.getpid() == .(main)
    if (!here && job[[1L]] == 1L) file.create(.(taken))
    awaited <- if (here) .(taken) else if (job[[1L]] == 1L) {
      file.path(.(ran), paste(2L, .(main)))
    }
    # Not for ever, were the other side never to come.
    until <- Sys.time() + 60
    while (!is.null(awaited) && !file.exists(awaited) &&
           Sys.time() < until) Sys.sleep(0.01)
  })
  suppressMessages(trace("boot_chunk", where = asNamespace("kovrin"),
                         print = FALSE, tracer = tracer))
  on.exit(suppressMessages(untrace("boot_chunk",
                                   where = asNamespace("kovrin"))),
          add = TRUE, after = FALSE)
  par <- stdreg_boot(big, R = 400, seed = 4, ncpus = 2, progress = FALSE)
  runs <- do.call(rbind, strsplit(setdiff(list.files(ran), "taken"), " "))
  by_main <- sort(as.integer(runs[runs[, 2L] == main, 1L]))
  expect_identical(by_main, 2:16)
  expect_identical(sort(as.integer(runs[, 1L])), 1:16)
  expect_identical(par$t, ref)
})

test_that("a cluster interrupted in a call is right or refused at the next", {
  skip_on_cran()
  skip_on_os("windows")
  # The worker that reaches chunk 3 of a call with seed 99 interrupts the
  # session that drives the cluster, while chunks and results are in flight
  # (the data, 480 kB, go to every worker at the start of each call); the
  # next call on the cluster must give the replicates of a fresh cluster or
  # refuse at once, and never hang.
  session <- function(make, stop, rounds) {
    c("big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))",
      # parallel picks its port from the clock and the seed set above, so
      # that two sessions started together would ask for the same one: each
      # takes the first port free from one of its own.
      "free_port <- function() {",
      "  for (p in 11000L + (Sys.getpid() + 0:999) %% 1000L) {",
      "    s <- tryCatch(serverSocket(p), error = function(e) NULL)",
      "    if (!is.null(s)) { close(s); return(p) }",
      "  }",
      "  stop('no free port') }",
      "ref <- stdreg_boot(big, R = 1000, seed = 3, progress = FALSE)$t",
      "arm <- function(cl) parallel::clusterCall(cl, function(main, lib) {",
      "  .libPaths(lib)",
      "  loadNamespace('kovrin')",
      "  trace('boot_chunk', where = asNamespace('kovrin'), print = FALSE,",
      "    tracer = bquote(if (plan$seed == 99L && job[[1L]] == 3L)",
      "      tools::pskill(.(main), tools::SIGINT)))",
      "  TRUE }, Sys.getpid(), .libPaths())",
      sprintf("cl <- %s", make),
      "invisible(arm(cl))",
      sprintf("for (i in 1:%d) {", rounds),
      "  where <- tryCatch({",
      "    stdreg_boot(big, R = 1000, seed = 99, cl = cl, progress = FALSE)",
      "    Sys.sleep(10); 'after' }, interrupt = function(e) 'during')",
      "  res <- tryCatch(stdreg_boot(big, R = 1000, seed = 3, cl = cl,",
      "                              progress = FALSE),",
      "                  error = function(e) conditionMessage(e))",
      "  what <- if (is.character(res)) paste('refused', res) else",
      "    if (identical(res$t, ref)) 'right' else 'wrong'",
      "  cat('round', i, where, what, '\\n'); flush(stdout())",
      "  if (is.character(res)) {",
      if (!is.null(stop)) sprintf("    %s", stop),
      sprintf("    cl <- %s", make),
      "    invisible(arm(cl))",
      "  }",
      "}",
      stop)
  }
  refused <- function(how) {
    paste0("refused an earlier call on `cl` was interrupted.*",
           how, "\\(cl\\), and make a new one with [a-z]+::[a-zA-Z_]+\\(\\)\\.")
  }
  out <- child_output(session("parallel::makeCluster(2, port = free_port())",
                             "parallel::stopCluster(cl)", 4L))
  rounds <- grep("^round ", out, value = TRUE)
  expect_length(rounds, 4L)
  # An interrupt that lands while waiting for a worker leaves the cluster
  # as it can be brought back in step; one that cuts a message makes the
  # next call refuse it.
  expect_match(rounds, paste0("^round [0-9] during (right|",
                              refused("parallel::stopCluster"), ") $"))
  skip_if_not_installed("mirai")
  # mirai::stop_cluster() can wait for ever on a cluster whose call was
  # interrupted (in nanonext's closing of the socket): the refused clusters
  # are left to end with the child, which is ended once it has answered.
  out <- child_output(session("mirai::make_cluster(2)", NULL, 2L),
                      enough = list("^round ", 2L))
  rounds <- grep("^round ", out, value = TRUE)
  expect_length(rounds, 2L)
  expect_match(rounds, paste0("^round [0-9] during (right|",
                              refused("mirai::stop_cluster"), ") $"))
})

test_that("replicates that cannot be held are refused before any draw", {
  expect_error(check_replicates_fit(4e6, 10, avail = 1e8),
               "0.3 GB of replicates, R = 4000000 resamples x 10 statistics, .*more than the 0.1 GB")
  expect_null(check_replicates_fit(4e6, 10, avail = 1e9))
  expect_null(check_replicates_fit(4e6, 10, avail = NA))
  # Memory free for use and free swap, in bytes; a probe that is missing,
  # fails or says nothing leaves the memory unknown, and a large job then
  # runs with a note instead of a refusal.
  probes <- list(
    list(function() list(avail = 3e6, swap = 24e3), 3.024e6),
    list(function() list(avail = 3e6, swap = NA), 3e6),
    list(function() list(avail = NaN, swap = 24e3), NA_real_),
    list(function() NULL, NA_real_),
    list(function() stop("no such system call"), NA_real_))
  for (probe in probes) {
    expect_identical(available_memory(probe[[1L]]), probe[[2L]])
  }
  expect_match(memory_note(4e6, 10, avail = NA), "^Memory not checked .*ps")
  expect_null(memory_note(4e6, 10, avail = 1e9))
  expect_null(memory_note(1e4, 10, avail = NA))
  skip_if_not_installed("ps")
  # Against the system's own count of its memory.
  total <- ps::ps_system_memory()$total + ps::ps_system_swap()$total
  expect_true(available_memory() > 0 && available_memory() <= total)
})

test_that("a temporary cluster is given a port that is free now", {
  skip_if_not_installed("parallelly")
  port <- open_port()
  expect_true(port >= 1024L && port <= 65535L)
  # A port taken is not offered.
  taken <- serverSocket(port)
  on.exit(close(taken))
  expect_false(identical(open_port(), port))
})

test_that("a wave keeps every worker busy and its results in flight within 256 MB", {
  # What the waves are for; that they do not change the replicates is
  # tested with the progress bar, which makes them smaller
  # (test-stdreg_boot.R).
  cases <- list(
    # workers, chunks, chunk size, statistics, bar
    list(4L, 20L, 100L, 46L, FALSE),
    list(4L, 20L, 100L, 46L, TRUE),
    list(4L, 2000L, 100L, 46L, FALSE),
    list(4L, 2000L, 100L, 46L, TRUE),
    list(4L, 200L, 100L, 46L, TRUE),
    list(2L, 1000L, 256L, 512L, FALSE),
    list(3L, 50L, 250L, 1e5L, FALSE))
  for (cs in cases) {
    w <- wave_size(cs[[1]], rep(cs[[3]], cs[[2]]), cs[[4]], cs[[5]])
    info <- paste(unlist(cs), collapse = " ")
    expect_gte(w, min(cs[[2]], cs[[1]]), label = info)
    expect_lte(w, cs[[2]], label = info)
    in_flight <- w * cs[[3]] * cs[[4]] * 8
    expect_true(in_flight <= 2^28 || w == cs[[1]], info = info)
    # Without the bar nothing holds the wave below what memory allows.
    if (!cs[[5]] && w < cs[[2]]) {
      expect_gt((w + 1) * cs[[3]] * cs[[4]] * 8, 2^28, label = info)
    }
  }
})

test_that("batches are runs of consecutive chunks that cover the wave", {
  sizes <- c(rep(50L, 9L), 20L)
  cases <- list(
    # chunks of the wave, pieces: chunks per batch
    list(1:10, 4L, c(2L, 3L, 2L, 3L)),
    list(1:10, 1L, 10L),
    list(1:10, 0L, rep(1L, 10L)),
    list(1:10, 25L, rep(1L, 10L)),
    list(3:9, 2L, c(3L, 4L)))
  for (cs in cases) {
    b <- chunk_batches(cs[[1]], sizes, cs[[2]])
    info <- paste(range(cs[[1]]), cs[[2]], collapse = " ")
    expect_identical(vapply(b, ncol, integer(1)), cs[[3]], info = info)
    chunks <- unlist(lapply(b, function(m) m[1L, ]))
    expect_identical(as.integer(chunks), as.integer(cs[[1]]), info = info)
    expect_identical(unlist(lapply(b, function(m) m[2L, ])), sizes[chunks],
                     info = info)
  }
  # A worker that failed as a whole stands for every chunk of its batch.
  batch <- rbind(4:6, 50L)
  expect_identical(unbatch(NULL, batch), list(NULL, NULL, NULL))
  good <- list(list(chunk = 4L), list(chunk = 5L), list(chunk = 6L))
  expect_identical(unbatch(good, batch), good)
  expect_identical(unbatch(good[1:2], batch), rep(list(good[1:2]), 3L))
})

test_that("a job too short to repay the workers runs here, with the same replicates", {
  # Whether workers repay: the estimate of one core's seconds against the
  # threshold, which an option sets.
  expect_true(workers_repay(0.5, below = 0.3))
  expect_false(workers_repay(0.1, below = 0.3))
  expect_true(workers_repay(0, below = 0))
  op <- options(kovrin.serial_below = "soon")
  expect_error(workers_repay(1), "kovrin.serial_below must be a single number")
  options(op)
  # The estimate grows with the rows, the predictors and R.
  plan_of <- function(n, k, R) {
    d <- as.data.frame(matrix(stats::rnorm(n * (k + 1)), n))
    input <- stdreg_input(d)
    new_boot_plan(input, stats_spec(input), R, 1L)
  }
  base <- serial_seconds(plan_of(100, 2, 1000))
  expect_gt(serial_seconds(plan_of(1e4, 2, 1000)), 5 * base)
  expect_gt(serial_seconds(plan_of(100, 8, 1000)), base)
  expect_equal(serial_seconds(plan_of(100, 2, 3000)), 3 * base)
  # The first job of the benchmark, 3.6 s on one core there, is estimated
  # within a factor of three.
  est <- serial_seconds(plan_of(1e4, 16, 1e4))
  expect_gt(est, 1.2)
  expect_lt(est, 10.8)

  d <- small_data(30, 3)
  ref <- stdreg_boot(d, R = 600, seed = 4, progress = FALSE)
  expect_null(ref$run_note)
  short <- stdreg_boot(d, R = 600, seed = 4, ncpus = 4, progress = FALSE)
  expect_identical(short$t, ref$t)
  expect_output(print(short), "Run serially: too short to repay 4 workers.",
                fixed = TRUE)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  forked <- stdreg_boot(d, R = 600, seed = 4, ncpus = 4, progress = FALSE)
  expect_identical(forked$t, ref$t)
  expect_null(forked$run_note)
  expect_false(any(grepl("Run serially", capture.output(print(forked)))))
})

test_that("a node gets the data once per call, and the chunks in a few batches", {
  skip_on_cran()
  d <- small_data(30, 3)
  # n = 30 gives chunks of 250: 40 chunks.
  ref <- stdreg_boot(d, R = 1e4, seed = 6, progress = FALSE)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  cl <- socket_cluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  holds <- function() {
    unlist(parallel::clusterCall(cl, function() {
      length(get("engine_state", asNamespace("kovrin"))$kept)
    }))
  }
  # What an interrupted call left on a node goes with the next call.
  parallel::clusterCall(cl, function() {
    get("keep_plan", asNamespace("kovrin"))(list(token = "kovrin:earlier"))
  })
  expect_identical(holds(), c(1L, 1L))
  sent <- new.env()
  sent$calls <- list()
  suppressMessages(trace(
    "send_call", where = asNamespace("kovrin"), print = FALSE,
    tracer = bquote(assign("calls", c(get("calls", .(sent)), list(list(
      node = i, bytes = length(serialize(args, NULL))))), .(sent)))))
  on.exit(suppressMessages(untrace("send_call",
                                   where = asNamespace("kovrin"))),
          add = TRUE)
  b <- stdreg_boot(d, R = 1e4, seed = 6, cl = cl, progress = FALSE)
  expect_identical(b$t, ref$t)
  node <- vapply(sent$calls, `[[`, integer(1), "node")
  bytes <- vapply(sent$calls, `[[`, numeric(1), "bytes")
  # To each node: the marker, the plan, and the removal of the plan; and
  # the batches, four per node, which go to whichever node is free.
  expect_identical(length(node), 2L * 3L + 8L)
  expect_true(all(table(node) >= 3L + 2L))
  input <- stdreg_input(d)
  plan <- new_boot_plan(input, stats_spec(input), 1e4, 6L)
  data_bytes <- length(serialize(shipped_plan(plan), NULL))
  expect_lt(max(tapply(bytes, node, sum)), data_bytes + 40 * 1024)
  expect_identical(holds(), c(0L, 0L))
})

test_that("a mirai cluster gets the data once per call, kept until its end", {
  skip_on_cran()
  skip_if_not_installed("mirai")
  d <- small_data(2000, 3)
  # n = 2000 gives chunks of 250: 12 chunks, 64 kB of data.
  ref <- stdreg_boot(d, R = 3000, seed = 8, progress = FALSE)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  m <- mirai::make_cluster(2)
  on.exit(mirai::stop_cluster(m), add = TRUE)
  # What parallel sends to each node, as serialized.
  sent <- new.env()
  sent$calls <- list()
  suppressMessages(trace(
    "sendCall", where = asNamespace("parallel"), print = FALSE,
    tracer = bquote(assign("calls", c(get("calls", .(sent)), list(list(
      node = con, bytes = length(serialize(list(fun, args), NULL))))),
      .(sent)))))
  on.exit(suppressMessages(untrace("sendCall",
                                   where = asNamespace("parallel"))),
          add = TRUE)
  # Each batch reads the plan that the node was sent once.
  expect_identical(stdreg_boot(d, R = 3000, seed = 8, cl = m,
                               progress = FALSE)$t, ref$t)
  calls <- sent$calls
  input <- stdreg_input(d)
  plan <- new_boot_plan(input, stats_spec(input), 3000, 8L)
  data_bytes <- length(serialize(shipped_plan(plan), NULL))
  for (i in seq_along(m)) {
    mine <- Filter(function(x) identical(x$node, m[[i]]), calls)
    bytes <- sum(vapply(mine, `[[`, numeric(1), "bytes"))
    expect_gt(bytes, data_bytes)
    expect_lt(bytes, 1.1 * data_bytes + 12 * 1024)
  }
  held <- unlist(parallel::clusterCall(m, function() {
    length(get("engine_state", asNamespace("kovrin"))$kept)
  }))
  expect_identical(held, c(0L, 0L))
})

test_that("an interrupted call leaves no forked worker behind", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  # Linux lists the children of a process in /proc; the interrupt lands
  # while this process runs its own batch or waits for the workers'.
  p <- child_session(c(
    "big <- data.frame(y = rnorm(2e4), a = rnorm(2e4), b = rnorm(2e4))",
    "kids <- sprintf('/proc/%d/task/%d/children', Sys.getpid(), Sys.getpid())",
    "for (i in 1:3) {",
    "  tryCatch({ cat('go', i, '\\n'); flush(stdout())",
    "             stdreg_boot(big, R = 2e4, seed = 1, ncpus = 3,",
    "                         progress = FALSE)",
    "             Sys.sleep(30) }, interrupt = function(e) NULL)",
    "  left <- scan(kids, quiet = TRUE)",
    "  cat('left', i, length(left), 'end\\n'); flush(stdout())",
    "}"))
  on.exit(child_end(p))
  set.seed(5)
  waits <- stats::runif(3, 0.2, 1.2)
  left <- character()
  for (i in 1:3) {
    wait_for_line(p, sprintf("^go %d ", i))
    Sys.sleep(waits[i])
    child_signal(p, tools::SIGINT)
    line <- wait_for_line(p, sprintf("^left %d ", i))
    left <- c(left, sub(sprintf("^left %d (.*) end$", i), "\\1", line))
  }
  expect_identical(left, rep("0", 3L))
  # What the child was told is kovrin's, not parallel's "did not deliver
  # results" (the interrupt lands while the workers run in at least one of
  # the three calls).
  err <- child_error(p)
  expect_no_match(err, "did not deliver")
  expect_match(err, paste0("kovrin: the call ended before its [0-9]+ forked ",
                           "workers? returned; they were stopped"))
})

test_that("where forking is not possible, a temporary socket cluster gives the same replicates and is stopped", {
  skip_on_cran()
  d <- small_data()
  input <- stdreg_input(d)
  plan <- new_boot_plan(input, stats_spec(input), R = 40, seed = 5)
  plan$sizes <- c(10L, 10L, 10L, 10L)
  batches <- chunk_batches(1:4, plan$sizes, 2L)
  here <- start_backend(1L, NULL, plan)
  ref <- unlist(run_wave(here, chunk_batches(1:4, plan$sizes, 0L)),
                recursive = FALSE)
  map <- start_backend(2L, NULL, plan, fork = FALSE)
  expect_identical(map$workers, 2L)
  tmp <- map$cl
  res <- unlist(run_wave(map, batches), recursive = FALSE)
  stop_backend(map, TRUE)
  stats <- function(r) lapply(r, `[[`, "stats")
  expect_identical(stats(res), stats(ref))
  # Stopped: its connections are closed.
  expect_error(parallel::clusterCall(tmp, Sys.getpid))
})

test_that("a child session that is killed leaves no temporary folder behind", {
  skip_on_cran()
  skip_on_os("windows")
  p <- child_session(c("cat('tmp', tempdir(), '\\n'); flush(stdout())",
                       "Sys.sleep(60)"))
  on.exit(child_end(p))
  tmp <- sub("^tmp (.*) $", "\\1", wait_for_line(p, "^tmp "))
  expect_true(dir.exists(tmp))
  child_end(p)
  expect_false(dir.exists(tmp))
})
