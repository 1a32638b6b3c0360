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
#' degrees of freedom `dfcom`: \eqn{n - p - 1} (p predictors), or
#' \eqn{G - 1} with `cluster` and G clusters (the degrees of freedom of
#' cluster-robust inference, which has G independent units whatever the
#' number of predictors), and for a bootstrap at most \eqn{R - 1} with R
#' replicates with statistics in each imputation: a bootstrap variance is
#' the variance of its replicates, and 10 of them carry 9 degrees of
#' freedom however large n. `fmi` is the fraction
#' of missing information \eqn{(r + 2/(\nu + 3)) / (r + 1)} with
#' \eqn{r = (1 + 1/m) B / W}, as in `mice::pool()`; the pooled table
#' `x$pooled` has the columns of `mice::pool()`'s (`m`, `estimate`, `ubar`,
#' `b`, `t`, `dfcom`, `df`, `riv`, `lambda`, `fmi`).
#'
#' A pooled p-value is never below what the replicates of all imputations
#' resolve together, \eqn{2 / (K + 1)} for K bootstrap replicates in all
#' (as for one bootstrap of K replicates, see the section p-values of
#' [summary()][stdreg_resample-methods]); one at that floor is printed as
#' an upper bound (`< 0.04`).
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
#' data set. Each kind of warning of the analysis of the completed data
#' sets is given once, saying in how many of the m imputations (and which)
#' it arose; warnings that differ in their numbers alone are one kind, each
#' differing number given as its range:
#' `"in 8 of 20 imputations (sets 2, 4, ...): 1 to 2 of 200 bootstrap
#' replicates admit no statistics ..."`.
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
#' back, so that the limits stay in range; `tidy()` gives each row's scale
#' as the map from the statistic (`pooling.scale`):
#' \describe{
#'   \item{`betastar` and differences of [stdreg_compare()]}{their own
#'     scale, `"x"`.}
#'   \item{`spcor`}{Fisher's z, \eqn{\mathrm{atanh}(r)}; z is 0 exactly
#'     when the correlation is, so the test of 0 is that of z.}
#'   \item{`rsq`, `pcorsq`, `dominance`, `deltarsq`}{Fisher's z of the
#'     square root, \eqn{\mathrm{atanh}(\sqrt{x})}, as
#'     `mice::pool.r.squared()` pools R-squared (its estimate is the same);
#'     a lower limit below z = 0 is 0.}
#'   \item{`adjrsq`}{the adjusted R-squared of the pooled R-squared,
#'     \eqn{1 - (1 - R^2)(n - 1)/(n - p - 1)}, with its limits mapped
#'     from R-squared's alike (`"atanh(sqrt(rsq))"`): the relation that
#'     holds in every data set holds for the pooled values, and the limits
#'     stay in \eqn{[-p/(n - p - 1), 1]}. This is not
#'     `mice::pool.r.squared(adjusted = TRUE)`, which pools the signed
#'     square root of each adjusted R-squared and squares the pooled value
#'     back, so that a negative adjusted R-squared comes back positive, and
#'     whose pooled adjusted R-squared is not that of its pooled R-squared.}
#'   \item{`dominance`}{the estimate is the pooled R-squared split by the
#'     mean share of R-squared of each weight over the imputations, so that
#'     the weights add up to the pooled R-squared as they add up to R-squared
#'     in each data set (pooling each weight on its own scale would not);
#'     the interval is Rubin's t of the weight on Fisher's z of its root,
#'     centred on that estimate.}
#' }
#' The within variance on that scale is the variance of the mapped
#' replicates of each imputation (not a delta-method approximation), by
#' the rule of its replicates (bootstrap or jackknife). The pooled estimate
#' is the mean on that scale mapped back (for `betastar` the plain mean).
#' `std.error` is Rubin's \eqn{\sqrt{T}} formed on the statistic's own
#' scale, from each imputation's bootstrap or jackknife standard error and
#' the spread of the estimates, so that it agrees with the replicates of
#' every imputation: mapping \eqn{\sqrt{T}} back by the delta method would
#' not, as the slope of the map back vanishes at 0 and a squared
#' correlation near 0 would get a standard error far below any
#' imputation's own. p-values, from the pooled t on the
#' scale of pooling, are given for `betastar`, `spcor` and differences only,
#' whose null value 0 lies inside their range.
#'
#' @section What a pooled result supports:
#' `print()`, `summary()`, `coef()`, `confint()`, `tidy()`, `glance()`
#' (with `n_resamples`, replicates per imputation, and `n_failed`, the
#' replicates without statistics in all imputations; `print()` says how
#' many in which imputation), [stdreg_compare()], `plot()` (the intervals,
#' see [plot_intervals()]), [stdreg_intervals()] and `autoplot()`, also in a
#' named list beside results of one data set, such as the complete cases.
#' Its interval is Rubin's t alone; [as.boot()] refuses it, as a boot
#' object holds one bootstrap: `as.boot(x$imputations[[1]])` converts that
#' of one imputation.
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
#' @return An object of class `"stdreg_mi"` (for [stdreg()],
#'   `c("stdreg_mi_estimates", "stdreg_mi")`: point estimates without
#'   intervals), a list with `pooled` (one row
#'   per parameter: `statistic`, `term`, `m`, `estimate`, `std.error`,
#'   on the scale of pooling `ubar` (W), `b` (B), `t` (T), then `dfcom`,
#'   `df`, `riv` (r), `lambda`, `fmi`, `p.value` and its floor `p.floor`,
#'   the `scale` of pooling, `qbar` and the `centre` of the interval on it,
#'   and `from_rsq`, the factor (n - 1) / (n - p - 1) of the adjusted
#'   R-squared), `failed` (the replicates without statistics of each
#'   imputation), `R`, `imputations` (the m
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
#' @param ... Not used: any argument of `coef()`, `nobs()`, `confint()`,
#'   `summary()` and `print()` here is refused, naming it; `tidy()` and
#'   `glance()` ignore theirs, as broom's do (see [tidy.stdreg_resample()]).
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

