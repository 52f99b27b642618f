// Lines on a sphere: great-circle arcs between points given in degrees of
// longitude and latitude, on the sphere of radius 6371 km.
#ifndef QUORLAN_SPHERE_H
#define QUORLAN_SPHERE_H

#include <algorithm>
#include <cmath>

namespace quorlan {

const double kEarthRadiusKm = 6371.0;
const double kEarthRadiusM = 1000 * kEarthRadiusKm;
const double kPi = 3.141592653589793;
// Degrees to radians.
const double kRadian = kPi / 180;

struct Vec3 {
  double x, y, z;
};

inline Vec3 unit_vector(double lon, double lat) {
  const double phi = lat * kRadian, lambda = lon * kRadian;
  const double c = std::cos(phi);
  return {c * std::cos(lambda), c * std::sin(lambda), std::sin(phi)};
}

inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// The angle between two unit vectors, accurate at every range (acos of the
// dot product loses it near 0 and pi).
inline double angle_between(const Vec3& a, const Vec3& b) {
  return std::atan2(norm(cross(a, b)), dot(a, b));
}

// cos of a latitude in degrees, |lat| <= 90. Near a pole it is the sine of
// the complement 90 - |lat|, which subtracts exactly: cos of the latitude
// in radians would keep only the absolute precision of its rounded
// argument there, and leave the poles themselves 6e-17 off zero.
inline double cos_latitude(double lat) {
  const double a = std::fabs(lat);
  return a <= 45 ? std::cos(a * kRadian) : std::sin((90 - a) * kRadian);
}

// A longitude in [-180, 360] brought into [-180, 180]; exact (Sterbenz).
inline double signed_longitude(double lon) { return lon > 180 ? lon - 360 : lon; }

// lon2 - lon1 in degrees, taken the short way round: across the
// antimeridian, from each longitude's offset from it, which subtracts
// exactly where the two lie near it, so that nearby points on either side
// keep their precision.
inline double longitude_difference(double lon1, double lon2) {
  const double a = signed_longitude(lon1), b = signed_longitude(lon2);
  const double d = b - a;
  if (d > 180) return (b - 180) - (a + 180);
  if (d < -180) return (b + 180) - (a - 180);
  return d;
}

// Half the angle between two points in degrees, by the haversine formula
// (differences of degrees first, so nearby points keep their precision),
// with the cosines of their latitudes (cos_latitude()).
inline double haversine_half_angle(double lon1, double lat1, double cos1, double lon2,
                                   double lat2, double cos2) {
  const double s = std::sin((lat2 - lat1) * kRadian / 2);
  const double t = std::sin(longitude_difference(lon1, lon2) * kRadian / 2);
  const double h = s * s + (cos1 * cos2) * (t * t);
  return std::asin(std::min(1.0, std::sqrt(h)));
}

// The great-circle distance in metres between two points in degrees.
inline double haversine_m(double lon1, double lat1, double lon2, double lat2) {
  return 2 * kEarthRadiusM *
         haversine_half_angle(lon1, lat1, cos_latitude(lat1), lon2, lat2, cos_latitude(lat2));
}

// The great-circle distance in km, the cosines of the latitudes given.
inline double great_circle_km(double lon1, double lat1, double cos1, double lon2, double lat2,
                              double cos2) {
  return 2 * kEarthRadiusKm * haversine_half_angle(lon1, lat1, cos1, lon2, lat2, cos2);
}

// The chord between unit vectors of a cutoff's arc (km), enlarged far beyond
// the rounding of the unit vectors: every pair within the cutoff is a
// candidate. An arc of half the circumference or more reaches every point.
inline double chord_reach(double cutoff) {
  const double theta = cutoff / kEarthRadiusKm;
  const double chord = theta >= kPi ? 2.0 : 2 * std::sin(theta / 2);
  return chord * (1 + 1e-9) + 1e-12;
}

}  // namespace quorlan

#endif
