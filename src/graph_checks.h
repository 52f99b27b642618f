// The shortest-path routines' side facing R: the checks of their graph,
// sources and targets, run once at the entry so that the searches can trust
// them, and their pair tables as R lists.
#ifndef QUORLAN_GRAPH_CHECKS_H
#define QUORLAN_GRAPH_CHECKS_H

#include "checks.h"
#include "shortest_paths.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorlan {

namespace paths {

// Checked before the workspace is sized from `n_nodes`, so that a count far
// beyond the graph fails without allocating for it. A negative count passes
// here and fails in the workspace with the standard length error.
inline void require_offsets(const Rcpp::IntegerVector& adj_offset, int n_nodes) {
  if (adj_offset.size() < static_cast<R_xlen_t>(n_nodes) + 1)
    quorlan::reject("`adj_offset` must have `n_nodes` + 1 (" +
                    std::to_string(static_cast<long long>(n_nodes) + 1) +
                    ") elements, not " + std::to_string(adj_offset.size()) + ".");
}

// The search trusts its graph, so every arc range it can follow and every
// head inside one is checked here, once.
inline Graph checked_graph(const Rcpp::IntegerVector& adj_offset, const Rcpp::IntegerVector& adj_node,
                    const Rcpp::NumericVector& adj_weight, int n_nodes) {
  const R_xlen_t n_arcs = std::min(adj_node.size(), adj_weight.size());
  const int* offset = adj_offset.begin();
  // Ranges may overlap or come in any order; marking the covered arcs keeps
  // the check linear and leaves arcs outside every range unread.
  std::vector<int> cover(n_arcs + 1, 0);
  for (int v = 0; v < n_nodes; ++v) {
    const int lo = offset[v], hi = offset[v + 1];
    if (lo >= hi) continue;
    if (lo < 0 || hi > n_arcs)
      quorlan::reject("`adj_offset` gives node " + std::to_string(v) + " the arcs [" +
                      std::to_string(lo) + ", " + std::to_string(hi) +
                      "), outside the " + std::to_string(n_arcs) +
                      " arcs of `adj_node` and `adj_weight`.");
    ++cover[lo];
    --cover[hi];
  }
  const int* head = adj_node.begin();
  const double* weight = adj_weight.begin();
  bool monotone = true;
  int depth = 0;
  for (R_xlen_t j = 0; j < n_arcs; ++j) {
    depth += cover[j];
    if (depth > 0 && weight[j] < 0) monotone = false;
    if (depth > 0 && (head[j] < 0 || head[j] >= n_nodes))
      quorlan::reject("`adj_node` must hold node ids in [0, `n_nodes`); arc " +
                      std::to_string(j) + " has head " +
                      (head[j] == NA_INTEGER ? std::string("NA") : std::to_string(head[j])) +
                      ".");
  }
  return {offset, head, weight, monotone};
}

inline std::vector<int> checked_sources(const Rcpp::IntegerVector& sources, int n_nodes) {
  quorlan::count32(sources, "sources");
  quorlan::require_ids_in(sources.begin(), sources.size(), 0,
                          static_cast<long long>(n_nodes) - 1, "sources");
  return std::vector<int>(sources.begin(), sources.end());
}

// Every node v < n_nodes may be folded into column node_target[v].
inline const int* checked_targets(const Rcpp::IntegerVector& node_target, int n_nodes, int n_targets) {
  quorlan::require_length(node_target, n_nodes, "node_target", "n_nodes");
  quorlan::require_ids_in(node_target.begin(), n_nodes, 0,
                          static_cast<long long>(n_targets) - 1, "node_target");
  return node_target.begin();
}

// A pair table as the R list "i", "node", "dist".
inline Rcpp::List pair_table(const PairRows& rows) {
  return Rcpp::List::create(
      Rcpp::Named("i") = Rcpp::IntegerVector(rows.i.begin(), rows.i.end()),
      Rcpp::Named("node") = Rcpp::IntegerVector(rows.node.begin(), rows.node.end()),
      Rcpp::Named("dist") = Rcpp::NumericVector(rows.dist.begin(), rows.dist.end()));
}

}  // namespace paths

}  // namespace quorlan

#endif
