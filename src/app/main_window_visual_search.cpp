/*
 * Keeps one shared image index for the window and lends it to the search dialog and to background
 * index runs. A null visual_search_index means search is unavailable, with the reason in
 * visual_search_startup_error; opening the dialog then offers a rebuild if the library is
 * writable. The dialog reaches back through callbacks that resolve a folder scope, open a preview,
 * locate an asset in the library or reveal its file. Background runs pass from a delayed schedule
 * to a start that checks the window's state again, then to a finished or failed handler.
 * _visual_index_task marks the run in progress, and requests arriving meanwhile are folded into
 * one rerun.
 */
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>

#include "app/main_window.h"
#include "core/error.h"
#include "core/logging.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "platform/shell_linux.h"
#include "views/asset_grid.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "visual_search/visual_search_ui.h"

// The window's side of visual search: the index of the run, the dialog, the answers to its
// callbacks, and the background runs that keep the index current after every library refresh.

namespace qimu {

namespace {

constexpr int READ_ONLY_INDEX_STATUS_MS = 7000;
constexpr int LOCATED_STATUS_MS = 5000;
constexpr int INDEX_DONE_STATUS_MS = 6000;
constexpr int INDEX_FAILED_STATUS_MS = 8000;
// Progress reaches the status line at multiples of this step and at the end: a run of 60 shows 25,
// 50 and 60.
constexpr int PROGRESS_STEP = 25;
// How long closing the window waits for a cancelled run to let go of the index.
constexpr int INDEX_STOP_WAIT_MS = 5000;
// Stored in visual_search_startup_error when a read-only library has no index file yet; the other
// paths store the text of the exception there.
const QString READ_ONLY_INDEX_NOT_INITIALIZED = QStringLiteral("READ_ONLY_INDEX_NOT_INITIALIZED");

Logger visual_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

}  // namespace

// ----- the index --------------------------------------------------------------------------------

void QimuWindow::_open_visual_search_index() {
    const QDir root(data_root);
    const QString database = root.filePath(QString::fromLatin1(VISUAL_SEARCH_DATABASE_NAME));
    const bool writable = library_ && library_->writable();
    // A read-only library may not create the index, so a missing file is settled here without
    // trying the constructor.
    if (!writable && !QFileInfo::exists(database)) {
        visual_search_index.reset();
        visual_search_startup_error = READ_ONLY_INDEX_NOT_INITIALIZED;
        return;
    }
    try {
        visual_search_index = std::make_shared<VisualSearchIndex>(
            database, root.filePath(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME)), writable);
    } catch (...) {
        // The failure stops here, so the window carries on without visual search until a later
        // call manages to open or rebuild the index.
        visual_search_index.reset();
        visual_search_startup_error = error_message(std::current_exception());
        visual_logger().warning(QStringLiteral("Visual search index unavailable: %1").arg(visual_search_startup_error));
    }
}

// Follows a change of the library's write mode. An open index is switched in place, so everyone
// sharing the pointer sees the new mode. With no index, one is created only when the library is
// writable and no database file exists; a file that is already there is left for
// _ensure_visual_search_index, which asks before deleting it.
void QimuWindow::_apply_visual_search_write_mode() {
    const bool writable = library_ && library_->writable();
    if (visual_search_index) {
        try {
            visual_search_index->set_writable(writable);
        } catch (...) {
            visual_search_startup_error = error_message(std::current_exception());
            // Gives up the window's share only; a dialog or run holding the pointer keeps the
            // object alive until it lets go.
            visual_search_index.reset();
        }
        return;
    }
    const QDir root(data_root);
    const QString database = root.filePath(QString::fromLatin1(VISUAL_SEARCH_DATABASE_NAME));
    if (!writable || QFileInfo::exists(database)) return;
    try {
        visual_search_index = std::make_shared<VisualSearchIndex>(
            database, root.filePath(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME)), true);
        visual_search_startup_error.clear();
    } catch (...) {
        visual_search_startup_error = error_message(std::current_exception());
    }
}

