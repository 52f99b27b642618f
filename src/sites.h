// Kernel-weighted cross-products of scores over points in space, shared by
// the great-circle and the planar Conley kernels.
//
// Points at one location form a site, and the scores of a site's points in
// one group (a panel's period) are summed first: observations geocoded to a
// few shared centroids then cost one pair of site groups, not one pair per
// two observations. With S_a the summed scores of site group a, the result
// is D + M + M': D = sum_a S_a S_a' (each site group with itself, weight
// 1), M = sum_a S_a t_a', t_a = sum_b w_ab S_b over the site groups b of the
// same group at later sites within reach, so each pair of sites is weighed
// once; D + M + M' is gathered as Q + Q', Q = sum_a S_a (t_a + S_a / 2)'.
//
// Sites are found through a grid of cubes laid over the points' extent,
// each cube at least as wide as the reach, so that two sites within reach
// lie in the same or adjacent cubes; only occupied cubes are stored. Blocks
// of sites are fixed by the data and each writes its own partial result,
// summed in block order, so results do not depend on the number of threads.
//
// A large problem can be cut into tiles of locations, each evaluated on its
// own with a halo of the points within reach of it: given each point's tile
// and the tile being evaluated, a pair of sites counts there only if the
// lower of their two tiles is that tile, and a site's own term only in its
// own tile, so the tiles' results add up to the whole.
#ifndef QUORLAN_SITES_H
#define QUORLAN_SITES_H

#include "blocks.h"
#include "grid.h"
#include "pages.h"
#include "sphere.h"
#include "sums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#ifdef QUORLAN_WIDE_PATH
#include <immintrin.h>
#endif

namespace quorlan {

// A point as given (equal locations (a, b) make one site), with its cube in
// the grid, its group and its position in the input. Its place in grid
// space is computed from (a, b) where needed rather than stored: the points
// of a large problem are many, and each byte of them is sorted.
struct SitePoint {
  std::uint64_t cube;
  double a, b;
  int group;
  int index;
};

// Points sorted by (cube, location, group, input position); runs of one
// location are sites, runs of one group within a site are site groups.
struct SiteGrid {
  FreshArray<int> point_sg;        // site group of each point, by input position
  // Grid positions of the sites, by axis: every site's x, then every y,
  // then every z, so that neighbouring sites' coordinates load together.
  FreshArray<double> where;
  FreshArray<int> site_start;      // sites + 1 offsets into the site groups
  FreshArray<int> sg_group;        // group of each site group
  FreshArray<double> sg_count;     // points of each site group
  // Whether every site holds one site group (a cross-section, or a panel
  // whose locations each hold one period): pairs of sites are then pairs
  // of site groups.
  bool one_group_per_site = false;
  // Whether all site groups are of one group (a cross-section).
  bool one_group = true;
  // Whether every site group holds one point (no two points share a
  // location in one group).
  bool one_point_per_group = false;
  std::vector<std::uint64_t> keys; // per occupied cube, ascending
  std::vector<int> cube_start;     // cubes + 1 offsets into the sites
  FreshArray<int> site_cube;       // cube of each site
  // For a grid with few cubes, by the rank of every cube in key order
  // (cube_rank()), and one past the last: the first site in that cube or a
  // later one; empty for a grid with many cubes.
  std::vector<int> rank_site;
  // Sites with the same sequence of groups (a balanced panel's units) share
  // a pattern number, so their site groups pair one to one.
  std::vector<int> pattern;
  int cubes[3];
  // Tiled evaluation: each site's tile, and the tile evaluated; empty when
  // the whole problem is evaluated at once.
  std::vector<int> site_tile;
  int own_tile = 0;
  // Kept for kernels that measure distances from the locations as given
  // rather than from grid positions: each site's a, b and cos(a in
  // degrees), side by side, filled only when the grid is built with
  // `keep_locations`.
  FreshArray<double> site_loc;
};


namespace sites {

// Cubes along each axis are capped so that a cube key fits in 63 bits; a
// very small reach against a wide extent then gets cubes wider than the
// reach, which only adds candidates.
const int kKeyBits = 21;
const double kMaxCubes = static_cast<double>((1 << kKeyBits) - 1);

// Cubes widened to fit the extent cost less in added candidates than
// numbering the occupied cubes alone until a point shares its cube with
// about this many others (a far outlier beside a crowd); the crowding is
// estimated from a sample of this many points.
const double kCrowdedCube = 1024;
const std::size_t kCrowdSample = 4096;

// A block of sites ends after about this many site groups, or sooner once
// its sites have about kBlockCandidates candidate sites to test in all
// (crowded cubes): a block then takes some milliseconds, so that threads
// share the work evenly and an interrupt is seen soon.
const int kBlockSiteGroups = 2048;
const double kBlockCandidates = 1 << 22;
// Points placed, and site groups gathered, per block of the preparation.
const std::size_t kPrepBlock = 1 << 14;
// Points placed per call of a grid's place(), so that it can place several
// side by side.
const std::size_t kPlaceBatch = 64;

inline std::uint64_t pack(int cx, int cy, int cz) {
  return (static_cast<std::uint64_t>(cx) << (2 * kKeyBits)) |
         (static_cast<std::uint64_t>(cy) << kKeyBits) | static_cast<std::uint64_t>(cz);
}

struct PointBefore {
  bool operator()(const SitePoint& p, const SitePoint& q) const {
    if (p.cube != q.cube) return p.cube < q.cube;
    if (p.a != q.a) return p.a < q.a;
    if (p.b != q.b) return p.b < q.b;
    if (p.group != q.group) return p.group < q.group;
    return p.index < q.index;
  }
};

// PointBefore for points of one cube that came in input order: their
// positions are then in order already, and insertion, which keeps the
// order of equals, only needs the rest of the comparison.
inline bool located_before(const SitePoint& p, const SitePoint& q) {
  if (p.a != q.a) return p.a < q.a;
  if (p.b != q.b) return p.b < q.b;
  return p.group < q.group;
}

// Cubes of up to this many points are sorted by insertion.
const std::ptrdiff_t kInsertionSort = 32;

// Sorts the points [first, last) of one cube, in input order, by
// PointBefore.
inline void sort_cube(SitePoint* first, SitePoint* last) {
  if (last - first > kInsertionSort) return std::sort(first, last, PointBefore());
  for (SitePoint* i = first + 1; i < last; ++i) {
    const SitePoint p = *i;
    SitePoint* j = i;
    for (; j > first && located_before(p, j[-1]); --j) *j = j[-1];
    *j = p;
  }
}

// Numbers the group sequences of the sites: equal sequences get equal
// numbers.
inline std::vector<int> group_patterns(const SiteGrid& g) {
  const std::size_t n_sites = g.site_start.size() - 1;
  std::vector<int> pattern = large_vector(n_sites, -1);
  std::unordered_map<std::uint64_t, std::vector<int>> seen;
  int next = 0;
  for (std::size_t s = 0; s < n_sites; ++s) {
    const int lo = g.site_start[s], hi = g.site_start[s + 1];
    std::uint64_t hash = 1469598103934665603ULL;
    for (int t = lo; t < hi; ++t)
      hash = (hash ^ static_cast<std::uint32_t>(g.sg_group[t])) * 1099511628211ULL;
    std::vector<int>& same = seen[hash];
    for (const int o : same) {
      const int olo = g.site_start[o];
      if (g.site_start[o + 1] - olo == hi - lo &&
          std::equal(g.sg_group.begin() + lo, g.sg_group.begin() + hi, g.sg_group.begin() + olo)) {
        pattern[s] = pattern[o];
        break;
      }
    }
    if (pattern[s] < 0) {
      pattern[s] = next++;
      same.push_back(static_cast<int>(s));
    }
  }
  return pattern;
}

// Sorts the points by PointBefore, a total order (input positions
// differ), in slices sorted side by side and then merged: the same order
// for any number of threads.
inline void sort_points(FreshArray<SitePoint>& points, int threads) {
  const std::size_t n = points.size();
  std::size_t slices = std::min<std::size_t>(std::max(threads, 1), 8);
  if (n < 2 * kPrepBlock) slices = 1;
  std::vector<std::size_t> bound(slices + 1);
  for (std::size_t s = 0; s <= slices; ++s) bound[s] = n * s / slices;
  run_blocks(slices, threads, [] { return 0; }, [&](int, std::size_t s) {
    std::sort(points.begin() + bound[s], points.begin() + bound[s + 1], PointBefore());
  });
  for (std::size_t width = 1; width < slices; width *= 2)
    for (std::size_t s = 0; s + width < slices; s += 2 * width)
      std::inplace_merge(points.begin() + bound[s], points.begin() + bound[s + width],
                         points.begin() + bound[std::min(s + 2 * width, slices)], PointBefore());
}

// Blocks of kPrepBlock items over [0, n), and f(b, first, last) called for
// each block on up to `threads` threads.
template <typename F>
void in_prep_blocks(std::size_t n, int threads, F f) {
  run_blocks(count_blocks(n, kPrepBlock), threads, [] { return 0; }, [&](int, std::size_t b) {
    const ItemRange items = block_items(b, n, kPrepBlock);
    f(b, items.lo, items.hi);
  });
}

// The points at locations (a[i], b[i]) in groups group[i], i < n, in input
// order, their cubes not yet known, written on up to `threads` threads.
inline FreshArray<SitePoint> site_points(const double* a, const double* b, const int* group, int n,
                                        int threads) {
  FreshArray<SitePoint> points(static_cast<std::size_t>(n));
  in_prep_blocks(points.size(), threads, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i)
      points[i] = {0, a[i], b[i], group[i], static_cast<int>(i)};
  });
  return points;
}

