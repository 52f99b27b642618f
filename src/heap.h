// The priority queue of the shortest-path searches: entries by distance,
// equal distances by node id.
#ifndef QUORLAN_HEAP_H
#define QUORLAN_HEAP_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorlan {

struct QueueEntry {
  double dist;
  int node;
};

// Entries leave the queue by distance, equal distances by node id.
inline bool before(const QueueEntry& a, const QueueEntry& b) {
  return a.dist < b.dist || (a.dist == b.dist && a.node < b.node);
}

// A 4-ary min-heap: shallower than a binary heap, and the four children of
// an entry share a cache line. Any heap yields the same sequence, since the
// order of entries is total.
class HeapQueue {
 public:
  bool empty() const { return heap_.empty(); }
  void clear() { heap_.clear(); }

  void push(QueueEntry e) {
    std::size_t i = heap_.size();
    heap_.push_back(e);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!before(e, heap_[parent])) break;
      heap_[i] = heap_[parent];
      i = parent;
    }
    heap_[i] = e;
  }

  QueueEntry pop() {
    const QueueEntry top = heap_[0];
    const QueueEntry last = heap_.back();
    heap_.pop_back();
    const std::size_t n = heap_.size();
    std::size_t i = 0;
    while (n > 0) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t end = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < end; ++c)
        if (before(heap_[c], heap_[best])) best = c;
      if (!before(heap_[best], last)) break;
      heap_[i] = heap_[best];
      i = best;
    }
    if (n > 0) heap_[i] = last;
    return top;
  }

 private:
  std::vector<QueueEntry> heap_;
};

}  // namespace quorlan

#endif
