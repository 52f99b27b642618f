// Even-odd point-in-ring tests shared by the single-region and the
// many-feature routines: the crossing arithmetic, a full scan, and edges
// bucketed by horizontal bands.
#ifndef QUORLAN_RINGS_H
#define QUORLAN_RINGS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace quorlan {

// x where the edge from vertex c to vertex p meets the horizontal line at y,
// in the fixed operation order that makes boundary answers reproducible.
inline double crossing_x(double xc, double yc, double xp, double yp, double y) {
  double t = (xp - xc) * (y - yc);
  t = t / (yp - yc);
  return t + xc;
}

// Even-odd parity of one point against all rings; `ring_end[r]` is the last
// vertex of the ring starting at `ring_start[r]`.
inline bool inside_rings(double x, double y, const double* rx, const double* ry,
                  const std::vector<int>& ring_start,
                  const std::vector<int>& ring_end) {
  bool parity = false;
  for (std::size_t r = 0; r < ring_start.size(); ++r) {
    const int s = ring_start[r], e = ring_end[r];
    for (int c = s, p = e; c <= e; p = c, ++c) {
      if ((ry[c] > y) != (ry[p] > y) &&
          crossing_x(rx[c], ry[c], rx[p], ry[p], y) > x)
        parity = !parity;
    }
  }
  return parity;
}

// Up to this many edges a point simply tests them all; the band index does
// not pay for itself below.
const int kScanEdges = 8;

struct Edge {
  double xc, yc, xp, yp;  // current and previous vertex, as the scan pairs them
};

// Edges bucketed by horizontal bands. An edge can change a point's parity
// only when lower y <= point y < upper y, and the parity does not depend on
// the order of the edges, so testing the edges registered in the point's
// band, with the scan's arithmetic, gives the scan's answer. Banding is
// monotone in y, so an edge registered from the band of its lower end to the
// band of its upper end is in the band of every point it can straddle.
struct BandIndex {
  double ymin = 0, ymax = 0;     // range of all edge ends, infinite ones included
  double origin = 0, height = 1;  // bands laid over the finite ends
  int bands = 0;
  std::vector<double> bounds;  // when set: band b holds [bounds[b - 1], bounds[b])
  std::vector<int> start;  // bands + 1 offsets into `edges`
  std::vector<Edge> edges;

  int band_of(double y) const {
    if (bands <= 1) return 0;
    if (!bounds.empty())
      return static_cast<int>(std::upper_bound(bounds.begin(), bounds.end(), y) - bounds.begin());
    const double f = std::floor((y - origin) / height);
    if (!(f > 0)) return 0;
    if (f >= bands - 1) return bands - 1;
    return static_cast<int>(f);
  }
};

// Edges that can ever straddle a horizontal line: no NaN y and different y
// at the two ends.
inline std::vector<Edge> countable_edges(const double* rx, const double* ry,
                                  const std::vector<int>& ring_start,
                                  const std::vector<int>& ring_end) {
  std::vector<Edge> out;
  for (std::size_t r = 0; r < ring_start.size(); ++r) {
    const int s = ring_start[r], e = ring_end[r];
    for (int c = s, p = e; c <= e; p = c, ++c) {
      if (!std::isnan(ry[c]) && !std::isnan(ry[p]) && ry[c] != ry[p])
        out.push_back({rx[c], ry[c], rx[p], ry[p]});
    }
  }
  return out;
}

inline std::size_t band_registrations(const BandIndex& ix, const std::vector<Edge>& edges) {
  std::size_t total = 0;
  for (const Edge& e : edges)
    total += ix.band_of(std::max(e.yc, e.yp)) - ix.band_of(std::min(e.yc, e.yp)) + 1;
  return total;
}

