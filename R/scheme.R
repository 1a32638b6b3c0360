# How the resamples of a call are drawn: a resampling scheme. Each scheme
# is an S3 object with the few methods the rest of the package asks of it,
# so that the bootstrap engine, the jackknife, BCa, print() and as.boot()
# never ask which scheme they hold:
#
# * prepare_scheme(): what the workers need to draw and process resamples,
#   formed once per call from the standardized data and shipped with it;
# * draw_resamples(): a chunk's draws, from the generator seeded for it;
# * resample_stats(): the statistics of those draws;
# * leave_one_out_stats(): the jackknife values (the jackknife itself, and
#   the acceleration of BCa intervals);
# * check_jackknife_samples() and scheme_unit(): what the jackknife is of;
# * scheme_header(), scheme_resamples_note(), scheme_cluster_count(): how
#   print() and glance() describe it;
# * scheme_least_resample(): how finely its resamples can resolve a tail,
#   for the floor of p-values;
# * boot_design(): what boot() can carry of it in as.boot().
#
# Rows and strata live here; clusters in scheme_clusters.R.

new_scheme <- function(kind, ...) {
  structure(list(...), class = c(paste0("scheme_", kind), "scheme"))
}

# Every row drawn with replacement from all rows.
scheme_rows <- function() new_scheme("rows")

# Rows drawn within strata: `strata` as resample_strata() returns it.
scheme_strata <- function(strata) {
  new_scheme("strata", rows = strata$rows, label = strata$label,
             sizes = strata$sizes)
}

strata_fields <- function(strata) {
  if (is.null(strata)) return(NULL)
  strata[c("label", "sizes", "rows")]
}

# The scheme of a call, from its `strata` and `cluster` as the user gives
# them (each NULL when not given), read in that order; `method` is
# "bootstrap" or "jackknife", for the messages.
call_scheme <- function(x, data, input, strata = NULL, cluster = NULL,
                        method = c("bootstrap", "jackknife"),
                        fractional = FALSE) {
  strata <- resample_strata(strata, x, data, input)
  if (!is.null(cluster)) {
    cluster <- resample_clusters(cluster, x, data, input, strata, method)
  }
  resample_scheme(strata, cluster, input$weights, fractional)
}

# The scheme of the grouping arguments as resample_strata() and
# resample_clusters() return them (each NULL when not given); clusters
# take over the strata, which they are drawn within. Rows with `weights`
# (NULL for none), or resamples with `fractional` weights, make the units
# of that scheme weighted ones (weights.R).
resample_scheme <- function(strata = NULL, cluster = NULL, weights = NULL,
                            fractional = FALSE) {
  base <- if (!is.null(cluster)) {
    scheme_clusters(cluster, strata)
  } else if (!is.null(strata)) {
    scheme_strata(strata)
  } else {
    scheme_rows()
  }
  if (is.null(weights) && !isTRUE(fractional)) return(base)
  scheme_weighted(base, weights, isTRUE(fractional))
}

# What a result keeps of its scheme for its users, and scheme_of() reads
# back: `strata` (the label, sizes and rows of the strata) and `cluster`
# (resample_clusters()), each NULL when not given, and for weighted units
# `weights` and `fractional`.
scheme_fields <- function(scheme) UseMethod("scheme_fields")

# The scheme of a result (or of its summary), from the fields the result
# keeps for its users (`strata`, `cluster`), so that results saved by an
# earlier version find theirs too.
scheme_of <- function(object) {
  resample_scheme(object$strata, object$cluster, object$weights,
                  object$fractional)
}

prepare_scheme <- function(scheme, X, spec) UseMethod("prepare_scheme")
draw_resamples <- function(scheme, size) UseMethod("draw_resamples")
resample_stats <- function(scheme, X, spec, drawn) {
  UseMethod("resample_stats")
}
leave_one_out_stats <- function(scheme, X, spec) {
  UseMethod("leave_one_out_stats")
}
check_jackknife_samples <- function(scheme, input) {
  UseMethod("check_jackknife_samples")
}
scheme_unit <- function(scheme) UseMethod("scheme_unit")
scheme_header <- function(scheme) UseMethod("scheme_header")
scheme_resamples_note <- function(scheme) UseMethod("scheme_resamples_note")
scheme_cluster_count <- function(scheme) UseMethod("scheme_cluster_count")
scheme_least_resample <- function(scheme, n) {
  UseMethod("scheme_least_resample")
}
boot_design <- function(scheme, n) UseMethod("boot_design")

#' @exportS3Method
scheme_fields.scheme_rows <- function(scheme) {
  list(strata = NULL, cluster = NULL)
}

#' @exportS3Method
scheme_fields.scheme_strata <- function(scheme) {
  list(strata = strata_fields(scheme), cluster = NULL)
}

# Rows and strata share everything but the draws: a resample is a column
# of row numbers, all columns of n rows.

