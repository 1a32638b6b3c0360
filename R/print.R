# Shared pieces of the printed output: headers, labels, the coefficient
# table.

# The coefficient matrix that summary() prints (print_coefficients()).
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
  # The response of a data frame or matrix is found by position, which is
  # worth saying.
  first <- if (x$source %in% c("data frame", "matrix")) " (first column)" else ""
  cat(sprintf("Response: %s%s, %s; n = %d", x$response, first,
              predictor_count(x), x$n))
  if (x$n_dropped > 0L) {
    cat(sprintf(" (%d row%s with missing values dropped)", x$n_dropped,
                if (x$n_dropped == 1L) "" else "s"))
  }
  zero <- x$n_zero_weight %||% 0L
  if (zero > 0L) {
    cat(sprintf(" (%d row%s of weight 0 left out)", zero,
                if (zero == 1L) "" else "s"))
  }
  cat("\n")
  cat(standardize_line(x))
}

# "4 predictors", or "3 terms (4 columns)" where a term of the formula has
# several columns (a factor, a poly() term). The predictors of a data frame
# or matrix are its columns, whatever their names.
predictor_count <- function(x) {
  p <- length(x$terms)
  n_terms <- p
  if (!(x$source %in% c("data frame", "matrix"))) {
    labels <- tryCatch(attr(stats::terms(x$formula), "term.labels"),
                       error = function(e) NULL)
    if (length(labels)) n_terms <- length(labels)
  }
  plural <- function(n, what) sprintf("%d %s%s", n, what,
                                      if (n == 1L) "" else "s")
  if (n_terms == p) return(plural(p, "predictor"))
  sprintf("%s (%s)", plural(n_terms, "term"), plural(p, "column"))
}

# What the Std. Error column of a resampling result is: the standard
# errors of lm(), of lavaan's delta method and of the bootstrap differ in
# kind, and the jackknife's Estimate is not the centre of its intervals.
se_line <- function(kind) UseMethod("se_line")

#' @exportS3Method
se_line.bootstrap_replicates <- function(kind) {
  "Std. Error: standard deviation of the replicates\n"
}

#' @exportS3Method
se_line.jackknife_replicates <- function(kind) {
  paste0("Std. Error: jackknife standard error; Estimate: full sample, ",
         "not bias-corrected\n")
}

# Estimates and standard errors share one format; bias and limits are
# rounded to `digits` decimals, so that tiny lower limits of squared
# correlations do not push the whole table into scientific notation. A
# p-value at its floor (`p_floor`, one per row, NA for none) is an upper
# bound and is printed as one, "< 0.0067". printCoefmat() knows a single
# such bound for the whole table, where each row may have its own, so the
# table is formatted here, as printCoefmat() formats it.
print_coefficients <- function(m, digits, p_floor = NULL) {
  nc <- ncol(m)
  pv <- m[, nc]
  if (is.null(p_floor)) p_floor <- rep(NA_real_, length(pv))
  cf <- cbind(coef_text(m[, -nc, drop = FALSE], digits),
              p_value_text(pv, p_floor, digits))
  colnames(cf) <- colnames(m)
  stars <- isTRUE(getOption("show.signif.stars", TRUE)) &&
    any(pv < 0.1, na.rm = TRUE)
  if (stars) {
    signif <- stats::symnum(pv, corr = FALSE, na = FALSE,
                            cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
                            symbols = c("***", "**", "*", ".", " "))
    cf <- cbind(cf, format(signif))
  }
  print.default(cf, quote = FALSE, right = TRUE, na.print = "NA")
  if (stars) {
    legend <- attr(signif, "legend")
    w <- getOption("width")
    if (w < nchar(legend)) legend <- strwrap(legend, width = w - 2,
                                             prefix = "  ")
    cat("---\nSignif. codes:  ", legend, sep = "",
        fill = w + 4 + max(nchar(legend, "bytes") - nchar(legend)))
  }
  invisible()
}

# Estimate, Std. Error, Bias and the two limits as text, by the rules of
# printCoefmat() with cs.ind = 1:2, tst.ind = 3:5 and dig.tst = digits.
coef_text <- function(x, digits) {
  out <- array("", dim(x), dimnames(x))
  ok <- !(ina <- is.na(x))
  cs <- 1:2
  tst <- 3:5
  acs <- abs(x[, cs, drop = FALSE])
  if (any(ia <- is.finite(acs))) {
    acs <- acs[ia & acs != 0]
    digmin <- 1 + if (length(acs)) floor(log10(range(acs))) else 0
    out[, cs] <- format(round(x[, cs, drop = FALSE],
                              max(1L, digits - digmin)), digits = digits)
  }
  out[, tst] <- format(round(x[, tst, drop = FALSE], digits = digits),
                       digits = digits)
  # A value that rounds to 0 without being 0 is shown with its digits.
  ok[, tst] <- FALSE
  shown <- out[ok]
  dec <- getOption("OutDec")
  if (dec != ".") shown <- chartr(dec, ".", shown)
  zero <- (x[ok] == 0) != (suppressWarnings(as.numeric(shown)) == 0)
  if (length(fix <- which(zero & !is.na(zero)))) {
    out[ok][fix] <- format(x[ok][fix], digits = max(1L, digits - 1L))
  }
  out[ina] <- "NA"
  out[is.nan(x)] <- "NaN"
  out
}

# p-values as printCoefmat() shows them, those at their floor as "< bound"
# with the bound rounded up to two significant digits: still an upper
# bound, and short.
p_value_text <- function(pv, p_floor, digits) {
  out <- rep("NA", length(pv))
  bound <- at_floor(pv, p_floor)
  free <- !is.na(pv) & !bound
  if (any(free)) out[free] <- format.pval(pv[free], digits = digits)
  if (any(bound)) {
    out[bound] <- paste("<", vapply(round_up(p_floor[bound]), format, "",
                                    digits = 2L))
  }
  out
}

at_floor <- function(pv, p_floor) {
  !is.na(pv) & !is.na(p_floor) & pv <= p_floor
}

# x rounded up to `digits` significant digits, for bounds: a tiny relative
# slack keeps 0.002 from becoming 0.0021 by the rounding of 2 / 1000.
round_up <- function(x, digits = 2L) {
  step <- 10^(floor(log10(x)) - digits + 1L)
  ceiling(x / step * (1 - 1e-10)) * step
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
