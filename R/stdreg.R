#' Standardized regression statistics
#'
#' Point estimates of the regression of the first variable on the others,
#' computed from the sample covariance matrix: the standardized slopes
#' ("betastar"), R-squared ("rsq"), the semipartial correlations ("spcor")
#' and the squared partial correlations ("pcorsq").
#'
#' From an `lm` fit, the variables are the response and the columns of the
#' model matrix without the intercept: a factor enters as its dummy columns
#' and an interaction as its product columns, each standardized as a column
#' of the model matrix, as the fit holds them. Fits without an intercept,
#' weighted fits, fits with an offset, rank-deficient fits and multivariate
#' responses are refused.
#'
#' From a data frame or matrix, the first column is the response and every
#' other column a predictor; columns must be numeric or logical. Rows with a
#' missing value are dropped, as `lm()` does by default.
#'
#' @param x An `lm` fit, a numeric data frame or matrix whose first column is
#'   the response, or a formula (then `data` is needed).
#' @param data A data frame, when `x` is a formula.
#' @param ... Passed on to methods.
#' @return An object of class `"stdreg"`: a list with `estimates` (a named
#'   vector of all statistics, named `"betastar:<term>"`, `"rsq"`,
#'   `"spcor:<term>"`, `"pcorsq:<term>"`), `response`, `terms` (the
#'   predictors), `n` (the observations used), `n_dropped` (rows dropped for
#'   missing values) and `call`.
#' @seealso [stdreg_boot()] and [stdreg_jack()] for intervals.
#' @examples
#' fit <- lm(rating ~ complaints + learning + advance, data = attitude)
#' stdreg(fit)
#' coef(stdreg(attitude))
#' @export
stdreg <- function(x, ...) UseMethod("stdreg")

#' @rdname stdreg
#' @export
stdreg.default <- function(x, ...) {
  new_stdreg(stdreg_input(x, ...), match.call())
}

#' @rdname stdreg
#' @export
stdreg.formula <- function(x, data, ...) {
  new_stdreg(stdreg_input(x, data = data, ...), match.call())
}

new_stdreg <- function(input, call) {
  structure(list(estimates = full_sample_estimates(input),
                 response = input$response, terms = input$terms,
                 n = input$n, n_dropped = input$n_dropped, call = call),
            class = "stdreg")
}

# The names of the statistics in the order of the compiled routine's list.
stat_names <- c("betastar", "rsq", "spcor", "pcorsq")

# "betastar:x1", ..., "rsq", "spcor:x1", ..., "pcorsq:x1", ...
param_names <- function(terms) {
  c(paste0("betastar:", terms), "rsq", paste0("spcor:", terms),
    paste0("pcorsq:", terms))
}

# The statistic and the term of each parameter name.
param_table <- function(terms) {
  p <- length(terms)
  data.frame(statistic = rep(stat_names, c(p, 1L, p, p)),
             term = c(terms, NA_character_, terms, terms),
             stringsAsFactors = FALSE)
}

# Selects parameters by name, by statistic name or by position.
select_params <- function(parm, names_all) {
  if (missing(parm) || is.null(parm)) return(names_all)
  if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(names_all) |
                             parm != round(parm))) {
      arg_error("parm", sprintf("positions from 1 to %d", length(names_all)),
                parm)
    }
    return(unique(names_all[parm]))
  }
  if (!is.character(parm) || anyNA(parm)) {
    arg_error("parm", "a character vector of parameter or statistic names",
              parm)
  }
  stat_of <- sub(":.*$", "", names_all)
  out <- unlist(lapply(parm, function(p) {
    if (p %in% names_all) p else names_all[stat_of == p]
  }), use.names = FALSE)
  unknown <- parm[!(parm %in% names_all | parm %in% stat_of)]
  if (length(unknown)) {
    stop(sprintf(paste0("`parm` names unknown parameters: %s. Use a ",
                        "statistic (%s) or a name of coef()."),
                 paste(sQuote(unknown, FALSE), collapse = ", "),
                 paste(stat_names, collapse = ", ")), call. = FALSE)
  }
  unique(out)
}
