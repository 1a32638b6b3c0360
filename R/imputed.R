# Multiply imputed data: each completed data set is analysed by stdreg(),
# stdreg_boot() or stdreg_jack() with the same arguments, and the results
# are pooled by Rubin's rules (pool.R).

# Whether `data` holds the completed data sets of a multiple imputation: a
# `mids` of mice, or a list of data frames (mice::complete(imp, "all"),
# the `imputations` of an Amelia result, or one made by hand). A list of
# variables, which lm() also takes as `data`, holds no data frame.
is_imputed <- function(data) {
  inherits(data, "mids") ||
    (is.list(data) && !is.data.frame(data) && length(data) > 0L &&
       all(vapply(data, is.data.frame, logical(1))))
}

# The completed data sets of `data` when it is imputed, checked; NULL when
# it is not. Imputed data in `x`, where the regression belongs, is refused
# with the call users of with(imp, lm(...)) expect.
imputed_sets <- function(fun, x, data) {
  if (is_imputed(x)) {
    stop(sprintf(paste0(
      "`x` is imputed data; pass the regression first and the imputations ",
      "as `data`, as in %s(y ~ x1 + x2, data = imp) (a `mids` of mice, or ",
      "a list of completed data frames)."), fun), call. = FALSE)
  }
  if (is.null(data) || !is_imputed(data)) return(NULL)
  if (!inherits(x, "formula") && !inherits(x, "lm")) {
    stop(sprintf(paste0(
      "with imputed `data`, `x` must be a formula or an lm fit (whose ",
      "formula is used), not %s."), describe_value(x)), call. = FALSE)
  }
  sets <- if (inherits(data, "mids")) complete_mids(data) else unclass(data)
  check_imputed_sets(sets, inherits(data, "mids"))
}

complete_mids <- function(data) {
  if (!requireNamespace("mice", quietly = TRUE)) {
    stop("`data` is a `mids` object, and reading it needs the package ",
         "mice: install.packages(\"mice\"), or pass a list of completed ",
         "data frames instead.", call. = FALSE)
  }
  unclass(mice::complete(data, "all"))
}

# Rubin's rules need at least two imputations, and every completed data
# set must hold the same rows and columns: the same observations, only the
# missing values filled in differently.
check_imputed_sets <- function(sets, mids) {
  m <- length(sets)
  what <- if (mids) "`data` (a mids object)" else "`data`"
  if (m < 2L) {
    stop(sprintf(paste0(
      "%s holds %d imputation; pooling by Rubin's rules needs at least 2 ",
      "(the variation between imputations is the missing-data part of the ",
      "uncertainty). Impute more data sets (mice(..., m = 20)), or pass a ",
      "single complete data frame as `data`."), what, m), call. = FALSE)
  }
  rows <- vapply(sets, nrow, 1L)
  if (any(rows != rows[1L])) {
    i <- which(rows != rows[1L])[1L]
    stop(sprintf(paste0(
      "the completed data sets differ in their rows: set 1 has %d, set %d ",
      "has %d. Every imputation must hold the same observations; pass the ",
      "completed data sets of one imputation run."), rows[1L], i, rows[i]),
      call. = FALSE)
  }
  same <- vapply(sets, function(d) identical(names(d), names(sets[[1L]])),
                 logical(1))
  if (!all(same)) {
    i <- which(!same)[1L]
    stop(sprintf(paste0(
      "the completed data sets differ in their columns: set 1 has %s, set ",
      "%d has %s. Every imputation must hold the same variables, in the ",
      "same order."), quote_names(names(sets[[1L]])), i,
      quote_names(names(sets[[i]]))), call. = FALSE)
  }
  sets
}

