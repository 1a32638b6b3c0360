# The calibrated percentile interval (the double bootstrap: Beran 1987;
# Hall and Martin 1988; Davison and Hinkley 1997, section 5.6). Every outer
# resample b gets M inner resamples drawn, as the outer ones are drawn from
# the sample, from b's own units: rows, rows within their strata, or whole
# clusters within their strata. In the bootstrap world the sample is the
# population and t0 its parameter, so the share u_b of b's inner replicates
# at or below t0 is where that parameter falls in b's bootstrap
# distribution; a percentile limit at probability q of b lies below t0
# exactly when u_b >= q. Taking the limits of the outer replicates at the
# quantiles of the u's therefore makes each side miss alpha / 2 of the time
# there. Only u is kept, with the standard deviation of each resample's
# inner replicates for the studentized interval: R x M inner replicates
# would not fit in memory.

# `calibrate` of stdreg_boot(): 0 (or NULL) for none, "fast" for one inner
# resample per outer resample (fast_calibration_u()), else the inner
# resamples per outer resample. Fewer than 19 cannot place a share at the
# probabilities of a 90% interval.
check_calibrate <- function(calibrate) {
  if (is.null(calibrate)) return(0L)
  if (identical(calibrate, "fast")) return("fast")
  if (is_whole_number(calibrate) && calibrate == 0) return(0L)
  if (!is_whole_number(calibrate) || calibrate < 19 || calibrate > 1e5) {
    arg_error("calibrate", paste0(
      "0 (or NULL) for no calibration, \"fast\" for one inner resample ",
      "per resample, or a whole number of inner resamples per resample ",
      "from 19 to 100000 (199 is usual)"), calibrate)
  }
  as.integer(calibrate)
}

# Whether `calibrate` (checked) asks for inner resamples.
calibrates <- function(calibrate) !identical(calibrate, 0L)

# The inner resamples per outer resample of a plan, 0 for none.
inner_count <- function(plan) {
  if (is.null(plan$calibrate)) 0L
  else if (identical(plan$calibrate, "fast")) 1L
  else plan$calibrate
}

# The blocks of positions of an outer resample (the rows of its column of
# draws, draw_resamples()) that an inner resample draws within: the whole
# resample, or each stratum's part of it, in the order they were drawn.
inner_blocks <- function(scheme) UseMethod("inner_blocks")

#' @exportS3Method
inner_blocks.scheme_rows <- function(scheme) scheme$n

#' @exportS3Method
inner_blocks.scheme_strata <- function(scheme) lengths(scheme$rows)

#' @exportS3Method
inner_blocks.scheme_clusters <- function(scheme) {
  lengths(scheme$cluster$strata)
}

# The M inner resamples of one outer resample, from the generator as the
# chunk left it: a matrix of positions within the outer resample's column
# of draws, one column per inner resample, each block drawn in turn.
draw_inner <- function(blocks, M) {
  if (length(blocks) == 1L) {
    pos <- dqrng::dqsample.int(blocks, blocks * M, replace = TRUE)
    dim(pos) <- c(blocks, M)
    return(pos)
  }
  pos <- matrix(0L, sum(blocks), M)
  at <- 0L
  for (nh in blocks) {
    pos[at + seq_len(nh), ] <- at + dqrng::dqsample.int(nh, nh * M,
                                                        replace = TRUE)
    at <- at + nh
  }
  pos
}

# The draws of a chunk of a calibrated plan: the outer resamples, then, from
# the same generator, the inner ones of each outer resample in turn
# (`inner`, a function of b giving b's matrix of positions, to be called
# for b = 1, 2, ... in that order).
calibration_draws_of_chunk <- function(plan, chunk, size) {
  outer <- draw_indices(plan, chunk, size)
  if (identical(plan$calibrate, "fast")) {
    pos <- draw_inner(inner_blocks(plan$scheme), size)
    return(list(outer = outer, inner = function(b) pos[, b, drop = FALSE]))
  }
  list(outer = outer, inner = inner_draws(plan))
}

# The inner resamples of a plan's outer resample b, as a function of b
# drawing from the generator as the chunk left it (calibration_u() calls it
# for b = 1, 2, ... in turn).
inner_draws <- function(plan) {
  blocks <- inner_blocks(plan$scheme)
  M <- inner_count(plan)
  function(b) draw_inner(blocks, M)
}

# u of the outer resamples `drawn` (their columns of draws), a row each and
# a column per statistic: the share of each one's finite inner replicates
# at or below t0, NA where none is finite (calibration_inner()).
calibration_u <- function(scheme, X, spec, t0, drawn, inner) {
  calibration_inner(scheme, X, spec, t0, drawn, inner)$u
}

