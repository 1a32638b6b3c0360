# A fresh R session for a measurement that must see only its own work (the
# peak resident memory of a call, say). Sourced by the benchmarks.

# Runs the lines `code` in a new Rscript with this session's library paths,
# kovrin attached and peak_mb() defined (the peak resident memory of that
# process so far, in MB; Linux only), and returns the lines it printed.
run_child <- function(code, rscript = file.path(R.home("bin"), "Rscript")) {
  file <- tempfile(fileext = ".R")
  on.exit(unlink(file))
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(kovrin))",
    "peak_mb <- function() {",
    "  s <- grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)",
    "  as.numeric(gsub('[^0-9]', '', s)) / 1024",
    "}",
    code), file)
  system2(rscript, shQuote(file), stdout = TRUE)
}
