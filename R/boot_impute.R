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
#' Every call makes `R` x `imputations` imputation runs, plus one of the
#' full data: for `mice::mice()` that is a full run of its chained equations
#' each time (about a second for a few hundred rows), so that the default
#' `R = 200`, `imputations = 2` takes minutes where Rubin's rules take
#' seconds. von Hippel and Bartlett recommend few imputations (2) and some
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
#' their variance components \eqn{\hat\sigma^2_b = (MSB - MSW)/D} (0 when
#' negative) and \eqn{\hat\sigma^2_w = MSW}. The point estimate is the grand
#' mean \eqn{\bar\theta} of the B x D values, as in the paper: the variance
#' below is that of this mean (the spread of the estimator over samples,
#' plus the resampling and imputation noise of a finite B and D), and the
#' estimate of the imputed full data is no better and costs more. Its
#' variance is \eqn{(1 + 1/B)\hat\sigma^2_b + \hat\sigma^2_w/(BD)}, and the
#' interval is the t interval with the Satterthwaite degrees of freedom of
#' that combination of mean squares (\eqn{B(D-1)} when
#' \eqn{\hat\sigma^2_b} is 0). The estimate and limits are mapped back from
#' the scale of pooling, which keeps bounded statistics in range; pooling
#' on it is sound as the mean-squares analysis holds on any scale, and is
#' nearer normal there. There is no fraction of missing information (`fmi`
#' is `NA`). A completed resample without statistics (a predictor aliased
#' in it, a factor level missing) leaves its resample out of that
#' statistic, with a warning; with fewer than 10 resamples left the standard
#' errors and limits are `NA`.
#'
#' @section Reproducibility:
#' The resamples are drawn in this process with R's generator (Mersenne
#' Twister, the default kinds) seeded with `seed`, which also draws a seed
#' for every call of `impute`; R's generator is seeded with it before the
#' call, on whichever worker it runs, so the result is the same for every
#' `ncpus` and `cl`. The caller's random state is left as it was. The
#' result keeps the rows of each resample (`indices`) and the seed of each
#' imputation (`seeds`, a B x D matrix; `seed0` for the full data):
#' `set.seed(b$seeds[i, d]); impute(data[b$indices[[i]], ])` repeats one.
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
#'   strata, each cluster lying in one). They may not have missing values.
#' @inheritParams stdreg_boot
#' @return An object of class `c("stdreg_boot_mi", "stdreg_mi")` with the
#'   methods of [stdreg_mi] results (print, summary, coef, confint, tidy,
#'   glance): a list with `pooled` (one row per parameter: `statistic`,
#'   `term`, `estimate`, `std.error`, `df`, `fmi` (`NA`), `p.value`, the
#'   `scale` of pooling and on it `qbar` (the grand mean), `msb`, `msw`,
#'   `sigma2_between`, `t` (the variance) and `resamples` (those kept)),
#'   `t` (a B x D x P array of the statistics of the completed resamples),
#'   `t0` (those of the imputed full data), `indices`, `seeds`, `seed0`,
#'   `seed`, `R`, `m` (D), `failed` (the completed resamples without
#'   statistics), `n_clusters` (the clusters resampled, `NA` without
#'   `cluster`), `n`, `method` (`"bootstrap then impute"`), `response`,
#'   `terms`, `params`, `formula` and `call`.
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
                           cl = NULL) {
  formula <- boot_mi_formula(x)
  if (!is.data.frame(data)) {
    arg_error("data", "a data frame with missing values", data)
  }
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
  scheme <- boot_mi_scheme(data, strata, cluster)
  seed <- call_seed(seed)
  drawn <- with_r_seed(seed, {
    indices <- lapply(seq_len(R), function(b) draw_boot_mi_rows(scheme))
    seeds <- sample.int(.Machine$integer.max, R * D + 1L)
    list(indices = indices, seed0 = seeds[1L],
         seeds = matrix(seeds[-1L], R, D, byrow = TRUE))
  })
  job <- list(data = data, impute = impute, D = D, formula = formula,
              uses = uses, importance = importance, blocks = blocks,
              names = NULL,
              clusters = if (is.null(scheme$units)) NA_integer_ else
                length(scheme$units))
  full <- with_random_state_aside(boot_mi_reference(job, drawn$seed0))
  job$names <- names(full$estimates)
  runs <- run_boot_mi(job, drawn, ncpus, cl)
  new_stdreg_boot_mi(runs, full, drawn, job, match.call(), seed)
}

# The regression of `x`, which must have a response.
boot_mi_formula <- function(x) {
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

# What one resample draws: the units of each stratum (rows, or clusters
# whose rows are `units`) with replacement, as many as the stratum has.
boot_mi_scheme <- function(data, strata, cluster) {
  n <- nrow(data)
  read <- function(v, name) {
    if (is.null(v)) return(NULL)
    if (inherits(v, "formula")) {
      if (length(v) != 2L) {
        arg_error(name, "a one-sided formula such as ~ g, or a vector", v)
      }
      frame <- stats::model.frame(v, data, na.action = stats::na.pass)
      if (name == "cluster" && ncol(frame) != 1L) {
        arg_error(name, "a formula of one variable such as ~ school", v)
      }
      v <- interaction(frame, drop = TRUE)
    }
    if (is.null(v) || !is.atomic(v) || length(v) != n) {
      arg_error(name, sprintf("a vector of %d values, one per row", n), v)
    }
    if (anyNA(v)) {
      stop(sprintf(paste0("`%s` has missing values: every row must lie in ",
                          "one, before any imputation."), name),
           call. = FALSE)
    }
    match(v, unique(v))
  }
  s <- read(strata, "strata") %||% rep(1L, n)
  g <- read(cluster, "cluster")
  if (is.null(g)) return(list(units = NULL, strata = split(seq_len(n), s)))
  count <- max(g)
  check_cluster_count(count, "bootstrap")
  warn_few_clusters(count, "bootstrap")
  home <- tapply(s, g, function(x) length(unique(x)))
  if (any(home > 1L)) {
    stop("every cluster must lie in one stratum: cluster ",
         which(home > 1L)[1L], " spans several.", call. = FALSE)
  }
  list(units = split(seq_len(n), g),
       strata = split(seq_len(count), s[match(seq_len(count), g)]))
}

draw_boot_mi_rows <- function(scheme) {
  ids <- unlist(lapply(scheme$strata, function(u) {
    u[sample.int(length(u), length(u), replace = TRUE)]
  }), use.names = FALSE)
  if (is.null(scheme$units)) return(ids)
  unlist(scheme$units[ids], use.names = FALSE)
}
