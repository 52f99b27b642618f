// The pairs of a site grid within reach, weighed and folded: each site's
// candidates among the sites of its own and the adjacent cubes, on two
// lanes or four (AVX2), the weighted score rows of those that pair, and the
// fold of each site group's outer product, in blocks of sites fixed by the
// data.
#ifndef QUORLAN_SITE_FOLD_H
#define QUORLAN_SITE_FOLD_H

#include "site_grid.h"
#include "sums.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#ifdef QUORLAN_WIDE_PATH
#include <immintrin.h>
#endif

namespace quorlan {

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

// What a thread keeps from one site to the next: the runs of sites near
// the current cube, and room for the candidates, their weights and sums.
struct FoldScratch {
  std::vector<SiteRange> near;
  std::vector<int> close, ids;
  std::vector<double> acc, dist2, weights, dist;
  int cube = -1;
};

// The candidates of site a that may pair here, in s.close and s.dist2
// (squared grid distances), and how many: the sites after a within reach,
// in visiting order. Site groups of one group only pair, so where every
// site is one site group the other groups' sites are dropped here; so are
// pairs that belong to another tile. In one group (a cross-section),
// untiled, every candidate pairs.
inline int site_candidates(const SiteGrid& g, int a, double reach2, FoldScratch& s) {
  if (g.site_cube[a] != s.cube) {
    s.cube = g.site_cube[a];
    neighbour_sites(g, s.cube, s.near);
  }
  const int found = close_sites(g, a, s.near, reach2, s.close, s.dist2);
  const bool tiled = !g.site_tile.empty();
  if (!tiled && !(g.one_group_per_site && !g.one_group)) return found;
  const int group = g.one_group_per_site ? g.sg_group[a] : 0;
  int kept = 0;
  for (int e = 0; e < found; ++e) {
    const int b = s.close[e];
    const bool keep = (!g.one_group_per_site || g.sg_group[b] == group) &&
                      (!tiled || std::min(g.site_tile[a], g.site_tile[b]) == g.own_tile);
    s.close[kept] = b;
    s.dist2[kept] = s.dist2[e];
    kept += keep;
  }
  return kept;
}

// Adds to acc (a row of k per site group of site a) the weighted score rows
// of the candidates close[0..kept) that pair (weight w[e] >= 0), and counts
// the pairs of observations so joined. close and w are overwritten.
inline void add_paired_rows(const SiteGrid& g, int a, const double* rows, int k, int* close,
                            double* w, int kept, double* acc, PairCounts& pairs) {
  if (g.one_group_per_site) {
    // Site b is site group b.
    double joined = 0;
    int paired = 0;
    if (g.one_point_per_group) {
      for (int e = 0; e < kept; ++e) {
        const double we = w[e];
        close[paired] = close[e];
        w[paired] = we;
        paired += we >= 0;
      }
      joined = paired;
    } else {
      for (int e = 0; e < kept; ++e) {
        const int b = close[e];
        const double we = w[e];
        const bool weighs = we >= 0;
        close[paired] = b;
        w[paired] = we;
        paired += weighs;
        joined += weighs ? g.sg_count[b] : 0.0;
      }
    }
    add_weighted_rows(rows, k, close, w, paired, k, acc);
    pairs.distinct += g.sg_count[a] * joined;
    return;
  }
  // Sites with a's groups in a's order (a balanced panel's units) pair site
  // group to site group: all their groups' rows, side by side, make one
  // row, summed after the sites whose groups differ.
  const int first = g.site_start[a], count = g.site_start[a + 1] - first;
  int paired = 0;
  for (int e = 0; e < kept; ++e) {
    const int b = close[e];
    const double we = w[e];
    if (!(we >= 0)) continue;
    if (g.pattern[b] != g.pattern[a]) {
      add_site_pair(g, a, b, we, rows, k, acc, pairs);
      continue;
    }
    const int u = g.site_start[b];
    // Counts of points are whole numbers: their products summed as integers
    // are exact in any order, without a chain of floating-point additions
    // through memory.
    std::int64_t same = 0;
    for (int t = 0; t < count; ++t)
      same += static_cast<std::int64_t>(g.sg_count[first + t]) *
              static_cast<std::int64_t>(g.sg_count[u + t]);
    pairs.distinct += static_cast<double>(same);
    close[paired] = u;
    w[paired] = we;
    ++paired;
  }
  add_weighted_rows(rows, k, close, w, paired, static_cast<std::size_t>(count) * k, acc);
}

// Folds S_t (u_t + S_t / 2)' into q for the site groups t of site a, u_t
// their weighted sums in acc; the half own term and the own pairs only
// where a lies in the tile evaluated.
inline void fold_site_terms(const SiteGrid& g, int a, const double* rows, int k, bool own_site,
                            double* acc, OuterSums& q, PairCounts& pairs) {
  const int first = g.site_start[a], count = g.site_start[a + 1] - first;
  for (int t = 0; t < count; ++t) {
    const double* own = rows + static_cast<std::size_t>(first + t) * k;
    double* sum = acc + static_cast<std::size_t>(t) * k;
    if (own_site) {
      for (int j = 0; j < k; ++j) sum[j] += 0.5 * own[j];
      pairs.all += g.sg_count[first + t] * g.sg_count[first + t];
    }
    q.add(own, sum);
  }
}

// A halo site of a lower tile than the one evaluated pairs with nothing.
inline bool pairs_here(const SiteGrid& g, int a) {
  return g.site_tile.empty() || g.site_tile[a] >= g.own_tile;
}

inline bool own_site(const SiteGrid& g, int a) {
  return g.site_tile.empty() || g.site_tile[a] == g.own_tile;
}

// The block's pairs, counted once across sites, in both orders.
inline void add_counts(const PairCounts& pairs, PairCounts& counted) {
  counted.all += pairs.all + 2 * pairs.distinct;
  counted.distinct += 2 * pairs.distinct;
}

// Adds to q_out, for each cutoff, the k x k sum over the site groups t of
// sites [site_lo, site_hi) of S_t (u_t + S_t / 2)', u_t the weighted scores
// of the later site groups paired with t at that cutoff, so that
// q_out + q_out' gathers D + M + M' with one update per site group; and
// adds their pairs to counted[c]. One pass over the pairs within reach of
// the largest cutoff serves them all: measure(g, a, b, d2, count, d) gives
// the candidates' distances d[e] once (d2[e] their squared grid
// distances), weigh(g, a, b, d, count, h, w) their weights w[e] at cutoff
// h, many side by side. Sums build up in this call's own memory: blocks'
// results lie side by side, and writing to them pair by pair from several
// threads would make the threads fight over the same cache lines.
template <typename Measure, typename Weigh>
void fold_sites(const SiteGrid& g, const double* rows, int k, double reach2, Measure measure,
                Weigh weigh, const std::vector<double>& cutoffs, int site_lo, int site_hi,
                double* q_out, PairCounts* counted) {
  const std::size_t n_cut = cutoffs.size();
  // Largest cutoff first: a candidate that does not pair at one cutoff
  // (negative weight) pairs at no smaller one, so each cutoff weighs only
  // the candidates of the one before that paired.
  std::vector<std::size_t> order(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return cutoffs[x] > cutoffs[y]; });
  FoldScratch s;
  std::vector<OuterSums> q(n_cut, OuterSums(k));
  std::vector<PairCounts> pairs(n_cut);
  for (int a = site_lo; a < site_hi; ++a) {
    if (!pairs_here(g, a)) continue;
    const int count = g.site_start[a + 1] - g.site_start[a];
    int live = site_candidates(g, a, reach2, s);
    if (s.dist.size() < static_cast<std::size_t>(live)) {
      s.dist.resize(2 * live);
      s.ids.resize(2 * live);
      s.weights.resize(2 * live);
    }
    measure(g, a, s.close.data(), s.dist2.data(), live, s.dist.data());
    for (std::size_t r = 0; r < n_cut; ++r) {
      const std::size_t c = order[r];
      weigh(g, a, s.close.data(), s.dist.data(), live, cutoffs[c], s.weights.data());
      // add_paired_rows() rewrites the candidates it is given: the last
      // cutoff hands over its own, the others those that paired, copied.
      int* ids = s.close.data();
      if (r + 1 < n_cut) {
        int paired = 0;
        for (int e = 0; e < live; ++e) {
          const double w = s.weights[e];
          s.close[paired] = s.close[e];
          s.dist[paired] = s.dist[e];
          s.weights[paired] = w;
          paired += w >= 0;
        }
        live = paired;
        std::copy(s.close.begin(), s.close.begin() + live, s.ids.begin());
        ids = s.ids.data();
      }
      s.acc.assign(static_cast<std::size_t>(count) * k, 0.0);
      add_paired_rows(g, a, rows, k, ids, s.weights.data(), live, s.acc.data(), pairs[c]);
      fold_site_terms(g, a, rows, k, own_site(g, a), s.acc.data(), q[c], pairs[c]);
    }
  }
  const std::size_t square = static_cast<std::size_t>(k) * k;
  for (std::size_t c = 0; c < n_cut; ++c) {
    q[c].add_to(q_out + c * square);
    add_counts(pairs[c], counted[c]);
  }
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

}  // namespace quorlan

#endif
