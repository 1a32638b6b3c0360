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
       spec = spec, scheme = prepare_scheme(scheme, input$X, spec))
}

# Runs the chunks of a plan and returns the R x P replicate matrix `t`,
# filled chunk by chunk into one matrix allocated up front, the count of
# `solver_warnings`, and a `note` when the job ran in this process although
# workers were asked for. Parallelism changes where a chunk runs, never what
# it draws.
run_chunks <- function(plan, ncpus, cl, progress) {
  R <- sum(plan$sizes)
  P <- length(plan$spec$names)
  asked <- if (!is.null(cl)) length(cl) else if (ncpus > 1L) ncpus else 0L
  serial <- asked > 0L && !workers_repay(serial_seconds(plan))
  check_replicates_fit(R, P, parallel = asked > 0L && !serial)
  # Made here, outside any handler, so that nothing else holds a reference
  # to it and every chunk is written into it in place.
  t <- matrix(NA_real_, R, P, dimnames = list(NULL, plan$spec$names))
  collect <- garbage_meter(plan)
  n_chunks <- length(plan$sizes)
  first <- cumsum(c(1L, plan$sizes))[seq_len(n_chunks)]
  # The run holds interrupts off except where it waits for chunks (see
  # chunk_mapper()), so that an interrupt never lands while the workers or
  # the connections of a cluster are being set up or taken down; the
  # handler that takes them down is in place before they exist.
  map <- NULL
  done <- FALSE
  suspendInterrupts(tryCatch({
    map <- chunk_mapper(if (serial) 1L else ncpus, cl, plan, serial)
    wave <- wave_size(map$workers, plan$sizes, P, progress)
    waves <- split(seq_len(n_chunks), ceiling(seq_len(n_chunks) / wave))
    bar <- if (progress) {
      utils::txtProgressBar(min = 0, max = n_chunks, style = 3)
    }
    solver <- 0L
    for (w in waves) {
      batches <- chunk_batches(w, plan$sizes, map$workers * map$per_worker)
      res <- map$apply(batches)
      for (b in seq_along(batches)) {
        got <- unbatch(res[[b]], batches[[b]])
        res[b] <- list(NULL)
        for (j in seq_len(ncol(batches[[b]]))) {
          i <- batches[[b]][1L, j]
          chunk <- check_chunk(got[[j]], i, plan$sizes[i], plan)
          got[j] <- list(NULL)
          t[first[i] + seq_len(plan$sizes[i]) - 1L, ] <- chunk$stats
          if (!is.null(chunk$solver_warnings)) {
            solver <- solver + as.integer(chunk$solver_warnings)
          }
        }
      }
      collect(plan$sizes[w])
      if (progress) utils::setTxtProgressBar(bar, max(w))
    }
    if (progress) close(bar)
    done <- TRUE
    list(t = t, solver_warnings = solver,
         note = if (serial) serial_note(asked))
  }, finally = {
    if (!is.null(map)) map$close(done)
  }))
}

