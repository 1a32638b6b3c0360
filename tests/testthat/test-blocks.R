test_that("block gains are the steps of a hierarchical regression", {
  fit <- lm(Fertility ~ ., swiss)
  r2 <- function(rhs, d = swiss) {
    summary(lm(stats::reformulate(rhs, "Fertility"), d))$r.squared
  }
  base <- c("Agriculture", "Examination")
  social <- c("Education", "Catholic")
  steps <- function(d) {
    c(r2(c(base, social), d) - r2(base, d),
      r2(c(base, social, "Infant.Mortality"), d) - r2(c(base, social), d))
  }
  cases <- list(
    formulas = list(social = ~ Education + Catholic, health = ~ Infant.Mortality),
    labels = list(social = social, health = "Infant.Mortality"))
  for (blocks in cases) {
    s <- stdreg(fit, blocks = blocks)
    gains <- coef(s)[c("deltarsq:social", "deltarsq:health")]
    expect_equal(unname(gains), steps(swiss), tolerance = 1e-10)
  }
  # Every leave-one-out replicate against its refit.
  j <- stdreg_jack(fit, blocks = cases$formulas)
  loo <- t(vapply(seq_len(nrow(swiss)), function(i) steps(swiss[-i, ]),
                  numeric(2)))
  expect_equal(unname(j$t[, c("deltarsq:social", "deltarsq:health")]), loo,
               tolerance = 1e-10)
  # All terms in blocks: the first block starts from R-squared 0.
  s <- stdreg(fit, blocks = list(~ Agriculture + Examination,
                                 ~ Education + Catholic + Infant.Mortality))
  expect_identical(names(coef(s))[startsWith(names(coef(s)), "deltarsq:")],
                   c("deltarsq:block1", "deltarsq:block2"))
  expect_equal(coef(s)[["deltarsq:block1"]], r2(base), tolerance = 1e-10)
  expect_equal(sum(coef(s)[c("deltarsq:block1", "deltarsq:block2")]),
               coef(s)[["rsq"]], tolerance = 1e-12)
})

test_that("a block entered last is the unique contribution of its terms", {
  fit <- lm(mpg ~ wt + hp + factor(cyl), mtcars)
  b <- stdreg_boot(fit, R = 200, seed = 6, progress = FALSE,
                   blocks = list(hp = "hp", cyl = ~ factor(cyl)))
  # hp entered before cyl is not its unique part; a one-term last block is.
  b2 <- stdreg_boot(lm(mpg ~ wt + factor(cyl) + hp, mtcars), R = 200, seed = 6,
                    progress = FALSE, blocks = list(hp = "hp"))
  kept <- is.finite(rowSums(b2$t))
  expect_equal(b2$t[kept, "deltarsq:hp"], b2$t[kept, "spcor:hp"]^2,
               tolerance = 1e-10)
  # A factor as a whole: R-squared without it, from the fit without it.
  without <- summary(lm(mpg ~ wt + hp, mtcars))$r.squared
  expect_equal(coef(b)[["deltarsq:cyl"]], summary(fit)$r.squared - without,
               tolerance = 1e-10)
  # The other statistics are those of the run without blocks, bit for bit.
  b0 <- stdreg_boot(fit, R = 200, seed = 6, progress = FALSE)
  expect_identical(b$t[, colnames(b0$t)], b0$t)
  expect_identical(coef(b)[names(coef(b0))], coef(b0))
  expect_true(all(is.na(tidy(b)$p.value[startsWith(tidy(b)$term, "deltarsq:")])))
  expect_output(print(stdreg(fit, blocks = list(cyl = ~ factor(cyl)))),
                "R-squared gained by each block")
})

