#' kovrin: bootstrap and jackknife intervals for standardized regression
#'
#' Standardized slopes, R-squared, semipartial correlations and squared
#' partial correlations of the regression of the first variable on the
#' others, with resampling computed on covariance matrices in compiled code.
#'
#' @keywords internal
#' @useDynLib kovrin, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint nobs vcov
"_PACKAGE"
