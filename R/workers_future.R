# Workers of a future plan: with neither `ncpus` nor `cl`, a plan other
# than a sequential one that the user set with future::plan() says where
# the chunks run (the package says what may run in parallel, the user how).
# kovrin does not load future: a plan can only have been set where it is
# loaded.

# The plan's strategy and its number of workers, or NULL without a plan
# that runs elsewhere.
future_plan <- function() {
  if (!isNamespaceLoaded("future") || isTRUE(engine_state$on_worker)) {
    return(NULL)
  }
  strategy <- tryCatch(future::plan("next"), error = function(e) NULL)
  if (is.null(strategy) || inherits(strategy, "sequential")) return(NULL)
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) NA)
  if (!is.numeric(workers) || length(workers) != 1L || is.na(workers)) {
    workers <- 1
  }
  kind <- setdiff(class(strategy), c("FutureStrategy", "tweaked"))[1L]
  list(kind = kind, workers = as.integer(min(workers, 1024)))
}

future_note <- function(fp) {
  sprintf("Run on the future plan %s (%d worker%s)", fp$kind, fp$workers,
          if (fp$workers == 1L) "" else "s")
}

# The backend (see start_backend()) of a future plan. A future carries its
# own data, so each batch travels with the plan of the call (the data are
# a small part of what a batch computes), and the worker's build is checked
# with every batch, since future says nothing of which process runs it. A
# future whose worker ended (future's FutureError) is a lost worker: its
# chunks run again here.
future_backend <- function(plan, fp) {
  new_backend("kovrin_future", fp$workers, 2L, plan = shipped_plan(plan),
              fp = fp, own = worker_hello(plan$token)$kovrin)
}

# A future is made, and its value waited for, with interrupts allowed:
# future waits there for a free worker or a result.
#' @exportS3Method
run_wave.kovrin_future <- function(backend, batches) {
  shipped <- backend$plan
  own <- backend$own
  fp <- backend$fp
  # future warns of a worker it found ended and started again as it
  # makes a future; the chunks of that worker are reported below.
  futures <- withCallingHandlers(lapply(batches, function(batch) {
    allowInterrupts(future::future(
      quote(run(batch, plan)), substitute = FALSE, seed = NULL,
      globals = list(run = future_batch, batch = batch, plan = shipped),
      packages = "kovrin"))
  }), warning = function(w) {
    if (grepl("FutureInterruptError", conditionMessage(w), fixed = TRUE)) {
      invokeRestart("muffleWarning")
    }
  })
  lapply(futures, function(f) {
    got <- allowInterrupts(tryCatch(future::value(f),
                                    FutureError = function(e) e))
    if (inherits(got, "FutureError")) {
      return(lost_chunk(future_worker(fp, conditionMessage(got))))
    }
    check_same_build(list(got$hello), own,
                     who = "a worker of the future plan")
    got$res
  })
}

# What a future runs: kept in the namespace, so that it travels as a
# reference to kovrin and not with the environment of a call.
future_batch <- function(batch, plan) {
  list(hello = worker_hello(plan$token), res = run_batch(batch, plan))
}

# A lost worker of a plan, by the process future names in its error.
future_worker <- function(fp, why) {
  pid <- regmatches(why, regexpr("pid [0-9]+", why))
  sprintf("a worker of the future plan %s%s", fp$kind,
          if (length(pid)) sprintf(" (%s)", sub("pid", "process", pid)) else "")
}
