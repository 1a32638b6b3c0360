# standardize = "variables": the statistics of lm() refitted to z-scored
# variables, the terms formed after the z-scoring, in the full sample and in
# every resample. The references refit lm() on data z-scored by scale().

# The data with the numeric variables `vars` z-scored.
z_scored <- function(d, vars) {
  for (v in vars) d[[v]] <- as.numeric(scale(d[[v]]))
  d
}

# The statistics of lm(formula) on the z-scored data, in the order of
# coef(stdreg()): the slopes (coefficients of the refit), R-squared,
# adjusted R-squared, and from the refit's model matrix each column's
# semipartial correlation and squared partial correlation.
refit_reference <- function(formula, d, vars, contrasts = NULL) {
  fit <- lm(formula, z_scored(d, vars), contrasts = contrasts)
  X <- model.matrix(fit)[, -1L, drop = FALSE]
  y <- model.response(model.frame(fit))
  sp <- pc <- numeric(ncol(X))
  for (j in seq_len(ncol(X))) {
    rx <- resid(lm(X[, j] ~ X[, -j]))
    ry <- resid(lm(y ~ X[, -j]))
    sp[j] <- cor(y, rx)
    pc[j] <- cor(ry, rx)^2
  }
  s <- summary(fit)
  list(betastar = unname(coef(fit)[-1L]), rsq = s$r.squared,
       adjrsq = s$adj.r.squared, spcor = sp, pcorsq = pc)
}

# The statistics named in a reference, from a named vector of kovrin's:
# those of the columns (the squared partial correlations of whole terms,
# which follow them, are left out).
ours <- function(est, statistic) {
  got <- unname(est[grepl(paste0("^", statistic, "(:|$)"), names(est))])
  p <- sum(grepl("^betastar:", names(est)))
  if (statistic == "pcorsq") got[seq_len(p)] else got
}

mt <- transform(mtcars, lhp = log(hp), auto = am == 1,
                gears = as.character(gear))
variable_cases <- list(
  interaction = list(f = mpg ~ wt * hp, vars = c("mpg", "wt", "hp")),
  power = list(f = mpg ~ wt + I(wt^2) + hp, vars = c("mpg", "wt", "hp")),
  "factor by numeric" = list(f = mpg ~ wt * factor(cyl),
                             vars = c("mpg", "wt")),
  "three-way" = list(f = mpg ~ wt * hp * disp,
                     vars = c("mpg", "wt", "hp", "disp")),
  "raw poly by numeric" = list(f = mpg ~ poly(wt, 2, raw = TRUE) * hp,
                               vars = c("mpg", "wt", "hp")),
  "cubic with a factor" = list(f = mpg ~ wt + I(wt^2) + I(wt^3) + factor(am),
                               vars = c("mpg", "wt")),
  "logical by numeric, character" = list(f = mpg ~ wt * auto + gears,
                                         vars = c("mpg", "wt")),
  "sum contrasts" = list(f = mpg ~ wt * factor(cyl), vars = c("mpg", "wt"),
                         contrasts = list(`factor(cyl)` = "contr.sum")),
  "factors only" = list(f = mpg ~ factor(cyl) + auto, vars = "mpg")
)

test_that("estimates are those of lm() refitted to z-scored variables", {
  for (nm in names(variable_cases)) {
    case <- variable_cases[[nm]]
    fit <- lm(case$f, mt, contrasts = case$contrasts)
    est <- coef(stdreg(fit, standardize = "variables"))
    ref <- refit_reference(case$f, mt, case$vars, case$contrasts)
    for (s in names(ref)) {
      expect_equal(ours(est, s), ref[[s]], tolerance = 1e-10,
                   info = paste(nm, s))
    }
  }
  # The figures of the moderation model, against those of the columns.
  fit <- lm(mpg ~ wt * hp, mtcars)
  v <- coef(stdreg(fit, standardize = "variables"))
  expect_equal(unname(round(v[1:3], 3)), c(-0.671, -0.347, 0.310))
  expect_equal(unname(round(coef(stdreg(fit))[1:3], 3)),
               c(-1.334, -1.366, 1.580))
})

