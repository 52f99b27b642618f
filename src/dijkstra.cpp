// Network shortest paths over a graph in compressed adjacency form: a bounded,
// labelled multi-seed Dijkstra search and the three routines built on it.
#include "checks.h"
#include "heap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct Graph {
  const int* offset;
  const int* head;
  const double* weight;
  bool monotone;  // no arc the search can follow is negative
};

using quorlan::HeapQueue;
using quorlan::QueueEntry;

// A radix heap over the bit patterns of the distances, which order like the
// distances themselves when these are not negative. It needs every entry to
// be at least the last one popped, which holds when no arc is negative: then
// an entry costs a few bucket moves in all, whatever the number of pending
// entries. The entries at the least distance wait in `ties_`, a heap by node
// id, so equal distances still leave by node id.
class RadixQueue {
 public:
  bool empty() const { return size_ == 0; }

  void clear() {
    for (std::vector<QueueEntry>& b : bucket_) b.clear();
    ties_.clear();
    filled_ = 0;
    size_ = 0;
    last_ = 0;
  }

  void push(QueueEntry e) {
    ++size_;
    const std::uint64_t key = key_of(e.dist);
    if (key == last_) {
      ties_.push_back(e.node);
      std::push_heap(ties_.begin(), ties_.end(), std::greater<int>());
    } else {
      add(bucket_of(key), e);
    }
  }

  QueueEntry pop() {
    if (ties_.empty()) refill();
    std::pop_heap(ties_.begin(), ties_.end(), std::greater<int>());
    const int node = ties_.back();
    ties_.pop_back();
    --size_;
    return {dist_of(last_), node};
  }

 private:
  static std::uint64_t key_of(double d) {
    std::uint64_t key;
    std::memcpy(&key, &d, sizeof key);
    return key;
  }
  static double dist_of(std::uint64_t key) {
    double d;
    std::memcpy(&d, &key, sizeof d);
    return d;
  }
  // 1 + the highest bit in which the key differs from the last one popped.
  int bucket_of(std::uint64_t key) const { return 64 - __builtin_clzll(key ^ last_); }

  void add(int b, QueueEntry e) {
    bucket_[b].push_back(e);
    filled_ |= std::uint64_t{1} << (b - 1);
  }

  // The least pending key sits in the lowest non-empty bucket; it becomes
  // the last key, its entries move to `ties_` and the bucket's others to
  // lower buckets.
  void refill() {
    const int b = 1 + __builtin_ctzll(filled_);
    filled_ &= filled_ - 1;
    std::vector<QueueEntry>& from = bucket_[b];
    std::uint64_t least = key_of(from[0].dist);
    for (const QueueEntry& e : from) least = std::min(least, key_of(e.dist));
    last_ = least;
    for (const QueueEntry& e : from) {
      const std::uint64_t key = key_of(e.dist);
      if (key == last_) ties_.push_back(e.node);
      else add(bucket_of(key), e);
    }
    from.clear();
    std::make_heap(ties_.begin(), ties_.end(), std::greater<int>());
  }

  std::vector<QueueEntry> bucket_[65];
  std::uint64_t filled_ = 0;  // bit b - 1 set: bucket b holds entries
  std::vector<int> ties_;
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

// The radix heap where the graph allows it, else the 4-ary heap; both pop
// the same sequence.
class SearchQueue {
 public:
  void use_radix(bool radix) { radix_ = radix; }
  bool empty() const { return radix_ ? radix_queue_.empty() : heap_queue_.empty(); }
  void clear() {
    if (radix_) radix_queue_.clear();
    else heap_queue_.clear();
  }
  void push(QueueEntry e) {
    if (radix_) radix_queue_.push(e);
    else heap_queue_.push(e);
  }
  QueueEntry pop() { return radix_ ? radix_queue_.pop() : heap_queue_.pop(); }

 private:
  bool radix_ = false;
  RadixQueue radix_queue_;
  HeapQueue heap_queue_;
};

// Search state of one node, packed so that a relaxation touches one line.
struct NodeState {
  double dist;
  int label;
  int settled;
};

// Per-call scratch of the searches. Only the nodes listed in `touched` ever
// leave the clean state, so a reset costs what the last search reached; the
// queue's storage is kept from search to search.
struct SearchWorkspace {
  std::vector<NodeState> node;
  std::vector<int> touched;
  SearchQueue queue;

