# p-values of the hypothesis that a parameter is 0, by inverting the
# interval of the type in use: the p-value is the smallest 1 - level at
# which that interval excludes 0, so that p < 1 - level exactly when the
# interval at that level excludes 0.
#
# Only the standardized slopes, the semipartial correlations and the
# differences of a comparison have a null value inside their range. For
# R-squared, squared partial correlations and dominance weights the null
# lies on the edge of the range, where no interval of these types can
# exclude it in the usual sense (a percentile interval of a squared
# statistic excludes 0 as soon as every replicate is positive), so their
# p-value is NA.

# Statistics whose value 0 is an interior point of their range.
interior_null_statistics <- c("betastar", "spcor")

# The p-values of parameters p of a result, for an interval type already
# checked; NA where the null is on the edge of the range. `jack`, the
# jackknife values of the parameters, for BCa.
p_values <- function(object, p, type, jack = bca_jackknife(object, p, type)) {
  out <- stats::setNames(rep(NA_real_, length(p)), p)
  testable <- object$params[p, "testable"]
  if (!any(testable)) return(out)
  if (!is.null(jack)) jack <- jack[, testable, drop = FALSE]
  out[testable] <- replicate_p_values(replicate_kind(object), object,
                                      p[testable], type, jack)
  out
}

replicate_p_values <- function(kind, object, q, type, jack) {
  UseMethod("replicate_p_values")
}

#' @exportS3Method
replicate_p_values.bootstrap_replicates <- function(kind, object, q, type,
                                                    jack) {
  vapply(seq_along(q), function(j) {
    pv <- boot_p_value(object$t[, q[j]], object$t0[[q[j]]], jack[, j], type)
    # The copies of a column would pile up, see collect_if_large().
    collect_if_large(object$t)
    pv
  }, numeric(1))
}

#' @exportS3Method
replicate_p_values.jackknife_replicates <- function(kind, object, q, type,
                                                    jack) {
  normal_p_value(object$t0[q] - object$bias[q], object$se[q])
}

# The p-value of one statistic from its bootstrap replicates t (failed ones
# left out here, as the intervals leave them out) and estimate t0; jack,
# its jackknife values, for "bca". NA where the interval has no limits.
boot_p_value <- function(t, t0, jack, type) {
  t <- t[is.finite(t)]
  if (length(t) < 2L || !is.finite(t0)) return(NA_real_)
  switch(type,
         pc = quantile_p_value(sort(t), 0),
         # 2 t0 - Q(1 - a/2) > 0 exactly when Q(1 - a/2) < 2 t0, and so on:
         # the percentile rule with 2 t0 in place of 0.
         basic = quantile_p_value(sort(t), 2 * t0),
         norm = normal_p_value(2 * t0 - mean(t), stats::sd(t)),
         bc = bca_p_value(sort(t), t0, 0),
         bca = bca_p_value(sort(t), t0, suppressWarnings(
           usable_acceleration(jack[!is.na(jack)]))))
}

# centre +/- z se excludes 0 exactly when z < |centre| / se.
normal_p_value <- function(centre, se) {
  out <- 2 * stats::pnorm(-abs(centre) / se)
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
bca_p_value <- function(x, t0, a) {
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
  min(1, alpha_at(e[["below"]], "lower"), alpha_at(e[["above"]], "upper"))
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
