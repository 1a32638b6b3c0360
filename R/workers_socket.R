# Socket clusters (parallel's "PSOCK" and fork clusters, and the temporary
# cluster where forking is not possible), whose messages kovrin writes and
# reads itself in parallel's format: two batches are kept in flight to each
# node, a message that an interrupt cuts marks its connection, and results
# that an interrupted call left unread are read and discarded by the next.
# What every given cluster needs besides is in workers_cluster.R.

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

# A socket cluster for one call, where forking is not possible. parallel
# takes its port from the random generator and the clock, so two sessions
# that set the same seed at the same moment ask for the same port and the
# second fails; a port free now is taken instead, from parallelly where it
# is installed, else searched from the process id, unless R_PARALLEL_PORT
# names one.
temporary_cluster <- function(ncpus) {
  if (nzchar(Sys.getenv("R_PARALLEL_PORT"))) {
    return(parallel::makeCluster(ncpus))
  }
  port <- open_port()
  if (!is.na(port)) return(parallel::makeCluster(ncpus, port = port))
  for (port in 11000L + (Sys.getpid() + 0:999) %% 1000L) {
    probe <- tryCatch(serverSocket(port), error = function(e) NULL)
    if (!is.null(probe)) {
      close(probe)
      return(parallel::makeCluster(ncpus, port = port))
    }
  }
  parallel::makeCluster(ncpus)
}

open_port <- function() {
  if (!requireNamespace("parallelly", quietly = TRUE)) return(NA_integer_)
  port <- tryCatch(parallelly::freePort(default = NA_integer_),
                   error = function(e) NA_integer_)
  if (length(port) == 1L && !is.na(port)) as.integer(port) else NA_integer_
}

# The batches handed out as parallel::clusterApplyLB() does, but two at a
# time: every worker is sent two, and the next whenever it answers, so that
# it has a batch at hand while its last result travels (a message on a
# socket can wait tens of milliseconds for its last packet). A worker
# answers its calls in turn. A worker that cannot be written to or read
# from is lost: `live` (an environment, see cluster_backend()) forgets it,
# its batches in flight come back as lost_chunk()s and the rest go to the
# others; with none left, the call ends.
socket_apply <- function(cl, jobs, token, live, depth = 2L) {
  n <- length(jobs)
  out <- vector("list", n)
  pending <- replicate(length(cl), integer(), simplify = FALSE)
  next_job <- 1L
  drop <- function(node) {
    live$nodes[node] <- FALSE
    mark_lost(cl[[node]])
    who <- lost_node(live, node)
    advice <- lost_advice(which(!live$nodes))
    for (j in pending[[node]]) out[j] <<- list(lost_chunk(who, advice))
    pending[node] <<- list(integer())
  }
  submit <- function(node) {
    if (next_job > n || !live$nodes[node]) return()
    j <- next_job
    next_job <<- next_job + 1L
    pending[[node]] <<- c(pending[[node]], j)
    sent <- tryCatch({
      send_call(cl, node, kept_batch, list(jobs[[j]], token), tag = j)
      TRUE
    }, error = function(e) FALSE)
    if (!sent) drop(node)
  }
  for (round in seq_len(depth)) for (node in seq_along(cl)) submit(node)
  repeat {
    busy <- which(lengths(pending) > 0L)
    if (!length(busy)) {
      if (next_job > n) break
      if (!any(live$nodes)) no_worker_left(live)
      for (node in which(live$nodes)) submit(node)
      next
    }
    node <- wait_any(cl, busy)
    msg <- tryCatch(read_result(cl, node), error = function(e) NULL)
    if (is.null(msg)) {
      drop(node)
      next
    }
    j <- pending[[node]][1L]
    pending[[node]] <- pending[[node]][-1L]
    submit(node)
    # A result that is not this job's is caught by check_chunk().
    out[j] <- list(msg$value)
  }
  if (!any(live$nodes)) no_worker_left(live)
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
receive_any <- function(cl, nodes) read_result(cl, wait_any(cl, nodes))

# Which of the nodes `nodes` of `cl` has sent something first.
wait_any <- function(cl, nodes) {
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
  nodes[which.max(ready)]
}

# Reads the next message of node `i` of `cl`, which must be the answer to a
# call as parallel's workers write it: list(node, value, tag).
read_result <- function(cl, i) {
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
