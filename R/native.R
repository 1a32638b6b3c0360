# The compiled routines as the package calls them: each matrix is checked
# before the routine views its buffer (.NBVechCov and the others are the
# generated wrappers). Nothing else lives here.

NBVechCov <- function(X, I) {
  check_matrix_shape(X, "the data matrix")
  check_matrix_shape(I, "the index matrix")
  .NBVechCov(X, I)
}

JackknifeVechCov <- function(X) {
  check_matrix_shape(X, "the data matrix")
  .JackknifeVechCov(X)
}

StrRegressionofVechSigmaMat <- function(X, k) {
  check_matrix_shape(X, "the matrix of covariance rows")
  .StrRegressionofVechSigmaMat(X, k)
}

# R's own functions keep a matrix's length equal to the product of its
# dimensions; a result edited by hand or read back from damaged bytes need
# not, and a routine would then read past the end of its buffer. Only the
# attribute is read, so the check copies nothing; what is not a matrix at
# all is left to the routine's own refusal.
check_matrix_shape <- function(x, what) {
  d <- attr(x, "dim", exact = TRUE)
  if (length(d) != 2L || !is.numeric(d)) return(invisible(NULL))
  if (anyNA(d) || any(d < 0) || any(d != trunc(d)) ||
      length(x) != prod(as.numeric(d))) {
    stop(sprintf(paste0(
      "%s has %s elements but its dimensions %s x %s name %s: it was edited ",
      "or read from damaged bytes (R itself makes no such matrix); ",
      "rerun the analysis from the original data."),
      what, format(length(x), scientific = FALSE), format(d[[1L]]),
      format(d[[2L]]), format(prod(as.numeric(d)), scientific = FALSE)),
      call. = FALSE)
  }
  invisible(NULL)
}

