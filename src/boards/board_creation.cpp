// New cards of the board editor: the first record of every kind, the six canvas creation tools,
// todo cards written to the store at once, the one-step history of a new table or free text, and
// the two editors that edit a column title and a free text on the canvas.

#include "boards/board_workspace.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QAction>
#include <QGraphicsProxyWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/board_todo_table_dialogs.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {

namespace {

// These two names tell `_cancel_inline_editor` which kind of editor is open: a cancelled title
// keeps its text, a cancelled free text mostly goes back.
const QString COLUMN_TITLE_CONTEXT = QStringLiteral("column_title");
const QString FREE_TEXT_CONTEXT = QStringLiteral("free_text");
const QString NEW_COLUMN_TITLE = QStringLiteral("新柱子");
const QString TODO_TITLE = QStringLiteral("待办事项");
const QString EMPTY_TODO_MESSAGE = QStringLiteral("请至少填写一条非空待办内容。");
// The time between placing an editor and setting its `_focus_commit_armed` flag.
constexpr int ARM_DELAY_MS = 100;

Logger board_log() { return get_logger(QStringLiteral("qimu.inspiration_board_ui")); }

qint64 now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Id128 gives the 32 hexadecimal digits without braces or hyphens.
QString hex_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// An Error of this program without a text gives its type name, so that the notice still has
// something after its colon.
QString failure_message(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        if (!own->message().isEmpty()) return own->message();
        return QString::fromUtf8(typeid(failure).name());
    }
    return error_message(failure);
}

QVariantList point_list(const QPointF& point) { return {point.x(), point.y()}; }

QString row_ids(const QVariantList& rows) {
    QStringList ids;
    for (const QVariant& row : rows) ids << row.toMap().value(QStringLiteral("id")).toString();
    return ids.join(QLatin1Char(','));
}

// A missing, non-numeric, zero or negative size gives the fallback, so the height formulas that
// use it get a positive number.
double style_font_size(const QVariantMap& record, double fallback) {
    const QVariant size = record.value(QStringLiteral("style")).toMap().value(QStringLiteral("font_size"));
    bool ok = false;
    const double value = size.toDouble(&ok);
    return ok && value > 0 ? value : fallback;
}

}  // namespace

// ----- records -----------------------------------------------------------------------------------

QVariantMap BoardWorkspace::_default_data(const QString& kind) { return default_structured_data(kind); }

// The position is the centre of the new card, while the record stores its top left corner. At
// (500, 400) with 300 by 120, x becomes 350 and y 340.
QVariantMap BoardWorkspace::_record_for_card(const QString& kind, const QPointF& position, int index,
                                             QVariantMap further) {
    // A new todo card starts with room for a few rows; the stored table is the one-row height.
    const QSizeF fallback =
        kind == QLatin1String("todo") ? QSizeF(310, 210) : DEFAULT_CARD_SIZES.value(kind, QSizeF(280, 180));
    // Width and height are taken out of `further`, because they are needed for the corner before
    // the record is built; what stays in the map is laid over the record at the end.
    const double width =
        further.contains(QStringLiteral("width")) ? further.take(QStringLiteral("width")).toDouble() : fallback.width();
    const double height = further.contains(QStringLiteral("height")) ? further.take(QStringLiteral("height")).toDouble()
                                                                     : fallback.height();
    // The id is a provisional one. The index keeps cards apart that are made within the same clock
    // reading, and it also raises their z_index one by one.
    QVariantMap record = {
        {QStringLiteral("id"), QStringLiteral("pending-%1-%2").arg(now_ns()).arg(index)},
        {QStringLiteral("item_type"), kind},
        {QStringLiteral("title"), DEFAULT_TITLES.value(kind)},
        {QStringLiteral("text_content"), QString()},
        {QStringLiteral("structured_data"), _default_data(kind)},
        {QStringLiteral("x"), position.x() - width / 2},
        {QStringLiteral("y"), position.y() - height / 2},
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), height},
        {QStringLiteral("rotation"), 0.0},
        {QStringLiteral("z_index"), double(cards().size() + index)},
        {QStringLiteral("opacity"), 1.0},
        {QStringLiteral("is_locked"), 0},
        {QStringLiteral("style"), default_style(kind)},
    };
    // These values replace the defaults whole: structured data or a style passed in is not merged
    // with the default map.
    for (auto it = further.cbegin(); it != further.cend(); ++it) record.insert(it.key(), it.value());
    return record;
}

// ----- creation tools ----------------------------------------------------------------------------

