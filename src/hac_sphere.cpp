// Kernel-weighted cross-product over great-circle distances, for points
// given in longitude/latitude, with optional groups (periods of a panel)
// outside which pairs do not count.
//
// Points are placed at their unit vectors: two points closer than the
// cutoff along the sphere are closer than the matching chord in space, so
// the site grid (sites.h) over the unit vectors finds them, wherever on the
// globe they lie (poles and the antimeridian are ordinary places on the
// unit sphere). The grid follows the points' extent, so a dense cluster
// with a tiny cutoff gets cubes of the cutoff's size. The chord only
// selects candidates, with a margin far above its rounding; each
// candidate's weight comes from its haversine distance, computed from the
// coordinates as given, which stays accurate at any short range where a
// chord of rounded unit vectors does not.
#include "sites.h"
#include "sphere.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace Rcpp;

namespace {

using quorlan::kEarthRadiusKm;
using quorlan::kPi;
using quorlan::kRadian;

// Below this square of an angle (0.03 rad, about 190 km on the ground),
// sin(x)^2 and asin(sqrt(h)) come from their series, whose first omitted
// terms are below 1e-17 of the value there; the library's functions serve
// beyond. The series are short sums of independent parts, so that the
// distances of many candidates are computed side by side.
const double kSeriesLimit = 9e-4;

using quorlan::Two;
typedef unsigned long long TwoBits __attribute__((vector_size(16)));

// sin(x)^2 from x^2 = x2 <= kSeriesLimit (for a double or lanes of them:
// candidates computed together get the values each gets alone).
template <typename T>
QUORLAN_ANY_WIDTH void sine_squared_series(const T& x2, T& out) {
  const T x4 = x2 * x2;
  out = x2 * ((1.0 - x2 * (1.0 / 3)) + x4 * ((2.0 / 45 - x2 * (1.0 / 315)) + x4 * (2.0 / 14175)));
}

// asin(sqrt(h)) / sqrt(h) for h <= kSeriesLimit.
template <typename T>
QUORLAN_ANY_WIDTH void arcsine_ratio_series(const T& h, T& out) {
  const T h2 = h * h;
  out = (1.0 + h * (1.0 / 6)) + h2 * ((3.0 / 40 + h * (5.0 / 112)) + h2 * (35.0 / 1152));
}

inline double sine_squared(double x) {
  const double x2 = x * x;
  if (x2 <= kSeriesLimit) {
    double s2;
    sine_squared_series(x2, s2);
    return s2;
  }
  const double s = std::sin(x);
  return s * s;
}

// The haversine distance in km between sites a and b of a grid holding
// (latitude, longitude) as (a, b):
//   s = sin((lat_b - lat_a) * (pi / 180) / 2), t = the same of the
//   longitude difference taken the short way round (longitude_difference()),
//   d = 2 * 6371 * asin(min(1, sqrt(s * s + (cos_a * cos_b) * (t * t)))),
// cos_a = cos_latitude(lat_a), the same for (a, b) and (b, a). Nearby
// coordinates subtract exactly, also across the antimeridian and near the
// poles, so it is accurate to a few ulps at short range. `exact` evaluates
// sin and asin by the library's functions, which decides pairs at the
// cutoff's very edge as that formula does.
template <bool exact>
inline double haversine_km(const quorlan::SiteGrid& g, int a, int b) {
  const double* p = g.site_loc.data() + 3 * static_cast<std::size_t>(a);
  const double* q = g.site_loc.data() + 3 * static_cast<std::size_t>(b);
  const double half_lat = (q[0] - p[0]) * kRadian / 2;
  const double half_lon = quorlan::longitude_difference(p[1], q[1]) * kRadian / 2;
  if (exact) {
    const double s = std::sin(half_lat), t = std::sin(half_lon);
    return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(s * s + (p[2] * q[2]) * (t * t))));
  }
  const double h = sine_squared(half_lat) + (p[2] * q[2]) * sine_squared(half_lon);
  if (h <= kSeriesLimit) {
    double ratio;
    arcsine_ratio_series(h, ratio);
    return 2 * kEarthRadiusKm * (std::sqrt(h) * ratio);
  }
  return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(h)));
}