# What the inner replicates of the outer resamples `drawn` (their columns of
# draws) leave behind, two matrices with a row per outer resample and a
# column per statistic: `u`, the share of each one's finite inner
# replicates at or below t0 (NA where none is finite), and `se`, their
# standard deviation (divisor M' - 1, M' the finite ones; NA where fewer
# than 2 are finite), the standard error of the outer replicate that the
# studentized interval divides by. `inner(b)` gives the positions of the
# inner resamples of outer resample b, called for b in order. The inner
# replicates are computed as the outer ones are (resample_stats()), for
# several outer resamples at once, about half a million drawn units a call,
# and then dropped: memory stays that of one such batch.
calibration_inner <- function(scheme, X, spec, t0, drawn, inner) {
  size <- ncol(drawn)
  units <- nrow(drawn)
  P <- length(spec$names)
  u <- matrix(NA_real_, size, P, dimnames = list(NULL, spec$names))
  se <- u
  if (size == 0L) return(list(u = u, se = se))
  first <- inner(1L)
  M <- ncol(first)
  batch <- max(1L, floor(5e5 / (units * M)))
  for (from in seq.int(1L, size, by = batch)) {
    bb <- from:min(size, from + batch - 1L)
    nb <- length(bb)
    # The outer resamples' inner draws in turn, each gathered straight into
    # its columns.
    picked <- vapply(seq_len(nb), function(i) {
      pos <- if (bb[i] == 1L) first else inner(bb[i])
      drawn[, bb[i]][pos]
    }, integer(units * M))
    dim(picked) <- c(units, M * nb)
    s <- resample_stats(scheme, X, spec, picked)
    rm(picked)
    ok <- is.finite(s)
    group <- rep(seq_len(nb), each = M)
    # Counts of M rows each: sums of whole numbers, exact in any order.
    count <- colSums(array(ok, c(M, nb, P)))
    below <- ok & s <= rep(t0, each = nrow(s))
    share <- colSums(array(below, c(M, nb, P))) / count
    share[!is.finite(share)] <- NA_real_
    u[bb, ] <- share
    # Two passes, the mean first: the sum of squares about the origin loses
    # the digits of a statistic whose spread is small beside its value.
    s[!ok] <- 0
    centre <- rowsum(s, group, reorder = FALSE) / count
    dev <- (s - centre[group, , drop = FALSE]) * ok
    sd <- sqrt(rowsum(dev^2, group, reorder = FALSE) / (count - 1))
    sd[count < 2] <- NA_real_
    se[bb, ] <- sd
  }
  list(u = u, se = se)
}

# The outer and inner draws of a calibrated result, as its chunks drew
# them: `outer`, a column of draws per resample (row numbers, or cluster
# numbers with clusters), and `inner`, a list of one matrix of positions
# within that column per resample. For checks of the draws against
# refitted models; it holds all R x M inner resamples at once.
calibration_draws <- function(object) {
  if (!has_inner(object)) {
    stop("`object` was made without `calibrate`.", call. = FALSE)
  }
  X <- object$data
  scheme <- prepare_scheme(scheme_of(object), X, object$spec)
  size <- chunk_size(nrow(X))
  n_chunks <- as.integer(ceiling(object$R / size))
  sizes <- rep(size, n_chunks)
  sizes[n_chunks] <- as.integer(object$R - size * (n_chunks - 1L))
  plan <- list(seed = object$seed, scheme = scheme,
               calibrate = object$calibrate)
  parts <- keeping_random_state(lapply(seq_len(n_chunks), function(i) {
    d <- calibration_draws_of_chunk(plan, i, sizes[i])
    list(outer = d$outer, inner = lapply(seq_len(sizes[i]), d$inner))
  }))
  list(outer = do.call(cbind, lapply(parts, `[[`, "outer")),
       inner = unlist(lapply(parts, `[[`, "inner"), recursive = FALSE))
}

# Whether a result holds the u of inner resamples for its own parameters:
# a comparison's differences have none (their inner replicates were never
# formed).
has_inner <- function(object) UseMethod("has_inner")

#' @exportS3Method
has_inner.stdreg_resample <- function(object) !is.null(object$u)

#' @exportS3Method
has_inner.stdreg_compare <- function(object) FALSE

# The error for a calibrated interval asked of a result without u, with
# what the result can do instead.
refuse_calibrated <- function(given, object) {
  stop(sprintf(paste0("`type` \"%s\" needs the inner resamples of a double ",
                      "bootstrap; %s."), given,
               no_inner_reason(object, given)), call. = FALSE)
}

no_inner_reason <- function(object, given) UseMethod("no_inner_reason")

#' @exportS3Method
no_inner_reason.stdreg_boot <- function(object, given) {
  paste0("this result was made without them: rerun stdreg_boot() with ",
         "`calibrate = 199` (199 inner resamples per resample, about 200 ",
         "times the work of a plain run)")
}

