// Kernel-weighted cross-products over distances along a road network, for
// points lying on its edges, for several cutoffs at once.
//
// Two points on edges e and f are joined through one end of each edge (or,
// on one edge, also directly along it), so only the end nodes of edges that
// hold points matter. Edge by edge, bounded searches from its two ends list
// the end nodes within the largest cutoff; together they give the four
// end-to-end distances to every edge within reach, and each pair of points
// is weighed once: point i gathers the weighted scores of its partners on
// later edges, and the meat is
//   sum_i s_i s_i' + M + M',  M = sum_i s_i t_i',  t_i = sum_{j after i} w_ij s_j.
// Points at one place (identical coordinates, so the same edge, offsets and
// access distance, and the same group) are one site carrying the sum of
// their scores, so data geocoded to a few centroids costs as many pairs as
// there are sites, not points. Two points of one site lie 0 apart; their
// pairs add w(0) (S S' - sum_i s_i s_i') for the site's score sum S. Points
// of different places that snap to one position are separate sites, their
// access distances apart.
// Edges are taken in the order of their end nodes, so the searches of one
// node serve its neighbouring edges from a small cache instead of a table of
// all node pairs. Blocks of edges are fixed by the data and each writes its
// own part, so the result is the same for every number of threads.
#include "blocks.h"
#include "checks.h"
#include "grid.h"
#include "heap.h"
#include "pages.h"
#include "sums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const std::size_t kEdgesPerBlock = 8192;
// Edges ahead whose points' data is asked for while forming sites, and
// points ahead whose scores are asked for while adding their own terms.
const std::size_t kEdgesAhead = 8;
const std::size_t kPointsAhead = 16;
// Slots whose edges are sorted per block of that work.
const std::size_t kSlotsPerBlock = 65536;
// Searches kept per thread; a power of two. Neighbouring edges share end
// nodes, so a few thousand recent searches cover most lookups.
const int kCacheLines = 4096;

// The points' scores as the kernel reads them: n rows of k columns, column
// by column. Built once at the entry: the workers must not touch R's API,
// which a matrix's dimensions are read through.
struct ScoreColumns {
  const double* v;
  int n, k;
};

struct RoadGraph {
  const int* offset;
  const int* head;
  const double* weight;
  int n_nodes;
};

// The sources (end nodes of edges holding points) within reach of one
// source, as slots (positions among the sources) with their distances.
struct Reach {
  int origin = -1;
  std::vector<int> slot;
  std::vector<double> dist;
};

// What the searches share: the graph, the sources and the bound of each
// source's search (a node at its bound or beyond joins no pair within any
// cutoff).
struct Sources {
  RoadGraph g;
  std::vector<int> node;      // by slot
  std::vector<int> slot_of;   // by node, -1 for other nodes
  std::vector<double> limit;  // by slot
  std::vector<double> beyond;  // by node (bound_routes())
  // The searches' buckets of distance: their width and how many.
  double bucket_width = 1;
  int buckets = 1;
};

// Searches take nodes bucket by bucket of distance, bucket b holding the
// nodes reached at distances in [b * width, (b + 1) * width), each bucket's
// nodes as they came. A node whose distance falls after it was taken is
// taken again, so every distance ends as the least over all routes, as in
// Dijkstra's order, whatever the order within a bucket; with buckets no
// wider than the shortest arc that seldom happens. A bucket costs a push
// and a read where a heap costs a chain of unpredictable comparisons.
const int kMostBuckets = 1024;

// The bucket of a distance `at` bucket widths from the source, never before
// the bucket being read; the last bucket takes the rest (a width of a few
// subnormals gives infinite `at`).
inline int bucket_of(double at, int reading, int last) {
  if (!(at < last)) return last;
  return at > reading ? static_cast<int>(at) : reading;
}

// Bounded searches with scratch reused from one to the next, and the
// latest of them by slot.
class Searcher {
 public:
  explicit Searcher(const Sources& src)
      : src_(src),
        dist_(quorlan::large_vector(static_cast<std::size_t>(src.g.n_nodes), kInf)),
        buckets_(static_cast<std::size_t>(src.buckets)),
        lines_(kCacheLines) {}

  // The reach of slot `origin`; `held` (another slot whose reach the caller
  // still reads, or -1) is never evicted for it.
  const Reach& reach(int origin, int held) {
    Reach* line = &lines_[origin & (kCacheLines - 1)];
    if (held >= 0 && held != origin && line->origin == held) line = &spare_;
    if (line->origin != origin) search(origin, *line);
    return *line;
  }

 private:
  // The sources within reach of slot `origin`, in the order they were
  // first reached.
  void search(int origin, Reach& out) {
    const int* offset = src_.g.offset;
    const int* head = src_.g.head;
    const double* weight = src_.g.weight;
    const int* slot_of = src_.slot_of.data();
    const double* beyond = src_.beyond.data();
    const double limit = src_.limit[origin];
    const double per_width = 1 / src_.bucket_width;
    const int top_bucket = src_.buckets - 1;
    double* dist = dist_.data();
    out.origin = origin;
    out.slot.clear();
    out.dist.clear();
    // No pair through this source can weigh: it leads nowhere, and the edges
    // at a hub of such sources are not paired through it one by one.
    if (!(limit > 0)) return;
    const int source = src_.node[origin];
    dist[source] = 0;
    touched_.push_back(source);
    buckets_[0].push_back(quorlan::QueueEntry{0.0, source});
    int last = 0;
    for (int b = 0; b <= last; ++b) {
      std::vector<quorlan::QueueEntry>& here = buckets_[b];
      // Entries join this bucket while it is read: by position, by value.
      for (std::size_t x = 0; x < here.size(); ++x) {
        const quorlan::QueueEntry entry = here[x];
        const double d = entry.dist;
        const int v = entry.node;
        if (d > dist[v]) continue;  // improved since it was queued
        // The arcs' end held apart: the stores below could alias it, and it
        // would be loaded again for every arc.
        const int arcs_end = offset[v + 1];
        for (int a = offset[v]; a < arcs_end; ++a) {
          const double c = d + weight[a];
          const int u = head[a];
          if (!(c + beyond[u] <= limit) || !(c < dist[u])) continue;
          if (dist[u] == kInf) touched_.push_back(u);
          dist[u] = c;
          const int to = bucket_of(c * per_width, b, top_bucket);
          // Field by field: a whole entry built first would pass through
          // the stack and stall its reload.
          std::vector<quorlan::QueueEntry>& into = buckets_[to];
          into.emplace_back();
          into.back().dist = c;
          into.back().node = u;
          last = std::max(last, to);
        }
      }
      here.clear();
    }
    for (const int v : touched_) {
      if (slot_of[v] >= 0) {
        out.slot.push_back(slot_of[v]);
        out.dist.push_back(dist[v]);
      }
      dist[v] = kInf;
    }
    touched_.clear();
  }

