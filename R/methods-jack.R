#' Methods for jackknife results
#'
#' `confint()` gives normal intervals from the jackknife: the bias-corrected
#' estimate plus or minus \eqn{z_{1-\alpha/2}} jackknife standard errors.
#' `coef()` gives the estimates, `vcov()` the jackknife covariance matrix
#' \eqn{(n-1)/n \sum_i (\theta_{(i)} - \bar\theta)(\theta_{(i)} -
#' \bar\theta)^\top}, `nobs()` the number of observations, `as.data.frame()`
#' and `summary()` the estimates, standard errors, bias and limits.
#'
#' @param object,x A result of [stdreg_jack()].
#' @param parm As in [confint.stdreg_boot()].
#' @param level The confidence level.
#' @param type The interval type; only `"norm"`.
#' @param row.names,optional Not used.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @name stdreg_jack-methods
#' @examples
#' j <- stdreg_jack(attitude)
#' confint(j, "betastar")
#' summary(j)
NULL

#' @rdname stdreg_jack-methods
#' @export
confint.stdreg_jack <- function(object, parm, level = 0.95, type = "norm",
                                ...) {
  type <- match.arg(type)
  level <- check_level(level)
  p <- select_params(if (missing(parm)) NULL else parm, names(object$t0))
  z <- stats::qnorm(1 - (1 - level) / 2)
  centre <- object$t0[p] - object$bias[p]
  out <- cbind(centre - z * object$se[p], centre + z * object$se[p])
  dimnames(out) <- list(p, limit_labels(level_probs(level)))
  out
}

#' @rdname stdreg_jack-methods
#' @export
coef.stdreg_jack <- function(object, ...) object$t0

#' @rdname stdreg_jack-methods
#' @export
vcov.stdreg_jack <- function(object, ...) {
  jack_vcov(object$jack[stats::complete.cases(object$jack), , drop = FALSE])
}

#' @rdname stdreg_jack-methods
#' @export
nobs.stdreg_jack <- function(object, ...) object$n

#' @rdname stdreg_jack-methods
#' @export
as.data.frame.stdreg_jack <- function(x, row.names = NULL, optional = FALSE,
                                      parm = NULL, level = 0.95, ...) {
  resample_table(x, parm, check_level(level), "norm")
}

#' @rdname stdreg_jack-methods
#' @export
summary.stdreg_jack <- function(object, parm = NULL, level = 0.95, ...) {
  tab <- resample_table(object, parm, check_level(level), "norm")
  labels <- select_params(parm, names(object$t0))
  structure(list(coefficients = coef_matrix(tab, labels), level = tab$level[1L],
                 failed = object$failed, n = object$n,
                 n_dropped = object$n_dropped, response = object$response,
                 terms = object$terms, call = object$call),
            class = "summary.stdreg_jack")
}

#' @rdname stdreg_jack-methods
#' @export
print.summary.stdreg_jack <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  print_header(x, "Jackknife of standardized regression statistics")
  if (x$failed > 0L) {
    cat(sprintf("Replicates without statistics: %d (left out)\n", x$failed))
  }
  cat(sprintf("Intervals: %s normal, jackknife standard errors\n\n",
              limit_level(x$level)))
  print_coefficients(x$coefficients, digits)
  invisible(x)
}

#' @rdname stdreg_jack-methods
#' @export
print.stdreg_jack <- function(x, digits = max(3L, getOption("digits") - 3L),
                              ...) {
  print(summary(x), digits = digits)
  invisible(x)
}