test_that("a function of a variable is z-scored as a variable of its own", {
  # log(hp) is standardized as it is: the refit on the z-score of log(hp).
  est <- coef(stdreg(lm(mpg ~ wt * log(hp), mt), standardize = "variables"))
  ref <- refit_reference(mpg ~ wt * lhp, mt, c("mpg", "wt", "lhp"))
  expect_equal(ours(est, "betastar"), ref$betastar, tolerance = 1e-10)
  expect_equal(ours(est, "spcor"), ref$spcor, tolerance = 1e-10)
})

test_that("the default and data frames are unchanged", {
  fit <- lm(mpg ~ wt * hp + factor(cyl), mtcars)
  cols <- stdreg(fit)
  expect_identical(coef(stdreg(fit, standardize = "columns")), coef(cols))
  # The columns of the model matrix standardized, refitted.
  X <- model.matrix(fit)[, -1L]
  expect_equal(ours(coef(cols), "betastar"),
               unname(coef(lm(scale(mtcars$mpg) ~ scale(X)))[-1L]),
               tolerance = 1e-10)
  # Without terms formed from the variables the two agree.
  d <- mtcars[c("mpg", "wt", "hp", "qsec")]
  expect_equal(coef(stdreg(d, standardize = "variables")), coef(stdreg(d)),
               tolerance = 1e-12)
  b <- stdreg_boot(d, R = 30, seed = 2, progress = FALSE)
  bv <- stdreg_boot(d, R = 30, seed = 2, progress = FALSE,
                    standardize = "variables")
  expect_equal(bv$t, b$t, tolerance = 1e-10)
})

test_that("jackknife replicates are leave-one-out refits on their own z-scores", {
  n <- nrow(mt)
  for (nm in c("interaction", "power", "factor by numeric", "three-way")) {
    case <- variable_cases[[nm]]
    j <- stdreg_jack(lm(case$f, mt), standardize = "variables")
    for (i in c(1L, 17L, n)) {
      ref <- refit_reference(case$f, mt[-i, ], case$vars)
      expect_equal(ours(j$t[i, ], "betastar"), ref$betastar,
                   tolerance = 1e-8, info = paste(nm, i))
      expect_equal(ours(j$t[i, ], "pcorsq"), ref$pcorsq, tolerance = 1e-8,
                   info = paste(nm, i))
    }
    loo <- t(vapply(seq_len(n), function(i) {
      refit_reference(case$f, mt[-i, ], case$vars)$betastar
    }, numeric(length(ours(j$t0, "betastar")))))
    se <- apply(loo, 2L, function(v) sqrt((n - 1) / n * sum((v - mean(v))^2)))
    expect_equal(ours(j$se, "betastar"), se, tolerance = 1e-8, info = nm)
  }
  # One cluster of rows left out at a time, each sample z-scored again.
  clusters <- rep(1:8, each = 4)
  expect_warning(jc <- stdreg_jack(lm(mpg ~ wt * hp, mt), cluster = clusters,
                                   standardize = "variables"),
                 "clusters are few")
  for (g in c(1L, 5L)) {
    ref <- refit_reference(mpg ~ wt * hp, mt[clusters != g, ],
                           c("mpg", "wt", "hp"))
    expect_equal(ours(jc$t[g, ], "betastar"), ref$betastar,
                 tolerance = 1e-8, info = g)
  }
})

test_that("each bootstrap replicate is the refit on the resample's z-scores", {
  skip_if_not_installed("boot")
  for (nm in c("interaction", "factor by numeric", "raw poly by numeric",
              "factors only")) {
    case <- variable_cases[[nm]]
    b <- stdreg_boot(lm(case$f, mt), R = 40, seed = 5, progress = FALSE,
                     standardize = "variables")
    bb <- as.boot(b)
    idx <- boot::boot.array(bb, indices = TRUE)
    for (r in c(1L, 40L)) {
      ref <- refit_reference(case$f, mt[idx[r, ], ], case$vars)
      if (!is.finite(bb$t[r, 1L])) next
      expect_equal(ours(bb$t[r, ], "betastar"), ref$betastar,
                   tolerance = 1e-8, info = paste(nm, r))
      expect_equal(ours(bb$t[r, ], "spcor"), ref$spcor, tolerance = 1e-8,
                   info = paste(nm, r))
    }
  }
})

test_that("the replicates do not depend on the workers", {
  skip_on_cran()
  skip_on_os("windows")
  # Several chunks, each sent to a worker with what z-scores the variables.
  op <- options(kovrin.serial_below = 0)
  on.exit(options(op), add = TRUE)
  fit <- lm(mpg ~ wt * hp + I(wt^2), mt)
  run <- function(...) {
    stdreg_boot(fit, R = 700, seed = 4, progress = FALSE,
                standardize = "variables", ...)
  }
  ref <- run()
  expect_identical(run(ncpus = 2L)$t, ref$t)
})

