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
# `formula` of the regression (by default the response on the predictors),
# the `weights` of the rows (NULL unweighted; see weights.R) and the
# positions among the fit's rows of those of weight 0, left out.
new_stdreg_input <- function(X, response, terms, n_dropped = 0L,
                             source = "lm", units = NULL, rows = NULL,
                             formula = NULL, weights = NULL,
                             zero_weight = integer(0)) {
  nms <- c(response, terms)
  check_enough_rows(X)
  std <- standardize_columns(X)
  check_stdreg_matrix(std, nms)
  dimnames(std$Z) <- list(NULL, nms)
  list(X = std$Z, shift = std$shift, response = response, terms = terms,
       n = nrow(X), n_dropped = as.integer(n_dropped), source = source,
       units = units %||% dominance_units_columns(terms),
       rows = rows %||% seq_len(nrow(X)),
       formula = formula %||% columns_formula(response, terms),
       weights = weights, zero_weight = zero_weight)
}

# `data` is checked by the exported functions (check_data()); it reaches
# the formula method only. The units of an lm fit (its terms) come from the
# model matrix read for the columns, so they cost no second one.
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
  w <- fit_weights(x)
  mf <- if (is.null(x$model)) reread_fit_frame(x, "x") else x$model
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
  mm <- stats::model.matrix(x)
  check_reread(x, y, mm)
  units <- dominance_units_lm(x, mm)
  mm <- mm[, colnames(mm) != "(Intercept)", drop = FALSE]
  if (ncol(mm) == 0L) {
    stop("`x` has no predictors; kovrin needs at least two variables ",
         "(the response and one predictor).", call. = FALSE)
  }
  response <- deparse(tt[[2L]], width.cutoff = 500L)[1L]
  X <- cbind(as.numeric(y), unname(mm))
  n_dropped <- length(stats::na.action(x))
  # Rows of weight 0 are left out, as lm() leaves them out of its fit.
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w > 0
  input <- new_stdreg_input(X[keep, , drop = FALSE], response, colnames(mm),
                            n_dropped, units = units,
                            rows = fit_rows(x)[keep],
                            formula = stats::formula(x),
                            weights = if (!is.null(w)) unit_mean_weights(w[keep]),
                            zero_weight = which(!keep))
  # What standardize = "variables" forms the terms again from.
  # (A weighted fit, whose rows of weight 0 would be left out, cannot use
  # it: standardize_input() refuses one. Subsetting the frame would drop
  # the attributes that tell a raw poly() from an orthogonal one.)
  input$model <- list(frame = mf, terms = tt, contrasts = x$contrasts)
  input
}

#' @export
stdreg_input.formula <- function(x, data = NULL) {
  if (length(x) != 3L) {
    stop(sprintf(paste0("the formula `x` has no response: write it left of ",
                        "the tilde, as in y ~ %s."),
                 deparse(x[[2L]], width.cutoff = 60L)[1L]), call. = FALSE)
  }
  # lm() reads the variables from `data`, then from the environment of the
  # formula; a message about eval() would not say so.
  fit <- tryCatch(stats::lm(x, data = data, na.action = stats::na.omit),
                  error = function(e) {
    stop(sprintf("the variables of the formula `x` cannot be read from %s: %s.",
                 if (is.null(data)) "its environment (no `data` given)" else
                   "`data` and the environment of the formula",
                 conditionMessage(e)), call. = FALSE)
  })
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
  rn <- attr(x, "row.names")
  check_not_summary(X, if (is.character(rn)) rn)
  prepare_matrix(X, "data frame")
}

#' @export
stdreg_input.matrix <- function(x, data = NULL) {
  # Before anything reads the matrix: R's own code would read past the end
  # of one whose dimensions do not describe its length.
  check_matrix_shape(x, "`x`")
  if (!(is.numeric(x) || is.logical(x))) {
    stop(sprintf("`x` must be a numeric or logical matrix, not a %s matrix.",
                 typeof(x)), call. = FALSE)
  }
  storage.mode(x) <- "double"
  check_not_summary(x, rownames(x))
  prepare_matrix(x, "matrix")
}