void BoardWorkspace::_create_from_tool(const QVariantMap& payload) {
    // Each tool's branch goes back to basic operation itself, except table and free text, which do
    // so when their dialog or editor ends.
    _guarded(QStringLiteral("create_from_tool"), [this, payload] {
        if (!writable() || !board_id) return;
        // An edit still waiting in the property panel is settled first, so it does not get mixed
        // with the creation.
        _commit_pending_property_edit();
        const QString tool = payload.value(QStringLiteral("tool")).toString();
        const QPointF position = payload.value(QStringLiteral("position")).toPointF();
        if (tool == QLatin1String("todo")) {
            // No card exists yet at this point; one appears only if the dialog commits.
            _open_new_todo_dialog(position);
            _return_to_basic_operation();
        } else if (tool == QLatin1String("column")) {
            BoardCardItem* card = _make_card(_record_for_card(QStringLiteral("column"), position, 0,
                                                              {{QStringLiteral("title"), NEW_COLUMN_TITLE},
                                                               {QStringLiteral("width"), 300.0},
                                                               {QStringLiteral("height"), 120.0}}));
            _changed();
            scene->clearSelection();
            card->setSelected(true);
            _selection_changed();
            _return_to_basic_operation();
        } else if (tool == QLatin1String("table") || tool == QLatin1String("free_text")) {
            // Read before the card is made: it is the last history step without the card, and the
            // place to which the history is later cut back.
            const int base = _history_index;
            QVariantMap further;
            if (tool == QLatin1String("free_text")) further.insert(QStringLiteral("height"), 80.0);
            BoardCardItem* card = _make_card(_record_for_card(tool, position, 0, further));
            // The id and not the pointer is carried into the later turn, because the card can be
            // deleted or replaced before that.
            const QString id = card->item_id();
            _one_shot_history_base.insert(id, base);
            _changed();
            // One turn later, so that the press that made the card has finished.
            QTimer::singleShot(0, this, [this, id, tool] {
                if (_disposing) return;
                _guarded(QStringLiteral("create_from_tool"), [this, id, tool] {
                    if (tool == QLatin1String("table")) {
                        _finish_new_table(id);
                    } else if (BoardCardItem* card = card_by_id(id)) {
                        _begin_free_text_editor(card, true);
                    }
                });
            });
        } else if (tool == QLatin1String("arrow")) {
            const QPointF start = payload.value(QStringLiteral("start")).toPointF();
            const QPointF end = payload.value(QStringLiteral("end")).toPointF();
            // A shorter drag is taken for a click and makes no arrow. The lengths in x and y are
            // added, so (3, 0) is too short while (2, 2) is just enough.
            if ((end - start).manhattanLength() >= 4) {
                // The padding keeps the ends off the card's edge. From (100, 100) to (200, 100)
                // the corner is (76, 76), the width 148 and the height 60, as 48 is below the
                // minimum. The local ends are (24, 24) and (124, 24), with the control point
                // midway at (74, 24).
                constexpr double pad = 24;
                const double left = std::min(start.x(), end.x()) - pad;
                const double top = std::min(start.y(), end.y()) - pad;
                const double width = std::max(60.0, std::abs(end.x() - start.x()) + 2 * pad);
                const double height = std::max(60.0, std::abs(end.y() - start.y()) + 2 * pad);
                const QPointF local_start = start - QPointF(left, top);
                const QPointF local_end = end - QPointF(left, top);
                const QVariantMap data = {{QStringLiteral("start"), point_list(local_start)},
                                          {QStringLiteral("end"), point_list(local_end)},
                                          {QStringLiteral("control"), point_list((local_start + local_end) / 2)},
                                          {QStringLiteral("bend"), 0}};
                BoardCardItem* card =
                    _make_card(_record_for_card(QStringLiteral("arrow"), QPointF(left + width / 2, top + height / 2), 0,
                                                {{QStringLiteral("width"), width},
                                                 {QStringLiteral("height"), height},
                                                 {QStringLiteral("structured_data"), data}}));
                card->update();
                _changed();
            }
            _return_to_basic_operation();
        } else if (tool == QLatin1String("brush_stroke")) {
            const QVariantList points = payload.value(QStringLiteral("points")).toList();
            // A single point has no line to draw, so a mere click with the brush leaves nothing
            // behind.
            if (points.size() >= 2) {
                // The first point starts all four bounds, and the loop widens them until they
                // enclose the whole stroke.
                constexpr double pad = 28;
                double left = points.first().toPointF().x(), right = left;
                double top = points.first().toPointF().y(), bottom = top;
                for (const QVariant& value : points) {
                    const QPointF p = value.toPointF();
                    left = std::min(left, p.x());
                    right = std::max(right, p.x());
                    top = std::min(top, p.y());
                    bottom = std::max(bottom, p.y());
                }
                const QRectF box(QPointF(left, top), QPointF(right, bottom));
                QVariantList local;
                for (const QVariant& value : points) {
                    const QPointF p = value.toPointF();
                    // Points are stored relative to the card, so they need no change when it is
                    // moved. One at the top left of the stroke's box becomes (28, 28).
                    local << QVariant(QVariantList{p.x() - box.left() + pad, p.y() - box.top() + pad});
                }
                // The minimum of 60 matters only for a stroke less than 4 wide or high, since the
                // padding alone adds 56.
                BoardCardItem* card = _make_card(_record_for_card(
                    QStringLiteral("brush_stroke"), box.center(), 0,
                    {{QStringLiteral("width"), std::max(60.0, box.width() + 2 * pad)},
                     {QStringLiteral("height"), std::max(60.0, box.height() + 2 * pad)},
                     {QStringLiteral("style"), _brush_tool_style},
                     {QStringLiteral("structured_data"), QVariantMap{{QStringLiteral("points"), local}}}}));
                card->update();
                _changed();
            }
            _return_to_basic_operation();
        }
    });
}

