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