// Returns the open index, or null once the user has been told why, or has declined the rebuild, so
// callers can simply stop on null.
std::shared_ptr<VisualSearchIndex> QimuWindow::_ensure_visual_search_index() {
    if (visual_search_index) return visual_search_index;
    if (!library_ || !library_->writable()) {
        _show_status(QStringLiteral("只读模式下尚未建立视觉搜索索引。"), READ_ONLY_INDEX_STATUS_MS);
        return nullptr;
    }
    const QString text = QStringLiteral("搜索索引无法打开，但四个业务数据库未受影响。\n原因：") +
                         visual_search_startup_error + QStringLiteral("\n\n是否删除仅用于搜索的损坏索引并重建？");
    // Any answer but Yes leaves the files untouched.
    if (_ask_command_question(QStringLiteral("搜索索引需要重建"), text, QMessageBox::No) != QMessageBox::Yes) {
        return nullptr;
    }
    const QDir root(data_root);
    const QString database = root.filePath(QString::fromLatin1(VISUAL_SEARCH_DATABASE_NAME));
    try {
        // The database goes together with its SQLite companions, because a leftover write-ahead
        // log belongs to the old database and must not meet the new one. Files that do not exist
        // are passed over, so a second attempt after a partial deletion still works.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
            const QString path = database + suffix;
            if (QFileInfo::exists(path) && !QFile::remove(path)) {
                // Caught below, so a file that cannot be removed ends the rebuild before a new
                // index is opened over the remains.
                throw IoError(QStringLiteral("无法删除 %1").arg(QDir::toNativeSeparators(path)));
            }
        }
        // The configuration file is not among the deleted files, so the new index is opened with
        // the same one.
        visual_search_index = std::make_shared<VisualSearchIndex>(
            database, root.filePath(QString::fromLatin1(VISUAL_SEARCH_CONFIG_NAME)), true);
        visual_search_startup_error.clear();
        return visual_search_index;
    } catch (...) {
        visual_search_startup_error = error_message(std::current_exception());
        _show_command_box(QMessageBox::Warning, QStringLiteral("无法重建搜索索引"), visual_search_startup_error);
        return nullptr;
    }
}

// ----- the dialog -------------------------------------------------------------------------------

void QimuWindow::_open_visual_search(std::optional<qint64> current_asset_id) {
    _guarded(QStringLiteral("open_visual_search"), [&] {
        // Both the rows handed to the dialog and the live count below are taken from records, so
        // the list has to be complete first.
        _complete_first_records();
        std::optional<qint64> current = current_asset_id;
        if (!current && grid) {
            const QList<qint64> selected = grid->selected_ids();
            // A selection stands in for a missing id only when it is a single asset; with two or
            // more selected the dialog opens without a current one.
            if (selected.size() == 1) current = selected.first();
        }
        const std::shared_ptr<VisualSearchIndex> index = _ensure_visual_search_index();
        if (!index) return;

        // The rows are shared with the window, not copied: the dialog finds each thumbnail
        // itself from the library's thumbnail folder.
        VisualSearchRecords set{records, records_by_id, library_->thumb_dir};
        VisualSearchCallbacks callbacks;
        callbacks.open_preview = [this](qint64 id) { _open_preview(id); };
        callbacks.locate_library = [this](qint64 id) { return _visual_locate_asset(id); };
        callbacks.reveal_file = [this](qint64 id) { _visual_reveal_file(id); };
        const bool writable = library_->writable();
        VisualSearchDialog dialog(
            index, std::move(set), library_->folders(), current,
            [this](const QString& mode, const QSet<qint64>& ids) { return _visual_scope_resolver(mode, ids); },
            std::move(callbacks), ui_preferences_.get(), writable, this);
        dialog.setStyleSheet(_stylesheet());
        if (current) dialog._use_current();
        // Deleted records are left out of the target. With 120 records of which 5 are deleted,
        // live is 115: 110 stored features start an index run, 115 do not.
        if (index->writable()) {
            int live = 0;
            const QString deleted = QStringLiteral("deleted");
            for (const AssetRecord& record : std::as_const(records)) {
                if (!deleted_flag(record.value(deleted))) ++live;
            }
            if (index->feature_count() < live) dialog.start_index(false, true);
        }
        // The dialog runs its own event loop, so the window's timers and refreshes can still fire
        // while it is open, and the locals above live until it closes.
        _exec_visual_search_dialog(dialog);
    });
}

int QimuWindow::_exec_visual_search_dialog(VisualSearchDialog& dialog) { return dialog.exec(); }

// Turns the dialog's scope choice into asset ids. No value means no folder limit, while an empty
// set is a limit that contains nothing, so the two must not be confused. Any mode other than "all"
// and "current" takes the union of the given folders, which is empty when none are given.
std::optional<QSet<qint64>> QimuWindow::_visual_scope_resolver(const QString& mode,
                                                               const QSet<qint64>& folder_ids) const {
    if (mode == QLatin1String("all")) return std::nullopt;
    QSet<qint64> scope;
    if (mode == QLatin1String("current")) {
        // An open folder decides the scope by itself: the number after the prefix is its id, and
        // the selection is not consulted even if that number cannot be read, which yields an empty
        // scope.
        if (current_nav.startsWith(nav_key::FOLDER_PREFIX)) {
            bool ok = false;
            const qint64 folder = current_nav.mid(nav_key::FOLDER_PREFIX.size()).toLongLong(&ok);
            if (ok) scope = library_->folder_asset_ids(folder, true);
            return scope;
        }
        const QList<qint64> selected = grid ? grid->selected_ids() : QList<qint64>{};
        if (selected.isEmpty()) return scope;
        // Only the first selected asset counts. If it lies in folders 3 and 8, the scope is the
        // union of both, with shared assets held once.
        for (qint64 folder : library_->asset_folder_ids(selected.first())) {
            scope.unite(library_->folder_asset_ids(folder, true));
        }
        return scope;
    }
    for (qint64 folder : folder_ids) scope.unite(library_->folder_asset_ids(folder, true));
    return scope;
}