  const Sources& src_;
  std::vector<double> dist_;
  std::vector<int> touched_;
  std::vector<std::vector<quorlan::QueueEntry>> buckets_;
  std::vector<Reach> lines_;
  Reach spare_;
};

// The points in the order edges are taken, and on one edge by group, then
// by offset from the edge's start: a pair of neighbouring edges reads
// neighbouring memory, and the partners of a point within reach along an
// edge form at most two runs of its group, found by binary search.
struct EdgePoints {
  std::vector<std::size_t> start;  // by edge rank
  std::vector<double> pos_from, pos_to, access, rows;  // rows: k scores each
  std::vector<double> count;  // points at the site
  std::vector<int> group;
  // Sites after each on its edge at the same position (group, offsets),
  // which follow it in ascending access distance: once one is out of reach
  // of a point, so are these.
  std::vector<int> same_position;
  // By edge rank: the least access plus offset from each end, the least
  // access, and whether the offsets from the end fall as those from the
  // start rise (as they do when both come from one position along the edge).
  std::vector<double> least_from, least_to, least_access;
  std::vector<char> falling_to;
};

// The edges holding points, numbered by rank: by their lower end slot, then
// their upper one, so that consecutive edges share or neighbour their end
// nodes, whose searches the cache then keeps. Their ends as slots, and the
// edges at each slot in ascending rank.
struct EdgeEnds {
  std::vector<int> from, to;
  std::vector<std::size_t> inc_start;
  std::vector<int> inc_edge;
  // The least access plus offset from the slot of each incident edge's
  // points, by which each slot's edges are sorted (ties by rank).
  std::vector<double> inc_least;
};

struct EdgeKernel {
  int k;
  std::vector<double> cutoff;  // descending
  quorlan::KernelKind kind;
  std::size_t n_cutoffs() const { return cutoff.size(); }
  double weight(double d, std::size_t c) const {
    return quorlan::kernel_weight(kind, d, cutoff[c]);
  }
};

// The partners of a site (offset ui from its edge's start, count_i points)
// among the sites [lo, hi) of another edge or of its own: each weight times
// the partner's scores goes to t (one row of k per cutoff), and the pairs of
// points that weigh are counted per cutoff in counts (all pairs, then those
// at distance > 0).
inline void weigh_partners(const EdgePoints& ep, const EdgeKernel& kern, double ui, double access_i,
                           double count_i, double via_from, double via_to, bool same_edge,
                           std::size_t lo, std::size_t hi, double* t, double* counts) {
  const std::size_t n_cut = kern.n_cutoffs();
  for (std::size_t j = lo; j < hi; ++j) {
    double w = std::min(via_from + ep.pos_from[j], via_to + ep.pos_to[j]);
    if (same_edge) w = std::min(w, std::fabs(ui - ep.pos_from[j]));
    const double d = (access_i + ep.access[j]) + w;
    if (!(d <= kern.cutoff[0])) {
      // Observations geocoded to one spot of a road, at many distances from
      // it, would otherwise be read one by one far past the last in reach.
      j += ep.same_position[j];
      continue;
    }
    const double* row_j = ep.rows.data() + j * kern.k;
    for (std::size_t c = 0; c < n_cut; ++c) {
      const double weight = kern.weight(d, c);
      if (!(weight >= 0)) break;
      quorlan::add_scaled(t + c * kern.k, row_j, weight, kern.k);
      const double pairs = count_i * ep.count[j];
      counts[2 * c] += pairs;
      if (d > 0) counts[2 * c + 1] += pairs;
    }
  }
}

// Points of another edge that are weighed one by one rather than searched.
const std::size_t kFewPartners = 4;