void BoardWorkspace::_finish_new_table(const QString& card_id) {
    BoardCardItem* card = card_by_id(card_id);
    if (!card) return;
    TableEditorDialog dialog(card, this, this);
    const int result = board_dialog_hooks().exec(&dialog);
    // The autosave may have renamed the card while the dialog was open.
    card = card_by_id(card_id);
    // If the card is gone, its old id is still needed to clear its entry in the one-shot history.
    const QString id = card ? card->item_id() : card_id;
    if (result == QDialog::Accepted && card) {
        // The present state enters the history first; `_finalize_one_shot_history` then folds it
        // with the creation into a single step.
        _changed();
        _finalize_one_shot_history(id);
        _selection_changed();
    } else {
        // A dialog that was not accepted takes the new table off the board again, as though it had
        // not been made.
        _cancel_one_shot_item(id);
    }
    _return_to_basic_operation();
}

// ----- one-step history of a new card --------------------------------------------------------------

void BoardWorkspace::_finalize_one_shot_history(const QString& card_id) {
    // Replaces everything recorded since the card was created by one step. With a base of 4 and
    // steps 0 to 7, steps 0 to 4 stay and the present state becomes step 5. A card without an
    // entry is left alone, so a second call does nothing.
    if (!_one_shot_history_base.contains(card_id)) return;
    const int base = _one_shot_history_base.take(card_id).toInt();
    if (_history.isEmpty()) return;
    const QVariantList current = _snapshot();
    // A base of -1 means there was no step before the card, and then nothing is kept from the old
    // history.
    QVariantList kept = _history.mid(0, std::clamp(base + 1, 0, int(_history.size())));
    // If the board looks just like the last kept step, no copy is added, so undo has no step that
    // changes nothing.
    if (kept.isEmpty() || kept.last().toList() != current) kept.append(QVariant(current));
    _history = kept;
    _history_index = int(_history.size()) - 1;
    _history_actions();
}

void BoardWorkspace::_cancel_one_shot_item(const QString& card_id) {
    // Asked before take() removes the entry. The value itself cannot tell, because a missing entry
    // reads as 0 and 0 is a valid base.
    const bool has_base = _one_shot_history_base.contains(card_id);
    const int base = _one_shot_history_base.take(card_id).toInt();
    if (BoardCardItem* card = card_by_id(card_id)) {
        // removeItem hands the ownership back from the scene, so the card has to be deleted here.
        scene->removeItem(card);
        delete card;
    }
    if (has_base) {
        // With a base of 2 and five steps, steps 0 to 2 stay. The removed ones held the card, and
        // redo could otherwise bring it back.
        const int keep = std::clamp(base, -1, int(_history.size()) - 1);
        while (_history.size() > keep + 1) _history.removeLast();
        _history_index = keep;
        _history_actions();
        minimap->update();
    }
    // The autosave may have written the new card meanwhile: its removal is saved like any change.
    _changed();
}

// ----- todo cards --------------------------------------------------------------------------------

void BoardWorkspace::_save_before_todo_write() {
    if (!_dirty) return;
    if (!save())
        throw BoardError(last_save_error.isEmpty() ? QStringLiteral("当前灵感板尚有内容未保存") : last_save_error);
}

void BoardWorkspace::_todo_write_failed(const QString& status, const QString& notice, const std::exception& failure) {
    // The text is also kept for later: `_toggle_todo` puts it into its message box after calling
    // this.
    last_save_error = failure_message(failure);
    _show_save_status(status);
    notice_label->setText(notice + last_save_error);
}

void BoardWorkspace::_open_new_todo_dialog(const QPointF& position) {
    QVariantMap record = _record_for_card(QStringLiteral("todo"), position, 0);
    // The record only fills the dialog. The commit runs through the callback while the dialog is
    // open and builds a fresh record of its own, so the result of exec is not needed.
    TodoEditorDialog dialog(
        record, [this, position](const QVariantMap& result) { return _commit_new_todo(position, result); }, this);
    board_dialog_hooks().exec(&dialog);
}

bool BoardWorkspace::_commit_new_todo(const QPointF& position, const QVariantMap& payload) {
    // The store comes first and the canvas second: the card is put on the board only after the
    // repository has taken it, so a failure leaves nothing to take back.
    if (!writable()) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能添加待办事项。"));
    const QVariantList rows = normalized_todo_items(payload.value(QStringLiteral("items")), false).rows;
    if (rows.isEmpty()) throw BoardValidationError(EMPTY_TODO_MESSAGE);
    QVariantMap record = _record_for_card(QStringLiteral("todo"), position, 0);
    // The provisional id gives way to a lasting one, because this record is written at once under
    // it.
    record.insert(QStringLiteral("id"), hex_id());
    const QString title = payload.value(QStringLiteral("title")).toString().trimmed();
    record.insert(QStringLiteral("title"), title.isEmpty() ? TODO_TITLE : title);
    QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
    data.insert(QStringLiteral("items"), rows);
    record.insert(QStringLiteral("structured_data"), data);
    // Fits the height to the rows at the card's width, with 10 as font size when the style names
    // none.
    record.insert(QStringLiteral("height"), todo_card_height(rows, record.value(QStringLiteral("width")).toDouble(),
                                                             style_font_size(record, 10)));
    const QString card_id = record.value(QStringLiteral("id")).toString();
    try {
        _save_before_todo_write();
        // The card on the canvas keeps the id chosen here, so a different one in the store would
        // cut it off from its own row in later updates.
        if (repository->add_item(*board_id, record) != card_id)
            throw BoardError(QStringLiteral("数据库未保留待办卡 UUID"));
    } catch (const std::exception& failure) {
        _todo_write_failed(QStringLiteral("保存失败（待办卡未创建）"), QStringLiteral("待办事项创建失败："), failure);
        board_log().exception(LogLevel::Error,
                              QStringLiteral("create todo card failed board_id=%1 card_id=%2").arg(*board_id, card_id),
                              failure);
        // Passed on after the notice and the log entry, so that the caller of the commit also
        // learns that nothing was created.
        throw;
    }
    scene->clearSelection();
    BoardCardItem* card = _make_card(record);
    card->setSelected(true);
    // The open changes were saved before the write and the card is stored, so a waiting autosave
    // has nothing left to do.
    autosave_timer->stop();
    _show_save_status(QStringLiteral("已保存"));
    // The undo step is pushed directly, since the new card is already in the store.
    _push_history();
    minimap->update();
    _selection_changed();
    board_log().info(QStringLiteral("create todo card committed card_id=%1 item_ids=%2").arg(card_id, row_ids(rows)));
    return true;
}

