# The cluster scheme: whole clusters drawn with replacement (within strata
# when there are strata), and left out one at a time by the jackknife. The
# clusters themselves are read and checked by resample_clusters().
#
# A resample holds every row of its clusters, so resamples differ in size
# and rarely share a call of the covariance routine, and gathering their
# rows would take much of the time. Instead every cluster's sums of the
# centred data and of its cross products are formed once per call: a
# resample's sums are its cluster counts times those, and one crossprod()
# per chunk gives the covariance rows of all its resamples. What the rank
# rule reads from each resample comes from per-cluster summaries too.

# `cluster` as resample_clusters() returns it, `strata` as
# resample_strata() does (NULL without strata; the clusters of each stratum
# are in `cluster$strata`).
scheme_clusters <- function(cluster, strata = NULL) {
  new_scheme("clusters", cluster = cluster, strata = strata)
}

#' @exportS3Method
scheme_fields.scheme_clusters <- function(scheme) {
  list(strata = strata_fields(scheme$strata), cluster = scheme$cluster)
}

# What the workers need: the rows and strata of the clusters, and either
# the per-cluster summaries or, with clusters of one row each, nothing more:
# those resamples are the rows of the ordinary bootstrap, drawn row for row
# as it draws them, and are computed as it computes them, bit for bit.
#' @exportS3Method
prepare_scheme.scheme_clusters <- function(scheme, X, spec) {
  rows <- scheme$cluster$rows
  scheme$single_rows <- all(lengths(rows) == 1L)
  if (!scheme$single_rows) scheme$summaries <- cluster_summaries(X, rows)
  scheme
}

# The clusters of each of the `size` resamples of a chunk, one column per
# resample: each stratum's clusters drawn with replacement within it, the
# strata in turn. With clusters of one row each these are the draws of the
# ordinary bootstrap, row for row.
#' @exportS3Method
draw_resamples.scheme_clusters <- function(scheme, size) {
  strata <- scheme$cluster$strata
  one <- length(strata) == 1L
  if (one && identical(strata[[1L]], seq_along(strata[[1L]]))) {
    # Without strata the numbers drawn are the clusters' own.
    g <- length(strata[[1L]])
    drawn <- dqrng::dqsample.int(g, g * size, replace = TRUE)
    dim(drawn) <- c(g, size)
    return(drawn)
  }
  drawn <- lapply(strata, function(ids) {
    g <- length(ids)
    matrix(ids[dqrng::dqsample.int(g, g * size, replace = TRUE)], g)
  })
  do.call(rbind, drawn)
}

#' @exportS3Method
resample_stats.scheme_clusters <- function(scheme, X, spec, drawn) {
  if (scheme$single_rows) return(index_stats(X, spec, drawn, TRUE))
  cluster_resample_stats(X, spec, scheme$cluster$rows, scheme$summaries,
                         drawn)
}

# For each cluster (a row each): its number of rows, the sums of the data
# centred at the full-sample means (`centre`), the sums of the products of
# those columns in the order of a vech (cluster_cross()), and each
# predictor's least (`low`) and greatest (`high`) value in it
# (cluster_ranges()).
cluster_summaries <- function(X, rows) {
  n <- nrow(X)
  G <- length(rows)
  id <- cluster_of_rows(rows, n)
  size <- lengths(rows)
  centre <- colMeans(X)
  Y <- X - rep(centre, each = n)
  seen <- unique(id)
  ranges <- cluster_ranges(X, id, size)
  list(centre = centre,
       totals = cbind(size, cluster_sums(Y, id, G, seen),
                      cluster_cross(Y, Y, id, G, seen)),
       size = size, low = ranges$low, high = ranges$high)
}

# The sums over each of G clusters of the products of the columns of
# `left` and Y (centred data, `left` the same or weighted) in the order of
# a vech, a column of Y at a time, so that no more than one column block
# of products is held at once.
cluster_cross <- function(left, Y, id, G, seen = unique(id)) {
  k <- ncol(Y)
  cross <- matrix(0, G, k * (k + 1L) / 2L)
  at <- 0L
  for (j in seq_len(k)) {
    below <- j:k
    cross[, at + seq_along(below)] <-
      cluster_sums(left[, j] * Y[, below, drop = FALSE], id, G, seen)
    at <- at + length(below)
  }
  cross
}

