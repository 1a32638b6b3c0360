// The compiled routines: the covariance rows (vech) of bootstrap resamples
// (NBVechCov) and of the leave-one-out samples (JackknifeVechCov), the
// standardized regression statistics of covariance rows
// (StrRegressionofVechSigmaMat) and type-7 sample quantiles (Quantile).
// Outside the bootstrap kernel, element access goes through Armadillo's
// checked operator(), so that a malformed argument raises an error instead
// of reading outside a matrix; the kernel checks the row numbers of each
// resample once and then reads raw pointers (see below).
#include "kovrin.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// Four doubles handled as one, of two kinds: Scalars4, four plain doubles
// that any compiler keeps in registers, and, where the compiler offers
// vector types, Avx4, one AVX register, used only by the variant compiled
// for AVX. Each of the four lanes does exactly the arithmetic of one scalar
// sum, in the same order, so the kind changes the speed and never a bit of
// a finite result: no lane operation is ever fused into a multiply-add (AVX
// has none). A scalar operand stands for four copies of itself. Lanes are
// passed by reference only, since passing an AVX register by value would tie
// the calls to the width of the registers.
struct Scalars4 {
  double v0, v1, v2, v3;
};

static inline Scalars4 operator+(const Scalars4& a, const Scalars4& b) {
  const Scalars4 c = {a.v0 + b.v0, a.v1 + b.v1, a.v2 + b.v2, a.v3 + b.v3};
  return c;
}

static inline Scalars4 operator-(const Scalars4& a, const Scalars4& b) {
  const Scalars4 c = {a.v0 - b.v0, a.v1 - b.v1, a.v2 - b.v2, a.v3 - b.v3};
  return c;
}

static inline Scalars4 operator*(const double s, const Scalars4& a) {
  const Scalars4 c = {s * a.v0, s * a.v1, s * a.v2, s * a.v3};
  return c;
}

// The AVX variant is chosen at run time, so that the package needs no
// build flags and runs on any processor of its architecture.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KOVRIN_AVX_VARIANT 1
typedef double Avx4 __attribute__((vector_size(4 * sizeof(double))));
#else
#define KOVRIN_AVX_VARIANT 0
#endif

// Whether a kind of lanes is one register, rather than four.
template <typename L>
struct WideLanes {
  static const bool value = false;
};

#if KOVRIN_AVX_VARIANT
template <>
struct WideLanes<Avx4> {
  static const bool value = true;
};
#endif

// Always inlined, so that the variant compiled for AVX has its own copy of
// every routine below, in AVX instructions.
#if defined(__GNUC__)
#define KOVRIN_INLINE inline __attribute__((always_inline))
#else
#define KOVRIN_INLINE inline
#endif

