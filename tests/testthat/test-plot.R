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
