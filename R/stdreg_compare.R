#' Compare the terms of a regression on one statistic
#'
#' All pairwise differences of one statistic among the predictors, from the
#' replicates of a bootstrap or jackknife result: is the standardized slope
#' of `complaints` larger than that of `learning`? Each difference is
#' computed within every replicate, so the intervals account for the
#' correlation between the two estimates. The result has the methods of the
#' result it came from: [confint()][confint.stdreg_resample] with every
#' interval type of that result (BCa with the acceleration from the
#' jackknife of the differences), `summary()`, `print()`,
#' `as.data.frame()`, `plot()`, `tidy()` and `glance()`.
#'
#' On multiply imputed data (a result of [stdreg_boot()] or [stdreg_jack()]
#' with imputed `data`, see [stdreg_mi]) each difference is computed in
#' every imputation from its own replicates and the m differences are
#' pooled by Rubin's rules on their own scale (a difference takes either
#' sign whatever the statistic); the result has the methods of a pooled
#' result, its interval is Rubin's t.
#'
#' @param object A result of [stdreg_boot()] or [stdreg_jack()], on one
#'   data set or on imputed data.
#' @param statistic The statistic to compare, one with a value per term:
#'   `"betastar"`, `"spcor"`, `"pcorsq"` or, for a result computed with
#'   `importance = TRUE`, `"dominance"`.
#' @param terms The predictors to compare, at least two; all by default.
#' @return For one data set, an object of class
#'   `c("stdreg_compare", "stdreg_resample")` with
#'   the fields of `object` (see [stdreg_boot()]), where `t0`, `t`, `se` and
#'   `bias` are those of the differences, named
#'   `"betastar:a - betastar:b"` (`a` before `b` in the order of the
#'   predictors), plus `statistic` and `pairs` (a matrix of the two terms of
#'   each difference). For imputed data, an object of class
#'   `c("stdreg_mi_compare", "stdreg_mi")` (see [stdreg_mi]) whose
#'   `imputations` are the comparisons of each imputation.
#' @seealso [stdreg_resample-methods].
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' d <- stdreg_compare(b, "betastar", c("complaints", "learning", "advance"))
#' d
#' confint(d, type = "bca")
#' @export
stdreg_compare <- function(object, statistic = "betastar", terms = NULL) {
  UseMethod("stdreg_compare")
}

#' @export
stdreg_compare.default <- function(object, statistic = "betastar",
                                   terms = NULL) {
  arg_error("object", "a result of stdreg_boot() or stdreg_jack()", object)
}

#' @export
stdreg_compare.stdreg_boot <- function(object, statistic = "betastar",
                                       terms = NULL) {
  compare_replicates(object, statistic, terms, generic_call(match.call()))
}

#' @export
stdreg_compare.stdreg_jack <- stdreg_compare.stdreg_boot

# Imputed data: the differences in every imputation, from its own
# replicates, pooled by Rubin's rules as they are (a difference takes
# either sign, whatever the statistic).
#' @export
stdreg_compare.stdreg_mi <- function(object, statistic = "betastar",
                                     terms = NULL) {
  check_pooled_intervals(object, "stdreg_compare")
  call <- generic_call(match.call())
  results <- lapply(seq_along(object$imputations), function(i) {
    one <- object$imputations[[i]]
    out <- compare_replicates(one, statistic, terms, call)
    out$call <- call("stdreg_compare", call("[[", call("$", call$object,
                                                       quote(imputations)),
                                            i),
                     statistic = statistic, terms = terms)
    out
  })
  out <- new_stdreg_mi(results, call, object$seed, object$seeds,
                       subclass = "stdreg_mi_compare")
  out$statistic <- statistic
  out$pairs <- results[[1L]]$pairs
  out
}

