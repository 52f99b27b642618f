// Uniform cell grids over a bounding box, shared by the segment grid and the
// grid of polygon feature boxes.
#ifndef QUORLAN_GRID_H
#define QUORLAN_GRID_H

#include <cmath>

namespace quorlan {

// The grid is capped so that a very elongated bounding box cannot ask for an
// unbounded number of cells along one axis.
const int kMaxCellsPerAxis = 4096;

// Registrations of items (segments, feature boxes) allowed per item before a
// grid coarsens. Street segments and the boxes of a tessellation cover one
// to four cells each; the floor keeps small inputs of long items on the grid
// as sized.
const unsigned long long kRegistrationsPerItem = 16;
const unsigned long long kMinRegistrations = 1ULL << 22;

// Cell of a coordinate, clamped into [0, cells - 1]. The clamp happens in
// double so that points far outside the grid never overflow the conversion.
inline int cell_of(double value, double origin, double cell, int cells) {
  const double f = std::floor((value - origin) / cell);
  if (!(f > 0)) return 0;
  if (f >= cells - 1) return cells - 1;
  return static_cast<int>(f);
}

// Cells along an axis of the given extent: one more than it spans, capped.
inline int grid_cells(double extent, double cell) {
  const double q = std::ceil(extent / cell) + 1;
  return q < kMaxCellsPerAxis ? static_cast<int>(q) : kMaxCellsPerAxis;
}

}  // namespace quorlan

#endif