// Registers every edge in the bands from its lower to its upper end.
inline void fill_bands(BandIndex& ix, const std::vector<Edge>& edges) {
  ix.start.assign(ix.bands + 1, 0);
  for (const Edge& e : edges) {
    const int lo = ix.band_of(std::min(e.yc, e.yp)), hi = ix.band_of(std::max(e.yc, e.yp));
    for (int b = lo; b <= hi; ++b) ++ix.start[b + 1];
  }
  for (int b = 0; b < ix.bands; ++b) ix.start[b + 1] += ix.start[b];
  ix.edges.resize(ix.start[ix.bands]);
  std::vector<int> cursor(ix.start.begin(), ix.start.end() - 1);
  for (const Edge& e : edges) {
    const int lo = ix.band_of(std::min(e.yc, e.yp)), hi = ix.band_of(std::max(e.yc, e.yp));
    for (int b = lo; b <= hi; ++b) ix.edges[cursor[b]++] = e;
  }
}

inline BandIndex build_band_index(std::vector<Edge> edges) {
  BandIndex ix;
  if (edges.empty()) return ix;
  ix.ymin = std::numeric_limits<double>::infinity();
  ix.ymax = -ix.ymin;
  double lo = ix.ymin, hi = -ix.ymin;
  for (const Edge& e : edges) {
    for (const double y : {e.yc, e.yp}) {
      ix.ymin = std::min(ix.ymin, y);
      ix.ymax = std::max(ix.ymax, y);
      if (std::isfinite(y)) {
        lo = std::min(lo, y);
        hi = std::max(hi, y);
      }
    }
  }
  // About one band per edge; fewer when long edges would be registered in
  // too many bands. Infinite ends fall into the first or last band.
  ix.bands = static_cast<int>(std::min<std::size_t>(edges.size(), 1u << 22));
  ix.origin = lo;
  const double span = hi - lo;
  if (!(span > 0) || !std::isfinite(span)) ix.bands = 1;
  for (;;) {
    ix.height = span / ix.bands;
    if (ix.bands == 1 || band_registrations(ix, edges) <= 4 * edges.size() + ix.bands) break;
    ix.bands = std::max(1, ix.bands / 4);
  }
  fill_bands(ix, edges);
  // Bands of equal height suit edges spread evenly in y. When a few far
  // vertices stretch the range, most edges crowd into one band: the bands
  // then split the edges' lower ends into runs of equal count instead.
  const std::size_t crowded = 8 * (ix.edges.size() / ix.bands) + 64;
  bool uneven = false;
  for (int b = 0; b < ix.bands && !uneven; ++b)
    uneven = static_cast<std::size_t>(ix.start[b + 1] - ix.start[b]) > crowded;
  if (uneven) {
    std::vector<double> lower(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e)
      lower[e] = std::min(edges[e].yc, edges[e].yp);
    std::sort(lower.begin(), lower.end());
    // Fewer, fuller bands while long edges would be registered too often.
    for (std::size_t per_band = 4;; per_band *= 4) {
      ix.bounds.clear();
      for (std::size_t e = per_band; e < lower.size(); e += per_band)
        if (ix.bounds.empty() || lower[e] > ix.bounds.back()) ix.bounds.push_back(lower[e]);
      ix.bands = static_cast<int>(ix.bounds.size()) + 1;
      if (ix.bands == 1 || band_registrations(ix, edges) <= 4 * edges.size() + ix.bands) break;
    }
    fill_bands(ix, edges);
  }
  return ix;
}

inline bool inside_banded(double x, double y, const BandIndex& ix) {
  // Outside [ymin, ymax) no edge straddles; NaN fails both tests.
  if (!(y >= ix.ymin) || !(y < ix.ymax)) return false;
  const int b = ix.band_of(y);
  bool parity = false;
  for (int k = ix.start[b]; k < ix.start[b + 1]; ++k) {
    const Edge& e = ix.edges[k];
    if ((e.yc > y) != (e.yp > y) && crossing_x(e.xc, e.yc, e.xp, e.yp, y) > x)
      parity = !parity;
  }
  return parity;
}

}  // namespace quorlan

#endif
