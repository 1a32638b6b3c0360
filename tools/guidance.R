# Writes the help's table of which interval to use (the roxygen template
# man-roxygen/guidance.R, which ?confint.stdreg_resample includes) from the
# coverage study of the defaults, validation/results/default-coverage.csv,
# its held-out run and the full double bootstrap's reference run, so that
# the figures the help gives are the study's. Run roxygen2 afterwards.
#
#   Rscript tools/guidance.R           rewrite the template
#   Rscript tools/guidance.R --check   rewrite nothing; exit 1 if it differs
args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
results <- file.path("validation", "results")
out_file <- file.path("man-roxygen", "guidance.R")

read_study <- function(stem) {
  f <- file.path(results, paste0(stem, ".csv"))
  if (!file.exists(f)) stop("missing ", f, call. = FALSE)
  tab <- utils::read.csv(f, stringsAsFactors = FALSE)
  tab$statistic <- sub(":.*$", "", tab$parameter)
  tab$family <- tab$design
  tab
}
main <- read_study("default-coverage")
held <- read_study("default-coverage-heldout")
full_file <- file.path(results, "default-coverage-full.csv")
full <- if (file.exists(full_file)) read_study("default-coverage-full")
full_ho <- if (!is.null(full)) read_study("default-coverage-heldout-full")
# The inner resamples of the full run, from the first line of its summary.
full_m <- if (!is.null(full)) {
  as.integer(sub("^.*M = ([0-9]+).*$", "\\1", readLines(
    file.path(results, "default-coverage-full.txt"), n = 1L)))
}

# Per cell of a design family, the mean coverage over the parameters of a
# statistic, for one type; the range over the cells as ".91-.94".
cell_means <- function(tab, family, statistic, type) {
  s <- tab[tab$family == family & tab$statistic == statistic &
             tab$type == type, ]
  if (!nrow(s)) return(numeric(0))
  tapply(s$coverage, paste(s$data, s$n), mean)
}
span <- function(x) {
  if (!length(x) || all(is.na(x))) return("")
  r <- sub("^0", "", sprintf("%.3f", range(x, na.rm = TRUE)))
  if (r[1L] == r[2L]) r[1L] else paste0(r[1L], "-", r[2L])
}

families <- c(`skewed-x` = "skewed x, errors spreading with it (n 50-200)",
              heavy = "t(3)-t(5) errors (n 60-120)",
              clusters = "20-40 unequal clusters")
statistics <- c(betastar = "slopes", spcor = "`spcor`", rsq = "`rsq`",
                adjrsq = "`adjrsq`", pcorsq = "`pcorsq`")
# The study's names of its types, as the help names them.
type_labels <- c(pc = "percentile", bc = "BC", bca = "BCa", norm = "normal",
                 basic = "basic", expanded = "expanded",
                 exp_p = "expanded with m - p units",
                 bc_exp = "expanded BC", bca_exp = "BCa at the expanded level",
                 fast = "fast calibrated",
                 fast_exp = "fast calibrated at the expanded level",
                 jack_t = "jackknife t", full = "calibrated",
                 stud = "studentized")
default_label <- type_labels
# The type each default is in the study, by family and statistic: what
# default_types() chooses (R/defaults.R).
study_default <- function(family, statistic) {
  if (statistic == "rsq" && family != "clusters") "bc_exp" else "expanded"
}

rows <- character(0)
for (fam in names(families)) for (st in names(statistics)) {
  def <- study_default(fam, st)
  # The types a user can ask for (and the jackknife's), not the study's
  # variants of them.
  others <- setdiff(unique(main$type),
                    c("default", def, "exp_p", "bca_exp", "fast_exp"))
  best <- vapply(others, function(ty) {
    m <- cell_means(main, fam, st, ty)
    if (length(m)) mean(m) else NA_real_
  }, 0)
  best <- names(sort(best, decreasing = TRUE))[1L]
  rows <- c(rows, sprintf(
    "#' | %s | %s | %s | %s (%s) | %s | %s %s |",
    families[[fam]], statistics[[st]], default_label[[def]],
    span(cell_means(main, fam, st, def)), span(cell_means(held, fam, st, def)),
    span(cell_means(main, fam, st, "pc")),
    type_labels[[best]], span(cell_means(main, fam, st, best))))
}

full_rows <- character(0)
if (!is.null(full)) {
  for (fam in names(families)) for (st in c("betastar", "rsq", "adjrsq", "pcorsq")) {
    both <- function(type) {
      sprintf("%s (%s)", span(cell_means(full, fam, st, type)),
              span(cell_means(full_ho, fam, st, type)))
    }
    full_rows <- c(full_rows, sprintf(
      "#' | %s | %s | %s | %s | %s | %s |", families[[fam]], statistics[[st]],
      both("default"), both("full"), both("stud"), both("fast")))
  }
}

