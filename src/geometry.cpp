// Planar geometry: nearest segment through a uniform segment grid, and
// even-odd point-in-ring classification (the ring tests live in rings.h).
#include "blocks.h"
#include "checks.h"
#include "grid.h"
#include "nearest.h"
#include "pages.h"
#include "rings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

using namespace Rcpp;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Nearest segment

// A segment from (x1, y1) along (dx, dy), with its squared length.
struct Segment {
  double x1, y1, dx, dy, len2;
};

// The segments' end points as the caller holds them. A search forms the box
// and direction of each segment it meets from them: a table of those for
// millions of segments costs more in fresh pages than the arithmetic.
struct SegmentEnds {
  const double *x1, *y1, *x2, *y2;
};

// Squared distances beyond best * best by this factor are certainly longer
// than best, whatever the rounding of the exact computation (a few ulps).
// Below kTinySquare, squares lose precision as subnormals and nothing is
// skipped.
const double kFarther = 1 + 1e-9;
const double kTinySquare = 1e-290;

inline double skip_bound(double d) {
  const double d2 = d * d;
  return d2 >= kTinySquare ? d2 * kFarther : kInf;
}

// A computed distance is off from the exact one by a few ulps of itself and
// a few ulps of the largest coordinate involved (the foot point and the
// differences are rounded at that scale). These allowances are far above
// both; the absolute floor keeps them meaningful among subnormals.
const double kScaleSlack = 1.0 / 1099511627776.0;  // 2^-40
const double kMinSlack = 1e-300;

struct Extent {
  double lo, hi;
};

// One level of cells. A crowded cell may have a finer grid of its own over
// the same square: `finer` then gives, per cell, the index of that grid in
// SegmentGrid::finer_grids, or -1 (empty when no cell has one).
struct CellGrid {
  double xmin, ymin, cell;
  int nx, ny;
  std::vector<std::size_t> cell_start;  // nx * ny + 1 offsets into `items`
  std::vector<int> items;       // segment ids bucketed by cell, ascending
  std::vector<int> finer;
};

// Segments that share one end (a hub) with many others. Each fan is one
// item of the grid, listed as segments + its index wherever its spokes pass,
// and is searched by angle around its hub: near a hub, a point meets only
// the few spokes whose direction is close to its own.
struct Fans {
  std::vector<double> hub_x, hub_y;
  std::vector<Extent> x_extent, y_extent;  // of all its spokes
  std::vector<std::size_t> start;  // fan f's spokes are [start[f], start[f + 1])
  std::vector<double> angle;       // direction from the hub, ascending within a fan
  std::vector<int> spoke;
  int size() const { return static_cast<int>(hub_x.size()); }
};

struct SegmentGrid : CellGrid {
  double magnitude;  // largest absolute segment coordinate
  int segments;      // items from here on are fans
  std::vector<int> far;  // segments kept off the grid, evaluated for every point
  std::vector<CellGrid> finer_grids;
  Fans fans;
};

// Comparisons with NaN are false, so a NaN end contributes nothing.
inline Extent extent_of(double a, double b) {
  return {b < a ? b : a, b > a ? b : a};
}

using quorlan::cell_of;
using quorlan::grid_cells;

inline bool has_nan(const double* x1, const double* y1, const double* x2, const double* y2,
                    int s) {
  return std::isnan(x1[s]) || std::isnan(y1[s]) || std::isnan(x2[s]) || std::isnan(y2[s]);
}

