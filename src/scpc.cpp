// The dense sums of SCPC inference: distances between locations, and for
// each strength c of an exponential correlation exp(-c d) its mean over
// pairs of locations, the mean's slope, and W' Sigma(c) W for the weights W
// of the principal components.
#include "blocks.h"
#include "checks.h"
#include "sphere.h"
#include "sums.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Rcpp;

namespace {

// Rows of the distance matrix per block: blocks are fixed by the data, so
// the sums, added in block order, are the same for any number of threads.
const std::size_t kRowsPerBlock = 16;

// Below this the exponential is 0 in doubles: exp(-745.2) underflows.
const double kUnderflow = 745.2;

// The planar distance, or the great-circle angle over pi (haversine, the
// degrees subtracted first).
double scpc_distance(const double* x, const double* y, const double* cos_y, bool sphere,
                     std::size_t a, std::size_t b) {
  if (!sphere) return std::hypot(x[a] - x[b], y[a] - y[b]);
  const double s = std::sin((y[a] - y[b]) * quorlan::kRadian / 2);
  const double t = std::sin((x[a] - x[b]) * quorlan::kRadian / 2);
  const double h = s * s + (cos_y[a] * cos_y[b]) * (t * t);
  return 2 * std::asin(std::sqrt(std::min(h, 1.0))) / quorlan::kPi;
}

// The partial sums of rows [lo, hi): per c, the sum over pairs l < k of
// exp(-c d) and of d exp(-c d), and Q(c) = sum_l W_l (sum_{k > l} exp(-c
// d_lk) W_k)', W held row by row with m columns. The strengths rise, so a
// pair's terms stop once they underflow.
// acc[0, m) += e * row[0, m), m a whole number of four-double lanes, on the
// widest lanes that run here; every width rounds each element alike.
template <typename V>
QUORLAN_ANY_WIDTH void add_scaled_lanes(double* acc, const double* row, double e, int m) {
  constexpr int L = quorlan::lane_count<V>();
  for (int j = 0; j < m; j += L) {
    V a, r;
    quorlan::load_lanes(acc + j, a);
    quorlan::load_lanes(row + j, r);
    quorlan::store_lanes(acc + j, a + e * r);
  }
}

#ifdef QUORLAN_WIDE_PATH
QUORLAN_AVX2 void add_scaled_wide(double* acc, const double* row, double e, int m) {
  add_scaled_lanes<quorlan::Four>(acc, row, e, m);
}
#endif

inline void add_scaled_row(double* acc, const double* row, double e, int m) {
#ifdef QUORLAN_WIDE_PATH
  if (quorlan::wide_lanes()) return add_scaled_wide(acc, row, e, m);
#endif
  add_scaled_lanes<quorlan::Two>(acc, row, e, m);
}

// Each block keeps its sums in its own scratch and writes them once: blocks
// on other threads write the neighbouring entries.
struct Scratch {
  std::vector<double> acc, sum, slope;
};

void correlation_sums(const double* d, std::size_t n, const double* w, int m,
                      const std::vector<double>& cs, std::size_t lo, std::size_t hi,
                      double* sum, double* slope, double* q, Scratch& scratch) {
  const std::size_t g = cs.size(), mm = static_cast<std::size_t>(m) * m;
  std::vector<double>& acc = scratch.acc;
  scratch.sum.assign(g, 0.0);
  scratch.slope.assign(g, 0.0);
  double* own_sum = scratch.sum.data();
  double* own_slope = scratch.slope.data();
  acc.assign(g * m, 0.0);
  for (std::size_t l = lo; l < hi; ++l) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const double* row = d + l * n;
    for (std::size_t k = l + 1; k < n; ++k) {
      const double dk = row[k];
      const double* wk = w + k * m;
      for (std::size_t c = 0; c < g; ++c) {
        const double x = cs[c] * dk;
        if (x > kUnderflow) break;
        const double e = std::exp(-x);
        own_sum[c] += e;
        own_slope[c] += dk * e;
        add_scaled_row(acc.data() + c * m, wk, e, m);
      }
    }
    const double* wl = w + l * m;
    for (std::size_t c = 0; c < g; ++c) {
      const double* a = acc.data() + c * m;
      double* qc = q + c * mm;
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) qc[i * m + j] += wl[i] * a[j];
    }
  }
  std::copy(own_sum, own_sum + g, sum);
  std::copy(own_slope, own_slope + g, slope);
}

}  // namespace

// The n x n matrix of distances between the points (x, y): planar, or on
// the sphere (x, y longitude and latitude in degrees) the great-circle
// angle divided by pi.
// [[Rcpp::export(name = "cpp_scpc_distances", rng = false)]]
NumericMatrix scpc_distances(NumericVector x, NumericVector y, bool sphere, int threads) {
  const int n = quorlan::count32(x, "x");
  quorlan::require_length(y, n, "y", "x");
  quorlan::require_finite(x.begin(), n, "x");
  quorlan::require_finite(y.begin(), n, "y");
  quorlan::require_threads(threads);
  if (sphere)
    for (int i = 0; i < n; ++i) {
      if (!(std::fabs(y[i]) <= 90))
        quorlan::reject("`y` must hold latitudes in [-90, 90]; element " + std::to_string(i + 1) +
                        " is " + quorlan::number(y[i]) + ".");
      if (!(x[i] >= -180 && x[i] <= 360))
        quorlan::reject("`x` must hold longitudes in [-180, 360]; element " +
                        std::to_string(i + 1) + " is " + quorlan::number(x[i]) + ".");
    }
  std::vector<double> cos_y(n);
  for (int i = 0; i < n; ++i) cos_y[i] = sphere ? quorlan::cos_latitude(y[i]) : 0;
  NumericMatrix out(n, n);
  double* d = out.begin();
  const double* px = x.begin();
  const double* py = y.begin();
  const std::size_t size = n;
  quorlan::run_blocks(quorlan::count_blocks(size, kRowsPerBlock), threads, [] { return 0; },
                      [&](int, std::size_t b) {
    const quorlan::ItemRange rows = quorlan::block_items(b, size, kRowsPerBlock);
    for (std::size_t a = rows.lo; a < rows.hi; ++a) {
      d[a + a * size] = 0;
      for (std::size_t k = a + 1; k < size; ++k)
        d[a + k * size] = scpc_distance(px, py, cos_y.data(), sphere, a, k);
    }
  });
  // The lower triangle mirrors the upper, column by column.
  quorlan::run_blocks(quorlan::count_blocks(size, kRowsPerBlock), threads, [] { return 0; },
                      [&](int, std::size_t b) {
    const quorlan::ItemRange cols = quorlan::block_items(b, size, kRowsPerBlock);
    for (std::size_t k = cols.lo; k < cols.hi; ++k)
      for (std::size_t a = k + 1; a < size; ++a) d[a + k * size] = d[k + a * size];
  });
  return out;
}

