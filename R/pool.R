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

# The lowest value the adjusted R-squared of a regression on p predictor
# columns and n rows can take, where R-squared is 0:
# 1 - (n - 1) / (n - p - 1) = -p / (n - p - 1).
adjrsq_floor <- function(p, n) -p / (n - p - 1)

# How each scale of pooling is shown to users (the `pooling.scale` column
# of tidy()): the map from the statistic, as a formula.
pool_scale_labels <- c(identity = "x", fisher_z = "atanh(x)",
                       fisher_z_sqrt = "atanh(sqrt(x))",
                       log_residual = "-log(1 - x)")

# The pooled table of a set of imputations: Rubin's rules on the scale of
# each parameter (`scale`, the names of pool_scales), the point estimate and
# limits mapped back, and the p-value of the pooled t for the parameters
# that have one (never below `p_floor`, what the replicates of all
# imputations resolve together). `V` is NULL for point estimates only;
# `raw` the within variances on the statistics' own scale.
#
# * The standard error is Rubin's total variance formed on the statistic's
#   own scale, sqrt(mean(raw) + (1 + 1/m) var(Q)): it agrees with the
#   spread of every imputation's replicates. The delta method at the
#   estimate would not: the slope of tanh(z)^2 vanishes at z = 0, so a
#   squared correlation near 0 would get a standard error far below any
#   imputation's own.
# * The adjusted R-squared is that of the pooled R-squared,
#   1 - (1 - rsq) (n - 1) / (n - p - 1), with its limits mapped alike (the
#   column `from_rsq` holds (n - 1) / (n - p - 1)): the relation that holds
#   in every data set holds for the pooled values, and the limits stay in
#   [adjrsq_floor(p, n), 1]. (mice::pool.r.squared(adjusted = TRUE) pools
#   the signed root of each adjusted R-squared and squares the pooled
#   value back, so that a negative adjusted R-squared returns positive.)
# * Dominance weights split the pooled R-squared by the mean shares of
#   R-squared over the imputations, so that they add up to it as in each
#   data set; their limits are Rubin's t on their own scale, centred on
#   that estimate (column `centre`).
pooled_table <- function(Q, V, params, dfcom,
                         scale = unname(stat_field("pool", params$statistic)),
                         raw = V, p_floor = 0, shape = list()) {
  m <- nrow(Q)
  Z <- Q
  for (j in seq_along(scale)) Z[, j] <- pool_scales[[scale[j]]]$to(Q[, j])
  if (is.null(V)) {
    rubin <- data.frame(qbar = colMeans(Z), ubar = NA_real_,
                        b = apply(Z, 2L, stats::var), row.names = colnames(Q))
    rubin$t <- rubin$riv <- rubin$lambda <- rubin$df <- rubin$fmi <- NA_real_
    rubin <- rubin[c("qbar", "ubar", "b", "t", "riv", "lambda", "df", "fmi")]
  } else {
    rubin <- rubin_pool(Z, V, dfcom)
  }
  back <- function(z) {
    vapply(seq_along(z), function(j) pool_scales[[scale[j]]]$from(z[j]), 0)
  }
  estimate <- back(rubin$qbar)
  centre <- rubin$qbar
  from_rsq <- rep(NA_real_, length(scale))
  rsq <- match("rsq", colnames(Q))
  adj <- which(params$statistic == "adjrsq")
  if (length(adj) && !is.na(rsq) && !is.null(shape$n)) {
    f <- 1 - adjrsq_floor(shape$p, shape$n)
    rubin[adj, ] <- rubin[rsq, ]
    scale[adj] <- scale[rsq]
    centre[adj] <- centre[rsq]
    from_rsq[adj] <- f
    estimate[adj] <- 1 - (1 - estimate[rsq]) * f
  }
  dom <- which(params$statistic == "dominance")
  if (length(dom) && !is.na(rsq)) {
    shares <- Q[, dom, drop = FALSE] / Q[, rsq]
    estimate[dom] <- estimate[rsq] * colMeans(shares)
    for (j in dom) centre[j] <- pool_scales[[scale[j]]]$to(estimate[j])
  }
  se <- if (is.null(raw)) {
    rep(NA_real_, ncol(Q))
  } else {
    sqrt(colMeans(raw) + (1 + 1 / m) * apply(Q, 2L, stats::var))
  }
  if (length(adj) && !is.na(rsq) && !is.null(shape$n)) se[adj] <- se[rsq] * f
  tval <- rubin$qbar / sqrt(rubin$t)
  p_value <- ifelse(params$testable, 2 * stats::pt(-abs(tval), rubin$df),
                    NA_real_)
  floor <- ifelse(is.na(p_value), NA_real_, p_floor)
  data.frame(statistic = params$statistic, term = params$term, m = m,
             estimate = estimate, std.error = se,
             rubin[c("ubar", "b", "t")], dfcom = dfcom,
             rubin[c("df", "riv", "lambda", "fmi")],
             p.value = pmax(p_value, floor), p.floor = floor,
             scale = scale, qbar = rubin$qbar, centre = centre,
             from_rsq = from_rsq, row.names = rownames(params),
             stringsAsFactors = FALSE)
}

# The Rubin interval of the rows `p` of a pooled table: the t interval on
# the scale of pooling, mapped back, and kept inside `range` (a two-column
# matrix, a row per parameter) when given.
pooled_limits <- function(pooled, p, level, range = NULL) {
  tab <- pooled[p, , drop = FALSE]
  centre <- if ("centre" %in% names(tab)) tab[["centre"]] else tab[["qbar"]]
  half <- stats::qt(1 - (1 - level) / 2, tab$df) * sqrt(tab$t)
  ends <- cbind(centre - half, centre + half)
  out <- vapply(seq_len(nrow(tab)), function(j) {
    pool_scales[[tab$scale[j]]]$from(ends[j, ])
  }, numeric(2))
  out <- t(matrix(out, nrow = 2L))
  if ("from_rsq" %in% names(tab)) {
    f <- tab[["from_rsq"]]
    adj <- !is.na(f)
    out[adj, ] <- 1 - (1 - out[adj, , drop = FALSE]) * f[adj]
  }
  if (!is.null(range)) {
    out[, 1L] <- pmin(pmax(out[, 1L], range[, 1L]), range[, 2L])
    out[, 2L] <- pmin(pmax(out[, 2L], range[, 1L]), range[, 2L])
  }
  dimnames(out) <- list(p, limit_labels(level_probs(level)))
  out
}