// What distance_lanes() needs per width, here for lanes of two (the wide
// path has its own): the candidates b[0..L)'s latitude, longitude and
// cos(latitude), the square roots of h, and whether all take the series.
QUORLAN_ANY_WIDTH void candidate_lanes(const double* loc, const int* b, Two& lat, Two& lon,
                                       Two& cos_b) {
  const double* q0 = loc + 3 * static_cast<std::size_t>(b[0]);
  const double* q1 = loc + 3 * static_cast<std::size_t>(b[1]);
  lat = Two{q0[0], q1[0]};
  lon = Two{q0[1], q1[1]};
  cos_b = Two{q0[2], q1[2]};
}

// Square roots are correctly rounded by every instruction set, so the
// lanes' roots are those of std::sqrt.
QUORLAN_ANY_WIDTH void square_roots(const Two& h, Two& root) {
#if defined(__SSE2__)
  root = static_cast<Two>(_mm_sqrt_pd(static_cast<__m128d>(h)));
#else
  root = Two{std::sqrt(h[0]), std::sqrt(h[1])};
#endif
}

QUORLAN_ANY_WIDTH bool all_series(const Two& x2, const Two& y2, const Two& h) {
  const double widest = std::max(std::max(x2[0], x2[1]), std::max(y2[0], y2[1]));
  return widest <= kSeriesLimit && h[0] <= kSeriesLimit && h[1] <= kSeriesLimit;
}

#ifdef QUORLAN_WIDE_PATH
using quorlan::Four;
typedef long long FourMasks __attribute__((vector_size(32)));
typedef unsigned long long FourBits __attribute__((vector_size(32)));

QUORLAN_ANY_WIDTH void candidate_lanes(const double* loc, const int* b, Four& lat, Four& lon,
                                       Four& cos_b) {
  const double* q0 = loc + 3 * static_cast<std::size_t>(b[0]);
  const double* q1 = loc + 3 * static_cast<std::size_t>(b[1]);
  const double* q2 = loc + 3 * static_cast<std::size_t>(b[2]);
  const double* q3 = loc + 3 * static_cast<std::size_t>(b[3]);
  lat = Four{q0[0], q1[0], q2[0], q3[0]};
  lon = Four{q0[1], q1[1], q2[1], q3[1]};
  cos_b = Four{q0[2], q1[2], q2[2], q3[2]};
}

QUORLAN_AVX2 inline void square_roots(const Four& h, Four& root) {
  root = static_cast<Four>(_mm256_sqrt_pd(static_cast<__m256d>(h)));
}

QUORLAN_ANY_WIDTH bool all_series(const Four& x2, const Four& y2, const Four& h) {
  const FourMasks fits = (x2 <= kSeriesLimit) & (y2 <= kSeriesLimit) & (h <= kSeriesLimit);
  return (fits[0] & fits[1] & fits[2] & fits[3]) != 0;
}
#endif

// The distances haversine_km<false>() of site a to the candidates b[e],
// for e from `e` on: L = lane_count<V>() candidates at a time while L
// remain, where all of them take the series, else one by one. Returns the
// first candidate not taken.
template <typename V>
QUORLAN_ANY_WIDTH int distance_lanes(const quorlan::SiteGrid& g, int a, const int* b, int e,
                                     int count, double* d) {
  const int L = quorlan::lane_count<V>();
  const double* loc = g.site_loc.data();
  const double* p = loc + 3 * static_cast<std::size_t>(a);
  for (; e + L <= count; e += L) {
    V lat, lon, cos_b;
    candidate_lanes(loc, b + e, lat, lon, cos_b);
    const V half_lat = (lat - p[0]) * kRadian / 2.0;
    const V half_lon = (lon - p[1]) * kRadian / 2.0;
    const V x2 = half_lat * half_lat, y2 = half_lon * half_lon;
    V sx, sy;
    sine_squared_series(x2, sx);
    sine_squared_series(y2, sy);
    const V h = sx + (p[2] * cos_b) * sy;
    if (all_series(x2, y2, h)) {
      V root, ratio;
      square_roots(h, root);
      arcsine_ratio_series(h, ratio);
      quorlan::store_lanes(d + e, 2 * kEarthRadiusKm * (root * ratio));
    } else {
      for (int j = 0; j < L; ++j) d[e + j] = haversine_km<false>(g, a, b[e + j]);
    }
  }
  return e;
}

