// The editing session of the board page: which board is open, loading it into the scene and
// writing it back, the autosave, the whole-board undo history, recovery snapshots, the switch
// between writable and read-only, and the session operations the window calls.

#include "boards/board_workspace.h"

#include <algorithm>
#include <chrono>

#include <QAction>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QTimer>

#include "boards/board_canvas_view.h"
#include "boards/board_minimap.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "core/logging.h"

namespace qimu {

namespace {

constexpr int HISTORY_LIMIT = 100;
const QString SAVED_TEXT = QStringLiteral("已保存");
const QString SAVING_TEXT = QStringLiteral("正在保存");
const QString UNTITLED_TEXT = QStringLiteral("未命名灵感板");
constexpr int TITLE_ELIDE_WIDTH = 420;

Logger board_log() { return get_logger(QStringLiteral("qimu.inspiration_board_ui")); }

QString failure_text(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const Error*>(&failure)) {
        if (!own->message().isEmpty()) return own->message();
        return QString::fromUtf8(typeid(failure).name());
    }
    return error_message(failure);
}

QString todo_ids_text(const QList<BoardCardItem*>& cards) {
    QStringList ids;
    for (BoardCardItem* card : cards)
        if (card->item_type() == QLatin1String("todo")) ids << card->item_id();
    ids.sort();
    return QStringLiteral("[") + ids.join(QStringLiteral(", ")) + QStringLiteral("]");
}

// The id renaming of a first save, applied to one record: its id, its column and its children.
QVariantMap renamed_record(QVariantMap record, const QHash<QString, QString>& renames) {
    const QString id = record.value(QStringLiteral("id")).toString();
    if (renames.contains(id)) record.insert(QStringLiteral("id"), renames.value(id));
    if (!record.contains(QStringLiteral("structured_data")))
        record.insert(QStringLiteral("structured_data"), QVariantMap{});
    const QString container = record.value(QStringLiteral("container_id")).toString();
    if (renames.contains(container)) record.insert(QStringLiteral("container_id"), renames.value(container));
    const QVariant children = record.value(QStringLiteral("child_ids"));
    if (children.typeId() == QMetaType::QVariantList || children.typeId() == QMetaType::QStringList) {
        QVariantList renamed;
        for (const QVariant& child : children.toList())
            renamed << (renames.contains(child.toString()) ? QVariant(renames.value(child.toString())) : child);
        record.insert(QStringLiteral("child_ids"), renamed);
    }
    return record;
}

bool record_needs_rename(const QVariantMap& record, const QHash<QString, QString>& renames) {
    if (renames.contains(record.value(QStringLiteral("id")).toString())) return true;
    if (renames.contains(record.value(QStringLiteral("container_id")).toString())) return true;
    for (const QVariant& child : record.value(QStringLiteral("child_ids")).toList())
        if (renames.contains(child.toString())) return true;
    return false;
}

}  // namespace

const QString BoardWorkspace::SAVE_FAILED_TEXT = QStringLiteral("保存失败（点击重试）");

// ----- states ----------------------------------------------------------------------------------

QVariantList BoardWorkspace::records() {
    QList<BoardCardItem*> items = cards();
    // Bottom first, so that cards of equal stacking value keep their order through a reload.
    std::stable_sort(items.begin(), items.end(),
                     [](BoardCardItem* a, BoardCardItem* b) { return a->zValue() < b->zValue(); });
    QVariantList out;
    out.reserve(items.size());
    for (BoardCardItem* card : items) out << QVariant(card->sync_record());
    return out;
}

QVariantList BoardWorkspace::_snapshot() {
    QVariantList state = records();
    const QString resolved = QStringLiteral("resolved_attachment");
    for (QVariant& value : state) {
        // Removing from a shared map copies it even when the key is absent: only cards with a
        // picture pay for that, the others stay shared with the scene and the history.
        const QVariantMap& record = *static_cast<const QVariantMap*>(value.constData());
        if (!record.contains(resolved)) continue;
        QVariantMap stripped = record;
        stripped.remove(resolved);
        value = stripped;
    }
    return state;
}

