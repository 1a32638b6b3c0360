# The replicate matrix of a result: which rows have statistics, their
# moments and covariances, read in blocks of rows so that no copy of the
# whole matrix is made on the way.

# Replicates with statistics: a row with any non-finite value is failed, an
# infinite one as much as a NaN one, and it is left out of everything read
# from the replicates (limits, p-values, standard errors, bias, vcov), so
# that all of them rest on the same replicates. A column without a finite
# value in any replicate says nothing about which replicates failed, and
# would fail them all: it does not count, unless no column has one. Read in
# blocks of rows, so that no matrix the size of t is made on the way.
kept_rows <- function(t) {
  out <- finite_rows(t)
  if (all(out)) return(out)
  counted <- finite_columns(t)
  if (all(counted) || !any(counted)) return(out)
  finite_rows(t, which(counted))
}

finite_rows <- function(t, cols = NULL) {
  out <- logical(nrow(t))
  for (rows in row_blocks(t)) {
    tb <- if (is.null(cols)) {
      t[rows, , drop = FALSE]
    } else {
      t[rows, cols, drop = FALSE]
    }
    out[rows] <- is.finite(rowSums(tb))
    rm(tb)
    collect_if_large(t)
  }
  out
}

# The columns with a finite value in some row.
finite_columns <- function(t) {
  out <- logical(ncol(t))
  for (rows in row_blocks(t)) {
    out <- out | colSums(is.finite(t[rows, , drop = FALSE])) > 0
    collect_if_large(t)
  }
  out
}

# The rows of a replicate matrix in blocks of `size` rows, by default about
# 8 MB each.
row_blocks <- function(t, size = block_rows(t)) {
  n <- nrow(t)
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(from) from:min(n, from + size - 1L))
}

block_rows <- function(t) max(1L, as.integer(2^20 / max(1L, ncol(t))))

# R sizes its heap for what is live, with room to spare: with a large
# replicate matrix live, the copies of its blocks or columns pile up to
# nearly half its size before R collects them of its own accord. For a
# matrix of more than 16 MB they are collected as they go. A collection of
# the young generation is enough (the copies are new, the replicates old)
# and costs a few milliseconds, where a full one costs tens.
collect_if_large <- function(t) {
  if (8 * length(t) >= 2^24) gc(verbose = FALSE, full = FALSE)
  invisible()
}

kept <- function(t) t[kept_rows(t), , drop = FALSE]

# The kept rows as an index, NULL when every row is kept: indexing a large
# matrix by rows costs an index vector of its length for every column read.
kept_or_all <- function(t) {
  keep <- kept_rows(t)
  if (all(keep)) NULL else which(keep)
}

# Column j of m over the rows of kept_or_all() (every row when NULL).
kept_column <- function(m, rows, j) {
  if (is.null(rows)) m[, j] else m[rows, j]
}

# The covariance of the replicates with statistics, without a copy of them
# where it can be helped: the rows left out are then those with a missing
# value, which stats::cov() itself can leave out, with the same result.
kept_cov <- function(t) {
  keep <- kept_rows(t)
  if (all(keep)) return(stats::cov(t))
  if (any(keep) && identical(keep, stats::complete.cases(t))) {
    return(stats::cov(t, use = "complete.obs"))
  }
  # No row kept, or some row failed by an infinite value only.
  stats::cov(t[keep, , drop = FALSE])
}

# The jackknife covariance of replicates J (rows with statistics only).
jack_vcov <- function(J) {
  m <- nrow(J)
  centred <- sweep(J, 2L, colMeans(J))
  (m - 1) / m * crossprod(centred)
}

# Means and standard deviations of the columns of a replicate matrix over
# the rows `keep`, without a copy of the kept rows: the deviations are summed
# over blocks of `size` rows.
replicate_moments <- function(t, keep, size = block_rows(t)) {
  kept <- sum(keep)
  mean <- ss <- numeric(ncol(t))
  blocks <- row_blocks(t, size)
  for (pass in 1:2) {
    for (rows in blocks) {
      rows <- rows[keep[rows]]
      if (!length(rows)) next
      tb <- t[rows, , drop = FALSE]
      if (pass == 1L) {
        mean <- mean + colSums(tb)
      } else {
        ss <- ss + colSums((tb - rep(mean, each = length(rows)))^2)
      }
      rm(tb)
      collect_if_large(t)
    }
    if (pass == 1L) mean <- mean / kept
  }
  sd <- if (kept > 1L) sqrt(ss / (kept - 1L)) else rep(NA_real_, ncol(t))
  list(mean = stats::setNames(mean, colnames(t)),
       sd = stats::setNames(sd, colnames(t)), kept = kept)
}

# Bootstrap and jackknife replicates give standard errors, covariances,
# limits and p-values each in their own way, and a comparison is made of
# either kind: the internal generics of the results dispatch on the kind of
# replicates a result holds, which its `method` names.
# Survey replicates carry the design's variance rule (`rule`) and the
# estimates it may centre on.
replicate_kind <- function(x) {
  structure(list(rule = x$rule, t0 = x$t0),
            class = paste0(x$method, "_replicates"))
}

# The standard errors and bias of estimates t0 from replicates t, over the
# rows `keep`.
replicate_spread <- function(kind, t, keep, t0) {
  UseMethod("replicate_spread")
}

#' @exportS3Method
replicate_spread.bootstrap_replicates <- function(kind, t, keep, t0) {
  # Without a copy of the kept rows: the replicates may fill most of the
  # memory there is.
  mom <- replicate_moments(t, keep)
  list(se = mom$sd, bias = mom$mean - t0)
}

#' @exportS3Method
replicate_spread.jackknife_replicates <- function(kind, t, keep, t0) {
  ok <- t[keep, , drop = FALSE]
  list(se = sqrt(diag(jack_vcov(ok))),
       bias = (nrow(ok) - 1) * (colMeans(ok) - t0))
}

replicate_vcov <- function(kind, t) UseMethod("replicate_vcov")

#' @exportS3Method
replicate_vcov.bootstrap_replicates <- function(kind, t) kept_cov(t)

#' @exportS3Method
replicate_vcov.jackknife_replicates <- function(kind, t) jack_vcov(kept(t))