test_that("resamples of whole clusters are z-scored by their own rows", {
  # The cluster bootstrap forms a resample's covariance and means from
  # per-cluster sums, not from its rows: given clusters drawn by hand, its
  # replicates are the refits on the rows of those clusters.
  f <- mpg ~ wt * factor(am) + hp
  fit <- lm(f, mt)
  vars <- c("mpg", "wt", "hp")
  input <- kovrin:::standardize_input(kovrin:::stdreg_input(fit), "variables")
  spec <- kovrin:::stats_spec(input)
  rows <- split(seq_len(32), rep(1:8, each = 4))
  summaries <- kovrin:::cluster_summaries(input$X, rows)
  picked <- cbind(c(1, 1, 2, 3, 5, 6, 8, 8), c(2, 3, 3, 4, 4, 6, 7, 7),
                  c(8, 7, 6, 5, 4, 3, 2, 1))
  storage.mode(picked) <- "integer"
  S <- kovrin:::cluster_resample_stats(input$X, spec, rows, summaries, picked)
  for (b in seq_len(ncol(picked))) {
    ref <- refit_reference(f, mt[unlist(rows[picked[, b]]), ], vars)
    expect_equal(ours(S[b, ], "betastar"), ref$betastar, tolerance = 1e-8,
                 info = b)
    expect_equal(ours(S[b, ], "spcor"), ref$spcor, tolerance = 1e-8, info = b)
  }
})

test_that("bootstrap standard errors agree with boot() refitting z-scores", {
  skip_if_not_installed("boot")
  skip_on_cran()
  f <- mpg ~ wt * hp
  vars <- c("mpg", "wt", "hp")
  R <- 1000L
  b <- stdreg_boot(lm(f, mt), R = R, seed = 11, progress = FALSE,
                   standardize = "variables")
  set.seed(12)
  ref <- boot::boot(mt, function(d, i) {
    refit_reference(f, d[i, ], vars)$betastar
  }, R = R)
  ours_t <- b$t[stats::complete.cases(b$t), 1:3, drop = FALSE]
  # The Monte Carlo standard error of a standard deviation s of R draws is
  # s sqrt((kurtosis - 1) / (4 R)); the two runs are independent.
  mc_se <- function(t) {
    s <- apply(t, 2L, sd)
    kurt <- apply(t, 2L, function(v) mean((v - mean(v))^4) / var(v)^2)
    s * sqrt((kurt - 1) / (4 * nrow(t)))
  }
  diff <- apply(ours_t, 2L, sd) - apply(ref$t, 2L, sd)
  tol <- 4 * sqrt(mc_se(ours_t)^2 + mc_se(ref$t)^2)
  expect_true(all(abs(diff) < tol),
              label = sprintf("SE differences %s within %s",
                              paste(signif(diff, 3), collapse = ", "),
                              paste(signif(tol, 3), collapse = ", ")))
  # And they are not the standard errors of the columns standardized.
  bc <- stdreg_boot(lm(f, mt), R = R, seed = 11, progress = FALSE)
  expect_true(all(abs(bc$se[1:3] - b$se[1:3]) > tol))
})

test_that("R-squared, whole terms, blocks and dominance do not depend on it", {
  fit <- lm(mpg ~ wt * factor(cyl) + hp, mtcars)
  args <- list(fit, importance = TRUE,
               blocks = list(a = ~ hp, b = ~ wt:factor(cyl)))
  cols <- do.call(stdreg_jack, args)
  vars <- do.call(stdreg_jack, c(args, standardize = "variables"))
  same <- grepl("^(rsq|adjrsq|dominance|deltarsq|spcorsq)|^(spcor|pcorsq):wt:",
                names(coef(cols)))
  expect_equal(vars$t[, same], cols$t[, same], tolerance = 1e-9)
  # The slopes of the terms that the interaction contains do differ (that
  # of wt does not: the dummies it is multiplied by are not centred).
  expect_false(isTRUE(all.equal(coef(vars)[["betastar:factor(cyl)6"]],
                                coef(cols)[["betastar:factor(cyl)6"]])))
  # A block gain is the R-squared the refit on z-scores gains.
  z <- z_scored(mtcars, c("mpg", "wt", "hp"))
  gain <- summary(lm(mpg ~ wt * factor(cyl) + hp, z))$r.squared -
    summary(lm(mpg ~ wt + factor(cyl) + hp, z))$r.squared
  expect_equal(coef(vars)[["deltarsq:b"]], gain, tolerance = 1e-10)
})