// The position of a cube among all cubes of a grid of cubes[0] x cubes[1] x
// cubes[2], in the order of the cube keys.
inline std::size_t cube_rank(std::uint64_t key, const int cubes[3]) {
  const std::uint64_t mask = (1ULL << kKeyBits) - 1;
  return (static_cast<std::size_t>(key >> (2 * kKeyBits)) * cubes[1] +
          static_cast<std::size_t>((key >> kKeyBits) & mask)) *
             cubes[2] +
         static_cast<std::size_t>(key & mask);
}

// Sorts the points by PointBefore where the grid has few cubes next to its
// points: a counting sort by cube, then each cube's few points by the rest
// of the order. Returns the sort's table, an entry per cube rank and one
// past the last, to serve again as the grid's rank_site; empty, with the
// points untouched, for a grid with too many cubes.
inline std::vector<int> sort_points_by_cube(FreshArray<SitePoint>& points, const int cubes[3],
                                            int threads) {
  const std::size_t n = points.size();
  const double all = static_cast<double>(cubes[0]) * cubes[1] * cubes[2];
  if (all > 4.0 * static_cast<double>(n) + 65536) return {};
  const std::size_t n_cubes = static_cast<std::size_t>(all);
  // end[c] counts the points of cube c - 1, then, summed, is where cube c
  // begins; placing a point of cube c moves it on to where c ends.
  std::vector<int> end = large_vector(n_cubes + 1, 0);
  for (const SitePoint& p : points) ++end[cube_rank(p.cube, cubes) + 1];
  for (std::size_t c = 0; c < n_cubes; ++c) end[c + 1] += end[c];
  FreshArray<SitePoint> sorted(n);
  for (const SitePoint& p : points) sorted[end[cube_rank(p.cube, cubes)]++] = p;
  points.swap(sorted);
  in_prep_blocks(n_cubes, threads, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      const int lo = c == 0 ? 0 : end[c - 1];
      if (end[c] - lo > 1) sort_cube(points.begin() + lo, points.begin() + end[c]);
    }
  });
  return end;
}

// Sets g.rank_site from the occupied cubes' keys and first sites, written
// over `table` (an entry per cube rank and one past the last).
inline void rank_sites(SiteGrid& g, std::vector<int> table) {
  g.rank_site = std::move(table);
  std::size_t r = 0;
  for (std::size_t c = 0; c < g.keys.size(); ++c)
    for (const std::size_t last = cube_rank(g.keys[c], g.cubes); r <= last; ++r)
      g.rank_site[r] = g.cube_start[c];
  std::fill(g.rank_site.begin() + r, g.rank_site.end(), g.cube_start.back());
}

// What sorted point i begins, as it differs from the point before it: 3 a
// new cube (and so a site and a site group), 2 a new site, 1 a new site
// group, 0 nothing.
inline int starts(const FreshArray<SitePoint>& points, std::size_t i) {
  if (i == 0 || points[i].cube != points[i - 1].cube) return 3;
  if (points[i].a != points[i - 1].a || points[i].b != points[i - 1].b) return 2;
  return points[i].group != points[i - 1].group ? 1 : 0;
}

// How many cubes, sites and site groups begin in a range of sorted points.
struct Starts {
  std::size_t cubes = 0, sites = 0, groups = 0;
};

// Forms the cubes, sites and site groups of the sorted points, and gives
// each site's first point in site_point: the starts are counted per block
// of points, and each block then writes its own from where the blocks
// before it end, on up to `threads` threads, so the grid is the same for
// any number.
inline void form_sites(const FreshArray<SitePoint>& points, const int* tile, int threads,
                       SiteGrid& g, FreshArray<int>& site_point) {
  const std::size_t n = points.size();
  std::vector<Starts> before(count_blocks(n, kPrepBlock) + 1);
  in_prep_blocks(n, threads, [&](std::size_t b, std::size_t first, std::size_t last) {
    Starts& here = before[b + 1];
    for (std::size_t i = first; i < last; ++i) {
      const int begins = starts(points, i);
      here.groups += begins >= 1;
      here.sites += begins >= 2;
      here.cubes += begins == 3;
    }
  });
  for (std::size_t b = 1; b < before.size(); ++b) {
    before[b].cubes += before[b - 1].cubes;
    before[b].sites += before[b - 1].sites;
    before[b].groups += before[b - 1].groups;
  }
  const Starts all = before.back();
  g.point_sg = FreshArray<int>(n);
  g.keys.resize(all.cubes);
  g.cube_start.resize(all.cubes);
  g.site_start = FreshArray<int>(all.sites + 1);
  g.site_start[all.sites] = static_cast<int>(all.groups);
  g.site_cube = FreshArray<int>(all.sites);
  site_point = FreshArray<int>(all.sites);
  if (tile) g.site_tile = large_vector(all.sites, 0);
  g.sg_group = FreshArray<int>(all.groups);
  // Each site group's first point, for its count once all are known.
  FreshArray<int> group_point(all.groups);
  in_prep_blocks(n, threads, [&](std::size_t b, std::size_t first, std::size_t last) {
    std::size_t cube = before[b].cubes, site = before[b].sites, group = before[b].groups;
    for (std::size_t i = first; i < last; ++i) {
      const SitePoint& p = points[i];
      const int begins = starts(points, i);
      if (begins >= 1) {
        if (begins >= 2) {
          if (begins == 3) {
            g.keys[cube] = p.cube;
            g.cube_start[cube++] = static_cast<int>(site);
          }
          g.site_cube[site] = static_cast<int>(cube) - 1;
          if (tile) g.site_tile[site] = tile[p.index];
          g.site_start[site] = static_cast<int>(group);
          site_point[site++] = static_cast<int>(i);
        }
        g.sg_group[group] = p.group;
        group_point[group++] = static_cast<int>(i);
      }
      g.point_sg[p.index] = static_cast<int>(group) - 1;
    }
  });
  g.sg_count = FreshArray<double>(all.groups);
  in_prep_blocks(all.groups, threads, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t t = first; t < last; ++t) {
      const int next = t + 1 < all.groups ? group_point[t + 1] : static_cast<int>(n);
      g.sg_count[t] = next - group_point[t];
    }
  });
}

}  // namespace sites

