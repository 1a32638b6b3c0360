# The interval types: what each is called, which replicates have it, and
# how its limits and p-values are formed. A type is one row here.

# The interval types, one row each, the default of each kind of replicates
# first among those of that kind. Each says
# * `aliases`: other names it is asked by (boot::boot.ci()'s among them), the
#   first one shown in messages;
# * `label`: its name in printed output, `short` in lists of types;
# * `kinds`: the kinds of replicates that have it. The limits and p-values
#   below are those of a bootstrap; a jackknife forms its normal limits
#   from its own standard errors (replicate_limits());
# * `limits`: the limits of one statistic from its finite bootstrap
#   replicates t, estimate t0 and jackknife values jack (see ci_pc()),
#   `units`, the number of independent units resampled (scheme_units()),
#   `u`, the shares of the inner replicates of the same rows of t
#   (NULL without `calibrate`, see calibrated.R), and `se`, the standard
#   deviations of those inner replicates (NULL but for a type with
#   `inner_se`);
# * `p_value`: the smallest 1 - level at which those limits exclude 0, with
#   the attribute "floor" where the type has a floor of its own beyond the
#   replicates' (see pvalues.R), which it reads from `tail`, the least
#   probability of a tail that the replicates resolve (resolved_tail());
# * `jackknife`: whether it needs the jackknife values (bca_jackknife());
# * `from_se`: whether its limits are built from the standard error;
# * `inner`: whether it needs the inner resamples of `calibrate`;
# * `inner_se`: whether it needs their standard deviations too (more than
#   one inner resample per resample, check_inner_se());
# * `outside`: what to say of an interval that misses its estimate.
interval_row <- function(name, aliases = character(), label, short = label,
                         kinds = "bootstrap", limits, p_value,
                         jackknife = FALSE, from_se = FALSE, inner = FALSE,
                         inner_se = FALSE, outside) {
  list(name = name, aliases = aliases, label = label, short = short,
       kinds = kinds, limits = limits, p_value = p_value,
       jackknife = jackknife, from_se = from_se, inner = inner,
       inner_se = inner_se, outside = outside)
}

# Advice for an interval missing its estimate, shared by several types.
outside_reflected <- paste0(
  "the bias correction or the reflection moved them past it; for ",
  "squared correlations near 0 prefer bootstrap percentile or BCa ",
  "intervals")
outside_one_side <- paste0("most replicates lie on one side of the ",
                           "estimate; increase R")

