# General dominance weights (Budescu 1993; Azen & Budescu 2003), which are
# the LMG shares of Lindeman, Merenda & Gold (1980) as computed by Groemping
# (2006): the weight of a unit is its gain in R^2 when it enters the model,
# averaged over all orders in which the units can enter. Without
# interactions every order counts, and the weight is the mean, over subset
# sizes s = 0..p-1, of the mean gain when the unit joins a subset of size s
# of the other units. With interactions only the orders in which each
# interaction follows every term it contains count (the marginality rule of
# relaimpo's lmg), so that the weights never use a model with x:z but
# without x, whose R^2 depends on where the zero of z lies. Either way the
# weights add up to the R^2 of the full model.
#
# Everything here works on replicate matrices: one covariance matrix of
# (response, predictor columns) per row in vech form, so that all bootstrap
# or jackknife replicates go through each step as one vector operation.

#' Units for dominance analysis
#'
#' A unit is the set of model-matrix columns that enter and leave the
#' subsets together. For an `lm` fit each term of the formula is one unit,
#' named by its term label: a factor, a `poly()` or `ns()` term, and an
#' interaction such as `x:g` each count once, however many columns they
#' have. relaimpo also keeps a factor as one unit but splits a `poly()` term
#' into its columns; here every term is one unit. A term contains another
#' when every variable of the other is one of its own variables (`x:g`
#' contains `x` and `g`, `x:z:g` contains `x:z`); when some term contains
#' another, the list carries the attribute `"contains"`, for each unit the
#' positions of the units it contains, and the weights follow the
#' marginality rule (see dominance_weights()). For a data frame or matrix
#' of predictors each column is its own unit. `mm` is the model matrix of
#' the fit, when the caller has it already.
#' @noRd
dominance_units_lm <- function(fit, mm = stats::model.matrix(fit)) {
  if (!inherits(fit, "lm")) {
    stop("`fit` must be an lm fit, not an object of class ",
         class(fit)[1L], ".", call. = FALSE)
  }
  tt <- stats::terms(fit)
  if (attr(tt, "intercept") == 0L) {
    stop("dominance weights need a model with an intercept: R^2 is taken ",
         "about the mean of the response.", call. = FALSE)
  }
  assign <- attr(mm, "assign")
  assign <- assign[assign != 0L]
  labels <- attr(tt, "term.labels")
  units <- split(seq_along(assign), factor(assign, levels = seq_along(labels),
                                           labels = labels))
  contains <- contained_terms(attr(tt, "factors"))
  if (any(lengths(contains) > 0L)) attr(units, "contains") <- contains
  units
}

# For each term (a column of the "factors" attribute of a terms object) the
# positions of the other terms whose variables are all among its own.
contained_terms <- function(factors) {
  if (length(factors) == 0L) return(list())
  has <- factors != 0
  lapply(seq_len(ncol(has)), function(i) {
    inside <- colSums(has & !has[, i]) == 0L
    inside[i] <- FALSE
    unname(which(inside))
  })
}

#' @noRd
dominance_units_columns <- function(names) {
  stats::setNames(as.list(seq_along(names)), names)
}

# Every replicate needs the R^2 of all 2^p subsets of units, so time and
# memory double with each unit; 15 units is 32768 subsets per replicate.
max_dominance_units <- 15L

check_dominance_units <- function(n_units) {
  if (n_units > max_dominance_units) {
    stop(sprintf(paste0(
      "importance = TRUE needs at most %d predictors or terms (2^p subsets ",
      "per replicate); this model has %d."), max_dominance_units, n_units),
      call. = FALSE)
  }
  invisible(n_units)
}

# With correlation input the pivot met when a column is swept is 1 - R^2 of
# that column on the columns already swept (1 / VIF). Below this the column
# is taken as a linear combination of the others, by the rank rule of lm()
# that decides failed replicates: the subset R^2 values would then be
# rounding noise, and the replicate gets NaN.
dominance_pivot_tol <- 1e-14  # alias_tolerance^2, the relative tolerance of lm.fit() squared

# Subset results are held B x 2^p per chunk of replicates; chunks keep that
# block near 32 MB whatever the number of units.
dominance_chunk_cells <- 2^22

