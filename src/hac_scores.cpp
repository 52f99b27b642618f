// The scores' own cross-product, each observation's pair with itself (the
// robust, HC0, meat), and the scores of a linear model.
#include "blocks.h"
#include "checks.h"
#include "pages.h"
#include "sums.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rcpp;

namespace {

// Rows of scores per block of the robust meat: a block's columns stay in
// cache while each pair of them is multiplied.
const std::size_t kRowsPerBlock = 2048;

// out[p] = sum_i u[i] v[p][i] over i < len for p < P, each in four lanes of
// rows 4m + l (in registers of V) summed (l = 0, 1) + (l = 2, 3), the last
// rows after: the P sums side by side, so that their chains of additions
// overlap and each value of u is loaded once. Every width gives the same
// sums.
template <typename V, int P>
QUORLAN_ANY_WIDTH void column_products(const double* u, const double* const* v,
                                       std::size_t len, double* out) {
  constexpr int L = quorlan::lane_count<V>(), R = 4 / L;
  V lanes[P][R];
#pragma GCC unroll 4
  for (int p = 0; p < P; ++p)
    for (int r = 0; r < R; ++r) lanes[p][r] = V{};
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    V ui[R];
    for (int r = 0; r < R; ++r) quorlan::load_lanes(u + i + r * L, ui[r]);
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p)
      for (int r = 0; r < R; ++r) {
        V vi;
        quorlan::load_lanes(v[p] + i + r * L, vi);
        lanes[p][r] += ui[r] * vi;
      }
  }
  for (int p = 0; p < P; ++p) {
    double l[4];
    for (int r = 0; r < R; ++r) quorlan::store_lanes(l + r * L, lanes[p][r]);
    double sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (std::size_t j = i; j < len; ++j) sum += u[j] * v[p][j];
    out[p] = sum;
  }
}

template <int P>
void column_products_narrow(const double* u, const double* const* v, std::size_t len,
                            double* out) {
  column_products<quorlan::Two, P>(u, v, len, out);
}

#ifdef QUORLAN_WIDE_PATH
template <int P>
QUORLAN_AVX2 void column_products_wide(const double* u, const double* const* v, std::size_t len,
                                       double* out) {
  column_products<quorlan::Four, P>(u, v, len, out);
}
#endif

// column_products() on the widest lanes that run here.
template <int P>
inline void products_of_columns(const double* u, const double* const* v, std::size_t len,
                                double* out) {
#ifdef QUORLAN_WIDE_PATH
  if (quorlan::wide_lanes()) return column_products_wide<P>(u, v, len, out);
#endif
  column_products_narrow<P>(u, v, len, out);
}

}  // namespace

// The k x k sum of s_i s_i' over the rows of `scores`, on up to `threads`
// threads. Each block of rows gives each product of two columns as a sum in
// four lanes (rows 4m, 4m + 1, ... in order), added up in a fixed order, and
// the blocks add up in block order, so the result is the same for any number
// of threads.
// [[Rcpp::export(name = "cpp_score_crossprod", rng = false)]]
NumericMatrix score_crossprod(NumericMatrix scores, int threads) {
  quorlan::require_threads(threads);
  const std::size_t n = scores.nrow();
  const int k = scores.ncol();
  const std::size_t square = static_cast<std::size_t>(k) * k;
  const std::size_t blocks = quorlan::count_blocks(n, kRowsPerBlock);
  const double* s = scores.begin();
  // Per block, the products of columns a <= c at a * k + c.
  std::vector<double> partial(blocks * square, 0.0);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange rows = quorlan::block_items(b, n, kRowsPerBlock);
    const std::size_t len = rows.hi - rows.lo;
    const auto column = [&](int c) { return s + c * n + rows.lo; };
    for (int a = 0; a < k; ++a) {
      double* out = partial.data() + b * square + static_cast<std::size_t>(a) * k;
      int c = a;
      for (; c + 4 <= k; c += 4) {
        const double* v[4] = {column(c), column(c + 1), column(c + 2), column(c + 3)};
        products_of_columns<4>(column(a), v, len, out + c);
      }
      for (; c < k; ++c) {
        const double* v[1] = {column(c)};
        products_of_columns<1>(column(a), v, len, out + c);
      }
    }
  });
  std::vector<double> upper(square, 0.0);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t x = 0; x < square; ++x) upper[x] += partial[b * square + x];
  NumericMatrix result(k, k);
  for (int a = 0; a < k; ++a)
    for (int c = a; c < k; ++c)
      result(a, c) = result(c, a) = upper[static_cast<std::size_t>(a) * k + c];
  return result;
}

// Rows of a linear model's scores written per block.
const std::size_t kScoreRowsPerBlock = 1 << 16;

// The scores of a linear model with model matrix x and residuals e: row i
// is (e[i] * w[i]) x[i, ] with weights w, e[i] x[i, ] without (w empty),
// each product rounded as R rounds it. The result is a new matrix written
// on up to `threads` threads, on large pages where they are granted: a
// million rows of ten columns is 80 MB of fresh memory.
// [[Rcpp::export(name = "cpp_linear_scores", rng = false)]]
NumericMatrix linear_scores(NumericMatrix x, NumericVector e, NumericVector w, int threads) {
  quorlan::require_threads(threads);
  const R_xlen_t n = x.nrow();
  const int k = x.ncol();
  quorlan::require_length(e, n, "e", "x");
  if (w.size() != 0) quorlan::require_length(w, n, "w", "x");
  NumericMatrix out = no_init_matrix(n, k);
  const std::size_t rows = static_cast<std::size_t>(n);
  quorlan::advise_large_pages(out.begin(), rows * k * sizeof(double));
  const double* xv = x.begin();
  const double* ev = e.begin();
  const double* wv = w.size() != 0 ? w.begin() : nullptr;
  double* o = out.begin();
  quorlan::run_blocks(
      quorlan::count_blocks(rows, kScoreRowsPerBlock), threads, [] { return 0; },
      [&](int, std::size_t b) {
        const quorlan::ItemRange block = quorlan::block_items(b, rows, kScoreRowsPerBlock);
        std::vector<double> factor(ev + block.lo, ev + block.hi);
        if (wv)
          for (std::size_t i = block.lo; i < block.hi; ++i) factor[i - block.lo] *= wv[i];
        for (int c = 0; c < k; ++c) {
          const std::size_t at = static_cast<std::size_t>(c) * rows;
          for (std::size_t i = block.lo; i < block.hi; ++i)
            o[at + i] = factor[i - block.lo] * xv[at + i];
        }
      });
  return out;
}
