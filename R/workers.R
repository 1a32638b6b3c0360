# The bootstrap engine: resamples are drawn and processed in chunks of a size
# that depends on n only. Chunk i draws its row numbers from a xoshiro256++
# generator (dqrng) seeded with the 64-bit pair (seed, i), so the replicates
# are the same whether the chunks run in this process, in forked workers or
# on a cluster, and the index matrix of all resamples is never held at once.

# About half a million row numbers per chunk, at most 250 resamples: small
# enough to bound memory and to spread over several workers even at large n,
# large enough that the per-chunk overhead is lost in the work.
chunk_size <- function(n) {
  as.integer(max(1, min(250, floor(5e5 / n))))
}

# Without a seed, one draw of the caller's generator seeds the call, so that
# set.seed() before it reproduces it; the result keeps the seed drawn, so
# that passing it as `seed` does too.
call_seed <- function(seed) {
  if (!is.null(seed)) return(seed)
  sample.int(.Machine$integer.max, 1L)
}

# What tells the results of this call from those of another: an interrupted
# call can leave results behind in the connections of a cluster.
call_token <- function() {
  engine_state$calls <- engine_state$calls + 1L
  sprintf("kovrin:%d:%d:%.6f", Sys.getpid(), engine_state$calls,
          proc.time()[["elapsed"]])
}
engine_state <- new.env(parent = emptyenv())
engine_state$calls <- 0L

# The work of one call, shipped with every chunk: the standardized data,
# what the statistics are computed with (stats_spec()), and how the
# resamples are drawn (`scheme`, see scheme.R), with what its workers need.
new_boot_plan <- function(input, spec, R, seed, scheme = scheme_rows()) {
  n <- input$n
  size <- chunk_size(n)
  n_chunks <- as.integer(ceiling(R / size))
  sizes <- rep(size, n_chunks)
  sizes[n_chunks] <- as.integer(R - size * (n_chunks - 1L))
  list(token = call_token(), seed = seed, sizes = sizes, X = input$X,
       spec = spec, scheme = prepare_scheme(scheme, input$X, spec),
       kill = kill_hook())
}

# A lost worker is tested by making one die at a chosen chunk rather than
# at a chosen moment, which a loaded machine would not keep: with the
# option kovrin.test_kill_chunk set to chunk numbers, any process of the
# call but this one kills itself as it starts one of them. The calling
# process, which runs the lost chunks again, is spared.
kill_hook <- function(chunks = getOption("kovrin.test_kill_chunk")) {
  if (is.null(chunks)) return(NULL)
  list(chunks = as.integer(chunks), spared = Sys.getpid())
}

killed_here <- function(kill, chunk) {
  if (is.null(kill) || !(chunk %in% kill$chunks)) return(FALSE)
  if (Sys.getpid() == kill$spared) return(FALSE)
  tools::pskill(Sys.getpid(), tools::SIGKILL)
  Sys.sleep(60)
  TRUE
}

# What a backend gives for a chunk whose worker was lost (killed, out of
# memory, its connection closed): run_chunks() runs the chunk again here,
# where it draws what it would have drawn there.
# (`advice`, what to do with what is left of the worker's cluster.)
lost_chunk <- function(worker, advice = NULL) {
  structure(list(worker = worker, advice = advice),
            class = "kovrin_lost_chunk")
}

lost_warning <- function(workers, chunks, advice = NULL) {
  paste0(sprintf(paste0(
    "%s %s lost during the call (killed, perhaps for lack of memory, or ",
    "its connection closed); %d chunk%s of resamples ran again in this ",
    "process, with the same replicates, so the result is what a run ",
    "without the loss gives."), paste(workers, collapse = " and "),
    if (length(workers) == 1L) "was" else "were", chunks,
    if (chunks == 1L) "" else "s"),
    if (length(advice)) {
      paste0(" Before `cl` is used again, ", advice[length(advice)])
    })
}

