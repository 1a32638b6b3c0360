# Rubin's rules for the statistics of multiply imputed data, and the scales
# on which each statistic is pooled.

# The scales of pooling (each statistic's is named by the `pool` field of
# the table of statistics, statistics.R): a map `to` the scale from the
# statistic, its inverse `from`, and the derivative of the inverse `slope`
# (for the standard error on the statistic's own scale, by the delta
# method).
# * Slopes are unbounded and near normal: pooled as they are.
# * Semipartial correlations lie in [-1, 1]: Fisher's z, the scale on which
#   a correlation's sampling distribution is nearest normal and on which
#   every limit maps back inside [-1, 1]; z = 0 exactly when the
#   correlation is 0, so the test of 0 is the same on either scale.
# * R-squared, squared partial correlations, dominance weights and R-squared
#   gains lie in [0, 1]: Fisher's z of their square root, as
#   mice::pool.r.squared() pools R-squared. A lower limit below z = 0 maps
#   to 0 (squaring it would fold it back above 0).
# * The adjusted R-squared can be negative, where a square root is not
#   defined; it is bounded above by 1 only, and -log(1 - adjrsq), the log
#   of the ratio of the response variance to the residual variance, maps
#   (-Inf, 1) onto the whole line.
pool_scales <- list(
  identity = list(to = function(x) x, from = function(z) z,
                  slope = function(z) rep(1, length(z))),
  fisher_z = list(to = function(x) atanh(x), from = function(z) tanh(z),
                  slope = function(z) 1 - tanh(z)^2),
  fisher_z_sqrt = list(to = function(x) atanh(sqrt(pmax(x, 0))),
                       from = function(z) tanh(pmax(z, 0))^2,
                       slope = function(z) {
                         2 * tanh(pmax(z, 0)) * (1 - tanh(z)^2)
                       }),
  log_residual = list(to = function(x) -log1p(-x),
                      from = function(z) -expm1(-z),
                      slope = function(z) exp(-z))
)

# A matrix of values of parameters (one column each, of the statistics in
# `statistic`) on the scale each is pooled on.
to_pool_scale <- function(x, statistic) {
  for (j in seq_along(statistic)) {
    x[, j] <- pool_scales[[stat_field("pool", statistic[j])]]$to(x[, j])
  }
  x
}

# Rubin's rules, column by column, for estimates Q and their variances U
# (m x P matrices: one row per imputation) and the degrees of freedom of
# the complete-data analysis `dfcom`. With qbar the mean of the estimates,
# ubar the mean of the variances (the within variance W) and b the
# variance of the estimates (the between variance B):
#   total variance  t = ubar + (1 + 1/m) b
#   riv             r = (1 + 1/m) b / ubar   (relative increase in variance)
#   lambda            = (1 + 1/m) b / t      (the share of t due to b)
# and the degrees of freedom of Barnard and Rubin (1999), from
#   nu_old = (m - 1) / lambda^2
#   nu_obs = (dfcom + 1) / (dfcom + 3) * dfcom * (1 - lambda)
#   df     = nu_old * nu_obs / (nu_old + nu_obs),
# computed as (m - 1) a / ((dfcom + 3) (m - 1) + lambda^2 a) with
# a = (1 - lambda) (dfcom + 1) dfcom, the same value, which stays finite
# (nu_obs) when the imputations agree (b = 0, nu_old infinite).
# The fraction of missing information is fmi = (r + 2 / (df + 3)) / (r + 1).
#
# A within variance of exactly 0 (a statistic that no resample moves) has
# no sampling variance left to estimate: its complete-data df are in effect
# infinite, and Barnard-Rubin with dfcom -> Inf is Rubin's (m - 1) /
# lambda^2. So with W = 0 < B: lambda = 1, df = m - 1 and fmi = 1, all the
# variance being the imputations'. (The formula above would give df 0,
# nu_obs vanishing as lambda -> 1 for a finite dfcom, and fmi Inf / Inf.)
# With W = B = 0 nothing varies: T = 0, the limits are the estimate, and
# df = Inf, as no variance is estimated at all; riv, lambda and fmi are 0,
# the values they take at B = 0 with df = Inf, since no imputation gives
# another value and so no information is seen to be missing.
rubin_pool <- function(Q, U, dfcom) {
  m <- nrow(Q)
  qbar <- colMeans(Q)
  ubar <- colMeans(U)
  b <- apply(Q, 2L, stats::var)
  t <- ubar + (1 + 1 / m) * b
  r <- (1 + 1 / m) * b / ubar
  lambda <- (1 + 1 / m) * b / t
  a <- (1 - lambda) * (dfcom + 1) * dfcom
  df <- (m - 1) * a / ((dfcom + 3) * (m - 1) + lambda^2 * a)
  fmi <- (r + 2 / (df + 3)) / (r + 1)
  exact <- !is.na(ubar) & ubar == 0
  spread <- exact & b > 0
  df[spread] <- m - 1
  fmi[spread] <- 1
  still <- exact & b == 0
  r[still] <- lambda[still] <- fmi[still] <- 0
  df[still] <- Inf
  data.frame(qbar = qbar, ubar = ubar, b = b, t = t, riv = r,
             lambda = lambda, df = df, fmi = fmi, row.names = colnames(Q))
}

# The pooled table of a set of imputations: Rubin's rules on the scale of
# each statistic (`scale`), the point estimate and limits mapped back, the
# standard error on the statistic's scale (delta method) and the p-value of
# the pooled t for the statistics that have one. `V` is NULL for point
# estimates only.
pooled_table <- function(Q, V, params, dfcom) {
  statistic <- params$statistic
  Z <- to_pool_scale(Q, statistic)
  if (is.null(V)) {
    m <- nrow(Z)
    rubin <- data.frame(qbar = colMeans(Z), ubar = NA_real_,
                        b = apply(Z, 2L, stats::var), row.names = colnames(Q))
    rubin$t <- rubin$riv <- rubin$lambda <- rubin$df <- rubin$fmi <- NA_real_
  } else {
    rubin <- rubin_pool(Z, V, dfcom)
  }
  scale <- unname(stat_field("pool", statistic))
  back <- function(z, fun) {
    vapply(seq_along(z), function(j) pool_scales[[scale[j]]][[fun]](z[j]), 0)
  }
  se <- sqrt(rubin$t) * back(rubin$qbar, "slope")
  tval <- rubin$qbar / sqrt(rubin$t)
  p_value <- ifelse(params$testable, 2 * stats::pt(-abs(tval), rubin$df),
                    NA_real_)
  data.frame(statistic = statistic, term = params$term,
             estimate = back(rubin$qbar, "from"), std.error = se,
             df = rubin$df, fmi = rubin$fmi, p.value = p_value,
             scale = scale, rubin, row.names = rownames(params),
             stringsAsFactors = FALSE)
}

# The Rubin interval of the rows `p` of a pooled table: the t interval on
# the scale of pooling, mapped back.
pooled_limits <- function(pooled, p, level) {
  tab <- pooled[p, , drop = FALSE]
  half <- stats::qt(1 - (1 - level) / 2, tab$df) * sqrt(tab$t)
  ends <- cbind(tab$qbar - half, tab$qbar + half)
  out <- vapply(seq_len(nrow(tab)), function(j) {
    pool_scales[[tab$scale[j]]]$from(ends[j, ])
  }, numeric(2))
  out <- t(matrix(out, nrow = 2L))
  dimnames(out) <- list(p, limit_labels(level_probs(level)))
  out
}