void BoardWorkspace::_open_existing_todo_dialog(BoardCardItem* card) {
    _guarded(QStringLiteral("open_existing_todo_dialog"), [this, card] {
        if (!card || !writable()) return;
        // The callback looks the card up again by this id, since the card may have been removed or
        // replaced by the time the user confirms. It answers false if there is no such card.
        const QString id = card->item_id();
        TodoEditorDialog dialog(
            card->record(),
            [this, id](const QVariantMap& result) {
                BoardCardItem* current = card_by_id(id);
                return current ? _commit_existing_todo(current, result) : false;
            },
            this);
        board_dialog_hooks().exec(&dialog);
    });
}

bool BoardWorkspace::_commit_existing_todo(BoardCardItem* card, const QVariantMap& payload) {
    if (!writable()) throw BoardReadOnlyError(QStringLiteral("当前为只读模式，不能修改待办事项。"));
    // Only the pointer is compared, which works even for a card that has left the board; reading
    // its members before this test would not be allowed.
    if (!card || !cards().contains(card)) return false;
    const QVariantList rows = normalized_todo_items(payload.value(QStringLiteral("items")), false).rows;
    if (rows.isEmpty()) throw BoardValidationError(EMPTY_TODO_MESSAGE);
    QVariantMap record;
    try {
        _save_before_todo_write();
        // Taken after the save, which may have given the card another id.
        record = card->sync_record();
        const QString title = payload.value(QStringLiteral("title")).toString().trimmed();
        record.insert(QStringLiteral("title"), title.isEmpty() ? TODO_TITLE : title);
        QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
        data.insert(QStringLiteral("items"), rows);
        record.insert(QStringLiteral("structured_data"), data);
        const double height = record.contains(QStringLiteral("height"))
                                  ? record.value(QStringLiteral("height")).toDouble()
                                  : card->rect().height();
        // Editing lets the card grow but not shrink: with a height of 300 and rows that need 210
        // it stays at 300, so a size the user has chosen survives.
        record.insert(QStringLiteral("height"),
                      std::max(height, todo_card_height(rows, card->rect().width(), style_font_size(record, 10))));
        // Just the fields the dialog can affect are written; the place and style in the store are
        // left as they are.
        repository->update_item(card->item_id(), {{QStringLiteral("title"), record.value(QStringLiteral("title"))},
                                                  {QStringLiteral("structured_data"), data},
                                                  {QStringLiteral("height"), record.value(QStringLiteral("height"))}});
    } catch (const std::exception& failure) {
        _todo_write_failed(QStringLiteral("保存失败（原待办未修改）"), QStringLiteral("待办事项保存失败："), failure);
        board_log().exception(LogLevel::Error, QStringLiteral("edit todo card failed card_id=%1").arg(card->item_id()),
                              failure);
        throw;
    }
    // From here on the store holds the change, and the canvas follows. If the write fails, this is
    // not reached and the card still shows its old rows.
    card->replace_record(record);
    card->setRect(0, 0, card->rect().width(), record.value(QStringLiteral("height")).toDouble());
    autosave_timer->stop();
    _show_save_status(QStringLiteral("已保存"));
    _push_history();
    minimap->update();
    _selection_changed();
    board_log().info(
        QStringLiteral("edit todo card committed card_id=%1 item_ids=%2").arg(card->item_id(), row_ids(rows)));
    return true;
}

