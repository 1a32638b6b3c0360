# Installs the packages that kovrin needs and this R does not have yet (or
# has in a version older than DESCRIPTION asks for), from the repository R
# is configured with, into R's first library (the first folder of R_LIBS
# when that is set).
#
#   Rscript tools/deps.R [demo|test] [--dry-run] [--log FILE] [PKG ...]
#
# demo: what installing kovrin and its vignette needs (Imports, LinkingTo
# and the VignetteBuilder); test (the default): those and the Suggests, which
# the tests, R CMD check and the cross-checks need. --dry-run says what would
# be installed and installs nothing. Compiler output goes to the log file,
# which is printed when an installation fails.
args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE))
root <- dirname(dirname(normalizePath(script)))
source(file.path(root, "tools", "cores.R"))

dry_run <- "--dry-run" %in% args
args <- setdiff(args, "--dry-run")
log_file <- file.path(root, ".make", "deps.log")
at <- match("--log", args)
if (!is.na(at)) {
  log_file <- args[at + 1L]
  args <- args[-c(at, at + 1L)]
}
set <- "test"
if (length(args) && args[1L] %in% c("demo", "test")) {
  set <- args[1L]
  args <- args[-1L]
}

# Package names and minimum versions of the DESCRIPTION fields.
description_needs <- function(fields) {
  desc <- read.dcf(file.path(root, "DESCRIPTION"))
  fields <- intersect(fields, colnames(desc))
  items <- trimws(unlist(strsplit(desc[1L, fields], ",")))
  items <- items[nzchar(items)]
  name <- sub("\\s*\\(.*$", "", items)
  version <- ifelse(grepl(">=", items, fixed = TRUE),
                    sub("^.*>=\\s*([^) ]+).*$", "\\1", items), NA_character_)
  out <- data.frame(name = name, version = version, stringsAsFactors = FALSE)
  out[!duplicated(out$name), , drop = FALSE]
}

fields <- c("Imports", "LinkingTo", "VignetteBuilder")
if (set == "test") fields <- c(fields, "Suggests")
needs <- description_needs(fields)
needs <- rbind(needs, data.frame(name = args, version = rep(NA_character_,
                                                            length(args))))
base <- rownames(utils::installed.packages(priority = "base"))
needs <- needs[!needs$name %in% c("R", base), , drop = FALSE]

# The version R would load: the first copy on the library path.
loaded_version <- function(pkg) {
  tryCatch(utils::packageVersion(pkg), error = function(e) NULL)
}
lacking <- function(needs) {
  stale <- vapply(seq_len(nrow(needs)), function(i) {
    have <- loaded_version(needs$name[i])
    is.null(have) ||
      (!is.na(needs$version[i]) && have < package_version(needs$version[i]))
  }, logical(1))
  needs$name[stale]
}
missing <- lacking(needs)

# R leaves out a folder of R_LIBS that does not exist, and would install
# elsewhere: the first one is made, for this and every later step.
r_libs <- Sys.getenv("R_LIBS")
if (nzchar(r_libs)) {
  first <- path.expand(strsplit(r_libs, .Platform$path.sep, fixed = TRUE)[[1L]][1L])
  if (nzchar(first) && !dir.exists(first)) {
    dir.create(first, recursive = TRUE)
    .libPaths(c(first, .libPaths()))
  }
}
lib <- .libPaths()[1L]
from <- if (nzchar(Sys.getenv("R_LIBS"))) "the first folder of R_LIBS" else
  "R's first library; set R_LIBS to install elsewhere"
cat(sprintf("deps (%s): packages go to %s (%s)\n", set, lib, from))
if (!length(missing)) {
  cat(sprintf("deps (%s): all %d present\n", set, nrow(needs)))
  quit(status = 0L)
}
if (dry_run) {
  cat(sprintf("deps (%s): would install %s and what they need\n", set,
              paste(missing, collapse = ", ")))
  quit(status = 0L)
}
if (file.access(lib, 2L) != 0L) {
  cat(sprintf(paste0("deps (%s): cannot write to %s; set R_LIBS to a ",
                     "folder you can write to\n"), set, lib))
  quit(status = 1L)
}

# Without a configured repository, take the first mirror of R's own list.
repos <- getOption("repos")
if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
  utils::chooseCRANmirror(graphics = FALSE, ind = 1)
  repos <- getOption("repos")
}
cores <- usable_cores()
cat(sprintf("deps (%s): installing %s and what they need (%d at a time; log: %s)\n",
            set, paste(missing, collapse = ", "), cores, log_file))
dir.create(dirname(log_file), showWarnings = FALSE, recursive = TRUE)
# fs (which testthat needs through pkgload) links to the system's libuv, and
# its configure fails where there is none; it can build the copy it ships.
if (!nzchar(Sys.getenv("USE_BUNDLED_LIBUV")) &&
    suppressWarnings(system2("pkg-config", c("--exists", "libuv"),
                             stdout = FALSE, stderr = FALSE)) != 0L) {
  Sys.setenv(USE_BUNDLED_LIBUV = "1")
}
# A child R does the installing, so that the compilers' output, which goes
# straight to the console, goes to the log.
job <- tempfile(fileext = ".R")
writeLines(deparse(bquote(utils::install.packages(
  .(missing), lib = .(lib), repos = .(repos), Ncpus = .(cores)))), job)
status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(job),
                  stdout = log_file, stderr = log_file)
still <- lacking(needs)
if (status != 0L || length(still)) {
  cat(readLines(log_file, warn = FALSE), sep = "\n")
  cat(sprintf("deps (%s): could not install %s; log: %s\n", set,
              paste(if (length(still)) still else missing, collapse = ", "),
              log_file))
  quit(status = 1L)
}
cat(sprintf("deps (%s): installed %s\n", set, paste(missing, collapse = ", ")))
