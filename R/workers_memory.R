# The memory of a bootstrap: whether its replicates and the work beside them
# fit before anything is drawn, and the garbage of its chunks collected as
# it goes (run_chunks()).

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

# Bytes of memory available to a new allocation, free memory and free
# swap as the ps package reads them from the system, or NA where unknown
# (ps not installed, or the system does not say).
available_memory <- function(probe = system_memory) {
  got <- tryCatch(probe(), error = function(e) NULL)
  avail <- got$avail
  swap <- got$swap
  if (!is.numeric(avail) || length(avail) != 1L || !is.finite(avail)) {
    return(NA_real_)
  }
  if (!is.numeric(swap) || length(swap) != 1L || !is.finite(swap)) swap <- 0
  as.numeric(avail + swap)
}

system_memory <- function() {
  if (!requireNamespace("ps", quietly = TRUE)) return(NULL)
  list(avail = ps::ps_system_memory()$avail, swap = ps::ps_system_swap()$free)
}

# Where the memory available is unknown, a large job goes ahead unchecked,
# and its note says so.
memory_note <- function(R, P, parallel = FALSE, avail = available_memory()) {
  if (job_peak(R, P, parallel)$total < 2^28 || !is.na(avail)) return(NULL)
  paste0("Memory not checked before the run: install the ps package to ",
         "have a job that cannot fit refused before anything is drawn")
}
