# Every variable is centred and scaled to unit standard deviation before any
# covariance is formed. The statistics do not depend on the units of a
# variable, but the linear algebra does: a predictor measured in dollars next
# to one measured as a rate gives a covariance matrix whose condition number
# is the square of their ratio of scales, and values near 1e300 or 1e-300
# overflow or underflow when squared.

# The standardized matrix `Z`, and for each column its mean in units of its
# standard deviation (`shift`, the distance of the data from the origin that
# the rank rule of lm() sees) and whether it is constant (`flat`).
standardize_columns <- function(X) {
  k <- ncol(X)
  shift <- numeric(k)
  flat <- logical(k)
  for (j in seq_len(k)) {
    col <- standardize_column(X[, j])
    X[, j] <- col$z
    shift[j] <- col$shift
    flat[j] <- col$flat
  }
  list(Z = X, shift = shift, flat = flat)
}

standardize_column <- function(x) {
  big <- max(abs(x))
  if (!(big > 0) || all(x == x[1L])) {
    return(list(z = rep(0, length(x)), shift = 0, flat = TRUE))
  }
  # Dividing by a power of two changes no bit of the mantissas, and brings
  # the largest value into [1, 2): the squares below can neither overflow
  # nor underflow.
  u <- x / 2^floor(log2(big))
  m <- mean(u)
  d <- u - m
  s <- sqrt(sum(d * d) / (length(x) - 1L))
  list(z = d / s, shift = m / s, flat = FALSE)
}

# ---------------------------------------------------------------------------
# Standardizing the variables before the terms are formed
#
# With standardize = "variables" the statistics are those of lm() refitted
# to z-scored variables: every numeric variable of the model (the response
# and each predictor variable) is centred and scaled by its own mean and
# standard deviation, and only then are products and powers formed from
# them, as moderation analyses report them (Friedrich 1982; Aiken and West
# 1991). Factors keep their contrast columns. In a resample the variables
# are z-scored again by the resample's own means and standard deviations.
#
# No refit is needed. A column of the model is a monomial of the numeric
# variables times the contrast part of its factors, D z_1^p_1 ... z_q^p_q.
# Centred and scaled by a resample's mean m and standard deviation s, each
# factor (z - m) / s expands into a polynomial, so the resample's column is
# a linear combination of the columns D z^r (r <= p, elementwise) and of
# the intercept; with every such column in the model (a hierarchical
# model), the resample's covariance of the new columns is A S A', where S
# is its covariance of the model's columns and A holds the coefficients.
# The covariance of the data is formed, as always, in compiled code; only
# A and the product are formed here, from the resample's variances and
# means (for drawn rows from the same compiled call, anchored_cov(); for
# the jackknife and clusters from the sums the rank rule reads already,
# sample_profiles()).
#
# The data the covariances are formed from are the model's columns built
# from the full-sample z-scores (model.matrix() of the frame with every
# numeric variable replaced by its z-score), so that the expansion works
# with means near 0 and standard deviations near 1 and loses no digits to
# variables far from the origin.

standardize_choices <- c("columns", "variables")

check_standardize <- function(standardize) {
  if (is.character(standardize) && length(standardize) == 2L &&
      identical(standardize, standardize_choices)) {
    return("columns")
  }
  tryCatch(match.arg(standardize, standardize_choices),
           error = function(e) {
             arg_error("standardize", "\"columns\" or \"variables\"",
                       standardize)
           })
}

# The header line of print() and the column of glance(): how the
# statistics were standardized. A result saved before the choice existed
# standardized the columns.
standardize_of <- function(object) object$standardize %||% "columns"

standardize_line <- function(object) {
  switch(standardize_of(object),
         columns = "Standardized: columns of the model matrix\n",
         variables = "Standardized: variables, before the terms are formed\n")
}

