# Shared by the validation scripts, which source it from the repository
# root.

# The options of a study script: `flags`, options without a value
# ("--quick"), and `numbers`, options followed by a whole number of at
# least 1 ("--reps 100"); any other option is refused. The result is named
# after the options without their dashes ("--held-out" gives held_out), NA
# for a number not given.
study_options <- function(args, flags = character(), numbers = character()) {
  known <- c(flags, numbers)
  given <- args[startsWith(args, "--")]
  if (length(setdiff(given, known))) {
    stop(sprintf("unknown option %s; expected one of %s.",
                 setdiff(given, known)[1L], paste(known, collapse = ", ")),
         call. = FALSE)
  }
  key <- function(option) gsub("-", "_", sub("^--", "", option))
  opt <- list()
  for (f in flags) opt[[key(f)]] <- f %in% args
  for (f in numbers) {
    i <- match(f, args)
    v <- if (is.na(i)) NA_integer_ else
      suppressWarnings(as.integer(args[i + 1L]))
    if (!is.na(i) && (is.na(v) || v < 1L)) {
      stop(sprintf("%s needs a whole number >= 1.", f), call. = FALSE)
    }
    opt[[key(f)]] <- v
  }
  opt
}

# The workers of a study by default: the cores this process may run on
# (its affinity), less one, and at most 12.
default_ncpus <- function() {
  usable <- suppressWarnings(as.integer(system2("nproc", stdout = TRUE,
                                                stderr = FALSE)))
  if (!length(usable) || is.na(usable)) usable <- parallel::detectCores()
  max(1L, min(usable - 1L, 12L))
}

# Binds arrays of the same trailing dimensions along their first one.
stack_first <- function(parts) {
  rows <- do.call(rbind, lapply(parts, function(a) matrix(a, dim(a)[1L])))
  array(rows, c(nrow(rows), dim(parts[[1L]])[-1L]))
}

# Data generators for predictors with correlation matrix Rxx, standardized
# slopes beta_star and unit response variance: "normal", and "skewed-het",
# standardized chi-square(2) predictors mixed to the same correlation, with
# errors |x1| times a standardized chi-square(2) variate. E(x1^2) = 1 and
# that variate has unit variance, so the error variance is the design's;
# its mean given X is 0, so it is uncorrelated with every predictor and the
# population covariance is exact in both.
design_generators <- function(Rxx, beta_star) {
  p <- ncol(Rxx)
  chol_R <- chol(Rxx)
  err_var <- 1 - drop(crossprod(beta_star, Rxx %*% beta_star))
  std_chisq2 <- function(m) (stats::rchisq(m, df = 2) - 2) / 2
  list(
    normal = function(n) {
      X <- matrix(stats::rnorm(n * p), n) %*% chol_R
      cbind(X %*% beta_star + sqrt(err_var) * stats::rnorm(n), X)
    },
    `skewed-het` = function(n) {
      X <- matrix(std_chisq2(n * p), n) %*% chol_R
      e <- sqrt(err_var) * abs(X[, 1L]) * std_chisq2(n)
      cbind(X %*% beta_star + e, X)
    })
}

# The tasks of a coverage study: each cell's data sets cut into runs of
# `chunk`, each run with a random-number stream of its own (L'Ecuyer-CMRG,
# streams taken in turn from `seed`), so that the figures depend on the seed
# only, never on the number of workers. A task holds its cell's number
# (`cell`), the cell's columns, the number of data sets (`reps`) and its
# `stream`.
study_tasks <- function(cells, reps, seed, chunk = 25L) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  stream <- .Random.seed
  tasks <- list()
  for (ci in seq_len(nrow(cells))) {
    for (start in seq(1L, reps, by = chunk)) {
      tasks[[length(tasks) + 1L]] <- c(
        list(cell = ci), as.list(cells[ci, , drop = FALSE]),
        list(reps = min(chunk, reps - start + 1L), stream = stream))
      stream <- parallel::nextRNGStream(stream)
    }
  }
  tasks
}

