// Road networks from tables of line segments, in linear time: the measures
// of each segment along its line, the cuts of lines at the vertices where
// they meet, the nodes at the ends of lines, the network's arcs in
// compressed form, and the distinct locations of the points placed on it.
// Road layers hold millions of segments, where sorting or R-level passes
// over them dominate.
#include "checks.h"
#include "pages.h"
#include "sphere.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace Rcpp;

namespace {

// A point's key: its coordinates' bits, with -0 read as 0 so that equal
// numbers give equal keys.
inline std::uint64_t bits_of(double v) {
  const double w = v + 0.0;
  std::uint64_t b;
  std::memcpy(&b, &w, sizeof b);
  return b;
}

const std::uint64_t kEmpty = ~static_cast<std::uint64_t>(0);
// How many points ahead a hash table's slots are asked for: enough for
// their loads to overlap.
const int kAhead = 16;

// sqrt(dx^2 + dy^2), as computed directly wherever the squares neither
// overflow nor underflow; otherwise through a power-of-two rescaling, which
// gives the length of segments near 1e160 or 1e-170 instead of Inf or 0.
inline double planar_length(double dx, double dy) {
  const double len = std::sqrt(dx * dx + dy * dy);
  if (len < std::numeric_limits<double>::infinity() && len >= 1e-150) return len;
  const double big = std::max(std::fabs(dx), std::fabs(dy));
  if (!(big > 0) || !std::isfinite(big)) return len;
  const int e = std::ilogb(big);
  const double sx = std::ldexp(dx, -e), sy = std::ldexp(dy, -e);
  return std::ldexp(std::sqrt(sx * sx + sy * sy), e);
}

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  return h ^ (h >> 33);
}

// Distinct points numbered by first appearance, found through an open-address
// hash table that doubles when half full: equal coordinates (as numbers)
// share a number. A slot holds a point's number and a tag from its hash, so
// the table stays small and a probe reads the point itself only when the
// tags agree; a point's two coordinates lie side by side, so that read
// costs one miss. The table starts with a slot for each of the `visits`
// points the caller will number: lines share most of their vertices, so it
// seldom has to grow, and each growth would place every point again. It
// lies on large pages where they are granted: probes land anywhere in it,
// and with small pages nearly every one would miss the address cache.
// Probes to come can be announced (ahead()), so that their slots load while
// earlier points are numbered.
class PointNumbers {
 public:
  explicit PointNumbers(std::size_t visits)
      : slots_(quorlan::large_vector(table_size(visits), kEmpty)), mask_(slots_.size() - 1) {
    quorlan::reserve_large(xy_, 2 * visits);
  }

  void ahead(double x, double y) const { quorlan::prefetch(slots_.data() + (hash(x, y) & mask_)); }