serial_note <- function(workers) {
  sprintf("Run serially: too short to repay %d worker%s", workers,
          if (workers == 1L) "" else "s")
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
  sum(plan$sizes) * per_resample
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
# eight chunks per worker, as many as keep every worker busy).
wave_size <- function(workers, sizes, P, progress) {
  n <- length(sizes)
  if (workers == 0L) return(8L)
  most <- max(workers, floor(2^28 / (8 * max(sizes) * P)))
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

# What travels to the nodes of a cluster: the plan without the sizes of all
# chunks, which would grow with R (each batch carries its own).
shipped_plan <- function(plan) {
  plan$sizes <- NULL
  plan
}

# An early refusal when the whole job cannot be held: the bootstrap, then
# the intervals, standard errors and summaries read from its replicates.
# Where the system says how much memory is available (Linux), a job whose
# peak is larger than that is refused before anything is allocated or
# drawn: an allocation that the system grants on credit would otherwise end
# the session when it is filled, after hours of resampling or at the first
# confint(). Elsewhere R's own allocation of the replicate matrix, made
# before any resample is drawn, refuses what cannot be held at all.
check_replicates_fit <- function(R, P, parallel = FALSE,
                                 avail = available_memory()) {
  peak <- job_peak(R, P, parallel)
  if (peak$total < 2^28) return(invisible())
  if (!is.na(avail) && peak$total > avail) {
    stop(sprintf(paste0(
      "the bootstrap needs about %.1f GB of memory at its peak (%.1f GB of ",
      "replicates, R = %d resamples x %d statistics, and %.1f GB to run the ",
      "resamples and read intervals from them), more than the %.1f GB ",
      "available; use a smaller `R`."),
      peak$total / 1e9, peak$t / 1e9, R, P, (peak$total - peak$t) / 1e9,
      avail / 1e9), call. = FALSE)
  }
  invisible()
}

# The memory of a bootstrap at its peak, in bytes: the replicate matrix `t`,
# which lives as long as the result, and what is needed beside it. While
# the chunks run, that is the garbage left between two collections
# (garbage_meter()) and, with workers, the results in flight (a wave of at
# most 256 MB, see wave_size(), with the serialized copies it arrives in).
# Reading the replicates in blocks of 8 MB for their moments and failed
# rows leaves a few blocks' worth in the allocator; an interval or a p-value
# reads one column at a time: the column, its finite values, the sorted
# copy and the working vectors of the sort. Measured (bench/memory.R and
# the same job at n = 30, k = 2), stdreg_boot() then summary() needed
# beside the replicates 14 columns at R = 1e6 (106 MB, most of it fixed),
# 9 at 4e6 and at 1e7 (274 and 672 MB); the figure here is 10 columns and
# 96 MB more, and adds up the stages instead of taking the largest, since
# what the allocator keeps from one stage is not all reused by the next.
job_peak <- function(R, P, parallel = FALSE) {
  t <- 8 * R * P
  run <- 2 * run_garbage_budget + if (parallel) 2 * min(t, 2^28) else 0
  read <- 2^26 + 10 * 8 * R
  list(t = t, total = t + run + read)
}

# The garbage the chunks of a run may leave before it is collected: a
# collection costs a few milliseconds, about 2 % of the time a run at
# n = 100 takes to leave this much.
run_garbage_budget <- 2^24

# A collector for the garbage of a run: what a resample leaves behind in
# this process (its row numbers, its covariance row and statistics, and with
# workers the result and its serialized copy) is counted, and collected
# whenever it reaches run_garbage_budget, since R would let it pile up to
# nearly half the size of the replicate matrix before collecting it of its
# own accord. A small matrix needs none of this. It is given the plan and
# not the matrix, which would then be referenced twice and copied at its
# first write.
garbage_meter <- function(plan) {
  P <- length(plan$spec$names)
  if (8 * sum(plan$sizes) * P < 2^24) return(function(sizes) invisible())
  v <- ncol(plan$X)
  # What gc() counts for one chunk, at n from 30 to 20000 and k from 2 to
  # 10, within 15 %: the row numbers, then the covariance rows and the
  # statistics, each made more than once on the way.
  per_resample <- 4 * nrow(plan$X) + 8 * (v * (v + 1) + 16 * P)
  spent <- 0
  function(sizes) {
    spent <<- spent + per_resample * sum(sizes)
    if (spent >= run_garbage_budget) {
      gc(verbose = FALSE, full = FALSE)
      spent <<- 0
    }
    invisible()
  }
}

# Bytes of memory available to a new allocation, or NA where unknown.
available_memory <- function() {
  info <- "/proc/meminfo"
  if (!file.exists(info)) return(NA_real_)
  lines <- tryCatch(readLines(info, warn = FALSE), error = function(e) "")
  kb <- function(key) {
    hit <- grep(paste0("^", key, ":"), lines, value = TRUE)
    if (length(hit) != 1L) return(NA_real_)
    as.numeric(gsub("[^0-9]", "", hit)) * 1024
  }
  sum(kb("MemAvailable"), kb("SwapFree"), na.rm = FALSE)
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
      !identical(dim(res$stats), c(size, length(plan$spec$names)))) {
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

# How chunks are handed out: the cluster if one is given, forked workers
# where forking works, a temporary socket cluster otherwise, or this process
# (workers = 0; also for a job too short to repay the workers, `serial`,
# where a given cluster is still checked and brought back in step, so that
# what a call says about a cluster does not depend on the size of the job).
# Each mapper has `apply(batches)`, which returns a list of batch results,
# `per_worker`, the batches per worker and wave, and `close(done)`, which
# takes down what it set up. run_chunks() calls these with interrupts held
# off; each allows them where it waits for chunks, and nowhere a random
# state, a message on a connection or a worker is half made.
chunk_mapper <- function(ncpus, cl, plan, serial = FALSE,
                         fork = .Platform$OS.type != "windows") {
  if (!is.null(cl)) {
    prepare_cluster(cl, plan, keep = !serial)
    if (!serial) return(cluster_mapper(cl, plan))
  }
  if (serial || ncpus <= 1L) {
    # The chunks of a wave run here as one batch, whose errors are the
    # call's own.
    return(list(workers = 0L, per_worker = 0L, close = function(done) NULL,
                apply = function(batches) {
      res <- run_batch(do.call(cbind, batches), plan, catch = FALSE,
                       collect = FALSE)
      lapply(res, list)
    }))
  }
  if (fork) {
    return(list(workers = ncpus, per_worker = 1L, close = function(done) NULL,
                apply = function(batches) fork_apply(batches, plan)))
  }
  tmp <- parallel::makeCluster(ncpus)
  map <- tryCatch({
    prepare_cluster(tmp, plan)
    cluster_mapper(tmp, plan)
  }, error = function(e) {
    parallel::stopCluster(tmp)
    stop(e)
  })
  close <- map$close
  map$close <- function(done) {
    on.exit(parallel::stopCluster(tmp))
    close(done)
  }
  map
}

# Forked workers, one per batch, while this process runs the last batch of
# the wave itself: one fork fewer, and one result that is not copied. A
# worker is forked as its batch is handed out and starts at once; with one
# batch per worker and wave (a single wave without the bar, unless the
# results would not fit in 256 MB), the cost of a fork and of the pages a
# worker first writes is paid once per worker, not once per chunk.
#
# Equal batches do not take equal times: a core that the machine gives to
# other work, or one that runs slower, would leave the others waiting for
# it. So a chunk is run by the process that claims it first, and each
# process, once through the chunks of its own batch, takes over those that
# are left of the others' batches, from their ends (chunk_claims()).
#
# A worker that was interrupted or killed, or this process interrupted
# while it waits, leaves no worker behind: those still running are ended
# before the call returns.
fork_apply <- function(batches, plan) {
  last <- length(batches)
  claims <- chunk_claims()
  jobs <- list()
  collected <- FALSE
  on.exit({
    if (!collected) end_forks(jobs)
    if (!is.null(claims)) claims$remove()
  })
  # A process claims the chunks of its own batch and of the others' alike,
  # but where the system refuses a claim it runs its own and no other's.
  claim_for <- function(b) {
    if (is.null(claims)) return(NULL)
    own <- batches[[b]][1L, ]
    function(i) claims$claim(i, own = i %in% own)
  }
  every <- do.call(cbind, batches)
  from <- rep(seq_along(batches), vapply(batches, ncol, integer(1)))
  route <- function(b) {
    if (is.null(claims)) return(batches[[b]])
    cbind(batches[[b]], every[, rev(which(from != b)), drop = FALSE])
  }
  for (b in seq_len(last - 1L)) {
    # The worker allows interrupts: one that it receives ends it with
    # parallel's "fatal error in wrapper code".
    jobs[[b]] <- parallel::mcparallel(
      allowInterrupts(run_batch(route(b), plan, claim = claim_for(b))),
      mc.set.seed = FALSE)
  }
  own <- run_batch(route(last), plan, collect = FALSE,
                   claim = claim_for(last))
  # A worker that ended without a result is reported by check_chunk(), and
  # parallel's warning about it would only repeat that.
  res <- if (length(jobs)) {
    allowInterrupts(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)))
  }
  collected <- TRUE
  claimed_batches(c(unname(res), list(own)), batches)
}

# Claims of chunks that the processes of a call share: `claim(i)` is TRUE
# for the one process that claims chunk i first. A claim is a name made in
# a directory of this call, which the system grants to one process only: a
# hard link to a file of the directory (a directory of its own where the
# file system has no hard links, at several times the cost of removing it).
# A name that exists already is not tried, since a refused link costs a
# warning. NULL where no such directory can be made (the session's
# temporary directory removed or full): each process then runs its own
# batch and no other. A claim that the system refuses when no other process
# made it (the file system out of space or inodes, the directory removed)
# does the same from then on in that process: `claim(i, own)` is then
# `own`, whether chunk i is of the process's own batch, unless the chunk
# was claimed by another. A chunk may then run twice, never not at all:
# every process goes through its own batch before any other.
chunk_claims <- function(dir = tempfile("kovrin-chunks-")) {
  if (!dir.create(dir, showWarnings = FALSE)) return(NULL)
  first <- file.path(dir, "claims")
  links <- file.create(first, showWarnings = FALSE) &&
    isTRUE(suppressWarnings(file.link(first, file.path(dir, "0"))))
  if (!links && !dir.create(file.path(dir, "0"), showWarnings = FALSE)) {
    unlink(dir, recursive = TRUE)
    return(NULL)
  }
  refused <- FALSE
  list(
    claim = function(i, own = FALSE) {
      to <- file.path(dir, i)
      if (file.exists(to)) return(FALSE)
      if (refused) return(own)
      made <- suppressWarnings(if (links) file.link(first, to) else
        dir.create(to, showWarnings = FALSE))
      if (isTRUE(made)) return(TRUE)
      if (file.exists(to)) return(FALSE)
      refused <<- TRUE
      own
    },
    remove = function() unlink(dir, recursive = TRUE))
}

# The results of the processes of fork_apply() put back in the order of the
# batches. A chunk that no process returned is given what a failed process
# sent instead of its results (NULL for one that was killed), since that
# process had claimed it.
claimed_batches <- function(results, batches) {
  got <- list()
  failed <- NULL
  for (res in results) {
    whole <- is.list(res) && is.null(names(res)) &&
      all(vapply(res, function(r) is.list(r) && is.numeric(r$chunk),
                 logical(1)))
    if (!whole) {
      if (is.null(failed)) failed <- list(res)
      next
    }
    for (r in res) got[[as.character(r$chunk)]] <- r
  }
  if (is.null(failed)) failed <- list(NULL)
  lapply(batches, function(batch) {
    lapply(as.character(batch[1L, ]), function(i) {
      if (is.null(got[[i]])) failed[[1L]] else got[[i]]
    })
  })
}

# The workers of a call that ends before their results are read (an
# interrupt): parallel's warning that they "did not deliver results" would
# read as a failure of theirs.
end_forks <- function(jobs) {
  if (!length(jobs)) return(invisible())
  for (job in jobs) tools::pskill(job$pid, tools::SIGTERM)
  try(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)), silent = TRUE)
  message(sprintf(paste0(
    "kovrin: the call ended before its %d forked worker%s returned; they ",
    "were stopped, and nothing of their work is kept."), length(jobs),
    if (length(jobs) == 1L) "" else "s"))
  invisible()
}

