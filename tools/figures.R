# Regenerates the figures of README.md, the coverage tables of
# validation/README.md and the coverage figures that the vignette quotes,
# from a run of the installed package and from the results of the coverage
# study, so that none of them can drift from the code.
#
#   Rscript tools/figures.R           rewrite them
#   Rscript tools/figures.R --check   rewrite nothing; exit 1 if one differs
#
# In README.md a line `<!-- figures: output -->` before a fenced block marks
# it as the output of the R block above it: every R block of the README runs
# in order in one R session (so later blocks see what earlier ones made),
# and the marked block gets what that R block printed, warnings included, as
# a terminal shows it. `<!-- figures: timing -->` marks the same for output
# with timings, which --check does not compare. `<!-- figures: coverage-mean
# -->` and `<!-- figures: coverage-cells -->` mark the tables made from
# validation/results/coverage.csv, in README.md or validation/README.md. `<!-- figures: not-run -->` before an R
# block leaves it out of the run: an example that needs what this machine
# has not (other hosts, say). vignettes/coverage.csv holds the rows of
# that file which the vignette reads when it is built.
#
# man/figures/intervals.png is the README's picture of the intervals of the
# attitude example, and man/figures/intervals.csv the table it was drawn
# from. A PNG's bytes depend on the fonts and the graphics library of the
# machine that drew it, so --check compares the table drawn, not the image.
args <- commandArgs(trailingOnly = TRUE)
check <- "--check" %in% args
readme_file <- "README.md"
validation_readme <- file.path("validation", "README.md")
coverage_file <- file.path("validation", "results", "coverage.csv")
vignette_coverage <- file.path("vignettes", "coverage.csv")

fence_end <- function(lines, from) {
  end <- which(lines[seq.int(from + 1L, length(lines))] == "```")[1L]
  if (is.na(end)) stop("no end to the block at line ", from, call. = FALSE)
  from + end
}

not_run_mark <- "<!-- figures: not-run -->"

# The R blocks of a markdown file: first and last line of their code.
r_blocks <- function(lines) {
  starts <- which(lines == "```r")
  lapply(starts, function(s) c(s + 1L, fence_end(lines, s) - 1L))
}

# Runs the R blocks in one R process, as Rscript runs a file, and returns
# what each printed (messages and warnings in their place).
run_blocks <- function(lines, blocks) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  code <- c("sink(stdout(), type = \"message\")", "options(width = 80)",
            unlist(lapply(seq_along(blocks), function(i) {
              b <- blocks[[i]]
              run <- b[1L] < 3L || lines[b[1L] - 2L] != not_run_mark
              c(sprintf("cat(\"@@begin %d@@\\n\")", i),
                if (run) lines[b[1L]:b[2L]],
                sprintf("cat(\"@@end %d@@\\n\")", i))
            })))
  writeLines(code, script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) {
    cat(out, sep = "\n")
    stop("the R blocks of ", readme_file, " failed", call. = FALSE)
  }
  lapply(seq_along(blocks), function(i) {
    from <- match(sprintf("@@begin %d@@", i), out)
    to <- match(sprintf("@@end %d@@", i), out)
    if (to == from + 1L) character(0) else out[seq.int(from + 1L, to - 1L)]
  })
}

coverage <- utils::read.csv(coverage_file, stringsAsFactors = FALSE)
types <- c("pc", "bc", "bca", "norm", "basic")
datas <- c("normal", "skewed", "heteroscedastic")
cells <- expand.grid(data = datas, n = sort(unique(coverage$n)),
                     stringsAsFactors = FALSE)[, c("n", "data")]
f3 <- function(x) sprintf("%.3f", x)
table_lines <- function(header, rows) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---|", length(header)), collapse = "")),
    vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"), ""))
}
cell_coverage <- function(n, data, statistic, type) {
  hit <- coverage$n == n & coverage$data == data &
    coverage$statistic == statistic & coverage$type == type
  stopifnot(sum(hit) == 1L)
  coverage$coverage[hit]
}

# Mean (lowest) coverage over the nonzero parameters of each cell.
coverage_mean <- function() {
  rows <- lapply(seq_len(nrow(cells)), function(i) {
    c(cells$n[i], cells$data[i], vapply(types, function(type) {
      x <- coverage$coverage[coverage$n == cells$n[i] &
                               coverage$data == cells$data[i] &
                               coverage$type == type & coverage$theta != 0]
      sprintf("%s (%s)", f3(mean(x)), f3(min(x)))
    }, ""))
  })
  table_lines(c("n", "data", types), rows)
}

# Coverage of the first slope and of R-squared in each cell.
coverage_cells <- function() {
  rows <- lapply(seq_len(nrow(cells)), function(i) {
    c(cells$n[i], cells$data[i],
      vapply(types, function(type) {
        f3(cell_coverage(cells$n[i], cells$data[i], "betastar:x1", type))
      }, ""),
      vapply(types, function(type) {
        f3(cell_coverage(cells$n[i], cells$data[i], "rsq", type))
      }, ""))
  })
  table_lines(c("n", "data", paste("β₁", types), paste("R²", types)), rows)
}

