# References work from data with lm(): the R^2 of each subset of units is
# that of an lm() fit on the unit's model-matrix columns, and the LMG share
# of a unit is its gain in R^2 averaged over the orderings of the units in
# which every interaction comes after the terms it is made of.

vech_of <- function(X) {
  S <- stats::cov(X)
  matrix(S[lower.tri(S, diag = TRUE)], 1L)
}

permutations <- function(x) {
  if (length(x) <= 1L) return(list(x))
  do.call(c, lapply(seq_along(x), function(i) {
    lapply(permutations(x[-i]), function(rest) c(x[i], rest))
  }))
}

# For each term label, the other labels whose variables are all among its
# own ("a:b" is made of "a" and "b"), read from the labels themselves.
marginal_terms <- function(labels) {
  vars <- strsplit(labels, ":", fixed = TRUE)
  lapply(seq_along(labels), function(i) {
    which(vapply(seq_along(labels), function(j) {
      j != i && all(vars[[j]] %in% vars[[i]])
    }, logical(1)))
  })
}

# The orderings of 1..p in which unit u follows every unit of contains[[u]].
admissible_orders <- function(p, contains) {
  ords <- permutations(seq_len(p))
  if (is.null(contains)) return(ords)
  Filter(function(ord) {
    all(vapply(seq_len(p), function(i) {
      all(contains[[ord[i]]] %in% ord[seq_len(i - 1L)])
    }, logical(1)))
  }, ords)
}

lm_rsq <- function(y, M, units, in_subset) {
  cols <- unlist(units[in_subset])
  if (length(cols) == 0L) return(0)
  summary(lm(y ~ M[, cols, drop = FALSE]))$r.squared
}

lm_subset_rsq <- function(y, M, units) {
  p <- length(units)
  vapply(seq_len(2^p) - 1, function(m) {
    lm_rsq(y, M, units, bitwAnd(m, 2^(seq_len(p) - 1)) > 0)
  }, numeric(1))
}

lm_lmg <- function(y, M, units, contains = NULL) {
  p <- length(units)
  rsq <- lm_subset_rsq(y, M, units)
  key <- function(set) sum(2^(set - 1)) + 1
  gains <- vapply(admissible_orders(p, contains), function(ord) {
    out <- numeric(p)
    for (i in seq_len(p)) {
      out[ord[i]] <- rsq[key(ord[seq_len(i)])] - rsq[key(ord[seq_len(i - 1)])]
    }
    out
  }, numeric(p))
  stats::setNames(rowMeans(matrix(gains, p)), names(units))
}

# Response, model-matrix columns without the intercept, units, and the
# terms each term is made of.
fit_parts <- function(fit) {
  M <- stats::model.matrix(fit)[, -1L, drop = FALSE]
  list(y = stats::model.response(stats::model.frame(fit)), M = M,
       units = dominance_units_lm(fit),
       contains = marginal_terms(attr(stats::terms(fit), "term.labels")))
}

fits <- list(
  attitude = lm(rating ~ ., attitude),
  factor = lm(mpg ~ factor(cyl) + wt + hp, mtcars),
  poly = lm(mpg ~ poly(disp, 2) + wt + qsec, mtcars),
  interaction = lm(mpg ~ wt * factor(am) + hp, mtcars),
  "three-way" = lm(mpg ~ wt * hp * qsec, mtcars)
)

test_that("weights and subset R^2 equal all-subsets lm() fits", {
  for (name in names(fits)) {
    d <- fit_parts(fits[[name]])
    V <- vech_of(cbind(d$y, d$M))
    k <- ncol(d$M) + 1L
    expect_equal(subset_rsq(V, k, d$units)[1L, ],
                 lm_subset_rsq(d$y, d$M, d$units), tolerance = 1e-10,
                 info = name)
    w <- dominance_weights(V, k, d$units)
    expect_identical(colnames(w), names(d$units), info = name)
    expect_equal(w[1L, ], lm_lmg(d$y, d$M, d$units, d$contains),
                 tolerance = 1e-10, info = name)
    expect_equal(sum(w), summary(fits[[name]])$r.squared, tolerance = 1e-10,
                 info = name)
  }
})

