// Bartlett-kernel cross-product over network distances, with the points
// grouped by the edge they lie on. Two points on edges e and f are joined
// through one end of each edge, so the four end-to-end distances between
// the edges are looked up once per pair of edges, and each pair of points is
// weighed once, adding to both points' sums. The work follows the pairs of
// edges within reach and the pairs of points on them, not the points
// attached to every node in reach.
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Rows [start[v], start[v + 1]) of a table bucketed by its first column.
struct Buckets {
  std::vector<std::size_t> start;
  std::vector<int> item;
  std::vector<double> value;
};

Buckets bucket_by(const int* key, const int* item, const double* value, std::size_t m,
                  int n_keys) {
  Buckets b;
  b.start.assign(static_cast<std::size_t>(n_keys) + 1, 0);
  for (std::size_t r = 0; r < m; ++r) ++b.start[key[r] + 1];
  for (int v = 0; v < n_keys; ++v) b.start[v + 1] += b.start[v];
  b.item.resize(m);
  if (value) b.value.resize(m);
  std::vector<std::size_t> cursor(b.start.begin(), b.start.end() - 1);
  for (std::size_t r = 0; r < m; ++r) {
    const std::size_t slot = cursor[key[r]]++;
    b.item[slot] = item[r];
    if (value) b.value[slot] = value[r];
  }
  return b;
}

// Node-to-node rows by origin: rows [start[v], start[v + 1]) lead from v to
// dest[r] - base at distance dist[r], read in place or from own copies.
struct TableRows {
  std::vector<std::size_t> start;
  const int* dest = nullptr;
  const double* dist = nullptr;
  int base = 0;
  std::vector<int> own_dest;
  std::vector<double> own_dist;
};

struct EdgePoints {
  Buckets points;  // points of each edge, ascending
  const double *pos_from, *pos_to, *access;
};

// Shortest end-to-end distances from the two ends of one edge, as left by
// the table rows of those ends (a node not in the table is out of reach).
struct EndDistances {
  std::vector<double> from_end, to_end;
  std::vector<int> touched;

  explicit EndDistances(int n_nodes) : from_end(n_nodes, kInf), to_end(n_nodes, kInf) {}

  void reach(const TableRows& table, int origin, std::vector<double>& dist) {
    for (std::size_t r = table.start[origin]; r < table.start[origin + 1]; ++r) {
      const int v = table.dest[r] - table.base;
      if (from_end[v] == kInf && to_end[v] == kInf) touched.push_back(v);
      if (table.dist[r] < dist[v]) dist[v] = table.dist[r];
    }
  }

  void clear() {
    for (const int v : touched) from_end[v] = to_end[v] = kInf;
    touched.clear();
  }
};

inline void add_scaled(double* acc, const double* row, int k, double w) {
  for (int b = 0; b < k; ++b) acc[b] += w * row[b];
}

// Weighs every pair of points on edges e <= f (each pair once; on one edge
// also the direct way along it) and adds each weight times the partner's
// scores to both points' sums.
void weigh_edge_pair(const EdgePoints& ep, int e, int f, double d_ff, double d_ft, double d_tf,
                     double d_tt, const double* rows, int k, double cutoff, double* sums) {
  const std::size_t e0 = ep.points.start[e], e1 = ep.points.start[e + 1];
  const std::size_t f0 = ep.points.start[f], f1 = ep.points.start[f + 1];
  for (std::size_t a = e0; a < e1; ++a) {
    const int i = ep.points.item[a];
    const double ui = ep.pos_from[i], vi = ep.pos_to[i];
    // Through each end of e, the best route on to f's two ends.
    const double via_from = std::min(ui + d_ff, vi + d_tf);
    const double via_to = std::min(ui + d_ft, vi + d_tt);
    double* acc_i = sums + static_cast<std::size_t>(i) * k;
    const double* row_i = rows + static_cast<std::size_t>(i) * k;
    for (std::size_t b = (e == f ? a + 1 : f0); b < f1; ++b) {
      const int j = ep.points.item[b];
      double w = std::min(via_from + ep.pos_from[j], via_to + ep.pos_to[j]);
      if (e == f) w = std::min(w, std::fabs(ui - ep.pos_from[j]));
      const double weight = 1 - ((ep.access[i] + ep.access[j]) + w) / cutoff;
      if (!(weight > 0)) continue;
      add_scaled(acc_i, rows + static_cast<std::size_t>(j) * k, k, weight);
      add_scaled(sums + static_cast<std::size_t>(j) * k, row_i, k, weight);
    }
  }
}

}  // namespace

