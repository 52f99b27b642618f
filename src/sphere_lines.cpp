// The nearest great-circle arc to each point on the sphere, through a
// uniform grid over the arcs' unit vectors in three dimensions: road layers
// in longitude/latitude, snapped without a projection.
#include "checks.h"
#include "grid.h"
#include "sphere.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace Rcpp;
using quorlan::Vec3;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Chord lengths between unit vectors are computed to a few ulps of 1; boxes
// and bounds are widened by far more than that.
const double kChordSlack = 1e-12;
const int kMaxCellsPerAxis3 = 1024;

// An arc from a to b along their great circle (the shorter way round), with
// the unit normal of that circle and a box that holds the whole arc. An arc
// whose ends coincide, or lie so nearly opposite that no great circle is
// theirs, is its start point.
struct Arc {
  Vec3 a, b, n;
  double theta;
  bool point;
  double lo[3], hi[3];
};

Arc make_arc(double lon1, double lat1, double lon2, double lat2) {
  Arc arc;
  arc.a = quorlan::unit_vector(lon1, lat1);
  arc.b = quorlan::unit_vector(lon2, lat2);
  arc.theta = quorlan::angle_between(arc.a, arc.b);
  // a x (b - a) equals a x b, and keeps its precision for short arcs.
  const Vec3 d = {arc.b.x - arc.a.x, arc.b.y - arc.a.y, arc.b.z - arc.a.z};
  const Vec3 c = quorlan::cross(arc.a, d);
  const double len = quorlan::norm(c);
  arc.point = !(len > 1e-12);
  arc.n = arc.point ? Vec3{0, 0, 0} : Vec3{c.x / len, c.y / len, c.z / len};
  // Every point of the arc lies within its sagitta of the chord.
  const double widen = (arc.point ? 0 : 1 - std::cos(arc.theta / 2)) + kChordSlack;
  const double av[3] = {arc.a.x, arc.a.y, arc.a.z};
  const double bv[3] = {arc.point ? arc.a.x : arc.b.x, arc.point ? arc.a.y : arc.b.y,
                        arc.point ? arc.a.z : arc.b.z};
  for (int k = 0; k < 3; ++k) {
    arc.lo[k] = std::min(av[k], bv[k]) - widen;
    arc.hi[k] = std::max(av[k], bv[k]) + widen;
  }
  return arc;
}

// The angle from p to the nearest point of the arc, and that point's
// fraction of the way from a to b, and that point itself (`foot`). The
// point is the foot of the perpendicular when that falls on the arc, else
// the nearer end; where rounding puts an end nearer than the foot, the end
// (ties go to the foot, then to a).
inline void arc_distance(const Arc& arc, const Vec3& p, double& angle, double& t, Vec3& foot) {
  const double da = quorlan::angle_between(p, arc.a);
  angle = da;
  t = 0;
  foot = arc.a;
  if (arc.point) return;
  const double s = quorlan::dot(p, arc.n);
  const Vec3 q = {p.x - s * arc.n.x, p.y - s * arc.n.y, p.z - s * arc.n.z};
  const double qn = quorlan::norm(q);
  if (qn > 0 && quorlan::dot(quorlan::cross(arc.a, q), arc.n) >= 0 &&
      quorlan::dot(quorlan::cross(q, arc.b), arc.n) >= 0) {
    const double across = std::atan2(std::fabs(s), qn);
    if (across <= da) {
      const Vec3 x = {q.x / qn, q.y / qn, q.z / qn};
      angle = across;
      t = std::min(1.0, quorlan::angle_between(arc.a, x) / arc.theta);
      foot = x;
    }
  }
  const double db = quorlan::angle_between(p, arc.b);
  if (db < angle) {
    angle = db;
    t = 1;
    foot = arc.b;
  }
}

// Longitude and latitude in degrees of a point on the arc, the longitude
// taken within 180 degrees of `near` (the arc's start); the arc's ends keep
// the coordinates they were given.
inline void foot_degrees(const Arc& arc, const Vec3& x, double t, double lon1, double lat1,
                         double lon2, double lat2, double& lon, double& lat) {
  if (t == 0 || arc.point) {
    lon = lon1;
    lat = lat1;
    return;
  }
  if (t == 1 && (x.x == arc.b.x && x.y == arc.b.y && x.z == arc.b.z)) {
    lon = lon2;
    lat = lat2;
    return;
  }
  lon = std::atan2(x.y, x.x) / quorlan::kRadian;
  lat = std::atan2(x.z, std::hypot(x.x, x.y)) / quorlan::kRadian;
  lon += 360 * std::round((lon1 - lon) / 360);
}

inline double chord_of(double angle) { return 2 * std::sin(angle / 2); }