# The input of a call standardized as asked: the columns (the input as
# stdreg_input() prepares it) or the variables. A data frame or matrix has
# no terms formed from its columns: each column is a variable, and the two
# agree.
standardize_input <- function(input, standardize) {
  input$standardize <- standardize
  if (standardize == "columns" || is.null(input$model)) return(input)
  if (!is.null(input$weights)) {
    stop(paste0("`standardize = \"variables\"` is not available for a ",
                "weighted fit: the variables would need weighted means and ",
                "standard deviations in every resample. Use the default, ",
                "`standardize = \"columns\"`, or fit without weights."),
         call. = FALSE)
  }
  design <- variables_design(input$model, input$terms)
  std <- standardize_columns(design$W)
  nms <- c(input$response, input$terms)
  check_stdreg_matrix(std, nms)
  X <- std$Z
  dimnames(X) <- list(NULL, nms)
  W <- design$W
  centre <- colMeans(W)
  spread <- apply(W, 2L, stats::sd)
  input$X <- X
  input$shift <- std$shift
  pairs <- expansion_pairs(design$expansion, spread, length(design$own))
  # The variables whose means a new column reads: those of which a column
  # holds a lower power than a term it expands.
  centred <- design$own[colSums(pairs$pairs$lower) > 0L]
  input$variables <- c(list(own = design$own, centred = centred,
                            centre = centre, scale = spread),
                       pairs)
  input
}

# The variables of the model frame and what becomes of each: a numeric
# variable is z-scored; `I(x^p)` (a whole power p >= 2 of a numeric
# variable x of the model) and `poly(x, d, raw = TRUE)` are powers of the
# z-score of x; a factor, a character or a logical variable keeps its
# contrast columns. Any other variable of several columns (orthogonal
# poly(), ns(), bs(), a matrix) has no variables to standardize before its
# columns are formed, and is refused.
variables_design <- function(model, terms) {
  mf <- model$frame
  tt <- model$terms
  vars <- names(mf)
  resp <- attr(tt, "response")
  preds <- setdiff(vars[seq_along(vars) != resp], "(weights)")
  plain <- preds[vapply(preds, function(v) {
    x <- mf[[v]]
    is.numeric(x) && is.null(dim(x))
  }, NA)]
  kinds <- lapply(stats::setNames(nm = preds), function(v) {
    variable_kind(v, mf[[v]], plain)
  })
  bases <- unique(unlist(lapply(kinds, `[[`, "base"), use.names = FALSE))
  z <- lapply(stats::setNames(nm = bases), function(b) {
    src <- names(kinds)[vapply(kinds, function(k) identical(k$base, b) &&
                                 k$power == 1L, NA)][1L]
    u <- kinds[[src]]$values(mf[[src]])
    s <- stats::sd(u)
    if (!(s > 0)) {
      stop(sprintf("variable %s has zero variance: it cannot be standardized.",
                   sQuote(b, FALSE)), call. = FALSE)
    }
    (u - mean(u)) / s
  })
  # The frame with each variable a function of `value(base)`.
  frame_with <- function(value) {
    out <- mf
    for (v in names(kinds)) {
      k <- kinds[[v]]
      if (!is.null(k$base)) out[[v]] <- k$build(value(k$base), mf[[v]])
    }
    out
  }
  columns <- function(f) {
    mm <- stats::model.matrix(tt, f, contrasts.arg = model$contrasts)
    mm[, colnames(mm) != "(Intercept)", drop = FALSE]
  }
  W <- columns(frame_with(function(b) z[[b]]))
  if (!identical(colnames(W), terms)) {
    stop("standardize = \"variables\": the model matrix of the z-scored ",
         "variables has other columns than the fit's; use ",
         "standardize = \"columns\".", call. = FALSE)
  }
  n <- nrow(W)
  one <- columns(frame_with(function(b) rep(1, n)))
  # Each column's power of each variable: doubling the variable multiplies
  # the column by 2^power wherever its contrast part is not 0. A row where
  # it is not 0 for each column is enough.
  at <- apply(abs(one), 2L, which.max)
  rows <- unique(at)
  cells <- cbind(match(at, rows), seq_len(ncol(one)))
  # A few rows of a character or logical variable would give the levels of
  # those rows only: as factors they keep those of all rows.
  leveled <- mf
  for (v in names(kinds)) {
    x <- mf[[v]]
    if (is.character(x) || is.logical(x)) leveled[[v]] <- factor(x)
  }
  power <- vapply(bases, function(b) {
    doubled <- leveled
    for (v in names(kinds)) {
      k <- kinds[[v]]
      if (!is.null(k$base)) {
        doubled[[v]] <- k$build(rep(if (k$base == b) 2 else 1, n), mf[[v]])
      }
    }
    doubled <- doubled[rows, , drop = FALSE]
    # Kept, so that model.matrix() reads the frame rather than evaluating
    # the formula again.
    attr(doubled, "terms") <- tt
    twice <- columns(doubled)
    log2(twice[cells] / one[rows, , drop = FALSE][cells])
  }, numeric(ncol(one)))
  power <- matrix(power, ncol(one), length(bases),
                  dimnames = list(terms, bases))
  if (any(abs(power - round(power)) > 1e-8)) {
    stop("standardize = \"variables\": a column of the model is not a ",
         "product of whole powers of its variables; use ",
         "standardize = \"columns\".", call. = FALSE)
  }
  power <- round(power)
  storage.mode(power) <- "integer"
  monomial <- one
  for (b in bases) monomial <- monomial * z[[b]]^rep(power[, b], each = n)
  if (!isTRUE(all.equal(unname(monomial), unname(W), tolerance = 1e-10))) {
    stop("standardize = \"variables\": a column of the model is not a ",
         "product of powers of its variables times its contrasts; use ",
         "standardize = \"columns\".", call. = FALSE)
  }
  list(W = cbind(stats::model.response(mf, "numeric"), W),
       own = own_columns(power, one, bases),
       expansion = expansions(power, one, terms))
}

