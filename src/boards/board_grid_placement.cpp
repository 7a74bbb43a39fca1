/*
 * Lays out a batch of rectangles as a small grid and finds a spot for it among those already on a
 * board. The grid is computed once at the origin by grid_rects(); find_non_overlapping_grid() then
 * shifts that same grid from trial to trial and tests positions with grid_is_free(). No state is
 * kept between calls, so equal inputs give equal placements.
 */
#include "boards/board_grid_placement.h"

#include <algorithm>

namespace qimu {

QList<QRectF> grid_rects(const QList<QSizeF>& sizes, const QPointF& origin, double gap) {
    QList<QRectF> out;
    if (sizes.isEmpty()) return out;
    QList<QSizeF> cells;
    cells.reserve(sizes.size());
    for (const QSizeF& size : sizes) cells << QSizeF(std::max(40.0, size.width()), std::max(30.0, size.height()));
    const int columns = cells.size() == 1 ? 1 : 2;
    // Rounds up: 5 cells in 2 columns give (5 + 2 - 1) / 2 = 3 rows.
    const int rows = int((cells.size() + columns - 1) / columns);
    QList<double> widths(columns, 0.0);
    QList<double> heights(rows, 0.0);
    for (int i = 0; i < cells.size(); ++i) {
        // A column is as wide as its widest cell and a row as high as its highest, so cells of
        // different sizes cannot overlap.
        widths[i % columns] = std::max(widths[i % columns], cells[i].width());
        heights[i / columns] = std::max(heights[i / columns], cells[i].height());
    }
    QList<double> row_top(rows, 0.0);
    // Row heights of 100 and 50 with a gap of 28 put the first three tops at 0, 128 and 206.
    for (int r = 1; r < rows; ++r) row_top[r] = row_top[r - 1] + heights[r - 1] + gap;
    out.reserve(cells.size());
    for (int i = 0; i < cells.size(); ++i) {
        const double x = (i % columns == 0) ? 0.0 : widths[0] + gap;
        out << QRectF(origin + QPointF(x, row_top[i / columns]), cells[i]);
    }
    return out;
}

namespace {

bool grid_is_free(const QList<QRectF>& grid, const QList<QRectF>& occupied, double gap) {
    const double half = gap / 2;
    for (const QRectF& rect : grid) {
        // A gap of 28 asks for 14 clear units on each side.
        const QRectF grown = rect.adjusted(-half, -half, half, half);
        for (const QRectF& other : occupied) {
            // Touching edges leave no overlap of positive area.
            const QRectF common = grown.intersected(other);
            if (common.width() > 0 && common.height() > 0) return false;
        }
    }
    return true;
}

QList<QRectF> shifted(const QList<QRectF>& grid, const QPointF& offset) {
    QList<QRectF> out;
    out.reserve(grid.size());
    for (const QRectF& rect : grid) out << rect.translated(offset);
    return out;
}

}  // namespace

QList<QRectF> find_non_overlapping_grid(const QList<QSizeF>& sizes, const QList<QPointF>& preferred_origins,
                                        const QList<QRectF>& occupied, double gap) {
    if (sizes.isEmpty()) return {};
    const QList<QPointF> origins = preferred_origins.isEmpty() ? QList<QPointF>{QPointF()} : preferred_origins;
    QList<QRectF> taken;
    taken.reserve(occupied.size());
    for (const QRectF& rect : occupied)
        if (rect.width() > 0 && rect.height() > 0) taken << rect;
    // Cards far from the grid's reach can never collide; testing only those near the search area
    // keeps the outer rings cheap on large boards.
    const QList<QRectF> at_zero = grid_rects(sizes, QPointF(), gap);
    // Tested against all of `taken`, since a preferred origin may lie outside the search area
    // built below.
    for (const QPointF& origin : origins) {
        const QList<QRectF> grid = shifted(at_zero, origin);
        if (grid_is_free(grid, taken, gap)) return grid;
    }
    const QPointF base = origins.last();
    QRectF block;
    for (const QRectF& rect : at_zero) block = block.isNull() ? rect : block.united(rect);
    // One step is the whole block plus the gap, so neighbouring trials share no space: a single
    // 200×150 picture moves by 228 and 178.
    const double step_x = std::max(80.0, block.width() + gap);
    const double step_y = std::max(80.0, block.height() + gap);
    const QRectF reach =
        block.translated(base).adjusted(-16 * step_x - gap, -16 * step_y - gap, 16 * step_x + gap, 16 * step_y + gap);
    QList<QRectF> near;
    for (const QRectF& rect : taken)
        if (rect.intersects(reach)) near << rect;
    auto attempt = [&](int x, int y, QList<QRectF>& found) {
        const QList<QRectF> grid = shifted(at_zero, base + QPointF(x * step_x, y * step_y));
        if (!grid_is_free(grid, near, gap)) return false;
        found = grid;
        return true;
    };
    QList<QRectF> found;
    for (int r = 1; r <= 15; ++r) {
        for (int x = -r; x <= r; ++x) {
            if (attempt(x, -r, found) || attempt(x, r, found)) return found;
        }
        // The loop above has covered the corners, so this one leaves them out: ring 1 tests 6 + 2
        // = 8 positions.
        for (int y = -r + 1; y <= r - 1; ++y) {
            if (attempt(-r, y, found) || attempt(r, y, found)) return found;
        }
    }
    return shifted(at_zero, base + QPointF(16 * step_x, 0));
}

}  // namespace qimu
