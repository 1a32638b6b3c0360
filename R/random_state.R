# The random state of the caller, kept as it was around the compiled
# routines.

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
