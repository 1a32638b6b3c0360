# Coverage study of kovrin's bootstrap intervals.
#
#   Rscript validation/coverage.R            full study, writes
#                                            validation/results/coverage.csv
#   Rscript validation/coverage.R --quick    smoke run (one n, fewer
#                                            replications, B = 499)
#   Rscript validation/coverage.R --check    large-sample check of the data
#                                            generators, then stop
#
# Options: --ncpus N, --seed S, --reps R (Monte Carlo replications per cell),
# --B B (bootstrap resamples per interval), --n 50,100 (sample sizes),
# --out FILE (CSV; relative paths are taken from the repository root).
#
# Every chunk of replications owns an L'Ecuyer-CMRG stream fixed in advance,
# so the figures depend on --seed only, never on --ncpus.

script_dir <- local({
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(arg)) dirname(normalizePath(sub("^--file=", "", arg[1L])))
  else normalizePath("validation")
})
repo_root <- dirname(script_dir)

# ---------------------------------------------------------------------------
# Options

parse_args <- function(args) {
  opt <- list(quick = FALSE, check = FALSE, ncpus = NA_integer_,
              seed = 20261220L, reps = NA_integer_, B = NA_integer_,
              n = NULL, out = NA_character_)
  value_of <- function(i) {
    if (i > length(args)) {
      stop(sprintf("option %s needs a value.", args[i - 1L]), call. = FALSE)
    }
    args[i]
  }
  as_count <- function(x, name, min = 1L) {
    v <- suppressWarnings(as.numeric(x))
    if (length(v) != 1L || is.na(v) || v != round(v) || v < min) {
      stop(sprintf("%s must be a whole number of at least %d, not '%s'.",
                   name, min, x), call. = FALSE)
    }
    as.integer(v)
  }
  i <- 1L
  while (i <= length(args)) {
    a <- args[i]
    if (a == "--quick") {
      opt$quick <- TRUE
    } else if (a == "--check") {
      opt$check <- TRUE
    } else if (a %in% c("--ncpus", "--seed", "--reps", "--B")) {
      i <- i + 1L
      key <- sub("^--", "", a)
      opt[[key]] <- as_count(value_of(i), a, min = if (a == "--B") 2L else 1L)
    } else if (a == "--n") {
      i <- i + 1L
      parts <- strsplit(value_of(i), ",", fixed = TRUE)[[1L]]
      opt$n <- vapply(parts, as_count, integer(1), name = "--n", min = 10L,
                      USE.NAMES = FALSE)
    } else if (a == "--out") {
      i <- i + 1L
      opt$out <- value_of(i)
    } else {
      stop(sprintf(paste0("unknown option '%s'; expected --quick, --check, ",
                          "--ncpus, --seed, --reps, --B, --n or --out."), a),
           call. = FALSE)
    }
    i <- i + 1L
  }
  if (is.na(opt$reps)) opt$reps <- if (opt$quick) 200L else 2000L
  if (is.na(opt$B)) opt$B <- if (opt$quick) 499L else 999L
  if (is.null(opt$n)) opt$n <- if (opt$quick) 50L else c(50L, 100L, 200L)
  if (is.na(opt$ncpus)) {
    # Leave a core to the rest of the machine; beyond 8 workers the fork and
    # collection overhead outweighs what is gained on 9 cells.
    cores <- parallel::detectCores()
    if (is.na(cores)) cores <- 1L
    opt$ncpus <- max(1L, min(cores - 1L, 8L))
  }
  if (.Platform$OS.type == "windows") opt$ncpus <- 1L
  if (is.na(opt$out) && !opt$quick) {
    opt$out <- file.path("validation", "results", "coverage.csv")
  }
  opt
}

# ---------------------------------------------------------------------------
# The design and its population values

terms <- c("x1", "x2", "x3")
param_names <- c(paste0("betastar:", terms), "rsq", paste0("spcor:", terms),
                 paste0("pcorsq:", terms))