void BoardWorkspace::_push_history() {
    QVariantList state = _snapshot();
    if (_history_index >= 0 && _history_index < _history.size()) {
        const QVariantList current = _history.at(_history_index).toList();
        // Records that did not change keep sharing the previous state's data, so that a hundred
        // states of one moved card cost little more than one. A card left alone hands out the map
        // the state holds already, which compares at the cost of a pointer; only the cards that
        // moved out of place are looked up by id.
        bool differs = current.size() != state.size();
        QHash<QString, int> previous;
        for (int i = 0; i < state.size(); ++i) {
            QVariant& value = state[i];
            if (i < current.size() && current.at(i) == value) {
                value = current.at(i);
                continue;
            }
            differs = true;
            if (previous.isEmpty())
                for (int k = 0; k < current.size(); ++k)
                    previous.insert(current.at(k).toMap().value(QStringLiteral("id")).toString(), k);
            const auto found = previous.constFind(value.toMap().value(QStringLiteral("id")).toString());
            if (found != previous.constEnd() && current.at(*found) == value) value = current.at(*found);
        }
        if (!differs) return;
    }
    while (_history.size() > _history_index + 1) _history.removeLast();
    _history.append(QVariant(state));
    while (_history.size() > HISTORY_LIMIT) _history.removeFirst();
    _history_index = int(_history.size()) - 1;
    _history_actions();
}

void BoardWorkspace::_history_actions() {
    const bool can_write = writable();
    if (undo_action) undo_action->setEnabled(can_write && _history_index > 0);
    if (redo_action) redo_action->setEnabled(can_write && _history_index >= 0 && _history_index < _history.size() - 1);
}

void BoardWorkspace::_schedule_autosave() {
    // Each change restarts the wait, so a stream of changes (a drag, undo pressed repeatedly,
    // typing) would otherwise put the save off for as long as it lasts.
    _autosave_wait.restart(autosave_timer);
}

void BoardWorkspace::_changed() {
    if (_loading || !writable()) return;
    _dirty = true;
    _show_save_status(SAVING_TEXT);
    _schedule_autosave();
    _push_history();
    minimap->update();
}

BoardCardItem* BoardWorkspace::_make_card(QVariantMap record) {
    const QString attachment = record.value(QStringLiteral("attachment_path")).toString();
    if (!attachment.isEmpty() && repository) {
        // Only a name that stays inside the attachment folder is joined to it.
        const QString resolved = _resolve_attachment(attachment);
        if (!resolved.isEmpty()) record.insert(QStringLiteral("resolved_attachment"), resolved);
    }
    // Moved, not copied: the card's own edits (a height it needs) then write into a map nobody else holds.
    auto* card = new BoardCardItem(std::move(record), asset_resolver,
                                   [this](const QString& name) { return _resolve_attachment(name); });
    card->setFlag(QGraphicsItem::ItemIsMovable, writable() && !card->is_locked());
    scene->addItem(card);
    return card;
}

void BoardWorkspace::_restore_history(const QVariantList& state) {
    board_log().info(QStringLiteral("scene refresh before card_ids=%1 reason=history").arg(todo_ids_text(cards())));
    // The scene is rebuilt: a canvas editor left open would go with it and leave the page holding
    // a deleted widget.
    _dispose_inline_editor();
    _loading = true;
    scene->clear();
    for (const QVariant& record : state) _make_card(record.toMap());
    _reflow_saved_columns();
    _loading = false;
    _dirty = true;
    _show_save_status(SAVING_TEXT);
    _schedule_autosave();
    _history_actions();
    minimap->update();
    _selection_changed();
    board_log().info(QStringLiteral("scene refresh after card_ids=%1 reason=history").arg(todo_ids_text(cards())));
}

void BoardWorkspace::undo() {
    _guarded(QStringLiteral("undo"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        // Text typed into a canvas editor is a step of its own, the one undone first.
        _commit_inline_editor();
        if (_history_index <= 0) return;
        --_history_index;
        _restore_history(_history.at(_history_index).toList());
    });
}

void BoardWorkspace::redo() {
    _guarded(QStringLiteral("redo"), [this] {
        if (!writable()) return;
        _commit_pending_property_edit();
        // Text typed into a canvas editor is a step of its own: after it nothing is left to redo.
        _commit_inline_editor();
        if (_history_index < 0 || _history_index >= _history.size() - 1) return;
        ++_history_index;
        _restore_history(_history.at(_history_index).toList());
    });
}

// ----- saving ----------------------------------------------------------------------------------

