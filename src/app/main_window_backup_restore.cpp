// The manual database backup, the backup and restore dialog, the overwrite import of a standard
// library backup, and the restart that follows a replaced data folder.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDialog>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include "app/main_window.h"
#include "app/main_window_ai_image.h"
#include "app/main_window_ai_ppt.h"
#include "library/website_bookmarks.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "core/atomic_file.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "file_library/file_library_widgets.h"
#include "library/config.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "platform/process_linux.h"
#include "platform/user_folders.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu")); }

// The wait cursor for the length of a scope.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// A copy of a database with SQLite's online backup, all pages in one step; the copy replaces
// `destination` only once it is complete.
void copy_database(const QString& source, const QString& destination) {
    const QString temporary = default_temp_path(destination);
    QFile::remove(temporary);
    // SQLite would only say "unable to open database file": the system says why, for the file
    // the user chose.
    if (const int fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        fd < 0) {
        throw file_error(QStringLiteral("无法写入备份文件"), destination, errno);
    } else {
        ::close(fd);
    }
    try {
        SqliteOptions read;
        read.read_only = true;
        auto from = open_sqlite(source, read);
        SqliteOptions write;
        write.foreign_keys = false;
        {
            auto to = open_sqlite(temporary, write);
            sqlite3_backup* backup = sqlite3_backup_init(to->getHandle(), "main", from->getHandle(), "main");
            if (!backup) {
                const int code = sqlite3_extended_errcode(to->getHandle());
                throw with_detail(
                    IoError(QStringLiteral("无法备份资料库：%1").arg(sqlite_advice(code)), sqlite_error_kind(code)),
                    QString::fromUtf8(sqlite3_errmsg(to->getHandle())));
            }
            const int rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (rc == SQLITE_FULL) {
                throw with_detail(file_error(QStringLiteral("无法写入备份文件"), destination, ENOSPC),
                                  QString::fromUtf8(sqlite3_errstr(rc)));
            }
            if (rc != SQLITE_DONE) {
                throw with_detail(
                    IoError(QStringLiteral("无法写入备份文件：%1").arg(QDir::toNativeSeparators(destination))),
                    QString::fromUtf8(sqlite3_errstr(rc)));
            }
        }
        if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) != 0) {
            throw file_error(QStringLiteral("无法写入备份文件"), destination, errno);
        }
        sync_folder(QFileInfo(destination).absolutePath());
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
}

// What an import's worker shares with the window: its progress, the stop and its end.
struct ImportWorkRun {
    std::mutex mutex;
    QString step;
    qint64 done = 0, total = 0;
    std::atomic<bool> cancel{false};
    // Set by the worker once its work has returned or thrown (`failure`).
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
};

// An import's progress: what step, and how far. Its 取消, Escape and closing all ask the worker to
// stop; the dialog stays until the worker has ended, so that no other command starts while it
// removes what it wrote. Work that cannot be stopped shows no 取消.
class ImportProgressDialog : public QDialog {
public:
    ImportProgressDialog(QWidget* parent, const QString& text, bool cancellable)
        : QDialog(parent), cancellable_(cancellable) {
        setObjectName(QStringLiteral("library_import_progress"));
        setWindowTitle(QStringLiteral("导入资料库（覆盖导入）"));
        setWindowModality(Qt::WindowModal);
        setMinimumWidth(460);
        label_ = new QLabel(text, this);
        label_->setObjectName(QStringLiteral("library_import_step"));
        bar_ = new QProgressBar(this);
        bar_->setRange(0, 0);
        cancel_ = new QPushButton(QStringLiteral("取消"), this);
        cancel_->setObjectName(QStringLiteral("library_import_cancel"));
        // Enter, pressed out of habit, does not throw away a long preparation.
        cancel_->setAutoDefault(false);
        cancel_->setVisible(cancellable);
        connect(cancel_, &QPushButton::clicked, this, [this] { request_cancel(); });
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(cancel_);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(label_);
        layout->addWidget(bar_);
        layout->addLayout(buttons);
    }

