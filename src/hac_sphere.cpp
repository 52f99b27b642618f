// Bartlett-kernel cross-product over great-circle distances, for points given
// in longitude/latitude, with optional groups (periods of a panel) outside
// which pairs do not count.
//
// Neighbours are found through a grid of cubes over the points' unit vectors:
// two points closer than the cutoff along the sphere are closer than the
// matching chord in space, so they lie in the same or adjacent cubes when a
// cube's side is at least that chord. Only occupied cubes are stored, so the
// cost follows the number of pairs within reach and the memory the number of
// points, wherever on the globe they lie (poles and the antimeridian are
// ordinary places on the unit sphere). Points at one location (a panel's
// unit in every period) share a site: the weight between two sites is worked
// out once and applied to their points of each group.
#include "blocks.h"
#include "checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

using namespace Rcpp;

namespace {

const double kEarthRadiusKm = 6371.0;
const double kPi = 3.141592653589793;
const double kRadian = kPi / 180;

// Cubes along each axis are capped so that a cube key fits in 63 bits; a
// tiny cutoff then gets cubes wider than its chord, which only adds
// candidates.
const int kKeyBits = 21;
const double kMaxCubes = static_cast<double>((1 << kKeyBits) - 1);

// Points are folded in blocks of cubes holding about this many points, each
// block into its own partial result; blocks are fixed by the data alone, so
// the sum of the partials in block order does not depend on how many
// threads computed them.
const int kBlockPoints = 2048;

struct Point {
  std::uint64_t cube;
  double lat, lon;  // degrees, as given: equal pairs make one site
  int group;
  int index;  // position in the input
};

inline bool point_before(const Point& a, const Point& b) {
  if (a.cube != b.cube) return a.cube < b.cube;
  if (a.lat != b.lat) return a.lat < b.lat;
  if (a.lon != b.lon) return a.lon < b.lon;
  if (a.group != b.group) return a.group < b.group;
  return a.index < b.index;
}

inline int cube_of(double u, double side, int cubes) {
  const double f = std::floor((u + 1) / side);
  if (!(f > 0)) return 0;
  if (f >= cubes - 1) return cubes - 1;
  return static_cast<int>(f);
}

inline std::uint64_t pack(int cx, int cy, int cz) {
  return (static_cast<std::uint64_t>(cx) << (2 * kKeyBits)) |
         (static_cast<std::uint64_t>(cy) << kKeyBits) | static_cast<std::uint64_t>(cz);
}

struct UnitVector {
  double x, y, z;
};

inline UnitVector unit_vector(double lon, double lat) {
  const double phi = lat * kRadian, lambda = lon * kRadian;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

// asin by its series where the argument is small (the first omitted term is
// below 1e-17 of the value there), std::asin elsewhere.
inline double arcsine(double x) {
  if (x > 0.03) return std::asin(x);
  const double x2 = x * x;
  return x * (1 + x2 * (1.0 / 6 + x2 * (3.0 / 40 + x2 * (5.0 / 112 + x2 * (35.0 / 1152)))));
}

// Points sorted by (cube, location, group), runs of one location (sites)
// and runs of one cube (over sites).
struct SiteGrid {
  std::vector<Point> points;
  std::vector<int> group;          // per sorted point
  std::vector<double> wx, wy, wz;  // unit vector of each site
  std::vector<int> site_start;     // sites + 1 offsets into `points`
  std::vector<std::uint64_t> keys; // per occupied cube, ascending
  std::vector<int> cube_start;     // cubes + 1 offsets into the sites
  // Sites whose points have the same strictly increasing groups (a balanced
  // panel's units) share a pattern number; -1 marks a site with a repeated
  // group.
  std::vector<int> pattern;
  int cubes;
};

// Numbers the group sequences of the sites: equal sequences get equal
// numbers.
std::vector<int> group_patterns(const SiteGrid& g) {
  const std::size_t sites = g.site_start.size() - 1;
  std::vector<int> pattern(sites, -1);
  std::unordered_map<std::uint64_t, std::vector<int>> seen;
  int next = 0;
  for (std::size_t a = 0; a < sites; ++a) {
    const int lo = g.site_start[a], hi = g.site_start[a + 1];
    bool increasing = true;
    std::uint64_t hash = 1469598103934665603ULL;
    for (int p = lo; p < hi; ++p) {
      if (p > lo && g.group[p] <= g.group[p - 1]) increasing = false;
      hash = (hash ^ static_cast<std::uint32_t>(g.group[p])) * 1099511628211ULL;
    }
    if (!increasing) continue;
    std::vector<int>& same = seen[hash];
    for (const int b : same) {
      const int blo = g.site_start[b];
      if (g.site_start[b + 1] - blo == hi - lo &&
          std::equal(g.group.begin() + lo, g.group.begin() + hi, g.group.begin() + blo)) {
        pattern[a] = pattern[b];
        break;
      }
    }
    if (pattern[a] < 0) {
      pattern[a] = next++;
      same.push_back(static_cast<int>(a));
    }
  }
  return pattern;
}

SiteGrid build_grid(const double* lon, const double* lat, const int* group, int n,
                    double side) {
  SiteGrid g;
  g.cubes = static_cast<int>(std::min(std::ceil(2 / side), kMaxCubes));
  if (g.cubes < 1) g.cubes = 1;
  g.points.resize(n);
  for (int i = 0; i < n; ++i) {
    const UnitVector u = unit_vector(lon[i], lat[i]);
    g.points[i] = {pack(cube_of(u.x, side, g.cubes), cube_of(u.y, side, g.cubes),
                        cube_of(u.z, side, g.cubes)),
                   lat[i], lon[i], group[i], i};
  }
  std::sort(g.points.begin(), g.points.end(), point_before);
  g.group.resize(n);
  for (int i = 0; i < n; ++i) {
    const Point& p = g.points[i];
    g.group[i] = p.group;
    const bool new_site = i == 0 || p.cube != g.points[i - 1].cube ||
                          p.lat != g.points[i - 1].lat || p.lon != g.points[i - 1].lon;
    if (!new_site) continue;
    if (i == 0 || p.cube != g.points[i - 1].cube) {
      g.keys.push_back(p.cube);
      g.cube_start.push_back(static_cast<int>(g.site_start.size()));
    }
    g.site_start.push_back(i);
    const UnitVector u = unit_vector(p.lon, p.lat);
    g.wx.push_back(u.x);
    g.wy.push_back(u.y);
    g.wz.push_back(u.z);
  }
  g.site_start.push_back(n);
  g.cube_start.push_back(static_cast<int>(g.site_start.size()) - 1);
  g.pattern = group_patterns(g);
  return g;
}

// The occupied cubes adjacent to cube c (itself included), in a fixed order.
void neighbour_cubes(const SiteGrid& g, std::size_t c, std::vector<int>& out) {
  out.clear();
  const std::uint64_t mask = (1ULL << kKeyBits) - 1;
  const std::uint64_t own = g.keys[c];
  const int cx = static_cast<int>(own >> (2 * kKeyBits));
  const int cy = static_cast<int>((own >> kKeyBits) & mask);
  const int cz = static_cast<int>(own & mask);
  // Cubes of one (x, y) column with consecutive z are consecutive keys.
  const int z_lo = std::max(cz - 1, 0), z_hi = std::min(cz + 1, g.cubes - 1);
  for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, g.cubes - 1); ++x)
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, g.cubes - 1); ++y) {
      const std::uint64_t last = pack(x, y, z_hi);
      for (auto it = std::lower_bound(g.keys.begin(), g.keys.end(), pack(x, y, z_lo));
           it != g.keys.end() && *it <= last; ++it)
        out.push_back(static_cast<int>(it - g.keys.begin()));
    }
}

