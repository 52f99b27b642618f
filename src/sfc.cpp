// Coordinates of a list of two-column numeric matrices (the geometries of an
// sf layer of lines or the rings of its polygons) as flat vectors, in
// compiled code: per-element R calls dominate for layers of many small
// features.
#include "checks.h"

#include <vector>

using namespace Rcpp;

namespace {

// Rows of element i, which must be a two-column numeric matrix.
R_xlen_t checked_rows(SEXP e, R_xlen_t i) {
  SEXP dim = Rf_getAttrib(e, R_DimSymbol);
  if (TYPEOF(e) != REALSXP || TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 ||
      INTEGER(dim)[1] != 2)
    quorlan::reject("`mats` must hold two-column numeric matrices only; element " +
                    std::to_string(i + 1) + " is not one.");
  return INTEGER(dim)[0];
}

// Rows of every element, after checking the list's length and each element.
// Elements are read with VECTOR_ELT: the list is protected as the argument,
// and a proxy per element would cost more than the copy.
std::vector<R_xlen_t> matrix_rows(SEXP list) {
  const R_xlen_t m = Rf_xlength(list);
  if (m > static_cast<R_xlen_t>(INT_MAX))
    quorlan::reject("`mats` has more than 2147483647 elements, which is not supported.");
  std::vector<R_xlen_t> rows(m);
  for (R_xlen_t i = 0; i < m; ++i) rows[i] = checked_rows(VECTOR_ELT(list, i), i);
  return rows;
}

}  // namespace

// The vertices of such a list, with the matrix each comes from.
// [[Rcpp::export]]
List matrix_vertices(List mats) {
  SEXP list = mats;
  const std::vector<R_xlen_t> rows = matrix_rows(list);
  const R_xlen_t m = rows.size();
  R_xlen_t total = 0;
  for (const R_xlen_t r : rows) total += r;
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

// The segments between consecutive rows of each matrix of such a list, with
// the matrix each comes from: an sf layer of lines as a segment table.
// [[Rcpp::export]]
List matrix_segments(List mats) {
  SEXP list = mats;
  const std::vector<R_xlen_t> rows = matrix_rows(list);
  const R_xlen_t m = rows.size();
  R_xlen_t total = 0;
  for (const R_xlen_t r : rows)
    if (r > 1) total += r - 1;
  NumericVector x1(total), y1(total), x2(total), y2(total);
  IntegerVector which(total);
  double *ax = x1.begin(), *ay = y1.begin(), *bx = x2.begin(), *by = y2.begin();
  int* w = which.begin();
  R_xlen_t at = 0;
  for (R_xlen_t i = 0; i < m; ++i) {
    const double* v = REAL(VECTOR_ELT(list, i));
    const R_xlen_t n = rows[i];
    for (R_xlen_t r = 0; r + 1 < n; ++r, ++at) {
      ax[at] = v[r];
      ay[at] = v[r + n];
      bx[at] = v[r + 1];
      by[at] = v[r + 1 + n];
      w[at] = static_cast<int>(i) + 1;
    }
  }
  return List::create(Named("x1") = x1, Named("y1") = y1, Named("x2") = x2, Named("y2") = y2,
                      Named("matrix") = which);
}
