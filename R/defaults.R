# The interval a result gives when no type is asked for: each parameter
# gets the type that the coverage studies of validation/ found best for
# its statistic and design. A type asked for by name applies to every
# parameter; the default is a type per parameter.

# The default types of parameters p of a result, named by p.
default_types <- function(object, p) UseMethod("default_types")

#' @exportS3Method
default_types.stdreg_resample <- function(object, p) {
  default_types_of(replicate_kind(object), object, p)
}

# The differences of a comparison: as slopes, the expanded percentile.
#' @exportS3Method
default_types.stdreg_compare <- function(object, p) {
  stats::setNames(rep("expanded", length(p)), p)
}

default_types_of <- function(kind, object, p) UseMethod("default_types_of")

# The default of a bootstrap (validation/results/default-coverage*.txt,
# 1000 data sets a cell, and the earlier studies there):
# * every statistic but R-squared: the expanded percentile. It covered at
#   least what the percentile interval covered in every design (it is the
#   percentile interval at a wider level, and tends to it as n grows), and
#   came closest to 95% for slopes, semipartial correlations and adjusted
#   R-squared with a skewed predictor and heteroscedastic errors, with
#   heavy-tailed errors and with 20 to 40 clusters of unequal sizes;
# * R-squared, whose replicates lie mostly above the estimate: with rows,
#   the expanded bias-corrected interval, far better than the percentile
#   interval with heavy-tailed errors (.81-.91 against .62-.86), which is
#   where the sample R-squared is most biased; with clusters, the expanded
#   percentile (.94-.95);
# * with the inner resamples of a full double bootstrap (`calibrate = M`)
#   and rows resampled, the calibrated percentile for slopes and R-squared,
#   which it covered better than the plain default in the held-out run
#   too (slopes .95-.96, R-squared .89-.96, where the default gave .93-.95
#   and .87-.92; 1000 data sets a cell, M = 49); not with clusters, where
#   it fell to .90-.91 in the held-out run (the expanded percentile .94),
#   nor for the other statistics (squared partial correlations .74-.92).
# The fast double bootstrap (`calibrate = "fast"`) is no default anywhere:
# it covered less than the percentile interval for most statistics.
#' @exportS3Method
default_types_of.bootstrap_replicates <- function(kind, object, p) {
  statistic <- object$params[p, "statistic"]
  scheme <- scheme_of(object)
  out <- ifelse(statistic == "rsq", rsq_default_type(scheme), "expanded")
  if (has_full_inner(object)) {
    out[statistic %in% calibrated_statistics(scheme)] <- "calibrated"
  }
  stats::setNames(out, p)
}

# The default of R-squared without a full double bootstrap, by how the
# resamples were drawn.
rsq_default_type <- function(scheme) UseMethod("rsq_default_type")

#' @exportS3Method
rsq_default_type.scheme <- function(scheme) "bc_expanded"

#' @exportS3Method
rsq_default_type.scheme_clusters <- function(scheme) "expanded"

# The statistics whose default is the calibrated percentile once a full
# double bootstrap has been run, by how the resamples were drawn.
calibrated_statistics <- function(scheme) UseMethod("calibrated_statistics")

#' @exportS3Method
calibrated_statistics.scheme <- function(scheme) c("betastar", "rsq")

#' @exportS3Method
calibrated_statistics.scheme_clusters <- function(scheme) character(0)

# Whether a result has the inner resamples of a full double bootstrap.
has_full_inner <- function(object) {
  has_inner(object) && is.numeric(object$calibrate)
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
    out <- paste0(out, ": each statistic's default (type = \"pc\" for ",
                  "percentile throughout)")
  }
  out
}

# A type shared by every parameter as one string, else the type of each.
single_or_each <- function(type) {
  if (length(unique(type)) == 1L) unname(type[1L]) else type
}
