# Bootstrap then impute: the imputations and statistics of each resample,
# run here or on workers, and their pooling by von Hippel and Bartlett's
# analysis of variance.

# The statistics of the D completed versions of resample b (`draw`: its
# rows and the seeds of its imputations), a P x D matrix, with the warnings
# they gave and why any of them has no statistics. An imputation that fails
# (an error of `impute`, or values it left missing or infinite: mice drops
# a predictor it finds constant in a resample) is a failed replicate, as a
# completed resample without statistics is.
boot_mi_task <- function(b, job, draw) {
  d <- job$data[draw$rows, , drop = FALSE]
  rownames(d) <- NULL
  seen <- character()
  quietly <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }
  sets <- quietly(impute_resample(d, job, draw$seeds,
                                  sprintf("resample %d", b), fail = FALSE))
  failed <- character()
  imputing <- 0L
  t <- vapply(sets, function(s) {
    why <- if (is.character(s)) {
      imputing <<- imputing + 1L
      s
    } else {
      fit <- tryCatch(quietly(stdreg(job$formula, data = s,
                                     importance = job$importance,
                                     blocks = job$blocks,
                                     standardize = job$standardize)),
                      error = function(e) e)
      if (inherits(fit, "error")) {
        conditionMessage(fit)
      } else if (!identical(names(fit$estimates), job$names)) {
        "other parameters than the full data's (a factor level absent?)"
      }
    }
    if (is.null(why)) return(fit$estimates)
    failed <<- c(failed, why)
    rep(NaN, length(job$names))
  }, numeric(length(job$names)))
  list(t = t, warnings = unique(seen), failed = failed, imputing = imputing)
}

