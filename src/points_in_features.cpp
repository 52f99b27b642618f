// Which of many polygon features contains each point, in one pass over the
// points. Each feature is one region under the even-odd rule over its own
// rings and is considered for a point only when the point lies in the
// feature's bounding box (closed on all sides); the first such feature whose
// parity is odd wins. A grid over the features' boxes hands each point the
// few features whose box can hold it, and each feature tests only the edges
// of the point's band, so the cost follows the edges near each point, not
// the number of features.
#include "blocks.h"
#include "checks.h"
#include "grid.h"
#include "rings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct Feature {
  double xmin, xmax, ymin, ymax;  // over the vertices with both coordinates
  std::vector<int> ring_start, ring_end;
  bool banded = false;
  quorlan::BandIndex bands;
};

bool contains(const Feature& f, const double* rx, const double* ry, double x, double y) {
  if (!(x >= f.xmin && x <= f.xmax && y >= f.ymin && y <= f.ymax)) return false;
  if (f.banded) return quorlan::inside_banded(x, y, f.bands);
  return quorlan::inside_rings(x, y, rx, ry, f.ring_start, f.ring_end);
}

struct BoxGrid {
  double xmin = 0, ymin = 0, cell = 1;
  int nx = 1, ny = 1;
  std::vector<std::size_t> start;  // nx * ny + 1 offsets into `items`
  std::vector<int> items;          // features by cell, ascending
};

using quorlan::cell_of;

// A grid of about one cell per feature over the finite box corners, each
// feature listed in every cell its box overlaps; cells double in size while
// the registrations exceed their budget.
BoxGrid build_box_grid(const std::vector<Feature>& features, const std::vector<int>& usable) {
  BoxGrid g;
  double lo_x = kInf, hi_x = -kInf, lo_y = kInf, hi_y = -kInf;
  for (const int f : usable) {
    const Feature& ft = features[f];
    for (const double x : {ft.xmin, ft.xmax})
      if (std::isfinite(x)) lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x);
    for (const double y : {ft.ymin, ft.ymax})
      if (std::isfinite(y)) lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
  }
  const double w = hi_x - lo_x, h = hi_y - lo_y;
  if (!std::isfinite(w) || !std::isfinite(h)) {
    // No finite extent: one cell holding every feature.
    g.start = {0, usable.size()};
    g.items = usable;
    return g;
  }
  g.xmin = lo_x;
  g.ymin = lo_y;
  const double m = std::max<double>(usable.size(), 1);
  double c = w * h > 0 ? std::sqrt(w * h / m) : std::max(w, h) / m;
  if (!(c > 0)) c = 1;
  const unsigned long long budget = std::max(
      quorlan::kRegistrationsPerItem * static_cast<unsigned long long>(usable.size()),
      quorlan::kMinRegistrations);
  std::vector<quorlan::CellSpan> spans(usable.size());
  unsigned long long registrations;
  for (;; c *= 2) {
    g.nx = quorlan::grid_cells(w, c);
    g.ny = quorlan::grid_cells(h, c);
    g.cell = std::max(std::max(w / (g.nx - 0.5), h / (g.ny - 0.5)), c);
    registrations = 0;
    for (std::size_t u = 0; u < usable.size(); ++u) {
      const Feature& ft = features[usable[u]];
      spans[u] = {cell_of(ft.xmin, g.xmin, g.cell, g.nx), cell_of(ft.xmax, g.xmin, g.cell, g.nx),
                  cell_of(ft.ymin, g.ymin, g.cell, g.ny), cell_of(ft.ymax, g.ymin, g.cell, g.ny)};
      registrations += static_cast<unsigned long long>(spans[u].col_hi - spans[u].col_lo + 1) *
                       static_cast<unsigned long long>(spans[u].row_hi - spans[u].row_lo + 1);
    }
    if (registrations <= budget || (g.nx <= 2 && g.ny <= 2)) break;
  }
  quorlan::register_spans(spans, g.nx, g.ny, registrations,
                          [&usable](std::size_t u) { return usable[u]; }, g.start, g.items);
  return g;
}

// Points per block of the threads' work.
const std::size_t kPointsPerBlock = 4096;

}  // namespace

