# The calls into the compiled routines: statistics of covariance rows, the
# full-sample estimates, the jackknife replicates, and the console output of
# the linear algebra turned into R warnings.

# One row per replicate, one column per parameter, from the routine's list.
flatten_stats <- function(stats) {
  cbind(stats$betastar, stats$rsq, stats$spcor, stats$pcorsq)
}

# The vech of each covariance matrix, as the compiled routines store it.
vech <- function(S) S[lower.tri(S, diag = TRUE)]

regression_stats <- function(vech_rows, k, terms) {
  out <- flatten_stats(StrRegressionofVechSigmaMat(vech_rows, k))
  colnames(out) <- param_names(terms)
  out
}

full_sample_estimates <- function(input) {
  X <- input$X
  est <- regression_stats(matrix(vech(stats::cov(X)), 1L), ncol(X),
                          input$terms)
  stats::setNames(est[1L, ], colnames(est))
}

# The leave-one-out replicates of the statistics of data matrix X.
jackknife_of <- function(X, terms) {
  out <- native_quietly(regression_stats(JackknifeVechCov(X), ncol(X), terms))
  warn_solver(attr(out, "solver_warnings"), "jackknife")
  attr(out, "solver_warnings") <- NULL
  out
}

# The linear algebra writes its warnings straight to the console, once per
# replicate; they are collected here and reported as one R warning.
native_quietly <- function(expr) {
  prev <- sink.number(type = "message")
  if (prev != 2L) return(expr)  # someone else is capturing messages
  lines <- character()
  con <- textConnection("lines", "w", local = TRUE)
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  })
  value <- expr
  sink(type = "message")
  on.exit(close(con))
  attr(value, "solver_warnings") <- sum(grepl("^warning: ", lines))
  value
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
