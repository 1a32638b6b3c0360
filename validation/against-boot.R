# kovrin's intervals beside boot::boot + boot.ci on the same data sets.
#
#   Rscript validation/against-boot.R [--reps 1000] [--ncpus N] [--seed S]
#
# The coverage study compares its figures with published boot figures from
# other data sets, so a difference there mixes Monte Carlo error of two
# studies with any real difference in the intervals. Here both packages get
# the same data sets (the first --reps of each reference cell of
# coverage.R with the same --seed), so the paired difference in coverage
# isolates what the interval definitions and the bootstrap draws contribute.
# boot resamples with its own draws; its BCa acceleration uses jackknife
# influence values, as in the reference figures.

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L])))
  else normalizePath("validation")
})
source(file.path(script_dir, "coverage.R"))

reference_cells <- unique(reference[, c("n", "data")])
compared <- c("betastar:x1", "rsq")

# The statistics of one resample, computed in R from the covariance matrix,
# independently of the compiled code.
boot_statistic <- function(d, i) population_values(stats::cov(d[i, ]))[compared]

paired_chunk <- function(task, B) {
  assign(".Random.seed", task$stream, envir = globalenv())
  gen <- generators[[task$data]]
  rows <- list()
  for (r in seq_len(task$reps)) {
    X <- gen(task$n)
    seed <- sample.int(.Machine$integer.max, 1L)
    saved <- get(".Random.seed", envir = globalenv())
    k <- api_intervals(X, B, seed)
    # boot draws from the global stream; seeding it from the same seed keeps
    # the chunk reproducible without touching the data stream.
    set.seed(seed)
    b <- boot::boot(X, boot_statistic, R = B)
    assign(".Random.seed", saved, envir = globalenv())
    for (j in seq_along(compared)) {
      nm <- compared[j]
      L <- boot::empinf(b, index = j, type = "jack")
      ci <- boot::boot.ci(b, conf = level, type = c("perc", "bca"), index = j,
                          L = L)
      th <- theta[[nm]]
      lims <- list(pc = rbind(k$lims[nm, , "pc"], ci$percent[4:5]),
                   bca = rbind(k$lims[nm, , "bca"], ci$bca[4:5]))
      for (ty in names(lims)) {
        m <- lims[[ty]]
        rows[[length(rows) + 1L]] <- data.frame(
          n = task$n, data = task$data, statistic = nm, type = ty,
          kovrin = m[1, 1] <= th && th <= m[1, 2],
          boot = m[2, 1] <= th && th <= m[2, 2],
          d_lower = m[1, 1] - m[2, 1], d_upper = m[1, 2] - m[2, 2],
          stringsAsFactors = FALSE)
      }
    }
  }
  do.call(rbind, rows)
}

paired_main <- function(args) {
  if (!requireNamespace("boot", quietly = TRUE)) {
    stop("this comparison needs the boot package.", call. = FALSE)
  }
  opt <- parse_args(args)
  if (!("--reps" %in% args)) opt$reps <- 1000L
  if (opt$reps %% 25L != 0L) {
    stop(sprintf("--reps must be a multiple of 25 (the chunk size), not %d.",
                 opt$reps), call. = FALSE)
  }
  suppressPackageStartupMessages(library(kovrin))
  # The same cells and streams as the full coverage study, so that these data
  # sets are the first ones of each cell there.
  cells <- expand.grid(data = names(generators), n = c(50L, 100L, 200L),
                       stringsAsFactors = FALSE)[, c("n", "data")]
  tasks <- make_tasks(cells, 2000L, opt$seed, chunk = 25L)
  keep <- vapply(tasks, function(t) {
    any(t$n == reference_cells$n & t$data == reference_cells$data)
  }, logical(1))
  tasks <- tasks[keep]
  per_cell <- ave(seq_along(tasks), vapply(tasks, `[[`, 0L, "cell"),
                  FUN = seq_along)
  tasks <- tasks[per_cell <= opt$reps / 25L]
  cat(sprintf(paste0("kovrin %s and boot %s on the same %d data sets per cell;",
                     " B = %d, seed %d, %d cores\n"),
              as.character(utils::packageVersion("kovrin")),
              as.character(utils::packageVersion("boot")), opt$reps, opt$B,
              opt$seed, opt$ncpus))
  started <- proc.time()[["elapsed"]]
  out <- parallel::mclapply(tasks, paired_chunk, B = opt$B,
                            mc.cores = opt$ncpus, mc.preschedule = FALSE)
  failed <- vapply(out, inherits, logical(1), "try-error")
  if (any(failed)) {
    stop(sprintf("%d chunks failed; the first said: %s", sum(failed),
                 as.character(out[[which(failed)[1]]])), call. = FALSE)
  }
  res <- do.call(rbind, out)
  key <- interaction(res$statistic, res$n, res$data, res$type, drop = TRUE,
                     lex.order = TRUE)
  tab <- do.call(rbind, lapply(split(res, key), function(s) {
    d <- s$kovrin - s$boot
    data.frame(statistic = s$statistic[1], n = s$n[1], data = s$data[1],
               type = s$type[1], kovrin = sprintf("%.3f", mean(s$kovrin)),
               boot = sprintf("%.3f", mean(s$boot)),
               diff = sprintf("%+.4f", mean(d)),
               se = sprintf("%.4f", stats::sd(d) / sqrt(length(d))),
               discordant = sum(d != 0),
               lower_mad = sprintf("%.4f", mean(abs(s$d_lower))),
               upper_mad = sprintf("%.4f", mean(abs(s$d_upper))),
               stringsAsFactors = FALSE)
  }))
  ref <- merge(tab, reference, by = c("statistic", "n", "data", "type"),
               sort = FALSE, suffixes = c("", "_published"))
  names(ref)[names(ref) == "boot_published"] <- "published"
  ref$published <- sprintf("%.3f", ref$published)
  cat(strwrap(paste("Coverage on the same data sets; diff = kovrin - boot",
                    "with its paired standard error; discordant = data sets",
                    "covered by one package only; lower_mad, upper_mad = mean",
                    "absolute difference of the limits; published = the",
                    "reference figure from other data sets."), 78),
      sep = "\n")
  print(ref, row.names = FALSE)
  cat(sprintf("\nWall time %.1f s on %d core(s).\n",
              proc.time()[["elapsed"]] - started, opt$ncpus))
  invisible(res)
}

options(width = 150)
paired_main(commandArgs(TRUE))