# A cluster that holds the plan of the call (prepare_cluster()): batches of
# chunks handed to whichever worker is free, a few per worker so that a
# slower node takes fewer of them, and the plan removed from the nodes at
# the end of the call.
cluster_mapper <- function(cl, plan) {
  list(workers = length(cl), per_worker = batches_per_node,
       close = function(done) forget_plan(cl, plan$token, done),
       apply = function(batches) cluster_apply(cl, batches, plan$token))
}

# Batches per node and wave: each costs a message; four let a fast node
# take over part of a slow one's work, with two of them in flight to each
# node of a socket cluster (socket_apply()).
batches_per_node <- 4L

# The function sent is the package's own, so that what travels is the
# batch and the call's token and not the environment of this call; a
# worker's error comes back as its result.
cluster_apply <- function(cl, batches, token) {
  if (is_socket_cluster(cl)) return(socket_apply(cl, batches, token))
  # Other clusters are driven by parallel, whose messages an interrupt can
  # cut anywhere: the cluster is marked unsettled until the call returns,
  # and a cluster left unsettled is refused (prepare_cluster()).
  mark_nodes(cl, TRUE)
  # A chunk's own error is its result, so that parallel's error is a
  # worker's failure outside the chunks (mirai reports a daemon that ended
  # by a number alone); the cluster stays marked.
  res <- allowInterrupts(tryCatch(
    parallel::clusterApplyLB(cl, batches, kept_batch, token = token),
    error = function(e) {
      stop(sprintf(paste0(
        "a worker of `cl` failed outside the chunks' code during the call ",
        "(\"%s\"): it was ended (killed, perhaps for lack of memory) or ",
        "lost its connection; no result is returned; "),
        conditionMessage(e)), stop_advice(cl), call. = FALSE)
    }))
  mark_nodes(cl, FALSE)
  res
}

