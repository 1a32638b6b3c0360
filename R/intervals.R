# Bootstrap confidence limits from precomputed replicates.
#
# Everything here works on numbers only: the resampling is done elsewhere and
# the replicates arrive as a matrix. The one-statistic functions ci_*() signal
# their problems as conditions of class "kovrin_interval_problem" so that
# boot_limits() can gather them into one warning per kind of problem for the
# whole table, while a direct call still shows a plain warning.

#' Bootstrap confidence limits for a table of statistics
#'
#' Computes one interval per column of a matrix of bootstrap replicates,
#' over the rows `rows`. Non-finite values left among them are dropped
#' column by column before use (the methods of a result pass its kept rows,
#' see `kept_rows()`, so that only a column without any finite value has
#' some). A statistic whose interval cannot be formed gets `NA` limits and the
#' table is still returned; every kind of problem met is reported by a single
#' warning that lists the statistics affected.
#'
#' @param t R x P numeric matrix of bootstrap replicates, one column per
#'   statistic.
#' @param t0 Numeric vector of length P, the full-sample estimates; its names
#'   (or else the column names of `t`) label the rows of the result.
#' @param jack n x P numeric matrix of leave-one-out (jackknife) values of the
#'   same statistics, used by `"bca"` for the acceleration.
#' @param level Confidence level, a single number in (0, 1), checked by the
#'   caller, as is `type`.
#' @param type One of `"pc"` (percentile), `"bc"` (bias-corrected),
#'   `"bca"` (bias-corrected and accelerated), `"norm"` (bias-corrected
#'   normal) or `"basic"`.
#' @param cols The columns of `t` the statistics of `t0` are in, one per
#'   statistic: all columns by default. The columns are read one at a time,
#'   so that no copy of `t` is made.
#' @param rows The rows of `t` to use, as positions: all by default.
#' @param units The number of independent units resampled, for
#'   `"expanded"`.
#' @param u `NULL`, or for `"calibrated"` the R x P matrix of the shares
#'   of the inner replicates (calibrated.R), read as `t` is.
#' @param se `NULL`, or for `"stud"` the R x P matrix of the standard
#'   deviations of the inner replicates, read as `t` is.
#' @return A P x 2 numeric matrix of lower and upper limits, with row names
#'   from `t0` and column names as in [stats::confint()], e.g. `"2.5 %"` and
#'   `"97.5 %"`.
#' @seealso `ci_pc()`, `ci_bca()`, `ci_norm()`, `ci_basic()`.
#' @noRd
boot_limits <- function(t, t0, jack = NULL, level = 0.95, type = "pc",
                        cols = seq_along(t0), rows = NULL, units = NA,
                        u = NULL, se = NULL) {
  P <- length(t0)
  labels <- iv_statistic_labels(t, t0, cols)
  probs <- level_probs(level)
  out <- matrix(NA_real_, P, 2L, dimnames = list(labels, limit_labels(probs)))
  # One entry per problem met: its kind, its message and who had it.
  met <- list()
  for (j in seq_len(P)) {
    tj <- kept_column(t, rows, cols[[j]])
    # Infinite replicates are rare but would silently drive sd() to NaN and
    # pull the quantiles to the ends, so they are dropped and reported.
    n_inf <- sum(is.infinite(tj))
    finite <- is.finite(tj)
    uj <- if (!is.null(u)) kept_column(u, rows, cols[[j]])
    sj <- if (!is.null(se)) kept_column(se, rows, cols[[j]])
    if (!all(finite)) {
      tj <- tj[finite]
      uj <- uj[finite]
      sj <- sj[finite]
    }
    rm(finite)
    if (n_inf > 0L) {
      met[[length(met) + 1L]] <- list(
        kind = "infinite", who = labels[j], limit = NULL,
        message = "infinite bootstrap replicates were dropped")
    }
    limits <- withCallingHandlers(
      interval_type(type)$limits(tj, t0[[j]], jack[, j], level,
                                 units = units, u = uj, se = sj),
      kovrin_interval_problem = function(cond) {
        met[[length(met) + 1L]] <<- list(kind = cond$kind, who = labels[j],
                                         limit = cond$limit,
                                         message = conditionMessage(cond))
        invokeRestart("muffleWarning")
      })
    out[j, ] <- limits
    rm(tj)
    collect_if_large(t)
  }
  iv_report(met)
  out
}

