# Argument checks shared by the exported functions. Each one stops with a
# message that names the argument, says what was expected and shows what was
# given.

# A short description of what the caller passed, for error messages.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && is.null(dim(x)) && length(x) == 1L && !is.object(x)) {
    return(deparse(x, width.cutoff = 60L)[1L])
  }
  if (is.function(x) || is.environment(x) || is.name(x) || is.call(x)) {
    return(paste0("a ", class(x)[1L]))
  }
  if (!is.atomic(x) || is.object(x)) {
    return(sprintf("a %s of length %d", class(x)[1L], length(x)))
  }
  type <- if (is.double(x)) "numeric" else typeof(x)
  out <- if (is.matrix(x)) {
    sprintf("a %s matrix of %d x %d", type, nrow(x), ncol(x))
  } else if (!is.null(dim(x))) {
    sprintf("a %s array of dimensions %s", type, paste(dim(x), collapse = " x "))
  } else {
    sprintf("a %s vector of length %d", type, length(x))
  }
  bad <- if (is.numeric(x)) sum(!is.finite(x)) else 0L
  if (bad > 0L) {
    out <- sprintf("%s with %d non-finite value%s", out, bad,
                   if (bad == 1L) "" else "s")
  }
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

arg_error <- function(name, expected, x) {
  stop(sprintf("`%s` must be %s, not %s.", name, expected, describe_value(x)),
       call. = FALSE)
}

is_whole_number <- function(x) {
  is.numeric(x) && !is.object(x) && length(x) == 1L && is.null(dim(x)) &&
    !is.na(x) && is.finite(x) && x == round(x)
}

check_whole <- function(x, name, min, max = .Machine$integer.max) {
  if (!is_whole_number(x) || x < min || x > max) {
    arg_error(name, sprintf("a single whole number from %s to %s",
                            format(min), format(max, big.mark = "")), x)
  }
  as.integer(x)
}

check_seed <- function(seed) {
  if (is.null(seed)) return(NULL)
  if (!is_whole_number(seed) || abs(seed) > .Machine$integer.max) {
    arg_error("seed", "NULL or a single whole number (an integer seed)", seed)
  }
  as.integer(seed)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(name, "TRUE or FALSE", x)
  }
  x
}

check_level <- function(level, name = "level") {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1) {
    hint <- if (is.numeric(level) && length(level) == 1L && !is.na(level) &&
                level > 1 && level < 100) {
      sprintf(" (did you mean %s?)", format(level / 100))
    } else {
      ""
    }
    stop(sprintf("`%s` must be a single number strictly between 0 and 1, not %s%s.",
                 name, describe_value(level), hint), call. = FALSE)
  }
  as.numeric(level)
}

# The canonical type (a name of interval_type_table) for result x, asked by
# any of its names (type_aliases()), in any case; NULL is the default of its
# kind of replicates.
check_type <- function(type, x) {
  types <- interval_types(replicate_kind(x))
  # No type: each parameter gets its default (resolve_types()).
  if (is.null(type)) return(NULL)
  aliases <- type_aliases()
  if (!is.character(type) || length(type) != 1L || is.na(type) ||
      !(tolower(type) %in% names(aliases))) {
    # The types of the resampling results, and those of the result's own
    # kind (the t interval of survey replicates).
    listed <- Filter(function(r) {
      "bootstrap" %in% r$kinds || r$name %in% types
    }, interval_type_table)
    arg_error("type", paste("one of", or_list(vapply(
      listed, function(r) {
        shown <- dQuote(r$name, FALSE)
        if (length(r$aliases)) {
          shown <- sprintf("%s (or %s)", shown, dQuote(r$aliases[1L], FALSE))
        }
        shown
      }, ""))), type)
  }
  given <- type
  type <- aliases[[tolower(type)]]
  if (interval_type(type)$inner && !has_inner(x)) refuse_calibrated(given, x)
  if (interval_type(type)$inner_se) check_inner_se(given, x)
  if (!(type %in% types)) refuse_type(replicate_kind(x), given, types)
  type
}

# The refusal of a type that a kind of replicates does not have (`types`
# are those it has).
refuse_type <- function(kind, given, types) UseMethod("refuse_type")

#' @exportS3Method
refuse_type.default <- function(kind, given, types) {
  # A type that needs `calibrate` says so itself (refuse_calibrated()).
  plain <- vapply(interval_type_table, function(r) {
    !r$inner && "bootstrap" %in% r$kinds
  }, TRUE)
  others <- setdiff(names(interval_type_table)[plain], types)
  stop(sprintf(paste0(
    "`type` \"%s\" needs bootstrap replicates; a jackknife result has ",
    "%s intervals only (%s). Use stdreg_boot() for %s intervals."), given,
    or_list(type_short(types)), or_list(dQuote(types, FALSE)),
    or_list(type_short(others), "and")), call. = FALSE)
}

# "a, b or c" (or "a, b and c").
or_list <- function(x, last = "or") {
  x <- unname(x)
  n <- length(x)
  if (n < 2L) return(x)
  paste(paste(x[-n], collapse = ", "), last, x[n])
}

