#' Bootstrap then impute: intervals from data with missing values
#'
#' Resamples the rows of the incomplete data, imputes each resample
#' `imputations` times with the function `impute`, computes the statistics
#' of every completed resample as [stdreg()] does, and pools the
#' `R` x `imputations` values by the random-effects analysis of variance of
#' von Hippel and Bartlett (2021), the "boot MI" estimator, also studied by
#' Bartlett and Hughes (2020). Unlike Rubin's rules ([stdreg_boot()] with
#' imputed `data`, which imputes first and then resamples), it gives valid
#' standard errors and intervals when the imputation model and the analysis
#' are uncongenial: an imputation model that lacks the interaction or the
#' nonlinear term of the regression, a maximum-likelihood (not Bayesian)
#' imputation, or a model fitted to other variables than the analysis.
#'
#' @section Cost:
#' Every call makes `R` x `imputations` imputation runs, plus `imputations`
#' of the full data: for `mice::mice()` that is a full run of its chained
#' equations each time (about a second for a few hundred rows), so that the
#' default `R = 200`, `imputations = 2` takes minutes where Rubin's rules
#' take seconds. von Hippel and Bartlett recommend few imputations (2) and some
#' 200 resamples. Spread the runs over `ncpus` workers or a cluster `cl`.
#' Prefer Rubin's rules when the imputation model is congenial (it holds the
#' regression's variables and relations, imputed by Bayesian draws).
#'
#' @section Pooling:
#' For each statistic, with `R` = B resamples and `imputations` = D, and
#' \eqn{\hat\theta_{bd}} the statistic of imputation d of resample b on its
#' scale of pooling (that of Rubin's rules, see [stdreg_mi]):
#' the between- and within-resample mean squares are
#' \eqn{MSB = D/(B-1) \sum_b (\bar\theta_b - \bar\theta)^2} and
#' \eqn{MSW = \sum_b \sum_d (\hat\theta_{bd} - \bar\theta_b)^2 / (B(D-1))},
#' and the variance components \eqn{\hat\sigma^2_b = (MSB - MSW)/D} (0 when
#' negative) and \eqn{\hat\sigma^2_w = MSW} of von Hippel and Bartlett.
#'
#' The point estimate is that of the full data: the mean, on the scale of
#' pooling, of the statistics of D imputations of `data` (`t_full`). It is
#' not the grand mean \eqn{\bar\theta} of the B x D resampled values (kept
#' as `grand_mean`), which adds to the estimate the bootstrap's bias of a
#' biased statistic: the resamples' R-squared and squared partial
#' correlations lie above the sample's. Each resample's mean
#' \eqn{\bar\theta_b} is that same estimator (D imputations, averaged)
#' applied to a resample, so the variance of the estimate,
#' \eqn{\sigma^2_b + \sigma^2_w/D}, is estimated by the spread of those
#' means, \eqn{MSB/D}; it holds the imputation noise of the D imputations
#' of the full data, where the variance of the grand mean,
#' \eqn{(1 + 1/B)\hat\sigma^2_b + \hat\sigma^2_w/(BD)}, would leave most of
#' it out. The interval is the t interval with \eqn{B - 1} degrees of
#' freedom, and no more than those of the analysis of one complete data set
#' (n - p - 1 for n rows and p predictor columns, G - 1 for G clusters, as
#' for Rubin's rules): the variance rests on the sample's units however many
#' resamples are drawn from them. The estimate and limits are mapped back
#' from the scale of pooling, which keeps bounded statistics in range.
#' There is no fraction of missing information (`fmi` is `NA`).
#'
#' @section Failed replicates:
#' A completed resample without statistics (a predictor aliased in it, a
#' factor level missing) leaves its resample out of that statistic, with a
#' warning. So does an imputation of a resample that fails: an error of
#' `impute`, or missing or infinite values it leaves in the variables of the
#' regression (`mice::mice()` drops a predictor that is constant in a
#' resample and leaves it missing); one warning gives their count and the
#' first reason. With fewer than 10 resamples left the standard errors and
#' limits are `NA`. A failure on the full data stops the call.
#'
#' @section Strata and clusters:
#' `strata` and `cluster` are read and checked as by [stdreg_boot()], from
#' `data` as given (before any imputation), and the resamples are drawn as
#' it draws them: strata of one row each, strata that hold one cluster each
#' or allow fewer than 10 distinct resamples, fewer than 3 clusters and a
#' factor of the clusters in the model are refused, and fewer than 120
#' clusters are warned of.
#'
#' @section Reproducibility:
#' The resamples are drawn as [stdreg_boot()] draws them, in this process:
#' in chunks, chunk i from dqrng's xoshiro256++ generator seeded with the
#' pair (`seed`, i), so that the same `seed`, `strata` and `cluster` give
#' the resamples of `stdreg_boot()`. R's generator (Mersenne Twister, the
#' default kinds) seeded with `seed` draws a seed for every call of
#' `impute`; R's generator is seeded with it before the call, on whichever
#' worker it runs, so the result is the same for every `ncpus` and `cl`.
#' The caller's random state is left as it was. The result keeps the rows
#' of each resample (`indices`) and the seed of each imputation (`seeds`, a
#' B x D matrix; `seed0`, D seeds, for the full data):
#' `set.seed(b$seeds[i, d]); impute(data[b$indices[[i]], ])` repeats one.
#' When `impute` returns a list of D data sets, it is called once per
#' resample, with the first seed of its row (of `seed0` for the full data).
#'
#' @param x A formula (or an `lm` fit, whose formula is used).
#' @param data A data frame with missing values, resampled and then imputed.
#' @param impute A function of a data frame (a resample of `data`, with row
#'   names 1 to its number of rows) that returns it completed: the same
#'   columns, without missing values in the variables of the regression.
#'   It may instead return a list of `imputations` completed data frames,
#'   and is then called once per resample. It draws from R's generator
#'   (`function(d) mice::complete(mice::mice(d, m = 1, printFlag =
#'   FALSE))`); with workers it must not need anything but the packages it
#'   names and its own environment.
#' @param imputations The number of imputations D of every resample, at
#'   least 2.
#' @param R The number of resamples B, at least 10.
#' @param seed `NULL` or a single whole number that seeds the resamples and
#'   imputations; without one, one draw of R's generator seeds the call.
#' @param strata,cluster `NULL`, or a vector (one value per row of `data`)
#'   or a one-sided formula evaluated in `data`, as in [stdreg_boot()]: rows
#'   are resampled within strata, whole clusters are resampled (within
#'   strata, each cluster lying in one). They may not have missing values;
#'   see the section Strata and clusters.
#' @inheritParams stdreg_boot
#' @return An object of class `c("stdreg_boot_mi", "stdreg_mi")` with the
#'   methods of [stdreg_mi] results (print, summary, coef, confint, tidy,
#'   glance): a list with `pooled` (one row per parameter: `statistic`,
#'   `term`, `estimate`, `std.error`, `df`, `fmi` (`NA`), `p.value`, the
#'   `scale` of pooling and on it `qbar` (the estimate), `grand_mean` (of
#'   the resampled values), `msb`, `msw`, `sigma2_between`, `t` (the
#'   variance) and `resamples` (those kept)), `t` (a B x D x P array of the
#'   statistics of the completed resamples), `t_full` (a D x P matrix, those
#'   of the imputations of the full data), `t0` (the estimates), `indices`,
#'   `seeds`, `seed0`, `seed`, `R`, `m` (D), `failed` (the completed
#'   resamples without statistics, failed imputations included), `n`,
#'   `strata` and `cluster` (as in [stdreg_boot()] results), `method`
#'   (`"bootstrap then impute"`), `response`, `terms`, `params`, `formula`
#'   and `call`.
#' @references
#' von Hippel, P. T. and Bartlett, J. W. (2021). Maximum likelihood multiple
#' imputation: faster imputations and consistent standard errors without
#' posterior draws. *Statistical Science*, 36(3), 400--420.
#'
#' Bartlett, J. W. and Hughes, R. A. (2020). *Statistical Methods in
#' Medical Research*, 29(12), 3533--3546 (bootstrap inference for multiple
#' imputation when the imputation model and the analysis are uncongenial).
#' @seealso [stdreg_mi] for Rubin's rules on imputed data.
#' @examples
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   one <- function(d) mice::complete(mice::mice(d, m = 1, maxit = 5,
#'                                                printFlag = FALSE))
#'   b <- stdreg_boot_mi(bmi ~ age + chl, data = mice::nhanes, impute = one,
#'                       R = 20, seed = 1)
#'   b
#'   confint(b, "betastar")
#' }
#' @export
stdreg_boot_mi <- function(x, data, impute, imputations = 2L, R = 200L,
                           seed = NULL, strata = NULL, cluster = NULL,
                           importance = FALSE, blocks = NULL, ncpus = 1L,
                           cl = NULL, standardize = c("columns", "variables")) {
  formula <- boot_mi_formula(x)
  standardize <- check_standardize(standardize)
  check_boot_mi_data(data)
  if (!is.function(impute)) {
    arg_error("impute", "a function that returns its data frame completed",
              impute)
  }
  D <- check_whole(imputations, "imputations", min = 2)
  if (!is_whole_number(R) || R < min_replicates) {
    arg_error("R", sprintf(paste0(
      "a whole number of at least %d (the variance comes from the spread ",
      "between resamples; von Hippel and Bartlett use some 200)"),
      min_replicates), R)
  }
  R <- as.integer(R)
  seed <- check_seed(seed)
  importance <- check_flag(importance, "importance")
  ncpus <- check_whole(ncpus, "ncpus", min = 1, max = 1024)
  cl <- check_cluster(cl)
  uses <- boot_mi_variables(formula, data)
  seed <- call_seed(seed)
  # The seeds of the imputations come from R's generator, those of the full
  # data first; the resamples from the chunk streams of stdreg_boot().
  seeds <- with_r_seed(seed, sample.int(.Machine$integer.max, (R + 1L) * D))
  drawn <- list(seed0 = seeds[seq_len(D)],
                seeds = matrix(seeds[-seq_len(D)], R, D, byrow = TRUE))
  job <- list(data = data, impute = impute, D = D, formula = formula,
              uses = uses, importance = importance, blocks = blocks,
              standardize = standardize, names = NULL)
  full <- with_random_state_aside(boot_mi_reference(job, drawn$seed0))
  job$names <- names(full$fits[[1L]]$estimates)
  job$listed <- full$listed
  scheme <- boot_mi_scheme(formula, data, full$sets[[1L]], strata, cluster,
                           job)
  drawn$indices <- boot_mi_draws(scheme, R, seed, nrow(data))
  runs <- run_boot_mi(job, drawn, ncpus, cl)
  new_stdreg_boot_mi(runs, full, drawn, job, scheme, match.call(), seed)
}

# `data` is the incomplete data, which the call resamples and imputes
# itself; imputations already made belong to Rubin's rules.
check_boot_mi_data <- function(data) {
  if (is.data.frame(data)) return(invisible())
  sets <- is.list(data) && length(data) > 0L &&
    (any(vapply(data, is.data.frame, logical(1))) ||
       all(vapply(data, is.matrix, logical(1))))
  if (inherits(data, "mids") || sets) {
    stop(sprintf(paste0(
      "`data` must be the one data frame with missing values that ",
      "stdreg_boot_mi() resamples and then imputes with `impute`, not %s ",
      "(data already imputed). For imputed data sets, pool them by Rubin's ",
      "rules: stdreg_boot(x, data = <the imputations>)."),
      describe_value(data)), call. = FALSE)
  }
  arg_error("data", "a data frame with missing values", data)
}

# The regression of `x`, which must have a response.
boot_mi_formula <- function(x) {
  refuse_weighted_imputed(x)
  if (inherits(x, "lm")) x <- stats::formula(x)
  if (!inherits(x, "formula") || length(x) != 3L) {
    arg_error("x", "a formula with a response, as y ~ x1 + x2 (or an lm fit)",
              x)
  }
  x
}

# The variables of the regression, all of them in `data`.
boot_mi_variables <- function(formula, data) {
  uses <- all.vars(formula)
  if ("." %in% uses) uses <- unique(c(setdiff(uses, "."), names(data)))
  absent <- setdiff(uses, names(data))
  if (length(absent)) {
    stop(sprintf("`data` has no variable %s, which the regression uses.",
                 quote_names(absent)), call. = FALSE)
  }
  # An infinite value is the data's, not the imputation's: said before
  # anything is imputed.
  inf <- uses[vapply(data[uses], function(v) any(is.infinite(v)), logical(1))]
  if (length(inf)) {
    stop(sprintf(paste0(
      "`data` has infinite values in %s, which the regression uses: give ",
      "them as NA to have them imputed, or drop those rows."),
      quote_names(inf)), call. = FALSE)
  }
  uses
}

# Runs expr with R's generator seeded by `seed` in R's default kinds, so
# that its draws are the same here and on any worker whatever kinds the
# caller chose; the caller's kinds and state are put back (the kinds first:
# setting them reseeds).
with_r_seed <- function(seed, expr) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  on.exit({
    suppressWarnings(RNGkind(kinds[1L], kinds[2L], kinds[3L]))
    put_random_seed(old)
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  expr
}

# The scheme of the resamples, read and checked as stdreg_boot() reads and
# checks its `strata` and `cluster` (call_scheme()): their values come from
# `data` as given, before any imputation, so that a grouping variable with
# missing values is refused; the model matrix that the checks of clusters
# read (a factor of the clusters in the model) is that of `completed`, the
# full data imputed.
boot_mi_scheme <- function(formula, data, completed, strata, cluster, job) {
  input <- stdreg_input(formula, completed)
  scheme <- call_scheme(formula, data, input, strata, cluster, "bootstrap")
  prepare_scheme(scheme, input$X, stats_spec(input, job$importance,
                                             job$blocks))
}

# The rows of the R resamples, a list: drawn as stdreg_boot() draws them,
# chunk by chunk, chunk i from the generator seeded with (seed, i), so that
# the same `seed`, `strata` and `cluster` give the resamples of
# stdreg_boot(). They are drawn here, once, whatever the workers.
boot_mi_draws <- function(scheme, R, seed, n) {
  size <- chunk_size(n)
  starts <- seq.int(1L, R, by = size)
  plan <- list(seed = seed, scheme = scheme)
  keeping_random_state({
    unlist(lapply(seq_along(starts), function(i) {
      resample_rows(scheme,
                    draw_indices(plan, i, min(size, R - starts[i] + 1L)))
    }), recursive = FALSE)
  })
}

# The rows each column of a chunk's draws (draw_resamples()) stands for:
# the row numbers themselves, or every row of each cluster drawn.
resample_rows <- function(scheme, drawn) UseMethod("resample_rows")

#' @exportS3Method
resample_rows.scheme <- function(scheme, drawn) {
  lapply(seq_len(ncol(drawn)), function(b) drawn[, b])
}

#' @exportS3Method
resample_rows.scheme_clusters <- function(scheme, drawn) {
  rows <- scheme$cluster$rows
  lapply(seq_len(ncol(drawn)), function(b) {
    unlist(rows[drawn[, b]], use.names = FALSE)
  })
}
