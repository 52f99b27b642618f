// Kernel-weighted cross-products of scores over points in space, shared by
// the great-circle and the planar Conley kernels.
//
// Points at one location form a site, and the scores of a site's points in
// one group (a panel's period) are summed first: observations geocoded to a
// few shared centroids then cost one pair of site groups, not one pair per
// two observations. With S_a the summed scores of site group a, the result
// is D + M + M': D = sum_a S_a S_a' (each site group with itself, weight
// 1), M = sum_a S_a t_a', t_a = sum_b w_ab S_b over the site groups b of the
// same group at later sites within reach, so each pair of sites is weighed
// once; D + M + M' is gathered as Q + Q', Q = sum_a S_a (t_a + S_a / 2)'.
//
// Sites are found through a grid of cubes laid over the points' extent,
// each cube at least as wide as the reach, so that two sites within reach
// lie in the same or adjacent cubes; only occupied cubes are stored. Blocks
// of sites are fixed by the data and each writes its own partial result,
// summed in block order, so results do not depend on the number of threads.
//
// A large problem can be cut into tiles of locations, each evaluated on its
// own with a halo of the points within reach of it: given each point's tile
// and the tile being evaluated, a pair of sites counts there only if the
// lower of their two tiles is that tile, and a site's own term only in its
// own tile, so the tiles' results add up to the whole.
//
// This header is the kernels' side facing R: their checks, and the
// results as R objects, over the grid (site_grid.h), the fold
// (site_fold.h) and the bins (site_bins.h).
#ifndef QUORLAN_SITES_H
#define QUORLAN_SITES_H

#include "checks.h"
#include "site_bins.h"
#include "site_fold.h"
#include "site_grid.h"

#include <vector>

namespace quorlan {

// Checks shared by the Conley kernels on sites: one score row per point,
// groups that are not NA, a kernel code, a thread count, and no tiles or
// one non-NA tile per point.
inline KernelKind require_site_inputs(const Rcpp::IntegerVector& group,
                                     const Rcpp::NumericMatrix& scores, int n, int kernel,
                                     int threads, const Rcpp::IntegerVector& tile) {
  if (scores.nrow() != n)
    reject("`scores` must have a row for each of the " + std::to_string(n) + " points, not " +
           std::to_string(scores.nrow()) + ".");
  require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  const KernelKind kind = checked_kernel(kernel);
  require_threads(threads);
  if (tile.size() != 0 && tile.size() != n)
    reject("`tile` must be empty or have one element per point (" + std::to_string(n) +
           "), not " + std::to_string(tile.size()) + ".");
  require_ids_in(tile.begin(), tile.size(), INT_MIN + 1LL, INT_MAX, "tile");
  return kind;
}

// The result for no points or no scores at each of `cutoffs` cutoffs: a
// zero matrix, no pairs.
inline Rcpp::List no_site_pairs(int k, std::size_t cutoffs) {
  Rcpp::List result(cutoffs);
  for (std::size_t c = 0; c < cutoffs; ++c) {
    Rcpp::NumericMatrix none(k, k);
    none.attr("pairs") = 0.0;
    none.attr("distinct_pairs") = 0.0;
    result[c] = none;
  }
  return result;
}

// Q + Q' as an R matrix, with the ordered pairs of observations (all, and
// at distinct sites) that weigh.
inline Rcpp::NumericMatrix site_result(const double* q, int k, const sites::PairCounts& counts) {
  const std::size_t square = static_cast<std::size_t>(k) * k;
  Rcpp::NumericMatrix result = plus_transpose(std::vector<double>(q, q + square), k);
  result.attr("pairs") = counts.all;
  result.attr("distinct_pairs") = counts.distinct;
  return result;
}

// The blocks' partial sums added in block order, `sums` per block of
// `square` values and `sums` counts each: the same totals for any number of
// threads.
inline void add_blocks(const std::vector<double>& partial,
                       const std::vector<sites::PairCounts>& counts, std::size_t blocks,
                       std::size_t sums, std::size_t square, std::vector<double>& q,
                       std::vector<sites::PairCounts>& total) {
  q.assign(sums * square, 0.0);
  total.assign(sums, sites::PairCounts());
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t c = 0; c < sums; ++c) {
      const double* from = partial.data() + (b * sums + c) * square;
      for (std::size_t e = 0; e < square; ++e) q[c * square + e] += from[e];
      total[c].all += counts[b * sums + c].all;
      total[c].distinct += counts[b * sums + c].distinct;
    }
}