struct SphereKernel {
  double scale;   // 2 R / cutoff: the weight is 1 - scale * asin(chord / 2)
  double reach2;  // squared chord beyond which no pair can weigh
  int k;
};

// acc(p) += w * rows(q) for every point p of site a and q of site b in the
// same group; both sites' points are sorted by group.
inline void add_site_pair(const SiteGrid& g, int a, int b, double w, const double* rows, int k,
                          double* acc) {
  int p = g.site_start[a], q = g.site_start[b];
  const int p_end = g.site_start[a + 1], q_end = g.site_start[b + 1];
  if (g.pattern[a] >= 0 && g.pattern[a] == g.pattern[b]) {
    // The same groups in the same order: point t of a pairs with point t of b.
    const double* row = rows + static_cast<std::size_t>(q) * k;
    const std::size_t len = static_cast<std::size_t>(p_end - p) * k;
    for (std::size_t c = 0; c < len; ++c) acc[c] += w * row[c];
    return;
  }
  while (p < p_end && q < q_end) {
    const int gp = g.group[p], gq = g.group[q];
    if (gp < gq) {
      ++p;
    } else if (gq < gp) {
      ++q;
    } else {
      int q_run = q;
      while (q_run < q_end && g.group[q_run] == gp) ++q_run;
      for (; p < p_end && g.group[p] == gp; ++p) {
        double* out = acc + static_cast<std::size_t>(p - g.site_start[a]) * k;
        for (int r = q; r < q_run; ++r) {
          const double* row = rows + static_cast<std::size_t>(r) * k;
          for (int c = 0; c < k; ++c) out[c] += w * row[c];
        }
      }
      q = q_run;
    }
  }
}

