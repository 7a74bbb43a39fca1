/*
 * Draws dashed frames around the groups of selected cards and turns pointer, key, wheel and drop
 * input on the board into view changes and signals. The scene derives frames from the selection,
 * caches them, and paints them either stroke by stroke or from a prepared image layer. The view
 * checks its modes in a fixed order (focused editor, eyedropper, creation tool, panning, table
 * drag) before Qt's default handling gets an event. Results leave as signals; the view itself
 * creates no board objects. The inline text editors report a commit or a cancel through a shared
 * pattern: a finished flag set before the signal, so that a later loss of focus commits nothing.
 */
#include "boards/board_canvas_view.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGraphicsProxyWidget>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QWheelEvent>

#include "boards/card_kinds.h"
#include "views/asset_drag.h"

namespace qimu {

namespace {

// An empty string means the card belongs to no group; callers test for that before they use the id
// as a key.
QString card_group(const BoardCardItem* card) {
    const QVariant value = card->record().value(QStringLiteral("group_id"));
    if (!value.isValid() || value.isNull()) return {};
    return value.toString();
}

// The dashed frame of a group, with corners of radius 8, stroked only where it crosses `exposed`
// (scene coordinates). A pan repaints a thin strip; stroking every dash of frames thousands of
// pixels long for it was the larger part of a pan with every card selected. The dashes are laid
// out along the whole outline in device pixels from the top-left corner, so parts painted at
// different times meet as one pattern.
void draw_dashed_frame(QPainter* painter, const QTransform& world, const QRectF& frame, const QRectF& exposed) {
    // From here on all geometry is in device pixels. The exposed area is widened by 4 pixels so
    // that a piece whose stroke only reaches into it is still painted.
    const QRectF box = world.mapRect(frame);
    const QRectF area = world.mapRect(exposed).adjusted(-4, -4, 4, 4);
    // The radius follows the zoom, so a scale of 0.5 gives 4 pixels. The cap at half the box keeps
    // opposite corners from overlapping, which would turn the edges between them around.
    const double rx = std::min(8 * std::abs(world.m11()), box.width() / 2);
    const double ry = std::min(8 * std::abs(world.m22()), box.height() / 2);
    QPen pen = painter->pen();
    const double unit = std::max(1.0, pen.widthF());  // dash lengths and offsets count pen widths
    // Under the identity transform a plain pen is as wide in pixels as the cosmetic one was in the
    // scene.
    pen.setCosmetic(false);
    painter->setWorldTransform(QTransform());
    // A quarter of an ellipse's perimeter (Ramanujan's approximation).
    const double corner = M_PI / 4 * (3 * (rx + ry) - std::sqrt((3 * rx + ry) * (rx + 3 * ry)));
    const double l = box.left(), t = box.top(), r = box.right(), b = box.bottom();
    // Each piece adds its full length even when it is skipped or clipped. Without that, the dashes
    // after an unpainted piece would start at another phase and strips painted at different times
    // would not meet.
    double along = 0;  // outline length before the current piece
    // Edges are horizontal or vertical only, so one coordinate is enough to clip them.
    auto edge = [&](QPointF from, QPointF to) {
        const double length = QLineF(from, to).length();
        if (length > 0 && QRectF(from, to).normalized().adjusted(-1, -1, 1, 1).intersects(area)) {
            // Only the part inside the exposed area, keeping its place in the pattern.
            const QPointF step = (to - from) / length;
            double start = 0, end = length;
            const bool horizontal = from.y() == to.y();
            const double a0 = horizontal ? from.x() : from.y(), sign = horizontal ? step.x() : step.y();
            const double lo = horizontal ? area.left() : area.top(), hi = horizontal ? area.right() : area.bottom();
            // Distances from the start of the edge to both sides of the area. For an area from x =
            // 96 to 404, the top edge starting at x = 8 gives 88 and 396; the bottom edge, drawn
            // leftwards from x = 1008, gives 912 and 604. The min and max below put either pair in
            // order.
            const double d_lo = (lo - a0) * sign, d_hi = (hi - a0) * sign;
            start = std::max(start, std::min(d_lo, d_hi));
            end = std::min(end, std::max(d_lo, d_hi));
            if (end > start) {
                // Pixels are converted to pen widths: 160 pixels along the outline with a 1.6
                // pixel pen is an offset of 100.
                pen.setDashOffset((along + start) / unit);
                painter->setPen(pen);
                painter->drawLine(QLineF(from + step * start, from + step * end));
            }
        }
        along += length;
    };
    // A corner is drawn whole as soon as the area touches it, as it is small. Qt counts angles
    // counter-clockwise from three o'clock, so the sweep of -90 runs clockwise like the edges do.
    auto arc = [&](const QRectF& ellipse, double start_angle) {
        if (rx > 0 && ry > 0 && ellipse.adjusted(-2, -2, 2, 2).intersects(area)) {
            QPainterPath path;
            path.arcMoveTo(ellipse, start_angle);
            path.arcTo(ellipse, start_angle, -90);
            pen.setDashOffset(along / unit);
            painter->setPen(pen);
            painter->drawPath(path);
        }
        along += corner;
    };
    // The pieces must follow each other clockwise from the top-left corner, because each takes its
    // dash offset from the length of those before it. The top-left arc closes the outline.
    edge({l + rx, t}, {r - rx, t});
    arc(QRectF(r - 2 * rx, t, 2 * rx, 2 * ry), 90);
    edge({r, t + ry}, {r, b - ry});
    arc(QRectF(r - 2 * rx, b - 2 * ry, 2 * rx, 2 * ry), 0);
    edge({r - rx, b}, {l + rx, b});
    arc(QRectF(l, b - 2 * ry, 2 * rx, 2 * ry), 270);
    edge({l, b - ry}, {l, t + ry});
    arc(QRectF(l, t, 2 * rx, 2 * ry), 180);
    painter->setWorldTransform(world);
}

// Half up, as the hot spot rule asks (7.5 → 8 at 48 px).
int round_half_up(double value) { return int(std::floor(value + 0.5)); }

}  // namespace

// Scales the cursor and its hot spot together from a 32 pixel design with the hot spot at (5, 27).
// At 48 pixels the factor is 1.5, and 7.5 and 40.5 round to (8, 41).
PipetteCursor pipette_cursor_for_scale(double screen_scale) {
    PipetteCursor out;
    out.size = screen_scale >= 1.5 ? PIPETTE_CURSOR_LARGE : PIPETTE_CURSOR_SMALL;
    const double factor = out.size / 32.0;
    out.hotspot = QPoint(round_half_up(5 * factor), round_half_up(27 * factor));
    out.cursor = QCursor(pipette_pixmap(out.size), out.hotspot.x(), out.hotspot.y());
    return out;
}

// ----- group scene ---------------------------------------------------------------------------

BoardGroupScene::BoardGroupScene(QObject* parent) : QGraphicsScene(parent) {
    // The selection decides which groups get a frame, so the kept frames are stale after each
    // change. The unions cover all groups whatever is selected and stay valid.
    connect(this, &QGraphicsScene::selectionChanged, this, [this] { frames_valid_ = false; });
}

// For changes that may alter membership or shrink a group: both caches are given up and the next
// group_union() measures every card again. A null scene or one of another class is ignored by the
// cast.
void BoardGroupScene::card_changed(QGraphicsScene* scene) {
    if (auto* board = qobject_cast<BoardGroupScene*>(scene)) {
        board->invalidate_group_frames();
        board->unions_valid_ = false;
    }
}

// The cheap path for a moving card. It only widens the group's union with the new body, so a card
// moved from 0..100 to 50..150 leaves 0..150 until the next full measurement.
void BoardGroupScene::card_moved(QGraphicsScene* scene, const BoardCardItem* card) {
    auto* board = qobject_cast<BoardGroupScene*>(scene);
    if (board == nullptr) return;
    board->invalidate_group_frames();
    // With no valid unions there is nothing to widen; the next group_union() reads the new
    // position anyway.
    if (!board->unions_valid_) return;
    const QString group = card_group(card);
    if (group.isEmpty()) return;
    QRectF& united = board->unions_[group];
    const QRectF body = card->scene_body_rect();
    united = united.isNull() ? body : united.united(body);
}

// Measures all groups in one walk on the first request and answers later ones from the cache. The
// answer may be too large while cards move within one turn of the event loop, and is a null
// rectangle for a group without cards.
QRectF BoardGroupScene::group_union(const QString& group) {
    if (!unions_valid_) {
        unions_.clear();
        for (QGraphicsItem* item : items(UNSORTED_ITEMS)) {
            auto* card = dynamic_cast<BoardCardItem*>(item);
            if (card == nullptr) continue;
            const QString id = card_group(card);
            if (id.isEmpty()) continue;
            QRectF& united = unions_[id];
            const QRectF body = card->scene_body_rect();
            united = united.isNull() ? body : united.united(body);
        }
        unions_valid_ = true;
        // The flag keeps a single reset queued, even when card_changed() forces several
        // measurements within the same turn.
        if (!unions_reset_queued_) {
            // Widened answers only grow: the next turn of the event loop measures afresh.
            unions_reset_queued_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Clearing the flag along with the cache lets the next measurement queue its
                    // own reset. With the scene as context object, Qt drops the call if the scene
                    // is destroyed first.
                    unions_reset_queued_ = false;
                    unions_valid_ = false;
                },
                Qt::QueuedConnection);
        }
    }
    return unions_.value(group);
}

