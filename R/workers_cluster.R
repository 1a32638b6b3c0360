# Clusters given as `cl`, whatever drives them (parallel, mirai): each node
# is checked, sent the plan of the call once and the batches of chunks, and
# a call that an interrupt or an error cut short leaves marks by which the
# next call refuses what cannot be brought back in step. Socket clusters,
# whose messages kovrin handles itself, are in workers_socket.R.

# A cluster that holds the plan of the call (prepare_cluster()): batches of
# chunks handed to whichever worker is free, a few per worker so that a
# slower node takes fewer of them, and the plan removed from the nodes at
# the end of the call (and a temporary cluster stopped). `live` keeps
# which nodes are still there, and where each runs (`who`, from
# prepare_cluster()), for the warning about a lost one. A socket cluster
# and a mirai cluster are backends of their own classes.
cluster_backend <- function(cl, plan, who = NULL) {
  live <- new.env(parent = emptyenv())
  live$nodes <- rep(TRUE, length(cl))
  live$who <- who
  live$cl <- cl
  kind <- if (is_socket_cluster(cl)) "kovrin_socket" else
    if (inherits(cl, "miraiCluster")) "kovrin_mirai"
  new_backend(c(kind, "kovrin_cluster"), length(cl), batches_per_node,
              cl = cl, token = plan$token, live = live, temporary = FALSE)
}

#' @exportS3Method
stop_backend.kovrin_cluster <- function(backend, done) {
  cl <- backend$cl
  if (backend$temporary) on.exit(parallel::stopCluster(cl))
  live <- backend$live$nodes
  # (A mirai cluster loses no node of its own: its daemons are counted by
  # mirai.)
  if (all(live)) forget_plan(cl, backend$token, done) else
    if (any(live)) forget_plan(cl[live], backend$token, done)
  invisible()
}

#' @exportS3Method
run_wave.kovrin_socket <- function(backend, batches) {
  socket_apply(backend$cl, batches, backend$token, backend$live)
}

#' @exportS3Method
run_wave.kovrin_mirai <- function(backend, batches) {
  mirai_apply(backend$cl, batches, backend$token, backend$live)
}

lost_node <- function(live, node) {
  at <- if (length(live$who) >= node) sprintf(" (%s)", live$who[node]) else ""
  sprintf("worker %d of `cl`%s", node, at)
}

no_worker_left <- function(live) {
  stop("every worker of `cl` was lost during the call (killed, perhaps for ",
       "lack of memory, or its connection closed), and no result is ",
       "returned; ", stop_advice(live$cl), call. = FALSE)
}

# Batches per node and wave: each costs a message; four let a fast node
# take over part of a slow one's work, with two of them in flight to each
# node of a socket cluster (socket_apply()).
batches_per_node <- 4L

# Any other cluster that parallel drives. The function sent is the
# package's own, so that what travels is the batch and the call's token and
# not the environment of this call; a worker's error comes back as its
# result.
#' @exportS3Method
run_wave.kovrin_cluster <- function(backend, batches) {
  cl <- backend$cl
  token <- backend$token
  # A chunk's own error is its result, so that parallel's error is a
  # worker's failure outside the chunks (mirai reports a daemon that ended
  # by a number alone); the cluster stays marked.
  driven_call(cl, function() {
    parallel::clusterApplyLB(cl, batches, kept_batch, token = token)
  }, failed = function(e) {
    stop(sprintf(paste0(
      "a worker of `cl` failed outside the chunks' code during the call ",
      "(\"%s\"): it was ended (killed, perhaps for lack of memory) or ",
      "lost its connection; no result is returned; "),
      conditionMessage(e)), stop_advice(cl), call. = FALSE)
  })
}

