// The nearest segment of each point, shared by the entry point that
// searches on one thread and the one that takes a thread count.
#ifndef QUORLAN_NEAREST_H
#define QUORLAN_NEAREST_H

#include <Rcpp.h>

namespace quorlan {

// For each point (px, py): the 1-based nearest of the segments
// (x1, y1)-(x2, y2), ties to the lowest index, its distance and the foot's
// position t along it, as the list "seg", "dist", "t"; NA for points
// without a finite location. The searches run on up to `threads` threads.
Rcpp::List nearest_segments(const Rcpp::NumericVector& px, const Rcpp::NumericVector& py,
                            const Rcpp::NumericVector& x1, const Rcpp::NumericVector& y1,
                            const Rcpp::NumericVector& x2, const Rcpp::NumericVector& y2,
                            int threads);

}  // namespace quorlan

#endif