// The distances of site a to sites b[0..count): pairs of candidates at a
// time, then the last alone.
void distances(const quorlan::SiteGrid& g, int a, const int* b, int count, double* d) {
  const int e = distance_lanes<Two>(g, a, b, 0, count, d);
  if (e < count) d[e] = haversine_km<false>(g, a, b[e]);
}

#ifdef QUORLAN_WIDE_PATH
// The same distances four candidates at a time, then as distances().
QUORLAN_AVX2 void distances_wide(const quorlan::SiteGrid& g, int a, const int* b, int count,
                                 double* d) {
  const int e = distance_lanes<quorlan::Four>(g, a, b, 0, count, d);
  distances(g, a, b + e, count - e, d + e);
}
#endif

// distances() on the widest lanes that run here; all widths give the same
// values.
void site_distances(const quorlan::SiteGrid& g, int a, const int* b, int count, double* d) {
#ifdef QUORLAN_WIDE_PATH
  if (quorlan::wide_lanes()) return distances_wide(g, a, b, count, d);
#endif
  distances(g, a, b, count, d);
}

// Whether sites a and b, d = haversine_km<false>() apart, lie within the
// cutoff: decided by the series unless they lie within a relative 1e-12 of
// it, where the series' last ulps could tip the decision.
inline bool within(const quorlan::SiteGrid& g, int a, int b, double d, double cutoff) {
  if (d < cutoff * (1 - 1e-12)) return true;
  if (d > cutoff * (1 + 1e-12)) return false;
  return haversine_km<true>(g, a, b) <= cutoff;
}

// Adding and then subtracting 1.5 * 2^52 rounds a double of magnitude
// below 2^51 to an integer; 2^52 + m holds an integer m in [0, 2^52) in the
// low bits of its mantissa.
const double kToInteger = 6755399441055744.0;
const double kTwo52 = 4503599627370496.0;

// sin and cos of lanes of x degrees, |x| <= 360, to within a few ulps. The
// nearest quadrant q = x / 90 rounded leaves r = x - 90 q of at most 45
// degrees, exactly (Sterbenz); the Taylor series of sin and cos to r^15
// and r^16 are then within 1e-16 of theirs, and the quadrant's two low
// bits (those of q + 4) choose, as bits, between them and their signs.
// Bits are lanes of unsigned 64-bit integers of the width of V.
template <typename V, typename Bits>
QUORLAN_ANY_WIDTH void sincos_degrees(const V& x, V& sine, V& cosine) {
  const V q = (x * (1.0 / 90) + kToInteger) - kToInteger;
  const V r = (x - 90.0 * q) * kRadian;
  const V r2 = r * r;
  const V sin_r =
      r + (r * r2) *
              (-1.0 / 6 +
               r2 * (1.0 / 120 +
                     r2 * (-1.0 / 5040 +
                           r2 * (1.0 / 362880 +
                                 r2 * (-1.0 / 39916800 +
                                       r2 * (1.0 / 6227020800 + r2 * (-1.0 / 1307674368000)))))));
  const V cos_r =
      1.0 + r2 * (-0.5 +
                  r2 * (1.0 / 24 +
                        r2 * (-1.0 / 720 +
                              r2 * (1.0 / 40320 +
                                    r2 * (-1.0 / 3628800 +
                                          r2 * (1.0 / 479001600 +
                                                r2 * (-1.0 / 87178291200 +
                                                      r2 * (1.0 / 20922789888000))))))));
  const Bits k = reinterpret_cast<Bits>(q + (4.0 + kTwo52));
  const Bits odd = -(k & 1);
  const Bits sin_sign = (k & 2) << 62, cos_sign = ((k ^ (k >> 1)) & 1) << 63;
  const Bits sin_bits = reinterpret_cast<Bits>(sin_r);
  const Bits cos_bits = reinterpret_cast<Bits>(cos_r);
  const Bits s = ((sin_bits & ~odd) | (cos_bits & odd)) ^ sin_sign;
  const Bits c = ((cos_bits & ~odd) | (sin_bits & odd)) ^ cos_sign;
  sine = reinterpret_cast<V>(s);
  cosine = reinterpret_cast<V>(c);
}

