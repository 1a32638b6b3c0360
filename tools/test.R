# Runs the test suite against the installed package and ends with a line
# "N passed, M failed" counting expectations; exits non-zero on a failure.
suppressPackageStartupMessages(library(testthat))
testthat::set_max_fails(Inf)
# Run the tests that CRAN skips (worker processes, clusters).
Sys.setenv(NOT_CRAN = "true")
res <- testthat::test_dir("tests/testthat", package = "kovrin",
                          load_package = "installed", stop_on_failure = FALSE,
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE))
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