namespace sites {

// Whether, on cubes of side `side` from `lo`, a point would share its cube
// with kCrowdedCube others or more on average, estimated from a sample of
// points evenly spread over the input.
template <typename Place>
bool crowded(const FreshArray<SitePoint>& points, const Place& place, const double lo[3],
             double side) {
  const std::size_t n = points.size();
  const std::size_t m = std::min(n, kCrowdSample);
  std::vector<std::uint64_t> keys(m);
  SitePoint one[1];
  double v[4];
  for (std::size_t j = 0; j < m; ++j) {
    one[0] = points[j * n / m];
    place(one, 1, false, v);
    std::uint64_t key = 0;
    for (int d = 0; d < 3; ++d) {
      const double f = std::floor((v[d] - lo[d]) / side);
      key = key * (1ULL << kKeyBits) +
            static_cast<std::uint64_t>(std::min(std::max(f, 0.0), kMaxCubes));
    }
    keys[j] = key;
  }
  std::sort(keys.begin(), keys.end());
  // Sampled points sharing a cube with each sampled point, scaled to all.
  double shared = 0;
  for (std::size_t a = 0, b; a < m; a = b) {
    for (b = a; b < m && keys[b] == keys[a]; ++b) {}
    shared += static_cast<double>(b - a) * static_cast<double>(b - a);
  }
  return shared / m * (static_cast<double>(n) / m) >= kCrowdedCube;
}

// The cubes of the points' places on cubes of side `reach` (or as fine as
// doubles number exactly, 2^-52 of the extent) where the extent holds more of them than a key
// can number along an axis: each axis numbers only the cubes holding
// points, in order, leaving one number free between cubes that are not
// neighbours, so that neighbours, and so every pair within reach, are as
// on the full grid, and the cubes keep their order. Sets each point's cube
// and the grid's cube counts; false, with nothing set, where the occupied
// cubes do not fit a key either.
template <typename ForEachPlace>
bool occupied_cubes(FreshArray<SitePoint>& points, const ForEachPlace& for_each_place,
                    const double lo[3], const double hi[3], double reach, SiteGrid& g,
                    int threads) {
  const std::size_t n = points.size();
  if (n == 0) return false;
  double widest = 0;
  for (int d = 0; d < 3; ++d) widest = std::max(widest, hi[d] - lo[d]);
  const double side = std::max(reach, widest / 4503599627370496.0);
  if (!(side > 0)) return false;
  FreshArray<double> raw(3 * n);
  in_prep_blocks(n, threads, [&](std::size_t, std::size_t first, std::size_t last) {
    for_each_place(first, last, [&](std::size_t i, const double* at) {
      for (int d = 0; d < 3; ++d) raw[3 * i + d] = std::floor((at[d] - lo[d]) / side);
    });
  });
  std::vector<double> taken[3];
  std::vector<int> number[3];
  for (int d = 0; d < 3; ++d) {
    std::vector<double>& c = taken[d];
    c.resize(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = raw[3 * i + d];
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    number[d].resize(c.size());
    double next = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
      if (k) next += c[k] - c[k - 1] == 1 ? 1 : 2;
      if (next >= kMaxCubes) return false;
      number[d][k] = static_cast<int>(next);
    }
  }
  for (int d = 0; d < 3; ++d) g.cubes[d] = number[d].back() + 1;
  in_prep_blocks(n, threads, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      int at[3];
      for (int d = 0; d < 3; ++d) {
        const auto k = std::lower_bound(taken[d].begin(), taken[d].end(), raw[3 * i + d]);
        at[d] = number[d][k - taken[d].begin()];
      }
      points[i].cube = pack(at[0], at[1], at[2]);
    }
  });
  return true;
}

}  // namespace sites

