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
#' The resamples are drawn in R with dqrng's xoshiro256++ generator, in
#' chunks of a size that depends on n only; chunk i is drawn from the
#' generator seeded with the pair (`seed`, i), and with `strata` each stratum
#' is resampled in turn from it. The same `seed` therefore gives the same
#' replicates, bit for bit, whatever `ncpus` and `cl` are. The caller's
#' random-number state (R's and dqrng's) is left as it was; without a
#' `seed`, one draw of R's generator seeds the call, so `set.seed()` before
#' the call makes it reproducible.
#'
#' @section Strata:
#' With `strata`, every resample draws from each stratum as many rows as it
#' has, as `boot::boot()` does with its `strata`: a rare category then stays
#' in every resample instead of being missing from many of them (whose
#' statistics fail or describe another design). `strata` is a vector with one
#' value per row of the data before rows with missing values are dropped, or
#' a one-sided formula such as `~ g` evaluated in the data (for an `lm` fit,
#' in the data it was fitted from, with its `subset`). The acceleration of
#' BCa intervals still comes from the ordinary jackknife, which leaves out
#' one row at a time whatever its stratum.
#'
#' @section Replicates without statistics:
#' A resample gives no statistics, and its row of `t` is `NaN`, when:
#' * `lm()` would find a predictor aliased in it: the pivoted QR of
#'   `lm.fit()` with its tolerance 1e-7, that is, what is left of a
#'   predictor's column after regression on the intercept and the predictors
#'   before it has a norm below 1e-7 times the norm of the column (the
#'   resample's column means are taken from the full sample; a predictor
#'   constant in the resample is always aliased);
#' * it has fewer distinct rows than predictors + 2 (no residual variation);
#' * a statistic is not finite or lies outside its range beyond rounding
#'   (R-squared, squared partial correlations and dominance weights in
#'   \[0, 1\], semipartial correlations in \[-1, 1\]).
#'
#' The rule is applied in R to the covariance matrix of every resample,
#' before the compiled solver sees it, so that an approximate solution of a
#' singular system never enters an interval. Such replicates are counted,
#' shown by `print()`, and left out of every interval, standard error and
#' covariance, with a warning. When fewer than 10 replicates are left,
#' `print()` and `summary()` show no standard errors and bias.
#'
#' @section Relative importance:
#' `importance = TRUE` adds the general dominance weight of each predictor
#' (Budescu 1993; Azen and Budescu 2003), named `"dominance:<term>"`: the
#' mean, over subset sizes, of the mean gain in R-squared when the predictor
#' joins a subset of the others. It equals the LMG measure (Lindeman, Merenda
#' and Gold 1980; Groemping 2006), and the weights sum to R-squared. It is
#' computed for every replicate from the R-squared of all subsets of the
#' predictors, read from the replicate's covariance matrix, so that its
#' intervals come from the same resamples as the other statistics, which do
#' not change. For an `lm` fit each term of the formula is one unit, named by
#' its term label: the columns of a factor, a `poly()` term or an interaction
#' enter and leave the subsets together. An interaction is a unit of its
#' own, and its weight averages over all subsets of the other terms,
#' including those without its main effects (relaimpo averages only over
#' orderings in which an interaction follows its main effects, so the two
#' differ for models with interactions). For a data frame or matrix each
#' predictor column is a unit. The work doubles with each unit: at most 15
#' units are allowed. A replicate whose weights cannot be formed (a subset of
#' predictors nearly singular) is failed as a whole.
#'
#' @inheritParams stdreg
#' @param R The number of bootstrap resamples, a whole number of at least 2.
#' @param seed `NULL` or a single whole number that seeds the resamples.
#' @param ncpus The number of worker processes (forked where the platform
#'   allows it). Does not change the results.
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] to run the
#'   chunks on (then `ncpus` is not used). Does not change the results.
#' @param progress Show a text progress bar over the chunks.
#' @param strata `NULL`, or a vector or one-sided formula (`~ g`) of
#'   strata within which the rows are resampled; see the section Strata.
#' @param importance Add the general dominance weights of the predictors
#'   (`"dominance:<term>"`); see the section Relative importance.
#' @return An object of class `c("stdreg_boot", "stdreg_resample")`, a list
#'   with
#'   \describe{
#'     \item{`t0`}{the full-sample estimates, a named vector;}
#'     \item{`t`}{the `R` x P matrix of bootstrap replicates, one column per
#'       statistic, with `NaN` rows for failed replicates;}
#'     \item{`data`}{the matrix resampled (response first), each column
#'       centred and scaled to unit standard deviation, from which the
#'       jackknife replicates for the acceleration of BCa intervals are
#'       computed when such an interval is asked for;}
#'     \item{`spec`}{what the statistics are computed with: the number of
#'       variables, the predictors, the mean of each predictor in units of its
#'       standard deviation, the units of dominance analysis and the names of
#'       the statistics;}
#'     \item{`strata`}{`NULL`, or the label and sizes of the strata and the
#'       rows of each (`rows`, a list of row numbers of `data`);}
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
#'   The fields are those of [stdreg_jack()] results, plus `R`, `seed`,
#'   `data`, `spec` and `strata`.
#' @references
#' Azen, R. and Budescu, D. V. (2003). The dominance analysis approach for
#' comparing predictors in multiple regression. *Psychological Methods*,
#' 8(2), 129--148.
#'
#' Budescu, D. V. (1993). Dominance analysis: a new approach to the problem
#' of relative importance of predictors in multiple regression.
#' *Psychological Bulletin*, 114(3), 542--551.
#'
#' Groemping, U. (2006). Relative importance for linear regression in R: the
#' package relaimpo. *Journal of Statistical Software*, 17(1).
#'
#' Lindeman, R. H., Merenda, P. F. and Gold, R. Z. (1980). *Introduction to
#' Bivariate and Multivariate Analysis*. Scott, Foresman.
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
#' # Resampling within the levels of a factor, and dominance weights.
#' fit <- lm(mpg ~ factor(cyl) + wt + hp, data = mtcars)
#' b <- stdreg_boot(fit, R = 499, seed = 4, strata = ~ cyl, importance = TRUE)
#' confint(b, "dominance")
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
  run <- run_chunks(plan, ncpus, cl, progress)
  out <- new_stdreg_resample(t0, run$t, "bootstrap", input, match.call(),
                             subclass = "stdreg_boot",
                             extra = list(R = R, seed = seed, data = input$X,
                                          spec = spec,
                                          strata = strata[c("label", "sizes",
                                                            "rows")]))
  if (out$failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d bootstrap replicates admit no statistics (a predictor ",
      "aliased in the resample, no residual variation, or a statistic out ",
      "of its range); they are left out of every interval and standard ",
      "error."), out$failed, R), call. = FALSE)
  }
  warn_solver(run$solver_warnings, "bootstrap")
  out
}
