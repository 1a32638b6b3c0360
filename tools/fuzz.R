# Crash hunt over kovrin's registered routines and exported functions.
#
#   Rscript tools/fuzz.R [--calls N] [--seconds S] [--seed K] [--workers W]
#                        [--timeout T] [--mem-gib G] [--lib DIR | --build]
#                        [--asan LIBASAN] [--show N]
#
# This process never loads kovrin: it asks a worker which targets exist and
# which arguments work, draws the cases, and hands them to worker processes
# (tools/fuzz-worker.R) one at a time. A case is one call whose arguments are
# the working ones with some replaced by corpus entries (tools/fuzz-corpus.R).
# A worker that dies takes its open case with it: that case is a crash (or
# out-of-memory when the memory cap was hit), and a new worker carries on
# with the next case. A case that outlives the timeout is interrupted (as
# with Ctrl-C): if it answers it is slow, which is reported but is no
# finding; if it does not answer within a few seconds it is a hang. Crashes,
# hangs, errors that are not R conditions and results that R cannot walk are
# findings; each is printed with code that reproduces it, and any finding
# makes the exit status 1.
#
# --workers W sets the number of worker processes; by default there is one
# per core this process may use (tools/cores.R), at most 12.
# --lib DIR uses the kovrin installed in DIR, --build installs a fresh
# tarball of this checkout into a temporary library; otherwise the kovrin on
# the usual library path is used (the one `make fuzz` installs).
# --asan LIBASAN runs the workers with that AddressSanitizer runtime
# preloaded, against a sanitizer build (see tools/sanitize.sh --fuzz).

script_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  dirname(normalizePath(f[[1]]))
})
root <- dirname(script_dir)

work <- tempfile("kovrin-fuzz-")
fail <- function(...) {
  message("fuzz.R: ", ...)
  unlink(work, recursive = TRUE)
  quit(save = "no", status = 2L)
}

# A numeric NA (not the logical NA of a flag) so that --workers takes a value;
# NA sizes the workers from the usable cores.
opt <- list(calls = 20000, seconds = 900, seed = 1, workers = NA_real_, timeout = 20,
            `mem-gib` = 8, lib = "", build = FALSE, asan = "", show = 20)
argv <- commandArgs(trailingOnly = TRUE)
while (length(argv)) {
  key <- sub("^--", "", argv[[1]])
  if (!grepl("^--", argv[[1]]) || !key %in% names(opt)) {
    fail("unknown argument '", argv[[1]], "'")
  }
  if (is.logical(opt[[key]])) {
    opt[[key]] <- TRUE
    argv <- argv[-1]
    next
  }
  if (length(argv) < 2L) fail("--", key, " needs a value")
  value <- argv[[2]]
  if (is.character(opt[[key]])) {
    opt[[key]] <- value
  } else {
    num <- suppressWarnings(as.numeric(value))
    if (is.na(num) || num < 0 || num != round(num)) {
      fail("--", key, " must be a whole number >= 0, not '", value, "'")
    }
    opt[[key]] <- num
  }
  argv <- argv[-(1:2)]
}

if (system2("Rscript", c("--vanilla", shQuote(file.path(root, "tools", "deps.R")), "processx")) != 0L) {
  fail("could not install processx")
}

if (identical(opt$workers, 0)) fail("--workers must be at least 1")
# One worker per core this process may use (the parent mostly waits), not
# per core of the machine: a CI runner may be given 2 of 15.
source(file.path(script_dir, "cores.R"), local = TRUE)
if (is.na(opt$workers)) opt$workers <- max(1L, min(12L, usable_cores()))

# The cap keeps a huge allocation an error instead of a swap storm; it is
# lowered so that all workers at the cap still fit in the memory there is.
avail_kib <- tryCatch({
  m <- readLines("/proc/meminfo")
  as.numeric(sub("^MemAvailable: *([0-9]+) kB$", "\\1", grep("^MemAvailable:", m, value = TRUE)))
}, error = function(e) NA_real_, warning = function(w) NA_real_)
cap_kib <- opt$`mem-gib` * 1024^2
if (length(avail_kib) == 1L && !is.na(avail_kib)) {
  cap_kib <- max(2 * 1024^2, min(cap_kib, floor(0.85 * avail_kib / opt$workers)))
}
cap_mib <- floor(cap_kib / 1024)

