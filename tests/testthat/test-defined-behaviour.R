# Cases whose value is mostly in running them under valgrind or a sanitizer
# build (tools/valgrind.sh, tools/sanitize.sh): the matrices are wider than
# 16 elements so that Armadillo keeps them on the heap, where a buffer that
# is lost or overrun on the way out of an error is seen.

test_that("a refused row number leaves no buffer behind, whatever the resample size", {
  X <- matrix(sin(1:600), 30, 20)
  cases <- list(
    list(I = matrix(0, 1, 1), what = "row 0 in a one-row resample"),
    list(I = matrix(31, 1, 2), what = "row n + 1 in one-row resamples"),
    list(I = matrix(c(1:19, 0), 20, 1), what = "row 0 in a 20-row resample"),
    list(I = cbind(matrix(1:30, 30, 1), c(1:29, 31)), what = "row n + 1 in the second resample")
  )
  for (case in cases) {
    for (i in 1:3) {
      err <- tryCatch(native("NBVechCov", X, case$I), error = function(e) e)
      expect_s3_class(err, "std::out_of_range")
      expect_identical(conditionMessage(err), "Mat::elem(): index out of bounds",
                       info = case$what)
    }
  }
  # The data are untouched and the next call is unaffected.
  expect_identical(X, matrix(sin(1:600), 30, 20))
  ok <- native("NBVechCov", X, matrix(c(1:30, 30:1), 30, 2))
  expect_equal(ok[1, ], vech_r(stats::cov(X)))
})

test_that("no variables give an empty result for any number of rows", {
  for (n in c(0, 1, 2, 1000)) {
    X <- matrix(numeric(0), n, 0)
    expect_identical(dim(native("JackknifeVechCov", X)), c(as.integer(n), 0L))
    expect_identical(dim(native("NBVechCov", X, matrix(1, max(n, 1), 3))), c(3L, 0L))
  }
})
