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