types <- c("pc", "bc", "bca", "norm", "basic")
level <- 0.95
rho <- 0.3
beta_star <- c(0.5, 0.3, 0)
Rxx <- matrix(rho, 3, 3) + diag(1 - rho, 3)
rsq_pop <- drop(crossprod(beta_star, Rxx %*% beta_star))
err_var <- 1 - rsq_pop
# The predictors have unit variance and var(y) = 1, so the raw slopes are the
# standardized ones and the population covariance is also the correlation.
Sigma <- rbind(c(1, drop(Rxx %*% beta_star)),
               cbind(drop(Rxx %*% beta_star), Rxx))
dimnames(Sigma) <- list(c("y", terms), c("y", terms))

population_values <- function(S) {
  Sxx <- S[-1, -1]
  sxy <- S[-1, 1]
  b <- solve(Sxx, sxy)
  sx <- sqrt(diag(Sxx))
  bs <- b * sx / sqrt(S[1, 1])
  r2 <- sum(b * sxy) / S[1, 1]
  Rinv <- solve(cov2cor(Sxx))
  sr <- bs / sqrt(diag(Rinv))
  pr2 <- sr^2 / (1 - r2 + sr^2)
  stats::setNames(c(bs, r2, sr, pr2), param_names)
}
theta <- population_values(Sigma)
# x3 has no effect; solve() leaves rounding noise where the value is 0.
theta[abs(theta) < 1e-12] <- 0

local({
  stated <- c(`betastar:x1` = 0.5, `betastar:x2` = 0.3, `betastar:x3` = 0,
              rsq = 0.43, sr2_1 = 0.2154, sr2_2 = 0.0775, sr2_3 = 0,
              `pcorsq:x1` = 0.2742, `pcorsq:x2` = 0.1197, `pcorsq:x3` = 0)
  got <- c(theta[1:4], theta[5:7]^2, theta[8:10])
  bad <- round(got, 4) != stated
  if (any(bad)) {
    stop(sprintf("population values disagree with the design at 4 decimals: %s",
                 paste(sprintf("%s = %.6f (design %.4f)", names(stated)[bad],
                               got[bad], stated[bad]), collapse = "; ")),
         call. = FALSE)
  }
  if (any(sign(theta[5:7]) != sign(beta_star))) {
    stop("semipartial correlations are not signed like the slopes.",
         call. = FALSE)
  }
})

# ---------------------------------------------------------------------------
# Data generators. Each returns an n x 4 matrix (y, x1, x2, x3) whose
# population covariance is exactly Sigma.

chol_R <- chol(Rxx)  # upper triangular, t(chol_R) %*% chol_R = Rxx

std_chisq2 <- function(m) (stats::rchisq(m, df = 2) - 2) / 2

generators <- list(
  normal = function(n) {
    X <- matrix(stats::rnorm(n * 3), n) %*% chol_R
    e <- sqrt(err_var) * stats::rnorm(n)
    cbind(X %*% beta_star + e, X)
  },
  # Independent standardized chi-square(2) variates mixed by the Cholesky
  # factor: unit variances, the design correlation, and skewed margins.
  skewed = function(n) {
    X <- matrix(std_chisq2(n * 3), n) %*% chol_R
    e <- sqrt(err_var) * std_chisq2(n)
    cbind(X %*% beta_star + e, X)
  },
  # Error sd proportional to |x1|: with E(x1^2) = 1 the factor sqrt(err_var)
  # gives exactly the error variance the design needs, and the error is still
  # uncorrelated with every predictor because its sign is symmetric.
  heteroscedastic = function(n) {
    X <- matrix(stats::rnorm(n * 3), n) %*% chol_R
    e <- sqrt(err_var) * abs(X[, 1]) * stats::rnorm(n)
    cbind(X %*% beta_star + e, X)
  }
)

# Population moments each generator must reproduce besides Sigma and zero
# means: the third moment of the error and its covariance with x1^2.
shape_moments <- list(
  normal = c(e3 = 0, e2x1sq = 0),
  skewed = c(e3 = 2 * err_var^1.5, e2x1sq = 0),
  heteroscedastic = c(e3 = 0, e2x1sq = 2 * err_var)
)