# The tasks run on `ncpus` forked workers; the first failure stops the
# study. Returns the results and the elapsed seconds.
run_study <- function(tasks, run_chunk, ncpus) {
  started <- proc.time()[["elapsed"]]
  results <- parallel::mclapply(tasks, run_chunk, mc.cores = ncpus,
                                mc.preschedule = FALSE)
  failed <- vapply(results, inherits, logical(1), "try-error")
  if (any(failed)) {
    stop(as.character(results[[which(failed)[1L]]]), call. = FALSE)
  }
  list(results = results, seconds = proc.time()[["elapsed"]] - started)
}

# A data set of G clusters for the studies of clustered data: predictors
# and error each a cluster part (the share icc of the variance) plus a row
# part, so that a row's covariance is the design's whatever icc is. The
# clusters have 2 to 14 rows, or (`heavy`) sizes from a heavy-tailed law,
# 2 to 80 rows. The response is y, the predictors `terms`, the cluster g.
clustered_data <- function(G, icc, heavy, Rxx, beta_star, err_var, terms) {
  p <- length(terms)
  size <- if (heavy) {
    pmin(2L + as.integer(floor(3 * (stats::runif(G)^(-2 / 3) - 1))), 80L)
  } else {
    sample(2:14, G, replace = TRUE)
  }
  g <- rep(seq_len(G), size)
  n <- length(g)
  chol_R <- chol(Rxx)
  U <- matrix(stats::rnorm(G * p), G) %*% chol_R
  E <- matrix(stats::rnorm(n * p), n) %*% chol_R
  X <- sqrt(icc) * U[g, , drop = FALSE] + sqrt(1 - icc) * E
  e <- sqrt(err_var) * (sqrt(icc) * stats::rnorm(G)[g] +
                          sqrt(1 - icc) * stats::rnorm(n))
  df <- stats::setNames(as.data.frame(cbind(X %*% beta_star + e, X)),
                        c("y", terms))
  df$g <- g
  df
}

# ---------------------------------------------------------------------------
# Population values, the expanded percentile and a fast double bootstrap,
# for the studies of calibrated intervals (calibrated-coverage.R,
# calibrated-pvalues.R, double-bootstrap-reference.R).

# The designs' population: predictors equicorrelated at rho, slopes of a
# given shape scaled to population R-squared r2, and the covariance of the
# response (unit variance, first) and the predictors.
equicorrelated <- function(p, rho) matrix(rho, p, p) + diag(1 - rho, p)

scaled_slopes <- function(shape, Rxx, r2) {
  shape * sqrt(r2 / drop(crossprod(shape, Rxx %*% shape)))
}

population_cov <- function(Rxx, beta) {
  sxy <- drop(Rxx %*% beta)
  unname(rbind(c(1, sxy), cbind(sxy, Rxx)))
}

# R-squared of the response (variable 1 of S) on the predictors `set`
# (positions among the predictors), from a covariance matrix S.
subset_rsq <- function(S, set) {
  if (!length(set)) return(0)
  sxy <- S[1L, 1L + set]
  sum(sxy * solve(S[1L + set, 1L + set], sxy)) / S[1L, 1L]
}

# The regression statistics of a covariance matrix S (response first),
# named as coef() names them, computed from S alone and independently of
# the package: slopes from the normal equations of the correlations, the
# semipartial correlation as the signed root of the loss in R-squared when
# the predictor leaves, the squared partial correlation as that loss over
# what the others leave unexplained. The population adjusted R-squared is
# R-squared itself. `steps` (a list of predictor sets, each containing the
# one before) adds the gains in R-squared from one step to the next, named
# deltarsq:<name>.
regression_values <- function(S, terms, steps = NULL) {
  p <- length(terms)
  S <- unname(S)
  C <- stats::cov2cor(S)
  beta <- drop(solve(C[-1L, -1L], C[-1L, 1L]))
  full <- subset_rsq(S, seq_len(p))
  loss <- vapply(seq_len(p), function(j) {
    full - subset_rsq(S, setdiff(seq_len(p), j))
  }, numeric(1))
  out <- c(stats::setNames(beta, paste0("betastar:", terms)),
           rsq = full, adjrsq = full,
           stats::setNames(sign(beta) * sqrt(loss), paste0("spcor:", terms)),
           stats::setNames(loss / (1 - full + loss), paste0("pcorsq:", terms)))
  if (length(steps)) {
    gains <- vapply(steps[-1L], function(s) subset_rsq(S, s), numeric(1)) -
      vapply(steps[-length(steps)], function(s) subset_rsq(S, s), numeric(1))
    out <- c(out, stats::setNames(gains, paste0("deltarsq:",
                                                names(steps)[-1L])))
  }
  out
}

