#' Standardized regression statistics
#'
#' Point estimates of the regression of the response on the predictors,
#' computed from the sample covariance matrix: the standardized slopes
#' ("betastar"), R-squared ("rsq"), the adjusted R-squared ("adjrsq", that
#' of `summary.lm()`), the semipartial correlations ("spcor") and the
#' squared partial correlations ("pcorsq"), and for a term of several
#' columns its squared semipartial ("spcorsq") and squared partial
#' correlation as a whole. With a data frame or
#' matrix, the first column is the response and every other column a
#' predictor.
#'
#' From an `lm` fit, the variables are the response and the columns of the
#' model matrix without the intercept: a factor enters as its dummy columns
#' and an interaction as its product columns, each standardized as a column
#' of the model matrix, as the fit holds them. Fits without an intercept,
#' fits with an offset, rank-deficient fits and multivariate
#' responses are refused. Weighted fits are taken: see the section Weights. A fit made with `model = FALSE` is read again from
#' its data (the call's `data` in the environment of its formula, as
#' `model.frame()` reads it), and refused if they no longer give the
#' observations of the fit: the response and every column of the model
#' matrix are compared with those the fit holds.
#' To use a subset of the rows or another `na.action`, fit `lm()` with them
#' and pass the fit.
#'
#' @section Weights:
#' The weights of `lm(..., weights = w)` are precision weights (a row of
#' weight 2 counts as much as two rows of weight 1 in every mean, variance
#' and covariance) of independent rows, or sampling (frequency) weights of
#' rows drawn independently: the statistics are those of the weighted
#' covariance matrix, with weighted means and standard deviations, so that
#' a standardized slope is \eqn{b_j s_{w}(x_j) / s_{w}(y)}, R-squared and
#' the adjusted R-squared are those of `summary.lm()` of the weighted fit,
#' and the semipartial and squared partial correlations, dominance weights
#' and block gains follow from the same weighted covariance matrix. Only
#' the ratios of the weights matter. Rows of weight 0 are left out, as
#' `lm()` leaves them out (`n` counts the others, and so does the adjusted
#' R-squared); negative or non-finite weights are refused. In
#' [stdreg_boot()] and [stdreg_jack()] the row (or with `cluster` the
#' cluster) is what is resampled, and every row keeps its weight in every
#' replicate. The weights of a survey design with strata and clusters of
#' its own are another matter: use [stdreg_svy()] with a replicate-weight
#' design of the `survey` package.
#'
#' @section Terms of several columns:
#' The semipartial and squared partial correlations (`"spcor:<column>"`,
#' `"pcorsq:<column>"`) are those of each column of the model matrix. For a
#' term of several columns, that is a statistic of one dummy or one
#' polynomial column, not of the term: the columns of a factor compare
#' each level with the reference level, so their values change when the
#' reference level changes (`spcor:factor(cyl)8` is -0.107 in
#' `lm(mpg ~ wt + hp + factor(cyl), mtcars)`, and the column for 8
#' cylinders is +0.008 with 6 as reference). They are kept, as `lm()` keeps
#' a coefficient per column; read them as statistics of the contrast each
#' column codes.
#'
#' Each term of several columns (a factor of three or more levels, a
#' `poly()` or `ns()` term, an interaction with such a factor) also gets two
#' statistics of the term as a whole, named by its term label, which do not
#' depend on how its columns are coded:
#' \describe{
#'   \item{`"spcorsq:<term>"`}{the squared semipartial correlation of the
#'     term: the R-squared it adds when it enters last, R-squared less that
#'     of the fit without the term's columns (0.0304 for `factor(cyl)`
#'     above, whatever the reference level). For a single column it would be
#'     `spcor^2`, so single columns have none.}
#'   \item{`"pcorsq:<term>"`}{the squared partial correlation of the term:
#'     that gain over 1 less the R-squared of the fit without the term, the
#'     share of what the other terms leave unexplained that the term
#'     explains (the partial eta-squared of the term's F test). It sits
#'     beside the columns' `"pcorsq:<column>"`.}
#' }
#' A term that another term of the model contains (`factor(cyl)` in
#' `wt * factor(cyl)`) gets neither: the fit without it keeps the
#' interaction's columns, and its R-squared then changes with where `wt` is
#' centred, so the gain would not be the term's. The highest-order term
#' (`wt:factor(cyl)`) gets both. Both are computed in every bootstrap or
#' jackknife replicate from the replicate's covariance matrix, as a block
#' entered last (see [stdreg_boot()]), and have intervals as every other
#' statistic; having 0 at the edge of their range, they get no p-value.
#' A data frame or matrix has single columns only. The header of `print()`
#' counts terms, and columns where they differ: "3 terms (4 columns)".
#'
#' From a data frame or matrix, columns must be numeric or logical (a
#' formula or an `lm()` fit expands factors). Rows with a missing value are
#' dropped, as `lm()` does by default.
#'
#' @section Standardizing the columns or the variables:
#' `standardize = "columns"` (the default) standardizes each column of the
#' model matrix: a product or power column by its own standard deviation,
#' as SPSS's Beta, `lm.beta` and effectsize's `method = "basic"` do and as
#' most published tables of standardized coefficients report them; that is
#' why it stays the default, and a model without products, powers or
#' factors gives the same numbers either way. With an interaction its main
#' effects are effects where the other variable is 0 in its raw units, and
#' the product column's standard deviation has no meaning of its own.
#'
#' `standardize = "variables"` gives the statistics of `lm()` refitted to
#' z-scored variables, as effectsize's `method = "refit"` does and as
#' moderation analyses report them (Friedrich 1982; Aiken and West 1991):
#' the response and every numeric predictor variable are centred and scaled
#' by their own mean and standard deviation, and only then are the terms
#' formed from them, so a main effect is the effect at the mean of the
#' other variable. For `lm(mpg ~ wt * hp, mtcars)` the slopes of `wt`, `hp`
#' and `wt:hp` are -0.671, -0.347 and 0.310 (columns: -1.334, -1.366 and
#' 1.580). A slope is then the refit's coefficient: standard deviations of
#' the response per unit of the term's column, which for a product of
#' z-scores is not a unit standard deviation. Supported terms:
#' \itemize{
#'   \item numeric variables and products of them (`a * b`, `a:b:c`);
#'   \item powers `I(x^2)`, `I(x^3)`, ... (a whole power of a variable that
#'     is itself a term) and `poly(x, d, raw = TRUE)`: powers of the
#'     z-score of `x`;
#'   \item factors, character and logical variables, which keep their
#'     contrast columns (0/1 dummies with the default contrasts): their
#'     slopes are in standard deviations of the response, and a
#'     factor-by-numeric interaction is the dummy times the z-score;
#'   \item any other function of variables of one column, such as `log(x)`,
#'     `sqrt(x)`, `scale(x)` or `I(a * b)`, is a variable of its own: `log(x)` is z-scored as it
#'     is (not the log of the z-score of `x`, which would not be defined),
#'     and so is `I(a * b)` (write `a:b` for the product of z-scores).
#' }
#' Refused, with a message: orthogonal `poly()`, `ns()`, `bs()` and other
#' terms of several columns that are not formed from a variable, a power
#' `I(x^2)` without `x` as a term, and a product whose lower-order terms
#' are not all in the model (`a + a:b` lacks `b`): the refit on z-scores
#' would fit another model. Offsets and weights are refused for both.
#'
#' In every bootstrap resample and jackknife sample the variables are
#' z-scored again by that sample's own means and standard deviations before
#' the terms are formed, so each replicate is the statistics of a refit on
#' the sample's z-scores, and the standard errors count the sampling
#' variation of the means and standard deviations. No model is refitted: a
#' product or power of centred z-scores is a linear combination of the
#' model's columns, so each sample's covariance matrix is transformed. R-squared,
#' the statistics of whole terms, blocks and dominance weights (which
#' follow the marginality rule) do not depend on the centring, and are the
#' same for both; the slopes, semipartial and squared partial correlations
#' of terms that a higher-order term contains differ. With a data frame or
#' matrix every column is a variable and the two agree.
#'
#' Use "variables" for models with interactions or powers whose main
#' effects are to be read at the means of the other variables (moderation,
#' response surfaces); "columns" to match the Beta of SPSS and
#' `lm.beta`, or for models of single columns, where they agree.
#'
#' @param x An `lm` fit, a numeric data frame or matrix whose first column is
#'   the response, or a formula.
#' @param data A data frame, when `x` is a formula; without it the variables
#'   of the formula are taken from its environment, as `lm()` takes them.
#'   Not used otherwise (an `lm` fit, a data frame and a matrix carry their
#'   own data), except for multiply imputed data: a `mids` object of mice
#'   or a list of completed data frames, with a formula or an `lm` fit as
#'   `x`, each data set analysed alike and the results pooled (see
#'   [stdreg_mi]).
#' @param ... Not used: any argument here is refused, with a pointer to
#'   where it belongs.
#' @param importance Add the general dominance weight of each predictor or
#'   term (`"dominance:<term>"`, which sum to R-squared); see the section
#'   Relative importance of [stdreg_boot()].
#' @param blocks `NULL`, or a list of blocks of terms, each a one-sided
#'   formula or a character vector of term labels, to add the R-squared each
#'   block gains when entered in turn after the terms in no block
#'   (`"deltarsq:<block>"`); see the section R-squared gained by blocks of
#'   terms of [stdreg_boot()].
#' @param standardize `"columns"` (the default) to standardize each column
#'   of the model matrix, `"variables"` to standardize the numeric
#'   variables before the terms (products, powers) are formed, as a refit
#'   of `lm()` on z-scored data; see the section Standardizing the columns
#'   or the variables of [stdreg()].
#' @return An object of class `"stdreg"`: a list with `estimates` (a named
#'   vector of all statistics, named `"betastar:<column>"`, `"rsq"`,
#'   `"adjrsq"`, `"spcor:<column>"`, for a term of several columns
#'   `"spcorsq:<term>"`, `"pcorsq:<column>"` and `"pcorsq:<term>"` (see the
#'   section Terms of several columns), and with `importance` and `blocks`
#'   `"dominance:<term>"` and `"deltarsq:<block>"`),
#'   `response`, `terms` (the predictors), `n` (the observations used),
#'   `n_dropped` (rows dropped for
#'   missing values), `source` (`"lm"`, `"data frame"` or `"matrix"`: what
#'   `x` was; a formula is fitted with `lm()`), `call` and `formula` (that
#'   of the `lm` fit, or the response on the predictors by name),
#'   `standardize`, `weighted` (whether the fit had weights) and
#'   `n_zero_weight` (its rows of weight 0, left out).
#' @references
#' Aiken, L. S. and West, S. G. (1991). *Multiple Regression: Testing and
#' Interpreting Interactions*. Sage.
#'
#' Friedrich, R. J. (1982). In defense of multiplicative terms in multiple
#' regression equations. *American Journal of Political Science*, 26(4),
#' 797--833.
#' @seealso [stdreg_boot()] and [stdreg_jack()] for intervals.
#' @examples
#' fit <- lm(rating ~ complaints + learning + advance, data = attitude)
#' stdreg(fit)
#' # A moderation model: the variables standardized before the product.
#' stdreg(lm(mpg ~ wt * hp, mtcars), standardize = "variables")
#' coef(stdreg(attitude))
#' stdreg(rating ~ complaints + learning, attitude)
#' @export
stdreg <- function(x, data, ..., importance = FALSE, blocks = NULL,
                   standardize = c("columns", "variables")) {
  check_no_dots("stdreg", ...)
  standardize <- check_standardize(standardize)
  data <- if (missing(data)) NULL else data
  pooled <- pooled_if_imputed("stdreg", stdreg, x, data, match.call(),
                              list(importance = importance, blocks = blocks,
                                   standardize = standardize))
  if (!is.null(pooled)) return(pooled)
  importance <- check_flag(importance, "importance")
  data <- check_data(x, data)
  input <- standardize_input(stdreg_input(x, data), standardize)
  spec <- stats_spec(input, importance, blocks)
  structure(list(estimates = full_sample_estimates(input, spec),
                 response = input$response, terms = input$terms,
                 n = input$n, n_dropped = input$n_dropped,
                 source = input$source, call = match.call(),
                 formula = input$formula, params = spec_params(spec),
                 standardize = standardize,
                 weighted = !is.null(input$weights),
                 n_zero_weight = length(input$zero_weight)),
            class = "stdreg")
}