dir.create(work)

libs <- character(0)
if (nzchar(opt$lib)) libs <- normalizePath(opt$lib, mustWork = TRUE)
if (isTRUE(opt$build)) {
  lib <- file.path(work, "lib")
  dir.create(lib)
  old <- setwd(work)
  st <- system2("R", c("CMD", "build", "--no-manual", "--no-build-vignettes", shQuote(root)),
                stdout = FALSE, stderr = FALSE)
  setwd(old)
  tarball <- Sys.glob(file.path(work, "kovrin_*.tar.gz"))
  if (st != 0L || length(tarball) != 1L) fail("R CMD build failed")
  st <- system2("R", c("CMD", "INSTALL", paste0("--library=", shQuote(lib)), shQuote(tarball)),
                stdout = FALSE, stderr = FALSE)
  if (st != 0L) fail("R CMD INSTALL failed")
  libs <- c(lib, libs)
}

env <- c("current", R_LIBS = paste(c(libs, Sys.getenv("R_LIBS")[nzchar(Sys.getenv("R_LIBS"))]),
                                   collapse = .Platform$path.sep))
if (nzchar(opt$asan)) {
  # ASan reserves terabytes of address space, so ulimit -v cannot be used;
  # its own limits stand in, and a failed malloc returns NULL so that R and
  # Armadillo raise their out-of-memory errors as they would without it.
  env <- c(env, LD_PRELOAD = normalizePath(opt$asan, mustWork = TRUE),
           ASAN_OPTIONS = paste0("detect_leaks=0:halt_on_error=1:allow_user_segv_handler=0:",
                                 "allocator_may_return_null=1:max_allocation_size_mb=", cap_mib,
                                 ":hard_rss_limit_mb=", cap_mib),
           UBSAN_OPTIONS = "halt_on_error=1:print_stacktrace=1")
}
worker_script <- file.path(script_dir, "fuzz-worker.R")
corpus_file <- file.path(script_dir, "fuzz-corpus.R")

worker_command <- function(mode, ...) {
  cmd <- paste("exec Rscript --vanilla", paste(shQuote(c(worker_script, mode, corpus_file, ...)),
                                              collapse = " "))
  if (!nzchar(opt$asan)) cmd <- paste("ulimit -v", sprintf("%.0f", cap_kib), "&&", cmd)
  cmd
}

# Targets and working arguments, from a worker.
targets_file <- file.path(work, "targets.rds")
disc <- processx::run("bash", c("-c", worker_command("discover", targets_file)),
                      env = env, wd = work, error_on_status = FALSE, timeout = 300)
if (disc$status != 0L || !file.exists(targets_file)) {
  # A crash while trying arguments is itself a fault of the package.
  fail("discovery failed (exit status ", disc$status, "; is kovrin installed where ",
       "the workers look?); the end of its output:\n",
       paste(utils::tail(strsplit(disc$stderr, "\n")[[1]], 40L), collapse = "\n"))
}
targets <- readRDS(targets_file)
source(corpus_file, local = TRUE)
keys <- names(fuzz_corpus)