# The variables the analysis reads must all be in the imputed data, and
# complete in every data set: a variable read from elsewhere would be the
# same in every imputation, and one left with missing values would drop
# rows, each imputation other rows.
check_imputed_variables <- function(formula, sets, mids, extra) {
  have <- names(sets[[1L]])
  uses <- unique(c(all.vars(formula), unlist(lapply(extra, function(f) {
    if (inherits(f, "formula")) all.vars(f)
  }))))
  if ("." %in% uses) uses <- unique(c(setdiff(uses, "."), have))
  absent <- setdiff(uses, have)
  if (length(absent)) {
    stop(sprintf(paste0(
      "the imputed data have no variable%s %s, which the regression uses%s. ",
      "Add %s to the data before imputing, or leave %s out of the model."),
      if (length(absent) == 1L) "" else "s", quote_names(absent),
      if (mids) " (the variables of the mids object are its `data`)" else "",
      if (length(absent) == 1L) "it" else "them",
      if (length(absent) == 1L) "it" else "them"), call. = FALSE)
  }
  for (i in seq_along(sets)) {
    gaps <- uses[vapply(sets[[i]][uses], anyNA, logical(1))]
    if (length(gaps)) {
      stop(sprintf(paste0(
        "completed data set %d still has missing values, in %s. Impute ",
        "every variable the model uses%s, or leave %s out of the model."),
        i, quote_names(gaps),
        if (mids) " (give each a method in mice())" else "",
        if (length(gaps) == 1L) "it" else "them"), call. = FALSE)
    }
  }
  invisible(uses)
}

# The seed of imputation i is the call's seed plus i - 1, wrapped into the
# range of seeds: one seed repeats every imputation's resamples.
imputation_seeds <- function(seed, m) {
  top <- as.numeric(.Machine$integer.max)
  as.integer((seed + top + seq_len(m) - 1) %% (2 * top + 1) - top)
}

# The call that repeats the analysis of imputation i on its own: the data
# are that completed data set, the seed its seed, and the regression the
# formula (an lm fit refuses other data).
imputation_call <- function(call, i, mids, seed, formula) {
  call$x <- formula
  call$data <- if (mids) {
    as.call(list(quote(mice::complete), call$data, i))
  } else {
    call("[[", call$data, i)
  }
  if (!is.null(seed)) call$seed <- seed
  call
}

# Runs `expr` for imputation i; its errors say which. Its warnings are kept
# in `seen` (an environment), not given: m imputations of the same analysis
# tend to give the same warning m times, which repeat_warnings() then gives
# once.
in_imputation <- function(i, expr, seen) {
  withCallingHandlers(
    tryCatch(expr, error = function(e) {
      stop(sprintf("completed data set %d: %s", i, conditionMessage(e)),
           call. = FALSE)
    }),
    warning = function(w) {
      msg <- conditionMessage(w)
      seen[[msg]] <- unique(c(seen[[msg]], i))
      invokeRestart("muffleWarning")
    })
}

# Each kind of warning of the m imputations (or resamples: `what`, each
# one a `label`) once, in the order first given, with how many gave it and
# which, when not all. Warnings of one kind differ in their numbers alone
# ("1 of 200 bootstrap replicates ..." and "2 of 200 ..."): they are one
# warning, each number that differs given as its range ("1 to 2 of 200").
repeat_warnings <- function(seen, m, what = "imputations", label = "set") {
  msgs <- names(seen)
  if (!length(msgs)) return(invisible())
  kinds <- gsub(number_pattern, "#", msgs, perl = TRUE)
  first <- vapply(msgs, function(w) min(seen[[w]]), 0)
  for (k in unique(kinds[order(first)])) {
    same <- msgs[kinds == k]
    sets <- sort(unique(unlist(lapply(same, function(w) seen[[w]]))))
    which <- if (length(sets) == m) "" else {
      shown <- if (length(sets) > 20L) c(sets[1:19], "...") else sets
      sprintf(" (%s%s %s)", label, if (length(sets) == 1L) "" else "s",
              paste(shown, collapse = ", "))
    }
    warning(sprintf("in %d of %d %s%s: %s", length(sets), m, what, which,
                    merge_numbers(same)), call. = FALSE)
  }
}

# A number standing alone (not part of a name such as 'x1').
number_pattern <- "(?<![[:alnum:]_.])[0-9]+(\\.[0-9]+)?(?![[:alnum:]_])"

# Messages that differ in their numbers alone, as one: each number that
# differs is the range of its values.
merge_numbers <- function(msgs) {
  if (length(msgs) == 1L) return(msgs)
  at <- gregexpr(number_pattern, msgs, perl = TRUE)
  nums <- regmatches(msgs, at)
  merged <- vapply(seq_along(nums[[1L]]), function(k) {
    text <- vapply(nums, `[`, "", k)
    value <- as.numeric(text)
    if (all(value == value[1L])) return(text[1L])
    paste(text[which.min(value)], "to", text[which.max(value)])
  }, "")
  out <- msgs[1L]
  regmatches(out, at[1L]) <- list(merged)
  out
}