test_that("weights equal relaimpo's lmg for models without interactions", {
  skip_if_not_installed("relaimpo")
  # relaimpo keeps a factor as one unit but splits poly() into its columns.
  cases <- list(attitude = "terms", factor = "terms", poly = "columns")
  for (name in names(cases)) {
    d <- fit_parts(fits[[name]])
    units <- if (cases[[name]] == "terms") d$units else
      dominance_units_columns(colnames(d$M))
    w <- dominance_weights(vech_of(cbind(d$y, d$M)), ncol(d$M) + 1L, units)
    ref <- relaimpo::calc.relimp(fits[[name]], type = "lmg", rela = FALSE)$lmg
    # relaimpo writes poly(disp, 2).1 for the column poly(disp, 2)1.
    key <- function(x) gsub("[^[:alnum:]]", "", x)
    expect_setequal(key(names(ref)), key(colnames(w)))
    expect_equal(unname(w[1L, ]), unname(ref[match(key(colnames(w)),
                                                   key(names(ref)))]),
                 tolerance = 1e-10, info = name)
  }
})

test_that("weights with interactions equal relaimpo's lmg", {
  skip_if_not_installed("relaimpo")
  # relaimpo takes interactions of two variables only; the three-way fit is
  # checked against lm() above.
  formulas <- list(
    "two-way" = mpg ~ wt * hp,
    "two-way and a main effect" = mpg ~ wt * hp + qsec,
    "interactions sharing a term" = mpg ~ wt * hp + hp * qsec,
    "with a two-level factor" = mpg ~ wt * factor(am) + hp,
    "with a three-level factor" = mpg ~ factor(cyl) * wt
  )
  for (name in names(formulas)) {
    fit <- lm(formulas[[name]], mtcars)
    est <- coef(stdreg(fit, importance = TRUE))
    w <- est[startsWith(names(est), "dominance:")]
    names(w) <- sub("^dominance:", "", names(w))
    ref <- relaimpo::calc.relimp(fit, type = "lmg", rela = FALSE)$lmg
    expect_setequal(names(w), names(ref))
    expect_equal(w[names(ref)], ref, tolerance = 1e-10, info = name)
  }
})

test_that("weights with interactions do not move with a predictor's origin or scale", {
  moved <- transform(mtcars, wt = 10 * (wt - 3), hp = hp / 100 + 5,
                     qsec = 18 - qsec, am = 1 - am)
  formulas <- list(mpg ~ wt * hp, mpg ~ wt * hp * qsec,
                   mpg ~ wt * hp + hp * qsec, mpg ~ wt * factor(am) + hp)
  for (f in formulas) {
    info <- deparse(f)
    fits <- list(lm(f, mtcars), lm(f, moved))
    dom <- function(x) x[, startsWith(colnames(x), "dominance:"), drop = FALSE]
    est <- lapply(fits, function(fit) {
      dom(t(coef(stdreg(fit, importance = TRUE))))
    })
    expect_equal(est[[2]], est[[1]], tolerance = 1e-10, info = info)
    boot <- lapply(fits, function(fit) {
      dom(stdreg_boot(fit, R = 40, seed = 5, importance = TRUE,
                      progress = FALSE)$t)
    })
    expect_false(anyNA(boot[[1]]), info = info)
    expect_equal(boot[[2]], boot[[1]], tolerance = 1e-10, info = info)
    jack <- lapply(fits, function(fit) {
      dom(stdreg_jack(fit, importance = TRUE)$t)
    })
    expect_equal(jack[[2]], jack[[1]], tolerance = 1e-10, info = info)
  }
})

test_that("jackknife weights equal relaimpo's lmg on each leave-one-out fit", {
  skip_if_not_installed("relaimpo")
  for (f in list(mpg ~ wt + hp + qsec, mpg ~ wt * hp + qsec)) {
    fit <- lm(f, mtcars)
    j <- stdreg_jack(fit, importance = TRUE)
    dom <- j$t[, startsWith(colnames(j$t), "dominance:"), drop = FALSE]
    ref <- t(vapply(seq_len(nrow(mtcars)), function(i) {
      r <- relaimpo::calc.relimp(lm(f, mtcars[-i, ]), type = "lmg",
                                 rela = FALSE)$lmg
      r[sub("^dominance:", "", colnames(dom))]
    }, numeric(ncol(dom))))
    expect_equal(unname(dom), unname(ref), tolerance = 1e-10,
                 info = deparse(f))
  }
})

