# The one family of resampling results: bootstrap and jackknife replicates of
# the statistics, and comparisons made from either. One constructor gives
# them the same fields, and the methods below are written once for all.

# `about` is where the description of the regression comes from: the input
# of stdreg_input() or, for a comparison, the result compared. `params`
# describes each parameter (see new_params()). The fields of `extra` that
# the constructor does not set itself are kept as they are: what a
# comparison inherits from the result compared.
new_stdreg_resample <- function(t0, t, method, about, call, subclass,
                                params, extra = list()) {
  keep <- kept_rows(t)
  spread <- replicate_spread(replicate_kind(list(method = method,
                                                   rule = extra$rule)), t, keep,
                             t0)
  se <- spread$se
  bias <- spread$bias
  names(se) <- names(bias) <- names(t0)
  own <- list(t0 = t0, t = t, se = se, bias = bias, n = about$n,
              n_dropped = about$n_dropped,
              n_zero_weight = about$n_zero_weight %||%
                length(about$zero_weight),
              failed = sum(!keep),
              response = about$response, terms = about$terms,
              source = about$source, call = call, method = method,
              formula = about$formula, params = params,
              standardize = standardize_of(about))
  structure(c(own, extra[!(names(extra) %in% names(own))]),
            class = c(subclass, "stdreg_resample"))
}

# Standard errors and bias from fewer replicates than this are noise, and
# are not printed.
min_replicates <- 10L