// Works in two passes: the selected cards name the groups, then a walk over all items unites the
// bodies of their members, selected or not. One selected card is therefore enough to frame its
// whole group.
QList<QRectF> BoardGroupScene::group_frames() const {
    if (frames_valid_) return frames_;
    frames_.clear();
    // Set ahead of the early return below, so that an empty answer is kept as well and a board
    // without selected groups is not searched at every repaint.
    frames_valid_ = true;
    // Group id -> the union of its members' bodies, for the groups of the selected cards.
    QHash<QString, QRectF> united;
    for (QGraphicsItem* item : selectedItems()) {
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) {
            const QString group = card_group(card);
            // The null rectangle only marks the group as wanted; the walk below fills it in.
            if (!group.isEmpty()) united.insert(group, QRectF());
        }
    }
    if (united.isEmpty()) return frames_;
    // One walk over the cards for all groups: with every card selected in hundreds of groups a
    // walk per group would repeat the whole board at every repaint. The walk reads the group id in
    // place and measures only members: it runs at every repaint of the foreground.
    const QString key = QStringLiteral("group_id");
    for (QGraphicsItem* item : items(UNSORTED_ITEMS)) {
        auto* card = dynamic_cast<BoardCardItem*>(item);
        if (card == nullptr) continue;
        const auto stored = card->record().constFind(key);
        if (stored == card->record().constEnd() || stored->isNull()) continue;
        // A lookup that does not insert: groups without a selected member must not gain an entry,
        // or they would be framed too.
        const auto found = united.find(stored->toString());
        if (found == united.end()) continue;
        const QRectF body = card->scene_body_rect();
        *found = found->isNull() ? body : found->united(body);
    }
    frames_.reserve(united.size());
    // A margin of 8 scene units on each side: a union of 100 by 60 at (0, 0) becomes 116 by 76 at
    // (-8, -8).
    for (const QRectF& rect : std::as_const(united)) frames_.append(rect.adjusted(-8, -8, 8, 8));
    // In a fixed order, so that the same selection gathered again matches the kept frame layer.
    std::sort(frames_.begin(), frames_.end(), [](const QRectF& a, const QRectF& b) {
        // QHash promises no order of iteration, and draw_frame_layer() compares the lists element
        // by element.
        return std::tuple(a.top(), a.left(), a.bottom(), a.right()) <
               std::tuple(b.top(), b.left(), b.bottom(), b.right());
    });
    return frames_;
}