# What becomes of variable `v` (its `values` x) of the model frame; `plain`
# are the names of its numeric variables of one column. `base` is the
# variable whose z-score it is made of (NULL for a factor), `power` the
# power of the z-score it is (1 for the variable itself), `values` its
# values read from x, and `build` it made from z-scores z of the base.
variable_kind <- function(v, x, plain) {
  if (is.factor(x) || is.character(x) || is.logical(x)) {
    return(list(base = NULL, power = 0L))
  }
  e <- tryCatch(str2lang(v), error = function(e) NULL)
  # A numeric matrix of one column (scale(x), say) is a variable too.
  if (is.numeric(x) && is.matrix(x) && ncol(x) == 1L && !inherits(x, "poly")) {
    return(list(base = v, power = 1L, values = function(x) as.numeric(x),
                build = function(z, x) z))
  }
  if (is.numeric(x) && is.null(dim(x))) {
    p <- power_of(e, plain)
    if (!is.null(p)) {
      return(list(base = p$base, power = p$power,
                  build = function(z, x) z^p$power))
    }
    return(list(base = v, power = 1L, values = function(x) as.numeric(x),
                build = function(z, x) z))
  }
  raw <- raw_poly(e, x)
  if (!is.null(raw)) {
    return(list(base = raw, power = 1L, values = function(x) x[, 1L],
                build = function(z, x) {
                  out <- outer(z, seq_len(ncol(x)), `^`)
                  colnames(out) <- colnames(x)
                  out
                }))
  }
  stop(sprintf(paste0(
    "standardize = \"variables\" cannot standardize %s before its terms ",
    "are formed: it has columns of its own (orthogonal poly(), ns(), bs() ",
    "or a matrix), not a variable. Use poly(x, d, raw = TRUE) or I(x^2) ",
    "for powers, or standardize = \"columns\"."), sQuote(v, FALSE)),
    call. = FALSE)
}