// Unaligned moves, which cost nothing more than aligned ones on the
// processors that have AVX, and which a buffer of any alignment accepts.
template <typename L>
static KOVRIN_INLINE void Load(L& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <typename L>
static KOVRIN_INLINE void Store(double* p, const L& v) {
  std::memcpy(p, &v, sizeof v);
}

// Plain doubles are moved one by one: through memcpy the compiler would keep
// the four in memory, and store them there at every step of a loop.
static KOVRIN_INLINE void Load(Scalars4& v, const double* p) {
  v.v0 = p[0];
  v.v1 = p[1];
  v.v2 = p[2];
  v.v3 = p[3];
}

static KOVRIN_INLINE void Store(double* p, const Scalars4& v) {
  p[0] = v.v0;
  p[1] = v.v1;
  p[2] = v.v2;
  p[3] = v.v3;
}

// Rows per block: a block of centred rows is ld * rows doubles, ld being k
// rounded up to a multiple of 4; about 16 KB for few variables, and never
// fewer than 16 rows, so that loading the tile sums once per block costs
// little.
static arma::uword BlockRowsCpp(const arma::uword ld) {
  return std::max<arma::uword>(16, std::min<arma::uword>(256, 2048 / ld));
}

// The buffers of one resample, sized once per call and reused by every
// resample, with the data and its shape. Plain pointers, because the
// routines that fill them are compiled twice, once for AVX, and Armadillo's
// code has no place in the wide variant.
struct CrossWork {
  const double* x;            // X, column-major
  const unsigned int* count;  // draws of each row of X
  arma::uword n, k, ld, nb;   // rows, variables, padded variables, block rows
  double m;                   // draws of the resample
  unsigned int* rows;         // the drawn rows of a block (2048 at most)
  double* weight;             // their counts, or the square roots of these
  double* sum;                // ld sums of the means
  double* mean;               // ld means; the padding is 0
  double* e;                  // a block of centred rows, ld per row
  double* acc;                // 16 sums per 4 x 4 tile of pairs
  const double* roots;        // square roots of 0 ... 63
  const double* p;            // products of the shifted data, lp per row
  arma::uword lp;             // values per row of p, a multiple of 16
};

// Column c of X, whose n values start at x; the padding columns c >= k,
// which make the variables a multiple of four, read the first one instead.
static KOVRIN_INLINE const double* Column(const double* x, const arma::uword n,
                                          const arma::uword k,
                                          const arma::uword c) {
  return x + (c < k ? c : 0) * n;
}

// The mean of every variable over the m draws, into w.mean: a first pass
// over the data before the centring, as in arma::cov, which keeps its
// accuracy. The sums run over the rows in ascending order.
template <typename Lane4>
static KOVRIN_INLINE void DrawnMeansCpp(const CrossWork& w) {
  const arma::uword n = w.n, k = w.k, ld = w.ld;
  // Longer blocks than those of the centring, which has a buffer of
  // centred rows to keep in the cache: the longer each variable is read
  // without a break, the better the processor's prefetching keeps up once
  // the data outgrow the cache.
  const arma::uword nb = 2048;
  const unsigned int* pc = w.count;
  unsigned int* pr = w.rows;
  double* pw = w.weight;
  for (arma::uword c = 0; c < ld; ++c) w.sum[c] = 0.0;
  for (arma::uword r = 0; r < n;) {
    // The next block of drawn rows, without a branch per row, since whether
    // a row was drawn is a coin flip that the processor would mispredict.
    arma::uword len = 0;
    for (; r < n && len < nb; ++r) {
      pr[len] = r;
      pw[len] = pc[r];
      len += pc[r] != 0u;
    }
    // Eight variables at a time where there are eight, in two sets of
    // lanes that stay in registers, so that eight sums advance together
    // instead of one waiting for the latency of each addition.
    arma::uword c0 = 0;
    for (; WideLanes<Lane4>::value && c0 + 4 < ld; c0 += 8) {
      const double* x0 = Column(w.x, n, k, c0);
      const double* x1 = Column(w.x, n, k, c0 + 1);
      const double* x2 = Column(w.x, n, k, c0 + 2);
      const double* x3 = Column(w.x, n, k, c0 + 3);
      const double* x4 = Column(w.x, n, k, c0 + 4);
      const double* x5 = Column(w.x, n, k, c0 + 5);
      const double* x6 = Column(w.x, n, k, c0 + 6);
      const double* x7 = Column(w.x, n, k, c0 + 7);
      Lane4 a, b;
      Load(a, w.sum + c0);
      Load(b, w.sum + c0 + 4);
      for (arma::uword i = 0; i < len; ++i) {
        const unsigned int j = pr[i];
        const Lane4 xj = {x0[j], x1[j], x2[j], x3[j]};
        const Lane4 yj = {x4[j], x5[j], x6[j], x7[j]};
        a = a + pw[i] * xj;
        b = b + pw[i] * yj;
      }
      Store(w.sum + c0, a);
      Store(w.sum + c0 + 4, b);
    }
    for (; c0 < ld; c0 += 4) {
      const double* x0 = Column(w.x, n, k, c0);
      const double* x1 = Column(w.x, n, k, c0 + 1);
      const double* x2 = Column(w.x, n, k, c0 + 2);
      const double* x3 = Column(w.x, n, k, c0 + 3);
      Lane4 a;
      Load(a, w.sum + c0);
      for (arma::uword i = 0; i < len; ++i) {
        const unsigned int j = pr[i];
        const Lane4 xj = {x0[j], x1[j], x2[j], x3[j]};
        a = a + pw[i] * xj;
      }
      Store(w.sum + c0, a);
    }
  }
  for (arma::uword c = 0; c < ld; ++c) w.mean[c] = 0.0;
  for (arma::uword c = 0; c < k; ++c) {
    w.mean[c] = w.sum[c] / w.m;
    if (std::isfinite(w.mean[c])) continue;
    // The sum overflowed or a value is not finite. Like arma::mean, retry
    // with a running mean when every value is finite, so that huge but
    // finite data still get a finite mean.
    const double* x = w.x + c * n;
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
    w.mean[c] = running;
  }
}

// The sums of one 4 x 4 tile of pairs over a block of len centred rows, ld
// values apart: lanes t[4p ... 4p + 3] hold the pairs (c0 + p, r0 ...
// r0 + 3), a pointing at variable c0 of the first row and d at variable r0.
template <typename Lane4>
static KOVRIN_INLINE void TileSums(const double* a, const double* d,
                                   const arma::uword ld, const arma::uword len,
                                   double* t) {
  Lane4 s0, s1, s2, s3;
  Load(s0, t);
  Load(s1, t + 4);
  Load(s2, t + 8);
  Load(s3, t + 12);
  for (arma::uword i = 0; i < len; ++i, a += ld, d += ld) {
    Lane4 dv;
    Load(dv, d);
    s0 = s0 + a[0] * dv;
    s1 = s1 + a[1] * dv;
    s2 = s2 + a[2] * dv;
    s3 = s3 + a[3] * dv;
  }
  Store(t, s0);
  Store(t + 4, s1);
  Store(t + 8, s2);
  Store(t + 12, s3);
}

// Plain doubles: the sixteen sums named one by one, which compilers keep in
// registers more reliably than four groups of four.
template <>
KOVRIN_INLINE void TileSums<Scalars4>(const double* a, const double* d,
                                      const arma::uword ld,
                                      const arma::uword len, double* t) {
  double s00 = t[0], s01 = t[1], s02 = t[2], s03 = t[3];
  double s10 = t[4], s11 = t[5], s12 = t[6], s13 = t[7];
  double s20 = t[8], s21 = t[9], s22 = t[10], s23 = t[11];
  double s30 = t[12], s31 = t[13], s32 = t[14], s33 = t[15];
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

// Two tiles next to each other, (c0, r0) and (c0, r0 + 4), whose sums are
// the 32 values from t on, in the order of two calls of TileSums.
template <typename Lane4>
static KOVRIN_INLINE void TilePairSums(const double* a, const double* d,
                                       const arma::uword ld,
                                       const arma::uword len, double* t) {
  Lane4 s0, s1, s2, s3, u0, u1, u2, u3;
  Load(s0, t);
  Load(s1, t + 4);
  Load(s2, t + 8);
  Load(s3, t + 12);
  Load(u0, t + 16);
  Load(u1, t + 20);
  Load(u2, t + 24);
  Load(u3, t + 28);
  for (arma::uword i = 0; i < len; ++i, a += ld, d += ld) {
    Lane4 dv, dw;
    Load(dv, d);
    Load(dw, d + 4);
    s0 = s0 + a[0] * dv;
    s1 = s1 + a[1] * dv;
    s2 = s2 + a[2] * dv;
    s3 = s3 + a[3] * dv;
    u0 = u0 + a[0] * dw;
    u1 = u1 + a[1] * dw;
    u2 = u2 + a[2] * dw;
    u3 = u3 + a[3] * dw;
  }
  Store(t, s0);
  Store(t + 4, s1);
  Store(t + 8, s2);
  Store(t + 12, s3);
  Store(t + 16, u0);
  Store(t + 20, u1);
  Store(t + 24, u2);
  Store(t + 28, u3);
}

// Cross-products over the m draws of the centred data, into w.acc:
// sum_i (x_ic - mu_c) (x_ir - mu_r) over the draws. Each block of drawn rows
// is centred and scaled by the square root of its counts into a buffer with
// one column per row, so that its plain cross-products are those of the
// draws; then every 4 x 4 tile of pairs of variables runs over the block
// with its sixteen sums in registers, so that each value loaded serves four
// products, and leaves them in `acc` for the next block. Every sum runs over
// the rows in ascending order, whatever the block size. Tiles on the
// diagonal also compute a few pairs above it, which are dropped; each
// element is computed once, so the covariance is exactly symmetric.
template <typename Lane4>
static KOVRIN_INLINE void CentredCrossCpp(const CrossWork& w) {
  const arma::uword n = w.n, k = w.k, ld = w.ld, nb = w.nb;
  const arma::uword tiles = (ld / 4) * (ld / 4 + 1) / 2;
  const unsigned int* pc = w.count;
  unsigned int* pr = w.rows;
  double* pq = w.weight;
  for (arma::uword t = 0; t < 16 * tiles; ++t) w.acc[t] = 0.0;
  for (arma::uword r = 0; r < n;) {
    arma::uword len = 0;
    for (; r < n && len < nb; ++r) {
      const unsigned int c = pc[r];
      pr[len] = r;
      // Square roots of the small counts, which are nearly all of them,
      // from a table: the square root instruction is slow.
      pq[len] = c < 64u ? w.roots[c] : std::sqrt(static_cast<double>(c));
      len += c != 0u;
    }
    for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
      const double* x0 = Column(w.x, n, k, c0);
      const double* x1 = Column(w.x, n, k, c0 + 1);
      const double* x2 = Column(w.x, n, k, c0 + 2);
      const double* x3 = Column(w.x, n, k, c0 + 3);
      Lane4 mu;
      Load(mu, w.mean + c0);
      double* e = w.e + c0;
      for (arma::uword i = 0; i < len; ++i, e += ld) {
        const unsigned int j = pr[i];
        const Lane4 xj = {x0[j], x1[j], x2[j], x3[j]};
        Store(e, pq[i] * (xj - mu));
      }
    }
    // With AVX, two tiles side by side where there are two: eight sums
    // that wait on no one another keep both adders of the processor busy,
    // where the four of one tile leave them waiting on the latency of each
    // addition. Plain doubles have sixteen sums in one tile already, as
    // many as there are registers to hold them.
    double* t = w.acc;
    for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
      arma::uword r0 = c0;
      for (; WideLanes<Lane4>::value && r0 + 4 < ld; r0 += 8, t += 32) {
        TilePairSums<Lane4>(w.e + c0, w.e + r0, ld, len, t);
      }
      for (; r0 < ld; r0 += 4, t += 16) {
        TileSums<Lane4>(w.e + c0, w.e + r0, ld, len, t);
      }
    }
  }
}

