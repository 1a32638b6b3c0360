# Clusters for the bootstrap and the jackknife: where observations come in
# groups that share something (pupils of a class, visits of a patient), the
# rows of a group are not independent draws, and resampling rows as if they
# were understates every standard error. The cluster bootstrap draws whole
# clusters with replacement (within strata when there are strata), and the
# jackknife leaves one cluster out at a time.

# `cluster` as the user gives it, read as `strata` is (resample_strata()):
# a vector with one value per row of the data before rows with missing
# values were dropped, or a one-sided formula such as ~ school. `strata` is
# NULL or the result of resample_strata(); `method` is "bootstrap" or
# "jackknife", for the messages. Returns a list with the label shown
# by print() (`label`), the number of clusters (`count`), the rows of each
# cluster among the rows used (`rows`, clusters in the order of their first
# row) and the clusters of each stratum (`strata`, one stratum holding every
# cluster without strata).
resample_clusters <- function(cluster, x, data, input, strata = NULL,
                              method = c("bootstrap", "jackknife")) {
  method <- match.arg(method)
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
  check_cluster_count(count, method)
  rows <- unname(split(seq_len(input$n), factor(id, levels = seq_len(count))))
  check_cluster_terms(input, id, count, label, method)
  by_stratum <- cluster_strata(rows, strata, values)
  warn_few_clusters(count, method)
  list(label = label, count = count, rows = rows, strata = by_stratum)
}

# With 2 clusters a bootstrap has 3 distinct resamples (either cluster twice,
# or both), two of them a single cluster; a jackknife has 2 samples of one
# cluster each. Neither says anything about the sampling variation.
min_clusters <- 3L

# What the messages of this file say of each way of resampling clusters.
cluster_words <- list(
  bootstrap = list(
    two = paste0("with 2 clusters there are only 3 distinct resamples ",
                 "(either cluster twice, or both), too few to read an ",
                 "interval from"),
    study = "",
    failing = paste0(
      "a resample that does not draw one of those clusters leaves its ",
      "dummy constant, hence aliased, and fails: %d of the %d clusters are ",
      "such, so most resamples would fail. Drop the term from the ",
      "model to resample whole clusters, or keep it as fixed effects and ",
      "resample rows within clusters with `strata` in place of `cluster`.")),
  jackknife = list(
    two = paste0("with 2 clusters each leave-one-cluster-out sample is a ",
                 "single cluster, and 2 replicates give no standard error"),
    study = paste0(", whose normal intervals rest on standard errors as the ",
                   "jackknife's do"),
    failing = paste0(
      "leaving out one of those clusters leaves its dummy constant, hence ",
      "aliased: %d of the %d leave-one-cluster-out replicates would fail. ",
      "Drop the term from the model to leave out whole clusters, or keep ",
      "it as fixed effects and use the jackknife of rows (no `cluster`).")))

check_cluster_count <- function(count, method) {
  if (count >= min_clusters) return(invisible())
  why <- if (count < 2L) {
    "with one cluster every resample is the sample"
  } else {
    cluster_words[[method]]$two
  }
  stop(sprintf(paste0(
    "`cluster` must give at least %d clusters, not %d: %s. With so few ",
    "clusters, resampling cannot carry their variation: give the clusters ",
    "as fixed effects in the model and resample rows (no `cluster`), or ",
    "use a model for the clustering."), min_clusters, count, why),
    call. = FALSE)
}

# The fewest clusters with which the coverage study of the cluster bootstrap
# (validation/cluster-coverage.R, results in validation/results/) found every
# 95% interval it measured (percentile, BCa, normal; standardized slopes and
# R-squared) covering about 93% or more: 93% to 95% with 120 and 240
# clusters, 80% to 93% with 20 to 60.
few_clusters <- 120L

warn_few_clusters <- function(count, method) {
  if (count >= few_clusters) return(invisible())
  warning(sprintf(paste0(
    "%d clusters are few for the cluster %s: in the coverage study of the ",
    "cluster bootstrap%s, 95%% intervals covered 88%% to 93%% (percentile) ",
    "and 80%% to 92%% (BCa, normal) with 20 to 60 clusters, and 93%% to ",
    "95%% only with %d or more.%s Read the standard errors as too small and ",
    "the intervals as too narrow."), count, method,
    cluster_words[[method]]$study, few_clusters,
    if (count >= 20L) "" else paste0(
      " With fewer than 20 clusters, fewer than the study ran, they can ",
      "cover far less.")), call. = FALSE)
}

# A predictor that is constant outside one cluster (a dummy of the cluster
# variable itself, or of a factor nested in it, or its interaction with
# another variable) is constant, hence aliased, in every resample without
# that cluster: the jackknife leaves each cluster out once and a bootstrap
# resample misses a given cluster with probability about 1/e. When that
# holds of all clusters but at most one (one level is the reference), the
# clusters are in the model as a factor: every jackknife replicate but one
# fails, and most bootstrap resamples.
check_cluster_terms <- function(input, id, count, label, method) {
  constant <- constant_outside(input$X[, -1L, drop = FALSE], id, count)
  flagged <- rowSums(constant) > 0
  if (sum(flagged) < count - 1L) return(invisible())
  cols <- input$terms[colSums(constant) > 0]
  # The label as a name of its own in a column name: `g` in factor(g)2 or
  # x:factor(g)2, not in log(age).
  escaped <- gsub("([][{}()+*^$|\\\\.?])", "\\\\\\1", label)
  named <- grepl(sprintf("(^|[^[:alnum:]._])%s($|[^[:alnum:]._])", escaped),
                 cols)
  shown <- if (any(named)) cols[named] else cols
  who <- if (any(named)) {
    sprintf("the cluster variable %s is in the model (%s)",
            sQuote(label, FALSE), quote_names(utils::head(shown, 3L)))
  } else {
    sprintf(paste0("predictors %s take a value of their own in single ",
                   "clusters (a factor of the clusters, or one nested in ",
                   "them, is in the model)"),
            quote_names(utils::head(shown, 3L)))
  }
  failing <- sprintf(cluster_words[[method]]$failing, sum(flagged), count)
  stop(sprintf(paste0(
    "`cluster` cannot be resampled with this model: %s. Each of its ",
    "columns takes one value outside a single cluster (a dummy is 1 in its ",
    "own cluster and 0 elsewhere), so %s"),
    who, failing), call. = FALSE)
}

# Fewer distinct resamples than the 10 of 3 clusters cannot carry an
# interval (see min_clusters).
distinct_floor <- 10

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
  # The distinct resamples are the multisets of each stratum's clusters.
  g <- lengths(by_stratum)
  distinct <- round(exp(sum(lchoose(2 * g - 1, g))))
  if (distinct < distinct_floor && !all(g == 1L)) {
    stop(sprintf(paste0(
      "the clusters of `cluster` within the strata of `strata` (%s clusters ",
      "a stratum) give only %d distinct resamples, too few to read an ",
      "interval from. Give fewer strata, or no `strata`."),
      paste(g, collapse = ", "), distinct), call. = FALSE)
  }
  if (all(lengths(by_stratum) == 1L)) {
    stop(sprintf(paste0(
      "every stratum of `strata` holds one cluster of `cluster` (%d strata): ",
      "resampling clusters within them gives every resample the same rows, ",
      "so the replicates do not vary. Give strata that hold several ",
      "clusters each, or no `strata`."), length(by_stratum)), call. = FALSE)
  }
  by_stratum
}

