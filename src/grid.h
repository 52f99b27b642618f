// Uniform cell grids over a bounding box, shared by the segment grid and the
// grid of polygon feature boxes.
#ifndef QUORLAN_GRID_H
#define QUORLAN_GRID_H

#include "pages.h"

#include <cmath>
#include <cstddef>
#include <vector>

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

// The cells an item's box covers, as ranges of columns and rows; an item
// left off the grid has an empty range.
struct CellSpan {
  int col_lo, col_hi, row_lo, row_hi;
};

// Lists item id_of(i) in every cell of spans[i], ascending in i within each
// cell (a counting sort: one pass counts, the second fills): `start` gets
// nx * ny + 1 offsets into `items`, which holds `registrations` entries.
template <typename IdOf>
void register_spans(const std::vector<CellSpan>& spans, int nx, int ny,
                    unsigned long long registrations, IdOf id_of,
                    std::vector<std::size_t>& start, std::vector<int>& items) {
  const std::size_t n_cells = static_cast<std::size_t>(nx) * ny;
  reserve_large(start, n_cells + 1);
  start.assign(n_cells + 1, 0);
  for (const CellSpan& sp : spans)
    for (int col = sp.col_lo; col <= sp.col_hi; ++col)
      for (int row = sp.row_lo; row <= sp.row_hi; ++row)
        ++start[static_cast<std::size_t>(row) * nx + col + 1];
  for (std::size_t c = 0; c < n_cells; ++c) start[c + 1] += start[c];
  reserve_large(items, registrations);
  items.resize(registrations);
  std::vector<std::size_t> cursor;
  reserve_large(cursor, n_cells);
  cursor.assign(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const CellSpan& sp = spans[i];
    for (int col = sp.col_lo; col <= sp.col_hi; ++col)
      for (int row = sp.row_lo; row <= sp.row_hi; ++row)
        items[cursor[static_cast<std::size_t>(row) * nx + col]++] = id_of(i);
  }
}

}  // namespace quorlan

#endif
