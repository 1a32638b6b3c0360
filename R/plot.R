#' Plot a resampling result
#'
#' With `kind = "histograms"` (the default), draws a histogram of the
#' replicates of each selected parameter (bootstrap resamples, or the
#' leave-one-out values of a jackknife), with the estimate as a solid line
#' and the confidence limits as dashed lines, as a legend above each page
#' says: the picture of the resampling, as boot draws it. With
#' `kind = "intervals"`, draws the picture of the results instead: each
#' statistic's estimate and interval, one row per term, on one axis per
#' statistic ([plot_intervals()]). Base graphics.
#'
#' The histograms fill pages of at most 12. On an interactive device you are
#' asked before each new page; on a file device each page is a new page of
#' the file, or a new file when the name has a number format:
#' `png("boot%02d.png")` writes `boot01.png`, `boot02.png`, ...; and
#' `parm = "betastar"` draws the slopes alone. The intervals of all
#' selected parameters fit one page.
#'
#' @param x A result of [stdreg_boot()], [stdreg_jack()] or
#'   [stdreg_compare()].
#' @param parm,level,type As in [confint.stdreg_resample()]; by default all
#'   parameters, 95% percentile limits for a bootstrap and normal limits for
#'   a jackknife.
#' @param breaks Passed to [graphics::hist()].
#' @param ... For histograms, passed to [graphics::hist()]: its arguments
#'   (such as `col`, `border`, `xlim`, `freq`) and graphical parameters
#'   that can be given to a high-level plot (such as `cex.main`, `las`).
#'   For intervals, `order`, `col` and `pch` of [plot_intervals()].
#'   Anything else is refused, naming it (and the argument meant, for
#'   boot's `conf` or a `method` that should be `type`).
#' @param kind `"histograms"` of the replicates, or `"intervals"`: the
#'   estimates with their intervals. Give it by name.
#' @return For histograms `x`, invisibly; for intervals the table drawn
#'   (see [stdreg_intervals()]), invisibly.
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' plot(b, "betastar")
#' plot(b, c("betastar", "rsq"), kind = "intervals")
#' @export
plot.stdreg_resample <- function(x, parm = NULL, level = 0.95, type = NULL,
                                 breaks = "Sturges", ...,
                                 kind = c("histograms", "intervals")) {
  kind <- match.arg(kind)
  if (kind == "intervals") {
    if (!missing(breaks)) {
      stop("`breaks` is for kind = \"histograms\"; intervals have none.",
           call. = FALSE)
    }
    check_interval_plot_dots(...)
    return(plot_intervals(x, parm, level, type, ...))
  }
  check_hist_dots(...)
  r <- interval_request(x, parm, level, type)
  p <- r$p
  level <- r$level
  type <- r$type
  lim <- interval_limits(x, p, level, type)
  per_page <- min(length(p), 12L)
  cols <- ceiling(sqrt(per_page))
  old <- graphics::par(mfrow = c(ceiling(per_page / cols), cols),
                       mar = c(4, 3, 2.5, 1), oma = c(0, 0, 1.5, 0))
  on.exit(graphics::par(old))
  if (length(p) > per_page && grDevices::dev.interactive()) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  limits <- sprintf("%s %s limits", limit_level(level),
                    describe_types(type, x$params[p, "statistic"]))
  ok <- kept(x$t)
  for (i in seq_along(p)) {
    name <- p[i]
    panel <- list(main = name, xlab = "", ylab = "", col = "grey85",
                  border = "grey60")
    # What the caller gives replaces the look of the panels.
    panel[names(list(...))] <- NULL
    draw <- function(...) graphics::hist(ok[, name], breaks = breaks, ...)
    do.call(draw, c(panel, list(...)))
    graphics::abline(v = x$t0[[name]], lwd = 2)
    graphics::abline(v = lim[name, ], lty = 2)
    if ((i - 1L) %% per_page == 0L) page_legend(limits)
  }
  invisible(x)
}

