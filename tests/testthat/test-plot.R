test_that("plot draws one panel per parameter, 12 to a page", {
  b <- boot_fit()
  grDevices::pdf(NULL)
  expect_identical(plot(b, "betastar", type = "bca"), b)
  expect_silent(plot(b))
  grDevices::dev.off()
  # One file per page: 19 parameters fill two pages, the slopes one.
  b19 <- stdreg_boot(attitude, R = 50, seed = 1, progress = FALSE)
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(list(parm = NULL, pages = 2L, prefix = "all"),
                list(parm = "betastar", pages = 1L, prefix = "slopes"))
  for (case in cases) {
    grDevices::png(file.path(dir, paste0(case$prefix, "%02d.png")))
    suppressWarnings(plot(b19, case$parm))
    grDevices::dev.off()
    expect_length(list.files(dir, paste0("^", case$prefix)), case$pages)
  }
})

test_that("plot draws the replicates, the estimate and the limits, with a key", {
  b <- boot_fit()
  drawn <- new.env()
  drawn$abline <- list()
  drawn$legend <- list()
  drawn$hist <- list()
  # The tracer keeps one argument of each call, read in the traced frame.
  record <- function(what, arg) {
    bquote(assign(.(what), c(get(.(what), envir = .(drawn)), list(.(as.name(arg)))),
                  envir = .(drawn)))
  }
  suppressMessages({
    trace("abline", record("abline", "v"), where = asNamespace("graphics"), print = FALSE)
    trace("legend", record("legend", "legend"), where = asNamespace("graphics"), print = FALSE)
    trace("hist.default", record("hist", "x"), where = asNamespace("graphics"), print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("abline", where = asNamespace("graphics"))
    untrace("legend", where = asNamespace("graphics"))
    untrace("hist.default", where = asNamespace("graphics"))
  }))
  grDevices::pdf(NULL)
  plot(b, c("rsq", "spcor:x2"), level = 0.9, type = "basic")
  grDevices::dev.off()
  expect_length(drawn$hist, 2)
  ok <- b$t[stats::complete.cases(b$t), ]
  expect_identical(drawn$hist[[2]], ok[, "spcor:x2"])
  expect_equal(drawn$abline, list(coef(b)[["rsq"]], unname(confint(b, "rsq", 0.9, "basic")[1, ]),
                       coef(b)[["spcor:x2"]],
                       unname(confint(b, "spcor:x2", 0.9, "basic")[1, ])),
               ignore_attr = TRUE)
  # One key per page, naming the lines.
  expect_length(drawn$legend, 1)
  expect_identical(drawn$legend[[1]], c("estimate", "90% basic limits"))
})

