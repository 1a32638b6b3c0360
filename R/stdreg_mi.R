#' Standardized regression statistics from multiply imputed data
#'
#' [stdreg()], [stdreg_boot()] and [stdreg_jack()] take multiply imputed
#' data as `data`, with the regression as a formula (or an `lm` fit, whose
#' formula is used), as `with(imp, lm(...))` takes them:
#' `stdreg_boot(bmi ~ age + chl, data = imp, R = 999, seed = 1)`. `data` is a
#' `mids` object of mice (read with `mice::complete(imp, "all")`, which
#' needs mice installed) or a list of completed data frames
#' (`mice::complete(imp, "all")`, the `imputations` of an Amelia result, a
#' list made by hand). Each completed data set is analysed as a data frame
#' would be, with the same `strata`, `cluster`, `blocks`, `importance`,
#' `R`, `ncpus` and `cl`, and the m results are pooled by Rubin's rules.
#'
#' @section Pooling:
#' For each statistic, with m imputations, estimates \eqn{\hat Q_i} and
#' within-imputation variances \eqn{U_i} (the square of the bootstrap or
#' jackknife standard error of imputation i):
#' the pooled estimate is the mean \eqn{\bar Q} of the \eqn{\hat Q_i}, the
#' within variance \eqn{W} the mean of the \eqn{U_i}, the between variance
#' \eqn{B} the variance of the \eqn{\hat Q_i}, and the total variance
#' \eqn{T = W + (1 + 1/m) B}. The interval is
#' \eqn{\bar Q \pm t_{\nu, 1 - \alpha/2} \sqrt{T}} with the degrees of
#' freedom \eqn{\nu} of Barnard and Rubin (1999), from the complete-data
#' degrees of freedom \eqn{n - p - 1} (p predictors), or \eqn{G - 1} with
#' `cluster` and G clusters (the degrees of freedom of cluster-robust
#' inference, which has G independent units whatever the number of
#' predictors); `fmi` is the fraction
#' of missing information \eqn{(r + 2/(\nu + 3)) / (r + 1)} with
#' \eqn{r = (1 + 1/m) B / W}, as in `mice::pool()`.
#'
#' A within variance of exactly 0 (a statistic that no resample moves) has
#' no sampling variance to estimate, so its complete-data degrees of freedom
#' are in effect infinite: with \eqn{W = 0 < B}, \eqn{\nu = m - 1} (the
#' limit of Barnard and Rubin's as the complete-data degrees of freedom
#' grow, Rubin's \eqn{(m - 1)/\lambda^2} at \eqn{\lambda = 1}) and
#' `fmi` is 1; with \eqn{W = B = 0} nothing varies, the limits are the
#' estimate, \eqn{\nu = \infty} and `fmi` is 0 (no imputation gives
#' another value, so no information is seen to be missing).
#'
#' Completed data sets that are the same in every variable the analysis
#' uses (the variables had no missing values, or one data set was given m
#' times) are pooled with a warning: B is 0 and the result is that of one
#' data set. A warning of the analysis of the completed data sets is given
#' once, saying in how many of the m imputations (and which) it arose:
#' `"in 20 of 20 imputations: 12 clusters are few ..."`.
#'
#' These are valid when the
#' imputation model and the analysis are congenial (the imputation model
#' holds at least the variables and relations of the regression) and the
#' values are missing at random. When an imputation kept fewer than 10
#' replicates, its within variance is noise: the standard errors, limits,
#' degrees of freedom, `fmi` and p-values are then `NA`, and `print()` says
#' why.
#'
#' Bounded statistics are pooled on a scale on which their sampling
#' distribution is nearer normal, and the estimate and limits are mapped
#' back, so that the limits stay in range:
#' \describe{
#'   \item{`betastar`}{its own scale.}
#'   \item{`spcor`}{Fisher's z, \eqn{\mathrm{atanh}(r)}; z is 0 exactly
#'     when the correlation is, so the test of 0 is that of z.}
#'   \item{`rsq`, `pcorsq`, `dominance`, `deltarsq`}{Fisher's z of the
#'     square root, \eqn{\mathrm{atanh}(\sqrt{x})}, as
#'     `mice::pool.r.squared()` pools R-squared (its estimate is the same);
#'     a lower limit below z = 0 is 0.}
#'   \item{`adjrsq`}{\eqn{-\log(1 - x)}, defined also where the adjusted
#'     R-squared is negative.}
#' }
#' The within variance on that scale is the variance of the mapped
#' replicates of each imputation (not a delta-method approximation), by
#' the rule of its replicates (bootstrap or jackknife). The pooled estimate
#' is the mean on that scale mapped back (for `betastar` the plain mean),
#' and `std.error` is \eqn{\sqrt{T}} mapped back to the statistic's scale
#' by the delta method at the estimate. p-values, from the pooled t on the
#' scale of pooling, are given for `betastar` and `spcor` only, whose null
#' value 0 lies inside their range.
#'
#' @section Reproducibility:
#' Imputation i is resampled with the seed `seed + i - 1` (wrapped into the
#' range of integer seeds); without a `seed`, one is drawn from R's
#' generator, as [stdreg_boot()] draws it, and kept in `seed`. Each
#' imputation's resamples do not depend on `ncpus` or `cl`, so neither does
#' the pooled result. `x$imputations[[i]]$call` repeats imputation i alone.
#'
#' With `ncpus > 1` or `cl`, imputations too short to repay the workers by
#' themselves, but not all m together, run whole on the workers, each
#' worker analysing completed data sets in turn (without a progress bar;
#' their `run_note` says so); longer ones use the workers for their own
#' resamples, one imputation after another.
#'
#' @return An object of class `"stdreg_mi"`, a list with `pooled` (one row
#'   per parameter: `statistic`, `term`, `estimate`, `std.error`, `df`,
#'   `fmi`, `p.value`, the `scale` of pooling and on it `qbar`, `ubar`
#'   (W), `b` (B), `t` (T), `riv` (r) and `lambda`), `imputations` (the m
#'   results of the function called, each with every method and interval
#'   type of its kind), `estimates` (an m x P matrix of the estimates of each
#'   imputation), `within` (the m x P within variances on the scale of
#'   pooling; `NULL` for [stdreg()]), `m`, `n`, `dfcom`, `method`
#'   (`"bootstrap"`, `"jackknife"`, or `"estimates"` for [stdreg()]),
#'   `seed` and `seeds` (those of the imputations), `response`, `terms`,
#'   `params`, `formula` and `call`.
#' @references
#' Rubin, D. B. (1987). *Multiple Imputation for Nonresponse in Surveys*.
#' Wiley.
#'
#' Barnard, J. and Rubin, D. B. (1999). Small-sample degrees of freedom with
#' multiple imputation. *Biometrika*, 86(4), 948--955.
#' @seealso [stdreg_boot_mi()], which resamples first and imputes each
#'   resample, valid also when the imputation model is uncongenial.
#' @param object,x A result of [stdreg()], [stdreg_boot()] or
#'   [stdreg_jack()] on imputed data.
#' @param parm Parameters, as in [confint.stdreg_resample()].
#' @param level,conf.level The confidence level.
#' @param conf.int Add confidence limits.
#' @param digits Significant digits to print.
#' @param ... Not used: any argument here is refused, naming it.
#' @name stdreg_mi
#' @examples
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   imp <- mice::mice(mice::nhanes, m = 5, seed = 1, printFlag = FALSE)
#'   b <- stdreg_boot(bmi ~ age + chl, data = imp, R = 199, seed = 1)
#'   b
#'   confint(b, "betastar")
#'   tidy(b, conf.int = TRUE)
#'   # The bootstrap of one imputation, with its own interval types.
#'   confint(b$imputations[[1]], "rsq", type = "bca")
#' }
NULL