# Cases: every corpus entry in every argument of every target, then random
# combinations. Exported functions and methods may also lose an argument.
set.seed(opt$seed)
make_case <- function(tname, subst) {
  t <- targets[[tname]]
  exprs <- t$valid
  for (slot in names(subst)) {
    key <- subst[[slot]]
    if (identical(key, "<missing>")) {
      exprs[[slot]] <- NULL
    } else if (identical(slot, "...")) {
      exprs <- c(exprs, list(`...` = fuzz_corpus[[key]]))
    } else {
      exprs[slot] <- list(fuzz_corpus[[key]])
    }
  }
  list(target = tname, exprs = exprs,
       label = paste(names(subst), unlist(subst), sep = "=", collapse = ", "))
}
singles <- list()
for (tname in names(targets)) {
  for (slot in targets[[tname]]$slots) {
    choices <- keys
    if (targets[[tname]]$type != "native" && slot != "...") choices <- c(choices, "<missing>")
    for (key in choices) {
      singles[[length(singles) + 1L]] <- make_case(tname, stats::setNames(list(key), slot))
    }
  }
}
# The routines first, as they are where a fault can crash R; a fifth of the
# calls at least go to random combinations.
type_of <- vapply(singles, function(cs) targets[[cs$target]]$type, "")
singles <- unlist(lapply(c("native", "export", "method"), function(ty) {
  these <- singles[type_of == ty]
  these[sample.int(length(these))]
}), recursive = FALSE)
n_random <- max(opt$calls - length(singles), floor(opt$calls / 5))
singles <- utils::head(singles, opt$calls - n_random)
types <- unique(vapply(targets, `[[`, "", "type"))
type_weight <- c(native = 0.5, export = 0.3, method = 0.2)[types]
randoms <- lapply(seq_len(n_random), function(i) {
  ty <- types[sample.int(length(types), 1L, prob = type_weight)]
  pool <- names(targets)[vapply(targets, `[[`, "", "type") == ty]
  tname <- pool[sample.int(length(pool), 1L)]
  slots <- targets[[tname]]$slots
  pick <- slots[stats::runif(length(slots)) < 0.5]
  if (!length(pick)) pick <- slots[sample.int(length(slots), 1L)]
  subst <- lapply(stats::setNames(pick, pick), function(s) {
    if (targets[[tname]]$type != "native" && s != "..." && stats::runif(1) < 0.1) "<missing>"
    else sample(keys, 1L)
  })
  make_case(tname, subst)
})
cases <- c(singles, randoms)
plan_file <- file.path(work, "plan.rds")
saveRDS(list(cases = cases, targets = targets), plan_file)
# processx draws process ids from R's generator: with a fixed seed two runs
# side by side would pick the same ones and kill each other's workers.
set.seed(NULL)

n <- length(cases)
kind <- rep(NA_character_, n)
cls <- rep(NA_character_, n)
msg <- rep(NA_character_, n)
took <- rep(NA_real_, n)
detail <- vector("list", n)

new_worker <- function(id) {
  err <- file.path(work, sprintf("worker-%d-%s.err", id, format(Sys.time(), "%H%M%OS3")))
  p <- processx::process$new("bash", c("-c", worker_command("run", plan_file)),
                             env = env, wd = work, stdin = "|", stdout = "|", stderr = err,
                             cleanup_tree = TRUE)
  list(proc = p, err = err, case = NA_integer_, started = FALSE, t0 = NA, intr = NA)
}

# The stderr lines of a dead worker's open case that say what happened.
key_lines <- function(err, i) {
  lines <- tryCatch(readLines(err, warn = FALSE), error = function(e) character(0))
  at <- which(trimws(lines) == paste("start", i))
  if (length(at)) lines <- lines[-seq_len(max(at))]
  keep <- grepl(paste("caught|address|cause|Sanitizer|runtime error|SUMMARY|terminate",
                      "what\\(\\)|[Ee]rror|abort|signal|memory|alloc|^ *#[0-3] ", sep = "|"),
                lines)
  utils::head(trimws(lines[keep]), 14L)
}
oom_pattern <- paste("cannot allocate|bad_alloc|memory exhausted|allocation-size-too-big",
                     "out-of-memory|rss-limit-exceeded|rss limit exhausted|requested allocation size",
                     "allocator is out of memory", sep = "|")

grace <- 5
workers <- lapply(seq_len(opt$workers), new_worker)
spawned <- opt$workers
next_case <- 1L
idle_deaths <- 0L
t_start <- Sys.time()
elapsed <- function() as.numeric(difftime(Sys.time(), t_start, units = "secs"))

finish_case <- function(i, k, c, m, d = NULL, t0 = NA) {
  took[i] <<- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  kind[i] <<- k
  cls[i] <<- c
  msg[i] <<- m
  if (!is.null(d)) detail[[i]] <<- d
}