// The value at fraction f of v's sorted order (v is reordered).
inline double quantile(std::vector<double>& v, double f) {
  const std::size_t at = static_cast<std::size_t>(f * (v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[at];
}

// Cells per segment, on average by crossings_bound(), beyond which copies
// and fans are looked for. A segment about a cell long that crosses a
// cell's corner is bounded by 8 (a 2 x 2 box: its rows and two more per
// column, and two), and a street layer is mostly such segments.
const unsigned long long kManyCells = 8;

// Segments whose ends the bulk's quantiles are read from, at most: every
// stride-th one of a larger set, which places the quantiles as well for
// setting outliers apart.
const int kBulkSample = 1 << 16;

// A few segments far from all others would stretch the grid so that the
// rest crowd into one cell. The bulk is the box between the 1% and 99%
// quantiles of the segments' ends, widened by half its size on each side;
// when the whole box is many times larger, the few segments outside the
// bulk (at most 1/64 of them) stay off the grid and every point measures
// them directly. Otherwise nothing is set apart. Where segments are set
// apart changes only the work of a search, never its answer.
std::vector<int> far_segments(const double* x1, const double* y1, const double* x2,
                              const double* y2, int m, double w, double h) {
  const int stride = std::max(1, m / kBulkSample);
  // One buffer serves the four quantiles in turn.
  std::vector<double> ends;
  ends.reserve(m / stride + 1);
  auto take_ends = [&](const double* a, const double* b, bool upper) -> std::vector<double>& {
    ends.clear();
    for (int s = 0; s < m; s += stride)
      if (!has_nan(x1, y1, x2, y2, s))
        ends.push_back(upper ? std::max(a[s], b[s]) : std::min(a[s], b[s]));
    return ends;
  };
  std::vector<int> far;
  std::vector<double>& x_lo = take_ends(x1, x2, false);
  if (x_lo.size() < 64) return far;
  const double ax = quantile(x_lo, 0.01);
  const double bx = quantile(take_ends(x1, x2, true), 0.99);
  const double ay = quantile(take_ends(y1, y2, false), 0.01);
  const double by = quantile(take_ends(y1, y2, true), 0.99);
  const double core_w = bx - ax, core_h = by - ay;
  if (!(w > 8 * core_w || h > 8 * core_h)) return far;
  const double lx = ax - core_w / 2, hx = bx + core_w / 2;
  const double ly = ay - core_h / 2, hy = by + core_h / 2;
  for (int s = 0; s < m; ++s) {
    if (has_nan(x1, y1, x2, y2, s)) continue;
    if (std::min(x1[s], x2[s]) < lx || std::max(x1[s], x2[s]) > hx ||
        std::min(y1[s], y2[s]) < ly || std::max(y1[s], y2[s]) > hy) {
      far.push_back(s);
      if (far.size() > static_cast<std::size_t>(m / 64)) return {};
    }
  }
  return far;
}

// Marks every segment that repeats an earlier one exactly; true if any.
bool mark_copies(const double* x1, const double* y1, const double* x2, const double* y2, int m,
                 std::vector<char>& off_grid) {
  std::vector<int> order;
  for (int s = 0; s < m; ++s)
    if (!off_grid[s] && !has_nan(x1, y1, x2, y2, s)) order.push_back(s);
  auto key = [&](int s) { return std::make_tuple(x1[s], y1[s], x2[s], y2[s], s); };
  std::sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
  bool any = false;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const int a = order[k - 1], b = order[k];
    if (x1[a] == x1[b] && y1[a] == y1[b] && x2[a] == x2[b] && y2[a] == y2[b]) {
      off_grid[b] = 1;
      any = true;
    }
  }
  return any;
}

// The allowance by which a segment's cells are widened (see crossed_spans).
inline double cell_margin(double magnitude, double cell) {
  return std::max(magnitude * kScaleSlack + cell * 1e-9, kMinSlack);
}

// Appends the cells segment (x1, y1)-(x2, y2) passes through, as one span
// of rows per column of its box: a long slanted segment is listed in a band
// of cells rather than in its whole box, so that many lines meeting at one
// hub do not crowd every cell around it. `margin` exceeds the rounding of
// the cells' boundaries and of positions along the segment, so every cell
// that holds a point of the segment, as cell_of() places that point, is
// listed.
void crossed_spans(double x1, double y1, double x2, double y2, const CellGrid& g,
                   double margin, std::vector<quorlan::CellSpan>& out) {
  const Extent ex = extent_of(x1, x2), ey = extent_of(y1, y2);
  const int col_lo = cell_of(ex.lo, g.xmin, g.cell, g.nx);
  const int col_hi = cell_of(ex.hi, g.xmin, g.cell, g.nx);
  const int row_lo = cell_of(ey.lo, g.ymin, g.cell, g.ny);
  const int row_hi = cell_of(ey.hi, g.ymin, g.cell, g.ny);
  if (col_lo == col_hi || row_lo == row_hi) {
    out.push_back({col_lo, col_hi, row_lo, row_hi});
    return;
  }
  const double dx = x2 - x1, dy = y2 - y1;
  for (int col = col_lo; col <= col_hi; ++col) {
    // The fractions along the segment where it enters and leaves the
    // column, widened by the margin.
    double ta = (g.xmin + col * g.cell - margin - x1) / dx;
    double tb = (g.xmin + (col + 1) * g.cell + margin - x1) / dx;
    if (ta > tb) std::swap(ta, tb);
    ta = std::max(ta, 0.0);
    tb = std::min(tb, 1.0);
    if (!(ta <= tb)) continue;
    const Extent yr = extent_of(y1 + ta * dy, y1 + tb * dy);
    out.push_back({col, col, cell_of(yr.lo - margin, g.ymin, g.cell, g.ny),
                   cell_of(yr.hi + margin, g.ymin, g.cell, g.ny)});
  }
}

// The cells crossed_spans() lists for the segment, estimated from above
// from its box alone: the rows of its box, and at most two more per column
// where the margin reaches a neighbouring row.
inline unsigned long long crossings_bound(double x1, double y1, double x2, double y2,
                                          const CellGrid& g) {
  const Extent ex = extent_of(x1, x2), ey = extent_of(y1, y2);
  const unsigned long long cols =
      cell_of(ex.hi, g.xmin, g.cell, g.nx) - cell_of(ex.lo, g.xmin, g.cell, g.nx) + 1;
  const unsigned long long rows =
      cell_of(ey.hi, g.ymin, g.cell, g.ny) - cell_of(ey.lo, g.ymin, g.cell, g.ny) + 1;
  return cols == 1 || rows == 1 ? cols * rows : rows + 2 * cols + 2;
}

// The cells of a span.
inline unsigned long long span_cells(const quorlan::CellSpan& sp) {
  return static_cast<unsigned long long>(sp.col_hi - sp.col_lo + 1) *
         static_cast<unsigned long long>(sp.row_hi - sp.row_lo + 1);
}

// Appends the spans of cells that segment s crosses in grid g, each with
// `item`; returns the number of cells listed.
unsigned long long append_crossings(int s, int item, const double* x1, const double* y1,
                                    const double* x2, const double* y2, const CellGrid& g,
                                    double margin, std::vector<quorlan::CellSpan>& spans,
                                    std::vector<int>& span_item) {
  const std::size_t first = spans.size();
  crossed_spans(x1[s], y1[s], x2[s], y2[s], g, margin, spans);
  unsigned long long registrations = 0;
  for (std::size_t j = first; j < spans.size(); ++j) {
    registrations += span_cells(spans[j]);
    span_item.push_back(item);
  }
  return registrations;
}

// The spans of cells that items ids[0..count) cross in grid g, each with its
// item; returns the number of cells listed. Items from `segments` on are
// fans, listed in every cell of g.
unsigned long long list_crossings(const int* ids, std::size_t count, const double* x1,
                                  const double* y1, const double* x2, const double* y2,
                                  int segments, const CellGrid& g, double margin,
                                  std::vector<quorlan::CellSpan>& spans,
                                  std::vector<int>& span_item) {
  unsigned long long registrations = 0;
  spans.clear();
  span_item.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const int s = ids[k];
    if (s < segments) {
      registrations += append_crossings(s, s, x1, y1, x2, y2, g, margin, spans, span_item);
    } else {
      spans.push_back({0, g.nx - 1, 0, g.ny - 1});
      span_item.push_back(s);
      registrations += span_cells(spans.back());
    }
  }
  return registrations;
}

// Segments (or points) per block of the work of building a grid, and per
// list of their crossings: lists large enough to lie on large pages.
const std::size_t kSegmentBlock = 65536;
const std::size_t kCrossingBlock = 1 << 18;

// Spokes a hub needs before its segments form a fan.
const std::size_t kFanSpokes = 32;
const double kPi = 3.141592653589793238462643383279502884;

struct End {
  double x, y;
  int s;
};

