# Forked workers (start_backend() where forking works): one process per
# batch, chunks claimed by whichever process comes first, and no worker left
# behind by an interrupt.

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
  # (This process leaves the chunks of a test's kill_hook() to the worker
  # whose batch holds them, so that the worker dies at them.)
  claim_for <- function(b) {
    if (is.null(claims)) return(NULL)
    own <- batches[[b]][1L, ]
    spare <- if (b == last) plan$kill$chunks
    function(i) {
      if (i %in% spare && !(i %in% own)) return(FALSE)
      claims$claim(i, own = i %in% own)
    }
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
  # A worker that sent nothing was killed (by the system, for lack of
  # memory, or by a user): the chunks it had claimed run again.
  pids <- vapply(jobs, function(job) as.integer(job$pid), integer(1))
  for (k in seq_along(jobs)) {
    if (is.null(res[[k]])) {
      res[k] <- list(lost_chunk(sprintf("forked worker %d (process %d)",
                                        k, pids[k])))
    }
  }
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