// The unit vectors of points p[0..count) at (latitude, longitude) = (a, b)
// in degrees, the grid's placement of a site: lanes of points side by side,
// the last lanes taking copies of the last point. With `keep`, also
// cos(latitude) at v[4 j + 3] for the sites' haversine distances, by
// cos_latitude() (the library's functions, which the distances' exactness
// at the cutoff rests on).
template <typename V, typename Bits>
QUORLAN_ANY_WIDTH void unit_vectors(const quorlan::SitePoint* p, std::size_t count, bool keep,
                                    double* v) {
  constexpr std::size_t L = quorlan::lane_count<V>();
  for (std::size_t j = 0; j < count; j += L) {
    V lat, lon;
    for (std::size_t l = 0; l < L; ++l) {
      const quorlan::SitePoint& at = p[std::min(j + l, count - 1)];
      lat[l] = at.a;
      lon[l] = at.b;
    }
    V sin_lat, cos_lat, sin_lon, cos_lon;
    sincos_degrees<V, Bits>(lat, sin_lat, cos_lat);
    sincos_degrees<V, Bits>(lon, sin_lon, cos_lon);
    const V x = cos_lat * cos_lon, y = cos_lat * sin_lon;
    for (std::size_t l = 0; l < L && j + l < count; ++l) {
      double* out = v + 4 * (j + l);
      out[0] = x[l];
      out[1] = y[l];
      out[2] = sin_lat[l];
      if (keep) out[3] = quorlan::cos_latitude(p[j + l].a);
    }
  }
}

void place_on_sphere(const quorlan::SitePoint* p, std::size_t count, bool keep, double* v) {
  unit_vectors<Two, TwoBits>(p, count, keep, v);
}

#ifdef QUORLAN_WIDE_PATH
QUORLAN_AVX2 void place_on_sphere_wide(const quorlan::SitePoint* p, std::size_t count,
                                       bool keep, double* v) {
  unit_vectors<quorlan::Four, FourBits>(p, count, keep, v);
}
#endif

// place_on_sphere() on the widest lanes that run here; all widths give the
// same values.
inline void place_points(const quorlan::SitePoint* p, std::size_t count, bool keep, double* v) {
#ifdef QUORLAN_WIDE_PATH
  if (quorlan::wide_lanes()) return place_on_sphere_wide(p, count, keep, v);
#endif
  place_on_sphere(p, count, keep, v);
}

}  // namespace

