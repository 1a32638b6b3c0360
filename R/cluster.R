# Clusters for the bootstrap and the jackknife: where observations come in
# groups that share something (pupils of a class, visits of a patient), the
# rows of a group are not independent draws, and resampling rows as if they
# were understates every standard error. The cluster bootstrap draws whole
# clusters with replacement (within strata when there are strata), and the
# jackknife leaves one cluster out at a time.

# `cluster` as the user gives it, read as `strata` is (resample_strata()):
# NULL, a vector with one value per row of the data before rows with missing
# values were dropped, or a one-sided formula such as ~ school. `strata` is
# NULL or the result of resample_strata(). Returns NULL or a list with the
# label shown by print() (`label`), the number of clusters (`count`), the
# rows of each cluster among the rows used (`rows`, clusters in the order of
# their first row) and the clusters of each stratum (`strata`, one stratum
# holding every cluster without strata).
resample_clusters <- function(cluster, x, data, input, strata = NULL) {
  if (is.null(cluster)) return(NULL)
  given <- grouping_values(cluster, "cluster", "~ school", x, data, input)
  label <- given$label
  values <- given$values
  if (anyNA(values)) {
    stop(sprintf(paste0(
      "`cluster` has missing values in %d of the rows that are used; it must ",
      "give every observation its cluster."), sum(is.na(values))),
      call. = FALSE)
  }
  # Numbered in the order of their first row, so that clusters of one row
  # each are the rows themselves, in their order.
  id <- match(values, unique(values))
  count <- length(unique(id))
  if (count < 2L) {
    stop(sprintf(paste0(
      "`cluster` must give at least 2 clusters to resample, not %d: ",
      "with one cluster every resample is the sample."), count),
      call. = FALSE)
  }
  rows <- unname(split(seq_len(input$n), factor(id, levels = seq_len(count))))
  list(label = label, count = count, rows = rows,
       strata = cluster_strata(rows, strata, values))
}

# The clusters of each stratum: every cluster must lie in one stratum
# (clusters nested in strata), since a resample draws each stratum's
# clusters from that stratum alone.
cluster_strata <- function(rows, strata, values) {
  if (is.null(strata)) return(list(seq_along(rows)))
  stratum <- integer(sum(lengths(rows)))
  for (h in seq_along(strata$rows)) stratum[strata$rows[[h]]] <- h
  of_cluster <- lapply(rows, function(r) unique(stratum[r]))
  spread <- which(lengths(of_cluster) > 1L)
  if (length(spread)) {
    g <- spread[1L]
    stop(sprintf(paste0(
      "`cluster` must be nested in `strata`, but %d cluster%s lie%s in more ",
      "than one stratum (the cluster of %s in strata %s); give every ",
      "cluster the stratum of all its rows, or no `strata`."),
      length(spread), if (length(spread) == 1L) "" else "s",
      if (length(spread) == 1L) "s" else "",
      sQuote(as.character(values[rows[[g]][1L]]), FALSE),
      paste(names(strata$sizes)[of_cluster[[g]]], collapse = " and ")),
      call. = FALSE)
  }
  by_stratum <- unname(split(seq_along(rows),
                             factor(unlist(of_cluster),
                                    levels = seq_along(strata$rows))))
  if (all(lengths(by_stratum) == 1L)) {
    stop(sprintf(paste0(
      "every stratum of `strata` holds one cluster of `cluster` (%d strata): ",
      "resampling clusters within them gives every resample the same rows, ",
      "so the replicates do not vary. Give strata that hold several ",
      "clusters each, or no `strata`."), length(by_stratum)), call. = FALSE)
  }
  by_stratum
}

# The clusters of each of the `size` resamples of a chunk, one column per
# resample: each stratum's clusters drawn with replacement within it, the
# strata in turn, from the generator that draw_indices() seeds. With
# clusters of one row each these are the draws of the ordinary bootstrap,
# row for row.
draw_clusters <- function(plan, size) {
  drawn <- lapply(plan$cluster_strata, function(ids) {
    g <- length(ids)
    matrix(ids[dqrng::dqsample.int(g, g * size, replace = TRUE)], g)
  })
  structure(do.call(rbind, drawn), class = "drawn_clusters")
}

# Statistics of the resamples of drawn clusters (one column of `picked` per
# resample). A resample holds every row of its clusters, so its size is the
# sum of their sizes and its distinct rows are those of its distinct
# clusters. Resamples of equal size go to the covariance routine together:
# their rows are gathered at once, resamples ordered by size.
cluster_resample_stats <- function(X, spec, clusters, picked) {
  picked <- unclass(picked)
  G <- length(clusters)
  size <- ncol(picked)
  len <- lengths(clusters)
  m <- colSums(matrix(len[picked], nrow(picked)))
  cell <- picked + rep(seq.int(0L, by = G, length.out = size),
                       each = nrow(picked))
  distinct <- colSums(matrix(tabulate(cell, G * size) > 0L, G) * len)
  ord <- order(m)
  gathered <- unlist(clusters[picked[, ord]], use.names = FALSE)
  k <- ncol(X)
  V <- matrix(0, size, k * (k + 1L) / 2L)
  at <- 0L
  for (rows in unique(m[ord])) {
    b <- ord[m[ord] == rows]
    used <- rows * length(b)
    V[b, ] <- NBVechCov(X, matrix(gathered[at + seq_len(used)], rows))
    at <- at + used
  }
  samples <- function(b) {
    lapply(b, function(j) unlist(clusters[picked[, j]], use.names = FALSE))
  }
  checked_stats(V, spec, m, distinct, function(b) {
    ragged_profiles(X, samples(b))(seq_along(b))
  })
}

# Covariance rows of samples of the data X given by their rows, samples of
# unequal size: those of equal size go to the compiled routine together.
ragged_vech_cov <- function(X, samples) {
  m <- lengths(samples)
  k <- ncol(X)
  V <- matrix(0, length(samples), k * (k + 1L) / 2L)
  for (size in unique(m)) {
    b <- which(m == size)
    V[b, ] <- NBVechCov(X, matrix(unlist(samples[b], use.names = FALSE), size))
  }
  V
}

# What the rank rule reads from samples given by their rows (see
# sample_profiles()), for the replicates it asks for.
ragged_profiles <- function(X, samples) {
  P <- X[, -1L, drop = FALSE]
  p <- ncol(P)
  function(b) {
    mean <- matrix(0, length(b), p)
    constant <- matrix(FALSE, length(b), p)
    for (i in seq_along(b)) {
      z <- P[samples[[b[i]]], , drop = FALSE]
      mean[i, ] <- colMeans(z)
      constant[i, ] <- colSums(z != rep(z[1L, ], each = nrow(z))) == 0
    }
    list(mean = mean, constant = constant)
  }
}

# Statistics of samples given by their rows, each with its own number of
# rows and of distinct rows.
ragged_stats <- function(X, spec, samples) {
  n <- nrow(X)
  V <- ragged_vech_cov(X, samples)
  distinct <- vapply(samples, function(r) sum(tabulate(r, n) > 0L), integer(1))
  checked_stats(V, spec, lengths(samples), distinct,
                ragged_profiles(X, samples))
}

# The leave-one-cluster-out replicates of the statistics of the standardized
# data X, one row per cluster (`clusters`, the rows of each); NaN rows for
# the samples that give no statistics.
cluster_jackknife_of <- function(X, spec, clusters) {
  all_rows <- seq_len(nrow(X))
  samples <- lapply(clusters, function(r) all_rows[-r])
  out <- keeping_random_state(native_quietly(ragged_stats(X, spec, samples)))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}
