# p-values of the hypothesis that a parameter is 0, by inverting the
# interval of the type in use: the p-value is the smallest 1 - level at
# which that interval excludes 0, so that p < 1 - level exactly when the
# interval at that level excludes 0.
#
# Only the standardized slopes, the semipartial correlations and the
# differences of a comparison have a null value inside their range (the
# statistics marked `testable` in statistics_table). For
# R-squared, squared partial correlations and dominance weights the null
# lies on the edge of the range, where no interval of these types can
# exclude it in the usual sense (a percentile interval of a squared
# statistic excludes 0 as soon as every replicate is positive), so their
# p-value is NA.
#
# A p-value is never smaller than what the replicates resolve (its floor,
# see p_floor_rule()): below the floor the interval at that level rests on
# the most extreme replicates, or on the normal tail alone, and the
# inverted value says nothing the replicates support. A p-value below its
# floor is reported as the floor, an upper bound.

# The p-values of parameters p of a result, for an interval type already
# checked; NA where the null is on the edge of the range. `jack`, the
# jackknife values of the parameters, for BCa. Each p-value is at least its
# floor, which the attribute "floor" holds (NA with the p-value): a p-value
# equal to its floor is an upper bound.
p_values <- function(object, p, type, jack = NULL) {
  if (is.null(jack)) jack <- bca_jackknife(object, p, type)
  out <- floor <- stats::setNames(rep(NA_real_, length(p)), p)
  testable <- object$params[p, "testable"]
  type <- rep_len(type, length(p))
  for (ty in names(groups <- type_groups(type))) {
    at <- groups[[ty]][testable[groups[[ty]]]]
    if (!length(at)) next
    pv <- replicate_p_values(replicate_kind(object), object, p[at], ty,
                             if (!is.null(jack)) jack[, at, drop = FALSE])
    out[at] <- pv[1L, ]
    floor[at] <- pv[2L, ]
  }
  floor[is.na(out)] <- NA_real_
  structure(pmax(out, floor), floor = floor)
}

# The smallest p-value that m kept replicates resolve, before what BC and
# BCa add (bca_p_value()). A bootstrap interval at 1 - level < 2 * tail has
# a limit at a probability below tail or above 1 - tail, where tail is the
# least probability of a tail that the replicates resolve (resolved_tail()):
# that of the most extreme of m replicates, or of a single distinct
# resample. For the normal interval that is where its tail goes beyond
# anything the replicates show. A jackknife has no distribution of
# replicates, only m leave-one-out values: the exact sign-flip test of m
# values, the finest test of their centre that needs no normal tail, cannot
# go below 2 / 2^m, and a normal p-value smaller than that rests on the
# normal tail alone. Neither goes below the precision of a double, as
# format.pval() has it.
p_floor_rule <- function(kind, m, tail = 1 / (m + 1)) {
  UseMethod("p_floor_rule")
}

#' @exportS3Method
p_floor_rule.bootstrap_replicates <- function(kind, m, tail = 1 / (m + 1)) {
  min(1, max(2 * tail, .Machine$double.eps))
}

#' @exportS3Method
p_floor_rule.jackknife_replicates <- function(kind, m, tail = 1 / (m + 1)) {
  min(1, max(2^(1 - m), .Machine$double.eps))
}

# The least probability of a tail that m replicates of a design resolve.
# m replicates put about 1 / (m + 1) of the probability below the least of
# them. The exact distribution of the replicates is over the distinct
# resamples, each at least as likely as the least likely one, `least`
# (scheme_least_resample()): a limit at a probability below that rests on
# a single resample wherever it lies, so that with 3 clusters, whose least
# likely resample (one cluster drawn three times) has probability 1/27, no
# number of replicates resolves a tail below 1/27.
resolved_tail <- function(m, least = 0) max(1 / (m + 1), least)

# A 2-row matrix, a column per parameter of q: the p-values as the interval
# inverts them, and their floors.
replicate_p_values <- function(kind, object, q, type, jack) {
  UseMethod("replicate_p_values")
}

#' @exportS3Method
replicate_p_values.bootstrap_replicates <- function(kind, object, q, type,
                                                    jack) {
  # The replicates the limits and standard errors use, and no others.
  rows <- kept_or_all(object$t)
  scheme <- scheme_of(object)
  units <- scheme_units(scheme, object$n)
  least <- scheme_least_resample(scheme, object$n)
  inner <- interval_type(type)$inner
  inner_se <- interval_type(type)$inner_se
  vapply(seq_along(q), function(j) {
    t <- kept_column(object$t, rows, q[j])
    u <- if (inner) kept_column(object$u, rows, q[j])
    se <- if (inner_se) kept_column(object$inner_se, rows, q[j])
    pv <- boot_p_value(kind, t, object$t0[[q[j]]], jack[, j], type, units,
                       u, se, least)
    rm(t)
    # The copies of a column would pile up, see collect_if_large().
    collect_if_large(object$t)
    pv
  }, numeric(2))
}

