# Parallel runs of stdreg_boot(): what workers, clusters and short jobs cost,
# and the targets each run is held to:
#
# * n = 1e4, 16 predictors, R = 1e4: ncpus = 4, a socket cluster of 4 made
#   beforehand and mirai::make_cluster(4) each at least 3 x faster than one
#   core (elapsed), with the replicates of one core;
# * a short job (n = 500, 6 predictors, R = 2000) with ncpus = 4 at most
#   1.25 x the time of one core;
# * bytes sent to one node of a socket cluster in a call at n = 1e5 at most
#   1.1 x the serialized data and plan plus 1 KB per chunk;
# * on two cores (taskset -c 0,1), ncpus = 2 at least 1.7 x faster than one
#   core on the first job;
# * a future multisession plan of 4, after its workers have started, at
#   least 2.5 x faster than one core on the first job; and the time of a
#   call whose forked worker is killed at its first chunk, reported.
#
#   Rscript bench/scale.R [--quick]
#
# Times are elapsed seconds, medians over runs that alternate the settings,
# after a warm-up call of each. The two-core figure comes from a child
# process pinned with taskset, where it exists. Targets that are missed are
# reported, not failed; the exit status is 1 when replicates differ.

args <- commandArgs(trailingOnly = TRUE)
two_core_child <- "--two-cores" %in% args
unknown <- setdiff(args, c("--quick", "--two-cores"))
if (length(unknown)) {
  stop("unknown argument(s): ", paste(unknown, collapse = " "),
       "; the only option is --quick.", call. = FALSE)
}
quick <- "--quick" %in% args
runs <- if (quick) 3L else 5L
suppressPackageStartupMessages(library(kovrin))

make_data <- function(n, p, seed = 1L) {
  set.seed(seed)
  X <- matrix(stats::rnorm(n * p), n, p)
  y <- drop(X %*% rep(0.3, p)) + stats::rnorm(n)
  d <- data.frame(y, X)
  names(d) <- c("y", paste0("x", seq_len(p)))
  d
}

# Elapsed medians of calls that alternate; `calls` is a named list of
# functions returning a stdreg_boot result. Returns the medians and the
# last result of each.
time_settings <- function(calls, runs) {
  for (f in calls) f()
  el <- matrix(NA_real_, runs, length(calls),
               dimnames = list(NULL, names(calls)))
  last <- list()
  for (r in seq_len(runs)) {
    for (nm in names(calls)) {
      el[r, nm] <- system.time(last[[nm]] <- calls[[nm]]())[["elapsed"]]
    }
  }
  list(median = apply(el, 2, stats::median), last = last)
}

targets <- list()
add_target <- function(what, value, limit, sense) {
  met <- if (is.na(value)) NA else if (sense == "at least") value >= limit else
    value <= limit
  cat(sprintf("  target: %s %s %.2f: %.2f, %s\n", what, sense, limit, value,
              if (is.na(met)) "not measured" else if (met) "met" else "MISSED"))
  targets[[length(targets) + 1L]] <<- data.frame(
    target = what, limit = sprintf("%s %.2f", sense, limit),
    value = round(value, 3),
    status = if (is.na(met)) "not measured" else if (met) "met" else "MISSED")
}
differ <- 0L

first_job <- function() make_data(1e4, 16)
boot_of <- function(d, R, ...) {
  function() stdreg_boot(d, R = R, seed = 1L, progress = FALSE, ...)
}

if (two_core_child) {
  d <- first_job()
  tm <- time_settings(list(serial = boot_of(d, 1e4),
                           ncpus2 = boot_of(d, 1e4, ncpus = 2L)), runs)
  # Where two workers repay, the serial fallback switched off.
  old <- options(kovrin.serial_below = 0)
  for (R in c(2000L, 6000L, 20000L)) {
    ds <- make_data(500, 6)
    t2 <- time_settings(list(serial = boot_of(ds, R),
                             ncpus2 = boot_of(ds, R, ncpus = 2L)), 3L)$median
    cat(sprintf(paste0("two-core crossover, n = 500, 6 predictors, R = %d: ",
                       "serial %.3f s, ncpus = 2 %.3f s\n"),
                R, t2[["serial"]], t2[["ncpus2"]]))
  }
  options(old)
  cat(sprintf("two-cores %.6f %.6f %d\n", tm$median[["serial"]],
              tm$median[["ncpus2"]],
              identical(tm$last$serial$t, tm$last$ncpus2$t)))
  quit(status = 0)
}

