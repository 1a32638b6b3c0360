#' Standardized regression statistics
#'
#' Point estimates of the regression of the response on the predictors,
#' computed from the sample covariance matrix: the standardized slopes
#' ("betastar"), R-squared ("rsq"), the adjusted R-squared ("adjrsq", that
#' of `summary.lm()`), the semipartial correlations ("spcor") and the
#' squared partial correlations ("pcorsq"). With a data frame or
#' matrix, the first column is the response and every other column a
#' predictor.
#'
#' From an `lm` fit, the variables are the response and the columns of the
#' model matrix without the intercept: a factor enters as its dummy columns
#' and an interaction as its product columns, each standardized as a column
#' of the model matrix, as the fit holds them. Fits without an intercept,
#' weighted fits, fits with an offset, rank-deficient fits and multivariate
#' responses are refused. A fit made with `model = FALSE` is read again from
#' its data (the call's `data` in the environment of its formula, as
#' `model.frame()` reads it), and refused if they no longer give the
#' observations of the fit: the response and every column of the model
#' matrix are compared with those the fit holds.
#' To use a subset of the rows or another `na.action`, fit `lm()` with them
#' and pass the fit.
#'
#' From a data frame or matrix, columns must be numeric or logical (a
#' formula or an `lm()` fit expands factors). Rows with a missing value are
#' dropped, as `lm()` does by default.
#'
#' @param x An `lm` fit, a numeric data frame or matrix whose first column is
#'   the response, or a formula.
#' @param data A data frame, when `x` is a formula; without it the variables
#'   of the formula are taken from its environment, as `lm()` takes them.
#'   Not used otherwise (an `lm` fit, a data frame and a matrix carry their
#'   own data).
#' @param ... Not used: any argument here is refused, with a pointer to
#'   where it belongs.
#' @param importance Add the general dominance weight of each predictor or
#'   term (`"dominance:<term>"`, which sum to R-squared); see the section
#'   Relative importance of [stdreg_boot()].
#' @return An object of class `"stdreg"`: a list with `estimates` (a named
#'   vector of all statistics, named `"betastar:<term>"`, `"rsq"`,
#'   `"adjrsq"`, `"spcor:<term>"`, `"pcorsq:<term>"`), `response`, `terms` (the
#'   predictors), `n` (the observations used), `n_dropped` (rows dropped for
#'   missing values), `source` (`"lm"`, `"data frame"` or `"matrix"`: what
#'   `x` was; a formula is fitted with `lm()`) and `call`.
#' @seealso [stdreg_boot()] and [stdreg_jack()] for intervals.
#' @examples
#' fit <- lm(rating ~ complaints + learning + advance, data = attitude)
#' stdreg(fit)
#' coef(stdreg(attitude))
#' stdreg(rating ~ complaints + learning, attitude)
#' @export
stdreg <- function(x, data, ..., importance = FALSE) {
  check_no_dots("stdreg", ...)
  importance <- check_flag(importance, "importance")
  data <- check_data(x, if (missing(data)) NULL else data)
  input <- stdreg_input(x, data)
  spec <- stats_spec(input, importance)
  structure(list(estimates = full_sample_estimates(input, spec),
                 response = input$response, terms = input$terms,
                 n = input$n, n_dropped = input$n_dropped,
                 source = input$source, call = match.call()),
            class = "stdreg")
}

#' Methods for standardized regression estimates
#'
#' `coef()` gives the estimates as a named vector, `nobs()` the number of
#' observations, `as.data.frame()` a table with columns `statistic`, `term`
#' and `estimate`, and `print()` a table with a row per predictor.
#'
#' @param object,x A result of [stdreg()].
#' @param row.names,optional Not used.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @name stdreg-methods
#' @examples
#' s <- stdreg(lm(rating ~ complaints + learning, data = attitude))
#' s
#' as.data.frame(s)
NULL

#' @rdname stdreg-methods
#' @export
coef.stdreg <- function(object, ...) object$estimates

#' @rdname stdreg-methods
#' @export
nobs.stdreg <- function(object, ...) object$n

#' @rdname stdreg-methods
#' @export
as.data.frame.stdreg <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(param_info(names(x$estimates)),
             estimate = unname(x$estimates), stringsAsFactors = FALSE)
}

#' @rdname stdreg-methods
#' @export
print.stdreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x, "Standardized regression statistics")
  e <- x$estimates
  tab <- cbind(betastar = e[paste0("betastar:", x$terms)],
               spcor = e[paste0("spcor:", x$terms)],
               pcorsq = e[paste0("pcorsq:", x$terms)])
  rownames(tab) <- x$terms
  cat(sprintf("R-squared: %s, adjusted R-squared: %s\n\n",
              format(e[["rsq"]], digits = digits),
              format(e[["adjrsq"]], digits = digits)))
  print(tab, digits = digits)
  dominance <- e[startsWith(names(e), "dominance:")]
  if (length(dominance)) {
    # One weight per term (a factor is one unit), so a table of its own.
    cat("\nGeneral dominance weights (sum to R-squared):\n")
    print(stats::setNames(dominance, sub("^dominance:", "", names(dominance))),
          digits = digits)
  }
  invisible(x)
}