// The sums over the draws of the rows of w.p, weighted by their counts, in
// w.acc: sixteen values of a row at a time, in four sets of lanes that stay
// in registers, over the drawn rows in ascending order.
template <typename Lane4>
static KOVRIN_INLINE void ShiftedSumsCpp(const CrossWork& w) {
  const arma::uword n = w.n, lp = w.lp;
  const unsigned int* pc = w.count;
  unsigned int* pr = w.rows;
  double* pw = w.weight;
  for (arma::uword c = 0; c < lp; ++c) w.acc[c] = 0.0;
  for (arma::uword r = 0; r < n;) {
    arma::uword len = 0;
    for (; r < n && len < 2048; ++r) {
      pr[len] = r;
      pw[len] = pc[r];
      len += pc[r] != 0u;
    }
    for (arma::uword c0 = 0; c0 < lp; c0 += 16) {
      Lane4 a0, a1, a2, a3;
      Load(a0, w.acc + c0);
      Load(a1, w.acc + c0 + 4);
      Load(a2, w.acc + c0 + 8);
      Load(a3, w.acc + c0 + 12);
      for (arma::uword i = 0; i < len; ++i) {
        const double* row = w.p + static_cast<std::size_t>(pr[i]) * lp + c0;
        Lane4 v0, v1, v2, v3;
        Load(v0, row);
        Load(v1, row + 4);
        Load(v2, row + 8);
        Load(v3, row + 12);
        a0 = a0 + pw[i] * v0;
        a1 = a1 + pw[i] * v1;
        a2 = a2 + pw[i] * v2;
        a3 = a3 + pw[i] * v3;
      }
      Store(w.acc + c0, a0);
      Store(w.acc + c0 + 4, a1);
      Store(w.acc + c0 + 8, a2);
      Store(w.acc + c0 + 12, a3);
    }
  }
}

