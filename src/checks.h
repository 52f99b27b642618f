// Argument checks shared by the routine entry points. They run once, before
// any loop, so the kernels behind them can read raw arrays without testing
// indices. Failures are standard exceptions: the generated wrappers turn them
// into R errors of class "std::invalid_argument".
#ifndef QUORLAN_CHECKS_H
#define QUORLAN_CHECKS_H

#include <Rcpp.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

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

}  // namespace quorlan

#endif