// The sites of cubes `near` within reach of site a, in visiting order, with
// their squared chords; the test is branch-free, so that the common miss
// costs no misprediction.
inline int close_sites(const SiteGrid& g, int a, const std::vector<int>& near, double reach2,
                       std::vector<int>& out, std::vector<double>& chord2) {
  const double ux = g.wx[a], uy = g.wy[a], uz = g.wz[a];
  int count = 0;
  for (const int nc : near) {
    const int b_end = g.cube_start[nc + 1];
    const std::size_t need = count + (b_end - g.cube_start[nc]) + 1;
    if (out.size() < need) {
      out.resize(2 * need);
      chord2.resize(2 * need);
    }
    int* slot = out.data();
    double* c2 = chord2.data();
    for (int b = g.cube_start[nc]; b < b_end; ++b) {
      const double dx = ux - g.wx[b], dy = uy - g.wy[b], dz = uz - g.wz[b];
      const double d2 = dx * dx + dy * dy + dz * dz;
      slot[count] = b;
      c2[count] = d2;
      count += d2 <= reach2;
    }
  }
  return count;
}

// Adds to q (k x k, column-major) the contributions of the points in cubes
// [cube_lo, cube_hi): for each point, the Bartlett-weighted sum of its
// neighbours' scores in its group (itself included, with weight 1), folded
// with its own scores. `rows` holds the scores in sorted point order.
void fold_cubes(const SiteGrid& g, const double* rows, const SphereKernel& kern,
                std::size_t cube_lo, std::size_t cube_hi, double* q) {
  const int k = kern.k;
  std::vector<int> near, close;
  std::vector<double> acc, chord2;
  for (std::size_t c = cube_lo; c < cube_hi; ++c) {
    neighbour_cubes(g, c, near);
    for (int a = g.cube_start[c]; a < g.cube_start[c + 1]; ++a) {
      const int first = g.site_start[a], count = g.site_start[a + 1] - first;
      acc.assign(static_cast<std::size_t>(count) * k, 0.0);
      const int found = close_sites(g, a, near, kern.reach2, close, chord2);
      for (int e = 0; e < found; ++e) {
        // Haversine: d = 2 R asin(sqrt(h)), with sqrt(h) half the chord.
        const double w = 1 - kern.scale * arcsine(std::sqrt(chord2[e]) / 2);
        if (w > 0) add_site_pair(g, a, close[e], w, rows, k, acc.data());
      }
      for (int p = 0; p < count; ++p) {
        const double* own = rows + static_cast<std::size_t>(first + p) * k;
        const double* sum = acc.data() + static_cast<std::size_t>(p) * k;
        for (int i = 0; i < k; ++i) {
          if (own[i] == 0) continue;
          for (int j = 0; j < k; ++j) q[i + static_cast<std::size_t>(j) * k] += own[i] * sum[j];
        }
      }
    }
  }
}