#' @exportS3Method
no_inner_reason.stdreg_jack <- function(object, given) {
  paste0("a jackknife has none: use stdreg_boot() with `calibrate = 199` ",
         "(199 inner resamples per resample)")
}

#' @exportS3Method
no_inner_reason.stdreg_compare <- function(object, given) {
  paste0("a comparison has none (the inner replicates of its ",
         "differences are not formed); compare the ",
         type_label(type_aliases()[[tolower(given)]]),
         " intervals of the statistics themselves")
}

# The calibrated limits of one statistic from its finite outer replicates t
# and their u (the same rows): the type-7 quantiles of t at the type-7
# quantiles of the finite u at alpha / 2 and 1 - alpha / 2.
ci_calibrated <- function(t, u, level = 0.95) {
  if (!iv_enough_replicates(t)) return(c(NA_real_, NA_real_))
  u <- u[is.finite(u)]
  if (length(u) < 2L) {
    iv_signal("few_calibrated", paste0(
      "fewer than 2 resamples with finite inner replicates; limits set ",
      "to NA"))
    return(c(NA_real_, NA_real_))
  }
  alpha <- 1 - level
  iv_resolved_quantile(t, Quantile(u, c(alpha / 2, 1 - alpha / 2)))
}

# The smallest 1 - level at which the calibrated interval excludes 0. Its
# lower limit Q_t(Q_u(a / 2)) exceeds 0 exactly when Q_u(a / 2) exceeds
# where Q_t crosses 0, that is when a / 2 exceeds where Q_u crosses that
# probability; the upper side likewise. Its floor is that of the u's, as
# that of the percentile interval is of the replicates: 2 / (m + 1), m the
# resamples with a finite u.
calibrated_p <- function(t, u) {
  x <- sort(t)
  u <- sort(u[is.finite(u)])
  if (length(u) < 2L) return(NA_real_)
  e <- crossing_probs(x, 0)
  lower <- if (is.finite(e[["below"]])) {
    crossing_probs(u, e[["below"]])[["below"]]
  } else {
    -Inf
  }
  upper <- if (is.finite(e[["above"]])) {
    crossing_probs(u, e[["above"]])[["above"]]
  } else {
    Inf
  }
  structure(max(0, min(1, 2 * lower, 2 * (1 - upper))),
            floor = min(1, 2 / (length(u) + 1)))
}

# The fast double bootstrap (Davidson and MacKinnon 2007; Chang and Hall
# 2015): one inner resample per outer resample. The inner replicate less
# its outer one, d_b, is a draw of the spread of an inner replicate around
# its outer resample; taken to be the same for every outer resample, the
# pooled d's stand in for each resample's own inner distribution, and
# u_b = P(t*_b + d <= t0), the share of all d at or below t0 - t*_b,
# replaces the share of b's M inner replicates at or below t0. The
# differences are taken on the scale on which each statistic is pooled
# over imputations (Fisher's z for correlations, of the square root for
# R-squared and the other squared statistics, pool.R), where the spread of
# a replicate depends least on where it lies: on the statistic's own scale
# the spread of R-squared shrinks toward 1, and one pooled spread would
# put the limits too close together at the low end. It costs one more
# resample per resample; the limits and p-values are those of the full
# double bootstrap (ci_calibrated(), calibrated_p()).

# The d of the outer resamples `drawn` of a chunk, whose replicates are
# `stats`: a row each and a column per statistic, NA where the inner or
# the outer replicate has no statistics. The inner resamples are drawn
# from the generator as the chunk's outer draws left it, as draw_inner()
# draws M inner resamples of one outer one: here one for each of `size`
# outer resamples, all drawn at once.
fast_calibration_d <- function(scheme, X, spec, drawn, stats) {
  size <- ncol(drawn)
  units <- nrow(drawn)
  if (size == 0L) return(stats)
  pos <- draw_inner(inner_blocks(scheme), size)
  # Column b of the inner draws reads column b of the outer ones: linear
  # indices, pos within its column plus the columns before it.
  pos[] <- pos + rep.int((seq_len(size) - 1L) * units, rep.int(units, size))
  picked <- matrix(drawn[pos], units)
  s <- resample_stats(scheme, X, spec, picked)
  d <- to_pool_scale(s, spec$statistic) - to_pool_scale(stats, spec$statistic)
  d[!is.finite(d)] <- NA_real_
  d
}

# u of a fast calibration from the outer replicates t and their d (R x P
# each), the estimates t0 and the statistic of each column: u_bj, the
# share of the finite d of column j at or below g(t0_j) - g(t_bj), g the
# column's scale; NA where that is not finite.
fast_calibration_u <- function(t, d, t0, statistic) {
  g <- to_pool_scale(t, statistic)
  g0 <- to_pool_scale(matrix(t0, 1L), statistic)[1L, ]
  u <- t
  u[] <- NA_real_
  for (j in seq_len(ncol(t))) {
    dj <- sort(d[, j])
    at <- g0[[j]] - g[, j]
    ok <- is.finite(at)
    if (!length(dj) || !any(ok)) next
    u[ok, j] <- findInterval(at[ok], dj) / length(dj)
  }
  u
}

