// Bartlett-kernel cross-products for spatial HAC covariance estimates, with
// planar neighbours found through a cell grid and network neighbours found
// through a node-to-node distance table. The network covariance of the R
// functions, which needs no such table, is in hac_network_edges.cpp.
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Column-major view of the n x k score matrix (row stride `nrow`, which may
// exceed n).
struct Scores {
  const double* v;
  R_xlen_t nrow;
  int k;
};

// Adds a neighbour with Bartlett weight w to a point's running row sum; the
// neighbour's scores are row[0], row[stride], ..., row[(k - 1) * stride].
inline void accumulate(double* acc, const double* row, R_xlen_t stride, int k, double w) {
  if (!(w > 0)) return;
  for (int b = 0; b < k; ++b) acc[b] += w * row[b * stride];
}

// acc[b] = 0 + w[0] * rows[near[0] * k + b] + w[1] * rows[near[1] * k + b] + ...
// summed in that order for every b. Up to eight columns are summed in
// registers at once: each column's additions keep their order, and the
// separate chains overlap. acc is only written, so a cold acc costs no wait.
template <int W>
inline void add_block(double* acc, const double* rows, int k, const int* near,
                      const double* w, int count) {
  double sum[W];
  for (int b = 0; b < W; ++b) sum[b] = 0;
  for (int e = 0; e < count; ++e) {
    const double* row = rows + static_cast<std::size_t>(near[e]) * k;
#pragma GCC unroll 8
    for (int b = 0; b < W; ++b) sum[b] += w[e] * row[b];
  }
  for (int b = 0; b < W; ++b) acc[b] = sum[b];
}

inline void neighbour_sums(double* acc, const double* rows, int k, const int* near,
                           const double* w, int count) {
  for (int b = 0; b < k; b += 8) {
    double* a = acc + b;
    const double* r = rows + b;
    switch (std::min(k - b, 8)) {
      case 1: add_block<1>(a, r, k, near, w, count); break;
      case 2: add_block<2>(a, r, k, near, w, count); break;
      case 3: add_block<3>(a, r, k, near, w, count); break;
      case 4: add_block<4>(a, r, k, near, w, count); break;
      case 5: add_block<5>(a, r, k, near, w, count); break;
      case 6: add_block<6>(a, r, k, near, w, count); break;
      case 7: add_block<7>(a, r, k, near, w, count); break;
      default: add_block<8>(a, r, k, near, w, count); break;
    }
  }
}

// Q(a, .) += scores(j, a) * acc for every column a whose score is not zero;
// a zero score skips its row even when acc holds Inf or NaN.
inline void fold(double* q, const double* acc, const Scores& s, int j) {
  for (int a = 0; a < s.k; ++a) {
    const double sa = s.v[j + a * s.nrow];
    if (sa == 0) continue;
    for (int b = 0; b < s.k; ++b) q[a + static_cast<R_xlen_t>(b) * s.k] += sa * acc[b];
  }
}

Scores checked_scores(const NumericMatrix& scores, int n) {
  if (scores.nrow() < n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " points, not " + std::to_string(scores.nrow()) + ".");
  return {scores.begin(), scores.nrow(), scores.ncol()};
}

// ---------------------------------------------------------------------------
// Planar grid

// Keeps the grid within 4001 x 4001 cells whatever the cutoff: below
// span / 4000 the cells grow beyond the cutoff instead.
const double kMaxCellsPerSpan = 4000;
const double kMinCell = 1e-300;

// First extreme kept, replaced only by a strictly smaller / larger value.
inline void range_of(const double* v, R_xlen_t len, double& lo, double& hi) {
  lo = hi = v[0];
  for (R_xlen_t i = 1; i < len; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
}

// Counting sort: turns per-bucket counts (bucket b counted at b + 1) into
// the start of each bucket.
inline void running_totals(std::vector<int>& start) {
  for (std::size_t v = 1; v < start.size(); ++v) start[v] += start[v - 1];
}

// Copies point order[t] to position t: coordinates to x_out and y_out, scores
// to row t of the row-major s_out. The points are first packed into records
// in input order, read in sequence, so that each point then costs one
// scattered read of its record rather than k + 2.
void into_cell_order(const double* x, const double* y, const Scores& s, const int* order,
                     int n, double* x_out, double* y_out, double* s_out) {
  const int k = s.k, width = k + 2;
  std::vector<double> rec(static_cast<std::size_t>(n) * width);
  for (int i = 0; i < n; ++i) {
    double* r = rec.data() + static_cast<std::size_t>(i) * width;
    r[0] = x[i];
    r[1] = y[i];
    for (int b = 0; b < k; ++b) r[2 + b] = s.v[i + b * s.nrow];
  }
  for (int t = 0; t < n; ++t) {
    const double* r = rec.data() + static_cast<std::size_t>(order[t]) * width;
    x_out[t] = r[0];
    y_out[t] = r[1];
    for (int b = 0; b < k; ++b) s_out[static_cast<std::size_t>(t) * k + b] = r[2 + b];
  }
}

// The points t0 <= t < t1 whose squared distance to (xj, yj) is at most
// `far2`, in order: positions into `near`, squared distances into `d2`.
// Without branches, as about a third of the candidates qualify.
inline int close_candidates(const double* x, const double* y, int t0, int t1, double xj,
                            double yj, double far2, int* near, double* d2) {
  int close = 0;
  for (int t = t0; t < t1; ++t) {
    const double dist2 = (yj - y[t]) * (yj - y[t]) + (xj - x[t]) * (xj - x[t]);
    d2[close] = dist2;
    near[close] = t;
    close += dist2 <= far2;
  }
  return close;
}

// Turns the squared distances in w[0, count) into Bartlett weights
// 1 - sqrt(d2) / cutoff, then keeps the positive ones (and their `near`
// entries) in order; returns how many were kept. The packed square roots and
// quotients are correctly rounded like the scalar ones, and a separate loop
// lets them run two at a time.
inline int bartlett_weights(double* w, int* near, int count, double cutoff) {
  int e = 0;
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0), cut = _mm_set1_pd(cutoff);
  for (; e + 2 <= count; e += 2)
    _mm_storeu_pd(w + e, _mm_sub_pd(one, _mm_div_pd(_mm_sqrt_pd(_mm_loadu_pd(w + e)), cut)));
#endif
  for (; e < count; ++e) w[e] = 1 - std::sqrt(w[e]) / cutoff;
  int kept = 0;
  for (e = 0; e < count; ++e) {
    const double weight = w[e];
    w[kept] = weight;
    near[kept] = near[e];
    kept += weight > 0;
  }
  return kept;
}

// A cell that the 4000-cell cap has made much wider than the cutoff can hold
// a crowd of points (a cluster far from a few outliers). Its points are then
// also sorted into a sparse grid of cutoff-sized sub-cells, so that a query
// meets only the points near it; those are taken in ascending position,
// which is the order in which the scan of the whole cell would meet them, so
// the sums keep their order.
const int kCrowdedCell = 64;

struct SubGrid {
  double x0, y0, side;
  std::vector<long long> sx, sy;  // sub-cell of each entry, sorted by (sx, sy)
  std::vector<int> pos;           // cell-order positions, ascending per sub-cell

  // Appends the positions within a squared distance far2 of (xj, yj), in
  // ascending order, as close_candidates would find them.
  int close(const double* x, const double* y, double xj, double yj, double far2, int* near,
            double* d2, std::vector<int>& scratch) const {
    const double fx = std::floor((xj - x0) / side), fy = std::floor((yj - y0) / side);
    if (!(fx >= static_cast<double>(sx.front()) - 1 && fx <= static_cast<double>(sx.back()) + 1))
      return 0;
    const long long qx = static_cast<long long>(fx);
    if (!(std::fabs(fy) < 9e18)) return 0;
    const long long qy = static_cast<long long>(fy);
    scratch.clear();
    for (long long ax = qx - 1; ax <= qx + 1; ++ax) {
      std::size_t lo = lower(ax, qy - 1);
      for (std::size_t e = lo; e < pos.size() && sx[e] == ax && sy[e] <= qy + 1; ++e)
        scratch.push_back(pos[e]);
    }
    std::sort(scratch.begin(), scratch.end());
    int count = 0;
    for (const int t : scratch) {
      const double dist2 = (yj - y[t]) * (yj - y[t]) + (xj - x[t]) * (xj - x[t]);
      d2[count] = dist2;
      near[count] = t;
      count += dist2 <= far2;
    }
    return count;
  }

  std::size_t lower(long long ax, long long ay) const {
    std::size_t lo = 0, hi = pos.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (sx[mid] < ax || (sx[mid] == ax && sy[mid] < ay)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
};

SubGrid build_sub_grid(const double* x, const double* y, int t0, int t1, double side) {
  SubGrid sg;
  sg.x0 = x[t0];
  sg.y0 = y[t0];
  for (int t = t0; t < t1; ++t) sg.x0 = std::min(sg.x0, x[t]), sg.y0 = std::min(sg.y0, y[t]);
  sg.side = side;
  struct Entry { long long sx, sy; int pos; };
  std::vector<Entry> entries;
  for (int t = t0; t < t1; ++t)
    entries.push_back({static_cast<long long>(std::floor((x[t] - sg.x0) / side)),
                       static_cast<long long>(std::floor((y[t] - sg.y0) / side)), t});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.sx != b.sx ? a.sx < b.sx : a.sy != b.sy ? a.sy < b.sy : a.pos < b.pos;
  });
  for (const Entry& e : entries) {
    sg.sx.push_back(e.sx);
    sg.sy.push_back(e.sy);
    sg.pos.push_back(e.pos);
  }
  return sg;
}

// Cells are stored column by column, so that the cells of one column that a
// point visits, in the order it visits them, form one run of `items`.
struct PointGrid {
  int mx, my;                   // last cell column and row
  std::vector<int> cell_start;  // (mx + 1) * (my + 1) + 1 offsets into `items`
  std::vector<int> items;       // point ids bucketed by cell, ascending

  std::size_t cell_index(int gx, int gy) const {
    return static_cast<std::size_t>(gx) * (my + 1) + gy;
  }
};

PointGrid place_points(const double* x, const double* y, int n, double xmin,
                       double ymin, double xr, double yr, double cell) {
  PointGrid g;
  g.mx = static_cast<int>(std::floor(xr / cell));
  g.my = static_cast<int>(std::floor(yr / cell));
  const int ny = g.my + 1;
  const std::size_t n_cells = static_cast<std::size_t>(g.mx + 1) * ny;
  std::vector<std::size_t> cell_of(n);
  g.cell_start.assign(n_cells + 1, 0);
  for (int i = 0; i < n; ++i) {
    const int cx = std::min(static_cast<int>(std::floor((x[i] - xmin) / cell)), g.mx);
    const int cy = std::min(static_cast<int>(std::floor((y[i] - ymin) / cell)), g.my);
    cell_of[i] = g.cell_index(cx, cy);
    ++g.cell_start[cell_of[i] + 1];
  }
  running_totals(g.cell_start);
  g.items.resize(n);
  std::vector<int> cursor(g.cell_start.begin(), g.cell_start.end() - 1);
  for (int i = 0; i < n; ++i) g.items[cursor[cell_of[i]]++] = i;
  return g;
}

// ---------------------------------------------------------------------------
// Network table

inline int max_id(const int* ids, int len) {
  return len > 0 ? *std::max_element(ids, ids + len) : 0;
}

// Entries bucketed by node: those of node v (1-based) occupy
// [start[v - 1], start[v]) of `key` (a node or point index) and `value`.
struct NodeIndex {
  std::vector<int> start, key;
  std::vector<double> value;
};

// Table rows by origin node, in input order within a node: key is the
// 0-based destination, value the distance. Repeated rows of one origin and
// destination are merged into the first, with the least distance: every
// point they reach is reached first through that row and at the least
// candidate, so the sums are the same and repeats cost nothing.
NodeIndex index_table(const int* from, const int* to, const double* dist, int m,
                      int last_node) {
  NodeIndex ix;
  ix.start.assign(static_cast<std::size_t>(last_node) + 1, 0);
  for (int r = 0; r < m; ++r) ++ix.start[from[r]];
  running_totals(ix.start);
  std::vector<int> key(m);
  std::vector<double> value(m);
  std::vector<int> cursor(ix.start.begin(), ix.start.end() - 1);
  for (int r = 0; r < m; ++r) {
    const int slot = cursor[from[r] - 1]++;
    key[slot] = to[r] - 1;
    value[slot] = dist[r];
  }
  std::vector<int> first_row(last_node, -1);
  const std::vector<int> bucket(ix.start);
  ix.key.reserve(m);
  ix.value.reserve(m);
  for (int v = 0; v < last_node; ++v) {
    ix.start[v] = static_cast<int>(ix.key.size());
    for (int row = bucket[v]; row < bucket[v + 1]; ++row) {
      int& kept = first_row[key[row]];
      if (kept >= ix.start[v]) {
        if (value[row] < ix.value[kept]) ix.value[kept] = value[row];
        continue;
      }
      kept = static_cast<int>(ix.key.size());
      ix.key.push_back(key[row]);
      ix.value.push_back(value[row]);
    }
  }
  ix.start.back() = static_cast<int>(ix.key.size());
  return ix;
}

// Point attachments by node, ascending point order, first end before second
// end: key is the point, value its offset to the node. The size is formed in
// 32 bits: 2n overflowing to a negative count raises the standard length
// error.
NodeIndex index_attachments(const int* from, const int* to, const double* pos_from,
                            const double* pos_to, int n, int last_node) {
  NodeIndex ix;
  const int n_att = static_cast<int>(2u * static_cast<unsigned>(n));
  ix.key.resize(n_att);
  ix.value.resize(n_att);
  ix.start.assign(static_cast<std::size_t>(last_node) + 1, 0);
  for (int i = 0; i < n; ++i) {
    ++ix.start[from[i]];
    ++ix.start[to[i]];
  }
  running_totals(ix.start);
  std::vector<int> cursor(ix.start.begin(), ix.start.end() - 1);
  for (int i = 0; i < n; ++i) {
    int slot = cursor[from[i] - 1]++;
    ix.key[slot] = i;
    ix.value[slot] = pos_from[i];
    slot = cursor[to[i] - 1]++;
    ix.key[slot] = i;
    ix.value[slot] = pos_to[i];
  }
  return ix;
}

}  // namespace

