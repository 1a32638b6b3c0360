# Bootstrap intervals of the general dominance weights (LMG shares) from
# kovrin against relaimpo's bootstrap of the same statistic on the same data.
# The two draw different resamples, so their limits differ by Monte Carlo
# error only: the script prints the limits, their difference and that
# difference in units of the Monte Carlo standard error of a percentile
# limit.
#
#   Rscript validation/against-relaimpo.R [R]
suppressPackageStartupMessages({
  library(kovrin)
  library(relaimpo)
})
args <- commandArgs(trailingOnly = TRUE)
R <- if (length(args)) as.integer(args[1]) else 5000L
fit <- lm(rating ~ ., data = attitude)

t_kovrin <- system.time({
  b <- stdreg_boot(fit, R = R, seed = 2026, importance = TRUE, progress = FALSE)
  ci_k <- confint(b, "dominance", type = "perc")
})[["elapsed"]]
set.seed(2026)
t_relaimpo <- system.time({
  rb <- boot.relimp(fit, b = R, type = "lmg", rela = FALSE)
  ev <- booteval.relimp(rb, bty = "perc", level = 0.95)
})[["elapsed"]]
ci_r <- cbind(ev@lmg.lower[1, ], ev@lmg.upper[1, ])

# Monte Carlo standard error of a percentile limit: sqrt(p (1 - p) / R)
# over the density of the replicates at the limit (a kernel estimate); the
# difference of two independent estimates has sqrt(2) times that.
kept <- b$t[!is.nan(b$t[, 1]), grep("^dominance:", colnames(b$t))]
mcse <- vapply(seq_len(ncol(kept)), function(j) {
  x <- kept[, j]
  f <- stats::approxfun(stats::density(x))
  p <- c(0.025, 0.975)
  sqrt(p * (1 - p) / length(x)) / f(ci_k[j, ])
}, numeric(2))
z <- (ci_k - ci_r) / (sqrt(2) * t(mcse))

tab <- data.frame(term = sub("^dominance:", "", rownames(ci_k)),
                  estimate = unname(coef(b)[rownames(ci_k)]),
                  relaimpo = unname(calc.relimp(fit, type = "lmg", rela = FALSE)@lmg),
                  kovrin_lower = ci_k[, 1], relaimpo_lower = ci_r[, 1],
                  kovrin_upper = ci_k[, 2], relaimpo_upper = ci_r[, 2],
                  z_lower = z[, 1], z_upper = z[, 2], row.names = NULL)
cat(sprintf("Percentile intervals of the dominance weights, R = %d\n", R))
print(tab, digits = 3, row.names = FALSE)
cat(sprintf(paste0("\nlargest |difference| of a limit in Monte Carlo ",
                   "standard errors: %.2f\n"), max(abs(z))))
cat(sprintf("elapsed: kovrin %.2f s, relaimpo %.2f s (%.0fx)\n", t_kovrin,
            t_relaimpo, t_relaimpo / t_kovrin))