#' Methods for resampling results
#'
#' Results of [stdreg_boot()], [stdreg_jack()] and [stdreg_compare()] share
#' these methods. `coef()` gives the full-sample estimates, `vcov()` their
#' covariance matrix (for a bootstrap the covariance of the replicates with
#' statistics; for a jackknife the jackknife covariance
#' \eqn{(n-1)/n \sum_i (\theta_{(i)} - \bar\theta)(\theta_{(i)} -
#' \bar\theta)^\top}), `nobs()` the number of observations, `formula()`
#' the formula of the regression (that of the `lm` fit, or response ~
#' predictors for a data frame or matrix), `as.data.frame()` a table with
#' one row per statistic and term (columns `statistic`, `term`, `estimate`,
#' `se`, `bias`, `lower`, `upper`, `p.value`, `type`, `level`), and
#' `summary()` the same as a coefficient table, which `print()` shows.
#'
#' @section p-values:
#' The p-value of the hypothesis that a parameter is 0 inverts the interval
#' of the type in use: it is the smallest \eqn{1 - } `level` at which that
#' interval excludes 0, so that p < 0.05 exactly when the 95% interval of
#' the same type excludes 0, and a p-value never disagrees with the limits
#' printed beside it. For percentile intervals it is about twice the smaller
#' share of replicates on either side of 0, and for basic intervals the same
#' with \eqn{2 \hat t} in place of 0; for BC and BCa the adjusted
#' probabilities are inverted, for normal intervals
#' \eqn{2 \Phi(-|\hat t - b| / s)}, and for a jackknife, whose intervals
#' take the t quantile, \eqn{2 F_{m-1}(-|\hat t - b| / s)} (\eqn{F_{m-1}}
#' the t distribution of \eqn{m - 1} degrees of freedom, \eqn{m} the
#' leave-one-out values with statistics). p-values near 0.05 need `R` in the
#' thousands to be stable.
#'
#' No p-value is smaller than what the replicates resolve, its floor; a
#' p-value that would be smaller is reported as the floor, which is then an
#' upper bound: `tidy()` and `as.data.frame()` give the floor itself, and
#' `summary()` and `print()` show it as `< 0.001` (the floor rounded up to
#' two significant digits), with the stars that bound earns. With \eqn{m}
#' the number of replicates with statistics (`R` less the failed ones):
#' \describe{
#'   \item{bootstrap, every type}{\eqn{2 / (m + 1)}: at a smaller
#'     \eqn{1 - } `level` the limits lie at probabilities below
#'     \eqn{1 / (m + 1)} or above \eqn{m / (m + 1)}, beyond the most
#'     extreme replicates (the limits themselves get a warning there), and a
#'     normal limit there rests on the normal tail, not on the replicates.
#'     So `R = 1999` gives p-values down to 0.001, `R = 999` down to 0.002.
#'     Few clusters, or strata of few rows or clusters, allow few distinct
#'     resamples, and no number of replicates resolves a tail smaller than
#'     the least likely of them: the floor is at least twice its
#'     probability, \eqn{2 \prod_h g_h^{-g_h}} for \eqn{g_h} rows or
#'     clusters drawn in stratum \eqn{h} (one stratum without `strata`).
#'     With 3 clusters that is \eqn{2/27 = 0.074}, whatever `R`.}
#'   \item{bootstrap, `"bc"` and `"bca"`}{higher where the bias correction
#'     or the acceleration moves the limit on the side of 0 beyond
#'     \eqn{1 / (m + 1)} (or \eqn{m / (m + 1)}) at a larger
#'     \eqn{1 - } `level`: the floor is the \eqn{1 - } `level` at which
#'     that limit reaches it, and so differs between statistics.}
#'   \item{jackknife}{\eqn{2^{1 - m}} for the \eqn{m} leave-one-out values
#'     (observations, or clusters), the smallest p-value of the exact
#'     sign-flip test of \eqn{m} values; a smaller normal p-value would rest
#'     on the normal tail alone. With 12 clusters that is 0.00049.}
#' }
#' Neither floor is below the precision of a double (2.2e-16). Above its
#' floor a p-value keeps its meaning: p < 1 - `level` exactly when the
#' interval at that level excludes 0.
#'
#' Standardized slopes, semipartial correlations and every difference of a
#' comparison ([stdreg_compare()]) get p-values. R-squared, adjusted
#' R-squared, squared partial correlations and dominance weights get `NA`:
#' their null value 0 is the edge of what the population value can be, where
#' an interval cannot exclude it in the usual sense (every replicate of a
#' squared correlation is at least 0), so no p-value of this kind is valid
#' there. Test such a predictor by its slope or semipartial correlation.
#'
#' When fewer than 10 replicates have statistics, the standard errors,
#' bias and p-values that `summary()` and `print()` show are `NA`, with a
#' note: from so few replicates they say nothing. So are the limits built
#' from those standard errors, the normal limits (`"norm"`, and every
#' jackknife interval, for example of a cluster jackknife with few
#' clusters). The object keeps the standard errors and bias in `se` and
#' `bias`; `confint()`, `as.data.frame()` and `tidy()` still compute every
#' number.
#' An estimate that is not defined on the full sample (`NaN` or `Inf`, such
#' as the squared partial correlation of a predictor that adds nothing to a
#' perfect fit) is printed with a note that says why.
#'
#' Every method refuses an argument it does not use, naming it (and the
#' argument meant, for boot's `conf` or a `method` that should be `type`).
#' A result holds statistics, not a fitted model: `residuals()`,
#' `fitted()`, `deviance()`, `df.residual()`, `sigma()` and `terms()` are
#' refused with a pointer to the `lm()` fit, instead of the `NULL` or empty
#' values that R's default methods would give.
#'
#' @param object,x A result of [stdreg_boot()], [stdreg_jack()] or
#'   [stdreg_compare()].
#' @param parm,level,type As in [confint.stdreg_resample()].
#' @param row.names Must be `NULL`: the table has one row per parameter
#'   (select them with `parm`).
#' @param optional Not used: the column names are always syntactic.
#' @param stringsAsFactors Make the columns `statistic`, `term` and `type`
#'   factors.
#' @param digits Significant digits to print.
#' @param ... Not used: any argument here is refused. (The print methods
#'   accept, and ignore, the formatting arguments of [print.default()],
#'   which R passes on when it prints a list holding a result.)
#' @name stdreg_resample-methods
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' coef(b)
#' head(as.data.frame(b, type = "bca"))
#' round(vcov(b)[1:3, 1:3], 4)
#' summary(b, level = 0.9)
#' summary(stdreg_jack(attitude), "betastar")
#' formula(b)
NULL

#' @rdname stdreg_resample-methods
#' @export
coef.stdreg_resample <- function(object, ...) {
  refuse_unused(dot_names(...), note = interval_note)
  object$t0
}

#' @rdname stdreg_resample-methods
#' @export
vcov.stdreg_resample <- function(object, ...) {
  refuse_unused(dot_names(...), note = interval_note)
  replicate_vcov(replicate_kind(object), object$t)
}

#' @rdname stdreg_resample-methods
#' @export
nobs.stdreg_resample <- nobs.stdreg

#' @rdname stdreg_resample-methods
#' @export
formula.stdreg_resample <- formula.stdreg

