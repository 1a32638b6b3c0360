# Weighted rows: the weights of an lm(weights = ) fit, and resamples whose
# rows (or clusters) carry weights. The standardized statistics are scale
# free, so a weighted sample is described by its weighted covariance
# matrix alone. Each unit that is resampled (a row, or a cluster) is
# summarised once per call by its weighted sums, as the cluster path
# summarises clusters (scheme_clusters.R): a resample gives each unit a
# multiplicity (its bootstrap count, a random fractional weight, or 0 or 1
# for the jackknife), and one crossprod() of the multiplicities with the
# units' sums gives the covariance rows of a whole chunk.

# The prior weights of an lm fit, checked: NULL for an unweighted fit.
# lm() refuses negative and missing weights itself; a fit edited or made
# elsewhere need not have, and a weight that is not finite gives no
# weighted covariance.
fit_weights <- function(fit) {
  w <- stats::weights(fit)
  if (is.null(w)) return(NULL)
  w <- as.numeric(w)
  bad <- !is.finite(w) | w < 0
  if (any(bad)) {
    stop(sprintf(paste0(
      "`x` has %d weights that are negative, missing or not finite (the ",
      "first in row %d of the fit); weights must be finite and >= 0 (a ",
      "weight of 0 drops the row, as lm() drops it)."), sum(bad),
      which(bad)[1L]), call. = FALSE)
  }
  if (!any(w > 0)) {
    stop("`x` has no row of positive weight.", call. = FALSE)
  }
  w
}

# The rows of the data an input was read from: those used, those dropped
# for missing values, and those of weight 0 (`zero_weight`, their positions
# among the rows of the fit), which lm() leaves out of its fit too.
input_data_rows <- function(input) {
  input$n + input$n_dropped + length(input$zero_weight)
}

# Values given for each row of a fit's model frame, for the rows used.
without_zero_weight <- function(values, input) {
  zero <- input$zero_weight
  if (length(zero)) values[-zero] else values
}

# Weights rescaled to mean 1 over the rows they keep: the statistics do not
# change, and the covariance rows keep the scale of unweighted ones, whose
# divisor (sum of weights - 1) then stays near n - 1.
unit_mean_weights <- function(w) w / mean(w)

# The weighted covariance matrix of the rows of X (divisor the sum of the
# weights less 1), centred at the weighted means.
weighted_cov <- function(X, w) {
  W <- sum(w)
  mu <- colSums(X * w) / W
  Y <- (X - rep(mu, each = nrow(X))) * sqrt(w)
  crossprod(Y) / (W - 1)
}

# A resampling scheme whose units carry weights: `base` is the scheme of
# rows, strata or clusters whose draws it keeps, `weights` the rows'
# weights (NULL for weights of 1) and `fractional` whether each resample
# gives every unit a random weight instead of a count of draws.
scheme_weighted <- function(base, weights = NULL, fractional = FALSE) {
  base$weights <- weights
  base$fractional <- fractional
  class(base) <- c("scheme_weighted", class(base))
  base
}

# The rows of each unit of a scheme: a cluster, or a single row.
unit_rows <- function(scheme, n) {
  if (inherits(scheme, "scheme_clusters")) return(scheme$cluster$rows)
  as.list(seq_len(n))
}

# The units of each stratum (one stratum holding all units without
# strata), in the order the draws of the base scheme take them.
unit_strata <- function(scheme, n) {
  if (inherits(scheme, "scheme_clusters")) return(scheme$cluster$strata)
  if (inherits(scheme, "scheme_strata")) return(scheme$rows)
  list(seq_len(n))
}

scheme_row_weights <- function(scheme, n) scheme$weights %||% rep(1, n)

