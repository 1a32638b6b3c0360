# The one family of resampling results: bootstrap and jackknife replicates of
# the statistics, and comparisons made from either. One constructor gives
# them the same fields, and the methods below are written once for all.

# `about` is where the description of the regression comes from: the input
# of stdreg_input() or, for a comparison, the result compared.
new_stdreg_resample <- function(t0, t, method, about, call, subclass,
                                extra = list()) {
  keep <- kept_rows(t)
  if (method == "bootstrap") {
    # Without a copy of the kept rows: the replicates may fill most of the
    # memory there is.
    mom <- replicate_moments(t, keep)
    se <- mom$sd
    bias <- mom$mean - t0
  } else {
    ok <- t[keep, , drop = FALSE]
    se <- sqrt(diag(jack_vcov(ok)))
    bias <- (nrow(ok) - 1) * (colMeans(ok) - t0)
  }
  names(se) <- names(bias) <- names(t0)
  structure(c(list(t0 = t0, t = t, se = se, bias = bias, n = about$n,
                   n_dropped = about$n_dropped, failed = sum(!keep),
                   response = about$response, terms = about$terms,
                   source = about$source, call = call, method = method,
                   formula = about$formula),
              extra),
            class = c(subclass, "stdreg_resample"))
}

# Replicates with statistics: a row with any non-finite value is failed, an
# infinite one as much as a NaN one. Read in blocks of rows, so that no
# matrix the size of t is made on the way.
kept_rows <- function(t) {
  out <- logical(nrow(t))
  for (rows in row_blocks(t)) {
    out[rows] <- is.finite(rowSums(t[rows, , drop = FALSE]))
    collect_if_large(t)
  }
  out
}

# The rows of a replicate matrix in blocks of about 8 MB.
row_blocks <- function(t) {
  n <- nrow(t)
  size <- max(1L, as.integer(2^20 / max(1L, ncol(t))))
  starts <- seq.int(1L, n, by = size)
  lapply(starts, function(from) from:min(n, from + size - 1L))
}

# R sizes its heap for what is live, with room to spare: with a large
# replicate matrix live, the copies of its blocks or columns pile up to
# nearly half its size before R collects them of its own accord. For a
# matrix of more than 16 MB they are collected as they go. A collection of
# the young generation is enough (the copies are new, the replicates old)
# and costs a few milliseconds, where a full one costs tens.
collect_if_large <- function(t) {
  if (8 * length(t) >= 2^24) gc(verbose = FALSE, full = FALSE)
  invisible()
}

kept <- function(t) t[kept_rows(t), , drop = FALSE]

# The covariance of the replicates with statistics, without a copy of them
# where it can be helped: the rows left out are then those with a missing
# value, which stats::cov() itself can leave out, with the same result.
kept_cov <- function(t) {
  keep <- kept_rows(t)
  if (all(keep)) return(stats::cov(t))
  if (any(keep) && identical(keep, stats::complete.cases(t))) {
    return(stats::cov(t, use = "complete.obs"))
  }
  # No row kept, or some row failed by an infinite value only.
  stats::cov(t[keep, , drop = FALSE])
}

# The jackknife covariance of replicates J (rows with statistics only).
jack_vcov <- function(J) {
  m <- nrow(J)
  centred <- sweep(J, 2L, colMeans(J))
  (m - 1) / m * crossprod(centred)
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
#' \eqn{2 \Phi(-|\hat t - b| / s)}. From `R` replicates a bootstrap p-value
#' resolves steps of about `1 / R`: a p-value below `1 / R` rests on the most
#' extreme replicates, as the limits at that level would (report it as
#' p < 1/R); 0 means that every replicate lies on one side of 0; p-values
#' near 0.05 need `R` in the thousands to be stable.
#'
#' Standardized slopes, semipartial correlations and every difference of a
#' comparison ([stdreg_compare()]) get p-values. R-squared, adjusted
#' R-squared, squared partial correlations and dominance weights get `NA`:
#' their null value 0 is the edge of what the population value can be, where
#' an interval cannot exclude it in the usual sense (every replicate of a
#' squared correlation is at least 0), so no p-value of this kind is valid
#' there. Test such a predictor by its slope or semipartial correlation.
#'
#' When fewer than 10 replicates have statistics, the standard errors and
#' bias that `summary()` and `print()` show are `NA`, with a note: from so
#' few replicates they say nothing. The object keeps them in `se` and `bias`.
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
  if (object$method == "bootstrap") return(kept_cov(object$t))
  jack_vcov(kept(object$t))
}

