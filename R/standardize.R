# Every variable is centred and scaled to unit standard deviation before any
# covariance is formed. The statistics do not depend on the units of a
# variable, but the linear algebra does: a predictor measured in dollars next
# to one measured as a rate gives a covariance matrix whose condition number
# is the square of their ratio of scales, and values near 1e300 or 1e-300
# overflow or underflow when squared.

# The standardized matrix `Z`, and for each column its mean in units of its
# standard deviation (`shift`, the distance of the data from the origin that
# the rank rule of lm() sees) and whether it is constant (`flat`).
standardize_columns <- function(X) {
  k <- ncol(X)
  shift <- numeric(k)
  flat <- logical(k)
  for (j in seq_len(k)) {
    col <- standardize_column(X[, j])
    X[, j] <- col$z
    shift[j] <- col$shift
    flat[j] <- col$flat
  }
  list(Z = X, shift = shift, flat = flat)
}

standardize_column <- function(x) {
  big <- max(abs(x))
  if (!(big > 0) || all(x == x[1L])) {
    return(list(z = rep(0, length(x)), shift = 0, flat = TRUE))
  }
  # Dividing by a power of two changes no bit of the mantissas, and brings
  # the largest value into [1, 2): the squares below can neither overflow
  # nor underflow.
  u <- x / 2^floor(log2(big))
  m <- mean(u)
  d <- u - m
  s <- sqrt(sum(d * d) / (length(x) - 1L))
  list(z = d / s, shift = m / s, flat = FALSE)
}