# For each unit (a row each): its number of rows and total weight, the
# weighted sums of the data centred at the weighted full-sample means
# (`centre`), the weighted sums of the products of those columns in the
# order of a vech, and each predictor's least and greatest value in it
# (what drawn_profiles() reads).
weighted_summaries <- function(X, w, rows) {
  n <- nrow(X)
  k <- ncol(X)
  G <- length(rows)
  id <- cluster_of_rows(rows, n)
  size <- lengths(rows)
  centre <- colSums(X * w) / sum(w)
  Y <- X - rep(centre, each = n)
  cross <- cluster_cross(w * Y, Y, id, G)
  ranges <- cluster_ranges(X, id, size)
  low <- ranges$low
  high <- ranges$high
  list(centre = centre, id = id, w = w,
       totals = cbind(cluster_sums(matrix(w), id, G),
                      cluster_sums(w * Y, id, G), cross),
       size = size, low = low, high = high)
}

# The covariance rows of samples given by their totals (a row per sample,
# in the layout of weighted_summaries()$totals), and the samples in which
# a variable keeps too little of its variance for the sums to carry it
# (`lost`, see downdate_floor).
totals_cov <- function(totals, k) {
  W <- totals[, 1L]
  sums <- totals[, 1L + seq_len(k), drop = FALSE]
  cross <- totals[, -seq_len(k + 1L), drop = FALSE]
  V <- matrix(0, nrow(totals), ncol(cross))
  at <- 0L
  for (j in seq_len(k)) {
    below <- j:k
    cols <- at + seq_along(below)
    V[, cols] <- (cross[, cols, drop = FALSE] -
                    sums[, j] * sums[, below, drop = FALSE] / W) / (W - 1)
    at <- at + length(below)
  }
  diagonal <- vech_pos(seq_len(k), seq_len(k), k)
  kept <- V[, diagonal, drop = FALSE] * (W - 1) / W
  lost <- which(rowSums(!(kept >= downdate_floor *
                            cross[, diagonal, drop = FALSE] / W)) > 0)
  list(V = V, W = W, sums = sums, lost = lost)
}

# The covariance row of the sample giving unit g the multiplicity c[g],
# from its rows (for the samples totals_cov() finds lost).
direct_cov_row <- function(X, summaries, rows, c) {
  keep <- which(c > 0)
  r <- unlist(rows[keep], use.names = FALSE)
  mult <- rep.int(c[keep], lengths(rows[keep]))
  vech(weighted_cov(X[r, , drop = FALSE], summaries$w[r] * mult))
}

# Statistics of samples given by the multiplicity of every unit (`C`, a
# column per sample) and their numbers of rows `m` (with repeats).
multiplicity_stats <- function(X, spec, summaries, rows, C, m) {
  tc <- totals_cov(crossprod(C, summaries$totals), ncol(X))
  V <- tc$V
  for (b in tc$lost) V[b, ] <- direct_cov_row(X, summaries, rows, C[, b])
  drawn <- C > 0
  distinct <- colSums(drawn * summaries$size)
  checked_stats(V, spec, m, distinct,
                drawn_profiles(summaries, tc$sums, tc$W, drawn))
}

# Exponential weights of mean 1 for the units of each stratum, a column
# per resample, each column scaled to mean 1 within the stratum so that
# every stratum keeps its share of the sample, as a stratified resample
# keeps its size.
fractional_draws <- function(strata, G, size) {
  C <- matrix(0, G, size)
  for (units in strata) {
    g <- length(units)
    E <- matrix(dqrng::dqrexp(g * size), g)
    C[units, ] <- E / rep(colMeans(E), each = g)
  }
  C
}

#' @exportS3Method
prepare_scheme.scheme_weighted <- function(scheme, X, spec) {
  n <- nrow(X)
  scheme$n <- n
  scheme$units <- unit_rows(scheme, n)
  scheme$summaries <- weighted_summaries(X, scheme_row_weights(scheme, n),
                                         scheme$units)
  scheme
}

# The base scheme's draws (row or cluster numbers) become counts of each
# unit; a fractional resample draws a weight for every unit instead, from
# the same generator, stratum by stratum.
#' @exportS3Method
draw_resamples.scheme_weighted <- function(scheme, size) {
  size_of <- scheme$summaries$size
  G <- length(size_of)
  if (isTRUE(scheme$fractional)) {
    C <- fractional_draws(unit_strata(scheme, scheme$n), G, size)
    return(list(C = C, m = rep(scheme$n, size)))
  }
  picked <- NextMethod()
  cell <- picked + rep(seq.int(0L, by = G, length.out = size),
                       each = nrow(picked))
  C <- matrix(tabulate(cell, G * size), G, size)
  list(C = C, m = colSums(C * size_of))
}