reps <- function(tab) max(tab$valid)
# The full double bootstrap's coverage of the skewed predictor's slope at
# the smallest n.
x1_full <- function(tab) {
  s <- tab[tab$family == "skewed-x" & tab$parameter == "betastar:x1" &
             tab$type == "full", ]
  s$coverage[s$n == min(s$n)]
}
plain_types <- c("pc", "bc", "bca", "norm", "basic", "expanded", "bc_exp")
heavy3 <- main[main$family == "heavy" & grepl("t(3)", main$data, fixed = TRUE) &
                 main$statistic == "rsq" & main$type %in% plain_types, ]
skew50 <- main[main$family == "skewed-x" & main$n == min(main$n[main$family == "skewed-x"]) &
                 main$parameter == "betastar:x1" & main$type != "default", ]
skew50 <- skew50[order(-skew50$coverage), ]
text <- c(
  "# Generated by tools/guidance.R from validation/results/default-coverage*.csv:",
  "# do not edit by hand.",
  "#' @section Which interval for which statistic:",
  "#' Without `type`, each statistic gets the interval that covered best in",
  "#' the coverage studies of `validation/` in the source repository",
  "#' (`default-coverage.R`; population values exact, `R = 999`, 95% intervals,",
  sprintf("#' %d data sets a cell, Monte Carlo SE about %.3f; in parentheses the",
          reps(main), sqrt(0.95 * 0.05 / reps(main))),
  sprintf("#' held-out run on other streams and other design details, %d a cell):",
          reps(held)),
  "#' the expanded percentile for every statistic but R-squared; for `rsq`",
  "#' the expanded BC interval when rows are resampled and the expanded",
  "#' percentile with clusters. After a full double bootstrap",
  "#' (`calibrate = M`) with rows resampled, slopes and `rsq` get the",
  "#' calibrated percentile (second table). `type = \"pc\"` gives the",
  "#' percentile interval throughout. Coverage is the range over the cells",
  "#' of a design of the mean over the statistic's parameters:",
  "#'",
  "#' | design | statistic | default | its coverage (held out) | percentile | best other type |",
  "#' |:--|:--|:--|:--|:--|:--|",
  rows,
  "#'",
  "#' The expanded percentile covers at least what the percentile interval",
  "#' covers (it is that interval at a wider level) and tends to it as n",
  "#' grows. Where no type comes near 95%: R-squared with t(3) errors (the",
  sprintf("#' bootstrap types %s at n = 60 and 120), and the slope of the skewed",
          span(heavy3$coverage)),
  sprintf("#' predictor itself at n = 50 (at best %s, %s). The jackknife",
          span(skew50$coverage[1L]), type_labels[[skew50$type[1L]]]),
  "#' interval with t quantiles (of [stdreg_jack()]) covered as well",
  "#' as the expanded percentile for slopes and better for `adjrsq` with",
  "#' heavy-tailed errors.",
  if (length(full_rows)) c(
    "#'",
    "#' With `calibrate = M` (a double bootstrap, about M + 1 times the work)",
    "#' the calibrated percentile and the studentized (`\"stud\"`) intervals,",
    "#' beside the default and the fast double bootstrap (`calibrate = \"fast\"`,",
    sprintf("#' one inner resample per resample), on %d data sets a cell, M = %d",
            reps(full), full_m),
    "#' (`default-coverage-full.csv`; in parentheses its held-out run):",
    "#'",
    "#' | design | statistic | default of a plain run | calibrated | studentized | fast |",
    "#' |:--|:--|:--|:--|:--|:--|",
    full_rows,
    "#'",
    "#' The fast double bootstrap does not hold: it covered less than the",
    "#' full one and less than the percentile interval for most statistics",
    "#' (one inner resample cannot see how the spread of the replicates",
    "#' changes from resample to resample, which is most of what the full",
    "#' calibration corrects), so it is no default; use `calibrate = 199`.",
    "#' With rows resampled the calibrated interval covered slopes and `rsq`",
    "#' better than the default, also in the held-out run, and is their",
    "#' default once `calibrate = M` has been run; for the slope of the",
    sprintf("#' skewed predictor at n = 50 it covered %s (held out %s), which no",
            span(x1_full(full)), span(x1_full(full_ho))),
    "#' plain type reached.",
    "#' With clusters it fell short in the held-out run, and it hurts",
    "#' squared partial correlations: neither takes it by default."),
  "#'",
  "#' The earlier studies there (`coverage.csv`, `rsq-coverage*.csv`,",
  "#' `calibrated-coverage*.csv`) back the rest: for squared partial",
  "#' correlations and dominance weights not `\"norm\"` or `\"basic\"`; BCa",
  "#' undercovers slopes on skewed data and every statistic with clusters;",
  "#' the calibrated interval hurts squared partial correlations, the",
  "#' adjusted R-squared of a population R-squared near 0 and the gain of a",
  "#' small block, where the expanded percentile, the default, did well.")

if (check) {
  same <- file.exists(out_file) && identical(readLines(out_file), text)
  if (!same) {
    cat(out_file, "differs from what tools/guidance.R writes\n")
    quit(status = 1L)
  }
} else {
  dir.create(dirname(out_file), showWarnings = FALSE)
  writeLines(text, out_file)
  cat("wrote", out_file, "\n")
}