void BoardWorkspace::_show_save_status(const QString& text) {
    save_label->setText(text);
    // The failed state reads as a link: a click there tries again.
    save_label->setCursor(text == SAVE_FAILED_TEXT ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void BoardWorkspace::_show_property_edit_status() {
    if (_loading || !board_id || !writable()) return;
    // A failed save keeps its own status: a click on it still retries.
    if (_pending_property_commit && save_label->text() == SAVED_TEXT) {
        _show_save_status(SAVING_TEXT);
    } else if (!_pending_property_commit && !_dirty && save_label->text() == SAVING_TEXT) {
        // The typed text changed nothing (its card left, or it was typed back): the board is saved.
        _show_save_status(SAVED_TEXT);
    }
}

bool BoardWorkspace::save() {
    if (!_dirty || !board_id || !writable()) return true;
    try {
        QHash<QString, QString> renames;
        const QList<BoardCardItem*> all = cards();
        for (int position = 0; position < all.size(); ++position) {
            const QString id = all.at(position)->item_id();
            if (!id.startsWith(QLatin1String("pending-"))) continue;
            const qint64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            renames.insert(id, QStringLiteral("item-%1-%2").arg(now).arg(position));
        }
        if (!renames.isEmpty()) {
            for (BoardCardItem* card : all) {
                if (!record_needs_rename(card->record(), renames) &&
                    card->record().contains(QStringLiteral("structured_data")))
                    continue;
                card->update_record([&renames](QVariantMap& record) { record = renamed_record(record, renames); });
            }
            QVariantMap moved;
            for (auto it = _one_shot_history_base.cbegin(); it != _one_shot_history_base.cend(); ++it)
                moved.insert(renames.value(it.key(), it.key()), it.value());
            _one_shot_history_base = moved;
            for (auto it = renames.cbegin(); it != renames.cend(); ++it) _renamed_ids.insert(it.key(), it.value());
            // Undo must not bring a stored card back under its old pending id: every state learns
            // the new ids too.
            for (QVariant& state_value : _history) {
                QVariantList state = state_value.toList();
                bool touched = false;
                for (QVariant& record : state) {
                    if (!record_needs_rename(record.toMap(), renames)) continue;
                    record = renamed_record(record.toMap(), renames);
                    touched = true;
                }
                if (touched) state_value = state;
            }
        }
        repository->replace_items(*board_id, _snapshot(), &_items_written);
        const QPointF centre = view->mapToScene(view->viewport()->rect().center());
        repository->update_board(*board_id, {{QStringLiteral("viewport_x"), centre.x()},
                                             {QStringLiteral("viewport_y"), centre.y()},
                                             {QStringLiteral("viewport_scale"), view->transform().m11()}});
        _dirty = false;
        last_save_error.clear();
        // Text still open in a property field is not part of what was written.
        _show_save_status(_pending_property_commit ? SAVING_TEXT : SAVED_TEXT);
        emit board_saved(*board_id);
        _sync_ai_selection();
        return true;
    } catch (const std::exception& failure) {
        last_save_error = failure_text(failure);
        _show_save_status(SAVE_FAILED_TEXT);
        return false;
    }
}

bool BoardWorkspace::flush() {
    _commit_pending_property_edit();
    // Another page, a restore or the window's close comes next: an open canvas editor ends here.
    _commit_inline_editor();
    autosave_timer->stop();
    return save();
}

void BoardWorkspace::_save_status_clicked() {
    if (save_label->text() != SAVE_FAILED_TEXT) return;
    _guarded(QStringLiteral("retry_save"), [this] {
        if (!flush()) throw BoardError(last_save_error);
    });
}

// ----- opening ---------------------------------------------------------------------------------

void BoardWorkspace::open_board(const QString& id) {
    _commit_pending_property_edit();
    _commit_inline_editor();
    // Switching away must not drop what the user did on the open board.
    if (board_id && _dirty && !save()) throw BoardValidationError(last_save_error);
    ++_board_session_serial;
    board_log().info(QStringLiteral("scene refresh before card_ids=%1 reason=open_board").arg(todo_ids_text(cards())));
    const std::optional<QVariantMap> board = repository->board(id, true);
    if (!board) throw BoardValidationError(QStringLiteral("灵感板不存在。"));
    const bool can_write = writable();

    bool recovered = false;
    QVariantList to_load;
    QList<QVariantMap> stored_items;
    if (can_write) {
        const std::optional<QVariantMap> snapshot = repository->latest_recovery_snapshot(id, true);
        if (snapshot && snapshot->value(QStringLiteral("created_at")).toString() >
                            board->value(QStringLiteral("updated_at")).toString()) {
            if (board_dialog_hooks().ask(
                    this, QStringLiteral("恢复灵感板编辑"),
                    QStringLiteral("发现未完成的灵感板编辑，是否恢复？\n恢复前会保留当前已保存版本。"))) {
                // The saved version stays available as a clean snapshot, as the question promises.
                stored_items = repository->items(id);
                QVariantList stored;
                for (const QVariantMap& item : stored_items) stored << item;
                repository->create_recovery_snapshot(id, stored, true);
                to_load = snapshot->value(QStringLiteral("payload")).toMap().value(QStringLiteral("items")).toList();
                recovered = true;
            }
        }
    }
    if (!recovered) {
        stored_items = repository->items(id);
        for (const QVariantMap& item : stored_items) to_load << item;
    }

    _loading = true;
    scene->clear();
    _renamed_ids.clear();
    board_id = id;
    // What the store holds now is what the next save compares with.
    if (can_write)
        InspirationBoardRepository::remember_items(id, stored_items, _items_written);
    else
        _items_written.clear();
    for (const QVariant& value : to_load) {
        QVariantMap record = value.toMap();
        if (record.value(QStringLiteral("item_type")).toString() == QLatin1String("todo")) {
            QVariantMap data = record.value(QStringLiteral("structured_data")).toMap();
            const TodoNormalization normal = normalized_todo_items(data.value(QStringLiteral("items")), true);
            data.insert(QStringLiteral("items"), normal.rows);
            record.insert(QStringLiteral("structured_data"), data);
            const QString card_id = record.value(QStringLiteral("id")).toString();
            if (normal.changed && !recovered && can_write) {
                try {
                    repository->update_item(card_id, {{QStringLiteral("structured_data"), data}});
                    QStringList row_ids;
                    for (const QVariant& row : normal.rows)
                        row_ids << row.toMap().value(QStringLiteral("id")).toString();
                    board_log().info(QStringLiteral("upgraded legacy todo item ids card_id=%1 item_ids=%2")
                                         .arg(card_id, row_ids.join(QStringLiteral(","))));
                } catch (const std::exception& failure) {
                    board_log().exception(LogLevel::Error,
                                          QStringLiteral("legacy todo item id upgrade failed card_id=%1").arg(card_id),
                                          failure);
                }
            }
        }
        _make_card(record);
    }
    const bool reflowed = can_write && _reflow_saved_columns();
    board_log().info(QStringLiteral("scene refresh after card_ids=%1 reason=open_board").arg(todo_ids_text(cards())));
    if (can_write)
        repository->update_board(id, {{QStringLiteral("last_opened_at"),
                                       QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))}});
    set_board_title(board->value(QStringLiteral("name")).toString());
    _loading = false;
    _dirty = reflowed;
    _history.clear();
    _history_index = -1;
    _push_history();
    _show_save_status(reflowed ? SAVING_TEXT : SAVED_TEXT);

    const double scale = std::clamp(board->value(QStringLiteral("viewport_scale"), 1.0).toDouble(), 0.1, 4.0);
    view->resetTransform();
    view->scale(scale > 0 ? scale : 1.0, scale > 0 ? scale : 1.0);
    view->centerOn(board->value(QStringLiteral("viewport_x"), 0.0).toDouble(),
                   board->value(QStringLiteral("viewport_y"), 0.0).toDouble());
    for (BoardCardItem* card : cards()) card->setFlag(QGraphicsItem::ItemIsMovable, can_write && !card->is_locked());
    _selection_changed();
    minimap->update();
    _ensure_property_panel_width();
    view->setFocus();
    if (recovered || reflowed) {
        _dirty = true;
        _show_save_status(SAVING_TEXT);
        _schedule_autosave();
    }
    _history_actions();
    if (ai_panel) ai_panel->set_board_context(board_id, can_write, _board_session_serial);
}

