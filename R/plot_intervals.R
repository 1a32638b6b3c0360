#' Estimates and intervals, one row per term
#'
#' The picture of a result that a paper needs: for each statistic a panel
#' with one row per term, the estimate as a point and its confidence
#' interval as a segment (a dot-and-whisker or forest plot), with the
#' limits of [confint()][confint.stdreg_resample] for the same `level` and
#' `type`. Statistics on different scales get panels of their own
#' (standardized slopes; R-squared and adjusted R-squared; semipartial
#' correlations; squared partial correlations; dominance weights, whose
#' panel says that they add up to R-squared; the R-squared gained by each
#' block; the differences of [stdreg_compare()]), each with its own axis.
#' Slopes, semipartial correlations and differences get a dashed line at 0.
#'
#' `stdreg_intervals()` computes the table that is drawn; `plot()` draws it
#' with base graphics, and `autoplot()` (when ggplot2 is installed) gives
#' the same picture as a ggplot object. `plot_intervals()` is
#' `plot(stdreg_intervals(...))`, and `plot(x, kind = "intervals")` of a
#' result calls it.
#'
#' Two or more results side by side (rows against clusters, or two models)
#' are a named list: `plot_intervals(list(rows = b1, clusters = b2))`. Each
#' term then has a row with one point and segment per result, in the
#' colours of the key above the panels; the terms of all results are drawn,
#' in the order of the first result that has them. Without `type`, each
#' statistic of a result has its default type (see
#' [confint.stdreg_resample()]; the jackknife t interval for a jackknife,
#' Rubin's t for imputed data), and the key names each result's types when
#' they differ.
#'
#' An interval that cannot be formed (its limits are `NA`, as `confint()`
#' gives them with a warning) is drawn as a point without a segment, and a
#' note below the panels names it; an estimate that is not defined is not
#' drawn, and the note names it too.
#'
#' A result on multiply imputed data ([stdreg_mi]) is drawn with its
#' pooled estimates and Rubin's t intervals, alone or in a list beside
#' results of one data set (`list(complete_case = cc, imputed = mi)`); the
#' key says "Rubin's t". It has no other interval type: `type` is refused
#' for it alone, and in a list applies to the results that have types.
#'
#' @param x For `stdreg_intervals()` and `plot_intervals()`: a result of
#'   [stdreg_boot()], [stdreg_jack()] or [stdreg_compare()], of one data
#'   set or of imputed data, or a named list of such results. For
#'   `plot()`: a table of `stdreg_intervals()`.
#' @param parm,level,type As in [confint.stdreg_resample()]; by default all
#'   parameters of each result, 95% limits of the default type of each
#'   result.
#' @param order `"summary"` keeps the terms in the order of `summary()`,
#'   top to bottom; `"size"` sorts them by estimate within each panel,
#'   largest on top (by the first result that has them).
#' @param col,pch The colour and plotting symbol of each result, recycled;
#'   by default black and filled circles for the first result, and colours
#'   that colour-blind readers can tell apart for the others.
#' @param ... Not used: any argument here is refused, naming it. For
#'   `plot_intervals()`, passed to `plot()` (`col`, `pch`).
#' @return `stdreg_intervals()`: a data frame of class `"stdreg_intervals"`
#'   with one row per result and parameter: `result` (the name in the list,
#'   or `""`), `panel` (its title), `parameter` (as in `coef()`),
#'   `statistic`, `term`, `label` (the row's label), `estimate`, `lower`,
#'   `upper`, `type` (as in `as.data.frame()`, `"rubin"` for a pooled
#'   result), `interval` (its name in the key), `method` (`"bootstrap"` or
#'   `"jackknife"`), `level`, `reference` (whether the panel has a line at
#'   0) and `row` (the row in its panel, 1 on top). `plot()` and
#'   `plot_intervals()` return it invisibly, with the column `y`: where on
#'   its panel's vertical axis each point was drawn.
#' @seealso [plot.stdreg_resample()] for the histograms of the replicates.
#' @examples
#' b <- stdreg_boot(attitude, R = 499, seed = 1)
#' plot_intervals(b, c("betastar", "rsq", "adjrsq"))
#' plot(b, "betastar", kind = "intervals", type = "bca", order = "size")
#'
#' # Two results side by side: the bootstrap and the jackknife.
#' j <- stdreg_jack(attitude)
#' plot_intervals(list(bootstrap = b, jackknife = j), "betastar")
#' head(stdreg_intervals(b, "spcor"))
#' @export
stdreg_intervals <- function(x, parm = NULL, level = 0.95, type = NULL,
                             order = c("summary", "size")) {
  results <- interval_results(x)
  level <- check_level(level)
  order <- match.arg(order)
  # Every request is checked before any limits are computed.
  requests <- lapply(seq_along(results), function(i) {
    result_request(results[[i]], names(results)[i], parm, level, type)
  })
  pieces <- lapply(seq_along(results), function(i) {
    result_intervals(results[[i]], names(results)[i], requests[[i]])
  })
  tab <- do.call(rbind, pieces)
  tab$panel <- panel_titles(tab, results)
  tab$row <- panel_rows(tab, order)
  rownames(tab) <- NULL
  structure(tab, class = c("stdreg_intervals", "data.frame"))
}

