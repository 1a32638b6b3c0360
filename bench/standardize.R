# The cost of standardize = "variables" against the default: the same
# bootstrap and jackknife, the variables z-scored again in every resample
# before the terms are formed, against the columns standardized as they
# are. The target is at most 1.3 times the default's time.
#
# Workloads: a moderation model (x1 * x2 + x3) and a model with a power and
# a factor-by-numeric interaction, at n = 200 and n = 2000; the jackknife
# at n = 2000 and 20000 (at n = 200 it takes a few milliseconds, most of
# them the set-up of the call).
#
# Run with: Rscript bench/standardize.R [--quick] (kovrin installed).

local({
  args <- commandArgs(FALSE)
  file <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  here <- if (length(file)) dirname(normalizePath(file[1L])) else "bench"
  source(file.path(here, "common.R"))
})
quick <- quick_option()
suppressPackageStartupMessages(library(kovrin))

seconds <- function(expr, times = if (quick) 3L else 7L) {
  expr <- substitute(expr)
  env <- parent.frame()
  median(vapply(seq_len(times), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, 0))
}

make_data <- function(n) {
  set.seed(1)
  d <- data.frame(x1 = rnorm(n, 10, 2), x2 = rnorm(n, 50, 10),
                  x3 = rnorm(n), g = factor(sample(letters[1:3], n, TRUE)))
  d$y <- 0.3 * d$x1 + 0.05 * d$x2 + 0.02 * d$x1 * d$x2 + 0.1 * d$x3^2 +
    as.numeric(d$g) + rnorm(n)
  d
}

models <- list(moderation = y ~ x1 * x2 + x3,
               "power, factor" = y ~ x1 * g + x3 + I(x3^2))
R <- if (quick) 2000L else 5000L
rows <- list()
for (n in c(200L, 2000L, 20000L)) {
  d <- make_data(n)
  for (m in names(models)) {
    fit <- lm(models[[m]], d)
    methods <- c(if (n <= 2000L) "bootstrap", if (n >= 2000L) "jackknife")
    for (how in methods) {
      run <- function(standardize) {
        if (how == "bootstrap") {
          stdreg_boot(fit, R = R, seed = 1, progress = FALSE,
                      standardize = standardize)
        } else {
          stdreg_jack(fit, standardize = standardize)
        }
      }
      run("columns")
      run("variables")
      a <- seconds(run("columns"))
      b <- seconds(run("variables"))
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, model = m, method = how, columns = a, variables = b,
        ratio = b / a)
    }
  }
}
out <- do.call(rbind, rows)
cat(sprintf("standardize = \"variables\" against the default (R = %d, ",
            R), "median elapsed seconds):\n\n", sep = "")
print(format(out, digits = 3), row.names = FALSE)
worst <- max(out$ratio[out$method == "bootstrap"])
cat(sprintf("\nLargest bootstrap ratio: %.2f (target at most 1.3): %s\n",
            worst, if (worst <= 1.3) "met" else "missed"))
