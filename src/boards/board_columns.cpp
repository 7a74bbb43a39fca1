// Columns and pointer gestures of the board editor: what a gesture does when it begins and ends
// (groups move together, columns carry their children, membership is found again and the board
// stored), the drop preview while cards are dragged, membership from geometry, the re-stacking
// of stored membership, and the layout of a column's children.

#include <algorithm>
#include <cmath>

#include <QGraphicsScene>
#include <QSignalBlocker>

#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"

namespace qimu {

namespace {

// Offsets of the child stack from the column's top left corner. CHILD_LEFT belongs with the 40
// that the layout takes off the column width: 20 on either side.
constexpr double CHILD_TOP = 62;
constexpr double CHILD_LEFT = 20;
constexpr double BOTTOM_SPACE = 14;
constexpr double MINIMUM_COLUMN_HEIGHT = 120;
constexpr double MINIMUM_CHILD_WIDTH = 80;
constexpr double DEFAULT_GAP = 10;
// The share of a card's own area that must lie over a column's content area for the card to join
// without the help of the pointer.
constexpr double JOIN_RATIO = 0.25;
// Differences up to this size count as rounding noise, so they neither move a card nor mark the
// board as changed.
constexpr double EPSILON = 0.01;

bool is_column(const BoardCardItem* card) { return card->item_type() == QLatin1String("column"); }
bool is_child_kind(const BoardCardItem* card) { return COLUMN_CHILD_TYPES.contains(card->item_type()); }

QVariantMap data_of(const BoardCardItem* card) {
    return card->record().value(QStringLiteral("structured_data")).toMap();
}

// A missing and a null container both come back as an empty string. Code that has to tell a stored
// empty value from none must read the raw variant as well.
QString container_of(const BoardCardItem* card) {
    const QVariant value = data_of(card).value(QStringLiteral("container_id"));
    return value.isNull() ? QString() : value.toString();
}

QStringList child_ids_of(const BoardCardItem* card) {
    QStringList out;
    for (const QVariant& id : data_of(card).value(QStringLiteral("child_ids")).toList()) out << id.toString();
    return out;
}

QString group_of(const BoardCardItem* card) {
    const QVariant value = card->record().value(QStringLiteral("group_id"));
    return value.isNull() ? QString() : value.toString();
}

// The map taken out of the variant is a copy, so it has to be inserted again after the edit or the
// change is lost.
void edit_data(BoardCardItem* card, const std::function<void(QVariantMap&)>& edit) {
    card->update_record([&edit](QVariantMap& record) {
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        edit(data);
        record.insert(QStringLiteral("structured_data"), data);
    });
}

void set_child_ids(BoardCardItem* column, const QStringList& ids) {
    QVariantList list;
    for (const QString& id : ids) list << id;
    edit_data(column, [&list](QVariantMap& data) { data.insert(QStringLiteral("child_ids"), list); });
}

// An empty id is stored as a null value under the same key; the key itself stays in the data.
void set_container(BoardCardItem* card, const QString& column_id) {
    edit_data(card, [&column_id](QVariantMap& data) {
        data.insert(QStringLiteral("container_id"), column_id.isEmpty() ? QVariant() : QVariant(column_id));
    });
}

// The top margin is larger, to leave out the strip with the title. A body from (0, 0) to (300,
// 200) gives an area from (10, 48) to (290, 190).
QRectF content_area(const BoardCardItem* column) { return column->scene_body_rect().adjusted(10, 48, -10, -10); }

// The share is measured against the card, not the column: a 100 by 100 card with half its area
// inside gives 0.5, however large the column is. The lower bound of 1 keeps an empty body from
// dividing by zero.
double overlap_ratio(const QRectF& area, const QRectF& body) {
    const QRectF common = area.intersected(body);
    const double shared = common.isEmpty() ? 0.0 : common.width() * common.height();
    return shared / std::max(1.0, body.width() * body.height());
}

// The column a card of `body` belongs to; `pointer_inside` says whether the pointer counts as
// inside a given content area. Columns come topmost first, so a complete tie keeps the first.
BoardCardItem* column_target(const QList<BoardCardItem*>& columns, const QRectF& body,
                             const std::function<bool(const QRectF&)>& pointer_inside,
                             const BoardCardItem* self = nullptr) {
    BoardCardItem* best = nullptr;
    std::tuple<int, double, double> best_key;
    for (BoardCardItem* column : columns) {
        if (column == self) continue;
        const QRectF area = content_area(column);
        const int inside = pointer_inside(area) ? 1 : 0;
        const double ratio = overlap_ratio(area, body);
        // Without the pointer inside, a card needs a quarter of its area over the column; with it,
        // any overlap will do, even none.
        if (!inside && ratio < JOIN_RATIO) continue;
        // The tuple compares from left to right: pointer first, then overlap, then height in the
        // stack. A column under the pointer with an overlap of 0.1 therefore beats one without the
        // pointer and an overlap of 0.9.
        const std::tuple<int, double, double> key{inside, ratio, column->zValue()};
        if (!best || key > best_key) {
            best = column;
            best_key = key;
        }
    }
    return best;
}

// The list is taken by value, so the reversal leaves the caller's order alone.
QList<BoardCardItem*> topmost_first(QList<BoardCardItem*> all) {
    std::reverse(all.begin(), all.end());
    return all;
}

double gap_of(const BoardCardItem* column) {
    const QVariant value = column->record().value(QStringLiteral("style")).toMap().value(QStringLiteral("gap"));
    bool ok = false;
    const double gap = value.toDouble(&ok);
    // A missing, null or non-numeric gap falls back to 10, while a stored 0 is a real choice and
    // is kept.
    return ok && value.isValid() && !value.isNull() ? gap : DEFAULT_GAP;
}

}  // namespace

// ----- layout ------------------------------------------------------------------------------------

bool BoardWorkspace::_layout_column_children(BoardCardItem* column, const QList<BoardCardItem*>& children) {
    // Stacks the children in the order given and then fits the column's height around them. The
    // result tells the caller whether a size, a position or the stored height changed; a raised z
    // value alone is not reported.
    bool changed = false;
    const double gap = gap_of(column);
    double y = column->pos().y() + CHILD_TOP;
    // A column 300 wide gives its children 260; one of 100 would give 60, so the minimum of 80
    // applies.
    const double width = std::max(MINIMUM_CHILD_WIDTH, column->rect().width() - 40);
    double heights = 0;
    for (BoardCardItem* child : children) {
        const QRectF rect = child->rect();
        if (std::abs(rect.width() - width) > EPSILON) {
            double height = rect.height();
            const QString kind = child->item_type();
            // Pictures keep their proportions: one of 200 by 100 brought to a width of 260 becomes
            // 130 high. Other kinds keep their height. The two lower bounds guard against a zero
            // height or width.
            if (kind == QLatin1String("asset_image") || kind == QLatin1String("external_image"))
                height = width / std::max(0.01, rect.width() / std::max(1.0, rect.height()));
            child->setRect(0, 0, width, height);
            _fit_card_content(child);
            changed = true;
        }
        const QPointF target(column->pos().x() + CHILD_LEFT, y);
        if (std::abs(child->pos().x() - target.x()) + std::abs(child->pos().y() - target.y()) > EPSILON) {
            child->setPos(target);
            changed = true;
        }
        // A child is only ever raised here, to one above its column, so that the column does not
        // cover it; one that is already higher keeps its place.
        if (child->zValue() < column->zValue() + 1) child->setZValue(column->zValue() + 1);
        // The height is read from the card again, because the resizing and content fit above may
        // have changed it.
        y += child->rect().height() + gap;
        heights += child->rect().height();
    }
    // Two children of 100 and 50 with a gap of 10 need 62 + 150 + 10 + 14 = 236. An empty column
    // would come to 76 and gets the minimum of 120.
    const double required = std::max(
        MINIMUM_COLUMN_HEIGHT, CHILD_TOP + heights + gap * std::max<qsizetype>(0, children.size() - 1) + BOTTOM_SPACE);
    if (std::abs(column->rect().height() - required) > EPSILON) {
        column->setRect(0, 0, column->rect().width(), required);
        changed = true;
    }
    // The item on the canvas and its record each hold a height, and the record can be out of date
    // while the item is right, so it is checked on its own.
    if (column->record().value(QStringLiteral("height")).toDouble() != required) {
        column->update_record([required](QVariantMap& record) { record.insert(QStringLiteral("height"), required); });
        changed = true;
    }
    column->update();
    return changed;
}

// ----- stored membership -------------------------------------------------------------------------

bool BoardWorkspace::_reflow_saved_columns() {
    // Here the stored child lists decide and the places of the cards are ignored, the reverse of
    // `_sync_columns`. Columns first claim the children they list, then cards that nobody claimed
    // are released.
    const QList<BoardCardItem*> all = cards();
    QHash<QString, BoardCardItem*> by_id;
    by_id.reserve(all.size());
    for (BoardCardItem* card : all) by_id.insert(card->item_id(), card);
    bool changed = false;
    QSet<BoardCardItem*> claimed;
    for (BoardCardItem* column : topmost_first(all)) {
        if (!is_column(column)) continue;
        const QStringList listed = child_ids_of(column);
        QStringList taken;
        QList<BoardCardItem*> children;
        for (const QString& id : listed) {
            BoardCardItem* child = by_id.value(id);
            // Drops ids without a card, a column listing itself, and cards already claimed, be it
            // earlier in this list or by a column higher up. A list of a, x, a with no card x
            // becomes just a.
            if (!child || child == column || claimed.contains(child)) continue;
            claimed.insert(child);
            taken << id;
            children << child;
            // The column's list wins over what the child says about its container, so both sides
            // agree afterwards.
            if (container_of(child) != column->item_id()) {
                set_container(child, column->item_id());
                changed = true;
            }
        }
        if (taken != listed) {
            set_child_ids(column, taken);
            changed = true;
        }
        if (_layout_column_children(column, children)) changed = true;
    }
    for (BoardCardItem* card : all) {
        if (!is_child_kind(card) || claimed.contains(card)) continue;
        // What is left names a container whose list does not hold it. Cards with no container are
        // skipped, so that they do not count as changed.
        if (data_of(card).value(QStringLiteral("container_id")).isNull()) continue;
        set_container(card, {});
        changed = true;
    }
    return changed;
}

// ----- membership from geometry ------------------------------------------------------------------

void BoardWorkspace::_sync_columns() {
    // Finds membership again from where the cards lie. A column is laid out only after each child
    // has found its target, because moving cards earlier would alter the overlaps of those still
    // to be checked.
    const QList<BoardCardItem*> all = topmost_first(cards());
    QList<BoardCardItem*> columns;
    for (BoardCardItem* card : all)
        if (is_column(card)) columns << card;
    QHash<BoardCardItem*, QList<BoardCardItem*>> members;
    const QPointF pointer = view->last_pointer_scene_pos;
    bool changed = false;
    for (BoardCardItem* child : all) {
        if (!is_child_kind(child)) continue;
        // The pointer test looks at the column alone, not at the card. Without this condition,
        // every card on the board would join the column under the pointer.
        const bool chosen = child->isSelected();
        BoardCardItem* target =
            columns.isEmpty() ? nullptr
                              : column_target(columns, child->scene_body_rect(), [chosen, pointer](const QRectF& area) {
                                    return chosen && area.contains(pointer);
                                });
        const QString previous = container_of(child);
        const QString next = target ? target->item_id() : QString();
        // The size and place are noted only on the way in from outside. A move from one column
        // straight to another keeps the first note, as by then the width is the column's doing.
        if (target && previous.isEmpty()) {
            const QRectF body = child->rect();
            const QPointF at = child->pos();
            edit_data(child, [&](QVariantMap& data) {
                data.insert(QStringLiteral("_pre_column_geometry"),
                            QVariantMap{{QStringLiteral("x"), at.x()},
                                        {QStringLiteral("y"), at.y()},
                                        {QStringLiteral("width"), body.width()},
                                        {QStringLiteral("height"), body.height()}});
            });
            changed = true;
        } else if (!target && !previous.isEmpty()) {
            // On leaving, the card gets back the width and height it had before, or keeps its
            // present ones if none were noted. The noted x and y are not used: the card stays
            // where it was dropped.
            QVariantMap before;
            edit_data(child, [&before](QVariantMap& data) {
                before = data.take(QStringLiteral("_pre_column_geometry")).toMap();
            });
            const QRectF rect = child->rect();
            child->setRect(0, 0, before.value(QStringLiteral("width"), rect.width()).toDouble(),
                           before.value(QStringLiteral("height"), rect.height()).toDouble());
            changed = true;
        }
        const QVariant stored = data_of(child).value(QStringLiteral("container_id"));
        // The second condition catches a card that belongs to no column but stores an empty value
        // that is not null; it is rewritten as null.
        if (previous != next || (next.isEmpty() && !stored.isNull())) {
            set_container(child, next);
            changed = true;
        }
        if (target) members[target] << child;
    }
    for (BoardCardItem* column : columns) {
        // Columns without members go through this too, so that one that lost its last child gets
        // an empty list and shrinks to the minimum height.
        QList<BoardCardItem*> list = members.value(column);
        std::stable_sort(list.begin(), list.end(), [](BoardCardItem* a, BoardCardItem* b) {
            // Centres decide the order from top to bottom, then from left to right, so a dropped
            // card lands between two others according to its middle and not its upper edge.
            const QPointF ca = a->scene_body_rect().center();
            const QPointF cb = b->scene_body_rect().center();
            return ca.y() != cb.y() ? ca.y() < cb.y() : ca.x() < cb.x();
        });
        QStringList ids;
        for (BoardCardItem* child : list) ids << child->item_id();
        if (ids != child_ids_of(column)) {
            set_child_ids(column, ids);
            changed = true;
        }
        if (_layout_column_children(column, list)) changed = true;
    }
    // The flag is only raised here. A caller that wants to know about this run alone has to clear
    // it first.
    if (changed) _columns_changed = true;
}

// ----- drop preview ------------------------------------------------------------------------------

void BoardWorkspace::_preview_column_drop(const QPointF& pointer) {
    // Only while cards are dragged: a hover with a child selected lights nothing.
    if (_interaction_positions.isEmpty()) return;
    // The first selected card that can live in a column stands for the whole dragged selection
    // when the target is chosen.
    BoardCardItem* anchor = nullptr;
    QSet<BoardCardItem*> dragged;
    for (BoardCardItem* card : selected()) {
        if (!is_child_kind(card)) continue;
        if (!anchor) anchor = card;
        dragged.insert(card);
    }
    BoardCardItem* target = nullptr;
    QList<BoardCardItem*> columns;
    if (anchor) {
        // Only columns near the anchor or the pointer can be the target; the scene's index finds them.
        const QRectF body = anchor->scene_body_rect();
        // The pointer is given a size of 1 by 1 because united() ignores a null rectangle, and the
        // pointer would then add nothing to the reach.
        const QRectF reach = body.united(QRectF(pointer, QSizeF(1, 1)));
        // Descending order brings the topmost item first, which is the order `column_target`
        // expects for its ties.
        for (QGraphicsItem* item : scene->items(reach, Qt::IntersectsItemBoundingRect, Qt::DescendingOrder)) {
            auto* card = dynamic_cast<BoardCardItem*>(item);
            if (card && is_column(card)) columns << card;
        }
        target = column_target(columns, body, [pointer](const QRectF& area) { return area.contains(pointer); });
    }
    if (target) {
        QList<BoardCardItem*> present;
        for (QGraphicsItem* item : scene->items(target->scene_body_rect(), Qt::IntersectsItemBoundingRect)) {
            auto* card = dynamic_cast<BoardCardItem*>(item);
            // Dragged cards are left out even if they belong to this column already, so the
            // indicator shows the place among those that stay.
            if (!card || card == target || dragged.contains(card)) continue;
            if (container_of(card) == target->item_id()) present << card;
        }
        std::sort(present.begin(), present.end(), [](BoardCardItem* a, BoardCardItem* b) {
            return a->scene_body_rect().center().y() < b->scene_body_rect().center().y();
        });
        const double gap = gap_of(target);
        // The indicator is measured from the column's top and moves past each child whose centre
        // lies above the pointer. With heights of 100 and 50, a gap of 10 and the pointer between
        // the two centres, it stands at 62 + 110 = 172.
        double indicator = CHILD_TOP;
        for (BoardCardItem* child : present) {
            if (!(pointer.y() > child->scene_body_rect().center().y())) break;
            indicator += child->rect().height() + gap;
        }
        if (!qFuzzyCompare(target->_drop_indicator_y, indicator)) {
            target->_drop_indicator_y = indicator;
            target->update();
        }
    }
    // With no target the id is empty and is not among the lit columns, so the check below turns
    // the old light off.
    const QString target_id = target ? target->item_id() : QString();
    // The lit column changes rarely; only then is every card looked at.
    if (!(_drop_preview_columns.isEmpty() ||
          (_drop_preview_columns.size() == 1 && _drop_preview_columns.contains(target_id)))) {
        for (BoardCardItem* card : cards()) {
            if (card == target || !card->_drop_active) continue;
            card->_drop_active = false;
            card->update();
        }
    }
    _drop_preview_columns.clear();
    if (target) {
        if (!target->_drop_active) {
            target->_drop_active = true;
            target->update();
        }
        _drop_preview_columns.insert(target_id);
    }
}

// Goes by the flag of each card and not by the remembered ids, so a light is put out even if that
// set does not name its column.
void BoardWorkspace::_clear_column_drop_preview() {
    for (BoardCardItem* card : cards()) {
        if (!card->_drop_active) continue;
        card->_drop_active = false;
        card->update();
    }
    _drop_preview_columns.clear();
}

// ----- gestures ----------------------------------------------------------------------------------

void BoardWorkspace::_interaction_started() {
    _guarded(QStringLiteral("interaction_started"), [this] {
        _commit_inline_editor();
        _selected_card_image.reset();
        const QList<BoardCardItem*> all = cards();
        QSet<QString> groups;
        for (BoardCardItem* card : selected())
            if (const QString group = group_of(card); !group.isEmpty()) groups.insert(group);
        if (!groups.isEmpty()) {
            // The selection grows card by card; with the scene's signals blocked, the selection
            // handlers do not run for each step of it.
            const QSignalBlocker blocker(scene);
            for (BoardCardItem* card : all)
                if (groups.contains(group_of(card))) card->setSelected(true);
        }
        _interaction_positions.clear();
        // The places of all cards are kept, not just the selected ones. They are the base for the
        // distances at the end of the gesture, and a read-only board is put back from them.
        for (BoardCardItem* card : all) _interaction_positions.insert(card->item_id(), card->pos());
    });
}

void BoardWorkspace::_interaction_finished() {
    _guarded(QStringLiteral("interaction_finished"), [this] {
        if (_loading) return;
        const QList<BoardCardItem*> all = cards();
        // A read-only board lets cards be dragged on the canvas but keeps nothing: they go back to
        // where the gesture began.
        if (!writable()) {
            for (BoardCardItem* card : all) {
                const auto found = _interaction_positions.constFind(card->item_id());
                if (found != _interaction_positions.constEnd()) card->setPos(*found);
            }
            _interaction_positions.clear();
            _clear_column_drop_preview();
            minimap->update();
            return;
        }
        _clear_column_drop_preview();
        QHash<QString, BoardCardItem*> by_id;
        by_id.reserve(all.size());
        for (BoardCardItem* card : all) by_id.insert(card->item_id(), card);
        const QList<BoardCardItem*> chosen = selected();
        QSet<QString> handled;
        for (BoardCardItem* anchor : chosen) {
            const QString group = group_of(anchor);
            if (group.isEmpty() || handled.contains(group)) continue;
            const auto found = _interaction_positions.constFind(anchor->item_id());
            if (found == _interaction_positions.constEnd()) continue;
            const QPointF delta = anchor->pos() - *found;
            // A card that did not move does not mark its group as handled, so another selected
            // member that did move can still carry the group.
            if (std::abs(delta.x()) <= EPSILON && std::abs(delta.y()) <= EPSILON) continue;
            handled.insert(group);
            // Selected members have moved with the gesture itself; only the others need the
            // distance added. If the anchor went 30 to the right, they do too.
            for (BoardCardItem* card : all)
                if (!card->isSelected() && group_of(card) == group) card->moveBy(delta.x(), delta.y());
        }
        for (BoardCardItem* column : chosen) {
            if (!is_column(column)) continue;
            const QStringList ids = child_ids_of(column);
            const auto found = _interaction_positions.constFind(column->item_id());
            if (found != _interaction_positions.constEnd()) {
                const QPointF delta = column->pos() - *found;
                if (std::abs(delta.x()) > EPSILON || std::abs(delta.y()) > EPSILON)
                    for (const QString& id : ids)
                        if (BoardCardItem* child = by_id.value(id); child && child != column)
                            child->moveBy(delta.x(), delta.y());
            }
            QList<BoardCardItem*> children;
            for (const QString& id : ids)
                if (BoardCardItem* child = by_id.value(id); child && child != column) children << child;
            // Must run before `_sync_columns`: that goes by geometry, and children left behind at
            // the old place would drop out of the column.
            _layout_column_children(column, children);
        }
        _columns_changed = false;
        _sync_columns();
        // The gesture is over: the drop preview waits for the next press.
        _interaction_positions.clear();
        if (!chosen.isEmpty()) {
            const bool only_todo = std::all_of(chosen.begin(), chosen.end(), [](BoardCardItem* card) {
                return card->item_type() == QLatin1String("todo");
            });
            if (only_todo) {
                bool stored = true;
                for (BoardCardItem* card : chosen) {
                    if (!_persist_todo_item(card, QStringLiteral("移动或缩放待办卡"))) {
                        // The first failure ends the loop, and the gesture then gets no undo step;
                        // `_persist_todo_item` has already shown the message.
                        stored = false;
                        break;
                    }
                }
                if (stored) {
                    // A column the todo cards joined or left is stored with them, or the next
                    // opening would release them from it.
                    if (_columns_changed) {
                        _changed();
                        save();
                    } else {
                        // The cards are in the store by now, so what remains is the undo step and
                        // the minimap.
                        _push_history();
                        minimap->update();
                    }
                }
            } else {
                _changed();
                save();
            }
            _selection_changed();
        }
        _update_ai_selection_toolbar();
    });
}



}  // namespace qimu