namespace {

// One switch for the whole process, so it acts on all scenes at once.
bool g_frame_layer_enabled = true;

// Above this many device pixels (16 MiB) the frames are stroked where exposed instead: at close
// zoom a board's frames span far more than a screen and a pan repaints only a strip of them.
constexpr qint64 FRAME_LAYER_MAX_PIXELS = 4 * 1024 * 1024;

// Shared by the direct stroke and the layer, which have to look alike because the painting can
// change from one to the other between two repaints. The cosmetic pen stays 1.6 pixels wide at any
// zoom.
void prepare_frame_painter(QPainter* painter) {
    QPen pen{QColor(CANVAS_SELECTION_COLOR)};
    pen.setWidthF(1.6);
    pen.setStyle(Qt::DashLine);
    pen.setCosmetic(true);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->setRenderHint(QPainter::Antialiasing, true);
}

// Floor instead of truncation keeps the result in [0, 1) for negative offsets too: -2.25 gives
// 0.75, the same pixel phase as 0.75.
double fraction(double value) { return value - std::floor(value); }

}  // namespace

void BoardGroupScene::set_frame_layer_enabled(bool enabled) { g_frame_layer_enabled = enabled; }

// Paints the frames from a kept image. Returns true when the frames are dealt with and false when
// the caller has to stroke them itself. For a given scale, pixel phase and list of frames the
// first paint only records the key, the second builds the image, and later ones copy from it.
bool BoardGroupScene::draw_frame_layer(QPainter* painter, const QList<QRectF>& frames, const QRectF& rect) {
    // Copies equal a direct stroke only where the painter blends plainly into raster pixels that
    // are its logical pixels.
    const QPaintDevice* device = painter->device();
    if (!g_frame_layer_enabled || device == nullptr || painter->paintEngine() == nullptr ||
        painter->paintEngine()->type() != QPaintEngine::Raster || device->devicePixelRatio() != 1 ||
        painter->opacity() != 1 || painter->compositionMode() != QPainter::CompositionMode_SourceOver)
        return false;
    const QTransform world = painter->worldTransform();
    // A widget inside a window is painted at a whole-pixel offset into the window's pixels; any
    // other difference from the world transform would place the layer's pixels wrongly.
    const QTransform device_transform = painter->deviceTransform();
    // The remainder is taken to the nearest whole number, so an offset of 12 or 11.9999999 passes
    // while 12.5 is refused.
    if (world.type() > QTransform::TxScale || device_transform.type() > QTransform::TxScale ||
        device_transform.m11() != world.m11() || device_transform.m22() != world.m22() ||
        std::abs(std::remainder(device_transform.dx() - world.dx(), 1.0)) > 1e-6 ||
        std::abs(std::remainder(device_transform.dy() - world.dy(), 1.0)) > 1e-6)
        return false;
    // Only the fractional part of the translation belongs to the key. A pan from 100.25 to 140.25
    // keeps the phase 0.25 and reuses the image; a pan to 140.5 would antialias the strokes
    // differently and needs a new one.
    const double fx = fraction(world.dx()), fy = fraction(world.dy());
    const bool same = layer_.m11 == world.m11() && layer_.m22 == world.m22() && std::abs(layer_.frac_x - fx) < 1e-6 &&
                      std::abs(layer_.frac_y - fy) < 1e-6 && layer_.frames == frames;
    if (!same) {
        // The first paint at a scale only remembers it: wheel steps pass through scales once and
        // would pay for a layer they never reuse.
        layer_.m11 = world.m11();
        layer_.m22 = world.m22();
        layer_.frac_x = fx;
        layer_.frac_y = fy;
        layer_.frames = frames;
        // The old image stays allocated, as its memory is taken over when the next layer has the
        // same size.
        layer_.built = false;
        return false;
    }
    if (!layer_.built) {
        QRectF bounds;
        for (const QRectF& frame : frames) bounds |= world.mapRect(frame);
        // The margin holds the part of the stroke outside the outline. Rounding outwards to whole
        // pixels gives the layer an integer origin, so it can be copied without resampling.
        const QRect area = bounds.adjusted(-4, -4, 4, 4).toAlignedRect();
        // The product is taken in 64 bits because two large int sides could overflow. A layer of
        // 2048 by 2048 is exactly at the limit and still allowed. Nothing is marked as built on
        // refusal, so later paints stroke directly too.
        if (qint64(area.width()) * area.height() > FRAME_LAYER_MAX_PIXELS) return false;
        // A layer of the same size is cleared and redrawn: fresh pages are dear on this kind of
        // machine, and a reselection at one zoom keeps the size more often than not.
        if (layer_.image.size() != area.size()) layer_.image = QImage(area.size(), QImage::Format_ARGB32_Premultiplied);
        // Needed for a new image, whose pixels start undefined, as well as for a reused one, which
        // still shows the previous frames.
        layer_.image.fill(Qt::transparent);
        QPainter layer_painter(&layer_.image);
        prepare_frame_painter(&layer_painter);
        // The world transform applies first, then the move by the layer's corner, so the device
        // pixel at the area's top left lands on (0, 0) of the image.
        const QTransform shifted = world * QTransform::fromTranslate(-area.left(), -area.top());
        layer_painter.setWorldTransform(shifted);
        // Each frame is passed as its own exposed area, which strokes the full outline: a later
        // pan may uncover any part of it.
        for (const QRectF& frame : frames) draw_dashed_frame(&layer_painter, shifted, frame, frame);
        layer_painter.end();
        layer_.origin = area.topLeft();
        layer_.built_offset = QPointF(world.dx(), world.dy());
        layer_.built = true;
    }
    // Only the exposed part is blended: a pan's strip costs its own size, not the layer's.
    const QPoint shift(qRound(world.dx() - layer_.built_offset.x()), qRound(world.dy() - layer_.built_offset.y()));
    // The layer moves by the pan since it was built: built at an offset of 100.25 and painted at
    // 60.25, it lies 40 pixels further left. The phases match, so the rounding in the shift only
    // removes floating point noise.
    const QRect placed(layer_.origin + shift, layer_.image.size());
    const QRect target = world.mapRect(rect).toAlignedRect().intersected(placed);
    // Nothing of the layer is exposed, yet the frames are dealt with; false would make the caller
    // stroke them.
    if (target.isEmpty()) return true;
    // Target and source are in device pixels, so the world transform has to be off during the
    // copy.
    painter->setWorldTransform(QTransform());
    painter->drawImage(target.topLeft(), layer_.image, target.translated(-placed.topLeft()));
    painter->setWorldTransform(world);
    return true;
}