#' @rdname stdreg_intervals
#' @export
plot_intervals <- function(x, parm = NULL, level = 0.95, type = NULL,
                           order = c("summary", "size"), ...) {
  graphics::plot(stdreg_intervals(x, parm, level, type, order), ...)
}

# A result, or a named list of results, as a named list.
interval_results <- function(x) {
  if (is_interval_result(x)) return(stats::setNames(list(x), ""))
  expected <- paste0("a result of stdreg_boot(), stdreg_jack() or ",
                     "stdreg_compare(), of one data set or of imputed ",
                     "data, or a named list of them")
  if (!is.list(x) || is.object(x) || length(x) == 0L ||
      !all(vapply(x, is_interval_result, logical(1)))) {
    arg_error("x", expected, x)
  }
  nms <- names(x)
  if (is.null(nms) || anyNA(nms) || any(nms == "") || anyDuplicated(nms)) {
    stop(paste0("`x` must name each result it holds, once (as in ",
                "list(rows = b1, clusters = b2)): the names label the key."),
         call. = FALSE)
  }
  x
}

is_interval_result <- function(x) {
  inherits(x, c("stdreg_resample", "stdreg_mi"))
}

# Whether a result holds differences, whose panels are their own.
is_comparison <- function(x) {
  inherits(x, c("stdreg_compare", "stdreg_mi_compare"))
}

# The checked request of one result; an error names the result. `alone`:
# whether it is the only result drawn.
result_request <- function(object, name, parm, level, type) {
  tryCatch(interval_request_of(object, parm, level, type, alone = name == ""),
           error = function(e) {
             if (name == "") stop(e)
             stop(sprintf("in `x$%s`: %s", name, conditionMessage(e)),
                  call. = FALSE)
           })
}

interval_request_of <- function(object, parm, level, type, alone) {
  UseMethod("interval_request_of")
}

#' @exportS3Method
interval_request_of.stdreg_resample <- function(object, parm, level, type,
                                                alone) {
  interval_request(object, parm, level, type)
}

# A pooled result has Rubin's interval alone: `type` is refused for it
# drawn alone, and in a list it is the type of the results that have
# types.
#' @exportS3Method
interval_request_of.stdreg_mi <- function(object, parm, level, type, alone) {
  if (alone && !is.null(type)) {
    stop(sprintf("`type` is not used here: %s.", mi_note(object)),
         call. = FALSE)
  }
  check_pooled_intervals(object, "stdreg_intervals")
  list(p = select_params(parm, object$params), level = check_level(level),
       type = NULL)
}

# The rows of one result: its estimates and the limits of confint().
result_intervals <- function(object, name, r) {
  p <- r$p
  lim <- result_limits(object, r)
  info <- object$params[p, , drop = FALSE]
  data.frame(
    result = name, panel = NA_character_, parameter = p,
    statistic = info$statistic, term = info$term,
    label = ifelse(is.na(info$term), p, info$term),
    estimate = unname(stats::coef(object)[p]), lower = unname(lim[, 1L]),
    upper = unname(lim[, 2L]), type = if (is.null(r$type)) "rubin" else as.character(r$type),
    interval = interval_words(object, r$type), method = object$method,
    level = r$level, reference = is_comparison(object) | info$testable,
    row = NA_integer_, stringsAsFactors = FALSE)
}

result_limits <- function(object, r) UseMethod("result_limits")

#' @exportS3Method
result_limits.stdreg_resample <- function(object, r) {
  interval_limits(object, r$p, r$level, r$type)
}

#' @exportS3Method
result_limits.stdreg_mi <- function(object, r) {
  mi_limits(object, r$p, r$level)
}