// For each strength in `cs` (positive, increasing), over the pairs of
// distinct locations of the symmetric distance matrix `d`: "mean", the mean
// of exp(-c d); "slope", minus the mean of d exp(-c d) (its derivative in
// c); and "omega", W' Sigma(c) W with Sigma(c) = exp(-c d) (1 on the
// diagonal) for the n x m weights `w` (none where m is 0).
// [[Rcpp::export(name = "cpp_scpc_sums", rng = false)]]
List scpc_sums(NumericMatrix d, NumericMatrix w, NumericVector cs, int threads) {
  const int n = d.nrow();
  if (d.ncol() != n) quorlan::reject("`d` must be a square matrix.");
  if (w.nrow() != n && w.ncol() > 0)
    quorlan::reject("`w` must have a row for each of the " + std::to_string(n) +
                    " locations, not " + std::to_string(w.nrow()) + ".");
  const std::size_t size = n, cells = size * size;
  for (std::size_t i = 0; i < cells; ++i)
    if (!(d[i] >= 0) || !std::isfinite(d[i]))
      quorlan::reject("`d` must hold finite non-negative distances; element " +
                      std::to_string(i + 1) + " is " + quorlan::number(d[i]) + ".");
  quorlan::require_finite(w.begin(), w.size(), "w");
  for (R_xlen_t c = 0; c < cs.size(); ++c)
    if (!(cs[c] > 0) || !std::isfinite(cs[c]) || (c > 0 && !(cs[c] > cs[c - 1])))
      quorlan::reject("`cs` must hold positive finite strengths in increasing order; element " +
                      std::to_string(c + 1) + " is " + quorlan::number(cs[c]) + ".");
  quorlan::require_threads(threads);
  const int given = w.ncol(), m = (given + 3) / 4 * 4;
  const std::vector<double> strengths(cs.begin(), cs.end());
  const std::size_t g = strengths.size(), mm = static_cast<std::size_t>(m) * m;
  // The weights row by row, padded with zeros to whole lanes, and the
  // distances as given: d is symmetric for the caller, and each row's later
  // columns are read.
  std::vector<double> rows(size * m, 0.0);
  for (std::size_t i = 0; i < size; ++i)
    for (int j = 0; j < given; ++j) rows[i * m + j] = w[i + j * size];
  const double* dist = d.begin();
  const std::size_t blocks = quorlan::count_blocks(size, kRowsPerBlock);
  std::vector<double> sums(blocks * g, 0.0), slopes(blocks * g, 0.0), q(blocks * g * mm, 0.0);
  quorlan::run_blocks(blocks, threads, [] { return Scratch(); },
                      [&](Scratch& scratch, std::size_t b) {
    const quorlan::ItemRange r = quorlan::block_items(b, size, kRowsPerBlock);
    correlation_sums(dist, size, rows.data(), m, strengths, r.lo, r.hi, sums.data() + b * g,
                     slopes.data() + b * g, q.data() + b * g * mm, scratch);
  });
  const double pairs = 0.5 * static_cast<double>(size) * (static_cast<double>(size) - 1);
  NumericVector mean(g), slope(g);
  List omega(given > 0 ? g : 0);
  std::vector<double> own(mm, 0.0);
  for (std::size_t l = 0; l < size; ++l)
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < m; ++j) own[i * m + j] += rows[l * m + i] * rows[l * m + j];
  for (std::size_t c = 0; c < g; ++c) {
    double s = 0, t = 0;
    std::vector<double> qc(mm, 0.0);
    for (std::size_t b = 0; b < blocks; ++b) {
      s += sums[b * g + c];
      t += slopes[b * g + c];
      const double* from = q.data() + (b * g + c) * mm;
      for (std::size_t e = 0; e < mm; ++e) qc[e] += from[e];
    }
    mean[c] = pairs > 0 ? s / pairs : 0;
    slope[c] = pairs > 0 ? -t / pairs : 0;
    if (given == 0) continue;
    // Q + Q' + sum_l W_l W_l' (each location with itself, weight 1).
    NumericMatrix o(given, given);
    for (int i = 0; i < given; ++i)
      for (int j = 0; j < given; ++j) {
        const std::size_t ij = static_cast<std::size_t>(i) * m + j;
        o(i, j) = qc[ij] + qc[static_cast<std::size_t>(j) * m + i] + own[ij];
      }
    omega[c] = o;
  }
  return List::create(Named("mean") = mean, Named("slope") = slope, Named("omega") = omega);
}