void BoardWorkspace::set_writable(bool flag, bool update_repository) {
    const bool was_writable = writable();
    QString unsaved_error;
    if (was_writable && !flag && board_id && _dirty) {
        // Losing write permission must not lose edits: write them while the store still takes
        // writes, and keep them as a recovery offer when even that fails.
        _commit_pending_property_edit();
        _commit_inline_editor();
        if (!flush()) {
            try {
                repository->create_recovery_snapshot(*board_id, _snapshot(), false);
            } catch (const std::exception&) {
            }
            unsaved_error = last_save_error;
        }
    }
    if (update_repository && repository) repository->set_writable(flag);
    _ui_writable = flag && repository != nullptr && repository->writable();
    if (was_writable && !_ui_writable) {
        autosave_timer->stop();
        _cancel_inline_editor(false);
        _clear_active_tool();
        if (board_id) {
            _dirty = false;
            open_board(*board_id);
        }
    }
    _apply_writable_controls();
    for (BoardCardItem* card : cards()) card->setFlag(QGraphicsItem::ItemIsMovable, _ui_writable && !card->is_locked());
    _history_actions();
    if (ai_panel) ai_panel->set_writable(_ui_writable);
    if (!unsaved_error.isEmpty()) notice_label->setText(unsaved_error);
}