# What an interval is called in the key and on the axis: "percentile", or
# "jackknife normal" (a jackknife's normal limits rest on other standard
# errors than a bootstrap's), or the pooled interval of imputations.
interval_words <- function(object, type) UseMethod("interval_words")

#' @exportS3Method
interval_words.stdreg_resample <- function(object, type) {
  replicate_interval_words(replicate_kind(object), type)
}

#' @exportS3Method
interval_words.stdreg_mi <- function(object, type) "Rubin's t"

#' @exportS3Method
interval_words.stdreg_boot_mi <- function(object, type) {
  "bootstrap-then-impute t"
}

replicate_interval_words <- function(kind, type) {
  UseMethod("replicate_interval_words")
}

#' @exportS3Method
replicate_interval_words.bootstrap_replicates <- function(kind, type) {
  vapply(type, type_label, "", USE.NAMES = FALSE)
}

# A jackknife's limits rest on other standard errors than a bootstrap's,
# and on the t quantile.
#' @exportS3Method
replicate_interval_words.jackknife_replicates <- function(kind, type) {
  rep("jackknife t", length(type))
}

interval_description <- function(tab) tab$interval

# The title of each row's panel. A panel holds one statistic, except that
# R-squared and adjusted R-squared, on one scale, share one; differences
# have panels of their own.
panel_titles <- function(tab, results) {
  compared <- vapply(results, is_comparison, logical(1))
  compared <- compared[match(tab$result, names(results))]
  stat_title <- stat_field("panel")
  out <- unname(stat_title[tab$statistic])
  out[is.na(out)] <- tab$statistic[is.na(out)]
  dominance <- tab$statistic == "dominance" & !compared
  if (any(dominance)) {
    out[dominance] <- paste(out[dominance], dominance_sum(results[
      match(unique(tab$result[dominance]), names(results))]))
  }
  out[compared] <- paste("Differences of", tolower(out[compared]))
  out
}

# Dominance weights split R-squared among the terms, which a reader should
# not have to know to read the panel.
dominance_sum <- function(results) {
  rsq <- vapply(results, function(r) stats::coef(r)[["rsq"]], numeric(1))
  if (length(rsq) == 1L) {
    return(sprintf("(add up to R-squared = %s)", format(rsq, digits = 3)))
  }
  "(add up to R-squared)"
}

# The row of each parameter in its panel, 1 on top: a row per label, in
# the order the labels come in (that of summary(), first result first), or
# by estimate, largest on top.
panel_rows <- function(tab, order) {
  row <- integer(nrow(tab))
  for (panel in unique(tab$panel)) {
    here <- tab$panel == panel
    labels <- unique(tab$label[here])
    if (order == "size") {
      first <- match(labels, tab$label[here])
      size <- tab$estimate[here][first]
      labels <- labels[base::order(-size, na.last = TRUE)]
    }
    row[here] <- match(tab$label[here], labels)
  }
  row
}

# The look of the results: black for the first, then the Okabe-Ito
# colours, which stay apart for readers with colour blindness and in grey.
result_colours <- c("black", "#D55E00", "#0072B2", "#009E73", "#CC79A7",
                    "#E69F00", "#56B4E9")
result_symbols <- c(19L, 17L, 15L, 18L, 8L, 4L, 3L)

