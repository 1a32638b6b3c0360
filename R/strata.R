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
  given <- grouping_values(strata, "strata", "~ g", x, data, input)
  label <- given$label
  values <- given$values
  if (anyNA(values)) {
    stop("`strata` has missing values in rows that are used.", call. = FALSE)
  }
  groups <- droplevels(factor(values))
  sizes <- table(groups, dnn = NULL)
  # Each resample would hold every row once: no variation to read an
  # interval from, only zero-width limits.
  if (all(sizes == 1L)) {
    stop(sprintf(paste0(
      "every stratum of `strata` has one row (%d strata for %d rows): ",
      "resampling within them gives every resample the same rows, so the ",
      "replicates do not vary. Give strata that group several rows each, ",
      "or no `strata`."), length(sizes), input$n), call. = FALSE)
  }
  check_strata_resamples(sizes)
  warn_lone_rows(sizes)
  list(rows = unname(split(seq_len(input$n), groups)), label = label,
       sizes = sizes)
}

# A resample within strata is a multiset of each stratum's rows, so strata
# of n_h rows allow prod(choose(2 n_h - 1, n_h)) distinct resamples; a
# stratum of one row gives the same row to every resample. Fewer than the
# 10 of 3 clusters (distinct_floor) cannot carry an interval, as for
# clusters within strata (cluster_strata()).
check_strata_resamples <- function(sizes) {
  distinct <- round(exp(sum(lchoose(2 * sizes - 1, sizes))))
  if (distinct >= distinct_floor) return(invisible())
  stop(sprintf(paste0(
    "the strata of `strata` (%s) give only %d distinct resamples, too few ",
    "to read an interval from: a stratum of one row puts that row in every ",
    "resample, and the replicates vary only with the other strata. Give ",
    "strata that group several rows each, or no `strata`."),
    strata_sizes_text(sizes), distinct), call. = FALSE)
}

# Most strata of one row: those rows are in every resample, so the
# replicates carry none of their variation and understate it, however many
# distinct resamples the other strata allow.
warn_lone_rows <- function(sizes) {
  lone <- sum(sizes == 1L)
  if (lone <= length(sizes) / 2) return(invisible())
  warning(sprintf(paste0(
    "%d of the %d strata of `strata` hold a single row: resampling within ",
    "strata puts each of those rows in every resample, so the replicates ",
    "carry none of their variation, and the standard errors, intervals and ",
    "p-values count only the %d rows of the other strata. Give strata that ",
    "group several rows each (merge the small ones), or no `strata`."),
    lone, length(sizes), sum(sizes[sizes > 1L])), call. = FALSE)
}

# "58 of 1 row, 1 of 2 rows": how many strata have each size.
strata_sizes_text <- function(sizes) {
  counts <- table(as.integer(sizes))
  size <- as.integer(names(counts))
  paste(sprintf("%d of %d row%s", as.integer(counts), size,
                ifelse(size == 1L, "", "s")), collapse = ", ")
}

# The values of a grouping argument (`strata`, `cluster`) for the rows used,
# and the label print() shows: a one-sided formula (`example` is the one
# the message shows) is evaluated as the fit's data are, a vector is read
# by row of the data before rows with missing values were dropped.
grouping_values <- function(value, arg, example, x, data, input) {
  if (inherits(value, "formula")) {
    if (length(value) != 2L) {
      stop(sprintf("`%s` must be a one-sided formula such as %s, not %s.",
                   arg, example, deparse(value, width.cutoff = 60L)[1L]),
           call. = FALSE)
    }
    if (arg == "cluster") check_one_cluster_variable(value)
    return(list(label = deparse(value[[2L]], width.cutoff = 60L)[1L],
                values = strata_values(value, x, data, input, arg)))
  }
  if (!is.atomic(value) && !is.factor(value) || !is.null(dim(value))) {
    arg_error(arg, "NULL, a vector or a one-sided formula", value)
  }
  n_all <- input_data_rows(input)
  if (is.character(value) && length(value) == 1L && n_all > 1L) {
    name <- if (identical(make.names(value), value)) value else
      paste0("`", value, "`")
    stop(sprintf(paste0(
      "`%s` is the string \"%s\", not a value for each row: to read the ",
      "variable %s from the data, write `%s = ~ %s`."), arg, value, value,
      arg, name), call. = FALSE)
  }
  check_strata_length(length(value), input, arg)
  list(label = arg, values = value[input$rows])
}