test_that("terms without variables to standardize first are refused", {
  cases <- list(
    list(f = mpg ~ poly(wt, 2) + hp, msg = "orthogonal poly"),
    list(f = mpg ~ splines::ns(wt, 3) + hp, msg = "columns of its own"),
    list(f = mpg ~ poly(wt, hp, degree = 2, raw = TRUE),
         msg = "columns of its own"),
    list(f = mpg ~ wt + wt:hp, msg = "needs 'hp' as a term of its own"),
    list(f = mpg ~ wt + hp + disp + wt:hp:disp, msg = "lower-order terms"),
    list(f = mpg ~ I(wt^2) + hp, msg = "needs 'wt' as a term of its own"),
    list(f = mpg ~ factor(cyl) + factor(cyl):wt,
         msg = "needs 'wt' as a term of its own")
  )
  for (case in cases) {
    fit <- lm(case$f, mtcars)
    expect_error(stdreg(fit, standardize = "variables"), case$msg,
                 info = deparse(case$f))
    # The columns are standardized as ever.
    expect_s3_class(stdreg(fit), "stdreg")
  }
  expect_error(stdreg(lm(mpg ~ wt, mtcars), standardize = "both"),
               "`standardize` must be \"columns\" or \"variables\"")
})

test_that("the results say how they were standardized", {
  fit <- lm(mpg ~ wt * hp, mtcars)
  v <- stdreg_boot(fit, R = 400, seed = 1, progress = FALSE,
                   standardize = "variables")
  cases <- list(list(x = stdreg(fit), how = "columns"),
                list(x = stdreg(fit, standardize = "variables"),
                     how = "variables"),
                list(x = v, how = "variables"),
                list(x = stdreg_jack(fit), how = "columns"))
  line <- c(columns = "Standardized: columns of the model matrix",
            variables = "Standardized: variables, before the terms are formed")
  for (case in cases) {
    out <- capture.output(print(case$x))
    expect_true(line[[case$how]] %in% out, info = case$how)
    expect_identical(unique(tidy(case$x)$standardize), case$how)
    expect_identical(glance(case$x)$standardize, case$how)
  }
  expect_true(line[["variables"]] %in% capture.output(print(summary(v))))
})

test_that("imputed data are standardized the same way in every data set", {
  set.seed(3)
  sets <- lapply(1:2, function(i) {
    d <- mtcars[c("mpg", "wt", "hp")]
    d$wt <- d$wt + rnorm(32, 0, 0.05)
    d
  })
  f <- mpg ~ wt * hp
  mi <- stdreg(f, data = sets, standardize = "variables")
  per_set <- vapply(sets, function(d) {
    refit_reference(f, d, c("mpg", "wt", "hp"))$betastar
  }, numeric(3))
  expect_equal(unname(coef(mi)[1:3]), rowMeans(per_set), tolerance = 1e-10)
  expect_identical(glance(mi)$standardize, "variables")
  bj <- stdreg_jack(f, data = sets, standardize = "variables")
  expect_identical(vapply(bj$imputations, function(r) r$standardize, ""),
                   c("variables", "variables"))
  expect_equal(unname(coef(bj)[1:3]), rowMeans(per_set), tolerance = 1e-10)
})

test_that("bootstrap then impute z-scores each completed resample", {
  d <- mtcars[c("mpg", "wt", "hp")]
  d$wt[c(3, 9, 20)] <- NA
  fill <- function(x) {
    x$wt[is.na(x$wt)] <- mean(x$wt, na.rm = TRUE)
    x
  }
  b <- stdreg_boot_mi(mpg ~ wt * hp, data = d, impute = fill, R = 20,
                      seed = 1, standardize = "variables")
  ref <- refit_reference(mpg ~ wt * hp, fill(d), c("mpg", "wt", "hp"))
  expect_equal(unname(b$t_full[1, 1:3]), ref$betastar, tolerance = 1e-10)
  expect_identical(glance(b)$standardize, "variables")
})
