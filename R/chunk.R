# One chunk of resamples: drawn by the scheme of the call (scheme.R), their
# covariance rows computed, the replicates that give no statistics found, and the
# statistics of the others. A chunk is run by the workers (run_batch()),
# which set the caller's random state aside and capture the console around
# a whole batch of chunks.

# The draws of a chunk's resamples (draw_resamples() of the plan's scheme),
# from the generator seeded with the pair (seed, chunk).
draw_indices <- function(plan, chunk, size) {
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(plan$seed, chunk))
  draw_resamples(plan$scheme, size)
}

# The statistics of the `size` resamples of chunk `chunk`, with what
# identifies them. Runs wherever the chunk is sent, with the random state
# set aside and interrupts held off (run_batch()). `job` is c(chunk, size),
# so that what is sent with a chunk does not grow with the number of chunks.
# With `calibrate`, the chunk's generator goes on to draw the inner
# resamples of each outer one, and the chunk returns their shares `u` and
# standard deviations `se` too (calibration_inner()): its outer replicates
# are those of a plain run.
boot_chunk <- function(job, plan) {
  chunk <- job[[1L]]
  size <- job[[2L]]
  drawn <- draw_indices(plan, chunk, size)
  out <- list(token = plan$token, chunk = chunk,
              stats = resample_stats(plan$scheme, plan$X, plan$spec, drawn))
  if (identical(plan$calibrate, "fast")) {
    # The differences d; stdreg_boot() turns them into u once every
    # chunk is in, since each u reads the d of all resamples. One inner
    # replicate gives no inner standard error.
    out$u <- fast_calibration_d(plan$scheme, plan$X, plan$spec, drawn,
                                out$stats)
  } else if (inner_count(plan) > 0L) {
    inner <- calibration_inner(plan$scheme, plan$X, plan$spec, plan$t0,
                               drawn, inner_draws(plan))
    out$u <- inner$u
    out$se <- inner$se
  }
  out
}

# Which replicates give statistics. The compiled solver accepts an
# approximate solution for a singular covariance matrix, and rounding can
# let the inverse of an exactly singular one succeed, so the decision is made
# here, with the rule lm() applies to the sample itself, for all replicates
# of a chunk at once:
#
# * a predictor is aliased when it takes a single value in the sample, or
#   when the norm of what is left of its column after regression on the
#   intercept and the predictors before it falls below 1e-7 times the norm
#   of the column itself (the pivoted QR of lm.fit with tol = 1e-7, which
#   keeps the column order while no column is dropped);
# * a sample with fewer distinct rows than predictors + 2 leaves no residual
#   variation;
# * a statistic that is not finite, or outside its range beyond rounding
#   (R-squared and squared partial correlations in [0, 1], semipartial
#   correlations in [-1, 1]), marks the whole replicate.
#
# The rule reads only the sample's own data, never the full sample's: a
# gross outlier or a missing-value code left in the data makes the spread of
# the other rows tiny next to the full-sample variance, and lm() still fits
# a resample without it. lm() measures a column's norm around the origin, so
# the rule needs the column's mean in the sample, which its covariance
# matrix does not hold. It is bounded first by the largest distance of a row
# from the origin, which settles nearly every replicate of ordinary data;
# only for the others are the sample's rows read again (see
# sample_profiles()), for their means and for which predictors are constant
# there, whose tiny variance is rounding and tells nothing.

# The relative rank tolerance of lm.fit().
alias_tolerance <- 1e-7

# How far beyond its range a statistic may lie by rounding.
range_slack <- 1e-8

# TRUE for each replicate (row of V) in which some predictor is aliased.
# V holds the vech of each covariance matrix of (response, predictors) of
# the standardized data; m is the number of rows of each sample (one value,
# or one per replicate), `spec` the
# stats_spec() of the data and `profile` a function of replicate numbers
# giving the profile of those samples (see sample_profiles()).
aliased_replicates <- function(V, spec, m, profile) {
  rowSums(aliased_predictors(V, spec, m, profile)) > 0
}

