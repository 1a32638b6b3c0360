# The R-squared gained by blocks of terms, entered in turn after the terms
# in no block: the steps of a hierarchical regression, computed from each
# replicate's covariance row. A term of several columns is a block of its
# own entered last, which gives its squared semipartial and partial
# correlations.

# `blocks` as a named list of term labels, checked against the terms of the
# model (`labels`: the term labels of an lm fit, or the predictor names of a
# data frame or matrix) and, when some terms contain others (`contains`, as
# dominance_units_lm() gives it), against the order of entry that keeps
# every gain independent of the coding. NULL stays NULL.
resolve_blocks <- function(blocks, labels, contains = NULL) {
  if (is.null(blocks)) return(NULL)
  if (inherits(blocks, "formula") || is.character(blocks)) {
    blocks <- list(blocks)
  }
  expected <- paste0("NULL or a list of one-sided formulas or character ",
                     "vectors of term labels")
  if (!is.list(blocks) || length(blocks) == 0L) {
    arg_error("blocks", expected, blocks)
  }
  given <- names(blocks) %||% character(length(blocks))
  given[is.na(given) | given == ""] <- paste0("block", seq_along(blocks))[
    is.na(given) | given == ""]
  if (anyDuplicated(given)) {
    stop(sprintf("`blocks` must have distinct names; %s is used twice.",
                 sQuote(given[anyDuplicated(given)], FALSE)), call. = FALSE)
  }
  out <- stats::setNames(lapply(seq_along(blocks), function(i) {
    block_labels(blocks[[i]], given[i], expected)
  }), given)
  all_labels <- unlist(out, use.names = FALSE)
  unknown <- setdiff(all_labels, labels)
  if (length(unknown)) {
    stop(sprintf(paste0("`blocks` names terms that are not in the model: ",
                        "%s. The terms are %s."),
                 paste(sQuote(unknown, FALSE), collapse = ", "),
                 paste(sQuote(labels, FALSE), collapse = ", ")),
         call. = FALSE)
  }
  twice <- unique(all_labels[duplicated(all_labels)])
  if (length(twice)) {
    stop(sprintf(paste0("`blocks` puts %s in more than one block; each term ",
                        "may enter once."),
                 paste(sQuote(twice, FALSE), collapse = ", ")), call. = FALSE)
  }
  check_block_marginality(out, labels, contains)
  out
}

# A term such as wt:hp entered before wt makes the gain of the later block
# depend on where wt and hp are centred: wt then adds only what wt:hp has
# not already taken, and that share moves with the origin of hp. So each
# term must enter with, or after, every term it contains.
check_block_marginality <- function(blocks, labels, contains) {
  if (is.null(contains)) return(invisible(NULL))
  step <- stats::setNames(integer(length(labels)), labels)
  for (b in seq_along(blocks)) step[blocks[[b]]] <- b
  where <- function(s) {
    if (s == 0L) "with the terms in no block"
    else sprintf("in block %s", sQuote(names(blocks)[s], FALSE))
  }
  for (i in seq_along(labels)) {
    inner <- labels[contains[[i]]]
    late <- inner[step[inner] > step[[i]]]
    if (length(late)) {
      outer <- sQuote(labels[i], FALSE)
      late <- late[1L]
      fix <- if (step[[i]] == 0L) {
        sprintf("Leave %s out of the blocks, or put %s in %s or a later one",
                sQuote(late, FALSE), outer,
                sub("^in ", "", where(step[[late]])))
      } else {
        sprintf(paste0("Enter %s in the same block as %s or an earlier ",
                       "one, or %s in a later one"),
                sQuote(late, FALSE), outer, outer)
      }
      stop(sprintf(paste0(
        "`blocks` enters %s %s, after %s (%s), which contains it: the gains ",
        "would then change with the centring of the variables of %s. %s."),
        sQuote(late, FALSE), where(step[[late]]), outer, where(step[[i]]),
        outer, fix), call. = FALSE)
    }
  }
  invisible(NULL)
}

# The term labels of one block: a one-sided formula or a character vector.
block_labels <- function(block, name, expected) {
  if (inherits(block, "formula")) {
    if (length(block) != 2L) {
      stop(sprintf(paste0("`blocks` must hold one-sided formulas such as ",
                          "~ x1 + x2; block %s has a left-hand side."),
                   sQuote(name, FALSE)), call. = FALSE)
    }
    block <- attr(stats::terms(block), "term.labels")
  }
  if (!is.character(block) || length(block) == 0L || anyNA(block)) {
    stop(sprintf(paste0("each block of `blocks` must be a one-sided formula ",
                        "or a character vector of term labels; block %s is ",
                        "%s."), sQuote(name, FALSE), describe_value(block)),
         call. = FALSE)
  }
  unique(block)
}

# The predictor columns of each step: the terms in no block, then those
# with each block added in turn. `units` maps term labels to the columns
# among the p predictors.
block_steps <- function(blocks, units, p) {
  cols_of <- function(labels) unlist(units[labels], use.names = FALSE)
  base <- setdiff(seq_len(p), cols_of(unlist(blocks)))
  steps <- list(base)
  for (b in blocks) steps[[length(steps) + 1L]] <- c(steps[[length(steps)]],
                                                     cols_of(b))
  lapply(steps, sort)
}

# The gain in R-squared of each block, one column per block, for the
# covariance rows V of k variables.
block_gains <- function(V, k, steps) {
  rsq <- columns_rsq(V, k, steps)
  rsq[, -1L, drop = FALSE] - rsq[, -ncol(rsq), drop = FALSE]
}

# The R-squared of the regression of the response on each set of predictor
# columns in `sets`, one column per set, from the rows of V restricted to
# them; 0 for an empty set.
columns_rsq <- function(V, k, sets) {
  rsq <- vapply(sets, function(cols) {
    if (length(cols) == 0L) return(numeric(nrow(V)))
    sel <- vech_select(c(1L, 1L + cols), k)$pos
    drop(StrRegressionofVechSigmaMat(V[, sel, drop = FALSE],
                                     length(cols) + 1L)$rsq)
  }, numeric(nrow(V)))
  matrix(rsq, nrow(V))
}

# The terms taken as wholes: those of several columns (a factor, a poly()
# term, an interaction with a factor), each the predictor columns of its
# unit (`units`, as dominance_units_lm() gives them), named by its term
# label. A term that another term contains (a factor next to its
# interaction with x) is left out: what it adds last is measured next to
# the interaction's columns without the term's own, a model whose R-squared
# moves with the centring of x, so the value would not be the term's.
whole_terms <- function(units) {
  inner <- unique(unlist(attr(units, "contains"), use.names = FALSE))
  keep <- lengths(units) > 1L & !(seq_along(units) %in% inner)
  units[keep]
}

# Each whole term is a block of its own entered last: the R-squared of the
# regression on every predictor column but the term's, one column per term.
rsq_without_terms <- function(V, k, wholes) {
  p <- k - 1L
  columns_rsq(V, k, lapply(wholes, function(cols) setdiff(seq_len(p), cols)))
}

# What each whole term adds when it enters last, from the statistics `fit`
# of compute_stats(): R-squared less that without the term.
term_gains <- function(fit) {
  if (is.null(fit$rsq_without)) return(NULL)
  drop(fit$rsq) - fit$rsq_without
}

# The squared partial correlation of each whole term: its gain over what
# the regression without it leaves unexplained.
term_partials <- function(fit) {
  if (is.null(fit$rsq_without)) return(NULL)
  term_gains(fit) / (1 - fit$rsq_without)
}
