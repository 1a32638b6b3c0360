# kovrin writes the calls to the nodes of a socket cluster and reads their
# answers itself (send_call(), read_result()), in the format of parallel's
# own messages. parallel's sender and worker loop, run here on a connection
# to a file in place of a socket, tell whether that format is still R's:
# a release that changes it fails these tests, not a user's cluster.

node_on <- function(class, con) {
  structure(list(con = con, host = "localhost", rank = 1L), class = class)
}

test_that("a call is written to a socket node as parallel writes it", {
  written <- function(class, send) {
    con <- rawConnection(raw(0), "wb")
    on.exit(close(con))
    send(node_on(class, con))
    rawConnectionValue(con)
  }
  # A batch of two chunks and a call's token, as socket_apply() sends them;
  # "SOCK0node" is a node of a cluster made with useXDR = FALSE.
  args <- list(rbind(3:4, c(250L, 250L)), "kovrin:1:1:0.5")
  cases <- list(list("SOCKnode", NULL), list("SOCKnode", 7L),
                list("SOCK0node", 2L))
  for (case in cases) {
    info <- paste(case[[1L]], format(case[[2L]]))
    ours <- written(case[[1L]], function(node) {
      send_call(list(node), 1L, kept_batch, args, tag = case[[2L]])
    })
    theirs <- written(case[[1L]], function(node) {
      parallel:::sendCall(node, kept_batch, args, tag = case[[2L]])
    })
    expect_gt(length(theirs), 0L)
    expect_identical(unserialize(ours), unserialize(theirs), info = info)
    expect_identical(ours, theirs, info = info)
  }
})

test_that("parallel's worker loop runs what kovrin writes, and kovrin reads its answer", {
  f <- tempfile("kovrin-node-")
  on.exit(unlink(f))
  # The worker reads the call and the end of its work from the file, and
  # writes its answer after them, before it closes the connection.
  answer <- function(class, fun, args, tag) {
    con <- file(f, "w+b")
    node <- node_on(class, con)
    send_call(list(node), 1L, fun, args, tag = tag)
    parallel:::postNode(node, "DONE")
    parallel:::workLoop(node)
    con <- file(f, "rb")
    on.exit(close(con))
    cl <- list(node_on(class, con))
    # What the worker was sent is not an answer.
    err <- tryCatch(read_result(cl, 1L), error = conditionMessage)
    unserialize(con)
    list(refused = err, got = read_result(cl, 1L))
  }
  multiply <- function(x, y) x * y
  fail <- function() stop("no such chunk")
  environment(multiply) <- environment(fail) <- globalenv()
  cases <- list(list("SOCKnode", multiply, list(6, 7), 3L, 42),
                list("SOCK0node", multiply, list(2L, 5L), NULL, 10L))
  for (case in cases) {
    res <- answer(case[[1L]], case[[2L]], case[[3L]], case[[4L]])
    expect_identical(res$got, list(node = 1L, value = case[[5L]],
                                   tag = case[[4L]]), info = case[[1L]])
    expect_match(res$refused, paste0(
      "^worker 1 of `cl` cannot be reached or read \\(it sent something ",
      "other than a result\\)"), info = case[[1L]])
  }
  # A call that fails on the worker comes back as parallel's error, which
  # is reported as the worker's.
  res <- answer("SOCKnode", fail, list(), 1L)
  expect_s3_class(res$got$value, "try-error")
  expect_identical(worker_failure(res$got$value),
                   "the worker could not run the chunk (no such chunk)")
})