// The first position in [lo, hi) whose value fails keep(value), for values
// along which keep holds on a prefix.
template <typename Keep>
inline std::size_t prefix_end(const double* v, std::size_t lo, std::size_t hi, Keep keep) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (keep(v[mid])) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Pairs of a point on e with the points on f (a later edge, or the later
// points of e itself), given the four shortest distances between their ends.
// A point's partners within reach lie at the start of f's points of its
// group (reached through f's start, or along e itself) or at their end
// (reached through f's end); only those two runs are weighed.
void weigh_edge_pair(const EdgePoints& ep, const EdgeKernel& kern, int e, int f, double d_ff,
                     double d_ft, double d_tf, double d_tt, double* sums, double* counts) {
  const std::size_t e0 = ep.start[e], e1 = ep.start[e + 1];
  const std::size_t f1 = ep.start[f + 1];
  const std::size_t width = kern.n_cutoffs() * kern.k;
  // Slack for rounding: the runs may hold a few more points than weigh.
  const double slack = 1e-9 * kern.cutoff[0];
  // Both edges' points are sorted by group: f's points of the current
  // group are [lo, hi), moved on only when the group changes.
  std::size_t lo = ep.start[f], hi = lo;
  for (std::size_t i = e0; i < e1; ++i) {
    const int g = ep.group[i];
    if (i == e0 || g != ep.group[i - 1]) {
      lo = hi;
      while (lo < f1 && ep.group[lo] < g) ++lo;
      hi = lo;
      while (hi < f1 && ep.group[hi] == g) ++hi;
    }
    const double room = kern.cutoff[0] - ep.access[i] + slack;
    // Every pair costs both access distances: a point farther from the road
    // than the cutoff leaves for f's nearest point pairs with none of f's.
    if (ep.least_access[f] > room) continue;
    const double ui = ep.pos_from[i], vi = ep.pos_to[i];
    // Through each end of e, the best route on to f's two ends.
    const double via_from = std::min(ui + d_ff, vi + d_tf);
    const double via_to = std::min(ui + d_ft, vi + d_tt);
    double* t = sums + (i - e0) * width;
    // Among a few points of another edge, each is weighed: one out of
    // reach lies beyond the cutoff and weighs nothing, and finding the two
    // runs would cost more than it saves.
    if (e != f && hi - lo <= kFewPartners) {
      weigh_partners(ep, kern, ui, ep.access[i], ep.count[i], via_from, via_to, false, lo, hi, t,
                     counts);
      continue;
    }
    const std::size_t first = e == f ? std::max(lo, i + 1) : lo;
    const double start_limit = std::max(room - via_from, e == f ? ui + room : -kInf);
    const std::size_t head_end = prefix_end(ep.pos_from.data(), first, hi,
                                            [start_limit](double u) { return u <= start_limit; });
    const double end_limit = room - via_to;
    const std::size_t tail_start =
        ep.falling_to[f] ? prefix_end(ep.pos_to.data(), head_end, hi,
                                      [end_limit](double v) { return v > end_limit; })
                         : head_end;
    weigh_partners(ep, kern, ui, ep.access[i], ep.count[i], via_from, via_to, e == f, first,
                   head_end, t, counts);
    weigh_partners(ep, kern, ui, ep.access[i], ep.count[i], via_from, via_to, e == f, tail_start,
                   hi, t, counts);
  }
}

// Adds s_i t_i' of every point of e to the block's outer sums, one per
// cutoff.
void fold_edge(const EdgePoints& ep, const EdgeKernel& kern, int e, const double* sums,
               std::vector<quorlan::OuterSums>& folds) {
  const int k = kern.k;
  const std::size_t n_cut = kern.n_cutoffs();
  for (std::size_t a = ep.start[e]; a < ep.start[e + 1]; ++a) {
    const double* own = ep.rows.data() + a * k;
    const double* t = sums + (a - ep.start[e]) * n_cut * k;
    for (std::size_t c = 0; c < n_cut; ++c) folds[c].add(own, t + c * k);
  }
}

// The distances from the two ends of the current edge to a source in
// reach, side by side: the pairs read both.
struct EndDistances {
  double from = kInf, to = kInf;
};

// One thread's state: its searches, the distances from the two ends of the
// current edge to the sources in reach, by slot, and the slots in reach
// that may hold partners.
struct EdgeScratch {
  Searcher searcher;
  std::vector<EndDistances> end_dist;
  std::vector<int> candidates, seen, partners;
  std::vector<double> sums, own_site;
  EdgeScratch(const Sources& src, std::size_t n_edges)
      : searcher(src),
        end_dist(quorlan::large_vector(src.node.size(), EndDistances())),
        seen(n_edges, -1) {}

  // Spreads the reaches of the edge's two ends by slot, and lists the slots
  // at or above `lower` as candidates, each once, in the order the reaches
  // list them.
  void spread(const Reach& from, const Reach& to, int lower) {
    for (std::size_t x = 0; x < from.slot.size(); ++x) {
      const int v = from.slot[x];
      end_dist[v].from = from.dist[x];
      if (v >= lower) candidates.push_back(v);
    }
    for (std::size_t x = 0; x < to.slot.size(); ++x) {
      const int v = to.slot[x];
      if (end_dist[v].from == kInf && v >= lower) candidates.push_back(v);
      end_dist[v].to = to.dist[x];
    }
  }

  void clear(const Reach& from, const Reach& to) {
    for (const int v : from.slot) end_dist[v].from = kInf;
    for (const int v : to.slot) end_dist[v].to = kInf;
    candidates.clear();
  }
};

void weigh_edge(const EdgePoints& ep, const EdgeEnds& ends, const EdgeKernel& kern, int e,
                EdgeScratch& ws, std::vector<quorlan::OuterSums>& folds, double* counts) {
  const int a = ends.from[e], b = ends.to[e];
  // Edges rank by their lower end slot first: every edge at a slot below
  // e's lower end ranks before e and was paired with e from its own turn.
  const Reach& from_a = ws.searcher.reach(a, -1);
  const Reach& from_b = ws.searcher.reach(b, a);
  ws.spread(from_a, from_b, std::min(a, b));
  // The edge itself first: its own pairs may be joined along it even when
  // no route through its ends can weigh.
  ws.partners.assign(1, e);
  ws.seen[e] = e;
  // An edge at slot v can hold a partner only if its least access plus
  // offset from v fits in what the cutoff leaves after the route from e's
  // nearest point to v; the edges at v are sorted by it, so a hub's many
  // edges are not paired one by one when none can weigh.
  const double slack = 1e-9 * kern.cutoff[0];
  for (const int v : ws.candidates) {
    const EndDistances to_end = ws.end_dist[v];
    const double to_v = std::min(ep.least_from[e] + to_end.from, ep.least_to[e] + to_end.to);
    const double room = kern.cutoff[0] - to_v + slack;
    for (std::size_t r = ends.inc_start[v]; r < ends.inc_start[v + 1]; ++r) {
      if (ends.inc_least[r] > room) break;
      const int f = ends.inc_edge[r];
      if (f < e || ws.seen[f] == e) continue;
      ws.seen[f] = e;
      ws.partners.push_back(f);
    }
  }
  ws.sums.assign((ep.start[e + 1] - ep.start[e]) * kern.n_cutoffs() * kern.k, 0.0);
  for (const int f : ws.partners) {
    const EndDistances at_from = ws.end_dist[ends.from[f]], at_to = ws.end_dist[ends.to[f]];
    weigh_edge_pair(ep, kern, e, f, at_from.from, at_to.from, at_from.to, at_to.to,
                    ws.sums.data(), counts);
  }
  ws.clear(from_a, from_b);
  fold_edge(ep, kern, e, ws.sums.data(), folds);
}

// The end nodes of the edges holding points (`on_edge` counts them), as
// slots in node order, with the graph they are searched in.
Sources find_sources(const RoadGraph& g, const int* edge_from, const int* edge_to,
                     const std::vector<int>& on_edge) {
  Sources src;
  src.g = g;
  src.slot_of = quorlan::large_vector(static_cast<std::size_t>(g.n_nodes), -1);
  for (std::size_t e = 0; e < on_edge.size(); ++e)
    if (on_edge[e] > 0) src.slot_of[edge_from[e] - 1] = src.slot_of[edge_to[e] - 1] = 0;
  for (int v = 0; v < g.n_nodes; ++v)
    if (src.slot_of[v] == 0) {
      src.slot_of[v] = static_cast<int>(src.node.size());
      src.node.push_back(v);
    }
  return src;
}

// Edges looked at per block of the work of ordering them.
const std::size_t kOrderBlock = 65536;

// The edges holding points by their lower end slot, then their upper one,
// then id: each edge's end slots found per block of edges, a counting sort
// on the lower end, and each lower end's few edges in order by the upper
// one, per block of slots, on up to `threads` threads. The order is the
// same for any number.
std::vector<int> edge_order(const Sources& src, const int* edge_from, const int* edge_to,
                            const std::vector<int>& on_edge, int threads) {
  const std::size_t n_slots = src.node.size(), n_edges = on_edge.size();
  const std::size_t blocks = quorlan::count_blocks(n_edges, kOrderBlock);
  std::vector<std::size_t> before(blocks + 1, 0);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange range = quorlan::block_items(b, n_edges, kOrderBlock);
    std::size_t held = 0;
    for (std::size_t e = range.lo; e < range.hi; ++e) held += on_edge[e] > 0;
    before[b + 1] = held;
  });
  for (std::size_t b = 0; b < blocks; ++b) before[b + 1] += before[b];
  const std::size_t taken = before[blocks];
  // The edges holding points in id order, with their lower and upper ends.
  std::vector<int> id(taken), lower(taken), upper(taken);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange range = quorlan::block_items(b, n_edges, kOrderBlock);
    std::size_t at = before[b];
    for (std::size_t e = range.lo; e < range.hi; ++e) {
      if (on_edge[e] == 0) continue;
      const int a = src.slot_of[edge_from[e] - 1], c = src.slot_of[edge_to[e] - 1];
      id[at] = static_cast<int>(e);
      lower[at] = std::min(a, c);
      upper[at++] = std::max(a, c);
    }
  });
  // Placed in id order within each lower end, as (upper end, id): a counting
  // sort of the edges into their lower ends, in bands of slots (rows of one
  // slot each).
  std::vector<std::pair<int, int>> by_lower(taken);
  std::vector<std::size_t> start;
  const std::size_t bands = std::min<std::size_t>(std::max(threads, 1), 8);
  quorlan::sort_into_cells(
      quorlan::row_bands(1, static_cast<int>(n_slots), bands), threads,
      [&](std::size_t lo, std::size_t hi, auto f) {
        for (std::size_t x = 0; x < taken; ++x)
          if (static_cast<std::size_t>(lower[x]) >= lo && static_cast<std::size_t>(lower[x]) < hi)
            f(static_cast<std::size_t>(lower[x]), x);
      },
      [&](std::size_t at, std::size_t x) { by_lower[at] = {upper[x], id[x]}; }, start);
  std::vector<int> order(taken);
  const std::size_t slot_blocks = quorlan::count_blocks(n_slots, kOrderBlock);
  quorlan::run_blocks(slot_blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange slots = quorlan::block_items(b, n_slots, kOrderBlock);
    for (std::size_t v = slots.lo; v < slots.hi; ++v) {
      const auto lo = by_lower.begin() + start[v], hi = by_lower.begin() + start[v + 1];
      if (hi - lo > 1) std::sort(lo, hi);
      for (std::size_t x = start[v]; x < start[v + 1]; ++x) order[x] = by_lower[x].second;
    }
  });
  return order;
}

