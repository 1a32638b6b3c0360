#' Confidence intervals from bootstrap or jackknife replicates
#'
#' Reads confidence limits of the standardized regression statistics (or of
#' their differences, from [stdreg_compare()]) from the replicates of
#' [stdreg_boot()] or [stdreg_jack()]. Quantiles are sample quantiles of
#' type 7 (linear interpolation between order statistics).
#'
#' A replicate without statistics (a value that is `NaN`, `NA` or infinite
#' in any column) is left out of everything: the limits of every statistic,
#' the p-values, the standard errors, the bias and [vcov()], so that all of
#' them rest on the same replicates, the ones `summary()` counts as having
#' statistics. A statistic whose limits are asked for alone uses the same
#' replicates as in the whole table. A column without a finite value in any
#' replicate does not count in this rule (it would leave out every
#' replicate); its own limits are `NA`.
#'
#' Without `type`, each statistic gets its own default, the type that
#' covered best in the coverage studies (section "Which interval for which
#' statistic" below, where the rule and its figures are): the expanded
#' percentile for every statistic and for differences, except R-squared,
#' which gets the expanded BC interval when rows are resampled and the
#' expanded percentile with clusters; after `stdreg_boot(..., calibrate =
#' M)` with rows resampled, slopes and R-squared get the calibrated
#' percentile. `summary()` says which type each
#' statistic got, and `tidy()` has it in `conf.method`; the p-value of a
#' row inverts that row's interval. Name a type (`type = "pc"`) to have
#' it for every statistic.
#'
#' A bootstrap result has every type below. A jackknife result has one
#' type, `"norm"`, with the t quantile in place of the normal one: the
#' bias-corrected estimate \eqn{\hat t - b_J} plus or minus
#' \eqn{t_{m-1, 1-\alpha/2}} jackknife standard errors, \eqn{m} the
#' leave-one-out values with statistics (observations, or clusters), as in
#' Tukey's jackknife interval (see [stdreg_jack()]). It is centred on the
#' bias-corrected estimate, where the printed `Estimate` is the full-sample
#' one.
#'
#' With \eqn{\alpha = 1 -} `level`, limits at \eqn{\alpha/2} and
#' \eqn{1 - \alpha/2}, replicates \eqn{t^*} and estimate \eqn{\hat t}:
#' \describe{
#'   \item{`"pc"`}{percentile: the quantiles of \eqn{t^*}.}
#'   \item{`"bc"`}{bias-corrected percentile: quantiles at
#'     \eqn{\Phi(2 z_0 + z_a)}.}
#'   \item{`"bca"`}{bias-corrected and accelerated (Efron, 1987): quantiles
#'     at \eqn{\Phi(z_0 + (z_0 + z_a) / (1 - a (z_0 + z_a)))}, the
#'     acceleration \eqn{a} estimated from the jackknife replicates, which
#'     works also when `R` is smaller than n:
#'     \eqn{a = \sum_j d_j^3 / (6 (\sum_j d_j^2)^{3/2})}, \eqn{d_j} the
#'     mean of the jackknife values minus the value leaving out unit
#'     \eqn{j} (a row, or a cluster). With `strata` the resamples vary
#'     within the strata only, and the acceleration is read within them:
#'     with \eqn{l_j = (n_s - 1)(\bar J_s - J_j)} the jackknife influence
#'     values of the units of stratum \eqn{s} (\eqn{n_s} of them, of mean
#'     \eqn{\bar J_s}), \eqn{a = \sum_s n_s^{-3} \sum_j l_j^3 / (6
#'     (\sum_s n_s^{-2} \sum_j l_j^2)^{3/2})}, the skewness over 6 of a
#'     sum of independent draws within each stratum (Davison and Hinkley
#'     1997, sections 3.2.1 and 5.3.2). Without strata this is the formula
#'     above. The \eqn{l_j} are those of boot's
#'     `empinf(type = "jack", strata = )` centred within each stratum;
#'     boot centres them on the estimate instead, which adds each stratum's
#'     jackknife bias to them, and `boot.ci()` sums them unweighted, the
#'     same as the weights here when the strata are of one size.}
#'   \item{`"norm"`}{normal: \eqn{\hat t} minus the bootstrap bias, plus or
#'     minus \eqn{z_{1-\alpha/2}} bootstrap standard errors.}
#'   \item{`"basic"`}{basic: \eqn{2 \hat t} minus the quantiles of
#'     \eqn{t^*} at \eqn{1 - \alpha/2} and \eqn{\alpha/2}.}
#'   \item{`"expanded"`}{expanded percentile (Hesterberg, 2015): the
#'     percentile interval at the wider level \eqn{2 \Phi(\sqrt{G/(G-1)}
#'     \, t_{G-1, 1-\alpha/2}) - 1}, with \eqn{G} the clusters of a cluster
#'     bootstrap and the rows otherwise. It corrects the narrowness of the
#'     percentile interval in small samples and with few clusters (at 30
#'     clusters the expansion is about 6 percent); for large \eqn{G} it is
#'     the percentile interval. \eqn{G - 1} is Hesterberg's rule for a
#'     mean, kept whatever the number of predictors \eqn{p}: with clusters
#'     it is the \eqn{G - 1} of cluster-robust inference, which counts
#'     clusters, not parameters; with rows the analogy with the HC1
#'     sandwich would suggest \eqn{n - p - 1}, but the p-value study
#'     (3 predictors, n = 50, normal errors, 2000 data sets) found the
#'     expanded percentile rejecting a null slope at the 5% level in 5.4%
#'     of data sets with \eqn{n - 1} (lm's t test 5.2%; Monte Carlo SE
#'     0.5%) \[calibrated-pvalues.csv\], and covering the slopes 94% at
#'     n = 60 with 3 predictors \[calibrated-coverage.csv\]: there
#'     \eqn{n - p - 1} would have widened it by another 3.4% without need.
#'     In the study of the defaults (`default-coverage.csv`, 3 to 5
#'     predictors, n = 50 to 200, 1000 data sets a cell) the level of
#'     \eqn{n - p} units covered within .004 of that of \eqn{n - 1} in
#'     every cell, never more than .004 above it.}
#'   \item{`"bc_expanded"`}{expanded BC: the BC interval at the level of
#'     the expanded percentile, the bias correction of a statistic whose
#'     replicates lie mostly on one side of its estimate (R-squared) with
#'     the expansion's widening; the default of R-squared when rows are
#'     resampled.}
#'   \item{`"calibrated"`}{calibrated percentile (a double bootstrap:
#'     Beran, 1987; Hall and Martin, 1988; Davison and Hinkley, 1997,
#'     section 5.6), of a result of `stdreg_boot(..., calibrate = M)` only:
#'     the quantiles of \eqn{t^*} at \eqn{\hat q(\alpha/2)} and
#'     \eqn{\hat q(1 - \alpha/2)}, the type-7 quantiles of the shares
#'     \eqn{u_b} of the inner replicates of resample \eqn{b} at or below
#'     \eqn{\hat t} (over the resamples with a finite \eqn{u_b}). Where the
#'     percentile interval of a resample would miss \eqn{\hat t} too often
#'     on one side, this moves that limit out. Its p-value is the smallest
#'     \eqn{\alpha} at which it excludes 0, never below \eqn{2 / (m + 1)},
#'     \eqn{m} the resamples with a finite \eqn{u_b}, as for the percentile
#'     interval. Not for a jackknife or a comparison ([stdreg_compare()]),
#'     whose inner replicates are not formed; see ?[stdreg_boot()] for its
#'     cost and when it helps.}
#'   \item{`"stud"`}{studentized, or bootstrap-t (Efron, 1982; Davison and
#'     Hinkley, 1997, section 5.2.1), of a result of
#'     `stdreg_boot(..., calibrate = M)` with \eqn{M \ge 25} only: with
#'     \eqn{z_b = (t^*_b - \hat t) / s_b}, \eqn{s_b} the standard deviation
#'     of the inner replicates of resample \eqn{b} (`inner_se`), and
#'     \eqn{s} that of the replicates \eqn{t^*}, the limits
#'     \eqn{\hat t - s \hat z(1 - \alpha/2)} and
#'     \eqn{\hat t - s \hat z(\alpha/2)}, \eqn{\hat z(q)} the type-7
#'     quantiles of the \eqn{m} finite \eqn{z_b}. These are the limits of
#'     `boot::boot.ci(type = "stud")` given `var.t0` \eqn{= s^2} and the
#'     inner variances, except that boot.ci reads the \eqn{(m + 1) q}-th
#'     order statistic of the \eqn{z_b} (interpolating on the normal scale
#'     between neighbours) where the type-7 quantile sits at position
#'     \eqn{1 + (m - 1) q}; the two differ by at most \eqn{s} times the
#'     spacing of the order statistics around those positions. A resample
#'     whose inner replicates leave fewer than two with statistics has no
#'     \eqn{s_b} and is left out of the \eqn{z_b}. Fewer than 25 inner resamples are refused: their
#'     standard deviation is off by about \eqn{1/\sqrt{2(M - 1)}} of itself,
#'     which spreads the tails of \eqn{z}. Its p-value is the smallest
#'     \eqn{\alpha} at which it excludes 0, never below \eqn{2 / (m + 1)}.
#'     Not for a jackknife or a comparison, as `"calibrated"`.}
#' }
#' The bias correction is \eqn{z_0 = \Phi^{-1}(p_0)} with
#' \eqn{p_0 = (\#\{t^* < \hat t\} + \#\{t^* = \hat t\}/2) / R}: ties with the
#' estimate count half. Where a limit cannot be formed (for example when all
#' replicates lie on one side of the estimate) or rests on an extreme order
#' statistic, a warning names the statistics concerned; the other limits are
#' still returned. See Davison and Hinkley (1997, ch. 5) for the intervals.
#'
#' @section Ranges of the statistics:
#' Limits are kept inside the values a statistic can take: \[0, 1\] for
#' `rsq`, `pcorsq` and dominance weights, at most 1 for `adjrsq` (it falls
#' below 0 when R-squared is small), \[-1, 1\] for `spcor` (differences:
#' twice as wide); the standardized slopes are unbounded. A normal or basic
#' interval that lies wholly beyond one end of the range is clamped to a
#' single point (typically \[0, 0\] for a statistic whose estimate is 0,
#' such as the R-squared gain of a block that explains nothing); a warning
#' names those statistics and the type, since a point claims a precision
#' the replicates do not have: use the percentile interval there, which
#' needs no clamping. An interval that does not contain
#' its own estimate (after a strong bias correction, or when both limits
#' were moved to a bound) gets a warning naming the statistics. Normal
#' and t intervals (`"norm"`, and every jackknife interval) of squared
#' correlations near 0 are unreliable: the sampling distribution is skewed
#' and bounded there, and the bias correction can put the whole interval
#' below 0. Use bootstrap percentile intervals for them.
#'
#' @template guidance
#'
#' @param object A result of [stdreg_boot()], [stdreg_jack()] or
#'   [stdreg_compare()].
#' @param parm Parameters: names as in `coef(object)` (`"betastar:x1"`,
#'   `"rsq"`, ...), statistic names (`"betastar"`, `"rsq"`, `"adjrsq"`,
#'   `"spcor"`, `"pcorsq"`, and with `importance` or `blocks` `"dominance"`
#'   and `"deltarsq"`) for all terms of a statistic, or positions. All by
#'   default.
#' @param level The confidence level.
#' @param type The interval type: `"pc"` (or boot's `"perc"`), `"bc"`,
#'   `"bca"`, `"norm"` (or `"normal"`), `"basic"`, `"expanded"` or, for a
#'   result of `stdreg_boot(..., calibrate = M)`, `"calibrated"` (or
#'   `"calibrated percentile"`, `"double"`) and `"stud"` (or
#'   `"studentized"`, `"bootstrap-t"`), in any case (`"BCa"`).
#'   `"bc_expanded"` (or `"expanded bc"`) is BC at the level of the
#'   expanded percentile. By default (`NULL`) each statistic's own (see
#'   Details); `"norm"` for a jackknife, whose only type it is.
#' @param ... Not used: any argument here is refused, naming it, and the
#'   argument meant where that is plain (boot's `conf` is `level`, a
#'   `method` is `type`).
#' @return A matrix with a row per parameter and columns labelled like those
#'   of [stats::confint()] (`"2.5 %"`, `"97.5 %"`).
#' @references
#' Efron, B. (1982). *The Jackknife, the Bootstrap and Other Resampling
#' Plans*. SIAM.
#'
#' Efron, B. (1987). Better bootstrap confidence intervals. *Journal of the
#' American Statistical Association*, 82(397), 171--185.
#'
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge University Press.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and
#' iteration. *Biometrika*, 75(4), 661--671.
#'
#' Hesterberg, T. C. (2015). What teachers should know about the bootstrap:
#' resampling in the undergraduate statistics curriculum. *The American
#' Statistician*, 69(4), 371--386.
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' confint(b)
#' confint(b, c("rsq", "betastar:complaints"), level = 0.9, type = "BCa")
#' confint(stdreg_jack(attitude), "betastar")
#' @export
confint.stdreg_resample <- function(object, parm = NULL, level = 0.95,
                                    type = NULL, ...) {
  refuse_unused(dot_names(...), interval_renames)
  r <- interval_request(object, parm, level, type)
  interval_limits(object, r$p, r$level, r$type)
}