# The batches as mirai's own tasks on the daemons of a mirai cluster,
# whichever is free: a daemon that ends (killed, or its host gone) gives
# its tasks mirai's "connection reset", and they run again here; an error
# outside the chunks' code is the call's. With no daemon left, the call
# ends rather than wait for one.
mirai_apply <- function(cl, batches, token, live) {
  id <- attr(cl, "id")
  out <- driven_call(cl, function() {
    # (The task as a call object, which mirai takes as it is.)
    task <- quote(run(batch, token))
    tasks <- lapply(batches, function(batch) {
      mirai::mirai(task, run = kept_batch, batch = batch, token = token,
                   .compute = id)
    })
    lapply(tasks, function(task) mirai::call_mirai(task)$data)
  })
  failed <- vapply(out, mirai::is_mirai_error, logical(1))
  if (any(failed)) {
    mark_nodes(cl, TRUE)
    stop(sprintf(paste0(
      "a worker of `cl` failed outside the chunks' code during the call ",
      "(\"%s\"): it was ended (killed, perhaps for lack of memory) or ",
      "lost its connection; no result is returned; "),
      trimws(as.character(out[[which(failed)[1L]]]))),
      stop_advice(cl), call. = FALSE)
  }
  gone <- vapply(out, inherits, logical(1), "errorValue")
  if (any(gone)) {
    left <- mirai::status(.compute = id)$connections
    if (!isTRUE(left > 0L)) no_worker_left(live)
    out[gone] <- list(lost_chunk(sprintf(
      "a daemon of `cl` (its connection reset, error %d; %d left)",
      as.integer(out[[which(gone)[1L]]]), as.integer(left))))
  }
  out
}

# Runs `run()`, a call that parallel drives on the nodes of `cl` (a cluster
# other than a socket one), with interrupts allowed. parallel's messages can
# be cut anywhere by an interrupt, so the cluster is marked unsettled until
# the call returns, and a cluster left unsettled is refused by the next
# call (refuse_unsettled()). An error is handed to `failed`, if given, and
# leaves the mark too: what the call left in flight is unknown.
driven_call <- function(cl, run, failed = NULL) {
  mark_nodes(cl, TRUE)
  settled <- TRUE
  caught <- function(e) {
    settled <<- FALSE
    failed(e)
  }
  res <- allowInterrupts(if (is.null(failed)) run() else
    tryCatch(run(), error = caught))
  if (settled) mark_nodes(cl, FALSE)
  res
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
  refuse_unsettled(cl)
  check_distinct_nodes(cl)
  check_daemons_connected(cl)
  hello <- worker_hello
  environment(hello) <- globalenv()
  answers <- if (is_socket_cluster(cl)) {
    socket_hello(cl, hello, token)
  } else {
    driven_call(cl, function() parallel::clusterCall(cl, hello, token),
                failed = function(e) {
      stop(sprintf("the workers of `cl` cannot be reached (%s); %s",
                   conditionMessage(e), stop_advice(cl)), call. = FALSE)
    })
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
  invisible(vapply(answers, function(a) {
    sprintf("process %d on %s", as.integer(a$pid), a$host)
  }, ""))
}

# A mirai cluster whose daemons have all ended (killed, or their host gone)
# would hold every call that is sent to it until a daemon connects again,
# which may be never. Daemons that are still starting connect within
# moments, so the count is read for a few seconds before the cluster is
# refused.
check_daemons_connected <- function(cl, wait = 10) {
  if (!inherits(cl, "miraiCluster") ||
      !requireNamespace("mirai", quietly = TRUE)) {
    return(invisible())
  }
  connected <- function() {
    st <- tryCatch(mirai::status(.compute = attr(cl, "id")),
                   error = function(e) NULL)
    # Where mirai cannot say, or the cluster was stopped (its daemons are
    # then no longer an address), the call goes ahead as it would have and
    # fails with what parallel reports.
    n <- st$connections
    !is.character(st$daemons) || length(n) != 1L || is.na(n) || n > 0L
  }
  deadline <- Sys.time() + wait
  while (!connected()) {
    if (Sys.time() > deadline) {
      stop(paste0("no daemon of `cl` is connected (mirai::status() counts ",
                  "none): its daemons have ended, and a call sent to it ",
                  "would wait for ever; "), stop_advice(cl), call. = FALSE)
    }
    Sys.sleep(0.1)
  }
  invisible()
}

# A cluster that an earlier call left unsettled (mark_nodes()) is refused.
refuse_unsettled <- function(cl) {
  lost <- which(vapply(cl, node_lost, logical(1)))
  if (length(lost)) {
    stop(sprintf("worker%s %s of `cl` %s lost during an earlier call; ",
                 if (length(lost) > 1L) "s" else "",
                 paste(lost, collapse = ", "),
                 if (length(lost) > 1L) "were" else "was"),
         lost_advice(lost), call. = FALSE)
  }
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
  invisible()
}

# What a worker answers to the marker of a call: the marker, where it runs,
# and the version and build of the kovrin it loads (NULL where it cannot
# load kovrin and dqrng). It is sent without kovrin's namespace, since the
# worker may not have kovrin, or another build of it, and so uses base R
# alone. The build is told by the stamp of the source tarball it was
# installed from (`R CMD build` writes it), so that hosts that each
# installed the same tarball agree; an installation from a source folder
# has no such stamp and is told by the stamp that installing writes, which
# differs between two installations even of the same sources. The
# replicates of a call are the same wherever its chunks run only if every
# process runs the same code.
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
    packaged <- field("Packaged")
    c(version = field("Version"),
      build = if (is.na(packaged)) field("Built") else packaged,
      stamp = if (is.na(packaged)) "built" else "packaged", path = path)
  }
  list(token = token, host = Sys.info()[["nodename"]], pid = Sys.getpid(),
       kovrin = build)
}

