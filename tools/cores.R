# The number of cores this process may run on. parallel::detectCores()
# counts the cores of the machine, whatever the CPU affinity or the
# container allows; `nproc` counts those this process may use (it also
# follows OMP_NUM_THREADS when that is set).
usable_cores <- function() {
  n <- tryCatch(
    suppressWarnings(as.integer(system2("nproc", stdout = TRUE,
                                        stderr = FALSE))),
    error = function(e) NA_integer_)
  if (length(n) != 1L || is.na(n) || n < 1L) {
    n <- parallel::detectCores(logical = TRUE)
  }
  if (length(n) != 1L || is.na(n) || n < 1L) n <- 1L
  as.integer(n)
}