# Runs the chunks of a plan and returns the R x P replicate matrix `t`,
# filled chunk by chunk into one matrix allocated up front (with
# `calibrate`, `u` and `se` of the inner replicates alike), the count of
# `solver_warnings`, and a `note` when the job ran in this process although
# workers were asked for. Parallelism changes where a chunk runs, never what
# it draws.
run_chunks <- function(plan, ncpus, cl, progress) {
  R <- sum(plan$sizes)
  P <- length(plan$spec$names)
  fp <- if (is.null(cl) && ncpus <= 1L) future_plan()
  asked <- if (!is.null(cl)) length(cl) else if (ncpus > 1L) ncpus else
    if (!is.null(fp)) fp$workers else 0L
  serial <- asked > 0L && !workers_repay(serial_seconds(plan))
  inner <- inner_count(plan) > 0L
  avail <- available_memory()
  check_replicates_fit(R, if (inner) 3L * P else P,
                       parallel = asked > 0L && !serial, avail = avail)
  unchecked <- memory_note(R, if (inner) 3L * P else P,
                           parallel = asked > 0L && !serial, avail = avail)
  # Made here, outside any handler, so that nothing else holds a reference
  # to it and every chunk is written into it in place; so are u and se, the
  # shares and standard deviations of the inner replicates of a calibrated
  # run.
  t <- matrix(NA_real_, R, P, dimnames = list(NULL, plan$spec$names))
  u <- if (inner) t
  se <- if (inner) t
  collect <- garbage_meter(plan)
  n_chunks <- length(plan$sizes)
  first <- cumsum(c(1L, plan$sizes))[seq_len(n_chunks)]
  # The run holds interrupts off except where it waits for chunks (see
  # start_backend()), so that an interrupt never lands while the workers or
  # the connections of a cluster are being set up or taken down; the
  # handler that takes them down is in place before they exist.
  map <- NULL
  done <- FALSE
  suspendInterrupts(tryCatch({
    map <- start_backend(if (serial) 1L else ncpus, cl, plan, serial,
                         fp = fp)
    wave <- wave_size(map$workers, plan$sizes, P, progress, inner)
    waves <- split(seq_len(n_chunks), ceiling(seq_len(n_chunks) / wave))
    bar <- if (progress) {
      utils::txtProgressBar(min = 0, max = n_chunks, style = 3)
    }
    solver <- 0L
    lost <- character()
    advice <- NULL
    again <- 0L
    for (w in waves) {
      batches <- chunk_batches(w, plan$sizes, map$workers * map$per_worker)
      res <- run_wave(map, batches)
      # (c() of lists, which stays a list whatever the elements are.)
      got <- do.call(c, lapply(seq_along(batches), function(b) {
        unbatch(res[[b]], batches[[b]])
      }))
      res <- NULL
      ids <- unlist(lapply(batches, function(b) b[1L, ]))
      # The chunks of a lost worker run again here, with the replicates
      # they would have had there.
      gone <- vapply(got, inherits, logical(1), "kovrin_lost_chunk")
      if (any(gone)) {
        lost <- union(lost, vapply(got[gone], `[[`, "", "worker"))
        advice <- c(advice, unlist(lapply(got[gone], `[[`, "advice")))
        again <- again + sum(gone)
        got[gone] <- run_batch(rbind(ids[gone], plan$sizes[ids[gone]],
                                     deparse.level = 0L),
                               plan, catch = FALSE, collect = FALSE)
      }
      for (j in seq_along(ids)) {
        i <- ids[j]
        chunk <- check_chunk(got[[j]], i, plan$sizes[i], plan)
        got[j] <- list(NULL)
        rows <- first[i] + seq_len(plan$sizes[i]) - 1L
        t[rows, ] <- chunk$stats
        if (inner) {
          u[rows, ] <- chunk$u
          # A fast calibration has no inner standard errors.
          if (!is.null(chunk$se)) se[rows, ] <- chunk$se
        }
        if (!is.null(chunk$solver_warnings)) {
          solver <- solver + as.integer(chunk$solver_warnings)
        }
      }
      collect(plan$sizes[w])
      if (progress) utils::setTxtProgressBar(bar, max(w))
    }
    if (progress) close(bar)
    done <- TRUE
    if (length(lost)) {
      warning(lost_warning(lost, again, advice), call. = FALSE)
    }
    list(t = t, u = u, se = se, solver_warnings = solver,
         note = run_note(c(if (serial) serial_note(asked),
                           if (!is.null(fp) && !serial) future_note(fp),
                           unchecked,
                           if (length(lost)) {
                             sprintf("%d chunk%s ran again after %s was lost",
                                     again, if (again == 1L) "" else "s",
                                     paste(lost, collapse = " and "))
                           })))
  }, finally = {
    if (!is.null(map)) stop_backend(map, done)
  }))
}