#' Percentile interval for one statistic
#'
#' The `(1 - level) / 2` and `1 - (1 - level) / 2` quantiles of the
#' replicates, by the package's type-7 `Quantile()`.
#'
#' @param t Numeric vector of finite bootstrap replicates.
#' @param t0 The full-sample estimate (not used by this interval; kept so that
#'   all interval functions are called alike).
#' @param level Confidence level in (0, 1).
#' @return `c(lower, upper)`; `NA` limits with a warning when fewer than two
#'   replicates are given.
#' @noRd
ci_pc <- function(t, t0, level = 0.95) {
  if (!iv_enough_replicates(t)) return(c(NA_real_, NA_real_))
  alpha <- 1 - level
  iv_resolved_quantile(t, c(alpha / 2, 1 - alpha / 2))
}

#' Basic (reflected percentile) interval for one statistic
#'
#' `2 * t0 - Quantile(t, c(a2, a1))` with `a1 = (1 - level) / 2`,
#' `a2 = 1 - a1`.
#'
#' @inheritParams ci_pc
#' @param t0 The full-sample estimate.
#' @return `c(lower, upper)`; `NA` limits with a warning when fewer than two
#'   replicates are given or `t0` is not finite.
#' @noRd
ci_basic <- function(t, t0, level = 0.95) {
  if (!iv_enough_replicates(t) || !iv_finite_estimate(t0)) {
    return(c(NA_real_, NA_real_))
  }
  alpha <- 1 - level
  q <- iv_resolved_quantile(t, c(1 - alpha / 2, alpha / 2),
                         limit = c("lower", "upper"))
  2 * t0 - q
}

#' Bias-corrected normal interval for one statistic
#'
#' `(t0 - bias) -/+ qnorm(1 - (1 - level) / 2) * sd(t)` with
#' `bias = mean(t) - t0`; the same as `boot::norm.ci()` with `var.t0 = var(t)`.
#'
#' @inheritParams ci_basic
#' @return `c(lower, upper)`; `NA` limits with a warning when fewer than two
#'   replicates are given or `t0` is not finite.
#' @noRd
ci_norm <- function(t, t0, level = 0.95) {
  if (!iv_enough_replicates(t) || !iv_finite_estimate(t0)) {
    return(c(NA_real_, NA_real_))
  }
  bias <- mean(t) - t0
  half <- stats::qnorm(1 - (1 - level) / 2) * stats::sd(t)
  c(t0 - bias - half, t0 - bias + half)
}

#' Bias-corrected and accelerated (BCa) interval for one statistic
#'
#' The percentile interval at the probabilities
#' `pnorm(z0 + (z0 + z) / (1 - a * (z0 + z)))`, `z = qnorm(a1)`,
#' `qnorm(a2)`, where `z0 = qnorm(p0)` and
#' `p0 = (#(t < t0) + #(t == t0) / 2) / R`: a replicate equal to the estimate
#' counts half below and half above it. `boot` uses `#(t < t0) / R`, which
#' is the same when no replicate equals `t0`; counting ties by halves keeps a
#' statistic whose replicates often repeat the estimate exactly (a discrete
#' statistic, or one at a boundary) from being shifted to one side. With
#' `a = 0` this is the bias-corrected (BC) interval, at
#' `pnorm(2 * z0 + z)`. Efron (1987), Better bootstrap confidence intervals,
#' JASA 82, 171-185; Davison and Hinkley (1997), Bootstrap Methods and their
#' Application, section 5.3.2. Because `a` comes from the explicit jackknife
#' and not from a regression on the bootstrap array, fewer replicates than
#' observations are fine.
#'
#' Problems do not stop the computation; each gives a warning:
#' * `z0` is infinite (all replicates on one side of `t0`): both limits `NA`.
#' * `1 - a * (z0 + z) <= 0` for a limit: that limit is `NA`, since the
#'   adjusted probability is then not defined (the map from `z` to it has
#'   passed its pole). The extreme replicate would pretend to a precision the
#'   interval does not have.
#' * an adjusted probability below `1 / (R + 1)` or above `R / (R + 1)`:
#'   the replicates do not resolve it, so the limit is the type-7 quantile
#'   between the two most extreme order statistics; it is kept, and flagged
#'   as unstable.
#'
#' When the jackknife values give no acceleration (fewer than three finite
#' ones, all equal, or a non-finite result), `a = 0` with a warning.
#'
#' @inheritParams ci_basic
#' @param jack Numeric vector of jackknife values of the statistic, `NaN`
#'   dropped, for the acceleration; `NULL` for BC (`a = 0`).
#' @return `c(lower, upper)`, possibly with `NA` limits as described.
#' @noRd
ci_bca <- function(t, t0, jack, level = 0.95) {
  # A statistic without an interval gets no word about its acceleration.
  if (!iv_enough_replicates(t) || !iv_finite_estimate(t0)) {
    return(c(NA_real_, NA_real_))
  }
  a <- if (is.null(jack)) 0 else usable_acceleration(jack)
  R <- length(t)
  p0 <- (sum(t < t0) + sum(t == t0) / 2) / R
  z0 <- stats::qnorm(p0)
  if (!is.finite(z0)) {
    iv_signal("infinite_z0", paste0(
      "all bootstrap replicates lie on one side of the estimate, so z0 is ",
      "infinite; limits set to NA"))
    return(c(NA_real_, NA_real_))
  }
  alpha <- 1 - level
  z <- stats::qnorm(c(alpha / 2, 1 - alpha / 2))
  den <- 1 - a * (z0 + z)
  out <- c(NA_real_, NA_real_)
  ok <- den > 0
  for (i in which(!ok)) {
    iv_signal("bca_pole", paste0(
      "1 - a (z0 + z) <= 0, so the BCa probability is not defined; ",
      "limit set to NA"), limit = c("lower", "upper")[i])
  }
  if (any(ok)) {
    p <- stats::pnorm(z0 + (z0 + z[ok]) / den[ok])
    out[ok] <- iv_resolved_quantile(t, p, limit = c("lower", "upper")[ok])
  }
  out
}

