// Kernel-weighted cross-product over great-circle distances, for points
// given in longitude/latitude, with optional groups (periods of a panel)
// outside which pairs do not count.
//
// Points are placed at their unit vectors: two points closer than the
// cutoff along the sphere are closer than the matching chord in space, so
// the site grid (sites.h) over the unit vectors finds them, wherever on the
// globe they lie (poles and the antimeridian are ordinary places on the
// unit sphere). The grid follows the points' extent, so a dense cluster
// with a tiny cutoff gets cubes of the cutoff's size.
#include "sites.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rcpp;

namespace {

const double kEarthRadiusKm = 6371.0;
const double kPi = 3.141592653589793;
const double kRadian = kPi / 180;

// asin by its series where the argument is small (the first omitted term is
// below 1e-17 of the value there), std::asin elsewhere.
inline double arcsine(double x) {
  if (x > 0.03) return std::asin(x);
  const double x2 = x * x;
  return x * (1 + x2 * (1.0 / 6 + x2 * (3.0 / 40 + x2 * (5.0 / 112 + x2 * (35.0 / 1152)))));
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

// The k x k cross-product with Bartlett (kernel 1) or uniform (kernel 2)
// weights of great-circle distances on a sphere of radius 6371 km, with the
// ordered pairs of observations that weigh as attributes "pairs" (each
// observation with itself included) and "distinct_pairs" (at distinct
// locations). With `tile` (one per point), only the part of tile
// `own_tile` (sites.h).
// [[Rcpp::export(rng = false)]]
NumericMatrix hac_sphere(NumericVector lon, NumericVector lat, IntegerVector group,
                         NumericMatrix scores, double cutoff, int kernel, int threads,
                         IntegerVector tile, int own_tile) {
  const int n = quorlan::count32(lon, "lon");
  const int k = scores.ncol();
  quorlan::require_length(lat, n, "lat", "lon");
  quorlan::require_length(group, n, "group", "lon");
  require_degrees(lon.begin(), n, -180, 360, "lon");
  require_degrees(lat.begin(), n, -90, 90, "lat");
  if (!(cutoff > 0) || !std::isfinite(cutoff))
    quorlan::reject("`cutoff` must be a single positive finite number, not " +
                    (std::isnan(cutoff) ? std::string("NA") : quorlan::number(cutoff)) + ".");
  const quorlan::KernelKind kind =
      quorlan::require_site_inputs(group, scores, n, kernel, threads, tile);
  if (n == 0 || k == 0) return quorlan::no_site_pairs(k);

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

  // Each location's unit vector, from (latitude, longitude) in degrees.
  auto unit_vector = [](double phi_deg, double lambda_deg, double* v) {
    const double phi = phi_deg * kRadian, lambda = lambda_deg * kRadian;
    v[0] = std::cos(phi) * std::cos(lambda);
    v[1] = std::cos(phi) * std::sin(lambda);
    v[2] = std::sin(phi);
  };
  // Haversine: d = 2 R asin(sqrt(h)), with sqrt(h) half the chord.
  const double scale = 2 * kEarthRadiusKm / cutoff;
  return quorlan::site_kernel(
      lat.begin(), lon.begin(), group, scores, unit_vector, reach, kind,
      [scale](double chord2) { return 1 - scale * arcsine(std::sqrt(chord2) / 2); },
      [scale](double chord2) { return scale * arcsine(std::sqrt(chord2) / 2) <= 1 ? 1.0 : 0.0; },
      tile, own_tile, threads);
}
