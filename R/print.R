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

# "2.5 %" and "97.5 %" for level 0.95, as stats::confint() labels its columns.
limit_labels <- function(probs) {
  paste(format(100 * probs, trim = TRUE, scientific = FALSE, digits = 3), "%")
}

level_probs <- function(level) c((1 - level) / 2, 1 - (1 - level) / 2)

type_label <- function(type) {
  c(pc = "percentile", bc = "bias-corrected", bca = "BCa",
    norm = "normal", basic = "basic")[[type]]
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

limit_level <- function(level) {
  paste0(format(100 * level, trim = TRUE, digits = 3), "%")
}
