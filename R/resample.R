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
# what the statistics are computed with (stats_spec()), and `strata`, NULL or
# a list of the row numbers of each stratum.
new_boot_plan <- function(input, spec, R, seed, strata = NULL) {
  n <- input$n
  size <- chunk_size(n)
  n_chunks <- as.integer(ceiling(R / size))
  sizes <- rep(size, n_chunks)
  sizes[n_chunks] <- as.integer(R - size * (n_chunks - 1L))
  # Counting distinct rows costs a pass over the indices; it is skipped when
  # no resample can plausibly have too few of them.
  count_distinct <- !is.null(strata) || few_distinct_possible(n, n, spec$k + 1L)
  list(token = call_token(), seed = seed, sizes = sizes, X = input$X,
       spec = spec, strata = strata, count_distinct = count_distinct)
}

# The row numbers of a chunk's resamples, one column per resample: each
# stratum resampled within itself, the strata in turn.
draw_indices <- function(plan, chunk, size) {
  n <- nrow(plan$X)
  dqrng::dqRNGkind("Xoshiro256++")
  dqrng::dqset.seed(c(plan$seed, chunk))
  if (is.null(plan$strata)) {
    idx <- dqrng::dqsample.int(n, n * size, replace = TRUE)
    dim(idx) <- c(n, size)
    return(idx)
  }
  idx <- matrix(0L, n, size)
  at <- 0L
  for (rows in plan$strata) {
    nh <- length(rows)
    draw <- dqrng::dqsample.int(nh, nh * size, replace = TRUE)
    idx[at + seq_len(nh), ] <- rows[draw]
    at <- at + nh
  }
  idx
}

# The statistics of the `size` resamples of chunk `chunk`, with what
# identifies them. Runs wherever the chunk is sent; the random state of R and
# of dqrng is left as it was found. `job` is c(chunk, size), so that what is
# sent with a chunk does not grow with the number of chunks.
boot_chunk <- function(job, plan, capture = TRUE) {
  chunk <- job[[1L]]
  size <- job[[2L]]
  dq <- new.env(parent = emptyenv())
  on.exit(suspendInterrupts(
    if (!is.null(dq$state)) dqrng::dqrng_set_state(dq$state)))
  # A chunk is short; it runs with interrupts held off, so that the random
  # states and the console are never caught half changed.
  stats <- keeping_random_state({
    dq$state <- dqrng::dqrng_get_state()
    idx <- draw_indices(plan, chunk, size)
    distinct <- if (plan$count_distinct) distinct_rows(idx, nrow(plan$X))
    V <- NBVechCov(plan$X, idx)
    profile <- sample_profiles(plan$X, idx)
    run <- function() {
      checked_stats(V, plan$spec, nrow(plan$X), distinct, profile)
    }
    if (capture) native_quietly(run()) else run()
  })
  list(token = plan$token, chunk = chunk, stats = stats,
       solver_warnings = attr(stats, "solver_warnings") %||% 0L)
}

# Runs the chunks of a plan and returns the R x P replicate matrix `t`,
# filled chunk by chunk into one matrix allocated up front, and the count of
# `solver_warnings`. Parallelism changes where a chunk runs, never what it
# draws.
run_chunks <- function(plan, ncpus, cl, progress) {
  R <- sum(plan$sizes)
  P <- length(plan$spec$names)
  check_replicates_fit(R, P, parallel = ncpus > 1L || !is.null(cl))
  # Made here, outside any handler, so that nothing else holds a reference
  # to it and every chunk is written into it in place.
  t <- matrix(NA_real_, R, P, dimnames = list(NULL, plan$spec$names))
  collect <- garbage_meter(plan)
  n_chunks <- length(plan$sizes)
  first <- cumsum(c(1L, plan$sizes))[seq_len(n_chunks)]
  jobs <- lapply(seq_len(n_chunks), function(i) c(i, plan$sizes[i]))
  map <- chunk_mapper(ncpus, cl, shipped_plan(plan))
  # In this process the console is captured once for the whole call; the
  # handler that ends the capture is in place before it starts.
  console <- new.env(parent = emptyenv())
  on.exit({
    stop_capture(console)
    map$close()
  })
  if (map$workers == 0L) start_capture(console)
  wave <- wave_size(map$workers, plan$sizes, P, progress)
  waves <- split(seq_len(n_chunks), ceiling(seq_len(n_chunks) / wave))
  bar <- if (progress) utils::txtProgressBar(min = 0, max = n_chunks, style = 3)
  solver <- 0L
  for (w in waves) {
    res <- map$apply(jobs[w])
    for (j in seq_along(w)) {
      chunk <- check_chunk(res[[j]], w[j], plan$sizes[w[j]], plan)
      res[j] <- list(NULL)
      t[first[w[j]] + seq_len(plan$sizes[w[j]]) - 1L, ] <- chunk$stats
      solver <- solver + as.integer(chunk$solver_warnings)
    }
    collect(plan$sizes[w])
    if (progress) utils::setTxtProgressBar(bar, max(w))
  }
  if (progress) close(bar)
  list(t = t, solver_warnings = solver + stop_capture(console))
}