#' @rdname stdreg_resample-methods
#' @export
as.data.frame.stdreg_resample <- function(x, row.names = NULL,
                                          optional = FALSE, parm = NULL,
                                          level = 0.95, type = NULL,
                                          stringsAsFactors = FALSE, ...) {
  refuse_unused(dot_names(...), interval_renames)
  check_row_names(row.names)
  check_flag(optional, "optional")
  stringsAsFactors <- check_flag(stringsAsFactors, "stringsAsFactors")
  r <- interval_request(x, parm, level, type)
  tab <- resample_table(x, r$p, r$level, r$type)
  attr(tab, "p_floor") <- NULL
  as_factors(tab, stringsAsFactors)
}

#' @rdname stdreg_resample-methods
#' @export
summary.stdreg_resample <- function(object, parm = NULL, level = 0.95,
                                    type = NULL, ...) {
  refuse_unused(dot_names(...), interval_renames)
  r <- interval_request(object, parm, level, type)
  p <- r$p
  type <- r$type
  kept_n <- nrow(object$t) - object$failed
  few <- kept_n < min_replicates
  # From so few replicates a standard error is noise, and so is every
  # number built from it: its limits are not even formed. (A jackknife's
  # only type, the normal interval, is one of those.)
  se_limits <- few && any(vapply(unique(type), function(ty) {
    interval_type(ty)$from_se
  }, logical(1)))
  tab <- resample_table(object, p, r$level, type, limits = !se_limits)
  m <- coef_matrix(tab, p)
  p_floor <- stats::setNames(attr(tab, "p_floor"), p)
  if (few) {
    m[, c("Std. Error", "Bias", "p-value")] <- NA_real_
  }
  rsq <- if ("rsq" %in% names(object$t0)) object$t0[["rsq"]] else NA_real_
  # The description of the result, without its numbers: the replicates
  # may fill most of the memory there is.
  about <- object[!(names(object) %in% summary_leaves_out)]
  structure(c(list(coefficients = m, p_floor = p_floor,
                   level = tab$level[1L], type = single_or_each(type),
                   intervals = interval_header(type, tab$statistic),
                   title = resample_title(object), replicates = nrow(object$t),
                   kept = kept_n, withheld = withheld_label(se_limits),
                   undefined = undefined_note(object$t0[p], rsq)),
              about),
            class = c(paste0("summary.", class(object)[1L]),
                      "summary.stdreg_resample"))
}

withheld_label <- function(se_limits) {
  if (se_limits) {
    "Std. Error, Bias, limits and p-values"
  } else {
    "Std. Error, Bias and p-values"
  }
}

summary_leaves_out <- c("t0", "t", "se", "bias", "data", "spec", "params",
                        "u", "inner_se", "d")

#' @rdname stdreg_resample-methods
#' @export
print.summary.stdreg_resample <- function(
    x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_print_dots(...)
  print_header(x, x$title)
  cat(scheme_header(scheme_of(x)))
  replicates_lines(replicate_kind(x), x)
  cat(se_line(replicate_kind(x)))
  # Stars follow the p-values, and the p-values the type of each row.
  if (any(!is.na(x$coefficients[, "p-value"]))) {
    cat("p-values: the smallest 1 - level at which each row's interval",
        "excludes 0\n")
  }
  if (x$kept < min_replicates) {
    # A summary saved by an earlier version withheld these only.
    withheld <- if (is.null(x$withheld)) "Std. Error and Bias" else x$withheld
    cat(sprintf(paste0("%s not shown: too few replicates ",
                       "(%d with statistics, fewer than %d)\n"),
                withheld, x$kept, min_replicates))
  }
  if (!is.null(x$undefined)) cat(x$undefined, "\n", sep = "")
  cat("\n")
  print_coefficients(x$coefficients, digits, x$p_floor)
  invisible(x)
}

#' @rdname stdreg_resample-methods
#' @export
print.stdreg_resample <- function(x,
                                  digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  check_print_dots(...)
  print(summary(x), digits = digits)
  if (!is.null(x$run_note)) cat("\n", x$run_note, ".\n", sep = "")
  invisible(x)
}

# How the replicates were drawn, and the intervals.
replicates_lines <- function(kind, x) UseMethod("replicates_lines")

