# Whole imputations on the workers. The bootstrap of one completed data set
# is often too short to repay workers by itself (20 imputations of R = 2000
# at n = 500 take some 50 ms each), and setting workers up for each would
# cost more than it saves; the m analyses together repay them. Each worker
# then analyses whole completed data sets in turn, by itself (ncpus = 1,
# cl = NULL, no bar). Every imputation has its own seed, so the results are
# the same wherever an imputation runs.

# How the imputations of a call with workers (`asked` of them) are run:
# "chunks", each in turn with the workers for its own chunks, when one
# imputation's job (`one`, in seconds of one core) repays them by itself,
# or when the m jobs together do not (each one then runs in this process,
# as its run_note says); "imputations", whole imputations on the workers,
# otherwise.
imputation_route <- function(one, m, asked) {
  if (asked < 1L || m < 2L || is.na(one) || workers_repay(one) ||
      !workers_repay(m * one)) {
    return("chunks")
  }
  "imputations"
}

# What one core is estimated to take for the resamples of the analysis of
# one completed data set (serial_seconds()), NA for an analysis without
# resamples or one that cannot be set up: the analysis in turn then reports
# what is wrong, naming the data set, and gives its warnings.
imputation_seconds <- function(formula, set, args) {
  if (is.null(args$R)) return(NA_real_)
  tryCatch(suppressWarnings(suppressMessages({
    importance <- isTRUE(args$importance)
    input <- stdreg_input(formula, set)
    spec <- stats_spec(input, importance, args$blocks)
    serial_seconds(list(X = input$X, spec = spec, sizes = args$R))
  })), error = function(e) NA_real_)
}

# The workers a call asks for: the nodes of `cl`, or `ncpus`; 0 for none.
asked_workers <- function(args) {
  if (!is.null(args$cl)) return(length(args$cl))
  if (!is.null(args$ncpus) && args$ncpus > 1L) return(as.integer(args$ncpus))
  0L
}

# The analysis of imputation `job$i` as a worker runs it: its result, or
# its error (already saying which data set), and the warnings it gave. The
# formula travels without its environment, which is put back by the
# calling process (imputations_on_workers()); the completed data set holds
# every variable that the model reads.
imputation_job <- function(job, analysis, formula, args) {
  seen <- new.env(parent = emptyenv())
  one <- c(list(formula, job$set), args)
  if (!is.null(job$seed)) one$seed <- job$seed
  res <- tryCatch(in_imputation(job$i, do.call(analysis, one), seen),
                  error = function(e) conditionMessage(e))
  if (is.list(res)) environment(res$formula) <- globalenv()
  list(i = job$i, result = if (is.list(res)) res,
       error = if (is.character(res)) res, warnings = names(seen))
}

# Runs the analyses of all imputations on the workers and returns their
# results in order, each with `note` as its run_note. Warnings are added to
# `seen` as in_imputation() does; an error is that of the first data set
# that failed, as the analysis in turn would give it. The bar is not shown:
# the workers report nothing until they are done.
imputations_on_workers <- function(fun, formula, sets, seeds, args, seen,
                                   fork = .Platform$OS.type != "windows") {
  m <- length(sets)
  cl <- args$cl
  ncpus <- if (is.null(cl)) min(as.integer(args$ncpus), m) else length(cl)
  inner <- args
  inner$ncpus <- 1L
  inner["cl"] <- list(NULL)
  inner$progress <- FALSE
  shipped <- formula
  environment(shipped) <- globalenv()
  for (a in intersect(c("strata", "cluster"), names(inner))) {
    inner[a] <- list(bare_formula(inner[[a]]))
  }
  if (is.list(inner$blocks)) inner$blocks <- lapply(inner$blocks, bare_formula)
  jobs <- lapply(seq_len(m), function(i) {
    list(i = i, set = sets[[i]], seed = seeds[i])
  })
  got <- tasks_on_workers(jobs, imputation_job, analysis = fun,
                          formula = shipped, args = inner, ncpus = ncpus,
                          cl = cl, what = "the analysis of the imputations",
                          fork = fork)
  note <- sprintf(paste0("Run on one of %d workers, each analysing whole ",
                         "imputations"), ncpus)
  failed <- NULL
  results <- vector("list", m)
  for (i in seq_len(m)) {
    one <- got[[i]]
    if (!is.list(one) || !identical(one$i, i) ||
        (is.null(one$result) && is.null(one$error))) {
      failed <- failed %||% sprintf(paste0(
        "completed data set %d: the worker that analysed it ended without ",
        "returning its result (it was killed, perhaps for lack of memory)%s"),
        i, if (inherits(one, "try-error")) {
          paste0(": ", trimws(paste(as.character(one), collapse = " ")))
        } else "")
      next
    }
    if (!is.null(one$error)) {
      failed <- failed %||% one$error
      next
    }
    for (msg in one$warnings) seen[[msg]] <- unique(c(seen[[msg]], i))
    res <- one$result
    environment(res$formula) <- environment(formula)
    res$run_note <- note
    results[[i]] <- res
  }
  if (!is.null(failed)) stop(failed, call. = FALSE)
  results
}

# A formula sent to the workers goes without the environment it was made
# in, which would travel with it, whatever it holds; what it reads is in
# the completed data set.
bare_formula <- function(f) {
  if (inherits(f, "formula")) environment(f) <- globalenv()
  f
}