# The parameters, level and type asked of a result, checked, in this order;
# `type` is that of each parameter (resolve_types()).
interval_request <- function(object, parm, level, type) {
  p <- select_params(parm, object$params)
  level <- check_level(level)
  list(p = p, level = level,
       type = resolve_types(object, p, check_type(type, object)))
}

# Limits for checked parameters, level and the type of each parameter:
# formed, kept inside the range of each statistic, and checked against the
# estimates. `jack`, the jackknife values of the parameters, for BCa.
interval_limits <- function(object, p, level, type, jack = NULL) {
  # Formed here, once, before any limit and outside the handlers of the
  # limits' warnings: the caller may have it already (resample_table()).
  if (is.null(jack)) jack <- bca_jackknife(object, p, type)
  out <- matrix(NA_real_, length(p), 2L,
                dimnames = list(p, limit_labels(level_probs(level))))
  for (ty in names(groups <- type_groups(type))) {
    at <- groups[[ty]]
    out[at, ] <- interval_limits_of_type(object, p[at], level, ty,
                                         jack[, at, drop = FALSE])
  }
  out
}

interval_limits_of_type <- function(object, p, level, type, jack) {
  kind <- replicate_kind(object)
  raw <- replicate_limits(kind, object, p, level, type, jack)
  lim <- clamp_limits(raw, param_ranges(object, p))
  collapsed <- collapsed_by_clamping(raw, lim)
  warn_collapsed(rownames(lim)[collapsed], kind, type)
  # A collapsed interval misses its estimate for the reason just given.
  warn_outside(lim[!collapsed, , drop = FALSE], object$t0[p][!collapsed],
               type)
  lim
}

