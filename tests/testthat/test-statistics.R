# Evaluates `code` with a binding of kovrin's namespace replaced, to see
# what one more row of a table reaches.
with_table <- function(name, value, code) {
  ns <- asNamespace("kovrin")
  old <- get(name, envir = ns)
  set <- function(v) {
    unlockBinding(name, ns)
    assign(name, v, envir = ns)
    lockBinding(name, ns)
  }
  set(value)
  on.exit(set(old))
  code
}

test_that("parameters follow the order of the statistics, each with its range", {
  d <- transform(small_data(),
                 g = factor(rep(c("a", "b", "c"), length.out = 40)))
  fit <- lm(y ~ x1 + x2 + g, data = d)
  s <- stdreg(fit, importance = TRUE, blocks = list(B = ~ x2 + g))
  preds <- colnames(model.matrix(fit))[-1L]
  units <- c("x1", "x2", "g")
  # The factor g, of two columns, also enters as a whole.
  expected <- c(paste0("betastar:", preds), "rsq", "adjrsq",
                paste0("spcor:", preds), "spcorsq:g",
                paste0("pcorsq:", c(preds, "g")),
                paste0("dominance:", units), "deltarsq:B")
  expect_identical(names(coef(s)), expected)
  stat <- sub(":.*$", "", expected)
  ranges <- list(betastar = c(-Inf, Inf), rsq = c(0, 1), adjrsq = c(-Inf, 1),
                 spcor = c(-1, 1), spcorsq = c(0, 1), pcorsq = c(0, 1),
                 dominance = c(0, 1), deltarsq = c(0, 1))
  expect_identical(s$params$statistic, stat)
  expect_identical(unname(as.matrix(s$params[c("lower", "upper")])),
                   unname(do.call(rbind, ranges[stat])))
  expect_identical(s$params$testable, stat %in% c("betastar", "spcor"))
  b <- stdreg_boot(fit, R = 20, seed = 1, importance = TRUE,
                   blocks = list(B = ~ x2 + g), progress = FALSE)
  expect_identical(colnames(b$t), expected)
  expect_identical(b$params, s$params)
})

test_that("print() of point estimates shows every statistic in its place", {
  s <- stdreg(small_data(), importance = TRUE, blocks = list(B = "x3"))
  out <- capture.output(print(s, digits = 4))
  e <- coef(s)
  expect_true(sprintf("R-squared: %s, adjusted R-squared: %s",
                      format(e[["rsq"]], digits = 4),
                      format(e[["adjrsq"]], digits = 4)) %in% out)
  # The table by predictor: one column per statistic with a value per
  # predictor, read back from the printed lines.
  top <- which(grepl("^ +betastar +spcor +pcorsq$", out))
  expect_length(top, 1L)
  shown <- utils::read.table(text = out[top + 0:3], header = TRUE)
  for (st in c("betastar", "spcor", "pcorsq")) {
    expect_equal(shown[[st]], unname(e[paste0(st, ":", c("x1", "x2", "x3"))]),
                 tolerance = 1e-3, info = st)
  }
  for (title in c("General dominance weights (sum to R-squared):",
                  "R-squared gained by each block, entered in turn:")) {
    expect_true(title %in% out, info = title)
  }
})

test_that("a statistic added as one row reaches every method", {
  squared <- kovrin:::stat_row(
    "sqbeta", "predictors", c(0, Inf), FALSE,
    function(fit, V, spec, m) fit$betastar^2, "table",
    panel = "Squared slopes")
  tab <- kovrin:::statistics_table
  at <- match("pcorsq", names(tab))
  tab <- c(tab[seq_len(at)], list(sqbeta = squared), tab[-seq_len(at)])
  with_table("statistics_table", tab, {
    d <- small_data()
    s <- stdreg(d)
    ref <- lm_reference(as.matrix(d))[1:3]^2
    sq <- paste0("sqbeta:", c("x1", "x2", "x3"))
    expect_equal(unname(coef(s)[sq]), ref, tolerance = 1e-10)
    expect_match(capture.output(print(s)), "sqbeta", all = FALSE)
    b <- stdreg_boot(d, R = 50, seed = 3, progress = FALSE)
    ci <- confint(b, "sqbeta")
    expect_identical(rownames(ci), sq)
    expect_true(all(ci >= 0))
    tb <- tidy(b)
    expect_true(all(is.na(tb$p.value[tb$term %in% sq])))
    cmp <- stdreg_compare(b, "sqbeta", c("x1", "x2"))
    expect_equal(unname(coef(cmp)), ref[1] - ref[2], tolerance = 1e-10)
  })
})

test_that("an interval type added as one row reaches every method", {
  b <- boot_fit()
  # The percentile interval of the replicates centred on the estimate.
  centred <- kovrin:::interval_row(
    "centred", "ctr", "centred percentile", kinds = "bootstrap",
    limits = function(t, t0, jack, level, ...) {
      kovrin:::ci_pc(t - stats::median(t) + t0, t0, level)
    },
    p_value = function(t, t0, jack, ...) {
      kovrin:::quantile_p_value(sort(t - stats::median(t) + t0), 0)
    },
    outside = "increase R")
  types <- c(kovrin:::interval_type_table, list(centred = centred))
  with_table("interval_type_table", types, {
    t <- b$t[, "betastar:x1"]
    ref <- quantile(t - median(t) + coef(b)[["betastar:x1"]], c(0.05, 0.95),
                    names = FALSE)
    expect_equal(unname(confint(b, "betastar:x1", 0.9, "CTR")[1, ]), ref,
                 tolerance = 1e-12)
    tb <- tidy(b, conf.int = TRUE, conf.level = 0.9, conf.method = "centred")
    expect_equal(tb$conf.low[tb$term == "betastar:x1"], ref[1],
                 tolerance = 1e-12)
    # Its p-values invert its limits.
    ok <- !is.na(tb$p.value)
    excludes <- tb$conf.low[ok] > 0 | tb$conf.high[ok] < 0
    expect_identical(tb$p.value[ok] < 0.1, excludes)
    expect_match(capture.output(print(summary(b, type = "ctr"))),
                 "Intervals: 95% centred percentile", all = FALSE)
    expect_error(confint(b, type = "x"), "\"centred\" \\(or \"ctr\"\\), not")
    expect_error(confint(stdreg_jack(small_data()), type = "ctr"),
                 "basic, expanded, expanded BC and centred percentile intervals")
  })
})
