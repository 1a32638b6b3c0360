#' Confidence intervals from bootstrap replicates
#'
#' Reads confidence limits of the standardized regression statistics from
#' the replicates of [stdreg_boot()]. Replicates without statistics are left
#' out. Quantiles are sample quantiles of type 7 (linear interpolation
#' between order statistics).
#'
#' With \eqn{\alpha = 1 -} `level`, limits at \eqn{\alpha/2} and
#' \eqn{1 - \alpha/2}, replicates \eqn{t^*} and estimate \eqn{\hat t}:
#' \describe{
#'   \item{`"pc"`}{percentile: the quantiles of \eqn{t^*} (the default; on
#'     nonnormal data it covers the standardized slopes at least as well as
#'     BCa, and BCa helps mainly for R-squared at small n, with normal or
#'     heteroscedastic errors).}
#'   \item{`"bc"`}{bias-corrected percentile: quantiles at
#'     \eqn{\Phi(2 z_0 + z_a)}.}
#'   \item{`"bca"`}{bias-corrected and accelerated (Efron, 1987): quantiles
#'     at \eqn{\Phi(z_0 + (z_0 + z_a) / (1 - a (z_0 + z_a)))}, the
#'     acceleration \eqn{a} estimated from the jackknife replicates, which
#'     works also when `R` is smaller than n.}
#'   \item{`"norm"`}{normal: \eqn{\hat t} minus the bootstrap bias, plus or
#'     minus \eqn{z_{1-\alpha/2}} bootstrap standard errors.}
#'   \item{`"basic"`}{basic: \eqn{2 \hat t} minus the quantiles of
#'     \eqn{t^*} at \eqn{1 - \alpha/2} and \eqn{\alpha/2}.}
#' }
#' The bias correction is \eqn{z_0 = \Phi^{-1}(p_0)} with
#' \eqn{p_0 = (\#\{t^* < \hat t\} + \#\{t^* = \hat t\}/2) / R}: ties with the
#' estimate count half. Where a limit cannot be formed (for example when all
#' replicates lie on one side of the estimate) or rests on an extreme order
#' statistic, a warning names the statistics concerned; the other limits are
#' still returned. See Davison and Hinkley (1997, ch. 5) for the intervals.
#'
#' @param object A result of [stdreg_boot()].
#' @param parm Parameters: names as in `coef(object)` (`"betastar:x1"`,
#'   `"rsq"`, ...), statistic names (`"betastar"`, `"rsq"`, `"spcor"`,
#'   `"pcorsq"`) for all terms of a statistic, or positions. All by default.
#' @param level The confidence level.
#' @param type The interval type: `"pc"`, `"bc"`, `"bca"`, `"norm"` or
#'   `"basic"`.
#' @param ... Not used.
#' @return A matrix with a row per parameter and columns labelled like those
#'   of [stats::confint()] (`"2.5 %"`, `"97.5 %"`).
#' @references
#' Efron, B. (1987). Better bootstrap confidence intervals. *Journal of the
#' American Statistical Association*, 82(397), 171--185.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and their
#' Application*. Cambridge University Press.
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' confint(b)
#' confint(b, c("rsq", "betastar:complaints"), level = 0.9, type = "bca")
#' @export
confint.stdreg_boot <- function(object, parm, level = 0.95,
                                type = c("pc", "bc", "bca", "norm", "basic"),
                                ...) {
  type <- match.arg(type)
  level <- check_level(level)
  p <- select_params(if (missing(parm)) NULL else parm, names(object$t0))
  # Only BCa needs the jackknife, so only BCa pays for it.
  jack <- if (type == "bca") {
    jackknife_of(object$data, object$terms, object$shift)[, p, drop = FALSE]
  }
  boot_limits(object$t[, p, drop = FALSE], object$t0[p], jack, level = level,
              type = type)
}

#' Methods for bootstrap results
#'
#' `coef()` gives the full-sample estimates, `vcov()` the covariance matrix
#' of the bootstrap replicates (those with statistics), `nobs()` the number
#' of observations, `as.data.frame()` a table with one row per statistic and
#' term (columns `statistic`, `term`, `estimate`, `se`, `bias`, `lower`,
#' `upper`, `type`, `level`), and `summary()` the same as a coefficient
#' table.
#'
#' @param object,x A result of [stdreg_boot()].
#' @param parm,level,type As in [confint.stdreg_boot()].
#' @param row.names,optional Not used.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @name stdreg_boot-methods
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' coef(b)
#' head(as.data.frame(b, type = "bca"))
#' round(vcov(b)[1:3, 1:3], 4)
#' summary(b, level = 0.9)
NULL