// Ends of the edges taken in `order`, and the edges at each end slot.
EdgeEnds edge_ends(const Sources& src, const int* edge_from, const int* edge_to,
                   const std::vector<int>& order) {
  const std::size_t n_slots = src.node.size(), taken = order.size();
  EdgeEnds ends;
  ends.from.resize(taken);
  ends.to.resize(taken);
  ends.inc_start.assign(n_slots + 1, 0);
  for (std::size_t r = 0; r < taken; ++r) {
    ends.from[r] = src.slot_of[edge_from[order[r]] - 1];
    ends.to[r] = src.slot_of[edge_to[order[r]] - 1];
    ++ends.inc_start[ends.from[r] + 1];
    if (ends.to[r] != ends.from[r]) ++ends.inc_start[ends.to[r] + 1];
  }
  for (std::size_t v = 0; v < n_slots; ++v) ends.inc_start[v + 1] += ends.inc_start[v];
  ends.inc_edge.resize(ends.inc_start[n_slots]);
  std::vector<std::size_t> cursor(ends.inc_start.begin(), ends.inc_start.end() - 1);
  for (std::size_t r = 0; r < taken; ++r) {
    ends.inc_edge[cursor[ends.from[r]]++] = static_cast<int>(r);
    if (ends.to[r] != ends.from[r]) ends.inc_edge[cursor[ends.to[r]]++] = static_cast<int>(r);
  }
  return ends;
}

// The points in the order of their edges' ranks, each edge's in input
// order. `first` receives where each rank's points begin.
std::vector<int> points_by_edge(const std::vector<int>& order, const std::vector<int>& on_edge,
                                const int* edge_of, int n, std::vector<std::size_t>& first) {
  const std::size_t taken = order.size();
  std::vector<int> rank = quorlan::large_vector(on_edge.size(), -1);
  first.assign(taken + 1, 0);
  for (std::size_t r = 0; r < taken; ++r) {
    rank[order[r]] = static_cast<int>(r);
    first[r + 1] = first[r] + on_edge[order[r]];
  }
  std::vector<int> placed = quorlan::large_vector(static_cast<std::size_t>(n), 0);
  std::vector<std::size_t> cursor(first.begin(), first.end() - 1);
  for (int i = 0; i < n; ++i) placed[cursor[rank[edge_of[i] - 1]]++] = i;
  return placed;
}