repeat {
  out_of_time <- elapsed() > opt$seconds
  for (w in seq_along(workers)) {
    wk <- workers[[w]]
    if (is.na(wk$case) && next_case <= n && !out_of_time) {
      wk$case <- next_case
      wk$started <- FALSE
      wk$intr <- NA
      wk$t0 <- Sys.time()
      next_case <- next_case + 1L
      tryCatch(wk$proc$write_input(paste0(wk$case, "\n")), error = function(e) NULL)
    }
    workers[[w]] <- wk
  }
  busy <- vapply(workers, function(wk) !is.na(wk$case), logical(1))
  if (!any(busy) && (next_case > n || out_of_time)) break

  processx::poll(lapply(workers, `[[`, "proc"), 200)
  for (w in seq_along(workers)) {
    wk <- workers[[w]]
    lines <- wk$proc$read_output_lines()
    alive <- wk$proc$is_alive()
    if (!alive) lines <- c(lines, wk$proc$read_all_output_lines())
    for (ln in lines) {
      f <- strsplit(ln, "\t", fixed = TRUE)[[1]]
      if (grepl("^start ", ln)) {
        wk$started <- TRUE
      } else if (identical(f[1], "done")) {
        i <- as.integer(f[2])
        if (identical(i, wk$case)) {
          # R code answers an interrupt within moments; compiled code that
          # does not look for one answers only when it returns.
          late <- if (identical(f[3], "slow") && !is.na(wk$intr)) {
            as.numeric(difftime(Sys.time(), wk$t0, units = "secs")) - wk$intr
          } else 0
          if (late > 2) {
            f[3:5] <- c("hang", "late interrupt",
                        sprintf("answered an interrupt only %.1f s after it", late))
          }
          finish_case(i, f[3], f[4], if (length(f) >= 5L) f[5] else "", t0 = wk$t0)
          wk$case <- NA_integer_
        }
      }
    }
    # Past the timeout the case is interrupted, as a user would press
    # Ctrl-C; only a case that does not answer that either is a hang.
    running <- if (alive && !is.na(wk$case)) {
      as.numeric(difftime(Sys.time(), wk$t0, units = "secs"))
    } else 0
    if (running > opt$timeout && is.na(wk$intr)) {
      wk$intr <- running
      tryCatch(wk$proc$interrupt(), error = function(e) NULL)
    }
    timed_out <- running > opt$timeout + grace
    if (timed_out) {
      wk$proc$kill_tree()
      finish_case(wk$case, "hang", "timeout",
                  sprintf("no answer after %g s, nor %g s after an interrupt", opt$timeout, grace),
                  list(status = NA, lines = key_lines(wk$err, wk$case)), t0 = wk$t0)
      wk$case <- NA_integer_
      alive <- FALSE
    }
    if (!alive) {
      status <- wk$proc$get_exit_status()
      if (!is.na(wk$case) && wk$started) {
        kl <- key_lines(wk$err, wk$case)
        how <- if (is.null(status)) "killed" else if (status < 0) paste("signal", -status)
               else paste("exit status", status)
        k <- if (!nzchar(opt$asan) && any(grepl(oom_pattern, kl)) ||
                 nzchar(opt$asan) && any(grepl(oom_pattern, kl)) &&
                 !any(grepl("heap-buffer|use-after|stack-buffer|SEGV|runtime error", kl))) "oom"
             else "crash"
        finish_case(wk$case, k, how, paste(kl, collapse = " | "),
                    list(status = how, lines = kl), t0 = wk$t0)
        idle_deaths <- 0L
      } else if (!is.na(wk$case)) {
        # Died before it began the case (at start-up): the case goes back.
        if (wk$case < next_case) next_case <- wk$case
        idle_deaths <- idle_deaths + 1L
      } else if (!timed_out) {
        idle_deaths <- idle_deaths + 1L
      }
      if (idle_deaths > 5L) {
        fail("workers die before running a case:\n",
             paste(utils::tail(readLines(wk$err, warn = FALSE), 20L), collapse = "\n"))
      }
      spawned <- spawned + 1L
      wk <- new_worker(spawned)
    }
    workers[[w]] <- wk
  }
}
for (wk in workers) {
  tryCatch(wk$proc$write_input("quit\n"), error = function(e) NULL)
}
for (wk in workers) {
  wk$proc$wait(2000)
  if (wk$proc$is_alive()) wk$proc$kill_tree()
}
secs <- elapsed()