// The fans among the segments `candidates` (none off the grid, none with a
// NaN): ends shared by at least kFanSpokes of them. A segment joins at most
// one fan; fan_of[s] is its fan or -1.
Fans find_fans(const double* x1, const double* y1, const double* x2, const double* y2, int m,
               const std::vector<int>& candidates, std::vector<int>& fan_of) {
  std::vector<End> ends;
  for (const int s : candidates) {
    if (x1[s] == x2[s] && y1[s] == y2[s]) continue;
    ends.push_back({x1[s], y1[s], s});
    ends.push_back({x2[s], y2[s], s});
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) {
    return std::tie(a.x, a.y, a.s) < std::tie(b.x, b.y, b.s);
  });
  Fans fans;
  fan_of.assign(m, -1);
  fans.start.push_back(0);
  std::vector<std::pair<double, int>> by_angle;
  for (std::size_t a = 0, b; a < ends.size(); a = b) {
    for (b = a + 1; b < ends.size() && ends[b].x == ends[a].x && ends[b].y == ends[a].y; ++b) {}
    if (b - a < kFanSpokes) continue;
    const double hx = ends[a].x, hy = ends[a].y;
    by_angle.clear();
    for (std::size_t k = a; k < b; ++k) {
      const int s = ends[k].s;
      if (fan_of[s] >= 0) continue;
      const bool hub_first = x1[s] == hx && y1[s] == hy;
      by_angle.push_back({hub_first ? std::atan2(y2[s] - hy, x2[s] - hx)
                                    : std::atan2(y1[s] - hy, x1[s] - hx),
                          s});
    }
    if (by_angle.size() < kFanSpokes) continue;
    std::sort(by_angle.begin(), by_angle.end());
    const int f = fans.size();
    Extent fx = {hx, hx}, fy = {hy, hy};
    for (const auto& as : by_angle) {
      const int sp = as.second;
      fans.angle.push_back(as.first);
      fans.spoke.push_back(sp);
      fan_of[sp] = f;
      fx = {std::min(fx.lo, std::min(x1[sp], x2[sp])), std::max(fx.hi, std::max(x1[sp], x2[sp]))};
      fy = {std::min(fy.lo, std::min(y1[sp], y2[sp])), std::max(fy.hi, std::max(y1[sp], y2[sp]))};
    }
    fans.hub_x.push_back(hx);
    fans.hub_y.push_back(hy);
    fans.x_extent.push_back(fx);
    fans.y_extent.push_back(fy);
    fans.start.push_back(fans.angle.size());
  }
  return fans;
}

// The cells of fan f's box.
inline quorlan::CellSpan fan_box(const Fans& fans, int f, const CellGrid& g) {
  return {cell_of(fans.x_extent[f].lo, g.xmin, g.cell, g.nx),
          cell_of(fans.x_extent[f].hi, g.xmin, g.cell, g.nx),
          cell_of(fans.y_extent[f].lo, g.ymin, g.cell, g.ny),
          cell_of(fans.y_extent[f].hi, g.ymin, g.cell, g.ny)};
}

// A fan is listed in the cells of its box when they are fewer than the
// cells its spokes cross (bounded from above), else where its spokes pass.
// Returns the registrations of grid g, and sets boxed[f] for each fan.
unsigned long long count_registrations(const double* x1, const double* y1, const double* x2,
                                       const double* y2, int m, const std::vector<char>& off_grid,
                                       const std::vector<int>& fan_of, const Fans& fans,
                                       const CellGrid& g, std::vector<char>& boxed, int threads) {
  const std::size_t blocks = quorlan::count_blocks(m, kSegmentBlock);
  std::vector<unsigned long long> per_block(blocks, 0);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange range = quorlan::block_items(b, m, kSegmentBlock);
    unsigned long long sum = 0;
    for (std::size_t s = range.lo; s < range.hi; ++s)
      if (!off_grid[s] && !has_nan(x1, y1, x2, y2, s) && (fan_of.empty() || fan_of[s] < 0))
        sum += crossings_bound(x1[s], y1[s], x2[s], y2[s], g);
    per_block[b] = sum;
  });
  unsigned long long registrations = 0;
  for (const unsigned long long sum : per_block) registrations += sum;
  const int n_fans = fans.size();
  boxed.assign(n_fans, 0);
  for (int f = 0; f < n_fans; ++f) {
    unsigned long long by_spokes = 0;
    for (std::size_t k = fans.start[f]; k < fans.start[f + 1]; ++k) {
      const int s = fans.spoke[k];
      by_spokes += crossings_bound(x1[s], y1[s], x2[s], y2[s], g);
    }
    const unsigned long long by_box = span_cells(fan_box(fans, f, g));
    boxed[f] = by_box <= by_spokes;
    registrations += boxed[f] ? by_box : by_spokes;
  }
  return registrations;
}

// A fan is listed once per cell however many of its spokes pass there.
void drop_repeated_fans(CellGrid& g, int segments, std::size_t n_fans) {
  std::vector<std::size_t> seen_in(n_fans, static_cast<std::size_t>(-1));
  const std::size_t n_cells = static_cast<std::size_t>(g.nx) * g.ny;
  std::size_t kept = 0;
  for (std::size_t c = 0; c < n_cells; ++c) {
    const std::size_t from = g.cell_start[c], to = g.cell_start[c + 1];
    g.cell_start[c] = kept;
    for (std::size_t k = from; k < to; ++k) {
      const int item = g.items[k];
      if (item >= segments) {
        if (seen_in[item - segments] == c) continue;
        seen_in[item - segments] = c;
      }
      g.items[kept++] = item;
    }
  }
  g.cell_start[n_cells] = kept;
  g.items.resize(kept);
}

// The segments listed in cells that hold at least kFanSpokes items, each
// once: a hub's spokes all pass through the cell that holds it.
std::vector<int> segments_in_crowded_cells(const CellGrid& g, int m) {
  std::vector<char> seen(m, 0);
  std::vector<int> out;
  const std::size_t n_cells = static_cast<std::size_t>(g.nx) * g.ny;
  for (std::size_t c = 0; c < n_cells; ++c) {
    if (g.cell_start[c + 1] - g.cell_start[c] < kFanSpokes) continue;
    for (std::size_t k = g.cell_start[c]; k < g.cell_start[c + 1]; ++k) {
      const int s = g.items[k];
      if (s < m && !seen[s]) {
        seen[s] = 1;
        out.push_back(s);
      }
    }
  }
  return out;
}

