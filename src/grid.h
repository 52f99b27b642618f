// Uniform cell grids over a bounding box, shared by the segment grid and the
// grid of polygon feature boxes.
#ifndef QUORLAN_GRID_H
#define QUORLAN_GRID_H

#include "blocks.h"
#include "pages.h"

#include <algorithm>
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

// Registrations from which a grid is filled in bands of rows on several
// threads; below, one thread does it faster than threads start.
const unsigned long long kBandedRegistrations = 1ULL << 18;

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

// A counting sort of entries into cells, each cell's entries in the order
// they are visited: `start` gets n_cells + 1 offsets, n_cells =
// bounds.back(). The cells are split into bands at `bounds` (ascending from
// 0), each counted, summed and filled on one thread by visiting all entries
// and keeping those in its cells, so the result is the same for any split.
// visit(lo, hi, f) calls f(cell, entry) for every entry in cells [lo, hi),
// in entry order; place(position, entry) stores one.
template <typename Index, typename Visit, typename Place>
void sort_into_cells(const std::vector<std::size_t>& bounds, int threads, Visit visit,
                     Place place, std::vector<Index>& start) {
  const std::size_t bands = bounds.size() - 1, n_cells = bounds.back();
  reserve_large(start, n_cells + 1);
  start.assign(n_cells + 1, 0);
  std::vector<Index> before(bands + 1, 0);
  run_blocks(bands, threads, [] { return 0; }, [&](int, std::size_t b) {
    visit(bounds[b], bounds[b + 1], [&start](std::size_t c, auto) { ++start[c + 1]; });
    Index sum = 0;
    for (std::size_t c = bounds[b]; c < bounds[b + 1]; ++c) sum += start[c + 1];
    before[b + 1] = sum;
  });
  for (std::size_t b = 0; b < bands; ++b) before[b + 1] += before[b];
  // Every band writes its cells' cursors before it places an entry.
  FreshArray<Index> cursor(n_cells);
  run_blocks(bands, threads, [] { return 0; }, [&](int, std::size_t b) {
    Index at = before[b];
    for (std::size_t c = bounds[b]; c < bounds[b + 1]; ++c) {
      cursor[c] = at;
      at += start[c + 1];
      start[c + 1] = at;
    }
    visit(bounds[b], bounds[b + 1], [&](std::size_t c, auto entry) { place(cursor[c]++, entry); });
  });
}

// Band bounds for sort_into_cells() over rows of nx cells: `bands` runs of
// whole rows, as even as the rows allow.
inline std::vector<std::size_t> row_bands(int nx, int ny, std::size_t bands) {
  std::vector<std::size_t> bounds(bands + 1);
  for (std::size_t b = 0; b <= bands; ++b)
    bounds[b] = static_cast<std::size_t>(ny) * b / bands * static_cast<std::size_t>(nx);
  return bounds;
}

// Lists item id_of(c, i) in every cell of spans_of(c)[i], for the lists of
// spans c in [0, lists), ascending in (c, i) within each cell: `start` gets
// nx * ny + 1 offsets into `items`, which holds `registrations` entries.
// Bands of rows run on up to `threads` threads.
template <typename SpansOf, typename IdOf>
void register_span_lists(std::size_t lists, SpansOf spans_of, IdOf id_of, int nx, int ny,
                         unsigned long long registrations, int threads,
                         std::vector<std::size_t>& start, std::vector<int>& items) {
  reserve_large(items, registrations);
  items.resize(registrations);
  const std::size_t bands =
      registrations < kBandedRegistrations ? 1 : std::min<std::size_t>(std::max(threads, 1), 8);
  const auto visit = [&](std::size_t lo, std::size_t hi, auto f) {
    const int band_lo = static_cast<int>(lo / nx), band_hi = static_cast<int>(hi / nx) - 1;
    for (std::size_t c = 0; c < lists; ++c) {
      const std::vector<CellSpan>& spans = spans_of(c);
      for (std::size_t i = 0; i < spans.size(); ++i) {
        const CellSpan& sp = spans[i];
        const int row_lo = std::max(sp.row_lo, band_lo), row_hi = std::min(sp.row_hi, band_hi);
        for (int col = sp.col_lo; col <= sp.col_hi; ++col)
          for (int row = row_lo; row <= row_hi; ++row)
            f(static_cast<std::size_t>(row) * nx + col, id_of(c, i));
      }
    }
  };
  sort_into_cells(row_bands(nx, ny, bands), threads, visit,
                  [&items](std::size_t at, int id) { items[at] = id; }, start);
}

// Lists item id_of(i) in every cell of spans[i], ascending in i within each
// cell, on one thread.
template <typename IdOf>
void register_spans(const std::vector<CellSpan>& spans, int nx, int ny,
                    unsigned long long registrations, IdOf id_of,
                    std::vector<std::size_t>& start, std::vector<int>& items) {
  register_span_lists(
      1, [&spans](std::size_t) -> const std::vector<CellSpan>& { return spans; },
      [&id_of](std::size_t, std::size_t i) { return id_of(i); }, nx, ny, registrations, 1, start,
      items);
}

}  // namespace quorlan

#endif
