// Computation routines. Element access goes through Armadillo's checked
// operator() so that a malformed argument raises an error instead of reading
// outside a matrix.
#include "kovrin.h"

#include <cmath>

arma::rowvec VechCpp(const arma::mat& S) {
  const arma::uword k = S.n_rows;
  arma::rowvec out(k * (k + 1) / 2, arma::fill::zeros);
  arma::uword j = 0;
  for (arma::uword c = 0; c < k; ++c) {
    for (arma::uword r = c; r < k; ++r) {
      out(j++) = S(r, c);
    }
  }
  return out;
}

arma::mat SymofVechCpp(const arma::rowvec& v, const unsigned int& k) {
  arma::mat out(k, k, arma::fill::zeros);
  arma::uword j = 0;
  for (arma::uword c = 0; c < k; ++c) {
    for (arma::uword r = c; r < k; ++r) {
      const double x = v(j++);
      out(r, c) = x;
      out(c, r) = x;
    }
  }
  return out;
}

// [[Rcpp::export]]
arma::mat NBVechCov(const arma::mat& X, const arma::Mat<unsigned int>& I) {
  const arma::uword B = I.n_cols;
  const arma::uword k = X.n_cols;
  arma::mat Z(B, k * (k + 1) / 2, arma::fill::zeros);
  for (arma::uword b = 0; b < B; ++b) {
    // Unsigned arithmetic on purpose: a row number 0 wraps to 2^32 - 1 and
    // fails the bounds check of the row selection.
    const arma::uvec rho = I.col(b) - 1u;
    const arma::mat A = X.rows(rho);
    Z.row(b) = VechCpp(arma::cov(A));
  }
  return Z;
}

// [[Rcpp::export]]
arma::mat JackknifeVechCov(const arma::mat& X) {
  const double nu = static_cast<double>(X.n_rows);
  // A matrix, not a row: with no observations the mean has no rows either.
  const arma::mat xbar = arma::mean(X, 0);
  // The cross-product matrix is recovered from the covariance rather than
  // summed again, so the rounding is that of the covariance times n - 1.
  const arma::mat W = arma::cov(X) * (nu - 1.0);
  const arma::uword k = X.n_cols;
  arma::mat out(X.n_rows, k * (k + 1) / 2, arma::fill::zeros);
  const double f = nu / (nu - 1.0);
  const double g = nu - 2.0;
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    // Deviation from the mean of all n observations: the downdate formula
    // needs it, not the mean of the remaining ones.
    const arma::vec u = (X.row(i) - xbar).t();
    const arma::mat D = u * u.t();
    const arma::mat Si = (W - f * D) / g;
    out.row(i) = VechCpp(Si);
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::NumericVector Quantile(const arma::vec& x, const arma::vec& probs) {
  const arma::uword n = x.n_elem;
  // NaN is unordered under less-than, so it is set apart and placed last,
  // as sort(na.last = TRUE) does in R; the rest is sorted as usual.
  arma::vec sorted = x;
  if (n >= 2) {
    const arma::uvec keep = arma::find_nonnan(x);
    if (keep.n_elem == n) {
      sorted = arma::sort(x);
    } else {
      sorted.fill(arma::datum::nan);
      if (keep.n_elem > 0) {
        sorted.head(keep.n_elem) = arma::sort(arma::vec(x.elem(keep)));
      }
    }
  }
  const arma::uword m = probs.n_elem;
  Rcpp::NumericVector out(m, R_NaReal);
  if (n == 0) return out;
  const double d = static_cast<double>(n - 1);
  for (arma::uword i = 0; i < m; ++i) {
    const double p = probs(i);
    if (!(p >= 0.0) || !(p <= 1.0)) {
      Rcpp::stop("probabilities must be in [0, 1].");
    }
    const double h = p * d + 1.0;
    const double lo = std::floor(h);
    const double hi = std::ceil(h);
    const double a = sorted(static_cast<arma::uword>(lo) - 1);
    const double b = sorted(static_cast<arma::uword>(hi) - 1);
    if (lo < h && a != b) {
      const double w = h - lo;
      out[i] = (1.0 - w) * a + b * w;
    } else {
      out[i] = a;
    }
  }
  return out;
}

// [[Rcpp::export]]
Rcpp::List StrRegressionofVechSigmaMat(const arma::mat& X,
                                       const unsigned int& k) {
  const arma::uword n = X.n_rows;
  if (k == 0 && n <= 1) {
    // p = k - 1 would wrap to 2^32 - 1 columns, which R cannot represent.
    Rcpp::stop("the number of variables must be at least 1, not 0.");
  }
  const arma::uword p = k - 1u;
  arma::mat betastar(n, p, arma::fill::zeros);
  arma::vec rsq(n, arma::fill::zeros);
  arma::mat spcor(n, p, arma::fill::zeros);
  arma::mat pcorsq(n, p, arma::fill::zeros);

  for (arma::uword r = 0; r < n; ++r) {
    const arma::mat Sigma = SymofVechCpp(arma::rowvec(X.row(r)), k);
    const arma::mat Sxx = Sigma.submat(1, 1, p, p);
    const arma::vec sxy = Sigma.submat(1, 0, p, 0);
    const double syy = Sigma(0, 0);

    arma::vec beta;
    arma::mat Rinv;
    // Comparisons are written so that NaN fails them.
    bool ok = syy > 0.0;
    if (ok) {
      const arma::vec dxx = Sxx.diag();
      for (arma::uword j = 0; j < p && ok; ++j) ok = dxx(j) > 0.0;
    }
    if (ok) ok = arma::solve(beta, Sxx, sxy, arma::solve_opts::likely_sympd);
    arma::vec s;
    if (ok) {
      s = arma::sqrt(Sxx.diag());
      const arma::mat D = s * s.t();
      const arma::mat Rxx = Sxx / D;
      ok = arma::inv_sympd(Rinv, Rxx);
    }
    if (!ok) {
      betastar.row(r).fill(arma::datum::nan);
      rsq(r) = arma::datum::nan;
      spcor.row(r).fill(arma::datum::nan);
      pcorsq.row(r).fill(arma::datum::nan);
      continue;
    }
    const double sy = std::sqrt(syy);
    const arma::vec bstar = (beta % s) / sy;
    const double r2 = arma::dot(beta, sxy) / syy;
    const arma::vec sr = bstar % arma::sqrt(1.0 / Rinv.diag());
    const arma::vec sr2 = sr % sr;
    const arma::vec pr2 = sr2 / (1.0 - (r2 - sr2));
    betastar.row(r) = bstar.t();
    rsq(r) = r2;
    spcor.row(r) = sr.t();
    pcorsq.row(r) = pr2.t();
  }

  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("betastar") = Rcpp::wrap(betastar),
      Rcpp::Named("rsq") = Rcpp::RcppArmadillo::arma_wrap(rsq, Rcpp::Dimension(n, 1)),
      Rcpp::Named("spcor") = Rcpp::wrap(spcor),
      Rcpp::Named("pcorsq") = Rcpp::wrap(pcorsq));
  return out;
}
