#' Bootstrap intervals for standardized regression statistics
#'
#' Draws `R` nonparametric bootstrap resamples of the observations and
#' computes, for each, the standardized slopes, R-squared, semipartial
#' correlations and squared partial correlations from the covariance matrix
#' of the resample, in compiled code. Intervals are read from the replicates
#' by [confint()][confint.stdreg_boot].
#'
#' @section Interval types:
#' `"pc"` (percentile, the default), `"bc"` (bias-corrected), `"bca"`
#' (bias-corrected and accelerated, the acceleration estimated from the
#' jackknife), `"norm"` (normal, bias-corrected) and `"basic"`. The default
#' is the percentile interval: on nonnormal data it covers the standardized
#' slopes at least as well as BCa, and BCa helps mainly for R-squared at
#' small n (with normal or heteroscedastic errors; the validation study in
#' the package's repository has the figures). See [confint.stdreg_boot()]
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
#' replicates are counted, shown by `print()`, and left out of every interval,
#' standard error and covariance, with a warning.
#'
#' @inheritParams stdreg
#' @param R The number of bootstrap resamples, a whole number of at least 2.
#' @param seed `NULL` or a single whole number that seeds the resamples.
#' @param ncpus The number of worker processes (forked where the platform
#'   allows it). Does not change the results.
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] to run the
#'   chunks on (then `ncpus` is not used). Does not change the results.
#' @param progress Show a text progress bar over the chunks.
#' @param ... For a formula `x`, `data`: the data frame.
#' @return An object of class `"stdreg_boot"`, a list with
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
#'       replicates without statistics;}
#'     \item{`response`, `terms`, `seed`, `call`}{the response and predictor
#'       names, the seed given and the call.}
#'   }
#' @seealso [confint.stdreg_boot()], [summary.stdreg_boot()],
#'   [plot.stdreg_boot()], [stdreg_jack()].
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' b
#' confint(b, "betastar", type = "bca")
#' fit <- lm(rating ~ complaints + learning, data = attitude)
#' summary(stdreg_boot(fit, R = 499, seed = 2))
#' @export
stdreg_boot <- function(x, R = 5000L, seed = NULL, ncpus = 1L, cl = NULL,
                        progress = interactive(), ...) {
  R <- check_whole(R, "R", min = 2)
  seed <- check_seed(seed)
  ncpus <- check_whole(ncpus, "ncpus", min = 1, max = 1024)
  cl <- check_cluster(cl)
  progress <- check_flag(progress, "progress")
  input <- stdreg_input(x, ...)
  t0 <- full_sample_estimates(input)
  # The replicates are one ordinary R matrix; beyond that size the call
  # would run for hours before running out of memory.
  max_R <- .Machine$integer.max %/% length(t0)
  if (R > max_R) {
    stop(sprintf(paste0("`R` must be at most %d for %d statistics (the ",
                        "replicates form one matrix), not %d."),
                 max_R, length(t0), R), call. = FALSE)
  }

  plan <- new_boot_plan(input, R, call_seed(seed))
  t <- run_chunks(plan, ncpus, cl, progress)
  solver <- attr(t, "solver_warnings")
  attr(t, "solver_warnings") <- NULL
  mom <- replicate_moments(t)
  failed <- R - mom$kept
  if (failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d bootstrap replicates admit no statistics (a predictor ",
      "aliased in the resample, no residual variation, or a statistic out ",
      "of its range); they are left out of every interval and standard ",
      "error."), failed, R), call. = FALSE)
  }
  warn_solver(solver, "bootstrap")
  structure(list(t0 = t0, t = t, data = input$X, shift = input$shift,
                 se = mom$sd, bias = mom$mean - t0,
                 R = R, n = input$n,
                 n_dropped = input$n_dropped, failed = failed,
                 response = input$response, terms = input$terms,
                 seed = seed, call = match.call()),
            class = "stdreg_boot")
}
