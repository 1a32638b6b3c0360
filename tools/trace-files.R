# How often a call moves from one source file to another: every function of
# the kovrin namespace is traced, each call is mapped to the file of R/
# that defines the function, and the changes of file along the sequence of
# calls are counted, for stdreg_boot() (in total and per chunk), confint()
# and summary(). Fewer changes mean that what a step needs is read in one
# place. Run from the source folder, against an installed kovrin:
#   Rscript tools/trace-files.R
suppressPackageStartupMessages(library(kovrin))
ns <- asNamespace("kovrin")

# The file of each function defined at the top level of R/*.R.
defined_in <- function(dir = "R") {
  out <- character()
  for (f in list.files(dir, pattern = "[.]R$", full.names = TRUE)) {
    for (e in as.list(parse(f, keep.source = FALSE))) {
      if (is.call(e) && as.character(e[[1L]]) %in% c("<-", "=") &&
          is.name(e[[2L]]) && is.call(e[[3L]]) &&
          identical(e[[3L]][[1L]], as.name("function"))) {
        out[[as.character(e[[2L]])]] <- basename(f)
      }
    }
  }
  out
}
files <- defined_in()

calls <- character()
record <- function(name) calls[[length(calls) + 1L]] <<- name
traced <- intersect(names(files), ls(ns, all.names = TRUE))
traced <- traced[vapply(traced, function(f) is.function(get(f, ns)),
                        logical(1))]
for (f in traced) {
  suppressMessages(trace(f, tracer = substitute(record(F), list(F = f)),
                         where = ns, print = FALSE))
}
# S3 dispatch finds registered methods in the methods table, which still
# holds the untraced closures.
methods_table <- get(".__S3MethodsTable__.", envir = ns)
for (m in intersect(ls(methods_table), traced)) {
  assign(m, get(m, envir = ns), envir = methods_table)
}

changes <- function(seq) sum(files[seq[-1L]] != files[seq[-length(seq)]])
# The same with the calls into the compiled routines (the checking wrappers
# of native.R and the generated ones of RcppExports.R) left out: each is a
# call out of R and straight back, like a call of a base function.
native_layer <- c("native.R", "RcppExports.R")
r_changes <- function(seq) changes(seq[!(files[seq] %in% native_layer)])
run <- function(expr) {
  calls <<- character()
  force(expr)
  calls
}

fit <- lm(rating ~ ., data = datasets::attitude)
n <- nobs(fit)
size <- kovrin:::chunk_size(n)
R <- 4L * size
boot_calls <- run(b <- stdreg_boot(fit, R = R, seed = 1L, progress = FALSE))
confint_calls <- run(confint(b, type = "bca"))
summary_calls <- run(summary(b))

# A chunk is the stretch of calls from one boot_chunk() to the next.
starts <- which(boot_calls == "boot_chunk")
ends <- c(starts[-1L] - 1L, length(boot_calls))
per_chunk <- function(count) vapply(seq_along(starts), function(i) {
  count(boot_calls[starts[i]:ends[i]])
}, numeric(1))

cat(sprintf("stdreg_boot(n = %d, R = %d): %d chunks of %d\n", n, R,
            length(starts), size))
report <- function(what, seq) {
  cat(sprintf(paste0("%-28s %5d calls, %4d file changes over %d files ",
                     "(%d without the calls into the compiled routines)\n"),
              what, length(seq), changes(seq), length(unique(files[seq])),
              r_changes(seq)))
}
report("stdreg_boot()", boot_calls)
cat(sprintf("%-28s %s (without the compiled routines: %s)\n", "  per chunk",
            paste(per_chunk(changes), collapse = ", "),
            paste(per_chunk(r_changes), collapse = ", ")))
report("confint(type = \"bca\")", confint_calls)
report("summary()", summary_calls)