struct Grid3 {
  double lo[3], cell;
  int n[3];
  std::vector<std::size_t> start;
  std::vector<int> items;
  std::size_t index(int i, int j, int k) const {
    return (static_cast<std::size_t>(k) * n[1] + j) * n[0] + i;
  }
};

inline int cell3(const Grid3& g, int axis, double v) {
  return quorlan::cell_of(v, g.lo[axis], g.cell, g.n[axis]);
}

// Cells about as many as arcs over the surface the arcs span (the two
// widest sides of their box), fewer when the arcs would be listed in too
// many cells; each arc is listed in every cell its box meets.
Grid3 build_grid(const std::vector<Arc>& arcs) {
  Grid3 g;
  double hi[3];
  for (int k = 0; k < 3; ++k) {
    g.lo[k] = kInf;
    hi[k] = -kInf;
  }
  for (const Arc& arc : arcs)
    for (int k = 0; k < 3; ++k) {
      g.lo[k] = std::min(g.lo[k], arc.lo[k]);
      hi[k] = std::max(hi[k], arc.hi[k]);
    }
  double w[3] = {hi[0] - g.lo[0], hi[1] - g.lo[1], hi[2] - g.lo[2]};
  std::sort(w, w + 3);
  const double m = static_cast<double>(arcs.size());
  double c = std::max(std::sqrt(w[1] * w[2] / m), 1e-9);
  const unsigned long long budget =
      std::max(16ULL * arcs.size(), static_cast<unsigned long long>(1) << 20);
  unsigned long long listed;
  for (;;) {
    g.cell = c;
    unsigned long long cells = 1;
    for (int k = 0; k < 3; ++k) {
      g.n[k] = std::min(kMaxCellsPerAxis3,
                        static_cast<int>(std::ceil((hi[k] - g.lo[k]) / c)) + 1);
      cells *= static_cast<unsigned long long>(g.n[k]);
    }
    listed = 0;
    for (const Arc& arc : arcs) {
      unsigned long long covered = 1;
      for (int k = 0; k < 3; ++k)
        covered *= static_cast<unsigned long long>(cell3(g, k, arc.hi[k]) - cell3(g, k, arc.lo[k]) + 1);
      listed += covered;
    }
    if ((listed <= budget && cells <= 8 * arcs.size() + 64) ||
        (g.n[0] <= 2 && g.n[1] <= 2 && g.n[2] <= 2))
      break;
    c *= 2;
  }
  const std::size_t n_cells = static_cast<std::size_t>(g.n[0]) * g.n[1] * g.n[2];
  g.start.assign(n_cells + 1, 0);
  auto each_cell = [&g](const Arc& arc, auto&& visit) {
    for (int k = cell3(g, 2, arc.lo[2]); k <= cell3(g, 2, arc.hi[2]); ++k)
      for (int j = cell3(g, 1, arc.lo[1]); j <= cell3(g, 1, arc.hi[1]); ++j)
        for (int i = cell3(g, 0, arc.lo[0]); i <= cell3(g, 0, arc.hi[0]); ++i)
          visit(g.index(i, j, k));
  };
  for (const Arc& arc : arcs) each_cell(arc, [&g](std::size_t c3) { ++g.start[c3 + 1]; });
  for (std::size_t c3 = 0; c3 < n_cells; ++c3) g.start[c3 + 1] += g.start[c3];
  g.items.resize(listed);
  std::vector<std::size_t> cursor(g.start.begin(), g.start.end() - 1);
  for (std::size_t s = 0; s < arcs.size(); ++s)
    each_cell(arcs[s], [&](std::size_t c3) { g.items[cursor[c3]++] = static_cast<int>(s); });
  return g;
}

inline double box_distance(const double* lo, const double* hi, const double* p) {
  double sum = 0;
  for (int k = 0; k < 3; ++k) {
    const double gap = std::max(std::max(lo[k] - p[k], p[k] - hi[k]), 0.0);
    sum += gap * gap;
  }
  return std::sqrt(sum);
}

struct Best {
  double angle, t;
  int arc;
  Vec3 foot;
};