// What the pairs of edge r read of its sites [lo, hi) before any point:
// their least access plus offset from each end, their least access, and
// whether the offsets from the end fall as those from the start rise.
void summarise_edge(EdgePoints& ep, std::size_t r, std::size_t lo, std::size_t hi) {
  double least_from = kInf, least_to = kInf, least_access = kInf;
  char falling_to = 1;
  for (std::size_t a = lo; a < hi; ++a) {
    least_from = std::min(least_from, ep.access[a] + ep.pos_from[a]);
    least_to = std::min(least_to, ep.access[a] + ep.pos_to[a]);
    least_access = std::min(least_access, ep.access[a]);
    if (a > lo && ep.group[a] == ep.group[a - 1] && ep.pos_to[a] > ep.pos_to[a - 1])
      falling_to = 0;
  }
  ep.least_from[r] = least_from;
  ep.least_to[r] = least_to;
  ep.least_access[r] = least_access;
  ep.falling_to[r] = falling_to;
  for (std::size_t a = hi; a-- > lo;) {
    const bool next_same = a + 1 < hi && ep.group[a + 1] == ep.group[a] &&
                           ep.pos_from[a + 1] == ep.pos_from[a] && ep.pos_to[a + 1] == ep.pos_to[a];
    ep.same_position[a] = next_same ? ep.same_position[a + 1] + 1 : 0;
  }
}

// The sites of the edges of ranks [rank_lo, rank_hi), from the points taken
// in `placed` order (`first` by edge rank). Each edge's points are sorted
// first, by group, offsets, access distance and place (as given among
// equals), so that the points of one site are consecutive; each run of
// points at one place becomes one site with their summed scores. An edge's
// sites never outnumber its points, so the block writes its sites from
// position first[rank_lo] on, into lists sized for a site per point with
// their score rows at zero, and returns how many it wrote; ep.start of its
// ranks counts from there.
std::size_t place_block_sites(std::vector<int>& placed, const std::vector<std::size_t>& first,
                              const double* pos_from, const double* pos_to, const double* access,
                              const int* place, const int* group, const ScoreColumns& scores,
                              std::size_t rank_lo, std::size_t rank_hi, EdgePoints& ep) {
  const int n = scores.n, k = scores.k;
  const double* s = scores.v;
  auto before = [=](int a, int b) {
    if (group[a] != group[b]) return group[a] < group[b];
    if (pos_from[a] != pos_from[b]) return pos_from[a] < pos_from[b];
    if (pos_to[a] != pos_to[b]) return pos_to[a] < pos_to[b];
    if (access[a] != access[b]) return access[a] < access[b];
    return place[a] < place[b];
  };
  // Points reach their edges in no order of their own: what the sort and
  // the sums read of the points some edges ahead is asked for first, so
  // that the loads overlap.
  auto request = [&](std::size_t r) {
    for (std::size_t a = first[r]; a < first[r + 1]; ++a) {
      const int i = placed[a];
      quorlan::prefetch(group + i);
      quorlan::prefetch(place + i);
      quorlan::prefetch(pos_from + i);
      quorlan::prefetch(pos_to + i);
      quorlan::prefetch(access + i);
      for (int b = 0; b < k; ++b) quorlan::prefetch(s + i + static_cast<R_xlen_t>(b) * n);
    }
  };
  std::size_t site = first[rank_lo];
  for (std::size_t r = rank_lo; r < rank_hi; ++r) {
    if (r + kEdgesAhead < rank_hi) request(r + kEdgesAhead);
    const auto lo = placed.begin() + first[r], hi = placed.begin() + first[r + 1];
    if (!std::is_sorted(lo, hi, before)) std::stable_sort(lo, hi, before);
    const std::size_t r_first = site;
    for (std::size_t a = first[r]; a < first[r + 1]; ++a) {
      const int i = placed[a];
      const int prev = a > first[r] ? placed[a - 1] : -1;
      const bool joins = prev >= 0 && group[i] == group[prev] && pos_from[i] == pos_from[prev] &&
                         pos_to[i] == pos_to[prev] && access[i] == access[prev] &&
                         place[i] == place[prev];
      if (joins) {
        ep.count[site - 1] += 1;
      } else {
        ep.pos_from[site] = pos_from[i];
        ep.pos_to[site] = pos_to[i];
        ep.access[site] = access[i];
        ep.group[site] = group[i];
        ep.count[site] = 1;
        ++site;
      }
      double* row = ep.rows.data() + (site - 1) * k;
      for (int b = 0; b < k; ++b) row[b] += s[i + static_cast<R_xlen_t>(b) * n];
    }
    ep.start[r + 1] = site;
    summarise_edge(ep, r, r_first, site);
  }
  return site - first[rank_lo];
}

// Sizes the lists of sites for `sites` sites, new scores at zero; lists
// sized first lie on large pages where they are granted.
void size_sites(EdgePoints& ep, std::size_t sites, int k) {
  for (auto* v : {&ep.pos_from, &ep.pos_to, &ep.access, &ep.count}) {
    quorlan::reserve_large(*v, sites);
    v->resize(sites);
  }
  for (auto* v : {&ep.group, &ep.same_position}) {
    quorlan::reserve_large(*v, sites);
    v->resize(sites);
  }
  quorlan::reserve_large(ep.rows, sites * k);
  ep.rows.resize(sites * k, 0.0);
}

// Moves `count` sites from position `from` down to `to` (to <= from).
void move_sites(EdgePoints& ep, int k, std::size_t from, std::size_t to, std::size_t count) {
  if (from == to) return;
  for (auto* v : {&ep.pos_from, &ep.pos_to, &ep.access, &ep.count})
    std::copy(v->begin() + from, v->begin() + from + count, v->begin() + to);
  for (auto* v : {&ep.group, &ep.same_position})
    std::copy(v->begin() + from, v->begin() + from + count, v->begin() + to);
  std::copy(ep.rows.begin() + from * k, ep.rows.begin() + (from + count) * k,
            ep.rows.begin() + to * k);
}