# The nominal level at which a percentile interval is taken to stand for a
# `level` interval, after Hesterberg (2015, The American Statistician 69,
# 371-386): the percentile interval's normal quantile widened to that of
# sqrt(m / (m - 1)) t(m - 1), m the number of resampled units (clusters,
# or rows for the row bootstrap). It corrects the narrowness bias of the
# bootstrap distribution (its variance is (m - 1) / m of the plug-in's) and
# the use of a normal quantile where a t one belongs.
expanded_level <- function(level, m) {
  2 * stats::pnorm(sqrt(m / (m - 1)) * stats::qt((1 + level) / 2, m - 1)) - 1
}

# The p-value of the expanded percentile interval from that of the
# percentile interval: the percentile interval at level' excludes 0 exactly
# when p_pc < 1 - level', and level' increases with level, so the smallest
# 1 - level that excludes 0 inverts expanded_level() at level' = 1 - p_pc.
expanded_p_value <- function(p_pc, m) {
  z <- stats::qnorm(1 - p_pc / 2)
  2 * stats::pt(-z / sqrt(m / (m - 1)), m - 1)
}

# Where the type-7 quantile function of sorted values x crosses c: `below`,
# the largest probability with Q(p) <= c (-Inf if every value exceeds c),
# `above`, the smallest with Q(p) >= c (Inf if every value is below c).
# The percentile interval at level 1 - a excludes c exactly when
# a > 2 below or a > 2 (1 - above) (written here again, apart from the
# package's own copy, so that the studies check its p-values).
quantile_crossing <- function(x, c) {
  R <- length(x)
  at <- function(h) (h - 1) / (R - 1)
  below <- if (x[1L] > c) -Inf else if (x[R] <= c) 1 else {
    i <- max(which(x <= c))
    at(i + (c - x[i]) / (x[i + 1L] - x[i]))
  }
  above <- if (x[R] < c) Inf else if (x[1L] >= c) 0 else {
    j <- min(which(x >= c))
    at(j - 1L + (c - x[j - 1L]) / (x[j] - x[j - 1L]))
  }
  c(below = below, above = above)
}

# The sums a resample's covariance matrix is made of, per resampling unit
# (a row, or a cluster of rows): the unit's number of rows, its sums of
# every column of X and its sums of the products of every pair of columns
# (in vech order: the lower triangle by columns). `unit` numbers the units
# 1, 2, ... X is centred and scaled first, which leaves every statistic
# unchanged and keeps the differences of sums below accurate.
unit_moments <- function(X, unit = seq_len(nrow(X))) {
  X <- scale(X)
  k <- ncol(X)
  lt <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  m <- rowsum(cbind(1, X, X[, lt[, 1L], drop = FALSE] *
                      X[, lt[, 2L], drop = FALSE]), unit, reorder = TRUE)
  structure(unname(m), k = k, lt = lt)
}

# The covariance rows (vech) and sizes of the resamples whose units are the
# columns of `units` (one column per resample, each a vector of unit
# numbers drawn), from unit_moments().
resample_vech <- function(moments, units) {
  k <- attr(moments, "k")
  lt <- attr(moments, "lt")
  n_units <- nrow(moments)
  R <- ncol(units)
  bins <- units + n_units * (col(units) - 1L)
  counts <- t(matrix(tabulate(bins, n_units * R), n_units))
  S <- counts %*% moments
  N <- S[, 1L]
  S1 <- S[, 1L + seq_len(k), drop = FALSE]
  S2 <- S[, -seq_len(k + 1L), drop = FALSE]
  V <- (S2 - S1[, lt[, 1L], drop = FALSE] * S1[, lt[, 2L], drop = FALSE] / N) /
    (N - 1)
  list(V = V, N = N)
}