# Why interval arguments are refused: Rubin's pooled interval is the only
# one, the bootstrap types being those of each imputation's result; the
# pooled resamples of bootstrap then impute have none.
mi_note <- function(object) {
  if (inherits(object, "stdreg_boot_mi")) {
    return(paste0("the interval is the t interval of the pooled resamples ",
                  "and imputations; it has no other types"))
  }
  paste0("the pooled interval is Rubin's t interval; the interval types of ",
         "each imputation are those of its result, as in ",
         "confint(x$imputations[[1]], type = \"bca\")")
}

check_pooled_intervals <- function(object, fun) {
  if (identical(object$method, "estimates")) {
    stop(sprintf(paste0(
      "%s() needs the within-imputation variances, and stdreg() gives point ",
      "estimates only: call stdreg_boot() or stdreg_jack() with the same ",
      "imputed `data`."), fun), call. = FALSE)
  }
}

#' @rdname stdreg_mi
#' @export
coef.stdreg_mi <- function(object, ...) {
  refuse_unused(dot_names(...), note = mi_note(object))
  stats::setNames(object$pooled$estimate, rownames(object$pooled))
}

#' @rdname stdreg_mi
#' @export
nobs.stdreg_mi <- function(object, ...) {
  refuse_unused(dot_names(...))
  object$n
}

#' @rdname stdreg_mi
#' @export
formula.stdreg_mi <- formula.stdreg

#' @rdname stdreg_mi
#' @export
confint.stdreg_mi <- function(object, parm = NULL, level = 0.95, ...) {
  refuse_unused(dot_names(...), interval_renames,
                note = mi_note(object))
  p <- select_params(parm, object$params)
  level <- check_level(level)
  check_pooled_intervals(object, "confint")
  pooled_limits(object$pooled, p, level)
}