hello_of <- function(answer, token) {
  is.list(answer) && identical(answer$token, token)
}

check_same_build <- function(answers, own, who = "worker %d of `cl`") {
  same <- function(a) {
    identical(unname(a$kovrin[c("version", "stamp", "build")]),
              unname(own[c("version", "stamp", "build")]))
  }
  other <- which(!vapply(answers, same, logical(1)))
  if (!length(other)) return(invisible())
  a <- answers[[other[1L]]]
  build <- function(b) {
    sprintf("kovrin %s (%s, in %s)", b[["version"]],
            if (is.na(b[["build"]])) "not installed" else
              paste(b[["stamp"]], b[["build"]]), b[["path"]])
  }
  stop(sprintf(paste0(
    "%s (process %d on %s) runs %s, and this session %s: ",
    "the replicates of two builds are not to be mixed; make the cluster ",
    "again with workers that load this session's build (install it where ",
    "they run, or give them this session's library paths before they load ",
    "kovrin)."), sub("%d", other[1L], who, fixed = TRUE), as.integer(a$pid), a$host,
    build(a$kovrin), build(own)), call. = FALSE)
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
    # A failure leaves the cluster marked, and is refused below.
    driven_call(cl, function() parallel::clusterCall(cl, keep_plan, shipped),
                failed = function(e) NULL)
  }
  if (!is.list(kept) ||
      !all(vapply(kept, identical, logical(1), plan$token))) {
    stop("the workers of `cl` could not take the data of this call; ",
         stop_advice(cl), call. = FALSE)
  }
  invisible()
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
    driven_call(cl, function() parallel::clusterCall(cl, forget_kept, token))
  }
  invisible()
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

# A node of a socket cluster lost during a call, which parallel can no
# longer stop, is marked as such on its connection.
mark_lost <- function(node) {
  id <- connection_id(node)
  if (!is.null(id)) attr(id, "kovrin_lost") <- TRUE
  invisible()
}

node_lost <- function(node) {
  id <- connection_id(node)
  !is.null(id) && isTRUE(attr(id, "kovrin_lost", exact = TRUE))
}

lost_advice <- function(lost) {
  which <- if (length(lost) == 1L) lost else
    sprintf("c(%s)", paste(lost, collapse = ", "))
  sprintf(paste0("stop its other workers with parallel::stopCluster(",
                 "cl[-%s]) and make a new one with parallel::makeCluster()."),
          which)
}

connection_id <- function(node) {
  con <- if (is.list(node)) node$con
  id <- if (!is.null(con)) attr(con, "conn_id", exact = TRUE)
  if (typeof(id) == "externalptr") id
}