check_cluster <- function(cl) {
  if (is.null(cl)) return(cl)
  if (!inherits(cl, "cluster")) {
    arg_error("cl", "NULL or a cluster made by parallel::makeCluster()", cl)
  }
  # A cluster is a list of worker nodes, each an object of its own class.
  nodes <- if (is.list(cl)) unclass(cl) else list()
  if (!length(nodes) ||
      !all(vapply(nodes, function(n) is.object(n), logical(1)))) {
    stop(sprintf(paste0(
      "`cl` must be a cluster made by parallel::makeCluster(), a list of ",
      "worker nodes, not %s."),
      if (length(nodes)) "a list of other objects" else "an empty list"),
      call. = FALSE)
  }
  # A stopped socket cluster keeps its nodes, whose connections are closed.
  closed <- vapply(nodes, function(n) {
    con <- if (is.list(n)) n$con
    inherits(con, "connection") &&
      !isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))
  }, logical(1))
  if (any(closed)) {
    stop("`cl` has been stopped (the connections to its workers are ",
         "closed); make a new one with parallel::makeCluster().",
         call. = FALSE)
  }
  cl
}

# Arguments that would be silently ignored hide mistakes such as
# stdreg_boot(x, type = "bca"), so they are refused, with a pointer to where
# they belong. Only the names are read: the arguments stay unevaluated.
# (The caller's name has a formal that no argument of a user abbreviates.)
check_no_dots <- function(.caller, ...) {
  nms <- dot_names(...)
  fit_first <- intersect(nms, c("subset", "na.action"))
  if (length(fit_first)) {
    stop(sprintf(paste0(
      "%s() has no `%s` argument: fit lm(..., %s = ) first and pass the ",
      "fit, as in %s(lm(y ~ x, data = d, %s = ...))."),
      .caller, fit_first[1L], fit_first[1L], .caller, fit_first[1L]),
      call. = FALSE)
  }
  if ("weights" %in% nms) {
    stop(sprintf(paste0(
      "%s() has no `weights` argument: fit lm(..., weights = ) first and ",
      "pass the fit, as in %s(lm(y ~ x, data = d, weights = w))."),
      .caller, .caller),
      call. = FALSE)
  }
  refuse_unused(nms, note = interval_note)
}

# The names of the arguments in `...`, "(unnamed)" for those given by
# position. Methods pass their dots here rather than to a function with
# formals of its own, which an argument such as `f = 1` would partially
# match.
dot_names <- function(...) {
  n <- ...length()
  if (n == 0L) return(character())
  nms <- ...names() %||% rep("", n)
  nms[is.na(nms) | nms == ""] <- "(unnamed)"
  nms
}

# Stops, naming the arguments `nms` (from dot_names()) if there are any.
# `renames` maps a name that is a plain slip to the argument meant (boot's
# `conf` for `level`, ...), shown next to it; `note` is added when an
# argument is about intervals, to say where those are chosen.
refuse_unused <- function(nms, renames = character(), note = NULL) {
  if (!length(nms)) return(invisible())
  labels <- sQuote(nms, FALSE)
  meant <- nms %in% names(renames)
  labels[meant] <- sprintf("%s (did you mean `%s`?)", labels[meant],
                           renames[nms[meant]])
  about_intervals <- !is.null(note) && any(nms[!meant] %in% interval_args)
  stop(sprintf("unused argument%s: %s%s.", if (length(nms) > 1L) "s" else "",
               paste(labels, collapse = ", "),
               if (about_intervals) paste0("; ", note) else ""),
       call. = FALSE)
}

# Names under which users pass interval settings, kovrin's and those of
# boot, broom and stats.
interval_args <- c("parm", "level", "type", "conf", "conf.level", "levels",
                   "alpha", "method", "conf.type", "conf.method", "conf.int")

interval_note <- paste0("interval types and levels are chosen in confint(), ",
                        "summary() or as.data.frame()")

# Slips for the arguments of confint(), summary(), as.data.frame() and
# plot() of a resampling result.
interval_renames <- c(conf = "level", conf.level = "level", levels = "level",
                      alpha = "level = 1 - alpha", method = "type",
                      conf.type = "type", conf.method = "type",
                      types = "type", parms = "parm", params = "parm",
                      param = "parm", which = "parm", statistic = "parm")

# The same slips for tidy(), whose arguments follow broom's names.
tidy_renames <- c(level = "conf.level", conf = "conf.level",
                  levels = "conf.level", alpha = "conf.level = 1 - alpha",
                  type = "conf.method", method = "conf.method",
                  conf.type = "conf.method", conf_int = "conf.int",
                  conf_level = "conf.level", conf_method = "conf.method")

