test_that("jackknife replicates match the worked examples", {
  expect_equal(native("JackknifeVechCov", matrix(c(1, 2, 4))),
               matrix(c(2, 4.5, 0.5)))
  expect_equal(native("JackknifeVechCov", rbind(c(1, 2), c(2, 1), c(4, 4))),
               rbind(c(2, 3, 4.5), c(4.5, 3, 2), c(0.5, -0.5, 0.5)))
})

test_that("each row is the covariance without that observation", {
  X <- random_data(25, 4, 5)
  J <- native("JackknifeVechCov", X)
  ref <- t(vapply(seq_len(25), function(i) vech_r(stats::cov(X[-i, ])),
                  numeric(10)))
  expect_equal(J, ref, tolerance = 1e-12)
  perm <- c(25:1)
  expect_equal(native("JackknifeVechCov", X[perm, ]), J[perm, ],
               tolerance = 1e-12)
})

test_that("edge sizes follow the downdate", {
  J0 <- native("JackknifeVechCov", matrix(0, 0, 3))
  expect_identical(dim(J0), c(0L, 6L))
  expect_identical(typeof(J0), "double")
  expect_identical(dim(native("JackknifeVechCov", matrix(0, 4, 0))), c(4L, 0L))
  one <- native("JackknifeVechCov", matrix(7))
  expect_true(is.nan(one[1, 1]))
  two <- native("JackknifeVechCov", rbind(c(1, 2), c(3, 7)))
  expect_true(all(is.nan(two) | is.infinite(two)))
  expect_native_error(
    native("JackknifeVechCov", matrix(1:3, 1)), "std::logic_error",
    "subtraction: incompatible matrix dimensions: 1x1 and 3x3")
})

# Run under valgrind or a sanitizer build too: a zero-column matrix on the heap.
test_that("no variables give an empty jackknife result for any number of rows", {
  for (n in c(0, 1, 2, 1000)) {
    X <- matrix(numeric(0), n, 0)
    expect_identical(dim(native("JackknifeVechCov", X)), c(as.integer(n), 0L))
  }
})