// The cross-products for each cutoff, in one pass over the pairs within
// `reach` (that of the largest), as a list in the cutoffs' order; see
// fold_sites() for measure and weigh.
template <typename Measure, typename Weigh>
Rcpp::List site_cross_products(const SiteGrid& g, const double* rows, int k, double reach,
                               Measure measure, Weigh weigh, const std::vector<double>& cutoffs,
                               int threads) {
  const std::vector<int> bounds = sites::site_blocks(g, threads);
  const std::size_t blocks = bounds.size() - 1, n_cut = cutoffs.size();
  const std::size_t square = static_cast<std::size_t>(k) * k;
  std::vector<double> partial(blocks * n_cut * square, 0.0);
  std::vector<sites::PairCounts> counts(blocks * n_cut);
  const double reach2 = reach * reach;
  run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    sites::fold_sites(g, rows, k, reach2, measure, weigh, cutoffs, bounds[b], bounds[b + 1],
                      partial.data() + b * n_cut * square, counts.data() + b * n_cut);
  });
  std::vector<double> q;
  std::vector<sites::PairCounts> total;
  add_blocks(partial, counts, blocks, n_cut, square, q, total);
  Rcpp::List result(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c) result[c] = site_result(q.data() + c * square, k, total[c]);
  return result;
}

// The place() of build_site_grid() from one that places one location,
// f(a, b, v) putting it at v[0..2].
template <typename F>
auto one_by_one(F f) {
  return [f](const SitePoint* p, std::size_t count, bool, double* v) {
    for (std::size_t j = 0; j < count; ++j) f(p[j].a, p[j].b, v + 4 * j);
  };
}

// The site grid of the points at locations (a[i], b[i]), placed in grid
// space by `place`, for pairs within `reach`, and each site group's summed
// scores; `keep_locations` as for build_site_grid().
struct SiteScores {
  SiteGrid grid;
  FreshArray<double> rows;
};

template <typename Place>
SiteScores site_scores(const double* a, const double* b, const Rcpp::IntegerVector& group,
                       const Rcpp::NumericMatrix& scores, Place place, double reach,
                       const Rcpp::IntegerVector& tile, int own_tile, bool keep_locations,
                       int threads) {
  const int n = scores.nrow(), k = scores.ncol();
  FreshArray<SitePoint> points = sites::site_points(a, b, group.begin(), n, threads);
  SiteGrid g = build_site_grid(points, place, reach, tile.size() != 0 ? tile.begin() : nullptr,
                               own_tile, keep_locations, threads);
  FreshArray<double> rows = site_group_scores(g, scores.begin(), n, k, threads);
  return {std::move(g), std::move(rows)};
}

// Checked bin edges: positive, finite and strictly increasing.
inline std::vector<double> checked_edges(const Rcpp::NumericVector& edges) {
  if (edges.size() == 0) reject("`edges` must hold at least one distance.");
  for (R_xlen_t i = 0; i < edges.size(); ++i)
    if (!(edges[i] > 0) || !std::isfinite(edges[i]) || (i > 0 && !(edges[i] > edges[i - 1])))
      reject("`edges` must hold positive finite distances in increasing order; element " +
             std::to_string(i + 1) + " is " +
             (std::isnan(edges[i]) ? std::string("NA") : number(edges[i])) + ".");
  return std::vector<double>(edges.begin(), edges.end());
}

// The binned pairs of points at locations (a[i], b[i]) with residuals e,
// placed in grid space by `place`, as site_bins() counts them; the result
// list "pairs", "products", "distances".
template <typename Place, typename Distance>
Rcpp::List residual_bins(const double* a, const double* b, const Rcpp::IntegerVector& group,
                         const Rcpp::NumericVector& e, Place place, double reach,
                         const std::vector<double>& edges, Distance distance,
                         bool keep_locations, int threads) {
  const int n = static_cast<int>(e.size());
  FreshArray<SitePoint> points = sites::site_points(a, b, group.begin(), n, threads);
  PairBins bins(edges.size());
  if (n > 0) {
    const SiteGrid g = build_site_grid(points, place, reach, nullptr, 0, keep_locations, threads);
    std::vector<double> value(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      value[i] = e[i];
      value[n + static_cast<std::size_t>(i)] = e[i] * e[i];
    }
    const FreshArray<double> rows = site_group_scores(g, value.data(), n, 2, threads);
    bins = site_bins(g, rows.data(), edges, reach, distance, threads);
  }
  return Rcpp::List::create(Rcpp::Named("pairs") = bins.pairs,
                            Rcpp::Named("products") = bins.products,
                            Rcpp::Named("distances") = bins.distances);
}

}  // namespace quorlan

#endif