// One resample: its means, then its centred cross-products.
static void ResampleCrossPortable(const CrossWork& w) {
  DrawnMeansCpp<Scalars4>(w);
  CentredCrossCpp<Scalars4>(w);
}

static void ShiftedSumsPortable(const CrossWork& w) {
  ShiftedSumsCpp<Scalars4>(w);
}

#if KOVRIN_AVX_VARIANT
__attribute__((target("avx"))) static void ResampleCrossAvx(
    const CrossWork& w) {
  DrawnMeansCpp<Avx4>(w);
  CentredCrossCpp<Avx4>(w);
}

__attribute__((target("avx"))) static void ShiftedSumsAvx(
    const CrossWork& w) {
  ShiftedSumsCpp<Avx4>(w);
}
#endif

typedef void (*ResampleSums)(const CrossWork&);

struct Kernels {
  ResampleSums cross;    // two passes: means, then centred cross-products
  ResampleSums shifted;  // one pass over the products of shifted rows
};

// KOVRIN_PORTABLE_KERNEL=1 in the environment keeps to the portable code,
// so that the two variants can be compared on one processor.
static Kernels ChooseKernels() {
  const Kernels portable = {ResampleCrossPortable, ShiftedSumsPortable};
#if KOVRIN_AVX_VARIANT
  const char* keep = std::getenv("KOVRIN_PORTABLE_KERNEL");
  if (keep != nullptr && std::strcmp(keep, "1") == 0) return portable;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) {
    const Kernels avx = {ResampleCrossAvx, ShiftedSumsAvx};
    return avx;
  }
