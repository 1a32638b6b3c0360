# The statistics of lm() fitted to the raw data, without the centring and
# scaling of lm_reference(), which would cost the digits that a gross
# outlier leaves to the other rows. The adjusted R-squared takes the rows of
# X as the sample size.
raw_reference <- function(X) {
  d <- as.data.frame(X)
  names(d) <- c("y", paste0("v", seq_len(ncol(X) - 1L)))
  preds <- names(d)[-1L]
  fit <- stats::lm(stats::reformulate(preds, "y"), data = d)
  s <- vapply(d, stats::sd, 0)
  sp <- pc <- numeric(length(preds))
  for (j in seq_along(preds)) {
    rhs <- if (length(preds) > 1L) preds[-j] else "1"
    rx <- stats::resid(stats::lm(stats::reformulate(rhs, preds[j]), data = d))
    ry <- stats::resid(stats::lm(stats::reformulate(rhs, "y"), data = d))
    sp[j] <- stats::cor(d$y, rx)
    pc[j] <- stats::cor(ry, rx)^2
  }
  c(unname(stats::coef(fit)[-1L] * s[-1L] / s[[1L]]),
    summary(fit)$r.squared, summary(fit)$adj.r.squared, sp, pc)
}
