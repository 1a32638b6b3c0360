#' Tidy tables of standardized regression results
#'
#' `tidy()` gives one row per parameter, with broom's column names: `term`
#' (the names of `coef()`, such as `"betastar:x1"` or `"rsq"`), `estimate`,
#' and for resampling results `std.error`, `bias` and `p.value` (of the
#' hypothesis that the parameter is 0, from the interval type
#' `conf.method`; a p-value is never below what the replicates resolve, and
#' one at that floor is an upper bound: see the section p-values of
#' [summary()][stdreg_resample-methods]), and with
#' `conf.int = TRUE` the limits `conf.low` and `conf.high`. `glance()` gives
#' one row about the whole result: `nobs`, `r.squared`, `adj.r.squared`, and for resampling
#' results `method` (`"bootstrap"` or `"jackknife"`), `n_resamples` (`R`, or
#' the n leave-one-out samples), `n_failed` (replicates without
#' statistics) and `n_clusters` (the number of clusters resampled with
#' `cluster`, `NA` without). [as.data.frame()][stdreg_resample-methods]
#' splits the names into a statistic and a term.
#'
#' @param x A result of [stdreg()], [stdreg_boot()], [stdreg_jack()] or
#'   [stdreg_compare()].
#' @param conf.int Add confidence limits.
#' @param conf.level The confidence level.
#' @param conf.method The interval type, as `type` in
#'   [confint.stdreg_resample()]: `"perc"` (the same as `"pc"`) by default
#'   for a bootstrap, `"norm"` for a jackknife.
#' @param ... Not used: any argument here is refused, naming it, and the
#'   argument meant where that is plain (`conf.type` and `type` are
#'   `conf.method`, `level` is `conf.level`).
#' @return A data frame.
#' @name tidy.stdreg_resample
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' tidy(b, conf.int = TRUE, conf.method = "bca")
#' glance(b)
#' tidy(stdreg(attitude))
NULL

#' @rdname tidy.stdreg_resample
#' @export
tidy.stdreg_resample <- function(x, conf.int = FALSE, conf.level = 0.95,
                                 conf.method = NULL, ...) {
  refuse_unused(dot_names(...), tidy_renames)
  conf.int <- check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  p <- names(x$t0)
  type <- resolve_types(x, p, check_type(conf.method, x))
  tab <- resample_table(x, p, conf.level, type, limits = conf.int)
  out <- data.frame(term = p, estimate = tab$estimate,
                    std.error = tab$se, bias = tab$bias,
                    p.value = tab$p.value, stringsAsFactors = FALSE)
  if (conf.int) {
    out$conf.low <- tab$lower
    out$conf.high <- tab$upper
  }
  # The type behind each row's p-value and limits.
  out$conf.method <- tab$type
  out
}

#' @rdname tidy.stdreg_resample
#' @export
glance.stdreg_resample <- function(x, ...) {
  refuse_unused(dot_names(...))
  # A comparison has no R-squared of its own.
  one <- function(p) if (p %in% names(x$t0)) x$t0[[p]] else NA_real_
  data.frame(nobs = x$n, r.squared = one("rsq"),
             adj.r.squared = one("adjrsq"),
             method = x$method, n_resamples = nrow(x$t), n_failed = x$failed,
             n_clusters = scheme_cluster_count(scheme_of(x)),
             stringsAsFactors = FALSE, row.names = NULL)
}

#' @rdname tidy.stdreg_resample
#' @export
tidy.stdreg <- function(x, ...) {
  refuse_unused(dot_names(...), note = point_note)
  data.frame(term = names(x$estimates), estimate = unname(x$estimates),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.stdreg_resample
#' @export
glance.stdreg <- function(x, ...) {
  refuse_unused(dot_names(...))
  data.frame(nobs = x$n, r.squared = x$estimates[["rsq"]],
             adj.r.squared = x$estimates[["adjrsq"]])
}

#' @importFrom generics tidy glance
#' @export
generics::tidy

#' @export
generics::glance