# Intervals, comparisons and plots need within-imputation variances,
# which pooled point estimates lack.
check_pooled_intervals <- function(object, fun) {
  UseMethod("check_pooled_intervals")
}

#' @exportS3Method
check_pooled_intervals.stdreg_mi <- function(object, fun) invisible()

#' @exportS3Method
check_pooled_intervals.stdreg_mi_estimates <- function(object, fun) {
  stop(sprintf(paste0(
    "%s() needs the within-imputation variances, and stdreg() gives point ",
    "estimates only: call stdreg_boot() or stdreg_jack() with the same ",
    "imputed `data`."), fun), call. = FALSE)
}

# The limits summary() shows: none for point estimates.
summary_limits <- function(object, p, level) UseMethod("summary_limits")

#' @exportS3Method
summary_limits.stdreg_mi <- function(object, p, level) {
  mi_limits(object, p, level)
}

#' @exportS3Method
summary_limits.stdreg_mi_estimates <- function(object, p, level) {
  matrix(NA_real_, length(p), 2L)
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
  mi_limits(object, p, level)
}

# Rubin's limits of parameters p, kept inside each statistic's range (for
# the adjusted R-squared, [adjrsq_floor(p, n), 1]).
mi_limits <- function(object, p, level) {
  info <- object$params[p, , drop = FALSE]
  lower <- if (is.null(info$lower)) rep(-Inf, length(p)) else info$lower
  upper <- if (is.null(info$upper)) rep(Inf, length(p)) else info$upper
  adj <- info$statistic == "adjrsq"
  lower[adj] <- pmax(lower[adj], adjrsq_floor(length(object$terms), object$n))
  pooled_limits(object$pooled, p, level, cbind(lower, upper))
}

