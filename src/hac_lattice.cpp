// Conley cross-products of observations on a regular grid (lattice.h): the
// grid found from the coordinates, and the kernel sums over its cells.
#include "lattice.h"
#include "sites.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rcpp;

namespace {

using quorlan::lattice::Axis;
using quorlan::lattice::Shape;

// At most this many positions on an axis per observation: a grid must be
// filled well enough for its cells to be worth visiting.
const long long kPositionsPerPoint = 4;

// The most columns a circle of longitudes is counted in (one byte each):
// steps down to 1/1000 of a second of arc.
const double kWidestCircle = 360.0 * 3600 * 1000;

// The column reach at the most poleward row, the widest any pair of rows
// has: the product of two rows' cosines is at least the square of the
// smaller.
int widest_reach(const Shape& s, double cutoff) {
  const quorlan::lattice::CellDistance dist(s);
  int polar = 0;
  for (int r = 1; r < s.ny; ++r)
    if (dist.cos_row[r] < dist.cos_row[polar]) polar = r;
  return quorlan::lattice::reach_of(dist, polar, 0, cutoff, s.circle / 2);
}

}  // namespace

// Whether the points (x, y) lie on a regular grid, each coordinate within
// 1e-9 of a step of its grid position, with at most 4 cells per point. If so, a list: each point's column and row (from 0), the
// grid's columns and rows, steps and first row's y, and for longitudes
// whose step divides 360 the columns of the whole circle (`circle`, else
// 0), the columns then counted round it from the first after the widest
// empty run; if not, NULL.
// [[Rcpp::export(name = "cpp_lattice_of", rng = false)]]
SEXP lattice_of(NumericVector x, NumericVector y, bool sphere) {
  const int n = quorlan::count32(x, "x");
  quorlan::require_length(y, n, "y", "x");
  quorlan::require_finite(x.begin(), n, "x");
  quorlan::require_finite(y.begin(), n, "y");
  const long long most = std::max(kPositionsPerPoint * n, 2LL);
  // Scattered points fail on their first axis, before the columns are
  // asked for.
  IntegerVector row(no_init(n));
  Axis ax, ay;
  if (!quorlan::lattice::regular_axis(y.begin(), n, most, ay, row.begin())) return R_NilValue;
  IntegerVector col(no_init(n));
  bool regular = quorlan::lattice::regular_axis(x.begin(), n, most, ax, col.begin());
  if (!regular && sphere) {
    // Across the antimeridian, longitudes in [0, 360) are one block.
    std::vector<double> east(x.begin(), x.end());
    for (double& v : east)
      if (v < 0) v += 360;
    regular = quorlan::lattice::regular_axis(east.data(), n, most, ax, col.begin());
  }
  if (!regular) return R_NilValue;
  int nx = ax.count, circle = 0;
  if (sphere && ax.step > 0) {
    const double around = std::nearbyint(360 / ax.step);
    if (std::fabs(around * ax.step - 360) <= quorlan::lattice::kOnGrid * ax.step &&
        around <= std::max(static_cast<double>(most), kWidestCircle)) {
      circle = static_cast<int>(around);
      nx = quorlan::lattice::columns_round_circle(n, circle, col.begin());
    } else if ((nx - 1) * ax.step > 180) {
      // Columns more than half a circle apart, without a whole circle of
      // columns to go the short way round.
      return R_NilValue;
    }
  }
  if (static_cast<double>(nx) * ay.count > static_cast<double>(most)) return R_NilValue;
  return List::create(Named("col") = col, Named("row") = row, Named("nx") = nx,
                      Named("ny") = ay.count, Named("dx") = ax.step, Named("dy") = ay.step,
                      Named("y0") = ay.origin, Named("circle") = circle);
}

