// Kernel-weighted cross-products of scores on a lattice: observations in the
// cells of a regular grid (a raster's cells, planar or in equal steps of
// longitude and latitude), with empty cells allowed.
//
// On a lattice the distance between two cells depends only on their row and
// column offsets (planar) or on their two rows and their column offset
// (longitude/latitude), so each weight is computed once per offset or per
// pair of rows, and the sum over a cell's neighbours becomes a sum along
// rows: for the uniform kernel a box sum, the difference of two prefix sums;
// for the others a short convolution with the tabled weights. No pair is
// searched and no distance is computed per pair.
//
// With S_a the summed scores of cell a in one group (a panel's period), the
// cross-product is Q + Q' with Q = sum_a S_a (t_a + S_a / 2)', where t_a
// sums w_ab S_b over the cells b of later rows within reach plus half of
// those of a's own row (a itself with weight 1 included): each pair of cells
// is weighed once in Q + Q'. Blocks of rows are fixed by the data and each
// keeps its own partial sums, added in block order, so results do not depend
// on the number of threads.
//
// Plain C++: the checks and R's side are in hac_lattice.cpp.
#ifndef QUORLAN_LATTICE_H
#define QUORLAN_LATTICE_H

#include "blocks.h"
#include "kernels.h"
#include "pages.h"
#include "sphere.h"
#include "sums.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quorlan {

namespace lattice {

// Coordinates within this fraction of a step of their grid position lie on
// it: rounding in computing cell centres (a few 1e-14 of a step for
// rasters of a million columns) passes, a coordinate moved on purpose does
// not.
const double kOnGrid = 1e-9;

// A regular axis: value origin + i * step for i in [0, count).
struct Axis {
  double origin = 0, step = 0;
  int count = 1;
};

// r rounded to the nearest whole number, for |r| below 2^51: one addition
// and one subtraction where the library's rounding is a call.
inline double nearest_whole(double r) {
  const double shift = 6755399441055744.0;
  return (r + shift) - shift;
}

// Whether v[0, n) lies on a regular axis of at most `most` positions; if so
// the axis, with the position of each value in index[0, n). The step is the
// greatest that divides every difference from the least value: found from
// the nearest value to it, and refined by the residue of any value that is
// not a whole number of steps away (a missing column next to the least).
inline bool regular_axis(const double* v, int n, long long most, Axis& axis, int* index) {
  axis = Axis();
  if (n == 0) return true;
  const double lo = *std::min_element(v, v + n), hi = *std::max_element(v, v + n);
  axis.origin = lo;
  if (hi == lo) {
    std::fill(index, index + n, 0);
    return true;
  }
  const double narrowest = (hi - lo) / static_cast<double>(most);
  double step = hi - lo;
  for (int i = 0; i < n; ++i)
    if (v[i] > lo) step = std::min(step, v[i] - lo);
  if (step < narrowest) return false;
  for (int pass = 0; pass < 8; ++pass) {
    double residue = step;
    const double per = 1 / step;
    for (int i = 0; i < n; ++i) {
      const double r = (v[i] - lo) * per;
      const double off = std::fabs(r - nearest_whole(r));
      if (off > 1e-6) residue = std::min(residue, off * step);
    }
    if (residue == step) break;
    step = residue;
    if (step < narrowest) return false;
  }
  const double span = std::nearbyint((hi - lo) / step);
  if (!(span >= 1) || span + 1 > static_cast<double>(most)) return false;
  step = (hi - lo) / span;
  const double per = 1 / step, within = kOnGrid * step;
  bool on = true;
  for (int i = 0; i < n; ++i) {
    const double at = nearest_whole((v[i] - lo) * per);
    on &= std::fabs(v[i] - (lo + at * step)) <= within;
    index[i] = static_cast<int>(at);
  }
  if (!on) return false;
  axis.step = step;
  axis.count = static_cast<int>(span) + 1;
  return true;
}

// Longitudes on an axis whose step divides the circle into `circle`
// columns: the columns taken round the circle from the first after the
// widest run of empty ones, so that a raster across the antimeridian is one
// block of columns. Returns the count of columns from the first to the last
// occupied.
inline int columns_round_circle(int n, int circle, int* index) {
  std::vector<char> used(circle, 0);
  for (int i = 0; i < n; ++i) {
    index[i] %= circle;
    used[index[i]] = 1;
  }
  int start = 0, widest = -1;
  for (int c = 0; c < circle; ++c) {
    if (!used[c]) continue;
    int next = (c + 1) % circle, gap = 0;
    while (!used[next]) {
      next = (next + 1) % circle;
      ++gap;
    }
    if (gap > widest) {
      widest = gap;
      start = next;
    }
  }
  for (int i = 0; i < n; ++i) index[i] = (index[i] - start + circle) % circle;
  return circle - widest;
}

// The grid as the fold reads it: nx columns and ny rows, steps dx and dy,
// the first row's latitude y0 on the sphere; `circle` is nx where the
// columns go round the circle of longitudes (pairs across its two ends),
// otherwise 0.
struct Shape {
  int nx = 1, ny = 1, circle = 0;
  double dx = 0, dy = 0, y0 = 0;
  bool sphere = false;
};

// The cells of one pair of rows within reach: column offsets [lo, hi], the
// weight of offset c at taps[|c|], halved for a row with itself (all 1 for
// the uniform kernel, which keeps none).
struct RowPair {
  int lo = 0, hi = -1;
  std::size_t taps = 0;
};

// For each row (one shared row on the plane) the pairs with rows r + dr,
// dr = 0, 1, ..., while any cell is within reach.
struct Reach {
  std::vector<std::vector<RowPair>> pairs;
  std::vector<double> taps;
  int margin = 0;
};

// The distance between cells dr rows and dc columns apart, starting from
// row r: planar in units scaled by 2^shift (as the planar kernel scales
// its coordinates); on the sphere the haversine distance in km.
struct CellDistance {
  Shape s;
  int shift = 0;
  std::vector<double> cos_row;