#endif
  return portable;
}

// The products of the rows of X shifted by the column means, one row of lp
// values per row of X: the k(k + 1)/2 products in vech order, then the k
// shifted values, then zeros. Returns false, leaving the two-pass kernel to
// do the work, when a value of X or of the products is not finite: a
// missing value must spoil only the resamples that draw it, and an
// overflow, only the elements it reaches.
static bool ShiftedProductsCpp(const arma::mat& X, const arma::uword lp,
                               arma::mat& P) {
  const arma::uword n = X.n_rows, k = X.n_cols;
  const arma::uword K = k * (k + 1) / 2;
  if (!X.is_finite()) return false;
  const arma::rowvec s = arma::mean(X, 0);
  P.zeros(lp, n);
  arma::vec d(k, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword c = 0; c < k; ++c) d[c] = X(i, c) - s[c];
    double* row = P.colptr(i);
    arma::uword j = 0;
    for (arma::uword c = 0; c < k; ++c) {
      for (arma::uword r = c; r < k; ++r) row[j++] = d[r] * d[c];
    }
    for (arma::uword c = 0; c < k; ++c) row[K + c] = d[c];
  }
  return P.is_finite();
}

// Position in the vech of k variables of element (c, c).
static inline arma::uword VechDiagCpp(const arma::uword c, const arma::uword k) {
  return c * k - c * (c - 1) / 2;
}

// One row of the result, z[j * B] for the vech positions j, from the sums
// of the tiles that CentredCrossCpp() left in acc, divided by m - 1.
static void TileSumsToRowCpp(const double* acc, const arma::uword k,
                             const arma::uword ld, const double norm,
                             const arma::uword B, double* z) {
  const double* t = acc;
  for (arma::uword c0 = 0; c0 < ld; c0 += 4) {
    for (arma::uword r0 = c0; r0 < ld; r0 += 4, t += 16) {
      for (arma::uword p = 0; p < 4 && c0 + p < k; ++p) {
        const arma::uword c = c0 + p;
        const arma::uword start = VechDiagCpp(c, k);
        for (arma::uword q = 0; q < 4 && r0 + q < k; ++q) {
          const arma::uword r = r0 + q;
          if (r >= c) z[(start + (r - c)) * B] = t[4 * p + q] / norm;
        }
      }
    }
  }
}

// The resample's row of the result from the products of shifted rows, when
// the correction by the shifted mean is at most half of each variance;
// false, leaving the row to the two passes, otherwise.
static bool ShiftedRowCpp(const CrossWork& w, const ResampleSums shifted_sums,
                          const double norm, const arma::uword B, double* z) {
  const arma::uword k = w.k, K = k * (k + 1) / 2;
  shifted_sums(w);
  const double* a = w.acc;
  for (arma::uword c = 0; c < k; ++c) {
    const double dev = a[K + c];
    // Written so that NaN fails it.
    if (!(dev * dev / w.m <= 0.5 * a[VechDiagCpp(c, k)])) return false;
  }
  arma::uword j = 0;
  for (arma::uword c = 0; c < k; ++c) {
    for (arma::uword r = c; r < k; ++r, ++j) {
      z[j * B] = (a[j] - a[K + c] * a[K + r] / w.m) / norm;
    }
  }
  return true;
}

