#' Jackknife standard errors and bias of standardized regression statistics
#'
#' Computes the leave-one-out (jackknife) replicates of the standardized
#' slopes, R-squared, adjusted R-squared (each leave-one-out sample with its
#' n - 1 rows), semipartial correlations and squared partial
#' correlations, from covariance matrices downdated for each observation in
#' compiled code, and from them the jackknife standard errors and bias. `x`
#' is an `lm` fit, a formula with `data`, or a numeric data frame or matrix
#' whose first column is the response.
#'
#' Where the observation left out makes up nearly all of a variable's
#' variance (a gross outlier, a missing-value code), the downdate would keep
#' few digits of it; that replicate is computed from the other n - 1 rows
#' instead. A replicate fails by the rules of [stdreg_boot()] (section
#' Replicates without statistics), applied to its n - 1 rows.
#'
#' With n observations and jackknife replicates \eqn{\theta_{(i)}} of mean
#' \eqn{\bar\theta}, the standard error is
#' \eqn{\sqrt{(n-1)/n \sum_i (\theta_{(i)} - \bar\theta)^2}} and the bias
#' \eqn{(n-1)(\bar\theta - \hat\theta)}. Replicates without statistics
#' (rows of `NaN` or with an infinite value) are left out, with a warning,
#' and n is then the number of replicates kept.
#'
#' The jackknife needs at least as many observations as predictors plus 3:
#' with fewer, every leave-one-out sample is fitted exactly (no residual
#' variation) and the replicates say nothing about the sampling variation.
#'
#' With a weighted `lm` fit (see [stdreg()], section Weights), every
#' leave-one-out sample keeps the weights of its rows: its replicates equal
#' `lm(weights = )` refitted without the row (or the cluster).
#'
#' With `cluster` (read as in [stdreg_boot()], section Clusters), each
#' replicate leaves out one whole cluster instead of one row, and n above is
#' the number of clusters G: the standard error is
#' \eqn{\sqrt{(G-1)/G \sum_g (\theta_{(g)} - \bar\theta)^2}}. Each
#' leave-one-cluster-out sample is computed from its own rows, with its own
#' number of rows in the adjusted R-squared and the rules of validity. These
#' are the jackknife values from which a cluster bootstrap takes the
#' acceleration of its BCa intervals. They are downdated from the full
#' sample's sums, a cluster at a time, so that the time and memory grow with
#' the number of rows. At least 3 clusters are needed, and with fewer than
#' 120 a warning says that the standard errors are too small: the coverage
#' study of the cluster bootstrap found its 95% intervals, normal ones
#' built from standard errors as the jackknife's are among them, covering 80% to 93% with 20 to 60 clusters
#' and 93% to 95% with 120 or more (see [stdreg_boot()], section Clusters).
#'
#' Its intervals ([confint()][confint.stdreg_resample]) are t intervals
#' around the bias-corrected estimate,
#' \eqn{\hat\theta - b \pm t_{m-1, 1-\alpha/2} s}, with \eqn{s} the
#' standard error, \eqn{b} the bias and \eqn{m - 1} degrees of freedom
#' for the \eqn{m} replicates with statistics (observations, or clusters):
#' Tukey's jackknife interval (Tukey 1958; Miller 1974), which treats the
#' \eqn{m} pseudo-values as a sample of \eqn{m}, and the complete-data degrees of freedom that the pooling of imputed
#' clustered data takes ([stdreg_mi]). With 12 clusters the half-width is
#' 2.20 standard errors, not 1.96. The p-values invert the same interval,
#' \eqn{2 F_{m-1}(-|\hat\theta - b| / s)}. The estimates printed and
#' returned (`coef()`, the `Estimate` column) are those of the full sample,
#' not bias-corrected; `print()` and `summary()` say so, and that the
#' intervals are centred on `Estimate - Bias`. For squared correlations (`rsq`, `pcorsq`) near 0 they are
#' unreliable: the sampling distribution is skewed and bounded at 0, the
#' bias correction can move the whole interval below 0 (the limits are then
#' clamped to 0 and a warning says the interval misses its estimate). Use
#' [stdreg_boot()] with percentile or BCa intervals for them.
#'
#' @inheritParams stdreg
#' @param cluster `NULL`, or a vector or one-sided formula (`~ school`)
#'   giving the cluster of every row: one cluster is left out at a time.
#' @return An object of class `c("stdreg_jack", "stdreg_resample")`, a list
#'   with `t0` (the estimates), `t` (the n x P matrix of jackknife
#'   replicates, `NaN` rows for failed ones), `se`, `bias`, `n`,
#'   `n_dropped`, `n_zero_weight`, `failed`, `response`, `terms`, `source`,
#'   `call`,
#'   `method` (`"jackknife"`), `formula` and `params`, as described for
#'   [stdreg_boot()], `cluster` (`NULL`, or as in [stdreg_boot()]; `t`
#'   then has one row per cluster), and of a weighted fit `weights` (the
#'   rows' weights, scaled to mean 1).
#' @references
#' Miller, R. G. (1974). The jackknife: a review. *Biometrika*, 61(1),
#' 1--15.
#'
#' Tukey, J. W. (1958). Bias and confidence in not-quite large samples
#' (abstract). *The Annals of Mathematical Statistics*, 29(2), 614.
#' @seealso [stdreg_boot()] for bootstrap intervals, and its section on
#'   standard errors for what they agree with in other tools,
#'   [stdreg_resample-methods], [stdreg_compare()].
#' @examples
#' j <- stdreg_jack(attitude)
#' j
#' confint(j, "rsq")
#' # One chick, with all its weighings, left out at a time.
#' stdreg_jack(weight ~ Time + Diet, ChickWeight, cluster = ~ Chick)
#' @export
stdreg_jack <- function(x, data, ..., importance = FALSE, blocks = NULL,
                        cluster = NULL,
                        standardize = c("columns", "variables")) {
  check_no_dots("stdreg_jack", ...)
  standardize <- check_standardize(standardize)
  data <- if (missing(data)) NULL else data
  pooled <- pooled_if_imputed("stdreg_jack", stdreg_jack, x, data,
                              match.call(), list(importance = importance,
                                                 blocks = blocks,
                                                 cluster = cluster,
                                                 standardize = standardize))
  if (!is.null(pooled)) return(pooled)
  importance <- check_flag(importance, "importance")
  data <- check_data(x, data)
  input <- standardize_input(stdreg_input(x, data), standardize)
  scheme <- call_scheme(x, data, input, cluster = cluster,
                        method = "jackknife")
  check_jackknife_samples(scheme, input)
  spec <- stats_spec(input, importance, blocks)
  t0 <- full_sample_estimates(input, spec)
  J <- leave_one_out_stats(scheme, input$X, spec)
  out <- new_stdreg_resample(t0, J, "jackknife", input, match.call(),
                             subclass = "stdreg_jack",
                             params = spec_params(spec),
                             extra = jackknife_fields(scheme))
  if (out$failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d jackknife replicates admit no statistics (a predictor ",
      "aliased without that %s, or a statistic out of its range); ",
      "they are left out."), out$failed, nrow(out$t),
      scheme_unit(scheme)), call. = FALSE)
  }
  out
}

# What a jackknife keeps of its scheme: the clusters left out, and the
# weights the rows keep.
jackknife_fields <- function(scheme) {
  fields <- scheme_fields(scheme)
  fields[intersect(c("cluster", "weights"), names(fields))]
}

# The degrees of freedom of a jackknife's t intervals and p-values: its m
# leave-one-out values with statistics (rows, or clusters) less one, as
# Tukey's interval from m pseudo-values has them, and as the pooling of
# imputed data takes G - 1 for G clusters (complete_data_df()). A
# jackknife leaves out one unit of the whole sample at a time, never within
# strata, so there are no strata to subtract.
jackknife_df <- function(object) nrow(object$t) - object$failed - 1L

# The t quantile of a two-sided interval at `level`; NA where fewer than two
# leave-one-out values leave no degree of freedom.
jackknife_quantile <- function(level, df) {
  if (df < 1) return(NA_real_)
  stats::qt(1 - (1 - level) / 2, df)
}
