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

// The bootstrap kernel below reads its buffers through raw pointers: the
// row numbers are checked once per resample before any of them is used, and
// every other offset stays inside buffers sized here, so the per-element
// checks of operator() would only slow the innermost loops.

// Rows of X as the columns of a matrix whose row count is k rounded up to a
// multiple of 4, the extra rows zero: each observation becomes contiguous,
// and the cross-product tiles read whole blocks of four without edge cases.
static arma::mat PaddedRowsCpp(const arma::mat& X) {
  const arma::uword k = X.n_cols;
  arma::mat Xt((k + 3) / 4 * 4, X.n_rows, arma::fill::zeros);
  Xt.head_rows(k) = X.t();
  return Xt;
}

// The distinct rows a resample draws (columns `rows` of Xt), centred at the
// mean of the m draws and scaled by the square root of how often each row
// was drawn (w), one row per column: their plain cross-products are then
// the cross-products of the m draws. The centring is a second pass over the
// data, as in arma::cov, to keep its accuracy.
static arma::mat ScaledCentredDrawsCpp(const arma::mat& Xt,
                                       const arma::uvec& rows,
                                       const arma::vec& w, const double m) {
  const arma::uword ld = Xt.n_rows;
  const arma::uword u = rows.n_elem;
  const arma::vec root = arma::sqrt(w);
  const arma::uword* pr = rows.memptr();
  const double* pw = w.memptr();
  arma::mat E(ld, u, arma::fill::none);
  // Four variables at a time, in local accumulators that the compiler can
  // keep in registers and vectorise, which it cannot do for a buffer that
  // might alias the data.
  for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (arma::uword i = 0; i < u; ++i) {
      const double* x = Xt.colptr(pr[i]) + c0;
      for (arma::uword q = 0; q < 4; ++q) acc[q] += pw[i] * x[q];
    }
    double mu[4];
    for (arma::uword q = 0; q < 4; ++q) {
      mu[q] = acc[q] / m;
      if (std::isfinite(mu[q])) continue;
      // The sum overflowed or a value is not finite. Like arma::mean, retry
      // with a running mean when every value is finite, so that huge but
      // finite data still get a finite mean.
      bool finite = true;
      for (arma::uword i = 0; i < u && finite; ++i) {
        finite = std::isfinite(Xt(c0 + q, pr[i]));
      }
      if (!finite) continue;
      double running = 0.0;
      double seen = 0.0;
      for (arma::uword i = 0; i < u; ++i) {
        seen += pw[i];
        running += (Xt(c0 + q, pr[i]) - running) * (pw[i] / seen);
      }
      mu[q] = running;
    }
    for (arma::uword i = 0; i < u; ++i) {
      // All four loads come before the stores, so that they can be
      // vectorised without knowing whether E and Xt overlap.
      const double* x = Xt.colptr(pr[i]) + c0;
      const double x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
      const double s = root[i];
      double* e = E.colptr(i) + c0;
      e[0] = s * (x0 - mu[0]);
      e[1] = s * (x1 - mu[1]);
      e[2] = s * (x2 - mu[2]);
      e[3] = s * (x3 - mu[3]);
    }
  }
  return E;
}

// Cross-products sum_i E(c, i) E(r, i) for r >= c < k, in vech order, from
// tiles of 4 x 4 pairs of variables. A tile keeps its sixteen sums in
// registers for the whole pass over the rows, so that each value loaded
// serves four products; tiles on the diagonal also compute a few pairs above
// it, which are dropped. Each element is computed once, so the covariance is
// exactly symmetric.
static arma::rowvec VechCrossCpp(const arma::mat& E, const arma::uword k) {
  const arma::uword ld = E.n_rows;
  const arma::uword u = E.n_cols;
  arma::rowvec out(k * (k + 1) / 2, arma::fill::zeros);
  for (arma::uword c0 = 0; c0 < k; c0 += 4) {
    for (arma::uword r0 = c0; r0 < k; r0 += 4) {
      double s00 = 0.0, s01 = 0.0, s02 = 0.0, s03 = 0.0;
      double s10 = 0.0, s11 = 0.0, s12 = 0.0, s13 = 0.0;
      double s20 = 0.0, s21 = 0.0, s22 = 0.0, s23 = 0.0;
      double s30 = 0.0, s31 = 0.0, s32 = 0.0, s33 = 0.0;
      const double* a = E.memptr() + c0;
      const double* d = E.memptr() + r0;
      for (arma::uword i = 0; i < u; ++i, a += ld, d += ld) {
        const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
        const double d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
        s00 += a0 * d0; s01 += a0 * d1; s02 += a0 * d2; s03 += a0 * d3;
        s10 += a1 * d0; s11 += a1 * d1; s12 += a1 * d2; s13 += a1 * d3;
        s20 += a2 * d0; s21 += a2 * d1; s22 += a2 * d2; s23 += a2 * d3;
        s30 += a3 * d0; s31 += a3 * d1; s32 += a3 * d2; s33 += a3 * d3;
      }
      const double tile[4][4] = {{s00, s01, s02, s03},
                                 {s10, s11, s12, s13},
                                 {s20, s21, s22, s23},
                                 {s30, s31, s32, s33}};
      for (arma::uword p = 0; p < 4 && c0 + p < k; ++p) {
        const arma::uword c = c0 + p;
        // Position of element (c, c) in the vech.
        const arma::uword start = c * k - c * (c - 1) / 2;
        for (arma::uword q = 0; q < 4 && r0 + q < k; ++q) {
          const arma::uword r = r0 + q;
          if (r >= c) out(start + (r - c)) = tile[p][q];
        }
      }
    }
  }
  return out;
}