# Positions in a k-variable vech of the submatrix of variables `vars`.
vech_subset <- function(vars, k) {
  lt <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  pos <- integer()
  for (c in seq_along(vars)) for (r in c:length(vars)) {
    pos <- c(pos, which(lt[, 1L] == vars[r] & lt[, 2L] == vars[c]))
  }
  pos
}

# The statistics of covariance rows V of samples of N rows, through the
# package's compiled solver (kovrin:::StrRegressionofVechSigmaMat, the
# routine stdreg_boot() itself uses), with the adjusted R-squared of each
# sample's own size and the gains of `steps` as in regression_values().
vech_statistics <- function(V, N, terms, steps = NULL) {
  p <- length(terms)
  k <- p + 1L
  s <- kovrin:::StrRegressionofVechSigmaMat(V, k)
  out <- cbind(s$betastar, s$rsq, 1 - (1 - s$rsq) * (N - 1) / (N - p - 1),
               s$spcor, s$pcorsq)
  nms <- c(paste0("betastar:", terms), "rsq", "adjrsq",
           paste0("spcor:", terms), paste0("pcorsq:", terms))
  if (length(steps)) {
    rsq_of <- function(set) {
      if (!length(set)) return(numeric(nrow(V)))
      drop(kovrin:::StrRegressionofVechSigmaMat(
        V[, vech_subset(c(1L, 1L + set), k), drop = FALSE],
        length(set) + 1L)$rsq)
    }
    r <- vapply(steps, rsq_of, numeric(nrow(V)))
    r <- matrix(r, nrow(V))
    out <- cbind(out, r[, -1L, drop = FALSE] - r[, -ncol(r), drop = FALSE])
    nms <- c(nms, paste0("deltarsq:", names(steps)[-1L]))
  }
  colnames(out) <- nms
  out
}

# The double bootstrap of the regression of X[, 1] on X[, -1], resampling
# the units `unit` (rows by default; clusters when unit numbers the cluster
# of each row). B outer resamples draw the units with replacement; each
# outer resample b gets M inner resamples that draw, with replacement, from
# the units of b (as a resample of b's data would, clusters kept whole).
# Returns the statistics of the sample (t0), of the outer resamples (t, B
# rows) and, per outer resample and statistic, u: the share of b's finite
# inner replicates at or below t0. In the bootstrap world the sample is the
# population and t0 its parameter, so u_b is where that parameter falls in
# the bootstrap distribution of resample b, and b's percentile interval at
# probabilities (q1, q2) covers it exactly when q1 <= u_b <= q2. (Measured
# against b's own statistic instead, u_b would sit near 1/2 whatever the
# coverage.) `outer` (units x B)
# and `inner` (a list of B matrices, units x M, of positions within the
# outer resample) fix the draws, as a check against another implementation
# needs; by default they come from R's generator. Resamples are handled
# `batch` outer resamples at a time to bound the memory.
double_bootstrap <- function(X, unit = seq_len(nrow(X)), terms, steps = NULL,
                             B = 999L, M = 199L, outer = NULL, inner = NULL,
                             batch = 40L) {
  mom <- unit_moments(X, unit)
  G <- nrow(mom)
  stat_of <- function(units) {
    r <- resample_vech(mom, units)
    vech_statistics(r$V, r$N, terms, steps)
  }
  t0 <- stat_of(matrix(seq_len(G)))[1L, ]
  if (is.null(outer)) outer <- matrix(sample.int(G, G * B, replace = TRUE), G)
  B <- ncol(outer)
  t <- stat_of(outer)
  u <- matrix(NA_real_, B, length(t0), dimnames = list(NULL, names(t0)))
  for (from in seq(1L, B, by = batch)) {
    bb <- from:min(B, from + batch - 1L)
    units <- do.call(cbind, lapply(bb, function(b) {
      j <- if (is.null(inner)) {
        matrix(sample.int(G, G * M, replace = TRUE), G)
      } else {
        inner[[b]]
      }
      matrix(outer[j, b], nrow(j))
    }))
    m <- ncol(units) / length(bb)
    s <- stat_of(units)
    group <- rep(seq_along(bb), each = m)
    ok <- is.finite(s)
    at_or_below <- ok & s <= rep(t0, each = nrow(s))
    u[bb, ] <- rowsum(at_or_below * 1, group) / rowsum(ok * 1, group)
  }
  list(t0 = t0, t = t, u = u)
}