# The acceleration of one statistic, or 0 (the BC interval) with a warning
# when its jackknife values do not give one.
usable_acceleration <- function(jack) {
  a <- bca_acceleration(jack)
  if (is.na(a)) {
    iv_signal(attr(a, "kind"), paste0(
      attr(a, "reason"), "; acceleration set to 0 (BC interval)"))
    a <- 0
  }
  a
}

#' Jackknife estimate of the BCa acceleration
#'
#' `a = sum(d^3) / (6 * sum(d^2)^1.5)` with `d = mean(J) - J` over the
#' jackknife values `J`, `NaN` dropped (Efron 1987, eq. 6.6; Davison and
#' Hinkley 1997, eq. 5.23 with the jackknife influence values
#' `(n - 1) * d`, whose scale cancels).
#'
#' @param jack Numeric vector of jackknife values.
#' @return The acceleration, or `NA_real_` when it cannot be estimated, with
#'   attributes `kind` and `reason` saying why: fewer than three
#'   finite values, all values equal (0/0), or a non-finite result. Values
#'   that differ only by rounding relative to their size count as equal, since
#'   the cube ratio of rounding noise is an arbitrary number in \[-1/6, 1/6\].
#' @noRd
bca_acceleration <- function(jack) {
  J <- as.numeric(jack)
  J <- J[!is.na(J)]
  if (sum(is.finite(J)) < 3L) {
    return(iv_no_acceleration("few_jackknife",
                           "fewer than 3 finite jackknife values"))
  }
  d <- mean(J) - J
  if (all(is.finite(d)) &&
      max(abs(d)) <= 64 * .Machine$double.eps * max(abs(J))) {
    return(iv_no_acceleration("constant_jackknife",
                           "the jackknife values are all equal (0/0)"))
  }
  a <- sum(d^3) / (6 * sum(d^2)^1.5)
  if (!is.finite(a)) {
    return(iv_no_acceleration("nonfinite_acceleration",
                           "the acceleration is not finite"))
  }
  a
}