replicate_limits <- function(kind, object, p, level, type, jack) {
  UseMethod("replicate_limits")
}

#' @exportS3Method
replicate_limits.bootstrap_replicates <- function(kind, object, p, level,
                                                  type, jack) {
  # boot_limits() reads the columns of p one at a time, over the kept
  # replicates: the replicates may fill most of the memory there is. A
  # replicate with any failed statistic is left out of every limit, as it
  # is of the standard errors, so that every statistic of a result rests on
  # the same replicates, whichever are asked for.
  boot_limits(object$t, object$t0[p], jack, level, type,
              cols = match(p, colnames(object$t)),
              rows = kept_or_all(object$t), units = resampled_units(object),
              u = if (interval_type(type)$inner) object$u,
              se = if (interval_type(type)$inner_se) object$inner_se)
}

# The bias-corrected estimate plus or minus t jackknife standard errors,
# on the degrees of freedom of jackknife_df().
#' @exportS3Method
replicate_limits.jackknife_replicates <- function(kind, object, p, level,
                                                  type, jack) {
  q <- jackknife_quantile(level, jackknife_df(object))
  centre <- object$t0[p] - object$bias[p]
  out <- cbind(centre - q * object$se[p], centre + q * object$se[p])
  dimnames(out) <- list(p, limit_labels(level_probs(level)))
  out
}

