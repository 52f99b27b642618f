// Bartlett-kernel cross-products for spatial HAC covariance estimates, with
// planar neighbours found through a cell grid and network neighbours found
// through a node-to-node distance table.
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

// acc[b] += w[e] * rows[near[e] * k + b] for e = 0, 1, ..., in that order for
// every b. Four columns at a time are summed in registers: each column's
// additions keep their order, and the four chains overlap.
inline void add_neighbours(double* acc, const double* rows, int k, const int* near,
                           const double* w, int count) {
  int b = 0;
  for (; b + 4 <= k; b += 4) {
    double s0 = acc[b], s1 = acc[b + 1], s2 = acc[b + 2], s3 = acc[b + 3];
    for (int e = 0; e < count; ++e) {
      const double* row = rows + static_cast<std::size_t>(near[e]) * k + b;
      s0 += w[e] * row[0];
      s1 += w[e] * row[1];
      s2 += w[e] * row[2];
      s3 += w[e] * row[3];
    }
    acc[b] = s0;
    acc[b + 1] = s1;
    acc[b + 2] = s2;
    acc[b + 3] = s3;
  }
  for (; b < k; ++b) {
    double sb = acc[b];
    for (int e = 0; e < count; ++e) sb += w[e] * rows[static_cast<std::size_t>(near[e]) * k + b];
    acc[b] = sb;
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

// Cells are stored column by column, so that the cells of one column that a
// point visits, in the order it visits them, form one run of `items`.
struct PointGrid {
  int mx, my;                   // last cell column and row
  std::vector<int> cell_start;  // (mx + 1) * (my + 1) + 1 offsets into `items`
  std::vector<int> items;       // point ids bucketed by cell, ascending
  std::vector<int> cx, cy;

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
  g.cx.resize(n);
  g.cy.resize(n);
  g.cell_start.assign(n_cells + 1, 0);
  for (int i = 0; i < n; ++i) {
    g.cx[i] = std::min(static_cast<int>(std::floor((x[i] - xmin) / cell)), g.mx);
    g.cy[i] = std::min(static_cast<int>(std::floor((y[i] - ymin) / cell)), g.my);
    ++g.cell_start[g.cell_index(g.cx[i], g.cy[i]) + 1];
  }
  running_totals(g.cell_start);
  g.items.resize(n);
  std::vector<int> cursor(g.cell_start.begin(), g.cell_start.end() - 1);
  for (int i = 0; i < n; ++i) g.items[cursor[g.cell_index(g.cx[i], g.cy[i])]++] = i;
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
// 0-based destination, value the distance.
NodeIndex index_table(const int* from, const int* to, const double* dist, int m,
                      int last_node) {
  NodeIndex ix;
  ix.start.assign(static_cast<std::size_t>(last_node) + 1, 0);
  for (int r = 0; r < m; ++r) ++ix.start[from[r]];
  running_totals(ix.start);
  ix.key.resize(m);
  ix.value.resize(m);
  std::vector<int> cursor(ix.start.begin(), ix.start.end() - 1);
  for (int r = 0; r < m; ++r) {
    const int slot = cursor[from[r] - 1]++;
    ix.key[slot] = to[r] - 1;
    ix.value[slot] = dist[r];
  }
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

  // Coordinates, cells and scores copied into cell order, scores row by row,
  // so that the points of a cell are read from one contiguous block. Points
  // are then processed cell by cell, which keeps neighbouring cells in
  // cache; each keeps its own accumulator (also in cell order), and the fold
  // still runs in ascending point order.
  std::vector<double> cx(n), cy(n), cs(static_cast<std::size_t>(n) * k);
  std::vector<int> cell_x(n), cell_y(n);
  for (int t = 0; t < n; ++t) {
    const int i = g.items[t];
    cx[t] = xs[i];
    cy[t] = ys[i];
    cell_x[t] = g.cx[i];
    cell_y[t] = g.cy[i];
    for (int b = 0; b < k; ++b) cs[static_cast<std::size_t>(t) * k + b] = s.v[i + b * s.nrow];
  }
  // A pair whose squared distance exceeds the cutoff's square by this margin
  // has 1 - d / cutoff < 0 under any rounding (the margin is far above the
  // few ulps by which the square, the root and the division can each be
  // off), so its root and quotient need not be formed.
  const double far2 = cutoff * cutoff * (1 + 1e-9);
  std::vector<double> acc(static_cast<std::size_t>(n) * k, 0.0);
  // Per column of cells, without branches: the candidates within `far2`,
  // then their weights, then the positive ones, in order, added to the
  // accumulator.
  std::vector<double> weight;
  std::vector<int> near;
  for (int u = 0; u < n; ++u) {
    double* acc_j = acc.data() + static_cast<std::size_t>(u) * k;
    const double xj = cx[u], yj = cy[u];
    const int gy_lo = std::max(cell_y[u] - r, 0), gy_hi = std::min(cell_y[u] + r, g.my);
    const int gx_hi = std::min(cell_x[u] + r, g.mx);
    for (int gx = std::max(cell_x[u] - r, 0); gx <= gx_hi && gy_lo <= gy_hi; ++gx) {
      const int t0 = g.cell_start[g.cell_index(gx, gy_lo)];
      const int t1 = g.cell_start[g.cell_index(gx, gy_hi) + 1];
      if (weight.size() < static_cast<std::size_t>(t1 - t0)) {
        weight.resize(t1 - t0);
        near.resize(t1 - t0);
      }
      int close = 0;
      for (int t = t0; t < t1; ++t) {
        const double d2 = (yj - cy[t]) * (yj - cy[t]) + (xj - cx[t]) * (xj - cx[t]);
        weight[close] = d2;
        near[close] = t;
        close += d2 <= far2;
      }
      int kept = 0;
      for (int e = 0; e < close; ++e) {
        const double w = 1 - std::sqrt(weight[e]) / cutoff;
        weight[kept] = w;
        near[kept] = near[e];
        kept += w > 0;
      }
      add_neighbours(acc_j, cs.data(), k, near.data(), weight.data(), kept);
    }
  }
  double* q = result.begin();
  std::vector<int> position(n);  // of each point in cell order
  for (int u = 0; u < n; ++u) position[g.items[u]] = u;
  for (int j = 0; j < n; ++j)
    fold(q, acc.data() + static_cast<std::size_t>(position[j]) * k, s, j);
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

  // The indexes need to cover only the nodes that occur, not all `n_nodes`.
  int last_node = 0;
  for (const int* ids : {from, to}) last_node = std::max(last_node, max_id(ids, n));
  for (const int* ids : {row_from, row_to}) last_node = std::max(last_node, max_id(ids, m));

  const NodeIndex rows = index_table(row_from, row_to, row_dist, m, last_node);
  const NodeIndex att = index_attachments(from, to, pos_from, pos_to, n, last_node);

  double* q = result.begin();
  std::vector<double> best(n, kInf), acc(k);
  std::vector<int> touched;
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
          if (best[i] == kInf) touched.push_back(i);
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
