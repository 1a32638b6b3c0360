# Shared pieces of the printed output: headers, labels, the coefficient
# table.

# The coefficient matrix that summary() prints with printCoefmat().
coef_matrix <- function(tab, labels) {
  m <- cbind(tab$estimate, tab$se, tab$bias, tab$lower, tab$upper,
             tab$p.value)
  dimnames(m) <- list(labels, c("Estimate", "Std. Error", "Bias",
                                limit_labels(level_probs(tab$level[1L])),
                                "p-value"))
  m
}

# The lines shared by the print methods of the resampling results.
print_header <- function(x, what) {
  cat(what, "\n\n", sep = "")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 70L), collapse = "\n"),
      "\n", sep = "")
  p <- length(x$terms)
  # The response of a data frame or matrix is found by position, which is
  # worth saying.
  first <- if (x$source %in% c("data frame", "matrix")) " (first column)" else ""
  cat(sprintf("Response: %s%s, %d predictor%s; n = %d", x$response, first, p,
              if (p == 1L) "" else "s", x$n))
  if (x$n_dropped > 0L) {
    cat(sprintf(" (%d row%s with missing values dropped)", x$n_dropped,
                if (x$n_dropped == 1L) "" else "s"))
  }
  cat("\n")
}

# Estimates and standard errors share one format; bias and limits are
# rounded to `digits` decimals, so that tiny lower limits of squared
# correlations do not push the whole table into scientific notation.
print_coefficients <- function(m, digits) {
  stats::printCoefmat(m, digits = digits, has.Pvalue = TRUE,
                      P.values = TRUE, cs.ind = 1:2, tst.ind = 3:5,
                      dig.tst = digits, na.print = "NA")
}

# print.default() passes its formatting arguments on to the print method of
# each element of a list it prints, so those are accepted (and have no
# effect); any other argument is refused.
print_default_args <- c("quote", "na.print", "print.gap", "right", "max",
                        "width", "useSource")

check_print_dots <- function(...) {
  nms <- dot_names(...)
  refuse_unused(nms[!(nms %in% print_default_args)], note = interval_note)
}

# A line on estimates that are not defined on the full sample. The usual
# case is a perfect fit: with no residual variation left, the squared
# partial correlation of a predictor that adds nothing is 0/0, which
# rounding turns into NaN or Inf.
undefined_note <- function(estimates, rsq = NA_real_) {
  bad <- !is.finite(estimates)
  if (!any(bad)) return(NULL)
  why <- if (!is.na(rsq) && rsq > 1 - 1e-8) {
    paste0("the fit is perfect (R-squared = 1), so no residual variation is ",
           "left and the partial correlation of a predictor that adds ",
           "nothing is 0/0")
  } else if (all(startsWith(names(estimates)[bad], "pcorsq:"))) {
    paste0("a squared partial correlation is 0/0 when the fit is perfect ",
           "and the predictor adds nothing")
  } else {
    "they cannot be computed from the full sample"
  }
  sprintf("Not defined: %s; %s.",
          paste(sprintf("%s (%s)", names(estimates)[bad],
                        format(estimates[bad])), collapse = ", "), why)
}

# The text columns of a table as factors, for stringsAsFactors = TRUE.
as_factors <- function(tab, stringsAsFactors) {
  if (!stringsAsFactors) return(tab)
  text <- vapply(tab, is.character, logical(1))
  tab[text] <- lapply(tab[text], factor)
  tab
}