test_that("every bootstrap replicate's weights match lm() on its resample", {
  X <- as.matrix(attitude)
  set.seed(11)
  I <- matrix(sample.int(nrow(X), nrow(X) * 6L, replace = TRUE), nrow(X))
  V <- NBVechCov(X, I)
  units <- dominance_units_columns(colnames(X)[-1L])
  w <- dominance_weights(V, ncol(X), units)
  expect_identical(dim(w), c(6L, 6L))
  for (b in seq_len(ncol(I))) {
    Xb <- X[I[, b], ]
    ref <- lm_lmg(Xb[, 1L], Xb[, -1L], units)
    expect_equal(w[b, ], ref, tolerance = 1e-10, info = b)
    expect_equal(sum(w[b, ]), summary(lm(Xb[, 1L] ~ Xb[, -1L]))$r.squared,
                 tolerance = 1e-10, info = b)
  }
  # With an interaction, against the fit refitted on each resample.
  fit <- lm(mpg ~ wt * hp + qsec, mtcars)
  d <- fit_parts(fit)
  set.seed(12)
  I <- matrix(sample.int(32L, 32L * 4L, replace = TRUE), 32L)
  w <- dominance_weights(NBVechCov(cbind(d$y, d$M), I), ncol(d$M) + 1L,
                         d$units)
  for (b in seq_len(ncol(I))) {
    refit <- lm(mpg ~ wt * hp + qsec, mtcars[I[, b], ])
    r <- fit_parts(refit)
    expect_equal(w[b, ], lm_lmg(r$y, r$M, r$units, r$contains),
                 tolerance = 1e-10, info = b)
    expect_equal(sum(w[b, ]), summary(refit)$r.squared, tolerance = 1e-10,
                 info = b)
  }
})

test_that("rows that cannot give R^2 for every subset are NaN, alone", {
  X <- as.matrix(attitude[, 1:4])
  good <- vech_of(X)
  pos <- function(i, j) vech_pos(i, j, 4L)
  singular <- vech_of(cbind(X[, 1:3], X[, 2] - 2 * X[, 3]))
  cases <- list(
    "linear combination" = singular,
    "NA entry" = replace(good, pos(3, 2), NA),
    "infinite entry" = replace(good, pos(4, 1), Inf),
    "zero predictor variance" = replace(good, pos(3, 3), 0),
    "zero response variance" = replace(good, pos(1, 1), 0),
    "negative variance" = replace(good, pos(2, 2), -1)
  )
  units <- list(a = 1L, b = 2:3)
  ref <- lm_lmg(X[, 1L], X[, -1L], units)
  for (name in names(cases)) {
    w <- dominance_weights(rbind(good, cases[[name]]), 4L, units)
    expect_true(all(is.nan(w[2L, ])), info = name)
    expect_equal(w[1L, ], ref, tolerance = 1e-10, info = name)
  }
})

test_that("units follow the terms of an lm fit, one per column otherwise", {
  fit <- lm(mpg ~ factor(cyl) + poly(disp, 2) + wt * hp, mtcars)
  expect_identical(dominance_units_lm(fit), structure(list(
    "factor(cyl)" = 1:2, "poly(disp, 2)" = 3:4, wt = 5L, hp = 6L,
    "wt:hp" = 7L), contains = list(integer(), integer(), integer(),
                                   integer(), 3:4)))
  expect_null(attr(dominance_units_lm(lm(mpg ~ wt + factor(am), mtcars)),
                   "contains"))
  # What a term contains, from the variables of the formula: a:b:c holds
  # every term of a, b, c below it, and a nested term its parent.
  contains <- function(f) {
    attr(dominance_units_lm(lm(f, mtcars)), "contains")
  }
  expect_identical(contains(mpg ~ wt * hp * qsec),
                   list(integer(), integer(), integer(), 1:2, c(1L, 3L),
                        2:3, 1:6))
  expect_identical(contains(mpg ~ factor(am) / wt), list(integer(), 1L))
  expect_identical(contains(mpg ~ wt + wt:hp), list(integer(), 1L))
  expect_identical(contains(mpg ~ poly(wt, 2) * hp),
                   list(integer(), integer(), 1:2))
  expect_identical(dominance_units_columns(c("a", "b")), list(a = 1L, b = 2L))
  expect_error(dominance_units_lm(lm(mpg ~ 0 + wt, mtcars)), "intercept")
  expect_error(dominance_units_lm(mtcars), "lm fit")
})