# The same, one column per predictor: TRUE where the rule drops it. Once a
# predictor is dropped the later ones are judged as if it were kept, which
# is enough to fail the replicate and to name the first one dropped.
aliased_predictors <- function(V, spec, m, profile) {
  k <- spec$k
  p <- k - 1L
  pos <- spec$alias_positions
  B <- nrow(V)
  if (B == 0L) return(matrix(FALSE, 0L, p))
  v <- V[, pos$variances, drop = FALSE]
  # A variance that is not positive is one of a constant column.
  out <- !(v > 0)
  v[out] <- 1
  sd <- sqrt(v)
  # Cholesky factor of each replicate's predictor correlation matrix, a
  # column at a time for all replicates: the squared diagonal element of
  # column j, D[, j], is 1 - R^2 of predictor j on the predictors before it.
  # L[[j]] keeps the rows j to p of column j, one matrix column each. Below
  # the tolerance itself a predictor is aliased wherever its column lies.
  D <- matrix(1, B, p)
  L <- vector("list", p)
  for (j in seq_len(p)) {
    below <- j:p
    cj <- V[, pos$columns[[j]], drop = FALSE] /
      (sd[, below, drop = FALSE] * sd[, j])
    for (l in seq_len(j - 1L)) {
      Ll <- L[[l]]
      cj <- cj - Ll[, below - l + 1L, drop = FALSE] * Ll[, j - l + 1L]
    }
    dj <- cj[, 1L]
    low <- !(dj >= alias_tolerance^2)
    out[, j] <- out[, j] | low
    dj[low] <- 1
    D[, j] <- dj
    L[[j]] <- cj / sqrt(dj)
  }
  # With the column's mean bounded by `peak`, a replicate that passes with
  # room to spare passes whatever its means are.
  room <- 2 * alias_threshold(v, m, rep(spec$peak, each = B))
  clear <- rowSums(out | D < room) == 0
  check <- which(!clear)
  if (length(check)) {
    pr <- profile(check)
    shifted <- pr$mean + rep(spec$shift, each = length(check))
    out[check, ] <- out[check, , drop = FALSE] | pr$constant |
      D[check, , drop = FALSE] <
        alias_threshold(v[check, , drop = FALSE],
                        if (length(m) > 1L) m[check] else m, shifted)
  }
  out
}

# The least 1 - R^2 with which lm()'s rule keeps a predictor of variance v
# in a sample of m rows whose column mean lies a (in units of the
# full-sample standard deviation) from the origin: the square of the norm
# of the column relative to its centred norm is 1 + m a^2 / ((m - 1) v).
alias_threshold <- function(v, m, a) {
  alias_tolerance^2 * (1 + m * a^2 / ((m - 1) * v))
}

# The columns of a replicate matrix of k variables that aliased_replicates()
# reads: the predictors' variances, and for each predictor j its covariances
# with the predictors j, ..., k - 1.
alias_positions <- function(k) {
  p <- k - 1L
  list(variances = vech_pos(seq_len(p) + 1L, seq_len(p) + 1L, k),
       columns = lapply(seq_len(p), function(j) {
         vech_pos(j:p + 1L, j + 1L, k)
       }))
}

# What the rank rule reads from the rows of samples of the standardized
# data X, for the replicates it asks for: a function of replicate numbers
# returning the mean of each predictor in each of those samples (`mean`, one
# row per replicate) and whether the predictor takes a single value there
# (`constant`). `idx` has one column of row numbers per bootstrap resample;
# without it the samples are those of the jackknife, each leaving out one
# row, whose profiles follow from the full sample without a copy of it.
sample_profiles <- function(X, idx = NULL) {
  p <- ncol(X) - 1L
  if (!is.null(idx)) {
    return(function(b) {
      rows <- idx[, b, drop = FALSE]
      m <- nrow(rows)
      mu <- matrix(0, length(b), p)
      constant <- matrix(FALSE, length(b), p)
      for (j in seq_len(p)) {
        z <- matrix(X[rows, j + 1L], m)
        mu[, j] <- colMeans(z)
        constant[, j] <- colSums(z != rep(z[1L, ], each = m)) == 0
      }
      list(mean = mu, constant = constant)
    })
  }
  P <- X[, -1L, drop = FALSE]
  n <- nrow(P)
  total <- colSums(P)
  # Left out, row i leaves a constant column exactly when every other row
  # holds one value and row i another.
  lone <- apply(P, 2L, function(z) {
    u <- unique(z)
    if (length(u) != 2L) return(logical(n))
    once <- u[tabulate(match(z, u), 2L) == 1L]
    z %in% once
  })
  dim(lone) <- dim(P)
  function(b) {
    list(mean = -sweep(P[b, , drop = FALSE], 2L, total) / (n - 1L),
         constant = lone[b, , drop = FALSE])
  }
}

# TRUE for each replicate (row of the statistics S) with a statistic that is
# not finite or out of its range; `limits` has the range of each column.
out_of_range_replicates <- function(S, limits) {
  B <- nrow(S)
  lower <- rep(limits[, 1L] - range_slack, each = B)
  upper <- rep(limits[, 2L] + range_slack, each = B)
  # Nearly always every value is finite (then so is their sum) and in its
  # range, which a pass over the whole chunk settles.
  if (is.finite(sum(S)) && !any(S < lower) && !any(S > upper)) {
    return(logical(B))
  }
  !is.finite(rowSums(S)) | rowSums(S < lower | S > upper) > 0
}