// The sites of all edges, formed per block of kEdgesPerBlock edges on up to
// `threads` threads, then moved together in block order.
EdgePoints place_sites(std::vector<int>& placed, const std::vector<std::size_t>& first,
                       const double* pos_from, const double* pos_to, const double* access,
                       const int* place, const int* group, const ScoreColumns& scores,
                       int threads) {
  const int k = scores.k;
  const std::size_t taken = first.size() - 1, most = first[taken];
  EdgePoints ep;
  ep.start.assign(taken + 1, 0);
  size_sites(ep, most, k);
  ep.least_from.resize(taken);
  ep.least_to.resize(taken);
  ep.least_access.resize(taken);
  ep.falling_to.resize(taken);
  const std::size_t blocks = quorlan::count_blocks(taken, kEdgesPerBlock);
  std::vector<std::size_t> written(blocks);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange ranks = quorlan::block_items(b, taken, kEdgesPerBlock);
    written[b] = place_block_sites(placed, first, pos_from, pos_to, access, place, group, scores,
                                   ranks.lo, ranks.hi, ep);
  });
  std::size_t sites = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const quorlan::ItemRange ranks = quorlan::block_items(b, taken, kEdgesPerBlock);
    const std::size_t shift = first[ranks.lo] - sites;
    move_sites(ep, k, first[ranks.lo], sites, written[b]);
    for (std::size_t r = ranks.lo; r < ranks.hi; ++r) ep.start[r + 1] -= shift;
    sites += written[b];
  }
  size_sites(ep, sites, k);
  return ep;
}

// The sums of one block of edges, built up in memory of the thread that
// works on it: blocks' sums side by side, written pair by pair from
// several threads, would make the threads fight over the same cache lines.
// Per cutoff: m, the sum of s_i t_i' (see weigh_edge()), held row by row
// where the other matrices are held by column (only m + m' is used), and
// the pairs weighed (all, then those at distance > 0). What the pairs inside sites
// add: each point with itself (`own`, the same for every cutoff), and per
// cutoff the pairs of distinct points of one site, w(0) (S S' - sum_i s_i
// s_i'), with their count (`inside`, ordered pairs, all at distance 0).
// Each block adds its own part, so that the sums take their order from the
// data alone.
struct BlockSums {
  std::vector<double> m, counts, own, within, inside;
  BlockSums() = default;
  BlockSums(std::size_t n_cut, std::size_t square)
      : m(n_cut * square, 0.0), counts(2 * n_cut, 0.0), own(square, 0.0),
        within(n_cut * square, 0.0), inside(n_cut, 0.0) {}
};

// Adds the site terms of the edges of ranks [rank_lo, rank_hi), whose points
// begin at position first[rank_lo] of `placed`, to the block's sums.
void add_site_terms(const std::vector<int>& placed, const std::vector<std::size_t>& first,
                    const EdgePoints& ep, const ScoreColumns& scores, const EdgeKernel& kern,
                    std::size_t rank_lo, std::size_t rank_hi, BlockSums& block,
                    std::vector<double>& own_site) {
  const int n = scores.n, k = kern.k;
  const std::size_t n_cut = kern.n_cutoffs(), square = static_cast<std::size_t>(k) * k;
  const double* s = scores.v;
  double* own = block.own.data();
  double* within = block.within.data();
  double* counts = block.inside.data();
  own_site.resize(square);
  std::size_t a = first[rank_lo];
  const std::size_t placed_end = first[rank_hi];
  for (std::size_t site = ep.start[rank_lo]; site < ep.start[rank_hi]; ++site) {
    std::fill(own_site.begin(), own_site.end(), 0.0);
    const std::size_t end = a + static_cast<std::size_t>(ep.count[site]);
    for (; a < end; ++a) {
      if (a + kPointsAhead < placed_end)
        for (int p = 0; p < k; ++p)
          quorlan::prefetch(s + placed[a + kPointsAhead] + static_cast<R_xlen_t>(p) * n);
      const int i = placed[a];
      for (int p = 0; p < k; ++p) {
        const double sp = s[i + static_cast<R_xlen_t>(p) * n];
        if (sp == 0) continue;
        for (int q = 0; q < k; ++q)
          own_site[p + static_cast<std::size_t>(q) * k] += sp * s[i + static_cast<R_xlen_t>(q) * n];
      }
    }
    for (std::size_t x = 0; x < square; ++x) own[x] += own_site[x];
    const double m = ep.count[site];
    if (m < 2) continue;
    const double* sum = ep.rows.data() + site * k;
    for (std::size_t c = 0; c < n_cut; ++c) {
      const double w = kern.weight(0, c);
      if (!(w > 0)) break;
      double* q = within + c * square;
      for (int p = 0; p < k; ++p)
        for (int r = 0; r < k; ++r) {
          const std::size_t pr = p + static_cast<std::size_t>(r) * k;
          q[pr] += w * (sum[p] * sum[r] - own_site[pr]);
        }
      counts[c] += m * (m - 1);
    }
  }
}

// Each slot's edges sorted by the least access plus offset of their points
// from that slot, then by rank; slots in blocks on up to `threads` threads.
void sort_incidences(EdgeEnds& ends, const EdgePoints& ep, int threads) {
  ends.inc_least.resize(ends.inc_edge.size());
  const std::size_t n_slots = ends.inc_start.size() - 1;
  const std::size_t blocks = quorlan::count_blocks(n_slots, kSlotsPerBlock);
  quorlan::run_blocks(
      blocks, threads, [] { return std::vector<std::pair<double, int>>(); },
      [&](std::vector<std::pair<double, int>>& at, std::size_t b) {
        const quorlan::ItemRange slots = quorlan::block_items(b, n_slots, kSlotsPerBlock);
        for (std::size_t v = slots.lo; v < slots.hi; ++v) {
          at.clear();
          for (std::size_t r = ends.inc_start[v]; r < ends.inc_start[v + 1]; ++r) {
            const int f = ends.inc_edge[r];
            double least = kInf;
            if (ends.from[f] == static_cast<int>(v)) least = ep.least_from[f];
            if (ends.to[f] == static_cast<int>(v)) least = std::min(least, ep.least_to[f]);
            at.emplace_back(least, f);
          }
          std::sort(at.begin(), at.end());
          for (std::size_t x = 0; x < at.size(); ++x) {
            ends.inc_least[ends.inc_start[v] + x] = at[x].first;
            ends.inc_edge[ends.inc_start[v] + x] = at[x].second;
          }
        }
      });
}