#' Methods for standardized regression estimates
#'
#' `coef()` gives the estimates as a named vector, `nobs()` the number of
#' observations, `formula()` the formula of the regression (that of the
#' `lm` fit, or response ~ predictors for a data frame or matrix),
#' `as.data.frame()` a table with columns `statistic`, `term` and
#' `estimate`, and `print()` (and `summary()`, which returns the object) a
#' table with a row per predictor column (and one with a row per term of
#' several columns, for the statistics of such terms as wholes), with a
#' note on estimates that are not defined (`NaN` or `Inf`, as the squared
#' partial correlation of a predictor that adds nothing to a perfect fit).
#'
#' These are point estimates only: `confint()`, `vcov()` and `plot()` say
#' that intervals need the replicates of [stdreg_boot()] or [stdreg_jack()],
#' and `residuals()`, `fitted()`, `deviance()`, `df.residual()`, `sigma()`
#' and `terms()` that the result holds statistics, not a fitted model. Every
#' method refuses an argument it does not use, naming it.
#'
#' @param object,x A result of [stdreg()].
#' @param row.names Must be `NULL`: the table has one row per parameter.
#' @param optional Not used: the column names are always syntactic.
#' @param stringsAsFactors Make the columns `statistic` and `term` factors.
#' @param parm,level Not used: there are no intervals without replicates.
#' @param digits Significant digits to print.
#' @param ... Not used: any argument here is refused. (`print()` accepts,
#'   and ignores, the formatting arguments of [print.default()].)
#' @name stdreg-methods
#' @examples
#' s <- stdreg(lm(rating ~ complaints + learning, data = attitude))
#' s
#' as.data.frame(s)
#' formula(s)
NULL

