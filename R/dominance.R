# General dominance weights (Budescu 1993; Azen & Budescu 2003), which are
# the LMG shares of Lindeman, Merenda & Gold (1980) as computed by Groemping
# (2006): the weight of a unit is the mean, over subset sizes s = 0..p-1, of
# the mean gain in R^2 when the unit joins a subset of size s of the other
# units. The weights add up to the R^2 of the full model.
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
#' have. An interaction is a unit of its own, as in relaimpo, but its weight
#' averages over all subsets of the other terms, including those that lack
#' its main effects; relaimpo instead averages only over orderings in which
#' an interaction enters after its main effects, so the two differ for
#' models with interactions. relaimpo also keeps a factor as one unit but
#' splits a `poly()` term into its columns; here every term is one unit.
#' For a data frame or matrix of predictors each column is its own unit.
#' @noRd
dominance_units_lm <- function(fit) {
  if (!inherits(fit, "lm")) {
    stop("`fit` must be an lm fit, not an object of class ",
         class(fit)[1L], ".", call. = FALSE)
  }
  tt <- stats::terms(fit)
  if (attr(tt, "intercept") == 0L) {
    stop("dominance weights need a model with an intercept: R^2 is taken ",
         "about the mean of the response.", call. = FALSE)
  }
  assign <- attr(stats::model.matrix(fit), "assign")
  assign <- assign[assign != 0L]
  labels <- attr(tt, "term.labels")
  split(seq_along(assign), factor(assign, levels = seq_along(labels),
                                  labels = labels))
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
#' @param V numeric matrix, B x k(k+1)/2, one vech covariance matrix per row
#'   (`S[lower.tri(S, diag = TRUE)]`), variable 1 the response.
#' @param k number of variables (response plus predictor columns).
#' @param units list of integer vectors partitioning 1..k-1, the predictor
#'   columns of each unit.
#' @return B x length(units) matrix of weights, columns named by
#'   `names(units)`. A row of `V` with a non-finite value, a non-positive
#'   variance or a singular predictor block in any subset gives a row of NaN.
#' @noRd
dominance_weights <- function(V, k, units) {
  check_dominance_input(V, k, units)
  out <- by_chunks(V, length(units), function(Vc) {
    weights_from_rsq(subset_rsq_rows(Vc, k, units), length(units))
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

#' Pairwise dominance per replicate (Azen & Budescu 2003)
#'
#' For the ordered pair "i > j": complete dominance holds when adding i
#' gives a larger R^2 than adding j to every subset of the other units;
#' conditional dominance when i's mean gain is larger at every subset size;
#' general dominance when i's general weight is larger. All comparisons are
#' strict, so ties count as no dominance.
#' @return list of three B x p(p-1) logical matrices (`complete`,
#'   `conditional`, `general`), columns named "i > j"; NA in rows that give
#'   NaN weights.
#' @noRd
dominance_relations <- function(V, k, units) {
  check_dominance_input(V, k, units)
  p <- length(units)
  if (p < 2L) {
    stop("pairwise dominance needs at least 2 units, not ", p, ".",
         call. = FALSE)
  }
  pairs <- ordered_pairs(p, names(units))
  parts <- lapply(row_chunks(nrow(V), p), function(rows) {
    relations_from_rsq(subset_rsq_rows(V[rows, , drop = FALSE], k, units),
                       p, pairs)
  })
  out <- lapply(c(complete = "complete", conditional = "conditional",
                  general = "general"), function(kind) {
    m <- do.call(rbind, lapply(parts, `[[`, kind))
    colnames(m) <- rownames(pairs)
    m
  })
  out
}

#' Share of replicates in which each pairwise relation holds
#'
#' @param relations the value of `dominance_relations()`.
#' @return matrix with a row per ordered pair and a column per kind of
#'   dominance; replicates with NA are left out of the denominator.
#' @noRd
dominance_shares <- function(relations) {
  vapply(relations, colMeans, numeric(ncol(relations[[1L]])), na.rm = TRUE)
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
  invisible(units)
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

# --- from subset R^2 to weights and relations -------------------------------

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

# B x p x p array: [, j, s + 1] is unit j's mean gain over the subsets of
# size s of the other units.
conditional_gains <- function(rsq, p) {
  out <- array(NA_real_, c(nrow(rsq), p, p))
  for (j in seq_len(p)) out[, j, ] <- rsq %*% gain_coefficients(p, j)
  out
}

# The general weight is the mean of the conditional gains over sizes, i.e.
# each gain weighted by s!(p-1-s)!/p!.
weights_from_rsq <- function(rsq, p) {
  coef <- vapply(seq_len(p), function(j) rowMeans(gain_coefficients(p, j)),
                 numeric(2^p))
  rsq %*% coef
}

ordered_pairs <- function(p, labels) {
  if (is.null(labels)) labels <- paste0("unit", seq_len(p))
  pairs <- which(diag(p) == 0, arr.ind = TRUE)[, 2:1, drop = FALSE]
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  rownames(pairs) <- paste(labels[pairs[, 1L]], ">", labels[pairs[, 2L]])
  pairs
}

relations_from_rsq <- function(rsq, p, pairs) {
  gains <- conditional_gains(rsq, p)
  weights <- rowMeans(gains, dims = 2L)
  usable <- is.finite(rowSums(weights))
  per_pair <- function(f) {
    out <- vapply(seq_len(nrow(pairs)), function(r) {
      f(pairs[r, 1L], pairs[r, 2L])
    }, logical(nrow(rsq)))
    out <- matrix(out, nrow(rsq))
    out[!usable, ] <- NA
    out
  }
  list(
    complete = per_pair(function(i, j) complete_dominates(rsq, p, i, j)),
    conditional = per_pair(function(i, j) {
      rowSums(gains[, i, , drop = FALSE] > gains[, j, , drop = FALSE]) == p
    }),
    general = per_pair(function(i, j) weights[, i] > weights[, j]))
}

# i completely dominates j when, for every subset S of the units other than
# i and j, R^2(S + i) > R^2(S + j).
complete_dominates <- function(rsq, p, i, j) {
  masks <- seq_len(2^p) - 1
  bi <- 2^(i - 1L)
  bj <- 2^(j - 1L)
  base <- masks[(masks %/% bi) %% 2 == 0 & (masks %/% bj) %% 2 == 0]
  rowSums(rsq[, base + bi + 1, drop = FALSE] >
            rsq[, base + bj + 1, drop = FALSE]) == length(base)
}