# Completed data sets that agree in every variable the analysis reads give
# the same analysis m times: no between-imputation variance, and nothing of
# the missing-data uncertainty that pooling is for.
warn_identical_sets <- function(sets, uses) {
  one <- sets[[1L]][uses]
  if (!all(vapply(sets[-1L], function(d) identical(d[uses], one),
                  logical(1)))) {
    return(invisible())
  }
  warning(sprintf(paste0(
    "the %d completed data sets are the same in every variable the ",
    "analysis uses (%s): the imputations do not differ, the between-",
    "imputation variance is 0 and the fraction of missing information ",
    "near 0, and the pooled result is that of one data set. Either those ",
    "variables had no missing values, so there was nothing to impute, or ",
    "the same data set was given %d times."), length(sets),
    quote_names(uses), length(sets)), call. = FALSE)
}

# For `fun` (stdreg, stdreg_boot or stdreg_jack, called `name`) given
# imputed data: its analysis of every completed data set, pooled; NULL for
# data of any other kind, which `fun` then analyses itself.
pooled_if_imputed <- function(name, fun, x, data, call, args, seed = NULL) {
  sets <- imputed_sets(name, x, data)
  if (is.null(sets)) return(NULL)
  refuse_weighted_imputed(x)
  stdreg_imputed(fun, x, data, sets, call, args, seed)
}

# The analysis of every completed data set by `fun` with `args`, pooled.
# `seed` is NULL for analyses without resamples.
stdreg_imputed <- function(fun, x, data, sets, call, args, seed = NULL) {
  mids <- inherits(data, "mids")
  formula <- if (inherits(x, "lm")) stats::formula(x) else x
  if (length(formula) != 3L) {
    stop("the formula `x` has no response: write it left of the tilde, as ",
         "in y ~ x1 + x2.", call. = FALSE)
  }
  environment(formula) <- environment(formula) %||% parent.frame()
  uses <- check_imputed_variables(formula, sets, mids,
                                  c(args[c("strata", "cluster")],
                                    args$blocks))
  m <- length(sets)
  seeds <- if (!is.null(seed)) imputation_seeds(seed, m)
  seen <- new.env(parent = emptyenv())
  # Whole imputations go to the workers when one alone is too short to
  # repay them (imputed_workers.R).
  route <- imputation_route(imputation_seconds(formula, sets[[1L]], args),
                            m, asked_workers(args))
  results <- if (route == "imputations") {
    imputations_on_workers(fun, formula, sets, seeds, args, seen)
  } else {
    lapply(seq_len(m), function(i) {
      one <- c(list(formula, sets[[i]]), args)
      if (!is.null(seeds)) one$seed <- seeds[i]
      in_imputation(i, do.call(fun, one), seen)
    })
  }
  for (i in seq_len(m)) {
    results[[i]]$call <- imputation_call(call, i, mids, seeds[i], formula)
  }
  repeat_warnings(seen, m)
  warn_identical_sets(sets, uses)
  new_stdreg_mi(results, call, seed, seeds)
}

# The estimates of a result, whichever kind it is.
result_estimates <- function(res) {
  if (inherits(res, "stdreg_resample")) res$t0 else res$estimates
}

# The scale each parameter of a result is pooled on (the names of
# pool_scales): that of its statistic, except for differences, which take
# either sign whatever the statistic and are pooled as they are.
pooling_scales <- function(res) UseMethod("pooling_scales")

#' @exportS3Method
pooling_scales.default <- function(res) {
  unname(stat_field("pool", res$params$statistic))
}

#' @exportS3Method
pooling_scales.stdreg_compare <- function(res) {
  rep("identity", nrow(res$params))
}

# The variance of each estimate of a resampling result on the scale it is
# pooled on: the spread of its replicates mapped to that scale (a
# replicate that the map sends to infinity is left out), by the rule of its
# kind of replicates (bootstrap or jackknife).
within_variances <- function(res, scale = pooling_scales(res)) {
  Z <- res$t
  z0 <- res$t0
  for (j in seq_along(scale)) {
    Z[, j] <- pool_scales[[scale[j]]]$to(Z[, j])
    z0[j] <- pool_scales[[scale[j]]]$to(z0[j])
  }
  spread <- replicate_spread(replicate_kind(res), Z, kept_rows(Z), z0)
  unname(spread$se)^2
}