// The R wrapper is .NBVechCov: R/native.R checks the matrices first.
// [[Rcpp::export(".NBVechCov")]]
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
  // How often resample b draws each row, into count, its row numbers
  // checked first. Unsigned arithmetic on purpose: a row number 0 wraps to
  // 2^32 - 1 and fails the check.
  const auto count_rows = [&](const arma::uword b) {
    const unsigned int* rho = I.colptr(b);
    for (arma::uword i = 0; i < m; ++i) {
      const unsigned int r = rho[i] - 1u;
      if (r >= n) throw std::out_of_range("Mat::elem(): index out of bounds");
      ++pc[r];
    }
  };
  count_rows(0);
  // The k-by-k covariance of a resample is the next object arma::cov would
  // make; with k >= 2^16 it has more elements than a matrix can hold.
  // Refused here, with that size error (after the checks of the first
  // resample, as arma::cov would), because the vech of k(k+1)/2 elements
  // computed in unsigned arithmetic wraps and would otherwise be mistaken
  // for a smaller one.
  if (k >= 65536u) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  // The work buffers are made only once the first resample has passed the
  // checks above, so that a refused call allocates nothing more.
  const arma::uword ld = (k + 3) / 4 * 4;
  const arma::uword nb = BlockRowsCpp(ld);
  const Kernels kernels = ChooseKernels();
  const arma::uword lp = (k * (k + 1) / 2 + k + 15) / 16 * 16;
  arma::Col<unsigned int> rows(2048, arma::fill::zeros);
  arma::vec weight(2048, arma::fill::zeros), sum(ld, arma::fill::zeros),
      mean(ld, arma::fill::zeros), roots(64, arma::fill::zeros),
      acc(std::max<arma::uword>(16 * (ld / 4) * (ld / 4 + 1) / 2, lp),
          arma::fill::zeros);
  arma::mat E(ld, nb, arma::fill::zeros), P;
  for (arma::uword c = 0; c < roots.n_elem; ++c) {
    roots[c] = std::sqrt(static_cast<double>(c));
  }
  // For many resamples of small data, one pass over the products of the
  // rows shifted by the column means, made once per call (at most 1 MB),
  // replaces the two passes over the data: the covariance is the shifted
  // cross-products less m times the outer product of the shifted mean. Its
  // rounding is that of the two-pass formula as long as that correction is
  // at most half of each variance, which is all but certain for a bootstrap
  // resample, whose mean lies within a few standard errors of the data's; a
  // resample for which it is not so is done in two passes. The products
  // cost about as much as a resample, hence the 32 resamples at least; the
  // last bits of a resample's covariance may therefore differ between a
  // call with fewer and one with more.
  const bool shifted =
      B >= 32 && n * lp <= 131072u && ShiftedProductsCpp(X, lp, P);
  CrossWork w = {X.memptr(), pc, n, k, ld, nb, static_cast<double>(m),
                 rows.memptr(), weight.memptr(), sum.memptr(),
                 mean.memptr(), E.memptr(), acc.memptr(), roots.memptr(),
                 shifted ? P.memptr() : nullptr, lp};
  for (arma::uword b = 0; b < B; ++b) {
    if (b > 0) count_rows(b);
    double* z = Z.memptr() + b;
    if (!(shifted && ShiftedRowCpp(w, kernels.shifted, norm, B, z))) {
      kernels.cross(w);
      TileSumsToRowCpp(w.acc, k, ld, norm, B, z);
    }
    count.zeros();
  }
  return Z;
}

// The R wrapper is .JackknifeVechCov: R/native.R checks the matrices first.
// [[Rcpp::export(".JackknifeVechCov")]]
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

// The R wrapper is .StrRegressionofVechSigmaMat: R/native.R checks the matrices first.
// [[Rcpp::export(".StrRegressionofVechSigmaMat")]]
Rcpp::List StrRegressionofVechSigmaMat(const arma::mat& X,
                                       const unsigned int& k) {
  const arma::uword n = X.n_rows;
  if (k == 0 && n <= 1) {
    // p = k - 1 would wrap to 2^32 - 1 columns, which R cannot represent.
    Rcpp::stop("the number of variables must be at least 1, not 0.");
  }
  const arma::uword p = k - 1u;
  // The first replicate fails when k is too large for a k-by-k matrix or
  // when the rows are too short for k, but only after the outputs, n by
  // k - 1 each, were allocated, and the k-by-k rebuild with them: a large k
  // would ask for gigabytes before failing. Both checks are made here
  // first, by the same operations, so that the errors and their texts stay
  // the matrix library's own; the count check of the outputs (n * p
  // elements) still comes before them.
  const bool outputs_fit = static_cast<double>(n) * static_cast<double>(p) <=
                           static_cast<double>(ARMA_MAX_UWORD);
  if (n > 0 && outputs_fit) {
    if (k > 65535u) {
      // k * k exceeds the element count: this throws before allocating.
      const arma::mat too_large(k, k);
    }
    const arma::uword need = static_cast<arma::uword>(k) * (k + 1u) / 2u;
    if (X.n_cols < need) {
      const double last = X(0, need - 1u);
      static_cast<void>(last);
    }
  }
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
