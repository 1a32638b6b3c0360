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
