// Kernel-weighted cross-products of scores over pairs of observations whose
// distances the user gives (a matrix or table of distances from elsewhere:
// travel times, economic distances), for several cutoffs at once.
#include "blocks.h"
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace Rcpp;

namespace {

// Pairs per block: a block's sums are its own, added in block order.
const std::size_t kPairsPerBlock = 1 << 15;

struct PairCount {
  double weighed = 0, apart = 0;
};

// The pairs' checks: ids of distinct observations, finite or infinite
// non-negative distances.
void require_pairs(const IntegerVector& i, const IntegerVector& j, const NumericVector& d,
                   int n) {
  quorlan::require_ids_in(i.begin(), i.size(), 1, n, "i");
  quorlan::require_ids_in(j.begin(), i.size(), 1, n, "j");
  for (R_xlen_t p = 0; p < i.size(); ++p) {
    if (i[p] == j[p])
      quorlan::reject("`i` and `j` must name two observations; pair " + std::to_string(p + 1) +
                      " names observation " + std::to_string(i[p]) + " twice.");
    if (!(d[p] >= 0))
      quorlan::reject("`d` must hold non-negative distances; pair " + std::to_string(p + 1) +
                      " has " + (std::isnan(d[p]) ? std::string("NA") : quorlan::number(d[p])) +
                      ".");
  }
}

}  // namespace

// For each cutoff, the k x k sum over the unordered pairs (i[p], j[p]) at
// distance d[p] of w (s_i s_j' + s_j s_i'), w the kernel's weight
// (kernels.h) at that cutoff, for the pairs of weight >= 0; with the
// ordered pairs that weigh as attributes "pairs" (all) and
// "distinct_pairs" (those at a positive distance). Each observation's own
// term s_i s_i' is the robust meat, which the caller adds. Pairs are summed in blocks of the given
// order on up to `threads` threads, the blocks added in order.
// [[Rcpp::export(name = "cpp_hac_pairs", rng = false)]]
List hac_pairs(IntegerVector i, IntegerVector j, NumericVector d, NumericMatrix scores,
               NumericVector cutoffs, int kernel, int threads) {
  const int n = scores.nrow(), k = scores.ncol();
  const int m = quorlan::count32(i, "i");
  quorlan::require_length(j, m, "j", "i");
  quorlan::require_length(d, m, "d", "i");
  require_pairs(i, j, d, n);
  const std::vector<double> h = quorlan::checked_cutoffs(cutoffs, false);
  const quorlan::KernelKind kind = quorlan::checked_kernel(kernel);
  quorlan::require_threads(threads);

  const std::size_t n_cut = h.size(), square = static_cast<std::size_t>(k) * k;
  const std::size_t pairs = static_cast<std::size_t>(m);
  const std::size_t blocks = quorlan::count_blocks(pairs, kPairsPerBlock);
  std::vector<double> partial(blocks * n_cut * square, 0.0);
  std::vector<PairCount> counts(blocks * n_cut);
  const double* s = scores.begin();
  const int *pi = i.begin(), *pj = j.begin();
  const double* pd = d.begin();
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange r = quorlan::block_items(b, pairs, kPairsPerBlock);
    for (std::size_t c = 0; c < n_cut; ++c) {
      double* q = partial.data() + (b * n_cut + c) * square;
      PairCount& count = counts[b * n_cut + c];
      for (std::size_t p = r.lo; p < r.hi; ++p) {
        const double w = quorlan::kernel_weight(kind, pd[p], h[c]);
        if (!(w >= 0)) continue;
        count.weighed += 1;
        count.apart += pd[p] > 0;
        const std::size_t a = pi[p] - 1, e = pj[p] - 1;
        for (int x = 0; x < k; ++x) {
          const double wa = w * s[a + static_cast<std::size_t>(x) * n];
          for (int y = 0; y < k; ++y) q[x * k + y] += wa * s[e + static_cast<std::size_t>(y) * n];
        }
      }
    }
  });
  List result(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c) {
    std::vector<double> q(square, 0.0);
    PairCount total;
    for (std::size_t b = 0; b < blocks; ++b) {
      const double* from = partial.data() + (b * n_cut + c) * square;
      for (std::size_t e = 0; e < square; ++e) q[e] += from[e];
      total.weighed += counts[b * n_cut + c].weighed;
      total.apart += counts[b * n_cut + c].apart;
    }
    NumericMatrix meat = quorlan::plus_transpose(q, k);
    meat.attr("pairs") = 2 * total.weighed;
    meat.attr("distinct_pairs") = 2 * total.apart;
    result[c] = meat;
  }
  return result;
}