#' @exportS3Method
replicates_lines.bootstrap_replicates <- function(kind, x) {
  cat(sprintf("Resamples: R = %d", x$R))
  cat(scheme_resamples_note(scheme_of(x)))
  if (x$failed > 0L) {
    cat(sprintf(", %d without statistics (left out)", x$failed))
  }
  # The seed, drawn by the call when none was given, is what repeats the
  # resamples.
  if (!is.null(x$seed)) cat(sprintf("\nSeed: %d", x$seed))
  # A summary saved by an earlier version has one type and no description.
  intervals <- if (is.null(x$intervals)) type_label(x$type) else x$intervals
  cat("\n", paste(strwrap(sprintf("Intervals: %s %s", limit_level(x$level),
                                  intervals), width = getOption("width"),
                          exdent = 2L), collapse = "\n"), "\n", sep = "")
}

#' @exportS3Method
replicates_lines.jackknife_replicates <- function(kind, x) {
  if (x$failed > 0L) {
    cat(sprintf("Replicates without statistics: %d (left out)\n", x$failed))
  }
  # The t quantile of jackknife_df(), from the values with statistics;
  # the limits are centred where the Estimate column is not.
  m <- x$kept
  cat(sprintf("Intervals: %s t (%d df: %d %ss - 1) around Estimate - Bias\n",
              limit_level(x$level), m - 1L, m, scheme_unit(scheme_of(x))))
}

resample_title <- function(object) {
  paste(replicates_label(replicate_kind(object)), "of",
        resample_subject(object))
}

replicates_label <- function(kind) UseMethod("replicates_label")
#' @exportS3Method
replicates_label.bootstrap_replicates <- function(kind) "Bootstrap"
#' @exportS3Method
replicates_label.jackknife_replicates <- function(kind) "Jackknife"

# What the parameters of a result are.
resample_subject <- function(object) UseMethod("resample_subject")

#' @exportS3Method
resample_subject.stdreg_resample <- function(object) {
  "standardized regression statistics"
}

#' @exportS3Method
resample_subject.stdreg_compare <- function(object) {
  paste("differences of", object$statistic)
}

# The table behind summary(), print(), as.data.frame() and tidy(): one row
# per parameter, for parameters, level and type already checked; without
# `limits`, the limits are NA and not computed. The jackknife that BCa
# needs is computed once, for the limits and the p-values.
resample_table <- function(object, p, level, type, limits = TRUE) {
  jack <- bca_jackknife(object, p, type)
  lim <- if (limits) {
    interval_limits(object, p, level, type, jack)
  } else {
    matrix(NA_real_, length(p), 2L)
  }
  info <- object$params[p, , drop = FALSE]
  pv <- p_values(object, p, type, jack)
  out <- data.frame(statistic = info$statistic, term = info$term,
                    estimate = unname(object$t0[p]),
                    se = unname(object$se[p]), bias = unname(object$bias[p]),
                    lower = unname(lim[, 1L]), upper = unname(lim[, 2L]),
                    p.value = unname(as.numeric(pv)), type = as.character(type),
                    level = level, stringsAsFactors = FALSE)
  # For the printed table only: which p-values are upper bounds.
  attr(out, "p_floor") <- unname(attr(pv, "floor"))
  out
}

# A result holds statistics, not a fitted model, where R's default methods
# would answer residuals() and the like with NULL or an empty value.
refuse_model_method <- function(fun, object) {
  stop(sprintf(paste0(
    "%s() is not available for a result of %s(): it holds standardized ",
    "regression statistics, not a fitted model. Use %s() of the lm() fit; ",
    "formula() gives the formula to refit it with."), fun, class(object)[1L],
    fun), call. = FALSE)
}

#' @rdname stdreg_resample-methods
#' @importFrom stats residuals fitted deviance df.residual sigma terms formula
#' @export
residuals.stdreg_resample <- function(object, ...) {
  refuse_model_method("residuals", object)
}

#' @rdname stdreg_resample-methods
#' @export
fitted.stdreg_resample <- function(object, ...) {
  refuse_model_method("fitted", object)
}

#' @rdname stdreg_resample-methods
#' @export
deviance.stdreg_resample <- function(object, ...) {
  refuse_model_method("deviance", object)
}

#' @rdname stdreg_resample-methods
#' @export
df.residual.stdreg_resample <- function(object, ...) {
  refuse_model_method("df.residual", object)
}

#' @rdname stdreg_resample-methods
#' @export
sigma.stdreg_resample <- function(object, ...) {
  refuse_model_method("sigma", object)
}

#' @rdname stdreg_resample-methods
#' @export
terms.stdreg_resample <- function(x, ...) refuse_model_method("terms", x)
