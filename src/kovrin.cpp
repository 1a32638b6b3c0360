// Computation routines. Element access goes through Armadillo's checked
// operator() so that a malformed argument raises an error instead of reading
// outside a matrix.
#include "kovrin.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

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
//
// A resample is handled as the distinct rows it draws, in ascending order,
// and how often each is drawn (count, one entry per row of X, zero for the
// rows not drawn, which are never read: a missing value spoils only the
// resamples that draw it). With m = n about 63% of the rows are drawn, which
// is that much less work for the cross-products, the dominant cost.
//
// The drawn rows are taken in blocks small enough to stay in the first-level
// cache, and every block is finished, all pairs of variables, before the
// next is read: streaming the whole resample once per tile of pairs instead
// runs at the speed of memory as soon as the resample outgrows the cache.
// The blocks are found by walking count, so that no list of the drawn rows
// as long as the data is written and read back.

// Rows per block: a block of centred rows is ld * rows doubles, ld being k
// rounded up to a multiple of 4; about 16 KB for few variables, and never
// fewer than 16 rows, so that loading the tile sums once per block costs
// little.
static arma::uword BlockRowsCpp(const arma::uword ld) {
  return std::max<arma::uword>(16, std::min<arma::uword>(256, 2048 / ld));
}

// Column c of X, whose n values start at x; the padding columns c >= k,
// which make the variables a multiple of four, read the first one instead.
static inline const double* Column(const double* x, const arma::uword n,
                                   const arma::uword k, const arma::uword c) {
  return x + (c < k ? c : 0) * n;
}

// The mean of every variable over the m draws: a first pass over the data
// before the centring, as in arma::cov, which keeps its accuracy. The sums
// run over the rows in ascending order.
static arma::vec DrawnMeansCpp(const arma::mat& X,
                               const arma::Col<unsigned int>& count,
                               const double m) {
  const arma::uword k = X.n_cols;
  const arma::uword n = X.n_rows;
  // Longer blocks than those of the centring, which has a buffer of
  // centred rows to keep in the cache: the longer each variable is read
  // without a break, the better the processor's prefetching keeps up once
  // the data outgrow the cache.
  const arma::uword nb = 2048;
  const unsigned int* pc = count.memptr();
  const double* px = X.memptr();
  arma::Col<unsigned int> rows(nb, arma::fill::zeros);
  arma::vec w(nb, arma::fill::zeros);
  unsigned int* pr = rows.memptr();
  double* pw = w.memptr();
  // Padded to a multiple of four; the sums of the padding are dropped.
  arma::vec sum((k + 3) / 4 * 4, arma::fill::zeros);
  double* ps = sum.memptr();
  for (arma::uword r = 0; r < n;) {
    // The next block of drawn rows, without a branch per row, since whether
    // a row was drawn is a coin flip that the processor would mispredict.
    arma::uword len = 0;
    for (; r < n && len < nb; ++r) {
      pr[len] = r;
      pw[len] = pc[r];
      len += pc[r] != 0u;
    }
    // Four variables at a time, in local accumulators that the compiler can
    // keep in registers, so that four sums advance together instead of one
    // waiting for the latency of each addition.
    for (arma::uword c0 = 0; c0 < k; c0 += 4) {
      const double* x[4];
      for (arma::uword q = 0; q < 4; ++q) x[q] = Column(px, n, k, c0 + q);
      double a0 = ps[c0], a1 = ps[c0 + 1], a2 = ps[c0 + 2], a3 = ps[c0 + 3];
      for (arma::uword i = 0; i < len; ++i) {
        const unsigned int j = pr[i];
        const double wi = pw[i];
        a0 += wi * x[0][j];
        a1 += wi * x[1][j];
        a2 += wi * x[2][j];
        a3 += wi * x[3][j];
      }
      ps[c0] = a0; ps[c0 + 1] = a1; ps[c0 + 2] = a2; ps[c0 + 3] = a3;
    }
  }
  arma::vec mu(k, arma::fill::zeros);
  for (arma::uword c = 0; c < k; ++c) {
    mu[c] = ps[c] / m;
    if (std::isfinite(mu[c])) continue;
    // The sum overflowed or a value is not finite. Like arma::mean, retry
    // with a running mean when every value is finite, so that huge but
    // finite data still get a finite mean.
    const double* x = px + c * n;
    bool finite = true;
    for (arma::uword r = 0; r < n && finite; ++r) {
      finite = pc[r] == 0u || std::isfinite(x[r]);
    }
    if (!finite) continue;
    double running = 0.0;
    double seen = 0.0;
    for (arma::uword r = 0; r < n; ++r) {
      if (pc[r] == 0u) continue;
      seen += pc[r];
      running += (x[r] - running) * (pc[r] / seen);
    }
    mu[c] = running;
  }
  return mu;
}