#' @rdname stdreg_mi
#' @export
summary.stdreg_mi <- function(object, parm = NULL, level = 0.95, ...) {
  refuse_unused(dot_names(...), interval_renames,
                note = mi_note(object))
  p <- select_params(parm, object$params)
  level <- check_level(level)
  tab <- object$pooled[p, , drop = FALSE]
  lim <- summary_limits(object, p, level)
  m <- cbind(tab$estimate, tab$std.error, lim, tab$df, tab$fmi, tab$p.value)
  dimnames(m) <- list(p, c("Estimate", "Std. Error",
                           limit_labels(level_probs(level)), "df", "fmi",
                           "p-value"))
  about <- object[c("call", "response", "terms", "n", "n_dropped", "source",
                    "formula", "m", "method", "seed")]
  about["failed"] <- list(object$failed)
  floors <- if (is.null(tab$p.floor)) rep(NA_real_, length(p)) else tab$p.floor
  structure(c(list(coefficients = m, level = level, p_floor = floors,
                   pooling = mi_pooling(object)), about),
            class = "summary.stdreg_mi")
}

# What print() says of how the result was pooled: lines about the
# imputations, the interval rule, and why numbers are withheld (NULL when
# none are).
mi_pooling <- function(object) UseMethod("mi_pooling")

#' @exportS3Method
mi_pooling.stdreg_boot_mi <- function(object) {
  list(about = c(
    sprintf("Bootstrap then impute: %d resamples x %d imputations",
            object$R, object$m),
    "Pooled by the ANOVA of von Hippel and Bartlett (2021)",
    sprintf("Estimate: the full data, imputed %d times", object$m),
    sprintf("Seed: %d", object$seed)),
    rule = "t, df of the resamples' spread",
    # It has no fraction of missing information.
    hidden = "fmi",
    few = if (!is.null(object$few)) sprintf(paste0(
      "Std. Error, limits, df and p-values not shown where fewer than %d ",
      "resamples have statistics in every imputation (%d)"),
      min_replicates, object$few[["kept"]]))
}

#' @exportS3Method
mi_pooling.stdreg_mi <- function(object) {
  first <- object$imputations[[1L]]
  list(about = c(
    sprintf("Pooled over m = %d imputations by Rubin's rules", object$m),
    sprintf("Within-imputation variance: %s",
            within_words(replicate_kind(first), first)),
    if (!is.null(object$seed)) {
      sprintf("Seed: %d (imputation i: seed + i - 1)", object$seed)
    },
    failed_line(object$failed, object$R)),
    rule = "Rubin t, Barnard-Rubin df", hidden = character(),
    few = if (!is.null(object$few)) sprintf(paste0(
      "Std. Error, limits, df, fmi and p-values not shown: too few ",
      "replicates (imputation %d: %d with statistics, fewer than %d)"),
      object$few[["imputation"]], object$few[["kept"]], min_replicates))
}

#' @exportS3Method
mi_pooling.stdreg_mi_estimates <- function(object) {
  list(about = c(
    sprintf("Pooled over m = %d imputations by Rubin's rules", object$m),
    "Within-imputation variance: none (point estimates only)"),
    rule = NULL, estimates_only = TRUE)
}

# How the within-imputation variance was estimated, by the kind of
# replicates of imputation `res`.
within_words <- function(kind, res) UseMethod("within_words")

#' @exportS3Method
within_words.bootstrap_replicates <- function(kind, res) {
  sprintf("bootstrap, R = %d resamples each", res$R)
}

#' @exportS3Method
within_words.jackknife_replicates <- function(kind, res) {
  "jackknife, leave-one-out replicates"
}

# "Replicates without statistics: 2 in set 2; 1 in sets 4, 7 (of 200
# each)", the imputations grouped by their count; NULL when none failed.
failed_line <- function(failed, R) {
  if (is.null(failed) || !any(failed > 0L)) return(NULL)
  counts <- sort(unique(failed[failed > 0L]), decreasing = TRUE)
  parts <- vapply(counts, function(k) {
    sets <- which(failed == k)
    sprintf("%d in set%s %s", k, if (length(sets) == 1L) "" else "s",
            paste(sets, collapse = ", "))
  }, "")
  strwrap(sprintf("Replicates without statistics: %s (of %d each)",
                  paste(parts, collapse = "; "), R), width = 78, exdent = 2)
}