test_that("more than 15 units and malformed input are refused", {
  expect_silent(check_dominance_units(15L))
  expect_error(check_dominance_units(18L), paste0(
    "at most 15 predictors or terms \\(2\\^p subsets per replicate\\); ",
    "this model has 18"))
  k <- 17L
  V <- matrix(0, 1L, k * (k + 1L) / 2L)
  expect_error(dominance_weights(V, k, as.list(1:16)), "has 16")
  good <- vech_of(as.matrix(attitude[, 1:4]))
  cases <- list(
    list(good, 4L, list(1L, 2L), "each predictor position 1..3"),
    list(good, 4L, list(1:2, 2:3), "exactly once"),
    list(good, 4L, list(1L, integer(), 2:3), "non-empty"),
    list(good, 4L, 1:3, "list of integer vectors"),
    list(good[, -1L, drop = FALSE], 4L, list(1L, 2L, 3L), "10 columns"),
    list(good, 1L, list(1L), "`k` must be"),
    list(good, 4L, structure(list(1L, 2L, 3L), contains = list(2L, 3L, 1L)),
         "without cycles"),
    list(good, 4L, structure(list(1L, 2L, 3L),
                             contains = list(integer(), 2L, integer())),
         "positions of other units"),
    list(good, 4L, structure(list(1L, 2L, 3L), contains = list(4L)),
         "each of the 3 units")
  )
  for (case in cases) {
    expect_error(dominance_weights(case[[1]], case[[2]], case[[3]]),
                 case[[4]])
  }
})

test_that("importance = TRUE adds dominance weights to every result", {
  fit <- lm(mpg ~ factor(cyl) + wt + hp, mtcars)
  s <- stdreg(fit, importance = TRUE)
  w <- coef(s)[grep("^dominance:", names(coef(s)))]
  expect_identical(names(w), paste0("dominance:", c("factor(cyl)", "wt", "hp")))
  d <- fit_parts(fit)
  expect_equal(unname(w), unname(lm_lmg(d$y, d$M, d$units)), tolerance = 1e-10)
  expect_equal(sum(w), coef(s)[["rsq"]], tolerance = 1e-12)
  expect_identical(coef(s)[!grepl("^dominance", names(coef(s)))],
                   coef(stdreg(fit)))

  b <- stdreg_boot(fit, R = 300, seed = 3, importance = TRUE, progress = FALSE)
  b0 <- stdreg_boot(fit, R = 300, seed = 3, progress = FALSE)
  dom <- grep("^dominance:", colnames(b$t))
  # The other statistics are those of the same resamples, bit for bit.
  expect_identical(b$t[, -dom], b0$t)
  kept <- !is.nan(b$t[, 1])
  expect_equal(rowSums(b$t[kept, dom]), b$t[kept, "rsq"], tolerance = 1e-10)
  for (type in c("perc", "bca", "norm", "basic", "bc")) {
    ci <- suppressWarnings(confint(b, "dominance", type = type))
    expect_identical(rownames(ci), colnames(b$t)[dom], info = type)
    expect_true(all(ci >= 0 & ci <= 1), info = type)
  }
  cmp <- stdreg_compare(b, "dominance")
  expect_identical(names(coef(cmp))[1], "dominance:factor(cyl) - dominance:wt")
  expect_equal(unname(coef(cmp)[1]), unname(w[1] - w[2]))
  expect_identical(nrow(without_extremes(generics::tidy(b, conf.int = TRUE))),
                   length(coef(b)))

  j <- stdreg_jack(fit, importance = TRUE)
  jd <- grep("^dominance:", colnames(j$t))
  expect_equal(rowSums(j$t[, jd]), j$t[, "rsq"], tolerance = 1e-10)
  expect_identical(j$t[, -jd], stdreg_jack(fit)$t)
})

test_that("importance is refused beyond the limit of units", {
  set.seed(1)
  X <- matrix(rnorm(40 * 16), 40)
  d <- data.frame(y = X[, 1] + rnorm(40), X)
  expect_error(stdreg(d, importance = TRUE),
               "importance = TRUE needs at most 15 predictors or terms")
  expect_error(stdreg(d, importance = NA), "`importance` must be TRUE or FALSE")
  expect_length(coef(stdreg(d)), 3 * 16 + 2)
})