// Sorts the points into cubes of side at least `reach` over their extent
// (axes of zero extent get one cube) and forms sites and site groups.
// place(p, count, keep, v) puts the locations of points p[0..count), count
// at most kPlaceBatch, in grid space at v[4 j], v[4 j + 1], v[4 j + 2], and
// with `keep` at v[4 j + 3] what the grid keeps with a site's location.
// With `tile` (one per input point), the tiles are kept per site; with
// `keep_locations`, the sites' locations as given, with that fourth value.
// Each pass places the points again: placing costs less than reading back
// stored places in the scattered order of the sites. Placing and sorting
// run on up to `threads` threads; the grid is the same for any number.
template <typename Place>
SiteGrid build_site_grid(FreshArray<SitePoint>& points, Place place, double reach,
                         const int* tile, int own_tile, bool keep_locations, int threads) {
  SiteGrid g;
  g.own_tile = own_tile;
  const std::size_t n = points.size();
  const std::size_t blocks = count_blocks(n, sites::kPrepBlock);
  const std::size_t batch = sites::kPlaceBatch;
  // Calls f(i, at) for each point i in [first, last), at its place in grid
  // space, the points placed a batch at a time.
  const auto for_each_place = [&](std::size_t first, std::size_t last, auto f) {
    double v[4 * batch];
    for (std::size_t i = first; i < last; i += batch) {
      const std::size_t count = std::min(batch, last - i);
      place(&points[i], count, false, v);
      for (std::size_t j = 0; j < count; ++j) f(i + j, v + 4 * j);
    }
  };
  // The extent per block (places are finite), then over all.
  std::vector<double> block_lo(3 * blocks, HUGE_VAL), block_hi(3 * blocks, -HUGE_VAL);
  sites::in_prep_blocks(n, threads, [&](std::size_t b, std::size_t first, std::size_t last) {
    double* lo = &block_lo[3 * b];
    double* hi = &block_hi[3 * b];
    for_each_place(first, last, [&](std::size_t, const double* at) {
      for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], at[d]);
        hi[d] = std::max(hi[d], at[d]);
      }
    });
  });
  double lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = block_lo[d];
    hi[d] = block_hi[d];
    for (std::size_t b = 1; b < blocks; ++b) {
      lo[d] = std::min(lo[d], block_lo[3 * b + d]);
      hi[d] = std::max(hi[d], block_hi[3 * b + d]);
    }
  }
  double widest = 0;
  for (int d = 0; d < 3; ++d) widest = std::max(widest, hi[d] - lo[d]);
  double side = std::max(reach, widest / sites::kMaxCubes);
  if (!(side > 0)) side = 1;
  // Cubes of the reach that a key cannot number (a far outlier beside the
  // rest) are numbered by the occupied ones alone where the widened cubes
  // would be crowded and the occupied ones fit a key; else the cubes widen
  // to fit the extent.
  if (!(side > reach && sites::crowded(points, place, lo, side) &&
        sites::occupied_cubes(points, for_each_place, lo, hi, reach, g, threads))) {
    for (int d = 0; d < 3; ++d)
      g.cubes[d] =
          static_cast<int>(std::min(std::floor((hi[d] - lo[d]) / side) + 1, sites::kMaxCubes));
    sites::in_prep_blocks(n, threads, [&](std::size_t, std::size_t first, std::size_t last) {
      for_each_place(first, last, [&](std::size_t i, const double* at) {
        points[i].cube = sites::pack(cell_of(at[0], lo[0], side, g.cubes[0]),
                                     cell_of(at[1], lo[1], side, g.cubes[1]),
                                     cell_of(at[2], lo[2], side, g.cubes[2]));
      });
    });
  }
  std::vector<int> by_rank = sites::sort_points_by_cube(points, g.cubes, threads);
  if (by_rank.empty()) sites::sort_points(points, threads);
  // The first sorted point of each site; the sites are placed from it
  // afterwards, side by side.
  FreshArray<int> site_point;
  sites::form_sites(points, tile, threads, g, site_point);
  const std::size_t n_sites = site_point.size();
  g.where = FreshArray<double>(3 * n_sites);
  if (keep_locations) g.site_loc = FreshArray<double>(3 * n_sites);
  sites::in_prep_blocks(n_sites, threads, [&](std::size_t, std::size_t first, std::size_t last) {
    SitePoint firsts[batch];
    double v[4 * batch];
    for (std::size_t s = first; s < last; s += batch) {
      const std::size_t count = std::min(batch, last - s);
      for (std::size_t j = 0; j < count; ++j) firsts[j] = points[site_point[s + j]];
      place(firsts, count, keep_locations, v);
      for (std::size_t j = 0; j < count; ++j) {
        for (int d = 0; d < 3; ++d) g.where[d * n_sites + s + j] = v[4 * j + d];
        if (!keep_locations) continue;
        double* loc = &g.site_loc[3 * (s + j)];
        loc[0] = firsts[j].a;
        loc[1] = firsts[j].b;
        loc[2] = v[4 * j + 3];
      }
    }
  });
  g.one_group_per_site = g.sg_group.size() == n_sites;
  g.one_point_per_group = g.sg_count.size() == n;
  g.one_group = std::all_of(g.sg_group.begin(), g.sg_group.end(),
                            [&g](int v) { return v == g.sg_group[0]; });
  g.cube_start.push_back(static_cast<int>(g.site_start.size()) - 1);
  if (!by_rank.empty()) sites::rank_sites(g, std::move(by_rank));
  // Patterns only serve sites holding several site groups.
  if (!g.one_group_per_site) g.pattern = sites::group_patterns(g);
  return g;
}

// How many points ahead site_group_scores() asks for a score row.
const R_xlen_t kScoresAhead = 16;

// The scores summed per site group, row by row (k per site group). The
// scores are read in input order, a row of each column at a time, and added
// to their site group's row: within a site group that is the sorted order,
// and each point costs one scattered row rather than k scattered reads.
// With several threads each takes a range of site groups and the points
// that belong to it, in the same order (or, where every site group holds
// one point, a range of points), and writes the zeros its sums start from.
inline FreshArray<double> site_group_scores(const SiteGrid& g, const double* scores, R_xlen_t n,
                                            int k, int threads) {
  const std::size_t n_sg = g.sg_count.size();
  FreshArray<double> rows(n_sg * static_cast<std::size_t>(k));
  const std::size_t parts = n < static_cast<R_xlen_t>(2 * sites::kPrepBlock)
                                ? 1
                                : static_cast<std::size_t>(std::min(std::max(threads, 1), 8));
  // Where every site group holds one point, each row has one writer: the
  // parts take ranges of points instead, and each score is read once.
  const bool single = g.one_point_per_group;
  run_blocks(parts, threads, [] { return 0; }, [&](int, std::size_t part) {
    const int lo = static_cast<int>(n_sg * part / parts);
    const int hi = static_cast<int>(n_sg * (part + 1) / parts);
    const R_xlen_t first = single ? static_cast<R_xlen_t>(n * part / parts) : 0;
    const R_xlen_t last = single ? static_cast<R_xlen_t>(n * (part + 1) / parts) : n;
    const auto mine = [&](int sg) { return single || (sg >= lo && sg < hi); };
    if (!single)
      std::fill(rows.data() + static_cast<std::size_t>(lo) * k,
                rows.data() + static_cast<std::size_t>(hi) * k, 0.0);
    for (R_xlen_t i = first; i < last; ++i) {
      // The rows are written in scattered order: ask for a later point's
      // row early, so that several are on their way at once.
      if (i + kScoresAhead < last) {
        const int later = g.point_sg[i + kScoresAhead];
        if (mine(later)) {
          // A row of several columns can span two cache lines.
          const double* row = rows.data() + static_cast<std::size_t>(later) * k;
          prefetch(row);
          prefetch(row + k - 1);
        }
      }
      const int sg = g.point_sg[i];
      if (!mine(sg)) continue;
      double* row = rows.data() + static_cast<std::size_t>(sg) * k;
      // A row's one point is written as the sum from zero that the
      // others are, so a score of -0 is +0 here too.
      if (single)
        for (int c = 0; c < k; ++c) row[c] = 0.0 + scores[i + static_cast<R_xlen_t>(c) * n];
      else
        for (int c = 0; c < k; ++c) row[c] += scores[i + static_cast<R_xlen_t>(c) * n];
    }
  });
  return rows;
}

namespace sites {

// A run of consecutive sites [lo, hi).
struct SiteRange {
  int lo, hi;
};

// The sites of the cubes adjacent to cube c (itself included), as one run
// per column of cubes along z (cubes of one (x, y) column with consecutive
// z are consecutive keys, and their sites consecutive sites), columns in a
// fixed order.
inline void neighbour_sites(const SiteGrid& g, std::size_t c, std::vector<SiteRange>& out) {
  out.clear();
  const std::uint64_t mask = (1ULL << kKeyBits) - 1;
  const std::uint64_t own = g.keys[c];
  const int cx = static_cast<int>(own >> (2 * kKeyBits));
  const int cy = static_cast<int>((own >> kKeyBits) & mask);
  const int cz = static_cast<int>(own & mask);
  const int z_lo = std::max(cz - 1, 0), z_hi = std::min(cz + 1, g.cubes[2] - 1);
  const bool dense = !g.rank_site.empty();
  for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, g.cubes[0] - 1); ++x)
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, g.cubes[1] - 1); ++y) {
      SiteRange run;
      if (dense) {
        run = {g.rank_site[cube_rank(pack(x, y, z_lo), g.cubes)],
               g.rank_site[cube_rank(pack(x, y, z_hi), g.cubes) + 1]};
      } else {
        const auto first = std::lower_bound(g.keys.begin(), g.keys.end(), pack(x, y, z_lo));
        const auto last = std::upper_bound(first, g.keys.end(), pack(x, y, z_hi));
        run = {g.cube_start[first - g.keys.begin()], g.cube_start[last - g.keys.begin()]};
      }
      if (run.hi > run.lo) out.push_back(run);
    }
}

