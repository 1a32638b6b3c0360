# kovrin's Rubin's rules against mice's own pooling of lm() fits.
#
#   Rscript validation/imputed-reference.R    writes
#                                              validation/results/imputed-reference.txt
#
# (a) kovrin pools standardized statistics, whose within variances come from
#     the bootstrap, so the pooling step is checked apart from them:
#     kovrin:::rubin_pool() fed with lm()'s coefficients and squared standard
#     errors of every imputation, and the complete-data degrees of freedom of
#     lm() (n - p - 1), must give summary(mice::pool(with(imp, lm(...))))'s
#     estimates, standard errors (sqrt of the total variance), Barnard-Rubin
#     degrees of freedom and fmi, and the t interval on them mice's
#     conf.low / conf.high, to a relative 1e-10.
# (b) The pooled R-squared: kovrin pools rsq on Fisher's z of its square
#     root, atanh(sqrt(R^2)), averages there and maps the mean back, which
#     is what mice::pool.r.squared() does for its estimate (the equality to
#     1e-12 is a test in tests/testthat/test-imputed.R). The two differ in
#     the interval: mice takes the within variance of z as 1 / (n - 3), the
#     normal-theory variance of a correlation's z, and a normal quantile with
#     its own df; kovrin takes the variance of each imputation's bootstrap
#     replicates on that scale and a Barnard-Rubin t. The table shows both,
#     beside the mean of the m R-squared values (no transformation).
#
# Exit status 1 when (a) disagrees.

suppressPackageStartupMessages({
  library(kovrin)
  library(mice)
})
out_file <- file.path("validation", "results", "imputed-reference.txt")
tol <- 1e-10
lines <- character()
say <- function(...) lines <<- c(lines, sprintf(...))

# The cases: mice's small nhanes data with numeric and factor predictors,
# and a simulated n = 300 data set with 30% of the rows incomplete.
simulated <- local({
  set.seed(20270104)
  n <- 300L
  x1 <- stats::rnorm(n)
  x2 <- 0.4 * x1 + stats::rnorm(n)
  z <- stats::rnorm(n)
  y <- 0.5 * x1 + 0.3 * x2 + 0.4 * z + stats::rnorm(n)
  d <- data.frame(y, x1, x2, z)
  d$y[stats::runif(n) < stats::plogis(-2 + z)] <- NA
  d$x1[stats::runif(n) < stats::plogis(-2 - z)] <- NA
  d
})
cases <- list(
  list(name = "nhanes, bmi ~ age + chl (pmm)", data = mice::nhanes,
       formula = bmi ~ age + chl, method = "pmm"),
  list(name = "nhanes2, chl ~ age + bmi + hyp (factors; pmm, logreg)",
       data = mice::nhanes2, formula = chl ~ age + bmi + hyp,
       method = NULL),
  list(name = "simulated n = 300, y ~ x1 + x2 (norm)", data = simulated,
       formula = y ~ x1 + x2, method = "norm"))

worst <- 0
for (case in cases) {
  args <- list(case$data, m = 20L, maxit = 10L, seed = 1L,
               printFlag = FALSE)
  if (!is.null(case$method)) args$method <- case$method
  imp <- suppressWarnings(do.call(mice::mice, args))
  fits <- lapply(seq_len(imp$m), function(i) {
    stats::lm(case$formula, data = mice::complete(imp, i))
  })
  Q <- do.call(rbind, lapply(fits, stats::coef))
  U <- do.call(rbind, lapply(fits, function(f) diag(stats::vcov(f))))
  dfcom <- fits[[1L]]$df.residual
  got <- kovrin:::rubin_pool(Q, U, dfcom)
  half <- stats::qt(0.975, got$df) * sqrt(got$t)
  ours <- cbind(estimate = got$qbar, std.error = sqrt(got$t), df = got$df,
                fmi = got$fmi, conf.low = got$qbar - half,
                conf.high = got$qbar + half)
  # with() evaluates the call in each completed data set, so the formula
  # goes in as a call, to be made a formula there.
  mira <- eval(substitute(with(imp, stats::lm(f)),
                          list(f = as.call(as.list(case$formula)))))
  pooled <- mice::pool(mira)
  ref <- summary(pooled, conf.int = TRUE)
  ref <- as.matrix(ref[, c("estimate", "std.error", "df", "conf.low",
                           "conf.high")])
  ref <- cbind(ref[, 1:3], fmi = pooled$pooled$fmi, ref[, 4:5])
  rel <- abs(ours - ref) / pmax(abs(ref), 1e-300)
  worst <- max(worst, rel)
  say("(a) %s: m = %d, dfcom = %d", case$name, imp$m, dfcom)
  say("    largest relative difference from summary(mice::pool()), by column:")
  lines <- c(lines, paste0("    ", utils::capture.output(
    print(signif(apply(rel, 2L, max), 3)))))
  # (b) R-squared of the same imputations.
  r2 <- vapply(fits, function(f) summary(f)$r.squared, 0)
  pr <- mice::pool.r.squared(mira)
  b <- suppressWarnings(stdreg_boot(case$formula, data = imp, R = 999L,
                                    seed = 1L, progress = FALSE))
  ci <- stats::confint(b, "rsq")
  say("(b) rsq: kovrin %.6f [%.4f, %.4f] (bootstrap W, fmi %.3f);",
      coef(b)[["rsq"]], ci[1L], ci[2L], b$pooled["rsq", "fmi"])
  say("    pool.r.squared %.6f [%.4f, %.4f] (W = 1 / (n - 3), fmi %.3f);",
      pr[1L, "est"], pr[1L, "lo 95"], pr[1L, "hi 95"], pr[1L, "fmi"])
  say("    plain mean of the m R-squared values %.6f", mean(r2))
  say("")
}
say("(a) largest relative difference over all cases and columns: %.2g (tolerance %g)",
    worst, tol)
writeLines(lines)
writeLines(lines, out_file)
cat("wrote", out_file, "\n")
if (!(worst <= tol)) quit(status = 1L)