# Chunks per wave of run_chunks(). In this process the waves only pace the
# bar. Forked workers are forked anew for every wave and start cold, paying
# a page fault for each page they first write, so their waves are as large
# as keeps the results in flight within 256 MB; with the bar, about ten
# waves, so that it moves (at least eight chunks per worker, as many as keep
# every worker busy).
wave_size <- function(workers, sizes, P, progress) {
  n <- length(sizes)
  if (workers == 0L) return(8L)
  most <- max(workers, floor(2^28 / (8 * max(sizes) * P)))
  if (progress) most <- min(most, max(workers * 8L, ceiling(n / 10)))
  as.integer(max(1L, min(n, most)))
}

# What travels with every chunk: the plan without the sizes of all chunks,
# which would grow with R.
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
    stop(sprintf("a worker failed on chunk %d: %s", chunk,
                 conditionMessage(attr(res, "condition"))), call. = FALSE)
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

# How chunks are handed out: the cluster if one is given, forked workers
# where forking works, a temporary socket cluster otherwise, or this process
# (workers = 0).
chunk_mapper <- function(ncpus, cl, plan) {
  nothing <- function() invisible(NULL)
  if (!is.null(cl)) {
    prepare_cluster(cl, plan$token)
    return(list(workers = length(cl), close = nothing, apply = function(i) {
      cluster_apply(cl, i, plan)
    }))
  }
  if (ncpus <= 1L) {
    return(list(workers = 0L, close = nothing, apply = function(i) {
      lapply(i, boot_chunk, plan = plan, capture = FALSE)
    }))
  }
  if (.Platform$OS.type != "windows") {
    return(list(workers = ncpus, close = nothing, apply = function(i) {
      suppressWarnings(parallel::mclapply(
        i, boot_chunk, plan = plan, mc.cores = ncpus, mc.set.seed = FALSE,
        mc.preschedule = TRUE))
    }))
  }
  tmp <- parallel::makeCluster(ncpus)
  prepare_cluster(tmp, plan$token)
  list(workers = ncpus, close = function() parallel::stopCluster(tmp),
       apply = function(i) cluster_apply(tmp, i, plan))
}

# One chunk per job, handed to whichever worker is free. The function sent
# is the package's own, so that what travels is the chunk's plan and not the
# environment of this call; a worker's error comes back as its result.
cluster_apply <- function(cl, jobs, plan) {
  parallel::clusterApplyLB(cl, jobs, cluster_chunk, plan = plan)
}

cluster_chunk <- function(job, plan) {
  tryCatch(boot_chunk(job, plan), error = function(e) {
    list(token = plan$token, chunk = job[[1L]], error = conditionMessage(e))
  })
}

# Every worker must have kovrin, and must have nothing left to say from an
# earlier call: a call that was interrupted leaves its results unread in the
# connections, where the next call would read them as its own. Each worker
# answers a marker of this call; whatever arrives before the marker is read
# and discarded.
prepare_cluster <- function(cl, token) {
  # The marker is answered by a function that does not need kovrin to be
  # read on the worker.
  hello <- function(token) {
    ok <- requireNamespace("kovrin", quietly = TRUE) &&
      requireNamespace("dqrng", quietly = TRUE)
    if (ok) token else "no kovrin"
  }
  environment(hello) <- globalenv()
  answers <- parallel::clusterCall(cl, hello, token)
  for (i in seq_along(cl)) {
    answer <- answers[[i]]
    tries <- 0L
    while (!identical(answer, token) && !identical(answer, "no kovrin")) {
      answer <- read_stale(cl[[i]])
      tries <- tries + 1L
      if (tries > 1e4L) break
    }
    if (identical(answer, "no kovrin")) {
      stop("the workers of `cl` cannot load kovrin and its dependencies; ",
           "install them where the workers run, ",
           "or give the workers the library paths of this session ",
           "(for example parallel::clusterCall(cl, .libPaths, .libPaths())).",
           call. = FALSE)
    }
    if (!identical(answer, token)) {
      stop("a worker of `cl` keeps sending results of an earlier call; ",
           "restart the cluster.", call. = FALSE)
    }
  }
  invisible(cl)
}

# The next value a worker sends, read from its connection; socket workers
# send each result as one serialized list whose `value` is the result.
read_stale <- function(node) {
  con <- node$con
  if (is.null(con)) {
    stop("`cl` returned results of an earlier, interrupted call and its ",
         "connections cannot be read to discard them; restart the cluster.",
         call. = FALSE)
  }
  msg <- unserialize(con)
  if (is.list(msg)) msg$value else msg
}

# Means and standard deviations of the columns of a replicate matrix over
# the rows `keep`, without a copy of the kept rows: the deviations are summed
# over blocks of rows.
replicate_moments <- function(t, keep) {
  kept <- sum(keep)
  mean <- ss <- numeric(ncol(t))
  blocks <- row_blocks(t)
  for (pass in 1:2) {
    for (rows in blocks) {
      rows <- rows[keep[rows]]
      if (!length(rows)) next
      tb <- t[rows, , drop = FALSE]
      if (pass == 1L) {
        mean <- mean + colSums(tb)
      } else {
        ss <- ss + colSums((tb - rep(mean, each = length(rows)))^2)
      }
      rm(tb)
      collect_if_large(t)
    }
    if (pass == 1L) mean <- mean / kept
  }
  sd <- if (kept > 1L) sqrt(ss / (kept - 1L)) else rep(NA_real_, ncol(t))
  list(mean = stats::setNames(mean, colnames(t)),
       sd = stats::setNames(sd, colnames(t)), kept = kept)
}