# The studentized (bootstrap-t) interval (Efron 1982; Davison and Hinkley
# 1997, section 5.2.1) divides each outer replicate's distance from t0 by
# that replicate's own standard error, the standard deviation of its inner
# replicates: z = (t - t0) / se. Its limits are those of boot.ci(type =
# "stud") with var.t0 = var(t), t0 - s Q_z(1 - a / 2) and t0 - s Q_z(a / 2),
# s the standard deviation of the outer replicates (the bootstrap standard
# error of t0, the same kind of estimate as the inner ones), Q_z type-7
# quantiles where boot.ci reads the (R + 1) a-th order statistic.

# The fewest inner resamples that give a standard error worth dividing by:
# an SD of M draws is off by about 1 / sqrt(2 (M - 1)) of itself (14% at
# 25), and that error spreads the tails of z and widens the interval;
# Efron and Tibshirani (1993) advise 25 to 200 for a standard
# error.
stud_min_inner <- 25L

# Whether a result holds the inner standard deviations for its own
# parameters: a result of a run with one inner resample per resample, or
# saved by an earlier version, has u without them.
has_inner_se <- function(object) {
  has_inner(object) && is.numeric(object$inner_se)
}

# The error for a studentized interval asked of a result that has u but no
# usable inner standard deviations.
check_inner_se <- function(given, object) {
  if (!has_inner_se(object)) {
    stop(sprintf(paste0(
      "`type` \"%s\" divides by the standard deviation of each resample's ",
      "inner replicates, which this result does not keep (one inner ",
      "resample per resample, as `calibrate = \"fast\"` draws, has ",
      "none, and a result of an earlier version kept none): rerun ",
      "stdreg_boot() with `calibrate = 199`."), given), call. = FALSE)
  }
  M <- object$calibrate
  if (is.numeric(M) && M < stud_min_inner) {
    stop(sprintf(paste0(
      "`type` \"%s\" needs at least %d inner resamples per resample, not ",
      "%d: the standard deviation of fewer is too noisy to divide by (it ",
      "widens the tails of the studentized replicates); rerun stdreg_boot() ",
      "with `calibrate = 199` (or at least %d)."), given, stud_min_inner,
      as.integer(M), stud_min_inner), call. = FALSE)
  }
  invisible(TRUE)
}

# The studentized replicates of one statistic from its finite outer
# replicates t, estimate t0 and inner standard errors se (the same rows),
# with s, the standard deviation of t: the finite z only, as boot.ci keeps
# them (a resample whose inner replicates all agree has none). NULL, after
# a signal, where the interval cannot be formed.
stud_replicates <- function(t, t0, se) {
  if (!iv_enough_replicates(t) || !iv_finite_estimate(t0)) return(NULL)
  s <- stats::sd(t)
  z <- (t - t0) / se
  z <- z[is.finite(z)]
  if (length(z) < 2L) {
    iv_signal("few_studentized", paste0(
      "fewer than 2 resamples with a finite inner standard deviation; ",
      "limits set to NA"))
    return(NULL)
  }
  if (!(s > 0)) {
    iv_signal("no_spread", paste0(
      "the replicates do not vary, so there is no standard error to scale ",
      "the studentized replicates by; limits set to NA"))
    return(NULL)
  }
  list(z = z, s = s)
}

# The studentized limits of one statistic: t0 - s Q_z(1 - a / 2) and
# t0 - s Q_z(a / 2).
ci_stud <- function(t, t0, se, level = 0.95) {
  r <- stud_replicates(t, t0, se)
  if (is.null(r)) return(c(NA_real_, NA_real_))
  alpha <- 1 - level
  t0 - r$s * iv_resolved_quantile(r$z, c(1 - alpha / 2, alpha / 2),
                                  limit = c("lower", "upper"))
}

# The smallest 1 - level at which the studentized interval excludes 0. Its
# lower limit exceeds 0 exactly when Q_z(1 - a / 2) < t0 / s, its upper
# lies below 0 exactly when Q_z(a / 2) > t0 / s: the interval excludes 0
# exactly when the percentile interval of z excludes t0 / s. Its floor is
# 2 / (m + 1), m the finite z, as the percentile interval's is of its
# replicates.
stud_p <- function(t, t0, se) {
  r <- suppressWarnings(stud_replicates(t, t0, se))
  if (is.null(r)) return(NA_real_)
  structure(quantile_p_value(sort(r$z), t0 / r$s),
            floor = min(1, 2 / (length(r$z) + 1)))
}
