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

test_that("with 65536 variables or more the covariance is too large to make", {
  # 2 x 65536: the covariance would have 2^32 elements, one beyond the limit,
  # while the vech length k (k + 1) / 2 wraps round in unsigned arithmetic.
  X <- matrix(c(1, 2), 2, 65536)
  too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  cases <- list(
    list(I = matrix(c(1, 2)), class = "std::logic_error", msg = too_large),
    list(I = cbind(c(2, 2), c(1, 2)), class = "std::logic_error", msg = too_large),
    # The row numbers are checked first, and resamples of one row or none
    # keep their own size errors.
    list(I = matrix(c(1, 3)), class = "std::out_of_range",
         msg = "Mat::elem(): index out of bounds"),
    list(I = matrix(2, 1, 1), class = "std::logic_error",
         msg = "copy into submatrix: incompatible matrix dimensions: 1x32768 and 1x1")
  )
  for (cs in cases) {
    expect_native_error(native("NBVechCov", X, cs$I), cs$class, cs$msg)
  }
  # One variable fewer still works: its covariance is the constant column's.
  Z <- native("NBVechCov", X[, 1:2], matrix(c(1, 2, 2)))
  expect_equal(Z, matrix(vech_r(stats::cov(X[c(1, 2, 2), 1:2])), 1))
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

# The vech'd cov() of every resample (column of I), one row each.
cov_resamples <- function(X, I) {
  do.call(rbind, lapply(seq_len(ncol(I)), function(b) {
    vech_r(stats::cov(X[I[, b], , drop = FALSE]))
  }))
}

# Largest difference between Z and the vech'd covariances ref, each element
# measured against the scale sqrt(s_rr s_cc) of its pair of variables, so
# that a covariance near zero is not held to a relative error it cannot have.
scaled_diff <- function(Z, ref, k) {
  lower <- lower.tri(diag(k), diag = TRUE)
  diag_pos <- cumsum(c(1, if (k > 1) k:2))
  rr <- diag_pos[row(diag(k))[lower]]
  cc <- diag_pos[col(diag(k))[lower]]
  max(abs(Z - ref) / sqrt(ref[, rr, drop = FALSE] * ref[, cc, drop = FALSE]))
}

test_that("resampled covariances agree with cov() for many shapes", {
  # n rows, k variables, m draws per resample: partial blocks of four
  # variables, resamples shorter and longer than n, and few distinct rows.
  shapes <- rbind(
    c(n = 50, k = 1, m = 50), c(30, 1, 7), c(40, 2, 40), c(25, 2, 61),
    c(60, 3, 60), c(45, 5, 20), c(100, 8, 100), c(80, 8, 9),
    c(33, 9, 70), c(70, 16, 70), c(50, 16, 12), c(40, 17, 40),
    c(3, 4, 30), c(200, 12, 200),
    # Data too large for the products of shifted rows to be kept: the two
    # passes over the data.
    c(9000, 3, 9000), c(3000, 8, 300)
  )
  for (s in seq_len(nrow(shapes))) {
    n <- shapes[s, 1]; k <- as.integer(shapes[s, 2]); m <- shapes[s, 3]
    # Means away from zero and unequal scales, which a one-pass formula
    # would get wrong.
    X <- sweep(random_data(n, k, s), 2, 10^(seq_len(k) %% 3), "*")
    X <- sweep(X, 2, 50 * seq_len(k), "+")
    set.seed(100 + s)
    # 40 resamples go through the products of shifted rows where the data
    # are small enough, 9 always through the two passes.
    for (B in c(9L, 40L)) {
      I <- matrix(sample.int(n, m * B, replace = TRUE), m)
      Z <- native("NBVechCov", X, I)
      ref <- cov_resamples(X, I)
      expect_identical(dim(Z), c(B, (k * (k + 1L)) %/% 2L), info = s)
      expect_lt(scaled_diff(Z, ref, k), 1e-13,
                label = paste("shape", s, "with", B, "resamples"))
    }
  }
})

test_that("a resample does not depend on the ones before it", {
  X <- random_data(12, 5, 8)
  set.seed(9)
  I <- matrix(sample.int(12, 12 * 6, replace = TRUE), 12)
  Z <- native("NBVechCov", X, I)
  expect_identical(native("NBVechCov", X, I[, 6:1]), Z[6:1, ])
  expect_identical(native("NBVechCov", X, I[, 4, drop = FALSE]), Z[4, , drop = FALSE])
  # The order of the draws within a resample changes only the rounding.
  expect_equal(native("NBVechCov", X, I[12:1, ]), Z, tolerance = 1e-14)
})

test_that("non-finite values spoil exactly the resamples and pairs they reach", {
  cases <- list(
    list(k = 1, row = 2, col = 1, value = NaN),
    list(k = 3, row = 5, col = 2, value = Inf),
    list(k = 5, row = 1, col = 5, value = -Inf),
    list(k = 8, row = 7, col = 4, value = NA),
    list(k = 9, row = 3, col = 9, value = NaN)
  )
  for (cs in cases) {
    X <- random_data(8, cs$k, cs$k)
    X[cs$row, cs$col] <- cs$value
    I <- cbind(c(1:8), c(1:8)[-cs$row][c(1:7, 1)], rep(cs$row, 8),
               c(cs$row, 1, 2, 3))
    Z <- native("NBVechCov", X, I)
    ref <- cov_resamples(X, I)
    info <- paste("k =", cs$k)
    involves <- vech_r(row(diag(cs$k)) == cs$col | col(diag(cs$k)) == cs$col)
    drawn <- apply(I, 2, function(i) cs$row %in% i)
    expect_identical(is.na(Z), outer(drawn, involves, "&"), info = info)
    expect_false(anyNA(Z[!drawn, ]), info = info)
    expect_equal(Z[!is.na(Z)], ref[!is.na(Z)], tolerance = 1e-13, info = info)
  }
})

test_that("huge finite values keep a finite mean, as in cov()", {
  # The column sum overflows; the pairs with the other variable stay finite.
  X <- cbind(c(1e308, 1.5e308, 1.2e308, 1.6e308), c(1, 4, 2, 3))
  I <- cbind(1:4, c(1, 2, 2, 4))
  Z <- native("NBVechCov", X, I)
  # The reference scales the huge column by a power of two, exactly, rather
  # than count on cov() summing in extended precision.
  ref <- cov_resamples(cbind(X[, 1] * 2^-1000, X[, 2]), I)
  expect_identical(Z[, 1], c(Inf, Inf))
  expect_equal(Z[, 2], ref[, 2] * 2^1000, tolerance = 1e-13)
  expect_equal(Z[, 3], ref[, 3], tolerance = 1e-13)
})

test_that("resamples of one row follow the rules of cov() for a vector", {
  # One variable: a zero variance, or NaN when the value is not finite.
  expect_identical(native("NBVechCov", matrix(c(1, NaN, Inf, -3)), matrix(1:4, 1)),
                   matrix(c(0, NaN, NaN, 0)))
  # A row past the end is refused whatever the size of the resample.
  for (bad in list(matrix(c(1, 2, 3, 2, 4, 1), 3), matrix(c(2, 4294967295), 2),
                   matrix(1, 2, 1))) {
    X <- if (nrow(bad) == 2 && bad[1] == 1) matrix(0, 0, 2) else X3
    expect_native_error(native("NBVechCov", X, bad), "std::out_of_range",
                        "Mat::elem(): index out of bounds")
  }
})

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

test_that("no variables give an empty bootstrap result for any number of rows", {
  for (n in c(0, 1, 2, 1000)) {
    X <- matrix(numeric(0), n, 0)
    expect_identical(dim(native("NBVechCov", X, matrix(1, max(n, 1), 3))), c(3L, 0L))
  }
})

test_that("the AVX and the portable kernel give the same bits", {
  flags <- if (file.exists("/proc/cpuinfo")) readLines("/proc/cpuinfo") else ""
  skip_if_not(any(grepl("^flags.* avx( |$)", flags)), "no AVX on this machine")
  # Partial blocks of four variables, one tile or a pair of them, and rows
  # drawn 64 times or more, whose square roots are not taken from the table.
  shapes <- rbind(
    c(n = 30, k = 1, m = 30), c(40, 3, 40), c(25, 4, 60), c(50, 5, 20),
    c(100, 8, 100), c(33, 9, 70), c(60, 12, 60), c(45, 13, 45),
    c(70, 16, 70), c(40, 17, 40), c(3, 6, 400), c(600, 20, 600)
  )
  on.exit(Sys.unsetenv("KOVRIN_PORTABLE_KERNEL"))
  for (s in seq_len(nrow(shapes))) {
    n <- shapes[s, 1]; k <- as.integer(shapes[s, 2]); m <- shapes[s, 3]
    X <- sweep(random_data(n, k, s), 2, 50 * seq_len(k), "+")
    set.seed(200 + s)
    for (B in c(5L, 40L)) {
      I <- matrix(sample.int(n, m * B, replace = TRUE), m)
      Sys.unsetenv("KOVRIN_PORTABLE_KERNEL")
      wide <- native("NBVechCov", X, I)
      Sys.setenv(KOVRIN_PORTABLE_KERNEL = "1")
      portable <- native("NBVechCov", X, I)
      expect_identical(wide, portable, info = paste("shape", s, "B", B))
    }
  }
})

test_that("resamples far from the mean of the data are as accurate as the others", {
  # Two outliers close to each other: a resample of them alone has a mean
  # far from the data's and a tiny variance, which subtracting the shifted
  # mean would cancel; such resamples are done in two passes, in the same
  # call as the others.
  X <- sweep(random_data(40, 3, 21), 2, c(1e3, -5e2, 7), "+")
  X[1, ] <- X[1, ] + c(1e4, -3e4, 2e4)
  X[2, ] <- X[1, ] + c(1e-3, 2e-3, -1e-3)
  set.seed(22)
  near <- matrix(sample.int(40, 40 * 40, replace = TRUE), 40)
  far <- cbind(rep(1:2, 20), c(rep(1L, 38), 3L, 4L), c(rep(2L, 39), 1L))
  I <- cbind(near, far, near[, 1])
  Z <- native("NBVechCov", X, I)
  expect_lt(scaled_diff(Z, cov_resamples(X, I), 3L), 1e-13)
  expect_identical(Z[ncol(I), ], Z[1, ])
  # Those resamples get the two passes of a call with few resamples.
  expect_identical(native("NBVechCov", X, far),
                   Z[ncol(near) + 1:3, , drop = FALSE])
})
