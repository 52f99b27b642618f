// The grid of sites behind the planar and great-circle kernels: points at
// one location form a site, and those of one group a site group; sites are
// found through a grid of cubes at least as wide as the reach, laid over
// the points' extent, with only occupied cubes stored, and each site
// group's scores are summed once. Built on up to a given number of
// threads, the same grid for any number.
#ifndef QUORLAN_SITE_GRID_H
#define QUORLAN_SITE_GRID_H

#include "blocks.h"
#include "grid.h"
#include "pages.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// Buckets of cube ranks at most in the first pass of the sort by cube.
const std::size_t kRankBuckets = 4096;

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
  // A stable sort by cube rank in two counting passes: first into buckets
  // of 2^shift consecutive ranks, slices of the points counted and moved on
  // their own threads (slice by slice within a bucket), then within each
  // bucket by rank, buckets on several threads. A stable sort has one
  // result, so the order is the same for any number of threads.
  int shift = 0;
  while ((n_cubes >> shift) > kRankBuckets) ++shift;
  const std::size_t buckets = (n_cubes >> shift) + 1;
  const std::size_t slices =
      n < kBandedRegistrations ? 1 : std::min<std::size_t>(std::max(threads, 1), 8);
  const auto bucket_of = [&](const SitePoint& p) { return cube_rank(p.cube, cubes) >> shift; };
  std::vector<int> at(slices * buckets, 0);
  run_blocks(slices, threads, [] { return 0; }, [&](int, std::size_t sl) {
    int* count = &at[sl * buckets];
    for (std::size_t i = n * sl / slices, end = n * (sl + 1) / slices; i < end; ++i)
      ++count[bucket_of(points[i])];
  });
  std::vector<int> bucket_start(buckets + 1);
  int total = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    bucket_start[b] = total;
    for (std::size_t sl = 0; sl < slices; ++sl) {
      const int c = at[sl * buckets + b];
      at[sl * buckets + b] = total;
      total += c;
    }
  }
  bucket_start[buckets] = total;
  FreshArray<SitePoint> coarse(n);
  run_blocks(slices, threads, [] { return 0; }, [&](int, std::size_t sl) {
    int* next = &at[sl * buckets];
    for (std::size_t i = n * sl / slices, end = n * (sl + 1) / slices; i < end; ++i)
      coarse[next[bucket_of(points[i])]++] = points[i];
  });
  std::vector<int> start = large_vector(n_cubes + 1, 0);
  start[n_cubes] = static_cast<int>(n);
  const std::size_t per_block = 16;
  run_blocks(count_blocks(buckets, per_block), threads, [] { return std::vector<int>(); },
             [&](std::vector<int>& next, std::size_t blk) {
    const ItemRange range = block_items(blk, buckets, per_block);
    for (std::size_t b = range.lo; b < range.hi; ++b) {
      const std::size_t lo = b << shift, hi = std::min(n_cubes, (b + 1) << shift);
      if (lo >= hi) continue;
      next.assign(hi - lo, 0);
      for (int i = bucket_start[b]; i < bucket_start[b + 1]; ++i)
        ++next[cube_rank(coarse[i].cube, cubes) - lo];
      int place = bucket_start[b];
      for (std::size_t c = lo; c < hi; ++c) {
        start[c] = place;
        const int count = next[c - lo];
        next[c - lo] = place;
        place += count;
      }
      for (int i = bucket_start[b]; i < bucket_start[b + 1]; ++i)
        points[next[cube_rank(coarse[i].cube, cubes) - lo]++] = coarse[i];
      // The bucket's last cube ends where the bucket does: the next
      // bucket's starts may not be written yet.
      for (std::size_t c = lo; c < hi; ++c) {
        const int end = c + 1 < hi ? start[c + 1] : bucket_start[b + 1];
        if (end - start[c] > 1) sort_cube(points.begin() + start[c], points.begin() + end);
      }
    }
  });
  return start;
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

