// Kernel-weighted sums over each observation's neighbours: for every
// observation i, the sums over the other observations j of its group within
// the cutoff of w(d_ij) v_j and of w(d_ij)^2 u_j, for matrices of values v
// and u (one row per observation). Moran's I and the moments of its null
// distribution are sums of these: spatial lags of the residuals and of the
// regressors, the weights' row and column sums, the sums of squared weights.
//
// The observations are sorted into cells at least as wide as the cutoff
// (squares in the plane, cubes around unit vectors on the sphere), so an
// observation's neighbours lie in its own cell and the adjacent ones. Each
// observation's sum runs over those cells in a fixed order and over their
// observations in input order, so the sums are the same for every thread
// count.
#include "blocks.h"
#include "checks.h"
#include "grid.h"
#include "kernels.h"
#include "sphere.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace Rcpp;

namespace {

// Cells per axis at most 2^20: a cutoff tiny against the points' extent
// gets cells wider than the cutoff, which still hold every neighbour in the
// adjacent cells, and the cell numbers of three axes pack into 63 bits.
const int kAxisBits = 21;
const int kCellsPerAxis = 1 << 20;
// Cells handed to a thread at a time.
const std::size_t kCellsPerBlock = 64;

struct Placed {
  int group;
  std::uint64_t cell;
  int obs;
};

bool operator<(const Placed& a, const Placed& b) {
  if (a.group != b.group) return a.group < b.group;
  if (a.cell != b.cell) return a.cell < b.cell;
  return a.obs < b.obs;
}

// The observations as points in a space of `dims` axes (the plane, or unit
// vectors for the sphere), with their cells and the runs of one group and
// cell in sorted order.
struct Cells {
  int dims = 2;
  double width = 1;
  std::vector<double> at;  // dims coordinates per observation
  std::vector<int> index;  // per axis cell numbers, dims per observation
  std::vector<Placed> placed;
  std::vector<std::size_t> run;  // start of each run in `placed`, then its size
};

std::uint64_t pack_cell(const int* c, int dims) {
  std::uint64_t key = 0;
  for (int d = 0; d < dims; ++d) key = (key << kAxisBits) | static_cast<std::uint64_t>(c[d]);
  return key;
}

// Sorts the observations into cells of `reach` or wider over their extent.
void fill_cells(Cells& cells, const int* group, int n, double reach) {
  const int dims = cells.dims;
  std::vector<double> lo(dims, 0), hi(dims, 0);
  for (int d = 0; d < dims && n > 0; ++d) {
    lo[d] = hi[d] = cells.at[d];
    for (int i = 1; i < n; ++i) {
      lo[d] = std::min(lo[d], cells.at[i * dims + d]);
      hi[d] = std::max(hi[d], cells.at[i * dims + d]);
    }
  }
  double width = reach;
  for (int d = 0; d < dims; ++d) width = std::max(width, (hi[d] - lo[d]) / kCellsPerAxis);
  cells.width = width > 0 ? width : 1;
  cells.index.resize(static_cast<std::size_t>(n) * dims);
  cells.placed.resize(n);
  for (int i = 0; i < n; ++i) {
    int* c = &cells.index[static_cast<std::size_t>(i) * dims];
    for (int d = 0; d < dims; ++d)
      c[d] = quorlan::cell_of(cells.at[i * dims + d], lo[d], cells.width, kCellsPerAxis + 1);
    cells.placed[i] = {group[i], pack_cell(c, dims), i};
  }
  std::sort(cells.placed.begin(), cells.placed.end());
  for (std::size_t p = 0; p < cells.placed.size(); ++p)
    if (p == 0 || cells.placed[p].group != cells.placed[p - 1].group ||
        cells.placed[p].cell != cells.placed[p - 1].cell)
      cells.run.push_back(p);
  cells.run.push_back(cells.placed.size());
}

// The runs of the cells next to run r's (its own included), in the order of
// their offsets.
void adjacent_runs(const Cells& cells, std::size_t r, std::vector<std::size_t>& out) {
  out.clear();
  const int dims = cells.dims;
  const Placed& first = cells.placed[cells.run[r]];
  const int* own = &cells.index[static_cast<std::size_t>(first.obs) * dims];
  const std::size_t runs = cells.run.size() - 1;
  int offsets = 1;
  for (int d = 0; d < dims; ++d) offsets *= 3;
  for (int o = 0; o < offsets; ++o) {
    int c[3];
    bool inside = true;
    for (int d = 0, rest = o; d < dims; ++d, rest /= 3) {
      c[d] = own[d] + rest % 3 - 1;
      inside = inside && c[d] >= 0 && c[d] <= kCellsPerAxis;
    }
    if (!inside) continue;
    const Placed key = {first.group, pack_cell(c, dims), -1};
    const auto at = std::lower_bound(
        cells.run.begin(), cells.run.begin() + runs, key,
        [&cells](std::size_t start, const Placed& k) { return cells.placed[start] < k; });
    if (at == cells.run.begin() + runs) continue;
    const Placed& hit = cells.placed[*at];
    if (hit.group == key.group && hit.cell == key.cell) out.push_back(at - cells.run.begin());
  }
}

// Rows of a column-major matrix laid side by side, one observation's values
// contiguous.
std::vector<double> by_rows(const NumericMatrix& m) {
  const std::size_t n = m.nrow(), k = m.ncol();
  std::vector<double> out(n * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t i = 0; i < n; ++i) out[i * k + c] = m[i + c * n];
  return out;
}

}  // namespace