// A search need not go on through a node x unless what is left of its
// bound can still reach a point from x: a point on an edge at x costs at
// least x's least access-plus-offset, any other at least x's shortest arc
// plus the least access-plus-offset of all (`nearest`). x's `beyond` is the
// less of the two, less `nearest`, which the bound already counts. Every
// node on the shortest route of a pair that can weigh passes, so those
// routes and the distances they give are all kept. Nodes in blocks on up
// to `threads` threads.
void bound_routes(Sources& src, const EdgeEnds& ends, double nearest, int threads) {
  const RoadGraph& g = src.g;
  const std::size_t n_nodes = static_cast<std::size_t>(g.n_nodes);
  src.beyond = quorlan::large_vector(n_nodes, 0.0);
  const std::size_t blocks = quorlan::count_blocks(n_nodes, kSlotsPerBlock);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange nodes = quorlan::block_items(b, n_nodes, kSlotsPerBlock);
    for (std::size_t x = nodes.lo; x < nodes.hi; ++x) {
      double shortest = kInf;
      for (int a = g.offset[x]; a < g.offset[x + 1]; ++a)
        shortest = std::min(shortest, g.weight[a]);
      const int slot = src.slot_of[x];
      const double near = slot >= 0 ? ends.inc_least[ends.inc_start[slot]] : kInf;
      src.beyond[x] = std::min(near - nearest, shortest);
    }
  });
}

// The bound of each source's search. A pair joined through source v costs
// at least the least access-plus-offset from v of a point on an edge at v,
// plus the least access-plus-offset from either end of any point, so the
// search from v can stop that much short of the cutoff. A margin far above
// rounding keeps every pair the full search would weigh. Each slot's edges
// are sorted by the first of those (sort_incidences()), and every slot has
// an edge.
void bound_searches(Sources& src, const EdgePoints& ep, const EdgeEnds& ends, double cutoff,
                    int threads) {
  double nearest = kInf;
  for (std::size_t e = 0; e < ep.least_from.size(); ++e)
    nearest = std::min(nearest, std::min(ep.least_from[e], ep.least_to[e]));
  src.limit.resize(src.node.size());
  for (std::size_t v = 0; v < src.node.size(); ++v) {
    const double near = ends.inc_least[ends.inc_start[v]];
    src.limit[v] = cutoff - std::max(0.0, (near + nearest) - 1e-9 * cutoff);
  }
  bound_routes(src, ends, nearest, threads);
}

// Buckets as wide as the shortest arc of positive length, but no more than
// kMostBuckets of them over the longest search.
void size_buckets(Sources& src) {
  double longest = 0;
  for (const double v : src.limit) longest = std::max(longest, v);
  double shortest = kInf;
  for (int a = 0; a < src.g.offset[src.g.n_nodes]; ++a)
    if (src.g.weight[a] > 0) shortest = std::min(shortest, src.g.weight[a]);
  if (!(longest > 0)) return;
  src.bucket_width = std::max(std::min(shortest, longest), longest / kMostBuckets);
  const double widths = std::floor(longest / src.bucket_width);
  src.buckets = static_cast<int>(std::min(widths, 1.0 * kMostBuckets)) + 1;
}

// Offsets must run upwards from 0 within the arcs, every arc must lead to a
// node and have a finite non-negative length: the searches trust all three.
RoadGraph checked_road_graph(const IntegerVector& adj_offset, const IntegerVector& adj_node,
                    const NumericVector& adj_weight) {
  if (adj_offset.size() < 1) quorlan::reject("`adj_offset` must have at least one element.");
  const int n_nodes = quorlan::count32(adj_offset, "adj_offset") - 1;
  const int* offset = adj_offset.begin();
  const R_xlen_t n_arcs = std::min(adj_node.size(), adj_weight.size());
  if (offset[0] != 0)
    quorlan::reject("`adj_offset` must start at 0, not " +
                    (offset[0] == NA_INTEGER ? std::string("NA") : std::to_string(offset[0])) +
                    ".");
  for (int v = 0; v < n_nodes; ++v)
    if (!(offset[v + 1] >= offset[v]) || offset[v + 1] > n_arcs)
      quorlan::reject("`adj_offset` must rise from 0 to at most the " + std::to_string(n_arcs) +
                      " arcs of `adj_node` and `adj_weight`; element " + std::to_string(v + 2) +
                      " is " +
                      (offset[v + 1] == NA_INTEGER ? std::string("NA")
                                                   : std::to_string(offset[v + 1])) +
                      ".");
  const int used = offset[n_nodes];
  quorlan::require_ids_in(adj_node.begin(), used, 0, static_cast<long long>(n_nodes) - 1,
                          "adj_node");
  const double* weight = adj_weight.begin();
  for (int a = 0; a < used; ++a)
    if (!(weight[a] >= 0) || !std::isfinite(weight[a]))
      quorlan::reject("`adj_weight` must hold finite non-negative lengths; arc " +
                      std::to_string(a + 1) + " has " +
                      (std::isnan(weight[a]) ? std::string("NA") : quorlan::number(weight[a])) +
                      ".");
  return {offset, adj_node.begin(), weight, n_nodes};
}

}  // namespace