void BoardWorkspace::_toggle_todo(BoardCardItem* card, int row) {
    _guarded(QStringLiteral("toggle_todo"), [this, card, row] {
        if (!card || !writable() || !cards().contains(card)) return;
        const QString id = card->item_id();
        // The clicked row number is turned into the row's id before the save, and the row is found
        // again by that id in the record read afterwards.
        const QVariantList rows =
            normalized_todo_items(
                card->record().value(QStringLiteral("structured_data")).toMap().value(QStringLiteral("items")), false)
                .rows;
        // A click outside the rows, or on a card without any, changes nothing.
        if (row < 0 || row >= rows.size()) return;
        const QString row_id = rows.at(row).toMap().value(QStringLiteral("id")).toString();
        QVariantMap record;
        bool completed = false;
        try {
            _save_before_todo_write();
            // If the save renamed the card, the old id finds nothing, and the card's own present
            // id is used instead.
            BoardCardItem* current = card_by_id(card_by_id(id) ? id : card->item_id());
            if (!current) return;
            record = current->sync_record();
            QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
            QVariantList updated = normalized_todo_items(data.value(QStringLiteral("items")), false).rows;
            bool found = false;
            for (QVariant& value : updated) {
                QVariantMap entry = value.toMap();
                if (entry.value(QStringLiteral("id")).toString() != row_id) continue;
                // The new state is the opposite of what the fresh record says.
                completed = !todo_item_completed(entry);
                // The state is held under two keys, and both must be set alike, or readers of one
                // would disagree with readers of the other.
                entry.insert(QStringLiteral("completed"), completed);
                entry.insert(QStringLiteral("done"), completed);
                value = entry;
                found = true;
            }
            // The row is no longer there: nothing is written and no undo step is made.
            if (!found) return;
            data.insert(QStringLiteral("items"), updated);
            record.insert(QStringLiteral("structured_data"), data);
            repository->update_item(record.value(QStringLiteral("id")).toString(),
                                    {{QStringLiteral("structured_data"), data}});
        } catch (const std::exception& failure) {
            // The card on the canvas has not been touched yet, so there is nothing to turn back;
            // only the message is needed.
            _todo_write_failed(QStringLiteral("保存失败（勾选已恢复）"), QStringLiteral("待办勾选保存失败："), failure);
            board_log().exception(
                LogLevel::Error,
                QStringLiteral("toggle todo failed card_id=%1 todo_item_id=%2").arg(card->item_id(), row_id), failure);
            board_dialog_hooks().show(this, QMessageBox::Warning, QStringLiteral("保存失败"),
                                      QStringLiteral("勾选状态未修改：") + last_save_error);
            // The failure ends here with a message box and is not thrown on, unlike in the two
            // commit methods, which answer to an open dialog.
            return;
        }
        BoardCardItem* current = card_by_id(record.value(QStringLiteral("id")).toString());
        if (!current) return;
        current->replace_record(record);
        autosave_timer->stop();
        _show_save_status(QStringLiteral("已保存"));
        _push_history();
        _selection_changed();
        board_log().info(
            QStringLiteral("toggle todo committed card_id=%1 todo_item_id=%2 completed=%3")
                .arg(current->item_id(), row_id, completed ? QStringLiteral("True") : QStringLiteral("False")));
    });
}

bool BoardWorkspace::_persist_todo_item(BoardCardItem* card, const QString& reason) {
    if (!writable() || !card) return false;
    try {
        _save_before_todo_write();
        const QVariantMap r = card->sync_record();
        // This field has no default: a card without a group passes a null value, where the others
        // get a plain starting value.
        const QVariant group = r.value(QStringLiteral("group_id"));
        repository->update_item(
            r.value(QStringLiteral("id")).toString(),
            {{QStringLiteral("title"), r.value(QStringLiteral("title"), QString())},
             {QStringLiteral("text_content"), r.value(QStringLiteral("text_content"), QString())},
             {QStringLiteral("structured_data"), r.value(QStringLiteral("structured_data"), QVariantMap{})},
             {QStringLiteral("x"), r.value(QStringLiteral("x"), 0.0)},
             {QStringLiteral("y"), r.value(QStringLiteral("y"), 0.0)},
             {QStringLiteral("width"), r.value(QStringLiteral("width"), 280.0)},
             {QStringLiteral("height"), r.value(QStringLiteral("height"), 180.0)},
             {QStringLiteral("rotation"), r.value(QStringLiteral("rotation"), 0.0)},
             {QStringLiteral("z_index"), r.value(QStringLiteral("z_index"), 0.0)},
             {QStringLiteral("opacity"), r.value(QStringLiteral("opacity"), 1.0)},
             {QStringLiteral("is_locked"), r.value(QStringLiteral("is_locked"), 0)},
             {QStringLiteral("group_id"), group},
             {QStringLiteral("style"), r.value(QStringLiteral("style"), QVariantMap{})}});
        board_log().info(QStringLiteral("persist todo committed card_id=%1 reason=%2").arg(card->item_id(), reason));
    } catch (const std::exception& failure) {
        _todo_write_failed(QStringLiteral("保存失败"), QStringLiteral("待办事项保存失败："), failure);
        board_log().exception(LogLevel::Error,
                              QStringLiteral("persist todo failed card_id=%1 reason=%2").arg(card->item_id(), reason),
                              failure);
        return false;
    }
    _show_save_status(QStringLiteral("已保存"));
    return true;
}

// ----- canvas editors ----------------------------------------------------------------------------