# Each predictor's least (`low`) and greatest (`high`) value in each
# cluster: the rows sorted by cluster and value, each cluster's first and
# last.
cluster_ranges <- function(X, id, size) {
  last <- cumsum(size)
  first <- last - size + 1L
  low <- high <- matrix(0, length(size), ncol(X) - 1L)
  for (j in seq_len(ncol(X) - 1L)) {
    z <- X[, j + 1L]
    z <- z[order(id, z)]
    low[, j] <- z[first]
    high[, j] <- z[last]
  }
  list(low = low, high = high)
}

# A resample whose mean of a variable lies far from the full-sample mean,
# next to its spread there, loses the digits of its variance to the
# centring: its sum of squares is nearly all the square of its sum. Where a
# variable keeps less than `downdate_floor` of its mean square about the
# full-sample mean as variance (a resample without a cluster of gross
# outliers, say), the covariance row is computed from the resample's rows.

# Statistics of the resamples of drawn clusters (one column of `picked` per
# resample), from the per-cluster summaries (cluster_summaries()). A
# resample holds every row of its clusters, so its size is the sum of their
# sizes and its distinct rows are those of its distinct clusters.
cluster_resample_stats <- function(X, spec, rows, summaries, picked) {
  G <- length(rows)
  size <- ncol(picked)
  k <- ncol(X)
  cell <- picked + rep(seq.int(0L, by = G, length.out = size),
                       each = nrow(picked))
  counts <- matrix(tabulate(cell, G * size), G, size)
  drawn <- counts > 0L
  distinct <- colSums(drawn * summaries$size)
  # A resample's totals are those of a weighted sample whose weights are
  # the rows it holds (totals_cov()).
  from_totals <- totals_cov(crossprod(counts, summaries$totals), k)
  V <- from_totals$V
  m <- from_totals$W
  sums <- from_totals$sums
  for (b in from_totals$lost) {
    V[b, ] <- NBVechCov(X, matrix(unlist(rows[picked[, b]],
                                         use.names = FALSE)))
  }
  checked_stats(V, spec, m, distinct,
                drawn_profiles(summaries, sums, m, drawn))
}

# What the rank rule reads from resamples of clusters (see
# sample_profiles()): each predictor's mean from the sums, and whether it
# is constant, which it is exactly when every drawn cluster holds it at one
# value, the same for all: that of the first cluster drawn.
drawn_profiles <- function(summaries, sums, m, drawn) {
  low <- summaries$low
  high <- summaries$high
  G <- nrow(low)
  function(b) {
    d <- drawn[, b, drop = FALSE]
    first <- max.col(t(d), "first")
    constant <- matrix(FALSE, length(b), ncol(low))
    for (j in seq_len(ncol(low))) {
      ref <- rep(low[first, j], each = G)
      constant[, j] <- colSums(d & (low[, j] != ref | high[, j] != ref)) == 0
    }
    mean <- sums[b, -1L, drop = FALSE] / m[b] +
      rep(summaries$centre[-1L], each = length(b))
    list(mean = mean, constant = constant)
  }
}

#' @exportS3Method
leave_one_out_stats.scheme_clusters <- function(scheme, X, spec) {
  cluster_jackknife_of(X, spec, scheme$cluster$rows)
}

# Each of the at least 3 clusters (resample_clusters()) leaves a sample
# of its own rows.
#' @exportS3Method
check_jackknife_samples.scheme_clusters <- function(scheme, input) {
  invisible()
}

#' @exportS3Method
scheme_unit.scheme_clusters <- function(scheme) "cluster"

#' @exportS3Method
scheme_header.scheme_clusters <- function(scheme) {
  sprintf("Clusters: %d\n", scheme$cluster$count)
}

#' @exportS3Method
scheme_resamples_note.scheme_clusters <- function(scheme) {
  if (is.null(scheme$strata)) return("")
  strata_note(scheme$strata$label, scheme$strata$sizes)
}

#' @exportS3Method
scheme_cluster_count.scheme_clusters <- function(scheme) {
  as.integer(scheme$cluster$count)
}

#' @exportS3Method
scheme_least_resample.scheme_clusters <- function(scheme, n) {
  least_resample(as.numeric(lengths(scheme$cluster$strata)))
}