// Tries the layer first and falls back to stroking each frame that reaches into the exposed
// rectangle. The save and restore keep the pen and render hints from leaking into whatever is
// painted next.
void BoardGroupScene::drawForeground(QPainter* painter, const QRectF& rect) {
    QGraphicsScene::drawForeground(painter, rect);
    const QList<QRectF> frames = group_frames();
    if (frames.isEmpty()) return;
    painter->save();
    prepare_frame_painter(painter);
    if (draw_frame_layer(painter, frames, rect)) {
        painter->restore();
        return;
    }
    const QTransform world = painter->worldTransform();
    // draw_dashed_frame() relies on edges that stay horizontal and vertical; under rotation or
    // shear Qt strokes the whole rounded rectangle instead.
    const bool axis_aligned = world.type() <= QTransform::TxScale;
    for (const QRectF& frame : frames) {
        if (!frame.adjusted(-2, -2, 2, 2).intersects(rect)) continue;
        if (axis_aligned)
            draw_dashed_frame(painter, world, frame, rect);
        else
            painter->drawRoundedRect(frame, 8, 8);
    }
    painter->restore();
}

// ----- view ----------------------------------------------------------------------------------

BoardGraphicsView::BoardGraphicsView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent) {
    setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
    setDragMode(QGraphicsView::RubberBandDrag);
    // The wheel code keeps the point under the pointer itself.
    setTransformationAnchor(QGraphicsView::NoAnchor);
    // Only resizing uses an anchor of Qt's: the scene point in the centre stays there.
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setViewportUpdateMode(QGraphicsView::BoundingRectViewportUpdate);
    setAcceptDrops(true);
    // Without tracking, Qt reports moves only while a button is held, and pointer_moved and the
    // eyedropper's cursor would miss plain hovering.
    viewport()->setMouseTracking(true);
    if (scene) {
        // Group frames surround cards that did not change themselves: repaint the viewport once
        // per turn of the event loop, however many cards a selection step touched.
        connect(scene, &QGraphicsScene::selectionChanged, this, [this] {
            // A selection step can emit the signal many times; while an update is pending, further
            // signals add nothing.
            if (frame_repaint_pending_) return;
            frame_repaint_pending_ = true;
            QTimer::singleShot(0, this, [this] {
                frame_repaint_pending_ = false;
                viewport()->update();
            });
        });
    }
}