#' @exportS3Method
replicate_p_values.jackknife_replicates <- function(kind, object, q, type,
                                                    jack) {
  m <- nrow(object$t) - object$failed
  rbind(normal_p_value(object$t0[q] - object$bias[q], object$se[q],
                       jackknife_df(object)),
        p_floor_rule(kind, m))
}

# The p-value of one statistic from its kept bootstrap replicates t and
# estimate t0 (of the replicate kind `kind`), and its floor; jack, its
# jackknife values, for "bca"; u, the shares of the inner replicates of the
# same rows, for "calibrated"; se, the standard deviations of those inner
# replicates, for "stud"; least, the probability of the least likely
# distinct resample of the design (scheme_least_resample()). NA where the
# interval has no limits.
boot_p_value <- function(kind, t, t0, jack, type, units = NA, u = NULL,
                         se = NULL, least = 0) {
  finite <- is.finite(t)
  t <- t[finite]
  if (!is.null(u)) u <- u[finite]
  if (!is.null(se)) se <- se[finite]
  if (length(t) < 2L || !is.finite(t0)) return(c(NA_real_, NA_real_))
  tail <- resolved_tail(length(t), least)
  floor <- p_floor_rule(kind, length(t), tail)
  p <- interval_type(type)$p_value(t, t0, jack, units = units, u = u,
                                   se = se, tail = tail)
  # BC and BCa move the limits away from the probabilities of the level;
  # their own floor is where the limit on the side of 0 reaches an extreme
  # order statistic.
  if (!is.null(attr(p, "floor"))) floor <- max(floor, attr(p, "floor"))
  c(as.numeric(p), floor)
}

# centre +/- z se excludes 0 exactly when z < |centre| / se; with `df`, the
# same for the t quantile of those degrees of freedom (NA without any).
normal_p_value <- function(centre, se, df = Inf) {
  if (df < 1) return(rep(NA_real_, length(centre)))
  out <- 2 * stats::pt(-abs(centre) / se, df)
  out[se == 0] <- as.numeric(centre[se == 0] == 0)
  out
}

# For the interval [Q(a/2), Q(1 - a/2)] of type-7 quantiles Q of the sorted
# replicates x: the smallest a at which it excludes the value c.
quantile_p_value <- function(x, c) {
  e <- crossing_probs(x, c)
  max(0, min(1, 2 * e[["below"]], 2 * (1 - e[["above"]])))
}

# BCa (a = 0: BC) limits are Q(p1), Q(p2) with
# p = pnorm(z0 + u / (1 - a u)), u = z0 + qnorm(a/2) or z0 + qnorm(1 - a/2).
# p is increasing in u where 1 - a u > 0, and the map inverts to
# u = (w - z0) / (1 + a (w - z0)) for w = qnorm(p). Where 1 + a (w - z0) <= 0
# no valid u reaches that probability: every limit of that side then lies
# beyond it, on the side of the excluded value or away from it depending on
# the sign of a.
#
# The p-value comes with the attribute "floor": the smallest 1 - level at
# which the limit on the side that excludes 0 still lies at a probability
# the replicates resolve, `tail` or 1 - tail (resolved_tail()).
bca_p_value <- function(x, t0, a, tail = 1 / (length(x) + 1)) {
  R <- length(x)
  z0 <- stats::qnorm((sum(x < t0) + sum(x == t0) / 2) / R)
  if (!is.finite(z0)) return(NA_real_)
  e <- crossing_probs(x, 0)
  alpha_at <- function(prob, side) {
    if (prob <= 0) return(if (side == "lower") 0 else 1)
    if (prob >= 1) return(if (side == "lower") 1 else 0)
    d <- stats::qnorm(prob) - z0
    if (1 + a * d <= 0) {
      return(if ((a > 0) == (side == "lower")) 0 else 1)
    }
    z <- d / (1 + a * d) - z0
    if (side == "lower") 2 * stats::pnorm(z) else 2 * stats::pnorm(-z)
  }
  lower <- alpha_at(e[["below"]], "lower")
  upper <- alpha_at(e[["above"]], "upper")
  floor <- if (lower <= upper) {
    alpha_at(tail, "lower")
  } else {
    alpha_at(1 - tail, "upper")
  }
  structure(min(1, lower, upper), floor = min(1, floor))
}

# Where the type-7 quantile function of the sorted values x crosses c:
# `below` is the largest probability p with Q(p) <= c (-Inf when every value
# exceeds c), `above` the smallest with Q(p) >= c (Inf when every value is
# below c). Q runs linearly between (i - 1) / (R - 1) and i / (R - 1).
crossing_probs <- function(x, c) {
  R <- length(x)
  at <- function(h) (h - 1) / (R - 1)
  below <- if (x[1L] > c) {
    -Inf
  } else if (x[R] <= c) {
    1
  } else {
    i <- max(which(x <= c))
    at(i + (c - x[i]) / (x[i + 1L] - x[i]))
  }
  above <- if (x[R] < c) {
    Inf
  } else if (x[1L] >= c) {
    0
  } else {
    j <- min(which(x >= c))
    at(j - 1L + (c - x[j - 1L]) / (x[j] - x[j - 1L]))
  }
  c(below = below, above = above)
}
