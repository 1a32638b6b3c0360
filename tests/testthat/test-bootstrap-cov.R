X3 <- rbind(c(1, 2), c(2, 1), c(4, 4))

test_that("bootstrap replicates match the worked examples", {
  expect_equal(native("NBVechCov", X3, matrix(c(1, 2, 3))),
               matrix(c(7 / 3, 11 / 6, 7 / 3), 1))
  expect_equal(native("NBVechCov", X3, cbind(c(1, 2, 3), c(3, 3, 1))),
               rbind(c(7 / 3, 11 / 6, 7 / 3), c(3, 2, 4 / 3)))
  expect_equal(native("NBVechCov", X3, matrix(c(1, 3))), matrix(c(4.5, 3, 2), 1))
  expect_identical(native("NBVechCov", X3, matrix(c(2, 2, 2))), matrix(0, 1, 3))
  Z <- native("NBVechCov", X3, cbind(c(3, 1, 2), c(3, 1, 2)))
  expect_identical(Z[1, ], Z[2, ])
})

test_that("each row is the vech of cov() of the resampled rows", {
  X <- random_data(40, 4, 2)
  set.seed(3)
  I <- matrix(sample.int(40, 40 * 25, replace = TRUE), 40)
  Z <- native("NBVechCov", X, I)
  expect_identical(dim(Z), c(25L, 10L))
  ref <- t(apply(I, 2, function(i) vech_r(stats::cov(X[i, ]))))
  expect_equal(Z, ref, tolerance = 1e-12)
  # Resamples of another size than n.
  Ism <- I[1:7, ]
  expect_equal(native("NBVechCov", X, Ism),
               t(apply(Ism, 2, function(i) vech_r(stats::cov(X[i, ])))),
               tolerance = 1e-12)
})

test_that("degenerate sizes give empty results or the size errors", {
  expect_identical(dim(native("NBVechCov", X3, matrix(0, 5, 0))), c(0L, 3L))
  Z0 <- native("NBVechCov", matrix(0, 3, 0), matrix(99, 3, 4))
  expect_identical(dim(Z0), c(4L, 0L))
  expect_identical(typeof(Z0), "double")
  expect_identical(native("NBVechCov", matrix(c(5, 6, 7)), matrix(c(2, 3), 1)),
                   matrix(0, 2, 1))
  expect_native_error(
    native("NBVechCov", cbind(X3, 1), matrix(1, 1, 2)), "std::logic_error",
    "copy into submatrix: incompatible matrix dimensions: 1x6 and 1x1")
  expect_native_error(
    native("NBVechCov", X3, matrix(0, 0, 1)), "std::logic_error",
    "copy into submatrix: incompatible matrix dimensions: 1x3 and 1x0")
  for (bad in c(0, 4)) {
    expect_native_error(native("NBVechCov", X3, matrix(c(1, bad, 2))),
                        "std::out_of_range", "Mat::elem(): index out of bounds")
  }
  # The index check comes before the covariance and the size check.
  expect_native_error(native("NBVechCov", cbind(X3, 1), matrix(9, 1, 1)),
                      "std::out_of_range", "Mat::elem(): index out of bounds")
})

test_that("a missing value spoils only the elements of its variable", {
  X <- random_data(6, 3, 4)
  X[2, 3] <- NaN
  I <- cbind(c(1, 2, 3, 4), c(1, 3, 4, 5))
  Z <- native("NBVechCov", X, I)
  involves3 <- c(FALSE, FALSE, TRUE, FALSE, TRUE, TRUE)
  expect_true(all(is.nan(Z[1, involves3])))
  expect_false(anyNA(Z[1, !involves3]))
  expect_false(anyNA(Z[2, ]))
})
