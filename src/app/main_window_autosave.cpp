#include <algorithm>
#include <utility>

#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>

#include "app/main_window.h"
#include "core/error.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/immersive_gallery.h"
#include "views/navigation_vocabulary.h"

// Details edits save themselves: typing is batched by a short timer (cut short when typing goes on
// without a pause, so that it is still written every few seconds), a rating or favourite change
// is written at once, and everything that would replace the edited record forces the save first.

namespace qimu {

namespace {

Logger autosave_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

inline constexpr int AUTOSAVE_FAILURE_STATUS_MS = 10000;
inline constexpr int AUTOSAVE_SUCCESS_STATUS_MS = 3000;

const QString FAVORITE_FIELD = QStringLiteral("favorite");
const QString RATING_FIELD = QStringLiteral("rating");

QString stored_text(const QVariant& value) { return value.isNull() ? QString() : value.toString().trimmed(); }

bool stored_flag(const QVariant& value) {
    const QString text = value.isNull() ? QString() : value.toString().trimmed();
    if (text.isEmpty()) return false;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    return ok ? number != 0 : value.toBool();
}

QString error_text(const std::exception& failure) { return error_message(failure); }

}  // namespace

void QimuWindow::_queue_autosave() {
    _guarded(QStringLiteral("queue_autosave"), [this] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        if (!details || capture_draft || details->draft_mode() || !details->record_id()) return;
        _autosave_record_id = details->record_id();
        _autosave_dirty = true;
        details->set_save_status(QStringLiteral("正在保存…"), QStringLiteral("saving"));
        details_autosave_wait.restart(details_autosave_timer_);
    });
}

void QimuWindow::_save_discrete_detail_change() {
    _guarded(QStringLiteral("save_discrete_detail_change"), [this] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        if (!details || capture_draft || details->draft_mode() || !details->record_id()) return;
        _autosave_record_id = details->record_id();
        _autosave_dirty = true;
        details_autosave_timer_->stop();
        _flush_pending_autosave(true);
    });
}

void QimuWindow::_save_details() {
    _guarded(QStringLiteral("save_details"), [this] {
        if (capture_draft || (details && details->draft_mode())) {
            _save_capture_draft();
            return;
        }
        _flush_pending_autosave(true);
    });
}

QSet<QString> QimuWindow::_detail_changed_fields(const std::optional<QVariantMap>& previous,
                                                 const QVariantMap& values) {
    QSet<QString> changed;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        const QString& field = it.key();
        if (!previous) {
            changed.insert(field);
            continue;
        }
        const QVariant stored = previous->value(field);
        bool same = false;
        if (field == FAVORITE_FIELD) {
            same = stored_flag(stored) == it.value().toBool();
        } else if (field == RATING_FIELD) {
            same = normalize_asset_rating(stored) == normalize_asset_rating(it.value());
        } else {
            same = stored_text(stored) == it.value().toString().trimmed();
        }
        if (!same) changed.insert(field);
    }
    return changed;
}

