# BCa limits at acceleration a, by the formula of ?confint: type-7
# quantiles at pnorm(z0 + (z0 + z) / (1 - a (z0 + z))), ties with the
# estimate counted half below it.
bca_by_hand <- function(t, t0, a, level = 0.95) {
  z0 <- qnorm(mean(t < t0) + mean(t == t0) / 2)
  z <- qnorm(c((1 - level) / 2, (1 + level) / 2))
  unname(quantile(t, pnorm(z0 + (z0 + z) / (1 - a * (z0 + z))), type = 7))
}

# The acceleration of a stratified sample from the jackknife influence
# values L of its units (rows or clusters), as boot's empinf(type = "jack",
# strata = ) gives them: centred within their strata, a sixth of the
# skewness of sum_s n_s^-1 sum_j f*_sj L_sj, whose variance is boot's
# var.linear(L, strata) (Davison and Hinkley 1997, section 3.2.1).
stratified_acceleration <- function(L, strata) {
  L <- L - ave(L, strata)
  ns <- as.vector(table(strata)[as.character(strata)])
  sum(L^3 / ns^3) / (6 * boot::var.linear(L, strata)^1.5)
}