run_note <- function(notes) {
  if (length(notes)) paste(notes, collapse = "; ")
}

serial_note <- function(workers) {
  sprintf("Run serially: too short to repay %d worker%s", workers,
          if (workers == 1L) "" else "s")
}

# Where the chunks of a call run, a backend (an S3 object of class
# "kovrin_backend"), chosen in this order: the cluster if one is given;
# this process alone (workers = 0) for one worker or for a job too short to
# repay the workers, `serial` (where a given cluster is still checked and
# brought back in step, so that what a call says about a cluster does not
# depend on the size of the job); with neither `ncpus` nor `cl`, the
# user's future plan (workers_future.R); forked workers where forking
# works; a temporary socket cluster otherwise.
#
# What run_chunks() relies on, the contract of every backend:
# * `workers`, the processes that take batches at once (0 for this process
#   alone), and `per_worker`, the batches per worker and wave: a wave of
#   wave_size(workers, ...) chunks is cut by chunk_batches() into
#   workers * per_worker batches (one batch a chunk when that is 0, or not
#   fewer than the chunks of the wave). Starting the backend sends the plan
#   of the call to each worker that keeps one.
# * run_wave(backend, batches) runs every batch of a wave and returns a
#   list of one element per batch, in the order of the batches: either a
#   list of one result per chunk of the batch, in its order, or one object
#   standing for the whole batch when its worker failed as a whole
#   (unbatch()). A chunk's result is boot_chunk()'s, its error as
#   caught_chunk() makes it, which check_chunk() judges, or a lost_chunk()
#   when its worker was lost, which run_chunks() runs again here; the count
#   of the solver's console warnings rides on the first chunk's result of a
#   batch (run_batch()). Where a batch runs never changes what its chunks
#   draw.
# * stop_backend(backend, done), called once, also after an error or an
#   interrupt (`done` FALSE), takes down what the backend set up and
#   leaves a given cluster as the next call can use or refuse it.
# run_chunks() calls these with interrupts held off; each allows them where
# it waits for chunks, and nowhere a random state, a message on a
# connection or a worker is half made.
#
# The backends, each with what brings it back after an interrupt: forked
# workers with their claims of chunks (workers_fork.R), any cluster that
# parallel drives, a mirai cluster through mirai's own tasks, and the
# checks and marks of every given cluster (workers_cluster.R), socket
# clusters, whose messages kovrin writes and reads itself
# (workers_socket.R), and future plans (workers_future.R).
start_backend <- function(ncpus, cl, plan, serial = FALSE,
                          fork = .Platform$OS.type != "windows",
                          fp = NULL) {
  if (!is.null(cl)) {
    who <- prepare_cluster(cl, plan, keep = !serial)
    if (!serial) return(cluster_backend(cl, plan, who))
  }
  if (serial || (ncpus <= 1L && is.null(fp))) {
    return(new_backend("kovrin_here", 0L, 0L, plan = plan))
  }
  if (!is.null(fp)) return(future_backend(plan, fp))
  if (fork) return(new_backend("kovrin_forks", ncpus, 1L, plan = plan))
  tmp <- temporary_cluster(ncpus)
  tryCatch({
    prepare_cluster(tmp, plan)
    b <- cluster_backend(tmp, plan)
    b$temporary <- TRUE
    b
  }, error = function(e) {
    parallel::stopCluster(tmp)
    stop(e)
  })
}

# (`kind`, a name that no field of a backend abbreviates.)
new_backend <- function(kind, workers, per_worker, ...) {
  structure(list(workers = as.integer(workers),
                 per_worker = as.integer(per_worker), ...),
            class = c(kind, "kovrin_backend"))
}

run_wave <- function(backend, batches) UseMethod("run_wave")

stop_backend <- function(backend, done) UseMethod("stop_backend")

#' @exportS3Method
stop_backend.kovrin_backend <- function(backend, done) invisible()

# The chunks of a wave run here as one batch, whose errors are the call's
# own.
#' @exportS3Method
run_wave.kovrin_here <- function(backend, batches) {
  res <- run_batch(do.call(cbind, batches), backend$plan, catch = FALSE,
                   collect = FALSE)
  lapply(res, list)
}

