// Bounded, labelled multi-seed Dijkstra searches over a graph in
// compressed adjacency form: the queues, the per-thread workspace and the
// search itself, shared by the shortest-path routines. Plain C++: the
// graph is checked at the routines' entry (graph_checks.h).
#ifndef QUORLAN_SHORTEST_PATHS_H
#define QUORLAN_SHORTEST_PATHS_H

#include "heap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

namespace quorlan {

namespace paths {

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

inline void reach(SearchWorkspace& ws, int v, double d, int label) {
  NodeState& st = ws.node[v];
  if (st.dist == kInf) ws.touched.push_back(v);
  st.dist = d;
  st.label = label;
  ws.queue.push(QueueEntry{d, v});
}

inline void dijkstra_search(const Graph& g, const std::vector<int>& seeds,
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

inline void reset_touched(SearchWorkspace& ws) {
  for (const int v : ws.touched) ws.node[v] = NodeState{kInf, -1, 0};
  ws.touched.clear();
}

// Row i of a rows x n_targets matrix (column-major) of least distances:
// each node the last search reached lowers its target column's cell.
inline void fold_row(const SearchWorkspace& ws, const int* target, std::size_t i,
                     std::size_t rows, double* out) {
  for (const int v : ws.touched) {
    double& cell = out[i + static_cast<std::size_t>(target[v]) * rows];
    if (ws.node[v].dist < cell) cell = ws.node[v].dist;
  }
}

// Rows (source, target, distance) of a pair table, 1-based.
struct PairRows {
  std::deque<int> i, node;
  std::deque<double> dist;
};

// Appends to `out` the targets the last search reached strictly below the
// cutoff, in target order, with their least distance, as rows of source
// `row`. `best` (all infinite, one per target) and `hit` are scratch, left
// as they came.
inline void fold_pairs(const SearchWorkspace& ws, const int* target, double cutoff, int row,
                       std::vector<double>& best, std::vector<int>& hit, PairRows& out) {
  for (const int v : ws.touched) {
    const double d = ws.node[v].dist;
    if (!(d < cutoff)) continue;
    const int t = target[v];
    if (best[t] == kInf) {
      hit.push_back(t);
      best[t] = d;
    } else if (d < best[t]) {
      best[t] = d;
    }
  }
  std::sort(hit.begin(), hit.end());
  for (const int t : hit) {
    out.i.push_back(row);
    out.node.push_back(t + 1);
    out.dist.push_back(best[t]);
    best[t] = kInf;
  }
  hit.clear();
}

}  // namespace paths

}  // namespace quorlan

#endif