// Appends to slot and d2, from position `count` on, the sites [b, b_hi) with
// their squared grid distances from u; returns the new count, which rises
// by those within reach2 only. The test is branch-free, so that the common
// miss costs no misprediction.
inline int close_in_run(const double* const axis[3], const double u[3], int b, int b_hi,
                        double reach2, int* slot, double* d2, int count) {
  for (; b < b_hi; ++b) {
    const double dx = u[0] - axis[0][b], dy = u[1] - axis[1][b], dz = u[2] - axis[2][b];
    const double v = dx * dx + dy * dy + dz * dz;
    slot[count] = b;
    d2[count] = v;
    count += v <= reach2;
  }
  return count;
}

// The grid's positions by axis, and those of site a.
struct SitePositions {
  const double* axis[3];
  double u[3];
};

inline SitePositions positions_of(const SiteGrid& g, int a) {
  const std::size_t n_sites = g.site_cube.size();
  const double* w = g.where.data();
  return {{w, w + n_sites, w + 2 * n_sites},
          {w[a], w[n_sites + a], w[2 * n_sites + a]}};
}

// Room in out and dist2 for `need` values.
inline void make_room(std::vector<int>& out, std::vector<double>& dist2, std::size_t need) {
  if (out.size() >= need) return;
  out.resize(2 * need);
  dist2.resize(2 * need);
}

// The sites after site a in runs `near` (those of a's cube and the cubes
// adjacent) within reach of a, in visiting order, with their squared grid
// distances, one candidate at a time. Sites are sorted by cube: the runs'
// sites after a are those of a's own cube that follow it and those of later
// cubes.
inline int close_sites_narrow(const SiteGrid& g, int a, const std::vector<SiteRange>& near,
                              double reach2, std::vector<int>& out,
                              std::vector<double>& dist2) {
  const SitePositions at = positions_of(g, a);
  int count = 0;
  for (const SiteRange& run : near) {
    const int b_begin = std::max(run.lo, a + 1);
    if (b_begin >= run.hi) continue;
    make_room(out, dist2, count + (run.hi - b_begin) + 1);
    count = close_in_run(at.axis, at.u, b_begin, run.hi, reach2, out.data(), dist2.data(), count);
  }
  return count;
}

#ifdef QUORLAN_WIDE_PATH
// For each mask of four lanes, where the lanes it holds go when moved to the
// front in order: as doubles (two 32-bit halves each) and as 32-bit ints,
// and how many there are.
struct LaneCompress {
  alignas(32) int doubles[16][8] = {};
  alignas(16) int ints[16][4] = {};
  int count[16] = {};
  LaneCompress() {
    for (int m = 0; m < 16; ++m)
      for (int j = 0; j < 4; ++j) {
        if (!(m >> j & 1)) continue;
        const int n = count[m]++;
        doubles[m][2 * n] = 2 * j;
        doubles[m][2 * n + 1] = 2 * j + 1;
        ints[m][n] = j;
      }
  }
};

// close_sites_narrow() four candidates at a time: the candidates within reach
// among four are moved to the front of a register and stored together, so
// the lists hold the same sites and distances as on the other paths.
QUORLAN_AVX2 inline int close_sites_wide(const SiteGrid& g, int a,
                                         const std::vector<SiteRange>& near, double reach2,
                                         std::vector<int>& out, std::vector<double>& dist2) {
  static const LaneCompress compress;
  const SitePositions at = positions_of(g, a);
  const __m256d ux = _mm256_set1_pd(at.u[0]), uy = _mm256_set1_pd(at.u[1]),
                uz = _mm256_set1_pd(at.u[2]);
  const __m256d limit = _mm256_set1_pd(reach2);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  int count = 0;
  for (const SiteRange& run : near) {
    const int b_begin = std::max(run.lo, a + 1);
    const int b_end = run.hi;
    if (b_begin >= b_end) continue;
    // Each group of four stores four values from `count` on.
    make_room(out, dist2, count + (b_end - b_begin) + 4);
    int* slot = out.data();
    double* d2 = dist2.data();
    int b = b_begin;
    for (; b + 4 <= b_end; b += 4) {
      const __m256d dx = _mm256_sub_pd(ux, _mm256_loadu_pd(at.axis[0] + b));
      const __m256d dy = _mm256_sub_pd(uy, _mm256_loadu_pd(at.axis[1] + b));
      const __m256d dz = _mm256_sub_pd(uz, _mm256_loadu_pd(at.axis[2] + b));
      const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)),
                                      _mm256_mul_pd(dz, dz));
      const int m = _mm256_movemask_pd(_mm256_cmp_pd(v, limit, _CMP_LE_OQ));
      const __m256i to_front =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(compress.doubles[m]));
      _mm256_storeu_pd(d2 + count,
                       _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), to_front)));
      const __m128i ids = _mm_add_epi32(_mm_set1_epi32(b), lanes);
      const __m128i ints = _mm_load_si128(reinterpret_cast<const __m128i*>(compress.ints[m]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(slot + count),
                       _mm_castps_si128(_mm_permutevar_ps(_mm_castsi128_ps(ids), ints)));
      count += compress.count[m];
    }
    count = close_in_run(at.axis, at.u, b, b_end, reach2, slot, d2, count);
  }
  return count;
}
#endif

// close_sites_narrow() on the widest lanes that run here; every width finds
// the same sites with the same distances.
inline int close_sites(const SiteGrid& g, int a, const std::vector<SiteRange>& near, double reach2,
                       std::vector<int>& out, std::vector<double>& dist2) {
#ifdef QUORLAN_WIDE_PATH
  if (wide_lanes()) return close_sites_wide(g, a, near, reach2, out, dist2);
#endif
  return close_sites_narrow(g, a, near, reach2, out, dist2);
}

// acc[j] += w[e] * row_e[j] over e in order, row_e = rows + first[e] * k,
// for the columns that LANES lanes of V cover, then two more if PAIR and
// one more if ODD: the sums held in registers across the candidates, one
// chain of additions per lane, so each column's sum takes the same steps
// at every width.
template <typename V, int LANES, bool PAIR, bool ODD>
QUORLAN_ANY_WIDTH void add_weighted_columns(const double* rows, int k, const int* first,
                                            const double* w, int count, double* acc) {
  constexpr int L = lane_count<V>();
  constexpr int pair_at = L * LANES, odd_at = pair_at + (PAIR ? 2 : 0);
  V s[LANES > 0 ? LANES : 1];
  Two pair = {0, 0};
#pragma GCC unroll 6
  for (int j = 0; j < LANES; ++j) load_lanes(acc + L * j, s[j]);
  if (PAIR) pair = load_two(acc + pair_at);
  double odd = ODD ? acc[odd_at] : 0;
  for (int e = 0; e < count; ++e) {
    const double* row = rows + static_cast<std::size_t>(first[e]) * k;
    const double we = w[e];
#pragma GCC unroll 6
    for (int j = 0; j < LANES; ++j) {
      V r;
      load_lanes(row + L * j, r);
      s[j] += we * r;
    }
    if (PAIR) pair += we * load_two(row + pair_at);
    if (ODD) odd += we * row[odd_at];
  }
#pragma GCC unroll 6
  for (int j = 0; j < LANES; ++j) store_lanes(acc + L * j, s[j]);
  if (PAIR) store_two(acc + pair_at, pair);
  if (ODD) acc[odd_at] = odd;
}

