// Coordinates of a list of two-column numeric matrices (the geometries of an
// sf layer of lines or the rings of its polygons) as flat vectors, in
// compiled code: per-element R calls dominate for layers of many small
// features.
//
// Each matrix is a separate R object, with its dimensions in yet another, so
// reading a layer is a chain of memory loads per element. One pass reads
// each element once, and asks for the objects of the elements a few steps
// ahead before they are needed, so that their loads overlap.
#include "checks.h"

#include <vector>

using namespace Rcpp;

namespace {

// How far ahead the headers of elements are requested; their attributes
// follow at half that distance.
const R_xlen_t kAhead = 16;

inline void request(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Rows of element i, which must be a two-column numeric matrix. Its
// attributes are walked here rather than looked up by name, to keep the
// calls into R per element few.
R_xlen_t checked_rows(SEXP e, R_xlen_t i) {
  SEXP dim = R_NilValue;
  if (TYPEOF(e) == REALSXP)
    for (SEXP a = ATTRIB(e); a != R_NilValue; a = CDR(a))
      if (TAG(a) == R_DimSymbol) {
        dim = CAR(a);
        break;
      }
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] != 2)
    quorlan::reject("`mats` must hold two-column numeric matrices only; element " +
                    std::to_string(i + 1) + " is not one.");
  return INTEGER(dim)[0];
}

// Calls visit(i, coordinates, rows) for every element of the list in order,
// after checking it. The list is protected as the argument, so its elements
// are read from its data directly.
template <typename Visit>
void each_matrix(SEXP list, Visit visit) {
  const R_xlen_t m = Rf_xlength(list);
  if (m > static_cast<R_xlen_t>(INT_MAX))
    quorlan::reject("`mats` has more than 2147483647 elements, which is not supported.");
  if (m == 0) return;
  const SEXP* element = static_cast<const SEXP*>(DATAPTR_RO(list));
  for (R_xlen_t i = 0; i < m; ++i) {
    if (i + kAhead < m) {
      // The header and, for small vectors, the data right after it.
      request(element[i + kAhead]);
      request(reinterpret_cast<const char*>(element[i + kAhead]) + 64);
    }
    if (i + kAhead / 2 < m) request(ATTRIB(element[i + kAhead / 2]));
    SEXP e = element[i];
    const R_xlen_t rows = checked_rows(e, i);
    visit(static_cast<int>(i) + 1, REAL(e), rows);
  }
}

}  // namespace

// The vertices of such a list, with the matrix each comes from.
// [[Rcpp::export]]
List matrix_vertices(List mats) {
  std::vector<double> x, y;
  std::vector<int> which;
  // Rings and lines have a few vertices each: room for four saves most
  // regrowth.
  const std::size_t guess = 4 * static_cast<std::size_t>(Rf_xlength(mats));
  x.reserve(guess);
  y.reserve(guess);
  which.reserve(guess);
  each_matrix(mats, [&](int i, const double* v, R_xlen_t n) {
    for (R_xlen_t r = 0; r < n; ++r) {
      x.push_back(v[r]);
      y.push_back(v[r + n]);
      which.push_back(i);
    }
  });
  return List::create(Named("x") = NumericVector(x.begin(), x.end()),
                      Named("y") = NumericVector(y.begin(), y.end()),
                      Named("matrix") = IntegerVector(which.begin(), which.end()));
}

// The segments between consecutive rows of each matrix of such a list, with
// the matrix each comes from: an sf layer of lines as a segment table.
// [[Rcpp::export]]
List matrix_segments(List mats) {
  std::vector<double> x1, y1, x2, y2;
  std::vector<int> which;
  // Most lines of road layers are one or a few segments long.
  const std::size_t guess = static_cast<std::size_t>(Rf_xlength(mats));
  for (std::vector<double>* v : {&x1, &y1, &x2, &y2}) v->reserve(guess);
  which.reserve(guess);
  each_matrix(mats, [&](int i, const double* v, R_xlen_t n) {
    for (R_xlen_t r = 0; r + 1 < n; ++r) {
      x1.push_back(v[r]);
      y1.push_back(v[r + n]);
      x2.push_back(v[r + 1]);
      y2.push_back(v[r + 1 + n]);
      which.push_back(i);
    }
  });
  return List::create(Named("x1") = NumericVector(x1.begin(), x1.end()),
                      Named("y1") = NumericVector(y1.begin(), y1.end()),
                      Named("x2") = NumericVector(x2.begin(), x2.end()),
                      Named("y2") = NumericVector(y2.begin(), y2.end()),
                      Named("matrix") = IntegerVector(which.begin(), which.end()));
}
