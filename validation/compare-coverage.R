# Coverage of the current study against a reference run, cell by cell.
#
#   Rscript validation/compare-coverage.R [--tol 0.015] [NEW.csv REFERENCE.csv]
#
# By default validation/results/coverage.csv (written by coverage.R) against
# validation/results/coverage-reference.csv (the same study with the earlier
# bootstrap draws). For every cell (n, data) it prints the largest absolute
# difference in coverage over all statistics and interval types, where it
# occurs, with the standard error of the difference of two independent
# estimates there, and the mean absolute difference: once over the nonzero
# parameters and once over all of them. Both runs must have the same cells,
# statistics, types and B. The exit status is 1 when a cell differs by more
# than --tol in either table.

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L])))
  else normalizePath("validation")
})

args <- commandArgs(trailingOnly = TRUE)
tol <- 0.015
at <- match("--tol", args)
if (!is.na(at)) {
  tol <- as.numeric(args[at + 1L])
  if (!is.finite(tol) || tol < 0) stop("--tol needs a number >= 0.", call. = FALSE)
  args <- args[-c(at, at + 1L)]
}
files <- if (length(args) == 2L) {
  args
} else if (length(args) == 0L) {
  file.path(script_dir, "results", c("coverage.csv", "coverage-reference.csv"))
} else {
  stop("give both CSV files (new, reference) or neither.", call. = FALSE)
}

new <- utils::read.csv(files[1L], stringsAsFactors = FALSE)
ref <- utils::read.csv(files[2L], stringsAsFactors = FALSE)
key <- c("n", "data", "statistic", "type")
m <- merge(new, ref, by = key, suffixes = c("", "_ref"))
if (nrow(m) != nrow(new) || nrow(m) != nrow(ref)) {
  stop(sprintf("the runs differ in their cells: %d rows, %d in the reference, %d in common.",
               nrow(new), nrow(ref), nrow(m)), call. = FALSE)
}
if (any(m$B != m$B_ref)) stop("the runs used different B.", call. = FALSE)

m$diff <- m$coverage - m$coverage_ref
m$se_diff <- sqrt(m$coverage * (1 - m$coverage) / m$valid +
                    m$coverage_ref * (1 - m$coverage_ref) / m$valid_ref)
cells <- unique(new[, c("n", "data")])

# One row per cell: the largest difference among the rows `use` of m.
per_cell <- function(use) {
  do.call(rbind, lapply(seq_len(nrow(cells)), function(i) {
    s <- m[use & m$n == cells$n[i] & m$data == cells$data[i], ]
    j <- which.max(abs(s$diff))
    data.frame(n = cells$n[i], data = cells$data[i],
               replications = sprintf("%d/%d", min(s$valid), min(s$valid_ref)),
               max_abs_diff = sprintf("%.4f", abs(s$diff[j])),
               at = paste(s$statistic[j], s$type[j]),
               new = sprintf("%.4f", s$coverage[j]),
               reference = sprintf("%.4f", s$coverage_ref[j]),
               se_diff = sprintf("%.4f", s$se_diff[j]),
               mean_abs_diff = sprintf("%.4f", mean(abs(s$diff))),
               within = if (abs(s$diff[j]) <= tol) "yes" else "NO",
               stringsAsFactors = FALSE)
  }))
}

show <- function(tab, title) {
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  print(tab, row.names = FALSE, right = FALSE)
  over <- sum(tab$within == "NO")
  cat(sprintf("%d of %d cells within %.3f.\n", nrow(tab) - over, nrow(tab),
              tol))
  over
}

options(width = 150)
cat(sprintf("Coverage: %s against %s (B = %s; %d statistics x %d types per cell)\n",
            basename(files[1L]), basename(files[2L]),
            paste(unique(new$B), collapse = ","), length(unique(new$statistic)),
            length(unique(new$type))))
cat(sprintf(paste0("Largest |difference| in coverage per cell; se_diff is the ",
                   "standard error of the difference of two independent ",
                   "estimates there; tolerance %.3f.\n"), tol))
# coverage.R reports the parameters equal to zero apart: a squared
# correlation's interval cannot cover 0 from above, so their coverage depends
# on how limits at the bound of the range are treated, not on the draws.
zero <- m$theta == 0
over_nonzero <- show(per_cell(!zero), "Nonzero parameters")
over_all <- show(per_cell(rep(TRUE, nrow(m))),
                 "All parameters, those equal to zero included")
cat(sprintf("\nLargest difference overall %.4f (nonzero parameters %.4f).\n",
            max(abs(m$diff)), max(abs(m$diff[!zero]))))
if (over_nonzero > 0L || over_all > 0L) quit(status = 1)