#' @rdname stdreg_boot-methods
#' @export
coef.stdreg_boot <- function(object, ...) object$t0

#' @rdname stdreg_boot-methods
#' @export
vcov.stdreg_boot <- function(object, ...) {
  stats::cov(object$t[stats::complete.cases(object$t), , drop = FALSE])
}

#' @rdname stdreg_boot-methods
#' @export
nobs.stdreg_boot <- function(object, ...) object$n

#' @rdname stdreg_boot-methods
#' @export
as.data.frame.stdreg_boot <- function(x, row.names = NULL, optional = FALSE,
                                      parm = NULL, level = 0.95,
                                      type = c("pc", "bc", "bca", "norm",
                                               "basic"), ...) {
  resample_table(x, parm, check_level(level), match.arg(type))
}

#' @rdname stdreg_boot-methods
#' @export
summary.stdreg_boot <- function(object, parm = NULL, level = 0.95,
                                type = c("pc", "bc", "bca", "norm", "basic"),
                                ...) {
  tab <- resample_table(object, parm, check_level(level), match.arg(type))
  labels <- select_params(parm, names(object$t0))
  structure(list(coefficients = coef_matrix(tab, labels), level = tab$level[1L],
                 type = tab$type[1L], R = object$R, failed = object$failed,
                 n = object$n, n_dropped = object$n_dropped,
                 response = object$response, terms = object$terms,
                 call = object$call),
            class = "summary.stdreg_boot")
}

#' @rdname stdreg_boot-methods
#' @export
print.summary.stdreg_boot <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      ...) {
  print_header(x, "Bootstrap of standardized regression statistics")
  cat(sprintf("Resamples: R = %d", x$R))
  if (x$failed > 0L) {
    cat(sprintf(", %d without statistics (left out)", x$failed))
  }
  cat(sprintf("\nIntervals: %s %s\n\n", limit_level(x$level),
              type_label(x$type)))
  print_coefficients(x$coefficients, digits)
  invisible(x)
}

#' @rdname stdreg_boot-methods
#' @export
print.stdreg_boot <- function(x, digits = max(3L, getOption("digits") - 3L),
                              ...) {
  print(summary(x), digits = digits)
  invisible(x)
}

limit_level <- function(level) {
  paste0(format(100 * level, trim = TRUE, digits = 3), "%")
}

#' Plot the bootstrap distributions
#'
#' Draws a histogram of the bootstrap replicates of each selected parameter,
#' with the estimate as a solid line and the confidence limits as dashed
#' lines. Base graphics.
#'
#' @param x A result of [stdreg_boot()].
#' @param parm,level,type As in [confint.stdreg_boot()]; by default all
#'   parameters, 95% percentile limits.
#' @param breaks Passed to [graphics::hist()].
#' @param ... Passed to [graphics::hist()].
#' @return `x`, invisibly.
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' plot(b, "betastar")
#' @export
plot.stdreg_boot <- function(x, parm = NULL, level = 0.95,
                             type = c("pc", "bc", "bca", "norm", "basic"),
                             breaks = "Sturges", ...) {
  type <- match.arg(type)
  p <- select_params(parm, names(x$t0))
  lim <- stats::confint(x, p, level = level, type = type)
  per_page <- min(length(p), 12L)
  cols <- ceiling(sqrt(per_page))
  old <- graphics::par(mfrow = c(ceiling(per_page / cols), cols),
                       mar = c(4, 3, 2.5, 1))
  on.exit(graphics::par(old))
  if (length(p) > per_page && grDevices::dev.interactive()) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (name in p) {
    v <- x$t[, name]
    v <- v[!is.nan(v)]
    graphics::hist(v, breaks = breaks, main = name, xlab = "", ylab = "",
                   col = "grey85", border = "grey60", ...)
    graphics::abline(v = x$t0[[name]], lwd = 2)
    graphics::abline(v = lim[name, ], lty = 2)
  }
  invisible(x)
}
