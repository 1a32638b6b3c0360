# Timings of the bootstrap of a weighted fit, stdreg_boot(lm(weights = ))
# + confint(type = "pc"), and of its fractional bootstrap (fractional =
# TRUE), against the peers refitting lm(weights = ) in every resample:
# boot::boot() drawing rows, each carrying its weight, and fwb::fwb()
# drawing exponential weights (skipped without fwb).
#
#   Rscript bench/weights.R [--quick]
#
# Times are CPU seconds of this process (user + system), medians over the
# runs, interleaved so that a change of the machine's load falls on every
# method alike. The standard errors of the methods are printed side by
# side: they agree to Monte Carlo error only, and the script exits with
# status 1 when a slope's differ by more than 15%.

here <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(if (length(here)) dirname(here[1L]) else "bench", "common.R"))
quick <- quick_option()
suppressPackageStartupMessages({
  library(kovrin)
  library(boot)
})
has_fwb <- requireNamespace("fwb", quietly = TRUE)

workloads <- list(
  S = list(n = 200L, k = 4L, R = 2000L),
  M = list(n = 1000L, k = 8L, R = 5000L)
)
runs <- if (quick) 1L else 3L
target <- 10

# k - 1 predictors equicorrelated at 0.3, a response with R-squared near
# 0.5 and heteroscedastic errors, and precision weights from 0.2 to 5.
make_data <- function(n, k, seed) {
  set.seed(seed)
  p <- k - 1L
  z <- matrix(rnorm(n * p), n) * sqrt(0.7) + rnorm(n) * sqrt(0.3)
  colnames(z) <- paste0("x", seq_len(p))
  y <- drop(z %*% rep(sqrt(0.5 / p), p)) + rnorm(n) * sqrt(0.5)
  data.frame(y = y, z, w = exp(runif(n, log(0.2), log(5))))
}

# The statistics of lm(y ~ ., weights = w): standardized slopes from the
# weighted standard deviations, R-squared, and the semipartial and squared
# partial correlations from the tolerances in (X'WX)^-1.
# The weights `w` are the argument, not the data's column: the formula is
# made here, so lm() finds them in this frame.
wlm_stat <- function(d, w) {
  X <- as.matrix(d[, setdiff(names(d), c("y", "w"))])
  y <- d$y
  fit <- stats::lm(y ~ X, weights = w)
  sm <- summary(fit)
  wss <- function(v) sum(w * (v - sum(w * v) / sum(w))^2)
  ssx <- apply(X, 2L, wss)
  betastar <- stats::coef(fit)[-1] * sqrt(ssx / wss(y))
  rsq <- sm$r.squared
  tol <- 1 / (ssx * diag(sm$cov.unscaled)[-1])
  spcor <- betastar * sqrt(tol)
  unname(c(betastar, rsq, spcor, spcor^2 / (1 - rsq + spcor^2)))
}

cpu <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t1 <- proc.time() - t0
  unname(t1[["user.self"]] + t1[["sys.self"]])
}

ok <- TRUE
for (nm in names(workloads)) {
  wl <- workloads[[nm]]
  d <- make_data(wl$n, wl$k, seed = 1)
  fit <- lm(y ~ . - w, data = d, weights = w)
  times <- list(kovrin = numeric(), fractional = numeric(), boot = numeric(),
                fwb = numeric())
  for (r in seq_len(runs)) {
    times$kovrin[r] <- cpu({
      b <- stdreg_boot(fit, R = wl$R, seed = r, progress = FALSE)
      confint(b, type = "pc")
    })
    times$fractional[r] <- cpu({
      f <- stdreg_boot(fit, R = wl$R, seed = r, fractional = TRUE,
                       progress = FALSE)
      confint(f, type = "pc")
    })
    times$boot[r] <- cpu({
      set.seed(r)
      bb <- boot(d, function(x, i) wlm_stat(x[i, ], x$w[i]), R = wl$R)
      boot.ci(bb, type = "perc", index = 1L)
    })
    if (has_fwb) {
      times$fwb[r] <- cpu({
        set.seed(r)
        ff <- fwb::fwb(d, function(x, e) wlm_stat(x, x$w * e), R = wl$R,
                       wtype = "exp", verbose = FALSE)
      })
    }
  }
  med <- vapply(times, function(t) if (length(t)) stats::median(t) else NA,
                numeric(1))
  p <- wl$k - 1L
  se <- rbind(kovrin = b$se[seq_len(p)], boot = apply(bb$t[, seq_len(p)], 2L,
                                                      sd),
              fractional = f$se[seq_len(p)],
              fwb = if (has_fwb) apply(ff$t[, seq_len(p)], 2L, sd))
  cat(sprintf("\n%s: n = %d, k = %d, R = %d, median CPU s over %d run%s\n",
              nm, wl$n, wl$k, wl$R, runs, if (runs == 1L) "" else "s"))
  print(round(med, 3))
  cat(sprintf("kovrin %.1f times boot(), fractional %.1f times fwb()\n",
              med[["boot"]] / med[["kovrin"]],
              med[["fwb"]] / med[["fractional"]]))
  print(round(se, 4))
  if (nm == "M" && med[["boot"]] / med[["kovrin"]] < target) {
    cat(sprintf("MISSED: %g times boot() refitting lm(weights = ) at M\n",
                target))
  }
  apart <- max(abs(se["kovrin", ] / se["boot", ] - 1),
               if (has_fwb) abs(se["fractional", ] / se["fwb", ] - 1))
  if (apart > 0.15) {
    cat(sprintf("DIFFER: slopes' standard errors %.0f%% apart\n",
                100 * apart))
    ok <- FALSE
  }
}
if (!ok) quit(status = 1L)
