// Argument conversion at the R boundary. The generated entry routines include
// this header after RcppArmadillo, so the specializations below replace the
// stock conversions of the two unsigned arguments: the stock ones cast a
// double straight to unsigned int, which is undefined for NaN, infinities,
// negative numbers and numbers of 2^32 and above. Everything else about the
// conversion (the type rule, the matrix check, the order of the checks and
// their messages, truncation toward zero) is kept as it is.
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

}  // namespace kovrin

namespace Rcpp {

// Index matrix of row numbers: a new unsigned matrix, filled element by
// element from the double matrix, which is held but not copied again.
template <>
class ConstReferenceInputParameter<arma::Mat<unsigned int> > {
 public:
  explicit ConstReferenceInputParameter(SEXP x)
      : m(x), mat(static_cast<arma::uword>(m.nrow()),
                  static_cast<arma::uword>(m.ncol()), arma::fill::zeros) {
    const double* src = m.begin();
    const R_xlen_t len = Rf_xlength(m);
    for (R_xlen_t i = 0; i < len; ++i) {
      mat[static_cast<arma::uword>(i)] =
          kovrin::to_unsigned(src[i], "every index entry");
    }
  }
  inline operator const arma::Mat<unsigned int>&() { return mat; }

 private:
  NumericMatrix m;
  arma::Mat<unsigned int> mat;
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