// Moves the window to a place that contains the asset and selects it there; false means the asset
// no longer exists and nothing was moved. The place is chosen first, then filters that would hide
// the asset are cleared, and the refresh comes before the tree, grid, list and details are pointed
// at it.
bool QimuWindow::_visual_locate_asset(qint64 asset_id) {
    const std::optional<QVariantMap> asset = library_->get(asset_id);
    if (!asset) {
        _show_command_box(QMessageBox::Warning, QStringLiteral("定位到资料库"),
                          QStringLiteral("该素材已不存在，无法定位到资料库。"));
        return false;
    }
    QString key = nav_key::UNCATEGORIZED;
    // Deletion is tested before folders, so a deleted asset that still has folders is shown in the
    // trash. Otherwise the first folder wins, and an asset without one stays uncategorized.
    if (deleted_flag(asset->value(QStringLiteral("deleted")))) {
        key = nav_key::TRASH;
    } else if (const QList<qint64> folders = library_->asset_folder_ids(asset_id); !folders.isEmpty()) {
        key = nav_key::FOLDER_PREFIX + QString::number(folders.first());
    }

    QList<qint64> shown;
    // A trial query with the present filters and search text, so they are kept whenever the asset
    // already shows under them.
    library_->records(key, _current_filters(), search ? search->text() : QString(), &shown);
    if (!shown.contains(asset_id)) {
        // The asset must be visible where it is shown: every filter goes back to its first entry.
        for (const auto& [filter, combo] : filter_combos) {
            // Blocked signals keep each reset from setting off its own handlers; the one refresh
            // below covers them all.
            const QSignalBlocker blocker(combo);
            combo->setCurrentIndex(0);
        }
        if (search) {
            const QSignalBlocker blocker(search);
            search->clear();
        }
    }

    // The tree's signals are blocked further down, so the new place is recorded here by hand.
    current_nav = key;
    ui_preferences_->set(QStringLiteral("last_navigation"), key);
    _switch_management_view(0);
    refresh_library({asset_id});

    if (QTreeWidgetItem* row = _find_navigation_item(key)) {
        // Selecting the row must not count as a click that navigates again, which is also why the
        // title is set here directly.
        const QSignalBlocker blocker(nav_tree);
        for (QTreeWidgetItem* parent = row->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
        nav_tree->setCurrentItem(row);
        nav_tree->scrollToItem(row);
        if (collection_title) collection_title->setText(row->text(0));
    }
    if (grid) grid->set_selected_ids({asset_id});
    _sync_list_selection({asset_id});
    _show_details({asset_id});
    // The grid lays its cards out in the next turn; the card is brought into view after that.
    QTimer::singleShot(0, this, [this, asset_id] {
        // Looked up again because the grid or the card may be gone by the time the timer fires.
        if (grid && grid->card_for_asset(asset_id)) grid->ensure_visible(asset_id);
    });

    QString name = asset->value(QStringLiteral("name")).toString();
    if (name.isEmpty()) name = asset->value(QStringLiteral("model_no")).toString();
    _show_status(QStringLiteral("已在资料库中定位：") + name, LOCATED_STATUS_MS);
    return true;
}

void QimuWindow::_visual_reveal_file(qint64 asset_id) {
    const std::optional<QVariantMap> asset = library_->get(asset_id);
    const QString path = asset ? asset->value(QStringLiteral("image_path")).toString() : QString();
    // A missing asset, an empty path, a vanished file and a path that is a directory all end in
    // the same message.
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        _show_command_box(QMessageBox::Warning, QStringLiteral("定位原图文件"),
                          QStringLiteral("原图文件不存在或暂不可用。"));
        return;
    }
    if (!_reveal_in_file_manager(path)) {
        _show_command_box(QMessageBox::Warning, QStringLiteral("定位原图文件"),
                          QStringLiteral("无法打开文件管理器：") + QDir::toNativeSeparators(path));
    }
}

bool QimuWindow::_reveal_in_file_manager(const QString& path) {
    const std::unique_ptr<platform::Shell> shell = platform::make_shell();
    // No shell counts as a failure too, so the caller shows its warning in both cases.
    return shell && shell->reveal_in_file_manager(path);
}

// ----- background runs --------------------------------------------------------------------------

