# Bootstrap then impute: the imputations and statistics of each resample,
# run here or on workers, and their pooling by von Hippel and Bartlett's
# analysis of variance.

# The statistics of the D completed versions of resample b (`draw`: its
# rows and the seeds of its imputations), a P x D matrix, with the warnings
# they gave and why any of them has no statistics.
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
                                  sprintf("resample %d", b)))
  failed <- character()
  t <- vapply(sets, function(s) {
    fit <- tryCatch(quietly(stdreg(job$formula, data = s,
                                   importance = job$importance,
                                   blocks = job$blocks)),
                    error = function(e) e)
    why <- if (inherits(fit, "error")) {
      conditionMessage(fit)
    } else if (!identical(names(fit$estimates), job$names)) {
      "other parameters than the full data's (a factor level absent?)"
    }
    if (is.null(why)) return(fit$estimates)
    failed <<- c(failed, why)
    rep(NaN, length(job$names))
  }, numeric(length(job$names)))
  list(t = t, warnings = unique(seen), failed = failed)
}

# The full data imputed once (with the first set when `impute` gives a
# list) and analysed: they name the parameters, and a faulty `impute` is
# found before any worker starts. Its warnings and errors are the caller's.
boot_mi_reference <- function(job, seed0) {
  d <- job$data
  rownames(d) <- NULL
  sets <- impute_resample(d, job, seed0, "the full data")
  stdreg(job$formula, data = sets[[1L]], importance = job$importance,
         blocks = job$blocks)
}

# The D completed versions of resample `d`: `impute` called once per seed
# with R's generator seeded by it, or once when it returns a list of D.
impute_resample <- function(d, job, seeds, what) {
  sets <- list()
  for (s in seeds) {
    got <- tryCatch(with_r_seed(s, job$impute(d)), error = function(e) {
      stop(sprintf("`impute` failed on %s: %s", what, conditionMessage(e)),
           call. = FALSE)
    })
    if (is.data.frame(got)) {
      sets <- c(sets, list(got))
    } else if (is.list(got) && length(got) == job$D &&
                 all(vapply(got, is.data.frame, logical(1)))) {
      sets <- got
      break
    } else {
      stop(sprintf(paste0(
        "`impute` must return a data frame, or a list of %d (imputations) ",
        "data frames; on %s it returned %s."), job$D, what,
        describe_value(got)), call. = FALSE)
    }
  }
  for (s in sets) check_completed(s, d, job$uses, what)
  sets
}

check_completed <- function(s, d, uses, what) {
  if (nrow(s) != nrow(d) || !identical(names(s), names(d))) {
    stop(sprintf(paste0(
      "`impute` must return its data frame completed, with the same rows ",
      "and columns; on %s it returned %d rows and the columns %s for %d ",
      "rows and %s."), what, nrow(s), quote_names(names(s)), nrow(d),
      quote_names(names(d))), call. = FALSE)
  }
  gaps <- uses[vapply(s[uses], anyNA, logical(1))]
  if (length(gaps)) {
    stop(sprintf(paste0(
      "`impute` left missing values on %s, in %s: it must fill every ",
      "variable the regression uses."), what, quote_names(gaps)),
      call. = FALSE)
  }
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

# The pooled table: for each parameter, the analysis of variance of its
# B x D values on its scale of pooling, over the resamples whose every
# imputation has statistics.
boot_mi_pool <- function(T, params) {
  rows <- lapply(seq_len(dim(T)[3L]), function(j) {
    scale <- stat_field("pool", params$statistic[j])
    boot_mi_anova(pool_scales[[scale]]$to(T[, , j]))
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
             scale = scale, tab[c("qbar", "msb", "msw", "sigma2_between",
                                  "t", "resamples")],
             row.names = rownames(params), stringsAsFactors = FALSE)
}

# von Hippel and Bartlett's estimate, variance and df from the B x D
# values Z of one parameter (resamples by rows).
boot_mi_anova <- function(Z) {
  Z <- Z[apply(is.finite(Z), 1L, all), , drop = FALSE]
  B <- nrow(Z)
  D <- ncol(Z)
  out <- c(qbar = mean(Z), msb = NA_real_, msw = NA_real_,
           sigma2_between = NA_real_, t = NA_real_, df = NA_real_,
           resamples = B)
  if (B < min_replicates) return(out)
  means <- rowMeans(Z)
  msb <- D * sum((means - out[["qbar"]])^2) / (B - 1)
  msw <- sum((Z - means)^2) / (B * (D - 1))
  between <- max((msb - msw) / D, 0)
  t <- (1 + 1 / B) * between + msw / (B * D)
  # Satterthwaite's df of t = (B + 1) / (B D) MSB - MSW / D, or of
  # MSW / (B D) alone when the between component is set to 0.
  df <- if (between > 0) {
    t^2 / (((B + 1) / (B * D) * msb)^2 / (B - 1) +
             (msw / D)^2 / (B * (D - 1)))
  } else {
    B * (D - 1)
  }
  out[c("msb", "msw", "sigma2_between", "t", "df")] <-
    c(msb, msw, between, t, df)
  out
}

new_stdreg_boot_mi <- function(runs, full, drawn, job, call, seed) {
  R <- length(runs)
  D <- job$D
  T <- array(NA_real_, c(R, D, length(job$names)),
             list(NULL, NULL, job$names))
  seen <- new.env(parent = emptyenv())
  failed <- character()
  for (b in seq_len(R)) {
    T[b, , ] <- t(runs[[b]]$t)
    for (w in runs[[b]]$warnings) seen[[w]] <- c(seen[[w]], b)
    failed <- c(failed, runs[[b]]$failed)
  }
  repeat_warnings(seen, R, what = "resamples", label = "resample")
  if (length(failed)) {
    warning(sprintf(paste0(
      "%d of %d completed resamples give no statistics (%s); their ",
      "resamples are left out of the statistics they lack."),
      length(failed), R * D, failed[1L]), call. = FALSE)
  }
  pooled <- boot_mi_pool(T, full$params)
  kept <- min(pooled$resamples)
  structure(list(pooled = pooled, t = T, t0 = full$estimates,
                 indices = drawn$indices, seeds = drawn$seeds,
                 seed0 = drawn$seed0, seed = seed, R = R, m = D,
                 failed = length(failed), n_clusters = job$clusters,
                 n = nrow(job$data),
                 n_dropped = 0L, response = full$response,
                 terms = full$terms, source = full$source, call = call,
                 method = "bootstrap then impute", formula = full$formula,
                 params = full$params,
                 few = if (kept < min_replicates) c(kept = kept)),
            class = c("stdreg_boot_mi", "stdreg_mi"))
}