// For each observation i, the sums over the observations j != i of its
// group within `cutoff` (the pairs to which the kernel gives a weight of
// zero or more, kernels.h) of w_ij * values[j, ] and of w_ij^2 *
// squared[j, ], as the n x ncol(values) and n x ncol(squared) matrices
// "sums" and "squared_sums", with "counts", each observation's number of
// those others. Distances are planar, or with `sphere`
// great-circle distances in km on a sphere of radius 6371 km between
// longitudes `x` and latitudes `y`.
// [[Rcpp::export(name = "cpp_neighbour_sums", rng = false)]]
List neighbour_sums(NumericVector x, NumericVector y, IntegerVector group, bool sphere,
                    double cutoff, int kernel, NumericMatrix values, NumericMatrix squared,
                    int threads) {
  const int n = quorlan::count32(x, "x");
  quorlan::require_length(y, n, "y", "x");
  quorlan::require_length(group, n, "group", "x");
  if (sphere) {
    quorlan::require_degrees(x.begin(), n, -180, 360, "x");
    quorlan::require_degrees(y.begin(), n, -90, 90, "y");
  } else {
    quorlan::require_finite(x.begin(), n, "x");
    quorlan::require_finite(y.begin(), n, "y");
  }
  quorlan::require_ids_in(group.begin(), n, INT_MIN + 1LL, INT_MAX, "group");
  quorlan::require_cutoff(cutoff);
  const quorlan::KernelKind kind = quorlan::checked_kernel(kernel);
  if (values.nrow() != n || squared.nrow() != n)
    quorlan::reject("`values` and `squared` must have a row for each of the " +
                    std::to_string(n) + " points, not " + std::to_string(values.nrow()) +
                    " and " + std::to_string(squared.nrow()) + ".");
  quorlan::require_threads(threads);
  const int k1 = values.ncol(), k2 = squared.ncol();
  NumericMatrix sums(n, k1), squared_sums(n, k2);
  IntegerVector counts(n);
  if (n == 0)
    return List::create(_["sums"] = sums, _["squared_sums"] = squared_sums, _["counts"] = counts);

  // Planar coordinates are scaled by a power of two that brings the largest
  // near 1: exact, so every distance is the unscaled one, and squared
  // differences neither overflow nor underflow.
  Cells cells;
  cells.dims = sphere ? 3 : 2;
  cells.at.resize(static_cast<std::size_t>(n) * cells.dims);
  double h = cutoff, reach;
  if (sphere) {
    for (int i = 0; i < n; ++i) {
      const quorlan::Vec3 u = quorlan::unit_vector(x[i], y[i]);
      cells.at[3 * i] = u.x;
      cells.at[3 * i + 1] = u.y;
      cells.at[3 * i + 2] = u.z;
    }
    reach = quorlan::chord_reach(cutoff);
  } else {
    double largest = cutoff;
    for (int i = 0; i < n; ++i) largest = std::max({largest, std::fabs(x[i]), std::fabs(y[i])});
    int shift = 0;
    if (largest > 0) std::frexp(largest, &shift);
    for (int i = 0; i < n; ++i) {
      cells.at[2 * i] = std::ldexp(x[i], -shift);
      cells.at[2 * i + 1] = std::ldexp(y[i], -shift);
    }
    h = std::ldexp(cutoff, -shift);
    reach = h;
  }
  fill_cells(cells, group.begin(), n, reach);
  const double reach2 = reach * reach;
  std::vector<double> cos_y(sphere ? n : 0);
  for (std::size_t i = 0; i < cos_y.size(); ++i) cos_y[i] = quorlan::cos_latitude(y[i]);

  const std::vector<double> v1 = by_rows(values), v2 = by_rows(squared);
  const double* px = x.begin();
  const double* py = y.begin();
  double* out1 = sums.begin();
  double* out2 = squared_sums.begin();
  int* found = counts.begin();
  const std::size_t runs = cells.run.size() - 1;
  quorlan::run_blocks(
      quorlan::count_blocks(runs, kCellsPerBlock), threads,
      [] { return std::vector<std::size_t>(); },
      [&](std::vector<std::size_t>& near, std::size_t b) {
        const quorlan::ItemRange block = quorlan::block_items(b, runs, kCellsPerBlock);
        std::vector<double> acc(k1 + k2);
        for (std::size_t r = block.lo; r < block.hi; ++r) {
          adjacent_runs(cells, r, near);
          for (std::size_t p = cells.run[r]; p < cells.run[r + 1]; ++p) {
            const int i = cells.placed[p].obs;
            std::fill(acc.begin(), acc.end(), 0.0);
            int pairs = 0;
            for (std::size_t nr : near)
              for (std::size_t q = cells.run[nr]; q < cells.run[nr + 1]; ++q) {
                const int j = cells.placed[q].obs;
                if (j == i) continue;
                double d;
                if (sphere) {
                  // Candidates beyond the cutoff's chord are no neighbours;
                  // the others are measured along the sphere.
                  const double* u = &cells.at[3 * static_cast<std::size_t>(i)];
                  const double* v = &cells.at[3 * static_cast<std::size_t>(j)];
                  const double cx = u[0] - v[0], cy = u[1] - v[1], cz = u[2] - v[2];
                  if (cx * cx + cy * cy + cz * cz > reach2) continue;
                  d = quorlan::great_circle_km(px[i], py[i], cos_y[i], px[j], py[j], cos_y[j]);
                } else {
                  const double dx = cells.at[2 * i] - cells.at[2 * j];
                  const double dy = cells.at[2 * i + 1] - cells.at[2 * j + 1];
                  d = std::sqrt(dx * dx + dy * dy);
                }
                const double w = quorlan::kernel_weight(kind, d, h);
                if (!(w >= 0)) continue;
                ++pairs;
                const double* a = v1.data() + static_cast<std::size_t>(j) * k1;
                for (int c = 0; c < k1; ++c) acc[c] += w * a[c];
                const double w2 = w * w;
                const double* s = v2.data() + static_cast<std::size_t>(j) * k2;
                for (int c = 0; c < k2; ++c) acc[k1 + c] += w2 * s[c];
              }
            found[i] = pairs;
            for (int c = 0; c < k1; ++c) out1[i + static_cast<std::size_t>(c) * n] = acc[c];
            for (int c = 0; c < k2; ++c) out2[i + static_cast<std::size_t>(c) * n] = acc[k1 + c];
          }
        }
      });
  return List::create(_["sums"] = sums, _["squared_sums"] = squared_sums, _["counts"] = counts);
}

// The weights of kernel `kernel` (kernels.h) at `cutoff` of the distances
// `d`: negative beyond the cutoff, where a pair does not count.
// [[Rcpp::export(name = "cpp_distance_weights", rng = false)]]
NumericVector distance_weights(NumericVector d, double cutoff, int kernel) {
  const int n = quorlan::count32(d, "d");
  for (int p = 0; p < n; ++p)
    if (!(d[p] >= 0))
      quorlan::reject("`d` must hold non-negative distances; element " + std::to_string(p + 1) +
                      " is " + (std::isnan(d[p]) ? std::string("NA") : quorlan::number(d[p])) +
                      ".");
  quorlan::require_cutoff(cutoff);
  const quorlan::KernelKind kind = quorlan::checked_kernel(kernel);
  NumericVector w(n);
  quorlan::kernel_weights(kind, d.begin(), n, cutoff, w.begin());
  return w;
}