# The jackknife values of resamples drawn within strata, as
# bca_acceleration() reads them. Within strata, the linear approximation of
# a replicate is t* - t = sum_s n_s^-1 sum_j f*_sj l_sj, with f*_s the
# counts of the n_s units of stratum s in the resample and
# l_sj = (n_s - 1) (mean_s(J) - J_sj) their jackknife influence values,
# centred within the stratum as the empirical influence values are. Its
# variance is sum_s n_s^-2 sum_j l_sj^2 and its third cumulant
# sum_s n_s^-3 sum_j l_sj^3 (Davison and Hinkley 1997, sections 3.2.1 and
# 5.3.2), so the acceleration, a sixth of its skewness, is that of the
# d_sj = l_sj / n_s. Deviations from the mean of the whole sample would add
# the differences between the strata, which no resample varies, and the
# influence values of boot's empinf(type = "jack"), (n_s - 1) (t - J_sj),
# add the jackknife bias of each stratum to them. The values returned,
# -d_sj, have mean 0, so that bca_acceleration() centres them at
# nothing and reads d_sj. A stratum whose values differ by rounding only
# has none. `strata` gives the stratum of each row of J; NULL, or a single
# stratum, leaves J as it is.
stratum_influence <- function(J, strata) {
  if (is.null(strata) || length(unique(strata)) < 2L) return(J)
  out <- J
  for (rows in split(seq_len(nrow(J)), strata)) {
    m <- length(rows)
    for (j in seq_len(ncol(J))) {
      x <- J[rows, j]
      dev <- x - mean(x)
      if (all(is.finite(dev)) &&
          max(abs(dev)) <= 64 * .Machine$double.eps * max(abs(x))) {
        dev[] <- 0
      }
      out[rows, j] <- (m - 1) / m * dev
    }
  }
  out
}

# --- helpers ----------------------------------------------------------------

# Type-7 quantiles, flagging probabilities the R replicates do not resolve:
# outside [1/(R+1), R/(R+1)] the limit rests on the extreme order statistics
# and moves with every new resample.
iv_resolved_quantile <- function(t, probs, limit = c("lower", "upper")) {
  R <- length(t)
  extreme <- probs < 1 / (R + 1) | probs > R / (R + 1)
  if (any(extreme)) {
    iv_signal("extreme", paste0(
      "extreme order statistic used (probability outside [1/(R+1), R/(R+1)]); ",
      "increase R"), limit = limit[extreme])
  }
  Quantile(t, probs)
}

iv_enough_replicates <- function(t) {
  if (length(t) >= 2L) return(TRUE)
  iv_signal("few_replicates", paste0(
    "fewer than 2 finite bootstrap replicates; limits set to NA"))
  FALSE
}

iv_finite_estimate <- function(t0) {
  if (is.finite(t0)) return(TRUE)
  iv_signal("nonfinite_estimate",
                 "the full-sample estimate is not finite; limits set to NA")
  FALSE
}

iv_no_acceleration <- function(kind, reason) {
  structure(NA_real_, kind = kind, reason = reason)
}

# A warning that boot_limits() can catch, label with the statistic and muffle;
# outside it, it is an ordinary warning without a call.
iv_signal <- function(kind, message, limit = NULL) {
  cond <- structure(
    class = c("kovrin_interval_problem", "warning", "condition"),
    list(message = message, call = NULL, kind = kind, limit = limit))
  warning(cond)
}

# One warning per kind of problem, naming every statistic that had it, in the
# order the kinds were first met.
iv_report <- function(met) {
  if (length(met) == 0L) return(invisible(NULL))
  kinds <- vapply(met, `[[`, "", "kind")
  for (k in unique(kinds)) {
    these <- met[kinds == k]
    stat <- vapply(these, `[[`, "", "who")
    who <- vapply(unique(stat), function(s) {
      l <- unique(unlist(lapply(these[stat == s], `[[`, "limit")))
      if (length(l) == 0L) s else paste0(s, " (", paste(l, collapse = ", "), ")")
    }, "", USE.NAMES = FALSE)
    warning("bootstrap intervals for ", paste(who, collapse = ", "), ": ",
            these[[1L]]$message, call. = FALSE)
  }
  invisible(NULL)
}

iv_statistic_labels <- function(t, t0, cols = seq_along(t0)) {
  labels <- names(t0)
  if (is.null(labels)) labels <- colnames(t)[cols]
  if (is.null(labels)) labels <- rep("", length(t0))
  blank <- is.na(labels) | labels == ""
  labels[blank] <- paste0("column ", which(blank))
  labels
}

# Labels of levels and limits (those of types: type_label()).

# "2.5 %" and "97.5 %" for level 0.95, as stats::confint() labels its columns.
limit_labels <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

level_probs <- function(level) c((1 - level) / 2, 1 - (1 - level) / 2)

limit_level <- function(level) {
  paste0(format(100 * level, trim = TRUE, digits = 3), "%")
}