// The spans of cells that some items cross, each with its item.
struct SpanList {
  std::vector<quorlan::CellSpan> spans;
  std::vector<int> item;
};

// Lists the items of grid g in the cells they cross: the segments in
// `listed` that belong to no fan, and every fan (its box or its spokes'
// cells, as `boxed` says). The segments' crossings are found per block of
// them on up to `threads` threads, and listed in block order.
void register_items(SegmentGrid& g, const double* x1, const double* y1, const double* x2,
                    const double* y2, int m, const std::vector<int>& listed,
                    const std::vector<int>& fan_of, const std::vector<char>& boxed,
                    int threads) {
  std::vector<int> alone;
  quorlan::reserve_large(alone, listed.size());
  for (const int s : listed)
    if (fan_of.empty() || fan_of[s] < 0) alone.push_back(s);
  const double margin = cell_margin(g.magnitude, g.cell);
  const std::size_t blocks = quorlan::count_blocks(alone.size(), kCrossingBlock);
  // One list per block of segments, and the fans' last.
  std::vector<SpanList> lists(blocks + 1);
  std::vector<unsigned long long> per_list(blocks + 1, 0);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange range = quorlan::block_items(b, alone.size(), kCrossingBlock);
    // Built apart and moved in whole: lists side by side share the cache
    // lines of their ends, which every push would make the threads fight over.
    SpanList out;
    // Most segments cross one or two columns.
    quorlan::reserve_large(out.spans, 2 * (range.hi - range.lo));
    quorlan::reserve_large(out.item, 2 * (range.hi - range.lo));
    per_list[b] = list_crossings(alone.data() + range.lo, range.hi - range.lo, x1, y1, x2, y2, m,
                                 g, margin, out.spans, out.item);
    lists[b] = std::move(out);
  });
  SpanList& of_fans = lists[blocks];
  bool listed_by_spokes = false;
  for (int f = 0; f < g.fans.size(); ++f) {
    if (boxed[f]) {
      of_fans.spans.push_back(fan_box(g.fans, f, g));
      of_fans.item.push_back(m + f);
      per_list[blocks] += span_cells(of_fans.spans.back());
      continue;
    }
    listed_by_spokes = true;
    for (std::size_t k = g.fans.start[f]; k < g.fans.start[f + 1]; ++k)
      per_list[blocks] += append_crossings(g.fans.spoke[k], m + f, x1, y1, x2, y2, g, margin,
                                           of_fans.spans, of_fans.item);
  }
  unsigned long long registrations = 0;
  for (const unsigned long long cells : per_list) registrations += cells;
  quorlan::register_span_lists(
      lists.size(),
      [&lists](std::size_t c) -> const std::vector<quorlan::CellSpan>& { return lists[c].spans; },
      [&lists](std::size_t c, std::size_t i) { return lists[c].item[i]; }, g.nx, g.ny,
      registrations, threads, g.cell_start, g.items);
  if (listed_by_spokes) drop_repeated_fans(g, m, g.fans.size());
}

// The segments placed on the grid: neither off it nor with a NaN
// coordinate (such a segment can never be reported).
std::vector<int> listed_segments(const double* x1, const double* y1, const double* x2,
                                 const double* y2, int m, const std::vector<char>& off_grid) {
  std::vector<int> listed;
  quorlan::reserve_large(listed, m);
  for (int s = 0; s < m; ++s)
    if (!off_grid[s] && !has_nan(x1, y1, x2, y2, s)) listed.push_back(s);
  return listed;
}