# The full data imputed D times (once when `impute` gives a list of D) and
# analysed: the estimates, which name the parameters, and a faulty `impute`
# found before any worker starts. Its errors are the caller's, and so are
# its warnings, each given once.
boot_mi_reference <- function(job, seeds) {
  d <- job$data
  rownames(d) <- NULL
  seen <- character()
  sets <- withCallingHandlers(
    impute_resample(d, job, seeds, "the full data"),
    warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  for (w in unique(seen)) warning(w, call. = FALSE)
  fits <- lapply(sets, function(s) {
    stdreg(job$formula, data = s, importance = job$importance,
           blocks = job$blocks, standardize = job$standardize)
  })
  same <- vapply(fits, function(f) {
    identical(names(f$estimates), names(fits[[1L]]$estimates))
  }, logical(1))
  if (!all(same)) {
    stop(sprintf(paste0(
      "the imputations of the full data give other parameters (imputation ",
      "%d against 1: a factor level that `impute` fills in one but not the ",
      "other?): every completed data set must give the same model matrix."),
      which(!same)[1L]), call. = FALSE)
  }
  list(sets = sets, fits = fits, listed = attr(sets, "listed"))
}

# The D completed versions of resample `d`: `impute` called once per seed
# with R's generator seeded by it, or once when it returns a list of D.
# With `fail` an imputation that fails stops the call; without, it stands
# in the list as the reason it failed. What `impute` returns in a shape
# other than its data frame's is a fault of `impute` and stops the call.
impute_resample <- function(d, job, seeds, what, fail = TRUE) {
  sets <- list()
  listed <- FALSE
  for (s in seeds) {
    got <- tryCatch(with_r_seed(s, job$impute(d)), error = function(e) {
      why <- sprintf("`impute` failed on %s: %s", what, conditionMessage(e))
      if (fail) stop(why, call. = FALSE)
      structure(why, class = "imputation_failed")
    })
    if (inherits(got, "imputation_failed")) {
      # A call that gives all D imputations at once fails for all of them.
      once <- isTRUE(job$listed)
      sets <- c(sets, rep(list(unclass(got)), if (once) job$D else 1L))
      if (once) break
    } else if (is.data.frame(got)) {
      sets <- c(sets, list(got))
    } else if (is.list(got) && length(got) == job$D &&
                 all(vapply(got, is.data.frame, logical(1)))) {
      sets <- got
      listed <- TRUE
      break
    } else {
      stop(sprintf(paste0(
        "`impute` must return a data frame, or a list of %d (imputations) ",
        "data frames; on %s it returned %s."), job$D, what,
        describe_value(got)), call. = FALSE)
    }
  }
  out <- lapply(sets, function(s) {
    if (is.character(s)) return(s)
    why <- completed_fault(s, d, job$uses, what)
    if (is.null(why)) return(s)
    if (fail) stop(why, call. = FALSE)
    why
  })
  attr(out, "listed") <- listed
  out
}

# Why a data frame returned by `impute` for `d` is not `d` completed, or
# NULL when it is. Other rows or columns are a fault of `impute` whatever
# the data, and stop the call.
completed_fault <- function(s, d, uses, what) {
  if (nrow(s) != nrow(d) || !identical(names(s), names(d))) {
    stop(sprintf(paste0(
      "`impute` must return its data frame completed, with the same rows ",
      "and columns; on %s it returned %d rows and the columns %s for %d ",
      "rows and %s."), what, nrow(s), quote_names(names(s)), nrow(d),
      quote_names(names(d))), call. = FALSE)
  }
  gaps <- uses[vapply(s[uses], anyNA, logical(1))]
  if (length(gaps)) {
    return(sprintf(paste0(
      "`impute` left missing values on %s, in %s: it must fill every ",
      "variable the regression uses."), what, quote_names(gaps)))
  }
  inf <- uses[vapply(s[uses], function(v) any(is.infinite(v)), logical(1))]
  if (length(inf)) {
    return(sprintf(paste0(
      "`impute` wrote infinite values on %s, in %s: it must fill every ",
      "variable the regression uses with finite values."), what,
      quote_names(inf)))
  }
  NULL
}

# Resample b's task, as a worker runs it: errors come back as values.
boot_mi_caught <- function(b, job, drawn) {
  draw <- list(rows = drawn$indices[[b]], seeds = drawn$seeds[b, ])
  tryCatch(boot_mi_task(b, job, draw),
           error = function(e) list(error = conditionMessage(e)))
}

# Every resample's task, in this process, in `ncpus` forks (a temporary
# socket cluster where forks are not available) or on `cl`
# (tasks_on_workers()). Each call of `impute` seeds R's generator itself,
# so the results do not depend on where it runs.
run_boot_mi <- function(job, drawn, ncpus, cl) {
  tasks <- seq_len(nrow(drawn$seeds))
  res <- tasks_on_workers(tasks, boot_mi_caught, job = job, drawn = drawn,
                          ncpus = ncpus, cl = cl,
                          what = "the imputations of the resamples")
  for (b in tasks) {
    if (!is.list(res[[b]]) || is.null(res[[b]]$t) && is.null(res[[b]]$error)) {
      stop(sprintf("the worker of resample %d ended without a result.", b),
           call. = FALSE)
    }
    if (!is.null(res[[b]]$error)) stop(res[[b]]$error, call. = FALSE)
  }
  res
}

# The pooled table: for each parameter, the estimate of the full data (the
# mean of its D imputations on the scale of pooling) and the variance of
# that estimate from the analysis of variance of its B x D resampled
# values, over the resamples whose every imputation has statistics. `Z0`
# is the D x P matrix of the full data's imputations on their scales,
# `dfcom` the complete-data df of the design.
boot_mi_pool <- function(T, Z0, params, dfcom) {
  rows <- lapply(seq_len(dim(T)[3L]), function(j) {
    scale <- stat_field("pool", params$statistic[j])
    boot_mi_anova(pool_scales[[scale]]$to(T[, , j]), mean(Z0[, j]), dfcom)
  })
  tab <- as.data.frame(do.call(rbind, rows))
  scale <- unname(stat_field("pool", params$statistic))
  back <- function(z, fun) {
    vapply(seq_along(z), function(j) pool_scales[[scale[j]]][[fun]](z[j]), 0)
  }
  tval <- tab$qbar / sqrt(tab$t)
  data.frame(statistic = params$statistic, term = params$term,
             estimate = back(tab$qbar, "from"),
             std.error = sqrt(tab$t) * back(tab$qbar, "slope"), df = tab$df,
             fmi = NA_real_,
             p.value = ifelse(params$testable, 2 * stats::pt(-abs(tval),
                                                             tab$df),
                              NA_real_),
             scale = scale, tab[c("qbar", "grand_mean", "msb", "msw",
                                  "sigma2_between", "t", "resamples")],
             row.names = rownames(params), stringsAsFactors = FALSE)
}

# The variance and df of the estimate `z0` of the full data imputed D
# times, from the B x D values Z of one parameter (resamples by rows) and
# von Hippel and Bartlett's mean squares. Each resample's mean over its D
# imputations is that estimator applied to a resample, so its variance
# sigma2_between + sigma2_within / D is estimated by the spread of those
# means, MSB / D, on B - 1 df. The grand mean of the B x D values is not
# the estimate: it adds the bootstrap's bias of a biased statistic (R^2
# and squared partial correlations come out inflated). The df are at most
# those of the complete-data analysis, `dfcom`: the variance rests on the
# sample's units however many resamples are drawn from them.
boot_mi_anova <- function(Z, z0, dfcom) {
  Z <- Z[apply(is.finite(Z), 1L, all), , drop = FALSE]
  B <- nrow(Z)
  D <- ncol(Z)
  out <- c(qbar = z0, grand_mean = if (B) mean(Z) else NA_real_,
           msb = NA_real_, msw = NA_real_, sigma2_between = NA_real_,
           t = NA_real_, df = NA_real_, resamples = B)
  if (B < min_replicates) return(out)
  means <- rowMeans(Z)
  msb <- D * sum((means - mean(Z))^2) / (B - 1)
  msw <- sum((Z - means)^2) / (B * (D - 1))
  out[c("msb", "msw", "sigma2_between", "t", "df")] <-
    c(msb, msw, max((msb - msw) / D, 0), msb / D, min(B - 1, dfcom))
  out
}

# The df of the analysis of one complete data set of the design: n - p - 1
# for rows, G - 1 for G clusters (as Rubin's rules take them).
boot_mi_dfcom <- function(scheme, n, p) {
  count <- scheme_cluster_count(scheme)
  if (is.na(count)) n - p - 1 else count - 1
}

new_stdreg_boot_mi <- function(runs, full, drawn, job, scheme, call, seed) {
  R <- length(runs)
  D <- job$D
  T <- array(NA_real_, c(R, D, length(job$names)),
             list(NULL, NULL, job$names))
  seen <- new.env(parent = emptyenv())
  failed <- character()
  imputing <- 0L
  for (b in seq_len(R)) {
    T[b, , ] <- t(runs[[b]]$t)
    for (w in runs[[b]]$warnings) seen[[w]] <- c(seen[[w]], b)
    failed <- c(failed, runs[[b]]$failed)
    imputing <- imputing + runs[[b]]$imputing
  }
  repeat_warnings(seen, R, what = "resamples", label = "resample")
  if (imputing > 0L) {
    first <- failed[startsWith(failed, "`impute`")][1L]
    warning(sprintf(paste0(
      "%d of %d imputations of the resamples failed, each a failed ",
      "replicate whose resample is left out of the pooling; the first: %s"),
      imputing, R * D, first), call. = FALSE)
  }
  analysed <- failed[!startsWith(failed, "`impute`")]
  if (length(analysed)) {
    warning(sprintf(paste0(
      "%d of %d completed resamples give no statistics (%s); their ",
      "resamples are left out of the statistics they lack."),
      length(analysed), R * D, analysed[1L]), call. = FALSE)
  }
  fits <- full$fits
  params <- fits[[1L]]$params
  Z0 <- to_pool_scale(do.call(rbind, lapply(fits, `[[`, "estimates")),
                      params$statistic)
  pooled <- boot_mi_pool(T, Z0, params,
                         boot_mi_dfcom(scheme, nrow(job$data),
                                       length(fits[[1L]]$terms)))
  t0 <- stats::setNames(pooled$estimate, job$names)
  kept <- min(pooled$resamples)
  first <- fits[[1L]]
  structure(c(list(pooled = pooled, t = T, t0 = t0,
                   t_full = matrix(unlist(lapply(fits, `[[`, "estimates")),
                                   length(fits), byrow = TRUE,
                                   dimnames = list(NULL, job$names)),
                   indices = drawn$indices, seeds = drawn$seeds,
                   seed0 = drawn$seed0, seed = seed, R = R, m = D,
                   failed = length(failed), n = nrow(job$data),
                   n_dropped = 0L, response = first$response,
                   terms = first$terms, source = first$source, call = call,
                   method = "bootstrap then impute",
                   formula = first$formula, params = params,
                   standardize = job$standardize),
              scheme_fields(scheme),
              list(few = if (kept < min_replicates) c(kept = kept))),
            class = c("stdreg_boot_mi", "stdreg_mi"))
}