cat(sprintf("Parallel runs, %d cores here (median elapsed of %d runs)\n\n",
            parallel::detectCores(), runs))

# The first job: every kind of worker.
d <- first_job()
psock <- parallel::makePSOCKcluster(4)
calls <- list(serial = boot_of(d, 1e4), ncpus4 = boot_of(d, 1e4, ncpus = 4L),
              psock4 = boot_of(d, 1e4, cl = psock))
has_mirai <- requireNamespace("mirai", quietly = TRUE)
if (has_mirai) {
  mcl <- mirai::make_cluster(4)
  calls$mirai4 <- boot_of(d, 1e4, cl = mcl)
}
tm <- time_settings(calls, runs)
cat(sprintf("n = 1e4, 16 predictors, R = 1e4: %s\n",
            paste(sprintf("%s %.3f s", names(tm$median), tm$median),
                  collapse = ", ")))
for (nm in setdiff(names(calls), "serial")) {
  same <- identical(tm$last[[nm]]$t, tm$last$serial$t)
  if (!same) differ <- differ + 1L
  add_target(sprintf("%s over serial, first job (identical: %s)", nm, same),
             tm$median[["serial"]] / tm$median[[nm]], 3, "at least")
}

# Why socket clusters keep kovrin's own transport: the same socket cluster
# driven through parallel's exported API alone (clusterCall() and
# clusterApplyLB(), the path of other clusters), which waits for each
# result before it sends the node its next batch.
ns <- asNamespace("kovrin")
socket_test <- get("is_socket_cluster", ns)
exported_only <- function() {
  unlockBinding("is_socket_cluster", ns)
  assign("is_socket_cluster", function(cl) FALSE, ns)
  on.exit({
    assign("is_socket_cluster", socket_test, ns)
    lockBinding("is_socket_cluster", ns)
  })
  boot_of(d, 1e4, cl = psock)()
}
lb <- time_settings(list(lb4 = exported_only), runs)
cat(sprintf(paste0("socket cluster of 4 through clusterApplyLB: %.3f s, ",
                   "%.2f x serial, against %.2f x with kovrin's transport\n"),
            lb$median[["lb4"]], tm$median[["serial"]] / lb$median[["lb4"]],
            tm$median[["serial"]] / tm$median[["psock4"]]))

# A future plan of 4 multisession workers, timed once its workers have
# started (the warm-up call of time_settings()), against the serial median
# above; and what a worker lost mid-call costs: ncpus = 4 with the worker
# that starts chunk 1 killing itself (its chunks run again here).
has_future <- requireNamespace("future", quietly = TRUE)
if (has_future) {
  future::plan(future::multisession, workers = 4L)
  fut <- time_settings(list(future4 = boot_of(d, 1e4)), runs)
  future::plan(future::sequential)
  same <- identical(fut$last$future4$t, tm$last$serial$t)
  if (!same) differ <- differ + 1L
  cat(sprintf("future multisession plan of 4: %.3f s (%s)\n",
              fut$median[["future4"]], fut$last$future4$run_note))
  add_target(sprintf("future plan of 4 over serial, first job (identical: %s)",
                     same),
             tm$median[["serial"]] / fut$median[["future4"]], 2.5, "at least")
}
old_kill <- options(kovrin.test_kill_chunk = 1L)
lost <- time_settings(list(lost4 = function() {
  suppressWarnings(boot_of(d, 1e4, ncpus = 4L)())
}), runs)
options(old_kill)
same <- identical(lost$last$lost4$t, tm$last$serial$t)
if (!same) differ <- differ + 1L
cat(sprintf(paste0("ncpus = 4 with a worker killed at its first chunk: ",
                   "%.3f s against %.3f s without (identical: %s; %s)\n"),
            lost$median[["lost4"]], tm$median[["ncpus4"]], same,
            lost$last$lost4$run_note))

# A short job: what workers cost when there is little to do.
ds <- make_data(500, 6)
short <- time_settings(list(serial = boot_of(ds, 2000),
                            ncpus4 = boot_of(ds, 2000, ncpus = 4L),
                            psock4 = boot_of(ds, 2000, cl = psock)), runs)
