# Worker of tools/fuzz.R; the only process of the hunt that loads kovrin.
#
#   Rscript fuzz-worker.R discover CORPUS OUT   targets and valid arguments
#   Rscript fuzz-worker.R run CORPUS PLAN       cases named on stdin
#
# In run mode the worker reads case numbers from stdin, one a line, and
# answers on stdout with "start i" before the call and "done i kind class
# message" after it; "start i" also goes to stderr, so that whatever a dying
# worker prints there can be told apart by case.
args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]
source(args[[2]], local = TRUE)
suppressPackageStartupMessages(library(kovrin))
ns <- asNamespace("kovrin")

one_line <- function(x, width = 300L) {
  x <- gsub("[\t\r\n]+", " ", paste(x, collapse = " "))
  if (nchar(x) > width) paste0(substr(x, 1L, width), "...") else x
}

# Evaluates the argument expressions afresh and calls the target, with
# output and warnings kept away from the protocol on stdout.
call_target <- function(target, exprs) {
  env <- new.env(parent = globalenv())
  values <- lapply(exprs, eval, envir = env)
  # An extra argument for `...` goes in unnamed.
  names(values)[names(values) == "..."] <- ""
  if (identical(target$type, "native")) {
    # By name, so that .Call checks the argument count; quote = TRUE lets
    # symbols and calls reach the routine as they are.
    values <- c(list(target$routine), unname(values), list(PACKAGE = "kovrin"))
    fun <- .Call
  } else {
    fun <- get(target$name, envir = ns, inherits = FALSE)
  }
  sink(nullfile())
  on.exit(while (sink.number() > 0L) sink())
  withCallingHandlers(
    do.call(fun, values, quote = TRUE),
    warning = function(w) invokeRestart("muffleWarning"),
    message = function(m) invokeRestart("muffleMessage"))
}

oom_pattern <- "cannot allocate|bad_alloc|memory exhausted|vector memory limit"

run_case <- function(target, exprs) {
  res <- tryCatch(list(kind = "result", value = call_target(target, exprs)),
                  error = function(e) list(kind = "error", cond = e),
                  interrupt = function(i) list(kind = "slow"))
  # The parent interrupts a case that runs too long: one that answers is
  # slow, not stuck.
  if (res$kind == "slow") return(c("slow", "interrupt", "stopped by an interrupt"))
  if (res$kind == "error") {
    e <- res$cond
    msg <- tryCatch(conditionMessage(e), error = function(err) NULL)
    if (!inherits(e, "condition") || !is.character(msg) || length(msg) != 1L) {
      return(c("not-a-condition", one_line(class(e)), one_line(utils::capture.output(str(e)))))
    }
    kind <- if (grepl(oom_pattern, msg) || inherits(e, "std::bad_alloc")) "oom" else "error"
    return(c(kind, class(e)[[1]], one_line(msg)))
  }
  # Walking the whole result makes a malformed object (bad length, freed
  # memory, a wrong type tag) fail here rather than in a later case.
  ok <- tryCatch({
    serialize(res$value, NULL)
    TRUE
  }, error = function(e) one_line(conditionMessage(e)))
  if (!isTRUE(ok)) return(c("bad-result", "serialize", ok))
  c("result", one_line(class(res$value)), "")
}

if (mode == "run") {
  plan <- readRDS(args[[3]])
  con <- file("stdin", open = "r")
  # The parent's interrupt can arrive just after a case has ended, while
  # this worker cleans up or waits for the next one; it is meant for the
  # case only, so there it is swallowed.
  late <- function(i) NULL
  repeat {
    line <- NULL
    while (is.null(line)) line <- tryCatch(readLines(con, n = 1L), interrupt = late)
    if (!length(line) || identical(line, "quit")) break
    i <- as.integer(line)
    case <- plan$cases[[i]]
    target <- plan$targets[[case$target]]
    cat("start", i, "\n")
    flush(stdout())
    cat("start", i, "\n", file = stderr())
    out <- run_case(target, case$exprs)
    while (is.null(tryCatch({
      gc()
      TRUE
    }, interrupt = late))) NULL
    cat("done", i, paste(out, collapse = "\t"), "\n", sep = "\t")
    flush(stdout())
  }
  quit(save = "no", status = 0L)
}

