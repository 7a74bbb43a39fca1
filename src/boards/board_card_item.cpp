/*
 * Keeps one board card as a variant-map record shown as a rectangle item on a Qt graphics scene,
 * and turns that record into geometry, hit shapes, text layouts and picture paths. The constructor
 * reads the record into Qt's position, size, rotation, stacking and opacity; sync_record() carries
 * live values back when they differ. Record edits go through update_record(), replace_record() or
 * set_locked(), which drop the derived values kept in `layouts_` that they affect and raise the
 * revision. Pointer events drag arrow handles or the resize corner, and report changed areas to
 * the scene so old and new pixels are repainted. Naive painting mode bypasses the kept layouts and
 * measurements and works them out anew.
 */
#include "boards/board_card_item.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <QFileInfo>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QPainterPathStroker>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include "boards/board_canvas_view.h"
#include "boards/board_card_item_p.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/composed_text.h"
#include "core/image_codec.h"
#include "core/variant_number.h"

namespace qimu {

using namespace card_detail;

namespace card_detail {

bool is_number(const QVariant& value) { return variant_holds_number(value); }

// Gives the fallback for anything that is not a number, and also for NaN and infinity, so geometry
// built from a damaged record stays finite.
double number(const QVariant& value, double fallback) {
    if (!is_number(value)) return fallback;
    const double v = value.toDouble();
    return std::isfinite(v) ? v : fallback;
}

// Treats a stored 0 as missing, for values where zero makes no sense. A width of 0 with fallback
// 280 gives 280, while number() would return 0.
double number_or(const QVariant& value, double fallback) {
    const double v = number(value, fallback);
    return v == 0 ? fallback : v;
}

QString text(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    return value.toString();
}

// Reads a stored [x, y] list. Anything that is not a list, is shorter than two entries or has a
// non-number in the first two gives no point, so callers can supply a default through value_or();
// further entries are ignored.
std::optional<QPointF> point_of(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariantList list = value.toList();
    if (list.size() < 2 || !is_number(list[0]) || !is_number(list[1])) return std::nullopt;
    return QPointF(list[0].toDouble(), list[1].toDouble());
}

// An empty name and a name Qt cannot parse both end in the fallback. Callers that pass an invalid
// QColor as the fallback can therefore tell that no usable colour was stored.
QColor color_or(const QVariant& value, const QColor& fallback) {
    const QString name = text(value).trimmed();
    if (name.isEmpty()) return fallback;
    const QColor color = QColor::fromString(name);
    return color.isValid() ? color : fallback;
}

QFont card_font(const QString& family) {
    QFont font(family);
    // Lets Qt skip shaping features the script does not need, which makes measuring and drawing
    // text cheaper. Fonts for measuring and for drawing should both come from here, or the heights
    // may not match the drawn text.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

void draw_card_text(QPainter* painter, const QRectF& rect, int flags, const QString& value) {
    painter->drawText(rect, flags, composed_text(value));
}

QFont ui_font(double point_size, bool bold) {
    QFont font = card_font(UI_FONT);
    font.setPointSizeF(point_size);
    font.setBold(bold);
    return font;
}

// Largest whole-pixel size with the picture's proportions inside the box: 1000x500 in a 280x180
// box gives 280x140. An empty picture or a box that rounds to nothing gives an empty size.
QSizeF fitted_size(QSize picture, QSizeF box) {
    const QSize whole = box.toSize();
    if (picture.isEmpty() || whole.width() <= 0 || whole.height() <= 0) return {};
    QSize size = picture.scaled(whole, Qt::KeepAspectRatio);
    // A very long, thin picture can scale to zero on one side: 5000x1 in 280x180 comes out 280x0.
    // The floor of 1 keeps it visible and keeps later divisions by the drawn size valid.
    return QSizeF(std::max(1, size.width()), std::max(1, size.height()));
}

QString cached_free_text_font() {
    // Looked up once, on the first call, and kept until the program ends.
    static const QString family = preferred_free_text_font();
    return family;
}

void draw_rounded_rect(QPainter* painter, const QRectF& rect, double rx, double ry) {
    // The square root of the determinant is the mean scale from local units to device units,
    // whatever the rotation. A radius of 8 at scale 0.1 covers 0.8 device units, too little to
    // see, so the cheaper plain rectangle is drawn; at scale 0.5 it covers 4 and stays round.
    const double scale = std::sqrt(std::abs(painter->worldTransform().determinant()));
    if (!BoardCardItem::naive_painting() && std::max(rx, ry) * scale < 1.0)
        painter->drawRect(rect);
    else
        painter->drawRoundedRect(rect, rx, ry);
}

}  // namespace card_detail

namespace {

// The stored form that point_of() reads back.
QVariantList point_list(QPointF p) { return {p.x(), p.y()}; }

}  // namespace

// ----- construction and record ---------------------------------------------------------------

BoardCardItem::BoardCardItem(QVariantMap record, BoardAssetResolver resolver_,
                             BoardAttachmentResolver attachment_resolver_, QGraphicsItem* parent)
    : QGraphicsRectItem(parent),
      resolver(std::move(resolver_)),
      attachment_resolver(std::move(attachment_resolver_)),
      record_(std::move(record)),
      layouts_(std::make_unique<Layouts>()) {
    static const QString WIDTH = QStringLiteral("width"), HEIGHT = QStringLiteral("height"), X = QStringLiteral("x"),
                         Y = QStringLiteral("y"), ROTATION = QStringLiteral("rotation"),
                         Z_INDEX = QStringLiteral("z_index"), OPACITY = QStringLiteral("opacity");
    // In the order of the synced geometry.
    std::array<QVariant, 7> stored{record_.value(X),        record_.value(Y),        record_.value(WIDTH),
                                   record_.value(HEIGHT),   record_.value(ROTATION), record_.value(Z_INDEX),
                                   record_.value(OPACITY)};
    // Width and height treat 0 as missing, but x, y, rotation, stacking and opacity below use
    // number(), because 0 is a meaningful value for them.
    const double width = number_or(stored[2], 280);
    const double height = number_or(stored[3], 180);
    // The base class version is called on purpose: this class's own setRect() would write the size
    // into the record and notify the scene while the card is still being built.
    QGraphicsRectItem::setRect(0, 0, width, height);
    // The position is set before apply_flags() turns on ItemSendsGeometryChanges, so Qt sends no
    // position change to itemChange() from here.
    setPos(number(stored[0], 0), number(stored[1], 0));
    // An unturned card keeps no transform data (a new item has none; setting 0 would make it).
    if (const double angle = number(stored[4], 0); angle != 0) setRotation(angle);
    setZValue(number(stored[5], 0));
    setOpacity(number(stored[6], 1));
    apply_painting_mode();
    setPen(Qt::NoPen);
    apply_flags();
    setAcceptHoverEvents(true);

    const QString kind = item_type();
    // Series and colour cards grow to fit their content when the stored height is too small; a
    // card that is already tall enough keeps its height. The new height goes into both the record
    // and `stored`, so the comparison below sees the corrected value.
    int required = 0;
    if (kind == QLatin1String("series_plan")) required = series_required_height(width);
    if (kind == QLatin1String("color")) required = color_required_height(width);
    if (height < required) {
        QGraphicsRectItem::setRect(0, 0, width, required);
        stored[3] = double(required);
        record_.insert(HEIGHT, stored[3]);
    }
    // A record that already holds the card's geometry as numbers is in sync: the first
    // sync_record (the next history state) then looks nothing up.
    const std::array<double, 7> geometry{pos().x(), pos().y(), rect().width(), rect().height(),
                                         rotation(), zValue(),  opacity()};
    // Only values stored as double and exactly equal count as in sync. An integer x of 5, or an
    // opacity of 1.5 that Qt clamps to 1, fails the test; `synced_geometry_` then stays empty and
    // the first sync_record() compares field by field.
    bool synced = true;
    for (size_t i = 0; i < geometry.size() && synced; ++i)
        synced = stored[i].typeId() == QMetaType::Double && stored[i].toDouble() == geometry[i];
    if (synced) synced_geometry_ = geometry;
}

void BoardCardItem::apply_painting_mode() {
    // Not Qt's item cache: it shares one "needs repaint" mark among all the devices it keeps
    // pixels for, so a second device (an export, a render beside the view) left stale pixels.
    // Both paths repaint from the record; the fast one from kept layouts and sized pictures, and
    // it keeps device pixels of its own that know what they were drawn from.
    setCacheMode(QGraphicsItem::NoCache);
    drop_device_cache();
}

// The way to change record content in place. The layouts are dropped after the edit, so nothing
// derived from the old content outlives it. The flags are not reapplied here, so a change of the
// lock belongs in set_locked() or replace_record().
void BoardCardItem::update_record(const std::function<void(QVariantMap&)>& edit) {
    synced_geometry_.reset();
    edit(record_);
    invalidate_layouts();
    BoardGroupScene::card_changed(scene());
    update();
}

// Swaps the content but does not move or resize the item: the live position, size, rotation,
// stacking and opacity stay, and the next sync_record() carries them into the new record. The
// flags are reapplied because the new record may differ in `is_locked`, and only after the layouts
// are dropped, since is_locked() would otherwise answer from the old record.
void BoardCardItem::replace_record(const QVariantMap& record) {
    synced_geometry_.reset();
    record_ = record;
    invalidate_layouts();
    apply_flags();
    BoardGroupScene::card_changed(scene());
    update();
}

void BoardCardItem::invalidate_layouts() {
    *layouts_ = Layouts();
    // Raised on each drop of the layouts, so that anything remembering the revision it was made
    // from can see that the record has changed since.
    ++record_revision_;
}

QString BoardCardItem::item_id() const {
    static const QString ID = QStringLiteral("id");
    return text(record_.value(ID));
}

QString BoardCardItem::item_type() const {
    // Asked by boundingRect(), which Qt calls many times per frame for every card.
    static const QString ITEM_TYPE = QStringLiteral("item_type");
    // Filled on first use even though the method is const, since the cache sits behind a pointer.
    // It holds until invalidate_layouts(), so a new `item_type` written straight into `record_`
    // would go unnoticed.
    if (!layouts_->kind) layouts_->kind = text(record_.value(ITEM_TYPE));
    return *layouts_->kind;
}

QVariantMap BoardCardItem::sync_record() {
    // Only values that moved are written: a card left alone keeps handing out the very map the
    // undo history and the last save already hold, so they share it instead of copying it.
    static const QString X = QStringLiteral("x"), Y = QStringLiteral("y"), WIDTH = QStringLiteral("width"),
                         HEIGHT = QStringLiteral("height"), ROTATION = QStringLiteral("rotation"),
                         Z_INDEX = QStringLiteral("z_index"), OPACITY = QStringLiteral("opacity");
    const std::array<double, 7> geometry{pos().x(), pos().y(), rect().width(), rect().height(),
                                         rotation(), zValue(),  opacity()};
    // An empty `synced_geometry_` never equals the array, so resetting it elsewhere is enough to
    // force the comparison below. Otherwise the doubles must match exactly.
    if (synced_geometry_ == geometry) return record_;
    put_if_different(record_, X, geometry[0]);
    put_if_different(record_, Y, geometry[1]);
    put_if_different(record_, WIDTH, geometry[2]);
    put_if_different(record_, HEIGHT, geometry[3]);
    put_if_different(record_, ROTATION, geometry[4]);
    put_if_different(record_, Z_INDEX, geometry[5]);
    put_if_different(record_, OPACITY, geometry[6]);
    synced_geometry_ = geometry;
    return record_;
}

bool BoardCardItem::is_locked() const {
    if (!layouts_->locked) layouts_->locked = value_is_truthy(record_.value(QStringLiteral("is_locked")));
    return *layouts_->locked;
}

bool BoardCardItem::is_stroke_kind() const {
    const QString kind = item_type();
    return kind == QLatin1String("arrow") || kind == QLatin1String("brush_stroke");
}

// A locked card can still be selected; it only loses dragging. Sending geometry changes is
// required, because itemChange() relies on those notices to repaint and to tell the scene about
// moves.
void BoardCardItem::apply_flags() {
    setFlag(QGraphicsItem::ItemIsSelectable, true);
    setFlag(QGraphicsItem::ItemSendsGeometryChanges, true);
    setFlag(QGraphicsItem::ItemIsMovable, !is_locked());
    setCursor(Qt::ArrowCursor);
}

void BoardCardItem::set_locked(bool locked) {
    synced_geometry_.reset();
    // Stored as the integer 1 or 0 rather than as a bool; is_locked() reads it back by truthiness.
    record_.insert("is_locked", locked ? 1 : 0);
    // Only the cached lock is dropped, since the text layouts and picture entries do not depend on
    // it. This has to come before apply_flags(), which asks is_locked() to decide whether the card
    // can be moved.
    layouts_->locked.reset();
    ++record_revision_;
    apply_flags();
    update();
}

// ----- geometry ----------------------------------------------------------------------------

QRectF BoardCardItem::scene_body_rect() const { return mapRectToScene(rect()); }

QRectF BoardCardItem::boundingRect() const {
    // Qt repaints only inside this rectangle, so the margin must cover everything painted outside
    // rect(). Painting beyond it leaves traces behind when the card moves.
    const double m = is_stroke_kind() ? STROKE_PAINT_MARGIN : PAINT_MARGIN;
    return rect().adjusted(-m, -m, m, m);
}

// Area around all cards that share this card's group, in scene coordinates. It is null when the
// card has no group, is not selected or is in no scene, so callers test isNull() before using it.
QRectF BoardCardItem::group_union_rect(const QRectF* own_body) const {
    const QString group = text(record_.value("group_id"));
    if (group.isEmpty() || !isSelected() || scene() == nullptr) return {};
    // On the board the scene answers for all members at once; `own_body` is the card's body as the
    // scene knows it there.
    if (auto* board = qobject_cast<BoardGroupScene*>(scene())) return board->group_union(group);
    QRectF united;
    for (QGraphicsItem* item : scene()->items(UNSORTED_ITEMS)) {
        auto* card = dynamic_cast<BoardCardItem*>(item);
        if (card == nullptr || text(card->record_.value("group_id")) != group) continue;
        const QRectF body = (card == this && own_body) ? *own_body : card->scene_body_rect();
        // The first body is taken as it is. Uniting from a default rectangle is avoided, as is any
        // need for a separate "first" flag.
        united = united.isNull() ? body : united.united(body);
    }
    return united;
}

// Runs after the geometry has changed. The old areas, gathered by the caller beforehand, are
// repainted to erase what was there, and the new ones to draw it afresh. The group areas get 10
// extra units on each side.
void BoardCardItem::repaint_scene_areas(const QRectF& before_bounds, const QRectF& before_group) {
    QGraphicsScene* s = scene();
    if (s == nullptr) return;
    const double m = SCENE_UPDATE_MARGIN;
    if (!before_bounds.isNull()) s->update(before_bounds.adjusted(-m, -m, m, m));
    s->update(sceneBoundingRect().adjusted(-m, -m, m, m));
    if (!before_group.isNull()) s->update(before_group.adjusted(-10, -10, 10, 10));
    const QRectF now_group = group_union_rect(nullptr);
    if (!now_group.isNull()) s->update(now_group.adjusted(-10, -10, 10, 10));
}

// Hides the base class version, so calls through this class also update the record and the scene.
// Only width and height are stored, not x and y. The colour and series layouts need no reset, as
// each is kept together with the width it was made for.
void BoardCardItem::setRect(qreal x, qreal y, qreal width, qreal height) {
    // The old bounds, body and group area are read before prepareGeometryChange() and the resize;
    // afterwards they could no longer be worked out.
    const QRectF before_bounds = scene() ? sceneBoundingRect() : QRectF();
    const QRectF before_body = scene_body_rect();
    const QRectF before_group = group_union_rect(&before_body);
    prepareGeometryChange();
    QGraphicsRectItem::setRect(x, y, width, height);
    synced_geometry_.reset();
    record_.insert("width", width);
    record_.insert("height", height);
    // The scene hears of the change before repaint_scene_areas() asks it for the group area again.
    BoardGroupScene::card_moved(scene(), this);
    repaint_scene_areas(before_bounds, before_group);
    update();
}

// Moves arrive in two steps: before the change the old areas are remembered, after it both old and
// new are repainted. On the second step the switch has already called card_moved(), so the group
// area is asked for once the scene knows of the move.
QVariant BoardCardItem::itemChange(GraphicsItemChange change, const QVariant& value) {
    switch (change) {
        case ItemPositionHasChanged:
        case ItemTransformHasChanged:
        case ItemRotationHasChanged:
        case ItemScaleHasChanged:
            BoardGroupScene::card_moved(scene(), this);
            break;
        // scene() is still the old scene at ItemSceneChange and already the new one at
        // ItemSceneHasChanged, so handling both tells each of them.
        case ItemSceneChange:  // leaving the old scene
        case ItemSceneHasChanged:
            BoardGroupScene::card_changed(scene());
            break;
        default:
            break;
    }
    if (change == ItemPositionChange && scene() != nullptr) {
        bounds_before_move_ = sceneBoundingRect();
        const QRectF body = scene_body_rect();
        group_before_move_ = group_union_rect(&body);
    } else if (change == ItemPositionHasChanged && scene() != nullptr) {
        repaint_scene_areas(bounds_before_move_, group_before_move_);
        bounds_before_move_ = group_before_move_ = QRectF();
    }
    return QGraphicsRectItem::itemChange(change, value);
}

// What counts as touching the card. Arrows and brush strokes use a widened line, so the empty part
// of their rectangle does not catch clicks meant for cards below; other kinds, and a stroke
// without readable points, use the whole rectangle.
QPainterPath BoardCardItem::shape() const {
    const QString kind = item_type();
    const QVariantMap style = record_.value("style").toMap();
    const double line_width = number(style.value("line_width"), kind == QLatin1String("arrow") ? 2 : 5);
    if (kind == QLatin1String("arrow")) {
        QPainterPathStroker stroker;
        // Thin lines get a band wide enough to hit: a line width of 2 gives 12 and is raised to
        // 14, while a width of 10 gives 20.
        stroker.setWidth(std::max(14.0, line_width + 10));
        QPainterPath path = stroker.createStroke(arrow_path());
        // The handles appear in the shape only while selected. Without them, the part of a handle
        // that lies outside the band would receive no mouse events.
        if (isSelected()) {
            const double r = _arrow_handle_radius();
            const ArrowGeometry g = arrow_geometry();
            for (QPointF p : {g.start, g.end, g.middle}) path.addEllipse(p, r, r);
        }
        return path;
    }
    if (kind == QLatin1String("brush_stroke")) {
        QList<QPointF> points;
        for (const QVariant& value : record_.value("structured_data").toMap().value("points").toList()) {
            if (auto p = point_of(value)) points.append(*p);
        }
        if (!points.isEmpty()) {
            QPainterPath line(points.first());
            for (qsizetype i = 1; i < points.size(); ++i) line.lineTo(points[i]);
            QPainterPathStroker stroker;
            stroker.setWidth(std::max(12.0, line_width + 8));
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            return stroker.createStroke(line);
        }
    }
    QPainterPath path;
    path.addRect(rect());
    return path;
}

// ----- arrows --------------------------------------------------------------------------------

BoardCardItem::ArrowGeometry BoardCardItem::arrow_geometry() const {
    const QVariantMap data = record_.value("structured_data").toMap();
    const QVariantMap style = record_.value("style").toMap();
    const double w = rect().width(), h = rect().height();
    ArrowGeometry g;
    // Points missing from the record fall back to a horizontal arrow at half height, 8 units in
    // from each side.
    g.start = point_of(data.value("start")).value_or(QPointF(8, h / 2));
    g.end = point_of(data.value("end")).value_or(QPointF(w - 8, h / 2));
    const QPointF mid = (g.start + g.end) / 2;
    // An explicit control point wins; otherwise `bend` is a vertical offset from the midpoint.
    // With ends at (0, 0) and (100, 0) and a bend of 40, the control lands at (50, 40).
    const QPointF control = point_of(data.value("control")).value_or(mid + QPointF(0, number(data.value("bend"), 0)));
    QString line_type = text(style.value("line_type"));
    if (line_type.isEmpty()) line_type = QStringLiteral("straight");
    // The arrow curves only if the style says so and the control is measurably off the midpoint.
    // For a curve `middle` is the quadratic control point, not a point on the line: with ends (0,
    // 0) and (100, 0) and control (50, 40) the curve itself passes through (50, 20).
    g.curved = line_type == QLatin1String("curve") && (control - mid).manhattanLength() > 0.01;
    g.middle = g.curved ? control : mid;
    return g;
}

QPainterPath BoardCardItem::arrow_path() const {
    const ArrowGeometry g = arrow_geometry();
    QPainterPath path(g.start);
    if (g.curved)
        path.quadTo(g.middle, g.end);
    else
        path.lineTo(g.end);
    return path;
}

double BoardCardItem::_arrow_handle_radius() const {
    double s = 1;
    if (scene() != nullptr && !scene()->views().isEmpty()) s = std::abs(scene()->views().first()->transform().m11());
    return std::max(5.0, 7.0 / std::max(0.1, s));
}

// Grows the card so the point has 24 units of room on each side, and returns the point in the
// card's new coordinates. Dragging to (-10, 50) on a 280x180 card gives a shift of -34: the card
// moves left by 34 and becomes 314 wide, the stored points move right by 34, and the result is
// (24, 50).
QPointF BoardCardItem::_expand_arrow_rect(QPointF point) {
    constexpr double MARGIN = 24;
    const double shift_x = std::min(0.0, point.x() - MARGIN);
    const double shift_y = std::min(0.0, point.y() - MARGIN);
    const double right = std::max(rect().width(), point.x() + MARGIN);
    const double bottom = std::max(rect().height(), point.y() + MARGIN);
    // Nothing is written when the point already fits, so an ordinary drag does not move or resize
    // the card.
    if (shift_x == 0 && shift_y == 0 && right == rect().width() && bottom == rect().height()) return point;
    const QPointF shift(shift_x, shift_y);
    // Subtracting the shift from the points offsets the setPos() below. `bend` needs no change,
    // because it is relative to the midpoint, which shifts along with the points.
    update_record([&](QVariantMap& record) {
        QVariantMap data = record.value("structured_data").toMap();
        for (const char* key : {"start", "end", "control"}) {
            if (auto p = point_of(data.value(key))) data.insert(key, point_list(*p - shift));
        }
        record.insert("structured_data", data);
    });
    setPos(pos() + shift);
    setRect(0, 0, right - shift_x, bottom - shift_y);
    return point - shift;
}

// ----- pointer -------------------------------------------------------------------------------

bool BoardCardItem::in_resize_handle(QPointF local) const {
    // An 18-unit square at the lower right corner, reaching 14 units into the card and 4 beyond
    // it.
    const QRectF handle(rect().width() - 14, rect().height() - 14, 18, 18);
    return handle.contains(local);
}

void BoardCardItem::hoverMoveEvent(QGraphicsSceneHoverEvent* event) {
    const QPointF p = event->pos();
    const bool locked = is_locked();
    if (item_type() == QLatin1String("arrow") && isSelected() && !locked) {
        const double r = _arrow_handle_radius();
        const ArrowGeometry g = arrow_geometry();
        for (QPointF handle : {g.start, g.end, g.middle}) {
            // The hover reach is slightly smaller than the 1.8 radii accepted on a press, so
            // wherever the cross cursor shows, a press takes hold of a handle.
            if (QLineF(handle, p).length() <= 1.7 * r) {
                setCursor(Qt::CrossCursor);
                QGraphicsRectItem::hoverMoveEvent(event);
                return;
            }
        }
    }
    if (!is_stroke_kind() && !locked && in_resize_handle(p))
        setCursor(Qt::SizeFDiagCursor);
    else
        setCursor(Qt::ArrowCursor);
    QGraphicsRectItem::hoverMoveEvent(event);
}

void BoardCardItem::mousePressEvent(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QGraphicsRectItem::mousePressEvent(event);
        return;
    }
    const QPointF p = event->pos();
    const bool locked = is_locked();
    if (item_type() == QLatin1String("arrow") && isSelected() && !locked) {
        const double r = _arrow_handle_radius();
        const ArrowGeometry g = arrow_geometry();
        // The names are the keys of the points in `structured_data`; mouseMoveEvent() writes to
        // them directly. The order decides overlaps: the start wins over the end, and the end over
        // the middle.
        const std::pair<const char*, QPointF> handles[] = {{"start", g.start}, {"end", g.end}, {"control", g.middle}};
        for (const auto& [name, point] : handles) {
            if (QLineF(point, p).length() <= 1.8 * r) {
                dragged_handle_ = QString::fromLatin1(name);
                // Returning without the base class keeps Qt from starting its own move, which
                // would drag the whole card along with the handle.
                event->accept();
                return;
            }
        }
    }
    if (!is_stroke_kind() && !locked && in_resize_handle(p)) {
        // The starting rectangle and scene position are kept so that each move computes the size
        // from the start of the drag. Adding up small steps instead would let clamping to the
        // minimum size drift away from the pointer.
        resizing_ = true;
        resize_origin_ = event->scenePos();
        resize_start_rect_ = rect();
        event->accept();
        return;
    }
    if (!locked) setCursor(Qt::ClosedHandCursor);
    QGraphicsRectItem::mousePressEvent(event);
}

void BoardCardItem::mouseMoveEvent(QGraphicsSceneMouseEvent* event) {
    if (!dragged_handle_.isEmpty()) {
        // This comes first because it may shift the stored points and the card's origin. The arrow
        // geometry is read afterwards, so `p` and `g` share the same coordinates.
        const QPointF p = _expand_arrow_rect(event->pos());
        const QString handle = dragged_handle_;
        const double r = _arrow_handle_radius();
        const ArrowGeometry g = arrow_geometry();
        update_record([&](QVariantMap& record) {
            QVariantMap data = record.value("structured_data").toMap();
            QVariantMap style = record.value("style").toMap();
            if (handle == QLatin1String("control")) {
                const QPointF s = g.start, e = g.end, mid = (s + e) / 2;
                // The floor of 1 avoids dividing by zero when both ends lie on the same spot.
                const double length = std::max(1.0, QLineF(s, e).length());
                // Distance from the pointer to the endless line through both ends, as a cross
                // product over the length. With ends (0, 0) and (100, 0), the pointer at (50, 4)
                // gives 4, within the smallest handle radius, so the arrow snaps straight; at (50,
                // 30), with a radius of 7, it becomes a curve with a bend of 30.
                const double distance =
                    std::abs((e.x() - s.x()) * (s.y() - p.y()) - (s.x() - p.x()) * (e.y() - s.y())) / length;
                QPointF control = p;
                if (distance <= r) {
                    control = mid;
                    style.insert("line_type", QStringLiteral("straight"));
                } else {
                    style.insert("line_type", QStringLiteral("curve"));
                }
                data.insert("control", point_list(control));
                data.insert("bend", control.y() - mid.y());
            } else {
                data.insert(handle, point_list(p));
                // A straight arrow keeps its control in the middle of the moved ends, so a later
                // switch to a curve starts without a bend. A curve keeps its control point where
                // it is.
                if (text(style.value("line_type")) != QLatin1String("curve")) {
                    const QPointF s = handle == QLatin1String("start") ? p : g.start;
                    const QPointF e = handle == QLatin1String("end") ? p : g.end;
                    data.insert("control", point_list((s + e) / 2));
                    data.insert("bend", 0.0);
                }
            }
            record.insert("structured_data", data);
            record.insert("style", style);
        });
        prepareGeometryChange();  // the hit shape follows the arrow
        event->accept();
        return;
    }
    if (resizing_) {
        const QPointF delta = event->scenePos() - resize_origin_;
        const QString kind = item_type();
        const double width = std::max(80.0, resize_start_rect_.width() + delta.x());
        double height = std::max(60.0, resize_start_rect_.height() + delta.y());
        // Picture cards follow the width alone and keep the proportions from the start of the
        // drag: 280x140 pulled to a width of 400 becomes 400x200. The vertical pointer movement
        // has no effect on them.
        if (IMAGE_CARD_TYPES.contains(kind))
            height = width / (resize_start_rect_.width() / std::max(1.0, resize_start_rect_.height()));
        // A series card cannot be pulled shorter than its content. The needed height depends on
        // the width, so narrowing the card can also make it taller.
        if (kind == QLatin1String("series_plan")) height = std::max<double>(height, series_required_height(width));
        setRect(0, 0, width, height);
        event->accept();
        return;
    }
    QGraphicsRectItem::mouseMoveEvent(event);
}

void BoardCardItem::mouseReleaseEvent(QGraphicsSceneMouseEvent* event) {
    // The press that began a handle drag or resize was not passed to the base class, so its
    // release is kept back too.
    if (!dragged_handle_.isEmpty() || resizing_) {
        dragged_handle_.clear();
        resizing_ = false;
        event->accept();
        return;
    }
    QGraphicsRectItem::mouseReleaseEvent(event);
    setCursor(Qt::ArrowCursor);
}

// ----- layouts -------------------------------------------------------------------------------

std::unique_ptr<QTextDocument> BoardCardItem::free_text_document(std::optional<double> width) const {
    // Builds a new document on each call, owned by the caller. With no width given the text breaks
    // only at its own line ends; with one it wraps, inside long words if it must.
    const QVariantMap style = record_.value("style").toMap();
    QString family = text(style.value("font_family"));
    if (family.isEmpty()) family = cached_free_text_font();
    QFont font = card_font(family);
    font.setPointSizeF(std::clamp(number(style.value("font_size"), 18), 6.0, 200.0));
    font.setBold(value_is_truthy(style.value("bold")));
    font.setItalic(value_is_truthy(style.value("italic")));
    font.setUnderline(value_is_truthy(style.value("underline")));
    font.setLetterSpacing(QFont::AbsoluteSpacing, number(style.value("letter_spacing"), 0));

    auto document = std::make_unique<QTextDocument>();
    // Qt's default margin would offset the text from the card's edges and add to the measured
    // size.
    document->setDocumentMargin(0);
    document->setDefaultFont(font);
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    document->setPlainText(composed_text(text(record_.value("text_content"))));

    // `text_color` is tried first, then `color`, then dark grey. The invalid fallback in the first
    // step is what shows that nothing usable was stored there.
    QColor color = color_or(style.value("text_color"), QColor());
    if (!color.isValid()) color = color_or(style.value("color"), QColor(0x22, 0x22, 0x22));
    QTextCursor cursor(document.get());
    cursor.select(QTextCursor::Document);
    QTextCharFormat chars;
    chars.setFont(font);
    chars.setForeground(color);
    cursor.mergeCharFormat(chars);
    QTextBlockFormat block;
    const QString alignment = text(style.value("alignment"));
    block.setAlignment(alignment == QLatin1String("center")  ? Qt::AlignHCenter
                       : alignment == QLatin1String("right") ? Qt::AlignRight
                                                             : Qt::AlignLeft);
    // A percentage of the normal line height: 100 is single spacing, 150 one and a half.
    block.setLineHeight(number(style.value("line_spacing"), 100), QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(block);
    if (width) document->setTextWidth(std::max(1.0, *width));
    return document;
}

double BoardCardItem::_wrapped_text_height(const QString& value, const QFont& font, double width) {
    // Measuring wrapped text is the dearest part of building a colour card, and the same texts come
    // back at the same widths: the field labels of every colour card, and every card of a paste,
    // an undo or a reopened board. Remembered per text, font and width; bounded.
    struct Key {
        QString text;
        QFont font;
        double width;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const noexcept { return qHashMulti(0, key.text, key.font, key.width); }
    };
    constexpr qsizetype MEASURED_LIMIT = 8192;
    // One table per thread, so no lock is needed. When it reaches the limit it is emptied as a
    // whole rather than entry by entry.
    thread_local std::unordered_map<Key, double, KeyHash> measured;
    Key key{value, font, width};
    if (!naive_painting()) {
        if (const auto found = measured.find(key); found != measured.end()) return found->second;
    }
    const QFontMetricsF metrics(font);
    // The tall rectangle only leaves room to wrap; the width is what decides the result. An empty
    // value is measured as a dash, and the height is never less than one line.
    const QRectF bounds = metrics.boundingRect(QRectF(0, 0, std::max(1.0, width), 100000),
                                               Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                                               value.isEmpty() ? QStringLiteral("—") : composed_text(value));
    const double height = std::max(metrics.lineSpacing(), std::ceil(bounds.height()));
    if (!naive_painting()) {
        if (qsizetype(measured.size()) >= MEASURED_LIMIT) measured.clear();
        measured.emplace(std::move(key), height);
    }
    return height;
}

// Estimates wrapped lines by counting characters instead of measuring glyphs. With 20 per line, 45
// characters give (45 + 19) / 20 = 3 lines. An empty line still takes one, so the result is at
// least 1.
int BoardCardItem::_wrapped_line_count(const QVariant& value, int characters) {
    QString content = composed_text(text(value));
    content.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    const int per_line = std::max(1, characters);
    int total = 0;
    for (const QString& line : content.split(QLatin1Char('\n'))) {
        // Counted in code points, so a character stored as a surrogate pair counts once rather
        // than twice.
        const int length = int(line.toUcs4().size());
        total += std::max(1, (length + per_line - 1) / per_line);
    }
    return std::max(1, total);
}

// Stacks the title and then a label and value pair per field from top to bottom, with `y` as the
// running edge. A 280-wide card leaves 250 for text; with a title of the minimum height 30, the
// first label starts at 13 + 30 + 8 = 51.
BoardCardItem::ColorLayout BoardCardItem::color_content_layout(std::optional<double> width) const {
    const double card_width = std::max(80.0, width ? *width : rect().width());
    // One width is remembered at a time, compared after the floor of 80. Asking for another width
    // replaces it.
    if (!naive_painting() && layouts_->color && layouts_->color->first == card_width) return layouts_->color->second;

    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    const double usable = std::max(40.0, card_width - 30);
    const double left = 15;
    double y = 13;
    const double overall = std::clamp(number(style.value("font_size"), 10), 8.0, 36.0);
    ColorLayout layout;
    layout.title_font =
        ui_font(style.contains("title_size") ? number(style.value("title_size"), overall + 3) : overall + 3, true);
    layout.title = text(record_.value("title"));
    if (layout.title.isEmpty()) layout.title = QStringLiteral("色卡");
    const double title_height = std::max(30.0, _wrapped_text_height(layout.title, layout.title_font, usable));
    layout.title_rect = QRectF(left, y, usable, title_height);
    y += title_height + 8;
    layout.label_font = ui_font(overall, true);
    layout.value_font = ui_font(overall, false);
    // These strings are both the labels shown and the keys looked up in `structured_data`, so
    // changing one would also lose the stored value. Their order is the order on the card.
    static const QStringList FIELDS = {QStringLiteral("颜色名称"), QStringLiteral("HEX"),      QStringLiteral("RGB"),
                                       QStringLiteral("CMYK"),     QStringLiteral("近似潘通"), QStringLiteral("备注")};
    for (const QString& field : FIELDS) {
        ColorRow row;
        row.field = field;
        const double label_height = _wrapped_text_height(field, layout.label_font, usable);
        row.label_rect = QRectF(left, y, usable, label_height);
        y += label_height + 2;
        row.value = text(data.value(field));
        if (row.value.isEmpty()) row.value = QStringLiteral("—");
        const double value_height = _wrapped_text_height(row.value, layout.value_font, usable);
        row.value_rect = QRectF(left, y, usable, value_height);
        y += value_height + 8;
        layout.rows.append(row);
    }
    // The last row already added a gap of 8, so 7 more makes a bottom margin of 15, equal to the
    // one at the left.
    layout.required_height = int(std::ceil(y + 7));
    if (!naive_painting()) layouts_->color = std::make_pair(card_width, layout);
    return layout;
}

int BoardCardItem::color_required_height(std::optional<double> width) const {
    return std::max(180, color_content_layout(width).required_height);
}

// Estimates the height from line and cell counts, without measuring any text. A width that is
// missing or 0 means the card's current width. The result is at least 420.
int BoardCardItem::series_required_height(std::optional<double> width) const {
    const double w = (width && *width != 0) ? *width : rect().width();
    if (!naive_painting() && layouts_->series_height && layouts_->series_height->first == w)
        return layouts_->series_height->second;
    const QVariantMap style = record_.value("style").toMap();
    const QVariantMap data = record_.value("structured_data").toMap();
    const double content = std::max(160.0, w - 30);
    const double f = std::clamp(number(style.value("font_size"), 10), 8.0, 36.0);
    // At the default size 10, 1.65 x 10 = 16.5 is raised to 18 per line. For a card 280 wide the
    // content is 250, giving floor(256 / 108) = 2 columns and floor(250 / 8) = 31 characters per
    // line.
    const double line = std::max(18.0, 1.65 * f);
    const int columns = std::min(4, std::max(2, int(std::floor((content + 6) / 108))));
    const int characters = std::max(12, int(std::floor(content / std::max(6.0, 0.8 * f))));
    double total = std::max(48.0, line + 15);
    const QString body = text(record_.value("text_content"));
    if (!body.trimmed().isEmpty()) total += _wrapped_line_count(body, characters) * line + 8;
    for (const QString& field : SERIES_VISIBLE_FIELDS) {
        total += line + 5 + _wrapped_line_count(data.value(field), characters) * line + 5;
        if (const SeriesImageField* section = series_image_field(field)) {
            // One cell more than there are pictures is counted, so an empty section still takes a
            // row. Four pictures make 5 cells, which in 2 columns is 3 rows: 18 + 3 x 82 + 8 =
            // 272.
            const qsizetype cells = _series_section_entries(section->section).size() + 1;
            const qsizetype rows = std::max<qsizetype>(1, (cells + columns - 1) / columns);
            total += 18 + rows * 82 + 8;
        }
    }
    const int result = int(std::max(420.0, total + 24));
    if (!naive_painting()) layouts_->series_height = std::make_pair(w, result);
    return result;
}

// Column widths and row heights stretched to fill the card exactly. Sizes the record lacks use 100
// or 36: stored widths of 100 and 200 with three columns become 100, 200, 100, and on a card 800
// wide they double to 200, 400, 200. Surplus stored sizes are ignored.
QPair<QList<double>, QList<double>> BoardCardItem::_table_cell_geometry() const {
    const QVariantMap data = record_.value("structured_data").toMap();
    const int rows = std::max(1, int(number(data.value("rows"), 4)));
    const int columns = std::max(1, int(number(data.value("columns"), 3)));
    auto sizes = [](const QVariant& stored, int count, double pad, double total) {
        QList<double> out;
        const QVariantList list = stored.toList();
        for (int i = 0; i < count; ++i) out.append(i < list.size() ? number(list[i], pad) : pad);
        double sum = 0;
        for (double v : out) sum += v;
        const double factor = total / std::max(1.0, sum);
        for (double& v : out) v *= factor;
        return out;
    };
    return {sizes(data.value("column_widths"), columns, 100, rect().width()),
            sizes(data.value("row_heights"), rows, 36, rect().height())};
}

std::optional<BoardCardItem::TableCell> BoardCardItem::table_cell_at(QPointF point) const {
    if (item_type() != QLatin1String("table") || !rect().contains(point)) return std::nullopt;
    const auto [widths, heights] = _table_cell_geometry();
    // Walks the running edge until it passes the coordinate, so a point exactly between two cells
    // belongs to the later one. On the far edge of the card no edge passes it, and the last cell
    // is taken.
    auto index = [](const QList<double>& sizes, double v) {
        double edge = 0;
        for (int i = 0; i < sizes.size(); ++i) {
            edge += sizes[i];
            if (edge > v) return i;
        }
        return int(sizes.size()) - 1;
    };
    // Row first, then column; select_table_range() reads its cells in the same order.
    return TableCell(index(heights, point.y()), index(widths, point.x()));
}

// The two corners may come in any order. With `toggle` each cell of the range flips on its own, so
// a range over a partly selected area selects some cells and clears others; without it the range
// replaces the selection.
void BoardCardItem::select_table_range(TableCell start, TableCell end, bool toggle) {
    QSet<TableCell> cells;
    for (int r = std::min(start.first, end.first); r <= std::max(start.first, end.first); ++r)
        for (int c = std::min(start.second, end.second); c <= std::max(start.second, end.second); ++c)
            cells.insert({r, c});
    if (toggle) {
        for (const TableCell& cell : cells) {
            if (!_table_selected_cells.remove(cell)) _table_selected_cells.insert(cell);
        }
    } else {
        _table_selected_cells = cells;
    }
    update();
}

// ----- pictures of the card ------------------------------------------------------------------

QList<BoardCardItem::ImageEntry> BoardCardItem::_series_section_entries(const QString& section) const {
    const QVariantMap data = record_.value("structured_data").toMap();
    QList<ImageEntry> entries;
    const QVariantList listed = data.value("section_images").toMap().value(section).toList();
    for (int i = 0; i < listed.size(); ++i) {
        // The last part of an entry is the path to its descriptor inside `structured_data`. The
        // index is the position in the stored list, counting skipped items: a list of map, text,
        // map gives 0 and 2, so the path still finds the right element.
        if (listed[i].typeId() == QMetaType::QVariantMap)
            entries.append({listed[i].toMap(), {QStringLiteral("section_images"), section, i}});
    }
    // Pictures under the `series_images` key belong to this section too and follow its own. Their
    // path has no section part.
    if (section == QLatin1String("positioning")) {
        const QVariantList older = data.value("series_images").toList();
        for (int i = 0; i < older.size(); ++i) {
            if (older[i].typeId() == QMetaType::QVariantMap)
                entries.append({older[i].toMap(), {QStringLiteral("series_images"), i}});
        }
    }
    return entries;
}

QList<BoardCardItem::ImageEntry> BoardCardItem::_image_descriptor_entries(const QString& kind) const {
    const bool own = kind == item_type();
    // Only the card's own kind is cached; a call for another kind would read other keys and must
    // not overwrite or reuse that list.
    if (own && !naive_painting() && layouts_->entries) return *layouts_->entries;
    const QVariantMap data = record_.value("structured_data").toMap();
    QList<ImageEntry> entries;
    auto maps_of = [&](const QString& key, const QVariantList& prefix) {
        const QVariantList list = data.value(key).toList();
        (void)prefix;
        for (int i = 0; i < list.size(); ++i) {
            if (list[i].typeId() == QMetaType::QVariantMap) entries.append({list[i].toMap(), {key, i}});
        }
    };
    if (kind == QLatin1String("series_plan")) {
        maps_of(QStringLiteral("series_images"), {});
        const QVariantMap sections = data.value("section_images").toMap();
        for (const SeriesSection& section : SERIES_SECTIONS) {
            if (SERIES_HIDDEN_IMAGE_SECTIONS.contains(section.key)) continue;
            const QVariantList list = sections.value(section.key).toList();
            for (int i = 0; i < list.size(); ++i) {
                if (list[i].typeId() == QMetaType::QVariantMap)
                    entries.append({list[i].toMap(), {QStringLiteral("section_images"), section.key, i}});
            }
        }
    } else if (IMAGE_DATA_KEYS.contains(kind)) {
        maps_of(IMAGE_DATA_KEYS.value(kind), {});
    } else {
        // For kinds without a known key, each list in the data is searched. Only maps naming an
        // asset or an attachment count as pictures, so lists of other records are passed over. The
        // map is sorted by key, which keeps the order stable between calls.
        for (auto it = data.constBegin(); it != data.constEnd(); ++it) {
            if (it.value().typeId() != QMetaType::QVariantList) continue;
            const QVariantList list = it.value().toList();
            for (int i = 0; i < list.size(); ++i) {
                if (list[i].typeId() != QMetaType::QVariantMap) continue;
                const QVariantMap map = list[i].toMap();
                const QVariant asset = map.value("asset_id");
                if ((asset.isValid() && !asset.isNull()) || !text(map.value("attachment_path")).isEmpty())
                    entries.append({map, {it.key(), i}});
            }
        }
    }
    if (own && !naive_painting()) layouts_->entries = entries;
    return entries;
}

QVariantList BoardCardItem::_image_descriptors(const QString& kind) const {
    QVariantList out;
    for (const ImageEntry& entry : _image_descriptor_entries(kind)) out.append(entry.descriptor);
    return out;
}

QString BoardCardItem::_descriptor_path(const QVariant& descriptor) const {
    if (descriptor.typeId() != QMetaType::QVariantMap) return {};
    const QVariantMap map = descriptor.toMap();
    const QVariant asset = map.value("asset_id");
    // An asset id takes precedence: if the resolver does not know it, the path is empty and
    // `attachment_path` is not tried. The attachment is used only when there is no id or no asset
    // resolver.
    if (asset.isValid() && !asset.isNull() && resolver) {
        const std::optional<QVariantMap> found = resolver(asset.toLongLong());
        return found ? text(found->value("image_path")) : QString();
    }
    const QString name = text(map.value("attachment_path"));
    if (!name.isEmpty() && attachment_resolver) return attachment_resolver(name);
    return {};
}

// Not const, because looking up an asset may also rename the card. The title comes from the
// asset's name, then its title, then the card's own title, then a fixed text.
QString BoardCardItem::_main_image_path() {
    const QVariant asset = record_.value("asset_id");
    if (item_type() == QLatin1String("asset_image") && resolver && asset.isValid() && !asset.isNull()) {
        const std::optional<QVariantMap> found = resolver(asset.toLongLong());
        if (!found) return {};
        QString title = text(found->value("name"));
        if (title.isEmpty()) title = text(found->value("title"));
        if (title.isEmpty()) title = text(record_.value("title"));
        if (title.isEmpty()) title = QStringLiteral("素材图片");
        // Written only when it differs, so repeated calls settle after the first. When it does
        // write, update_record() drops the kept layouts, so do not hold references into them
        // across this call.
        if (title != text(record_.value("title"))) update_record([&](QVariantMap& r) { r.insert("title", title); });
        return text(found->value("image_path"));
    }
    // A private picture is opened only through the attachment resolver, which refuses names that
    // lead outside the attachment folder; a `resolved_attachment` from elsewhere (a restored
    // backup, an edited database) must name the very file the resolver gives.
    // `resolved_attachment` therefore adds nothing the resolver does not give for the same name.
    const QString name = text(record_.value("attachment_path"));
    if (name.isEmpty() || !attachment_resolver) return {};
    return attachment_resolver(name);
}

// The point is in card coordinates, like the regions. Where regions overlap, the first in the list
// wins.
std::optional<BoardCardItem::ImageEntry> BoardCardItem::image_descriptor_at(QPointF point) const {
    for (const GalleryRegion& region : _gallery_hit_regions) {
        if (region.rect.contains(point)) return ImageEntry{region.descriptor, region.context};
    }
    return std::nullopt;
}

namespace {

// The colour of one pixel read straight from the file (only the strip that holds it is decoded).
std::optional<QColor> file_pixel(const QString& path, QPoint pixel) {
    try {
        const QImage image = decode_image_region(path, QRect(pixel, QSize(1, 1)));
        if (image.isNull()) return std::nullopt;
        return image.pixelColor(0, 0);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// An empty size stands for no path and for a file that cannot be read; color_at_scene() checks for
// it before any division.
QSize header_size(const QString& path) {
    if (path.isEmpty()) return {};
    try {
        return probe_image(path).size;
    } catch (const Error&) {
        return {};
    }
}

// Maps a position on the drawn picture to a pixel of the file: 50 of 200 units on a 1000-pixel
// side gives 250. On the far edge the result would be 1000 and is clamped to 999. Needs a positive
// extent and at least one pixel.
int pixel_index(double offset, double extent, int pixels) {
    const int index = int(std::floor(offset / extent * pixels));
    return std::clamp(index, 0, pixels - 1);
}

}  // namespace

// Takes the colour from the record or the picture file rather than from the screen, so zoom and
// card opacity do not affect it. The checks run in order: colour card, gallery picture, main
// picture. No usable colour gives an empty result.
std::optional<QColor> BoardCardItem::color_at_scene(QPointF scene_point) {
    const QPointF p = mapFromScene(scene_point);
    const QString kind = item_type();
    if (kind == QLatin1String("color") && rect().contains(p)) {
        const QVariant hex = record_.value("structured_data").toMap().value("HEX");
        const QColor color = color_or(hex, QColor());
        if (!color.isValid()) return std::nullopt;
        return color;
    }
    if (image_descriptor_at(p)) {
        for (const GalleryRegion& region : _gallery_hit_regions) {
            // The first region holding the point decides, as in image_descriptor_at(). If its file
            // cannot be read the search ends there and does not go on to the main picture.
            if (!region.rect.contains(p)) continue;
            const QString path = _descriptor_path(region.descriptor);
            const QSize size = header_size(path);
            if (size.isEmpty() || region.rect.isEmpty()) return std::nullopt;
            const int x = pixel_index(p.x() - region.rect.left(), std::max(1.0, region.rect.width()), size.width());
            const int y = pixel_index(p.y() - region.rect.top(), std::max(1.0, region.rect.height()), size.height());
            return file_pixel(path, {x, y});
        }
    }
    if (!IMAGE_CARD_TYPES.contains(kind)) return std::nullopt;
    const QString path = _main_image_path();
    const QSize size = header_size(path);
    if (size.isEmpty() || rect().isEmpty()) return std::nullopt;
    const QSizeF drawn = fitted_size(size, rect().size());
    if (drawn.isEmpty()) return std::nullopt;
    // The picture is taken as centred in the card. A 1000x500 file on a 280x180 card covers
    // 280x140 starting 20 from the top, so the point (140, 55) reads pixel (500, 125), and a point
    // in the empty strip above or below gives no colour.
    const QRectF area(rect().center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn);
    if (!area.contains(p)) return std::nullopt;
    const int x = pixel_index(p.x() - area.left(), area.width(), size.width());
    const int y = pixel_index(p.y() - area.top(), area.height(), size.height());
    return file_pixel(path, {x, y});
}

}  // namespace qimu
