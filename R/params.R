# Parameter names ("betastar:x1", "rsq", ...), what they are made of, and the
# range each statistic can take.

# "betastar:x1", ..., "rsq", "adjrsq", "spcor:x1", ..., "pcorsq:x1", ...
param_names <- function(terms) {
  c(paste0("betastar:", terms), "rsq", "adjrsq", paste0("spcor:", terms),
    paste0("pcorsq:", terms))
}

# The statistic and the term of each parameter name. Read from the names, so
# that a statistic added to the compiled routines needs no table here; a term
# may itself hold a colon (an interaction "x1:x2").
param_info <- function(names_all) {
  has_term <- grepl(":", names_all, fixed = TRUE)
  data.frame(statistic = sub(":.*$", "", names_all),
             term = ifelse(has_term, sub("^[^:]*:", "", names_all),
                           NA_character_),
             stringsAsFactors = FALSE)
}

# What a result records about each of its parameters, once, when it is made:
# the statistic and term (NA for a statistic of the whole regression), the
# range of values it can take (`lower`, `upper`) and whether it has a
# p-value (`testable`: its null value 0 lies inside that range). The rows
# are named by the parameters.
new_params <- function(names, statistic, term, limits,
                       testable = statistic %in% interior_null_statistics) {
  data.frame(statistic = statistic, term = term, lower = limits[, 1L],
             upper = limits[, 2L], testable = testable, row.names = names,
             stringsAsFactors = FALSE)
}

# The parameters of the statistics of a stats spec.
spec_params <- function(spec) {
  info <- param_info(spec$names)
  new_params(spec$names, info$statistic, info$term, spec$limits)
}

# The values a statistic can take, by the prefix of its name. Statistics not
# listed (the standardized slopes) are unbounded. The adjusted R-squared
# falls below 0 when R-squared is below p / (m - 1), so it is bounded above
# only.
stat_ranges <- list(
  rsq = c(0, 1),
  adjrsq = c(-Inf, 1),
  spcor = c(-1, 1),
  pcorsq = c(0, 1),
  dominance = c(0, 1),
  deltarsq = c(0, 1)
)

stat_range <- function(statistic) {
  stat_ranges[[statistic]] %||% c(-Inf, Inf)
}

# The ranges of parameters as a two-column matrix, one row per parameter.
range_of_stats <- function(statistics) {
  out <- vapply(statistics, stat_range, numeric(2), USE.NAMES = FALSE)
  matrix(out, ncol = 2L, byrow = TRUE)
}

# Selects parameters by name, by statistic name or by position, among the
# parameters `params` of a result. The one place `parm` is checked: callers
# pass what it returns.
select_params <- function(parm, params) {
  names_all <- rownames(params)
  if (is.null(parm)) return(names_all)
  if (is.numeric(parm)) {
    if (anyNA(parm) || any(parm < 1 | parm > length(names_all) |
                             parm != round(parm))) {
      arg_error("parm", sprintf("positions from 1 to %d", length(names_all)),
                parm)
    }
    return(unique(names_all[parm]))
  }
  if (!is.character(parm) || anyNA(parm)) {
    arg_error("parm", "a character vector of parameter or statistic names",
              parm)
  }
  stat_of <- params$statistic
  out <- unlist(lapply(parm, function(p) {
    if (p %in% names_all) p else names_all[stat_of == p]
  }), use.names = FALSE)
  unknown <- parm[!(parm %in% names_all | parm %in% stat_of)]
  if (length(unknown)) {
    stop(sprintf(paste0("`parm` names unknown parameters: %s. Use a ",
                        "statistic (%s) or a name of coef()."),
                 paste(sQuote(unknown, FALSE), collapse = ", "),
                 paste(unique(stat_of), collapse = ", ")), call. = FALSE)
  }
  unique(out)
}