# Said by every method of a stdreg() result given an argument about
# intervals.
point_note <- paste0("stdreg() gives point estimates only; intervals need ",
                     "stdreg_boot() or stdreg_jack()")

#' @rdname stdreg-methods
#' @export
coef.stdreg <- function(object, ...) {
  refuse_unused(dot_names(...), note = point_note)
  object$estimates
}

# nobs() and formula() are the same for every result of kovrin (the
# resampling results share them); an argument about intervals is refused
# with the note of the kind of result.
#' @rdname stdreg-methods
#' @export
nobs.stdreg <- function(object, ...) {
  refuse_unused(dot_names(...), note = interval_args_note(object))
  object$n
}

#' @rdname stdreg-methods
#' @export
formula.stdreg <- function(x, ...) {
  refuse_unused(dot_names(...))
  x$formula
}

# Where the arguments about intervals belong, for a result.
interval_args_note <- function(object) UseMethod("interval_args_note")

#' @exportS3Method
interval_args_note.stdreg <- function(object) point_note

#' @exportS3Method
interval_args_note.stdreg_resample <- function(object) interval_note

#' @rdname stdreg-methods
#' @export
as.data.frame.stdreg <- function(x, row.names = NULL, optional = FALSE,
                                 stringsAsFactors = FALSE, ...) {
  refuse_unused(dot_names(...), note = point_note)
  check_row_names(row.names, parm = FALSE)
  check_flag(optional, "optional")
  stringsAsFactors <- check_flag(stringsAsFactors, "stringsAsFactors")
  tab <- data.frame(x$params[c("statistic", "term")],
                    estimate = unname(x$estimates), row.names = NULL,
                    stringsAsFactors = FALSE)
  as_factors(tab, stringsAsFactors)
}