# The degrees of freedom of the analysis of one completed data set, for
# Barnard and Rubin's: n - p - 1 for a regression on p predictor columns.
# With G clusters the variance comes from G independent units, and
# cluster-robust inference takes G - 1 df whatever the number of
# predictors (the t reference of Bell and McCaffrey 2002 and Cameron and
# Miller 2015 for a few clusters). A bootstrap variance rests on its
# replicates too: from `kept` of them it has at most kept - 1 df, however
# large n.
complete_data_df <- function(res, kept = NULL) {
  design <- if (!is.null(res$cluster)) {
    res$cluster$count - 1
  } else {
    res$n - length(res$terms) - 1
  }
  if (is.null(kept)) return(design)
  min(design, replicate_df(replicate_kind(res), kept))
}

# The degrees of freedom of a variance estimated from `kept` replicates of
# a kind: a bootstrap variance is a sample variance of its replicates; a
# jackknife's has those of the design alone.
replicate_df <- function(kind, kept) UseMethod("replicate_df")

#' @exportS3Method
replicate_df.bootstrap_replicates <- function(kind, kept) kept - 1

#' @exportS3Method
replicate_df.jackknife_replicates <- function(kind, kept) Inf

new_stdreg_mi <- function(results, call, seed, seeds, subclass = NULL) {
  first <- results[[1L]]
  Q <- do.call(rbind, lapply(results, result_estimates))
  same <- vapply(results, function(r) {
    identical(names(result_estimates(r)), colnames(Q))
  }, logical(1))
  if (!all(same)) {
    stop(sprintf(paste0(
      "completed data set %d gives other parameters than set 1 (a factor ",
      "with other levels?): every imputation must give the same model ",
      "matrix."), which(!same)[1L]), call. = FALSE)
  }
  resampled <- inherits(first, "stdreg_resample")
  scale <- pooling_scales(first)
  V <- raw <- NULL
  if (resampled) {
    V <- do.call(rbind, lapply(results, within_variances, scale = scale))
    raw <- do.call(rbind, lapply(results, function(r) unname(r$se)^2))
    colnames(V) <- colnames(raw) <- colnames(Q)
  }
  rownames(Q) <- if (!is.null(V)) rownames(V) <- rownames(raw) <-
    seq_along(results)
  # A within variance from a handful of replicates is noise, and so is every
  # pooled number built on it: they are withheld, as for one imputation.
  few <- NULL
  failed <- kept <- NULL
  p_floor <- 0
  dfcom <- complete_data_df(first)
  if (resampled) {
    failed <- vapply(results, function(r) as.integer(r$failed), integer(1))
    kept <- vapply(results, function(r) nrow(r$t), numeric(1)) - failed
    if (any(kept < min_replicates)) {
      few <- c(imputation = which.min(kept), kept = min(kept))
      V[] <- raw[] <- NA_real_
    }
    dfcom <- complete_data_df(first, min(kept))
    # The pooled t rests on the replicates of all imputations together, and
    # resolves no smaller p-value than one bootstrap of them all would.
    p_floor <- p_floor_rule(replicate_kind(first), sum(kept))
  }
  shape <- list(n = first$n, p = length(first$terms))
  pooled <- pooled_table(Q, V, first$params, dfcom, scale = scale,
                         raw = raw, p_floor = p_floor, shape = shape)
  structure(list(pooled = pooled, imputations = results, estimates = Q,
                 within = V, m = length(results), n = first$n,
                 n_dropped = 0L, response = first$response,
                 terms = first$terms, source = "imputed data", call = call,
                 method = if (resampled) first$method else "estimates",
                 formula = first$formula, params = first$params,
                 dfcom = dfcom, seed = seed, seeds = seeds, few = few,
                 failed = failed, R = if (resampled) nrow(first$t),
                 standardize = standardize_of(first)),
            class = c(subclass, if (!resampled) "stdreg_mi_estimates",
                      "stdreg_mi"))
}
