reg <- function(X, k) native("StrRegressionofVechSigmaMat", X, k)

test_that("statistics match the worked examples", {
  out <- reg(rbind(c(4, 1, 1)), 2)
  expect_identical(names(out), c("betastar", "rsq", "spcor", "pcorsq"))
  expect_identical(out, list(betastar = matrix(0.5), rsq = matrix(0.25),
                             spcor = matrix(0.5), pcorsq = matrix(0.25)))
  out <- reg(rbind(c(4, 1, 2, 1, 0, 4)), 3)
  expect_equal(out$betastar, matrix(c(0.5, 0.5), 1))
  expect_equal(out$rsq, matrix(0.5))
  expect_equal(out$spcor, matrix(c(0.5, 0.5), 1))
  expect_equal(out$pcorsq, matrix(c(1, 1) / 3, 1))
})

test_that("statistics agree with lm() on standardized data", {
  X <- random_data(60, 4, 7)
  colnames(X) <- c("y", "a", "b", "c")
  out <- reg(matrix(vech_r(stats::cov(X)), 1), 4)
  d <- as.data.frame(scale(X))
  fit <- stats::lm(y ~ a + b + c, data = d)
  expect_equal(drop(out$betastar), unname(coef(fit)[-1]), tolerance = 1e-10)
  expect_equal(drop(out$rsq), summary(fit)$r.squared, tolerance = 1e-10)
  for (j in 1:3) {
    xj <- c("a", "b", "c")[j]
    others <- setdiff(c("a", "b", "c"), xj)
    # Semipartial: y with the part of xj not explained by the others.
    rx <- stats::resid(stats::lm(stats::reformulate(others, xj), data = d))
    expect_equal(out$spcor[1, j], stats::cor(d$y, rx), tolerance = 1e-10)
    ry <- stats::resid(stats::lm(stats::reformulate(others, "y"), data = d))
    expect_equal(out$pcorsq[1, j], stats::cor(ry, rx)^2, tolerance = 1e-10)
  }
})

test_that("replicates without statistics become NaN rows", {
  rows <- rbind(c(4, 1, 1), c(0, 1, 1), c(4, 1, 0), c(-1, 1, 1), c(NaN, 1, 1),
                c(4, 1, 1))
  expect_silent(out <- reg(rows, 2))
  for (s in names(out)) {
    expect_identical(out[[s]][c(1, 6), 1], c(1, 1) * out[[s]][1, 1])
    expect_true(all(is.nan(out[[s]][2:5, 1])), info = s)
    expect_false(any(is.na(out[[s]][2:5, 1]) & !is.nan(out[[s]][2:5, 1])))
  }
})

test_that("collinear predictors print the solver warning and give NaN", {
  msg <- capture.output(out <- reg(rbind(c(1, 1, 1, 1, 1, 1), c(4, 1, 2, 1, 0, 4)), 3),
                        type = "message")
  expect_identical(msg, c("",
                          "warning: solve(): system is singular; attempting approx solution"))
  expect_true(all(is.nan(out$betastar[1, ])))
  expect_true(is.nan(out$rsq[1, 1]))
  expect_equal(out$rsq[2, 1], 0.5)
  # Nearly collinear: the near-singular warning names rcond, and statistics
  # from the approximate solution are kept when the inverse succeeds.
  msg <- capture.output(invisible(reg(rbind(c(1, 0.5, 0.5, 1, 1 - 1e-16, 1)), 3)),
                        type = "message")
  expect_match(msg[2], "^warning: solve\\(\\): system is close to singular; rcond: [0-9.e+-]+; attempting approx solution$")
  # A non-finite correlation trips the symmetry check of the inverse.
  msg <- capture.output(invisible(reg(rbind(c(1, 0.5, 0.5, 1, Inf, 1)), 3)),
                        type = "message")
  expect_true(any(grepl("^warning: ", msg)))
})

test_that("sizes, row layout and errors of the whole call", {
  out <- reg(matrix(0, 0, 6), 3)
  expect_identical(lapply(out, dim),
                   list(betastar = c(0L, 2L), rsq = c(0L, 1L),
                        spcor = c(0L, 2L), pcorsq = c(0L, 2L)))
  expect_identical(lapply(reg(matrix(0, 0, 1), 1), dim),
                   list(betastar = c(0L, 0L), rsq = c(0L, 1L),
                        spcor = c(0L, 0L), pcorsq = c(0L, 0L)))
  expect_native_error(reg(rbind(c(4, 1, 1)), 1), "std::out_of_range",
                      "Mat::submat(): indices out of bounds or incorrectly used")
  expect_native_error(reg(rbind(c(4, 1)), 2), "std::out_of_range",
                      "Mat::operator(): index out of bounds")
  expect_native_error(reg(matrix(1, 2, 3), 0), "std::logic_error",
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  for (n in 0:1) {
    expect_native_error(reg(matrix(1, n, 3), 0), "Rcpp::exception",
                        "the number of variables must be at least 1, not 0.")
  }
  expect_native_error(reg(matrix(4, 1, 3), 65536), "std::logic_error",
    "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  # A short row or a huge k fails before the outputs are allocated: three
  # outputs of 2 x (1e9 - 1) would take 48 GB, the rebuild of a k of 65535
  # 34 GB. The count check of the outputs comes first, as before.
  for (k in c(3, 65535)) {
    expect_native_error(reg(matrix(1, 2, 3), k), "std::out_of_range",
                        "Mat::operator(): index out of bounds")
  }
  for (case in list(c(n = 2, k = 1e9), c(n = 1, k = 4e9), c(n = 1e5, k = 1e5))) {
    expect_native_error(reg(matrix(1, case[["n"]], 3), case[["k"]]),
      "std::logic_error",
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  }
  # Surplus columns are ignored and rows are independent.
  S <- native("JackknifeVechCov", random_data(20, 3, 8))
  out <- reg(S, 3)
  expect_identical(reg(cbind(S, 99), 3), out)
  perm <- c(20:1)
  permuted <- reg(S[perm, ], 3)
  for (s in names(out)) expect_identical(permuted[[s]], out[[s]][perm, , drop = FALSE])
})