void BoardWorkspace::_place_inline_editor(BoardCardItem* card, QWidget* editor, const QRectF& region, bool is_new,
                                          const QString& context) {
    // There is one set of `_inline_*` fields for the whole board. An editor that is still open
    // must be ended before they are filled again, or its text would be committed to the wrong
    // card.
    _commit_inline_editor();
    auto* proxy = scene->addWidget(editor);
    // Far above the z values that new cards get from the number of cards, so that no card covers
    // the editor.
    proxy->setZValue(100000);
    proxy->setPos(card->mapToScene(region.topLeft()));
    // Small regions are widened to at least 80 by 26, which keeps the editor usable on a tiny
    // card.
    editor->resize(round_half_even_to_int(std::max(80.0, region.width())),
                   round_half_even_to_int(std::max(26.0, region.height())));
    proxy->setFocus();
    _inline_editor = editor;
    _inline_proxy = proxy;
    _inline_item = card;
    _inline_new = is_new;
    _inline_context = context;
    editor->show();
    editor->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(editor)) line->selectAll();
    QPointer<QWidget> guard(editor);
    QTimer::singleShot(ARM_DELAY_MS, this, [this, guard] {
        // Within the delay the editor may have been closed, or another one opened; the guard
        // becomes null when the widget is deleted, and the comparison catches a successor.
        if (!guard || guard != _inline_editor || _disposing) return;
        if (auto* line = qobject_cast<CanvasLineEditor*>(guard.data())) line->_focus_commit_armed = true;
        if (auto* text = qobject_cast<CanvasTextEditor*>(guard.data())) text->_focus_commit_armed = true;
        // A widget embedded in a scene receives keys through its proxy, so both get the focus.
        if (_inline_proxy) _inline_proxy->setFocus();
        guard->setFocus();
    });
}

void BoardWorkspace::_begin_inline_edit(BoardCardItem* card, const QPointF& local_point) {
    _guarded(QStringLiteral("begin_inline_edit"), [this, card, local_point] {
        if (!card || !writable()) return;
        const QString kind = card->item_type();
        if (kind == QLatin1String("todo")) {
            _open_existing_todo_dialog(card);
        } else if (kind == QLatin1String("column")) {
            const QRectF title = card->_column_title_region;
            // An empty region means that the title's place is not known, and then a hit anywhere
            // on the column opens the editor.
            if (title.isEmpty() || title.contains(local_point)) _begin_column_title_editor(card);
        } else if (kind == QLatin1String("free_text")) {
            _begin_free_text_editor(card, false);
        }
    });
}

void BoardWorkspace::_begin_column_title_editor(BoardCardItem* card) {
    QString title = card->record().value(QStringLiteral("title")).toString();
    if (title.isEmpty()) title = NEW_COLUMN_TITLE;
    auto* editor = new CanvasLineEditor(title);
    const QString id = card->item_id();
    // The shared ending of the title editor for its different signals. A signal from an editor
    // that is no longer the current one is ignored, and if the card has gone the editor is simply
    // taken away.
    const auto end = [this, editor, id](const QString& text) {
        if (_inline_editor != editor) return;
        if (BoardCardItem* current = card_by_id(id))
            _commit_column_title(current, text);
        else
            _dispose_inline_editor();
    };
    connect(editor, &QLineEdit::textChanged, this, [this, editor, id](const QString& text) {
        if (_inline_editor != editor) return;
        if (BoardCardItem* current = card_by_id(id)) {
            // The title reaches the record with every change, so an autosave during typing stores
            // it. The undo step waits for the commit.
            current->update_record([&text](QVariantMap& r) { r.insert(QStringLiteral("title"), text); });
            _mark_inline_model_dirty();
        }
    });
    connect(editor, &CanvasLineEditor::committed, this, end);
    connect(editor, &CanvasLineEditor::enter_pressed, this, end);
    // Esc and a right click keep what was typed too.
    connect(editor, &CanvasLineEditor::cancelled, this, [editor, end] { end(editor->text()); });
    // A held Backspace goes on past the cleared title: that ends nothing here, the editing goes on
    // and a click away or Enter still stores what is typed next.
    connect(editor, &CanvasLineEditor::empty_backspace, this, [this, editor] {
        if (_inline_editor == editor) editor->resume();
    });
    QRectF region = card->_column_title_region;
    // Without a known title region, a strip at the top is used: for a column 300 wide it is 272
    // wide and 30 high.
    if (region.isEmpty()) region = QRectF(14, 10, card->rect().width() - 28, 30);
    _place_inline_editor(card, editor, region, false, COLUMN_TITLE_CONTEXT);
}

void BoardWorkspace::_commit_column_title(BoardCardItem* card, const QString& text) {
    // The editor goes first, so that the steps after it find no open editor and cannot commit the
    // same title twice.
    _dispose_inline_editor();
    const QString title = committed_column_title(text);
    card->update_record([&title](QVariantMap& r) { r.insert(QStringLiteral("title"), title); });
    _changed();
    save();
    _selection_changed();
    view->setFocus();
}

// Marks the board for the autosave without adding an undo step, so typing a word does not fill the
// history with single letters.
void BoardWorkspace::_mark_inline_model_dirty() {
    if (_loading || !writable()) return;
    _dirty = true;
    _show_save_status(QStringLiteral("正在保存"));
    _schedule_autosave();
    minimap->update();
}