SegmentGrid build_segment_grid(const double* x1, const double* y1,
                               const double* x2, const double* y2, int m, int threads) {
  double xmin = kInf, xmax = -kInf, ymin = kInf, ymax = -kInf;
  for (int s = 0; s < m; ++s) {
    const Extent ex = extent_of(x1[s], x2[s]), ey = extent_of(y1[s], y2[s]);
    if (ex.lo < xmin) xmin = ex.lo;
    if (ex.hi > xmax) xmax = ex.hi;
    if (ey.lo < ymin) ymin = ey.lo;
    if (ey.hi > ymax) ymax = ey.hi;
  }
  double w = xmax - xmin, h = ymax - ymin;
  if (!std::isfinite(w))
    quorlan::reject("the segment x coordinates (`x1`, `x2`) do not span a finite range.");
  if (!std::isfinite(h))
    quorlan::reject("the segment y coordinates (`y1`, `y2`) do not span a finite range.");
  const double magnitude = std::max(std::max(std::fabs(xmin), std::fabs(xmax)),
                                    std::max(std::fabs(ymin), std::fabs(ymax)));

  std::vector<char> off_grid(m, 0);
  std::vector<int> far = far_segments(x1, y1, x2, y2, m, w, h);
  if (!far.empty()) {
    for (const int s : far) off_grid[s] = 1;
    xmin = ymin = kInf;
    xmax = ymax = -kInf;
    for (int s = 0; s < m; ++s) {
      if (off_grid[s]) continue;
      const Extent ex = extent_of(x1[s], x2[s]), ey = extent_of(y1[s], y2[s]);
      if (ex.lo < xmin) xmin = ex.lo;
      if (ex.hi > xmax) xmax = ex.hi;
      if (ey.lo < ymin) ymin = ey.lo;
      if (ey.hi > ymax) ymax = ey.hi;
    }
    w = xmax - xmin;
    h = ymax - ymin;
  }
  const int on_grid = m - static_cast<int>(far.size());

  double c0 = w * h > 0 ? std::sqrt(w * h / on_grid) : (h > w ? h : w) / on_grid;
  // An area that overflows or underflows although both sides are positive
  // would give one huge cell or far too many: the same size from the sides.
  if (w > 0 && h > 0 && !(w * h > 0 && std::isfinite(w * h)))
    c0 = std::sqrt(w) * std::sqrt(h / on_grid);
  if (!(c0 > 0) || !std::isfinite(c0)) c0 = 1;

  SegmentGrid g;
  g.xmin = xmin;
  g.ymin = ymin;
  g.magnitude = magnitude;
  g.far = std::move(far);

  // A segment is registered in every cell it passes through. Segments much
  // longer than a cell (or a box whose area underflows, which shrinks the
  // cells) can ask for far more registrations than any memory holds; the
  // cells then double in size until the registrations fit the budget. A 2 x 2
  // grid always fits, and the answers never depend on the cell size.
  const unsigned long long budget =
      std::max(quorlan::kRegistrationsPerItem * static_cast<unsigned long long>(on_grid),
               quorlan::kMinRegistrations);
  unsigned long long registrations;
  bool deduplicated = false;
  std::vector<int> fan_of;
  std::vector<char> boxed;
  for (;;) {
    g.nx = grid_cells(w, c0);
    g.ny = grid_cells(h, c0);
    g.cell = std::max(std::max(w / (g.nx - 0.5), h / (g.ny - 0.5)), c0);
    registrations =
        count_registrations(x1, y1, x2, y2, m, off_grid, fan_of, g.fans, g, boxed, threads);
    // Copies of one segment tie at every point, and the first copy wins the
    // tie: the others need no place in the grid. Hubs where many segments
    // meet become fans. Both are looked for only when the segments cover
    // many cells each, as stacked copies and long spokes do: the search
    // sorts every segment, which costs more than it saves on a plain street
    // layer.
    if (!deduplicated &&
        registrations > kManyCells * static_cast<unsigned long long>(on_grid)) {
      deduplicated = true;
      const bool copies = mark_copies(x1, y1, x2, y2, m, off_grid);
      g.fans = find_fans(x1, y1, x2, y2, m, listed_segments(x1, y1, x2, y2, m, off_grid), fan_of);
      if (copies || g.fans.size() > 0) continue;
    }
    if (registrations <= budget || (g.nx <= 2 && g.ny <= 2)) break;
    c0 *= 2;
  }
  g.segments = m;
  const std::vector<int> listed = listed_segments(x1, y1, x2, y2, m, off_grid);
  register_items(g, x1, y1, x2, y2, m, listed, fan_of, boxed, threads);
  // A hub whose spokes are short next to the cells leaves the grid as a
  // whole sparse but crowds the cells around it.
  if (g.fans.size() == 0) {
    g.fans = find_fans(x1, y1, x2, y2, m, segments_in_crowded_cells(g, m), fan_of);
    if (g.fans.size() > 0) {
      registrations =
          count_registrations(x1, y1, x2, y2, m, off_grid, fan_of, g.fans, g, boxed, threads);
      register_items(g, x1, y1, x2, y2, m, listed, fan_of, boxed, threads);
    }
  }
  return g;
}

// A cell that holds many segments and that many points fall into gets a
// finer grid of its own, kSplit x kSplit cells over its square, and so on
// down while it stays crowded: near a hub where many lines meet, a point then
// scans the few segments of its fine cell instead of every segment of the
// hub's cell. A cell is split only when its points would scan more entries
// than the split registers, so building never costs more than the scans it
// replaces; a split that leaves the cells about as full (many long segments
// through one small square) is dropped, and cells stop far above the
// rounding of coordinates.
const int kSplit = 8;
const std::size_t kCrowded = 64;
const std::size_t kSplitPoints = 2 * kSplit;
const int kMaxDepth = 8;

struct Place {
  double x, y;
};

// Whether a cell of g holds enough items to be split.
bool has_crowded_cell(const CellGrid& g) {
  const std::size_t n_cells = static_cast<std::size_t>(g.nx) * g.ny;
  for (std::size_t c = 0; c < n_cells; ++c)
    if (g.cell_start[c + 1] - g.cell_start[c] >= kCrowded) return true;
  return false;
}

// `places` are the points whose own cell (as cell_of places them) lies in g.
void split_crowded_cells(CellGrid& g, std::vector<CellGrid>& finer_grids, const double* x1,
                         const double* y1, const double* x2, const double* y2, int segments,
                         double magnitude, const std::vector<Place>& places, int depth) {
  if (depth >= kMaxDepth || places.size() < kSplitPoints) return;
  const double fine_cell = g.cell / kSplit;
  if (fine_cell < magnitude * kScaleSlack * 1048576) return;
  const std::size_t n_cells = static_cast<std::size_t>(g.nx) * g.ny;
  std::vector<std::size_t> start(n_cells + 1, 0);
  std::vector<std::size_t> cell(places.size());
  for (std::size_t k = 0; k < places.size(); ++k) {
    cell[k] = static_cast<std::size_t>(cell_of(places[k].y, g.ymin, g.cell, g.ny)) * g.nx +
              cell_of(places[k].x, g.xmin, g.cell, g.nx);
    ++start[cell[k] + 1];
  }
  for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
  std::vector<Place> by_cell(places.size());
  std::vector<std::size_t> cursor(start.begin(), start.end() - 1);
  for (std::size_t k = 0; k < places.size(); ++k) by_cell[cursor[cell[k]]++] = places[k];

  std::vector<quorlan::CellSpan> spans;
  std::vector<int> span_segment;
  for (std::size_t c = 0; c < n_cells; ++c) {
    const std::size_t held = g.cell_start[c + 1] - g.cell_start[c];
    const std::size_t points = start[c + 1] - start[c];
    if (held < kCrowded || points < kSplitPoints) continue;
    CellGrid f;
    f.xmin = g.xmin + static_cast<double>(c % g.nx) * g.cell;
    f.ymin = g.ymin + static_cast<double>(c / g.nx) * g.cell;
    f.cell = fine_cell;
    f.nx = f.ny = kSplit;
    const unsigned long long registrations =
        list_crossings(g.items.data() + g.cell_start[c], held, x1, y1, x2, y2, segments, f,
                       cell_margin(magnitude, f.cell), spans, span_segment);
    if (registrations > static_cast<unsigned long long>(held) * (kSplit * kSplit / 2) ||
        registrations > static_cast<unsigned long long>(held) * points)
      continue;
    quorlan::register_spans(spans, f.nx, f.ny, registrations,
                            [&span_segment](std::size_t j) { return span_segment[j]; },
                            f.cell_start, f.items);
    const std::vector<Place> inside(by_cell.begin() + start[c], by_cell.begin() + start[c + 1]);
    split_crowded_cells(f, finer_grids, x1, y1, x2, y2, segments, magnitude, inside, depth + 1);
    if (g.finer.empty()) g.finer.assign(n_cells, -1);
    g.finer[c] = static_cast<int>(finer_grids.size());
    finer_grids.push_back(std::move(f));
  }
}

