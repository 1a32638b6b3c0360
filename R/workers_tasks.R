# Whole tasks of R code on the workers, for the work that is not chunks of
# resamples: the analyses of whole imputations, and the imputations of
# bootstrap then impute. A task seeds whatever generator it draws from
# itself, so the results are the same wherever a task runs.

# fun(task, ...) for every task, in order: here (`ncpus` 1 and no `cl`), on
# the nodes of `cl`, in `ncpus` forks, or where forking is not possible on
# a socket cluster made for the call. The caller's random state is set
# aside. A task that fails comes back as whatever its worker sent (a
# "try-error", or NULL when the worker was killed), for the caller to
# report; `what` names the work in the error of a node that fails outside
# it.
tasks_on_workers <- function(tasks, fun, ..., ncpus = 1L, cl = NULL, what,
                             fork = .Platform$OS.type != "windows") {
  if (is.null(cl) && ncpus > 1L && !fork) {
    cl <- temporary_cluster(ncpus)
    on.exit(parallel::stopCluster(cl))
  }
  keeping_random_state({
    if (!is.null(cl)) {
      tasks_on_cluster(cl, tasks, worker_task, fun, ..., what = what)
    } else if (ncpus > 1L) {
      tasks_on_forks(tasks, fun, ..., ncpus = ncpus)
    } else {
      allowInterrupts(lapply(tasks, fun, ...))
    }
  })
}

# Tasks in `ncpus` forks, each of which takes every ncpus-th task. The
# tasks of a fork that sent nothing (killed, perhaps for lack of memory)
# run again here, with the results they would have had there, and the call
# warns once. The option kovrin.test_kill_task makes the fork that starts
# one of the tasks it names kill itself there (see kill_hook()).
tasks_on_forks <- function(tasks, fun, ..., ncpus) {
  kill <- kill_hook(getOption("kovrin.test_kill_task"))
  res <- allowInterrupts(suppressWarnings(parallel::mclapply(
    seq_along(tasks), function(i) {
      engine_state$on_worker <- TRUE
      killed_here(kill, i)
      fun(tasks[[i]], ...)
    }, mc.cores = ncpus, mc.set.seed = FALSE, mc.silent = TRUE)))
  lost <- which(vapply(res, is.null, logical(1)))
  if (length(lost)) {
    res[lost] <- allowInterrupts(lapply(tasks[lost], fun, ...))
    warning(sprintf(paste0(
      "a forked worker was lost during the call (killed, perhaps for lack ",
      "of memory); its %d task%s ran again in this process, with the ",
      "results they would have had there."), length(lost),
      if (length(lost) == 1L) "" else "s"), call. = FALSE)
  }
  res
}

# A worker runs the bootstraps of its tasks by itself, never on the
# caller's future plan, whose workers it may share.
worker_task <- function(task, .task_fun, ...) {
  engine_state$on_worker <- TRUE
  .task_fun(task, ...)
}

# The tasks handed to the nodes of a cluster, whichever is free, once the
# nodes are checked as for the chunks of a call: kovrin loads there, in this
# session's build, and nothing of an earlier call is left in flight.
tasks_on_cluster <- function(cl, tasks, fun, ..., what) {
  prepare_cluster(cl, list(token = call_token()), keep = FALSE)
  driven_call(cl, function() {
    parallel::clusterApplyLB(cl, tasks, fun, ...)
  }, failed = function(e) {
    stop(sprintf(paste0(
      "a worker of `cl` failed outside %s (\"%s\"): it was ended (killed, ",
      "perhaps for lack of memory) or lost its connection; no result is ",
      "returned; "), what, conditionMessage(e)),
      stop_advice(cl), call. = FALSE)
  })
}
