# The estimates of the full sample and the leave-one-out (jackknife)
# replicates, of rows or of whole clusters.

# The statistics of the full sample. A data frame or matrix is held to the
# rank rule of the resamples, so that a predictor that lm() finds aliased
# (one far from the origin next to its spread, say 1e9 + rnorm(n)) is
# refused here rather than failing every replicate; an lm fit has had its
# rank decided by lm() already.
full_sample_estimates <- function(input, spec = stats_spec(input)) {
  V <- matrix(vech(stats::cov(input$X)), 1L)
  if (!identical(input$source, "lm")) check_full_rank(V, input, spec)
  est <- keeping_random_state(compute_stats(V, spec, nrow(input$X)))
  stats::setNames(est[1L, ], colnames(est))
}

check_full_rank <- function(V, input, spec) {
  n <- input$n
  whole <- sample_profiles(input$X, matrix(seq_len(n)))
  dropped <- aliased_predictors(V, spec, n, whole)[1L, ]
  if (!any(dropped)) return(invisible())
  stop(sprintf(paste0(
    "`x` is rank deficient: lm() finds predictor %s aliased (what is left ",
    "of its column after regression on the intercept and the predictors ",
    "before it is below 1e-7 times the column). Its values lie far from 0 ",
    "next to their spread: centre it (subtract its mean) and fit again."),
    sQuote(input$terms[which(dropped)[1L]], FALSE)), call. = FALSE)
}

# The leave-one-out replicates of the statistics of the standardized data
# matrix X; NaN rows for the samples that give no statistics. The downdate
# of the full-sample covariance loses the digits of a variance that the row
# left out nearly all makes up (a gross outlier, a missing-value code left
# in the data): those samples, at most one per variable, are computed from
# their rows instead.
jackknife_of <- function(X, spec) {
  n <- nrow(X)
  out <- keeping_random_state(native_quietly({
    V <- JackknifeVechCov(X)
    for (i in downdate_lost(V, ncol(X))) {
      V[i, ] <- NBVechCov(X, matrix(seq_len(n)[-i]))
    }
    checked_stats(V, spec, n - 1L, distinct = rep(n - 1L, n),
                  profile = sample_profiles(X))
  }))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The downdated rows (leave-one-out samples) of V in which a variable keeps
# less than `downdate_floor` of its variance: the downdate subtracts the
# left-out row's share from the full-sample variance (1 for standardized
# data), so a remainder of r keeps about 16 + log10(r) digits.
downdate_floor <- 1e-3

downdate_lost <- function(V, k) {
  v <- V[, vech_pos(seq_len(k), seq_len(k), k), drop = FALSE]
  which(rowSums(!(v >= downdate_floor)) > 0)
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
    checked_stats(V, spec, m, distinct = m,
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
  rest <- -sweep(cluster_sums(X, id, G), 2L, colSums(X))
  V <- matrix(0, G, k * (k + 1L) / 2L)
  at <- 0L
  for (j in seq_len(k)) {
    below <- j:k
    products <- X[, j] * X[, below, drop = FALSE]
    rest_cross <- -sweep(cluster_sums(products, id, G), 2L,
                         colSums(products))
    V[, at + seq_along(below)] <-
      (rest_cross - rest[, j] * rest[, below, drop = FALSE] / m) / (m - 1)
    at <- at + length(below)
  }
  V
}

# The column sums of A within each of the G clusters, a row per cluster.
# rowsum() orders the clusters as they first appear, which spares it the
# sorting and names of reorder = TRUE; they are put in their order after.
cluster_sums <- function(A, id, G) {
  s <- rowsum(A, id, reorder = FALSE)
  out <- matrix(0, G, ncol(A))
  out[unique(id), ] <- s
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