void BoardWorkspace::_begin_free_text_editor(BoardCardItem* card, bool is_new) {
    const QVariantMap style = card->record().value(QStringLiteral("style")).toMap();
    auto* editor = new CanvasTextEditor(card->record().value(QStringLiteral("text_content")).toString());
    // A style without a font family uses the preferred one; the size falls back to 18, the same
    // number as in the height formula of `_commit_free_text`.
    QString family = style.value(QStringLiteral("font_family")).toString();
    if (family.isEmpty()) family = preferred_free_text_font();
    QFont font(family);
    // As the card draws it, so the lines break where they will once the editor closes.
    font.setStyleStrategy(QFont::PreferNoShaping);
    font.setPointSizeF(style_font_size(card->record(), 18));
    font.setBold(value_is_truthy(style.value(QStringLiteral("bold"))));
    font.setItalic(value_is_truthy(style.value(QStringLiteral("italic"))));
    font.setUnderline(value_is_truthy(style.value(QStringLiteral("underline"))));
    editor->setFont(font);
    // The more specific key is asked first, then the general one, then a fixed colour; the
    // background below follows the same order.
    QString color = style.value(QStringLiteral("text_color")).toString();
    if (color.isEmpty()) color = style.value(QStringLiteral("color")).toString();
    if (color.isEmpty()) color = QStringLiteral("#222222");
    QString background = style.value(QStringLiteral("background_color")).toString();
    if (background.isEmpty()) background = style.value(QStringLiteral("background")).toString();
    if (background.isEmpty()) background = QStringLiteral("#FFF1A8");
    editor->setStyleSheet(QStringLiteral("QPlainTextEdit{background:") + background +
                          QStringLiteral(";border:1px dashed #2F80ED;color:") + color +
                          QStringLiteral(";padding:2px;}"));
    const QString id = card->item_id();
    // What is typed goes into the card at once, so that the autosave writes it within its cap while
    // typing goes on; the commit then sizes the card and makes it one undo step.
    connect(editor, &QPlainTextEdit::textChanged, this, [this, editor, id] {
        if (_inline_editor != editor) return;
        BoardCardItem* current = card_by_id(id);
        const QString text = editor->toPlainText();
        // Text equal to the record's is no change, so a signal that alters nothing does not make
        // the board dirty.
        if (!current || current->record().value(QStringLiteral("text_content")).toString() == text) return;
        current->update_record([&text](QVariantMap& r) { r.insert(QStringLiteral("text_content"), text); });
        current->update();
        _mark_inline_model_dirty();
    });
    connect(editor, &CanvasTextEditor::committed, this, [this, editor, id](const QString& text) {
        if (_inline_editor != editor) return;
        // The card is looked up anew, since it may have been deleted while the editor was open.
        if (BoardCardItem* current = card_by_id(id))
            _commit_free_text(current, text);
        else
            _dispose_inline_editor();
    });
    connect(editor, &CanvasTextEditor::cancelled, this, [this, editor] {
        if (_inline_editor == editor) _cancel_inline_editor(true);
    });
    // Read before typing can change the record; it is what a cancel puts back.
    const QString original = card->record().value(QStringLiteral("text_content")).toString();
    _place_inline_editor(card, editor, QRectF(0, 0, card->rect().width(), std::max(60.0, card->rect().height())),
                         is_new, FREE_TEXT_CONTEXT);
    // Set only after the editor is placed: placing it may dispose of an earlier one, and that
    // clears this field.
    _inline_original_text = original;
    // Also set afterwards, because disposing of an earlier editor on the same card would lower the
    // flag again.
    card->_text_under_editor = true;
    card->update();
}

void BoardWorkspace::_commit_free_text(BoardCardItem* card, const QString& raw) {
    // Remembered before the editor is disposed of, which sets the field back to false.
    const bool is_new = _inline_new;
    _dispose_inline_editor();
    QString text = raw;
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    const QString id = card->item_id();
    // A new card with nothing but blanks is taken off the board again. An existing card that was
    // emptied stays, with an empty text.
    if (is_new && text.trimmed().isEmpty()) {
        _cancel_one_shot_item(id);
        _return_to_basic_operation();
        return;
    }
    const QStringList lines = text.split(QLatin1Char('\n'));
    qsizetype longest = 0;
    for (const QString& line : lines) longest = std::max(longest, line.size());
    // Estimates the lines from the breaks or from the longest line at 28 characters each,
    // whichever is more, and at least one. A single line of 57 characters gives (57 + 27) / 28 =
    // 3.
    const int count = std::max({qsizetype(1), lines.size(), (longest + 27) / 28});
    const double font_size = style_font_size(card->record(), 18);
    // Three lines at size 18 give 3 * 28 + 12 = 96. One line would give 40 and gets the minimum of
    // 52. The width is left as it is.
    const double height = std::max(52.0, count * (font_size + 10) + 12);
    card->update_record([&text](QVariantMap& r) { r.insert(QStringLiteral("text_content"), text); });
    card->setRect(0, 0, card->rect().width(), height);
    card->update();
    _changed();
    _selection_changed();
    if (is_new) {
        // Has to follow `_changed`, so that the creation, the steps since then and the text become
        // one undo step.
        _finalize_one_shot_history(id);
        _return_to_basic_operation();
    } else {
        view->setFocus();
    }
}