#' @exportS3Method
run_wave.kovrin_forks <- function(backend, batches) {
  fork_apply(batches, backend$plan)
}

# Seconds that one core of an ordinary machine takes for the resamples of a
# plan: a pass over the rows of each resample, whose cost grows with the
# number of cross-products, then the statistics of the resample, and the
# subsets of the dominance weights. Measured at n from 50 to 50000 and 2 to
# 16 predictors (within a factor of two, which is all the choice of where
# to run needs).
serial_seconds <- function(plan) {
  n <- nrow(plan$X)
  v <- ncol(plan$X)
  P <- length(plan$spec$names)
  u <- length(plan$spec$units)
  per_resample <- n * (14 + 0.3 * v * (v + 1) / 2) * 1e-9 + P * 1e-6 +
    if (u > 0L) 2^u * u * 1e-7 else 0
  sum(plan$sizes) * per_resample * (1 + inner_count(plan))
}

# Whether workers repay what they cost: forking them (some tens of
# milliseconds each for a large session), or sending the data to the nodes
# of a cluster and the results back (a message on a socket can wait 40 ms
# for its last packet), is not won back by a job estimated at less than
# `below` seconds on one core: bench/scale.R measured the crossover of four
# forked workers, of four socket nodes and of two workers on two cores
# between 0.1 and 0.35 s of one core's time, which serial_seconds() puts at
# 0.2 to 0.6 s. The option kovrin.serial_below sets it; 0 always uses the
# workers.
workers_repay <- function(seconds,
                          below = getOption("kovrin.serial_below", 0.5)) {
  if (!is.numeric(below) || length(below) != 1L || is.na(below)) {
    stop(sprintf(paste0("option kovrin.serial_below must be a single number ",
                        "of seconds, not %s."), describe_value(below)),
         call. = FALSE)
  }
  seconds >= below
}

# Chunks per wave of run_chunks(). In this process the waves only pace the
# bar. Workers are given a wave as large as keeps the results in flight
# within 256 MB; with the bar, about ten waves, so that it moves (at least
# eight chunks per worker, as many as keep every worker busy). A chunk of a
# calibrated run (`inner`) is M + 1 times the work: with the bar, each
# wave is one chunk per worker (one here), so that the bar moves.
wave_size <- function(workers, sizes, P, progress, inner = FALSE) {
  n <- length(sizes)
  if (progress && inner) return(as.integer(max(1L, min(n, workers))))
  if (workers == 0L) return(8L)
  # A calibrated chunk brings u and se back beside its replicates.
  width <- if (inner) 3 * P else P
  most <- max(workers, floor(2^28 / (8 * max(sizes) * width)))
  if (progress) most <- min(most, max(workers * 8L, ceiling(n / 10)))
  as.integer(max(1L, min(n, most)))
}

# The chunks `w` of a wave cut into at most `pieces` batches of consecutive
# chunks, as even as can be: each batch is one task for a worker and comes
# back as one message, so that the cost of a message is paid per batch and
# not per chunk. A batch is a matrix with the chunk numbers in its first row
# and their sizes in its second. Without pieces (in this process) every chunk
# is a batch of its own.
chunk_batches <- function(w, sizes, pieces) {
  one <- function(ch) rbind(ch, sizes[ch], deparse.level = 0L)
  if (pieces < 1L || pieces >= length(w)) return(lapply(w, one))
  unname(lapply(split(w, ceiling(seq_along(w) * pieces / length(w))), one))
}

# The chunk results of a batch: a list of one result per chunk, or what a
# worker that failed as a whole sent instead, which stands for every chunk of
# the batch (and is reported for the first, by check_chunk()).
unbatch <- function(res, batch) {
  m <- ncol(batch)
  if (is.list(res) && is.null(names(res)) && length(res) == m) return(res)
  rep(list(res), m)
}