# Discovery: the registered routines, then every exported function and every
# registered S3 method, each with arguments that work where they can be
# found; the parent never loads the package, so it learns all this from here.
stopifnot(mode == "discover")
routines <- names(getDLLRegisteredRoutines("kovrin")$.Call)
targets <- list()
for (r in routines) {
  name <- sub("^_kovrin_", "", r)
  valid <- fuzz_native_valid[[name]]
  n_args <- getDLLRegisteredRoutines("kovrin")$.Call[[r]]$numParameters
  if (is.null(valid) || length(valid) != n_args) {
    # A routine this corpus does not know: numbers as placeholders.
    valid <- stats::setNames(rep(list(quote(1)), n_args), paste0("a", seq_len(n_args)))
  }
  targets[[name]] <- list(type = "native", name = name, routine = r,
                          slots = names(valid), valid = valid, works = NA)
}

works <- function(fun, exprs) {
  setTimeLimit(elapsed = 20, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  res <- tryCatch(call_target(list(type = "export", name = fun), exprs),
                  error = function(e) e)
  if (inherits(res, "error")) NULL else list(value = res)
}

# An argument without a default has the empty symbol as its formal, which
# cannot be bound to a variable without making that variable missing.
has_default <- function(f, nm) {
  fm <- formals(f)
  !(is.symbol(fm[[nm]]) && identical(as.character(fm[[nm]]), ""))
}

# Finds arguments for a function: named candidates for the arguments without
# a default (and for R and seed, to keep replicates few and reproducible).
find_valid <- function(fun, pool = list()) {
  f <- get(fun, envir = ns)
  slots <- setdiff(names(formals(f)), "...")
  fixed <- intersect(slots, c("R", "B", "nboot", "reps", "seed", "ncores", "cores"))
  need <- slots[!vapply(slots, has_default, logical(1), f = f)]
  cand <- lapply(stats::setNames(need, need), function(nm) c(pool, fuzz_candidates(nm)))
  base <- lapply(stats::setNames(fixed, fixed), function(nm) fuzz_candidates(nm)[[1]])
  first <- function() lapply(cand, `[[`, 1L)
  tries <- list(c(first(), base))
  for (nm in need) {
    for (cnd in cand[[nm]][-1]) {
      exprs <- first()
      exprs[[nm]] <- cnd
      tries[[length(tries) + 1L]] <- c(exprs, base)
    }
  }
  tries <- c(tries, lapply(tries, function(t) t[setdiff(names(t), fixed)]))
  for (t in utils::head(tries, 40L)) {
    r <- works(fun, t)
    if (!is.null(r)) return(list(valid = t, works = TRUE, value = r$value))
  }
  list(valid = tries[[1]], works = FALSE, value = NULL)
}

slots_of <- function(fun) names(formals(get(fun, envir = ns)))

exports <- sort(getNamespaceExports("kovrin"))
exports <- exports[vapply(exports, function(e) is.function(get(e, envir = ns)), logical(1))]
objects <- list()
for (e in exports) {
  v <- find_valid(e)
  targets[[e]] <- list(type = "export", name = e, slots = slots_of(e),
                       valid = v$valid, works = v$works)
  if (v$works && is.object(v$value)) {
    objects[[length(objects) + 1L]] <- list(
      expr = as.call(c(list(call("::", quote(kovrin), as.name(e))), v$valid)),
      class = class(v$value))
  }
}

# S3 methods: the first argument is an object of their class, built by an
# exported function or by another method (summary objects, for instance).
s3 <- getNamespaceInfo(ns, "S3methods")
methods <- if (NROW(s3)) unique(s3[, 3L]) else character(0)
methods <- methods[vapply(methods, function(m) exists(m, envir = ns, inherits = FALSE) &&
                                       is.function(get(m, envir = ns)), logical(1))]
method_class <- stats::setNames(s3[match(methods, s3[, 3L]), 2L], methods)
method_generic <- stats::setNames(s3[match(methods, s3[, 3L]), 1L], methods)
pending <- methods
for (round in 1:2) {
  for (m in pending) {
    cls <- method_class[[m]]
    mine <- Filter(function(o) cls %in% o$class, objects)
    pool <- lapply(mine, `[[`, "expr")
    f <- get(m, envir = ns)
    first <- names(formals(f))[1]
    v <- if (length(pool) && !is.null(first) && first != "...") {
      exprs <- stats::setNames(list(pool[[1]]), first)
      r <- works(m, exprs)
      if (!is.null(r)) list(valid = exprs, works = TRUE, value = r$value) else find_valid(m, pool)
    } else find_valid(m, pool)
    if (round == 1L && !v$works) next
    targets[[m]] <- list(type = "method", name = m, slots = slots_of(m),
                         valid = v$valid, works = v$works)
    if (v$works && is.object(v$value) && !identical(method_generic[[m]], "print")) {
      objects[[length(objects) + 1L]] <- list(
        expr = as.call(c(list(as.name(method_generic[[m]])), v$valid)),
        class = class(v$value))
    }
  }
  pending <- setdiff(pending, names(targets))
}
saveRDS(targets, args[[3]])
