# The default type of each statistic: what confint(), summary(), tidy()
# and plot() give without `type`, against the same calls naming the type.

defaults_fit <- lm(mpg ~ wt + hp + qsec, data = mtcars)

quiet <- function(expr) suppressWarnings(expr)

test_that("without a type each parameter gets its statistic's default, limits and p-value alike", {
  plain <- quiet(stdreg_boot(defaults_fit, R = 300, seed = 3,
                             progress = FALSE))
  boot_with <- function(...) {
    quiet(stdreg_boot(defaults_fit, R = 300, seed = 3, progress = FALSE, ...))
  }
  others <- c(betastar = "expanded", adjrsq = "expanded", spcor = "expanded",
              pcorsq = "expanded")
  cases <- list(
    rows = list(x = plain, want = c(others, rsq = "bc_expanded")),
    strata = list(x = boot_with(strata = ~ am),
                  want = c(others, rsq = "bc_expanded")),
    clusters = list(x = boot_with(cluster = rep(1:16, each = 2)),
                    want = c(others, rsq = "expanded")),
    # The fast double bootstrap chooses nothing; a full one does for R².
    fast = list(x = boot_with(calibrate = "fast"),
                want = c(others, rsq = "bc_expanded")),
    # A full one makes the calibrated interval the default of slopes and
    # R² when rows are resampled, not with clusters.
    calibrated = list(x = boot_with(calibrate = 19),
                      want = c(others[-1L], betastar = "calibrated",
                               rsq = "calibrated")),
    calibrated_clusters = list(
      x = boot_with(calibrate = 19, cluster = rep(1:16, each = 2)),
      want = c(others, rsq = "expanded")),
    compare = list(x = stdreg_compare(plain, "betastar"),
                   want = c(betastar = "expanded")))
  for (name in names(cases)) {
    x <- cases[[name]]$x
    want <- cases[[name]]$want[x$params$statistic]
    tab <- quiet(tidy(x, conf.int = TRUE))
    expect_identical(tab$conf.method, unname(want), info = name)
    lim <- quiet(confint(x))
    for (ty in unique(want)) {
      p <- rownames(x$params)[want == ty]
      named <- quiet(tidy(x, conf.int = TRUE, conf.method = ty))
      at <- match(p, named$term)
      expect_equal(lim[p, , drop = FALSE],
                   quiet(confint(x, p, type = ty)), info = paste(name, ty))
      # A p-value inverts the interval of its own row.
      expect_identical(tab$p.value[at], named$p.value[at],
                       info = paste(name, ty))
    }
  }
  # A jackknife has one type.
  j <- stdreg_jack(defaults_fit)
  expect_identical(unique(tidy(j)$conf.method), "norm")
  expect_identical(summary(j)$type, "norm")
})

test_that("a type named applies to every parameter, and the header says what each got", {
  b <- quiet(stdreg_boot(defaults_fit, R = 300, seed = 3, progress = FALSE))
  pc <- quiet(confint(b, type = "perc"))
  ok <- b$t[stats::complete.cases(b$t), ]
  expect_equal(unname(pc), unname(t(apply(ok, 2L, stats::quantile,
                                          c(0.025, 0.975), type = 7))))
  expect_identical(summary(b, type = "pc")$type, "pc")
  out <- capture.output(quiet(print(summary(b))))
  # The line wraps; its pieces, joined again.
  head <- paste(trimws(out[grep("^Intervals:", out) + 0:2]), collapse = " ")
  expect_match(head, paste0("95% expanded percentile \\(betastar, adjrsq, ",
                            "spcor, pcorsq\\), expanded bias-corrected ",
                            "\\(rsq\\)"))
  expect_match(head, "type = \"pc\"")
  out <- capture.output(quiet(print(summary(b, type = "bca"))))
  expect_true(any(out == "Intervals: 95% BCa"))
  expect_true(any(grepl("^p-values: the smallest 1 - level at which each row's",
                        out)))
})