  // A negative count converts to a huge size and raises the standard
  // length error, which the wrapper reports.
  explicit SearchWorkspace(int n_nodes) : node(n_nodes, NodeState{kInf, -1, 0}) {}
};

void reach(SearchWorkspace& ws, int v, double d, int label) {
  NodeState& st = ws.node[v];
  if (st.dist == kInf) ws.touched.push_back(v);
  st.dist = d;
  st.label = label;
  ws.queue.push(QueueEntry{d, v});
}

void dijkstra_search(const Graph& g, const std::vector<int>& seeds,
                     const std::vector<int>& seed_labels, double cutoff,
                     SearchWorkspace& ws) {
  ws.queue.use_radix(g.monotone);
  ws.queue.clear();
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const int v = seeds[i];
    const NodeState& st = ws.node[v];
    // A node listed twice keeps the label of its first listing.
    if (st.dist != kInf && st.dist <= 0 && st.label >= 0) continue;
    reach(ws, v, 0, seed_labels[i]);
  }
  while (!ws.queue.empty()) {
    const QueueEntry top = ws.queue.pop();
    const double d = top.dist;
    NodeState& sv = ws.node[top.node];
    if (sv.settled || d > sv.dist) continue;  // stale entry
    sv.settled = 1;
    const int v_label = sv.label;
    for (int j = g.offset[top.node]; j < g.offset[top.node + 1]; ++j) {
      const double c = g.weight[j] + d;
      if (c > cutoff) continue;  // NaN cutoff: never true, so no bound
      const int u = g.head[j];
      NodeState& su = ws.node[u];
      if (su.settled) continue;
      if (su.dist > c) {
        reach(ws, u, c, v_label);
      } else if (su.dist == c && v_label < su.label) {
        su.label = v_label;
      }
    }
  }
}

void reset_touched(SearchWorkspace& ws) {
  for (const int v : ws.touched) ws.node[v] = NodeState{kInf, -1, 0};
  ws.touched.clear();
}

// Checked before the workspace is sized from `n_nodes`, so that a count far
// beyond the graph fails without allocating for it. A negative count passes
// here and fails in the workspace with the standard length error.
void require_offsets(const IntegerVector& adj_offset, int n_nodes) {
  if (adj_offset.size() < static_cast<R_xlen_t>(n_nodes) + 1)
    quorlan::reject("`adj_offset` must have `n_nodes` + 1 (" +
                    std::to_string(static_cast<long long>(n_nodes) + 1) +
                    ") elements, not " + std::to_string(adj_offset.size()) + ".");
}

// The search trusts its graph, so every arc range it can follow and every
// head inside one is checked here, once.
Graph checked_graph(const IntegerVector& adj_offset, const IntegerVector& adj_node,
                    const NumericVector& adj_weight, int n_nodes) {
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

std::vector<int> checked_sources(const IntegerVector& sources, int n_nodes) {
  quorlan::count32(sources, "sources");
  quorlan::require_ids_in(sources.begin(), sources.size(), 0,
                          static_cast<long long>(n_nodes) - 1, "sources");
  return std::vector<int>(sources.begin(), sources.end());
}

// Every node v < n_nodes may be folded into column node_target[v].
const int* checked_targets(const IntegerVector& node_target, int n_nodes, int n_targets) {
  quorlan::require_length(node_target, n_nodes, "node_target", "n_nodes");
  quorlan::require_ids_in(node_target.begin(), n_nodes, 0,
                          static_cast<long long>(n_targets) - 1, "node_target");
  return node_target.begin();
}

}  // namespace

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
    for (const int v : ws.touched) {
      double& cell = out[i + static_cast<std::int64_t>(target[v]) * rows];
      if (ws.node[v].dist < cell) cell = ws.node[v].dist;
    }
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
  // The rows collect in deques: a table of tens of millions of rows grows
  // without the copies and fresh pages of a doubling array.
  std::vector<int> hit_targets;
  std::deque<int> out_i, out_node;
  std::deque<double> out_dist;
  for (std::size_t i = 0; i < src.size(); ++i) {
    seed[0] = src[i];
    dijkstra_search(g, seed, seed_label, cutoff, ws);
    for (const int v : ws.touched) {
      const double d = ws.node[v].dist;
      if (!(d < cutoff)) continue;  // reported strictly below the cutoff
      const int t = target[v];
      if (target_best[t] == kInf) {
        hit_targets.push_back(t);
        target_best[t] = d;
      } else if (d < target_best[t]) {
        target_best[t] = d;
      }
    }
    std::sort(hit_targets.begin(), hit_targets.end());
    for (const int t : hit_targets) {
      out_i.push_back(static_cast<int>(i) + 1);
      out_node.push_back(t + 1);
      out_dist.push_back(target_best[t]);
      target_best[t] = kInf;
    }
    hit_targets.clear();
    reset_touched(ws);
  }
  return List::create(Named("i") = IntegerVector(out_i.begin(), out_i.end()),
                      Named("node") = IntegerVector(out_node.begin(), out_node.end()),
                      Named("dist") = NumericVector(out_dist.begin(), out_dist.end()));
}