// Shells of cells around the point's nearest cell, grown until no cell left
// can hold an arc as near as the best one. The point lies on the sphere,
// perhaps outside the grid's box; its distance to any cell beyond shell r is
// at least the hypotenuse of its distance to the box and r cells.
Best nearest_arc_to(const Grid3& g, const std::vector<Arc>& arcs, std::vector<int>& stamp,
                    int id, const Vec3& p) {
  const double pv[3] = {p.x, p.y, p.z};
  double box_hi[3];
  for (int k = 0; k < 3; ++k) box_hi[k] = g.lo[k] + g.n[k] * g.cell;
  const double outside = box_distance(g.lo, box_hi, pv);
  const int own[3] = {cell3(g, 0, pv[0]), cell3(g, 1, pv[1]), cell3(g, 2, pv[2])};
  const int rmax = std::max(std::max(g.n[0], g.n[1]), g.n[2]);
  Best best = {kInf, 0, -1, p};
  double reach = kInf;  // chord of the best angle, widened for rounding
  for (int r = 0; r <= rmax; ++r) {
    int lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::max(own[k] - r, 0);
      hi[k] = std::min(own[k] + r, g.n[k] - 1);
    }
    for (int k = lo[2]; k <= hi[2]; ++k)
      for (int j = lo[1]; j <= hi[1]; ++j)
        for (int i = lo[0]; i <= hi[0]; ++i) {
          const int ring = std::max(std::max(std::abs(i - own[0]), std::abs(j - own[1])),
                                    std::abs(k - own[2]));
          if (ring != r) continue;
          const std::size_t c3 = g.index(i, j, k);
          for (std::size_t e = g.start[c3]; e < g.start[c3 + 1]; ++e) {
            const int s = g.items[e];
            if (stamp[s] == id) continue;
            stamp[s] = id;
            if (box_distance(arcs[s].lo, arcs[s].hi, pv) > reach) continue;
            double angle, t;
            Vec3 foot;
            arc_distance(arcs[s], p, angle, t, foot);
            if (angle < best.angle || (angle == best.angle && s < best.arc)) {
              best = {angle, t, s, foot};
              reach = chord_of(angle) * (1 + 1e-9) + kChordSlack;
            }
          }
        }
    const double beyond = r * g.cell;
    if (std::sqrt(outside * outside + beyond * beyond) > reach) break;
  }
  return best;
}

// Longitudes must be finite, latitudes within [-90, 90]; a point may have a
// missing coordinate (it is not searched).
void require_degrees(const NumericVector& v, int n, bool latitude, const char* name,
                     bool missing_allowed) {
  for (int i = 0; i < n; ++i) {
    if (missing_allowed && std::isnan(v[i])) continue;
    const bool fine = latitude ? (v[i] >= -90 && v[i] <= 90) : std::isfinite(v[i]);
    if (!fine)
      quorlan::reject(quorlan::quoted(name) + " must hold " +
                      (latitude ? "latitudes in [-90, 90]" : "finite longitudes") +
                      "; element " + std::to_string(i + 1) + " is " + quorlan::number(v[i]) +
                      ".");
  }
}

}  // namespace

// [[Rcpp::export(name = "cpp_nearest_arc", rng = false)]]
List nearest_arc(NumericVector plon, NumericVector plat, NumericVector lon1, NumericVector lat1,
                 NumericVector lon2, NumericVector lat2) {
  const int n = quorlan::count32(plon, "plon");
  const int m = quorlan::count32(lon1, "lon1");
  quorlan::require_length(plat, n, "plat", "plon");
  quorlan::require_length(lat1, m, "lat1", "lon1");
  quorlan::require_length(lon2, m, "lon2", "lon1");
  quorlan::require_length(lat2, m, "lat2", "lon1");
  require_degrees(plat, n, true, "plat", true);
  require_degrees(lon1, m, false, "lon1", false);
  require_degrees(lat1, m, true, "lat1", false);
  require_degrees(lon2, m, false, "lon2", false);
  require_degrees(lat2, m, true, "lat2", false);
  IntegerVector seg(n, NA_INTEGER);
  NumericVector dist(n, NA_REAL), t(n, NA_REAL), lon(n, NA_REAL), lat(n, NA_REAL);
  auto result = [&] {
    return List::create(Named("seg") = seg, Named("dist") = dist, Named("t") = t,
                        Named("lon") = lon, Named("lat") = lat);
  };
  if (m == 0) return result();
  std::vector<Arc> arcs(m);
  for (int s = 0; s < m; ++s) arcs[s] = make_arc(lon1[s], lat1[s], lon2[s], lat2[s]);
  const Grid3 grid = build_grid(arcs);
  std::vector<int> stamp(m, -1);
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(plon[i]) || !std::isfinite(plat[i])) continue;
    const Best best =
        nearest_arc_to(grid, arcs, stamp, i, quorlan::unit_vector(plon[i], plat[i]));
    const int s = best.arc;
    seg[i] = s + 1;
    dist[i] = best.angle * quorlan::kEarthRadiusM;
    t[i] = best.t;
    foot_degrees(arcs[s], best.foot, best.t, lon1[s], lat1[s], lon2[s], lat2[s], lon[i], lat[i]);
  }
  return result();
}