// The last R columns of a row, R below kColumnsPerPass.
template <typename V, int R>
QUORLAN_ANY_WIDTH void add_weighted_remainder(const double* rows, int k, const int* first,
                                              const double* w, int count, double* acc) {
  constexpr int L = lane_count<V>();
  add_weighted_columns<V, R / L, R % L >= 2, R % 2 == 1>(rows, k, first, w, count, acc);
}

// Columns summed per pass over the candidates' rows: a model of up to
// twelve coefficients reads each candidate's row in one pass, and its
// chains of additions run side by side.
const int kColumnsPerPass = 12;

// acc[c] += w[e] * rows[first[e] * k + c] over e in order, for c in
// [0, width), on lanes of V: each candidate's row spans `width` values
// from its first site group's row.
template <typename V>
QUORLAN_ANY_WIDTH void add_weighted_rows_on(const double* rows, int k, const int* first,
                                            const double* w, int count, std::size_t width,
                                            double* acc) {
  constexpr int L = lane_count<V>();
  std::size_t c = 0;
  for (; c + kColumnsPerPass <= width; c += kColumnsPerPass)
    add_weighted_columns<V, kColumnsPerPass / L, false, false>(rows + c, k, first, w, count,
                                                               acc + c);
  const double* r = rows + c;
  double* a = acc + c;
  switch (width - c) {
    case 1: return add_weighted_remainder<V, 1>(r, k, first, w, count, a);
    case 2: return add_weighted_remainder<V, 2>(r, k, first, w, count, a);
    case 3: return add_weighted_remainder<V, 3>(r, k, first, w, count, a);
    case 4: return add_weighted_remainder<V, 4>(r, k, first, w, count, a);
    case 5: return add_weighted_remainder<V, 5>(r, k, first, w, count, a);
    case 6: return add_weighted_remainder<V, 6>(r, k, first, w, count, a);
    case 7: return add_weighted_remainder<V, 7>(r, k, first, w, count, a);
    case 8: return add_weighted_remainder<V, 8>(r, k, first, w, count, a);
    case 9: return add_weighted_remainder<V, 9>(r, k, first, w, count, a);
    case 10: return add_weighted_remainder<V, 10>(r, k, first, w, count, a);
    case 11: return add_weighted_remainder<V, 11>(r, k, first, w, count, a);
    default: return;
  }
}

inline void add_weighted_rows_narrow(const double* rows, int k, const int* first, const double* w,
                                     int count, std::size_t width, double* acc) {
  add_weighted_rows_on<Two>(rows, k, first, w, count, width, acc);
}

#ifdef QUORLAN_WIDE_PATH
QUORLAN_AVX2 inline void add_weighted_rows_wide(const double* rows, int k, const int* first,
                                                const double* w, int count, std::size_t width,
                                                double* acc) {
  add_weighted_rows_on<Four>(rows, k, first, w, count, width, acc);
}
#endif

// add_weighted_rows_on() on the widest lanes that run here.
inline void add_weighted_rows(const double* rows, int k, const int* first, const double* w,
                              int count, std::size_t width, double* acc) {
#ifdef QUORLAN_WIDE_PATH
  if (wide_lanes()) return add_weighted_rows_wide(rows, k, first, w, count, width, acc);
#endif
  add_weighted_rows_narrow(rows, k, first, w, count, width, acc);
}

// Pair counts of a block: ordered pairs of observations within the cutoff
// (weight >= 0), all and those at distinct sites.
struct PairCounts {
  double all = 0, distinct = 0;
};

// Calls visit(t, u) for each site group t of site a and u of site b in the
// same group (both sites list their groups in ascending order).
template <typename Visit>
inline void shared_groups(const SiteGrid& g, int a, int b, Visit visit) {
  int t = g.site_start[a], u = g.site_start[b];
  const int t_end = g.site_start[a + 1], u_end = g.site_start[b + 1];
  while (t < t_end && u < u_end) {
    if (g.sg_group[t] < g.sg_group[u]) {
      ++t;
    } else if (g.sg_group[u] < g.sg_group[t]) {
      ++u;
    } else {
      visit(t, u);
      ++t;
      ++u;
    }
  }
}

// acc(t) += w * rows(u) for the site groups t of site a and u of a later
// site b in the same group; counts the pairs of observations so joined.
inline void add_site_pair(const SiteGrid& g, int a, int b, double w, const double* rows, int k,
                          double* acc, PairCounts& pairs) {
  shared_groups(g, a, b, [&](int ta, int ub) {
    double* out = acc + static_cast<std::size_t>(ta - g.site_start[a]) * k;
    add_scaled(out, rows + static_cast<std::size_t>(ub) * k, w, k);
    pairs.distinct += g.sg_count[ta] * g.sg_count[ub];
  });
}