  explicit CellDistance(const Shape& shape) : s(shape) {
    const double extent = std::max(s.dx * s.nx, s.dy * s.ny);
    shift = extent > 0 ? -std::ilogb(extent) : 0;
    if (s.sphere) {
      cos_row.resize(s.ny);
      for (int r = 0; r < s.ny; ++r) cos_row[r] = cos_latitude(s.y0 + r * s.dy);
    }
  }

  double scaled(double h) const { return s.sphere ? h : std::max(std::ldexp(h, shift), DBL_MIN); }

  double operator()(int r, int dr, int dc) const {
    if (!s.sphere) {
      const double a = std::ldexp(dc * s.dx, shift), b = std::ldexp(dr * s.dy, shift);
      return std::sqrt(a * a + b * b);
    }
    const double sl = std::sin(dr * s.dy * kRadian / 2), tl = std::sin(dc * s.dx * kRadian / 2);
    const double h = sl * sl + (cos_row[r] * cos_row[r + dr]) * (tl * tl);
    return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(h)));
  }
};

// The widest column offset of a pair of rows: all nx - 1 on the plane, half
// the circle where columns wrap.
inline int widest_offset(const Shape& s) {
  return s.circle > 0 ? s.circle / 2 : s.nx - 1;
}

// The column window of a pair of rows whose offsets up to m are in reach:
// where columns wrap, each column of the circle at most once.
inline RowPair window(const Shape& s, int m) {
  RowPair p;
  if (s.circle > 0) {
    p.lo = -std::min(m, (s.circle - 1) / 2);
    p.hi = std::min(m, s.circle / 2);
  } else {
    p.lo = -std::min(m, s.nx - 1);
    p.hi = std::min(m, s.nx - 1);
  }
  return p;
}

// The largest column offset of rows r, r + dr within cutoff h (scaled), or
// -1: by bisection for the uniform kernel, which needs no weights; the
// distance grows with the offset.
inline int reach_of(const CellDistance& dist, int r, int dr, double h, int widest) {
  if (!(dist(r, dr, 0) <= h)) return -1;
  int in = 0, out = widest + 1;
  while (out - in > 1) {
    const int mid = in + (out - in) / 2;
    if (dist(r, dr, mid) <= h) in = mid;
    else out = mid;
  }
  return in;
}