# The number of distinct rows of each column of an index matrix.
distinct_rows <- function(idx, n) {
  size <- ncol(idx)
  cell <- idx + rep(seq.int(0L, by = n, length.out = size), each = nrow(idx))
  colSums(matrix(tabulate(cell, n * size) > 0L, n, size))
}

# Whether a resample of m rows from n can have fewer than d distinct rows
# with a chance worth counting for: the probability that all draws fall
# among some d - 1 rows is at most choose(n, d - 1) ((d - 1) / n)^m.
few_distinct_possible <- function(n, m, d) {
  if (d - 1 >= n) return(TRUE)
  lchoose(n, d - 1) + m * log((d - 1) / n) > log(1e-15)
}

# Statistics of the covariance rows V (see stats_spec()), with a row of NaN
# for every replicate that gives none; m is the number of rows of each
# sample, `distinct` NULL or the number of distinct rows of each, `profile`
# what the rank rule reads from the samples (sample_profiles()), `means`
# NULL or the predictors' mean in each sample (those that standardized
# variables read, at least). The solver
# sees only the replicates that pass the rank rule, so that its console
# warnings speak of replicates that are kept. A replicate whose dominance
# weights cannot be formed (a subset nearly singular) is failed as a whole.
#
# The rank rule costs as much as the solver when it is run in R on every
# replicate, and nearly every replicate passes it with room to spare, which
# the solver's own results show (screened_stats()): the rule itself is run
# only on a chunk in which some replicate does not show that room. With
# standardized variables the statistics are those of rows transformed by
# each sample's means (kept_stats()), not the solver's on the rows given,
# so there the rule is always run.
checked_stats <- function(V, spec, m, distinct, profile, means = NULL) {
  k <- spec$k
  few <- if (!is.null(distinct)) distinct < k + 1L
  # Standardized variables read each sample's predictor means, given when
  # the caller has them at hand (anchored_cov()).
  sample_means <- function(b) {
    if (is.null(spec$variables)) return(NULL)
    if (!is.null(means)) return(means[b, , drop = FALSE])
    profile(b)$mean
  }
  S <- if (is.null(spec$variables)) screened_stats(V, spec, m, few)
  if (is.null(S)) {
    failed <- aliased_replicates(V, spec, m, profile)
    if (!is.null(few)) failed <- failed | few
    S <- stats_of_kept(V, spec, m, failed, sample_means)
  }
  S[out_of_range_replicates(S, spec$limits), ] <- NaN
  S
}

# checked_stats() of many replicates at once (the leave-one-out samples of
# a large data set), a block of rows of V at a time, into one matrix: the
# solver's results, the statistics and the checks of all rows at once would
# be several matrices the size of V. Each replicate's statistics and
# whether it fails depend on its own row alone, so the blocks change no
# result.
checked_stats_by_blocks <- function(V, spec, m, distinct, profile,
                                    size = block_rows(V)) {
  B <- nrow(V)
  if (B <= size) return(checked_stats(V, spec, m, distinct, profile))
  S <- matrix(NaN, B, length(spec$names), dimnames = list(NULL, spec$names))
  for (from in seq.int(1L, B, by = size)) {
    rows <- from:min(B, from + size - 1L)
    S[rows, ] <- checked_stats(V[rows, , drop = FALSE], spec,
                               if (length(m) > 1L) m[rows] else m,
                               if (!is.null(distinct)) distinct[rows],
                               function(b) profile(rows[b]))
    collect_if_large(V)
  }
  S
}

# The statistics of the replicates (rows of V) that are not `failed`, in
# the rows of a matrix whose failed rows are NaN.
stats_of_kept <- function(V, spec, m, failed,
                          sample_means = function(b) NULL) {
  if (!any(failed)) {
    return(kept_stats(V, spec, m, sample_means(seq_len(nrow(V)))))
  }
  S <- matrix(NaN, nrow(V), length(spec$names),
              dimnames = list(NULL, spec$names))
  ok <- which(!failed)
  if (length(ok)) {
    S[ok, ] <- kept_stats(V[ok, , drop = FALSE], spec,
                          if (length(m) > 1L) m[ok] else m, sample_means(ok))
  }
  S
}

# The least tolerance of a predictor (1 - R^2 on all the others) with which
# screened_stats() takes a replicate to pass the rank rule: far above the
# rule's own bound and the rounding of either computation, and far below
# the tolerance of any ordinary sample.
screen_tolerance <- 1e-6

