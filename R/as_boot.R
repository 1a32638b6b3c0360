#' A bootstrap of kovrin as a boot object
#'
#' `as.boot()` gives the bootstrap of a [stdreg_boot()] result in the form
#' of a [boot::boot()] result (class `"boot"`), so that boot's own tools
#' take it: [boot::boot.ci()] (BCa included, through boot's empirical
#' influence values), [boot::jack.after.boot()], [boot::empinf()],
#' [boot::boot.array()], and `plot()` and `print()` of boot. boot is a
#' suggested package: `as.boot()` needs it installed.
#'
#' @section Which resamples:
#' A boot object does not hold its resamples. `boot.array()` draws them
#' again with R's generator from the `seed` the object holds, and through it
#' `empinf()` (whose regression estimate of the influence values gives the
#' acceleration of `boot.ci(type = "bca")`) and `jack.after.boot()` pair
#' each replicate with its resample. kovrin draws its resamples with dqrng's
#' xoshiro256++ generator, which R's generator cannot reproduce: a boot
#' object holding the replicates of `x` would pair them with other
#' resamples, and those tools would be wrong without saying so.
#'
#' `as.boot()` therefore draws `x$R` resamples as `boot()` draws them (R's
#' generator, ordinary resampling, within the strata of `x` when it has
#' them), and computes kovrin's statistics on them with the same compiled
#' covariance kernel and the same rule for replicates without statistics as
#' [stdreg_boot()]. The result is the bootstrap of the same job (the same
#' data, statistics, number of resamples and strata) on resamples that boot
#' can find again. Its replicates are not those of `x`: they differ from
#' them as two bootstraps with different seeds do, and its intervals from
#' those of `confint(x)` by that Monte Carlo error and by the rules below.
#'
#' The component `seed` is what `boot()` records: `.Random.seed` before the
#' draws. It is the state left by `set.seed(seed)` in the caller's kinds of
#' generator, where `seed` is by default the seed given to
#' [stdreg_boot()]; for a result made without one, one draw of R's generator
#' seeds the call (so `set.seed()` before `as.boot()` makes it
#' reproducible). Otherwise the caller's random state is left as it was.
#'
#' @section The boot object:
#' `t0` holds the estimates of `x`, `t` the `R` x P replicates (one column
#' per statistic, named as in `coef(x)`: `index = match("rsq",
#' names(b$t0))` finds a statistic for `boot.ci()`), `data` the matrix `x`
#' resampled (response first, every column centred and scaled: the
#' statistics do not depend on location and scale), `statistic` a function
#' of the data and a vector of row numbers that gives all statistics of
#' those rows (`statistic(data, seq_len(n))` gives the estimates), `sim =
#' "ordinary"`, `stype = "i"`, `strata` the stratum of every row (all 1
#' without strata) and `call` the call of `boot()` that would have drawn
#' the same resamples.
#'
#' A resample without statistics (see [stdreg_boot()]) has a row of `NaN`
#' in `t`, as a statistic of `boot()` that returns `NaN` would give; boot's
#' intervals, influence values and plots leave out non-finite replicates.
#' `as.boot()` warns when there are any. They are not a random part of the
#' resamples (a resample that misses a rare category fails), so leaving them
#' out biases every interval, boot's or kovrin's; resampling within strata
#' avoids them.
#'
#' @section Intervals of boot and of kovrin:
#' On the same replicates, `boot.ci()` and [confint()][confint.stdreg_resample]
#' differ in their rules:
#' * quantiles: boot interpolates between the order statistics at rank
#'   \eqn{(R + 1) p} on the normal scale, kovrin at rank \eqn{1 + (R - 1) p}
#'   linearly (sample quantiles of type 7). Both ranks lie within one of
#'   each other, so percentile, basic, BC and BCa limits of the two differ by
#'   at most the spacing of the order statistics around them;
#' * the BCa acceleration: from boot's empirical influence values (a
#'   regression of the replicates on the resampling frequencies) in
#'   `boot.ci()`, from the explicit jackknife in kovrin. The two estimate the
#'   same influence values; on the same replicates the adjusted
#'   probabilities differ by the noise of the regression estimate, which
#'   falls as `R` grows. `boot.ci(..., L = L)` with the jackknife influence
#'   values gives kovrin's acceleration: for a statistic `s`,
#'   `J <- stdreg_jack(fit)$t[, s]` and `L = (length(J) - 1) * (mean(J) - J)`
#'   (with `strata`, kovrin reads them within each stratum and weights the
#'   strata by size: see the `"bca"` type of
#'   [confint()][confint.stdreg_resample]);
#' * ties with the estimate: kovrin counts a replicate equal to the
#'   estimate as half below it, boot as above it (they agree when there is
#'   no tie);
#' * kovrin keeps limits within the range of a statistic (\[0, 1\] for `rsq`
#'   and `pcorsq`), boot does not.
#'
#' @param x A result of [stdreg_boot()].
#' @param seed `NULL` or a single whole number: the seed of the resamples
#'   drawn with R's generator. By default the seed of `x`.
#' @param ... Not used.
#' @return An object of class `"boot"`, as described above.
#' @seealso [stdreg_boot()], [boot::boot()], [boot::boot.ci()].
#' @examples
#' if (requireNamespace("boot", quietly = TRUE)) {
#'   b <- stdreg_boot(rating ~ complaints + learning, attitude, R = 999,
#'                    seed = 1)
#'   bb <- as.boot(b)
#'   bb
#'   boot::boot.ci(bb, type = c("perc", "bca"), index = match("rsq",
#'                                                            names(bb$t0)))
#'   boot::jack.after.boot(bb, index = 1)
#' }
#' @export
as.boot <- function(x, ...) UseMethod("as.boot")