# Counting distinct rows costs a pass over the indices; without strata it
# is skipped when no resample can plausibly have too few of them.
#' @exportS3Method
prepare_scheme.scheme_rows <- function(scheme, X, spec) {
  n <- nrow(X)
  scheme$n <- n
  scheme$count_distinct <- few_distinct_possible(n, n, spec$k + 1L)
  scheme
}

#' @exportS3Method
prepare_scheme.scheme_strata <- function(scheme, X, spec) {
  scheme$n <- nrow(X)
  scheme$count_distinct <- TRUE
  scheme
}

#' @exportS3Method
draw_resamples.scheme_rows <- function(scheme, size) {
  n <- scheme$n
  idx <- dqrng::dqsample.int(n, n * size, replace = TRUE)
  dim(idx) <- c(n, size)
  idx
}

# Each stratum resampled within itself, the strata in turn.
#' @exportS3Method
draw_resamples.scheme_strata <- function(scheme, size) {
  idx <- matrix(0L, scheme$n, size)
  at <- 0L
  for (rows in scheme$rows) {
    nh <- length(rows)
    draw <- dqrng::dqsample.int(nh, nh * size, replace = TRUE)
    idx[at + seq_len(nh), ] <- rows[draw]
    at <- at + nh
  }
  idx
}

#' @exportS3Method
resample_stats.scheme_rows <- function(scheme, X, spec, drawn) {
  index_stats(X, spec, drawn, scheme$count_distinct)
}

#' @exportS3Method
resample_stats.scheme_strata <- resample_stats.scheme_rows

# Statistics of the resamples given by an index matrix (one column of row
# numbers of X per resample).
index_stats <- function(X, spec, idx, count_distinct) {
  distinct <- if (count_distinct) distinct_rows(idx, nrow(X))
  profile <- sample_profiles(X, idx)
  # Standardized variables are centred at each resample's means, where a
  # product or power reads them.
  if (length(spec$variables$centred)) {
    got <- anchored_cov(X, idx)
    return(checked_stats(got$V, spec, nrow(X), distinct, profile, got$means))
  }
  V <- NBVechCov(X, idx)
  means <- if (!is.null(spec$variables)) matrix(0, ncol(idx), ncol(X) - 1L)
  checked_stats(V, spec, nrow(X), distinct, profile, means)
}

# Within strata or not, the jackknife leaves out one row at a time.
#' @exportS3Method
leave_one_out_stats.scheme_rows <- function(scheme, X, spec) {
  jackknife_of(X, spec)
}

#' @exportS3Method
leave_one_out_stats.scheme_strata <- leave_one_out_stats.scheme_rows

#' @exportS3Method
check_jackknife_samples.scheme_rows <- function(scheme, input) {
  p <- length(input$terms)
  if (input$n >= p + 3L) return(invisible())
  stop(sprintf(paste0(
    "the jackknife needs at least %d observations for %d predictor%s ",
    "(predictors + 3), not %d: every leave-one-out sample would be fitted ",
    "exactly, with no residual variation."), p + 3L, p,
    if (p == 1L) "" else "s", input$n), call. = FALSE)
}

#' @exportS3Method
scheme_unit.scheme <- function(scheme) "observation"

#' @exportS3Method
scheme_header.scheme <- function(scheme) ""

#' @exportS3Method
scheme_resamples_note.scheme <- function(scheme) ""

#' @exportS3Method
scheme_resamples_note.scheme_strata <- function(scheme) {
  strata_note(scheme$label, scheme$sizes)
}

strata_note <- function(label, sizes) {
  sprintf(", stratified by %s (%d strata)", label, length(sizes))
}

#' @exportS3Method
scheme_cluster_count.scheme <- function(scheme) NA_integer_

# The probability of the least likely distinct resample of a design whose
# draws are made in groups of u units each (the rows, or the rows or
# clusters of each stratum): one unit drawn u times in every group, of
# probability u^-u per group. A group of one unit is drawn the same way in
# every resample.
least_resample <- function(u) exp(-sum(u * log(u)))

#' @exportS3Method
scheme_least_resample.scheme_rows <- function(scheme, n) least_resample(n)

#' @exportS3Method
scheme_least_resample.scheme_strata <- function(scheme, n) {
  least_resample(as.numeric(scheme$sizes))
}

# The number of independent units a resample draws from, of a result of n
# rows: its rows, or its clusters.
scheme_units <- function(scheme, n) {
  count <- scheme_cluster_count(scheme)
  if (is.na(count)) n else count
}

# The same, of a result.
resampled_units <- function(object) {
  scheme_units(scheme_of(object), object$n)
}

# boot() keeps the stratum of every row (all 1 without strata) and is
# called with `strata` only when there are strata.
#' @exportS3Method
boot_design.scheme_rows <- function(scheme, n) {
  list(strata = rep(1L, n), stratified = FALSE)
}

#' @exportS3Method
boot_design.scheme_strata <- function(scheme, n) {
  out <- rep(1L, n)
  for (h in seq_along(scheme$rows)) out[scheme$rows[[h]]] <- h
  list(strata = out, stratified = TRUE)
}