// The horizontal factor stands for both axes, as wheelEvent() sets them equal and does not rotate.
double BoardGraphicsView::scale_value() const { return transform().m11(); }

// Takes the larger of the pixel ratio and the logical DPI over 96, since a desktop may express its
// scaling through either. 144 DPI at a ratio of 1 gives 1.5 and so the large cursor.
void BoardGraphicsView::build_pipette_cursor() {
    double scale = 1.0;
    if (QScreen* s = screen()) scale = std::max(s->devicePixelRatio(), s->logicalDotsPerInch() / 96.0);
    const PipetteCursor built = pipette_cursor_for_scale(scale);
    _pipette_cursor = built.cursor;
    _pipette_cursor_size = built.size;
    _pipette_hotspot = built.hotspot;
}

// Called again from many event handlers, because items under the pointer can replace the
// viewport's cursor. Outside eyedropper mode it does nothing.
void BoardGraphicsView::apply_pipette_cursor() {
    if (!_eyedropper) return;
    if (!_pipette_cursor) build_pipette_cursor();
    setCursor(*_pipette_cursor);
    viewport()->setCursor(*_pipette_cursor);
}

void BoardGraphicsView::clear_drags() {
    _draw_start.reset();
    _brush_points.clear();
    _table_drag.reset();
}

// The reset must come first: it clears the eyedropper flag and any tool and tells their listeners.
// The cursor is dropped and rebuilt so that it fits the screen the view is on now.
void BoardGraphicsView::start_eyedropper() {
    return_to_basic_operation();
    _eyedropper = true;
    _pipette_cursor.reset();
    build_pipette_cursor();
    apply_pipette_cursor();
    setFocus(Qt::OtherFocusReason);
}

// Replaces the current tool and gives up any half-finished drag. Leaving the eyedropper this way
// is announced, while replacing one tool with another emits nothing here. An empty name means no
// tool and the arrow cursor.
void BoardGraphicsView::set_creation_tool(const QString& tool) {
    if (_eyedropper) {
        _eyedropper = false;
        _pipette_cursor.reset();
        emit eyedropper_cancelled();
    }
    _creation_tool = tool;
    clear_drags();
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (tool == QLatin1String("arrow") || tool == QLatin1String("brush_stroke"))
        shape = Qt::CrossCursor;
    else if (tool == QLatin1String("free_text"))
        shape = Qt::IBeamCursor;
    else if (!tool.isEmpty())
        shape = Qt::PointingHandCursor;
    setCursor(shape);
    viewport()->setCursor(shape);
    setFocus(Qt::OtherFocusReason);
}

// Ends every mode at once. What was active is noted first and the signals go out last, so a
// listener finds the view already reset and may start a new mode. Calls with nothing active emit
// no signal.
void BoardGraphicsView::return_to_basic_operation() {
    const bool had_eyedropper = _eyedropper;
    const bool had_tool = !_creation_tool.isEmpty();
    _eyedropper = false;
    _pipette_cursor.reset();
    _creation_tool.clear();
    clear_drags();
    _panning = false;
    _space = false;
    setDragMode(QGraphicsView::RubberBandDrag);
    setCursor(Qt::ArrowCursor);
    viewport()->setCursor(Qt::ArrowCursor);
    setFocus(Qt::OtherFocusReason);
    if (had_eyedropper) emit eyedropper_cancelled();
    if (had_tool) emit creation_tool_cancelled();
}

void BoardGraphicsView::wheelEvent(QWheelEvent* event) {
    const QPointF pointer = event->position();
    // The scene point under the pointer before the zoom. If it is 100 and the same pixel shows 150
    // afterwards, translating by the difference of 50 brings 100 back under the pointer.
    const QPointF before = mapToScene(pointer.toPoint());
    const double step = event->angleDelta().y() > 0 ? CANVAS_ZOOM_STEP : 1.0 / CANVAS_ZOOM_STEP;
    const double target = std::clamp(scale_value() * step, CANVAS_MIN_ZOOM, CANVAS_MAX_ZOOM);
    // The scale is set from scratch rather than multiplied on, which keeps it exactly at the
    // clamped target. This also drops earlier translations, so the second position must be read
    // after it.
    resetTransform();
    scale(target, target);
    const QPointF after = mapToScene(pointer.toPoint());
    const QPointF delta = after - before;
    translate(delta.x(), delta.y());
    // Scroll bars absorb what the transform's translation cannot hold near the scene's edges.
    const QPointF drift = mapFromScene(before) - pointer;
    // Drift is how far the old point now lies from the pointer. Scrolling by it moves the contents
    // back the opposite way; less than a pixel is left alone, since scroll bars hold integers.
    if (std::abs(drift.x()) >= 1) horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(drift.x()));
    if (std::abs(drift.y()) >= 1) verticalScrollBar()->setValue(verticalScrollBar()->value() + int(drift.y()));
    emit scale_changed(target);
    event->accept();
}