    std::function<void()> on_cancel;

    void show_progress(const QString& step, qint64 done, qint64 total) {
        if (cancelling_) return;
        QString text = step;
        if (total > 0) {
            text += QStringLiteral("（%1 / %2）").arg(done).arg(total);
        } else if (done > 0) {
            text += QStringLiteral("（已处理 %1 个文件）").arg(done);
        }
        label_->setText(text);
        // Steps of many files show how far they are; the others only that work goes on.
        const int top = total > 0 && total < std::numeric_limits<int>::max() ? int(total) : 0;
        if (bar_->maximum() != top) bar_->setRange(0, top);
        if (top > 0) bar_->setValue(int(std::min(done, total)));
    }

protected:
    void reject() override { request_cancel(); }
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        request_cancel();
    }

private:
    void request_cancel() {
        if (cancelling_ || !cancellable_) return;
        cancelling_ = true;
        cancel_->setEnabled(false);
        label_->setText(QStringLiteral("正在取消，并移除已准备的内容…"));
        bar_->setRange(0, 0);
        if (on_cancel) on_cancel();
    }

    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    const bool cancellable_;
    bool cancelling_ = false;
};

// Runs `work` on a worker while the window stays responsive behind a window-modal progress
// dialog, and returns once the worker has ended, rethrowing its failure. Stopped with 取消, the
// work throws ImportCancelledError; stopped only as it ended, the same is thrown here. The
// dialog of work that cannot be stopped shows itself only once the work takes a moment.
void run_import_work(QWidget* parent, const QString& text, bool cancellable,
                     const std::function<void(const library_import::PreparationControl&)>& work) {
    auto run = std::make_shared<ImportWorkRun>();
    QEventLoop loop;
    ImportProgressDialog dialog(parent, text, cancellable);
    dialog.on_cancel = [run] { run->cancel = true; };
    if (cancellable) {
        dialog.show();
    } else {
        QTimer::singleShot(300, &dialog, [&dialog] { dialog.show(); });
    }
    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, &dialog, [&dialog, run] {
        QString step;
        qint64 done = 0, total = 0;
        {
            const std::lock_guard<std::mutex> lock(run->mutex);
            if (run->step.isEmpty()) return;
            step = run->step;
            done = run->done;
            total = run->total;
        }
        dialog.show_progress(step, done, total);
    });
    ticker.start();
    // `work` and the loop outlive the thread: it is joined before this function returns.
    std::thread worker([run, &work, loop_ptr = &loop] {
        library_import::PreparationControl control;
        control.cancel = &run->cancel;
        control.progress = [run](const QString& step, qint64 done, qint64 total) {
            const std::lock_guard<std::mutex> lock(run->mutex);
            run->step = step;
            run->done = done;
            run->total = total;
        };
        try {
            work(control);
        } catch (...) {
            run->failure = std::current_exception();
        }
        run->finished = true;
        QMetaObject::invokeMethod(loop_ptr, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // Left before the worker ended, the application is quitting: the worker is stopped, never
    // left running.
    if (!run->finished) run->cancel = true;
    worker.join();
    ticker.stop();
    dialog.hide();
    if (run->failure) std::rethrow_exception(run->failure);
    if (cancellable && run->cancel) throw library_import::ImportCancelledError();
}

// Removes a prepared import's staging folder, which holds a whole library, without freezing
// the window.
void discard_import(QWidget* parent, const library_import::PreparedImport& prepared) {
    run_import_work(
        parent, QStringLiteral("正在清理临时文件"), false,
        [&prepared](const library_import::PreparationControl&) { library_import::discard_prepared_import(prepared); });
}

// An import that failed before anything was replaced: its staging folder and its pre-import
// backup go. What a message about it adds: where the backup is when it had to stay.
QString abandon_import(QWidget* parent, const library_import::PreparedImport& prepared) {
    bool gone = true;
    run_import_work(parent, QStringLiteral("正在清理临时文件"), false, [&](const library_import::PreparationControl&) {
        gone = library_import::abandon_prepared_import(prepared);
    });
    return gone ? QString()
                : QStringLiteral("\n\n导入前备份保留在：%1").arg(visible_text(QDir::toNativeSeparators(prepared.backup_path)));
}

}  // namespace

// ----- manual database backup ------------------------------------------------------------------------

void QimuWindow::_backup_database() {
    _guarded(QStringLiteral("backup_database"), [this] {
        const QString stamp = _transfer_now().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString chosen = _ask_save_file(QStringLiteral("备份栖木资料库"),
                                        platform::dialog_start_path(platform::UserFolder::documents,
                                                                    QStringLiteral("栖木资料库备份-%1.db").arg(stamp)),
                                        QStringLiteral("SQLite 数据库 (*.db)"));
        if (chosen.isEmpty()) return;
        QFileInfo info(QFileInfo(chosen).absoluteFilePath());
        const QString name = info.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        const bool has_suffix = dot > 0 && dot < name.size() - 1;
        if (!has_suffix || name.mid(dot).toLower() != QStringLiteral(".db")) {
            info = QFileInfo(
                QDir(info.absolutePath()).filePath((has_suffix ? name.left(dot) : name) + QStringLiteral(".db")));
        }
        const QDir folder(info.absolutePath());
        const QString stem = info.completeBaseName();
        const QString database_copy = info.absoluteFilePath();
        try {
            if (!QDir().mkpath(folder.path())) throw IoError(QStringLiteral("无法创建文件夹：") + folder.path());
            copy_database(library_->database_path, database_copy);

            const QString bookmarks = folder.filePath(stem + QStringLiteral("-website-bookmarks.json"));
            WebsiteBookmarkStore::_atomic_write(
                bookmarks, WebsiteBookmarkStore::encode(WebsiteBookmarkStore::_validated(website_bookmarks_->data())));

            QString workflow_bundle;
            if (workflow_store_) {
                workflow_bundle = folder.filePath(stem + QStringLiteral("-design-workflow.zip"));
                workflow_store_->backup_bundle(workflow_bundle);
            }
            QStringList extras{database_copy, bookmarks};
            const QString ui_settings = QDir(data_root).filePath(QStringLiteral("ui-settings.json"));
            if (QFileInfo(ui_settings).isFile()) extras << ui_settings;
            if (!workflow_bundle.isEmpty()) extras << workflow_bundle;
            if (board_store_)
                board_store_->backup_bundle(folder.filePath(stem + QStringLiteral("-完整备份.zip")), extras);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Database backup failed"), failure);
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("备份失败"),
                                   QStringLiteral("无法备份资料库：%1\n\n日志：%2")
                                       .arg(error_message(std::current_exception()), log_path));
            return;
        }
        _show_status(QStringLiteral("资料库已备份：") + database_copy, 8000);
    });
}