// [[Rcpp::export]]
NumericMatrix hac_network_edges(IntegerVector edge_from, IntegerVector edge_to,
                                IntegerVector pt_edge, NumericVector pt_pos_from,
                                NumericVector pt_pos_to, NumericVector pt_access,
                                IntegerVector pair_from, IntegerVector pair_to,
                                NumericVector pair_dist, int n_nodes, NumericMatrix scores,
                                double cutoff) {
  const int n_edges = quorlan::count32(edge_from, "edge_from");
  const int n = quorlan::count32(pt_edge, "pt_edge");
  const int m = quorlan::count32(pair_from, "pair_from");
  const int k = scores.ncol();
  if (n_nodes < 0)
    quorlan::reject("`n_nodes` must be a non-negative count, not " +
                    (n_nodes == NA_INTEGER ? std::string("NA") : std::to_string(n_nodes)) + ".");
  quorlan::require_length(edge_to, n_edges, "edge_to", "edge_from");
  quorlan::require_length(pt_pos_from, n, "pt_pos_from", "pt_edge");
  quorlan::require_length(pt_pos_to, n, "pt_pos_to", "pt_edge");
  quorlan::require_length(pt_access, n, "pt_access", "pt_edge");
  quorlan::require_length(pair_to, m, "pair_to", "pair_from");
  quorlan::require_length(pair_dist, m, "pair_dist", "pair_from");
  if (scores.nrow() != n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " points, not " + std::to_string(scores.nrow()) + ".");
  quorlan::require_ids_in(edge_from.begin(), n_edges, 1, n_nodes, "edge_from");
  quorlan::require_ids_in(edge_to.begin(), n_edges, 1, n_nodes, "edge_to");
  quorlan::require_ids_in(pt_edge.begin(), n, 1, n_edges, "pt_edge");
  quorlan::require_ids_in(pair_from.begin(), m, 1, n_nodes, "pair_from");
  quorlan::require_ids_in(pair_to.begin(), m, 1, n_nodes, "pair_to");
  quorlan::require_finite(pt_pos_from.begin(), n, "pt_pos_from");
  quorlan::require_finite(pt_pos_to.begin(), n, "pt_pos_to");
  quorlan::require_finite(pt_access.begin(), n, "pt_access");
  quorlan::require_finite(pair_dist.begin(), m, "pair_dist");
  if (!(cutoff > 0) || !std::isfinite(cutoff))
    quorlan::reject("`cutoff` must be a single positive finite number, not " +
                    (std::isnan(cutoff) ? std::string("NA") : quorlan::number(cutoff)) + ".");
  NumericMatrix result(k, k);
  if (n == 0 || k == 0) return result;

  // Indexes are sized by the nodes: directly by id when the ids are about
  // as many as the inputs that name them, otherwise over the ids that occur,
  // so that a few large ids cannot inflate them.
  const std::size_t named = 2 * static_cast<std::size_t>(n_edges) + 2 * static_cast<std::size_t>(m);
  std::vector<int> ids;
  int used = n_nodes;
  if (static_cast<std::size_t>(n_nodes) > 4 * named + 1024) {
    ids.reserve(named);
    ids.insert(ids.end(), edge_from.begin(), edge_from.begin() + n_edges);
    ids.insert(ids.end(), edge_to.begin(), edge_to.begin() + n_edges);
    ids.insert(ids.end(), pair_from.begin(), pair_from.begin() + m);
    ids.insert(ids.end(), pair_to.begin(), pair_to.begin() + m);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    used = static_cast<int>(ids.size());
  }
  auto compact = [&ids](int id) {
    if (ids.empty()) return id - 1;
    return static_cast<int>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };

  std::vector<int> from(n_edges), to(n_edges), edge(n), point(n);
  for (int e = 0; e < n_edges; ++e) {
    from[e] = compact(edge_from[e]);
    to[e] = compact(edge_to[e]);
  }
  for (int i = 0; i < n; ++i) {
    edge[i] = pt_edge[i] - 1;
    point[i] = i;
  }
  EdgePoints ep = {bucket_by(edge.data(), point.data(), nullptr, n, n_edges),
                   pt_pos_from.begin(), pt_pos_to.begin(), pt_access.begin()};

  // A table already grouped by origin (as the shortest-path search returns
  // it) is read in place; others are bucketed first.
  TableRows table;
  const bool grouped = ids.empty() && std::is_sorted(pair_from.begin(), pair_from.begin() + m);
  if (grouped) {
    table.start.assign(static_cast<std::size_t>(used) + 1, 0);
    for (int r = 0; r < m; ++r) ++table.start[pair_from[r]];
    for (int v = 0; v < used; ++v) table.start[v + 1] += table.start[v];
    table.dest = pair_to.begin();
    table.dist = pair_dist.begin();
    table.base = 1;
  } else {
    std::vector<int> origin(m), dest(m);
    for (int r = 0; r < m; ++r) {
      origin[r] = compact(pair_from[r]);
      dest[r] = compact(pair_to[r]);
    }
    Buckets b = bucket_by(origin.data(), dest.data(), pair_dist.begin(), m, used);
    table.start = std::move(b.start);
    table.own_dest = std::move(b.item);
    table.own_dist = std::move(b.value);
    table.dest = table.own_dest.data();
    table.dist = table.own_dist.data();
  }

  // The edges holding points, by each of their end nodes (a loop once).
  std::vector<int> inc_node, inc_edge;
  for (int e = 0; e < n_edges; ++e) {
    if (ep.points.start[e] == ep.points.start[e + 1]) continue;
    inc_node.push_back(from[e]);
    inc_edge.push_back(e);
    if (to[e] != from[e]) {
      inc_node.push_back(to[e]);
      inc_edge.push_back(e);
    }
  }
  const Buckets incident = bucket_by(inc_node.data(), inc_edge.data(), nullptr,
                                     inc_node.size(), used);

  // Scores row by row, so that a point's k values are contiguous.
  const double* s = scores.begin();
  std::vector<double> rows(static_cast<std::size_t>(n) * k), sums(rows.size(), 0.0);
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < k; ++b)
      rows[static_cast<std::size_t>(i) * k + b] = s[i + static_cast<R_xlen_t>(b) * n];

  EndDistances ends(used);
  std::vector<int> seen(n_edges, -1), partners;
  for (int e = 0; e < n_edges; ++e) {
    if (ep.points.start[e] == ep.points.start[e + 1]) continue;
    ends.reach(table, from[e], ends.from_end);
    ends.reach(table, to[e], ends.to_end);
    partners.clear();
    for (const int v : ends.touched)
      for (std::size_t r = incident.start[v]; r < incident.start[v + 1]; ++r) {
        const int f = incident.item[r];
        if (f < e || seen[f] == e) continue;
        seen[f] = e;
        partners.push_back(f);
      }
    std::sort(partners.begin(), partners.end());
    for (const int f : partners)
      weigh_edge_pair(ep, e, f, ends.from_end[from[f]], ends.from_end[to[f]],
                      ends.to_end[from[f]], ends.to_end[to[f]], rows.data(), k, cutoff,
                      sums.data());
    ends.clear();
  }

  // Each point is its own neighbour with weight 1, then the fold: zero
  // scores skip their row even when a sum holds Inf or NaN.
  double* q = result.begin();
  for (int i = 0; i < n; ++i) {
    double* acc = sums.data() + static_cast<std::size_t>(i) * k;
    const double* own = rows.data() + static_cast<std::size_t>(i) * k;
    add_scaled(acc, own, k, 1.0);
    for (int a = 0; a < k; ++a) {
      if (own[a] == 0) continue;
      for (int b = 0; b < k; ++b) q[a + static_cast<std::size_t>(b) * k] += own[a] * acc[b];
    }
  }
  return result;
}