# `row.names` of as.data.frame() names the rows of a table; the rows of a
# result's table are its parameters, so a value there is most often a
# parameter given by position, as in as.data.frame(b, "rsq"). `parm` says
# whether the method has a `parm` to point to.
check_row_names <- function(row.names, parm = TRUE) {
  if (is.null(row.names)) return(invisible())
  hint <- if (parm && (is.character(row.names) || is.numeric(row.names)) &&
                is.null(dim(row.names))) {
    sprintf("; to select parameters, use `parm = %s`",
            paste(deparse(row.names, width.cutoff = 60L), collapse = " "))
  } else {
    ""
  }
  stop(sprintf(paste0("`row.names` must be NULL (the table has one row per ",
                      "parameter), not %s%s."), describe_value(row.names),
               hint), call. = FALSE)
}

# `data` belongs to a formula only. A number in its place is a resampling
# argument given by position; `hint` says which one.
check_data <- function(x, data, hint = NULL) {
  # Without `data` a formula's variables come from its environment, as
  # lm() reads them.
  if (is.null(data)) return(NULL)
  if (is.numeric(data) && is.null(dim(data)) && !is.object(data)) {
    stop(sprintf("`data` must be a data frame, not %s.%s", describe_value(data),
                 if (is.null(hint) || length(data) != 1L) "" else
                   sprintf(" Did you mean `%s = %s`?", hint, describe_value(data))),
         call. = FALSE)
  }
  if (inherits(x, "lm")) {
    stop("`data` is not used with an lm fit: the fit carries its own data. ",
         "Refit lm() on the new data and pass that fit.", call. = FALSE)
  }
  if (is.data.frame(x) || is.matrix(x)) {
    stop(sprintf(paste0("`data` is not used when `x` is a %s: `x` carries ",
                        "its own data (the response in its first column). ",
                        "`data` goes with a formula."),
                 if (is.data.frame(x)) "data frame" else "matrix"),
         call. = FALSE)
  }
  if (inherits(x, "formula") && !is.list(data) && !is.environment(data)) {
    arg_error("data", "a data frame holding the variables of the formula",
              data)
  }
  if (inherits(x, "formula")) check_not_imputations(x, data)
  data
}

# A list whose elements are data sets, not variables, was meant as
# imputations, and is_imputed() took it for none: say what kept it from
# being read as such, not what reading its elements as variables gave. A
# list of variables names the variables of the formula.
check_not_imputations <- function(x, data) {
  if (!is.list(data) || is.data.frame(data) || !length(data) ||
        any(setdiff(all.vars(x), ".") %in% names(data))) {
    return(invisible())
  }
  frames <- vapply(data, is.data.frame, logical(1))
  matrices <- vapply(data, is.matrix, logical(1))
  if (!any(frames) && !all(matrices)) return(invisible())
  if (all(matrices)) {
    stop(sprintf(paste0(
      "`data` is a list of %d matrices; imputations are read from a list ",
      "of completed data frames (or a `mids` of mice): convert them with ",
      "lapply(data, as.data.frame)."), length(data)), call. = FALSE)
  }
  i <- which(!frames)[1L]
  stop(sprintf(paste0(
    "`data` is a list of %d elements, %d of them data frames: read as ",
    "imputations, every element must be a completed data frame, and ",
    "element %d is %s. Drop the other elements, or pass the `mids` of ",
    "mice."), length(data), sum(frames), i, describe_value(data[[i]])),
    call. = FALSE)
}

# The statistics are solved from the covariance matrix, whose condition
# number is the square of that of the predictors' columns: lm()'s QR works
# on the columns and loses about log10(kappa) / 2 digits where the
# covariance route loses log10(kappa), kappa the condition number of the
# predictors' correlation matrix. Beyond `ill_conditioned` more than half
# the 16 digits of a double are gone, and the resamples, whose near-copies
# are as close or closer, lose more.
ill_conditioned <- 1e8

# R, the correlation matrix of the predictors (`terms`); warns when it is
# ill-conditioned, naming the predictors of its near-dependencies: those
# that weigh in the eigenvectors of its smallest eigenvalues.
warn_ill_conditioned <- function(R, terms) {
  if (ncol(R) < 2L) return(invisible())
  e <- eigen(R, symmetric = TRUE)
  top <- e$values[1L]
  low <- e$values[length(e$values)]
  kappa <- if (low > 0) top / low else Inf
  if (!(kappa > ill_conditioned)) return(invisible())
  near <- e$vectors[, e$values * ill_conditioned < top, drop = FALSE]
  involved <- terms[rowSums(abs(near) >= 0.1) > 0]
  lost <- min(16L, ceiling(log10(kappa)))
  warning(sprintf(paste0(
    "the predictors are nearly collinear: the condition number of their ",
    "correlation matrix is %s (beyond %s), so the estimates, solved from ",
    "the covariance matrix, lose about %d of the 16 significant digits of ",
    "a double (lm() loses about half as many), and the replicates more. ",
    "The near-copies are %s: drop all but one of them, or combine them ",
    "into one predictor (their mean or sum), and fit again; a power or ",
    "product of a variable far from 0 is a near-copy of it until the ",
    "variable is centred."),
    format(signif(kappa, 2L)), format(ill_conditioned), lost,
    quote_names(utils::head(involved, 6L))), call. = FALSE)
}