// ----- backup and restore dialog ---------------------------------------------------------------------

void QimuWindow::_show_backup_restore() {
    _guarded(QStringLiteral("show_backup_restore"), [this] {
        if (!backup_service_) return;
        // A data folder left half replaced waits for the next start; this run touches it no more.
        if (overwrite_import_applied_) {
            _show_status(_read_only_message(), READ_ONLY_REFUSAL_MS);
            return;
        }
        // A restore ends in a restart: the 版单 editor asks first, as it does on close.
        if (!_pattern_sheet_allows_close()) return;
        // The packages the dialog writes, the pre-restore one included, hold what was typed. What
        // cannot be written now makes the restore itself refuse to start.
        if (const QStringList failures = _save_pending_edits(); !failures.isEmpty()) {
            _show_status(QStringLiteral("部分编辑未能保存：") + failures.join(QStringLiteral("；")),
                         READ_ONLY_REFUSAL_MS);
        }
        BackupRestoreDialog dialog(
            backup_service_.get(), [this] { _save_edits_and_quiet_writers_for_restore(); }, this);
        connect(&dialog, &BackupRestoreDialog::restore_failed_after_quieting, this,
                [this] { _resume_after_failed_restore(); });
        // As soon as the library is replaced, before the dialog says so and waits for the user.
        connect(&dialog, &BackupRestoreDialog::restore_completed, this, [this] { _data_replaced(); });
        connect(&dialog, &BackupRestoreDialog::restore_rollback_incomplete, this,
                [this, &dialog](const QString& previous_data) {
                    _stay_quiet_after_incomplete_rollback(
                        QStringLiteral("恢复失败且自动回滚未完整完成，未移回的资料保存在：%1。"
                                       "重新启动栖木时会再次尝试移回。")
                            .arg(visible_text(QDir::toNativeSeparators(previous_data))),
                        dialog.unfinished_swap_hold());
                });
        // The service's progress reaches the status bar; the last text would claim the action is
        // still at work once it has ended or failed.
        connect(&dialog, &BackupRestoreDialog::work_ended, this, [this] { _end_background_status(); });
        dialog.setStyleSheet(_stylesheet());
        _exec_backup_restore_dialog(dialog);
        if (dialog.restored_pre_restore_path().isEmpty()) return;
        // Told by the dialog: the next start need not say it again.
        swap_journal::clear_outcome(data_root);
        // The restored library is only safe to use from a fresh start: every page and store of
        // this run still holds the old state.
        _data_replaced();
        _restart_after_library_import(QStringLiteral("资料库已恢复"));
    });
}

