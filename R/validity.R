# Which replicates give statistics. The compiled solver accepts an
# approximate solution for a singular covariance matrix, and rounding can
# let the inverse of an exactly singular one succeed, so the decision is made
# here, with the rule lm() applies to a data set, for all replicates of a
# chunk at once:
#
# * a predictor is aliased when the norm of what is left of its column after
#   regression on the intercept and the predictors before it falls below
#   1e-7 times the norm of the column itself (the pivoted QR of lm.fit with
#   tol = 1e-7, which keeps the column order while no column is dropped);
# * a sample with fewer distinct rows than predictors + 2 leaves no residual
#   variation;
# * a statistic that is not finite, or outside its range beyond rounding
#   (R-squared and squared partial correlations in [0, 1], semipartial
#   correlations in [-1, 1]), marks the whole replicate.
#
# lm() measures a column's norm around the origin, not around its mean, so
# the rule depends on where the data sit. The mean of a column in a resample
# is not known from its covariance matrix; the full-sample mean stands in for
# it, which moves the threshold by a factor close to 1; a predictor that is
# constant in a sample is aliased whatever its mean (see variance_floor).

# The relative rank tolerance of lm.fit().
alias_tolerance <- 1e-7

# A predictor whose variance in a sample is below this fraction of its
# full-sample variance is constant there, up to the rounding of the
# covariance (the downdates of the jackknife leave about n times the machine
# epsilon): lm() finds such a column aliased with the intercept, whatever its
# mean.
variance_floor <- 1e-13

# How far beyond its range a statistic may lie by rounding.
range_slack <- 1e-8

# TRUE for each replicate (row of V) in which some predictor is aliased.
# V holds the vech of each covariance matrix of (response, predictors); m is
# the number of rows of each sample and shift the mean of each predictor in
# units of its standard deviation; pos, the columns of V that the rule
# reads, from alias_positions(k).
aliased_replicates <- function(V, k, m, shift, pos = alias_positions(k)) {
  p <- k - 1L
  B <- nrow(V)
  bad <- logical(B)
  if (B == 0L) return(bad)
  v <- V[, pos$variances, drop = FALSE]
  bad <- rowSums(!(v > variance_floor)) > 0
  v[bad, ] <- 1
  sd <- sqrt(v)
  # Square of the norm of a column relative to its centred norm, as lm()'s
  # rule measures it: 1 + m shift^2 / ((m - 1) var).
  norm2 <- 1 + m * rep(shift^2, each = B) / ((m - 1) * v)
  threshold <- alias_tolerance^2 * norm2
  # Cholesky factor of each replicate's predictor correlation matrix, a
  # column at a time for all replicates: the squared diagonal element of
  # column j is 1 - R^2 of predictor j on the predictors before it. L[[j]]
  # keeps the rows j to p of column j, one matrix column each.
  L <- vector("list", p)
  for (j in seq_len(p)) {
    below <- j:p
    cj <- V[, pos$columns[[j]], drop = FALSE] /
      (sd[, below, drop = FALSE] * sd[, j])
    for (l in seq_len(j - 1L)) {
      Ll <- L[[l]]
      cj <- cj - Ll[, below - l + 1L, drop = FALSE] * Ll[, j - l + 1L]
    }
    dj <- cj[, 1L]
    low <- !(dj >= threshold[, j])
    bad <- bad | low
    dj[low] <- 1
    L[[j]] <- cj / sqrt(dj)
  }
  bad
}

# The columns of a replicate matrix of k variables that aliased_replicates()
# reads: the predictors' variances, and for each predictor j its covariances
# with the predictors j, ..., k - 1.
alias_positions <- function(k) {
  p <- k - 1L
  list(variances = vech_pos(seq_len(p) + 1L, seq_len(p) + 1L, k),
       columns = lapply(seq_len(p), function(j) {
         vech_pos(j:p + 1L, j + 1L, k)
       }))
}

# TRUE for each replicate (row of the statistics S) with a statistic that is
# not finite or out of its range; `limits` has the range of each column.
out_of_range_replicates <- function(S, limits = NULL) {
  if (is.null(limits)) limits <- range_of_stats(sub(":.*$", "", colnames(S)))
  lower <- limits[, 1L]
  upper <- limits[, 2L]
  B <- nrow(S)
  out <- S < rep(lower - range_slack, each = B) |
    S > rep(upper + range_slack, each = B)
  !is.finite(rowSums(S)) | rowSums(out) > 0
}

# The number of distinct rows of each column of an index matrix.
distinct_rows <- function(idx, n) {
  size <- ncol(idx)
  cell <- idx + rep(seq.int(0L, by = n, length.out = size), each = nrow(idx))
  colSums(matrix(tabulate(cell, n * size) > 0L, n, size))
}

# Whether a resample of m rows from n can have fewer than d distinct rows
# with a chance worth counting for: the probability that all draws fall
# among some d - 1 rows is at most choose(n, d - 1) ((d - 1) / n)^m.
few_distinct_possible <- function(n, m, d) {
  if (d - 1 >= n) return(TRUE)
  lchoose(n, d - 1) + m * log((d - 1) / n) > log(1e-15)
}

# Statistics of the covariance rows V (see stats_spec()), with a row of NaN
# for every replicate that gives none; m is the number of rows of each
# sample, `distinct` NULL or the number of distinct rows of each. The solver
# sees only the replicates that pass the rank rule, so that its console
# warnings speak of replicates that are kept. A replicate whose dominance
# weights cannot be formed (a subset nearly singular) is failed as a whole.
checked_stats <- function(V, spec, m, distinct = NULL) {
  k <- spec$k
  failed <- aliased_replicates(V, k, m, spec$shift, spec$alias_positions)
  if (!is.null(distinct)) failed <- failed | distinct < k + 1L
  if (!any(failed)) {
    S <- compute_stats(V, spec, m)
  } else {
    S <- matrix(NaN, nrow(V), length(spec$names),
                dimnames = list(NULL, spec$names))
    ok <- which(!failed)
    if (length(ok)) {
      S[ok, ] <- compute_stats(V[ok, , drop = FALSE], spec,
                               if (length(m) > 1L) m[ok] else m)
    }
  }
  S[out_of_range_replicates(S, spec$limits), ] <- NaN
  S
}
