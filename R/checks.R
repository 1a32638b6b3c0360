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

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) ||
      level <= 0 || level >= 1) {
    arg_error("level", "a single number strictly between 0 and 1", level)
  }
  as.numeric(level)
}

check_cluster <- function(cl) {
  if (!is.null(cl) && !inherits(cl, "cluster")) {
    arg_error("cl", "NULL or a cluster made by parallel::makeCluster()", cl)
  }
  cl
}