test_that("blocks are checked against the terms of the model", {
  fit <- lm(Fertility ~ ., swiss)
  cases <- list(
    list(list(~ Education + Nosuch), "not in the model: 'Nosuch'"),
    list(list(a = ~ Education, b = c("Catholic", "Education")),
         "puts 'Education' in more than one block"),
    list(list(a = ~ Education, a = ~ Catholic), "distinct names; 'a'"),
    list(list(Fertility ~ Education), "block 'block1' has a left-hand side"),
    list(list(character()), "block 'block1' is a character vector of length 0"),
    list(list(), "`blocks` must be NULL or a list"),
    list(3, "`blocks` must be NULL or a list"))
  for (case in cases) {
    expect_error(stdreg(fit, blocks = case[[1]]), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
  # A data frame's blocks name its predictor columns.
  s <- stdreg(swiss, blocks = "Catholic")
  expect_true("deltarsq:block1" %in% names(coef(s)))
})

test_that("a term may not enter before the terms it contains", {
  # wt entered after wt:hp gains an amount that moves with the centring of
  # hp, so the order is refused; entering wt:hp last is allowed.
  fit <- lm(mpg ~ wt * hp + qsec, mtcars)
  refused <- list(
    list(blocks = list(a = ~ wt), msg = "enters 'wt' in block 'a', after 'wt:hp' \\(with the terms in no block\\)"),
    list(blocks = list(a = ~ wt:hp, b = ~ hp), msg = "enters 'hp' in block 'b', after 'wt:hp' \\(in block 'a'\\)"))
  for (case in refused) {
    expect_error(stdreg(fit, blocks = case$blocks), case$msg)
    expect_error(stdreg_boot(fit, R = 20, seed = 1, progress = FALSE,
                             blocks = case$blocks), case$msg)
  }
  # The allowed orders give gains that do not depend on the centring.
  centred <- transform(mtcars, wt = wt - mean(wt), hp = hp - mean(hp))
  fit_c <- lm(mpg ~ wt * hp + qsec, centred)
  for (blocks in list(list(a = ~ wt:hp), list(a = ~ wt + hp + wt:hp),
                      list(a = ~ wt + hp, b = ~ wt:hp))) {
    gains <- function(f) {
      est <- coef(stdreg(f, blocks = blocks))
      est[startsWith(names(est), "deltarsq:")]
    }
    expect_equal(gains(fit), gains(fit_c), tolerance = 1e-10)
  }
  # Without the rule the gain is not invariant: this is what it protects.
  r2 <- function(f, d) summary(lm(f, d))$r.squared
  raw <- r2(mpg ~ wt * hp + qsec, mtcars) - r2(mpg ~ hp + qsec + wt:hp, mtcars)
  cen <- r2(mpg ~ wt * hp + qsec, centred) - r2(mpg ~ hp + qsec + wt:hp, centred)
  expect_gt(abs(raw - cen), 0.01)
})

# Fits whose terms of several columns are each a block of its own entered
# last, with the fit of the same data without the term.
whole_term_cases <- function() {
  releveled <- transform(mtcars, cyl = relevel(factor(cyl), "6"))
  list(
    list(fit = lm(mpg ~ wt + hp + factor(cyl), mtcars), term = "factor(cyl)",
         without = lm(mpg ~ wt + hp, mtcars)),
    list(fit = lm(mpg ~ wt + hp + cyl, releveled), term = "cyl",
         without = lm(mpg ~ wt + hp, releveled)),
    list(fit = lm(mpg ~ poly(wt, 2) + hp, mtcars), term = "poly(wt, 2)",
         without = lm(mpg ~ hp, mtcars)),
    list(fit = lm(mpg ~ wt * factor(am) + qsec * factor(gear), mtcars),
         term = "qsec:factor(gear)",
         without = lm(mpg ~ wt * factor(am) + qsec + factor(gear), mtcars)),
    list(fit = lm(mpg ~ factor(cyl), mtcars), term = "factor(cyl)",
         without = lm(mpg ~ 1, mtcars)))
}

test_that("a term of several columns gets what it adds last, from refits", {
  for (case in whole_term_cases()) {
    est <- coef(stdreg(case$fit))
    # The R-squared it adds, and the partial F's share of what the fit
    # without it leaves unexplained.
    gain <- summary(case$fit)$r.squared - summary(case$without)$r.squared
    a <- stats::anova(case$without, case$fit)
    expect_equal(est[[paste0("spcorsq:", case$term)]], gain,
                 tolerance = 1e-10, info = case$term)
    expect_equal(est[[paste0("pcorsq:", case$term)]],
                 a[["Sum of Sq"]][2] / a$RSS[1], tolerance = 1e-10,
                 info = case$term)
  }
  # The factor as a whole does not move with its reference level, where its
  # dummy columns do.
  cases <- whole_term_cases()
  four <- coef(stdreg(cases[[1]]$fit))
  six <- coef(stdreg(cases[[2]]$fit))
  for (s in c("spcorsq", "pcorsq")) {
    expect_equal(four[[paste0(s, ":factor(cyl)")]], six[[paste0(s, ":cyl")]],
                 tolerance = 1e-12, info = s)
  }
  expect_gt(abs(four[["spcor:factor(cyl)8"]] - six[["spcor:cyl8"]]), 0.1)
  # The columns of the dummies keep their own statistics.
  expect_true(all(paste0(c("spcor:", "pcorsq:"), "factor(cyl)8") %in%
                    names(four)))
})

test_that("a term that another contains, or a single column, is not a whole", {
  fit <- lm(mpg ~ wt * factor(cyl), mtcars)
  nms <- names(coef(stdreg(fit)))
  expect_identical(nms[grepl("^spcorsq:", nms)], "spcorsq:wt:factor(cyl)")
  expect_false("pcorsq:factor(cyl)" %in% nms)
  # What factor(cyl) would add last there moves with the centring of wt.
  r2 <- function(d) {
    summary(lm(mpg ~ wt * factor(cyl), d))$r.squared -
      summary(lm(mpg ~ wt + wt:factor(cyl), d))$r.squared
  }
  expect_gt(abs(r2(mtcars) - r2(transform(mtcars, wt = wt + 10))), 0.01)
  # Columns of their own, as a data frame's or a numeric term's, have none.
  for (x in list(small_data(), lm(mpg ~ wt + factor(am), mtcars))) {
    expect_false(any(grepl("^spcorsq:", names(coef(stdreg(x))))))
  }
})

test_that("the replicates of a whole term are those of refits of the resample", {
  skip_if_not_installed("boot")
  case <- whole_term_cases()[[1]]
  refit <- function(rows) {
    d <- mtcars[rows, ]
    full <- summary(lm(mpg ~ wt + hp + factor(cyl), d))$r.squared
    without <- summary(lm(mpg ~ wt + hp, d))$r.squared
    c(full - without, (full - without) / (1 - without))
  }
  cols <- c("spcorsq:factor(cyl)", "pcorsq:factor(cyl)")
  j <- stdreg_jack(case$fit)
  loo <- t(vapply(seq_len(nrow(mtcars)), function(i) refit(-i), numeric(2)))
  expect_equal(unname(j$t[, cols]), loo, tolerance = 1e-10)
  # as.boot() computes the statistics of resamples boot can find again,
  # with the bootstrap's own code.
  b <- stdreg_boot(case$fit, R = 60, seed = 4, progress = FALSE)
  bb <- as.boot(b)
  idx <- boot::boot.array(bb, indices = TRUE)
  for (r in c(1, 17, 60)) {
    expect_equal(unname(bb$t[r, match(cols, names(bb$t0))]), refit(idx[r, ]),
                 tolerance = 1e-10, info = r)
  }
  # Intervals like every other statistic's, within the range of a share.
  for (ci in list(confint(b, cols, type = "perc"),
                  confint(b, cols, type = "bca"),
                  confint(j, cols, type = "norm"))) {
    expect_identical(rownames(ci), cols)
    expect_true(all(is.finite(ci)))
    expect_true(all(ci[, 1] < ci[, 2]))
  }
  expect_true(all(confint(b, cols, type = "perc") >= 0))
})