// For each point, the first feature (1-based) whose rings contain it by the
// even-odd rule, NA for none; the points are tested on up to `threads`
// threads.
// [[Rcpp::export(name = "cpp_points_in_features", rng = false)]]
IntegerVector points_in_features(NumericVector px, NumericVector py, NumericVector rx,
                                 NumericVector ry, IntegerVector ring_id, IntegerVector feature,
                                 int threads) {
  const int n = quorlan::count32(px, "px");
  quorlan::require_threads(threads);
  const int m = quorlan::count32(rx, "rx");
  quorlan::require_length(py, n, "py", "px");
  quorlan::require_length(ry, m, "ry", "rx");
  quorlan::require_length(ring_id, m, "ring_id", "rx");
  quorlan::require_length(feature, m, "feature", "rx");
  quorlan::require_ids_in(feature.begin(), m, 1, INT_MAX, "feature");
  const int* fid = feature.begin();
  for (int v = 1; v < m; ++v)
    if (ring_id[v] == ring_id[v - 1] && fid[v] != fid[v - 1])
      quorlan::reject("`feature` must be constant within a ring; vertex " + std::to_string(v + 1) +
                      " changes it.");
  IntegerVector found(n, NA_INTEGER);
  if (m == 0 || n == 0) return found;

  const double *xs = px.begin(), *ys = py.begin(), *vx = rx.begin(), *vy = ry.begin();
  const int n_features = *std::max_element(fid, fid + m);
  std::vector<Feature> features(n_features);
  for (Feature& f : features) f.xmin = f.ymin = kInf, f.xmax = f.ymax = -kInf;
  // A ring is a maximal run of equal ids, and belongs to its first vertex's
  // feature.
  const int* id = ring_id.begin();
  for (int s = 0; s < m;) {
    int e = s;
    while (e + 1 < m && id[e + 1] == id[s]) ++e;
    Feature& f = features[fid[s] - 1];
    f.ring_start.push_back(s);
    f.ring_end.push_back(e);
    for (int v = s; v <= e; ++v) {
      if (std::isnan(vx[v]) || std::isnan(vy[v])) continue;
      f.xmin = std::min(f.xmin, vx[v]);
      f.xmax = std::max(f.xmax, vx[v]);
      f.ymin = std::min(f.ymin, vy[v]);
      f.ymax = std::max(f.ymax, vy[v]);
    }
    s = e + 1;
  }
  std::vector<int> usable;
  for (int f = 0; f < n_features; ++f) {
    Feature& ft = features[f];
    if (!(ft.xmin <= ft.xmax)) continue;  // no complete vertex
    usable.push_back(f);
    int edges = 0;
    for (std::size_t r = 0; r < ft.ring_start.size(); ++r)
      edges += ft.ring_end[r] - ft.ring_start[r] + 1;
    if (edges > quorlan::kScanEdges) {
      ft.banded = true;
      ft.bands = quorlan::build_band_index(
          quorlan::countable_edges(vx, vy, ft.ring_start, ft.ring_end));
    }
  }
  if (usable.empty()) return found;
  const BoxGrid g = build_box_grid(features, usable);

  // Each point's answer is its own: blocks of points on the threads.
  int* out = found.begin();
  const std::size_t points = static_cast<std::size_t>(n);
  quorlan::run_blocks(
      quorlan::count_blocks(points, kPointsPerBlock), threads, [] { return 0; },
      [&](int, std::size_t b) {
        const quorlan::ItemRange r = quorlan::block_items(b, points, kPointsPerBlock);
        for (std::size_t i = r.lo; i < r.hi; ++i) {
          const double x = xs[i], y = ys[i];
          if (std::isnan(x) || std::isnan(y)) continue;
          const std::size_t c =
              static_cast<std::size_t>(cell_of(y, g.ymin, g.cell, g.ny)) * g.nx +
              cell_of(x, g.xmin, g.cell, g.nx);
          for (std::size_t k = g.start[c]; k < g.start[c + 1]; ++k) {
            const int f = g.items[k];
            if (contains(features[f], vx, vy, x, y)) {
              out[i] = f + 1;
              break;
            }
          }
        }
      });
  return found;
}