#' @rdname as.boot
#' @export
as.boot.default <- function(x, ...) {
  stop(sprintf(paste0("as.boot() takes a result of stdreg_boot(), not %s."),
               describe_value(x)), call. = FALSE)
}

#' @rdname as.boot
#' @section Imputed data:
#' A result on multiply imputed data pools m bootstraps by Rubin's rules
#' (see [stdreg_mi]), while a boot object holds the replicates of one data
#' set: `as.boot()` refuses it, saying so. The bootstrap of imputation i is
#' `as.boot(x$imputations[[i]])`; the pooled interval is `confint(x)`.
#' @export
as.boot.stdreg_mi <- function(x, ...) {
  stop(sprintf(paste0(
    "`x` pools %d imputations by Rubin's rules, and a boot object holds the ",
    "bootstrap of one data set: convert one imputation, as in ",
    "as.boot(x$imputations[[1]]), or use confint(x) for the pooled ",
    "interval."), x$m), call. = FALSE)
}

#' @rdname as.boot
#' @export
as.boot.stdreg_boot_mi <- function(x, ...) {
  stop(paste0(
    "`x` is a bootstrap then impute: each resample was imputed ",
    "several times and the pooled replicates are no bootstrap of one data ",
    "set that boot could pair with its resamples. Use confint(x) for its ",
    "interval, or stdreg_boot() on one completed data set for boot's ",
    "tools."), call. = FALSE)
}

#' @rdname as.boot
#' @export
as.boot.stdreg_boot <- function(x, seed = x$seed, ...) {
  check_no_dots("as.boot", ...)
  seed <- check_seed(seed)
  n <- nrow(x$data)
  design <- boot_design(scheme_of(x), n)
  if (!has_boot()) {
    stop(paste0("as.boot() needs the package boot, which kovrin only ",
                "suggests; install it with install.packages(\"boot\")."),
         call. = FALSE)
  }
  strata <- design$strata
  call <- if (!design$stratified) {
    call("boot", data = quote(data), statistic = quote(statistic), R = x$R)
  } else {
    call("boot", data = quote(data), statistic = quote(statistic), R = x$R,
         strata = quote(strata))
  }
  out <- structure(list(t0 = x$t0, t = NULL, R = x$R, data = x$data,
                        seed = seed_state(call_seed(seed)),
                        statistic = boot_statistic(x$spec), sim = "ordinary",
                        call = call, stype = "i", strata = strata),
                   class = "boot")
  # boot's own rule draws the resamples, so that boot.array() finds the
  # very same ones again from `seed`.
  idx <- t(boot::boot.array(out, indices = TRUE))
  t <- keeping_random_state(native_quietly(
    index_stats(x$data, x$spec, idx, count_distinct = TRUE)))
  warn_solver(attr(t, "solver_warnings"), "bootstrap")
  attr(t, "solver_warnings") <- NULL
  out$t <- t
  failed <- sum(!kept_rows(t))
  if (failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d bootstrap replicates admit no statistics; their rows of `t` ",
      "are NaN, which boot's functions leave out."), failed, x$R),
      call. = FALSE)
  }
  out
}

has_boot <- function() requireNamespace("boot", quietly = TRUE)

# .Random.seed as set.seed(seed) leaves it, with the caller's state put back.
seed_state <- function(seed) {
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(put_random_seed(old))
  set.seed(seed)
  get(".Random.seed", envir = globalenv(), inherits = FALSE)
}

# The statistics of the rows `indices` of the standardized data, as a
# bootstrap replicate: NaN where stdreg_boot() would find none. Made here,
# so that the function carries what the statistics are computed with and
# not the environment of the call that made it.
boot_statistic <- function(spec) {
  force(spec)
  function(data, indices) {
    i <- matrix(as.integer(indices), ncol = 1L)
    V <- NBVechCov(data, i)
    S <- keeping_random_state(native_quietly(
      checked_stats(V, spec, length(indices), length(unique(indices)),
                    sample_profiles(data, i))))
    S[1L, ]
  }
}