#' @rdname stdreg_intervals
#' @export
plot.stdreg_intervals <- function(x, col = NULL, pch = NULL, ...) {
  refuse_unused(dot_names(...))
  tab <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  results <- unique(tab$result)
  k <- length(results)
  col <- rep_len(col %||% result_colours, k)
  pch <- rep_len(pch %||% result_symbols, k)
  which_result <- match(tab$result, results)
  # Results side by side in a row, each a little off its centre.
  step <- min(0.6 / k, 0.25)
  tab$y <- tab$row + (which_result - (k + 1) / 2) * step
  panels <- unique(tab$panel)
  notes <- interval_notes(tab)
  key <- interval_key(tab, results)
  grid <- panel_grid(vapply(panels, function(p) max(tab$row[tab$panel == p]),
                            numeric(1)))
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::layout(grid$matrix, heights = grid$heights)
  graphics::par(oma = c(0.6 + 1.1 * length(notes), 0,
                        if (is.null(key$labels)) 0.5 else 2, 0.5),
                mgp = c(2, 0.6, 0), tcl = -0.3)
  # The left margin fits the longest label of all panels, so that the
  # panels of a column line up and no label is clipped.
  # (strwidth() scales `cex` by par("cex"), as axis() does.)
  width <- max(graphics::strwidth(tab$label, units = "inches", cex = 0.9))
  graphics::par(mai = c(0.55, width + 0.2, 0.3, 0.15))
  xlab <- interval_axis_title(tab)
  for (panel in panels) {
    d <- tab[tab$panel == panel, , drop = FALSE]
    draw_interval_panel(d, panel, xlab, col[match(d$result, results)],
                        pch[match(d$result, results)])
  }
  if (!is.null(key$labels)) {
    graphics::legend(
      x = graphics::grconvertX(0.5, "ndc", "user"),
      y = graphics::grconvertY(1, "ndc", "user"), xjust = 0.5, yjust = 1,
      legend = key$labels, col = col, pch = pch, lty = 1, horiz = TRUE,
      bty = "n", xpd = NA, cex = 0.85,
      # Each entry as wide as its own text: the default, the widest
      # entry's width for all, runs a long first entry into the next.
      text.width = graphics::strwidth(paste0(key$labels, "  "), cex = 0.85))
  }
  if (length(notes)) {
    graphics::mtext(notes, side = 1, outer = TRUE, adj = 0, cex = 0.7,
                    line = seq_along(notes) * 1.1 - 0.9, at = 0.01)
  }
  invisible(structure(tab, class = c("stdreg_intervals", "data.frame")))
}

# Panels in one column, or two when there are more than two; each
# layout row as high as its longest panel, plus room for title and axis.
panel_grid <- function(rows) {
  n <- length(rows)
  cols <- if (n <= 2L) 1L else 2L
  cells <- c(seq_len(n), integer(cols * ceiling(n / cols) - n))
  m <- matrix(cells, ncol = cols, byrow = TRUE)
  heights <- apply(m, 1L, function(i) max(rows[i[i > 0L]])) + 2.5
  list(matrix = m, heights = heights)
}

draw_interval_panel <- function(d, title, xlab, col, pch) {
  n <- max(d$row)
  span <- range(c(d$estimate, d$lower, d$upper, if (d$reference[1L]) 0),
                finite = TRUE)
  if (!all(is.finite(span))) span <- c(-1, 1)
  graphics::plot.new()
  graphics::plot.window(xlim = span, ylim = c(n + 0.6, 0.4))
  graphics::abline(h = seq_len(n), col = "grey92")
  if (d$reference[1L]) graphics::abline(v = 0, lty = 2, col = "grey40")
  seg <- is.finite(d$lower) & is.finite(d$upper) & is.finite(d$estimate)
  if (any(seg)) {
    graphics::segments(d$lower[seg], d$y[seg], d$upper[seg], d$y[seg],
                       col = col[seg], lwd = 1.6)
  }
  dot <- is.finite(d$estimate)
  if (any(dot)) {
    graphics::points(d$estimate[dot], d$y[dot], pch = pch[dot],
                     col = col[dot], cex = 0.9)
  }
  labels <- d$label[match(seq_len(n), d$row)]
  graphics::axis(2, at = seq_len(n), labels = labels, las = 1, tick = FALSE,
                 cex.axis = 0.9)
  graphics::axis(1, cex.axis = 0.85)
  graphics::box(col = "grey60")
  graphics::title(main = title, cex.main = 0.95, font.main = 1, line = 0.6)
  graphics::title(xlab = xlab, cex.lab = 0.85, line = 1.7)
}

# "Estimate and 95% percentile interval"; with results of different types
# the key names each one's.
interval_axis_title <- function(tab) {
  types <- unique(interval_description(tab))
  what <- if (length(types) == 1L) paste0(types, " interval") else "intervals"
  sprintf("Estimate and %s %s", limit_level(tab$level[1L]), what)
}

interval_key <- function(tab, results) {
  if (length(results) == 1L) return(list(labels = NULL))
  described <- interval_description(tab)
  types <- vapply(results, function(r) {
    rows <- tab$result == r
    describe_types(described[rows], tab$statistic[rows], label = identity)
  }, "")
  labels <- results
  if (length(unique(types)) > 1L) {
    labels <- sprintf("%s (%s)", results, types)
  }
  list(labels = labels)
}