#' @exportS3Method
boot_design.scheme_clusters <- function(scheme, n) {
  stop("`x` resamples whole clusters, which boot() cannot draw (its ",
       "resamples are of rows, of a fixed size); as.boot() takes a ",
       "bootstrap without `cluster`.", call. = FALSE)
}

# The leave-one-cluster-out replicates of the statistics of the standardized
# data X, one row per cluster (`clusters`, the rows of each); NaN rows for
# the samples that give no statistics. As jackknife_of() does for rows,
# each sample's covariance comes from the full sample's sums with one
# cluster's sums taken away, so that time and memory grow with the rows,
# not with the rows times the clusters; the samples in which a variable
# keeps too little of its variance for the downdate (downdate_lost()) are
# computed from their rows.
cluster_jackknife_of <- function(X, spec, clusters) {
  n <- nrow(X)
  id <- cluster_of_rows(clusters, n)
  size <- lengths(clusters)
  m <- n - size
  out <- keeping_random_state(native_quietly({
    V <- downdated_cluster_cov(X, id, m)
    for (g in downdate_lost(V, ncol(X))) {
      V[g, ] <- NBVechCov(X, matrix(seq_len(n)[-clusters[[g]]]))
    }
    checked_stats_by_blocks(V, spec, m, distinct = m,
                            profile = cluster_profiles(X, id, m))
  }))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The cluster number of every row.
cluster_of_rows <- function(clusters, n) {
  id <- integer(n)
  id[unlist(clusters, use.names = FALSE)] <-
    rep.int(seq_along(clusters), lengths(clusters))
  id
}

# The vech of the covariance matrix of the rows outside each cluster (one row
# per cluster; m rows outside each): the sums and cross products of the full
# sample less those of the cluster, a column of X at a time, so that no more
# than one column block of products is held at once.
downdated_cluster_cov <- function(X, id, m) {
  k <- ncol(X)
  G <- length(m)
  seen <- unique(id)
  rest <- -sweep(cluster_sums(X, id, G, seen), 2L, colSums(X))
  V <- matrix(0, G, k * (k + 1L) / 2L)
  at <- 0L
  for (j in seq_len(k)) {
    below <- j:k
    products <- X[, j] * X[, below, drop = FALSE]
    rest_cross <- -sweep(cluster_sums(products, id, G, seen), 2L,
                         colSums(products))
    V[, at + seq_along(below)] <-
      (rest_cross - rest[, j] * rest[, below, drop = FALSE] / m) / (m - 1)
    at <- at + length(below)
  }
  V
}

# The column sums of A within each of the G clusters, a row per cluster.
# rowsum() orders the clusters as they first appear, which spares it the
# sorting and names of reorder = TRUE; they are put in their order after
# (`seen`, the clusters in the order of their first rows, which a caller
# summing many blocks of columns finds once).
cluster_sums <- function(A, id, G, seen = unique(id)) {
  s <- rowsum(A, id, reorder = FALSE)
  out <- matrix(0, G, ncol(A))
  out[seen, ] <- s
  out
}

# What the rank rule reads from the leave-one-cluster-out samples (see
# sample_profiles()): each predictor's mean outside a cluster from the
# sums, and whether it is constant there (constant_outside()).
cluster_profiles <- function(X, id, m) {
  P <- X[, -1L, drop = FALSE]
  G <- length(m)
  rest <- -sweep(cluster_sums(P, id, G), 2L, colSums(P))
  constant <- constant_outside(P, id, G)
  function(b) {
    list(mean = rest[b, , drop = FALSE] / m[b],
         constant = constant[b, , drop = FALSE])
  }
}

# For each of the G clusters (rows) and column of P, whether the column takes
# a single value on the rows outside that cluster. That value is the one of
# the first row, or where the first row is in that cluster, the one of the
# first row of another cluster. Outside cluster g a column is value v
# throughout when every row that differs from v lies in g.
constant_outside <- function(P, id, G) {
  out <- matrix(FALSE, G, ncol(P))
  elsewhere <- which(id != id[1L])[1L]
  for (j in seq_len(ncol(P))) {
    z <- P[, j]
    for (v in unique(z[c(1L, elsewhere[!is.na(elsewhere)])])) {
      within <- unique(id[z != v])
      if (length(within) == 0L) out[, j] <- TRUE
      if (length(within) == 1L) out[within, j] <- TRUE
    }
  }
  out
}