# sandwich::vcovCL() reads `cluster = ~ school + student` as two-way
# clustering; the combinations of two variables are another, much finer,
# clustering (nearly one row each, where students are nested in schools),
# whose resamples are close to those of rows. Only one variable, or one
# expression of several such as interaction(), names a clustering here.
# Strata of the combinations of several variables are what stratified
# designs mean by strata, and stay allowed.
check_one_cluster_variable <- function(f) {
  vars <- attr(stats::terms(f), "variables")
  if (length(vars) - 1L <= 1L) return(invisible())
  names <- vapply(as.list(vars)[-1L], function(v) {
    deparse(v, width.cutoff = 60L)[1L]
  }, character(1))
  stop(sprintf(paste0(
    "`cluster` must name one clustering variable, not %d (%s): the ",
    "clusters would be every combination of their values, not clustering ",
    "by each of them (two-way clustering, which is not available). For ",
    "clusters that are the combinations, write `cluster = ~ ",
    "interaction(%s)`; otherwise name the variable of the outer level ",
    "alone, such as `cluster = ~ %s`."), length(names),
    paste(names, collapse = ", "), paste(names, collapse = ", "), names[1L]),
    call. = FALSE)
}

check_strata_length <- function(n_values, input, arg = "strata") {
  n_all <- input_data_rows(input)
  if (n_values != n_all) {
    stop(sprintf(paste0(
      "`%s` must have one value per row of the data (%d, with the %d ",
      "that have missing values), not %d."), arg, n_all, input$n_dropped,
      n_values), call. = FALSE)
  }
}

# The values of a one-sided formula for the rows used. For an lm fit they
# come from where the fit's own variables came from: its model frame when
# that holds every variable of the formula, else its data read again (the
# call's `data` and `subset` in the environment of the fit's formula), which
# must still give the fit's observations. For a formula `x`, from `data` and
# the environment of `x`, as lm() reads them; for a data frame or matrix,
# from its columns and the environment of the strata formula.
strata_values <- function(f, x, data, input, arg = "strata") {
  if (inherits(x, "lm")) {
    env <- environment(stats::terms(x)) %||% environment(f)
    mf <- x$model
    vars <- all.vars(f)
    if (!is.null(mf) && length(vars) && all(vars %in% names(mf))) {
      attr(mf, "terms") <- NULL
      environment(f) <- env
      frame <- eval_strata(quote(stats::model.frame(
        f, data = mf, na.action = stats::na.pass)), environment(),
        "the model frame of the fit `x`", arg)
      n_fit <- input$n + length(input$zero_weight)
      if (nrow(frame) != n_fit) {
        stop(sprintf(paste0("`%s` must give one value per row of the ",
                            "model frame of the fit `x` (%d), not %d."),
                     arg, n_fit, nrow(frame)), call. = FALSE)
      }
      return(without_zero_weight(frame_values(frame, arg), input))
    }
    return(reread_strata(f, x, env, input, arg))
  }
  if (inherits(x, "formula")) {
    source <- data
    environment(f) <- environment(x)
    where <- "`data` and the environment of the formula `x`"
  } else {
    source <- as.data.frame(x)
    where <- sprintf(
      "the columns of `x` and the environment of the `%s` formula", arg)
  }
  frame <- eval_strata(quote(stats::model.frame(
    f, data = source, na.action = stats::na.pass)), environment(), where, arg,
    hint = vector_hint(f, x, arg))
  check_strata_length(nrow(frame), input, arg)
  frame_values(frame, arg)[input$rows]
}