// [[Rcpp::export]]
NumericMatrix hac_euclidean(NumericVector x, NumericVector y, NumericMatrix scores,
                            double cutoff) {
  const int n = quorlan::count32(x, "x");
  const int k = scores.ncol();
  NumericMatrix result(k, k);
  if (n == 0) return result;
  quorlan::require_length(y, n, "y", "x");
  const Scores s = checked_scores(scores, n);
  quorlan::require_finite(x.begin(), x.size(), "x");
  quorlan::require_finite(y.begin(), y.size(), "y");
  quorlan::require_finite_span(x.begin(), x.size(), "x");
  quorlan::require_finite_span(y.begin(), y.size(), "y");
  quorlan::require_cutoff(cutoff);

  double xmin, xmax, ymin, ymax;
  range_of(x.begin(), x.size(), xmin, xmax);
  range_of(y.begin(), y.size(), ymin, ymax);
  const double xr = xmax - xmin, yr = ymax - ymin;
  const double span = yr > xr ? yr : xr;
  double cell;
  if (cutoff > 0 && span / cutoff <= kMaxCellsPerSpan) {
    cell = cutoff;
  } else {
    cell = span / kMaxCellsPerSpan;
    if (cell < kMinCell) cell = kMinCell;
  }
  const double* xs = x.begin();
  const double* ys = y.begin();
  const PointGrid g = place_points(xs, ys, n, xmin, ymin, xr, yr, cell);
  const int r = static_cast<int>(std::ceil(cutoff / cell));

  // Coordinates and scores copied into cell order, scores row by row, so that
  // the points of one column's run of cells are read from one contiguous
  // block.
  const int* order = g.items.data();
  std::vector<double> cx(n), cy(n), cs(static_cast<std::size_t>(n) * k);
  into_cell_order(xs, ys, s, order, n, cx.data(), cy.data(), cs.data());
  // A pair whose squared distance exceeds the cutoff's square by this margin
  // has 1 - d / cutoff < 0 under any rounding (the margin is far above the
  // few ulps by which the square, the root and the division can each be
  // off), so its root and quotient need not be formed.
  const double far2 = cutoff * cutoff * (1 + 1e-9);
  // Points are taken cell by cell, which keeps the neighbouring cells in
  // cache and shares each cell's column runs among its points. A point's
  // accumulator sits at its input position, where the fold reads it in
  // ascending point order.
  std::vector<double> sums(static_cast<std::size_t>(n) * k);
  std::vector<double> weight;
  std::vector<int> near;
  std::vector<int> run_start, run_end;

  // Sub-grids for crowded cells, only where the cap has made cells much
  // wider than the cutoff; sub-cells a little wider than the cutoff keep
  // every pair within it in adjacent sub-cells under rounding.
  const std::size_t n_cells = static_cast<std::size_t>(g.mx + 1) * (g.my + 1);
  std::vector<int> sub_of;
  std::vector<SubGrid> subs;
  // (Sub-cell numbers must fit in 64 bits: cells at most 1e15 cutoffs wide.)
  if (cutoff > 0 && cell >= 4 * cutoff && cell / cutoff < 1e15) {
    sub_of.assign(n_cells, -1);
    for (std::size_t c = 0; c < n_cells; ++c) {
      if (g.cell_start[c + 1] - g.cell_start[c] <= kCrowdedCell) continue;
      sub_of[c] = static_cast<int>(subs.size());
      subs.push_back(build_sub_grid(cx.data(), cy.data(), g.cell_start[c], g.cell_start[c + 1],
                                    cutoff * (1 + 1e-6)));
    }
  }
  std::vector<int> scratch;
  for (int gx = 0; gx <= g.mx; ++gx) {
    for (int gy = 0; gy <= g.my; ++gy) {
      const std::size_t own = g.cell_index(gx, gy);
      if (g.cell_start[own] == g.cell_start[own + 1]) continue;
      const int gy_lo = std::max(gy - r, 0), gy_hi = std::min(gy + r, g.my);
      run_start.clear();
      run_end.clear();
      std::size_t candidates = 0;
      for (int rx = std::max(gx - r, 0); rx <= std::min(gx + r, g.mx); ++rx) {
        run_start.push_back(g.cell_start[g.cell_index(rx, gy_lo)]);
        run_end.push_back(g.cell_start[g.cell_index(rx, gy_hi) + 1]);
        candidates += run_end.back() - run_start.back();
      }
      if (weight.size() < candidates) {
        weight.resize(candidates);
        near.resize(candidates);
      }
      bool crowd_near = false;
      if (!subs.empty())
        for (int rx = std::max(gx - r, 0); rx <= std::min(gx + r, g.mx); ++rx)
          for (int ry = gy_lo; ry <= gy_hi; ++ry) crowd_near |= sub_of[g.cell_index(rx, ry)] >= 0;
      // The runs' close candidates are collected in visiting order, then
      // weighed and added in one pass each.
      for (int u = g.cell_start[own]; u < g.cell_start[own + 1]; ++u) {
        int close = 0;
        if (crowd_near) {
          for (int rx = std::max(gx - r, 0); rx <= std::min(gx + r, g.mx); ++rx)
            for (int ry = gy_lo; ry <= gy_hi; ++ry) {
              const std::size_t c = g.cell_index(rx, ry);
              close += sub_of[c] >= 0
                ? subs[sub_of[c]].close(cx.data(), cy.data(), cx[u], cy[u], far2,
                                        near.data() + close, weight.data() + close, scratch)
                : close_candidates(cx.data(), cy.data(), g.cell_start[c], g.cell_start[c + 1],
                                   cx[u], cy[u], far2, near.data() + close,
                                   weight.data() + close);
            }
        } else {
          for (std::size_t c = 0; c < run_start.size(); ++c)
            close += close_candidates(cx.data(), cy.data(), run_start[c], run_end[c], cx[u],
                                      cy[u], far2, near.data() + close, weight.data() + close);
        }
        const int kept = bartlett_weights(weight.data(), near.data(), close, cutoff);
        double* acc = sums.data() + static_cast<std::size_t>(order[u]) * k;
        neighbour_sums(acc, cs.data(), k, near.data(), weight.data(), kept);
      }
    }
  }
  double* q = result.begin();
  for (int j = 0; j < n; ++j) fold(q, sums.data() + static_cast<std::size_t>(j) * k, s, j);
  return result;
}

