# Strata for the bootstrap: resampling within groups of rows keeps the
# number of rows of every group in every resample, as boot() does with its
# `strata`. Without it a rare category is missing from many resamples, whose
# statistics then fail or describe another design.

# `strata` as the user gives it: NULL, a vector with one value per row of the
# data before rows with missing values were dropped, or a one-sided formula
# such as ~ g evaluated in the data. Returns NULL or a list with the rows of
# each stratum among the rows used (`rows`), the label shown by print()
# (`label`) and the stratum sizes (`sizes`).
resample_strata <- function(strata, x, data, input) {
  if (is.null(strata)) return(NULL)
  if (inherits(strata, "formula")) {
    if (length(strata) != 2L) {
      stop("`strata` must be a one-sided formula such as ~ g, not ",
           deparse(strata, width.cutoff = 60L)[1L], ".", call. = FALSE)
    }
    label <- deparse(strata[[2L]], width.cutoff = 60L)[1L]
    values <- strata_values(strata, x, data)
  } else {
    if (!is.atomic(strata) && !is.factor(strata) || !is.null(dim(strata))) {
      arg_error("strata", "NULL, a vector or a one-sided formula", strata)
    }
    label <- "strata"
    values <- strata
  }
  n_all <- input$n + input$n_dropped
  if (length(values) != n_all) {
    stop(sprintf(paste0(
      "`strata` must have one value per row of the data (%d, with the %d ",
      "that have missing values), not %d."), n_all, input$n_dropped,
      length(values)), call. = FALSE)
  }
  values <- values[input$rows]
  if (anyNA(values)) {
    stop("`strata` has missing values in rows that are used.", call. = FALSE)
  }
  groups <- droplevels(factor(values))
  list(rows = unname(split(seq_len(input$n), groups)), label = label,
       sizes = table(groups, dnn = NULL))
}

# The values of a one-sided formula, one per row of the data: the data frame
# of a formula or data-frame `x`, or the data an lm fit was made from (with
# its subset).
strata_values <- function(f, x, data) {
  frame <- if (inherits(x, "lm")) {
    cl <- x$call
    mc <- as.call(list(quote(stats::model.frame), formula = f,
                       data = cl$data, subset = cl$subset,
                       na.action = quote(stats::na.pass)))
    eval(mc, environment(stats::terms(x)))
  } else {
    source <- if (inherits(x, "formula")) data else as.data.frame(x)
    stats::model.frame(f, data = source, na.action = stats::na.pass)
  }
  if (ncol(frame) == 0L) {
    stop("`strata` names no variable.", call. = FALSE)
  }
  if (ncol(frame) == 1L) frame[[1L]] else interaction(frame, drop = TRUE)
}
