// Argument checks shared by the routine entry points. They run once, before
// any loop, so the kernels behind them can read raw arrays without testing
// indices. Failures are standard exceptions: the generated wrappers turn them
// into R errors of class "std::invalid_argument".
#ifndef QUORLAN_CHECKS_H
#define QUORLAN_CHECKS_H

#include <Rcpp.h>

#include "kernels.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlan {

[[noreturn]] inline void reject(const std::string& message) {
  throw std::invalid_argument(message);
}

inline std::string quoted(const char* name) {
  return std::string("`") + name + "`";
}

// Counts and ids are 32-bit throughout; a longer vector would be silently
// truncated, so it is refused instead.
template <typename V>
int count32(const V& v, const char* name) {
  if (v.size() > static_cast<R_xlen_t>(INT_MAX))
    reject(quoted(name) + " has more than 2147483647 elements, which is not supported.");
  return static_cast<int>(v.size());
}

// `v` must hold at least `needed` elements because it is read in parallel
// with `reference`, whose length fixes `needed`.
template <typename V>
void require_length(const V& v, R_xlen_t needed, const char* name,
                    const char* reference) {
  if (v.size() < needed)
    reject(quoted(name) + " must have at least as many elements as " +
           quoted(reference) + " (" + std::to_string(needed) + "), not " +
           std::to_string(v.size()) + ".");
}

inline void require_finite(const double* v, R_xlen_t len, const char* name) {
  for (R_xlen_t i = 0; i < len; ++i)
    if (!std::isfinite(v[i]))
      reject(quoted(name) + " must hold finite numbers only; element " +
             std::to_string(i + 1) + " is not finite.");
}

// A double as R would print it: the shortest of 15 or 17 significant digits
// that reads back as the same value.
inline std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);
  if (std::strtod(text, nullptr) != v) std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Degrees of longitude or latitude: every value in [lo, hi].
inline void require_degrees(const double* v, R_xlen_t len, double lo, double hi,
                            const char* name) {
  for (R_xlen_t i = 0; i < len; ++i)
    if (!(v[i] >= lo && v[i] <= hi))
      reject(quoted(name) + " must hold finite values in [" + number(lo) + ", " + number(hi) +
             "]; element " + std::to_string(i + 1) + " is " +
             (std::isnan(v[i]) ? std::string("NA") : number(v[i])) + ".");
}

// The values of v[0, len), all finite, must also differ by a finite amount:
// a grid over them needs a finite width.
inline void require_finite_span(const double* v, R_xlen_t len, const char* name) {
  if (len == 0) return;
  double lo = v[0], hi = v[0];
  for (R_xlen_t i = 1; i < len; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  if (!std::isfinite(hi - lo))
    reject(quoted(name) + " must span a finite range; its values run from " +
           number(lo) + " to " + number(hi) + ".");
}

// Every id in v[0, len) must lie in [lo, hi]; NA (INT_MIN) never does.
inline void require_ids_in(const int* v, R_xlen_t len, long long lo,
                           long long hi, const char* name) {
  for (R_xlen_t i = 0; i < len; ++i)
    if (v[i] < lo || v[i] > hi)
      reject(quoted(name) + " must hold ids in [" + std::to_string(lo) + ", " +
             std::to_string(hi) + "]; element " + std::to_string(i + 1) +
             " is " + (v[i] == NA_INTEGER ? std::string("NA")
                                          : std::to_string(v[i])) + ".");
}

// A usable kernel cutoff: zero or a positive finite number.
inline void require_cutoff(double cutoff) {
  if (!(cutoff >= 0) || !std::isfinite(cutoff))
    reject("`cutoff` must be a single non-negative finite number, not " +
           (std::isnan(cutoff) ? std::string("NA") : std::to_string(cutoff)) + ".");
}

// Kernel cutoffs, positive (and finite where `finite`).
inline std::vector<double> checked_cutoffs(const Rcpp::NumericVector& cutoffs, bool finite) {
  for (R_xlen_t c = 0; c < cutoffs.size(); ++c)
    if (!(cutoffs[c] > 0) || (finite && !std::isfinite(cutoffs[c])))
      reject(std::string("`cutoffs` must hold positive ") + (finite ? "finite " : "") +
             "numbers; element " + std::to_string(c + 1) + " is " +
             (std::isnan(cutoffs[c]) ? std::string("NA") : number(cutoffs[c])) + ".");
  return std::vector<double>(cutoffs.begin(), cutoffs.end());
}

// A kernel number as the R side passes it (kernels.h).
inline KernelKind checked_kernel(int kernel) {
  if (kernel < 1 || kernel > kKernels) {
    std::string known;
    for (int i = 1; i <= kKernels; ++i)
      known += (i == 1 ? "" : i == kKernels ? " or " : ", ") + std::to_string(i) + " (" +
               kKernelNames[i - 1] + ")";
    reject("`kernel` must be " + known + ", not " +
           (kernel == NA_INTEGER ? std::string("NA") : std::to_string(kernel)) + ".");
  }
  return static_cast<KernelKind>(kernel);
}

inline void require_threads(int threads) {
  if (threads < 1)
    reject("`threads` must be a positive count, not " +
           (threads == NA_INTEGER ? std::string("NA") : std::to_string(threads)) + ".");
}

// The symmetric Q + Q' of a one-sided cross-product, as a k x k R matrix,
// from Q held row by row (q[i * k + j]).
inline Rcpp::NumericMatrix plus_transpose(const std::vector<double>& q, int k) {
  Rcpp::NumericMatrix result(k, k);
  double* out = result.begin();
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      out[i + static_cast<std::size_t>(j) * k] =
          q[i + static_cast<std::size_t>(j) * k] + q[j + static_cast<std::size_t>(i) * k];
  return result;
}

}  // namespace quorlan

#endif
