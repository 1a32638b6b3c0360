#' Jackknife standard errors and bias of standardized regression statistics
#'
#' Computes the leave-one-out (jackknife) replicates of the standardized
#' slopes, R-squared, semipartial correlations and squared partial
#' correlations, from covariance matrices downdated for each observation in
#' compiled code, and from them the jackknife standard errors and bias.
#'
#' With n observations and jackknife replicates \eqn{\theta_{(i)}} of mean
#' \eqn{\bar\theta}, the standard error is
#' \eqn{\sqrt{(n-1)/n \sum_i (\theta_{(i)} - \bar\theta)^2}} and the bias
#' \eqn{(n-1)(\bar\theta - \hat\theta)}. Replicates without statistics
#' (`NaN` rows) are left out, with a warning, and n is then the number of
#' replicates kept.
#'
#' @inheritParams stdreg
#' @param ... For a formula `x`, `data`: the data frame.
#' @return An object of class `"stdreg_jack"`, a list with `t0` (the
#'   estimates), `jack` (the n x P matrix of jackknife replicates), `se`,
#'   `bias`, `n`, `n_dropped`, `failed`, `response`, `terms` and `call`.
#' @seealso [stdreg_boot()] for bootstrap intervals.
#' @examples
#' j <- stdreg_jack(attitude)
#' j
#' confint(j, "rsq")
#' @export
stdreg_jack <- function(x, ...) {
  input <- stdreg_input(x, ...)
  t0 <- full_sample_estimates(input)
  jack <- jackknife_of(input$X, input$terms, input$shift)
  ok <- stats::complete.cases(jack)
  failed <- sum(!ok)
  if (failed > 0L) {
    warning(sprintf(paste0(
      "%d of %d jackknife replicates admit no statistics (a singular ",
      "covariance matrix without that observation); they are left out."),
      failed, nrow(jack)), call. = FALSE)
  }
  structure(list(t0 = t0, jack = jack, se = jack_se(jack[ok, , drop = FALSE]),
                 bias = jack_bias(jack[ok, , drop = FALSE], t0),
                 n = input$n, n_dropped = input$n_dropped, failed = failed,
                 response = input$response, terms = input$terms,
                 call = match.call()),
            class = "stdreg_jack")
}

# The jackknife covariance of replicates J (rows with statistics only).
jack_vcov <- function(J) {
  m <- nrow(J)
  centred <- sweep(J, 2L, colMeans(J))
  (m - 1) / m * crossprod(centred)
}

jack_se <- function(J) sqrt(diag(jack_vcov(J)))

jack_bias <- function(J, t0) {
  (nrow(J) - 1) * (colMeans(J) - t0)
}
