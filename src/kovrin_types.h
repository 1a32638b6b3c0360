// Argument conversion at the R boundary. The generated entry routines include
// this header after RcppArmadillo, so the specializations below replace the
// stock conversions of the two unsigned arguments and of the double
// matrices: the stock ones cast a double straight to unsigned int, which is
// undefined for NaN, infinities, negative numbers and numbers of 2^32 and
// above, and trust a matrix's dimensions to describe its buffer. Everything
// else about the conversion (the type rule, the matrix check, the order of
// the checks and their messages, truncation toward zero, the view without a
// copy) is kept as it is.
#ifndef KOVRIN_TYPES_H
#define KOVRIN_TYPES_H

#include <RcppArmadillo.h>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kovrin.h"

namespace kovrin {

// Truncation toward zero is defined exactly for -1 < x < 2^32.
inline bool fits_unsigned(double x) {
  return x > -1.0 && x < 4294967296.0;
}

inline std::string format_number(double x) {
  if (std::isnan(x)) return R_IsNA(x) ? "NA" : "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::ostringstream out;
  out.precision(15);
  out << x;
  return out.str();
}

inline unsigned int to_unsigned(double x, const char* what) {
  if (!fits_unsigned(x)) {
    throw std::out_of_range(std::string(what) +
                            " must be a number from 0 to 4294967295, not " +
                            format_number(x) + ".");
  }
  return static_cast<unsigned int>(x);
}

// R's own functions keep the length of a matrix equal to the product of
// its dimensions, but an object read back from a damaged or crafted file
// need not obey. The index matrix is copied by its length into a buffer
// sized by its dimensions, and a double matrix is viewed in place with its
// dimensions as the extent of R's buffer: either way a difference would
// read or write past the end of a buffer, so it is refused first. NA is the
// most negative int, so the sign test also refuses a missing dimension.
inline void check_dims(const R_xlen_t len, const int rows, const int cols,
                       const char* what) {
  const double named = static_cast<double>(rows) * static_cast<double>(cols);
  if (rows < 0 || cols < 0 || static_cast<double>(len) != named) {
    throw std::invalid_argument(
        std::string(what) + " has " +
        format_number(static_cast<double>(len)) +
        " elements but its dimensions " + format_number(rows) + " x " +
        format_number(cols) + " name " + format_number(named) + ".");
  }
}

}  // namespace kovrin

namespace Rcpp {

// Index matrix of row numbers: a new unsigned matrix, filled element by
// element from the R matrix, which is held but not copied again. Integer
// matrices, as sample.int() makes them, are read directly: the detour
// through a coerced double copy gives the same values and errors, and costs
// more than the covariances of a resample.
template <>
class ConstReferenceInputParameter<arma::Mat<unsigned int> > {
 public:
  explicit ConstReferenceInputParameter(SEXP x)
      : held(TYPEOF(x) == INTSXP ? x : static_cast<SEXP>(NumericMatrix(x))) {
    if (!Rf_isMatrix(held)) throw not_a_matrix();
    const IntegerVector dims = Rf_getAttrib(held, R_DimSymbol);
    const R_xlen_t len = Rf_xlength(held);
    kovrin::check_dims(len, dims[0], dims[1], "the index matrix");
    mat.zeros(static_cast<arma::uword>(dims[0]),
              static_cast<arma::uword>(dims[1]));
    if (TYPEOF(held) == INTSXP) {
      const int* src = INTEGER(held);
      unsigned int* dst = mat.memptr();
      for (R_xlen_t i = 0; i < len; ++i) {
        // NA is the most negative int, so one comparison finds both.
        if (src[i] < 0) {
          kovrin::to_unsigned(src[i] == NA_INTEGER ? NA_REAL : src[i],
                              "every index entry");
        }
        dst[i] = static_cast<unsigned int>(src[i]);
      }
    } else {
      const double* src = REAL(held);
      for (R_xlen_t i = 0; i < len; ++i) {
        mat[static_cast<arma::uword>(i)] =
            kovrin::to_unsigned(src[i], "every index entry");
      }
    }
  }
  inline operator const arma::Mat<unsigned int>&() { return mat; }

 private:
  RObject held;
  arma::Mat<unsigned int> mat;
};

// Numeric matrix (data, covariance rows): viewed in place as the stock
// conversion does, once its length is known to match its dimensions. The
// coercion of other numeric types and the "Not a matrix." refusal are the
// stock ones, from NumericMatrix.
template <>
class ConstReferenceInputParameter<arma::Mat<double> > {
 public:
  explicit ConstReferenceInputParameter(SEXP x)
      : held(x),
        mat(checked_memory(held), static_cast<arma::uword>(held.nrow()),
            static_cast<arma::uword>(held.ncol()), false) {}
  inline operator const arma::Mat<double>&() { return mat; }

 private:
  static double* checked_memory(NumericMatrix& m) {
    kovrin::check_dims(Rf_xlength(m), m.nrow(), m.ncol(), "a matrix argument");
    return m.begin();
  }
  NumericMatrix held;
  arma::Mat<double> mat;
};

// Count: its length is checked before its type, as for any single value.
template <>
class ConstReferenceInputParameter<unsigned int> {
 public:
  explicit ConstReferenceInputParameter(SEXP x) : obj(convert(x)) {}
  inline operator const unsigned int&() { return obj; }

 private:
  static unsigned int convert(SEXP x) {
    if (Rf_length(x) != 1) {
      throw not_compatible("Expecting a single value: [extent=%i].",
                           Rf_length(x));
    }
    Shield<SEXP> y(r_cast<REALSXP>(x));
    return kovrin::to_unsigned(REAL(y)[0], "the number of variables");
  }
  unsigned int obj;
};

}  // namespace Rcpp

#endif
