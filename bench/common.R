# What the benchmark scripts share before they start: their one option and
# where the repository is. A script sources this file from beside itself.

# TRUE when the script is run with --quick, the only option it takes;
# anything else is an error that says so.
quick_option <- function(args = commandArgs(trailingOnly = TRUE)) {
  unknown <- setdiff(args, "--quick")
  if (length(unknown)) {
    stop("unknown argument(s): ", paste(unknown, collapse = " "),
         "; the only option is --quick.", call. = FALSE)
  }
  "--quick" %in% args
}

# The repository root, from the location of the script Rscript runs (the
# working directory when there is none, as under source()).
bench_root <- function() {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                     value = TRUE))
  if (length(script)) {
    dirname(dirname(normalizePath(script[1L])))
  } else {
    normalizePath(".")
  }
}