// Adds to q_out (k x k) the sum over the site groups t of sites
// [site_lo, site_hi) of S_t (u_t + S_t / 2)', u_t the weighted scores of the
// later site groups paired with t, so that q_out + q_out' gathers D + M + M'
// with one update per site group; and adds their pairs to `counted`.
// weigh(g, a, b, d2, count, w) gives the kernel weights w[e] of site a with
// the count sites b[e], whose squared grid distances are d2[e] (<= 0: not
// paired), all at once so that a kernel may compute several side by side.
// Sums build up in this call's own memory: blocks' results lie side by
// side, and writing to them pair by pair from several threads would make
// the threads fight over the same cache lines.
template <typename Weigh>
void fold_sites(const SiteGrid& g, const double* rows, int k, double reach2, Weigh weigh,
                int site_lo, int site_hi, double* q_out, PairCounts& counted) {
  std::vector<SiteRange> near;
  std::vector<int> close;
  std::vector<double> acc, dist2, weights;
  OuterSums q(k);
  PairCounts pairs;
  const bool tiled = !g.site_tile.empty();
  const bool filter = tiled || (g.one_group_per_site && !g.one_group);
  int cube = -1;
  for (int a = site_lo; a < site_hi; ++a) {
    // A halo site of a lower tile than the one evaluated pairs with nothing
    // here.
    if (tiled && g.site_tile[a] < g.own_tile) continue;
    const bool own_site = !tiled || g.site_tile[a] == g.own_tile;
    if (g.site_cube[a] != cube) {
      cube = g.site_cube[a];
      neighbour_sites(g, cube, near);
    }
    const int first = g.site_start[a], count = g.site_start[a + 1] - first;
    acc.assign(static_cast<std::size_t>(count) * k, 0.0);
    const int found = close_sites(g, a, near, reach2, close, dist2);
    // The candidates that pair here first, then all their weights, then the
    // sums: the weights of many candidates are computed side by side. Site
    // groups of one group only pair, so where every site is one site group
    // the other groups' sites are dropped here too; in one group (a
    // cross-section), untiled, every candidate pairs.
    int kept = found;
    if (filter) {
      const int group = g.one_group_per_site ? g.sg_group[a] : 0;
      kept = 0;
      for (int e = 0; e < found; ++e) {
        const int b = close[e];
        const bool keep = (!g.one_group_per_site || g.sg_group[b] == group) &&
                          (!tiled || std::min(g.site_tile[a], g.site_tile[b]) == g.own_tile);
        close[kept] = b;
        dist2[kept] = dist2[e];
        kept += keep;
      }
    }
    if (weights.size() < static_cast<std::size_t>(kept)) weights.resize(2 * kept);
    weigh(g, a, close.data(), dist2.data(), kept, weights.data());
    if (g.one_group_per_site) {
      // Site b is site group b.
      double joined = 0;
      int paired = 0;
      if (g.one_point_per_group) {
        for (int e = 0; e < kept; ++e) {
          const double w = weights[e];
          close[paired] = close[e];
          weights[paired] = w;
          paired += w >= 0;
        }
        joined = paired;
      } else {
        for (int e = 0; e < kept; ++e) {
          const int b = close[e];
          const double w = weights[e];
          const bool weighs = w >= 0;
          close[paired] = b;
          weights[paired] = w;
          paired += weighs;
          joined += weighs ? g.sg_count[b] : 0.0;
        }
      }
      add_weighted_rows(rows, k, close.data(), weights.data(), paired, k, acc.data());
      pairs.distinct += g.sg_count[a] * joined;
    } else {
      // Sites with a's groups in a's order (a balanced panel's units) pair
      // site group to site group: all their groups' rows, side by side,
      // make one row, summed after the sites whose groups differ.
      int paired = 0;
      for (int e = 0; e < kept; ++e) {
        const int b = close[e];
        const double w = weights[e];
        if (!(w >= 0)) continue;
        if (g.pattern[b] != g.pattern[a]) {
          add_site_pair(g, a, b, w, rows, k, acc.data(), pairs);
          continue;
        }
        const int u = g.site_start[b];
        // Counts of points are whole numbers: their products summed as
        // integers are exact in any order, without a chain of
        // floating-point additions through memory.
        std::int64_t same = 0;
        for (int t = 0; t < count; ++t)
          same += static_cast<std::int64_t>(g.sg_count[first + t]) *
                  static_cast<std::int64_t>(g.sg_count[u + t]);
        pairs.distinct += static_cast<double>(same);
        close[paired] = u;
        weights[paired] = w;
        ++paired;
      }
      add_weighted_rows(rows, k, close.data(), weights.data(), paired,
                        static_cast<std::size_t>(count) * k, acc.data());
    }
    for (int t = 0; t < count; ++t) {
      const double* own = rows + static_cast<std::size_t>(first + t) * k;
      double* sum = acc.data() + static_cast<std::size_t>(t) * k;
      if (own_site) {
        for (int j = 0; j < k; ++j) sum[j] += 0.5 * own[j];
        pairs.all += g.sg_count[first + t] * g.sg_count[first + t];
      }
      q.add(own, sum);
    }
  }
  q.add_to(q_out);
  // Pairs across sites were counted once; both orders weigh.
  counted.all += pairs.all + 2 * pairs.distinct;
  counted.distinct += 2 * pairs.distinct;
}

// Site ranges of up to kBlockSiteGroups site groups or kBlockCandidates
// candidate tests each. A crowded cube spans several blocks. The candidates
// of each cube are counted on up to `threads` threads.
inline std::vector<int> site_blocks(const SiteGrid& g, int threads) {
  std::vector<double> candidates(g.keys.size());
  in_prep_blocks(g.keys.size(), threads, [&](std::size_t, std::size_t first, std::size_t last) {
    std::vector<SiteRange> near;
    for (std::size_t c = first; c < last; ++c) {
      neighbour_sites(g, c, near);
      double sum = 0;
      for (const SiteRange& run : near) sum += run.hi - run.lo;
      candidates[c] = sum;
    }
  });
  std::vector<int> bounds = {0};
  const int n_sites = static_cast<int>(g.site_start.size()) - 1;
  int since = 0;
  double tests = 0;
  for (int a = 0; a < n_sites; ++a) {
    since += g.site_start[a + 1] - g.site_start[a];
    tests += candidates[g.site_cube[a]];
    if (since >= kBlockSiteGroups || tests >= kBlockCandidates) {
      bounds.push_back(a + 1);
      since = 0;
      tests = 0;
    }
  }
  if (bounds.back() != n_sites) bounds.push_back(n_sites);
  return bounds;
}

}  // namespace sites

// Checks shared by the Conley kernels on sites: one score row per point,
// groups that are not NA, a kernel code, a thread count, and no tiles or
// one non-NA tile per point.
inline KernelKind require_site_inputs(const Rcpp::IntegerVector& group,
                                     const Rcpp::NumericMatrix& scores, int n, int kernel,
                                     int threads, const Rcpp::IntegerVector& tile) {
  if (scores.nrow() != n)
    reject("`scores` must have a row for each of the " + std::to_string(n) + " points, not " +
           std::to_string(scores.nrow()) + ".");
  require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  const KernelKind kind = checked_kernel(kernel);
  require_threads(threads);
  if (tile.size() != 0 && tile.size() != n)
    reject("`tile` must be empty or have one element per point (" + std::to_string(n) +
           "), not " + std::to_string(tile.size()) + ".");
  require_ids_in(tile.begin(), tile.size(), INT_MIN + 1LL, INT_MAX, "tile");
  return kind;
}

// The result for no points or no scores: a zero matrix, no pairs.
inline Rcpp::NumericMatrix no_site_pairs(int k) {
  Rcpp::NumericMatrix result(k, k);
  result.attr("pairs") = 0.0;
  result.attr("distinct_pairs") = 0.0;
  return result;
}

// The k x k cross-product over the grid's site groups, with the number of
// ordered pairs of observations (all, and at distinct sites) that weigh.
template <typename Weigh>
Rcpp::NumericMatrix site_cross_product(const SiteGrid& g, const double* rows, int k,
                                       double reach, Weigh weigh, int threads) {
  const std::vector<int> bounds = sites::site_blocks(g, threads);
  const std::size_t blocks = bounds.size() - 1;
  const std::size_t square = static_cast<std::size_t>(k) * k;
  std::vector<double> partial(blocks * square, 0.0);
  std::vector<sites::PairCounts> counts(blocks);
  const double reach2 = reach * reach;
  run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t b) {
    sites::fold_sites(g, rows, k, reach2, weigh, bounds[b], bounds[b + 1],
                      partial.data() + b * square, counts[b]);
  });
  std::vector<double> q(square, 0.0);
  double all = 0, distinct = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t e = 0; e < square; ++e) q[e] += partial[b * square + e];
    all += counts[b].all;
    distinct += counts[b].distinct;
  }
  Rcpp::NumericMatrix result = plus_transpose(q, k);
  result.attr("pairs") = all;
  result.attr("distinct_pairs") = distinct;
  return result;
}

// The weigher fold_sites() takes, from weight(g, a, b, d2), the weight of
// one pair of sites.
template <typename Weight>
auto pair_by_pair(Weight weight) {
  return [weight](const SiteGrid& g, int a, const int* b, const double* d2, int count, double* w) {
    for (int e = 0; e < count; ++e) w[e] = weight(g, a, b[e], d2[e]);
  };
}