// For each cutoff, the k x k cross-product with the weights of one of the
// kernels (kernels.h) of great-circle distances on a sphere of radius 6371 km,
// with the ordered pairs of observations that weigh as attributes "pairs"
// (each observation with itself included) and "distinct_pairs" (at
// distinct locations). Several cutoffs are served by one pass over the
// pairs within the largest. With `tile` (one per point), only the part of
// tile `own_tile` (sites.h).
// [[Rcpp::export(name = "cpp_hac_sphere", rng = false)]]
List hac_sphere(NumericVector lon, NumericVector lat, IntegerVector group, NumericMatrix scores,
                NumericVector cutoffs, int kernel, int threads, IntegerVector tile, int own_tile) {
  const int n = quorlan::count32(lon, "lon");
  const int k = scores.ncol();
  quorlan::require_length(lat, n, "lat", "lon");
  quorlan::require_length(group, n, "group", "lon");
  quorlan::require_degrees(lon.begin(), n, -180, 360, "lon");
  quorlan::require_degrees(lat.begin(), n, -90, 90, "lat");
  const std::vector<double> given = quorlan::checked_cutoffs(cutoffs, true);
  const quorlan::KernelKind kind =
      quorlan::require_site_inputs(group, scores, n, kernel, threads, tile);
  if (n == 0 || k == 0 || given.empty()) return quorlan::no_site_pairs(k, given.size());

  const double reach = quorlan::chord_reach(*std::max_element(given.begin(), given.end()));
  const quorlan::SiteScores on = quorlan::site_scores(lat.begin(), lon.begin(), group, scores,
                                                      place_points, reach, tile, own_tile, true,
                                                      threads);
  return quorlan::site_cross_products(
      on.grid, on.rows.data(), k, reach,
      [](const quorlan::SiteGrid& g, int a, const int* b, const double*, int count, double* d) {
        site_distances(g, a, b, count, d);
      },
      [kind](const quorlan::SiteGrid& g, int a, const int* b, const double* d, int count,
             double h, double* w) {
        if (kind != quorlan::KernelKind::uniform) return quorlan::kernel_weights(kind, d, count, h, w);
        for (int e = 0; e < count; ++e) w[e] = within(g, a, b[e], d[e], h) ? 1.0 : -1.0;
      },
      given, threads);
}

// Unordered pairs of distinct points in the same group binned by
// great-circle distance (km) at `edges` (bin i: (edges[i - 1], edges[i]],
// bin 0 from 0): per bin the pairs, the sum of e_i e_j and of the
// distances (sites.h). Each candidate's bin comes from the haversine
// distance by the library's sin and asin.
// [[Rcpp::export(name = "cpp_residual_bins_sphere", rng = false)]]
List residual_bins_sphere(NumericVector lon, NumericVector lat, IntegerVector group,
                          NumericVector e, NumericVector edges, int threads) {
  const int n = quorlan::count32(lon, "lon");
  quorlan::require_length(lat, n, "lat", "lon");
  quorlan::require_length(group, n, "group", "lon");
  quorlan::require_length(e, n, "e", "lon");
  quorlan::require_degrees(lon.begin(), n, -180, 360, "lon");
  quorlan::require_degrees(lat.begin(), n, -90, 90, "lat");
  quorlan::require_finite(e.begin(), n, "e");
  quorlan::require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  quorlan::require_threads(threads);
  const std::vector<double> limits = quorlan::checked_edges(edges);
  const NumericVector values = n < e.size() ? NumericVector(e.begin(), e.begin() + n) : e;
  return quorlan::residual_bins(
      lat.begin(), lon.begin(), group, values, place_points, quorlan::chord_reach(limits.back()),
      limits,
      [](const quorlan::SiteGrid& g, int a, int b, double) { return haversine_km<true>(g, a, b); },
      true, threads);
}

// The reach of the sphere kernels' grid for a cutoff in km: the enlarged
// chord of its arc (quorlan::chord_reach()), for the tiles laid out in R,
// whose halo must hold every pair the kernel can weigh.
// [[Rcpp::export(name = "cpp_sphere_reach", rng = false)]]
double sphere_reach(double cutoff) {
  if (!(cutoff > 0) || !std::isfinite(cutoff))
    quorlan::reject("`cutoff` must be a single positive finite number, not " +
                    (std::isnan(cutoff) ? std::string("NA") : quorlan::number(cutoff)) + ".");
  return quorlan::chord_reach(cutoff);
}