// The pairs of rows within cutoff `cutoff` and their weights, for the rows
// [0, rows) (1 on the plane, where every row has the same pairs).
inline Reach lattice_reach(const Shape& s, KernelKind kind, double cutoff, int threads) {
  const CellDistance dist(s);
  const double h = dist.scaled(cutoff);
  const int rows = s.sphere ? s.ny : 1, widest = widest_offset(s);
  Reach out;
  out.pairs.resize(rows);
  std::vector<std::vector<double>> taps(rows);
  const std::size_t per = 8;
  run_blocks(count_blocks(rows, per), threads, [] { return 0; }, [&](int, std::size_t b) {
    const ItemRange range = block_items(b, rows, per);
    for (std::size_t r = range.lo; r < range.hi; ++r) {
      const int top = s.sphere ? s.ny - 1 - static_cast<int>(r) : s.ny - 1;
      for (int dr = 0; dr <= top; ++dr) {
        int m;
        if (kind == KernelKind::uniform) {
          m = reach_of(dist, static_cast<int>(r), dr, h, widest);
        } else {
          m = -1;
          const std::size_t first = taps[r].size();
          for (int dc = 0; dc <= widest; ++dc) {
            const double w = kernel_weight(kind, dist(static_cast<int>(r), dr, dc), h);
            if (!(w >= 0)) break;
            // A row's own pairs count half in Q (exactly: a power of two).
            taps[r].push_back(dr == 0 ? 0.5 * w : w);
            m = dc;
          }
          if (m < 0) taps[r].resize(first);
        }
        if (m < 0) break;
        RowPair p = window(s, m);
        if (kind != KernelKind::uniform) p.taps = taps[r].size() - static_cast<std::size_t>(m) - 1;
        out.pairs[r].push_back(p);
      }
    }
  });
  std::vector<std::size_t> base(rows + 1, 0);
  for (int r = 0; r < rows; ++r) base[r + 1] = base[r] + taps[r].size();
  out.taps.resize(base[rows]);
  for (int r = 0; r < rows; ++r) {
    std::copy(taps[r].begin(), taps[r].end(), out.taps.begin() + base[r]);
    for (RowPair& p : out.pairs[r]) {
      p.taps += base[r];
      out.margin = std::max({out.margin, -p.lo, p.hi});
    }
  }
  return out;
}

// The sum of a row's values over the columns [a, e) of its padded layout, as
// the difference of prefix sums kept in two parts: the sums of the whole
// blocks of kPrefixBlock columns before each column's block (`base`), and
// the sums within its block before it (`part`). The two differences are
// taken apart, so the rounding is that of sums over the box and a block on
// either side, not over the row.
const int kPrefixBlock = 64;

inline void prefix_parts(const double* row, int width, double* base, double* part) {
  double before = 0, inside = 0;
  for (int c = 0; c <= width; ++c) {
    if (c % kPrefixBlock == 0) {
      before += inside;
      inside = 0;
    }
    base[c] = before;
    part[c] = inside;
    if (c < width) inside += row[c];
  }
}

// t[c] += scale * sum of the box [c + lo, c + hi] for c in [0, nx), the row
// padded by `margin` columns on the left.
inline void add_box_sums(double* t, const double* base, const double* part, int nx, int margin,
                         int lo, int hi, double scale) {
  const double* b_hi = base + margin + hi + 1;
  const double* p_hi = part + margin + hi + 1;
  const double* b_lo = base + margin + lo;
  const double* p_lo = part + margin + lo;
  for (int c = 0; c < nx; ++c) t[c] += scale * ((b_hi[c] - b_lo[c]) + (p_hi[c] - p_lo[c]));
}