# Only BCa needs the jackknife (of a bootstrap: a jackknife result has no
# BCa intervals), so only BCa pays for it. Resamples drawn within strata
# vary within them only: the acceleration reads the jackknife values within
# their strata (stratum_influence()).
bca_jackknife <- function(object, p, type) {
  if (any(vapply(unique(type), function(ty) interval_type(ty)$jackknife,
                 logical(1)))) {
    J <- leave_one_out(object)
    keep <- kept_rows(J)
    strata <- jackknife_strata(scheme_of(object))
    # With n rows the values are several times the data: copied only when
    # some of them are left out.
    if (!all(keep)) {
      J <- J[keep, , drop = FALSE]
      strata <- strata[keep]
    }
    if (!identical(p, colnames(J))) J <- J[, p, drop = FALSE]
    stratum_influence(J, strata)
  }
}

leave_one_out <- function(object) UseMethod("leave_one_out")

# As the resamples were drawn: a cluster bootstrap leaves out one cluster at
# a time.
#' @exportS3Method
leave_one_out.stdreg_resample <- function(object) {
  leave_one_out_stats(scheme_of(object), object$data, object$spec)
}

# For a comparison, the differences of the values compared.
#' @exportS3Method
leave_one_out.stdreg_compare <- function(object) {
  J <- NextMethod()
  J <- J[, param_label(object$statistic, object$pairs[, 1L]), drop = FALSE] -
    J[, param_label(object$statistic, object$pairs[, 2L]), drop = FALSE]
  colnames(J) <- names(object$t0)
  J
}