# A chunk whose error is its result, a list that says which chunk failed
# and why: a worker returns it in place of the replicates, and the calling
# process reports it (check_chunk()).
caught_chunk <- function(job, plan) {
  tryCatch(boot_chunk(job, plan), error = function(e) {
    list(token = plan$token, chunk = job[[1L]], error = conditionMessage(e))
  })
}

# A node is sent the plan of a call once, and keeps it under the call's
# token for the batches, which then travel as chunk numbers and sizes alone:
# the messages stay small however large the data are. A node keeps the plan
# of one call only: what an interrupted call left there goes with the next
# plan.
keep_plan <- function(plan) {
  engine_state$kept <- stats::setNames(list(plan), plan$token)
  plan$token
}

forget_kept <- function(token) {
  engine_state$kept[[token]] <- NULL
  token
}

# What travels with each batch is this function, kept short (its body is
# serialized with it), and the batch.
kept_batch <- function(batch, token) run_kept(batch, token)

run_kept <- function(batch, token) {
  plan <- engine_state$kept[[token]]
  if (!is.null(plan)) return(run_batch(batch, plan, collect = FALSE))
  lapply(seq_len(ncol(batch)), function(j) {
    list(token = token, chunk = batch[1L, j],
         error = "the worker does not hold the plan of this call")
  })
}

