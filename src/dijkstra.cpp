// Network shortest paths over a graph in compressed adjacency form: the
// three routines built on the bounded, labelled multi-seed Dijkstra search
// of shortest_paths.h.
#include "graph_checks.h"
#include "shortest_paths.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

using namespace Rcpp;

using namespace quorlan::paths;

// [[Rcpp::export]]
NumericMatrix dijkstra_distances(IntegerVector adj_offset, IntegerVector adj_node,
                                 NumericVector adj_weight, int n_nodes,
                                 IntegerVector sources, IntegerVector node_target,
                                 int n_targets, double cutoff) {
  const int rows = quorlan::count32(sources, "sources");
  NumericMatrix result(rows, n_targets);
  std::fill(result.begin(), result.end(), kInf);
  require_offsets(adj_offset, n_nodes);
  SearchWorkspace ws(n_nodes);
  const Graph g = checked_graph(adj_offset, adj_node, adj_weight, n_nodes);
  const std::vector<int> src = checked_sources(sources, n_nodes);
  if (rows == 0) return result;
  const int* target = checked_targets(node_target, n_nodes, n_targets);
  double* out = result.begin();
  std::vector<int> seed(1);
  const std::vector<int> seed_label(1, 0);
  for (int i = 0; i < rows; ++i) {
    seed[0] = src[i];
    dijkstra_search(g, seed, seed_label, cutoff, ws);
    fold_row(ws, target, i, rows, out);
    reset_touched(ws);
  }
  return result;
}

// [[Rcpp::export]]
List dijkstra_nearest(IntegerVector adj_offset, IntegerVector adj_node,
                      NumericVector adj_weight, int n_nodes, IntegerVector sources,
                      IntegerVector node_target, int n_targets) {
  require_offsets(adj_offset, n_nodes);
  SearchWorkspace ws(n_nodes);
  const Graph g = checked_graph(adj_offset, adj_node, adj_weight, n_nodes);
  const std::vector<int> seeds = checked_sources(sources, n_nodes);
  NumericVector dist(n_targets, kInf);
  IntegerVector src(n_targets);
  const int* target = checked_targets(node_target, n_nodes, n_targets);
  // Seeds are labelled by their 1-based position, so ties go to the source
  // listed first.
  std::vector<int> labels(seeds.size());
  for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<int>(i) + 1;
  dijkstra_search(g, seeds, labels, kInf, ws);
  double* best = dist.begin();
  int* owner = src.begin();
  for (int v = 0; v < n_nodes; ++v) {
    const int t = target[v];
    if (ws.node[v].dist < best[t]) {
      best[t] = ws.node[v].dist;
      owner[t] = ws.node[v].label;
    }
  }
  return List::create(Named("dist") = dist, Named("src") = src);
}

// [[Rcpp::export]]
List dijkstra_pairs(IntegerVector adj_offset, IntegerVector adj_node,
                    NumericVector adj_weight, int n_nodes, IntegerVector sources,
                    IntegerVector node_target, int n_targets, double cutoff) {
  require_offsets(adj_offset, n_nodes);
  SearchWorkspace ws(n_nodes);
  std::vector<int> seed(1);
  const std::vector<int> seed_label(1, 0);
  if (n_targets < 0)  // fails as a scratch vector of that size would
    throw std::length_error("cannot create std::vector larger than max_size()");
  const Graph g = checked_graph(adj_offset, adj_node, adj_weight, n_nodes);
  const std::vector<int> src = checked_sources(sources, n_nodes);
  const int* target = src.empty() ? nullptr : checked_targets(node_target, n_nodes, n_targets);
  // Only targets that some node maps to can be hit, so the per-target
  // scratch need not cover a larger `n_targets`.
  const int used_targets = target ? *std::max_element(target, target + n_nodes) + 1 : 0;
  std::vector<double> target_best(std::max(used_targets, 0), kInf);
  std::vector<int> hit_targets;
  // The rows collect in deques: a table of tens of millions of rows grows
  // without the copies and fresh pages of a doubling array.
  PairRows rows;
  for (std::size_t i = 0; i < src.size(); ++i) {
    seed[0] = src[i];
    dijkstra_search(g, seed, seed_label, cutoff, ws);
    fold_pairs(ws, target, cutoff, static_cast<int>(i) + 1, target_best, hit_targets, rows);
    reset_touched(ws);
  }
  return pair_table(rows);
}
