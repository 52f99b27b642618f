// Sums shared by the kernels that add weighted score rows: two (or four)
// doubles side by side, a scaled row added to another, and the symmetric
// Q + Q' of a one-sided cross-product.
#ifndef QUORLAN_SUMS_H
#define QUORLAN_SUMS_H

#include <Rcpp.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

// The wide path: on x86-64, the hottest loops are compiled a second time for
// AVX2, four doubles per operation, and chosen at run time where the
// processor and the system support it. AVX2 without FMA rounds each lane as
// the SSE2 path rounds it, so both paths give the same numbers. GCC on
// Windows does not align the stack for 32-byte values, so Windows keeps the
// SSE2 path.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QUORLAN_WIDE_PATH 1
#include <cpuid.h>
#endif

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

// Code written once for lanes of any width (a Two, or a Four on
// the wide path) is forced inline, so that each copy is compiled for the
// instructions of the function it serves; it takes and gives vectors by
// reference, which no calling convention treats differently by width.
#define QUORLAN_ANY_WIDTH inline __attribute__((always_inline))

// The number of doubles in a lane type.
template <typename V>
constexpr int lane_count() {
  return static_cast<int>(sizeof(V) / sizeof(double));
}

template <typename V>
QUORLAN_ANY_WIDTH void store_lanes(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

#ifdef QUORLAN_WIDE_PATH
#define QUORLAN_AVX2 __attribute__((target("avx2")))
typedef double Four __attribute__((vector_size(32)));

// AVX2 as the processor reports it (CPUID), with the 256-bit registers
// saved by the system when it switches threads (XGETBV), asked directly so
// that no compiler's run-time library is needed.
inline bool cpu_runs_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const unsigned osxsave = 1u << 27, avx = 1u << 28;
  if ((c & osxsave) == 0 || (c & avx) == 0) return false;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6u) != 6u) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 5)) != 0;
}
#endif

// Whether the wide path runs: decided once per process. QUORLAN_LANES=2 in
// the environment keeps the SSE2 path, to compare the two.
inline bool wide_lanes() {
#ifdef QUORLAN_WIDE_PATH
  static const bool wide = [] {
    const char* forced = std::getenv("QUORLAN_LANES");
    if (forced && std::strcmp(forced, "2") == 0) return false;
    return cpu_runs_avx2();
  }();
  return wide;
#else
  return false;
#endif
}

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