// Cube ranges of about kBlockPoints points each.
std::vector<std::size_t> cube_blocks(const SiteGrid& g) {
  std::vector<std::size_t> bounds = {0};
  int since = 0;
  for (std::size_t c = 0; c < g.keys.size(); ++c) {
    since += g.site_start[g.cube_start[c + 1]] - g.site_start[g.cube_start[c]];
    if (since >= kBlockPoints) {
      bounds.push_back(c + 1);
      since = 0;
    }
  }
  if (bounds.back() != g.keys.size()) bounds.push_back(g.keys.size());
  return bounds;
}

void require_degrees(const double* v, int n, double lo, double hi, const char* name) {
  for (int i = 0; i < n; ++i)
    if (!(v[i] >= lo && v[i] <= hi))
      quorlan::reject(quorlan::quoted(name) + " must hold finite values in [" +
                      quorlan::number(lo) + ", " + quorlan::number(hi) + "]; element " +
                      std::to_string(i + 1) + " is " +
                      (std::isnan(v[i]) ? std::string("NA") : quorlan::number(v[i])) + ".");
}

}  // namespace

// [[Rcpp::export(rng = false)]]
NumericMatrix hac_sphere(NumericVector lon, NumericVector lat, IntegerVector group,
                         NumericMatrix scores, double cutoff, int threads) {
  const int n = quorlan::count32(lon, "lon");
  const int k = scores.ncol();
  quorlan::require_length(lat, n, "lat", "lon");
  quorlan::require_length(group, n, "group", "lon");
  if (scores.nrow() != n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " points, not " + std::to_string(scores.nrow()) + ".");
  require_degrees(lon.begin(), n, -180, 360, "lon");
  require_degrees(lat.begin(), n, -90, 90, "lat");
  quorlan::require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  if (!(cutoff > 0) || !std::isfinite(cutoff))
    quorlan::reject("`cutoff` must be a single positive finite number, not " +
                    (std::isnan(cutoff) ? std::string("NA") : quorlan::number(cutoff)) + ".");
  quorlan::require_threads(threads);
  NumericMatrix result(k, k);
  if (n == 0 || k == 0) return result;

  // Below 1e-300 km, 2 R / cutoff overflows and a site would lose its own
  // weight of 1; raising the cutoff to 1e-300 km changes only pairs of
  // distinct points closer than that, which no real data holds.
  cutoff = std::max(cutoff, 1e-300);
  // The chord of the cutoff's arc, a little enlarged: a pair beyond it has a
  // great-circle distance above the cutoff under any rounding. An arc of half
  // the circumference or more reaches every point.
  const double theta = cutoff / kEarthRadiusKm;
  const double chord = theta >= kPi ? 2.0 : 2 * std::sin(theta / 2);
  const double reach = chord * (1 + 1e-9) + 1e-12;
  const SphereKernel kern = {2 * kEarthRadiusKm / cutoff, reach * reach, k};
  const SiteGrid g = build_grid(lon.begin(), lat.begin(), group.begin(), n,
                                std::max(reach, 2 / kMaxCubes));

  // Scores row by row in sorted point order; every element is written, so
  // the storage is left uninitialised.
  const double* s = scores.begin();
  std::unique_ptr<double[]> rows(new double[static_cast<std::size_t>(n) * k]);
  for (int i = 0; i < n; ++i) {
    const int from = g.points[i].index;
    for (int b = 0; b < k; ++b)
      rows[static_cast<std::size_t>(i) * k + b] = s[from + static_cast<R_xlen_t>(b) * n];
  }

  const std::vector<std::size_t> bounds = cube_blocks(g);
  const std::size_t blocks = bounds.size() - 1;
  std::vector<double> partial(blocks * k * k, 0.0);
  quorlan::run_blocks(
      blocks, threads, [] { return 0; },
      [&](int, std::size_t b) {
        fold_cubes(g, rows.get(), kern, bounds[b], bounds[b + 1], partial.data() + b * k * k);
      });

  double* q = result.begin();
  for (std::size_t b = 0; b < blocks; ++b)
    for (int e = 0; e < k * k; ++e) q[e] += partial[b * k * k + e];
  return result;
}