// For each cutoff, the k x k cross-product of the scores of points in cells
// (col, row) of a grid of shape = (nx, ny, circle) and spacing = (dx, dy,
// y0), planar or in degrees of longitude/latitude on the sphere, with the
// weights of one of the kernels (kernels.h), pairs within one group only;
// attributes "pairs" and "distinct_pairs" as for the planar kernel, cells
// standing for locations.
// [[Rcpp::export(name = "cpp_hac_lattice", rng = false)]]
List hac_lattice(IntegerVector col, IntegerVector row, IntegerVector shape, NumericVector spacing,
                 bool sphere, IntegerVector group, NumericMatrix scores, NumericVector cutoffs,
                 int kernel, int threads) {
  const int n = quorlan::count32(col, "col");
  const int k = scores.ncol();
  quorlan::require_length(row, n, "row", "col");
  quorlan::require_length(group, n, "group", "col");
  if (scores.nrow() != n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " points, not " + std::to_string(scores.nrow()) + ".");
  if (shape.size() != 3 || spacing.size() != 3)
    quorlan::reject("`shape` and `spacing` must hold 3 numbers each.");
  Shape s;
  s.nx = shape[0];
  s.ny = shape[1];
  s.circle = shape[2];
  s.dx = spacing[0];
  s.dy = spacing[1];
  s.y0 = spacing[2];
  s.sphere = sphere;
  if (s.nx < 1 || s.ny < 1 || s.circle == NA_INTEGER || (s.circle != 0 && s.circle < s.nx) ||
      (s.circle != 0 && !sphere))
    quorlan::reject("`shape` must give at least one column and row, and a circle of columns "
                    "(longitudes only) of at least the columns.");
  if (!(s.dx >= 0) || !(s.dy >= 0) || !std::isfinite(s.dx * s.nx) ||
      !std::isfinite(s.dy * s.ny) || !std::isfinite(s.y0))
    quorlan::reject("`spacing` must give non-negative finite steps and a finite first row.");
  if (sphere && (s.y0 < -90 || s.y0 + (s.ny - 1) * s.dy > 90 * (1 + 1e-12)))
    quorlan::reject("`spacing` must keep the rows' latitudes within [-90, 90].");
  // Column offsets are taken the short way round: within half a circle, or
  // on a circle of columns that the step divides.
  if (sphere && s.circle == 0 && (s.nx - 1) * s.dx > 180)
    quorlan::reject("`spacing` must keep the columns within 180 degrees of longitude, or "
                    "`shape` give the circle of columns that they go round.");
  if (s.circle > 0 && !(std::fabs(s.circle * s.dx - 360) <= 1e-6 * s.dx))
    quorlan::reject("`shape` must give the circle of columns of the step in `spacing`: " +
                    std::to_string(s.circle) + " columns of " + quorlan::number(s.dx) +
                    " degrees are not 360.");
  quorlan::require_ids_in(col.begin(), n, 0, s.nx - 1, "col");
  quorlan::require_ids_in(row.begin(), n, 0, s.ny - 1, "row");
  quorlan::require_ids_in(group.begin(), n, 1, INT_MAX, "group");
  const std::vector<double> given = quorlan::checked_cutoffs(cutoffs, false);
  const quorlan::KernelKind kind = quorlan::checked_kernel(kernel);
  quorlan::require_threads(threads);
  if (n == 0 || k == 0 || given.empty()) return quorlan::no_site_pairs(k, given.size());
  const int groups = *std::max_element(group.begin(), group.begin() + n);
  // Every cell of every group is visited: a grid far larger than its
  // points is refused before its rows are laid out.
  const double cells = static_cast<double>(s.nx) * s.ny * groups;
  if (cells > static_cast<double>(kPositionsPerPoint) * n)
    quorlan::reject("`shape` and `group` give " + quorlan::number(cells) +
                    " cells, more than 4 per point (" + std::to_string(n) + ").");

  // Columns wrap round the circle only where a pair can reach across the
  // empty columns between the grid's two ends.
  if (s.circle > 0) {
    Shape round = s;
    round.nx = s.circle;
    const double largest = *std::max_element(given.begin(), given.end());
    if (s.circle - s.nx <= widest_reach(round, largest)) s = round;
    else s.circle = 0;
  }

  const bool uniform = kind == quorlan::KernelKind::uniform;
  std::vector<quorlan::lattice::Reach> reach;
  int margin = 0;
  for (double h : given) {
    reach.push_back(quorlan::lattice::lattice_reach(s, kind, h, threads));
    margin = std::max(margin, reach.back().margin);
  }
  const quorlan::lattice::Layout lay = quorlan::lattice::lay_out(
      s, margin, col.begin(), row.begin(), group.begin(), groups, scores.begin(), n, k, threads);
  const quorlan::lattice::Prefixes counts = quorlan::lattice::prefixes_of(lay.counts, lay.width,
                                                                          threads);
  const quorlan::lattice::Prefixes sums =
      uniform ? quorlan::lattice::prefixes_of(lay.rows, lay.width, threads)
              : quorlan::lattice::Prefixes();

  const int per = 16;
  const std::size_t chunks = quorlan::count_blocks(s.ny, per);
  const std::size_t blocks = static_cast<std::size_t>(groups) * chunks, n_cut = given.size();
  const std::size_t square = static_cast<std::size_t>(k) * k;
  std::vector<double> partial(blocks * n_cut * square, 0.0);
  std::vector<quorlan::sites::PairCounts> pairs(blocks * n_cut);
  quorlan::run_blocks(blocks, threads, [] { return std::vector<double>(); },
                      [&](std::vector<double>& t, std::size_t b) {
    const int g = static_cast<int>(b / chunks);
    const quorlan::ItemRange rows = quorlan::block_items(b % chunks, s.ny, per);
    for (std::size_t c = 0; c < n_cut; ++c)
      quorlan::lattice::fold_rows(s, lay, sums, counts, reach[c], uniform, g,
                                  static_cast<int>(rows.lo), static_cast<int>(rows.hi),
                                  partial.data() + (b * n_cut + c) * square,
                                  pairs[b * n_cut + c].all, pairs[b * n_cut + c].distinct, t);
  });
  std::vector<double> q;
  std::vector<quorlan::sites::PairCounts> total;
  quorlan::add_blocks(partial, pairs, blocks, n_cut, square, q, total);
  List result(n_cut);
  for (std::size_t c = 0; c < n_cut; ++c)
    result[c] = quorlan::site_result(q.data() + c * square, k, total[c]);
  return result;
}