#' @rdname stdreg-methods
#' @export
summary.stdreg <- function(object, ...) {
  refuse_unused(dot_names(...), note = point_note)
  object
}

#' @rdname stdreg-methods
#' @export
print.stdreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  nms <- dot_names(...)
  refuse_unused(nms[!(nms %in% print_default_args)], note = point_note)
  print_header(x, "Standardized regression statistics")
  if (isTRUE(x$weighted)) cat("Weights: those of the fit\n")
  e <- x$estimates
  by_predictor <- printed_as("table")
  tab <- do.call(cbind, lapply(stats::setNames(nm = by_predictor),
                               function(s) e[param_label(s, x$terms)]))
  rownames(tab) <- x$terms
  whole <- printed_as("line")
  cat(paste(stat_field("label", whole),
            vapply(whole, function(s) {
              format(e[[param_label(s, NA)]], digits = digits)
            }, ""),
            sep = ": ", collapse = ", "), "\n", sep = "")
  undefined <- undefined_note(e, e[["rsq"]])
  if (!is.null(undefined)) cat(undefined, "\n", sep = "")
  cat("\n")
  print(tab, digits = digits)
  print_whole_terms(x, digits)
  # One value per term (a factor is one unit) or block, so a table of its
  # own.
  for (s in printed_as("own")) {
    print_by_term(x, s, digits, stat_field("label", s))
  }
  invisible(x)
}

