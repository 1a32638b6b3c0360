# Both quantile rules interpolate between order statistics: type 7 at rank
# 1 + (R - 1) p, boot at rank (R + 1) p (on the normal scale). The two ranks
# differ by less than one, so the two limits lie between the order statistics
# bracketing both ranks; their spacing bounds the difference.
order_stat_spacing <- function(t, p) {
  x <- sort(t)
  R <- length(x)
  h <- 1 + (R - 1) * p
  k <- floor((R + 1) * p)
  lo <- pmax(1, pmin(floor(h), k))
  hi <- pmin(R, pmax(ceiling(h), k + 1))
  x[hi] - x[lo]
}
