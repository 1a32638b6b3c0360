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