# Strata of an lm fit read from its data again. The fit's variables are
# read with them and compared with the fit: a data frame changed since the
# fit, or another one of the same name found from the formula's environment
# (a fit made inside a function, from a formula written outside it), would
# otherwise give strata of other rows.
reread_strata <- function(f, x, env, input, arg = "strata") {
  cl <- x$call
  environment(f) <- env
  mc <- as.call(list(quote(stats::model.frame), formula = f, data = cl$data,
                     subset = cl$subset, na.action = quote(stats::na.pass)))
  frame <- eval_strata(mc, env, paste0(
    "the data `x` was fitted from and the environment of its formula"), arg,
    hint = vector_hint(f, x, arg))
  mf <- reread_fit_frame(x, sprintf("`%s`", arg))
  mm <- stats::model.matrix(stats::terms(x), mf, contrasts.arg = x$contrasts)
  differ <- reread_differences(x, stats::model.response(mf, "numeric"), mm)
  label <- deparse(f, width.cutoff = 60L)[1L]
  refuse <- function(what) {
    stop(sprintf(paste0(
      "`%s = %s` is read from the data of the fit `x`%s, but they no ",
      "longer give the observations of the fit: %s. Pass `%s` as a ",
      "vector with one value per row of the fit's data, or refit the model ",
      "on the data that hold the %s."), arg, label,
      if (is.null(cl$data)) "" else
        sprintf(" (`%s`, found from the environment of its formula)",
                deparse(cl$data, width.cutoff = 60L)[1L]), what, arg,
      if (arg == "strata") "strata" else "clusters"), call. = FALSE)
  }
  if (length(differ)) refuse(differ)
  if (!identical(as.integer(stats::na.action(mf)),
                 as.integer(stats::na.action(x)))) {
    refuse("other rows with missing values")
  }
  if (nrow(frame) != input_data_rows(input)) {
    refuse(sprintf(paste0("%d rows instead of the %d of the fit (with ",
                          "those that have missing values)"),
                   nrow(frame), input_data_rows(input)))
  }
  frame_values(frame, arg)[input$rows]
}

# A variable of the strata formula that is nowhere to be found is named
# with the argument and where it was looked for, not in a message about
# eval().
eval_strata <- function(expr, env, where, arg = "strata", hint = NULL) {
  tryCatch(eval(expr, env), error = function(e) {
    msg <- conditionMessage(e)
    stop(sprintf("`%s` cannot be read from %s: %s.%s", arg, where, msg,
                 if (is.null(hint)) "" else hint(msg)), call. = FALSE)
  })
}

# A formula is evaluated where the fit's data are found; inside a function,
# data passed as an argument are not found from a formula written elsewhere.
# A vector of the values needs no looking up. Said when what is not found is
# not a variable of the formula (a misspelt variable is just that).
vector_hint <- function(f, x, arg) {
  function(msg) {
    missing <- sub("^object '(.*)' not found$", "\\1", msg)
    if (identical(missing, msg) || missing %in% all.vars(f)) return("")
    vector_advice(f, x, arg)
  }
}

vector_advice <- function(f, x, arg) {
  data_name <- if (inherits(x, "lm") && !is.null(x$call$data)) {
    deparse(x$call$data, width.cutoff = 60L)[1L]
  } else {
    "data"
  }
  vars <- all.vars(f)
  value <- if (length(vars) == 1L &&
               identical(deparse(f[[2L]]), vars)) {
    paste0(data_name, "$", vars)
  } else {
    sprintf("with(%s, %s)", data_name, deparse(f[[2L]], width.cutoff = 60L)[1L])
  }
  sprintf(paste0(" Where the data are not visible to the formula (inside a ",
                 "function, say), give the values as a vector, one per row ",
                 "of the data: `%s = %s`."), arg, value)
}

frame_values <- function(frame, arg = "strata") {
  if (ncol(frame) == 0L) {
    stop(sprintf("`%s` names no variable.", arg), call. = FALSE)
  }
  if (ncol(frame) == 1L) frame[[1L]] else interaction(frame, drop = TRUE)
}

# The stratum of each leave-one-out sample of a scheme (each row, or each
# cluster, in the order of the jackknife), or NULL where the resamples are
# not drawn within strata. The acceleration of BCa reads the jackknife
# within the strata the resamples keep (stratum_influence()).
jackknife_strata <- function(scheme) UseMethod("jackknife_strata")

#' @exportS3Method
jackknife_strata.scheme <- function(scheme) NULL

#' @exportS3Method
jackknife_strata.scheme_strata <- function(scheme) strata_index(scheme$rows)

# Clusters drawn within strata are left out one at a time; each belongs to
# the stratum it is drawn within.
#' @exportS3Method
jackknife_strata.scheme_clusters <- function(scheme) {
  if (is.null(scheme$strata)) return(NULL)
  strata_index(scheme$cluster$strata)
}

# From the members of each stratum (row or cluster numbers), the stratum of
# each member.
strata_index <- function(members) {
  out <- integer(sum(lengths(members)))
  for (h in seq_along(members)) out[members[[h]]] <- h
  out
}