int QimuWindow::_exec_backup_restore_dialog(BackupRestoreDialog& dialog) { return dialog.exec(); }

QStringList QimuWindow::_save_pending_edits() {
    QStringList failures;
    auto attempt = [&](const QString& what, const std::function<void()>& save) {
        try {
            save();
        } catch (const std::exception&) {
            failures << what + QStringLiteral("：") + error_message(std::current_exception());
            logger().warning(
                QStringLiteral("%1 failed before the library was replaced: %2").arg(what, failures.last()));
        }
    };
    attempt(QStringLiteral("保存资料详情"), [this] { _flush_pending_autosave_for_close(); });
    if (file_library_page_)
        attempt(QStringLiteral("保存文件详情"), [this] { file_library_page_->flush_pending_details(); });
    if (workflow_center_page_) {
        PatternProgressPage* page = workflow_center_page_->pattern_progress;
        attempt(QStringLiteral("保存打板进度"), [page] { page->write_pending_updates_for_close(); });
    }
    if (board_workspace_page_ && board_workspace_page_->board_id) {
        BoardWorkspace* board = board_workspace_page_;
        attempt(QStringLiteral("保存灵感板"), [board] {
            board->_commit_inline_editor();
            if (!board->flush()) throw BoardError(board->last_save_error);
        });
    }
    attempt(QStringLiteral("保存 AI PPT 项目"), [this] { save_ai_ppt_edits(ai_ppt_workbench); });
    attempt(QStringLiteral("保存 AI 生图会话"), [this] { save_ai_image_draft(ai_image_workbench); });
    if (quick_note_timer_->isActive() || quick_note_unwritten_) {
        quick_note_timer_->stop();
        attempt(QStringLiteral("保存临时备忘"), [this] { _write_quick_note(); });
    }
    if (splitter_preferences_timer_->isActive()) {
        splitter_preferences_timer_->stop();
        attempt(QStringLiteral("保存界面布局"), [this] { _flush_workspace_splitter_preferences(); });
    }
    return failures;
}

void QimuWindow::_save_edits_and_quiet_writers_for_restore() {
    // What was typed belongs to the library being replaced: written now, it is kept when the
    // restore rolls back. Unwritten, it would be lost with the restart: the restore stops.
    if (const QStringList failures = _save_pending_edits(); !failures.isEmpty()) {
        throw Error(QStringLiteral("当前编辑未能保存，未恢复资料库：") + failures.join(QStringLiteral("；")));
    }
    _quiet_writers();
}