#' @export
stdreg_compare.stdreg_boot_mi <- function(object, statistic = "betastar",
                                          terms = NULL) {
  stop(paste0(
    "comparisons of a bootstrap then impute are not available: its pooled ",
    "resamples keep no differences. Compare the terms with Rubin's rules ",
    "instead, on imputed data: stdreg_compare(stdreg_boot(formula, data = ",
    "imp, R = 999)), or on one completed data set."), call. = FALSE)
}

# The call of a method, as the user wrote it: by the generic's name.
generic_call <- function(call) {
  call[[1L]] <- quote(stdreg_compare)
  call
}

# The differences of a bootstrap or jackknife result, made by `call`.
compare_replicates <- function(object, statistic, terms, call) {
  info <- object$params
  per_term <- unique(info$statistic[!is.na(info$term)])
  if (identical(statistic, "dominance") && !("dominance" %in% per_term)) {
    stop(sprintf(paste0(
      "`statistic` \"dominance\" needs dominance weights, which `object` ",
      "was computed without: resample with importance = TRUE, as in %s."),
      with_importance(object$call)), call. = FALSE)
  }
  if (!is.character(statistic) || length(statistic) != 1L ||
      !(statistic %in% info$statistic)) {
    arg_error("statistic", sprintf("one of %s",
                                   paste0("\"", per_term, "\"",
                                          collapse = ", ")), statistic)
  }
  if (!(statistic %in% per_term)) {
    stop(sprintf(paste0("`statistic` \"%s\" has a single value, so there is ",
                        "nothing to compare; choose one of %s."), statistic,
                 paste0("\"", per_term, "\"", collapse = ", ")),
         call. = FALSE)
  }
  available <- info$term[info$statistic == statistic]
  terms <- compared_terms(terms, available)
  pairs <- t(utils::combn(terms, 2L))
  colnames(pairs) <- c("first", "second")
  first <- param_label(statistic, pairs[, 1L])
  second <- param_label(statistic, pairs[, 2L])
  nms <- paste(first, "-", second)
  t0 <- stats::setNames(object$t0[first] - object$t0[second], nms)
  t <- object$t[, first, drop = FALSE] - object$t[, second, drop = FALSE]
  colnames(t) <- nms
  # A difference of two values of a statistic spans the difference of its
  # bounds either way, and 0 is always inside that span.
  r <- stat_range(statistic)
  w <- r[2L] - r[1L]
  params <- new_params(nms, rep(statistic, length(nms)),
                       paste(pairs[, 1L], "-", pairs[, 2L]),
                       matrix(c(-w, w), length(nms), 2L, byrow = TRUE),
                       testable = rep(TRUE, length(nms)))
  # Everything else the result compared holds (for a bootstrap: R, the
  # seed, the data and strata resampled) describes the comparison too.
  new_stdreg_resample(t0, t, object$method, object, call,
                      subclass = "stdreg_compare", params = params,
                      extra = c(object, list(statistic = statistic,
                                             pairs = pairs)))
}

# The terms to compare, in the order of the predictors.
compared_terms <- function(terms, available) {
  if (is.null(terms)) {
    terms <- available
  } else if (!is.character(terms) || anyNA(terms)) {
    arg_error("terms", "NULL or a character vector of predictor names",
              terms)
  }
  unknown <- setdiff(terms, available)
  if (length(unknown)) {
    stop(sprintf("`terms` names unknown predictors: %s. The predictors are %s.",
                 paste(sQuote(unknown, FALSE), collapse = ", "),
                 paste(sQuote(available, FALSE), collapse = ", ")),
         call. = FALSE)
  }
  terms <- available[available %in% terms]
  if (length(terms) < 2L) {
    stop(sprintf(paste0("`terms` must name at least two predictors to ",
                        "compare, not %d."), length(terms)), call. = FALSE)
  }
  terms
}

# The call of a result, asking for dominance weights.
with_importance <- function(call) {
  call$importance <- TRUE
  paste(deparse(call, width.cutoff = 500L), collapse = " ")
}