// ----- recovery and clean-up ---------------------------------------------------------------------

void BoardWorkspace::_recovery_snapshot() {
    if (!board_id || !_dirty || !writable()) return;
    try {
        repository->create_recovery_snapshot(*board_id, _snapshot(), false);
    } catch (const std::exception&) {
        // A missed snapshot is taken again five minutes later.
    }
}

void BoardWorkspace::_cleanup_pending_attachments() {
    if (!writable() || (_session_clipboard_attachments.isEmpty() && _pending_attachment_cleanup.isEmpty())) return;
    QSet<QString> referenced;
    for (const QVariant& record : _snapshot())
        referenced.unite(InspirationBoardRepository::item_attachment_paths(record));
    QSet<QString> candidates = _session_clipboard_attachments;
    candidates.unite(_pending_attachment_cleanup);
    candidates.subtract(referenced);
    if (!candidates.isEmpty()) {
        QStringList names(candidates.cbegin(), candidates.cend());
        names.sort();
        repository->discard_unreferenced_attachments(names);
    }
    _session_clipboard_attachments.intersect(referenced);
    _pending_attachment_cleanup.intersect(referenced);
}

bool BoardWorkspace::close_session() {
    // The panel works again for the next board: shutdown only ends what runs now.
    if (ai_panel) ai_panel->shutdown();
    _commit_pending_property_edit();
    _commit_inline_editor();
    const bool saved = flush();
    if (saved && writable()) {
        try {
            _cleanup_pending_attachments();
        } catch (const std::exception& failure) {
            board_log().exception(LogLevel::Warning, QStringLiteral("Could not clean pending board attachments"),
                                  failure);
        }
        if (board_id) {
            try {
                repository->mark_recovery_clean(*board_id);
            } catch (const std::exception&) {
            }
        }
    }
    return saved;
}

bool BoardWorkspace::end_session() {
    if (!close_session()) return false;
    abandon_session();
    return true;
}

void BoardWorkspace::abandon_session() {
    if (board_id && !_dirty && writable()) {
        try {
            _cleanup_pending_attachments();
        } catch (const std::exception& failure) {
            board_log().exception(LogLevel::Warning, QStringLiteral("Could not clean pending board attachments"),
                                  failure);
        }
    }
    _dispose_inline_editor();
    autosave_timer->stop();
    _loading = true;
    _clear_property_form();
    scene->clear();
    _loading = false;
    ++_board_session_serial;
    board_id.reset();
    _dirty = false;
    _history.clear();
    _history_index = -1;
    _clipboard.clear();
    _session_clipboard_attachments.clear();
    _pending_attachment_cleanup.clear();
    _one_shot_history_base.clear();
    _renamed_ids.clear();
    _items_written.clear();
    last_save_error.clear();
    _show_save_status(SAVED_TEXT);
    board_title_label->setText(BOARD_NOT_OPEN_TEXT);
    board_title_label->setToolTip(QString());
    property_summary->setText(BOARD_NOT_OPEN_TEXT);
    if (ai_selection_toolbar) ai_selection_toolbar->hide();
    if (ai_panel) ai_panel->set_board_context(std::nullopt, writable(), _board_session_serial);
    _history_actions();
}

void BoardWorkspace::prepare_for_destruction() {
    if (_disposing) return;
    _disposing = true;
    autosave_timer->stop();
    recovery_timer->stop();
    _property_width_timer->stop();
    if (ai_panel) ai_panel->shutdown();
    QObject::disconnect(scene, SIGNAL(selectionChanged()), this, nullptr);
    if (view) view->viewport()->removeEventFilter(this);
}

void BoardWorkspace::closeEvent(QCloseEvent* event) {
    prepare_for_destruction();
    QWidget::closeEvent(event);
}

void BoardWorkspace::set_board_title(const QString& name) {
    const QString full = name.isEmpty() ? UNTITLED_TEXT : name;
    board_title_label->setText(
        QFontMetrics(board_title_label->font()).elidedText(full, Qt::ElideRight, TITLE_ELIDE_WIDTH));
    board_title_label->setToolTip(full);
}

}  // namespace qimu
