// Serial pairs of a panel: the observations of one unit over time, weighed
// by the Bartlett kernel of their time lag.
#include "checks.h"
#include "sums.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace Rcpp;

namespace {

// Rows must come by unit and, within a unit, by strictly increasing time:
// the partners of a row are then the rows that follow it.
void require_unit_time_order(const int* unit, const double* time, int n) {
  for (int i = 1; i < n; ++i)
    if (unit[i] < unit[i - 1] || (unit[i] == unit[i - 1] && !(time[i] > time[i - 1])))
      quorlan::reject("`unit` and `time` must be sorted by unit and then by strictly increasing "
                      "time within a unit; row " + std::to_string(i + 1) + " is not.");
}

}  // namespace

// The k x k sum over ordered pairs (i, j), i != j, of rows of one unit
// whose times differ by at most `lag`, of (1 - |t_i - t_j| / (lag + 1))
// s_i s_j'. Each pair is weighed once, from its earlier row:
// Q = sum_i s_i a_i', a_i the weighted scores of the later rows paired with
// i in row order, and the result is Q + Q'.
// [[Rcpp::export(name = "cpp_hac_serial", rng = false)]]
NumericMatrix hac_serial(IntegerVector unit, NumericVector time, NumericMatrix scores,
                         double lag) {
  const int n = quorlan::count32(unit, "unit");
  const int k = scores.ncol();
  quorlan::require_length(time, n, "time", "unit");
  if (scores.nrow() != n)
    quorlan::reject("`scores` must have a row for each of the " + std::to_string(n) +
                    " observations, not " + std::to_string(scores.nrow()) + ".");
  quorlan::require_ids_in(unit.begin(), n, INT_MIN + 1LL, INT_MAX, "unit");
  quorlan::require_finite(time.begin(), n, "time");
  if (!(lag >= 0) || !std::isfinite(lag))
    quorlan::reject("`lag` must be a single non-negative finite number, not " +
                    (std::isnan(lag) ? std::string("NA") : quorlan::number(lag)) + ".");
  require_unit_time_order(unit.begin(), time.begin(), n);

  const int* u = unit.begin();
  const double* t = time.begin();
  const double* s = scores.begin();
  const double span = lag + 1;
  const std::size_t square = static_cast<std::size_t>(k) * k;
  std::vector<double> q(square, 0.0), partners(k);
  for (int i = 0; i < n; ++i) {
    int j = i + 1;
    if (j == n || u[j] != u[i] || !(t[j] - t[i] <= lag)) continue;
    std::fill(partners.begin(), partners.end(), 0.0);
    for (; j < n && u[j] == u[i] && t[j] - t[i] <= lag; ++j) {
      const double w = 1 - (t[j] - t[i]) / span;
      for (int c = 0; c < k; ++c) partners[c] += w * s[j + static_cast<R_xlen_t>(c) * n];
    }
    for (int a = 0; a < k; ++a) {
      const double own = s[i + static_cast<R_xlen_t>(a) * n];
      if (own == 0) continue;
      quorlan::add_scaled(q.data() + static_cast<std::size_t>(a) * k, partners.data(), own, k);
    }
  }
  return quorlan::plus_transpose(q, k);
}
