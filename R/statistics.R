# The statistics' description: parameter names ("betastar:x1", "rsq", ...),
# what they are made of, the range each statistic can take, the layout of a
# covariance row (vech), and what the statistics of a data set are computed
# with (stats_spec()).

# The statistic and term of each statistic of the regression on `terms`,
# in the order of the compiled routine's output: "betastar:x1", ..., "rsq",
# "adjrsq", "spcor:x1", ..., "pcorsq:x1", ... (a statistic of the whole
# regression has no term).
regression_params <- function(terms) {
  p <- length(terms)
  list(statistic = c(rep("betastar", p), "rsq", "adjrsq", rep("spcor", p),
                     rep("pcorsq", p)),
       term = c(terms, NA, NA, terms, terms))
}

# "statistic:term", or the statistic alone.
param_label <- function(statistic, term) {
  ifelse(is.na(term), statistic, paste0(statistic, ":", term))
}

param_names <- function(terms) {
  info <- regression_params(terms)
  param_label(info$statistic, info$term)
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
  new_params(spec$names, spec$statistic, spec$term, spec$limits)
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

# The vech of each covariance matrix, as the compiled routines store it.
vech <- function(S) S[lower.tri(S, diag = TRUE)]

# Position in the vech of a k-variable matrix of element (i, j).
vech_pos <- function(i, j, k) {
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  (lo - 1L) * k - ((lo - 1L) * (lo - 2L)) %/% 2L + hi - lo + 1L
}

# What the statistics of a covariance row are computed with: the number of
# variables `k`, the predictor names `terms`, each predictor's mean in units
# of its standard deviation (`shift`) and the largest distance of one of its
# values from the origin in the same units (`peak`, which bounds the mean of
# any sample of the rows), the units of dominance analysis (`units`, NULL
# without importance), the statistic, term and name of every parameter and
# their ranges (`limits`, a two-column matrix), and the predictor columns of each step of
# `blocks` (`steps`, NULL without blocks; see block_steps()).
stats_spec <- function(input, importance = FALSE, blocks = NULL) {
  units <- NULL
  if (importance) {
    units <- input$units
    check_dominance_units(length(units))
  }
  blocks <- resolve_blocks(blocks, names(input$units),
                           attr(input$units, "contains"))
  steps <- if (!is.null(blocks)) {
    block_steps(blocks, input$units, length(input$terms))
  }
  info <- regression_params(input$terms)
  statistic <- c(info$statistic, rep("dominance", length(units)),
                 rep("deltarsq", length(blocks)))
  term <- c(info$term, names(units), names(blocks))
  k <- ncol(input$X)
  shift <- input$shift[-1L]
  peak <- apply(abs(sweep(input$X[, -1L, drop = FALSE], 2L, shift, "+")), 2L,
                max)
  list(k = k, terms = input$terms, shift = shift, peak = peak,
       units = units, steps = steps, statistic = statistic, term = term,
       names = param_label(statistic, term),
       limits = range_of_stats(statistic),
       diagonal = vech_pos(seq_len(k), seq_len(k), k),
       alias_positions = alias_positions(k))
}
