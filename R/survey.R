#' Standardized regression statistics with survey replicate weights
#'
#' The standardized slopes, R-squared, semipartial and squared partial
#' correlations (and with `importance` and `blocks` the dominance weights
#' and block gains) of a survey sample, estimated with its full-sample
#' weights, with standard errors and intervals from its replicate weights:
#' one replicate of every statistic per column of replicate weights, each
#' the weighted statistics of the rows with that column's weights, computed
#' from weighted covariance matrices as [stdreg_boot()] computes its
#' resamples.
#'
#' `design` is a replicate-weight design of the `survey` package (class
#' `svyrep.design`: from `svrepdesign()`, or `as.svrepdesign()` of a
#' `svydesign()` for bootstrap, jackknife (JK1, JKn), BRR or Fay replicates).
#' The variance of each statistic follows the design's own rule, as
#' `survey::withReplicates()` computes it: `scale` times the sum over
#' replicates of `rscales` times the squared deviation of the replicate
#' from the mean of the replicates, or from the full-sample estimate where
#' the design has `mse = TRUE`. Replicates without statistics (a predictor
#' aliased among the rows a replicate keeps) are left out, with their
#' `rscales`, and a warning. Rows with a missing value in a variable of
#' the formula are left out of the estimate and of every replicate, as
#' `lm()` leaves them out (`n_dropped` counts them).
#'
#' The intervals ([confint()][confint.stdreg_resample]) are:
#' \describe{
#'   \item{`"t"`, the default}{the estimate plus or minus the t quantile of
#'     the design's degrees of freedom (`survey::degf()`: the rank of the
#'     replicate weights less one) times the standard error, as
#'     `confint(svyglm(...), df = degf(design))` gives them;}
#'   \item{`"norm"`}{the same with the normal quantile;}
#'   \item{`"pc"`}{the percentile interval of the replicates, for bootstrap
#'     replicate weights only (`type` `"bootstrap"`, `"subbootstrap"` or
#'     `"mrbbootstrap"`), whose replicates spread as the estimate does.}
#' }
#' The p-values invert the same intervals. No bias is estimated (`Bias` is
#' `NA`): replicate-weight variance rules do not give one.
#'
#' @param formula A formula of the regression, its variables in the
#'   design's data.
#' @param design A `svyrep.design` of the `survey` package.
#' @inheritParams stdreg
#' @return An object of class `c("stdreg_svy", "stdreg_resample")`, with
#'   the fields of [stdreg_boot()] results that describe the regression
#'   (`t0`, `t`, `se`, `bias`, `n`, `n_dropped`, `failed`, `response`,
#'   `terms`, `source` (`"survey design"`), `call`, `method` (`"survey"`),
#'   `formula`, `params`), and `R` (the number of replicates), `rule` (the
#'   design's `scale`, `rscales` and `mse`), `df` (the design's degrees of
#'   freedom) and `design_type` (the design's replicate `type`). `print()`,
#'   `summary()`, `confint()`, `coef()`, `vcov()`, `tidy()`, `glance()` and
#'   `plot()` work as for [stdreg_boot()] results; [as.boot()] and
#'   [stdreg_compare()] refuse it (a difference of two statistics has its
#'   replicates too: compute it with `survey::withReplicates()`).
#' @seealso [stdreg_boot()] for rows with weights of their own (`lm(weights
#'   = )`), [stdreg()], section Weights.
#' @examplesIf requireNamespace("survey", quietly = TRUE)
#' data(api, package = "survey")
#' dstrat <- survey::svydesign(id = ~ 1, strata = ~ stype, weights = ~ pw,
#'                             data = apistrat, fpc = ~ fpc)
#' rep <- survey::as.svrepdesign(dstrat, type = "JKn")
#' s <- stdreg_svy(api00 ~ ell + meals + mobility, rep)
#' s
#' confint(s, "betastar")
#' @export
stdreg_svy <- function(formula, design, ..., importance = FALSE,
                       blocks = NULL) {
  check_no_dots("stdreg_svy", ...)
  if (!requireNamespace("survey", quietly = TRUE)) {
    stop("stdreg_svy() needs the survey package: install.packages(\"survey\").",
         call. = FALSE)
  }
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    arg_error("formula", "a two-sided formula such as y ~ x1 + x2", formula)
  }
  check_svrep_design(design)
  importance <- check_flag(importance, "importance")
  data <- design$variables
  # The weights are found where lm() looks after the data, in the
  # environment of the formula (one of their own, enclosing the user's), so
  # that y ~ . does not take them for a predictor.
  fitted <- formula
  environment(fitted) <- list2env(
    list(.kovrin_pw = stats::weights(design, "sampling")),
    parent = environment(formula) %||% globalenv())
  fit_call <- call("lm", fitted, data = quote(data),
                   weights = as.name(".kovrin_pw"),
                   na.action = quote(stats::na.omit))
  fit_call[[1L]] <- quote(stats::lm)
  fit <- tryCatch(eval(fit_call), error = function(e) {
    stop(sprintf("the formula cannot be fitted to the data of `design`: %s.",
                 conditionMessage(e)), call. = FALSE)
  })
  input <- stdreg_input(fit)
  input$source <- "survey design"
  input$formula <- formula
  spec <- stats_spec(input, importance, blocks)
  t0 <- full_sample_estimates(input, spec)
  A <- as.matrix(stats::weights(design, "analysis"))[input$rows, ,
                                                    drop = FALSE]
  # On the scale of the input's weights (mean 1 over the rows used).
  A <- A / mean(stats::weights(design, "sampling")[input$rows])
  t <- keeping_random_state(native_quietly(
    replicate_weight_stats(input$X, spec, A)))
  warn_solver(attr(t, "solver_warnings"), "survey replicate")
  attr(t, "solver_warnings") <- NULL
  rule <- list(scale = design$scale, rscales = rep_len(design$rscales,
                                                       ncol(A)),
               mse = isTRUE(design$mse))
  out <- new_stdreg_resample(
    t0, t, "survey", input, match.call(), subclass = "stdreg_svy",
    params = spec_params(spec),
    extra = list(R = ncol(A), rule = rule, df = survey::degf(design),
                 design_type = design$type, spec = spec))
  if (out$failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d replicates admit no statistics (a predictor aliased among ",
      "the rows the replicate keeps, or a statistic out of its range); ",
      "they are left out of the variance, with their rscales."),
      out$failed, ncol(A)), call. = FALSE)
  }
  out
}