# Large-sample check against population moments (not sample ones): every
# mean, covariance and shape moment is compared with its population value by
# a z-score whose standard error comes from the sample itself.
check_generators <- function(N, verbose) {
  out <- list()
  for (g in names(generators)) {
    D <- generators[[g]](N)
    e <- D[, 1] - drop(D[, -1] %*% beta_star)
    rows <- list()
    for (j in 1:4) {
      rows[[length(rows) + 1L]] <- list(what = sprintf("mean(%s)", colnames(Sigma)[j]),
                                        v = D[, j], pop = 0)
    }
    for (j in 1:4) for (k in j:4) {
      rows[[length(rows) + 1L]] <- list(
        what = sprintf("cov(%s,%s)", colnames(Sigma)[j], colnames(Sigma)[k]),
        v = D[, j] * D[, k], pop = Sigma[j, k])
    }
    rows[[length(rows) + 1L]] <- list(what = "E(e^3)", v = e^3,
                                      pop = shape_moments[[g]][["e3"]])
    x1sq <- D[, 2]^2
    rows[[length(rows) + 1L]] <- list(what = "cov(e^2,x1^2)",
                                      v = (e^2 - err_var) * (x1sq - 1),
                                      pop = shape_moments[[g]][["e2x1sq"]])
    tab <- do.call(rbind, lapply(rows, function(r) {
      est <- mean(r$v)
      se <- stats::sd(r$v) / sqrt(N)
      data.frame(data = g, moment = r$what, population = r$pop,
                 sample = est, z = (est - r$pop) / se)
    }))
    out[[g]] <- tab
  }
  tab <- do.call(rbind, out)
  rownames(tab) <- NULL
  if (verbose) {
    print(format(tab, digits = 4), row.names = FALSE)
  }
  bad <- abs(tab$z) > 5
  if (any(bad)) {
    print(tab[bad, ], row.names = FALSE)
    stop(sprintf("a data generator misses its population moments (N = %d).", N),
         call. = FALSE)
  }
  invisible(tab)
}

# ---------------------------------------------------------------------------
# Intervals, through the package's interface as a user would call it.