# The statistics of checked_stats() without running the rank rule, or NULL
# when the rule must be run. The solver's results hold each predictor's
# tolerance, 1 / the diagonal of the inverse correlation matrix of the
# predictors, as the square of the ratio of its semipartial correlation to
# its standardized slope. The 1 - R^2 of a predictor on the predictors
# before it, which the rule reads, is at least its tolerance on all the
# others, so a replicate all of whose tolerances exceed screen_tolerance and
# four times the rule's bound whatever the sample's means passes the rule
# (see aliased_predictors()). A replicate with fewer distinct rows than
# the rule needs (`few`) is failed and not solved, as the rule does.
#
# Only when every replicate of the chunk passes so are these the results
# (the rule would have kept them all, and the solver seen them all);
# otherwise the rule is run on the chunk, and the solver sees only the
# replicates it keeps. What the solver writes to the console is therefore
# held back until that is known, and passed on only with results that
# stand.
screened_stats <- function(V, spec, m, few = NULL) {
  B <- nrow(V)
  if (B == 0L || spec$k < 2L) return(NULL)
  rows <- if (is.null(few)) seq_len(B) else which(!few)
  if (!length(rows)) return(NULL)
  part <- length(rows) < B
  if (part) {
    V <- V[rows, , drop = FALSE]
    if (length(m) > 1L) m <- m[rows]
  }
  # The rule's bound is largest for the least variance and sample size and
  # the greatest peak, so one bound for the whole chunk is enough here.
  least <- min(V[, spec$alias_positions$variances])
  if (!(least > 0)) return(NULL)
  bound <- max(screen_tolerance,
               8 * alias_threshold(least, min(m), max(spec$peak)))
  if (!is.finite(bound)) return(NULL)
  Vb <- balanced_rows(V, spec)
  solved <- solve_aside(Vb, spec$k)
  b <- solved$fit$betastar
  r <- solved$fit$spcor
  pass <- isTRUE(min(abs(b)) >= .Machine$double.xmin &&
                   min(abs(r)) >= .Machine$double.xmin &&
                   min((r / b)^2) >= bound)
  if (!pass) return(NULL)
  pass_on_console(solved$console)
  S <- compute_stats(Vb, spec, m, solved$fit)
  if (!part) return(S)
  out <- matrix(NaN, B, ncol(S), dimnames = dimnames(S))
  out[rows, ] <- S
  out
}

# Lines held back from the console, written where the console's messages
# go now, each a whole line, so that a capture counts them as it would
# have (native_quietly()).
pass_on_console <- function(lines) {
  if (length(lines)) cat(paste0(lines, "\n"), file = stderr(), sep = "")
  invisible(NULL)
}

# The solver's results for the covariance rows V (`fit`), with what it wrote
# to the console meanwhile (`console`, its lines), which is not shown: the
# message stream goes to a connection of its own for the call, and back to
# where it went before (a capture of native_quietly(), or the console).
solve_aside <- function(V, k) {
  previous <- sink.number(type = "message")
  con <- textConnection(NULL, "w", local = TRUE)
  diverted <- FALSE
  on.exit({
    if (diverted) {
      if (previous == 2L) {
        sink(type = "message")
      } else {
        sink(getConnection(previous), type = "message")
      }
    }
    close(con)
  })
  suspendInterrupts({
    sink(con, type = "message")
    diverted <- TRUE
  })
  fit <- StrRegressionofVechSigmaMat(V, k)
  list(fit = fit, console = textConnectionValue(con))
}

# The solver works on the covariance matrix of the predictors as it is, and
# judges it by its condition number, which carries the ratio of their
# variances: where a sample leaves one predictor with a tiny fraction of the
# others' variance (the rows without an outlier), it takes that for a nearly
# singular matrix and falls back to an approximate solution. Rows whose
# predictor variances differ by more than `variance_spread` are therefore
# handed over as correlation matrices, which give the same statistics; the
# others, all rows of ordinary data, are left as they are.
variance_spread <- 1e6
balanced_rows <- function(V, spec) {
  k <- spec$k
  # The positions of the variances (stats_spec(); a result saved by an
  # earlier version has no `diagonal`).
  at <- spec$diagonal
  if (is.null(at)) at <- vech_pos(seq_len(k), seq_len(k), k)
  v <- V[, at[-1L], drop = FALSE]
  # Nearly always no two variances of the whole chunk are that far apart.
  if (k <= 2L || isTRUE(max(v) <= variance_spread * min(v))) return(V)
  r <- seq_len(nrow(V))
  big <- v[cbind(r, max.col(v, "first"))]
  small <- v[cbind(r, max.col(-v, "first"))]
  wide <- which(big > variance_spread * small)
  if (!length(wide)) return(V)
  # The row and column of each vech position.
  i <- sequence(k:1, seq_len(k))
  j <- rep(seq_len(k), k:1)
  sd <- sqrt(V[wide, at, drop = FALSE])
  V[wide, ] <- V[wide, , drop = FALSE] /
    (sd[, i, drop = FALSE] * sd[, j, drop = FALSE])
  V
}