struct Nearest {
  double dist;
  int seg;
  double t;
  double bound2;  // skip_bound(dist + slack): a segment whose box lies beyond it cannot win
};

// Distance from (p, q) to a segment and the clamped parameter of the foot
// point. The operation order is fixed: results are reproducible bit for bit.
inline void segment_distance(const Segment& sg, double p, double q,
                             double& d, double& u) {
  u = 0;
  if (sg.len2 > 0) {
    const double w = ((p - sg.x1) * sg.dx + (q - sg.y1) * sg.dy) / sg.len2;
    u = (0 < w && w < 1) ? w : (w <= 0 ? 0 : 1);
  }
  const double ex = (sg.dx * u + sg.x1) - p, ey = (sg.dy * u + sg.y1) - q;
  d = std::sqrt(ex * ex + ey * ey);
}

// A point to search: its coordinates, its index, its own cell and the
// rounding allowance of distances computed from it.
struct Query {
  double p, q;
  int k, ci, cj;
  double slack;
};

inline void evaluate_segment(int s, const SegmentEnds& segs, std::vector<int>& stamp,
                             const Query& pt, Nearest& best) {
  if (stamp[s] == pt.k) return;
  stamp[s] = pt.k;
  const double x1 = segs.x1[s], y1 = segs.y1[s], x2 = segs.x2[s], y2 = segs.y2[s];
  const Extent ex = extent_of(x1, x2), ey = extent_of(y1, y2);
  // The distance to the segment's box is a lower bound of the distance to
  // the segment: far boxes skip the exact computation.
  const double ox = std::max(std::max(ex.lo - pt.p, pt.p - ex.hi), 0.0);
  const double oy = std::max(std::max(ey.lo - pt.q, pt.q - ey.hi), 0.0);
  if (ox * ox + oy * oy > best.bound2) return;
  const double dx = x2 - x1, dy = y2 - y1;
  const Segment sg = {x1, y1, dx, dy, dx * dx + dy * dy};
  double d, u;
  segment_distance(sg, pt.p, pt.q, d, u);
  if (d < best.dist || (d == best.dist && s < best.seg))
    best = {d, s, u, skip_bound(d + pt.slack)};
}

// Allowance on angles (radians), far above the rounding of atan2 and of the
// offsets it is given.
const double kAngleSlack = 1e-9;

// A lower bound on the distance from a point r away from a hub to a spoke
// whose direction turns from the point's by `turn` radians: no point of a
// segment from the hub is nearer than r sin(turn), nor nearer than r once
// it turns away. Lowered for the rounding of r, of the angles and of the
// point's offset from the hub (below the point's slack).
inline double spoke_bound(double r, double turn, double slack) {
  const double a = std::min(std::max(turn - kAngleSlack, 0.0), kPi / 2);
  return r * std::sin(a) * (1 - 1e-12) - slack;
}

// The spokes of fan f in order of their turn from the point's direction,
// either way round, until the bound of the next exceeds the best distance.
// A point whose offset from the hub overflows gets no bound and meets every
// spoke.
void search_fan(const SegmentGrid& top, int f, const SegmentEnds& segs,
                std::vector<int>& stamp, const Query& pt, Nearest& best) {
  if (stamp[top.segments + f] == pt.k) return;
  stamp[top.segments + f] = pt.k;
  const Fans& fans = top.fans;
  const double vx = pt.p - fans.hub_x[f], vy = pt.q - fans.hub_y[f];
  double r = std::hypot(vx, vy);
  if (!std::isfinite(r)) r = 0;
  const double theta = std::atan2(vy, vx);
  const double* angle = fans.angle.data() + fans.start[f];
  const int* spoke = fans.spoke.data() + fans.start[f];
  const std::size_t n = fans.start[f + 1] - fans.start[f];
  const std::size_t first = std::lower_bound(angle, angle + n, theta) - angle;
  for (std::size_t up = 0, down = 0; up + down < n;) {
    const std::size_t iu = (first + up) % n;
    const double turn_up = angle[iu] - theta + (first + up >= n ? 2 * kPi : 0);
    const std::size_t id = (first + n - 1 - down) % n;
    const double turn_down = theta - angle[id] + (down >= first ? 2 * kPi : 0);
    const bool take_up = turn_up <= turn_down;
    if (spoke_bound(r, take_up ? turn_up : turn_down, pt.slack) >
        best.dist * kFarther + pt.slack)
      break;
    evaluate_segment(spoke[take_up ? iu : id], segs, stamp, pt, best);
    if (take_up)
      ++up;
    else
      ++down;
  }
}

// An item of a cell: a segment, or a fan from `segments` on.
inline void visit_item(const SegmentGrid& top, int item, const SegmentEnds& segs,
                       std::vector<int>& stamp, const Query& pt, Nearest& best) {
  if (item < top.segments)
    evaluate_segment(item, segs, stamp, pt, best);
  else
    search_fan(top, item - top.segments, segs, stamp, pt, best);
}

struct Window {
  int col_lo, col_hi, row_lo, row_hi;
};

// The cells that can hold a segment whose computed distance to the point is
// at most `dist`. The segment's point nearest the query is no farther from
// it along either axis than the segment's exact distance, which the reach
// below exceeds even after the rounding of p - reach and p + reach; the
// segment is registered in that point's cell, and cell_of is monotone, so
// the cells of the square's sides bound the cells that matter.
inline Window reach_window(const CellGrid& g, const Query& pt, double dist) {
  const double reach = dist * kFarther + pt.slack;
  return {cell_of(pt.p - reach, g.xmin, g.cell, g.nx), cell_of(pt.p + reach, g.xmin, g.cell, g.nx),
          cell_of(pt.q - reach, g.ymin, g.cell, g.ny), cell_of(pt.q + reach, g.ymin, g.cell, g.ny)};
}