# The statistics of the terms of several columns, each taken as a whole:
# one row per term, one column per statistic that has them.
print_whole_terms <- function(x, digits) {
  stats <- names(statistics_table)[vapply(statistics_table, function(s) {
    "wholes" %in% s$terms
  }, NA)]
  wholes <- x$params$term[x$params$statistic == stats[1L]]
  if (!length(wholes)) return(invisible())
  tab <- do.call(cbind, lapply(stats::setNames(nm = stats), function(s) {
    x$estimates[param_label(s, wholes)]
  }))
  rownames(tab) <- wholes
  cat("\nTerms of several columns, each as a whole (spcorsq: R-squared it ",
      "adds last):\n", sep = "")
  print(tab, digits = digits)
}

# The estimates of one statistic named by their terms, under a title.
print_by_term <- function(x, statistic, digits, title) {
  mine <- x$params$statistic == statistic
  if (!any(mine)) return(invisible())
  cat("\n", title, "\n", sep = "")
  print(stats::setNames(x$estimates[mine], x$params$term[mine]),
        digits = digits)
}

# What needs replicates, asked of point estimates: the message shows the
# call that would give them.
needs_replicates <- function(fun, object) {
  call <- object$call
  call[[1L]] <- as.name("stdreg_boot")
  stop(sprintf(paste0(
    "%s() needs replicates, and stdreg() gives point estimates only: ",
    "resample with stdreg_boot() or stdreg_jack(), as in %s(%s)."), fun, fun,
    paste(deparse(call, width.cutoff = 500L), collapse = " ")), call. = FALSE)
}

#' @rdname stdreg-methods
#' @export
confint.stdreg <- function(object, parm, level = 0.95, ...) {
  needs_replicates("confint", object)
}

#' @rdname stdreg-methods
#' @export
vcov.stdreg <- function(object, ...) needs_replicates("vcov", object)

#' @rdname stdreg-methods
#' @export
plot.stdreg <- function(x, ...) needs_replicates("plot", x)

#' @rdname stdreg-methods
#' @export
residuals.stdreg <- function(object, ...) {
  refuse_model_method("residuals", object)
}

#' @rdname stdreg-methods
#' @export
fitted.stdreg <- function(object, ...) refuse_model_method("fitted", object)

#' @rdname stdreg-methods
#' @export
deviance.stdreg <- function(object, ...) {
  refuse_model_method("deviance", object)
}

#' @rdname stdreg-methods
#' @export
df.residual.stdreg <- function(object, ...) {
  refuse_model_method("df.residual", object)
}

#' @rdname stdreg-methods
#' @export
sigma.stdreg <- function(object, ...) refuse_model_method("sigma", object)

#' @rdname stdreg-methods
#' @export
terms.stdreg <- function(x, ...) refuse_model_method("terms", x)

# The formula of a regression given as the columns of a data frame or
# matrix: the first column on the others, by name.
columns_formula <- function(response, terms) {
  rhs <- Reduce(function(a, b) call("+", a, b), lapply(terms, as.name))
  stats::as.formula(call("~", as.name(response), rhs), env = globalenv())
}