# What is in the table but not drawn, said below the panels.
interval_notes <- function(tab) {
  who <- function(rows) {
    what <- tab$parameter[rows]
    if (any(tab$result[rows] != "")) {
      what <- sprintf("%s [%s]", what, tab$result[rows])
    }
    paste(what, collapse = ", ")
  }
  undefined <- !is.finite(tab$estimate)
  withheld <- !undefined & !(is.finite(tab$lower) & is.finite(tab$upper))
  notes <- c(
    if (any(withheld)) {
      paste0("No interval (withheld: confint() gives NA limits), point only: ",
             who(which(withheld)))
    },
    if (any(undefined)) {
      paste0("Not drawn, the estimate is not defined: ", who(which(undefined)))
    })
  unlist(lapply(notes, strwrap, width = 110, exdent = 2))
}

#' @rdname stdreg_intervals
#' @param object A result, or a table of `stdreg_intervals()`.
#' @exportS3Method ggplot2::autoplot
autoplot.stdreg_intervals <- function(object, col = NULL, pch = NULL, ...) {
  refuse_unused(dot_names(...))
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot() needs the package ggplot2; plot() draws the same ",
         "picture with base graphics.", call. = FALSE)
  }
  tab <- as.data.frame(unclass(object), stringsAsFactors = FALSE)
  results <- unique(tab$result)
  k <- length(results)
  col <- stats::setNames(rep_len(col %||% result_colours, k), results)
  pch <- stats::setNames(rep_len(pch %||% result_symbols, k), results)
  panels <- unique(tab$panel)
  tab$panel <- factor(tab$panel, levels = panels)
  # One level per panel and row, the top row last (ggplot draws the first
  # level at the bottom); the panel is cut off the label when drawn.
  sep <- "\r"
  tab$key <- paste0(as.integer(tab$panel), sep, tab$label)
  keys <- unique(tab$key[order(as.integer(tab$panel), -tab$row)])
  tab$key <- factor(tab$key, levels = keys)
  tab$result <- factor(tab$result, levels = results)
  key <- interval_key(tab, results)
  seg <- tab[is.finite(tab$lower) & is.finite(tab$upper) &
               is.finite(tab$estimate), , drop = FALSE]
  dots <- tab[is.finite(tab$estimate), , drop = FALSE]
  refs <- data.frame(panel = factor(unique(tab$panel[tab$reference]),
                                    levels = panels), x = 0)
  dodge <- ggplot2::position_dodge(width = min(0.6, 0.25 * k),
                                   orientation = "y", reverse = TRUE)
  aes <- ggplot2::aes
  .data <- ggplot2::.data
  g <- ggplot2::ggplot(tab, aes(y = .data$key, colour = .data$result,
                                shape = .data$result)) +
    ggplot2::geom_vline(data = refs, aes(xintercept = .data$x),
                        linetype = 2, colour = "grey40") +
    ggplot2::geom_linerange(data = seg, aes(xmin = .data$lower,
                                            xmax = .data$upper),
                            orientation = "y", position = dodge,
                            linewidth = 0.7) +
    ggplot2::geom_point(data = dots, aes(x = .data$estimate),
                        position = dodge, size = 2) +
    ggplot2::facet_wrap("panel", scales = "free",
                        ncol = if (length(panels) <= 2L) 1L else 2L) +
    ggplot2::scale_y_discrete(labels = function(k) sub("^[^\r]*\r", "", k)) +
    ggplot2::scale_colour_manual(values = col, labels = key$labels %||% results) +
    ggplot2::scale_shape_manual(values = pch, labels = key$labels %||% results) +
    ggplot2::labs(x = interval_axis_title(tab), y = NULL, colour = NULL,
                  shape = NULL) +
    ggplot2::theme_bw() +
    ggplot2::theme(legend.position = if (k > 1L) "top" else "none")
  notes <- interval_notes(tab)
  if (length(notes)) g <- g + ggplot2::labs(caption = paste(notes, collapse = "\n"))
  g
}

#' @rdname stdreg_intervals
#' @exportS3Method ggplot2::autoplot
autoplot.stdreg_mi <- function(object, parm = NULL, level = 0.95,
                               order = c("summary", "size"), ...) {
  autoplot.stdreg_intervals(stdreg_intervals(object, parm, level,
                                             order = order), ...)
}

#' @rdname stdreg_intervals
#' @exportS3Method ggplot2::autoplot
autoplot.stdreg_resample <- function(object, parm = NULL, level = 0.95,
                                     type = NULL, order = c("summary", "size"),
                                     ...) {
  autoplot.stdreg_intervals(stdreg_intervals(object, parm, level, type, order),
                            ...)
}
