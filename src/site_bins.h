// The pairs of a site grid binned by distance: per bin, the pairs, the sum
// of the products of their residuals and the sum of their distances, in
// blocks of sites summed in block order.
#ifndef QUORLAN_SITE_BINS_H
#define QUORLAN_SITE_BINS_H

#include "site_fold.h"

#include <cstddef>
#include <vector>

namespace quorlan {

// Unordered pairs of distinct observations in the same group, binned by
// distance: bin i holds the distances in (edges[i - 1], edges[i]], bin 0
// [0, edges[0]] (so pairs at one site fall in it). Per bin: the pairs, the
// sum of e_i e_j over them and the sum of their distances.
struct PairBins {
  std::vector<double> pairs, products, distances;
  explicit PairBins(std::size_t bins) : pairs(bins, 0.0), products(bins, 0.0), distances(bins, 0.0) {}
  void add(std::size_t bin, double count, double product, double d) {
    pairs[bin] += count;
    products[bin] += product;
    distances[bin] += count * d;
  }
};

// The bins of the pairs of the grid's sites, from `rows` (per site group:
// the sum of e and the sum of e^2) and distance(g, a, b, d2), the distance
// of sites a and b whose squared grid distance is d2. Blocks of sites sum
// into their own bins, added in block order: the same sums for any number
// of threads.
template <typename Distance>
PairBins site_bins(const SiteGrid& g, const double* rows,
                   const std::vector<double>& edges, double reach, Distance distance,
                   int threads) {
  const std::size_t n_bins = edges.size();
  const std::vector<int> bounds = sites::site_blocks(g, threads);
  const std::size_t blocks = bounds.size() - 1;
  std::vector<PairBins> parts(blocks, PairBins(n_bins));
  const double reach2 = reach * reach;
  run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t blk) {
    PairBins& out = parts[blk];
    std::vector<sites::SiteRange> near;
    std::vector<int> close;
    std::vector<double> dist2;
    int cube = -1;
    for (int a = bounds[blk]; a < bounds[blk + 1]; ++a) {
      if (g.site_cube[a] != cube) {
        cube = g.site_cube[a];
        sites::neighbour_sites(g, cube, near);
      }
      // Pairs within a site group: S^2 - sum of e^2 counts each pair twice.
      for (int t = g.site_start[a]; t < g.site_start[a + 1]; ++t) {
        const double c = g.sg_count[t];
        if (c < 2) continue;
        const double sum = rows[2 * static_cast<std::size_t>(t)];
        const double squares = rows[2 * static_cast<std::size_t>(t) + 1];
        out.add(0, c * (c - 1) / 2, (sum * sum - squares) / 2, 0);
      }
      const int found = sites::close_sites(g, a, near, reach2, close, dist2);
      for (int e = 0; e < found; ++e) {
        const int b = close[e];
        const double d = distance(g, a, b, dist2[e]);
        const auto at = std::lower_bound(edges.begin(), edges.end(), d);
        if (at == edges.end()) continue;
        const std::size_t bin = static_cast<std::size_t>(at - edges.begin());
        sites::shared_groups(g, a, b, [&](int t, int u) {
          out.add(bin, g.sg_count[t] * g.sg_count[u],
                  rows[2 * static_cast<std::size_t>(t)] * rows[2 * static_cast<std::size_t>(u)], d);
        });
      }
    }
  });
  PairBins total(n_bins);
  for (const PairBins& part : parts)
    for (std::size_t i = 0; i < n_bins; ++i) {
      total.pairs[i] += part.pairs[i];
      total.products[i] += part.products[i];
      total.distances[i] += part.distances[i];
    }
  return total;
}

}  // namespace quorlan

#endif