void QimuWindow::_schedule_visual_reindex() {
    // While the library is being replaced (its index refusing writes meanwhile) the run waits for
    // the outcome.
    if (writers_quiet_) {
        resume_visual_index_ = true;
        return;
    }
    if (!visual_search_index || !visual_search_index->writable()) return;
    // However many requests arrive during a run, they leave one flag, and _visual_index_finished
    // turns it into a single new schedule.
    if (_visual_index_task) {
        _visual_index_rerun = true;
        return;
    }
    // One call per refresh, no restartable timer: a call that finds a run going does nothing.
    ++_visual_index_calls_due;
    QTimer::singleShot(VISUAL_INDEX_DELAY_MS, this, [this] {
        // Lowered outside the guarded call, so the count stays right whatever the run does.
        --_visual_index_calls_due;
        _guarded(QStringLiteral("run_visual_index"), [this] { _run_visual_index(); });
    });
}

void QimuWindow::_run_visual_index() {
    // The state may have changed during the delay, so the conditions checked when scheduling are
    // checked again here.
    if (_closing) return;
    if (writers_quiet_) {
        resume_visual_index_ = true;
        return;
    }
    if (!visual_search_index || !visual_search_index->writable() || _visual_index_task) return;
    // Taking in the whole library schedules the run again.
    if (_showing_first_records()) return;
    // The run is put off rather than dropped: the flag records that one is still owed.
    if (_codec_work_held) {
        _visual_index_waits_for_paint = true;
        return;
    }
    auto task = std::make_shared<IndexTask>(visual_search_index, index_records_factory(records));
    // Stored, and the signals connected, before the task starts, so that even its earliest report
    // finds a matching task.
    _visual_index_task = task;
    ++_visual_index_runs_started;
    IndexSignals* out = task->index_signals();
    // The handlers compare this address and do not dereference it, so the connections do not
    // prolong the task's life. A late report from a run the window has let go no longer matches
    // and is ignored.
    const IndexTask* run = task.get();
    connect(out, &IndexSignals::progress, this, [this, run](int current, int total, const QString&) {
        if (_visual_index_task.get() != run) return;
        if (current == total || current % PROGRESS_STEP == 0) {
            _show_background_status(QStringLiteral("后台建立图片索引 %1/%2").arg(current).arg(total), 0);
        }
    });
    connect(out, &IndexSignals::finished, this, [this, run](const IndexRunSummary& summary) {
        if (_visual_index_task.get() == run) _visual_index_finished(summary);
    });
    connect(out, &IndexSignals::failed, this, [this, run](const QString& message) {
        if (_visual_index_task.get() == run) _visual_index_failed(message);
    });
    start_index_task(task);
}

void QimuWindow::_visual_index_finished(const IndexRunSummary& summary) {
    // Must come before the rerun below: with the task still set, _schedule_visual_reindex would
    // only raise the rerun flag again and start nothing.
    _visual_index_task.reset();
    // The last count would claim the run is still going.
    _end_background_status();
    // A run that found nothing to update and had no failures ends without a message, so ordinary
    // refreshes stay quiet.
    if (summary.indexed != 0 || summary.failed != 0) {
        _show_background_status(
            QStringLiteral("图片索引完成：更新 %1，失败 %2").arg(summary.indexed).arg(summary.failed),
            INDEX_DONE_STATUS_MS);
    }
    if (_visual_index_rerun) {
        _visual_index_rerun = false;
        _schedule_visual_reindex();
    }
}

// A failed run costs a log entry and a passing status message, with no dialog; the index stays
// open, and releasing the task lets a later refresh schedule another run.
void QimuWindow::_visual_index_failed(const QString& message) {
    _visual_index_task.reset();
    visual_logger().warning(QStringLiteral("Visual index failed without affecting library: %1").arg(message));
    _show_background_status(QStringLiteral("图片索引暂不可用：") + message, INDEX_FAILED_STATUS_MS);
}

void QimuWindow::_cancel_visual_index() {
    // Only asks the run to stop. The task and its connections stay in place, so whatever outcome
    // it still reports is handled as usual.
    if (_visual_index_task) _visual_index_task->cancel();
}

void QimuWindow::_stop_visual_index_for_close() {
    if (_visual_index_task) {
        // Disconnected before cancelling, so the outcome of the cancelled run does not reach a
        // window that is closing.
        _visual_index_task->index_signals()->disconnect(this);
        _visual_index_task->cancel();
        _visual_index_task.reset();
    }
    // The run holds the index itself; waiting only keeps the program from ending under it.
    if (!wait_for_index_tasks(INDEX_STOP_WAIT_MS)) {
        visual_logger().warning(QStringLiteral("A visual index run was still going when the window closed"));
    }
}

}  // namespace qimu
