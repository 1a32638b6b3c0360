# The smallest alpha at which an interval excludes 0, by bisection on the
# level: `limits_at(level)` gives the two limits, and the lower one rises
# and the upper one falls with alpha. For references of p-values that
# invert an interval.
smallest_excluding_alpha <- function(limits_at) {
  excludes <- function(a) {
    lim <- limits_at(1 - a)
    lim[1L] > 0 || lim[2L] < 0
  }
  if (excludes(1e-12)) return(0)
  if (!excludes(1 - 1e-12)) return(1)
  lo <- 0
  hi <- 1
  for (i in 1:60) {
    mid <- (lo + hi) / 2
    if (excludes(mid)) hi <- mid else lo <- mid
  }
  hi
}

# Runs expr with the warnings whose messages match `pattern` muffled.
muffling <- function(expr, pattern) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl(pattern, conditionMessage(w))) invokeRestart("muffleWarning")
  })
}
