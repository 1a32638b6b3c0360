# Turning what the user passes (an lm fit, a data frame, a matrix, a formula)
# into the numeric matrix the compiled routines read: the response in the
# first column, one column per predictor after it, complete rows only.

# The prepared input: a list with the standardized matrix `X` (see
# standardize_columns()), the mean of each column in units of its standard
# deviation `shift`, the `response` name, the predictor names `terms`, the
# number of rows used `n`, of rows dropped for missing values `n_dropped`,
# what `x` was (`source`: "lm", "data frame" or "matrix"; a formula becomes
# an lm fit), the units of dominance analysis (`units`, see
# dominance_units_lm()), the positions of the rows used among the rows of
# the data before those with missing values were dropped (`rows`) and the
# `formula` of the regression (by default the response on the predictors).
new_stdreg_input <- function(X, response, terms, n_dropped = 0L,
                             source = "lm", units = NULL, rows = NULL,
                             formula = NULL) {
  nms <- c(response, terms)
  check_enough_rows(X)
  std <- standardize_columns(X)
  check_stdreg_matrix(std, nms)
  dimnames(std$Z) <- list(NULL, nms)
  list(X = std$Z, shift = std$shift, response = response, terms = terms,
       n = nrow(X), n_dropped = as.integer(n_dropped), source = source,
       units = units %||% dominance_units_columns(terms),
       rows = rows %||% seq_len(nrow(X)),
       formula = formula %||% columns_formula(response, terms))
}

# `data` is checked by the exported functions (check_data()); it reaches
# the formula method only.
stdreg_input <- function(x, data = NULL) UseMethod("stdreg_input")

#' @export
stdreg_input.default <- function(x, data = NULL) {
  stop(sprintf(paste0(
    "`x` must be an lm fit, a numeric data frame or matrix whose first column ",
    "is the response, or a formula with `data`, not %s."), describe_value(x)),
    call. = FALSE)
}

#' @export
stdreg_input.lm <- function(x, data = NULL) {
  if (inherits(x, "mlm")) {
    stop("`x` has a multivariate response; kovrin regresses one response ",
         "on the predictors. Fit one response at a time.", call. = FALSE)
  }
  if (inherits(x, "glm")) {
    stop("`x` is a glm fit; kovrin needs an ordinary lm() fit.", call. = FALSE)
  }
  tt <- stats::terms(x)
  if (attr(tt, "intercept") == 0L) {
    stop("`x` was fitted without an intercept; standardized statistics ",
         "need the intercept (they are computed from centred variables).",
         call. = FALSE)
  }
  if (!is.null(stats::weights(x))) {
    stop("`x` is a weighted fit; kovrin resamples unweighted observations ",
         "and cannot use weights.", call. = FALSE)
  }
  mf <- stats::model.frame(x)
  if (!is.null(attr(tt, "offset")) || !is.null(stats::model.offset(mf))) {
    stop("`x` has an offset; the standardized statistics of a fit with an ",
         "offset are not defined. Subtract it from the response instead.",
         call. = FALSE)
  }
  cf <- stats::coef(x)
  if (anyNA(cf)) {
    stop(sprintf(paste0("`x` is rank deficient: %s aliased with other terms. ",
                        "Drop %s and fit again."),
                 paste(sQuote(names(cf)[is.na(cf)], FALSE), collapse = ", "),
                 if (sum(is.na(cf)) == 1L) "it" else "them"), call. = FALSE)
  }
  y <- stats::model.response(mf, "numeric")
  if (!is.null(dim(y)) && NCOL(y) > 1L) {
    stop("`x` has a multivariate response; kovrin regresses one response ",
         "on the predictors.", call. = FALSE)
  }
  check_reread(x, y)
  mm <- stats::model.matrix(x)
  mm <- mm[, colnames(mm) != "(Intercept)", drop = FALSE]
  if (ncol(mm) == 0L) {
    stop("`x` has no predictors; kovrin needs at least two variables ",
         "(the response and one predictor).", call. = FALSE)
  }
  response <- deparse(tt[[2L]], width.cutoff = 500L)[1L]
  X <- cbind(as.numeric(y), unname(mm))
  n_dropped <- length(stats::na.action(x))
  new_stdreg_input(X, response, colnames(mm), n_dropped,
                   units = dominance_units_lm(x), rows = fit_rows(x),
                   formula = stats::formula(x))
}

#' @export
stdreg_input.formula <- function(x, data = NULL) {
  if (length(x) != 3L) {
    stop(sprintf(paste0("the formula `x` has no response: write it left of ",
                        "the tilde, as in y ~ %s."),
                 deparse(x[[2L]], width.cutoff = 60L)[1L]), call. = FALSE)
  }
  fit <- stats::lm(x, data = data, na.action = stats::na.omit)
  stdreg_input(fit)
}