// Distance along one axis from a coordinate to the cells of index `cell`.
inline double axis_gap(double value, double origin, double size, int cell) {
  const double lo = origin + cell * size, hi = origin + (cell + 1) * size;
  return std::max(std::max(lo - value, value - hi), 0.0);
}

// A lower bound on the distance from the point to any cell of ring r around
// cell (ci, cj) (+Inf when the ring lies wholly outside the grid). That cell
// is the point's nearest column and row, so a cell on a side of the ring is
// at least that side's gap away along one axis and the own row's (column's)
// gap along the other; the bound grows with r. For a point far outside the
// grid it ends the search long before r * cell would.
inline double ring_bound(const CellGrid& g, const Query& pt, int ci, int cj, int r) {
  const double dx0 = axis_gap(pt.p, g.xmin, g.cell, ci);
  const double dy0 = axis_gap(pt.q, g.ymin, g.cell, cj);
  double bound = kInf;
  for (const int col : {ci - r, ci + r})
    if (col >= 0 && col < g.nx) bound = std::min(bound, std::hypot(axis_gap(pt.p, g.xmin, g.cell, col), dy0));
  for (const int row : {cj - r, cj + r})
    if (row >= 0 && row < g.ny) bound = std::min(bound, std::hypot(axis_gap(pt.q, g.ymin, g.cell, row), dx0));
  return bound;
}

void search_cells(const SegmentGrid& top, const CellGrid& g, int ci, int cj,
                  const SegmentEnds& segs, std::vector<int>& stamp, const Query& pt,
                  Nearest& best);

// A cell with a finer grid is searched through it, from the fine cell
// nearest the point.
inline void visit_cell(const SegmentGrid& top, const CellGrid& g, int col, int row,
                       const SegmentEnds& segs, std::vector<int>& stamp,
                       const Query& pt, Nearest& best) {
  const std::size_t c = static_cast<std::size_t>(row) * g.nx + col;
  if (!g.finer.empty() && g.finer[c] >= 0) {
    const CellGrid& f = top.finer_grids[g.finer[c]];
    search_cells(top, f, cell_of(pt.p, f.xmin, f.cell, f.nx), cell_of(pt.q, f.ymin, f.cell, f.ny),
                 segs, stamp, pt, best);
    return;
  }
  for (std::size_t k = g.cell_start[c]; k < g.cell_start[c + 1]; ++k)
    visit_item(top, g.items[k], segs, stamp, pt, best);
}

// Square rings of cells around the point's nearest cell (ci, cj), grown until
// no cell left unexamined can hold a segment as near as the best one (ties
// keep going so that the lowest index wins). Within a ring only the cells in
// reach of the best distance so far are visited, and the search also ends
// once every cell in reach has been visited: the cells left out hold no
// segment whose computed distance could match the best, so the answer is
// the same.
void search_cells(const SegmentGrid& top, const CellGrid& g, int ci, int cj,
                  const SegmentEnds& segs, std::vector<int>& stamp, const Query& pt,
                  Nearest& best) {
  const int rmax = std::max(g.nx, g.ny);
  // The window of the best distance so far, formed again only when that
  // distance changes; an infinite distance reaches every cell.
  Window w = {0, g.nx - 1, 0, g.ny - 1};
  double w_dist = kInf;
  for (int r = 0;; ++r) {
    if (best.dist != w_dist) {
      w = reach_window(g, pt, best.dist);
      w_dist = best.dist;
    }
    const int col_lo = std::max(ci - r, w.col_lo), col_hi = std::min(ci + r, w.col_hi);
    const int row_lo = std::max(cj - r, w.row_lo), row_hi = std::min(cj + r, w.row_hi);
    for (int col = col_lo; col <= col_hi; ++col) {
      if (col == ci - r || col == ci + r) {
        for (int row = row_lo; row <= row_hi; ++row)
          visit_cell(top, g, col, row, segs, stamp, pt, best);
      } else {
        if (cj - r >= row_lo) visit_cell(top, g, col, cj - r, segs, stamp, pt, best);
        if (cj + r <= row_hi) visit_cell(top, g, col, cj + r, segs, stamp, pt, best);
      }
    }
    if (r + 1 > rmax || r * g.cell > best.dist) break;
    if (ring_bound(g, pt, ci, cj, r + 1) > best.dist * kFarther + pt.slack) break;
    if (best.dist != w_dist) {
      w = reach_window(g, pt, best.dist);
      w_dist = best.dist;
    }
    if (w.col_lo >= ci - r && w.col_hi <= ci + r && w.row_lo >= cj - r && w.row_hi <= cj + r)
      break;
  }
}

Nearest search_nearest(const SegmentGrid& g, const SegmentEnds& segs,
                       std::vector<int>& stamp, const Query& pt) {
  Nearest best = {kInf, -1, 0, kInf};
  for (const int s : g.far) evaluate_segment(s, segs, stamp, pt, best);
  search_cells(g, g, pt.ci, pt.cj, segs, stamp, pt, best);
  return best;
}

// The searchable points (both coordinates finite), ordered by their own
// cell. Each point's answer does not depend on the others, and its index
// serves as its visit stamp whatever the order, so neighbouring points are
// searched one after another and find the grid around them in cache. Cells
// are found per block of points, and the points sorted into them in bands
// of rows, on up to `threads` threads.
quorlan::FreshArray<Query> points_by_cell(const SegmentGrid& g, const double* px,
                                          const double* py, int n, int threads) {
  std::vector<int> cell = quorlan::large_vector(n, -1);
  const std::size_t blocks = quorlan::count_blocks(n, kSegmentBlock);
  std::vector<std::size_t> per_block(blocks, 0);
  quorlan::run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    const quorlan::ItemRange range = quorlan::block_items(b, n, kSegmentBlock);
    for (std::size_t k = range.lo; k < range.hi; ++k) {
      if (!std::isfinite(px[k]) || !std::isfinite(py[k])) continue;
      cell[k] = cell_of(py[k], g.ymin, g.cell, g.ny) * g.nx + cell_of(px[k], g.xmin, g.cell, g.nx);
      ++per_block[b];
    }
  });
  std::size_t searchable = 0;
  for (const std::size_t count : per_block) searchable += count;
  // Each point is written by the band of its cell.
  quorlan::FreshArray<Query> order(searchable);
  const std::size_t bands = n < static_cast<int>(kSegmentBlock)
                                ? 1
                                : std::min<std::size_t>(std::max(threads, 1), 8);
  std::vector<std::size_t> start;
  quorlan::sort_into_cells(
      quorlan::row_bands(g.nx, g.ny, bands), threads,
      [&](std::size_t lo, std::size_t hi, auto f) {
        for (int k = 0; k < n; ++k)
          if (cell[k] >= 0 && static_cast<std::size_t>(cell[k]) >= lo &&
              static_cast<std::size_t>(cell[k]) < hi)
            f(static_cast<std::size_t>(cell[k]), k);
      },
      [&](std::size_t at, int k) {
        const double scale = std::max(g.magnitude, std::max(std::fabs(px[k]), std::fabs(py[k])));
        order[at] = {px[k], py[k], k, cell[k] % g.nx, cell[k] / g.nx,
                     std::max(scale * kScaleSlack, kMinSlack)};
      },
      start);
  return order;
}

