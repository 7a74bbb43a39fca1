/*
 * Carries out board edits by reading cards, changing their records or scene geometry, and
 * reporting the result through _changed(). The editing commands stop when writable() is false and
 * commit a pending property edit before they read the selection, so that records are current.
 * Cards refer to each other by ids inside their records (group_id, and container_id and child_ids
 * in structured_data), which is why deleting, pasting and grouping have to keep those ids
 * consistent. Copy fills the page's _clipboard with records and paste builds new cards from it
 * under fresh ids. Selection display is held back by a counter on the page while a SelectionBatch
 * lives.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include <QApplication>
#include <QScopeGuard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTextEdit>

#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/clipboard_snapshot.h"

// What the user does with the selected cards: delete (columns and locked cards included), select
// all, the card clipboard (copy, paste, duplicate), lock, layer, group, ungroup, align and
// distribute. Each runs under the page's guard and ends with one selection display.

namespace qimu {

namespace {

// Added to both x and y of a pasted record. The clipboard keeps the old coordinates, so a card
// copied at x 100 lands at 128 on the first paste and at 128 again on the second.
constexpr double PASTE_OFFSET = 28.0;
// Gap between cards that are layered together, small enough to keep them in a narrow band: three
// cards sent above a highest z of 5 get 6, 6.001 and 6.002.
constexpr double LAYER_STEP = 0.001;

// Wall clock time since the epoch, used as the varying part of new ids. Two quick calls may give
// the same number on a coarse clock, so code that makes several ids in a row must add something
// else, as paste does with the record index.
qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An absent group_id and a null one both come back as an empty string, so callers test isEmpty()
// to find cards without a group.
QString group_of(const BoardCardItem* card) {
    const QVariant value = card->record().value(QStringLiteral("group_id"));
    return value.isNull() ? QString() : value.toString();
}

// Returns a copy of the map, empty when the key is missing. Changing it does not change the card;
// edits have to go through update_record.
QVariantMap data_of(const BoardCardItem* card) {
    return card->record().value(QStringLiteral("structured_data")).toMap();
}

// An empty string means the card lies directly on the canvas, which lets group_selected compare
// the canvas with columns as just another place.
QString container_of(const BoardCardItem* card) {
    const QVariant value = data_of(card).value(QStringLiteral("container_id"));
    return value.isNull() ? QString() : value.toString();
}

bool is_column(const BoardCardItem* card) { return card->item_type() == QLatin1String("column"); }

// Takes a card off the board; its pictures wait for the end of the session, so undo brings them back.
void discard_card(BoardWorkspace* page, BoardCardItem* card) {
    // The paths come out of the card's record, so they must be collected before the card is
    // deleted.
    page->_pending_attachment_cleanup.unite(InspirationBoardRepository::item_attachment_paths(card->sync_record()));
    // The inline editor and the selected picture both refer to the card by pointer. They are let
    // go here, before the delete, or the page would keep a dangling pointer.
    if (page->_inline_item == card) page->_dispose_inline_editor();
    if (page->_selected_card_image && page->_selected_card_image->first == card) page->_selected_card_image.reset();
    // Deleting a QGraphicsItem also takes it out of its scene. Pointers the caller still holds to
    // this card must not be dereferenced afterwards.
    delete card;
}

// Defers the selection display to the end of one user action.
class SelectionBatch {
public:
    // Batches may nest: the counter goes from 1 to 2 and back to 1 without a display, and only the
    // step to 0 shows one, provided it was marked as due.
    explicit SelectionBatch(BoardWorkspace* page) : page_(page) { ++page_->_selection_batch; }
    ~SelectionBatch() {
        if (--page_->_selection_batch == 0 && page_->_selection_display_due) {
            // Cleared before the call, so that a request raised while _selection_changed() runs is
            // not wiped out afterwards.
            page_->_selection_display_due = false;
            page_->_selection_changed();
        }
    }
    // A copy would lower the counter a second time for a single increment.
    SelectionBatch(const SelectionBatch&) = delete;
    SelectionBatch& operator=(const SelectionBatch&) = delete;

private:
    // Not owned; the page must outlive the batch, whose destructor writes to it.
    BoardWorkspace* page_;
};

}  // namespace

// ----- delete ------------------------------------------------------------------------------

void BoardWorkspace::_delete_shortcut() {
    _guarded(QStringLiteral("delete_shortcut"), [this] {
        QWidget* focus = QApplication::focusWidget();
        if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus) ||
            qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus))
            return;
        // Only the canvas itself may trigger deletion. With no focus widget at all the pointer is
        // null, fails both comparisons and nothing is deleted.
        if (focus != view && focus != view->viewport()) return;
        delete_selected();
    });
}

void BoardWorkspace::delete_selected() {
    _guarded(QStringLiteral("delete_selected"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        SelectionBatch batch(this);
        QList<BoardCardItem*> columns, doomed;
        int locked_count = 0;
        // Columns are kept apart from other cards because deleting one may delete further cards,
        // so they have to go first.
        for (BoardCardItem* card : selected()) {
            if (card->is_locked())
                ++locked_count;
            else
                (is_column(card) ? columns : doomed) << card;
        }
        bool removed = false;
        // Passing nullopt lets each column ask about its own cards. Cancelling keeps that column
        // only; the loop goes on to the next one, and the other selected cards are still deleted.
        for (BoardCardItem* column : columns)
            if (_delete_column(column, std::nullopt)) removed = true;
        if (removed) {
            // A column deleted with its cards may have taken selected ones along.
            const QList<BoardCardItem*> remaining = cards();
            // The filter compares addresses and never dereferences a card that is already gone. If
            // column K takes A and B with it while A and C were selected, doomed shrinks from A, C
            // to C, and A is not deleted twice.
            const QSet<BoardCardItem*> alive(remaining.cbegin(), remaining.cend());
            doomed.removeIf([&alive](BoardCardItem* card) { return !alive.contains(card); });
        }
        for (BoardCardItem* card : doomed) {
            discard_card(this, card);
            removed = true;
        }
        if (removed) {
            // Runs once after the last deletion, so columns are brought up to date against the
            // cards that really remain.
            _sync_columns();
            _changed();
        }
        if (locked_count > 0) notice_label->setText(QStringLiteral("%1 个锁定对象未删除").arg(locked_count));
        // Set even when nothing was removed, for instance when only locked cards were selected.
        // The batch is destroyed as the lambda ends and then shows the selection.
        _selection_display_due = true;
    });
}

// Deletes one column and either deletes or frees the cards in it. An unset delete_children asks
// the user, but only if the column holds cards that can be found. False means the user cancelled
// and nothing was touched; after true the column pointer is dead.
bool BoardWorkspace::_delete_column(BoardCardItem* column, std::optional<bool> delete_children) {
    QList<BoardCardItem*> inside;
    // Ids without a card on the board are skipped. The column itself is skipped too, since it
    // would otherwise be deleted once as a child and again at the end.
    for (const QVariant& id : data_of(column).value(QStringLiteral("child_ids")).toList())
        if (BoardCardItem* child = card_by_id(id.toString()); child && child != column) inside << child;
    if (!delete_children && !inside.isEmpty()) {
        const int answer = board_dialog_hooks().choose(
            this, QMessageBox::Question, QStringLiteral("删除栏目"), QStringLiteral("如何处理栏目内的卡片？"),
            {QStringLiteral("只删除柱子，卡片移回画布"), QStringLiteral("柱子和内部卡片一起删除"),
             QStringLiteral("取消")},
            1);
        // The answer is the position in the button list above: 0 frees the cards, 1 deletes them,
        // and any other value counts as cancel.
        if (answer == 0)
            delete_children = false;
        else if (answer == 1)
            delete_children = true;
        else
            return false;
    }
    // The value can still be unset here only when the column is empty, and then the other branch
    // has nothing to loop over.
    if (delete_children.value_or(false)) {
        for (BoardCardItem* child : inside) discard_card(this, child);
    } else {
        for (BoardCardItem* child : inside) {
            QVariantMap before;
            child->update_record([&before](QVariantMap& record) {
                QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
                // take() both reads the saved geometry and drops its key, so a freed card does not
                // keep a stale size. The map is a copy and has to be inserted back to have an
                // effect.
                before = data.take(QStringLiteral("_pre_column_geometry")).toMap();
                data.insert(QStringLiteral("container_id"), QVariant());
                record.insert(QStringLiteral("structured_data"), data);
            });
            // Only the size is restored; the position in the scene is left alone. Each missing
            // value falls back to the current one: a saved width of 240 with no height on a 200 by
            // 90 card gives 240 by 90.
            const QRectF rect = child->rect();
            child->setRect(0, 0, before.value(QStringLiteral("width"), rect.width()).toDouble(),
                           before.value(QStringLiteral("height"), rect.height()).toDouble());
        }
    }
    discard_card(this, column);
    return true;
}

// ----- selection and the card clipboard ----------------------------------------------------------

void BoardWorkspace::select_all() {
    _guarded(QStringLiteral("select_all"), [this] {
        // Selecting cards one by one can raise a selection change per card; the batch folds them
        // into a single display.
        SelectionBatch batch(this);
        for (BoardCardItem* card : cards()) card->setSelected(true);
    });
}

void BoardWorkspace::copy_selected() {
    _guarded(QStringLiteral("copy_selected"), [this] {
        _commit_pending_property_edit();
        const QList<BoardCardItem*> chosen = selected();
        QSet<QString> groups;
        // Groups are copied whole: with A selected, its fellow member B is copied too. Empty names
        // stay out of the set, otherwise every ungrouped card would match below.
        for (BoardCardItem* card : chosen)
            if (const QString group = group_of(card); !group.isEmpty()) groups.insert(group);
        QVariantList copied;
        const QString resolved = QStringLiteral("resolved_attachment");
        // Walks the scene from the topmost item down, so the clipboard does not depend on the
        // order of selection. A column's cards are not added on its account; they come along only
        // if selected or in a copied group.
        for (QGraphicsItem* item : scene->items(Qt::DescendingOrder)) {
            auto* card = dynamic_cast<BoardCardItem*>(item);
            if (!card || !(card->isSelected() || groups.contains(group_of(card)))) continue;
            QVariantMap record = card->sync_record();
            // Removing from a shared map copies it even when the key is absent: only cards with a
            // picture pay for that, the others share their record with the clipboard.
            if (record.contains(resolved)) record.remove(resolved);
            copied << QVariant(record);
        }
        // Replaces the earlier content, so copying with nothing selected empties the card
        // clipboard.
        _clipboard = copied;
    });
}

// Works in two passes. All new ids are made first, because a card may name a column or child whose
// record comes later in the list. Returns the new cards, or an empty list without any change when
// the clipboard is empty.
QList<BoardCardItem*> BoardWorkspace::_paste_clipboard_cards() {
    QList<BoardCardItem*> added;
    if (_clipboard.isEmpty()) return added;
    QHash<QString, QString> ids;
    QHash<QString, int> last_of_group;
    for (int i = 0; i < _clipboard.size(); ++i) {
        const QVariantMap record = _clipboard.at(i).toMap();
        // The index keeps the ids apart even if the clock returns the same value for two records.
        ids.insert(record.value(QStringLiteral("id")).toString(), QStringLiteral("pending-%1-%2").arg(now_ns()).arg(i));
        const QVariant group = record.value(QStringLiteral("group_id"));
        // A later record overwrites the earlier index, leaving one entry per group: a group found
        // at records 0 and 2 is stored with 2, and both copies get the id ending in -2.
        if (!group.isNull() && !group.toString().isEmpty()) last_of_group.insert(group.toString(), i);
    }
    QHash<QString, QString> groups;
    for (auto it = last_of_group.cbegin(); it != last_of_group.cend(); ++it)
        groups.insert(it.key(), QStringLiteral("group-%1-%2").arg(now_ns()).arg(it.value()));
    SelectionBatch batch(this);
    for (const QVariant& value : _clipboard) {
        QVariantMap record = value.toMap();
        record.insert(QStringLiteral("id"), ids.value(record.value(QStringLiteral("id")).toString()));
        const QVariant group = record.value(QStringLiteral("group_id"));
        // The copies form a group of their own instead of joining the original one.
        if (!group.isNull() && !group.toString().isEmpty())
            record.insert(QStringLiteral("group_id"), groups.value(group.toString()));
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        if (const auto found = data.constFind(QStringLiteral("container_id")); found != data.cend()) {
            const QString container = found->toString();
            // If the column was copied too, the copy moves into the new column; otherwise the
            // reference becomes null and the copy is a free card.
            const QVariant inside = ids.contains(container) ? QVariant(ids.value(container)) : QVariant();
            // A free card stays free without copying its data: the copy shares it with the original.
            if (found->isValid() || inside.isValid()) data.insert(QStringLiteral("container_id"), inside);
        }
        const QVariant children = data.value(QStringLiteral("child_ids"));
        if (children.typeId() == QMetaType::QVariantList || children.typeId() == QMetaType::QStringList) {
            QVariantList kept;
            // Children that were not copied are dropped, or the new column would claim cards
            // belonging to the original. With children a and b and only a copied, the list holds
            // just the new id of a.
            for (const QVariant& child : children.toList())
                if (ids.contains(child.toString())) kept << ids.value(child.toString());
            data.insert(QStringLiteral("child_ids"), kept);
        }
        // A record that had no structured_data does not gain an empty one.
        if (record.contains(QStringLiteral("structured_data")) || !data.isEmpty())
            record.insert(QStringLiteral("structured_data"), data);
        record.insert(QStringLiteral("x"), record.value(QStringLiteral("x")).toDouble() + PASTE_OFFSET);
        record.insert(QStringLiteral("y"), record.value(QStringLiteral("y")).toDouble() + PASTE_OFFSET);
        added << _make_card(std::move(record));
    }
    if (!added.isEmpty()) _changed();
    return added;
}

// Chooses between two sources. Clipboard pictures go into the card when exactly one card of a
// picture type is selected; in the other cases the page's own card clipboard is pasted.
void BoardWorkspace::paste() {
    _guarded(QStringLiteral("paste"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        const QList<BoardCardItem*> chosen = selected();
        const bool picture_card =
            chosen.size() == 1 && CLIPBOARD_IMAGE_CARD_TYPES.contains(chosen.first()->item_type());
        // The order matters: the clipboard is not searched for pictures unless a fitting card is
        // selected.
        const bool has_images = picture_card && _clipboard_has_images();
        // Whether the clipboard held pictures for the card is not known: nothing is pasted.
        if (picture_card && !read_clipboard().answered()) {
            notice_label->setText(CLIPBOARD_NO_ANSWER_MESSAGE);
            return;
        }
        if (has_images) {
            BoardCardItem* card = chosen.first();
            // Default target, replaced only when the remembered picture belongs to this same card
            // and its context names a section: a context of "section_images", "colour" would give
            // "colour".
            QString section = QStringLiteral("positioning");
            if (_selected_card_image && _selected_card_image->first == card) {
                const QVariantList& context = _selected_card_image->second;
                if (context.size() >= 2 && context.first().toString() == QLatin1String("section_images"))
                    section = context.at(1).toString();
            }
            paste_images_to_card(card, section);
            return;
        }
        _paste_clipboard_cards();
    });
}

// Never takes the picture branch of paste: Ctrl+D and "复制" always give copies of the cards.
void BoardWorkspace::duplicate_selected() {
    _guarded(QStringLiteral("duplicate_selected"), [this] {
        if (!writable()) return;
        // Goes through the shared card clipboard, so its previous content is lost. With nothing
        // selected the clipboard ends up empty and the paste adds no card.
        copy_selected();
        _paste_clipboard_cards();
    });
}

// ----- lock, layer, group --------------------------------------------------------------------

void BoardWorkspace::lock_selected(bool locked) {
    _guarded(QStringLiteral("lock_selected"), [this, locked] {
        if (!writable()) return;
        _commit_pending_property_edit();
        for (BoardCardItem* card : selected()) card->set_locked(locked);
        _changed();
        // Locking leaves the same cards selected, so the display has to be asked for explicitly.
        _selection_changed();
    });
}

void BoardWorkspace::layer_selected(const QString& mode) {
    _guarded(QStringLiteral("layer_selected"), [this, mode] {
        if (!writable()) return;
        _commit_pending_property_edit();
        // Every mode other than "top" sends the cards to the bottom.
        const bool top = mode == QLatin1String("top");
        const QList<BoardCardItem*> all = cards();
        double target = top ? 1 : -1;
        if (!all.isEmpty()) {
            // Extreme starting values make the first card set both bounds. lowest() is needed
            // because min() for a double is the smallest positive number, which would hide
            // negative z values.
            double low = std::numeric_limits<double>::max(), high = std::numeric_limits<double>::lowest();
            for (BoardCardItem* card : all) {
                low = std::min(low, card->zValue());
                high = std::max(high, card->zValue());
            }
            target = top ? high + 1 : low - 1;
        }
        const QList<BoardCardItem*> chosen = selected();
        // The cards are stacked in the order selected() returns them, not by their former z
        // values.
        for (int i = 0; i < chosen.size(); ++i) chosen.at(i)->setZValue(target + i * LAYER_STEP);
        _changed();
    });
}

void BoardWorkspace::group_selected() {
    _guarded(QStringLiteral("group_selected"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        const QList<BoardCardItem*> chosen = selected();
        // Returns nothing, which allows "return refuse(...)" to report and leave the lambda in one
        // statement.
        const auto refuse = [this](const QString& text) { notice_label->setText(text); };
        if (chosen.size() < 2) return refuse(QStringLiteral("至少选择两个对象才能建立群组"));
        if (std::any_of(chosen.begin(), chosen.end(), is_column)) return refuse(QStringLiteral("柱子不能加入群组"));
        // Two canvas cards give one entry, the empty string, and pass. One on the canvas and one
        // in a column give two entries and are refused.
        QSet<QString> places;
        for (BoardCardItem* card : chosen) places.insert(container_of(card));
        if (places.size() > 1) return refuse(QStringLiteral("群组成员必须都在画布上，或位于同一柱子内"));
        if (std::any_of(chosen.begin(), chosen.end(), [](BoardCardItem* card) { return !group_of(card).isEmpty(); }))
            return refuse(QStringLiteral("不能嵌套群组，请先取消原群组"));
        // One id is made before the loop and shared by the members; calling now_ns() per card
        // would split them up.
        const QString group = QStringLiteral("group-%1").arg(now_ns());
        for (BoardCardItem* card : chosen)
            card->update_record([&group](QVariantMap& record) { record.insert(QStringLiteral("group_id"), group); });
        _changed();
        _selection_changed();
    });
}

void BoardWorkspace::ungroup_selected() {
    _guarded(QStringLiteral("ungroup_selected"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        QSet<QString> groups;
        for (BoardCardItem* card : selected())
            if (const QString group = group_of(card); !group.isEmpty()) groups.insert(group);
        if (groups.isEmpty()) return;
        bool changed = false;
        // Looks at all cards, not just the selected ones, so one selected member is enough to
        // dissolve its whole group.
        for (BoardCardItem* card : cards()) {
            if (!groups.contains(group_of(card))) continue;
            // The key stays with a null value, which group_of reads as no group.
            card->update_record([](QVariantMap& record) { record.insert(QStringLiteral("group_id"), QVariant()); });
            changed = true;
        }
        if (changed) {
            scene->update();
            _changed();
            _selection_changed();
        }
    });
}

// ----- align and distribute --------------------------------------------------------------------

void BoardWorkspace::align_selected(const QString& mode) {
    _guarded(QStringLiteral("align_selected"), [this, mode] {
        if (!writable()) return;
        _commit_pending_property_edit();
        QList<BoardCardItem*> chosen = selected();
        if (chosen.size() < 2) return;
        // A selected group member repaints its whole group's frame on every move; the cards step
        // out of the selection while they move (one display at the end) and the scene repaints once.
        SelectionBatch batch(this);
        for (BoardCardItem* card : chosen) card->setSelected(false);
        // Declared after the batch and so destroyed before it: the cards are selected again first,
        // and then the batch shows the complete selection. It also runs if something below throws.
        // Note that _changed() at the end is still called with the cards deselected.
        const auto reselect = qScopeGuard([&chosen, this] {
            for (BoardCardItem* card : chosen) card->setSelected(true);
            scene->update();
        });
        if (mode == QLatin1String("hdistribute") || mode == QLatin1String("vdistribute")) {
            const bool horizontal = mode == QLatin1String("hdistribute");
            const auto along = [horizontal](BoardCardItem* card) { return horizontal ? card->x() : card->y(); };
            // Cards at equal positions keep their relative order.
            std::stable_sort(chosen.begin(), chosen.end(),
                             [&along](BoardCardItem* a, BoardCardItem* b) { return along(a) < along(b); });
            const double start = along(chosen.first());
            // Spreads the positions, not the gaps between card edges: 0, 10 and 100 become 0, 50
            // and 100, with the outer two unmoved. The early return for fewer than two cards keeps
            // the divisor at 1 or more.
            const double step = (along(chosen.last()) - start) / double(chosen.size() - 1);
            for (int i = 0; i < chosen.size(); ++i) {
                BoardCardItem* card = chosen.at(i);
                const double value = start + i * step;
                card->setPos(horizontal ? QPointF(value, card->y()) : QPointF(card->x(), value));
            }
        } else {
            // Measured for all cards before the first one moves, so every shift refers to the same
            // bounding box. Entry i belongs to chosen.at(i).
            QList<QRectF> bodies;
            bodies.reserve(chosen.size());
            for (BoardCardItem* card : chosen) bodies << card->scene_body_rect();
            double left = bodies.first().left(), right = bodies.first().right();
            double top = bodies.first().top(), bottom = bodies.first().bottom();
            for (const QRectF& body : bodies) {
                left = std::min(left, body.left());
                right = std::max(right, body.right());
                top = std::min(top, body.top());
                bottom = std::max(bottom, body.bottom());
            }
            // Centre of the common box, not the average of the card centres. Bodies from 0 to 100
            // and 200 to 240 give cx 120, so "hcenter" moves them by 70 and -100.
            const double cx = (left + right) / 2, cy = (top + bottom) / 2;
            for (int i = 0; i < chosen.size(); ++i) {
                const QRectF& body = bodies.at(i);
                // Both stay zero for an unknown mode, in which case no card moves.
                double dx = 0, dy = 0;
                if (mode == QLatin1String("left"))
                    dx = left - body.left();
                else if (mode == QLatin1String("right"))
                    dx = right - body.right();
                else if (mode == QLatin1String("top"))
                    dy = top - body.top();
                else if (mode == QLatin1String("bottom"))
                    dy = bottom - body.bottom();
                else if (mode == QLatin1String("hcenter"))
                    dx = cx - body.center().x();
                else if (mode == QLatin1String("vcenter"))
                    dy = cy - body.center().y();
                if (dx != 0 || dy != 0) chosen.at(i)->moveBy(dx, dy);
            }
        }
        _changed();
    });
}

}  // namespace qimu