# Removes the plan of the call from the nodes. After a call that ended
# normally the nodes answer, and the answers are read; after an interrupt
# or an error, a socket cluster whose connections are in step is sent the
# removal without waiting (the answers are read and discarded with the
# results left behind, by the next call's prepare_cluster()), and other
# clusters, which are then refused by the next call, are left alone.
forget_plan <- function(cl, token, done) {
  socket <- is_socket_cluster(cl)
  if (any(vapply(cl, node_marked, logical(1)))) return(invisible())
  if (socket) {
    send <- function() {
      for (i in seq_along(cl)) send_call(cl, i, forget_kept, list(token))
    }
    if (!done) return(invisible(tryCatch(send(), error = function(e) NULL)))
    send()
    for (i in seq_along(cl)) receive_any(cl, i)
  } else if (done) {
    mark_nodes(cl, TRUE)
    allowInterrupts(parallel::clusterCall(cl, forget_kept, token))
    mark_nodes(cl, FALSE)
  }
  invisible()
}

# Clusters whose nodes talk over sockets with parallel's protocol
# (parallel::makeCluster() of type "PSOCK", makeForkCluster()), whose
# messages kovrin sends and reads itself. An interrupt cannot be held off
# while R waits on a socket, so it can cut a message that is being written
# or read, after which every later message on that connection would be read
# out of step: the connection is then marked, and the next call refuses the
# cluster at once. An interrupt that lands while waiting for a worker to
# answer cuts nothing and leaves whole results unread, which the next call
# reads and discards (prepare_cluster()).
is_socket_cluster <- function(cl) {
  all(vapply(cl, function(node) {
    inherits(node, c("SOCKnode", "SOCK0node")) && is.list(node) &&
      inherits(node$con, "sockconn")
  }, logical(1)))
}