// Points searched per block of work.
const std::size_t kQueryBlock = 4096;

// A thread's visit stamps (one per segment and fan) and the answers of its
// current block.
struct QueryScratch {
  std::vector<int> stamp;
  std::vector<Nearest> found;
  explicit QueryScratch(std::size_t items)
      : stamp(quorlan::large_vector(items, -1)), found(kQueryBlock) {}
};

}  // namespace

// The searches run in blocks of points, each thread with its own visit
// stamps; each point's answer is its own, so the result is the same for any
// number of threads.
List quorlan::nearest_segments(const NumericVector& px, const NumericVector& py,
                               const NumericVector& x1, const NumericVector& y1,
                               const NumericVector& x2, const NumericVector& y2, int threads) {
  const int n = quorlan::count32(px, "px");
  const int m = quorlan::count32(x1, "x1");
  IntegerVector seg(n, NA_INTEGER);
  NumericVector dist(n, NA_REAL), t(n, NA_REAL);
  if (m > 0) {
    quorlan::require_length(py, n, "py", "px");
    quorlan::require_length(y1, m, "y1", "x1");
    quorlan::require_length(x2, m, "x2", "x1");
    quorlan::require_length(y2, m, "y2", "x1");
    const double *xs = x1.begin(), *ys = y1.begin(), *xe = x2.begin(), *ye = y2.begin();
    SegmentGrid grid = build_segment_grid(xs, ys, xe, ye, m, threads);
    const quorlan::FreshArray<Query> order =
        points_by_cell(grid, px.begin(), py.begin(), n, threads);
    // Road layers seldom crowd a cell: the points are gathered for the
    // split only where one is.
    if (has_crowded_cell(grid)) {
      std::vector<Place> places = quorlan::large_vector(order.size(), Place{});
      for (std::size_t k = 0; k < order.size(); ++k) places[k] = {order[k].p, order[k].q};
      split_crowded_cells(grid, grid.finer_grids, xs, ys, xe, ye, m, grid.magnitude, places, 0);
    }
    const SegmentEnds segs = {xs, ys, xe, ye};
    int* seg_out = seg.begin();
    double *dist_out = dist.begin(), *t_out = t.begin();
    const std::size_t blocks = (order.size() + kQueryBlock - 1) / kQueryBlock;
    quorlan::run_blocks(
        blocks, threads, [&grid, m] { return QueryScratch(m + grid.fans.size()); },
        [&](QueryScratch& scratch, std::size_t b) {
          const std::size_t first = b * kQueryBlock;
          const std::size_t last = std::min(order.size(), first + kQueryBlock);
          for (std::size_t q = first; q < last; ++q)
            scratch.found[q - first] = search_nearest(grid, segs, scratch.stamp, order[q]);
          // The answers go to the points' places in input order, scattered,
          // once the block's searches are done: stores that miss the cache
          // amid the searches would hold up the searches' own loads.
          for (std::size_t q = first; q < last; ++q) {
            const Nearest& best = scratch.found[q - first];
            const int k = order[q].k;
            seg_out[k] = best.seg + 1;
            dist_out[k] = best.dist;
            t_out[k] = best.t;
          }
        });
  }
  return List::create(Named("seg") = seg, Named("dist") = dist, Named("t") = t);
}

// [[Rcpp::export]]
List nearest_segment(NumericVector px, NumericVector py, NumericVector x1,
                     NumericVector y1, NumericVector x2, NumericVector y2) {
  return quorlan::nearest_segments(px, py, x1, y1, x2, y2, 1);
}

// [[Rcpp::export]]
LogicalVector points_in_rings(NumericVector px, NumericVector py,
                              NumericVector rx, NumericVector ry,
                              IntegerVector ring_id) {
  const int n = quorlan::count32(px, "px");
  const int m = quorlan::count32(rx, "rx");
  quorlan::require_length(py, n, "py", "px");
  quorlan::require_length(ry, m, "ry", "rx");
  quorlan::require_length(ring_id, m, "ring_id", "rx");
  LogicalVector inside(n);
  // A ring is a maximal run of equal ids; the value itself means nothing.
  const int* id = ring_id.begin();
  std::vector<int> ring_start, ring_end;
  for (int s = 0; s < m;) {
    int e = s;
    while (e + 1 < m && id[e + 1] == id[s]) ++e;
    ring_start.push_back(s);
    ring_end.push_back(e);
    s = e + 1;
  }
  const double *xs = px.begin(), *ys = py.begin(), *rxs = rx.begin(), *rys = ry.begin();
  int* out = inside.begin();
  if (m <= quorlan::kScanEdges) {
    for (int i = 0; i < n; ++i)
      out[i] = quorlan::inside_rings(xs[i], ys[i], rxs, rys, ring_start, ring_end);
  } else {
    const quorlan::BandIndex ix =
        quorlan::build_band_index(quorlan::countable_edges(rxs, rys, ring_start, ring_end));
    for (int i = 0; i < n; ++i) out[i] = quorlan::inside_banded(xs[i], ys[i], ix);
  }
  return inside;
}
