# The share of p < 0.05 for a predictor without effect: the size of the
# bootstrap tests that invert the intervals.
#
#   Rscript validation/pvalues-null.R [--reps R] [--ncpus N]
#
# Design: 3 predictors correlated 0.3, standardized slopes (0.4, 0.3, 0),
# population R-squared about 0.30; n = 100; normal data, and skewed data
# (standardized chi-square(2) predictors and errors) whose errors have a
# spread proportional to |x1|; R = 999. Writes
# validation/results/pvalues-null.csv. Each chunk of data sets owns an
# L'Ecuyer-CMRG stream fixed in advance: the figures do not depend on
# --ncpus.

args <- commandArgs(trailingOnly = TRUE)
arg_value <- function(flag, default) {
  i <- match(flag, args)
  if (is.na(i)) return(default)
  v <- suppressWarnings(as.integer(args[i + 1L]))
  if (is.na(v) || v < 1L) stop(flag, " needs a whole number >= 1.", call. = FALSE)
  v
}
reps <- arg_value("--reps", 1000L)
usable <- suppressWarnings(as.integer(system2("nproc", stdout = TRUE,
                                              stderr = FALSE)))
if (!length(usable) || is.na(usable)) usable <- parallel::detectCores()
ncpus <- arg_value("--ncpus", max(1L, min(usable - 1L, 12L)))
B <- 999L
n <- 100L

suppressPackageStartupMessages(library(kovrin))

p <- 3L
Rxx <- matrix(0.3, p, p) + diag(0.7, p)
beta_star <- c(0.4, 0.3, 0)
err_var <- 1 - drop(crossprod(beta_star, Rxx %*% beta_star))
chol_R <- chol(Rxx)
std_chisq2 <- function(m) (stats::rchisq(m, df = 2) - 2) / 2
generators <- list(
  normal = function(n) {
    X <- matrix(stats::rnorm(n * p), n) %*% chol_R
    cbind(X %*% beta_star + sqrt(err_var) * stats::rnorm(n), X)
  },
  # E(x1^2) = 1: the error variance is err_var, and its mean given X is 0.
  `skewed-het` = function(n) {
    X <- matrix(std_chisq2(n * p), n) %*% chol_R
    cbind(X %*% beta_star + sqrt(err_var) * abs(X[, 1L]) * std_chisq2(n), X)
  }
)
types <- c("pc", "bca", "norm", "basic")
params <- c("betastar:x3", "spcor:x3")

run_chunk <- function(task) {
  RNGkind("L'Ecuyer-CMRG")
  assign(".Random.seed", task$stream, envir = globalenv())
  out <- array(NA_real_, c(task$reps, length(params), length(types)))
  for (r in seq_len(task$reps)) {
    D <- stats::setNames(as.data.frame(generators[[task$data]](n)),
                         c("y", paste0("x", 1:p)))
    b <- suppressWarnings(stdreg_boot(D, R = B, progress = FALSE,
                                      seed = sample.int(.Machine$integer.max, 1L)))
    for (t in seq_along(types)) {
      tb <- suppressWarnings(tidy(b, conf.method = types[t]))
      out[r, , t] <- tb$p.value[match(params, tb$term)]
    }
  }
  list(data = task$data, p = out)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261223L)
stream <- .Random.seed
tasks <- list()
for (g in names(generators)) {
  for (start in seq(1L, reps, by = 25L)) {
    tasks[[length(tasks) + 1L]] <- list(data = g, stream = stream,
                                        reps = min(25L, reps - start + 1L))
    stream <- parallel::nextRNGStream(stream)
  }
}
started <- proc.time()[["elapsed"]]
res <- parallel::mclapply(tasks, run_chunk, mc.cores = ncpus,
                          mc.preschedule = FALSE)
bad <- vapply(res, inherits, logical(1), "try-error")
if (any(bad)) stop(as.character(res[[which(bad)[1L]]]), call. = FALSE)
seconds <- proc.time()[["elapsed"]] - started

# Binds arrays along their first dimension.
stack_first <- function(parts) {
  out <- array(NA_real_, c(sum(vapply(parts, function(a) dim(a)[1L], 1L)),
                           dim(parts[[1L]])[-1L]))
  at <- 0L
  for (a in parts) {
    out[at + seq_len(dim(a)[1L]), , ] <- a
    at <- at + dim(a)[1L]
  }
  out
}

rows <- list()
for (g in names(generators)) {
  P <- stack_first(lapply(Filter(function(x) x$data == g, res), `[[`, "p"))
  for (j in seq_along(params)) for (t in seq_along(types)) {
    pv <- P[, j, t]
    ok <- !is.na(pv)
    share <- mean(pv[ok] < 0.05)
    rows[[length(rows) + 1L]] <- data.frame(
      data = g, n = n, parameter = params[j], type = types[t],
      valid = sum(ok), share_below_05 = share,
      mcse = sqrt(share * (1 - share) / sum(ok)),
      share_below_10 = mean(pv[ok] < 0.10), stringsAsFactors = FALSE)
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("Null slope of x3: %d data sets per cell, n = %d, R = %d; %.0f s on %d workers.\n\n",
            reps, n, B, seconds, ncpus))
print(format(tab, digits = 3), row.names = FALSE)
utils::write.csv(tab, file.path("validation", "results", "pvalues-null.csv"),
                 row.names = FALSE)
