// The Conley kernels: their numbers, as the R side passes them, and their
// weights. Plain C++, shared by every kernel of the package; the R side
// names them in the same order (`conley_kernels` in R/conley-meats.R).
#ifndef QUORLAN_KERNELS_H
#define QUORLAN_KERNELS_H

#include <cmath>

namespace quorlan {

// With u = d / cutoff: Bartlett 1 - u, uniform 1 up to the cutoff
// (included), Epanechnikov 1 - u^2, Parzen 1 - 6u^2 + 6u^3 up to u = 1/2
// and 2 (1 - u)^3 above, biweight (1 - u^2)^2, Wendland (1 - u)^4 (1 + 4u),
// Gaussian exp(-u^2 / 2) cut off at u = 1; every kernel is 0 beyond the
// cutoff. Only Wendland's is positive definite
// in two and three dimensions (Wendland 1995), and on the sphere with
// great-circle distances for cutoffs up to half the circumference
// (Gneiting 2013); the others can give an estimate negative eigenvalues
// (the R side's `fix`). The
// kernels' code gives pairs beyond the cutoff a negative weight (Bartlett's
// 1 - u is one already) and keeps those of weight >= 0: a pair at exactly
// the cutoff weighs 0 but counts as a pair within it, for every kernel.
enum class KernelKind {
  bartlett = 1,
  uniform = 2,
  epanechnikov = 3,
  parzen = 4,
  biweight = 5,
  wendland = 6,
  gaussian = 7
};

// Their names, in the order of their numbers, for messages.
const char* const kKernelNames[] = {"Bartlett", "uniform",  "Epanechnikov", "Parzen",
                                    "biweight", "Wendland", "Gaussian"};
const int kKernels = sizeof(kKernelNames) / sizeof(kKernelNames[0]);

// The weight of kernel `kind` at distance d from a cutoff h: as above, -1
// (not a pair) beyond h. The uniform kernel compares d with h itself, the
// smooth ones take u = d / h.
inline double kernel_weight(KernelKind kind, double d, double h) {
  switch (kind) {
    case KernelKind::bartlett:
      return 1 - d / h;
    case KernelKind::uniform:
      return d <= h ? 1.0 : -1.0;
    default:
      break;
  }
  const double u = d / h;
  if (!(u <= 1)) return -1;
  const double u2 = u * u;
  switch (kind) {
    case KernelKind::epanechnikov:
      return 1 - u2;
    case KernelKind::parzen:
      return u <= 0.5 ? 1 - 6 * u2 + 6 * u2 * u : 2 * (1 - u) * (1 - u) * (1 - u);
    case KernelKind::wendland: {
      const double v = (1 - u) * (1 - u);
      return v * v * (1 + 4 * u);
    }
    case KernelKind::gaussian:
      return std::exp(-u2 / 2);
    default:
      return (1 - u2) * (1 - u2);
  }
}

// kernel_weight() of the distances d[0..count) into w, with the kernel's
// choice made once.
inline void kernel_weights(KernelKind kind, const double* d, int count, double h, double* w) {
  switch (kind) {
    case KernelKind::bartlett:
      for (int e = 0; e < count; ++e) w[e] = 1 - d[e] / h;
      return;
    case KernelKind::uniform:
      for (int e = 0; e < count; ++e) w[e] = d[e] <= h ? 1.0 : -1.0;
      return;
    default:
      for (int e = 0; e < count; ++e) w[e] = kernel_weight(kind, d[e], h);
  }
}

}  // namespace quorlan

#endif
