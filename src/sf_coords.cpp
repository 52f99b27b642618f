// Coordinates of a list of numeric matrices with x and y in their first two
// columns (the geometries of an sf layer of lines or the rings of its
// polygons) as flat vectors, in compiled code: per-element R calls dominate
// for layers of many small features.
//
// Each matrix is a separate R object, with its dimensions in yet another, so
// reading a layer is a chain of memory loads per element. One pass reads
// each element once, and asks for the objects of the elements a few steps
// ahead before they are needed, so that their loads overlap. Only R's public
// API is used: elements through VECTOR_ELT, dimensions through
// Rf_getAttrib.
#include "checks.h"
#include "pages.h"

#include <vector>

using namespace Rcpp;

namespace {

// How far ahead the headers of elements are requested.
const R_xlen_t kAhead = 8;

[[noreturn]] void reject_element(const char* arg, R_xlen_t i) {
  quorlan::reject(std::string("`") + arg +
                  "` must hold numeric matrices with x and y in their first two columns; element " +
                  std::to_string(i + 1) + " is not one.");
}

// Rows of element i, which must be a numeric (double or integer) matrix of
// two or more columns; Z and M columns after x and y are ignored.
R_xlen_t checked_rows(SEXP e, R_xlen_t i, const char* arg) {
  if (TYPEOF(e) != REALSXP && TYPEOF(e) != INTSXP) reject_element(arg, i);
  SEXP dim = Rf_getAttrib(e, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER(dim)[1] < 2)
    reject_element(arg, i);
  return INTEGER(dim)[0];
}

// The coordinates of an element as doubles: the matrix's own data, or for
// an integer matrix its first two columns converted into `buffer` (NA to NA).
const double* coordinates(SEXP e, R_xlen_t rows, std::vector<double>& buffer) {
  if (TYPEOF(e) == REALSXP) return REAL(e);
  const int* v = INTEGER(e);
  buffer.resize(2 * static_cast<std::size_t>(rows));
  for (R_xlen_t r = 0; r < 2 * rows; ++r)
    buffer[r] = v[r] == NA_INTEGER ? NA_REAL : static_cast<double>(v[r]);
  return buffer.data();
}

// Calls visit(i, coordinates, rows) for every element of the list in order,
// after checking it; x of row r is coordinates[r], y is coordinates[r + rows].
template <typename Visit>
void each_matrix(SEXP list, const char* arg, Visit visit) {
  const R_xlen_t m = Rf_xlength(list);
  if (m > static_cast<R_xlen_t>(INT_MAX))
    quorlan::reject(std::string("`") + arg +
                    "` has more than 2147483647 elements, which is not supported.");
  std::vector<double> buffer;
  for (R_xlen_t i = 0; i < m; ++i) {
    // The header and, for small vectors, the data right after it.
    if (i + kAhead < m) {
      const char* ahead = reinterpret_cast<const char*>(VECTOR_ELT(list, i + kAhead));
      quorlan::prefetch(ahead);
      quorlan::prefetch(ahead + 64);
    }
    SEXP e = VECTOR_ELT(list, i);
    const R_xlen_t rows = checked_rows(e, i, arg);
    visit(static_cast<int>(i) + 1, coordinates(e, rows, buffer), rows);
  }
}

}  // namespace

// The vertices of such a list, with the matrix each comes from.
// [[Rcpp::export(name = "cpp_matrix_vertices", rng = false)]]
List matrix_vertices(List mats, std::string arg) {
  std::vector<double> x, y;
  std::vector<int> which;
  // Rings and lines have a few vertices each: room for four saves most
  // regrowth.
  const std::size_t guess = 4 * static_cast<std::size_t>(Rf_xlength(mats));
  x.reserve(guess);
  y.reserve(guess);
  which.reserve(guess);
  each_matrix(mats, arg.c_str(), [&](int i, const double* v, R_xlen_t n) {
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
// [[Rcpp::export(name = "cpp_matrix_segments", rng = false)]]
List matrix_segments(List mats, std::string arg) {
  std::vector<double> x1, y1, x2, y2;
  std::vector<int> which;
  // Most lines of road layers are one or a few segments long.
  const std::size_t guess = static_cast<std::size_t>(Rf_xlength(mats));
  for (std::vector<double>* v : {&x1, &y1, &x2, &y2}) v->reserve(guess);
  which.reserve(guess);
  each_matrix(mats, arg.c_str(), [&](int i, const double* v, R_xlen_t n) {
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