# The key to the lines, centred in the outer margin above the panels.
page_legend <- function(limits) {
  graphics::legend(
    x = graphics::grconvertX(0.5, "ndc", "user"),
    y = graphics::grconvertY(1, "ndc", "user"), xjust = 0.5, yjust = 1,
    legend = c("estimate", limits), lty = c(1, 2), lwd = c(2, 1),
    horiz = TRUE, bty = "n", xpd = NA, cex = 0.8)
}

# What plot() passes to hist(): its own arguments (all but the data, and
# `plot`, without which nothing is drawn to mark), those its drawing
# functions take, and the graphical parameters that may be set in a
# high-level plot. A name outside these would draw the same histogram and
# say nothing, or only warn.
hist_args <- c(
  "freq", "probability", "include.lowest", "right", "fuzz", "density",
  "angle", "col", "border", "main", "xlim", "ylim", "xlab", "ylab", "axes",
  "labels", "nclass", "warn.unused", "sub", "lty", "ann", "asp", "log",
  "line", "outer")
inline_par_args <- c(
  "adj", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main", "cex.sub",
  "col.axis", "col.lab", "col.main", "col.sub", "crt", "err", "family", "fg",
  "font", "font.axis", "font.lab", "font.main", "font.sub", "lab", "las",
  "lend", "ljoin", "lmitre", "lwd", "mgp", "mkh", "pch", "smo", "srt", "tck",
  "tcl", "xaxp", "xaxs", "xaxt", "xpd", "yaxp", "yaxs", "yaxt")

check_hist_dots <- function(...) {
  nms <- dot_names(...)
  unused <- nms[!(nms %in% c(hist_args, inline_par_args)) |
                  nms %in% names(interval_renames)]
  refuse_unused(unused, interval_renames)
}

# What plot(kind = "intervals") passes to plot_intervals().
check_interval_plot_dots <- function(...) {
  nms <- dot_names(...)
  refuse_unused(nms[!(nms %in% c("order", "col", "pch"))], interval_renames)
}

#' Plot a pooled result of imputed data
#'
#' Draws the pooled estimates of a result on multiply imputed data (see
#' [stdreg_mi]) with their Rubin's t intervals, one row per term, as
#' [plot_intervals()] draws those of one data set: `plot(x)` is
#' `plot_intervals(x)`. A pooled result has no replicates of its own to
#' draw as histograms; those of imputation i are
#' `plot(x$imputations[[i]])`.
#'
#' @param x A result of [stdreg_boot()], [stdreg_jack()] or
#'   [stdreg_compare()] on imputed data.
#' @param parm,level As in [confint.stdreg_mi()].
#' @param ... `order`, `col` and `pch` of [plot_intervals()].
#' @param kind `"intervals"`; `"histograms"` is refused, saying which plot
#'   draws them.
#' @return The table drawn (see [stdreg_intervals()]), invisibly.
#' @examples
#' if (requireNamespace("mice", quietly = TRUE)) {
#'   imp <- mice::mice(mice::nhanes, m = 5, seed = 1, printFlag = FALSE)
#'   b <- stdreg_boot(bmi ~ age + chl, data = imp, R = 199, seed = 1)
#'   plot(b, "betastar")
#' }
#' @export
plot.stdreg_mi <- function(x, parm = NULL, level = 0.95, ...,
                           kind = c("intervals", "histograms")) {
  kind <- match.arg(kind)
  if (kind == "histograms") {
    stop(paste0("a pooled result has no replicates of its own to draw: ",
                "plot(x$imputations[[1]]) draws the histograms of the ",
                "first imputation's."), call. = FALSE)
  }
  nms <- dot_names(...)
  refuse_unused(nms[!(nms %in% c("order", "col", "pch"))], interval_renames,
                note = mi_note(x))
  plot_intervals(x, parm, level, ...)
}
