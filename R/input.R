# Turning what the user passes (an lm fit, a data frame, a matrix, a formula)
# into the numeric matrix the compiled routines read: the response in the
# first column, one column per predictor after it, complete rows only.

# The prepared input: a list with the standardized matrix `X` (see
# standardize_columns()), the mean of each column in units of its standard
# deviation `shift`, the `response` name, the predictor names `terms`, the
# number of rows used `n` and of rows dropped for missing values `n_dropped`.
new_stdreg_input <- function(X, response, terms, n_dropped = 0L) {
  nms <- c(response, terms)
  check_enough_rows(X)
  std <- standardize_columns(X)
  check_stdreg_matrix(std, nms)
  dimnames(std$Z) <- list(NULL, nms)
  list(X = std$Z, shift = std$shift, response = response, terms = terms,
       n = nrow(X), n_dropped = as.integer(n_dropped))
}

stdreg_input <- function(x, ...) UseMethod("stdreg_input")

# Only a formula takes a further argument (`data`); anything else passed
# along would be silently ignored, which hides mistakes such as
# stdreg_boot(x, type = "bca").
check_no_dots <- function(...) {
  if (...length() == 0L) return(invisible())
  nms <- ...names()  # names only: the arguments stay unevaluated
  if (is.null(nms)) nms <- rep("", ...length())
  nms[is.na(nms) | nms == ""] <- "(unnamed)"
  hint <- if (any(nms %in% c("type", "level", "parm"))) {
    "; interval types and levels are chosen in confint(), summary() or as.data.frame()"
  } else {
    ""
  }
  stop(sprintf("unused argument%s: %s%s.", if (length(nms) > 1L) "s" else "",
               paste(sQuote(nms, FALSE), collapse = ", "), hint),
       call. = FALSE)
}

#' @export
stdreg_input.default <- function(x, ...) {
  check_no_dots(...)
  stop(sprintf(paste0(
    "`x` must be an lm fit, a numeric data frame or matrix whose first column ",
    "is the response, or a formula with `data`, not %s."), describe_value(x)),
    call. = FALSE)
}

#' @export
stdreg_input.lm <- function(x, ...) {
  check_no_dots(...)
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
  mm <- stats::model.matrix(x)
  mm <- mm[, colnames(mm) != "(Intercept)", drop = FALSE]
  if (ncol(mm) == 0L) {
    stop("`x` has no predictors; kovrin needs at least two variables ",
         "(the response and one predictor).", call. = FALSE)
  }
  response <- deparse(tt[[2L]], width.cutoff = 500L)[1L]
  X <- cbind(as.numeric(y), unname(mm))
  n_dropped <- length(stats::na.action(x))
  new_stdreg_input(X, response, colnames(mm), n_dropped)
}

#' @export
stdreg_input.formula <- function(x, data, ...) {
  if (missing(data)) {
    stop("`data` is needed when `x` is a formula: the data frame that holds ",
         "its variables.", call. = FALSE)
  }
  check_no_dots(...)
  fit <- stats::lm(x, data = data, na.action = stats::na.omit)
  stdreg_input(fit)
}

#' @export
stdreg_input.data.frame <- function(x, ...) {
  check_no_dots(...)
  ok <- vapply(x, function(col) {
    (is.numeric(col) || is.logical(col)) && !is.object(col) && is.null(dim(col))
  }, logical(1))
  if (!all(ok)) {
    bad <- names(x)[!ok][1L]
    stop(sprintf(paste0("`x` must hold numeric or logical columns only; ",
                        "column %s is %s."), sQuote(bad, FALSE),
                 describe_value(x[[bad]])), call. = FALSE)
  }
  nms <- names(x)
  X <- matrix(as.numeric(unlist(x, use.names = FALSE)), nrow(x), ncol(x))
  colnames(X) <- nms
  prepare_matrix(X)
}

#' @export
stdreg_input.matrix <- function(x, ...) {
  check_no_dots(...)
  if (!(is.numeric(x) || is.logical(x))) {
    stop(sprintf("`x` must be a numeric or logical matrix, not a %s matrix.",
                 typeof(x)), call. = FALSE)
  }
  storage.mode(x) <- "double"
  prepare_matrix(x)
}

# Names, missing values and the checks shared by data frames and matrices.
prepare_matrix <- function(X) {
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
  new_stdreg_input(unname(X), nms[1L], nms[-1L], sum(!keep))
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