// [[Rcpp::export]]
NumericMatrix hac_network(IntegerVector pt_from, IntegerVector pt_to,
                          NumericVector pt_pos_from, NumericVector pt_pos_to,
                          NumericVector pt_access, IntegerVector pair_from,
                          IntegerVector pair_to, NumericVector pair_dist, int n_nodes,
                          NumericMatrix scores, double cutoff) {
  const int n = quorlan::count32(pt_from, "pt_from");
  const int m = quorlan::count32(pair_from, "pair_from");
  const int k = scores.ncol();
  NumericMatrix result(k, k);
  if (n_nodes < 0)
    quorlan::reject("`n_nodes` must be a non-negative count, not " +
                    (n_nodes == NA_INTEGER ? std::string("NA") : std::to_string(n_nodes)) +
                    ".");
  quorlan::require_length(pt_to, n, "pt_to", "pt_from");
  quorlan::require_length(pt_pos_from, n, "pt_pos_from", "pt_from");
  quorlan::require_length(pt_pos_to, n, "pt_pos_to", "pt_from");
  quorlan::require_length(pt_access, n, "pt_access", "pt_from");
  quorlan::require_length(pair_to, m, "pair_to", "pair_from");
  quorlan::require_length(pair_dist, m, "pair_dist", "pair_from");
  const Scores s = checked_scores(scores, n);
  const int *from = pt_from.begin(), *to = pt_to.begin();
  const int *row_from = pair_from.begin(), *row_to = pair_to.begin();
  const double *pos_from = pt_pos_from.begin(), *pos_to = pt_pos_to.begin();
  const double *access = pt_access.begin(), *row_dist = pair_dist.begin();
  quorlan::require_ids_in(from, n, 1, n_nodes, "pt_from");
  quorlan::require_ids_in(to, n, 1, n_nodes, "pt_to");
  quorlan::require_ids_in(row_from, m, 1, n_nodes, "pair_from");
  quorlan::require_ids_in(row_to, m, 1, n_nodes, "pair_to");
  quorlan::require_finite(pos_from, n, "pt_pos_from");
  quorlan::require_finite(pos_to, n, "pt_pos_to");
  quorlan::require_finite(access, n, "pt_access");
  quorlan::require_finite(row_dist, m, "pair_dist");
  quorlan::require_cutoff(cutoff);

  // The indexes cover only the nodes that occur: up to the largest id when
  // that is about as many as the ids given, otherwise the ids are renumbered
  // in order (which keeps every order the sums depend on).
  int last_node = 0;
  for (const int* ids : {from, to}) last_node = std::max(last_node, max_id(ids, n));
  for (const int* ids : {row_from, row_to}) last_node = std::max(last_node, max_id(ids, m));
  const std::size_t named = 2 * static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(m);
  std::vector<int> ids, from_c, to_c, row_from_c, row_to_c;
  if (static_cast<std::size_t>(last_node) > 4 * named + 1024) {
    ids.reserve(named);
    for (const int* v : {from, to}) ids.insert(ids.end(), v, v + n);
    for (const int* v : {row_from, row_to}) ids.insert(ids.end(), v, v + m);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    auto renumber = [&ids](const int* v, int len, std::vector<int>& out) {
      out.resize(len);
      for (int i = 0; i < len; ++i)
        out[i] = static_cast<int>(std::lower_bound(ids.begin(), ids.end(), v[i]) - ids.begin()) + 1;
      return out.data();
    };
    from = renumber(pt_from.begin(), n, from_c);
    to = renumber(pt_to.begin(), n, to_c);
    row_from = renumber(pair_from.begin(), m, row_from_c);
    row_to = renumber(pair_to.begin(), m, row_to_c);
    last_node = static_cast<int>(ids.size());
  }

  const NodeIndex rows = index_table(row_from, row_to, row_dist, m, last_node);
  const NodeIndex att = index_attachments(from, to, pos_from, pos_to, n, last_node);

  double* q = result.begin();
  std::vector<double> best(n, kInf), acc(k);
  // A point joins the touched list on its first visit for point j; the
  // visit mark is kept apart from the distance, which an overflowing sum
  // can leave at +Inf.
  std::vector<int> touched, visited(n, -1);
  for (int j = 0; j < n; ++j) {
    touched.clear();
    const int ends[2] = {from[j], to[j]};
    const double offsets[2] = {pos_from[j], pos_to[j]};
    for (int e = 0; e < 2; ++e) {
      const int v = ends[e];
      for (int row = rows.start[v - 1]; row < rows.start[v]; ++row) {
        const double c = rows.value[row] + offsets[e];
        const int dest = rows.key[row];
        for (int a = att.start[dest]; a < att.start[dest + 1]; ++a) {
          const int i = att.key[a];
          const double candidate = att.value[a] + c;
          if (visited[i] != j) {
            visited[i] = j;
            touched.push_back(i);
          }
          if (best[i] > candidate) best[i] = candidate;
        }
      }
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    for (const int i : touched) {
      double w_dist = best[i];
      best[i] = kInf;
      // Two points on the same edge, given in the same direction, are also
      // joined directly along it.
      if (from[i] == from[j] && to[i] == to[j]) {
        const double delta = std::fabs(pos_from[j] - pos_from[i]);
        if (delta < w_dist) w_dist = delta;
      }
      const double z = i == j ? 0 : (access[j] + access[i]) + w_dist;
      accumulate(acc.data(), s.v + i, s.nrow, k, 1 - z / cutoff);
    }
    fold(q, acc.data(), s, j);
  }
  return result;
}