void BoardWorkspace::_commit_inline_editor() {
    if (auto* line = qobject_cast<CanvasLineEditor*>(_inline_editor)) {
        if (!line->finished()) {
            // The commit itself runs in the handlers connected when the editor was opened;
            // finishing the editor sets them off.
            line->finish();
        } else if (_inline_item && cards().contains(_inline_item)) {
            // An end that closed nothing must not leave the editor over the card for good.
            _commit_column_title(_inline_item, line->text());
        } else {
            _dispose_inline_editor();
        }
    } else if (auto* text = qobject_cast<CanvasTextEditor*>(_inline_editor)) {
        text->finish();
    }
}

void BoardWorkspace::_cancel_inline_editor(bool return_basic) {
    if (!_inline_editor) {
        // Even without an editor the call can end a creation tool, as the caller asks for.
        if (return_basic) _return_to_basic_operation();
        return;
    }
    if (_inline_context.toString() == COLUMN_TITLE_CONTEXT) {
        auto* line = qobject_cast<CanvasLineEditor*>(_inline_editor);
        BoardCardItem* card = _inline_item;
        // Copied out before the commit, which takes the editor away.
        const QString text = line ? line->text() : QString();
        if (card && cards().contains(card))
            _commit_column_title(card, text);
        else
            _dispose_inline_editor();
    } else {
        const bool was_new = _inline_new;
        // The card may have left the board in the meantime; it then counts as none, and just the
        // editor is closed.
        BoardCardItem* card = _inline_item && cards().contains(_inline_item) ? _inline_item : nullptr;
        auto* text_editor = qobject_cast<CanvasTextEditor*>(_inline_editor);
        const QString typed = text_editor ? text_editor->toPlainText() : QString();
        if (was_new && card && writable() && !typed.trimmed().isEmpty()) {
            // The text of a new card is stored while it is typed, so Esc can no longer mean that
            // the card never was: it ends the editing and keeps the card, its creation and text
            // one undo step, as a click away would.
            _commit_free_text(card, typed);
            // The commit of a new card goes back to basic operation itself, so the call at the end
            // is skipped.
            return;
        }
        const QString id = card ? card->item_id() : QString();
        const QString original = _inline_original_text;
        // The editor must go before `_cancel_one_shot_item` deletes the card, because disposing
        // still lowers a flag on it. The id and the original text were copied for the same reason:
        // this clears the fields.
        _dispose_inline_editor();
        if (was_new && !id.isEmpty()) {
            _cancel_one_shot_item(id);
        } else if (card && card->record().value(QStringLiteral("text_content")).toString() != original) {
            // The typed text reached the card (and maybe the store) while it was typed: a cancel
            // puts the text back as it was before editing.
            card->update_record([&original](QVariantMap& r) { r.insert(QStringLiteral("text_content"), original); });
            card->update();
            // The typed text may already be stored, so the restored one has to be saved too. No
            // undo step is needed, since the typing made none.
            _mark_inline_model_dirty();
        }
    }
    if (return_basic) _return_to_basic_operation();
}

void BoardWorkspace::_dispose_inline_editor() {
    // The board is asked first whether it still has the card, before anything is read from it; the
    // flag is then lowered so that the card draws its text again.
    if (_inline_item && cards().contains(_inline_item) && _inline_item->_text_under_editor) {
        _inline_item->_text_under_editor = false;
        _inline_item->update();
    }
    // The pointers are moved to local guards and the fields emptied before the widgets are taken
    // down. A handler that runs in between finds no current editor and returns.
    QPointer<QWidget> editor = _inline_editor;
    QPointer<QGraphicsProxyWidget> proxy = _inline_proxy;
    _inline_editor = nullptr;
    _inline_proxy = nullptr;
    _inline_item = nullptr;
    _inline_new = false;
    _inline_context = QVariant();
    _inline_original_text.clear();
    if (editor) {
        // Marked finished so that the focus change of its removal commits nothing.
        if (auto* line = qobject_cast<CanvasLineEditor*>(editor.data())) {
            line->blockSignals(true);
            line->finish();
        } else if (auto* text = qobject_cast<CanvasTextEditor*>(editor.data())) {
            text->blockSignals(true);
            text->finish();
        }
    }
    if (proxy) {
        // Takes the editor out of the proxy, so that each is deleted on its own and the proxy does
        // not delete the widget along with itself.
        if (editor) proxy->setWidget(nullptr);
        if (proxy->scene()) proxy->scene()->removeItem(proxy);
        proxy->deleteLater();
    }
    // Deleted later and not at once, because this often runs inside a signal of that very editor.
    if (editor) editor->deleteLater();
}

void BoardWorkspace::_canvas_pointer_pressed(QGraphicsItem* item, Qt::MouseButton button) {
    _guarded(QStringLiteral("canvas_pointer_pressed"), [this, item, button] {
        if (!_inline_editor) return;
        // The pressed item may be nested in the editor's proxy, so its parents are walked up; a
        // press inside the editor must not end it.
        for (QGraphicsItem* walk = item; walk; walk = walk->parentItem())
            if (walk == _inline_proxy) return;
        // A press elsewhere ends the editing: the right button as a cancel with a return to basic
        // operation, the left one as a commit. Other buttons leave the editor open.
        if (button == Qt::RightButton)
            _cancel_inline_editor(true);
        else if (button == Qt::LeftButton)
            _commit_inline_editor();
    });
}

}  // namespace qimu
