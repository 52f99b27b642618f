// Bartlett-kernel cross-product over great-circle distances, for points given
// in longitude/latitude, with optional groups (periods of a panel) outside
// which pairs do not count.
//
// Neighbours are found through a grid of cubes over the points' unit vectors:
// two points closer than the cutoff along the sphere are closer than the
// matching chord in space, so they lie in the same or adjacent cubes when a
// cube's side is at least that chord. Only occupied cubes are stored, sorted
// by (group, cube), so the cost follows the number of pairs within reach and
// the memory the number of points, wherever on the globe they lie (poles and
// the antimeridian are ordinary places on the unit sphere).
#include "checks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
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

// Points are folded in blocks of about this many, each into its own partial
// result; blocks are fixed by the data alone, so the sum of the partials in
// block order does not depend on how many threads computed them.
const int kBlockPoints = 2048;

struct Site {
  double ux, uy, uz;  // unit vector
  int group;
  std::uint64_t cube;
  int index;  // position in the input
};

inline bool site_before(const Site& a, const Site& b) {
  if (a.group != b.group) return a.group < b.group;
  if (a.cube != b.cube) return a.cube < b.cube;
  return a.index < b.index;
}

struct CubeKey {
  int group;
  std::uint64_t cube;
};

inline bool key_before(const CubeKey& a, const CubeKey& b) {
  return a.group != b.group ? a.group < b.group : a.cube < b.cube;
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

// asin by its series where the argument is small (the first omitted term is
// below 1e-17 of the value there), std::asin elsewhere.
inline double arcsine(double x) {
  if (x > 0.03) return std::asin(x);
  const double x2 = x * x;
  return x * (1 + x2 * (1.0 / 6 + x2 * (3.0 / 40 + x2 * (5.0 / 112 + x2 * (35.0 / 1152)))));
}

// The grid: sites sorted by (group, cube), and the runs of equal keys.
struct CubeGrid {
  std::vector<Site> sites;
  std::vector<CubeKey> keys;     // one per occupied cube, ascending
  std::vector<int> start;        // keys.size() + 1 offsets into `sites`
  int cubes;
};

CubeGrid build_grid(const double* lon, const double* lat, const int* group, int n,
                    double side) {
  CubeGrid g;
  g.cubes = static_cast<int>(std::min(std::ceil(2 / side), kMaxCubes));
  if (g.cubes < 1) g.cubes = 1;
  g.sites.resize(n);
  for (int i = 0; i < n; ++i) {
    const double phi = lat[i] * kRadian, lambda = lon[i] * kRadian;
    Site& s = g.sites[i];
    s.ux = std::cos(phi) * std::cos(lambda);
    s.uy = std::cos(phi) * std::sin(lambda);
    s.uz = std::sin(phi);
    s.group = group[i];
    s.cube = pack(cube_of(s.ux, side, g.cubes), cube_of(s.uy, side, g.cubes),
                  cube_of(s.uz, side, g.cubes));
    s.index = i;
  }
  std::sort(g.sites.begin(), g.sites.end(), site_before);
  for (int i = 0; i < n; ++i) {
    if (i == 0 || g.sites[i].group != g.sites[i - 1].group ||
        g.sites[i].cube != g.sites[i - 1].cube) {
      g.keys.push_back({g.sites[i].group, g.sites[i].cube});
      g.start.push_back(i);
    }
  }
  g.start.push_back(n);
  return g;
}

struct Kernel {
  double cutoff;  // km
  double reach2;  // squared chord beyond which no pair can weigh
  int k;
};

// The occupied cubes adjacent to cube c (itself included), in a fixed order.
void neighbour_cubes(const CubeGrid& g, std::size_t c, std::vector<int>& out) {
  out.clear();
  const std::uint64_t mask = (1ULL << kKeyBits) - 1;
  const CubeKey own = g.keys[c];
  const int cx = static_cast<int>(own.cube >> (2 * kKeyBits));
  const int cy = static_cast<int>((own.cube >> kKeyBits) & mask);
  const int cz = static_cast<int>(own.cube & mask);
  // Cubes of one (x, y) column with consecutive z are consecutive keys.
  const int z_lo = std::max(cz - 1, 0), z_hi = std::min(cz + 1, g.cubes - 1);
  for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, g.cubes - 1); ++x)
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, g.cubes - 1); ++y) {
      const CubeKey first = {own.group, pack(x, y, z_lo)};
      const std::uint64_t last = pack(x, y, z_hi);
      for (auto it = std::lower_bound(g.keys.begin(), g.keys.end(), first, key_before);
           it != g.keys.end() && it->group == own.group && it->cube <= last; ++it)
        out.push_back(static_cast<int>(it - g.keys.begin()));
    }
}