#' @exportS3Method
resample_stats.scheme_weighted <- function(scheme, X, spec, drawn) {
  multiplicity_stats(X, spec, scheme$summaries, scheme$units, drawn$C,
                     drawn$m)
}

# Leave one unit out, the others keeping their weights: the full sample's
# totals less those of the unit.
#' @exportS3Method
leave_one_out_stats.scheme_weighted <- function(scheme, X, spec) {
  if (is.null(scheme$weights)) return(NextMethod())
  n <- nrow(X)
  rows <- unit_rows(scheme, n)
  s <- weighted_summaries(X, scheme$weights, rows)
  G <- length(rows)
  m <- n - s$size
  rest <- -sweep(s$totals, 2L, colSums(s$totals))
  out <- keeping_random_state(native_quietly({
    tc <- totals_cov(rest, ncol(X))
    V <- tc$V
    for (g in tc$lost) {
      V[g, ] <- direct_cov_row(X, s, rows, replace(rep(1, G), g, 0))
    }
    P <- X[, -1L, drop = FALSE]
    constant <- constant_outside(P, s$id, G)
    centre <- s$centre[-1L]
    profile <- function(b) {
      list(mean = tc$sums[b, -1L, drop = FALSE] / tc$W[b] +
             rep(centre, each = length(b)),
           constant = constant[b, , drop = FALSE])
    }
    checked_stats(V, spec, m, distinct = m, profile = profile)
  }))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

#' @exportS3Method
scheme_fields.scheme_weighted <- function(scheme) {
  c(NextMethod(), list(weights = scheme$weights,
                       fractional = isTRUE(scheme$fractional)))
}

#' @exportS3Method
scheme_header.scheme_weighted <- function(scheme) {
  paste0(NextMethod(), if (!is.null(scheme$weights)) {
    "Weights: those of the fit, carried by every row into its replicates\n"
  })
}

#' @exportS3Method
scheme_resamples_note.scheme_weighted <- function(scheme) {
  paste0(NextMethod(), if (isTRUE(scheme$fractional)) {
    ", fractional (random exponential weights)"
  })
}

# Fractional weights are continuous: no resample is more likely than
# another, and only the number of replicates bounds the tail.
#' @exportS3Method
scheme_least_resample.scheme_weighted <- function(scheme, n) {
  if (isTRUE(scheme$fractional)) return(0)
  NextMethod()
}

#' @exportS3Method
boot_design.scheme_weighted <- function(scheme, n) {
  stop("`x` resamples weighted rows", if (isTRUE(scheme$fractional)) {
    " with fractional weights"
  }, ", which boot() cannot carry (its resamples are unweighted rows); ",
  "as.boot() takes an unweighted bootstrap without `fractional`.",
  call. = FALSE)
}

# The inner resamples of a double bootstrap are drawn as the outer ones of
# unweighted rows; weighted units have no inner draws.
check_weighted_calibrate <- function(scheme, calibrate) {
  if (!inherits(scheme, "scheme_weighted") || !calibrates(calibrate)) {
    return(invisible())
  }
  stop(sprintf(paste0(
    "`calibrate` is not available for %s: the inner resamples of a double ",
    "bootstrap are drawn for unweighted rows only. Use percentile, BCa or ",
    "expanded intervals."), if (isTRUE(scheme$fractional))
      "the fractional bootstrap" else "a weighted fit"), call. = FALSE)
}

# Imputed data are analysed by refitting the formula of `x` to each
# completed data set, which would leave the weights of a weighted fit out.
refuse_weighted_imputed <- function(x) {
  if (!inherits(x, "lm") || is.null(stats::weights(x))) return(invisible())
  stop("`x` is a weighted fit, and the analysis of imputed data refits its ",
       "formula without weights: weighted fits are not available with ",
       "multiply imputed data.", call. = FALSE)
}