check_svrep_design <- function(design) {
  if (inherits(design, "svyrep.design")) return(invisible())
  hint <- if (inherits(design, "survey.design")) {
    paste0(" For a design without replicate weights, make them with ",
           "survey::as.svrepdesign() (type = \"bootstrap\", \"JKn\", ...).")
  } else {
    ""
  }
  stop(sprintf(paste0("`design` must be a replicate-weight design of the ",
                      "survey package (svyrep.design), not %s.%s"),
               describe_value(design), hint), call. = FALSE)
}

# The statistics of each column of analysis weights A (a column per
# replicate, a row per row of X): the rows are the units, each with weight
# 1 in the summaries and the replicate's weight as its multiplicity. A
# replicate holds the rows of positive weight.
replicate_weight_stats <- function(X, spec, A) {
  n <- nrow(X)
  rows <- as.list(seq_len(n))
  s <- weighted_summaries(X, rep(1, n), rows)
  multiplicity_stats(X, spec, s, rows, A, colSums(A > 0))
}

# Bootstrap replicate weights spread as the estimate does, so that their
# percentiles are limits; jackknife and BRR replicates do not.
bootstrap_replicate_types <- c("bootstrap", "subbootstrap", "mrbbootstrap")

# The design's variance rule over the replicates with statistics: scale
# times the rscales-weighted cross products of the deviations from the
# mean of the replicates (of positive rscales), or from the estimate with
# mse.
survey_vcov <- function(t, t0, rule) {
  keep <- kept_rows(t)
  ok <- t[keep, , drop = FALSE]
  rs <- rule$rscales[keep]
  centre <- if (isTRUE(rule$mse)) t0 else
    colMeans(ok[rs > 0, , drop = FALSE])
  dev <- sweep(ok, 2L, centre) * sqrt(rs)
  rule$scale * crossprod(dev)
}

#' @exportS3Method
replicate_spread.survey_replicates <- function(kind, t, keep, t0) {
  v <- survey_vcov(t, t0, kind$rule)
  list(se = sqrt(diag(v)), bias = rep(NA_real_, length(t0)))
}

#' @exportS3Method
replicate_vcov.survey_replicates <- function(kind, t) {
  survey_vcov(t, kind$t0, kind$rule)
}

# The quantile of a t or normal interval of the design.
survey_quantile <- function(level, type, df) {
  if (type == "norm") return(stats::qnorm(1 - (1 - level) / 2))
  if (!(df >= 1)) return(NA_real_)
  stats::qt(1 - (1 - level) / 2, df)
}

