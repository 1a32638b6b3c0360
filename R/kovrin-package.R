#' kovrin: bootstrap and jackknife intervals for standardized regression
#'
#' Standardized slopes (`betastar`), R-squared (`rsq`), adjusted R-squared
#' (`adjrsq`), semipartial correlations (`spcor`) and squared partial
#' correlations (`pcorsq`) of a linear regression, with standard errors and confidence intervals from
#' resampling. The resampling works on covariance matrices in compiled code,
#' so it is much faster than refitting the model for every resample, and
#' the same `seed` gives the same replicates whatever the number of workers.
#'
#' @section The functions:
#' \describe{
#'   \item{[stdreg()]}{the estimates, from an `lm` fit, a formula with
#'     `data`, or a numeric data frame or matrix whose first column is the
#'     response.}
#'   \item{[stdreg_boot()]}{nonparametric bootstrap: percentile, BC, BCa,
#'     normal and basic intervals.}
#'   \item{[stdreg_jack()]}{jackknife standard errors, bias and t
#'     intervals.}
#'   \item{[stdreg_compare()]}{differences of one statistic between
#'     predictors, from the same replicates.}
#'   \item{[stdreg_svy()]}{survey replicate weights: standard errors by the
#'     design's own rule, t intervals on its degrees of freedom.}
#' }
#' Weighted `lm()` fits are taken by all of them (see [stdreg()], section
#' Weights), and `stdreg_boot(fractional = TRUE)` is the fractional
#' weighted bootstrap.
#' The results follow the conventions of stats and boot: [confint()]
#' ([confint.stdreg_resample()]), [summary()], [coef()], [vcov()], [nobs()],
#' [as.data.frame()] ([stdreg_resample-methods]), [plot()]
#' ([plot.stdreg_resample()]), and broom's [tidy()] and [glance()]
#' ([tidy.stdreg_resample()]).
#'
#' @examples
#' fit <- lm(rating ~ complaints + learning + advance, data = attitude)
#' b <- stdreg_boot(fit, R = 999, seed = 1)
#' summary(b, type = "bca")
#' tidy(b, conf.int = TRUE)
#' @useDynLib kovrin, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef confint nobs vcov
"_PACKAGE"

# The package's objects, and those it imports, are read from their lazy-load
# databases when it loads instead of at their first use. R reads each at
# first use through a promise; an interrupt that lands while it reads one
# marks that promise as interrupted, and R restarts it at the next use with
# a warning. When that warning is muffled (suppressWarnings(), which the
# package uses), the muffling unwinds the restart before R has registered
# it, and the promise stays marked as under evaluation for good: every
# later call that reaches it fails with "promise already under evaluation"
# for the rest of the session. Read at load, nothing is left for an
# interrupt during a call to cut short.
.onLoad <- function(libname, pkgname) {
  ns <- asNamespace(pkgname)
  for (env in list(ns, parent.env(ns))) {
    for (name in ls(env, all.names = TRUE)) get(name, envir = env)
  }
  invisible()
}