# The calibrated percentile interval (double bootstrap: Beran 1987, Hall
# and Martin 1988, Davison and Hinkley 1997, section 5.6), each limit
# calibrated on its own so that the interval stays equal-tailed: the lower
# limit is the percentile limit at probability Q_u(alpha / 2), the upper at
# Q_u(1 - alpha / 2), Q_u the type-7 quantiles of the u of
# double_bootstrap() and the limits type-7 quantiles of the outer
# replicates. In the bootstrap world a percentile lower limit at
# probability q lies below the estimate exactly when u_b >= q, so these
# probabilities make each side miss alpha / 2 of the time there. Returns a
# matrix, a row per statistic, of lower, upper and the calibrated
# probabilities.
calibrated_limits <- function(db, level = 0.95) {
  a <- (1 - level) / 2
  out <- t(vapply(seq_along(db$t0), function(j) {
    ok <- is.finite(db$t[, j])
    u <- db$u[ok, j]
    u <- u[is.finite(u)]
    if (length(u) < 2L) return(rep(NA_real_, 4L))
    q <- stats::quantile(u, c(a, 1 - a), type = 7, names = FALSE)
    c(stats::quantile(db$t[ok, j], q, type = 7, names = FALSE), q)
  }, numeric(4)))
  dimnames(out) <- list(names(db$t0), c("lower", "upper", "p_lower",
                                        "p_upper"))
  out
}

# The p-value of the calibrated percentile interval of statistic j for the
# value 0: the smallest alpha at which it excludes 0. Its lower limit
# Q_t(Q_u(alpha / 2)) exceeds 0 exactly when Q_u(alpha / 2) exceeds where
# Q_t crosses 0, that is when alpha / 2 exceeds where Q_u crosses that
# probability; the upper side likewise.
calibrated_p_value <- function(db, j) {
  ok <- is.finite(db$t[, j])
  u <- db$u[ok, j]
  u <- sort(u[is.finite(u)])
  e <- quantile_crossing(sort(db$t[ok, j]), 0)
  lower <- if (is.finite(e[["below"]])) {
    quantile_crossing(u, e[["below"]])[["below"]]
  } else -Inf
  upper <- if (is.finite(e[["above"]])) {
    quantile_crossing(u, e[["above"]])[["above"]]
  } else Inf
  max(0, min(1, 2 * lower, 2 * (1 - upper)))
}