# The batches handed out as parallel::clusterApplyLB() does, but two at a
# time: every worker is sent two, and the next whenever it answers, so that
# it has a batch at hand while its last result travels (a message on a
# socket can wait tens of milliseconds for its last packet). A worker
# answers its calls in turn.
socket_apply <- function(cl, jobs, token, depth = 2L) {
  n <- length(jobs)
  out <- vector("list", n)
  pending <- replicate(length(cl), integer(), simplify = FALSE)
  next_job <- 1L
  submit <- function(node) {
    if (next_job > n) return()
    send_call(cl, node, kept_batch, list(jobs[[next_job]], token),
              tag = next_job)
    pending[[node]] <<- c(pending[[node]], next_job)
    next_job <<- next_job + 1L
  }
  for (round in seq_len(depth)) for (node in seq_along(cl)) submit(node)
  for (done in seq_len(n)) {
    msg <- receive_any(cl, which(lengths(pending) > 0L))
    j <- pending[[msg$node]][1L]
    pending[[msg$node]] <- pending[[msg$node]][-1L]
    submit(msg$node)
    # A result that is not this job's is caught by check_chunk().
    out[j] <- list(msg$value)
  }
  out
}

# Sends node `i` of `cl` a call of `fun` on `args` as parallel's workers
# read it.
send_call <- function(cl, i, fun, args, tag = NULL) {
  node <- cl[[i]]
  msg <- list(type = "EXEC",
              data = list(fun = fun, args = args, return = TRUE, tag = tag),
              tag = NULL)
  on_connection(cl, i, serialize(msg, node$con,
                                 xdr = !inherits(node, "SOCK0node")))
  invisible()
}

# Waits until one of the nodes `nodes` of `cl` has sent something, and
# reads that message: list(node, value, tag).
receive_any <- function(cl, nodes) {
  cons <- lapply(cl[nodes], function(node) node$con)
  # An interrupt held off until now takes effect here, where it cuts
  # nothing.
  repeat {
    ready <- allowInterrupts({
      Sys.sleep(0)
      tryCatch(socketSelect(cons), error = function(e) {
        cluster_out_of_step(nodes[1L], conditionMessage(e))
      })
    })
    if (any(ready)) break
  }
  i <- nodes[which.max(ready)]
  msg <- on_connection(cl, i, unserialize(cl[[i]]$con))
  if (!is.list(msg) || !identical(msg$type, "VALUE")) {
    mark_nodes(cl[i], TRUE)
    cluster_out_of_step(i, "it sent something other than a result")
  }
  list(node = i, value = msg$value, tag = msg$tag)
}

# Evaluates `expr`, which writes or reads a message on the connection of
# node `i`, with interrupts held off: an interrupt that came before waits
# for the next wait for a worker. Only one that comes while R itself waits
# inside the writing or reading (for room on the socket or for the rest of
# a message) can cut it; that interrupt, or an error, marks the connection
# out of step (the mark is made as the interrupt is signalled, before
# anything unwinds).
on_connection <- function(cl, i, expr) {
  mark <- function(e) mark_nodes(cl[i], TRUE)
  tryCatch(
    suspendInterrupts(withCallingHandlers(expr, interrupt = mark,
                                          error = mark)),
    error = function(e) cluster_out_of_step(i, conditionMessage(e)))
}

cluster_out_of_step <- function(i, why) {
  stop(sprintf(paste0(
    "worker %d of `cl` cannot be reached or read (%s): its connection is ",
    "closed or out of step; "), i, why), stop_advice(), call. = FALSE)
}