#' @rdname stdreg_resample-methods
#' @export
nobs.stdreg_resample <- function(object, ...) {
  refuse_unused(dot_names(...), note = interval_note)
  object$n
}

#' @rdname stdreg_resample-methods
#' @export
formula.stdreg_resample <- function(x, ...) {
  refuse_unused(dot_names(...))
  x$formula
}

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
  p <- select_params(parm, names(x$t0))
  level <- check_level(level)
  type <- check_type(type, x$method)
  as_factors(resample_table(x, p, level, type), stringsAsFactors)
}

#' @rdname stdreg_resample-methods
#' @export
summary.stdreg_resample <- function(object, parm = NULL, level = 0.95,
                                    type = NULL, ...) {
  refuse_unused(dot_names(...), interval_renames)
  p <- select_params(parm, names(object$t0))
  level <- check_level(level)
  type <- check_type(type, object$method)
  tab <- resample_table(object, p, level, type)
  kept_n <- nrow(object$t) - object$failed
  m <- coef_matrix(tab, p)
  if (kept_n < min_replicates) m[, c("Std. Error", "Bias")] <- NA_real_
  rsq <- if ("rsq" %in% names(object$t0)) object$t0[["rsq"]] else NA_real_
  structure(list(coefficients = m, level = tab$level[1L], type = type,
                 title = resample_title(object), method = object$method,
                 R = object$R, seed = object$seed, replicates = nrow(object$t),
                 kept = kept_n, failed = object$failed, n = object$n,
                 n_dropped = object$n_dropped, response = object$response,
                 terms = object$terms, source = object$source,
                 strata = object$strata, call = object$call,
                 undefined = undefined_note(object$t0[p], rsq)),
            class = c(paste0("summary.", class(object)[1L]),
                      "summary.stdreg_resample"))
}

#' @rdname stdreg_resample-methods
#' @export
print.summary.stdreg_resample <- function(
    x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_print_dots(...)
  print_header(x, x$title)
  if (x$method == "bootstrap") {
    cat(sprintf("Resamples: R = %d", x$R))
    if (!is.null(x$strata)) {
      cat(sprintf(", stratified by %s (%d strata)", x$strata$label,
                  length(x$strata$sizes)))
    }
    if (x$failed > 0L) {
      cat(sprintf(", %d without statistics (left out)", x$failed))
    }
    # The seed, drawn by the call when none was given, is what repeats
    # the resamples.
    if (!is.null(x$seed)) cat(sprintf("\nSeed: %d", x$seed))
    cat(sprintf("\nIntervals: %s %s\n", limit_level(x$level),
                type_label(x$type)))
  } else {
    if (x$failed > 0L) {
      cat(sprintf("Replicates without statistics: %d (left out)\n",
                  x$failed))
    }
    cat(sprintf("Intervals: %s normal, jackknife standard errors\n",
                limit_level(x$level)))
  }
  if (x$kept < min_replicates) {
    cat(sprintf(paste0("Std. Error and Bias not shown: too few replicates ",
                       "(%d with statistics, fewer than %d)\n"),
                x$kept, min_replicates))
  }
  if (!is.null(x$undefined)) cat(x$undefined, "\n", sep = "")
  cat("\n")
  print_coefficients(x$coefficients, digits)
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

resample_title <- function(object) {
  what <- if (inherits(object, "stdreg_compare")) {
    paste("differences of", object$statistic)
  } else {
    "standardized regression statistics"
  }
  paste(if (object$method == "bootstrap") "Bootstrap" else "Jackknife", "of",
        what)
}

# The statistic and term of each parameter of a result.
resample_info <- function(object, p) {
  if (inherits(object, "stdreg_compare")) {
    i <- match(p, names(object$t0))
    return(data.frame(statistic = object$statistic,
                      term = paste(object$pairs[i, 1L], "-",
                                   object$pairs[i, 2L]),
                      stringsAsFactors = FALSE))
  }
  param_info(p)
}

# The tidy table behind summary(), print() and as.data.frame(): one row per
# parameter, for parameters, level and type already checked.
resample_table <- function(object, p, level, type) {
  lim <- interval_limits(object, p, level, type)
  info <- resample_info(object, p)
  data.frame(statistic = info$statistic, term = info$term,
             estimate = unname(object$t0[p]),
             se = unname(object$se[p]), bias = unname(object$bias[p]),
             lower = unname(lim[, 1L]), upper = unname(lim[, 2L]),
             p.value = unname(p_values(object, p, type)),
             type = type, level = level, stringsAsFactors = FALSE)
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
