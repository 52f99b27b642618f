// Kernel-weighted cross-product over planar distances, with optional groups
// (periods of a panel) outside which pairs do not count: the planar twin of
// the great-circle kernel, on the same site grid (sites.h), so that
// observations at shared locations are summed once and the grid follows
// the points' extent.
//
// Coordinates and cutoff are scaled by one power of two that brings the
// largest coordinate near 1: the scaling is exact, so every distance and
// weight is the one the unscaled numbers give, and squared differences can
// neither overflow (coordinates near 1e160) nor underflow (near 1e-170).
#include "sites.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

using namespace Rcpp;

// For each cutoff, the k x k cross-product with the weights of one of the
// kernels (kernels.h) of planar distances, with the ordered pairs of observations
// that weigh as attributes "pairs" (each observation with itself included)
// and "distinct_pairs" (at distinct locations). Several cutoffs are served
// by one pass over the pairs within the largest. With `tile` (one per
// point), only the part of tile `own_tile` (sites.h).
// [[Rcpp::export(name = "cpp_hac_plane", rng = false)]]
List hac_plane(NumericVector x, NumericVector y, IntegerVector group, NumericMatrix scores,
               NumericVector cutoffs, int kernel, int threads, IntegerVector tile, int own_tile) {
  const int n = quorlan::count32(x, "x");
  const int k = scores.ncol();
  quorlan::require_length(y, n, "y", "x");
  quorlan::require_length(group, n, "group", "x");
  quorlan::require_finite(x.begin(), n, "x");
  quorlan::require_finite(y.begin(), n, "y");
  const std::vector<double> given = quorlan::checked_cutoffs(cutoffs, false);
  const quorlan::KernelKind kind =
      quorlan::require_site_inputs(group, scores, n, kernel, threads, tile);
  if (n == 0 || k == 0 || given.empty()) return quorlan::no_site_pairs(k, given.size());

  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max({largest, std::fabs(x[i]), std::fabs(y[i])});
  const int shift = largest > 0 ? -std::ilogb(largest) : 0;
  // A cutoff that underflows in the scaled units still weighs each site
  // with itself by 1 - 0 / cutoff; one that overflows weighs every pair by
  // 1, the limit it stands for.
  std::vector<double> h(given.size());
  for (std::size_t c = 0; c < given.size(); ++c)
    h[c] = std::max(std::ldexp(given[c], shift), DBL_MIN);
  const double reach = *std::max_element(h.begin(), h.end()) * (1 + 1e-9);

  auto scaled = [shift](double a, double b, double* v) {
    v[0] = std::ldexp(a, shift);
    v[1] = std::ldexp(b, shift);
    v[2] = 0;
  };
  const quorlan::SiteScores on = quorlan::site_scores(
      x.begin(), y.begin(), group, scores, quorlan::one_by_one(scaled), reach, tile, own_tile,
      false, threads);
  return quorlan::site_cross_products(
      on.grid, on.rows.data(), k, reach,
      [](const quorlan::SiteGrid&, int, const int*, const double* d2, int count, double* d) {
        for (int e = 0; e < count; ++e) d[e] = std::sqrt(d2[e]);
      },
      [kind](const quorlan::SiteGrid&, int, const int*, const double* d, int count, double hc,
             double* w) { quorlan::kernel_weights(kind, d, count, hc, w); },
      h, threads);
}

// Unordered pairs of distinct points in the same group binned by planar
// distance at `edges` (bin i: (edges[i - 1], edges[i]], bin 0 from 0): per
// bin the pairs, the sum of e_i e_j and of the distances (sites.h).
// [[Rcpp::export(name = "cpp_residual_bins_plane", rng = false)]]
List residual_bins_plane(NumericVector x, NumericVector y, IntegerVector group, NumericVector e,
                         NumericVector edges, int threads) {
  const int n = quorlan::count32(x, "x");
  quorlan::require_length(y, n, "y", "x");
  quorlan::require_length(group, n, "group", "x");
  quorlan::require_length(e, n, "e", "x");
  quorlan::require_finite(x.begin(), n, "x");
  quorlan::require_finite(y.begin(), n, "y");
  quorlan::require_finite(e.begin(), n, "e");
  quorlan::require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  quorlan::require_threads(threads);
  std::vector<double> limits = quorlan::checked_edges(edges);
  const NumericVector values = n < e.size() ? NumericVector(e.begin(), e.begin() + n) : e;

  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max({largest, std::fabs(x[i]), std::fabs(y[i])});
  const int shift = largest > 0 ? -std::ilogb(largest) : 0;
  for (double& h : limits) h = std::max(std::ldexp(h, shift), DBL_MIN);
  auto scaled = [shift](double a, double b, double* v) {
    v[0] = std::ldexp(a, shift);
    v[1] = std::ldexp(b, shift);
    v[2] = 0;
  };
  List out = quorlan::residual_bins(
      x.begin(), y.begin(), group, values, quorlan::one_by_one(scaled),
      limits.back() * (1 + 1e-9), limits,
      [](const quorlan::SiteGrid&, int, int, double d2) { return std::sqrt(d2); }, false,
      threads);
  NumericVector distances = out["distances"];
  for (double& d : distances) d = std::ldexp(d, -shift);
  return out;
}