// t[c] += sum over dc in [lo, hi] of w[|dc|] row[c + dc] for c in [0, nx),
// the weights already scaled; the symmetric offsets are added in pairs.
// Lanes of any width give each column the same sums in the same order.
template <typename V>
QUORLAN_ANY_WIDTH void add_tap_sums_on(double* t, const double* row, int nx, int lo, int hi,
                                       const double* w) {
  constexpr int L = lane_count<V>();
  const int both = std::min(-lo, hi);
  int c = 0;
  for (; c + L <= nx; c += L) {
    V x, y, acc;
    load_lanes(row + c, x);
    acc = w[0] * x;
    for (int d = 1; d <= both; ++d) {
      load_lanes(row + c + d, x);
      load_lanes(row + c - d, y);
      acc += w[d] * (x + y);
    }
    for (int d = both + 1; d <= hi; ++d) {
      load_lanes(row + c + d, x);
      acc += w[d] * x;
    }
    for (int d = both + 1; d <= -lo; ++d) {
      load_lanes(row + c - d, x);
      acc += w[d] * x;
    }
    load_lanes(t + c, x);
    store_lanes(t + c, x + acc);
  }
  for (; c < nx; ++c) {
    double acc = w[0] * row[c];
    for (int d = 1; d <= both; ++d) acc += w[d] * (row[c + d] + row[c - d]);
    for (int d = both + 1; d <= hi; ++d) acc += w[d] * row[c + d];
    for (int d = both + 1; d <= -lo; ++d) acc += w[d] * row[c - d];
    t[c] += acc;
  }
}

inline void add_tap_sums_narrow(double* t, const double* row, int nx, int lo, int hi,
                                const double* w) {
  add_tap_sums_on<Two>(t, row, nx, lo, hi, w);
}

#ifdef QUORLAN_WIDE_PATH
QUORLAN_AVX2 inline void add_tap_sums_wide(double* t, const double* row, int nx, int lo, int hi,
                                           const double* w) {
  add_tap_sums_on<Four>(t, row, nx, lo, hi, w);
}
#endif

inline void add_tap_sums(double* t, const double* row, int nx, int lo, int hi, const double* w) {
#ifdef QUORLAN_WIDE_PATH
  if (wide_lanes()) return add_tap_sums_wide(t, row, nx, lo, hi, w);
#endif
  add_tap_sums_narrow(t, row, nx, lo, hi, w);
}

// The cells of the groups laid out as padded rows: for group g, row r and
// score column j the row of summed scores at rows[((g * ny + r) * k + j) *
// width], its cells from column `margin` on; the observation counts likewise
// at counts[(g * ny + r) * width]. Where columns wrap, the padding repeats
// the row round the circle; otherwise it is zero.
struct Layout {
  int k = 0, groups = 0, width = 0, margin = 0, nx = 0;
  std::vector<double> rows, counts;

  std::size_t row_at(int g, int r, int j, int ny) const {
    return ((static_cast<std::size_t>(g) * ny + r) * k + j) * width;
  }
};

inline Layout lay_out(const Shape& s, int margin, const int* col, const int* row,
                      const int* group, int groups, const double* scores, int n, int k,
                      int threads) {
  Layout out;
  out.k = k;
  out.groups = groups;
  out.margin = margin;
  out.nx = s.nx;
  out.width = out.nx + 2 * margin;
  const std::size_t lines = static_cast<std::size_t>(groups) * s.ny;
  out.rows = large_vector(lines * k * out.width, 0.0);
  out.counts = large_vector(lines * out.width, 0.0);
  for (int i = 0; i < n; ++i) {
    const int g = group[i] - 1;
    const std::size_t at = margin + col[i];
    for (int j = 0; j < k; ++j)
      out.rows[out.row_at(g, row[i], j, s.ny) + at] +=
          scores[static_cast<std::size_t>(j) * n + i];
    out.counts[(static_cast<std::size_t>(g) * s.ny + row[i]) * out.width + at] += 1;
  }
  if (s.circle > 0 && margin > 0) {
    const int nx = out.nx;
    auto wrap = [nx, margin](double* line) {
      for (int c = 0; c < margin; ++c) {
        line[c] = line[margin + ((c - margin) % nx + nx) % nx];
        line[margin + nx + c] = line[margin + c % nx];
      }
    };
    const std::size_t per = 64;
    run_blocks(count_blocks(lines, per), threads, [] { return 0; }, [&](int, std::size_t b) {
      const ItemRange range = block_items(b, lines, per);
      for (std::size_t l = range.lo; l < range.hi; ++l) {
        for (int j = 0; j < k; ++j) wrap(out.rows.data() + (l * k + j) * out.width);
        wrap(out.counts.data() + l * out.width);
      }
    });
  }
  return out;
}