check_survey_percentile <- function(object, type) {
  if (type != "pc" || object$design_type %in% bootstrap_replicate_types) {
    return(invisible())
  }
  stop(sprintf(paste0(
    "percentile intervals need bootstrap replicate weights; `design` has ",
    "%s replicates, which do not spread as the estimate does. Use type = ",
    "\"t\" or \"norm\"."), object$design_type), call. = FALSE)
}

#' @exportS3Method
refuse_type.survey_replicates <- function(kind, given, types) {
  stop(sprintf(paste0(
    "`type` \"%s\" is not available for survey replicates, which are not ",
    "resamples of rows: they have %s intervals (%s)."), given,
    or_list(type_short(types), "and"), or_list(dQuote(types, FALSE))),
    call. = FALSE)
}

#' @exportS3Method
replicate_limits.survey_replicates <- function(kind, object, p, level, type,
                                               jack) {
  check_survey_percentile(object, type)
  if (type == "pc") {
    return(boot_limits(object$t, object$t0[p], jack, level, type,
                       cols = match(p, colnames(object$t)),
                       rows = kept_or_all(object$t), units = object$n))
  }
  q <- survey_quantile(level, type, object$df)
  se <- object$se[p]
  out <- cbind(object$t0[p] - q * se, object$t0[p] + q * se)
  dimnames(out) <- list(p, limit_labels(level_probs(level)))
  out
}

#' @exportS3Method
replicate_p_values.survey_replicates <- function(kind, object, q, type,
                                                 jack) {
  check_survey_percentile(object, type)
  m <- nrow(object$t) - object$failed
  if (type == "pc") {
    rows <- kept_or_all(object$t)
    return(vapply(q, function(j) {
      t <- kept_column(object$t, rows, j)
      c(quantile_p_value(sort(t), 0), p_floor_rule(kind, m))
    }, numeric(2)))
  }
  # A variance from m replicates resolves no tail finer than the
  # jackknife's of m values (p_floor_rule.jackknife_replicates()): with the
  # few replicates of a design of few clusters, a t p-value beyond that
  # rests on the t tail alone.
  df <- if (type == "norm") Inf else object$df
  rbind(normal_p_value(object$t0[q], object$se[q], df),
        min(1, max(2^(1 - m), .Machine$double.eps)))
}

#' @exportS3Method
p_floor_rule.survey_replicates <- function(kind, m, tail = 1 / (m + 1)) {
  min(1, max(2 * tail, .Machine$double.eps))
}

#' @exportS3Method
default_types_of.survey_replicates <- function(kind, object, p) {
  stats::setNames(rep("t", length(p)), p)
}

#' @exportS3Method
replicates_lines.survey_replicates <- function(kind, x) {
  cat(sprintf("Replicate weights: %d (%s), variance by the design's rule%s",
              x$R, x$design_type, if (isTRUE(x$rule$mse)) " (mse)" else ""))
  if (x$failed > 0L) {
    cat(sprintf(", %d without statistics (left out)", x$failed))
  }
  # One type for every statistic, default or not (the header of the
  # bootstrap's defaults, one per statistic, does not apply).
  types <- unique(x$type)
  intervals <- if (length(types) == 1L) type_label(types) else x$intervals
  cat(sprintf("\nIntervals: %s %s%s\n", limit_level(x$level), intervals,
              if (all(types == "t")) sprintf(" (%s df)", format(x$df)) else
                ""))
}

#' @exportS3Method
replicates_label.survey_replicates <- function(kind) "Survey replicates"

#' @exportS3Method
se_line.survey_replicates <- function(kind) {
  paste0("Std. Error: the design's replicate-weight variance ",
         "(as survey::withReplicates()); Bias: not estimated\n")
}

#' @exportS3Method
collapse_type_label.survey_replicates <- function(kind, type) {
  type_label(type)
}

#' @exportS3Method
collapse_advice.survey_replicates <- function(kind) {
  paste0("With bootstrap replicate weights, use the percentile interval ",
         "(type = \"pc\"), which stays inside the range without clamping.")
}

#' @exportS3Method
replicate_interval_words.survey_replicates <- function(kind, type) {
  vapply(type, type_label, "", USE.NAMES = FALSE)
}

#' @exportS3Method
leave_one_out.stdreg_svy <- function(object) {
  stop("survey replicates have no jackknife values of their own: BCa ",
       "intervals are not available.", call. = FALSE)
}