// The place() of build_site_grid() from one that places one location,
// f(a, b, v) putting it at v[0..2].
template <typename F>
auto one_by_one(F f) {
  return [f](const SitePoint* p, std::size_t count, bool, double* v) {
    for (std::size_t j = 0; j < count; ++j) f(p[j].a, p[j].b, v + 4 * j);
  };
}

// A site kernel from its checked inputs: the points at locations
// (a[i], b[i]), placed in grid space by `place`, formed into sites, and
// their cross-product with the kernel weights of site pairs (see
// fold_sites()): the Bartlett weigher as given, the uniform weight of one
// pair as given (it decides the cutoff's edge itself), or a smooth kernel of
// u = distance(g, a, b, d2) / cutoff; `keep_locations` as for
// build_site_grid().
template <typename Place, typename Bartlett, typename Uniform, typename Distance>
Rcpp::NumericMatrix site_kernel(const double* a, const double* b, const Rcpp::IntegerVector& group,
                                const Rcpp::NumericMatrix& scores, Place place, double reach,
                                KernelKind kind, Bartlett bartlett, Uniform uniform,
                                Distance distance, double cutoff,
                                const Rcpp::IntegerVector& tile, int own_tile,
                                bool keep_locations, int threads) {
  const int n = scores.nrow(), k = scores.ncol();
  FreshArray<SitePoint> points = sites::site_points(a, b, group.begin(), n, threads);
  const SiteGrid g = build_site_grid(points, place, reach,
                                     tile.size() != 0 ? tile.begin() : nullptr, own_tile,
                                     keep_locations, threads);
  const FreshArray<double> rows = site_group_scores(g, scores.begin(), n, k, threads);
  if (kind == KernelKind::bartlett)
    return site_cross_product(g, rows.data(), k, reach, bartlett, threads);
  if (kind == KernelKind::uniform)
    return site_cross_product(g, rows.data(), k, reach, pair_by_pair(uniform), threads);
  return site_cross_product(
      g, rows.data(), k, reach,
      pair_by_pair([kind, distance, cutoff](const SiteGrid& sg, int s, int t, double d2) {
        return kernel_weight(kind, distance(sg, s, t, d2), cutoff);
      }),
      threads);
}

// Unordered pairs of distinct observations in the same group, binned by
// distance: bin i holds the distances in (edges[i - 1], edges[i]], bin 0
// [0, edges[0]] (so pairs at one site fall in it). Per bin: the pairs, the
// sum of e_i e_j over them and the sum of their distances.
struct PairBins {
  std::vector<double> pairs, products, distances;
  explicit PairBins(std::size_t bins) : pairs(bins, 0.0), products(bins, 0.0), distances(bins, 0.0) {}
  void add(std::size_t bin, double count, double product, double d) {
    pairs[bin] += count;
    products[bin] += product;
    distances[bin] += count * d;
  }
};

// The bins of the pairs of the grid's sites, from `rows` (per site group:
// the sum of e and the sum of e^2) and distance(g, a, b, d2), the distance
// of sites a and b whose squared grid distance is d2. Blocks of sites sum
// into their own bins, added in block order: the same sums for any number
// of threads.
template <typename Distance>
PairBins site_bins(const SiteGrid& g, const double* rows,
                   const std::vector<double>& edges, double reach, Distance distance,
                   int threads) {
  const std::size_t n_bins = edges.size();
  const std::vector<int> bounds = sites::site_blocks(g, threads);
  const std::size_t blocks = bounds.size() - 1;
  std::vector<PairBins> parts(blocks, PairBins(n_bins));
  const double reach2 = reach * reach;
  run_blocks(blocks, threads, [] { return 0; }, [&](int, std::size_t blk) {
    PairBins& out = parts[blk];
    std::vector<sites::SiteRange> near;
    std::vector<int> close;
    std::vector<double> dist2;
    int cube = -1;
    for (int a = bounds[blk]; a < bounds[blk + 1]; ++a) {
      if (g.site_cube[a] != cube) {
        cube = g.site_cube[a];
        sites::neighbour_sites(g, cube, near);
      }
      // Pairs within a site group: S^2 - sum of e^2 counts each pair twice.
      for (int t = g.site_start[a]; t < g.site_start[a + 1]; ++t) {
        const double c = g.sg_count[t];
        if (c < 2) continue;
        const double sum = rows[2 * static_cast<std::size_t>(t)];
        const double squares = rows[2 * static_cast<std::size_t>(t) + 1];
        out.add(0, c * (c - 1) / 2, (sum * sum - squares) / 2, 0);
      }
      const int found = sites::close_sites(g, a, near, reach2, close, dist2);
      for (int e = 0; e < found; ++e) {
        const int b = close[e];
        const double d = distance(g, a, b, dist2[e]);
        const auto at = std::lower_bound(edges.begin(), edges.end(), d);
        if (at == edges.end()) continue;
        const std::size_t bin = static_cast<std::size_t>(at - edges.begin());
        sites::shared_groups(g, a, b, [&](int t, int u) {
          out.add(bin, g.sg_count[t] * g.sg_count[u],
                  rows[2 * static_cast<std::size_t>(t)] * rows[2 * static_cast<std::size_t>(u)], d);
        });
      }
    }
  });
  PairBins total(n_bins);
  for (const PairBins& part : parts)
    for (std::size_t i = 0; i < n_bins; ++i) {
      total.pairs[i] += part.pairs[i];
      total.products[i] += part.products[i];
      total.distances[i] += part.distances[i];
    }
  return total;
}

// Checked bin edges: positive, finite and strictly increasing.
inline std::vector<double> checked_edges(const Rcpp::NumericVector& edges) {
  if (edges.size() == 0) reject("`edges` must hold at least one distance.");
  for (R_xlen_t i = 0; i < edges.size(); ++i)
    if (!(edges[i] > 0) || !std::isfinite(edges[i]) || (i > 0 && !(edges[i] > edges[i - 1])))
      reject("`edges` must hold positive finite distances in increasing order; element " +
             std::to_string(i + 1) + " is " +
             (std::isnan(edges[i]) ? std::string("NA") : number(edges[i])) + ".");
  return std::vector<double>(edges.begin(), edges.end());
}

// The binned pairs of points at locations (a[i], b[i]) with residuals e,
// placed in grid space by `place`, as site_bins() counts them; the result
// list "pairs", "products", "distances".
template <typename Place, typename Distance>
Rcpp::List residual_bins(const double* a, const double* b, const Rcpp::IntegerVector& group,
                         const Rcpp::NumericVector& e, Place place, double reach,
                         const std::vector<double>& edges, Distance distance,
                         bool keep_locations, int threads) {
  const int n = static_cast<int>(e.size());
  FreshArray<SitePoint> points = sites::site_points(a, b, group.begin(), n, threads);
  PairBins bins(edges.size());
  if (n > 0) {
    const SiteGrid g = build_site_grid(points, place, reach, nullptr, 0, keep_locations, threads);
    std::vector<double> value(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      value[i] = e[i];
      value[n + static_cast<std::size_t>(i)] = e[i] * e[i];
    }
    const FreshArray<double> rows = site_group_scores(g, value.data(), n, 2, threads);
    bins = site_bins(g, rows.data(), edges, reach, distance, threads);
  }
  return Rcpp::List::create(Rcpp::Named("pairs") = bins.pairs,
                            Rcpp::Named("products") = bins.products,
                            Rcpp::Named("distances") = bins.distances);
}

}  // namespace quorlan

#endif
