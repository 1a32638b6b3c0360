// Computation routines of kovrin: covariance resampling, standardized
// regression statistics and sample quantiles. Every routine is a free
// function that reads its arguments by constant reference and returns a new
// object; failures leave by exception.
#ifndef KOVRIN_H
#define KOVRIN_H

#include <RcppArmadillo.h>

// Half-vectorization: the lower triangle with the diagonal, column by column.
arma::rowvec VechCpp(const arma::mat& S);
arma::mat SymofVechCpp(const arma::rowvec& v, const unsigned int& k);

// One row per resample (column of I): the vech of that resample's covariance.
arma::mat NBVechCov(const arma::mat& X, const arma::Mat<unsigned int>& I);

// One row per observation: the vech of the covariance without it.
arma::mat JackknifeVechCov(const arma::mat& X);

// Type 7 sample quantiles of x at probs.
Rcpp::NumericVector Quantile(const arma::vec& x, const arma::vec& probs);

// Regression of variable 1 on the others, one replicate per row of X.
Rcpp::List StrRegressionofVechSigmaMat(const arma::mat& X,
                                       const unsigned int& k);

#endif