# Every worker must have kovrin, and must have nothing left to say from an
# earlier call: a call that was interrupted while waiting for results leaves
# them unread in the connections, where the next call would read them as
# its own. Each worker answers a marker of this call; whatever arrives
# before the marker is read and discarded. A cluster that an earlier call
# left with part of a message on a connection (socket clusters), or in an
# unknown state (clusters that kovrin does not read message by message), is
# refused at once: what is left there cannot be told apart from what is to
# come.
prepare_cluster <- function(cl, plan, keep = TRUE) {
  token <- plan$token
  if (any(vapply(cl, node_marked, logical(1)))) {
    stop(if (is_socket_cluster(cl)) {
      paste0("an earlier call on `cl` was interrupted while a message was ",
             "passing to or from a worker, and its connections are out of ",
             "step; ")
    } else {
      paste0("an earlier call on `cl` was interrupted or failed, and what ",
             "it left in flight cannot be told from the results of a new ",
             "one; ")
    }, stop_advice(cl), call. = FALSE)
  }
  check_distinct_nodes(cl)
  hello <- worker_hello
  environment(hello) <- globalenv()
  answers <- if (is_socket_cluster(cl)) {
    socket_hello(cl, hello, token)
  } else {
    mark_nodes(cl, TRUE)
    answers <- allowInterrupts(tryCatch(
      parallel::clusterCall(cl, hello, token),
      error = function(e) {
        stop(sprintf("the workers of `cl` cannot be reached (%s); %s",
                     conditionMessage(e), stop_advice(cl)), call. = FALSE)
      }))
    mark_nodes(cl, FALSE)
    answers
  }
  if (!all(vapply(answers, hello_of, logical(1), token))) {
    stop("the workers of `cl` answer out of turn, with results of an ",
         "earlier call; ", stop_advice(cl), call. = FALSE)
  }
  if (any(vapply(answers, function(a) is.null(a$kovrin), logical(1)))) {
    # A function as the argument of clusterCall() sets the paths of the
    # worker; .libPaths itself would set those of a copy of its own
    # environment there, and change nothing.
    stop("the workers of `cl` cannot load kovrin and its dependencies; ",
         "install them where the workers run, ",
         "or give the workers the library paths of this session ",
         "(for example parallel::clusterCall(cl, function(p) .libPaths(p), ",
         ".libPaths())).", call. = FALSE)
  }
  check_same_build(answers, hello(token)$kovrin)
  if (keep) send_plan(cl, plan)
  invisible(cl)
}

# What a worker answers to the marker of a call: the marker, where it runs,
# and the version and build of the kovrin it loads (NULL where it cannot
# load kovrin and dqrng). It is sent without kovrin's namespace, since the
# worker may not have kovrin, or another build of it, and so uses base R
# alone. The build is told by the stamp that installing writes, which
# differs between two installations even of the same sources: the
# replicates of a call are the same wherever its chunks run only if every
# process runs the same code, compiled the same way.
worker_hello <- function(token) {
  ok <- requireNamespace("kovrin", quietly = TRUE) &&
    requireNamespace("dqrng", quietly = TRUE)
  build <- if (ok) {
    path <- getNamespaceInfo(asNamespace("kovrin"), "path")
    desc <- suppressWarnings(utils::packageDescription(
      "kovrin", lib.loc = dirname(path)))
    field <- function(f) {
      v <- if (is.list(desc)) desc[[f]]
      if (is.null(v)) NA_character_ else as.character(v)[1L]
    }
    c(version = field("Version"), built = field("Built"), path = path)
  }
  list(token = token, host = Sys.info()[["nodename"]], pid = Sys.getpid(),
       kovrin = build)
}

hello_of <- function(answer, token) {
  is.list(answer) && identical(answer$token, token)
}

check_same_build <- function(answers, own) {
  same <- function(a) {
    identical(unname(a$kovrin[c("version", "built")]),
              unname(own[c("version", "built")]))
  }
  other <- which(!vapply(answers, same, logical(1)))
  if (!length(other)) return(invisible())
  a <- answers[[other[1L]]]
  build <- function(b) {
    sprintf("kovrin %s (%s, in %s)", b[["version"]],
            if (is.na(b[["built"]])) "not installed" else
              paste("built", b[["built"]]), b[["path"]])
  }
  stop(sprintf(paste0(
    "worker %d of `cl` (process %d on %s) runs %s, and this session %s: ",
    "the replicates of two builds are not to be mixed; make the cluster ",
    "again with workers that load this session's build (install it where ",
    "they run, or give them this session's library paths before they load ",
    "kovrin)."), other[1L], as.integer(a$pid), a$host, build(a$kovrin),
    build(own)), call. = FALSE)
}

