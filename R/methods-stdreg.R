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
  info <- param_table(x$terms)
  data.frame(info, estimate = unname(x$estimates), stringsAsFactors = FALSE)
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
  cat(sprintf("R-squared: %s\n\n", format(e[["rsq"]], digits = digits)))
  print(tab, digits = digits)
  invisible(x)
}
