# The bootstrap engine: resamples are drawn and processed in chunks of a size
# that depends on n only, each chunk with its own L'Ecuyer-CMRG stream, so the
# replicates are the same whether the chunks run in this process, in forked
# workers or on a cluster, and the index matrix of all resamples is never
# held at once.

# About four million row numbers per chunk, at most 250 resamples: small
# enough to bound memory, large enough that the per-chunk overhead is lost in
# the work, and enough chunks to keep two or more workers busy.
chunk_size <- function(n) {
  as.integer(max(1, min(250, floor(4e6 / n))))
}

# One stream per chunk. With a seed, the caller's generator is left exactly as
# it was; without one, the streams come from one draw of the caller's
# generator, so that set.seed() before the call reproduces it.
chunk_streams <- function(n_chunks, seed) {
  saved <- save_rng()
  on.exit(restore_rng(saved))
  if (is.null(seed)) {
    seed <- sample.int(.Machine$integer.max, 1L)
    saved <- save_rng()
  }
  RNGkind("L'Ecuyer-CMRG", "Inversion", "Rejection")
  set.seed(seed)
  streams <- vector("list", n_chunks)
  s <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n_chunks)) {
    s <- parallel::nextRNGStream(s)
    streams[[i]] <- s
  }
  streams
}

save_rng <- function() {
  list(kind = RNGkind(),
       seed = get0(".Random.seed", envir = globalenv(), inherits = FALSE))
}

restore_rng <- function(saved) {
  # Restoring a "Rounding" sampler would warn again about what the caller
  # chose long ago.
  suppressWarnings(do.call(RNGkind, as.list(saved$kind)))
  if (is.null(saved$seed)) {
    if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    }
  } else {
    assign(".Random.seed", saved$seed, envir = globalenv())
  }
}

# The statistics of the resamples of one chunk. Runs wherever the chunk is
# sent; it touches the global random state only for the draw and puts it back.
boot_chunk <- function(stream, size, X, terms) {
  saved <- save_rng()
  on.exit(restore_rng(saved))
  assign(".Random.seed", stream, envir = globalenv())
  # The chunk's stream seeds the generator that draws its indices: an
  # L'Ecuyer-CMRG draw costs about 70% more than a Mersenne-Twister one, and
  # the draws remain a function of the chunk's stream alone.
  seed <- sample.int(.Machine$integer.max, 1L)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  n <- nrow(X)
  idx <- sample.int(n, n * size, replace = TRUE)
  dim(idx) <- c(n, size)
  native_quietly(regression_stats(NBVechCov(X, idx), ncol(X), terms))
}

# Runs the chunks in order and returns their statistics stacked in that
# order. Parallelism changes where a chunk runs, never what it draws.
run_chunks <- function(X, terms, R, seed, ncpus, cl, progress) {
  size <- chunk_size(nrow(X))
  n_chunks <- ceiling(R / size)
  sizes <- rep(size, n_chunks)
  sizes[n_chunks] <- R - size * (n_chunks - 1L)
  streams <- chunk_streams(n_chunks, seed)
  run_one <- function(i) boot_chunk(streams[[i]], sizes[i], X, terms)

  map <- chunk_mapper(ncpus, cl)
  on.exit(map$close())
  # Without a bar the chunks go out in one call; with one, in waves, so the
  # bar moves while the workers keep busy.
  wave <- if (progress) max(1L, map$workers) * 4L else n_chunks
  waves <- split(seq_len(n_chunks), ceiling(seq_len(n_chunks) / wave))
  bar <- if (progress) {
    utils::txtProgressBar(min = 0, max = n_chunks, style = 3)
  }
  out <- vector("list", n_chunks)
  for (w in waves) {
    out[w] <- map$apply(w, run_one)
    if (progress) utils::setTxtProgressBar(bar, max(w))
  }
  if (progress) close(bar)
  solver <- sum(vapply(out, function(o) {
    as.integer(attr(o, "solver_warnings") %||% 0L)
  }, integer(1)))
  t <- do.call(rbind, out)
  attr(t, "solver_warnings") <- solver
  t
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# How chunks are handed out: the cluster if one is given, forked workers
# where forking works, a temporary socket cluster otherwise, or this process.
chunk_mapper <- function(ncpus, cl) {
  nothing <- function() invisible(NULL)
  if (!is.null(cl)) {
    return(list(workers = length(cl), close = nothing, apply = function(i, f) {
      parallel::parLapply(cl, i, f)
    }))
  }
  if (ncpus <= 1L) {
    return(list(workers = 1L, close = nothing,
                apply = function(i, f) lapply(i, f)))
  }
  if (.Platform$OS.type != "windows") {
    return(list(workers = ncpus, close = nothing, apply = function(i, f) {
      res <- parallel::mclapply(i, f, mc.cores = ncpus, mc.set.seed = FALSE)
      failed <- vapply(res, inherits, logical(1), what = "try-error")
      if (any(failed)) {
        stop("a worker failed: ", attr(res[[which(failed)[1L]]], "condition"),
             call. = FALSE)
      }
      res
    }))
  }
  tmp <- parallel::makeCluster(ncpus)
  list(workers = ncpus, close = function() parallel::stopCluster(tmp),
       apply = function(i, f) parallel::parLapply(tmp, i, f))
}
