# What the compiled routines write to the console, captured and counted.

# The linear algebra writes its warnings straight to the console, once per
# replicate; they are collected and counted. The sink and its connection are
# set up and taken down with interrupts held off, and the handler that undoes
# them is registered before they exist, so that no interrupt leaves either
# behind.
native_quietly <- function(expr) {
  console <- new.env(parent = emptyenv())
  on.exit(stop_capture(console))
  start_capture(console)
  value <- expr
  attr(value, "solver_warnings") <- stop_capture(console)
  value
}

# Starts capturing the message console into `console`$con, unless someone
# else already captures it.
start_capture <- function(console) {
  if (sink.number(type = "message") != 2L) return(invisible(FALSE))
  suspendInterrupts({
    console$con <- textConnection(NULL, "w")
    sink(console$con, type = "message")
  })
  invisible(TRUE)
}

# Ends the capture, if there is one, and returns the number of warnings
# captured.
stop_capture <- function(console) {
  if (is.null(console$con)) return(0L)
  suspendInterrupts({
    sink(type = "message")
    lines <- textConnectionValue(console$con)
    close(console$con)
    console$con <- NULL
  })
  sum(grepl("^warning: ", lines))
}

warn_solver <- function(count, what) {
  if (!is.null(count) && count > 0L) {
    warning(sprintf(paste0(
      "the linear solver met a singular or nearly singular predictor ",
      "covariance matrix in %d %s replicate%s and used an approximate ",
      "solution there."), count, what, if (count == 1L) "" else "s"),
      call. = FALSE)
  }
}