# A correlation or covariance matrix passed for the data would be read as a
# few observations of as many variables and refused for that, which does
# not say what is wrong. Only a square matrix can be one, and a square data
# set is refused anyway (fewer observations than variables + 1); it is
# named a correlation matrix when it is symmetric with a unit diagonal, a
# covariance matrix when it is symmetric and positive definite with the
# variable names on its rows as well.
check_not_summary <- function(X, row_names = NULL) {
  k <- ncol(X)
  if (nrow(X) != k || k < 2L || anyNA(X) || !all(is.finite(X))) {
    return(invisible())
  }
  scale <- max(abs(X))
  if (!(scale > 0) || !isTRUE(max(abs(X - t(X))) <= 1e-8 * scale)) {
    return(invisible())
  }
  unit <- all(abs(diag(X) - 1) <= 1e-8) && all(abs(X) <= 1 + 1e-8)
  named <- !is.null(row_names) && !is.null(colnames(X)) &&
    identical(as.character(row_names), colnames(X))
  definite <- named && !inherits(try(chol(X), silent = TRUE), "try-error")
  if (!unit && !definite) return(invisible())
  stop(sprintf(paste0(
    "`x` looks like a %s matrix (%d x %d, symmetric%s), not data: kovrin ",
    "resamples the observations, so it needs the raw data, one row per ",
    "observation. Summary-data input (a correlation or covariance matrix) ",
    "is not supported."), if (unit) "correlation" else "covariance", k, k,
    if (unit) ", with a unit diagonal" else
      ", positive definite, with the variable names on its rows"),
    call. = FALSE)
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
check_reread <- function(x, y, mm) {
  if (!is.null(x$model)) return(invisible())
  differ <- reread_differences(x, y, mm)
  if (length(differ)) {
    stop(sprintf(paste0(
      "`x` was fitted with model = FALSE and its data have changed since: ",
      "they now give %s. Refit the model on the current data, with ",
      "lm(..., model = TRUE) to keep its data in the fit."), differ),
      call. = FALSE)
  }
  invisible()
}

# The model frame of a fit read again from its data, as model.frame() and
# update() read it: the call's `data`, `subset` and `na.action` evaluated in
# the environment of the fit's formula. `what` names the argument the
# re-reading serves, for the message when the data cannot be found.
reread_fit_frame <- function(fit, what) {
  fit$model <- NULL
  tryCatch(stats::model.frame(fit), error = function(e) {
    stop(sprintf(paste0(
      "%s, and the data of the fit cannot be read again (%s). Refit the ",
      "model with lm(..., model = TRUE) where its data are found."),
      if (what == "x") "`x` was fitted with model = FALSE" else
        sprintf("%s is not in the model frame of the fit `x`", what),
      conditionMessage(e)), call. = FALSE)
  })
}

# What differs between the response `y` and model matrix `mm` read again
# from a fit's data and the fit itself: nothing (character(0)) when they are
# the observations the fit was made from, else a phrase that says which.
# The response is compared row by row; the model matrix through its product
# with a vector that weights every column alike (a change in any column of
# any row moves it, also in a column whose coefficient is near zero, which
# the fitted values would hardly show), against the same product formed
# from the fit's QR decomposition in O(n p). Only when that differs are the
# columns rebuilt from the decomposition, to name those that changed.
# Without a decomposition (lm(qr = FALSE)) the fitted values are compared.
reread_differences <- function(fit, y, mm) {
  n <- length(fit$residuals)
  if (NROW(y) != n || nrow(mm) != n) {
    return(sprintf("%d observations instead of the %d of the fit", NROW(y), n))
  }
  cols <- colnames(mm)
  if (!identical(cols, names(stats::coef(fit)))) {
    return(sprintf(paste0("the model matrix columns %s instead of the %s ",
                          "of the fit"), quote_names(cols),
                   quote_names(names(stats::coef(fit)))))
  }
  bad <- if (near_values(as.numeric(y), fit$fitted.values + fit$residuals)) {
    character()
  } else {
    sQuote(deparse(stats::terms(fit)[[2L]], width.cutoff = 500L)[1L], FALSE)
  }
  q <- fit$qr
  if (!is.null(q)) {
    dimnames(mm) <- NULL
    # A weighted fit decomposes its rows of positive weight, each times the
    # square root of its weight.
    w <- stats::weights(fit)
    if (!is.null(w)) mm <- (mm * sqrt(w))[w > 0, , drop = FALSE]
    n <- nrow(mm)
    p <- ncol(mm)
    spread <- apply(mm, 2L, function(col) max(col) - min(col))
    v <- (1 + (seq_len(p) * 0.6180339887498949) %% 1) /
      ifelse(spread > 0, spread, 1)
    held <- qr.qy(q, c(qr.R(q) %*% v[q$pivot], numeric(n - p)))
    if (!near_values(mm %*% v, held)) {
      X <- qr.X(q)
      same <- vapply(seq_len(p), function(j) near_values(mm[, j], X[, j]),
                     logical(1))
      bad <- c(bad, sQuote(cols[!same], FALSE))
    }
  } else if (!near_values(mm %*% stats::coef(fit), fit$fitted.values)) {
    bad <- c(bad, "the fitted values")
  }
  if (!length(bad)) return(character())
  sprintf("%d observations that differ from the %d of the fit in %s", n, n,
          paste(bad, collapse = ", "))
}

# Equal up to the rounding of a fit's stored decomposition, on the scale of
# the values: their spread, and their size for a column far from zero.
near_values <- function(a, b) {
  a <- unname(as.numeric(a))
  b <- unname(as.numeric(b))
  if (length(a) != length(b) || anyNA(a) != anyNA(b)) return(FALSE)
  tol <- 1e-7 * max(abs(b - mean(b))) + 1e-9 * max(abs(b))
  isTRUE(max(abs(a - b)) <= tol)
}

quote_names <- function(x) paste(sQuote(x, FALSE), collapse = ", ")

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