# A worker listed twice in `cl` (cl[c(1, 1)]) would take two calls at once
# and its answers be read as those of two workers.
check_distinct_nodes <- function(cl) {
  key <- lapply(cl, function(node) {
    if (is.environment(node)) node else connection_id(node)
  })
  for (i in seq_along(key)[-1L]) {
    if (is.null(key[[i]])) next
    twin <- Position(function(k) identical(k, key[[i]]), key[seq_len(i - 1L)])
    if (!is.na(twin)) {
      stop(sprintf(paste0(
        "nodes %d and %d of `cl` are the same worker, listed twice, whose ",
        "results would be read as those of two; give each worker once ",
        "(leave out node %d)."), twin, i, i), call. = FALSE)
    }
  }
  invisible()
}

# The data and plan of the call, sent to each node once (the batches then
# carry chunk numbers alone); each node answers with the call's token.
send_plan <- function(cl, plan) {
  shipped <- shipped_plan(plan)
  kept <- if (is_socket_cluster(cl)) {
    for (i in seq_along(cl)) send_call(cl, i, keep_plan, list(shipped))
    lapply(seq_along(cl), function(i) receive_any(cl, i)$value)
  } else {
    mark_nodes(cl, TRUE)
    # A failure leaves the cluster marked: what it left in flight is
    # unknown.
    kept <- allowInterrupts(tryCatch(
      parallel::clusterCall(cl, keep_plan, shipped),
      error = function(e) NULL))
    if (!is.null(kept)) mark_nodes(cl, FALSE)
    kept
  }
  if (!is.list(kept) ||
      !all(vapply(kept, identical, logical(1), plan$token))) {
    stop("the workers of `cl` could not take the data of this call; ",
         stop_advice(cl), call. = FALSE)
  }
  invisible()
}

# The marker sent to every socket worker, and each worker's messages read
# until its answer to it: the results that an interrupted call left behind
# (from kovrin, at most two batches and a removal of the plan per worker)
# come first.
socket_hello <- function(cl, hello, token) {
  for (i in seq_along(cl)) send_call(cl, i, hello, list(token))
  answers <- vector("list", length(cl))
  for (i in seq_along(cl)) {
    tries <- 0L
    repeat {
      answer <- receive_any(cl, i)$value
      if (hello_of(answer, token)) break
      tries <- tries + 1L
      if (tries > 1e4L) break
    }
    answers[i] <- list(answer)
  }
  answers
}

stop_advice <- function(cl = NULL) {
  if (inherits(cl, "miraiCluster")) {
    return(paste0("stop it, if it still runs, with mirai::stop_cluster(cl), ",
                  "and make a new one with mirai::make_cluster()."))
  }
  paste0("stop it, if it still runs, with parallel::stopCluster(cl), and ",
         "make a new one with parallel::makeCluster().")
}

# Marks on the nodes of a cluster that a call left unsettled. The mark must
# outlive the call and reach the caller's copy of `cl`, a list: it is kept
# on what the copies share by reference, the external pointer that
# identifies a node's connection (which dies with the connection), or the
# node itself where it is an environment (as a mirai cluster's are), whose
# identity is kept in a list. Nodes with neither are not marked.
engine_state$unsettled <- list()

mark_nodes <- function(nodes, unsettled) {
  suspendInterrupts(for (node in nodes) {
    if (is.environment(node)) {
      known <- Filter(function(k) !identical(k, node), engine_state$unsettled)
      engine_state$unsettled <- if (unsettled) c(known, node) else known
    } else if (!is.null(id <- connection_id(node))) {
      attr(id, "kovrin_unsettled") <- if (unsettled) TRUE
    }
  })
  invisible()
}

node_marked <- function(node) {
  if (is.environment(node)) {
    return(any(vapply(engine_state$unsettled, identical, logical(1), node)))
  }
  id <- connection_id(node)
  !is.null(id) && isTRUE(attr(id, "kovrin_unsettled", exact = TRUE))
}

connection_id <- function(node) {
  con <- if (is.list(node)) node$con
  id <- if (!is.null(con)) attr(con, "conn_id", exact = TRUE)
  if (typeof(id) == "externalptr") id
}
