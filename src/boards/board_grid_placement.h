#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace qimu {

inline constexpr double BOARD_GRID_GAP = 28.0;

// A batch of pictures laid out in one column (a single picture) or two columns filled row by
// row, each rectangle at its cell's top-left corner with its own size (at least 40 × 30).
QList<QRectF> grid_rects(const QList<QSizeF>& sizes, const QPointF& origin = {}, double gap = BOARD_GRID_GAP);

// The grid of `grid_rects` at the first preferred origin where it keeps half the gap away from
// every occupied rectangle; else searched ring by ring around the last preferred origin (15
// rings), else placed beyond the outermost ring untested.
QList<QRectF> find_non_overlapping_grid(const QList<QSizeF>& sizes, const QList<QPointF>& preferred_origins,
                                        const QList<QRectF>& occupied, double gap = BOARD_GRID_GAP);

}  // namespace qimu
