# Calls a registered routine by name, as R code outside the package would.
native <- function(name, ...) {
  .Call(paste0("_kovrin_", name), ..., PACKAGE = "kovrin")
}

# Evaluates expr, expecting an R error raised by the native frame; checks its
# class vector, its message and the fields of the condition object.
expect_native_error <- function(expr, class, message) {
  err <- tryCatch({
    expr
    NULL
  }, error = function(e) e)
  expect_false(is.null(err), info = "no error was raised")
  if (is.null(err)) return(invisible(NULL))
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  expect_identical(conditionMessage(err), message)
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_null(err$cppstack)
  invisible(err)
}

# The vech of a symmetric matrix, written independently of the library.
vech_r <- function(S) S[lower.tri(S, diag = TRUE)]

# Random data of n rows and k correlated columns, with a fixed seed.
random_data <- function(n, k, seed) {
  set.seed(seed)
  L <- matrix(stats::rnorm(k * k), k, k)
  matrix(stats::rnorm(n * k), n, k) %*% L
}

# x with its dimension attribute rewritten to dim, which R's own functions
# refuse to do: the bytes of its serialization are edited, as a damaged or
# crafted file would have them, and read back.
with_forged_dim <- function(x, dim) {
  bytes <- serialize(x, NULL, xdr = TRUE)
  old <- writeBin(c(2L, dim(x)), raw(), endian = "big")
  at <- which(vapply(seq_len(length(bytes) - 11L), function(i) {
    identical(bytes[i:(i + 11L)], old)
  }, logical(1)))
  stopifnot(length(at) == 1L)
  bytes[at + 4:11] <- writeBin(as.integer(dim), raw(), endian = "big")
  unserialize(bytes)
}

# Runs `code` (lines of R) in a child R session on the kovrin this session
# loads, with the named list `objects` in its workspace, so that a crash
# ends the child and not the test run. Returns the child's output lines and
# its exit status.
in_child_session <- function(objects, code) {
  rds <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(rds, script)))
  saveRDS(objects, rds)
  writeLines(c("suppressPackageStartupMessages(library(kovrin))",
               sprintf("list2env(readRDS(%s), globalenv())", deparse(rds)),
               code), script)
  out <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))))
  status <- attr(out, "status")
  list(lines = out, status = if (is.null(status)) 0L else status)
}
