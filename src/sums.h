// Sums shared by the kernels that add weighted score rows: two (or four)
// doubles side by side, a scaled row added to another, and outer products
// folded in batches. Plain C++: R's side is in checks.h.
#ifndef QUORLAN_SUMS_H
#define QUORLAN_SUMS_H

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

template <typename V>
QUORLAN_ANY_WIDTH void load_lanes(const double* p, V& v) {
  std::memcpy(&v, p, sizeof v);
}

// Q(i, j) += own_e(i) * sum_e(j) over entries e in order, for the rows
// i0 + [0, R) and the columns j0 + [0, NV lanes) of Q, held row by row at
// `width` doubles per row: the tile stays in registers across the entries,
// where one entry at a time would load and store all of Q each time. Each
// element takes its products in entry order, and a zero own value skips
// its row's products, so the tile holds what entry-by-entry addition gives.
template <typename V, int R, int NV>
QUORLAN_ANY_WIDTH void fold_tile(double* q, int width, const double* const* own,
                                 const double* sums, int count, int i0, int j0) {
  constexpr int L = lane_count<V>();
  V acc[R][NV];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v)
      load_lanes(q + static_cast<std::size_t>(i0 + r) * width + j0 + v * L, acc[r][v]);
  for (int e = 0; e < count; ++e) {
    const double* s = sums + static_cast<std::size_t>(e) * width + j0;
    const double* o = own[e] + i0;
    V sv[NV];
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v) load_lanes(s + v * L, sv[v]);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      if (o[r] == 0) continue;
#pragma GCC unroll 3
      for (int v = 0; v < NV; ++v) acc[r][v] += o[r] * sv[v];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < NV; ++v)
      store_lanes(q + static_cast<std::size_t>(i0 + r) * width + j0 + v * L, acc[r][v]);
}

// The tiles of rows i0 + [0, R) over every column of a k-row Q.
template <typename V, int R>
QUORLAN_ANY_WIDTH void fold_row_tiles(double* q, int width, const double* const* own,
                                      const double* sums, int count, int i0) {
  constexpr int L = lane_count<V>();
  int j = 0;
  for (; j + 3 * L <= width; j += 3 * L) fold_tile<V, R, 3>(q, width, own, sums, count, i0, j);
  if (j + 2 * L <= width) fold_tile<V, R, 2>(q, width, own, sums, count, i0, j);
  else if (j < width) fold_tile<V, R, 1>(q, width, own, sums, count, i0, j);
}

// All of Q's tiles for a batch of entries: rows four at a time.
template <typename V>
QUORLAN_ANY_WIDTH void fold_entries(double* q, int k, int width, const double* const* own,
                                    const double* sums, int count) {
  int i = 0;
  for (; i + 4 <= k; i += 4) fold_row_tiles<V, 4>(q, width, own, sums, count, i);
  for (; i < k; ++i) fold_row_tiles<V, 1>(q, width, own, sums, count, i);
}

inline void fold_entries_narrow(double* q, int k, int width, const double* const* own,
                                const double* sums, int count) {
  fold_entries<Two>(q, k, width, own, sums, count);
}

#ifdef QUORLAN_WIDE_PATH
QUORLAN_AVX2 inline void fold_entries_wide(double* q, int k, int width, const double* const* own,
                                           const double* sums, int count) {
  fold_entries<Four>(q, k, width, own, sums, count);
}
#endif

// Q = sum over entries e of own_e sum_e', for k-vectors own_e (kept where
// they lie until the batch is folded) and sum_e (copied), entries gathered
// in batches and folded tile by tile. Each element of Q adds its products
// in entry order from zero, skipping zero own values, on every width of
// lanes: the same Q as adding each entry's outer product in turn.
class OuterSums {
  static const int kBatch = 64;
  bool wide_;
  int k_, width_;
  std::vector<double> q_, sums_;
  std::vector<const double*> own_;
  int count_ = 0;

  void fold() {
#ifdef QUORLAN_WIDE_PATH
    if (wide_)
      fold_entries_wide(q_.data(), k_, width_, own_.data(), sums_.data(), count_);
    else
#endif
      fold_entries_narrow(q_.data(), k_, width_, own_.data(), sums_.data(), count_);
    count_ = 0;
  }

 public:
  // Rows of Q padded to whole lanes, the padding left zero.
  explicit OuterSums(int k)
      : wide_(wide_lanes()), k_(k), width_(wide_ ? (k + 3) / 4 * 4 : (k + 1) / 2 * 2),
        q_(static_cast<std::size_t>(k) * width_, 0.0),
        sums_(static_cast<std::size_t>(kBatch) * width_, 0.0), own_(kBatch) {}

  void add(const double* own, const double* sum) {
    double* to = sums_.data() + static_cast<std::size_t>(count_) * width_;
    for (int j = 0; j < k_; ++j) to[j] = sum[j];
    own_[count_] = own;
    if (++count_ == kBatch) fold();
  }

  // out(i, j) += Q(i, j), out held row by row (k x k).
  void add_to(double* out) {
    if (count_ > 0) fold();
    for (int i = 0; i < k_; ++i)
      for (int j = 0; j < k_; ++j)
        out[static_cast<std::size_t>(i) * k_ + j] += q_[static_cast<std::size_t>(i) * width_ + j];
  }
};

}  // namespace quorlan

#endif