#' General dominance weights of replicate covariance rows
#'
#' The weight of a unit is its gain in R^2 when it enters, averaged over the
#' orders of entry of all units. Without an attribute `"contains"` on
#' `units` every order counts equally. With it, only the orders in which
#' each unit comes after all the units it contains count, each equally (the
#' lmg of relaimpo for a model with interactions): the subsets met are then
#' the hierarchical ones, whose R^2 does not change when a predictor is
#' shifted, so neither do the weights.
#'
#' @param V numeric matrix, B x k(k+1)/2, one vech covariance matrix per row
#'   (`S[lower.tri(S, diag = TRUE)]`), variable 1 the response.
#' @param k number of variables (response plus predictor columns).
#' @param units list of integer vectors partitioning 1..k-1, the predictor
#'   columns of each unit, optionally with the attribute `"contains"` (see
#'   dominance_units_lm()).
#' @return B x length(units) matrix of weights, columns named by
#'   `names(units)`. A row of `V` with a non-finite value, a non-positive
#'   variance or a singular predictor block in any subset gives a row of NaN.
#' @noRd
dominance_weights <- function(V, k, units) {
  check_dominance_input(V, k, units)
  p <- length(units)
  orders <- entry_orders(p, attr(units, "contains"))
  out <- by_chunks(V, p, function(Vc) {
    weights_from_rsq(subset_rsq_rows(Vc, k, units), p, orders)
  })
  colnames(out) <- names(units)
  out
}

#' R^2 of every subset of units, per replicate
#'
#' @return B x 2^p matrix; column m + 1 holds the R^2 of the subset made of
#'   the units j whose bit j - 1 is set in m (column 1, the empty subset, is
#'   0). Rows that `dominance_weights()` would give NaN are NaN here too.
#' @noRd
subset_rsq <- function(V, k, units) {
  check_dominance_input(V, k, units)
  by_chunks(V, length(units), function(Vc) subset_rsq_rows(Vc, k, units))
}

# --- checks -----------------------------------------------------------------

check_dominance_input <- function(V, k, units) {
  if (!is.numeric(k) || length(k) != 1L || is.na(k) || k < 2 ||
      k != round(k)) {
    stop("`k` must be a single whole number >= 2 (response and at least one ",
         "predictor).", call. = FALSE)
  }
  m <- k * (k + 1) / 2
  if (!is.matrix(V) || !is.numeric(V) || ncol(V) != m) {
    stop(sprintf(paste0("`V` must be a numeric matrix with k(k+1)/2 = %d ",
                        "columns (one vech covariance matrix per row)."), m),
         call. = FALSE)
  }
  check_unit_partition(units, k - 1L)
}

check_unit_partition <- function(units, n_columns) {
  if (!is.list(units) || length(units) == 0L) {
    stop("`units` must be a non-empty list of integer vectors of predictor ",
         "positions.", call. = FALSE)
  }
  check_dominance_units(length(units))
  cols <- unlist(units, use.names = FALSE)
  ok <- is.numeric(cols) && all(lengths(units) > 0L) && !anyNA(cols) &&
    length(cols) == n_columns && setequal(cols, seq_len(n_columns))
  if (!ok) {
    stop(sprintf(paste0("`units` must hold each predictor position 1..%d ",
                        "exactly once, one non-empty vector per unit."),
                 n_columns), call. = FALSE)
  }
  check_unit_contains(attr(units, "contains"), length(units))
  invisible(units)
}

# The attribute "contains" of the units: for each unit the positions of the
# other units it contains, a relation without cycles (else no order of
# entry would respect it).
check_unit_contains <- function(contains, p) {
  if (is.null(contains)) return(invisible(NULL))
  ok <- is.list(contains) && length(contains) == p &&
    all(vapply(seq_len(p), function(u) {
      c_u <- contains[[u]]
      is.numeric(c_u) && !anyNA(c_u) && all(c_u %in% setdiff(seq_len(p), u))
    }, logical(1)))
  placed <- logical(p)
  if (ok) {
    repeat {
      ready <- !placed & vapply(contains, function(c_u) all(placed[c_u]),
                                logical(1))
      if (!any(ready)) break
      placed[ready] <- TRUE
    }
  }
  if (!ok || !all(placed)) {
    stop(sprintf(paste0("the attribute \"contains\" of `units` must give, ",
                        "for each of the %d units, the positions of other ",
                        "units it contains, without cycles."), p),
         call. = FALSE)
  }
  invisible(contains)
}