// Whether, in the cubes cube_at(place) gives, a point would share its cube
// with kCrowdedCube others or more on average, estimated from a sample of
// points evenly spread over the input.
template <typename Place, typename CubeAt>
bool crowded(const FreshArray<SitePoint>& points, const Place& place, const CubeAt& cube_at) {
  const std::size_t n = points.size();
  const std::size_t m = std::min(n, kCrowdSample);
  std::vector<std::uint64_t> keys(m);
  SitePoint one[1];
  double v[4];
  for (std::size_t j = 0; j < m; ++j) {
    one[0] = points[j * n / m];
    place(one, 1, false, v);
    keys[j] = cube_at(v);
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
// doubles number exactly, 2^-52 of the `widest` extent) where the extent
// holds more of them than a key can number along an axis: each axis
// numbers only the cubes holding points, in order, leaving one number free
// between cubes that are not neighbours, so that neighbours, and so every
// pair within reach, are as on the full grid, and the cubes keep their
// order. Sets each point's cube and the grid's cube counts; false, with
// nothing set, where the occupied cubes do not fit a key either.
template <typename ForEachPlace>
bool occupied_cubes(FreshArray<SitePoint>& points, const ForEachPlace& for_each_place,
                    const double lo[3], double widest, double reach, SiteGrid& g, int threads) {
  const std::size_t n = points.size();
  if (n == 0) return false;
  const double side = std::max(reach, std::ldexp(widest, -52));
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
  // Each block keeps its extent in locals and writes it once: blocks side
  // by side in one cache line would otherwise take it from each other's
  // threads at every point.
  sites::in_prep_blocks(n, threads, [&](std::size_t b, std::size_t first, std::size_t last) {
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for_each_place(first, last, [&](std::size_t, const double* at) {
      for (int d = 0; d < 3; ++d) {
        lo[d] = std::min(lo[d], at[d]);
        hi[d] = std::max(hi[d], at[d]);
      }
    });
    std::copy(lo, lo + 3, &block_lo[3 * b]);
    std::copy(hi, hi + 3, &block_hi[3 * b]);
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
  int wide[3];
  for (int d = 0; d < 3; ++d)
    wide[d] = static_cast<int>(std::min(std::floor((hi[d] - lo[d]) / side) + 1, sites::kMaxCubes));
  // The cube of a place on the grid of cubes widened to fit the extent.
  const auto cube_at = [&](const double* at) {
    return sites::pack(cell_of(at[0], lo[0], side, wide[0]), cell_of(at[1], lo[1], side, wide[1]),
                       cell_of(at[2], lo[2], side, wide[2]));
  };
  // Cubes of the reach that a key cannot number (a far outlier beside the
  // rest) are numbered by the occupied ones alone where the widened cubes
  // would be crowded and the occupied ones fit a key; else the cubes widen.
  if (!(side > reach && sites::crowded(points, place, cube_at) &&
        sites::occupied_cubes(points, for_each_place, lo, widest, reach, g, threads))) {
    std::copy(wide, wide + 3, g.cubes);
    sites::in_prep_blocks(n, threads, [&](std::size_t, std::size_t first, std::size_t last) {
      for_each_place(first, last,
                     [&](std::size_t i, const double* at) { points[i].cube = cube_at(at); });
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
const std::ptrdiff_t kScoresAhead = 16;

// The scores summed per site group, row by row (k per site group). The
// scores are read in input order, a row of each column at a time, and added
// to their site group's row: within a site group that is the sorted order,
// and each point costs one scattered row rather than k scattered reads.
// With several threads each takes a range of site groups and the points
// that belong to it, in the same order (or, where every site group holds
// one point, a range of points), and writes the zeros its sums start from.
inline FreshArray<double> site_group_scores(const SiteGrid& g, const double* scores, std::ptrdiff_t n,
                                            int k, int threads) {
  const std::size_t n_sg = g.sg_count.size();
  FreshArray<double> rows(n_sg * static_cast<std::size_t>(k));
  const std::size_t parts = n < static_cast<std::ptrdiff_t>(2 * sites::kPrepBlock)
                                ? 1
                                : static_cast<std::size_t>(std::min(std::max(threads, 1), 8));
  // Where every site group holds one point, each row has one writer: the
  // parts take ranges of points instead, and each score is read once.
  const bool single = g.one_point_per_group;
  run_blocks(parts, threads, [] { return 0; }, [&](int, std::size_t part) {
    const int lo = static_cast<int>(n_sg * part / parts);
    const int hi = static_cast<int>(n_sg * (part + 1) / parts);
    const std::ptrdiff_t first = single ? static_cast<std::ptrdiff_t>(n * part / parts) : 0;
    const std::ptrdiff_t last = single ? static_cast<std::ptrdiff_t>(n * (part + 1) / parts) : n;
    const auto mine = [&](int sg) { return single || (sg >= lo && sg < hi); };
    if (!single)
      std::fill(rows.data() + static_cast<std::size_t>(lo) * k,
                rows.data() + static_cast<std::size_t>(hi) * k, 0.0);
    for (std::ptrdiff_t i = first; i < last; ++i) {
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
        for (int c = 0; c < k; ++c) row[c] = 0.0 + scores[i + static_cast<std::ptrdiff_t>(c) * n];
      else
        for (int c = 0; c < k; ++c) row[c] += scores[i + static_cast<std::ptrdiff_t>(c) * n];
    }
  });
  return rows;
}

}  // namespace quorlan

#endif