# `I(x^p)`, with x a numeric variable of the model and p a whole number
# from 2: its base and power; NULL for anything else, which is a variable
# of its own.
power_of <- function(e, plain) {
  if (!is.call(e) || !identical(e[[1L]], as.name("I")) || length(e) != 2L) {
    return(NULL)
  }
  inner <- e[[2L]]
  if (!is.call(inner) || !identical(inner[[1L]], as.name("^")) ||
      !is.name(inner[[2L]]) || !is.numeric(inner[[3L]])) {
    return(NULL)
  }
  base <- as.character(inner[[2L]])
  p <- inner[[3L]]
  if (length(p) != 1L || p != round(p) || p < 2) return(NULL)
  if (!(base %in% plain)) {
    stop(sprintf(paste0(
      "standardize = \"variables\" forms %s from the z-score of %s, which ",
      "needs %s as a term of its own: add it to the model."),
      sQuote(deparse(e), FALSE), sQuote(base, FALSE), sQuote(base, FALSE)),
      call. = FALSE)
  }
  list(base = base, power = as.integer(p))
}

# `poly(x, d, raw = TRUE)` of one variable: the name of x; NULL otherwise
# (orthogonal polynomials, and those of several variables, whose columns
# are not the powers 1, ..., d of one variable).
raw_poly <- function(e, x) {
  if (!is.call(e) || !identical(e[[1L]], as.name("poly")) ||
      !inherits(x, "poly") || !is.numeric(x) || !is.matrix(x)) {
    return(NULL)
  }
  args <- as.list(e)[-1L]
  named <- names(args) %||% rep("", length(args))
  if (!isTRUE(eval(args$raw %||% FALSE, baseenv()))) return(NULL)
  # The variable is `x`, or the first argument unnamed (a second one
  # unnamed is the degree, or another variable, which the values tell).
  data_args <- args[named %in% c("", "x")]
  if (!length(data_args)) return(NULL)
  if ("x" %in% named) data_args <- args["x"]
  powers <- x[, 1L]^rep(seq_len(ncol(x)), each = nrow(x))
  if (!isTRUE(all.equal(as.vector(unclass(x)), powers, tolerance = 1e-12))) {
    return(NULL)
  }
  paste(deparse(data_args[[1L]], width.cutoff = 500L), collapse = " ")
}

# The column of each variable itself (its z-score, no contrasts): its
# resample's mean and standard deviation z-score it again.
own_columns <- function(power, one, bases) {
  plain <- colSums(one != 1) == 0
  vapply(bases, function(b) {
    unit <- which(plain & power[, b] == 1L & rowSums(power) == 1L)
    if (!length(unit)) {
      stop(sprintf(paste0(
        "standardize = \"variables\" needs %s as a term of its own, for ",
        "the mean and standard deviation it is standardized by: add it to ",
        "the model (write a * b for a product, with both terms)."),
        sQuote(b, FALSE)), call. = FALSE)
    }
    unit[1L] + 1L
  }, integer(1))
}

# For each column of the model (a monomial D z^p), the columns of the
# expansion of D prod((z - m) / s)^p: for each r <= p with a column D z^r
# (or the intercept, for r = 0 without contrasts), that column's position
# in the data (the response is 1), the binomial coefficient and the powers
# p - r of -m. A column D z^r missing from the model (a product without
# its lower-order terms) is refused: the refit on z-scores would fit
# another model.
expansions <- function(power, one, terms) {
  p <- nrow(power)
  q <- ncol(power)
  # Columns whose contrast parts are the same vector: those of equal
  # weighted sums, confirmed element by element.
  w <- (seq_len(nrow(one)) * 0.6180339887498949) %% 1
  sig <- drop(crossprod(one, w))
  same_part <- outer(seq_len(p), seq_len(p), function(a, b) sig[a] == sig[b])
  for (a in seq_len(p)) {
    for (b in which(same_part[a, ])) {
      if (b > a) {
        same_part[a, b] <- same_part[b, a] <- identical(one[, a], one[, b])
      }
    }
  }
  plain <- colSums(one != 1) == 0
  lapply(seq_len(p), function(c) {
    e <- power[c, ]
    grid <- power_grid(e)
    targets <- integer(0)
    binom <- numeric(0)
    lower <- matrix(0L, 0L, q)
    for (g in seq_len(nrow(grid))) {
      r <- grid[g, ]
      coef <- prod(choose(e, r))
      if (all(r == 0) && plain[c]) next
      t <- which(same_part[c, ] &
                   apply(power, 1L, function(row) all(row == r)))
      if (!length(t)) {
        stop(sprintf(paste0(
          "standardize = \"variables\" cannot form %s from z-scores: the ",
          "model lacks one of its lower-order terms (%s). Add the terms it ",
          "contains (write a * b rather than a + a:b), or use ",
          "standardize = \"columns\"."), sQuote(terms[c], FALSE),
          lower_term_name(r, colnames(power), plain[c])), call. = FALSE)
      }
      targets <- c(targets, t[1L] + 1L)
      binom <- c(binom, coef)
      lower <- rbind(lower, e - r)
    }
    list(targets = targets, binom = binom, lower = lower, power = e)
  })
}