# The range of each parameter, as a two-column matrix.
param_ranges <- function(object, p) {
  unname(as.matrix(object$params[p, c("lower", "upper"), drop = FALSE]))
}

clamp_limits <- function(lim, ranges) {
  lim[, 1L] <- pmin(pmax(lim[, 1L], ranges[, 1L]), ranges[, 2L])
  lim[, 2L] <- pmin(pmax(lim[, 2L], ranges[, 1L]), ranges[, 2L])
  lim
}

# Intervals that clamping shrank to a point although their limits, as
# formed, were apart: the whole interval lay beyond one end of the range.
collapsed_by_clamping <- function(raw, lim) {
  moved <- (!is.na(raw[, 1L]) & raw[, 1L] != lim[, 1L]) |
    (!is.na(raw[, 2L]) & raw[, 2L] != lim[, 2L])
  moved & !is.na(lim[, 1L]) & !is.na(lim[, 2L]) & lim[, 1L] == lim[, 2L] &
    raw[, 1L] != raw[, 2L]
}

# A point is no interval: it claims a precision the replicates do not have
# (a statistic with a bootstrap SE of 0.02 would show [0, 0]). What to use
# instead depends on the replicates at hand.
warn_collapsed <- function(who, kind, type) {
  if (!length(who)) return(invisible())
  warning(sprintf(paste0(
    "the %s intervals for %s lie beyond the range of the statistic: ",
    "clamped to that range, each collapsed to a point. %s"),
    collapse_type_label(kind, type), paste(who, collapse = ", "),
    collapse_advice(kind)), call. = FALSE)
}

collapse_type_label <- function(kind, type) UseMethod("collapse_type_label")

#' @exportS3Method
collapse_type_label.bootstrap_replicates <- function(kind, type) {
  type_label(type)
}

#' @exportS3Method
collapse_type_label.jackknife_replicates <- function(kind, type) {
  "jackknife t"
}

collapse_advice <- function(kind) UseMethod("collapse_advice")

#' @exportS3Method
collapse_advice.bootstrap_replicates <- function(kind) {
  paste0("Use the percentile interval (type = \"pc\"), which stays inside ",
         "the range without clamping.")
}

#' @exportS3Method
collapse_advice.jackknife_replicates <- function(kind) {
  paste0("Use the percentile interval of a bootstrap (stdreg_boot(), ",
         "type = \"pc\"), which stays inside the range without clamping.")
}

# A normal or basic interval misses its estimate after a bias correction
# larger than the spread, typically for a squared correlation near 0; a
# percentile-type one when almost all replicates lie on one side.
warn_outside <- function(lim, t0, type) {
  outside <- !is.na(t0) & ((!is.na(lim[, 1L]) & t0 < lim[, 1L]) |
                             (!is.na(lim[, 2L]) & t0 > lim[, 2L]))
  if (!any(outside)) return(invisible())
  warning(sprintf("the intervals for %s do not contain their estimates: %s.",
                  paste(rownames(lim)[outside], collapse = ", "),
                  interval_type(type)$outside),
          call. = FALSE)
}