#' @rdname stdreg_mi
#' @export
print.summary.stdreg_mi <- function(
    x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_print_dots(...)
  print_header(x, "Standardized regression statistics, multiply imputed")
  cat(x$pooling$about, sep = "\n")
  if (!is.null(x$pooling$rule)) {
    cat(sprintf("Intervals: %s %s\n", limit_level(x$level),
                x$pooling$rule))
  }
  if (!is.null(x$pooling$few)) cat(x$pooling$few, "\n", sep = "")
  cat("\n")
  cf <- x$coefficients
  if (isTRUE(x$pooling$estimates_only)) {
    print(cf[, "Estimate", drop = FALSE], digits = digits)
    return(invisible(x))
  }
  out <- cbind(coef_text(cf[, c(1:4, 6L), drop = FALSE], digits),
               format(round(cf[, "df"], 1L)),
               p_value_text(cf[, "p-value"], x$p_floor, digits))
  out <- out[, c(1:4, 6L, 5L, 7L), drop = FALSE]
  colnames(out) <- colnames(cf)
  out[is.na(cf)] <- "NA"
  out <- out[, !(colnames(out) %in% x$pooling$hidden), drop = FALSE]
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
  why <- mi_note(x)
  check_tidy_dots(dot_names(...), "tidy", c("conf.int", "conf.level"),
                  c(conf.method = why, conf.type = why, type = why))
  conf.int <- check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  tab <- x$pooled
  out <- data.frame(term = rownames(tab), statistic = tab$statistic,
                    estimate = tab$estimate,
                    std.error = tab$std.error, df = tab$df,
                    p.value = tab$p.value, fmi = tab$fmi,
                    pooling.scale = pooling_scale_labels(tab),
                    stringsAsFactors = FALSE)
  if (conf.int) {
    # Point estimates have no within variance, hence no limits; modelsummary
    # asks every model for them, and shows these as blank.
    lim <- if (inherits(x, "stdreg_mi_estimates")) {
      matrix(NA_real_, nrow(tab), 2L)
    } else {
      check_pooled_intervals(x, "tidy(conf.int = TRUE)")
      mi_limits(x, rownames(tab), conf.level)
    }
    out$conf.low <- unname(lim[, 1L])
    out$conf.high <- unname(lim[, 2L])
  }
  out$standardize <- standardize_of(x)
  out
}

#' @rdname stdreg_mi
#' @export
glance.stdreg_mi <- function(x, ...) {
  check_tidy_dots(dot_names(...), "glance")
  one <- function(p) {
    if (p %in% rownames(x$pooled)) x$pooled[p, "estimate"] else NA_real_
  }
  out <- data.frame(nobs = x$n, m = x$m, r.squared = one("rsq"),
                    adj.r.squared = one("adjrsq"), method = x$method,
                    stringsAsFactors = FALSE)
  if (!inherits(x, "stdreg_mi_estimates")) out <- cbind(out, mi_resamples(x))
  out$standardize <- standardize_of(x)
  out
}

# The resamples behind a pooled result, as glance() of one result gives
# them: those of each imputation (each has as many), the replicates without
# statistics over all imputations, and the clusters resampled.
mi_resamples <- function(x) {
  if (inherits(x, "stdreg_boot_mi")) {
    return(data.frame(n_resamples = x$R, n_failed = x$failed,
                      n_clusters = scheme_cluster_count(scheme_of(x))))
  }
  first <- x$imputations[[1L]]
  failed <- vapply(x$imputations, function(r) r$failed, integer(1))
  data.frame(n_resamples = nrow(first$t), n_failed = sum(failed),
             n_clusters = scheme_cluster_count(scheme_of(first)))
}

# The scale each row of a pooled table was pooled on, as the map from the
# statistic; the adjusted R-squared is that of the pooled R-squared.
pooling_scale_labels <- function(tab) {
  out <- unname(pool_scale_labels[tab$scale])
  if (!is.null(tab$from_rsq)) {
    out[!is.na(tab$from_rsq)] <- "atanh(sqrt(rsq))"
  }
  out
}
