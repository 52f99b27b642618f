// Shortest distances from many sources on several threads. Each source's
// search is its own, so blocks of sources run side by side, each thread with
// its own workspace; a source's row or pairs are the ones a search on one
// thread gives, and the pairs are gathered in source order.
#include "blocks.h"
#include "graph_checks.h"
#include "shortest_paths.h"

#include <algorithm>
#include <vector>

using namespace Rcpp;
using namespace quorlan::paths;

namespace {

// Sources per block: enough searches that a block's start-up is nothing
// beside them, few enough that the threads share the last ones out.
const std::size_t kSourcesPerBlock = 16;

// What one thread keeps from search to search.
struct SearchScratch {
  SearchWorkspace ws;
  std::vector<double> best;
  std::vector<int> hit;
  SearchScratch(int n_nodes, int targets) : ws(n_nodes), best(targets, kInf) {}
};

// Searches from the sources of block b, one at a time, calling found(ws, i)
// after the search from src[i] and then clearing the workspace.
template <typename Found>
void search_block(const Graph& g, const std::vector<int>& src, std::size_t b, double cutoff,
                  SearchWorkspace& ws, Found found) {
  std::vector<int> seed(1);
  const std::vector<int> label(1, 0);
  const quorlan::ItemRange r = quorlan::block_items(b, src.size(), kSourcesPerBlock);
  for (std::size_t i = r.lo; i < r.hi; ++i) {
    seed[0] = src[i];
    dijkstra_search(g, seed, label, cutoff, ws);
    found(ws, i);
    reset_touched(ws);
  }
}

}  // namespace

// The matrix of dijkstra_distances() (one row per source, one column per
// target, Inf beyond the cutoff or unreached), its sources searched on up
// to `threads` threads.
// [[Rcpp::export(name = "cpp_distance_rows", rng = false)]]
NumericMatrix distance_rows(IntegerVector adj_offset, IntegerVector adj_node,
                            NumericVector adj_weight, int n_nodes, IntegerVector sources,
                            IntegerVector node_target, int n_targets, double cutoff,
                            int threads) {
  const int rows = quorlan::count32(sources, "sources");
  quorlan::require_threads(threads);
  NumericMatrix result(rows, n_targets);
  std::fill(result.begin(), result.end(), kInf);
  require_offsets(adj_offset, n_nodes);
  const Graph g = checked_graph(adj_offset, adj_node, adj_weight, n_nodes);
  const std::vector<int> src = checked_sources(sources, n_nodes);
  if (rows == 0) return result;
  const int* target = checked_targets(node_target, n_nodes, n_targets);
  double* out = result.begin();
  const std::size_t n = src.size();
  quorlan::run_blocks(
      quorlan::count_blocks(n, kSourcesPerBlock), threads,
      [n_nodes] { return SearchWorkspace(n_nodes); },
      [&](SearchWorkspace& ws, std::size_t b) {
        search_block(g, src, b, cutoff, ws, [&](const SearchWorkspace& w, std::size_t i) {
          fold_row(w, target, i, n, out);
        });
      });
  return result;
}

// The pair table of dijkstra_pairs() (source, target, distance below the
// cutoff, by source and then target), its sources searched on up to
// `threads` threads.
// [[Rcpp::export(name = "cpp_pair_rows", rng = false)]]
List pair_rows(IntegerVector adj_offset, IntegerVector adj_node, NumericVector adj_weight,
               int n_nodes, IntegerVector sources, IntegerVector node_target, int n_targets,
               double cutoff, int threads) {
  quorlan::require_threads(threads);
  require_offsets(adj_offset, n_nodes);
  if (n_targets < 0)  // fails as a scratch vector of that size would
    throw std::length_error("cannot create std::vector larger than max_size()");
  const Graph g = checked_graph(adj_offset, adj_node, adj_weight, n_nodes);
  const std::vector<int> src = checked_sources(sources, n_nodes);
  PairRows all;
  if (src.empty() || n_nodes == 0) return pair_table(all);
  const int* target = checked_targets(node_target, n_nodes, n_targets);
  // Only targets that some node maps to can be hit.
  const int used = *std::max_element(target, target + n_nodes) + 1;
  const std::size_t n = src.size(), blocks = quorlan::count_blocks(n, kSourcesPerBlock);
  std::vector<PairRows> parts(blocks);
  quorlan::run_blocks(
      blocks, threads, [n_nodes, used] { return SearchScratch(n_nodes, used); },
      [&](SearchScratch& s, std::size_t b) {
        search_block(g, src, b, cutoff, s.ws, [&](const SearchWorkspace& w, std::size_t i) {
          fold_pairs(w, target, cutoff, static_cast<int>(i) + 1, s.best, s.hit, parts[b]);
        });
      });
  for (PairRows& p : parts) {
    all.i.insert(all.i.end(), p.i.begin(), p.i.end());
    all.node.insert(all.node.end(), p.node.begin(), p.node.end());
    all.dist.insert(all.dist.end(), p.dist.begin(), p.dist.end());
    p = PairRows();
  }
  return pair_table(all);
}