interval_type_table <- list(
  interval_row(
    "pc", c("perc", "percentile"), "percentile",
    kinds = c("bootstrap", "survey"),
    limits = function(t, t0, jack, level, ...) ci_pc(t, t0, level),
    p_value = function(t, t0, jack, ...) quantile_p_value(sort(t), 0),
    outside = paste0("most replicates lie on one side of the estimate (a ",
                     "biased statistic); BC or BCa intervals correct for ",
                     "that")),
  # BC is BCa without acceleration.
  interval_row(
    "bc", label = "bias-corrected", short = "BC",
    limits = function(t, t0, jack, level, ...) ci_bca(t, t0, NULL, level),
    p_value = function(t, t0, jack, tail, ...) {
      bca_p_value(sort(t), t0, 0, tail)
    },
    outside = outside_one_side),
  interval_row(
    "bca", label = "BCa",
    limits = function(t, t0, jack, level, ...) ci_bca(t, t0, jack, level),
    p_value = function(t, t0, jack, tail, ...) {
      bca_p_value(sort(t), t0, suppressWarnings(
        usable_acceleration(jack[!is.na(jack)])), tail)
    },
    jackknife = TRUE, outside = outside_one_side),
  interval_row(
    "norm", "normal", "normal", kinds = c("bootstrap", "jackknife", "survey"),
    limits = function(t, t0, jack, level, ...) ci_norm(t, t0, level),
    p_value = function(t, t0, jack, ...) {
      normal_p_value(2 * t0 - mean(t), stats::sd(t))
    },
    from_se = TRUE, outside = outside_reflected),
  # 2 t0 - Q(1 - a/2) > 0 exactly when Q(1 - a/2) < 2 t0, and so on: the
  # percentile rule with 2 t0 in place of 0.
  interval_row(
    "basic", label = "basic",
    limits = function(t, t0, jack, level, ...) ci_basic(t, t0, level),
    p_value = function(t, t0, jack, ...) quantile_p_value(sort(t), 2 * t0),
    outside = outside_reflected),
  # The percentile interval at the wider level of expanded_level(), which
  # widens it by the factor a t interval of G - 1 degrees of freedom and
  # the divisor G - 1 would add to a normal one.
  interval_row(
    "expanded", "expanded percentile", "expanded percentile",
    short = "expanded",
    limits = function(t, t0, jack, level, units, ...) {
      ci_pc(t, t0, expanded_level(level, units))
    },
    p_value = function(t, t0, jack, units, tail, ...) {
      structure(expanded_p(quantile_p_value(sort(t), 0), units),
                floor = expanded_p(2 * tail, units))
    },
    outside = paste0("most replicates lie on one side of the estimate (a ",
                     "biased statistic)")),
  # BC at the level of the expanded percentile: the bias correction of a
  # statistic whose replicates lie mostly on one side of the estimate
  # (R-squared) with the expansion's widening for small samples. Its
  # p-value is BC's at the expanded level, as the expanded percentile's is
  # the percentile's.
  interval_row(
    "bc_expanded", c("expanded bc", "expanded bias-corrected"),
    "expanded bias-corrected", short = "expanded BC",
    limits = function(t, t0, jack, level, units, ...) {
      ci_bca(t, t0, NULL, expanded_level(level, units))
    },
    p_value = function(t, t0, jack, units, tail, ...) {
      p <- bca_p_value(sort(t), t0, 0, tail)
      structure(expanded_p(as.numeric(p), units),
                floor = expanded_p(attr(p, "floor"), units))
    },
    outside = outside_one_side),
  # The percentile interval at the probabilities that the inner resamples
  # of a double bootstrap calibrate (calibrated.R).
  interval_row(
    "calibrated", c("calibrated percentile", "double"),
    "calibrated percentile", short = "calibrated",
    limits = function(t, t0, jack, level, units, u, ...) {
      ci_calibrated(t, u, level)
    },
    p_value = function(t, t0, jack, units, u, ...) calibrated_p(t, u),
    inner = TRUE,
    outside = paste0("most replicates lie on one side of the estimate (a ",
                     "biased statistic)")),
  # The bootstrap-t: each outer replicate studentized by the standard
  # deviation of its own inner replicates (calibrated.R).
  interval_row(
    "stud", c("studentized", "bootstrap-t"), "studentized",
    limits = function(t, t0, jack, level, units, u, se, ...) {
      ci_stud(t, t0, se, level)
    },
    p_value = function(t, t0, jack, units, u, se, ...) stud_p(t, t0, se),
    inner = TRUE, inner_se = TRUE,
    outside = paste0("most replicates lie on one side of the estimate (a ",
                     "biased statistic), and so most studentized ones on ",
                     "one side of 0"))
)
# The t interval of survey replicates, on the design's degrees of freedom:
# its limits and p-values come from the design's standard errors
# (survey.R), never from a distribution of resamples.
interval_type_table <- c(interval_type_table, list(interval_row(
  "t", "design t", "t", kinds = "survey",
  limits = function(...) {
    stop("t intervals come from a design's standard errors.", call. = FALSE)
  },
  p_value = function(...) {
    stop("t p-values come from a design's standard errors.", call. = FALSE)
  },
  from_se = TRUE, outside = outside_reflected)))
names(interval_type_table) <- vapply(interval_type_table, `[[`, "", "name")

# Every name a type is asked by, lower case, and the type it names.
type_aliases <- function() {
  names_of <- lapply(interval_type_table, function(r) c(r$name, r$aliases))
  stats::setNames(rep(names(names_of), lengths(names_of)),
                  unlist(names_of, use.names = FALSE))
}

# The row of a canonical type.
interval_type <- function(type) {
  out <- interval_type_table[[type]]
  if (is.null(out)) stop("unknown interval type: ", type, call. = FALSE)
  out
}

# The interval types of a kind of replicates, the default first.
interval_types <- function(kind) {
  has <- vapply(interval_type_table, function(r) {
    inherits(kind, paste0(r$kinds, "_replicates"))
  }, logical(1))
  names(interval_type_table)[has]
}

type_label <- function(type) interval_type(type)$label

# The short labels of interval types.
type_short <- function(types) {
  vapply(interval_type_table[types], `[[`, "", "short", USE.NAMES = FALSE)
}

# The nominal level at which a percentile interval has the width of the
# expanded percentile interval of `level` for G independent units (the
# clusters of a cluster bootstrap, else the rows): its normal quantile is
# sqrt(G / (G - 1)) times the t quantile of G - 1 degrees of freedom
# (Hesterberg 2015, The American Statistician 69:371). It corrects the
# narrowness of the percentile interval in small samples, most of all with
# few clusters.
expanded_level <- function(level, units) {
  stretch <- sqrt(units / (units - 1)) * stats::qt((1 + level) / 2, units - 1)
  2 * stats::pnorm(stretch) - 1
}

# The p-value of the expanded interval from that of the percentile interval
# p: the 1 - level whose expanded level is 1 - p.
expanded_p <- function(p, units) {
  z <- stats::qnorm(1 - p / 2) / sqrt(units / (units - 1))
  2 * stats::pt(-z, units - 1)
}
