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

# Interval types by the names of kovrin and of boot::boot.ci(), in any case.
type_aliases <- c(pc = "pc", perc = "pc", percentile = "pc", bc = "bc",
                  bca = "bca", norm = "norm", normal = "norm",
                  basic = "basic")
boot_only_types <- c("pc", "bc", "bca", "basic")

# The canonical type ("pc", "bc", "bca", "norm" or "basic") for a result of
# the given method; NULL is the method's default.
check_type <- function(type, method) {
  if (is.null(type)) return(if (method == "bootstrap") "pc" else "norm")
  if (!is.character(type) || length(type) != 1L || is.na(type) ||
      !(tolower(type) %in% names(type_aliases))) {
    arg_error("type", paste0(
      "one of \"pc\" (or \"perc\"), \"bc\", \"bca\", \"norm\" (or \"normal\") ",
      "or \"basic\""), type)
  }
  given <- type
  type <- type_aliases[[tolower(type)]]
  if (method == "jackknife" && type %in% boot_only_types) {
    stop(sprintf(paste0(
      "`type` \"%s\" needs bootstrap replicates; a jackknife result has ",
      "normal intervals only (\"norm\"). Use stdreg_boot() for percentile, ",
      "BC, BCa and basic intervals."), given), call. = FALSE)
  }
  type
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
check_no_dots <- function(fun, ...) {
  if (...length() == 0L) return(invisible())
  nms <- ...names()
  if (is.null(nms)) nms <- rep("", ...length())
  nms[is.na(nms) | nms == ""] <- "(unnamed)"
  fit_first <- intersect(nms, c("subset", "na.action"))
  if (length(fit_first)) {
    stop(sprintf(paste0(
      "%s() has no `%s` argument: fit lm(..., %s = ) first and pass the ",
      "fit, as in %s(lm(y ~ x, data = d, %s = ...))."),
      fun, fit_first[1L], fit_first[1L], fun, fit_first[1L]), call. = FALSE)
  }
  if ("weights" %in% nms) {
    stop(sprintf(paste0(
      "%s() has no `weights` argument: kovrin resamples unweighted ",
      "observations, and weighted lm() fits are refused too."), fun),
      call. = FALSE)
  }
  hint <- if (any(nms %in% c("type", "level", "parm"))) {
    "; interval types and levels are chosen in confint(), summary() or as.data.frame()"
  } else {
    ""
  }
  stop(sprintf("unused argument%s: %s%s.", if (length(nms) > 1L) "s" else "",
               paste(sQuote(nms, FALSE), collapse = ", "), hint),
       call. = FALSE)
}

# `data` belongs to a formula only. A number in its place is a resampling
# argument given by position; `hint` says which one.
check_data <- function(x, data, hint = NULL) {
  if (is.null(data)) {
    if (inherits(x, "formula")) {
      stop("`data` is needed when `x` is a formula: the data frame that ",
           "holds its variables.", call. = FALSE)
    }
    return(NULL)
  }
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
  data
}