# --- the subset walk --------------------------------------------------------

row_chunks <- function(B, p) {
  size <- max(1L, floor(dominance_chunk_cells / 2^p))
  split(seq_len(B), ceiling(seq_len(B) / size))
}

by_chunks <- function(V, p, f) {
  do.call(rbind, lapply(row_chunks(nrow(V), p),
                        function(rows) f(V[rows, , drop = FALSE])))
}

# The vech of the lower triangle over the variables `vars` (in that order)
# of a k-variable vech: positions, and each position's two variables.
vech_select <- function(vars, k) {
  q <- length(vars)
  lower <- which(lower.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  list(pos = vech_pos(vars[lower[, 1L]], vars[lower[, 2L]], k),
       a = vars[lower[, 1L]], b = vars[lower[, 2L]])
}

# Correlation rows with the variables reordered as the response followed by
# the units' columns unit by unit, so that the walk below only ever sweeps
# the variable right after the response.
correlation_rows <- function(V, k, order) {
  d <- V[, vech_pos(seq_len(k), seq_len(k), k), drop = FALSE]
  d[!(d > 0)] <- NaN
  s <- sqrt(d)
  sel <- vech_select(order, k)
  V[, sel$pos, drop = FALSE] / (s[, sel$a, drop = FALSE] * s[, sel$b, drop = FALSE])
}

# Index vectors for one step of the walk on a q-variable vech: drop the
# `n_drop` predictors that follow the response, and sweep the variable
# right after the response (its Schur complement in the rest).
walk_indices <- function(k) {
  lapply(seq_len(k), function(q) {
    if (q < 2L) return(NULL)
    drop <- lapply(0:(q - 2L), function(nd) {
      vech_select(c(1L, seq.int(2L + nd, q)), q)$pos
    })
    rest <- vech_select(c(1L, seq_len(q)[-(1:2)]), q)
    list(drop = drop, pivot = vech_pos(2L, 2L, q), own = rest$pos,
         left = vech_pos(rest$a, 2L, q), right = vech_pos(rest$b, 2L, q))
  })
}

# The R^2 of every subset for a block of replicates. Subsets are visited
# depth first, units in increasing order, and each child is the Schur
# complement of its parent in one unit. Nothing is ever swept back out, so
# each R^2 carries the rounding of at most p sweeps, as if computed from
# scratch, and each step only touches the response and the units not yet
# decided, which are the only variables left below that node.
subset_rsq_rows <- function(V, k, units) {
  p <- length(units)
  width <- lengths(units)
  B <- nrow(V)
  R <- correlation_rows(V, k, c(1L, 1L + unlist(units, use.names = FALSE)))
  bad <- rowSums(!is.finite(R)) > 0
  idx <- walk_indices(k)
  rsq <- vector("list", 2^p)
  rsq[[1L]] <- numeric(B)

  sweep_first <- function(M, q) {
    ix <- idx[[q]]
    d <- M[, ix$pivot]
    bad <<- bad | !(d > dominance_pivot_tol)
    M[, ix$own, drop = FALSE] -
      M[, ix$left, drop = FALSE] * M[, ix$right, drop = FALSE] / d
  }
  walk <- function(M, q, first, mask) {
    n_drop <- 0L
    for (u in seq.int(first, p)) {
      Mu <- M[, idx[[q]]$drop[[n_drop + 1L]], drop = FALSE]
      qu <- q - n_drop
      for (w in seq_len(width[u])) {
        Mu <- sweep_first(Mu, qu)
        qu <- qu - 1L
      }
      m <- mask + 2^(u - 1L)
      rsq[[m + 1L]] <<- 1 - Mu[, 1L]
      if (u < p) walk(Mu, qu, u + 1L, m)
      n_drop <- n_drop + width[u]
    }
  }
  walk(R, k, 1L, 0)
  out <- matrix(unlist(rsq, use.names = FALSE), B)
  out[bad, ] <- NaN
  out
}

# --- from subset R^2 to weights ----------------------------------------

subset_sizes <- function(p) {
  masks <- seq_len(2^p) - 1
  rowSums(outer(masks, 2^(seq_len(p) - 1L), function(m, b) (m %/% b) %% 2))
}

# The gains are linear in the subset R^2s, so each summary of them is one
# matrix product of the B x 2^p block with a 2^p-row coefficient matrix.
# Column s + 1 of gain_coefficients(p, j) gives unit j's mean gain over the
# subsets of size s of the other units: +1/choose(p-1, s) on each subset
# with j of size s + 1, -1/choose(p-1, s) on each subset without j of size s.
gain_coefficients <- function(p, j) {
  sizes <- subset_sizes(p)
  has_j <- ((seq_len(2^p) - 1) %/% 2^(j - 1L)) %% 2 == 1
  base <- sizes - has_j
  out <- outer(base, 0:(p - 1L), `==`) * ifelse(has_j, 1, -1)
  out / rep(choose(p - 1L, 0:(p - 1L)), each = 2^p)
}

# The general weight is the mean of the conditional gains over sizes, i.e.
# each gain weighted by s!(p-1-s)!/p!. Under the marginality rule (`orders`
# from entry_orders()) each gain is weighted by the share of the admissible
# orders in which it is the unit's gain.
weights_from_rsq <- function(rsq, p, orders = NULL) {
  if (!is.null(orders)) return(rsq %*% marginal_weight_coefficients(orders))
  coef <- vapply(seq_len(p), function(j) rowMeans(gain_coefficients(p, j)),
                 numeric(2^p))
  rsq %*% coef
}

# --- orders of entry under the marginality rule -----------------------------

# The orders of entry in which every unit follows the units it contains are
# the linear extensions of that relation; the units entered before any point
# of such an order form a hierarchical subset (one that holds, with each
# unit, all the units it contains). Unit j enters right after the subset S
# in before[S] * after[S + j] of them: before[S] counts the admissible
# orders of the units of S, after[S] those of the units outside S, both
# zero on subsets that are not hierarchical. Both are built up one unit at
# a time, by subset size, as one vector operation per size and unit.
# NULL when no unit contains another: every order is admissible, and the
# weights are computed as without the rule.
entry_orders <- function(p, contains) {
  if (is.null(contains) || all(lengths(contains) == 0L)) return(NULL)
  n <- 2^p
  masks <- seq_len(n) - 1L
  bit_value <- 2^(seq_len(p) - 1L)
  has <- outer(masks, bit_value, function(m, b) (m %/% b) %% 2 == 1)
  needs <- vapply(contains, function(c_u) sum(bit_value[c_u]), numeric(1))
  lacks <- outer(masks, needs, bitwAnd) != rep(needs, each = n)
  hierarchical <- rowSums(has & lacks) == 0L
  sizes <- rowSums(has)
  before <- numeric(n)
  before[1L] <- 1
  for (s in seq_len(p)) {
    at <- which(hierarchical & sizes == s)
    for (u in seq_len(p)) {
      last <- at[has[at, u]]
      before[last] <- before[last] + before[last - bit_value[u]]
    }
  }
  after <- numeric(n)
  after[n] <- 1
  for (s in rev(seq_len(p)) - 1L) {
    at <- which(hierarchical & sizes == s)
    for (u in seq_len(p)) {
      nxt <- at[!has[at, u]]
      after[nxt] <- after[nxt] + after[nxt + bit_value[u]]
    }
  }
  list(p = p, has = has, sizes = sizes, hierarchical = hierarchical,
       before = before, after = after, total = before[n])
}

# Share of the admissible orders in which unit j enters right after the
# subset S, for each subset S (position m + 1 for the subset of bits m);
# zero where S holds j or S + j is not hierarchical.
entry_shares <- function(orders, j) {
  out <- numeric(length(orders$before))
  S <- which(!orders$has[, j])
  out[S] <- orders$before[S] * orders$after[S + 2^(j - 1L)] / orders$total
  out
}

# Gain coefficients of unit j for entry shares w: +w[S] on S + j, -w[S] on S.
gain_of_shares <- function(w, j) {
  up <- which(w != 0)
  out <- numeric(length(w))
  out[up + 2^(j - 1L)] <- w[up]
  out[up] <- -w[up]
  out
}

marginal_weight_coefficients <- function(orders) {
  vapply(seq_len(orders$p), function(j) {
    gain_of_shares(entry_shares(orders, j), j)
  }, numeric(length(orders$before)))
}