// The prefix parts of every padded row of `values` (lines of `width`).
struct Prefixes {
  FreshArray<double> base, part;
};

inline Prefixes prefixes_of(const std::vector<double>& values, int width, int threads) {
  const std::size_t lines = values.size() / width, stride = width + 1;
  Prefixes p;
  FreshArray<double>(lines * stride).swap(p.base);
  FreshArray<double>(lines * stride).swap(p.part);
  const std::size_t per = 64;
  run_blocks(count_blocks(lines, per), threads, [] { return 0; }, [&](int, std::size_t b) {
    const ItemRange range = block_items(b, lines, per);
    for (std::size_t l = range.lo; l < range.hi; ++l)
      prefix_parts(values.data() + l * width, width, p.base.data() + l * stride,
                   p.part.data() + l * stride);
  });
  return p;
}

// One block of rows [r0, r1) of group g: Q (k x k, row-major) and the
// ordered pairs of observations within the cutoff, all (each with itself
// included) and those in different cells, for one cutoff. `score_prefix` is
// empty unless the kernel is uniform; `t` is scratch of k * nx.
inline void fold_rows(const Shape& s, const Layout& lay, const Prefixes& score_prefix,
                      const Prefixes& count_prefix, const Reach& reach, bool uniform, int g,
                      int r0, int r1, double* q, double& all, double& distinct,
                      std::vector<double>& t) {
  const int k = lay.k, nx = s.nx, width = lay.width, margin = lay.margin;
  const std::size_t stride = width + 1;
  t.assign(static_cast<std::size_t>(k) * nx, 0.0);
  std::vector<double> near(nx);
  for (int r = r0; r < r1; ++r) {
    std::fill(t.begin(), t.end(), 0.0);
    std::fill(near.begin(), near.end(), 0.0);
    const std::vector<RowPair>& with = reach.pairs[s.sphere ? r : 0];
    for (std::size_t dr = 0; dr < with.size() && r + static_cast<int>(dr) < s.ny; ++dr) {
      const RowPair& p = with[dr];
      const int rb = r + static_cast<int>(dr);
      const double scale = dr == 0 ? 0.5 : 1.0;
      const std::size_t line = static_cast<std::size_t>(g) * s.ny + rb;
      add_box_sums(near.data(), count_prefix.base.data() + line * stride,
                   count_prefix.part.data() + line * stride, nx, margin, p.lo, p.hi, scale);
      for (int j = 0; j < k; ++j) {
        double* tj = t.data() + static_cast<std::size_t>(j) * nx;
        const std::size_t at = line * k + j;
        if (uniform) {
          add_box_sums(tj, score_prefix.base.data() + at * stride,
                       score_prefix.part.data() + at * stride, nx, margin, p.lo, p.hi, scale);
        } else {
          add_tap_sums(tj, lay.rows.data() + at * width + margin, nx, p.lo, p.hi,
                       reach.taps.data() + p.taps);
        }
      }
    }
    const double* own_count = lay.counts.data() + (static_cast<std::size_t>(g) * s.ny + r) * width + margin;
    for (int c = 0; c < nx; ++c) {
      all += 2 * own_count[c] * near[c];
      distinct += 2 * own_count[c] * near[c] - own_count[c] * own_count[c];
    }
    for (int a = 0; a < k; ++a) {
      const double* sa = lay.rows.data() + lay.row_at(g, r, a, s.ny) + margin;
      for (int b = 0; b < k; ++b) {
        const double* tb = t.data() + static_cast<std::size_t>(b) * nx;
        double sum = 0;
        for (int c = 0; c < nx; ++c) sum += sa[c] * tb[c];
        q[static_cast<std::size_t>(a) * k + b] += sum;
      }
    }
  }
}

}  // namespace lattice

}  // namespace quorlan

#endif
