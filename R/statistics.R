# The statistics' description: parameter names ("betastar:x1", "rsq", ...),
# what they are made of, the range each statistic can take, the layout of a
# covariance row (vech), and what the statistics of a data set are computed
# with (stats_spec()).

# The statistics, one row each, in the order of a result's columns. Each
# says
# * `terms`: what its terms are, "predictors", "units" (those of dominance
#   analysis), "blocks" or "wholes" (the terms of several columns taken as
#   wholes, whole_terms()), or several of these in turn; NA for a statistic
#   of the whole regression. A statistic whose terms a result does not have
#   (dominance weights without importance, gains without blocks, the
#   statistics of whole terms of a model whose terms are single columns) is
#   not part of it.
# * `range`: the values it can take. The adjusted R-squared falls below 0
#   when R-squared is below p / (m - 1), so it is bounded above only.
# * `testable`: whether it has a p-value, its null value 0 lying inside its
#   range (see pvalues.R).
# * `values`: its columns for the covariance rows V of samples of m rows,
#   from `fit`, the compiled routine's statistics of V, or of its own.
# * `print`: how print() of stdreg() shows it, as a column of the table by
#   predictor ("table"), on the line of the whole regression ("line",
#   `label` before its value) or in a table of its own under `label`
#   ("own"); `panel`: the title of its panel in plots.
# * `pool`: the scale on which imputations are pooled (pool.R, where each
#   choice is explained); a statistic's own scale unless named.
stat_row <- function(name, terms, range, testable, values, print,
                     label = NA_character_, panel, pool = "identity") {
  list(name = name, terms = terms, lower = range[[1L]], upper = range[[2L]],
       testable = testable, values = values, print = print, label = label,
       panel = panel, pool = pool)
}

# The columns of element `name` of the compiled routine's statistics.
from_routine <- function(name) {
  force(name)
  function(fit, V, spec, m) fit[[name]]
}

statistics_table <- list(
  stat_row("betastar", "predictors", c(-Inf, Inf), TRUE,
           from_routine("betastar"), "table", panel = "Standardized slopes"),
  stat_row("rsq", NA_character_, c(0, 1), FALSE, from_routine("rsq"),
           "line", "R-squared", panel = "R-squared",
           pool = "fisher_z_sqrt"),
  # Each replicate's own sample size, m.
  stat_row("adjrsq", NA_character_, c(-Inf, 1), FALSE,
           function(fit, V, spec, m) adjusted_rsq(fit$rsq, m, spec$k - 1L),
           "line", "adjusted R-squared", panel = "R-squared",
           pool = "log_residual"),
  stat_row("spcor", "predictors", c(-1, 1), TRUE, from_routine("spcor"),
           "table", panel = "Semipartial correlations", pool = "fisher_z"),
  # The R-squared a term of several columns adds when it enters last; for
  # a single column that is spcor^2, so only whole terms have one.
  stat_row("spcorsq", "wholes", c(0, 1), FALSE,
           function(fit, V, spec, m) term_gains(fit),
           "terms", panel = "Squared semipartial correlations of terms",
           pool = "fisher_z_sqrt"),
  # One column per predictor, then one per whole term: the squared partial
  # correlation of a term is that of its columns together.
  stat_row("pcorsq", c("predictors", "wholes"), c(0, 1), FALSE,
           function(fit, V, spec, m) cbind(fit$pcorsq, term_partials(fit)),
           "table", panel = "Squared partial correlations",
           pool = "fisher_z_sqrt"),
  stat_row("dominance", "units", c(0, 1), FALSE,
           function(fit, V, spec, m) dominance_weights(V, spec$k, spec$units),
           "own", "General dominance weights (sum to R-squared):",
           panel = "Dominance weights", pool = "fisher_z_sqrt"),
  stat_row("deltarsq", "blocks", c(0, 1), FALSE,
           function(fit, V, spec, m) block_gains(V, spec$k, spec$steps),
           "own", "R-squared gained by each block, entered in turn:",
           panel = "R-squared gained by each block",
           pool = "fisher_z_sqrt")
)
names(statistics_table) <- vapply(statistics_table, `[[`, "", "name")

# One field of the statistics named, as a vector named by them.
stat_field <- function(field, statistic = names(statistics_table)) {
  unknown <- setdiff(statistic, names(statistics_table))
  if (length(unknown)) stop("unknown statistic: ", unknown[1L], call. = FALSE)
  vapply(statistics_table[statistic], `[[`, statistics_table[[1L]][[field]],
         field)
}

