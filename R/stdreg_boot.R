#' Bootstrap intervals for standardized regression statistics
#'
#' Draws `R` nonparametric bootstrap resamples of the observations and
#' computes, for each, the standardized slopes, R-squared, adjusted
#' R-squared, semipartial correlations and squared partial correlations
#' from the covariance matrix of the resample, in compiled code. `x` is an `lm` fit, a formula with
#' `data`, or a numeric data frame or matrix whose first column is the
#' response (`stdreg_boot(attitude)` regresses `rating` on the six other
#' columns). Intervals are read from the replicates by
#' [confint()][confint.stdreg_resample].
#'
#' The interval types (`"pc"`, the default, `"bc"`, `"bca"`, `"norm"`,
#' `"basic"`, `"expanded"`, and with `calibrate` `"calibrated"`), their definitions and which to use for which statistic are
#' in [confint.stdreg_resample()].
#'
#' @section Reproducibility:
#' The resamples are drawn in R with dqrng's xoshiro256++ generator, in
#' chunks of a size that depends on n only; chunk i is drawn from the
#' generator seeded with the pair (`seed`, i), and with `strata` each stratum
#' is resampled in turn from it (with `cluster`, the clusters of each
#' stratum). The same `seed` therefore gives the same
#' replicates, bit for bit, whatever `ncpus` and `cl` are. The caller's
#' random-number state (R's and dqrng's) is left as it was; without a
#' `seed`, one draw of R's generator seeds the call, so `set.seed()` before
#' the call makes it reproducible. Either way the result keeps the seed in
#' `seed`, and `print()` shows it: `stdreg_boot(..., seed = b$seed)` repeats
#' the replicates of `b`.
#'
#' @section Strata:
#' With `strata`, every resample draws from each stratum as many rows as it
#' has, as `boot::boot()` does with its `strata`. `strata` is a vector with
#' one value per row of the data before rows with missing values are
#' dropped, or a one-sided formula such as `~ g` (`~ g + h`: the
#' combinations of `g` and `h`) evaluated in the data: for an `lm` fit its
#' model frame when that holds the variables, else the data it was fitted
#' from, with its `subset`, found as `model.frame()` finds them, which must
#' still give the fit's response and model matrix (a data frame changed
#' since the fit is refused); for a formula `x`, `data` and the formula's
#' environment. Strata of one row each are refused. The acceleration of BCa
#' intervals comes from the jackknife influence values within the strata:
#' each row's leave-one-out value against the mean of its own stratum's,
#' since the resamples vary within the strata only (see
#' [confint()][confint.stdreg_resample], `"bca"`).
#'
#' @section Clusters:
#' With `cluster`, every resample draws as many clusters as there are, with
#' replacement, and holds all their rows (Davison and Hinkley 1997, section
#' 3.8; Field and Welsh 2007); each resample is held to its own number of
#' rows in the adjusted R-squared and in the rules for replicates without
#' statistics. `cluster` is read as `strata` is, but a formula names one
#' variable: `~ school + student` is refused (it is not two-way clustering);
#' write `~ interaction(school, student)` for a cluster per combination. It
#' must have no missing values in the rows used and give at least 3
#' clusters (2 give only 3 distinct resamples). The cluster variable cannot
#' be a factor of the model (`lm(y ~ x + factor(school))` with
#' `cluster = ~ school`): every resample that misses a cluster would fail;
#' use `strata = ~ school` to resample rows within clusters. With `strata`
#' too, the clusters of each stratum are drawn from it, and each cluster
#' must lie in one stratum; stratified clusters that allow fewer than 10
#' distinct resamples are refused. BCa takes its acceleration from the
#' jackknife that leaves out one cluster at a time ([stdreg_jack()] with the
#' same `cluster`), with `strata` read within the stratum of each cluster.
#' Clusters of one row each give the replicates of the
#' ordinary bootstrap, bit for bit, for the same `seed` and `strata`.
#'
#' With fewer than 120 clusters a warning says that the intervals are too
#' narrow: in the coverage study of the cluster bootstrap
#' (`validation/cluster-coverage.R`), 95% intervals covered 88% to 93%
#' (percentile) and 80% to 92% (BCa, normal) with 20 to 60 clusters, and
#' 93% to 95% with 120 and 240. [as.boot()] refuses a cluster bootstrap.
#'
#' @section Weights and the fractional bootstrap:
#' With a weighted `lm` fit (see [stdreg()], section Weights), each
#' resample draws rows (or clusters) as without weights, and every row
#' drawn carries its own weight: a row drawn twice counts twice its weight.
#' Replicates equal `lm(weights = )` refitted to the resample. `calibrate`
#' is not available for weighted rows, and [as.boot()] refuses the result.
#'
#' `fractional = TRUE` is the fractional weighted bootstrap (Rubin 1981's
#' Bayesian bootstrap; Xu, Gotwalt, Hong, King and Meeker 2020): instead of
#' drawing rows, each resample gives every row (with `cluster`, every
#' cluster) a random weight from the exponential distribution of mean 1,
#' times the row's own weight; with `strata`, the random weights of each
#' stratum are scaled to mean 1 within it, so that every stratum keeps its
#' share. Every row is in every resample, so no resample drops a category
#' or fails for a rare level of a factor (the five-gear cars of `mtcars`),
#' and the resamples are continuous rather than counts. The weights come
#' from the chunk's generator (section Reproducibility), so the replicates
#' depend on `seed` alone, as those of the ordinary bootstrap do. p-values
#' have no floor from the least likely resample, there being none. Its
#' intervals are narrower in small samples: in the coverage study of
#' `validation/fractional-coverage.R` (weighted fits, n = 30 and 60, a
#' category of prevalence 0.1) its 95% percentile intervals for slopes
#' covered .88 to .90 where the row bootstrap's covered .91 to .94 (its
#' expanded ones .89 to .92, the row bootstrap's .92 to .96), though none
#' of its resamples failed and 1% to 5% of the row resamples did. Prefer
#' the row bootstrap's expanded or BCa intervals in small samples, and the
#' fractional bootstrap where row resamples fail too often to be left out.
#'
#' @section Replicates without statistics:
#' A resample gives no statistics, and its row of `t` is `NaN`, when:
#' * `lm()` fitted to the resample would find a predictor aliased: the
#'   predictor is constant in the resample, or what is left of its column
#'   after regression on the intercept and the predictors before it has a
#'   norm below 1e-7 times the norm of the column (the pivoted QR of
#'   `lm.fit()` with its tolerance 1e-7). Only the resample's own rows
#'   decide, so a gross outlier or a missing-value code such as 99999999
#'   fails no resample without it. The full sample is held to the same
#'   rule: a data frame or matrix with a predictor that `lm()` finds
#'   aliased (one far from 0 next to its spread, say `1e9 + rnorm(n)`) is
#'   refused;
#' * it has fewer distinct rows than predictors + 2 (no residual variation);
#' * a statistic is not finite or lies outside its range beyond rounding
#'   (R-squared, squared partial correlations and dominance weights in
#'   \[0, 1\], semipartial correlations in \[-1, 1\]).
#'
#' Such replicates are counted, shown by `print()`, and left out of every
#' interval, p-value, standard error and covariance, with a warning. When
#' fewer than 10 replicates are left, `print()` and `summary()` show no
#' standard errors, bias, p-values or normal limits.
#'
#' @section Relative importance:
#' `importance = TRUE` adds the general dominance weight of each predictor
#' (Budescu 1993; Azen and Budescu 2003), named `"dominance:<term>"`: the
#' gain in R-squared when the predictor enters the model, averaged over the
#' orders in which the predictors can enter. It equals the LMG measure
#' (Lindeman, Merenda and Gold 1980; Groemping 2006) of relaimpo's
#' `calc.relimp(type = "lmg")`, and the weights sum to R-squared. They are
#' computed in every replicate, so the other statistics do not change. For
#' an `lm` fit each term of the formula is one unit, named by
#' its term label: the columns of a factor, a `poly()` term or an interaction
#' enter and leave the subsets together. For a data frame or matrix each
#' predictor column is a unit.
#'
#' With interactions only the orders in which each interaction enters after
#' every term it contains count, each equally, as in relaimpo (`wt:hp` after
#' `wt` and `hp`; `g:x` after `g` in `g / x`), so that centring or rescaling
#' a predictor leaves every weight as it is. The work doubles with each
#' unit: at most 15 units are allowed. A replicate whose weights cannot be
#' formed (a subset of predictors nearly singular) is failed as a whole.
#'
#' @section R-squared gained by blocks of terms:
#' `blocks = list(social = ~ Education + Catholic, health = ~
#' Infant.Mortality)` adds `"deltarsq:<block>"` for each block: the increase
#' of R-squared when the block's terms join the terms in no block and the
#' blocks before it. These are the steps of a hierarchical regression: the
#' terms in no block enter first, then each block in the order given. A
#' block entered last gives the unique contribution of its terms (of a
#' factor or a `poly()` term as a whole); for a single predictor that is its
#' squared semipartial correlation. Each term of several columns has that
#' gain without `blocks`, as `"spcorsq:<term>"` (see [stdreg()]). A block
#' is a one-sided formula, whose
#' term labels are read as `terms()` reads them (`~ x1 * x2` is `x1`, `x2`
#' and `x1:x2`), or a character vector of term labels of the fit (for a data
#' frame or matrix, predictor names); unnamed blocks are called `"block1"`,
#' `"block2"`, .... Each term may enter one block, and no earlier than the
#' terms it contains (`wt` not after `wt:hp`, whose gain would change with
#' the centring of the variables). The null value 0 of a gain is the edge
#' of its range: gains get no p-value; use percentile or expanded intervals
#' (BCa covered 85-91% for a small block, `validation/`).
#'
#' @section Calibrated percentile intervals:
#' `calibrate = M` makes the run a double bootstrap (Beran 1987; Hall and
#' Martin 1988; Davison and Hinkley 1997, section 5.6) for
#' `confint(type = "calibrated")`: each of the `R` resamples gets `M`
#' inner resamples drawn from its own units as it was drawn from the sample
#' (its rows; its rows within each stratum; its clusters, kept whole,
#' within each stratum), from the same generator after the resamples of its
#' chunk, so the outer replicates are those of the run without `calibrate`
#' and the figures depend on `seed` alone, never on `ncpus` or `cl`. For
#' each resample and statistic the result keeps only `u`, the share of the
#' inner replicates at or below the full-sample estimate (inner replicates
#' without statistics left out; `NA` when none has them). It costs
#' `R` x `M` more resamples, about `M + 1` times a plain run: `R = 999`,
#' `calibrate = 199` is 200 times the work of `R = 999`.
#'
#' In the coverage studies of `validation/` in the source repository
#' (`calibrated-coverage.txt` and its held-out run, 95% intervals, 999 x 99
#' resamples) the calibrated interval helped R-squared and adjusted
#' R-squared with about 30 clusters (.93-.94 where the percentile interval
#' gave .89-.90; .92-.93 in held-out designs) and, at n = 60 to 150 with
#' skewed, heteroscedastic errors and a population R-squared not near 0,
#' R-squared and adjusted R-squared (.81-.91 where the percentile interval
#' gave .61-.82), though short of 95% there. It hurt squared partial
#' correlations (down to .68 where the percentile interval gave .95-.97),
#' the adjusted R-squared of a population R-squared near 0 (.75-.79 at .1,
#' where the percentile interval gave .84-.96) and the gain of a small
#' block (.83-.87, percentile .91-.95): use the percentile interval for
#' those. For slopes it did about as well as the percentile
#' interval. [as.boot()] keeps the outer replicates only, not `u`.
#'
#' `calibrate = "fast"` is the fast double bootstrap (Davidson and
#' MacKinnon, 2007; Chang and Hall, 2015): one inner resample per
#' resample, drawn as above, whose difference from its outer replicate
#' (on the scale on which the statistic is pooled over imputations, where
#' its spread depends least on its value) is pooled over all resamples to
#' stand for each resample's own inner distribution; `u` is then the share
#' of those differences at or below the estimate less the resample's
#' replicate, and `d` keeps the differences. It costs one plain run more,
#' but it does not hold: one inner resample cannot see how the spread of
#' the replicates changes from resample to resample, which is most of what
#' the calibration corrects, and in the study of the defaults it covered
#' less than the full double bootstrap and than the percentile interval
#' for most statistics (?[confint.stdreg_resample] has the table). It is
#' no default, has no studentized interval, and is kept for comparison:
#' for calibrated intervals use `calibrate = 199`.
#'
#' The same run keeps `inner_se`, the standard deviation of each resample's
#' inner replicates per statistic, for `confint(type = "stud")`, the
#' studentized (bootstrap-t) interval, which divides each resample's
#' distance from the estimate by it. That needs `calibrate` of at least 25
#' (a standard deviation of fewer inner replicates is too noisy to divide
#' by; Efron and Tibshirani, 1993, advise 25 to 200 for a standard error);
#' see ?[confint.stdreg_resample()] for its limits and how they compare
#' with those of `boot::boot.ci(type = "stud")`.
#'
#' @section Standard errors, and the tools each statistic agrees with:
#' The `Std. Error` of a bootstrap (`se`, the `std.error` of `tidy()`) is
#' the standard deviation of the replicates with statistics, and its `Bias`
#' their mean minus the estimate; those of [stdreg_jack()] are the
#' jackknife standard error and bias. `print()` and `summary()` say which,
#' above the table. The p-values invert the interval in use
#' ([stdreg_resample-methods], section p-values). The estimates are those
#' of other tools; their standard errors are not, and differ in kind:
#' * standardized slopes (`betastar`) equal lavaan's `std.all` (of
#'   `sem("y ~ x1 + x2")`) and effectsize's
#'   `standardize_parameters(method = "basic")`; with
#'   `standardize = "variables"`, those of `method = "refit"` (see
#'   [stdreg()]). The standard errors and
#'   limits of effectsize are those of `lm()` rescaled by
#'   \eqn{s_x / s_y}, as if the standard deviations were known; lavaan's
#'   come from the delta method, under normal theory by default or robust
#'   (sandwich) ones with `estimator = "MLR"`. The bootstrap standard
#'   deviation counts the sampling variation of the standard deviations
#'   too, and assumes neither normal nor homoscedastic errors;
#' * `rsq` and `adjrsq` are those of [stats::summary.lm()], which gives
#'   them no standard error; `spcor` is the signed square root of the
#'   R-squared a predictor adds last (the refit without it), and `pcorsq`
#'   that gain as a share of the variance the refit leaves;
#' * dominance weights equal the LMG shares of relaimpo's
#'   `calc.relimp(type = "lmg")`; relaimpo's intervals come from its own
#'   resamples (`boot.relimp()`), not from these;
#' * with imputed data, estimates are pooled by Rubin's rules with the
#'   degrees of freedom of Barnard and Rubin, as `mice::pool()` pools; the
#'   pooled R-squared equals the estimate of `mice::pool.r.squared()` (both
#'   pool Fisher's z of its square root), but its limits do not: mice takes
#'   \eqn{1 / (n - 3)} as the variance within an imputation, kovrin the
#'   spread of the replicates on that scale. See [stdreg_mi] for the
#'   scale of each statistic.
#'
#' @inheritParams stdreg
#' @param R The number of bootstrap resamples, a whole number of at least 2.
#' @param seed `NULL` or a single whole number that seeds the resamples.
#' @param ncpus The number of worker processes (forked where the platform
#'   allows it). Does not change the results. A job too short to repay the
#'   workers (one that a core is estimated to finish in under 0.5 s; set
#'   `options(kovrin.serial_below = seconds)`, 0 for always) runs in this
#'   process, which the print of the result says.
#' @param cl `NULL`, or a cluster from [parallel::makeCluster()] or
#'   `mirai::make_cluster()` to run the chunks on (then `ncpus` is not
#'   used); each node is sent the data once per call. Does not change the
#'   results. With neither `ncpus` nor `cl`, a `future::plan()` other than
#'   sequential runs the chunks on its workers. A worker lost during the
#'   call (killed, or its connection closed) costs a warning and a second
#'   run of its chunks in this process, with the same replicates.
#' @param progress Show a text progress bar over the chunks.
#' @param strata `NULL`, or a vector or one-sided formula (`~ g`) of
#'   strata within which the rows are resampled; see the section Strata.
#' @param cluster `NULL`, or a vector or one-sided formula (`~ school`)
#'   giving the cluster of every row: whole clusters are resampled; see the
#'   section Clusters.
#' @param importance Add the general dominance weights of the predictors
#'   (`"dominance:<term>"`); see the section Relative importance.
#' @param fractional `FALSE` (the default) to draw rows (or clusters) with
#'   replacement, or `TRUE` for the fractional weighted bootstrap: every row
#'   (or cluster) in every resample, with a random exponential weight; see
#'   the section Weights and the fractional bootstrap.
#' @param calibrate 0 (the default) or `NULL` for none, or the number `M` of
#'   inner resamples per resample, a whole number of at least 19 (199 is
#'   usual), for calibrated percentile intervals (and, with `M` of at
#'   least 25, studentized ones); about `M + 1` times the work. With it
#'   and rows resampled, the default interval of slopes and R-squared is
#'   the calibrated one. `"fast"` draws
#'   one inner resample per resample (the fast double bootstrap, twice the
#'   work), which did not hold in the coverage studies: see the section
#'   Calibrated percentile intervals.
#' @return An object of class `c("stdreg_boot", "stdreg_resample")`, a list
#'   with
#'   \describe{
#'     \item{`t0`}{the full-sample estimates, a named vector;}
#'     \item{`t`}{the `R` x P matrix of bootstrap replicates, one column per
#'       statistic, with `NaN` rows for failed replicates;}
#'     \item{`data`}{the matrix resampled (response first), each column
#'       centred and scaled to unit standard deviation (with
#'       `standardize = "variables"`, the model's columns formed from the
#'       full-sample z-scores of the variables), from which the
#'       jackknife replicates for the acceleration of BCa intervals are
#'       computed when such an interval is asked for;}
#'     \item{`spec`}{what the statistics are computed with: the number of
#'       variables, the predictors, the mean of each predictor in units of its
#'       standard deviation, the units of dominance analysis and the names of
#'       the statistics;}
#'     \item{`strata`}{`NULL`, or the label and sizes of the strata and the
#'       rows of each (`rows`, a list of row numbers of `data`);}
#'     \item{`cluster`}{`NULL`, or the label and number (`count`) of the
#'       clusters, the rows of each (`rows`, a list of row numbers of `data`,
#'       clusters in the order of their first row) and the clusters of each
#'       stratum (`strata`);}
#'     \item{`se`, `bias`}{the bootstrap standard errors and bias (the mean
#'       of the replicates minus `t0`), over the replicates with statistics;}
#'     \item{`R`, `n`, `n_dropped`, `n_zero_weight`, `failed`}{the number
#'       of resamples, of observations used, of rows dropped for missing
#'       values, of rows of weight 0 left out (of a weighted fit) and of
#'       replicates without statistics (a row of `t` with a non-finite
#'       value);}
#'     \item{`weights`, `fractional`}{of a weighted fit or a fractional
#'       bootstrap only: the rows' weights (scaled to mean 1; `NULL` for an
#'       unweighted fit) and whether the resamples were fractional;}
#'     \item{`response`, `terms`, `source`}{the response and predictor
#'       names, and what `x` was (`"lm"`, `"data frame"`, `"matrix"`);}
#'     \item{`standardize`}{`"columns"` or `"variables"`, as asked;}
#'     \item{`seed`, `call`, `method`}{the seed of the resamples (the one
#'       given, or without one the one the call drew from R's generator),
#'       the call and `"bootstrap"`;}
#'     \item{`formula`}{the formula of the regression (see
#'       [formula()][stdreg_resample-methods]);}
#'     \item{`params`}{a data frame with a row per parameter (named as in
#'       `t0`): its `statistic` and `term` (`NA` for a statistic of the
#'       whole regression), the range of values it can take (`lower`,
#'       `upper`) and whether it gets a p-value (`testable`);}
#'     \item{`run_note`}{`NULL`, or the note that `print()` shows when the
#'       job ran in the calling process although workers were asked for
#'       (`"Run serially: too short to repay 4 workers"`);}
#'     \item{`calibrate`, `u`, `inner_se`, `d`}{with `calibrate` only (`d`
#'       with `calibrate = "fast"` only, `inner_se` without it): the inner
#'       resamples per resample, the `R` x P matrix of the share of each
#'       resample's inner replicates at or below `t0` (`NA` where none has
#'       statistics), and the `R` x P matrix of the standard deviation of
#'       each resample's inner replicates (divisor one less than the inner
#'       replicates with statistics; `NA` where fewer than 2 have them).}
#'   }
#'   The fields are those of [stdreg_jack()] results, plus `R`, `seed`,
#'   `data`, `spec`, `strata` and `run_note`.
#' @references
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Chang, J. and Hall, P. (2015). Double-bootstrap methods that use a
#' single double-bootstrap simulation. *Biometrika*, 102(1), 203--214.
#'
#' Davidson, R. and MacKinnon, J. G. (2007). Improving the reliability of
#' bootstrap tests with the fast double bootstrap. *Computational
#' Statistics & Data Analysis*, 51(7), 3259--3281.
#'
#' Davison, A. C. and Hinkley, D. V. (1997). *Bootstrap Methods and Their
#' Application*. Cambridge University Press.
#'
#' Efron, B. and Tibshirani, R. J. (1993). *An Introduction to the
#' Bootstrap*. Chapman & Hall.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and
#' iteration. *Biometrika*, 75(4), 661--671.
#'
#' Field, C. A. and Welsh, A. H. (2007). Bootstrapping clustered data.
#' *Journal of the Royal Statistical Society, Series B*, 69(3), 369--390.
#'
#' Azen, R. and Budescu, D. V. (2003). The dominance analysis approach for
#' comparing predictors in multiple regression. *Psychological Methods*,
#' 8(2), 129--148.
#'
#' Budescu, D. V. (1993). Dominance analysis: a new approach to the problem
#' of relative importance of predictors in multiple regression.
#' *Psychological Bulletin*, 114(3), 542--551.
#'
#' Groemping, U. (2006). Relative importance for linear regression in R: the
#' package relaimpo. *Journal of Statistical Software*, 17(1).
#'
#' Rubin, D. B. (1981). The Bayesian bootstrap. *The Annals of
#' Statistics*, 9(1), 130--134.
#'
#' Xu, L., Gotwalt, C., Hong, Y., King, C. B. and Meeker, W. Q. (2020).
#' Applications of the fractional-random-weight bootstrap. *The American
#' Statistician*, 74(4), 345--358.
#'
#' Lindeman, R. H., Merenda, P. F. and Gold, R. Z. (1980). *Introduction to
#' Bivariate and Multivariate Analysis*. Scott, Foresman.
#' @seealso [confint.stdreg_resample()], [summary.stdreg_resample()],
#'   [plot.stdreg_resample()], [stdreg_compare()], [tidy.stdreg_resample()],
#'   [stdreg_jack()].
#' @examples
#' b <- stdreg_boot(attitude, R = 999, seed = 1)
#' b
#' confint(b, "betastar", type = "bca")
#' fit <- lm(rating ~ complaints + learning, data = attitude)
#' summary(stdreg_boot(fit, R = 499, seed = 2))
#' stdreg_boot(rating ~ complaints + learning, attitude, R = 499, seed = 3)
#' # Resampling within the levels of a factor, and dominance weights.
#' fit <- lm(mpg ~ factor(cyl) + wt + hp, data = mtcars)
#' b <- stdreg_boot(fit, R = 499, seed = 4, strata = ~ cyl, importance = TRUE)
#' confint(b, "dominance")
#' # Repeated measures: the weighings of each chick are resampled together,
#' # the chicks of each diet within that diet.
#' fit <- lm(weight ~ Time + Diet, data = ChickWeight)
#' b <- stdreg_boot(fit, R = 499, seed = 5, cluster = ~ Chick, strata = ~ Diet)
#' confint(b, "betastar", type = "bca")
#' # A weighted fit, resampled by fractional weights.
#' fit <- lm(mpg ~ wt + factor(gear), data = mtcars, weights = disp)
#' stdreg_boot(fit, R = 499, seed = 6, fractional = TRUE)
#' @export
stdreg_boot <- function(x, data, R = 5000L, seed = NULL, strata = NULL,
                        importance = FALSE, ncpus = 1L, cl = NULL,
                        progress = interactive(), blocks = NULL,
                        cluster = NULL, calibrate = 0L,
                        standardize = c("columns", "variables"), ...,
                        fractional = FALSE) {
  check_no_dots("stdreg_boot", ...)
  standardize <- check_standardize(standardize)
  fractional <- check_flag(fractional, "fractional")
  R <- check_whole(R, "R", min = 2)
  calibrate <- check_calibrate(calibrate)
  seed <- check_seed(seed)
  ncpus <- check_whole(ncpus, "ncpus", min = 1, max = 1024)
  cl <- check_cluster(cl)
  progress <- check_flag(progress, "progress")
  importance <- check_flag(importance, "importance")
  data <- if (missing(data)) NULL else data
  if (fractional && !is.null(data) && is_imputed(data)) {
    stop("`fractional` is not available for multiply imputed data: each ",
         "imputation would be resampled by counts of rows.", call. = FALSE)
  }
  if (calibrates(calibrate) && !is.null(data) && is_imputed(data)) {
    stop("`calibrate` is not available for multiply imputed data: the ",
         "pooled result has no calibrated intervals.", call. = FALSE)
  }
  pooled <- pooled_if_imputed(
    "stdreg_boot", stdreg_boot, x, data, match.call(),
    list(R = R, strata = strata, importance = importance, ncpus = ncpus,
         cl = cl, progress = progress, blocks = blocks, cluster = cluster,
         standardize = standardize),
    seed = call_seed(seed))
  if (!is.null(pooled)) return(pooled)
  data <- check_data(x, data, hint = "R")
  input <- standardize_input(stdreg_input(x, data), standardize)
  scheme <- call_scheme(x, data, input, strata, cluster,
                        fractional = fractional)
  check_weighted_calibrate(scheme, calibrate)
  spec <- stats_spec(input, importance, blocks)
  t0 <- full_sample_estimates(input, spec)
  # The replicates are one ordinary R matrix; beyond that size the call
  # would run for hours before running out of memory.
  max_R <- .Machine$integer.max %/% length(t0)
  if (R > max_R) {
    stop(sprintf(paste0("`R` must be at most %d for %d statistics (the ",
                        "replicates form one matrix), not %d."),
                 max_R, length(t0), R), call. = FALSE)
  }

  # Kept in the result, drawn or given, so that the call can be repeated.
  seed <- call_seed(seed)
  plan <- new_boot_plan(input, spec, R, seed, scheme)
  if (calibrates(calibrate)) {
    plan$calibrate <- calibrate
    plan$t0 <- t0
  }
  run <- run_chunks(plan, ncpus, cl, progress)
  if (identical(calibrate, "fast")) {
    run$d <- run$u
    run$u <- fast_calibration_u(run$t, run$d, t0, spec$statistic)
    run$se <- NULL
  }
  out <- new_stdreg_resample(t0, run$t, "bootstrap", input, match.call(),
                             subclass = "stdreg_boot",
                             params = spec_params(spec),
                             extra = c(list(R = R, seed = seed,
                                            data = input$X, spec = spec),
                                       scheme_fields(scheme),
                                       list(run_note = run$note),
                                       if (calibrates(calibrate)) {
                                         list(calibrate = calibrate,
                                              u = run$u, d = run$d,
                                              inner_se = run$se)
                                       }))
  if (out$failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d bootstrap replicates admit no statistics (a predictor ",
      "aliased in the resample, no residual variation, or a statistic out ",
      "of its range); they are left out of every interval and standard ",
      "error."), out$failed, R), call. = FALSE)
  }
  warn_solver(run$solver_warnings, "bootstrap")
  out
}