// Adds to q (k x k, column-major) the contributions of the points in cubes
// [cube_lo, cube_hi): for each point, the Bartlett-weighted sum of its
// neighbours' scores (itself included, with weight 1), folded with its own
// scores. `rows` holds the scores in site order, one row per site.
void fold_cubes(const CubeGrid& g, const double* rows, const Kernel& kern,
                std::size_t cube_lo, std::size_t cube_hi, double* q) {
  const int k = kern.k;
  std::vector<int> near;
  std::vector<double> acc(k);
  for (std::size_t c = cube_lo; c < cube_hi; ++c) {
    neighbour_cubes(g, c, near);
    for (int i = g.start[c]; i < g.start[c + 1]; ++i) {
      const Site& a = g.sites[i];
      std::fill(acc.begin(), acc.end(), 0.0);
      for (const int nc : near) {
        for (int j = g.start[nc]; j < g.start[nc + 1]; ++j) {
          const Site& b = g.sites[j];
          const double dx = a.ux - b.ux, dy = a.uy - b.uy, dz = a.uz - b.uz;
          const double chord2 = dx * dx + dy * dy + dz * dz;
          if (chord2 > kern.reach2) continue;
          // Haversine: d = 2 R asin(sqrt(h)), with sqrt(h) half the chord.
          const double d = 2 * kEarthRadiusKm * arcsine(std::sqrt(chord2) / 2);
          const double w = 1 - d / kern.cutoff;
          if (!(w > 0)) continue;
          const double* row = rows + static_cast<std::size_t>(j) * k;
          for (int b2 = 0; b2 < k; ++b2) acc[b2] += w * row[b2];
        }
      }
      const double* own = rows + static_cast<std::size_t>(i) * k;
      for (int a2 = 0; a2 < k; ++a2) {
        const double sa = own[a2];
        if (sa == 0) continue;
        for (int b2 = 0; b2 < k; ++b2) q[a2 + static_cast<std::size_t>(b2) * k] += sa * acc[b2];
      }
    }
  }
}

// Cube ranges of about kBlockPoints points each.
std::vector<std::size_t> cube_blocks(const CubeGrid& g) {
  std::vector<std::size_t> bounds = {0};
  int since = 0;
  for (std::size_t c = 0; c < g.keys.size(); ++c) {
    since += g.start[c + 1] - g.start[c];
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

// [[Rcpp::export]]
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
  if (threads < 1)
    quorlan::reject("`threads` must be a positive count, not " +
                    (threads == NA_INTEGER ? std::string("NA") : std::to_string(threads)) + ".");
  NumericMatrix result(k, k);
  if (n == 0 || k == 0) return result;

  // The chord of the cutoff's arc, a little enlarged: a pair beyond it has a
  // great-circle distance above the cutoff under any rounding. An arc of half
  // the circumference or more reaches every point.
  const double theta = cutoff / kEarthRadiusKm;
  const double chord = theta >= kPi ? 2.0 : 2 * std::sin(theta / 2);
  const double reach = chord * (1 + 1e-9) + 1e-12;
  const Kernel kern = {cutoff, reach * reach, k};
  const CubeGrid g = build_grid(lon.begin(), lat.begin(), group.begin(), n,
                                std::max(reach, 2 / kMaxCubes));

  const double* s = scores.begin();
  std::vector<double> rows(static_cast<std::size_t>(n) * k);
  for (int i = 0; i < n; ++i) {
    const int from = g.sites[i].index;
    for (int b = 0; b < k; ++b)
      rows[static_cast<std::size_t>(i) * k + b] = s[from + static_cast<R_xlen_t>(b) * n];
  }

  const std::vector<std::size_t> bounds = cube_blocks(g);
  const std::size_t blocks = bounds.size() - 1;
  std::vector<double> partial(blocks * k * k, 0.0);
  // Workers touch no R object; the first failure among them is raised here,
  // after all have stopped.
  std::atomic<std::size_t> next(0);
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&]() {
    try {
      for (std::size_t b = next++; b < blocks; b = next++)
        fold_cubes(g, rows.data(), kern, bounds[b], bounds[b + 1],
                   partial.data() + b * k * k);
    } catch (...) {
      std::lock_guard<std::mutex> hold(failure_lock);
      if (!failure) failure = std::current_exception();
      next = blocks;
    }
  };
  const int workers = static_cast<int>(std::min<std::size_t>(threads, blocks));
  std::vector<std::thread> pool;
  for (int t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);

  double* q = result.begin();
  for (std::size_t b = 0; b < blocks; ++b)
    for (int e = 0; e < k * k; ++e) q[e] += partial[b * k * k + e];
  return result;
}