bool QimuWindow::_flush_pending_autosave(bool refresh) {
    if (!library_ || !library_->writable()) {
        details_autosave_timer_->stop();
        _autosave_record_id.reset();
        _autosave_dirty = false;
        return true;
    }
    if (!_autosave_dirty || !_autosave_record_id) return true;

    const qint64 asset_id = *_autosave_record_id;
    // The panel's texts belong to the pending asset only while it still shows it; values of
    // another asset must never be written over this one.
    if (!details || details->record_id() != asset_id) {
        autosave_logger().warning(
            QStringLiteral("Autosave dropped for asset %1: the details panel shows another asset").arg(asset_id));
        details_autosave_timer_->stop();
        _autosave_record_id.reset();
        _autosave_dirty = false;
        return true;
    }

    const QVariantMap values = details->values();
    std::optional<QVariantMap> previous;
    if (const auto found = records_by_id.constFind(asset_id); found != records_by_id.constEnd()) {
        previous = *found;
    }
    const QSet<QString> changed = _detail_changed_fields(previous, values);

    details_autosave_timer_->stop();
    details->set_save_status(QStringLiteral("正在保存…"), QStringLiteral("saving"));

    // Only what the user changed is written: unchanged fields keep their stored form (a legacy
    // rating score, untrimmed text, an empty value left null), and a change made elsewhere in the
    // meantime is not overwritten by the panel's older copy.
    QVariantMap changes;
    for (const QString& field : changed) changes.insert(field, values.value(field));

    std::optional<QVariantMap> updated;
    try {
        updated = library_->update(asset_id, changes);
        if (!updated) throw LibraryError(QStringLiteral("要保存的素材已不存在。"));
    } catch (const std::exception& failure) {
        autosave_logger().exception(LogLevel::Error, QStringLiteral("Autosave failed for asset %1").arg(asset_id),
                                    failure);
        autosave_error_ = error_text(failure);
        details->set_save_status(QStringLiteral("保存失败，请重试"), QStringLiteral("error"));
        _show_status(QStringLiteral("自动保存失败：%1（详情已保留）").arg(autosave_error_), AUTOSAVE_FAILURE_STATUS_MS);
        return false;
    }

    _autosave_record_id.reset();
    _autosave_dirty = false;
    autosave_error_.clear();
    if (refresh) {
        // What was just saved may no longer match the search or a filter; the user is still
        // typing in it, so it stays in the list until they leave it.
        if (details->record_id() == asset_id) _held_asset_id = asset_id;
        if (changed == QSet<QString>{FAVORITE_FIELD} && current_nav != nav_key::FAVORITE) {
            _replace_saved_record_locally(*updated);
        } else {
            refresh_library(grid ? grid->selected_ids() : QList<qint64>{});
        }
    }
    if (details->record_id() == asset_id) {
        details->set_save_status(QStringLiteral("已保存"), QStringLiteral("saved"), true);
    }
    _show_status(QStringLiteral("素材资料已自动保存"), AUTOSAVE_SUCCESS_STATUS_MS);
    _open_next_queued_capture();
    return true;
}

void QimuWindow::_replace_saved_record_locally(const QVariantMap& updated) {
    const qint64 asset_id = updated.value(QStringLiteral("id")).toLongLong();
    AssetRecord merged = records_by_id.value(asset_id);
    for (auto it = updated.constBegin(); it != updated.constEnd(); ++it) merged.insert(it.key(), it.value());

    records_by_id.insert(asset_id, merged);
    const auto replace_in = [&](QList<AssetRecord>& list) {
        for (AssetRecord& record : list) {
            if (record.id() == asset_id) {
                record = merged;
                return;
            }
        }
    };
    replace_in(records);
    // The visible records are found through their ids, which are cheap to search.
    if (const qsizetype shown = visible_ids.indexOf(asset_id); shown >= 0 && shown < visible_records.size()) {
        visible_records[shown] = merged;
    }
    if (grid) grid->update_record(merged);
    if (auto* immersive = qobject_cast<ImmersiveGallery*>(gallery)) immersive->update_record(merged);
    if (QTreeWidgetItem* item = _find_navigation_item(nav_key::FAVORITE)) {
        item->setText(1, QString::number(library_->navigation_counts().value(nav_key::FAVORITE)));
        _configure_navigation_columns();
    }
}

void QimuWindow::_keep_held_asset(const QList<qint64>& wanted, qsizetype held_row) {
    _held_asset_outside_filter = false;
    if (!_held_asset_id || held_row < 0 || !wanted.contains(*_held_asset_id)) return;
    const qint64 held = *_held_asset_id;
    if (visible_ids.contains(held)) return;
    const auto found = records_by_id.constFind(held);
    if (found == records_by_id.cend()) return;
    // A trashed asset leaves the library's places and a restored one leaves the trash, whatever
    // is held: those are the user's own moves.
    const bool trashed = found->value(QStringLiteral("deleted")).toInt() != 0;
    if (trashed != (current_nav == nav_key::TRASH)) return;
    const qsizetype row = std::min(held_row, visible_records.size());
    visible_records.insert(row, *found);
    visible_ids.insert(row, held);
    _held_asset_outside_filter = true;
}