// [[Rcpp::export(name = "cpp_hac_network_edges", rng = false)]]
List hac_network_edges(IntegerVector adj_offset, IntegerVector adj_node,
                       NumericVector adj_weight, IntegerVector edge_from, IntegerVector edge_to,
                       IntegerVector pt_edge, NumericVector pt_pos_from,
                       NumericVector pt_pos_to, NumericVector pt_access, IntegerVector pt_place,
                       IntegerVector pt_group,
                       NumericMatrix scores, NumericVector cutoffs, int kernel, int threads) {
  const RoadGraph g = checked_road_graph(adj_offset, adj_node, adj_weight);
  const int n_edges = quorlan::count32(edge_from, "edge_from");
  const int n = quorlan::count32(pt_edge, "pt_edge");
  const int k = scores.ncol();
  quorlan::require_length(edge_to, n_edges, "edge_to", "edge_from");
  quorlan::require_length(pt_pos_from, n, "pt_pos_from", "pt_edge");
  quorlan::require_length(pt_pos_to, n, "pt_pos_to", "pt_edge");
  quorlan::require_length(pt_access, n, "pt_access", "pt_edge");
  quorlan::require_length(pt_place, n, "pt_place", "pt_edge");
  quorlan::require_length(pt_group, n, "pt_group", "pt_edge");
  if (scores.nrow() != n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " points, not " + std::to_string(scores.nrow()) + ".");
  quorlan::require_ids_in(edge_from.begin(), n_edges, 1, g.n_nodes, "edge_from");
  quorlan::require_ids_in(edge_to.begin(), n_edges, 1, g.n_nodes, "edge_to");
  quorlan::require_ids_in(pt_edge.begin(), n, 1, n_edges, "pt_edge");
  quorlan::require_ids_in(pt_place.begin(), n, INT_MIN + 1LL, INT_MAX, "pt_place");
  quorlan::require_ids_in(pt_group.begin(), n, INT_MIN + 1LL, INT_MAX, "pt_group");
  quorlan::require_finite(pt_pos_from.begin(), n, "pt_pos_from");
  quorlan::require_finite(pt_pos_to.begin(), n, "pt_pos_to");
  quorlan::require_finite(pt_access.begin(), n, "pt_access");
  const std::vector<double> given = quorlan::checked_cutoffs(cutoffs, true);
  const quorlan::KernelKind kind = quorlan::checked_kernel(kernel);
  quorlan::require_threads(threads);
  const std::size_t n_cut = given.size();
  List result(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c) {
    NumericMatrix empty(k, k);
    empty.attr("pairs") = static_cast<double>(n);
    empty.attr("distinct_pairs") = 0.0;
    result[c] = empty;
  }
  if (n == 0 || k == 0 || n_cut == 0) return result;

  // Cutoffs in descending order, so that a pair's weights stop at the first
  // cutoff it does not reach.
  std::vector<std::size_t> by_size(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c) by_size[c] = c;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&given](std::size_t a, std::size_t b) { return given[a] > given[b]; });
  EdgeKernel kern;
  kern.k = k;
  kern.kind = kind;
  for (const std::size_t c : by_size) kern.cutoff.push_back(given[c]);

  std::vector<int> on_edge = quorlan::large_vector(static_cast<std::size_t>(n_edges), 0);
  for (int i = 0; i < n; ++i) ++on_edge[pt_edge[i] - 1];
  Sources src = find_sources(g, edge_from.begin(), edge_to.begin(), on_edge);
  const std::vector<int> order =
      edge_order(src, edge_from.begin(), edge_to.begin(), on_edge, threads);
  EdgeEnds ends = edge_ends(src, edge_from.begin(), edge_to.begin(), order);
  std::vector<std::size_t> first;
  std::vector<int> placed = points_by_edge(order, on_edge, pt_edge.begin(), n, first);
  const ScoreColumns score_columns{scores.begin(), n, k};
  const EdgePoints ep = place_sites(placed, first, pt_pos_from.begin(), pt_pos_to.begin(),
                                    pt_access.begin(), pt_place.begin(), pt_group.begin(),
                                    score_columns, threads);
  sort_incidences(ends, ep, threads);
  bound_searches(src, ep, ends, kern.cutoff[0], threads);
  size_buckets(src);

  const std::size_t taken = order.size();
  const std::size_t blocks = quorlan::count_blocks(taken, kEdgesPerBlock);
  const std::size_t square = static_cast<std::size_t>(k) * k;
  std::vector<BlockSums> per_block(blocks);
  quorlan::run_blocks(
      blocks, threads, [&src, taken] { return EdgeScratch(src, taken); },
      [&](EdgeScratch& ws, std::size_t b) {
        const quorlan::ItemRange ranks = quorlan::block_items(b, taken, kEdgesPerBlock);
        BlockSums block(n_cut, square);
        std::vector<quorlan::OuterSums> folds(n_cut, quorlan::OuterSums(k));
        for (std::size_t r = ranks.lo; r < ranks.hi; ++r)
          weigh_edge(ep, ends, kern, static_cast<int>(r), ws, folds, block.counts.data());
        for (std::size_t c = 0; c < n_cut; ++c) folds[c].add_to(block.m.data() + c * square);
        add_site_terms(placed, first, ep, score_columns, kern, ranks.lo, ranks.hi, block,
                       ws.own_site);
        per_block[b] = std::move(block);
      });

  std::vector<double> own(square, 0.0);
  for (const BlockSums& block : per_block)
    for (std::size_t x = 0; x < square; ++x) own[x] += block.own[x];
  for (std::size_t c = 0; c < n_cut; ++c) {
    std::vector<double> m(square, 0.0), within(square, 0.0);
    double all = 0, distinct = 0, inside = 0;
    for (const BlockSums& block : per_block) {
      for (std::size_t x = 0; x < square; ++x) {
        m[x] += block.m[c * square + x];
        within[x] += block.within[c * square + x];
      }
      all += block.counts[2 * c];
      distinct += block.counts[2 * c + 1];
      inside += block.inside[c];
    }
    NumericMatrix out = result[by_size[c]];
    // Ordered pairs: each point with itself, both orders of the pairs of
    // sites, and the pairs inside sites (counted in both orders already).
    out.attr("pairs") = n + 2 * all + inside;
    out.attr("distinct_pairs") = 2 * distinct;
    for (int p = 0; p < k; ++p)
      for (int q = 0; q < k; ++q) {
        const std::size_t pq = p + static_cast<std::size_t>(q) * k;
        const std::size_t qp = q + static_cast<std::size_t>(p) * k;
        out[pq] = (own[pq] + within[pq]) + (m[pq] + m[qp]);
      }
  }
  return result;
}