test_that("plot passes hist() its arguments and refuses any other", {
  b <- boot_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # The graphical parameters let through are those of par().
  expect_true(all(kovrin:::inline_par_args %in% names(graphics::par())))
  # The look of the panels can be changed (col used to be refused as given
  # twice).
  expect_identical(plot(b, "rsq", col = "red", border = NA, las = 1,
                        cex.main = 0.8, freq = FALSE), b)
  cases <- list(
    list(quote(plot(b, "rsq", levels = 0.9)), "'levels' \\(did you mean `level`\\?\\)"),
    list(quote(plot(b, "rsq", colour = "red")), "^unused argument: 'colour'\\.$"),
    list(quote(plot(b, "rsq", 0.9, "pc", "Sturges", 2)), "^unused argument: '\\(unnamed\\)'\\.$"),
    list(quote(plot(b, "rsq", plot = FALSE)), "^unused argument: 'plot'\\.$"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

# Calls to the drawing functions while `expr` runs, one list per function,
# each entry the arguments named in `args` as the traced frame had them.
record_drawing <- function(expr) {
  drawn <- new.env()
  args <- list(segments = c("x0", "x1", "y0"), points = "x",
               abline = c("v", "h"), axis = c("side", "labels"),
               mtext = "text", legend = "legend")
  for (f in names(args)) assign(f, list(), envir = drawn)
  for (f in names(args)) {
    vals <- lapply(args[[f]], function(a) {
      bquote(if (!missing(.(as.name(a)))) .(as.name(a)))
    })
    names(vals) <- args[[f]]
    tracer <- bquote(assign(.(f), c(get(.(f), envir = .(drawn)),
                                    list(list(..(vals)))), envir = .(drawn)),
                     splice = TRUE)
    suppressMessages(trace(f, tracer, where = asNamespace("graphics"),
                           print = FALSE))
  }
  on.exit(suppressMessages(for (f in names(args)) {
    untrace(f, where = asNamespace("graphics"))
  }))
  value <- force(expr)
  c(list(value = value), as.list(drawn))
}

# The row labels drawn on each panel, top to bottom.
drawn_labels <- function(drawn) {
  left <- Filter(function(a) identical(a$side, 2), drawn$axis)
  lapply(left, `[[`, "labels")
}

test_that("interval plots draw the limits of confint(), one row per term, for every kind of result", {
  d <- small_data()
  strata <- rep(1:2, 20)
  clusters <- rep(1:10, each = 4)
  expect_warning(clustered <- stdreg_boot(d, R = 200, seed = 3,
                                          cluster = clusters, progress = FALSE),
                 "10 clusters are few")
  b <- stdreg_boot(d, R = 200, seed = 3, importance = TRUE,
                   blocks = list(late = c("x2", "x3")), progress = FALSE)
  cases <- list(
    list(x = b, parm = c("betastar", "rsq", "adjrsq"), type = "bca",
         panels = list(c("x1", "x2", "x3"), c("rsq", "adjrsq")),
         zero = c(TRUE, FALSE)),
    list(x = stdreg_boot(d, R = 200, seed = 3, strata = strata,
                         progress = FALSE),
         parm = "spcor", type = NULL, panels = list(c("x1", "x2", "x3")),
         zero = TRUE),
    list(x = clustered,
         parm = c("pcorsq", "betastar"), type = "basic",
         panels = list(c("x1", "x2", "x3"), c("x1", "x2", "x3")),
         zero = c(FALSE, TRUE)),
    list(x = stdreg_jack(d), parm = "betastar", type = NULL,
         panels = list(c("x1", "x2", "x3")), zero = TRUE),
    list(x = stdreg_compare(b, "spcor"), parm = NULL, type = "pc",
         panels = list(c("x1 - x2", "x1 - x3", "x2 - x3")), zero = TRUE),
    list(x = b, parm = c("dominance", "deltarsq"), type = "pc",
         panels = list(c("x1", "x2", "x3"), "late"), zero = c(FALSE, FALSE)))
  file <- tempfile()
  on.exit(unlink(file))
  devices <- list(png = function() grDevices::png(file, 800, 600),
                  pdf = function() grDevices::pdf(file, 7, 5))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    ci <- confint(case$x, case$parm, level = 0.9, type = case$type)
    for (dev in names(devices)) {
      info <- paste("case", i, dev)
      devices[[dev]]()
      drawn <- record_drawing(
        plot(case$x, case$parm, level = 0.9, type = case$type,
             kind = "intervals"))
      grDevices::dev.off()
      tab <- drawn$value
      expect_s3_class(tab, "stdreg_intervals")
      # The table holds the limits of confint(), parameter by parameter...
      expect_equal(tab$lower, unname(ci[tab$parameter, 1]), info = info)
      expect_equal(tab$upper, unname(ci[tab$parameter, 2]), info = info)
      expect_setequal(tab$parameter, rownames(ci))
      # ...and the segments drawn are those limits, at the points' heights.
      x0 <- unlist(lapply(drawn$segments, `[[`, "x0"))
      x1 <- unlist(lapply(drawn$segments, `[[`, "x1"))
      expect_equal(sort(x0), sort(unname(ci[, 1])), info = info)
      expect_equal(sort(x1), sort(unname(ci[, 2])), info = info)
      expect_equal(sort(unlist(lapply(drawn$points, `[[`, "x"))),
                   sort(unname(coef(case$x)[rownames(ci)])), info = info)
      # One panel per statistic, one row per term.
      expect_identical(drawn_labels(drawn), case$panels, info = info)
      zeros <- vapply(drawn$abline, function(a) identical(a$v, 0), NA)
      expect_identical(sum(zeros), sum(case$zero), info = info)
    }
  }
})

test_that("the reference line at 0 goes to the slopes' panel and not to R-squared's", {
  b <- boot_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (parm in list("rsq", "betastar")) {
    drawn <- record_drawing(plot_intervals(b, parm))
    zeros <- vapply(drawn$abline, function(a) identical(a$v, 0), NA)
    expect_identical(any(zeros), parm == "betastar", info = parm)
  }
})

test_that("interval plots order the terms as summary() does, or by size", {
  b <- boot_fit()
  est <- coef(b)[c("spcor:x1", "spcor:x2", "spcor:x3")]
  terms <- c("x1", "x2", "x3")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(list(order = "summary", labels = terms),
                list(order = "size", labels = terms[order(est,
                                                          decreasing = TRUE)]))
  for (case in cases) {
    drawn <- record_drawing(plot(b, "spcor", kind = "intervals",
                                 order = case$order))
    expect_identical(drawn_labels(drawn), list(case$labels), info = case$order)
  }
  expect_false(identical(cases[[1]]$labels, cases[[2]]$labels))
})

test_that("two results are drawn side by side, with a key naming them", {
  d <- small_data()
  rows <- stdreg_boot(d, R = 200, seed = 4, progress = FALSE)
  jack <- stdreg_jack(d)
  grDevices::png(tempfile(fileext = ".png"), 800, 600)
  drawn <- without_extremes(record_drawing(plot_intervals(
    list(rows = rows, jack = jack), c("betastar", "rsq"))))
  grDevices::dev.off()
  tab <- drawn$value
  expect_identical(unique(tab$result), c("rows", "jack"))
  for (r in list(list("rows", rows), list("jack", jack))) {
    mine <- tab[tab$result == r[[1]], ]
    ci <- without_extremes(confint(r[[2]], c("betastar", "rsq")))
    expect_equal(cbind(mine$lower, mine$upper), unname(ci[mine$parameter, ]))
  }
  # One row per term, both results on it, the first result above.
  expect_identical(drawn_labels(drawn), list(c("x1", "x2", "x3"), "rsq"))
  expect_true(all(tab$y[tab$result == "rows"] < tab$y[tab$result == "jack"]))
  # Each result's key names its types, and the statistics of each.
  expect_identical(drawn$legend[[1]]$legend, c(
    "rows (expanded percentile (betastar), expanded bias-corrected (rsq))",
    "jack (jackknife t)"))
  expect_error(plot_intervals(list(rows, jack)), "must name each result")
  expect_error(plot_intervals(list(a = rows, b = "jack")), "`x` must be")
  expect_error(plot_intervals(list(a = rows, b = jack), type = "bca"),
               "in `x\\$b`: `type` \"bca\" needs bootstrap replicates")
})

test_that("a withheld interval is drawn as a point without a segment, with a note", {
  b <- boot_fit()
  # Every replicate of one slope lost: its interval cannot be formed.
  b$t[, "betastar:x2"] <- NaN
  expect_warning(ci <- confint(b, "betastar"), "betastar:x2")
  expect_true(all(is.na(ci["betastar:x2", ])))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- suppressWarnings(record_drawing(plot_intervals(b, "betastar")))
  x0 <- unlist(lapply(drawn$segments, `[[`, "x0"))
  expect_equal(x0, unname(ci[c("betastar:x1", "betastar:x3"), 1]))
  expect_length(unlist(lapply(drawn$points, `[[`, "x")), 3)
  notes <- unlist(lapply(drawn$mtext, `[[`, "text"))
  expect_match(paste(notes, collapse = " "), "withheld.*betastar:x2")
})

test_that("dominance weights say that they add up to R-squared", {
  b <- stdreg_boot(small_data(), R = 100, seed = 5, importance = TRUE,
                   progress = FALSE)
  tab <- stdreg_intervals(b, "dominance")
  w <- coef(b)[tab$parameter]
  expect_equal(sum(w), coef(b)[["rsq"]], tolerance = 1e-10)
  expect_match(unique(tab$panel),
               sprintf("add up to R-squared = %s", format(sum(w), digits = 3)),
               fixed = TRUE)
})

test_that("interval plots refuse what they cannot use", {
  b <- boot_fit()
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(b, kind = "intervals", breaks = 10)), "`breaks` is for"),
    list(quote(plot(b, kind = "intervals", border = NA)),
         "^unused argument: 'border'\\.$"),
    list(quote(plot(b, kind = "intervals", conf = 0.9)),
         "'conf' \\(did you mean `level`\\?\\)"),
    list(quote(plot(b, kind = "forest")), "should be one of"),
    list(quote(plot_intervals(b, order = "alphabet")), "should be one of"),
    list(quote(plot_intervals(lm(rating ~ ., attitude))), "^`x` must be"),
    list(quote(plot(stdreg_intervals(b), lwd = 2)), "'lwd'"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("autoplot() draws the same intervals as a ggplot", {
  skip_if_not_installed("ggplot2")
  d <- small_data()
  rows <- stdreg_boot(d, R = 200, seed = 4, progress = FALSE)
  g <- ggplot2::autoplot(rows, c("betastar", "rsq"), type = "basic")
  expect_s3_class(g, "ggplot")
  built <- ggplot2::ggplot_build(g)
  kinds <- vapply(g$layers, function(l) class(l$geom)[1], "")
  ranges <- built$data[[which(kinds == "GeomLinerange")]]
  ci <- confint(rows, c("betastar", "rsq"), type = "basic")
  expect_equal(sort(ranges$xmin), sort(unname(ci[, 1])))
  expect_equal(sort(ranges$xmax), sort(unname(ci[, 2])))
  refs <- built$data[[which(kinds == "GeomVline")]]
  expect_identical(nrow(refs), 1L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(print(ggplot2::autoplot(stdreg_intervals(
    list(rows = rows, jack = stdreg_jack(d)), "betastar"))))
})

# Completed data sets of small_data() whose first eight x1 were missing,
# each filled in its own way.
completed_sets <- function(m = 4L) {
  d <- small_data()
  lapply(seq_len(m), function(i) {
    set.seed(100 + i)
    d$x1[1:8] <- d$x1[1:8] + stats::rnorm(8, sd = 0.6)
    d
  })
}

test_that("pooled results are drawn beside those of one data set, labelled Rubin's t", {
  skip_if_not_installed("mice")
  sets <- completed_sets()
  mi <- stdreg_boot(y ~ x1 + x2 + x3, data = sets, R = 100, seed = 1,
                    progress = FALSE)
  cc <- stdreg_boot(y ~ x1 + x2 + x3, data = small_data()[-(1:8), ],
                    R = 100, seed = 2, progress = FALSE)
  grDevices::png(tempfile(fileext = ".png"), 800, 600)
  drawn <- record_drawing(plot_intervals(
    list(complete_case = cc, imputed = mi), c("betastar", "rsq"),
    type = "perc"))
  grDevices::dev.off()
  tab <- drawn$value
  expect_identical(drawn$legend[[1]]$legend,
                   c("complete_case (percentile)", "imputed (Rubin's t)"))
  mine <- tab[tab$result == "complete_case", ]
  expect_equal(cbind(mine$lower, mine$upper),
               unname(confint(cc, type = "perc")[mine$parameter, ]))
  # The slopes' limits of the imputed result: mice's pooling of each
  # imputation's estimate and bootstrap variance.
  pooled <- tab[tab$result == "imputed" & tab$statistic == "betastar", ]
  for (i in seq_len(nrow(pooled))) {
    p <- pooled$parameter[i]
    Q <- vapply(mi$imputations, function(r) r$t0[[p]], 0)
    U <- vapply(mi$imputations, function(r) stats::var(r$t[, p]), 0)
    ref <- mice::pool.scalar(Q, U, n = 40, k = 4)
    half <- stats::qt(0.975, ref$df) * sqrt(ref$t)
    expect_equal(c(pooled$lower[i], pooled$upper[i]), ref$qbar + c(-1, 1) * half,
                 info = p)
  }
  expect_identical(unique(tab$type[tab$result == "imputed"]), "rubin")
  # Pooled differences have panels of their own, with a line at 0.
  diffs <- stdreg_intervals(stdreg_compare(mi, "betastar"))
  expect_identical(unique(diffs$panel), "Differences of standardized slopes")
  expect_true(all(diffs$reference))
  # plot() of the pooled result draws its intervals; so does autoplot().
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  alone <- plot(mi, "betastar")
  expect_equal(cbind(alone$lower, alone$upper),
               unname(confint(mi, "betastar")))
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(mi, "betastar"))
  kinds <- vapply(built$plot$layers, function(l) class(l$geom)[1], "")
  ranges <- built$data[[which(kinds == "GeomLinerange")]]
  expect_equal(sort(ranges$xmin), sort(unname(confint(mi, "betastar")[, 1])))
})

test_that("pooled results refuse what they have not got, saying what does", {
  sets <- completed_sets(2L)
  mi <- stdreg_boot(y ~ x1 + x2, data = sets, R = 30, seed = 1,
                    progress = FALSE)
  point <- stdreg(y ~ x1 + x2, data = sets)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cases <- list(
    list(quote(plot(mi, kind = "histograms")), "plot\\(x\\$imputations"),
    list(quote(plot_intervals(mi, type = "bca")), "Rubin's t interval"),
    list(quote(plot(mi, type = "bca")), "'type'.*Rubin's t interval"),
    list(quote(stdreg_intervals(point)), "point estimates only"),
    list(quote(stdreg_compare(point)), "point estimates only"),
    list(quote(plot_intervals(list(a = mi, b = point))),
         "in `x\\$b`: .*point estimates only"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