# The statistics shown by print() of stdreg() in the way `print`.
printed_as <- function(print) {
  names(statistics_table)[stat_field("print") == print]
}

# The statistic and term of every parameter, in the order of the columns,
# for the terms of each kind (`term_sets`, named as the `terms` of the
# table; a kind left out has no terms).
table_params <- function(term_sets) {
  rows <- lapply(statistics_table, function(s) {
    if (anyNA(s$terms)) return(list(s$name, NA_character_))
    terms <- as.character(unlist(term_sets[s$terms], use.names = FALSE))
    list(rep(s$name, length(terms)), terms)
  })
  list(statistic = unlist(lapply(rows, `[[`, 1L), use.names = FALSE),
       term = unlist(lapply(rows, `[[`, 2L), use.names = FALSE))
}

# "statistic:term", or the statistic alone: every parameter is named so.
param_label <- function(statistic, term) {
  ifelse(is.na(term), statistic, paste0(statistic, ":", term))
}

# The names of the statistics of the regression on `terms`, without
# dominance weights or blocks.
param_names <- function(terms) {
  info <- table_params(list(predictors = terms))
  param_label(info$statistic, info$term)
}

# What a result records about each of its parameters, once, when it is made:
# the statistic and term (NA for a statistic of the whole regression), the
# range of values it can take (`lower`, `upper`) and whether it has a
# p-value (`testable`). The rows are named by the parameters.
new_params <- function(names, statistic, term, limits,
                       testable = statistic %in% testable_statistics()) {
  data.frame(statistic = statistic, term = term, lower = limits[, 1L],
             upper = limits[, 2L], testable = testable, row.names = names,
             stringsAsFactors = FALSE)
}

# The parameters of the statistics of a stats spec.
spec_params <- function(spec) {
  new_params(spec$names, spec$statistic, spec$term, spec$limits)
}

# The statistics with a p-value.
testable_statistics <- function() {
  names(statistics_table)[stat_field("testable")]
}

# The range of a statistic; one the table does not know is unbounded.
stat_range <- function(statistic) {
  if (!(statistic %in% names(statistics_table))) return(c(-Inf, Inf))
  unname(c(stat_field("lower", statistic), stat_field("upper", statistic)))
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
# their ranges (`limits`, a two-column matrix), the predictor columns of each step of
# `blocks` (`steps`, NULL without blocks; see block_steps()) and of each
# whole term (`wholes`, see whole_terms()), and with standardized variables
# how each sample's covariance rows become those of its z-scored variables'
# columns (`variables`, NULL when the columns are standardized; see
# variables_rows()).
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
  wholes <- whole_terms(input$units)
  info <- table_params(list(predictors = input$terms, units = names(units),
                            blocks = names(blocks), wholes = names(wholes)))
  k <- ncol(input$X)
  shift <- input$shift[-1L]
  peak <- apply(abs(sweep(input$X[, -1L, drop = FALSE], 2L, shift, "+")), 2L,
                max)
  list(k = k, terms = input$terms, shift = shift, peak = peak,
       variables = input$variables,
       units = units, steps = steps, wholes = wholes,
       statistic = info$statistic,
       term = info$term, names = param_label(info$statistic, info$term),
       limits = range_of_stats(info$statistic),
       diagonal = vech_pos(seq_len(k), seq_len(k), k),
       alias_positions = alias_positions(k))
}

# All statistics of the covariance rows V of samples of m rows each (one
# value, or one per row of V), in the order of the table, without the
# checks of checked_stats(), from the compiled routine's results `fit` for
# V. Called with the random state set aside (keeping_random_state()).
compute_stats <- function(V, spec, m,
                          fit = StrRegressionofVechSigmaMat(V, spec$k)) {
  # Read by both statistics of whole terms, so computed once.
  if (length(spec$wholes)) {
    fit$rsq_without <- rsq_without_terms(V, spec$k, spec$wholes)
  }
  cols <- lapply(statistics_table[unique(spec$statistic)], function(s) {
    s$values(fit, V, spec, m)
  })
  S <- do.call(cbind, unname(cols))
  dimnames(S) <- list(NULL, spec$names)
  S
}

# The adjusted R-squared of summary.lm() for samples of m rows and p
# predictor columns: 1 - (1 - R^2) (m - 1) / (m - p - 1). The caller keeps
# m >= p + 2 (a sample needs that many distinct rows to give statistics).
adjusted_rsq <- function(rsq, m, p) {
  1 - (1 - rsq) * ((m - 1) / (m - p - 1))
}