void QimuWindow::_quiet_writers() {
    // Nothing may write the data folder or keep a file of it open while it is swapped.
    if (backup_service_) backup_service_->wait_for_background();
    if (!writers_quiet_) {
        resume_visual_index_ = _visual_index_task != nullptr;
        resume_external_refresh_ = file_library_page_ && file_library_page_->external_refresh_running();
        read_only_before_quiet_ = read_only;
    }
    writers_quiet_ = true;
    _stop_visual_index_for_close();
    // What was waiting to run is stopped and remembered, so that a swap that rolls back sets it
    // going again. The board editor and the workflow reminder check write their databases from
    // timers.
    QList<QTimer*> timers{details_autosave_timer_, quick_note_timer_, splitter_preferences_timer_};
    if (board_workspace_page_) {
        timers << board_workspace_page_->autosave_timer << board_workspace_page_->recovery_timer
               << board_workspace_page_->_property_width_timer;
    }
    if (workflow_center_page_) timers << workflow_center_page_->reminder_timer;
    for (QTimer* timer : timers) {
        if (!timer->isActive()) continue;
        timer->stop();
        quieted_timers_ << timer;
    }
    // Whatever would write from here on (a page's own save timer, an edit or a result that
    // arrives while the files move, a save when a page hides or closes) is refused by its store
    // or kept in memory, the way a protected start keeps them: the swap runs beside the window's
    // event loop, and the new library must hold nothing of this run.
    read_only = true;
    if (ui_preferences_) ui_preferences_->hold_writes(true);
    _apply_write_mode();
    if (file_library_page_) file_library_page_->stop_external_refresh();
    if (file_library_) file_library_->close();
    // The empty view of a protected start lives in memory, apart from the data folder.
    if (library_ && library_->empty_view_uri().isEmpty()) library_->close();
}

void QimuWindow::_resume_after_failed_restore() {
    if (!writers_quiet_ || overwrite_import_applied_) return;
    writers_quiet_ = false;
    read_only = read_only_before_quiet_;
    _apply_write_mode();
    if (ui_preferences_) {
        try {
            ui_preferences_->hold_writes(false);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Warning, QStringLiteral("Could not store the UI settings kept meanwhile"),
                               failure);
        }
    }
    for (const QPointer<QTimer>& timer : std::exchange(quieted_timers_, {})) {
        if (timer) timer->start();
    }
    if (std::exchange(resume_external_refresh_, false) && file_library_page_) {
        file_library_page_->start_external_refresh();
    }
    if (std::exchange(resume_visual_index_, false)) _schedule_visual_reindex();
    logger().warning(QStringLiteral("The library was not replaced; the stopped timers and background work run again"));
}

void QimuWindow::_stay_quiet_after_incomplete_rollback(const QString& notice,
                                                       std::shared_ptr<swap_journal::Hold> swap_hold) {
    logger().error(QStringLiteral("Rollback incomplete, the window stays read-only: %1").arg(notice));
    unfinished_swap_hold_ = std::move(swap_hold);
    // What was stopped stays stopped, and the close writes nothing: a database a store created in
    // the library's place would stop the next start from putting the library back.
    _data_replaced();
    unsettled_swap = notice;
    data_root_writable = false;
    read_only = true;
    _apply_write_mode();
}

void QimuWindow::_data_replaced() {
    if (std::exchange(overwrite_import_applied_, true)) return;
    _quiet_writers();
    // Nothing of this run starts again: the next start opens the new library.
    quieted_timers_.clear();
    resume_visual_index_ = resume_external_refresh_ = false;
    // Edits still waiting belong to the replaced library: they are dropped, not written.
    _autosave_dirty = false;
    if (file_library_page_) file_library_page_->details_panel()->take_pending();
    if (ui_preferences_) ui_preferences_->detach_from_file();
    // Every store and page of this run has refused writes since the quieting, and keeps refusing
    // them for good: what a page would save on close, on a timer or when it is hidden (a project,
    // a conversation draft, a workflow view) stays out of the new library. The banner now says
    // that the library was replaced.
    read_only = true;
    _apply_write_mode();
}

