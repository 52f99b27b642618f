// Coordinates of a list of two-column numeric matrices (the geometries of an
// sf layer of lines or the rings of its polygons) as flat x / y vectors with
// the matrix each vertex comes from: one pass in compiled code instead of
// per-element R calls, which dominate for layers of many small features.
#include "checks.h"

#include <vector>

using namespace Rcpp;

// [[Rcpp::export]]
List matrix_vertices(List mats) {
  const R_xlen_t m = mats.size();
  if (m > static_cast<R_xlen_t>(INT_MAX))
    quorlan::reject("`mats` has more than 2147483647 elements, which is not supported.");
  // Elements are read with VECTOR_ELT: the list is protected as the
  // argument, and a proxy per element would cost more than the copy.
  SEXP list = mats;
  std::vector<R_xlen_t> rows(m);
  R_xlen_t total = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    SEXP e = VECTOR_ELT(list, i);
    SEXP dim = Rf_getAttrib(e, R_DimSymbol);
    if (TYPEOF(e) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
        INTEGER(dim)[1] != 2)
      quorlan::reject("`mats` must hold two-column numeric matrices only; element " +
                      std::to_string(i + 1) + " is not one.");
    rows[i] = INTEGER(dim)[0];
    total += rows[i];
  }
  NumericVector x(total), y(total);
  IntegerVector which(total);
  double *xs = x.begin(), *ys = y.begin();
  int* w = which.begin();
  R_xlen_t at = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    const double* v = REAL(VECTOR_ELT(list, i));
    for (R_xlen_t r = 0; r < rows[i]; ++r, ++at) {
      xs[at] = v[r];
      ys[at] = v[r + rows[i]];
      w[at] = static_cast<int>(i) + 1;
    }
  }
  return List::create(Named("x") = x, Named("y") = y, Named("matrix") = which);
}