# Code that makes the call again in a fresh R session.
reproducer <- function(case) {
  t <- targets[[case$target]]
  items <- vapply(seq_along(case$exprs), function(j) {
    nm <- names(case$exprs)[j]
    code <- paste(deparse(case$exprs[[j]], width.cutoff = 80L), collapse = "\n    ")
    if (identical(nm, "...") || !nzchar(nm)) paste0("  ", code)
    else paste0("  ", if (make.names(nm) == nm) nm else paste0("`", nm, "`"), " = ", code)
  }, character(1))
  call <- switch(t$type,
    native = sprintf('do.call(.Call, c(list("%s"), unname(args), PACKAGE = "kovrin"), quote = TRUE)',
                     t$routine),
    export = sprintf("do.call(kovrin::%s, args, quote = TRUE)", t$name),
    method = sprintf("do.call(kovrin:::%s, args, quote = TRUE)", t$name))
  c(if (t$type == "native") 'library(kovrin)  # loads the routines' else "library(kovrin)",
    "args <- list(", paste(items, collapse = ",\n"), ")", call)
}

ran <- !is.na(kind)
finding_kinds <- c("crash", "hang", "not-a-condition", "bad-result")
findings <- which(kind %in% finding_kinds)
cat(sprintf("\nfuzz: %d targets (%s)\n", length(targets),
            paste(names(targets), collapse = ", ")))
working <- vapply(targets, function(t) !isFALSE(t$works), logical(1))
if (!all(working)) {
  cat("fuzz: no working arguments found for", paste(names(targets)[!working], collapse = ", "),
      "(they are fuzzed from a best guess)\n")
}
cat("\nOutcomes by target:\n")
print(table(target = vapply(cases[ran], `[[`, "", "target"),
            outcome = factor(kind[ran], c("result", "error", "oom", "slow", finding_kinds),
                             c("result", "error", "oom", "slow", "crash", "hang", "notcond",
                               "badres"))))
slow <- utils::head(order(took, decreasing = TRUE), 5L)
slow <- slow[!is.na(took[slow])]
cat(sprintf("\nCase times: median %.3f s, mean %.3f s; slowest cases:\n",
            stats::median(took, na.rm = TRUE), mean(took, na.rm = TRUE)))
for (i in slow) {
  cat(sprintf("  %6.1f s  %s  %s; %s\n", took[i], kind[i], cases[[i]]$target, cases[[i]]$label))
}
slow_cases <- which(kind == "slow")
if (length(slow_cases)) {
  cat(sprintf("\n%d cases ran past %g s but stopped at an interrupt (no findings):\n",
              length(slow_cases), opt$timeout))
  labels <- vapply(cases[slow_cases], function(cs) paste0(cs$target, "; ", cs$label), "")
  for (l in utils::head(unique(labels), opt$show)) cat("  ", l, "\n")
}
cat("\nR errors by class:\n")
err_tab <- sort(table(cls[ran & kind == "error"]), decreasing = TRUE)
for (nm in names(err_tab)) cat(sprintf("  %6d  %s\n", err_tab[[nm]], nm))

if (length(findings)) {
  cat(sprintf("\n%d findings; the first %d:\n", length(findings), min(opt$show, length(findings))))
  for (i in utils::head(findings, opt$show)) {
    cat(sprintf("\n== case %d: %s (%s) in %s; %s\n", i, kind[i], cls[i], cases[[i]]$target,
                cases[[i]]$label))
    if (!is.null(detail[[i]])) for (l in detail[[i]]$lines) cat("   |", l, "\n")
    else if (nzchar(msg[i])) cat("   |", msg[i], "\n")
    code <- unlist(strsplit(reproducer(cases[[i]]), "\n", fixed = TRUE))
    cat(paste0("   ", code), sep = "\n")
  }
}
cat(sprintf(paste("\nfuzz: %d calls in %.0f s with %d workers (seed %g, cap %d MiB%s):",
                  "%d results, %d R errors, %d out of memory, %d slow but interruptible, %d findings",
                  "(%d crashes, %d hangs, %d not conditions, %d bad results), %d not run\n"),
    sum(ran), secs, opt$workers, opt$seed, cap_mib, if (nzchar(opt$asan)) ", ASan" else "",
    sum(kind == "result", na.rm = TRUE), sum(kind == "error", na.rm = TRUE),
    sum(kind == "oom", na.rm = TRUE), sum(kind == "slow", na.rm = TRUE), length(findings),
    sum(kind == "crash", na.rm = TRUE), sum(kind == "hang", na.rm = TRUE),
    sum(kind == "not-a-condition", na.rm = TRUE), sum(kind == "bad-result", na.rm = TRUE),
    sum(!ran)))
unlink(work, recursive = TRUE)
quit(save = "no", status = if (length(findings)) 1L else 0L)