# The standard error of R-squared of the rows X (response first) that
# holds under heteroscedasticity and any distribution with fourth moments
# (the asymptotically distribution-free covariance of the sample
# covariances, as in Yuan and Chan 2011), by the delta method; clusters
# `unit` (NULL: rows) sum their rows' deviations first, so that rows of a
# cluster may be dependent. The covariance of vech(S) is estimated by
# sum_g h_g h_g' / N^2, h_g the sum over the cluster's rows of
# vech(d d') - vech(S), d a row's deviation from the mean.
rsq_hc_se <- function(X, unit = NULL) {
  N <- nrow(X)
  k <- ncol(X)
  d <- sweep(X, 2L, colMeans(X))
  lt <- which(lower.tri(diag(k), diag = TRUE), arr.ind = TRUE)
  w <- d[, lt[, 1L], drop = FALSE] * d[, lt[, 2L], drop = FALSE]
  S <- crossprod(d) / N
  w <- sweep(w, 2L, S[lower.tri(S, diag = TRUE)])
  if (!is.null(unit)) w <- rowsum(w, unit, reorder = FALSE)
  V <- crossprod(w) / N^2
  # The gradient of R^2 = s_xy' S_xx^-1 s_xy / s_yy in the vech of S: an
  # off-diagonal element stands for two entries of S.
  sxy <- S[-1L, 1L]
  b <- solve(S[-1L, -1L], sxy)
  r2 <- sum(sxy * b) / S[1L, 1L]
  G <- matrix(0, k, k)
  G[1L, 1L] <- -r2 / S[1L, 1L]
  G[-1L, 1L] <- 2 * b / S[1L, 1L]
  Gxx <- -tcrossprod(b) / S[1L, 1L]
  G[-1L, -1L] <- Gxx * (2 - diag(k - 1L))
  g <- G[lower.tri(G, diag = TRUE)]
  c(rsq = r2, se = sqrt(sum(g * (V %*% g))))
}

# The studentized bootstrap interval of the population R-squared on
# Fisher's z of its root, z = atanh(sqrt(R^2)) (DiCiccio and Efron 1996;
# Yuan and Chan 2011), with the standard error of rsq_hc_se() carried to z
# by the delta method, dz / dR^2 = 1 / (2 sqrt(R^2) (1 - R^2)), in the
# sample and in every resample. `outer` holds the resamples' units (units x
# B, as double_bootstrap() takes them); `unit` numbers each row's unit.
# The limits z_hat - se q(1 - a/2), z_hat - se q(a/2), q the type-7
# quantiles of the resamples' studentized z, go back through tanh(z)^2,
# below 0 to 0.
rsq_studentized_z <- function(X, unit = seq_len(nrow(X)), outer,
                              level = 0.95) {
  clustered <- anyDuplicated(unit) > 0L
  rows_of <- split(seq_len(nrow(X)), unit)
  z_of <- function(rows, cl) {
    s <- rsq_hc_se(X[rows, , drop = FALSE], if (clustered) cl)
    r <- sqrt(s[["rsq"]])
    c(atanh(r), s[["se"]] / (2 * r * (1 - s[["rsq"]])))
  }
  full <- z_of(seq_len(nrow(X)), unit)
  tb <- vapply(seq_len(ncol(outer)), function(b) {
    u <- outer[, b]
    rows <- rows_of[u]
    cl <- rep(seq_along(u), lengths(rows))
    s <- z_of(unlist(rows, use.names = FALSE), cl)
    (s[[1L]] - full[[1L]]) / s[[2L]]
  }, numeric(1))
  tb <- tb[is.finite(tb)]
  a <- (1 - level) / 2
  q <- stats::quantile(tb, c(1 - a, a), type = 7, names = FALSE)
  z <- full[[1L]] - full[[2L]] * q
  tanh(pmax(z, 0))^2
}

# The options of the studies of the double bootstrap (--quick, --held-out,
# --ncpus, --reps, --B outer and --M inner resamples), with the seed and the
# results file (NA for --quick) of the design asked for: `seeds` holds the
# seeds of the main and the held-out design, `stem` the name of the
# results of the main one.
double_bootstrap_options <- function(args, seeds, stem) {
  opt <- study_options(args, flags = c("--quick", "--held-out"),
                       numbers = c("--ncpus", "--reps", "--B", "--M"))
  if (is.na(opt$reps)) opt$reps <- if (opt$quick) 6L else 1000L
  if (is.na(opt$B)) opt$B <- if (opt$quick) 199L else 999L
  if (is.na(opt$M)) opt$M <- if (opt$quick) 49L else 199L
  if (is.na(opt$ncpus)) opt$ncpus <- min(6L, default_ncpus())
  opt$seed <- seeds[[if (opt$held_out) 2L else 1L]]
  opt$stem <- if (opt$held_out) paste0(stem, "-heldout") else stem
  opt$out_file <- if (opt$quick) NA_character_ else
    file.path("validation", "results", opt$stem)
  opt
}
