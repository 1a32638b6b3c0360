#' Tidy tables of standardized regression results
#'
#' `tidy()` gives one row per parameter, with broom's column names: `term`
#' (the names of `coef()`, such as `"betastar:x1"` or `"rsq"`, which
#' [confint()][confint.stdreg_resample] and `summary()` take as `parm`),
#' `statistic` (the statistic of the row: `"betastar"`, `"rsq"`, `"spcor"`
#' ...; the name of the statistic, not a test statistic: a resampling
#' interval has none), `estimate`, and for resampling results `std.error`,
#' `bias` and `p.value` (of the hypothesis that the parameter is 0, from
#' the interval type `conf.method`; a p-value is never below what the
#' replicates resolve, and one at that floor is an upper bound: see the
#' section p-values of [summary()][stdreg_resample-methods]), and with
#' `conf.int = TRUE` the limits `conf.low` and `conf.high`, and
#' `conf.method`, the interval type of each row (without `conf.method`,
#' each statistic's default: see [confint.stdreg_resample()]). `glance()` gives
#' one row about the whole result: `nobs`, `r.squared`, `adj.r.squared`,
#' and for resampling results `method` (`"bootstrap"` or `"jackknife"`),
#' `n_resamples` (`R`, or the n leave-one-out samples), `n_failed`
#' (replicates without statistics) and `n_clusters` (the number of clusters
#' resampled with `cluster`, `NA` without). Both end with `standardize`,
#' `"columns"` or `"variables"`: how the statistics were standardized (see
#' [stdreg()]), so that the rows of two fits bound together say which is
#' which. [as.data.frame()][stdreg_resample-methods]
#' splits the names into a statistic and a term.
#'
#' Results of imputed data ([stdreg_mi]) have `df` and `fmi` in `tidy()`
#' (Rubin's pooled interval, the only one, so no `conf.method`), and `m`
#' (the imputations) in `glance()`, with `n_resamples`, `n_failed` and
#' `n_clusters` when they were resampled: the resamples of each imputation,
#' the replicates without statistics summed over the imputations (for
#' [stdreg_boot_mi()], the completed resamples without statistics, of
#' `R` x `m`).
#'
#' @section Tables with modelsummary:
#' modelsummary calls `tidy()` and `glance()` with arguments of its own
#' (`vcov`, `coef_rename`, `gof_map`) and passes on those of its call, so
#' `modelsummary(b, statistic = "conf.int", conf.method = "bca")` gives BCa
#' limits. It shows a `:` in a term as an interaction (`"betastar x
#' complaints"`, with a multiplication sign) unless it is given
#' `coef_rename` or `coef_map`, whose labels it keeps as they are. The table of slopes a paper needs, with the
#' intervals below the estimates and the numbers of observations,
#' resamples and clusters as goodness-of-fit rows:
#' ```
#' gof <- data.frame(
#'   raw = c("nobs", "n_clusters", "n_resamples", "n_failed", "m"),
#'   clean = c("Observations", "Clusters", "Resamples",
#'             "Failed resamples", "Imputations"),
#'   fmt = 0)
#' modelsummary::modelsummary(
#'   list(Bootstrap = b, Jackknife = j),
#'   coef_omit = "^(?!betastar:)",
#'   coef_rename = function(x) sub("^betastar:", "", x),
#'   statistic = "conf.int", gof_map = gof)
#' ```
#' `coef_omit` keeps the slopes (`"^(?!spcor:)"` the semipartial
#' correlations), `coef_rename` drops the statistic from their labels, and
#' a row of `gof` that no result has (clusters without `cluster`,
#' imputations without imputed data) is left out.
#'
#' @param x A result of [stdreg()], [stdreg_boot()], [stdreg_jack()],
#'   [stdreg_compare()] or [stdreg_boot_mi()], or one of these on imputed
#'   data.
#' @param conf.int Add confidence limits.
#' @param conf.level The confidence level.
#' @param conf.method The interval type, as `type` in
#'   [confint.stdreg_resample()], for every row (`"perc"`, the same as
#'   `"pc"`, for percentile limits throughout); by default (`NULL`) each
#'   statistic's own, which the column `conf.method` gives.
#' @param ... Ignored, as broom's tidiers ignore what they do not use, so
#'   that the arguments other packages pass to every tidier (modelsummary's
#'   `vcov` and `gof_map`, say) do no harm. A name that looks like a slip
#'   for an argument of the method (`conf.lvl` or `level` for `conf.level`,
#'   `type` for `conf.method`) is ignored with a warning naming the argument
#'   meant, as is `conf.method` for a result of imputed data.
#' @return A data frame.
#' @name tidy.stdreg_resample
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' tidy(b, conf.int = TRUE, conf.method = "bca")
#' glance(b)
#' tidy(stdreg(attitude))
#' # The slopes of b, found by their names.
#' subset(tidy(b), statistic == "betastar")
#' tidy(b)[tidy(b)$term == "betastar:complaints", ]
#' if (requireNamespace("modelsummary", quietly = TRUE)) {
#'   modelsummary::modelsummary(
#'     list(Bootstrap = b, Jackknife = stdreg_jack(attitude)),
#'     coef_omit = "^(?!betastar:)",
#'     coef_rename = function(x) sub("^betastar:", "", x),
#'     statistic = "conf.int", output = "markdown",
#'     gof_map = data.frame(raw = c("nobs", "n_resamples"),
#'                          clean = c("Observations", "Resamples"), fmt = 0))
#' }
NULL