// Cross-products over the m draws of the centred data, in vech order:
// sum_i (x_ic - mu_c) (x_ir - mu_r) over the draws, for r >= c. Each block
// of drawn rows is centred and scaled by the square root of its counts into
// a buffer with one column per row, so that its plain cross-products are
// those of the draws; then every 4 x 4 tile of pairs of variables runs over
// the block with its sixteen sums in registers, so that each value loaded
// serves four products, and leaves them in `acc` for the next block. Every
// sum runs over the rows in ascending order, whatever the block size. Tiles
// on the diagonal also compute a few pairs above it, which are dropped; each
// element is computed once, so the covariance is exactly symmetric.
static arma::rowvec CentredCrossCpp(const arma::mat& X,
                                    const arma::Col<unsigned int>& count,
                                    const arma::vec& mu) {
  const arma::uword k = X.n_cols;
  const arma::uword n = X.n_rows;
  const arma::uword ld = (k + 3) / 4 * 4;
  const arma::uword nb = BlockRowsCpp(ld);
  const arma::uword tiles = (ld / 4) * (ld / 4 + 1) / 2;
  const unsigned int* pc = count.memptr();
  const double* px = X.memptr();
  arma::Col<unsigned int> rows(nb, arma::fill::zeros);
  arma::vec root(nb, arma::fill::zeros);
  unsigned int* pr = rows.memptr();
  double* pq = root.memptr();
  // Means padded to a multiple of four, as the rows of the buffer; the
  // padding variables repeat the first one, and their products are computed
  // and dropped.
  arma::vec mean(ld, arma::fill::zeros);
  mean.head(k) = mu;
  const double* pm = mean.memptr();
  arma::mat E(ld, nb, arma::fill::zeros);
  arma::vec acc(16 * tiles, arma::fill::zeros);
  double* pe = E.memptr();
  // Square roots of the small counts, which are nearly all of them, from a
  // table: the square root instruction is slow and is not vectorised.
  arma::vec roots(64, arma::fill::zeros);
  for (arma::uword c = 0; c < roots.n_elem; ++c) {
    roots[c] = std::sqrt(static_cast<double>(c));
  }
  const double* ps = roots.memptr();
  for (arma::uword r = 0; r < n;) {
    arma::uword len = 0;
    for (; r < n && len < nb; ++r) {
      const unsigned int c = pc[r];
      pr[len] = r;
      pq[len] = c < 64u ? ps[c] : std::sqrt(static_cast<double>(c));
      len += c != 0u;
    }
    for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
      const double* x[4];
      for (arma::uword q = 0; q < 4; ++q) x[q] = Column(px, n, k, c0 + q);
      const double m0 = pm[c0], m1 = pm[c0 + 1], m2 = pm[c0 + 2],
                   m3 = pm[c0 + 3];
      double* e = pe + c0;
      for (arma::uword i = 0; i < len; ++i, e += ld) {
        const unsigned int j = pr[i];
        const double s = pq[i];
        e[0] = s * (x[0][j] - m0);
        e[1] = s * (x[1][j] - m1);
        e[2] = s * (x[2][j] - m2);
        e[3] = s * (x[3][j] - m3);
      }
    }
    double* t = acc.memptr();
    for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
      for (arma::uword r0 = c0; r0 < ld; r0 += 4, t += 16) {
        double s00 = t[0], s01 = t[1], s02 = t[2], s03 = t[3];
        double s10 = t[4], s11 = t[5], s12 = t[6], s13 = t[7];
        double s20 = t[8], s21 = t[9], s22 = t[10], s23 = t[11];
        double s30 = t[12], s31 = t[13], s32 = t[14], s33 = t[15];
        const double* a = pe + c0;
        const double* d = pe + r0;
        for (arma::uword i = 0; i < len; ++i, a += ld, d += ld) {
          const double a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
          const double d0 = d[0], d1 = d[1], d2 = d[2], d3 = d[3];
          s00 += a0 * d0; s01 += a0 * d1; s02 += a0 * d2; s03 += a0 * d3;
          s10 += a1 * d0; s11 += a1 * d1; s12 += a1 * d2; s13 += a1 * d3;
          s20 += a2 * d0; s21 += a2 * d1; s22 += a2 * d2; s23 += a2 * d3;
          s30 += a3 * d0; s31 += a3 * d1; s32 += a3 * d2; s33 += a3 * d3;
        }
        t[0] = s00; t[1] = s01; t[2] = s02; t[3] = s03;
        t[4] = s10; t[5] = s11; t[6] = s12; t[7] = s13;
        t[8] = s20; t[9] = s21; t[10] = s22; t[11] = s23;
        t[12] = s30; t[13] = s31; t[14] = s32; t[15] = s33;
      }
    }
  }
  arma::rowvec out(k * (k + 1) / 2, arma::fill::zeros);
  const double* t = acc.memptr();
  for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
    for (arma::uword r0 = c0; r0 < ld; r0 += 4, t += 16) {
      for (arma::uword p = 0; p < 4 && c0 + p < k; ++p) {
        const arma::uword c = c0 + p;
        // Position of element (c, c) in the vech.
        const arma::uword start = c * k - c * (c - 1) / 2;
        for (arma::uword q = 0; q < 4 && r0 + q < k; ++q) {
          const arma::uword r = r0 + q;
          if (r >= c) out(start + (r - c)) = t[4 * p + q];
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
  const double norm = static_cast<double>(m - 1);
  arma::Col<unsigned int> count(n, arma::fill::zeros);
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
    // The k-by-k covariance of the resample is the next object arma::cov
    // would make; with k >= 2^16 it has more elements than a matrix can
    // hold. Refused here, with that size error, because the vech of k(k+1)/2
    // elements computed in unsigned arithmetic wraps and would otherwise be
    // mistaken for a smaller one.
    if (k >= 65536u) {
      throw std::logic_error(
          "Mat::init(): requested size is too large; suggest to enable "
          "ARMA_64BIT_WORD");
    }
    const arma::vec mu = DrawnMeansCpp(X, count, m);
    Z.row(b) = CentredCrossCpp(X, count, mu) / norm;
    count.zeros();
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