// Climbs from the focus item to its parents, as the focus may sit on an item inside the proxy. The
// isWidget() test is what makes the static cast valid.
bool BoardGraphicsView::editor_has_focus() const {
    if (!scene()) return false;
    for (QGraphicsItem* item = scene()->focusItem(); item; item = item->parentItem())
        if (item->isWidget() && qobject_cast<QGraphicsProxyWidget*>(static_cast<QGraphicsWidget*>(item))) return true;
    return false;
}

// The order matters: a focused editor comes first, then Escape leaves a mode, then the eyedropper
// swallows all other keys, and only then can Space start panning.
void BoardGraphicsView::keyPressEvent(QKeyEvent* event) {
    // A canvas editor gets every key it would use, Space and Escape included.
    if (editor_has_focus()) {
        QGraphicsView::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_Escape && (_eyedropper || !_creation_tool.isEmpty())) {
        return_to_basic_operation();
        event->accept();
        return;
    }
    if (_eyedropper) {
        apply_pipette_cursor();
        event->accept();
        return;
    }
    // A held key repeats; only the first press switches to the open hand.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        _space = true;
        viewport()->setCursor(Qt::OpenHandCursor);
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

void BoardGraphicsView::keyReleaseEvent(QKeyEvent* event) {
    if (editor_has_focus()) {
        QGraphicsView::keyReleaseEvent(event);
        return;
    }
    if (_eyedropper) {
        apply_pipette_cursor();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        // A pan in progress is not ended here: it runs until the mouse button is released.
        _space = false;
        viewport()->setCursor(Qt::ArrowCursor);
        event->accept();
        return;
    }
    QGraphicsView::keyReleaseEvent(event);
}

// Cards under a point, topmost first, which is the order Qt lists items in. Callers rely on it to
// ask the upper card first.
QList<BoardCardItem*> BoardGraphicsView::cards_at(QPoint viewport_point) const {
    QList<BoardCardItem*> cards;
    for (QGraphicsItem* item : items(viewport_point)) {
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) cards.append(card);
    }
    return cards;
}

// Asks the cards from the top down for a colour of their own and takes the first answer. Otherwise
// it reads the pixel from a picture of the viewport, so background and foreground drawing count as
// well.
std::optional<QColor> BoardGraphicsView::pick_color(QPoint viewport_point) {
    const QPointF scene_point = mapToScene(viewport_point);
    for (BoardCardItem* card : cards_at(viewport_point)) {
        if (std::optional<QColor> color = card->color_at_scene(scene_point)) return color;
    }
    const QPixmap grab = viewport()->grab();
    if (grab.isNull()) return std::nullopt;
    const QImage image = grab.toImage();
    const double ratio = grab.devicePixelRatio();
    // The picture is in device pixels: at a ratio of 2 the viewport point (10, 20) is pixel (20,
    // 40).
    const QPoint pixel(int(viewport_point.x() * ratio), int(viewport_point.y() * ratio));
    if (!image.rect().contains(pixel)) return std::nullopt;
    return image.pixelColor(pixel);
}

void BoardGraphicsView::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QPointF scene_point = mapToScene(point);
    // Sent for every press before a mode can consume it; the item is null over empty canvas.
    emit canvas_pointer_pressed(itemAt(point), event->button());

    if (event->button() == Qt::RightButton && (_eyedropper || !_creation_tool.isEmpty())) {
        return_to_basic_operation();
        event->accept();
        return;
    }
    if (_eyedropper) {
        apply_pipette_cursor();
        if (event->button() == Qt::LeftButton) {
            // A successful pick leaves the mode before the signal and does not report a cancel.
            // Without a colour the eyedropper stays active for another try, but the press is
            // consumed either way.
            if (const std::optional<QColor> color = pick_color(point)) {
                _eyedropper = false;
                _pipette_cursor.reset();
                setCursor(Qt::ArrowCursor);
                viewport()->setCursor(Qt::ArrowCursor);
                emit color_picked(*color);
            }
            event->accept();
            return;
        }
    }
    if (event->button() == Qt::LeftButton && !_creation_tool.isEmpty()) {
        // Arrow and brush need a drag, so they only record the start here and mouseReleaseEvent()
        // makes the request. Other tools place their object at once with a single position.
        if (_creation_tool == QLatin1String("arrow") || _creation_tool == QLatin1String("brush_stroke")) {
            _draw_start = scene_point;
            _brush_points.clear();
            if (_creation_tool == QLatin1String("brush_stroke")) _brush_points.append(scene_point);
        } else {
            emit object_creation_requested(
                {{QStringLiteral("tool"), _creation_tool}, {QStringLiteral("position"), scene_point}});
        }
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton || (event->button() == Qt::LeftButton && _space)) {
        _panning = true;
        _pan_origin = point;
        viewport()->setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    // When the walk does not consume the press, Qt's handling follows and does the selecting and
    // moving of cards.
    if (event->button() == Qt::LeftButton && press_in_basic_operation(event)) return;
    QGraphicsView::mousePressEvent(event);
}