# Every vector of whole numbers from 0 to e, elementwise: one row each (a
# row of none for no variables).
power_grid <- function(e) {
  grid <- matrix(0L, 1L, length(e))
  for (a in seq_along(e)) {
    reps <- nrow(grid)
    grid <- grid[rep(seq_len(reps), e[a] + 1L), , drop = FALSE]
    grid[, a] <- rep(0:e[a], each = reps)
  }
  grid
}

lower_term_name <- function(r, bases, plain) {
  parts <- ifelse(r == 1L, bases, sprintf("%s^%d", bases, r))[r > 0L]
  if (!plain) parts <- c(parts, "the factor")
  if (!length(parts)) return("the factor's own term")
  paste(parts, collapse = ":")
}

# The covariance rows of the z-scored variables' columns, from the rows V
# of the model's columns in the standardized data (`means`: each
# predictor's mean in each sample).
variables_rows <- function(V, spec, means) {
  d <- spec$variables
  k <- spec$k
  B <- nrow(V)
  own <- d$own
  means <- matrix(means, B)
  # Each variable's mean and standard deviation in the sample, on the
  # scale of its full-sample z-score.
  m <- rep(d$centre[own], each = B) +
    rep(d$scale[own], each = B) * means[, own - 1L, drop = FALSE]
  s <- rep(d$scale[own], each = B) *
    sqrt(V[, vech_pos(own, own, k), drop = FALSE])
  # The coefficient of each data column in each new column (one column of
  # `coef` per pair, in the order of d$pairs), then A S A' as a sum over
  # the products of two coefficients and a covariance.
  coef <- matrix(rep(d$pairs$constant, each = B), B)
  for (a in seq_along(own)) {
    up <- d$pairs$lower[, a]
    down <- d$pairs$power[, a]
    for (e in setdiff(unique(up), 0L)) {
      at <- up == e
      coef[, at] <- coef[, at] * (-m[, a])^e
    }
    for (e in setdiff(unique(down), 0L)) {
      at <- down == e
      coef[, at] <- coef[, at] / s[, a]^e
    }
  }
  tr <- d$triples
  terms <- coef[, tr$first, drop = FALSE] * coef[, tr$second, drop = FALSE] *
    V[, tr$cov, drop = FALSE]
  out <- matrix(0, B, length(tr$sums))
  for (p in seq_along(tr$sums)) {
    at <- tr$sums[[p]]
    out[, p] <- if (length(at) == 1L) terms[, at] else
      .rowSums(terms[, at, drop = FALSE], B, length(at))
  }
  out
}