// [[Rcpp::export]]
arma::mat NBVechCov(const arma::mat& X, const arma::Mat<unsigned int>& I) {
  const arma::uword B = I.n_cols;
  const arma::uword k = X.n_cols;
  const arma::uword n = X.n_rows;
  const arma::uword m = I.n_rows;
  arma::mat Z(B, k * (k + 1) / 2, arma::fill::zeros);
  // With no variables there is nothing to compute, and the row numbers are
  // not looked at.
  if (B == 0 || k == 0) return Z;
  if (m < 2) {
    // Resamples of one row or none: arma::cov has rules of its own for them
    // (a single row is one variable with k observations), whose results and
    // size errors are kept by handing them to it.
    for (arma::uword b = 0; b < B; ++b) {
      // Unsigned arithmetic on purpose: a row number 0 wraps to 2^32 - 1 and
      // fails the bounds check. The check comes before the row selection
      // because Armadillo raises its own from inside the constructor of the
      // selected matrix, after allocating it, and that memory is lost.
      const arma::uvec rho = I.col(b) - 1u;
      if (arma::any(rho >= n)) {
        throw std::out_of_range("Mat::elem(): index out of bounds");
      }
      const arma::mat A = X.rows(rho);
      Z.row(b) = VechCpp(arma::cov(A));
    }
    return Z;
  }
  // A resample is reduced to the distinct rows it draws and their counts:
  // with m = n about 63% of the rows, which is that much less work for the
  // cross-products, the dominant cost. Rows not drawn are never read, so a
  // missing value spoils only the resamples that draw it.
  const arma::mat Xt = PaddedRowsCpp(X);
  const double norm = static_cast<double>(m - 1);
  arma::Col<unsigned int> count(n, arma::fill::zeros);
  arma::uvec drawn(n, arma::fill::zeros);
  arma::vec times(n, arma::fill::zeros);
  unsigned int* pc = count.memptr();
  for (arma::uword b = 0; b < B; ++b) {
    const unsigned int* rho = I.colptr(b);
    for (arma::uword i = 0; i < m; ++i) {
      // Unsigned arithmetic on purpose: a row number 0 wraps to 2^32 - 1
      // and fails the check.
      const unsigned int r = rho[i] - 1u;
      if (r >= n) throw std::out_of_range("Mat::elem(): index out of bounds");
      ++pc[r];
    }
    // Without a branch, since whether a row was drawn is a coin flip that
    // the processor would mispredict.
    arma::uword u = 0;
    for (arma::uword r = 0; r < n; ++r) {
      drawn[u] = r;
      times[u] = pc[r];
      u += pc[r] != 0u;
      pc[r] = 0u;
    }
    // Views of the first u entries, without a copy.
    const arma::uvec rows(drawn.memptr(), u, false, true);
    const arma::vec w(times.memptr(), u, false, true);
    Z.row(b) = VechCrossCpp(ScaledCentredDrawsCpp(Xt, rows, w, m), k) / norm;
  }
  return Z;
}

// [[Rcpp::export]]
arma::mat JackknifeVechCov(const arma::mat& X) {
  // Without variables every replicate is empty; walking the rows anyway would
  // take minutes for a tall matrix and could not be interrupted.
  if (X.n_cols == 0) return arma::mat(X.n_rows, 0);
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
