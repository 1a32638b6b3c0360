test_that("a future plan runs the chunks on its workers with the serial replicates", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  d <- small_data(30, 3)
  ref <- stdreg_boot(d, R = 1000, seed = 7, progress = FALSE)
  expect_null(ref$run_note)
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  # The worker killed here cannot remove its temporary directory: it makes
  # it in one of this test's.
  tmp <- tempfile("kovrin-future-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  old_tmp <- Sys.getenv("TMPDIR", unset = NA)
  Sys.setenv(TMPDIR = tmp)
  on.exit(if (is.na(old_tmp)) Sys.unsetenv("TMPDIR") else
    Sys.setenv(TMPDIR = old_tmp), add = TRUE, after = FALSE)
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE, after = FALSE)
  cases <- list(
    list(plan = future::multicore, kind = "multicore", kill = NULL),
    list(plan = future::multisession, kind = "multisession", kill = NULL),
    # Its worker that starts chunk 1 is killed; future starts another.
    list(plan = future::multisession, kind = "multisession", kill = 1L))
  for (case in cases) {
    # A plan set again starts its workers again.
    if (!inherits(future::plan("next"), case$kind)) {
      future::plan(case$plan, workers = 2L)
    }
    options(kovrin.test_kill_chunk = case$kill)
    warned <- character()
    res <- withCallingHandlers(
      stdreg_boot(d, R = 1000, seed = 7, progress = FALSE),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    options(kovrin.test_kill_chunk = NULL)
    expect_identical(res$t, ref$t, info = case$kind)
    where <- sprintf("^Run on the future plan %s \\(2 workers\\)", case$kind)
    expect_match(res$run_note, where, info = case$kind)
    if (is.null(case$kill)) {
      expect_length(warned, 0L)
      expect_output(print(res), "Run on the future plan", fixed = TRUE)
    } else {
      expect_length(warned, 1L)
      expect_match(warned, paste0(
        "^a worker of the future plan multisession \\(process [0-9]+\\) ",
        "was lost .*; [1-3] chunks? of resamples ran again in this process"))
    }
  }
  # Workers asked for by `ncpus` are used instead of the plan's, and a
  # sequential plan leaves the chunks in this process.
  forked <- stdreg_boot(d, R = 1000, seed = 7, ncpus = 2L, progress = FALSE)
  expect_null(forked$run_note)
  expect_identical(forked$t, ref$t)
  future::plan(future::sequential)
  expect_null(stdreg_boot(d, R = 1000, seed = 7, progress = FALSE)$run_note)
})
