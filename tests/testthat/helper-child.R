# Child R sessions for the tests of workers and interrupts, which talk to the
# test through a file of output lines.
#
# They are started by the shell, not by processx: processx replaces the
# handler of SIGCHLD that parallel installs at its first fork, after which
# the workers that parallel forks later are never reaped; they stay as
# zombies, and parallel's shutdown at the end of the suite cannot end them.
# The child is not this session's child but the shell's, which writes the
# child's exit status when it ends.
child_session <- function(body) {
  dir <- tempfile("kovrin-child-")
  dir.create(dir)
  p <- new.env()
  p$dir <- dir
  p$pid <- NA_integer_
  p$offset <- 0
  p$buf <- character()
  path <- function(x) shQuote(file.path(dir, x))
  # Workers are used however short the job.
  script <- c("cat('pid', Sys.getpid(), '\\n'); flush(stdout())",
              "suppressPackageStartupMessages(library(kovrin))",
              "options(kovrin.serial_below = 0)",
              "set.seed(1)",
              "d <- data.frame(y = rnorm(30), a = rnorm(30), b = rnorm(30))",
              body)
  writeLines(script, file.path(dir, "script.R"))
  # A child that is killed cannot remove its session's temporary
  # directory, nor can the workers it starts when it goes first: they make
  # theirs in the child's directory, which child_end() removes.
  cmd <- sprintf("TMPDIR=%s %s %s > %s 2> %s; (echo $? > %s.tmp; mv %s.tmp %s) 2> /dev/null",
                 shQuote(dir), shQuote(file.path(R.home("bin"), "Rscript")),
                 path("script.R"), path("out"), path("err"), path("status"),
                 path("status"), path("status"))
  system2("sh", c("-c", shQuote(cmd)), wait = FALSE)
  p
}

child_alive <- function(p) !file.exists(file.path(p$dir, "status"))

child_status <- function(p) {
  as.integer(readLines(file.path(p$dir, "status"), warn = FALSE)[1L])
}

child_error <- function(p) {
  f <- file.path(p$dir, "err")
  if (file.exists(f)) paste(readLines(f, warn = FALSE), collapse = "\n") else ""
}

# The complete lines the child has written since the last call.
child_lines <- function(p) {
  f <- file.path(p$dir, "out")
  size <- if (file.exists(f)) file.size(f) else 0
  if (is.na(size) || size <= p$offset) return(character())
  con <- file(f, "rb")
  on.exit(close(con))
  seek(con, p$offset)
  bytes <- readBin(con, "raw", size - p$offset)
  ends <- which(bytes == as.raw(10L))
  if (!length(ends)) return(character())
  last <- ends[length(ends)]
  p$offset <- p$offset + last
  lines <- strsplit(rawToChar(bytes[seq_len(last)]), "\n", fixed = TRUE)[[1L]]
  pid <- grep("^pid [0-9]+ $", lines, value = TRUE)
  if (is.na(p$pid) && length(pid)) {
    p$pid <- as.integer(sub("^pid ([0-9]+) $", "\\1", pid[1L]))
  }
  setdiff(lines, pid)
}

child_signal <- function(p, signal) {
  if (!is.na(p$pid) && child_alive(p)) tools::pskill(p$pid, signal)
  invisible()
}

# Ends the child (if it still runs, and once it has said who it is) and
# removes its files.
child_end <- function(p) {
  until <- Sys.time() + 30
  while (is.na(p$pid) && child_alive(p) && Sys.time() < until) {
    child_lines(p)
    Sys.sleep(0.05)
  }
  child_signal(p, tools::SIGKILL)
  # The shell writes the status into the directory once the child is gone.
  until <- Sys.time() + 10
  while (!is.na(p$pid) && child_alive(p) && Sys.time() < until) {
    Sys.sleep(0.05)
  }
  unlink(p$dir, recursive = TRUE)
}

# Reads the child's output until a line matches `pattern`; lines that came
# after it are kept for the next call. A child that ends first, or has not
# written the line within `limit` seconds, is an error that says so, never
# a test that waits for ever.
wait_for_line <- function(p, pattern, limit = 60) {
  deadline <- Sys.time() + limit
  repeat {
    hit <- grep(pattern, p$buf)
    if (length(hit)) {
      line <- p$buf[hit[1L]]
      p$buf <- p$buf[-seq_len(hit[1L])]
      return(line)
    }
    alive <- child_alive(p)
    more <- child_lines(p)
    p$buf <- c(p$buf, more)
    if (length(more)) next
    if (!alive) {
      stop(sprintf("the child session ended before writing a line that matches '%s': %s",
                   pattern, child_error(p)), call. = FALSE)
    }
    if (Sys.time() > deadline) {
      stop(sprintf(paste0("the child session wrote no line that matches ",
                          "'%s' within %d s; its last lines: %s"),
                   pattern, limit, paste(utils::tail(p$buf, 5L), collapse = " | ")),
           call. = FALSE)
    }
    Sys.sleep(0.05)
  }
}

# Runs `body` in a child session and returns its output lines; a child
# that has not ended after `limit` seconds is killed and fails the test, so
# that nothing here can hang the suite.
# With `enough`, a pattern and a count, the child is ended as soon as that
# many lines match it.
child_output <- function(body, limit = 240, enough = NULL) {
  p <- child_session(body)
  on.exit(child_end(p))
  out <- character()
  deadline <- Sys.time() + limit
  while (child_alive(p) && Sys.time() < deadline) {
    Sys.sleep(0.1)
    out <- c(out, child_lines(p))
    if (!is.null(enough) && sum(grepl(enough[[1L]], out)) >= enough[[2L]]) {
      return(out)
    }
  }
  if (child_alive(p)) {
    testthat::fail(sprintf("the child session was still running after %d s: %s",
                           limit, paste(out, collapse = " | ")))
    return(out)
  }
  out <- c(out, child_lines(p))
  if (!identical(child_status(p), 0L)) {
    testthat::fail(paste("the child session failed:", child_error(p),
                         paste(out, collapse = " | ")))
  }
  out
}

# A socket cluster of n workers on a port that is free now. parallel picks
# its port from the clock and the random seed, which the tests set, so two
# test runs started together would ask for the same one; this starts the
# search from the process id instead.
free_port <- function() {
  for (p in 11000L + (Sys.getpid() + 0:999) %% 1000L) {
    s <- tryCatch(serverSocket(p), error = function(e) NULL)
    if (!is.null(s)) {
      close(s)
      return(p)
    }
  }
  stop("no free port", call. = FALSE)
}

socket_cluster <- function(n) parallel::makeCluster(n, port = free_port())