// The card walk of a left press: true when the press was consumed.
bool BoardGraphicsView::press_in_basic_operation(QMouseEvent* event) {
    emit interaction_started();
    const QPoint point = event->position().toPoint();
    const QPointF scene_point = mapToScene(point);
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    for (BoardCardItem* card : cards_at(point)) {
        const QPointF local = card->mapFromScene(scene_point);
        const QString kind = card->item_type();
        if (const auto entry = card->image_descriptor_at(local)) {
            emit card_image_clicked(card, entry->descriptor, entry->context);
            // Returning false reports the click and still lets the base class select or drag the
            // card.
            return false;
        }
        if (kind == QLatin1String("series_plan")) {
            for (const auto& [region, section] : card->_series_add_regions) {
                if (region.contains(local)) {
                    emit series_section_add_requested(card, section);
                    event->accept();
                    return true;
                }
            }
        }
        if (kind == QLatin1String("todo")) {
            for (const auto& [region, row] : card->_todo_hit_regions) {
                if (!region.contains(local)) continue;
                // The strip at the left of a row toggles it; the rest of the row counts as a press
                // on the card. Either way the search ends with this row.
                if (local.x() <= region.left() + TODO_CHECK_ZONE) {
                    emit todo_toggled(card, row);
                    event->accept();
                    return true;
                }
                return false;
            }
        }
        if (kind == QLatin1String("table")) {
            if (const auto cell = card->table_cell_at(local)) {
                // A press selects the one cell, as a range from the cell to itself.
                card->select_table_range(*cell, *cell, ctrl);
                // Done by hand because a Ctrl press is consumed below and does not reach the base
                // class, which would otherwise select the card.
                card->setSelected(true);
                emit table_selection_changed(card);
                if (ctrl) {
                    // The pressed cell becomes the fixed end of the range that mouseMoveEvent()
                    // stretches.
                    _table_drag = TableDrag{card, *cell};
                    event->accept();
                    return true;
                }
                return false;
            }
        }
    }
    return false;
}

void BoardGraphicsView::mouseMoveEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    const QPointF scene_point = mapToScene(point);
    last_pointer_scene_pos = scene_point;
    emit pointer_moved(scene_point);
    if (_eyedropper) {
        apply_pipette_cursor();
        event->accept();
        return;
    }
    if (_panning) {
        const QPoint delta = point - _pan_origin;
        // The contents follow the pointer, so a move 10 pixels to the right lowers the scroll
        // value by 10. The origin then advances, as each event only scrolls by its own step.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - delta.x());
        verticalScrollBar()->setValue(verticalScrollBar()->value() - delta.y());
        _pan_origin = point;
        event->accept();
        return;
    }
    if (_draw_start && _creation_tool == QLatin1String("brush_stroke")) {
        // Thins out the stroke: a point closer to the last kept one than the spacing is skipped.
        // The release adds the end point in any case.
        if (_brush_points.isEmpty() || (scene_point - _brush_points.last()).manhattanLength() >= BRUSH_POINT_SPACING)
            _brush_points.append(scene_point);
        event->accept();
        return;
    }
    // An arrow needs only its two ends, so moves in between are consumed without being recorded.
    if (_draw_start) {
        event->accept();
        return;
    }
    if (_table_drag) {
        BoardCardItem* card = _table_drag->card;
        // Off the cells, the last range stays as it is.
        if (const auto cell = card->table_cell_at(card->mapFromScene(scene_point))) {
            card->select_table_range(_table_drag->anchor, *cell);
            emit table_selection_changed(card);
        }
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void BoardGraphicsView::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF scene_point = mapToScene(event->position().toPoint());
    last_pointer_scene_pos = scene_point;
    if (_panning) {
        _panning = false;
        // Space may still be held, and then the view remains ready for another pan.
        viewport()->setCursor(_space ? Qt::OpenHandCursor : Qt::ArrowCursor);
        event->accept();
        return;
    }
    if (_table_drag) {
        _table_drag.reset();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _draw_start) {
        // Copied because clear_drags() empties it before the signal; a listener that changes the
        // tool then finds no drag left over. The tool itself stays set here, so another stroke can
        // follow.
        const QPointF start = *_draw_start;
        QVariantList points;
        if (_creation_tool == QLatin1String("brush_stroke")) {
            for (const QPointF& p : std::as_const(_brush_points)) points.append(p);
            // A brush click without movement still yields two points, the press and the release,
            // at the same place. For an arrow the list stays empty.
            points.append(scene_point);
        }
        clear_drags();
        emit object_creation_requested({{QStringLiteral("tool"), _creation_tool},
                                        {QStringLiteral("start"), start},
                                        {QStringLiteral("end"), scene_point},
                                        {QStringLiteral("points"), points}});
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
    emit interaction_finished();
}

void BoardGraphicsView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    // Only the topmost item counts. If that is not a card, such as an editor lying over one, the
    // base class gets the double click.
    auto* card = dynamic_cast<BoardCardItem*>(itemAt(point));
    if (card == nullptr) {
        QGraphicsView::mouseDoubleClickEvent(event);
        return;
    }
    const QPointF local = card->mapFromScene(mapToScene(point));
    const QString kind = card->item_type();
    // An image under the pointer wins over editing, whatever the kind of card. Of the rest, three
    // kinds are edited in place and the others ask for edit_requested.
    if (const auto entry = card->image_descriptor_at(local)) {
        emit card_image_open_requested(card, entry->descriptor, entry->context);
    } else if (kind == QLatin1String("todo") || kind == QLatin1String("column") || kind == QLatin1String("free_text")) {
        emit inline_edit_requested(card, local);
    } else {
        emit edit_requested(card);
    }
    event->accept();
}

