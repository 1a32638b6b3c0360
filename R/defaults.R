# The interval a result gives when no type is asked for: each parameter
# gets the type that the coverage studies of validation/ found best for
# its statistic and design. A type asked for by name applies to every
# parameter; the default is a type per parameter.

# The default type of each statistic of a bootstrap, with and without the
# inner resamples of `calibrate` (u), and what the choice rests on. A
# statistic missing here (a new one) gets `fallback`.
default_type_table <- list(
  betastar = list(plain = "expanded", inner = "expanded"),
  spcor = list(plain = "expanded", inner = "expanded"),
  rsq = list(plain = "bc", inner = "calibrated"),
  adjrsq = list(plain = "expanded", inner = "expanded"),
  pcorsq = list(plain = "pc", inner = "pc"),
  dominance = list(plain = "pc", inner = "pc"),
  deltarsq = list(plain = "expanded", inner = "expanded")
)
default_fallback <- "expanded"

# The default types of parameters p of a result, named by p.
default_types <- function(object, p) UseMethod("default_types")

#' @exportS3Method
default_types.stdreg_resample <- function(object, p) {
  default_types_of(replicate_kind(object), object, p)
}

# The differences of a comparison: like slopes, the expanded percentile.
#' @exportS3Method
default_types.stdreg_compare <- function(object, p) {
  stats::setNames(rep("expanded", length(p)), p)
}

default_types_of <- function(kind, object, p) UseMethod("default_types_of")

#' @exportS3Method
default_types_of.bootstrap_replicates <- function(kind, object, p) {
  which <- if (has_inner(object)) "inner" else "plain"
  statistic <- object$params[p, "statistic"]
  out <- vapply(statistic, function(s) {
    row <- default_type_table[[s]]
    if (is.null(row)) default_fallback else row[[which]]
  }, "", USE.NAMES = FALSE)
  stats::setNames(out, p)
}

# A jackknife has one type.
#' @exportS3Method
default_types_of.jackknife_replicates <- function(kind, object, p) {
  stats::setNames(rep(interval_types(kind)[[1L]], length(p)), p)
}

# The type of each of parameters p: `type` (checked, NULL for the default)
# for all, or the default of each. The attribute "default" says which.
resolve_types <- function(object, p, type) {
  if (is.null(type)) {
    return(structure(default_types(object, p), default = TRUE))
  }
  structure(stats::setNames(rep(type, length(p)), p), default = FALSE)
}

# The groups of parameters that share a type: a list named by type, each
# the positions in `type` of its parameters.
type_groups <- function(type) split(seq_along(type), factor(type, unique(type)))

# The description of the types of a table's rows for headers and keys:
# "percentile" when all share one, else each type with the statistics
# that got it, "expanded percentile (betastar, spcor), BC (rsq)". `label`
# names a type (a row's description, for a key that has them already).
describe_types <- function(type, statistic, label = type_label) {
  type <- unname(type)
  if (length(unique(type)) <= 1L) return(label(type[1L]))
  parts <- vapply(names(type_groups(type)), function(ty) {
    sprintf("%s (%s)", label(ty),
            paste(unique(statistic[type == ty]), collapse = ", "))
  }, "")
  paste(parts, collapse = ", ")
}

# The "Intervals:" line of a summary after its level: the types, and, when
# the defaults chose them, that they did.
interval_header <- function(type, statistic) {
  out <- describe_types(type, statistic)
  if (isTRUE(attr(type, "default"))) {
    out <- paste0(out, "; the default of each statistic (type = \"pc\" for ",
                  "percentile throughout)")
  }
  out
}
