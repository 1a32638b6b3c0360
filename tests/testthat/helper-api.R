# The statistics of lm() on standardized data, computed independently of
# kovrin: slopes from the fit, semipartial correlations from residualised
# predictors, squared partial correlations from two residual series, the
# adjusted R-squared of summary.lm() with the rows of X as the sample size.
lm_reference <- function(X, wholes = list()) {
  d <- as.data.frame(scale(X))
  names(d) <- c("y", paste0("v", seq_len(ncol(X) - 1L)))
  preds <- names(d)[-1L]
  fit <- stats::lm(stats::reformulate(preds, "y"), data = d)
  sp <- pc <- numeric(length(preds))
  for (j in seq_along(preds)) {
    others <- preds[-j]
    rhs <- if (length(others)) others else "1"
    rx <- stats::resid(stats::lm(stats::reformulate(rhs, preds[j]), data = d))
    ry <- stats::resid(stats::lm(stats::reformulate(rhs, "y"), data = d))
    sp[j] <- stats::cor(d$y, rx)
    pc[j] <- stats::cor(ry, rx)^2
  }
  # The terms of several columns (whole_columns()), each dropped as a
  # whole.
  r2 <- summary(fit)$r.squared
  without <- vapply(wholes, function(cols) {
    rest <- preds[-cols]
    summary(stats::lm(stats::reformulate(if (length(rest)) rest else "1",
                                         "y"), data = d))$r.squared
  }, 0)
  c(unname(stats::coef(fit)[-1L]), r2, summary(fit)$adj.r.squared, sp,
    unname(r2 - without), pc, unname((r2 - without) / (1 - without)))
}

# The model-matrix columns (intercept left out) of each term of `fit` that
# has several and that no other term contains, named by term label.
whole_columns <- function(fit) {
  assign <- attr(stats::model.matrix(fit), "assign")[-1L]
  f <- attr(stats::terms(fit), "factors") != 0
  inside <- vapply(seq_len(ncol(f)), function(j) {
    any(vapply(seq_len(ncol(f))[-j], function(i) all(f[f[, j], i]), NA))
  }, NA)
  keep <- which(tabulate(assign, ncol(f)) > 1L & !inside)
  stats::setNames(lapply(keep, function(j) which(assign == j)),
                  colnames(f)[keep])
}

small_data <- function(n = 40, seed = 11) {
  set.seed(seed)
  x1 <- stats::rnorm(n)
  x2 <- 0.5 * x1 + stats::rnorm(n)
  x3 <- stats::rexp(n)
  data.frame(y = x1 - 0.5 * x2 + 0.3 * x3 + stats::rnorm(n), x1 = x1, x2 = x2,
             x3 = x3)
}

boot_fit <- function() {
  stdreg_boot(small_data(), R = 300, seed = 2, progress = FALSE)
}

# Runs expr and returns its value with the messages of all its warnings.
collect_warnings <- function(expr) {
  msgs <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    msgs <<- c(msgs, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = msgs)
}

# Runs expr with the warning that a limit rests on an extreme order
# statistic muffled: from the few resamples of a test, the expanded and
# bias-corrected limits of a default reach beyond them, which the test at
# hand is not about.
without_extremes <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("extreme order statistic", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}