// Accepts on the format alone; the ids are parsed once, at the drop.
void BoardGraphicsView::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasFormat(ASSET_MIME_TYPE)) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragEnterEvent(event);
}

// Moves need accepting as well: the base class would ask the items under the pointer, and the drop
// could be refused.
void BoardGraphicsView::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasFormat(ASSET_MIME_TYPE)) {
        event->acceptProposedAction();
        return;
    }
    QGraphicsView::dragMoveEvent(event);
}

void BoardGraphicsView::dropEvent(QDropEvent* event) {
    if (!event->mimeData()->hasFormat(ASSET_MIME_TYPE)) {
        QGraphicsView::dropEvent(event);
        return;
    }
    const std::optional<QList<qint64>> ids = parse_asset_ids(event->mimeData()->data(ASSET_MIME_TYPE));
    // Data of the right format that does not parse is refused, so the drag's source does not see a
    // completed drop.
    if (!ids) {
        event->ignore();
        return;
    }
    emit assets_dropped(*ids, mapToScene(event->position().toPoint()));
    event->acceptProposedAction();
}

bool BoardGraphicsView::viewportEvent(QEvent* event) {
    const bool handled = QGraphicsView::viewportEvent(event);
    if (_eyedropper) {
        switch (event->type()) {
            case QEvent::Enter:
            case QEvent::HoverEnter:
            case QEvent::HoverMove:
            case QEvent::MouseMove:
                // After the scene's hover handling, so that no card's own cursor stays.
                apply_pipette_cursor();
                break;
            default:
                break;
        }
    }
    return handled;
}

// ----- inline editors ------------------------------------------------------------------------

namespace {

// Whether the editor's proxy on the canvas still holds the focus (then the editor only lost it
// inside the proxy and must not commit).
bool proxy_keeps_focus(QWidget* editor) {
    // An editor outside a scene has no proxy, and its loss of focus counts as final.
    QGraphicsProxyWidget* proxy = editor->graphicsProxyWidget();
    return proxy != nullptr && proxy->hasFocus();
}

}  // namespace

CanvasLineEditor::CanvasLineEditor(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

// Commits at most once. Removing an editor usually takes its focus away, and the guard keeps
// focusOutEvent() from committing a second time.
void CanvasLineEditor::finish() {
    if (_finished) return;
    _finished = true;
    _committed = true;
    emit committed(text());
}

void CanvasLineEditor::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        // Set before the signal: a listener may remove the editor at once, and the loss of focus
        // that follows would otherwise commit the cancelled text.
        _finished = true;
        emit cancelled();
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Enter has a signal of its own and bypasses finish(), so committed is not emitted for it.
        _finished = true;
        emit enter_pressed(text());
        event->accept();
        return;
    }
    // Tests the text before the key acts. With "a" in the field, the first Backspace deletes the
    // letter as usual and only the next one reports empty_backspace.
    if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && text().isEmpty()) {
        _finished = true;
        emit empty_backspace();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void CanvasLineEditor::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        _finished = true;
        emit cancelled();
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void CanvasLineEditor::focusOutEvent(QFocusEvent* event) {
    // Until the flag is armed, losing the focus commits nothing. The base class gets the event in
    // every case to update its own state.
    if (_focus_commit_armed && !proxy_keeps_focus(this)) finish();
    QLineEdit::focusOutEvent(event);
}

CanvasTextEditor::CanvasTextEditor(const QString& text, QWidget* parent) : QPlainTextEdit(text, parent) {
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(DEFAULT_STYLE);
}

// The same one-time commit as in the line editor, with the text of all lines.
void CanvasTextEditor::finish() {
    if (_finished) return;
    _finished = true;
    emit committed(toPlainText());
}

void CanvasTextEditor::keyPressEvent(QKeyEvent* event) {
    // Only Escape is special here; Return goes to the base class and starts a new line, so this
    // editor commits through finish() alone.
    if (event->key() == Qt::Key_Escape) {
        _finished = true;
        emit cancelled();
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void CanvasTextEditor::mousePressEvent(QMouseEvent* event) {
    // The right button cancels like Escape, with the flag set first for the same reason.
    if (event->button() == Qt::RightButton) {
        _finished = true;
        emit cancelled();
        event->accept();
        return;
    }
    QPlainTextEdit::mousePressEvent(event);
}

void CanvasTextEditor::focusOutEvent(QFocusEvent* event) {
    if (_focus_commit_armed && !proxy_keeps_focus(this)) finish();
    QPlainTextEdit::focusOutEvent(event);
}

}  // namespace qimu