#' @rdname stdreg_mi
#' @export
summary.stdreg_mi <- function(object, parm = NULL, level = 0.95, ...) {
  refuse_unused(dot_names(...), interval_renames,
                note = mi_note(object))
  p <- select_params(parm, object$params)
  level <- check_level(level)
  tab <- object$pooled[p, , drop = FALSE]
  lim <- if (identical(object$method, "estimates")) {
    matrix(NA_real_, length(p), 2L)
  } else {
    pooled_limits(object$pooled, p, level)
  }
  m <- cbind(tab$estimate, tab$std.error, lim, tab$df, tab$fmi, tab$p.value)
  dimnames(m) <- list(p, c("Estimate", "Std. Error",
                           limit_labels(level_probs(level)), "df", "fmi",
                           "p-value"))
  about <- object[c("call", "response", "terms", "n", "n_dropped", "source",
                    "m", "method", "seed")]
  structure(c(list(coefficients = m, level = level,
                   pooling = mi_pooling(object)), about),
            class = "summary.stdreg_mi")
}

# What print() says of how the result was pooled: lines about the
# imputations, the interval rule, and why numbers are withheld (NULL when
# none are).
mi_pooling <- function(object) {
  if (identical(object$method, "bootstrap then impute")) {
    return(list(about = c(
      sprintf("Bootstrap then impute: %d resamples x %d imputations",
              object$R, object$m),
      "Pooled by the ANOVA of von Hippel and Bartlett (2021)",
      sprintf("Estimate: the full data, imputed %d times", object$m),
      sprintf("Seed: %d", object$seed)),
      rule = "t, df of the resamples' spread",
      few = if (!is.null(object$few)) sprintf(paste0(
        "Std. Error, limits, df and p-values not shown where fewer than %d ",
        "resamples have statistics in every imputation (%d)"),
        min_replicates, object$few[["kept"]])))
  }
  first <- object$imputations[[1L]]
  within <- switch(object$method,
                   bootstrap = sprintf("bootstrap, R = %d resamples each",
                                       first$R),
                   jackknife = "jackknife, leave-one-out replicates",
                   estimates = "none (point estimates only)")
  list(about = c(
    sprintf("Pooled over m = %d imputations by Rubin's rules", object$m),
    sprintf("Within-imputation variance: %s", within),
    if (!is.null(object$seed)) {
      sprintf("Seed: %d (imputation i: seed + i - 1)", object$seed)
    }),
    rule = "Rubin t, Barnard-Rubin df",
    few = if (!is.null(object$few)) sprintf(paste0(
      "Std. Error, limits, df, fmi and p-values not shown: too few ",
      "replicates (imputation %d: %d with statistics, fewer than %d)"),
      object$few[["imputation"]], object$few[["kept"]], min_replicates))
}

#' @rdname stdreg_mi
#' @export
print.summary.stdreg_mi <- function(
    x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_print_dots(...)
  print_header(x, "Standardized regression statistics, multiply imputed")
  cat(x$pooling$about, sep = "\n")
  if (x$method != "estimates") {
    cat(sprintf("Intervals: %s %s\n", limit_level(x$level),
                x$pooling$rule))
  }
  if (!is.null(x$pooling$few)) cat(x$pooling$few, "\n", sep = "")
  cat("\n")
  cf <- x$coefficients
  if (x$method == "estimates") {
    print(cf[, "Estimate", drop = FALSE], digits = digits)
    return(invisible(x))
  }
  out <- cbind(coef_text(cf[, c(1:4, 6L), drop = FALSE], digits),
               format(round(cf[, "df"], 1L)),
               p_value_text(cf[, "p-value"], rep(NA_real_, nrow(cf)),
                            digits))
  out <- out[, c(1:4, 6L, 5L, 7L), drop = FALSE]
  colnames(out) <- colnames(cf)
  out[is.na(cf)] <- "NA"
  # Bootstrap then impute has no fraction of missing information.
  if (x$method == "bootstrap then impute") out <- out[, -6L, drop = FALSE]
  print.default(out, quote = FALSE, right = TRUE)
  invisible(x)
}

#' @rdname stdreg_mi
#' @export
print.stdreg_mi <- function(x, digits = max(3L, getOption("digits") - 3L),
                            ...) {
  check_print_dots(...)
  print(summary(x), digits = digits)
  invisible(x)
}

#' @rdname stdreg_mi
#' @export
tidy.stdreg_mi <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  refuse_unused(dot_names(...), tidy_renames, note = mi_note(x))
  conf.int <- check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  tab <- x$pooled
  out <- data.frame(term = rownames(tab), estimate = tab$estimate,
                    std.error = tab$std.error, df = tab$df,
                    p.value = tab$p.value, fmi = tab$fmi,
                    stringsAsFactors = FALSE)
  if (conf.int) {
    check_pooled_intervals(x, "tidy(conf.int = TRUE)")
    lim <- pooled_limits(tab, rownames(tab), conf.level)
    out$conf.low <- unname(lim[, 1L])
    out$conf.high <- unname(lim[, 2L])
  }
  out
}

#' @rdname stdreg_mi
#' @export
glance.stdreg_mi <- function(x, ...) {
  refuse_unused(dot_names(...))
  one <- function(p) {
    if (p %in% rownames(x$pooled)) x$pooled[p, "estimate"] else NA_real_
  }
  data.frame(nobs = x$n, m = x$m, r.squared = one("rsq"),
             adj.r.squared = one("adjrsq"), method = x$method,
             stringsAsFactors = FALSE)
}