#' @export
stdreg_input.data.frame <- function(x, data = NULL) {
  ok <- vapply(x, function(col) {
    (is.numeric(col) || is.logical(col)) && !is.object(col) && is.null(dim(col))
  }, logical(1))
  if (!all(ok)) {
    bad <- names(x)[!ok][1L]
    col <- x[[bad]]
    hint <- if (is.factor(col) || is.character(col)) {
      sprintf(paste0(" A formula or an lm() fit expands factors into ",
                     "dummy columns: pass stdreg(%s ~ ., data = ...) or an ",
                     "lm() fit instead."), names(x)[1L])
    } else {
      ""
    }
    stop(sprintf(paste0("`x` must hold numeric or logical columns only; ",
                        "column %s is %s.%s"), sQuote(bad, FALSE),
                 describe_value(col), hint), call. = FALSE)
  }
  nms <- names(x)
  X <- matrix(as.numeric(unlist(x, use.names = FALSE)), nrow(x), ncol(x))
  colnames(X) <- nms
  prepare_matrix(X, "data frame")
}

#' @export
stdreg_input.matrix <- function(x, data = NULL) {
  if (!(is.numeric(x) || is.logical(x))) {
    stop(sprintf("`x` must be a numeric or logical matrix, not a %s matrix.",
                 typeof(x)), call. = FALSE)
  }
  storage.mode(x) <- "double"
  prepare_matrix(x, "matrix")
}

# Names, missing values and the checks shared by data frames and matrices.
prepare_matrix <- function(X, source) {
  k <- ncol(X)
  nms <- colnames(X)
  default <- c("y", if (k > 1L) paste0("x", seq_len(k - 1L)))
  if (is.null(nms)) nms <- default
  nms[is.na(nms) | nms == ""] <- default[is.na(nms) | nms == ""]
  nms <- make.unique(nms)
  if (k < 2L) {
    stop(sprintf(paste0("`x` must have at least two variables (the response ",
                        "and one predictor); it has %d."), k), call. = FALSE)
  }
  keep <- stats::complete.cases(X)
  X <- X[keep, , drop = FALSE]
  inf <- colSums(!is.finite(X)) > 0
  if (any(inf)) {
    stop(sprintf("`x` has infinite values in column %s.",
                 sQuote(nms[inf][1L], FALSE)), call. = FALSE)
  }
  new_stdreg_input(unname(X), nms[1L], nms[-1L], sum(!keep), source,
                   rows = which(keep))
}

# A fit made with model = FALSE keeps no data: model.frame() evaluates its
# call again, in the current state of the data. If that no longer gives the
# observations the fit was made from, the statistics would describe another
# regression than the fit.
check_reread <- function(x, y) {
  if (!is.null(x$model)) return(invisible())
  fitted_y <- x$fitted.values + x$residuals
  same <- length(y) == length(fitted_y) &&
    isTRUE(all.equal(unname(as.numeric(y)), unname(fitted_y),
                     tolerance = 1e-8))
  if (!same) {
    stop(sprintf(paste0(
      "`x` was fitted with model = FALSE and its data have changed since: ",
      "they now give %d observations %s the %d of the fit. Refit lm() on ",
      "the current data, or keep the model frame (the default model = TRUE)."),
      length(y), if (length(y) == length(fitted_y)) "that differ from" else
        "instead of", length(fitted_y)), call. = FALSE)
  }
  invisible()
}

check_enough_rows <- function(X) {
  n <- nrow(X)
  k <- ncol(X)
  if (n <= k) {
    stop(sprintf(paste0("kovrin needs more complete observations than ",
                        "variables: %d observations for %d variables."), n, k),
         call. = FALSE)
  }
  invisible(X)
}

# Checks on the standardized columns: no constant variable, no predictor
# that is a linear combination of the others.
check_stdreg_matrix <- function(std, nms) {
  if (any(std$flat)) {
    stop(sprintf("variable %s has zero variance: it cannot be standardized.",
                 paste(sQuote(nms[std$flat], FALSE), collapse = ", ")),
         call. = FALSE)
  }
  # Same rank test as lm(), on centred and scaled predictors.
  P <- std$Z[, -1L, drop = FALSE]
  q <- qr(P, tol = 1e-7)
  if (q$rank < ncol(P)) {
    aliased <- nms[-1L][q$pivot[seq.int(q$rank + 1L, ncol(P))]]
    stop(sprintf(paste0("the predictors are collinear: %s %s a linear ",
                        "combination of the others. Drop %s."),
                 paste(sQuote(aliased, FALSE), collapse = ", "),
                 if (length(aliased) == 1L) "is" else "are",
                 if (length(aliased) == 1L) "it" else "them"), call. = FALSE)
  }
  invisible(std)
}

# The positions of a fit's observations among the rows of its data before
# rows with missing values were dropped.
fit_rows <- function(fit) {
  omitted <- stats::na.action(fit)
  n_all <- length(fit$residuals) + length(omitted)
  setdiff(seq_len(n_all), as.integer(omitted))
}