# What variables_rows() reads, formed once from the expansions of the k - 1
# predictor columns: every pair of a new column and a data column of its
# expansion (`pairs`: the new column, the data column, the constant part of
# the coefficient, and the powers of -m and of 1 / s it is multiplied by),
# and the triples of two pairs and the covariance of their data columns
# that each element of the new covariance rows sums (`triples`, with the
# triples of each vech position in `sums`).
expansion_pairs <- function(expansion, scale, q) {
  k <- length(expansion) + 1L
  column <- c(1L, rep(seq_along(expansion) + 1L,
                      vapply(expansion, function(ex) length(ex$targets), 1L)))
  target <- c(1L, unlist(lapply(expansion, `[[`, "targets")))
  constant <- c(1, unlist(lapply(expansion, function(ex) {
    ex$binom * scale[ex$targets]
  })))
  lower <- rbind(integer(q), do.call(rbind, lapply(expansion, `[[`, "lower")))
  power <- rbind(integer(q), do.call(rbind, lapply(expansion, function(ex) {
    matrix(ex$power, length(ex$targets), q, byrow = TRUE)
  })))
  storage.mode(lower) <- storage.mode(power) <- "integer"
  pairs <- list(column = column, target = target, constant = constant,
                lower = lower, power = power)
  # Every element (i, j), i >= j, of the new rows, and for each every pair
  # of a pair of column i and one of column j.
  ij <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  of <- split(seq_along(column), factor(column, seq_len(k)))
  tri <- do.call(rbind, lapply(seq_len(nrow(ij)), function(r) {
    a <- of[[ij[r, 1L]]]
    b <- of[[ij[r, 2L]]]
    cbind(rep(a, length(b)), rep(b, each = length(a)), r)
  }))
  first <- tri[, 1L]
  second <- tri[, 2L]
  cov <- vech_pos(target[first], target[second], k)
  pos <- vech_pos(ij[tri[, 3L], 1L], ij[tri[, 3L], 2L], k)
  list(pairs = pairs,
       triples = list(first = first, second = second, cov = cov,
                      sums = split(seq_along(pos),
                                   factor(pos, seq_len(k * (k + 1L) / 2L)))))
}

# The statistics of covariance rows that the rank rule kept. With
# standardized variables the rows are those of the z-scored variables'
# columns, and a slope is the coefficient of the refit (in standard
# deviations of the response per unit of the column), not the column's
# standardized slope: that divided by the column's standard deviation.
kept_stats <- function(V, spec, m, means) {
  if (is.null(spec$variables)) {
    return(compute_stats(balanced_rows(V, spec), spec, m))
  }
  V <- variables_rows(V, spec, means)
  sd <- sqrt(V[, spec$diagonal[-1L], drop = FALSE])
  S <- compute_stats(balanced_rows(V, spec), spec, m)
  slopes <- which(spec$statistic == "betastar")
  S[, slopes] <- S[, slopes, drop = FALSE] / sd
  S
}

# The covariance rows of the resamples `idx` of X (a column of row numbers
# each) together with each predictor's mean in each resample, from one call
# of the compiled routine: every resample gets one more row, an anchor with
# 0 in the columns of X and 1 in a column of its own that is 0 elsewhere.
# With n rows drawn, the covariance of a column with the anchor's column is
# -mean / (n + 1), and the anchor moves the covariance of two columns j and
# l by a known amount:
#   cov'(j, l) = ((n - 1) cov(j, l) + n mean_j mean_l / (n + 1)) / n.
# The columns are standardized, so the means are small next to the
# spreads and the correction loses no digits. A pass over the drawn rows
# in R for the means, or a second call for them, would cost more than the
# one more column.
anchored_cov <- function(X, idx) {
  n <- nrow(idx)
  k <- ncol(X)
  ka <- k + 1L
  anchored <- rbind(cbind(X, 0), c(numeric(k), 1))
  # Filled in place: rbind() takes twice as long for the same copy.
  drawn <- matrix(nrow(X) + 1L, n + 1L, ncol(idx))
  drawn[seq_len(n), ] <- idx
  Va <- NBVechCov(anchored, drawn)
  means <- -(n + 1) * Va[, vech_pos(seq_len(k), ka, ka), drop = FALSE]
  i <- sequence(k:1, seq_len(k))
  j <- rep(seq_len(k), k:1)
  V <- (n * Va[, vech_pos(i, j, ka), drop = FALSE] -
          (n / (n + 1)) * means[, i, drop = FALSE] * means[, j, drop = FALSE]) /
    (n - 1)
  list(V = V, means = means[, -1L, drop = FALSE])
}
