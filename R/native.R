# The calls into the compiled routines: statistics of covariance rows, the
# full-sample estimates, the jackknife replicates, and the console output of
# the linear algebra turned into R warnings.

# One row per replicate, one column per parameter, from the routine's list.
flatten_stats <- function(stats) {
  cbind(stats$betastar, stats$rsq, stats$spcor, stats$pcorsq)
}

# The vech of each covariance matrix, as the compiled routines store it.
vech <- function(S) S[lower.tri(S, diag = TRUE)]

# Position in the vech of a k-variable matrix of element (i, j).
vech_pos <- function(i, j, k) {
  hi <- pmax(i, j)
  lo <- pmin(i, j)
  (lo - 1L) * k - ((lo - 1L) * (lo - 2L)) %/% 2L + hi - lo + 1L
}

# Called with the random state set aside (keeping_random_state()) by the
# functions below and by the bootstrap chunks.
regression_stats <- function(vech_rows, k, terms) {
  out <- flatten_stats(StrRegressionofVechSigmaMat(vech_rows, k))
  colnames(out) <- param_names(terms)
  out
}

# What the statistics of a covariance row are computed with: the number of
# variables `k`, the predictor names `terms`, each predictor's mean in units
# of its standard deviation (`shift`), the units of dominance analysis
# (`units`, NULL without importance), the names of all statistics and their
# ranges (`limits`, a two-column matrix).
stats_spec <- function(input, importance = FALSE) {
  units <- NULL
  if (importance) {
    units <- input$units
    check_dominance_units(length(units))
  }
  names <- c(param_names(input$terms),
             if (!is.null(units)) paste0("dominance:", names(units)))
  k <- ncol(input$X)
  list(k = k, terms = input$terms, shift = input$shift[-1L],
       units = units, names = names,
       limits = range_of_stats(sub(":.*$", "", names)),
       alias_positions = alias_positions(k))
}

# All statistics of the covariance rows V, without the checks of
# checked_stats().
compute_stats <- function(V, spec) {
  S <- regression_stats(V, spec$k, spec$terms)
  if (is.null(spec$units)) return(S)
  D <- dominance_weights(V, spec$k, spec$units)
  colnames(D) <- paste0("dominance:", colnames(D))
  cbind(S, D)
}

full_sample_estimates <- function(input, spec = stats_spec(input)) {
  est <- keeping_random_state(
    compute_stats(matrix(vech(stats::cov(input$X)), 1L), spec))
  stats::setNames(est[1L, ], colnames(est))
}

# The leave-one-out replicates of the statistics of the standardized data
# matrix X; NaN rows for the samples that give no statistics.
jackknife_of <- function(X, spec) {
  n <- nrow(X)
  out <- keeping_random_state(native_quietly(
    checked_stats(JackknifeVechCov(X), spec, n - 1L,
                  distinct = rep(n - 1L, n))))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The compiled routines open a random-number scope, which creates
# .Random.seed where there was none and fails on a corrupt one, although
# they draw nothing; where there is none, it seeds R's generator from the
# clock, and a user-supplied generator (dqrng::register_methods()) keeps its
# state outside .Random.seed, so that seeding reseeds the caller's
# generator itself. The caller's .Random.seed is set aside for the call
# (left in place when it names a user-supplied generator, so that nothing is
# reseeded) and put back, and dqrng's state, which the resamples' draws
# change and which a registered dqrng generator shares, is put back too.
# Setting aside, the work and putting back run with interrupts held off, and
# the putting back is the exit handler of a frame left before interrupts are
# allowed again: an interrupt can land neither between setting aside and
# putting back nor in the middle of putting back.
keeping_random_state <- function(expr) {
  suspendInterrupts(with_random_state_aside(expr))
}

with_random_state_aside <- function(expr) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  dq <- dqrng::dqrng_get_state()
  on.exit({
    put_random_seed(seed)
    dqrng::dqrng_set_state(dq)
  })
  if (!is.null(seed) && !names_user_generator(seed)) {
    rm(".Random.seed", envir = globalenv())
  }
  expr
}

# A .Random.seed whose first element is R's code for a user-supplied
# uniform generator: the scope of the compiled routines reads it without
# reseeding anything.
names_user_generator <- function(seed) {
  is.integer(seed) && length(seed) >= 1L && !is.na(seed[1L]) &&
    seed[1L] >= 0L && seed[1L] <= 11000L && seed[1L] %% 100L == 5L
}

put_random_seed <- function(seed) {
  suspendInterrupts({
    if (is.null(seed)) {
      if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
        rm(".Random.seed", envir = globalenv())
      }
    } else {
      assign(".Random.seed", seed, envir = globalenv())
    }
  })
}

# The linear algebra writes its warnings straight to the console, once per
# replicate; they are collected and counted. The sink and its connection are
# set up and taken down with interrupts held off, and the handler that undoes
# them is registered before they exist, so that no interrupt leaves either
# behind.
native_quietly <- function(expr) {
  console <- new.env(parent = emptyenv())
  on.exit(stop_capture(console))
  start_capture(console)
  value <- expr
  attr(value, "solver_warnings") <- stop_capture(console)
  value
}

# Starts capturing the message console into `console`$con, unless someone
# else already captures it.
start_capture <- function(console) {
  if (sink.number(type = "message") != 2L) return(invisible(FALSE))
  suspendInterrupts({
    console$con <- textConnection(NULL, "w")
    sink(console$con, type = "message")
  })
  invisible(TRUE)
}

# Ends the capture, if there is one, and returns the number of warnings
# captured.
stop_capture <- function(console) {
  if (is.null(console$con)) return(0L)
  suspendInterrupts({
    sink(type = "message")
    lines <- textConnectionValue(console$con)
    close(console$con)
    console$con <- NULL
  })
  sum(grepl("^warning: ", lines))
}

warn_solver <- function(count, what) {
  if (!is.null(count) && count > 0L) {
    warning(sprintf(paste0(
      "the linear solver met a singular or nearly singular predictor ",
      "covariance matrix in %d %s replicate%s and used an approximate ",
      "solution there."), count, what, if (count == 1L) "" else "s"),
      call. = FALSE)
  }
}