# The lines of a file with every marked figure made anew; with
# `keep_timing`, the timing figures are left as they are.
regenerate_readme <- function(lines, keep_timing = FALSE) {
  blocks <- r_blocks(lines)
  block_end <- vapply(blocks, `[`, 0L, 2L)
  marks <- grep("^<!-- figures: [a-z-]+ -->$", lines)
  kinds <- sub("^<!-- figures: ([a-z-]+) -->$", "\\1", lines[marks])
  outputs <- if (any(kinds %in% c("output", "timing"))) {
    run_blocks(lines, blocks)
  }
  # From the last mark up, so that the line numbers above stay valid.
  for (m in rev(seq_along(marks))) {
    at <- marks[m]
    kind <- kinds[m]
    if (kind == "not-run") next
    if (kind %in% c("output", "timing")) {
      if (lines[at + 1L] != "```") stop("no block after line ", at, call. = FALSE)
      above <- which(block_end < at)
      if (!length(above)) stop("no R block above line ", at, call. = FALSE)
      last <- fence_end(lines, at + 1L)
      if (kind == "timing" && keep_timing) next
      new <- c("```", outputs[[max(above)]], "```")
    } else {
      new <- switch(kind, `coverage-mean` = coverage_mean(),
                    `coverage-cells` = coverage_cells(),
                    stop("unknown figure ", kind, call. = FALSE))
      last <- at
      while (last < length(lines) && startsWith(lines[last + 1L], "|")) {
        last <- last + 1L
      }
    }
    lines <- c(lines[seq_len(at)], new, lines[-seq_len(last)])
  }
  lines
}

# The rows of the coverage results that the vignette quotes.
vignette_rows <- function() {
  keep <- coverage$data == "normal" & coverage$n %in% c(50, 200) &
    coverage$statistic %in% c("betastar:x1", "rsq")
  coverage[keep, c("n", "data", "statistic", "type", "coverage", "miss_below",
                   "miss_above")]
}

intervals_png <- file.path("man", "figures", "intervals.png")
intervals_csv <- file.path("man", "figures", "intervals.csv")

# Draws the picture of the intervals to `png` in a separate R process, as
# a user of the installed package would, and returns the table drawn.
draw_intervals <- function(png) {
  script <- tempfile(fileext = ".R")
  csv <- tempfile(fileext = ".csv")
  on.exit(unlink(c(script, csv)))
  writeLines(c(
    "library(kovrin)",
    "b <- stdreg_boot(lm(rating ~ ., attitude), R = 5000, seed = 2026,",
    "                 progress = FALSE)",
    sprintf("grDevices::png(%s, width = 800, height = 600, res = 96)",
            deparse(png)),
    "tab <- plot(b, c(\"betastar\", \"rsq\", \"adjrsq\"), kind = \"intervals\")",
    "invisible(grDevices::dev.off())",
    sprintf("utils::write.csv(tab, %s, row.names = FALSE)", deparse(csv))),
    script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE, stderr = TRUE)
  if (!is.null(attr(out, "status"))) {
    cat(out, sep = "\n")
    stop("drawing ", intervals_png, " failed", call. = FALSE)
  }
  utils::read.csv(csv, stringsAsFactors = FALSE)
}

# The numbers drawn agree to rounding; everything else exactly.
same_intervals <- function(old, new) {
  isTRUE(all.equal(old, new, tolerance = 1e-8, check.attributes = FALSE))
}

old <- readLines(readme_file, warn = FALSE, encoding = "UTF-8")
made <- regenerate_readme(old, keep_timing = check)
# validation/README.md holds coverage tables only: no R block runs there.
old_validation <- readLines(validation_readme, warn = FALSE, encoding = "UTF-8")
made_validation <- regenerate_readme(old_validation)
tmp <- tempfile(fileext = ".csv")
utils::write.csv(vignette_rows(), tmp, row.names = FALSE)
new_vignette <- readLines(tmp)
old_vignette <- if (file.exists(vignette_coverage)) {
  readLines(vignette_coverage)
} else {
  character(0)
}

new_png <- if (check) tempfile(fileext = ".png") else intervals_png
drawn <- draw_intervals(new_png)
old_drawn <- if (file.exists(intervals_csv)) {
  utils::read.csv(intervals_csv, stringsAsFactors = FALSE)
}

if (check) {
  same_picture <- file.exists(intervals_png) && !is.null(old_drawn) &&
    same_intervals(old_drawn, drawn)
  if (!same_picture) {
    cat(sprintf("figures: %s was not drawn from what the code draws now\n",
                intervals_png))
  }
  report_drift <- function(file, old, made) {
    if (identical(old, made)) return(TRUE)
    n <- min(length(old), length(made))
    at <- which(old[seq_len(n)] != made[seq_len(n)])[1L]
    if (is.na(at)) at <- n + 1L
    cat(sprintf(paste0("figures: %s differs from a run of the code, from ",
                       "line %d:\n  now:  %s\n  made: %s\n"), file, at,
                old[at], made[at]))
    FALSE
  }
  same_readme <- report_drift(readme_file, old, made)
  same_readme <- report_drift(validation_readme, old_validation,
                              made_validation) && same_readme
  same_vignette <- identical(old_vignette, new_vignette)
  if (!same_vignette) {
    cat(sprintf("figures: %s differs from %s\n", vignette_coverage,
                coverage_file))
  }
  current <- same_readme && same_vignette && same_picture
  if (current) {
    cat(paste0("figures: README.md, its picture of the intervals, ",
               "validation/README.md and the vignette's coverage figures ",
               "are current\n"))
  }
  quit(status = if (current) 0L else 1L)
}
utils::write.csv(drawn, intervals_csv, row.names = FALSE)
writeLines(made, readme_file, useBytes = TRUE)
writeLines(made_validation, validation_readme, useBytes = TRUE)
writeLines(new_vignette, vignette_coverage)
cat(sprintf("figures: wrote %s, %s, %s, %s and %s\n", readme_file,
            intervals_png, intervals_csv, validation_readme,
            vignette_coverage))