cat(sprintf("\nn = 500, 6 predictors, R = 2000: %s\n",
            paste(sprintf("%s %.4f s", names(short$median), short$median),
                  collapse = ", ")))
add_target("short job, ncpus = 4 over serial (time ratio)",
           short$median[["ncpus4"]] / short$median[["serial"]], 1.25,
           "at most")
cat(sprintf("  (socket cluster of 4 on the short job: %.2f x serial)\n",
            short$median[["psock4"]] / short$median[["serial"]]))

# Where the work repays workers: the time of one core and of ncpus = 4 with
# the serial fallback switched off, over the size of the job.
old <- options(kovrin.serial_below = 0)
cross <- do.call(rbind, lapply(c(1e5, 3e5, 1e6, 3e6, 1e7), function(idx) {
  n <- 500
  dd <- make_data(n, 6)
  R <- as.integer(idx / n)
  t2 <- time_settings(list(serial = boot_of(dd, R),
                           ncpus4 = boot_of(dd, R, ncpus = 4L),
                           psock4 = boot_of(dd, R, cl = psock)), 3L)$median
  data.frame(indices = idx, n = n, R = R, serial = t2[["serial"]],
             ncpus4 = t2[["ncpus4"]], psock4 = t2[["psock4"]])
}))
options(old)
cat("\nCrossover, n = 500, 6 predictors, no serial fallback (elapsed s)\n")
print(cross, row.names = FALSE, digits = 3)

# Bytes sent to each node of a socket cluster in one call at n = 1e5: every
# message kovrin writes to a node, counted as serialized.
db <- make_data(1e5, 16)
sent <- new.env()
sent$bytes <- numeric(length(psock))
# The tracer runs in send_call(), whose `i` is the node; `sent` is found in
# the global environment.
invisible(suppressMessages(trace(
  "send_call", where = asNamespace("kovrin"), print = FALSE,
  tracer = quote(sent$bytes[i] <- sent$bytes[i] +
                   length(serialize(list(fun, args, tag), NULL))))))
bb <- stdreg_boot(db, R = 2000, seed = 1L, progress = FALSE, cl = psock)
suppressMessages(untrace("send_call", where = asNamespace("kovrin")))
input <- kovrin:::stdreg_input(db)
plan <- kovrin:::new_boot_plan(input, kovrin:::stats_spec(input), 2000, 1L)
plan_bytes <- length(serialize(kovrin:::shipped_plan(plan), NULL))
n_chunks <- length(plan$sizes)
allowed <- 1.1 * plan_bytes + 1024 * n_chunks
cat(sprintf(paste0("\nbytes to a node at n = 1e5, R = 2000 (%d chunks): ",
                   "data and plan %.0f, sent at most %.0f per node ",
                   "(all nodes %.0f)\n"),
            n_chunks, plan_bytes, max(sent$bytes), sum(sent$bytes)))
add_target("bytes sent to a node over 1.1 x plan + 1 KB per chunk",
           max(sent$bytes) / allowed, 1, "at most")

parallel::stopCluster(psock)
if (has_mirai) mirai::stop_cluster(mcl)

# Two cores: a child pinned to the first two.
taskset <- Sys.which("taskset")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE))[1L]
two <- if (nzchar(taskset) && !is.na(script)) {
  out <- system2(taskset, c("-c", "0,1", file.path(R.home("bin"), "Rscript"),
                            shQuote(script), "--two-cores",
                            if (quick) "--quick"), stdout = TRUE)
  as.numeric(strsplit(sub("^two-cores ", "",
                          grep("^two-cores ", out, value = TRUE)), " ")[[1L]])
}
if (length(two) == 3L) {
  cat("\n", grep("^two-core crossover", out, value = TRUE), sep = "\n")
  cat(sprintf(paste0("on two cores, first job: serial %.3f s, ncpus = 2 ",
                     "%.3f s (identical: %s)\n"), two[1], two[2],
              two[3] == 1))
  if (two[3] != 1) differ <- differ + 1L
  add_target("two cores, ncpus = 2 over serial, first job",
             two[1] / two[2], 1.7, "at least")
} else {
  add_target("two cores, ncpus = 2 over serial, first job", NA, 1.7,
             "at least")
}

cat("\nParallel targets\n")
print(do.call(rbind, targets), row.names = FALSE, right = FALSE)
if (differ > 0L) {
  cat("Replicates differ between settings.\n")
  quit(status = 1)
}
