// Sums shared by the kernels that add weighted score rows: two doubles side
// by side, a scaled row added to another, and the symmetric Q + Q' of a
// one-sided cross-product.
#ifndef QUORLAN_SUMS_H
#define QUORLAN_SUMS_H

#include <Rcpp.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace quorlan {

// Two doubles side by side (SSE2 on x86-64): each operation on them rounds
// each lane as it would round alone.
typedef double Two __attribute__((vector_size(16)));

inline Two load_two(const double* p) {
  Two v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_two(double* p, Two v) { std::memcpy(p, &v, sizeof v); }

// acc[c] += w * row[c] for c in [0, len), two at a time.
inline void add_scaled(double* acc, const double* row, double w, std::size_t len) {
  std::size_t c = 0;
  for (; c + 2 <= len; c += 2) store_two(acc + c, load_two(acc + c) + w * load_two(row + c));
  if (c < len) acc[c] += w * row[c];
}

// Q + Q' as a k x k R matrix, from Q held row by row (q[i * k + j]).
inline Rcpp::NumericMatrix plus_transpose(const std::vector<double>& q, int k) {
  Rcpp::NumericMatrix result(k, k);
  double* out = result.begin();
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      out[i + static_cast<std::size_t>(j) * k] =
          q[i + static_cast<std::size_t>(j) * k] + q[j + static_cast<std::size_t>(i) * k];
  return result;
}

}  // namespace quorlan

#endif
