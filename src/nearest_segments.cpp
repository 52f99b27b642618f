// The nearest segment of each point with the searches spread over threads.
#include "checks.h"
#include "nearest.h"

using namespace Rcpp;

// nearest_segment() with its searches on up to `threads` threads: the
// same answer for each point.
// [[Rcpp::export(name = "cpp_nearest_segment_threads", rng = false)]]
List nearest_segment_threads(NumericVector px, NumericVector py, NumericVector x1,
                             NumericVector y1, NumericVector x2, NumericVector y2, int threads) {
  quorlan::require_threads(threads);
  return quorlan::nearest_segments(px, py, x1, y1, x2, y2, threads);
}