# Warnings (failed replicates, unresolved BCa limits, an interval that does
# not contain its estimate) are collected rather than printed, so that a
# forked worker does not lose them; each is kept as "<call>: <message>" for
# the per-cell tally. They are only tallied: an interval counts as long as
# both its limits are finite, whatever was said about it.
api_intervals <- function(X, B, seed) {
  warned <- character()
  quietly <- function(expr, what) {
    withCallingHandlers(expr, warning = function(w) {
      warned <<- c(warned, paste0(what, ": ", conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  }
  df <- data.frame(y = X[, 1], x1 = X[, 2], x2 = X[, 3], x3 = X[, 4])
  fit <- quietly(kovrin::stdreg_boot(df, R = B, seed = seed, progress = FALSE),
                 "stdreg_boot")
  est <- stats::coef(fit)[param_names]
  lims <- array(NA_real_, c(length(param_names), 2L, length(types)),
                list(param_names, c("lower", "upper"), types))
  for (ty in types) {
    ci <- quietly(stats::confint(fit, level = level, type = ty), ty)
    lims[, , ty] <- ci[param_names, , drop = FALSE]
  }
  list(est = est, lims = lims, warned = unique(warned))
}

# ---------------------------------------------------------------------------
# Simulation

# One chunk of replications of one cell, on its own stream. The bootstrap
# seed of each replication is drawn from that stream, and the stream is put
# back after the interval call, so the data do not depend on what the
# interval code does with the generator.
run_chunk <- function(task, B) {
  assign(".Random.seed", task$stream, envir = globalenv())
  gen <- generators[[task$data]]
  m <- task$reps
  lower <- upper <- array(NA_real_, c(m, length(param_names), length(types)),
                          list(NULL, param_names, types))
  est <- matrix(NA_real_, m, length(param_names), dimnames = list(NULL, param_names))
  warned <- character()
  started <- proc.time()[["elapsed"]]
  for (r in seq_len(m)) {
    X <- gen(task$n)
    seed <- sample.int(.Machine$integer.max, 1L)
    saved <- get(".Random.seed", envir = globalenv())
    res <- api_intervals(X, B, seed)
    assign(".Random.seed", saved, envir = globalenv())
    est[r, ] <- res$est
    warned <- c(warned, res$warned)
    lower[r, , ] <- res$lims[, "lower", ]
    upper[r, , ] <- res$lims[, "upper", ]
  }
  list(cell = task$cell, lower = lower, upper = upper, est = est,
       warned = warned, seconds = proc.time()[["elapsed"]] - started)
}

make_tasks <- function(cells, reps, seed, chunk) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  stream <- .Random.seed
  tasks <- list()
  for (ci in seq_len(nrow(cells))) {
    left <- reps
    while (left > 0) {
      m <- min(chunk, left)
      tasks[[length(tasks) + 1L]] <- list(cell = ci, n = cells$n[ci],
                                          data = cells$data[ci], reps = m,
                                          stream = stream)
      stream <- parallel::nextRNGStream(stream)
      left <- left - m
    }
  }
  tasks
}

summarise_cell <- function(lower, upper, th) {
  rows <- list()
  for (j in names(th)) for (ty in types) {
    lo <- lower[, j, ty]
    hi <- upper[, j, ty]
    ok <- is.finite(lo) & is.finite(hi)
    lo <- lo[ok]
    hi <- hi[ok]
    cover <- mean(lo <= th[[j]] & th[[j]] <= hi)
    rows[[length(rows) + 1L]] <- data.frame(
      statistic = j, type = ty, theta = th[[j]], valid = sum(ok),
      coverage = cover, mcse = sqrt(cover * (1 - cover) / sum(ok)),
      width = mean(hi - lo),
      miss_below = mean(hi < th[[j]]), miss_above = mean(lo > th[[j]]),
      stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

# ---------------------------------------------------------------------------
# Printing

print_block <- function(res, title, note = NULL) {
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  if (!is.null(note)) cat(strwrap(note, 78), sep = "\n")
  for (key in unique(paste(res$n, res$data))) {
    sub <- res[paste(res$n, res$data) == key, ]
    cat(sprintf("\nn = %d, %s (%d replications)\n", sub$n[1], sub$data[1],
                max(sub$valid)))
    stats_here <- unique(sub$statistic)
    grid <- function(f) {
      tab <- vapply(types, function(ty) {
        vapply(stats_here, function(s) {
          f(sub[sub$statistic == s & sub$type == ty, ])
        }, "")
      }, character(length(stats_here)))
      matrix(tab, length(stats_here), length(types),
             dimnames = list(stats_here, types))
    }
    cov <- grid(function(r) sprintf("%.3f", r$coverage))
    miss <- grid(function(r) sprintf("%.3f/%.3f", r$miss_below, r$miss_above))
    wid <- grid(function(r) sprintf("%.3f", r$width))
    cat("coverage\n")
    print(noquote(cov), right = TRUE)
    cat("misses below/above\n")
    print(noquote(miss), right = TRUE)
    cat("mean width\n")
    print(noquote(wid), right = TRUE)
  }
}

# One line per cell: mean and lowest coverage over the nonzero parameters.
print_summary <- function(res) {
  title <- "Summary: mean (lowest) coverage over the nonzero parameters"
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  keys <- unique(res[, c("n", "data")])
  tab <- t(vapply(seq_len(nrow(keys)), function(i) {
    sub <- res[res$n == keys$n[i] & res$data == keys$data[i], ]
    vapply(types, function(ty) {
      v <- sub$coverage[sub$type == ty]
      sprintf("%.3f (%.3f)", mean(v), min(v))
    }, "")
  }, character(length(types))))
  dimnames(tab) <- list(sprintf("n = %3d %s", keys$n, keys$data), types)
  print(noquote(tab), right = TRUE)
}

reference <- data.frame(
  statistic = c(rep("betastar:x1", 8), rep("rsq", 4)),
  n = c(50, 50, 50, 50, 50, 50, 200, 200, 50, 50, 200, 200),
  data = c("normal", "normal", "skewed", "skewed", "heteroscedastic",
           "heteroscedastic", "normal", "normal", "normal", "normal",
           "normal", "normal"),
  type = rep(c("pc", "bca"), 6),
  boot = c(0.946, 0.946, 0.933, 0.919, 0.911, 0.908, 0.948, 0.949,
           0.908, 0.930, 0.929, 0.935),
  stringsAsFactors = FALSE)
reference_reps <- 2000

compare_reference <- function(res) {
  m <- merge(reference, res[, c("statistic", "n", "data", "type", "coverage",
                                "valid")],
             by = c("statistic", "n", "data", "type"), sort = FALSE)
  if (!nrow(m)) return(invisible(NULL))
  m$diff <- m$coverage - m$boot
  # Standard error of the difference of two independent coverage estimates.
  m$se_diff <- sqrt(m$coverage * (1 - m$coverage) / m$valid +
                      m$boot * (1 - m$boot) / reference_reps)
  m$flag <- ifelse(abs(m$diff) > 0.015, "*", "")
  title <- "Against boot::boot + boot.ci (B = 1000, 2000 replications)"
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  out <- data.frame(statistic = m$statistic, n = m$n, data = m$data,
                    type = m$type, kovrin = sprintf("%.3f", m$coverage),
                    boot = sprintf("%.3f", m$boot),
                    diff = sprintf("%+.3f", m$diff),
                    se_diff = sprintf("%.3f", m$se_diff), flag = m$flag)
  print(out, row.names = FALSE)
  cat("* the difference is beyond 0.015.\n")
  invisible(m)
}

# ---------------------------------------------------------------------------
# Main

main <- function(args) {
  options(width = max(getOption("width"), 120L))
  opt <- parse_args(args)
  suppressPackageStartupMessages(library(kovrin))
  if (opt$check) {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(opt$seed)
    check_generators(4e6, verbose = TRUE)
    cat("\nEvery generator reproduces its population moments (|z| <= 5).\n")
    return(invisible(NULL))
  }
  RNGkind("L'Ecuyer-CMRG")
  set.seed(opt$seed + 1L)
  check_generators(2e5, verbose = FALSE)

  if (!exists("stdreg_boot", envir = asNamespace("kovrin"), inherits = FALSE)) {
    stop("the installed kovrin has no stdreg_boot(); install the current ",
         "version (make validate does).", call. = FALSE)
  }
  cells <- expand.grid(data = names(generators), n = opt$n,
                       stringsAsFactors = FALSE)[, c("n", "data")]
  tasks <- make_tasks(cells, opt$reps, opt$seed, chunk = 25L)
  cat(sprintf(paste0("kovrin %s, stdreg_boot() + confint(); %d cells x %d ",
                     "replications, B = %d, level %.2f, seed %d, %d cores\n"),
              as.character(utils::packageVersion("kovrin")),
              nrow(cells), opt$reps, opt$B, level, opt$seed, opt$ncpus))
  started <- proc.time()[["elapsed"]]
  out <- parallel::mclapply(tasks, run_chunk, B = opt$B,
                            mc.cores = opt$ncpus, mc.preschedule = FALSE)
  wall <- proc.time()[["elapsed"]] - started
  failed <- vapply(out, inherits, logical(1), "try-error")
  if (any(failed)) {
    stop(sprintf("%d chunks failed; the first said: %s", sum(failed),
                 as.character(out[[which(failed)[1]]])), call. = FALSE)
  }

  res <- do.call(rbind, lapply(seq_len(nrow(cells)), function(ci) {
    mine <- out[vapply(out, function(o) o$cell == ci, logical(1))]
    lower <- do.call(abind3, lapply(mine, `[[`, "lower"))
    upper <- do.call(abind3, lapply(mine, `[[`, "upper"))
    s <- summarise_cell(lower, upper, theta)
    cbind(n = cells$n[ci], data = cells$data[ci], s, stringsAsFactors = FALSE)
  }))
  res$B <- opt$B
  zero <- res$theta == 0

  print_block(res[!zero, ], "Coverage of nonzero parameters",
              paste("Per cell: coverage; the proportions of misses below and",
                    "above (the interval lies wholly below / wholly above the",
                    "true value); the mean width.",
                    sprintf("Nominal %.2f; Monte Carlo s.e. about %.3f.",
                            level, sqrt(level * (1 - level) / opt$reps))))
  print_block(res[zero, ], "Parameters equal to zero (not comparable)",
              paste("A squared correlation's interval cannot cover 0 from",
                    "above: its replicates are >= 0, so the pc, bc and bca",
                    "lower limits are >= 0 and reach 0 only in degenerate",
                    "samples, while norm and basic limits may go below 0.",
                    "Its coverage is not comparable with the others. The",
                    "zero slope and zero semipartial correlation of x3 are",
                    "listed here too, apart from the nonzero parameters."))
  print_summary(res[!zero, ])
  compare_reference(res)

  print_warnings(out, cells)

  seconds <- sum(vapply(out, `[[`, numeric(1), "seconds"))
  total_reps <- nrow(cells) * opt$reps
  cat(sprintf(paste0("\nWall time %.1f s on %d core(s); %.2f ms of one core per ",
                     "replication (B = %d, mean over n = %s); the same run on ",
                     "2 cores would take about %.1f min.\n"),
              wall, opt$ncpus, 1000 * seconds / total_reps, opt$B,
              paste(opt$n, collapse = ","), seconds / 2 / 60))

  if (!is.na(opt$out)) {
    path <- opt$out
    if (!grepl("^(/|[A-Za-z]:)", path)) path <- file.path(repo_root, path)
    dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
    cols <- c("n", "data", "statistic", "theta", "type", "B", "valid",
              "coverage", "mcse", "width", "miss_below", "miss_above")
    utils::write.csv(res[, cols], path, row.names = FALSE)
    cat(sprintf("Wrote %s\n", opt$out))
  }
  invisible(res)
}

# Per cell, the number of replications in which an interval call warned, by
# call and kind of warning, with the statistics named most often.
print_warnings <- function(out, cells) {
  title <- "Warnings from the interval calls (replications)"
  cat("\n", title, "\n", strrep("=", nchar(title)), "\n", sep = "")
  pattern <- "(betastar|spcor|pcorsq):x[0-9]+|rsq"
  outside_pattern <- "^the intervals for (.*?) do not contain their estimates: .*$"
  any_warning <- FALSE
  for (ci in seq_len(nrow(cells))) {
    w <- unlist(lapply(out, function(o) if (o$cell == ci) o$warned))
    if (!length(w)) next
    any_warning <- TRUE
    call <- sub(":.*$", "", w)
    body <- sub("^[^:]*: ", "", w)
    about <- sub("^bootstrap intervals for (.*?): ([a-z].*)$", "\\1", body,
                 perl = TRUE)
    kind <- sub("^bootstrap intervals for (.*?): ([a-z].*)$", "\\2", body,
                perl = TRUE)
    # An interval that misses its own estimate names the statistics inside
    # the message; the kind is told apart from them, as for the others.
    outside <- grepl(outside_pattern, body, perl = TRUE)
    about[outside] <- sub(outside_pattern, "\\1", body[outside], perl = TRUE)
    kind[outside] <- "the interval does not contain its estimate"
    kind <- sub(";.*$", "", kind)
    cat(sprintf("n = %d, %s:\n", cells$n[ci], cells$data[ci]))
    key <- paste(call, kind, sep = "\r")
    for (k in names(sort(table(key), decreasing = TRUE))) {
      these <- key == k
      named <- unlist(regmatches(about[these], gregexpr(pattern, about[these])))
      top <- sort(table(named), decreasing = TRUE)
      top <- head(top, 4L)
      cat(sprintf("  %5d  %s: %s%s\n", sum(these), sub("\r.*", "", k),
                  sub(".*\r", "", k),
                  if (length(top)) paste0(" (", paste(names(top), as.integer(top),
                                                      collapse = ", "), ")")
                  else ""))
    }
  }
  if (!any_warning) cat("none\n")
}

abind3 <- function(...) {
  parts <- list(...)
  d <- dim(parts[[1]])
  out <- array(NA_real_, c(sum(vapply(parts, function(p) dim(p)[1], 1)), d[2], d[3]),
               dimnames = c(list(NULL), dimnames(parts[[1]])[2:3]))
  at <- 0L
  for (p in parts) {
    out[at + seq_len(dim(p)[1]), , ] <- p
    at <- at + dim(p)[1]
  }
  out
}

if (sys.nframe() == 0L) main(commandArgs(TRUE))
