#' Bootstrap intervals for standardized regression statistics
#'
#' Draws `R` nonparametric bootstrap resamples of the observations and
#' computes, for each, the standardized slopes, R-squared, semipartial
#' correlations and squared partial correlations from the covariance matrix
#' of the resample, in compiled code. `x` is an `lm` fit, a formula with
#' `data`, or a numeric data frame or matrix whose first column is the
#' response (`stdreg_boot(attitude)` regresses `rating` on the six other
#' columns). Intervals are read from the replicates by
#' [confint()][confint.stdreg_resample].
#'
#' @section Interval types:
#' `"pc"` (percentile, the default), `"bc"` (bias-corrected), `"bca"`
#' (bias-corrected and accelerated, the acceleration estimated from the
#' jackknife), `"norm"` (normal, bias-corrected) and `"basic"`. The default
#' is the percentile interval: on nonnormal data it covers the standardized
#' slopes at least as well as BCa, and BCa helps mainly for R-squared at
#' small n (with normal or heteroscedastic errors; the validation study in
#' the package's repository has the figures). boot's names `"perc"` and
#' `"normal"` are accepted too. See [confint.stdreg_resample()]
#' for the definitions and references.
#'
#' @section Reproducibility:
#' The resamples are drawn in R, in chunks of a size that depends on n only;
#' chunk i has the i-th L'Ecuyer-CMRG stream derived from `seed`
#' ([parallel::nextRNGStream()]), whose first draw seeds the Mersenne-Twister
#' generator that draws the chunk's indices (it is faster per draw). The
#' same `seed` therefore gives the same
#' replicates, bit for bit, whatever `ncpus` and `cl` are. With a `seed`, the
#' caller's random-number state is left as it was; without one, the streams
#' are derived from one draw of the caller's generator, so `set.seed()`
#' before the call makes it reproducible.
#'
#' @section Replicates without statistics:
#' A resample whose covariance matrix admits no statistics (for example a
#' predictor that is constant in the resample) gives a row of `NaN`. Such
#' replicates, like those with an infinite value, are counted, shown by
#' `print()`, and left out of every interval, standard error and covariance,
#' with a warning. When fewer than 10 replicates are left, `print()` and
#' `summary()` show no standard errors and bias.
#'
#' @inheritParams stdreg
#' @param R The number of bootstrap resamples, a whole number of at least 2.
#' @param seed `NULL` or a single whole number that seeds the resamples.
#' @param ncpus The number of worker processes (forked where the platform
#'   allows it). Does not change the results.
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] to run the
#'   chunks on (then `ncpus` is not used). Does not change the results.
#' @param progress Show a text progress bar over the chunks.
#' @return An object of class `c("stdreg_boot", "stdreg_resample")`, a list
#'   with
#'   \describe{
#'     \item{`t0`}{the full-sample estimates, a named vector;}
#'     \item{`t`}{the `R` x P matrix of bootstrap replicates, one column per
#'       statistic, with `NaN` rows for failed replicates;}
#'     \item{`data`}{the numeric matrix resampled (response first), from which
#'       the jackknife replicates for the acceleration of BCa intervals are
#'       computed when such an interval is asked for;}
#'     \item{`se`, `bias`}{the bootstrap standard errors and bias (the mean
#'       of the replicates minus `t0`), over the replicates with statistics;}
#'     \item{`R`, `n`, `n_dropped`, `failed`}{the number of resamples, of
#'       observations used, of rows dropped for missing values and of
#'       replicates without statistics (a row of `t` with a non-finite
#'       value);}
#'     \item{`response`, `terms`, `source`}{the response and predictor
#'       names, and what `x` was (`"lm"`, `"data frame"`, `"matrix"`);}
#'     \item{`seed`, `call`, `method`}{the seed given, the call and
#'       `"bootstrap"`.}
#'   }
#'   The fields are those of [stdreg_jack()] results, plus `R`, `seed` and
#'   `data`.
#' @seealso [confint.stdreg_resample()], [summary.stdreg_resample()],
#'   [plot.stdreg_resample()], [stdreg_compare()], [tidy.stdreg_resample()],
#'   [stdreg_jack()].
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' b
#' confint(b, "betastar", type = "bca")
#' fit <- lm(rating ~ complaints + learning, data = attitude)
#' summary(stdreg_boot(fit, R = 499, seed = 2))
#' stdreg_boot(rating ~ complaints + learning, attitude, R = 499, seed = 3)
#' @export
stdreg_boot <- function(x, data, R = 5000L, seed = NULL, strata = NULL,
                        importance = FALSE, ncpus = 1L, cl = NULL,
                        progress = interactive(), ...) {
  check_no_dots("stdreg_boot", ...)
  R <- check_whole(R, "R", min = 2)
  seed <- check_seed(seed)
  ncpus <- check_whole(ncpus, "ncpus", min = 1, max = 1024)
  cl <- check_cluster(cl)
  progress <- check_flag(progress, "progress")
  importance <- check_flag(importance, "importance")
  data <- check_data(x, if (missing(data)) NULL else data, hint = "R")
  input <- stdreg_input(x, data)
  strata <- resample_strata(strata, x, data, input)
  spec <- stats_spec(input, importance)
  t0 <- full_sample_estimates(input, spec)
  # The replicates are one ordinary R matrix; beyond that size the call
  # would run for hours before running out of memory.
  max_R <- .Machine$integer.max %/% length(t0)
  if (R > max_R) {
    stop(sprintf(paste0("`R` must be at most %d for %d statistics (the ",
                        "replicates form one matrix), not %d."),
                 max_R, length(t0), R), call. = FALSE)
  }

  plan <- new_boot_plan(input, spec, R, call_seed(seed), strata$rows)
  t <- run_chunks(plan, ncpus, cl, progress)
  solver <- attr(t, "solver_warnings") %||% 0L
  attr(t, "solver_warnings") <- NULL
  failed <- sum(!kept_rows(t))
  if (failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d bootstrap replicates admit no statistics (a predictor ",
      "aliased in the resample, no residual variation, or a statistic out ",
      "of its range); they are left out of every interval and standard ",
      "error."), failed, R), call. = FALSE)
  }
  warn_solver(solver, "bootstrap")
  new_stdreg_resample(t0, t, "bootstrap", input, match.call(),
                      subclass = "stdreg_boot",
                      extra = list(R = R, seed = seed, data = input$X,
                                   spec = spec,
                                   strata = strata[c("label", "sizes")]))
}