void QimuWindow::_settle_previous_restore() {
    const QStringList leftovers = backup_service::pending_restore_leftovers(data_root);
    if (leftovers.isEmpty()) return;
    const bool opened = health_report.healthy() && data_root_writable && file_library_startup_error.isEmpty() &&
                        board_startup_error.isEmpty() && workflow_startup_error.isEmpty();
    if (opened) {
        if (!backup_service::discard_restore_leftovers(data_root)) {
            logger().warning(QStringLiteral("Could not remove the library kept from before the restore: %1")
                                 .arg(leftovers.join(QStringLiteral(", "))));
        }
        return;
    }
    const QString text =
        QStringLiteral("恢复后的资料库未通过启动检查，恢复前的资料保存在：") + leftovers.join(QStringLiteral("、"));
    logger().warning(text);
    QTimer::singleShot(0, this, [this, text] { _show_status(text, 0); });
}

// ----- overwrite import ------------------------------------------------------------------------------

QString QimuWindow::_ask_library_import_file(const QString& title, const QString& start, const QString& filter) {
    return QFileDialog::getOpenFileName(this, title, start, filter);
}

std::optional<QString> QimuWindow::_choose_library_import_source() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("导入资料库（覆盖导入）"),
                    QStringLiteral("请选择栖木 %1 标准资料库备份的来源类型。").arg(APP_VERSION), QMessageBox::NoButton,
                    this);
    QPushButton* folder = box.addButton(QStringLiteral("选择备份文件夹"), QMessageBox::ActionRole);
    QPushButton* archive = box.addButton(QStringLiteral("选择 ZIP 备份包"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    QAbstractButton* clicked = _exec_command_box(box);
    const QString documents = platform::dialog_start_folder(platform::UserFolder::documents);
    QString path;
    if (clicked == folder) {
        path = _ask_export_folder(QStringLiteral("选择栖木资料库备份文件夹"), documents);
    } else if (clicked == archive) {
        path = _ask_library_import_file(QStringLiteral("选择栖木资料库备份包"), documents,
                                        QStringLiteral("栖木资料库备份 (*.zip)"));
    }
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void QimuWindow::_import_library_overwrite() {
    _guarded(QStringLiteral("import_library_overwrite"), [this] {
        // The window answers while an import is prepared; another command could start one more.
        if (library_import_running_) return;
        library_import_running_ = true;
        const auto running = qScopeGuard([this] { library_import_running_ = false; });
        auto all_writable = [this] {
            for (WriteScope scope :
                 {WriteScope::LIBRARY, WriteScope::FILE_LIBRARY, WriteScope::BOARD, WriteScope::WORKFLOW}) {
                if (!_ensure_writable(scope)) return false;
            }
            return true;
        };
        if (!all_writable()) {
            _show_transfer_message(QMessageBox::Information, QStringLiteral("只读模式"),
                                   QStringLiteral("当前为只读状态，不能覆盖导入资料库。"));
            return;
        }
        // The import ends in a restart: the 版单 editor asks first, as it does on close.
        if (!_pattern_sheet_allows_close()) return;
        if (const QStringList failures = _save_pending_edits(); !failures.isEmpty()) {
            _show_status(QStringLiteral("当前编辑未能保存，未覆盖导入：") + failures.join(QStringLiteral("；")),
                         READ_ONLY_REFUSAL_MS);
            return;
        }
        const std::optional<QString> source = _choose_library_import_source();
        if (!source) return;

        const QString backups =
            QDir(QFileInfo(data_root).absolutePath()).filePath(library_import::IMPORT_BACKUP_FOLDER_NAME);
        std::optional<library_import::PreparedImport> made;
        try {
            run_import_work(this, QStringLiteral("正在准备覆盖导入…"), true,
                            [&](const library_import::PreparationControl& control) {
                                made = library_import::prepare_overwrite_import(*source, data_root, backups, control);
                            });
        } catch (const library_import::ImportCancelledError& cancelled) {
            // Stopped only as it ended: what it prepared goes all the same.
            if (made) {
                // The backup first: until its marker goes, a kill leaves it to the next start's sweep.
                QFile::remove(made->backup_path);
                discard_import(this, *made);
            }
            logger().info(QStringLiteral("Library overwrite import cancelled while it was prepared"));
            _show_status(cancelled.message(), 9000);
            return;
        } catch (const library_import::LibraryImportError& failure) {
            logger().warning(QStringLiteral("Library overwrite import rejected: %1").arg(failure.message()));
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("资料库备份无效"), failure.message());
            return;
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Could not prepare library overwrite import"), failure);
            _show_transfer_message(
                QMessageBox::Warning, QStringLiteral("导入准备失败"),
                QStringLiteral("当前资料库未被替换。\n\n") + error_message(std::current_exception()));
            return;
        }
        library_import::PreparedImport prepared = std::move(*made);

        QMessageBox confirm(QMessageBox::Warning, QStringLiteral("确认覆盖导入资料库"),
                            QStringLiteral("即将执行覆盖导入。此操作不会合并数据。"), QMessageBox::NoButton, this);
        QStringList ignored;
        for (const QString& path : prepared.validation.ignored_sensitive) ignored << visible_text(path);
        // The document folders the backup holds replace the current ones; the others stay.
        QString documents;
        for (const QString& folder : prepared.validation.document_folders)
            documents += QStringLiteral("、") + document_folder_label(folder);
        confirm.setDetailedText(
            QStringLiteral("导入来源：%1\n\n当前资料完整备份：%2\n\n"
                           "将替换：三个业务数据库、原图、缩略图、灵感板附件、工作流附件%4、网址收藏和界面设置。\n"
                           "来源中已忽略的敏感内容：%3\n\n确认后栖木将原子替换资料并安全重启。")
                .arg(visible_text(*source), visible_text(QDir::toNativeSeparators(prepared.backup_path)),
                     ignored.isEmpty() ? QStringLiteral("无") : visible_text(ignored.join(QStringLiteral("、"))),
                     documents));
        QPushButton* cancel = confirm.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
        QPushButton* accept = confirm.addButton(QStringLiteral("确认覆盖导入"), QMessageBox::DestructiveRole);
        confirm.setDefaultButton(cancel);
        if (_exec_command_box(confirm) != accept) {
            library_import::keep_prepared_backup(prepared);
            discard_import(this, prepared);
            _show_status(QStringLiteral("已取消覆盖导入；安全备份保留在：") +
                             visible_text(QDir::toNativeSeparators(prepared.backup_path)),
                         9000);
            // Told: the next start need not say it again.
            if (library_import::names_kept_backup(data_root, prepared.backup_path))
                swap_journal::clear_outcome(data_root);
            return;
        }
        for (WriteScope scope :
             {WriteScope::LIBRARY, WriteScope::FILE_LIBRARY, WriteScope::BOARD, WriteScope::WORKFLOW}) {
            if (!_module_write_allowed(scope)) {
                _show_status(QStringLiteral("权限状态已变化，未覆盖任何资料。") + abandon_import(this, prepared),
                             READ_ONLY_REFUSAL_MS);
                return;
            }
        }

        library_import::ValidationReport report;
        try {
            WaitCursor wait;
            // From here on a start after a kill says what became of the import.
            library_import::confirm_prepared_import(prepared);
            // Edits made while the boxes were up are written too; the swap does not start without them.
            if (const QStringList failures = _save_pending_edits(); !failures.isEmpty()) {
                const QString kept = abandon_import(this, prepared);
                _show_status(
                    QStringLiteral("当前编辑未能保存，未覆盖导入：") + failures.join(QStringLiteral("；")) + kept,
                    READ_ONLY_REFUSAL_MS);
                return;
            }
            _quiet_writers();
            report = library_import::apply_prepared_import(prepared);
        } catch (const library_import::ImportRollbackIncompleteError& failure) {
            logger().exception(LogLevel::Critical, QStringLiteral("Library overwrite import not rolled back"), failure);
            _stay_quiet_after_incomplete_rollback(
                QStringLiteral("覆盖导入失败且原资料库未能移回，原资料库保存在：%1。重新启动栖木时会再次尝试移回。")
                    .arg(visible_text(QDir::toNativeSeparators(failure.previous_data))),
                failure.swap_hold);
            _show_transfer_message(QMessageBox::Critical, QStringLiteral("覆盖导入失败"),
                                   failure.message() + QStringLiteral("\n\n导入前备份：") +
                                       visible_text(QDir::toNativeSeparators(prepared.backup_path)));
            return;
        } catch (const library_import::ImportNotStartedError& failure) {
            // Nothing was swapped: the staged copy goes as a cancel's does.
            logger().exception(LogLevel::Error, QStringLiteral("Library overwrite import not started"), failure);
            const QString kept = abandon_import(this, prepared);
            _resume_after_failed_restore();
            _show_transfer_message(QMessageBox::Critical, QStringLiteral("覆盖导入失败"), failure.message() + kept);
            return;
        } catch (const library_import::LibraryImportError& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Library overwrite import rolled back"), failure);
            _resume_after_failed_restore();
            // Rolled back after the swap began, the backup stays and is named; refused before
            // that, nothing was imported and it goes.
            const bool kept = library_import::names_kept_backup(data_root, prepared.backup_path);
            const QString note =
                kept ? QStringLiteral("\n\n导入前备份：") + visible_text(QDir::toNativeSeparators(prepared.backup_path))
                     : abandon_import(this, prepared);
            _show_transfer_message(QMessageBox::Critical, QStringLiteral("覆盖导入失败"), failure.message() + note);
            if (kept) swap_journal::clear_outcome(data_root);
            return;
        } catch (const IoError& failure) {
            // The lock or the record of the confirmation: nothing has changed.
            logger().exception(LogLevel::Error, QStringLiteral("Library overwrite import not started"), failure);
            const QString kept = abandon_import(this, prepared);
            _resume_after_failed_restore();
            _show_transfer_message(QMessageBox::Critical, QStringLiteral("覆盖导入失败"),
                                   QStringLiteral("当前资料库未被替换。\n\n") + failure.message() + kept);
            return;
        } catch (...) {
            _resume_after_failed_restore();
            throw;
        }
        _data_replaced();
        // Told here: the next start need not say it again.
        swap_journal::clear_outcome(prepared.target_data_dir);
        _show_transfer_message(QMessageBox::Information, QStringLiteral("覆盖导入完成"),
                               QStringLiteral("资料库已通过完整性检查，即将安全重启栖木。\n\n") +
                                   library_import::import_summary(report, prepared.backup_path));
        _restart_after_library_import();
    });
}

// ----- restart ---------------------------------------------------------------------------------------

bool QimuWindow::_launch_restart(const QString& program, const QStringList& arguments, const QString& working_dir,
                                 QString& error) {
    if (platform::spawn_detached(program, arguments, working_dir) > 0) return true;
    const int code = errno ? errno : ENOENT;
    logger().error(QStringLiteral("Could not start %1: %2").arg(program, errno_text(code)));
    error = errno_advice(code);
    return false;
}

void QimuWindow::_restart_after_library_import(const QString& done_text) {
    QString error;
    const bool started =
        _launch_restart(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--restart-after-pid"), QString::number(QCoreApplication::applicationPid())},
                        QCoreApplication::applicationDirPath(), error);
    if (!started) {
        logger().error(QStringLiteral("Could not launch post-import restart: %1").arg(error));
        _show_transfer_message(QMessageBox::Warning, QStringLiteral("请手动重启栖木"),
                               done_text + QStringLiteral("，但自动重启失败：") + error);
    }
    QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace qimu