  int number(double x, double y) {
    const std::uint64_t h = hash(x, y);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t at = h & mask_;
    for (;;) {
      const std::uint64_t s = slots_[at];
      if (s == kEmpty) break;
      const std::size_t id = s & 0xffffffffu;
      if ((s >> 32) == tag && xy_[2 * id] == x && xy_[2 * id + 1] == y)
        return static_cast<int>(id);
      at = (at + 1) & mask_;
    }
    const int id = static_cast<int>(size());
    slots_[at] = (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint32_t>(id);
    xy_.push_back(x);
    xy_.push_back(y);
    if (2 * size() > slots_.size()) grow();
    return id;
  }

  std::size_t size() const { return xy_.size() / 2; }
  // The points' coordinates, x then y of each in turn.
  const std::vector<double>& xy() const { return xy_; }

 private:
  static std::uint64_t hash(double x, double y) { return mix(bits_of(x) ^ mix(bits_of(y))); }

  static std::size_t table_size(std::size_t visits) {
    std::size_t size = 1024;
    while (size < visits) size *= 2;
    return size;
  }

  void grow() {
    slots_ = quorlan::large_vector(2 * slots_.size(), kEmpty);
    mask_ = slots_.size() - 1;
    for (std::size_t id = 0; id < size(); ++id) {
      const std::uint64_t h = hash(xy_[2 * id], xy_[2 * id + 1]);
      std::size_t at = h & mask_;
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = ((h >> 32) << 32) | static_cast<std::uint32_t>(id);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_;
  std::vector<double> xy_;
};

// Coordinate `which` (0 for x, 1 for y) of points held x then y in turn.
NumericVector coordinate(const std::vector<double>& xy, std::size_t which) {
  NumericVector out(xy.size() / 2);
  for (R_xlen_t i = 0; i < out.size(); ++i) out[i] = xy[2 * i + which];
  return out;
}

// Nodes numbered from 1 by first appearance among the points given to
// node(), from the numbers a PointNumbers gave them; a node keeps the
// coordinates it was first given with. Room is made up front for `points`
// points and as many nodes.
class NodeNumbers {
 public:
  explicit NodeNumbers(std::size_t points) : node_of_(quorlan::large_vector(points, 0)) {
    quorlan::reserve_large(x_, points);
    quorlan::reserve_large(y_, points);
  }

  int node(int point, double x, double y) {
    if (static_cast<std::size_t>(point) >= node_of_.size())
      node_of_.resize(std::max<std::size_t>(2 * node_of_.size(), point + 1), 0);
    int& id = node_of_[point];
    if (id == 0) {
      x_.push_back(x);
      y_.push_back(y);
      id = static_cast<int>(x_.size());
    }
    return id;
  }

  NumericVector x() const { return NumericVector(x_.begin(), x_.end()); }
  NumericVector y() const { return NumericVector(y_.begin(), y_.end()); }

 private:
  std::vector<int> node_of_;
  std::vector<double> x_, y_;
};

// The number of segments of a table given as five columns of one length.
int segment_count(const NumericVector& x1, const NumericVector& y1, const NumericVector& x2,
                  const NumericVector& y2, const IntegerVector& line) {
  const int n = quorlan::count32(x1, "x1");
  quorlan::require_length(y1, n, "y1", "x1");
  quorlan::require_length(x2, n, "x2", "x1");
  quorlan::require_length(y2, n, "y2", "x1");
  quorlan::require_length(line, n, "line", "x1");
  return n;
}

// A non-negative node count, and edges from[i] - to[i] between nodes 1 to
// n_nodes.
void require_edge_nodes(const IntegerVector& from, const IntegerVector& to, int m, int n_nodes) {
  if (n_nodes < 0)
    quorlan::reject("`n_nodes` must be a non-negative count, not " +
                    (n_nodes == NA_INTEGER ? std::string("NA") : std::to_string(n_nodes)) + ".");
  quorlan::require_ids_in(from.begin(), m, 1, n_nodes, "from");
  quorlan::require_ids_in(to.begin(), m, 1, n_nodes, "to");
}

}  // namespace

// For segments sorted by line: each one's length (planar, or with
// `great_circle` the great-circle length in metres of a segment between
// points in degrees of longitude (x) and latitude (y)), its position within
// its line (from 1) and the distance from the line's start to its start.
// [[Rcpp::export(name = "cpp_segment_measures", rng = false)]]
List segment_measures(NumericVector x1, NumericVector y1, NumericVector x2, NumericVector y2,
                      IntegerVector line, bool great_circle) {
  const int n = segment_count(x1, y1, x2, y2, line);
  const double *ax = x1.begin(), *ay = y1.begin(), *bx = x2.begin(), *by = y2.begin();
  const int* key = line.begin();
  NumericVector length(n), start(n);
  IntegerVector segment(n);
  double* len = length.begin();
  double* from_start = start.begin();
  int* position = segment.begin();
  double along = 0;
  int in_line = 0;
  for (int i = 0; i < n; ++i) {
    if (i == 0 || key[i] != key[i - 1]) {
      along = 0;
      in_line = 0;
    }
    len[i] = great_circle ? quorlan::haversine_m(ax[i], ay[i], bx[i], by[i])
                          : planar_length(bx[i] - ax[i], by[i] - ay[i]);
    position[i] = ++in_line;
    from_start[i] = along;
    along += len[i];
  }
  return List::create(_["length"] = length, _["segment"] = segment, _["start"] = start);
}

// Where lines meet: every vertex that two or more lines share, or that one
// line passes twice, and every line end, is a junction. For segments sorted
// by line (each line's segments in order, its vertices the start of each
// segment and the end of its last one), the 1-based piece of each segment
// when lines are cut at the junctions inside them, and the nodes at the
// pieces' ends as line_end_nodes() numbers them for the cut lines. A vertex
// repeated right after itself (a segment of length zero) counts once and
// cuts nothing. The vertices are numbered once, for the cuts and the nodes
// both.
// [[Rcpp::export(name = "cpp_line_pieces", rng = false)]]
List line_pieces(NumericVector x1, NumericVector y1, NumericVector x2, NumericVector y2,
                 IntegerVector line) {
  const int n = segment_count(x1, y1, x2, y2, line);
  const double *ax = x1.begin(), *ay = y1.begin(), *bx = x2.begin(), *by = y2.begin();
  const int* key = line.begin();
  std::size_t visits = n;
  for (int i = 0; i < n; ++i) visits += i == n - 1 || key[i + 1] != key[i];
  PointNumbers points(visits);
  std::vector<int> start_point(n), line_end_point;
  std::vector<int> uses;
  std::vector<char> line_end;
  uses.reserve(visits);
  line_end.reserve(visits);
  line_end_point.reserve(visits - n);
  auto visit = [&](double x, double y, bool end, bool repeat) {
    const int id = points.number(x, y);
    if (static_cast<std::size_t>(id) >= uses.size()) {
      uses.push_back(0);
      line_end.push_back(0);
    }
    if (!repeat) ++uses[id];
    if (end) line_end[id] = 1;
    return id;
  };
  for (int i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      points.ahead(ax[i + kAhead], ay[i + kAhead]);
      points.ahead(bx[i + kAhead], by[i + kAhead]);
    }
    const bool first = i == 0 || key[i] != key[i - 1];
    const bool last = i == n - 1 || key[i + 1] != key[i];
    const bool repeat = !first && ax[i] == ax[i - 1] && ay[i] == ay[i - 1];
    start_point[i] = visit(ax[i], ay[i], first, repeat);
    if (last) line_end_point.push_back(visit(bx[i], by[i], true, bx[i] == ax[i] && by[i] == ay[i]));
  }
  IntegerVector piece(n);
  int current = 0;
  for (int i = 0; i < n; ++i) {
    const bool first = i == 0 || key[i] != key[i - 1];
    const int v = start_point[i];
    const bool repeat = !first && ax[i] == ax[i - 1] && ay[i] == ay[i - 1];
    if (first || (!repeat && (line_end[v] || uses[v] >= 2))) ++current;
    piece[i] = current;
  }
  // A piece cut inside its line ends where the next one starts, unless the
  // segments of the line do not join there; then its end is a point of its
  // own.
  IntegerVector from(current), to(current);
  NodeNumbers nodes(points.size());
  std::size_t lines_done = 0;
  for (int i = 0; i < n; ++i) {
    const int p = piece[i] - 1;
    if (i == 0 || piece[i - 1] != piece[i]) from[p] = nodes.node(start_point[i], ax[i], ay[i]);
    if (i < n - 1 && piece[i + 1] == piece[i]) continue;
    int end;
    if (i == n - 1 || key[i + 1] != key[i]) end = line_end_point[lines_done++];
    else if (bx[i] == ax[i + 1] && by[i] == ay[i + 1]) end = start_point[i + 1];
    else end = points.number(bx[i], by[i]);
    to[p] = nodes.node(end, bx[i], by[i]);
  }
  return List::create(_["piece"] = piece, _["from"] = from, _["to"] = to, _["x"] = nodes.x(),
                      _["y"] = nodes.y());
}

// 1-based ids of the distinct locations among the points (x[i], y[i]), by
// first appearance: points with equal coordinates (as numbers, -0 equal to
// 0) share an id. A hash table of twice as many slots as points never has to
// grow, however many of them are distinct.
// [[Rcpp::export(name = "cpp_location_ids", rng = false)]]
IntegerVector location_ids(NumericVector x, NumericVector y) {
  const int n = quorlan::count32(x, "x");
  quorlan::require_length(y, n, "y", "x");
  const double *px = x.begin(), *py = y.begin();
  quorlan::require_finite(px, n, "x");
  quorlan::require_finite(py, n, "y");
  PointNumbers points(2 * static_cast<std::size_t>(n));
  IntegerVector id = no_init(n);
  for (int i = 0; i < n; ++i) {
    if (i + kAhead < n) points.ahead(px[i + kAhead], py[i + kAhead]);
    id[i] = points.number(px[i], py[i]) + 1;
  }
  return id;
}

// How many points ahead edge_positions() asks for a segment's rows, and for
// its edge's length.
const int kSegmentsAhead = 24;
const int kEdgesAhead = 12;

// Where points found at fraction t[i] along segment seg[i] (1-based) of a
// network's segment table lie on its edges: the edge (seg_edge), the
// distance from the edge's start (the segment's start along its edge plus
// t times its length, as R computes it) and that to the edge's end (the
// edge's length less it).
// [[Rcpp::export(name = "cpp_edge_positions", rng = false)]]
List edge_positions(IntegerVector seg, NumericVector t, IntegerVector seg_edge,
                    NumericVector seg_start, NumericVector seg_length,
                    NumericVector edge_length) {
  const int n = quorlan::count32(seg, "seg");
  quorlan::require_length(t, n, "t", "seg");
  const int m = quorlan::count32(seg_edge, "seg_edge");
  quorlan::require_length(seg_start, m, "seg_start", "seg_edge");
  quorlan::require_length(seg_length, m, "seg_length", "seg_edge");
  const int n_edges = quorlan::count32(edge_length, "edge_length");
  quorlan::require_ids_in(seg.begin(), n, 1, m, "seg");
  quorlan::require_ids_in(seg_edge.begin(), m, 1, n_edges, "seg_edge");
  IntegerVector edge = no_init(n);
  NumericVector along = no_init(n), to_end = no_init(n);
  const int *s = seg.begin(), *edge_of = seg_edge.begin();
  const double *frac = t.begin(), *start = seg_start.begin(), *len = seg_length.begin();
  const double* edge_len = edge_length.begin();
  for (int i = 0; i < n; ++i) {
    // The points come in no order along the segments: ask for the rows of
    // a later point's segment early, and for its edge's length once the
    // segment's edge has had time to arrive, so that many misses overlap.
    if (i + kSegmentsAhead < n) {
      const int ahead = s[i + kSegmentsAhead] - 1;
      quorlan::prefetch(edge_of + ahead);
      quorlan::prefetch(start + ahead);
      quorlan::prefetch(len + ahead);
    }
    if (i + kEdgesAhead < n) quorlan::prefetch(edge_len + edge_of[s[i + kEdgesAhead] - 1] - 1);
    const int k = s[i] - 1;
    // The product is rounded before the sum, as R rounds start + t * length;
    // a fused multiply-add would round once.
    const volatile double part = frac[i] * len[k];
    const double a = start[k] + part;
    edge[i] = edge_of[k];
    along[i] = a;
    to_end[i] = edge_len[edge_of[k] - 1] - a;
  }
  return List::create(_["edge"] = edge, _["along"] = along, _["to_end"] = to_end);
}

// The connected components of a network's nodes, ignoring the direction of
// its edges from[i] - to[i] (1-based node ids): a component number per node,
// numbered from 1 in order of each component's lowest node. Union by size
// with path halving keeps it near linear for millions of edges.
// [[Rcpp::export(name = "cpp_node_components", rng = false)]]
IntegerVector node_components(IntegerVector from, IntegerVector to, int n_nodes) {
  const int m = quorlan::count32(from, "from");
  quorlan::require_length(to, m, "to", "from");
  require_edge_nodes(from, to, m, n_nodes);
  std::vector<int> parent(n_nodes), size(n_nodes, 1);
  for (int v = 0; v < n_nodes; ++v) parent[v] = v;
  auto root = [&](int v) {
    while (parent[v] != v) {
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  const int* a = from.begin();
  const int* b = to.begin();
  for (int i = 0; i < m; ++i) {
    int ra = root(a[i] - 1), rb = root(b[i] - 1);
    if (ra == rb) continue;
    if (size[ra] < size[rb]) std::swap(ra, rb);
    parent[rb] = ra;
    size[ra] += size[rb];
  }
  IntegerVector component(n_nodes);
  std::vector<int> number(n_nodes, 0);
  int count = 0;
  for (int v = 0; v < n_nodes; ++v) {
    const int r = root(v);
    if (number[r] == 0) number[r] = ++count;
    component[v] = number[r];
  }
  return component;
}

// Nodes at the ends of lines: line i runs from (x_start[i], y_start[i]) to
// (x_end[i], y_end[i]). Points equal as numbers share a node; nodes are
// numbered (from 1) by first appearance, each line's start before its end.
// [[Rcpp::export(name = "cpp_line_end_nodes", rng = false)]]
List line_end_nodes(NumericVector x_start, NumericVector y_start, NumericVector x_end,
                    NumericVector y_end) {
  const int n = quorlan::count32(x_start, "x_start");
  quorlan::require_length(y_start, n, "y_start", "x_start");
  quorlan::require_length(x_end, n, "x_end", "x_start");
  quorlan::require_length(y_end, n, "y_end", "x_start");
  const double *sx = x_start.begin(), *sy = y_start.begin();
  const double *ex = x_end.begin(), *ey = y_end.begin();
  PointNumbers nodes(2 * static_cast<std::size_t>(n));
  IntegerVector from(n), to(n);
  int b = -1;
  for (int i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      nodes.ahead(sx[i + kAhead], sy[i + kAhead]);
      nodes.ahead(ex[i + kAhead], ey[i + kAhead]);
    }
    // Lines drawn one after another mostly start where the last one ended.
    const bool continues = i > 0 && sx[i] == ex[i - 1] && sy[i] == ey[i - 1];
    const int a = continues ? b : nodes.number(sx[i], sy[i]);
    b = nodes.number(ex[i], ey[i]);
    from[i] = a + 1;
    to[i] = b + 1;
  }
  return List::create(_["from"] = from, _["to"] = to,
                      _["x"] = coordinate(nodes.xy(), 0), _["y"] = coordinate(nodes.xy(), 1));
}

// The arcs of a network in compressed form: the edges from[i] -> to[i]
// (1-based node ids) of length weight[i], and for an undirected network also
// to[i] -> from[i]. A node's arcs are its outgoing edges in edge order, then
// (undirected) its incoming ones in edge order; heads are 0-based.
// [[Rcpp::export(name = "cpp_network_arcs", rng = false)]]
List network_arcs(IntegerVector from, IntegerVector to, NumericVector weight, int n_nodes,
                  bool directed) {
  const int m = quorlan::count32(from, "from");
  quorlan::require_length(to, m, "to", "from");
  quorlan::require_length(weight, m, "weight", "from");
  require_edge_nodes(from, to, m, n_nodes);
  const int* tail = from.begin();
  const int* head = to.begin();
  const double* length = weight.begin();
  const R_xlen_t n_arcs = directed ? m : 2 * static_cast<R_xlen_t>(m);
  if (n_arcs > INT_MAX)
    quorlan::reject("`from` has more edges than 2147483647 arcs can hold.");
  IntegerVector offset(static_cast<R_xlen_t>(n_nodes) + 1);
  // Every arc is written once below.
  IntegerVector arc_head = no_init(n_arcs);
  NumericVector arc_weight = no_init(n_arcs);
  // Node v's first arc is kept in start[v + 1] while arcs are placed, as its
  // cursor; placing them moves it on to node v + 1's first arc, which
  // leaves the offsets in place without a second array.
  int* start = offset.begin();
  for (int i = 0; i < m; ++i) {
    ++start[tail[i]];
    if (!directed) ++start[head[i]];
  }
  for (int v = 0; v < n_nodes; ++v) start[v + 1] += start[v];
  for (int v = n_nodes; v > 0; --v) start[v] = start[v - 1];
  start[0] = 0;
  int* out_head = arc_head.begin();
  double* out_weight = arc_weight.begin();
  for (int i = 0; i < m; ++i) {
    const int a = start[tail[i]]++;
    out_head[a] = head[i] - 1;
    out_weight[a] = length[i];
  }
  if (!directed)
    for (int i = 0; i < m; ++i) {
      const int a = start[head[i]]++;
      out_head[a] = tail[i] - 1;
      out_weight[a] = length[i];
    }
  return List::create(_["offset"] = offset, _["head"] = arc_head, _["weight"] = arc_weight);
}