#' @rdname tidy.stdreg_resample
#' @export
tidy.stdreg_resample <- function(x, conf.int = FALSE, conf.level = 0.95,
                                 conf.method = NULL, ...) {
  check_tidy_dots(dot_names(...), "tidy",
                  c("conf.int", "conf.level", "conf.method"))
  conf.int <- check_flag(conf.int, "conf.int")
  conf.level <- check_level(conf.level, "conf.level")
  p <- names(x$t0)
  type <- resolve_types(x, p, check_type(conf.method, x))
  tab <- resample_table(x, p, conf.level, type, limits = conf.int)
  out <- data.frame(term = p, statistic = tab$statistic,
                    estimate = tab$estimate,
                    std.error = tab$se, bias = tab$bias,
                    p.value = tab$p.value, stringsAsFactors = FALSE)
  if (conf.int) {
    out$conf.low <- tab$lower
    out$conf.high <- tab$upper
  }
  # The type behind each row's p-value and limits.
  out$conf.method <- tab$type
  out$standardize <- standardize_of(x)
  out
}

#' @rdname tidy.stdreg_resample
#' @export
glance.stdreg_resample <- function(x, ...) {
  check_tidy_dots(dot_names(...), "glance")
  # A comparison has no R-squared of its own.
  one <- function(p) if (p %in% names(x$t0)) x$t0[[p]] else NA_real_
  data.frame(nobs = x$n, r.squared = one("rsq"),
             adj.r.squared = one("adjrsq"),
             method = x$method, n_resamples = nrow(x$t), n_failed = x$failed,
             n_clusters = scheme_cluster_count(scheme_of(x)),
             standardize = standardize_of(x),
             stringsAsFactors = FALSE, row.names = NULL)
}

#' @rdname tidy.stdreg_resample
#' @export
tidy.stdreg <- function(x, ...) {
  # modelsummary asks every model for conf.int = TRUE: point estimates
  # answer with their estimates, and its table leaves the limits blank.
  check_tidy_dots(dot_names(...), "tidy")
  data.frame(term = names(x$estimates), statistic = x$params$statistic,
             estimate = unname(x$estimates), standardize = standardize_of(x),
             stringsAsFactors = FALSE)
}

#' @rdname tidy.stdreg_resample
#' @export
glance.stdreg <- function(x, ...) {
  check_tidy_dots(dot_names(...), "glance")
  data.frame(nobs = x$n, r.squared = x$estimates[["rsq"]],
             adj.r.squared = x$estimates[["adjrsq"]],
             standardize = standardize_of(x), stringsAsFactors = FALSE)
}

# broom's tidiers ignore the arguments they do not use, and other packages
# count on it: modelsummary passes conf.int, conf.level, vcov, coef_rename
# and gof_map to every tidy() and glance(), and the arguments of its own
# call besides, so a refusal would make every such table fail. A name that
# looks like a slip for an argument of the method is another matter (a
# misspelt conf.level would give 95% limits without a word): it is ignored
# with a warning naming the argument meant, as broom's check_ellipses()
# warns. `own` are the method's arguments; `ignored` names, with the reason,
# arguments that other kovrin tidiers take and this one cannot honour.
check_tidy_dots <- function(nms, fun, own = character(),
                            ignored = character()) {
  if (!length(nms)) return(invisible())
  nms <- unique(nms)
  notes <- vapply(nms, function(nm) {
    tidy_slip_note(nm, own, ignored)
  }, character(1))
  notes <- notes[!is.na(notes)]
  if (!length(notes)) return(invisible())
  warning(sprintf("%s() ignores %s.", fun, paste(notes, collapse = "; ")),
          call. = FALSE)
}

# Why `nm` deserves a warning, NA when it does not: the argument it seems
# meant for, by the slips users make (tidy_renames) or by spelling, within
# two edits of one of `own`.
tidy_slip_note <- function(nm, own, ignored) {
  if (nm %in% names(ignored)) {
    return(sprintf("`%s`: %s", nm, ignored[[nm]]))
  }
  if (!length(own)) return(NA_character_)
  if (nm == "(unnamed)") {
    return(paste0("an argument given by position: every parameter gets a ",
                  "row, to be selected by `term` or `statistic`"))
  }
  meant <- if (nm %in% names(tidy_renames) &&
               sub(" .*", "", tidy_renames[[nm]]) %in% own) {
    tidy_renames[[nm]]
  } else {
    d <- utils::adist(nm, own, ignore.case = TRUE)[1L, ]
    if (min(d) <= 2L) own[which.min(d)] else NA_character_
  }
  if (is.na(meant)) return(NA_character_)
  sprintf("`%s` (did you mean `%s`?)", nm, meant)
}

#' @importFrom generics tidy glance
#' @export
generics::tidy

#' @export
generics::glance