void QimuWindow::_release_held_asset(bool follow) {
    if (!_held_asset_id) return;
    _held_asset_id.reset();
    const bool outside = std::exchange(_held_asset_outside_filter, false);
    if (follow && outside) _follow_filters_later(false);
}

void QimuWindow::_follow_filters_later(bool reload) {
    _follow_reload_queued = _follow_reload_queued || reload;
    if (_follow_filters_queued) return;
    _follow_filters_queued = true;
    // Not inside the selection change that let go of it: the grid is still handling its click.
    QTimer::singleShot(0, this, [this] {
        const bool reload = std::exchange(_follow_reload_queued, false);
        // A view worked out meanwhile already follows; a reload still brings the counts.
        if (!std::exchange(_follow_filters_queued, false) && !reload) return;
        _guarded(QStringLiteral("follow_filters"), [this, reload] {
            // Only the library's own list follows; a page opened meanwhile has its own.
            if (!nav_tree || !grid || capture_draft || !content_stack || content_stack->currentIndex() > 1) return;
            if (reload) {
                refresh_library(grid->selected_ids());
                return;
            }
            _refresh_filter_options();
            _apply_current_view();
        });
    });
}

bool QimuWindow::_settle_pending_autosave(const QList<qint64>& next_ids, bool reload) {
    if (!_autosave_dirty || !_autosave_record_id || !library_ || !library_->writable() || !details) return true;
    const qint64 asset_id = *_autosave_record_id;
    if (details->record_id() != asset_id) return true;
    if (!reload && next_ids == QList<qint64>{asset_id}) return true;
    for (;;) {
        if (_flush_pending_autosave(false)) {
            // The card and the loaded record show what was saved; a reload reads it anyway. The
            // user has left the asset: as after a save by the wait, the list, its count and the
            // filters follow what was saved, once the selection that left it has settled.
            if (!reload) {
                if (const auto saved = library_->get(asset_id)) _replace_saved_record_locally(*saved);
                _follow_filters_later(true);
            }
            return true;
        }
        switch (_ask_after_autosave_failure(autosave_error_)) {
            case CloseFailureChoice::Retry:
                continue;
            case CloseFailureChoice::Discard:
                autosave_logger().warning(
                    QStringLiteral("Autosave of asset %1 discarded by the user after it failed").arg(asset_id));
                details_autosave_timer_->stop();
                _autosave_record_id.reset();
                _autosave_dirty = false;
                autosave_error_.clear();
                details->set_save_status(QString());
                _open_next_queued_capture();
                return true;
            case CloseFailureChoice::Cancel:
                if (!reload && grid) {
                    const QList<qint64> kept{asset_id};
                    const bool syncing = std::exchange(_syncing_selection, true);
                    grid->set_selected_ids(kept);
                    _sync_list_selection(kept);
                    if (ImmersiveGallery* g = immersive_gallery()) g->select_item(asset_id, false);
                    _syncing_selection = syncing;
                }
                return false;
        }
    }
}

QimuWindow::CloseFailureChoice QimuWindow::_ask_after_autosave_failure(const QString& error) {
    return _ask_retry_discard_cancel(QStringLiteral("保存资料详情失败：\n%1").arg(error), QStringLiteral("放弃修改"));
}

void QimuWindow::_flush_pending_autosave_for_close() {
    if (!_flush_pending_autosave(false)) {
        throw LibraryError(autosave_error_.isEmpty() ? QStringLiteral("保存失败，请重试") : autosave_error_);
    }
}

}  // namespace qimu