# The chunks of a batch, one result each, wherever the batch runs: the
# caller's random state is set aside and the console captured once for the
# batch, with interrupts held off except between chunks, where one that was
# held takes effect; the count of the solver's console warnings rides on
# the first chunk's result. With `catch`, a chunk's error becomes its result
# (check_chunk() reports it), as a worker's must; without, it is the call's.
#
# A forked worker (`collect`) shares the pages of this process until it
# writes them, and each one it writes first costs a page fault: left to R,
# its garbage would be collected only once it filled the tens of megabytes
# this process had grown to, every page of which the worker would write.
# Collected every 16 MB (a collection costs a few milliseconds), later
# chunks reuse the pages of earlier ones.
#
# With `claim`, a function of a chunk number that is TRUE for the one
# process that takes the chunk, the chunks of the batch that another
# process took first are passed over, and the result holds those run here.
run_batch <- function(batch, plan, catch = TRUE, collect = TRUE,
                      claim = NULL) {
  per_resample <- 4 * nrow(plan$X) + 8 * ncol(plan$X)^2
  spent <- 0
  one <- function(j) {
    allowInterrupts(Sys.sleep(0))
    if (!is.null(claim) && !claim(batch[1L, j])) return(NULL)
    killed_here(plan$kill, batch[1L, j])
    res <- if (catch) caught_chunk(batch[, j], plan) else
      boot_chunk(batch[, j], plan)
    spent <<- spent + per_resample * batch[2L, j]
    if (collect && spent >= 2^24) {
      gc(verbose = FALSE, full = FALSE)
      spent <<- 0
    }
    res
  }
  keeping_random_state({
    out <- native_quietly(lapply(seq_len(ncol(batch)), one))
    count <- attr(out, "solver_warnings")
    if (!is.null(claim)) out <- out[lengths(out) > 0L]
    attr(out, "solver_warnings") <- NULL
    if (length(out) && is.list(out[[1L]])) out[[1L]]$solver_warnings <- count
    out
  })
}

# A chunk whose error is its result, a list that says which chunk failed
# and why: a worker returns it in place of the replicates, and the calling
# process reports it (check_chunk()).
caught_chunk <- function(job, plan) {
  tryCatch(boot_chunk(job, plan), error = function(e) {
    list(token = plan$token, chunk = job[[1L]], error = conditionMessage(e))
  })
}

# What travels to the nodes of a cluster: the plan without the sizes of all
# chunks, which would grow with R (each batch carries its own).
shipped_plan <- function(plan) {
  plan$sizes <- NULL
  plan
}

# A chunk result must be this call's, this chunk's and complete; anything
# else is an error that says what happened, never a short or stale result.
check_chunk <- function(res, chunk, size, plan) {
  if (inherits(res, "try-error")) {
    stop(sprintf("a worker failed on chunk %d: %s", chunk, worker_failure(res)),
         call. = FALSE)
  }
  if (is.list(res) && is.character(res$error)) {
    stop(sprintf("a worker failed on chunk %d: %s", chunk, res$error),
         call. = FALSE)
  }
  if (is.null(res)) {
    stop(sprintf(paste0(
      "a worker process ended before returning chunk %d (it was killed, ",
      "perhaps for lack of memory); no result is returned."), chunk),
      call. = FALSE)
  }
  if (!is.list(res) || !identical(res$token, plan$token) ||
      !identical(res$chunk, chunk) || !is.matrix(res$stats) ||
      !identical(dim(res$stats), c(size, length(plan$spec$names))) ||
      (inner_count(plan) > 0L && (!identical(dim(res$u), dim(res$stats)) ||
                                  (!is.null(res$se) &&
                                     !identical(dim(res$se), dim(res$stats)))))) {
    stop(sprintf(paste0(
      "chunk %d came back without its replicates (a result of another ",
      "call, or an incomplete one); no result is returned."), chunk),
      call. = FALSE)
  }
  res
}

# What a worker's failure says. An error in the chunk's code comes with its
# condition; a failure outside it comes without: a forked worker that was
# interrupted or could not send its result gives parallel's "fatal error in
# wrapper code", a socket worker that could not run the call gives the
# message alone.
worker_failure <- function(res) {
  cond <- attr(res, "condition")
  if (inherits(cond, "condition")) return(conditionMessage(cond))
  what <- trimws(paste(as.character(res), collapse = " "))
  if (!nzchar(what)) what <- "no message"
  if (grepl("wrapper code", what, fixed = TRUE)) {
    return(sprintf(paste0(
      "the worker process failed outside the chunk's code (parallel reports ",
      "\"%s\": the worker was interrupted, or could not send its result) ",
      "and returned no replicates"), what))
  }
  sprintf("the worker could not run the chunk (%s)", what)
}
