/*
 * Starts and closes the main window of a Qt desktop program and decides whether the run may change
 * its data. The constructor checks the data folder and its databases, folds the outcome into
 * read_only, opens the stores with that flag, builds the pages and then lets _apply_write_mode()
 * carry the flag into stores and controls. User actions pass _ensure_writable(), which asks the
 * store concerned. closeEvent() first saves pending edits, where the user can still refuse, and
 * then stops workers and closes the libraries. Stores must exist before the pages, and the banner
 * before the write mode is applied.
 */
#include "app/main_window_ai_analysis.h"
#include "app/main_window_ai_ppt.h"
#include "app/main_window_ai_image.h"
#include "app/main_window.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleHints>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "library/website_bookmarks.h"
#include "capture/store_radar_importer.h"
#include "capture/store_radar_service.h"
#include "capture/store_radar_storage.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"
#include "views/preview_loader.h"
#include "boards/inspiration_boards.h"
#include "workflow/design_workflow.h"
#include "core/command_guard.h"
#include "core/disk_space.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/message_box_fit.h"
#include "core/paste_guard.h"
#include "file_library/file_library.h"
#include "file_library/file_library_page.h"
#include "library/config.h"
#include "library/batch_metadata_dialog.h"
#include "library/batch_metadata_service.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/resource_links.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "pattern_sheets/pattern_sheet_models.h"
#include "pattern_sheets/pattern_sheet_page.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// A folder chosen by environment variable, trimmed; empty means the data root.
QString folder_from_environment(const char* name, const QString& data_root) {
    // An unset variable reads as an empty string, so unset and blank both fall back to the data
    // root.
    const QString value = qEnvironmentVariable(name).trimmed();
    return value.isEmpty() ? data_root : value;
}

}  // namespace

// The banner starts hidden and without text; _apply_write_mode() fills and shows it once the pages
// exist.
QLabel* create_read_only_banner(QWidget* parent) {
    auto* banner = new QLabel(parent);
    banner->setObjectName(QStringLiteral("readOnlyBanner"));
    banner->setAlignment(Qt::AlignCenter);
    banner->setWordWrap(true);
    banner->hide();
    return banner;
}

// Answers for folders that do not exist yet by climbing to the nearest existing ancestor, since
// that is where creation would happen. For /data/a/b with only /data present, /data is tested.
// Both write and search permission are asked for, because adding an entry to a folder needs the
// two together.
bool data_folder_writable(const QString& folder) {
    QFileInfo info(QFileInfo(folder).absoluteFilePath());
    while (!info.exists() && !info.isRoot()) info = QFileInfo(info.absolutePath());
    // The effective ids decide, as they do for the writes themselves.
    return ::faccessat(AT_FDCWD, QFile::encodeName(info.absoluteFilePath()).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The order of the steps matters: data root, health report, read_only, library, preferences,
// remaining stores, pages, write mode. A health check handed in through the options is used only
// when neither a library nor a data root was given; otherwise the check runs here, on the data
// root this window really uses.
QimuWindow::QimuWindow(const QString& initial_capture_path, std::shared_ptr<CommercialSession> commercial_session,
                       QimuWindowOptions options)
    : commercial_session_(std::move(commercial_session)), initial_capture_path_(initial_capture_path) {
    // Also when the window is built without the program's start (tests), its pages and dialogs
    // follow the one wheel rule, a paste the clipboard cannot serve does nothing, and a message
    // box listing many items fits the screen.
    install_wheel_guard();
    install_paste_guard();
    install_message_box_fit();
    _closing = false;
    _defer_hidden_pages = options.defer_hidden_pages;
    _first_records_allowed = options.first_records_first;
    _codec_before_first_paint = options.codec_before_first_paint;

    // A library passed in brings its own place: the folder of its database becomes the data root,
    // and options.data_root is not looked at.
    if (options.library) {
        data_root = QFileInfo(options.library->database_path).absolutePath();
    } else {
        data_root =
            QFileInfo(options.data_root.isEmpty() ? app_paths().data_dir : options.data_root).absoluteFilePath();
    }

    // Decided before any store touches its database, and fixed for the whole run.
    health_report = options.health_check.valid() && !options.library && options.data_root.isEmpty()
                        ? options.health_check.get()
                        : DatabaseHealthChecker(data_root).check();
    health_protection = !health_report.healthy();
    unsettled_swap = options.unsettled_swap;
    // An unsettled swap counts as an unwritable folder even if the permissions are fine. That also
    // keeps the legacy settings from being copied in and detaches preferences stored directly in
    // the data root.
    data_root_writable = data_folder_writable(data_root) && unsettled_swap.isEmpty();
    // A database whose cut-off transaction cannot be rolled back here shows its last committed
    // state, read from a private copy: nothing may be written on top of the pending roll-back.
    read_only = health_protection || !data_root_writable || !health_report.pending_recovery.isEmpty();
    if (health_protection) {
        logger().warning(QStringLiteral("Database health check failed: %1").arg(health_report.summary()));
    }
    // The swap is tested first because it also makes data_root_writable false; the other way round
    // the log would blame folder permissions.
    if (!unsettled_swap.isEmpty()) {
        logger().warning(
            QStringLiteral("Interrupted swap of the data folder not settled, read-only protection: %1").arg(data_root));
    } else if (!data_root_writable) {
        logger().warning(QStringLiteral("Data folder is not writable, read-only protection: %1").arg(data_root));
    }
    if (!health_report.pending_recovery.isEmpty()) {
        logger().warning(QStringLiteral("Interrupted transactions wait for recovery, read-only protection: %1")
                             .arg(health_report.pending_recovery.join(QStringLiteral(", "))));
    }
    if (options.library) {
        library_ = options.library;
    } else if (health_report.has_critical_issue(QStringLiteral("orvane.db"))) {
        // The damaged library is never opened: an empty library in a temporary folder stands in.
        _protected_tempdir = std::make_unique<TemporaryWorkFolder>(QStringLiteral("qimu-protected-view-"));
        // The temporary folder reports failure through an empty path. Throwing here leaves the
        // constructor, so no window comes up and the destructor body does not run; members built
        // so far are still released.
        if (_protected_tempdir->path().isEmpty()) {
            throw IoError(QStringLiteral("无法创建只读保护视图的临时文件夹：%1").arg(_protected_tempdir->error()));
        }
        const QDir view(_protected_tempdir->path());
        library_ = std::make_shared<LibraryRepository>(view.filePath(QStringLiteral("protected-view.db")),
                                                       view.filePath(QStringLiteral("images")),
                                                       view.filePath(QStringLiteral("thumbs")), true);
    } else if (!options.data_root.isEmpty()) {
        const QDir root(data_root);
        library_ = std::make_shared<LibraryRepository>(root.filePath(QStringLiteral("orvane.db")),
                                                       root.filePath(QStringLiteral("images")),
                                                       root.filePath(QStringLiteral("thumbs")), !read_only);
    } else {
        library_ = std::make_shared<LibraryRepository>(QString(), QString(), QString(), !read_only);
    }
    library_->set_writable(!read_only);
    // The library is read while the pages are built; the grid and the tree then find it loaded.
    // A large one is read after the first paint when the first records can fill the grid: read
    // beside the build it takes cores and page faults from it for longer than the build lasts.
    const bool load_after_first_paint =
        options.first_records_first && options.defer_hidden_pages && initial_capture_path_.isEmpty();
    library_->prefetch(load_after_first_paint ? options.defer_library_load_from_bytes : -1);

    // Needs data_root and data_root_writable decided above, and must come before the reads of pane
    // width, theme and last navigation that follow.
    _open_ui_preferences(options);
    _last_details_width =
        _valid_saved_splitter_width(ui_preferences_->get(QStringLiteral("asset_details_width")), 280, 330);
    const QString collapsed = ui_preferences_->get(QStringLiteral("asset_details_collapsed"), QStringLiteral("0"));
    // Trimming and lower-casing make a hand-edited value such as \" True \" count as collapsed; a
    // value outside the three words, \"0\" included, leaves the pane open.
    asset_details_user_collapsed = QStringList{"1", "yes", "true"}.contains(collapsed.trimmed().toLower());
    // The palettes applied below are fixed to light, so another stored theme is overwritten to
    // keep the setting in line with what is shown. The test avoids a needless write when it is
    // light already.
    if (ui_preferences_->get(QStringLiteral("theme"), QStringLiteral("light")) != QStringLiteral("light")) {
        ui_preferences_->set(QStringLiteral("theme"), QStringLiteral("light"));
    }
    if (qApp) {
        apply_fixed_light_palette(qApp);
    }
    apply_fixed_light_palette(this);
    // Stays set throughout _build_ui() and is cleared directly after it, which marks the span in
    // which stored state is being put back rather than changed by the user.
    _restoring_ui_preferences = true;

    log_path = QDir(application_log_dir()).filePath(QStringLiteral("qimu.log"));
    import_service_ = std::make_unique<ImportService>(*library_);
    current_nav = ui_preferences_->get(QStringLiteral("last_navigation"), QStringLiteral("all")).trimmed();
    if (current_nav.isEmpty()) {
        // A single board is not reopened at start: \"board:7\" becomes \"boards:all\". The
        // overview key itself does not match the prefix, since its sixth character is an s and not
        // a colon, and passes through unchanged.
        current_nav = QStringLiteral("all");
    } else if (current_nav.startsWith(QStringLiteral("board:"))) {
        current_nav = QStringLiteral("boards:all");
    }
    // A place the first records cannot fill lists the whole library at once: its read starts now.
    if (!_first_records_answer(current_nav)) library_->prefetch_records();

    // Starting a running single-shot QTimer again begins its interval anew, so a burst of changes
    // ends in one timeout after the last of them. The window is the parent and deletes the timers.
    auto make_timer = [this](int interval) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setInterval(interval);
        return timer;
    };
    navigation_history_timer_ = make_timer(NAVIGATION_HISTORY_DEBOUNCE_MS);
    splitter_preferences_timer_ = make_timer(WORKSPACE_SPLITTER_PREFERENCE_DEBOUNCE_MS);
    quick_note_timer_ = make_timer(QUICK_NOTE_DEBOUNCE_MS);
    details_autosave_timer_ = make_timer(AUTOSAVE_DEBOUNCE_MS);

    website_bookmarks_ = std::make_unique<WebsiteBookmarkStore>(
        QDir(data_root).filePath(QStringLiteral("website_bookmarks.json")), !read_only);

    store_radar_storage_ = std::make_unique<StoreRadarStorage>(
        QDir(data_root).filePath(QStringLiteral("store_new_arrival_radar")), !read_only);
    // The service is built on the storage, and the importer on the service and the library, so
    // these three have to be created in this order and after library_.
    store_radar_service_ = std::make_unique<StoreRadarService>(*store_radar_storage_);
    store_radar_importer_ = std::make_unique<StoreRadarImporter>(
        *store_radar_service_, *library_, StoreRadarImporter::Downloader{},
        QDir(store_radar_storage_->root()).filePath(QStringLiteral(".import-staging")), !read_only);

    pattern_sheet_store_ =
        std::make_unique<PatternSheetStore>(QDir(data_root).filePath(QStringLiteral("pattern_sheets")), !read_only);

    // The file library keeps its own folder; the health check only looks at the data root.
    file_library_ = open_file_library_for_window(
        file_library_data_dir(data_root), !read_only,
        is_development_build() ? QString() : QCoreApplication::applicationDirPath(), &file_library_startup_error);
    // Failure arrives as text instead of an exception. The text is kept because
    // _module_write_allowed() and _apply_write_mode() treat a non-empty error as a closed module,
    // even if a library object was returned.
    if (!file_library_startup_error.isEmpty()) {
        logger().warning(QStringLiteral("File library could not be opened: %1").arg(file_library_startup_error));
    }

    // The variable moves boards and design workflow together, as both use board_folder; the other
    // stores stay in the data root.
    const QString board_folder = folder_from_environment("QIMU_INSPIRATION_DATA_DIR", data_root);
    auto boards = open_board_store(!read_only, board_folder);
    board_store_ = std::move(boards.store);
    board_startup_error = boards.error;
    if (!board_startup_error.isEmpty()) {
        logger().warning(QStringLiteral("Board store could not be opened: %1").arg(board_startup_error));
    }

    // A workflow store that cannot open is left out; its page shows the kept error instead.
    try {
        // The last flag differs from the write flag beside it: it is off only when the health
        // check failed, not when the folder is merely unwritable or a recovery is pending.
        workflow_store_ = std::make_unique<DesignWorkflowRepository>(
            QDir(board_folder).filePath(QStringLiteral("design_workflow.db")),
            QDir(board_folder).filePath(QStringLiteral("design-workflow-attachments")), !read_only, !health_protection);
    } catch (const WorkflowReadOnlyError& e) {
        // A read-only refusal is an expected state here, so its message is kept for the page
        // without an error in the log; other workflow errors are logged as well.
        workflow_startup_error = e.message();
    } catch (const WorkflowError& e) {
        logger().exception(LogLevel::Error, QStringLiteral("Design workflow database startup failed"), e);
        workflow_startup_error = e.message();
    }

    _create_backup_service();
    _open_visual_search_index();

    // Links live in the library database; a failure leaves the window without them for this run.
    try {
        // The callback captures this window to look up the state of linked items, so the
        // repository must not outlive the window; the unique_ptr member sees to that.
        resource_link_repository_ = std::make_unique<ResourceLinkRepository>(
            library_->database_path,
            [this](const QString& type, const QString& id) { return _resolve_resource_state(type, id); }, !read_only);
    } catch (const std::exception& e) {
        resource_link_startup_error = error_message(e);
        logger().exception(LogLevel::Warning, QStringLiteral("Resource links could not be opened"), e);
    }

    try {
        // On failure the pointer stays null and the reason is kept; _open_batch_metadata() tests
        // the pointer and shows that reason when the user asks for a batch change.
        batch_metadata_service_ = std::make_unique<BatchMetadataService>(library_->database_path, !read_only);
    } catch (const std::exception& e) {
        batch_metadata_startup_error = error_message(e);
        logger().exception(LogLevel::Warning, QStringLiteral("Batch metadata service could not start"), e);
    }

    capture_previous_nav = current_nav;
    cleanup_stale_screenshot_files();
    cleanup_stale_image_share_files();
    _create_screenshot_tools();

    setWindowTitle(QStringLiteral("%1 %2").arg(APP_NAME, APP_VERSION));
    setWindowIcon(QIcon(app_paths().icon_path));
    setMinimumSize(1180, 720);
    resize(1520, 920);

    // The stores and their start-up errors are in place by now, so the pages can be built on them.
    _build_ui();
    // The application object lives longer than the window, so the connection is kept and
    // closeEvent() can cut it once the libraries are closed.
    application_state_connection_ = connect(qApp, &QGuiApplication::applicationStateChanged, this,
                                            [this](Qt::ApplicationState state) { _application_state_changed(state); });
    _restoring_ui_preferences = false;
    _register_asset_shortcuts();
    // Has to follow _build_ui(): without the banner it returns at once and would leave stores and
    // controls in their initial mode.
    _apply_write_mode();
    refresh_library();
    _reset_navigation_history();

    // Deferred: the start-up backup once the window is up, and a capture this start was made for.
    if (!read_only) {
        // The delay keeps the backup out of the start itself. With the window as context object,
        // the call is dropped if the window is destroyed first. A read-only run schedules none.
        startup_backup_scheduled_ = true;
        QTimer::singleShot(STARTUP_BACKUP_DELAY_MS, this, [this] { _run_startup_backup(); });
    }
    // A bookmark file that could not be read would otherwise only show as default groups.
    if (const QString notice = website_bookmarks_->load_notice(); !notice.isEmpty()) {
        logger().warning(notice);
        // A zero delay runs the call from the event loop, after the constructor has finished, so
        // the status messages of the start itself cannot cover the notice. The text is captured by
        // value because the local is gone by then.
        QTimer::singleShot(0, this, [this, notice] { _show_status(notice, BOOKMARK_LOAD_NOTICE_MS); });
    }
    if (!initial_capture_path_.isEmpty()) {
        QTimer::singleShot(0, this,
                           [this] { receive_desktop_request(QStringLiteral("capture"), initial_capture_path_, true); });
    }
}

QimuWindow::~QimuWindow() {
    // The widgets outlive this object's own members while the base class tears them down; their
    // last signals (a page stack losing its pages, a tree clearing its rows) must not reach it.
    for (QObject* child : findChildren<QObject*>()) {
        // Cuts the connections from this child to the window, including lambdas that were
        // connected with the window as their context; connections between the children themselves
        // stay.
        child->disconnect(this);
    }
    // The workflow center works on the store this object owns: it goes first.
    _release_workflow_center();
    // closeEvent() makes these two calls as well, but a window can be destroyed without being
    // closed, so both must bear being called a second time.
    _stop_visual_index_for_close();
    _stop_store_radar_connection_test();
}

// Detaches the preferences only if their file lies directly in the data root. With an unwritable
// root /d, /d/ui-settings.json is kept in memory for this run, while a preferences object handed
// in for /e/ui-settings.json goes on saving there.
void QimuWindow::_open_ui_preferences(const QimuWindowOptions& options) {
    _load_ui_preferences(options);
    // Without the right to write in the data folder the window is still browsed: places, widths
    // and toggles are remembered for this run only instead of failing every click.
    if (!data_root_writable && QFileInfo(ui_preferences_->path()).absolutePath() == data_root) {
        ui_preferences_->detach_from_file();
    }
}

// Takes the first source that applies: the object from the options; in a development build with an
// explicit data root, the file there and nothing else; otherwise the file in the data root, after
// seeding it once from the legacy settings if it is missing.
void QimuWindow::_load_ui_preferences(const QimuWindowOptions& options) {
    if (options.ui_preferences) {
        ui_preferences_ = options.ui_preferences;
        return;
    }
    const QString target = QDir(data_root).filePath(QStringLiteral("ui-settings.json"));
    const QString legacy = ui_settings_path();
    if (!options.data_root.isEmpty() && is_development_build()) {
        ui_preferences_ = std::make_shared<UiPreferences>(target);
        return;
    }
    const QFileInfo legacy_info(legacy);
    // An existing target is left alone, so the copy happens at most until it has once succeeded
    // and later settings are not overwritten by old ones. Comparing the absolute paths covers the
    // case where both names mean the same file.
    if (data_root_writable && !QFileInfo::exists(target) &&
        QFileInfo(legacy).absoluteFilePath() != QFileInfo(target).absoluteFilePath() && legacy_info.isFile()) {
        const QFileInfo target_info(target);
        // The copy is written next to the target under a name like .ui-settings.json.4242.tmp for
        // process 4242. In the same folder the final rename stays within one file system, and the
        // process id keeps two running programs apart.
        const QString temporary = target_info.dir().filePath(
            QStringLiteral(".%1.%2.tmp").arg(target_info.fileName()).arg(QCoreApplication::applicationPid()));
        // QFile::copy() refuses to overwrite, so a leftover from an earlier process with the same
        // id would make the copy fail.
        QFile::remove(temporary);
        try {
            if (!QDir().mkpath(target_info.absolutePath()) || !QFile::copy(legacy, temporary)) {
                throw IoError(QStringLiteral("copy failed"));
            }
            // A fresh copy carries the current time, so the legacy file's times are put back. If
            // the file cannot be opened for this, the copy is still used and just keeps its new
            // times.
            QFile copied(temporary);
            if (copied.open(QIODevice::ReadWrite)) {
                copied.setFileTime(legacy_info.lastModified(), QFileDevice::FileModificationTime);
                copied.setFileTime(legacy_info.lastRead(), QFileDevice::FileAccessTime);
            }
            // The rename puts the finished file in place in one step, so a reader does not meet
            // half-written settings. This overload throws on failure and so ends in the same
            // handler as a failed copy.
            std::filesystem::rename(std::filesystem::path(temporary.toStdString()),
                                    std::filesystem::path(target.toStdString()));
        } catch (const std::exception& failure) {
            // A failed takeover does not stop the start: the preferences are opened on the target
            // path below regardless.
            logger().exception(LogLevel::Warning, QStringLiteral("Could not copy legacy UI settings into data root"),
                               failure);
        }
        // After a successful rename there is nothing left under this name; after a failure this
        // clears away the partial copy.
        QFile::remove(temporary);
    }
    ui_preferences_ = std::make_shared<UiPreferences>(target);
}

QString QimuWindow::protected_view_dir() const {
    return _protected_tempdir ? _protected_tempdir->existing_path() : QString();
}

// ----- read-only protection -------------------------------------------------------------------

WriteScope QimuWindow::_write_scope_for_navigation_key(const QString& key) {
    // The prefix of the key picks the store that has to be writable: \"boards:all\" asks the board
    // store, \"files:\" keys the file library. Keys without one of the three prefixes, such as
    // \"all\", belong to the asset library.
    if (key.startsWith(QStringLiteral("files:"))) return WriteScope::FILE_LIBRARY;
    if (key.startsWith(QStringLiteral("boards:"))) return WriteScope::BOARD;
    if (key.startsWith(QStringLiteral("workflow:"))) return WriteScope::WORKFLOW;
    return WriteScope::LIBRARY;
}

// Builds the text in two parts. The first matching cause in the chain gives the opening, and notes
// on interrupted transactions are then appended whichever cause was chosen.
QString QimuWindow::_read_only_message() const {
    // A database whose last committed state could not be copied aside to be read is not damaged:
    // it gets no advice to restore a backup, and nothing is claimed about what the window shows.
    QStringList unread, damage;
    for (const UnreadRecovery& recovery : health_report.unread_recoveries) unread << recovery.database;
    for (const DatabaseHealthIssue& issue : health_report.issues) {
        // Only critical issues count as damage, and a database listed as unread is taken out,
        // since its issue stems from the copy that could not be made.
        if (issue.critical && !unread.contains(issue.database)) damage << issue.message;
    }
    QString message;
    // Comes before the folder test further down, because an unsettled swap also sets
    // data_root_writable to false and would otherwise be reported as a permission problem.
    if (!unsettled_swap.isEmpty()) {
        message = unsettled_swap + QStringLiteral("禁止新增、编辑和删除；可继续浏览、导出。");
    } else if (overwrite_import_applied_) {
        // A finished replacement and a running one are temporary states of this run, so they take
        // precedence over the health report, which was made at start and may describe data that
        // has since been replaced.
        message = QStringLiteral("资料库已被替换，重新启动栖木后打开新的资料库；在此之前不再保存任何修改。");
    } else if (writers_quiet_) {
        message = QStringLiteral("正在替换资料库，替换结束前不保存任何修改。");
    } else if (!damage.isEmpty()) {
        message =
            QStringLiteral("数据库健康检查异常，栖木已进入只读保护模式：") + damage.join(QStringLiteral("；")) +
            QStringLiteral("。禁止新增、编辑和删除；可继续浏览、导出，或打开“设置 → 备份与恢复”恢复最近正常备份。");
    } else if (!data_root_writable) {
        message = QStringLiteral("数据文件夹不可写入，栖木已进入只读保护模式：") + QDir::toNativeSeparators(data_root) +
                  QStringLiteral("。禁止新增、编辑和删除；可继续浏览、导出。请检查该文件夹的权限后重新启动栖木。");
    } else {
        message = QStringLiteral(
            "数据库文件不可写入，栖木已进入只读保护模式。禁止新增、编辑和删除；可继续浏览、导出。"
            "请检查数据库文件的权限后重新启动栖木。");
    }
    QStringList shown;
    // A database can be in both lists. With A and B pending and B unread, A is named here as
    // showing its last saved state, while B appears only in the loop below, which says that its
    // state could not be read.
    for (const QString& database : health_report.pending_recovery) {
        if (!unread.contains(database)) shown << database;
    }
    if (!shown.isEmpty()) {
        message += shown.join(QStringLiteral("、")) +
                   QStringLiteral(
                       " 有上次未完成的修改等待恢复，当前显示的是最后一次完整保存的内容；"
                       "恢复写入权限后重新启动栖木即可自动完成恢复。");
    }
    for (const UnreadRecovery& recovery : health_report.unread_recoveries) {
        // Passing the four values in one arg() call replaces the placeholders in a single pass, so
        // a percent sign followed by a digit in a reason or a path is not taken for a placeholder.
        message += QStringLiteral(
                       "%1 有上次未完成的修改等待恢复，但无法读取其最后一次完整保存的内容（%2）：读取前须在临时文件夹 "
                       "%3 中复制一份，约需 %4 可用空间。腾出空间后重新启动栖木即可读取；"
                       "恢复写入权限后重新启动栖木即可自动完成恢复。")
                       .arg(recovery.database, recovery.reason, recovery.temporary_folder,
                            megabytes_text(recovery.needed_bytes));
    }
    return message;
}

// Asks the store's own flag instead of read_only, so one module can be closed while the rest stay
// open. Board, file library and workflow also need an empty start-up error; a missing store counts
// as not writable.
bool QimuWindow::_module_write_allowed(WriteScope scope) const {
    switch (scope) {
        case WriteScope::LIBRARY:
            return library_ && library_->writable();
        case WriteScope::BOARD:
            return board_store_ && board_store_->writable() && board_startup_error.isEmpty();
        case WriteScope::FILE_LIBRARY:
            return file_library_ && file_library_->writable() && file_library_startup_error.isEmpty();
        case WriteScope::WORKFLOW:
            return workflow_store_ && workflow_store_->writable() && workflow_startup_error.isEmpty();
    }
    // Reached only for a value outside the four scopes, and refuses the write.
    return false;
}

// Gate for commands that change data: on false the caller must stop, and the user has already been
// told why. With read_only set the full reason is shown; otherwise just this module is closed and
// a general sentence is used.
bool QimuWindow::_ensure_writable(WriteScope scope) {
    if (_module_write_allowed(scope)) {
        return true;
    }
    _show_status(read_only ? _read_only_message() : QStringLiteral("当前为只读状态，不允许执行此项修改。"),
                 READ_ONLY_REFUSAL_MS);
    return false;
}

// Brings stores, pages and controls in line with read_only and can be run again after the flag
// changes. The stores come first because the later enabling of buttons reads their writable state
// back.
void QimuWindow::_apply_write_mode() {
    if (!read_only_banner) {
        return;
    }
    if (library_) {
        library_->set_writable(!read_only);
    }
    if (board_store_) {
        // A start-up error keeps the board store closed even when the window as a whole may write;
        // the file library below follows the same rule.
        board_store_->set_writable(!read_only && board_startup_error.isEmpty());
    }
    if (file_library_) {
        file_library_->set_writable(!read_only && file_library_startup_error.isEmpty());
    }
    if (file_library_page_) file_library_page_->set_read_only(read_only || !file_library_startup_error.isEmpty());
    if (workflow_store_) {
        // No start-up error is tested here: when opening failed in the constructor, no workflow
        // store was created and the pointer is null.
        workflow_store_->set_writable(!read_only);
    }
    _apply_workflow_write_mode();
    if (pattern_sheet_store_) {
        pattern_sheet_store_->set_writable(!read_only);
    }
    if (pattern_sheet_page_) pattern_sheet_page_->set_read_only(read_only);
    set_ai_analysis_read_only(ai_analysis_center, read_only);
    set_ai_ppt_read_only(ai_ppt_workbench, read_only);
    set_ai_image_read_only(ai_image_workbench, read_only);
    if (store_radar_storage_) {
        store_radar_storage_->set_writable(!read_only);
    }
    _apply_visual_search_write_mode();
    _apply_store_radar_write_mode(read_only);
    if (resource_link_repository_) {
        resource_link_repository_->set_writable(!read_only);
    }
    if (batch_metadata_service_) {
        batch_metadata_service_->set_writable(!read_only);
    }
    if (read_only) {
        read_only_banner->setText(_read_only_message());
    }
    read_only_banner->setVisible(read_only);
    read_only_banner->setStyleSheet(read_only ? READ_ONLY_BANNER_PROTECTION_STYLE : QString());
    _refresh_navigation_write_flags();
    _refresh_board_catalog();

    const bool library_writable = library_ && library_->writable();
    if (import_button) {
        import_button->setEnabled(library_writable);
    }
    if (import_library_action) {
        // Importing a whole library needs the four modules together. If only the board store
        // failed to open, this action is disabled although ordinary asset import stays available.
        import_library_action->setEnabled(
            _module_write_allowed(WriteScope::LIBRARY) && _module_write_allowed(WriteScope::FILE_LIBRARY) &&
            _module_write_allowed(WriteScope::BOARD) && _module_write_allowed(WriteScope::WORKFLOW));
    }
    if (details) {
        details->set_writable(library_writable);
    }
    if (grid) {
        grid->set_writable(library_writable);
    }
    if (list_view) {
        list_view->set_writable(library_writable);
    }
    if (empty_state) {
        empty_state->setAcceptDrops(library_writable);
    }
    // The quick note is kept in the data folder like everything else: read-only, it takes no typing
    // that could never be stored.
    if (quick_note_edit) quick_note_edit->setReadOnly(read_only);
    if (quick_note_clear_button) quick_note_clear_button->setEnabled(!read_only);
    _sync_asset_shortcuts_for_content();
    // The section's write buttons follow the repository's flag.
    if (details) _refresh_resource_links(details->record_id());
}

// Notices for the user replace whatever the bar shows. The text is remembered so that background
// progress can tell whether a notice is still visible.
void QimuWindow::_show_status(const QString& text, int timeout_ms) {
    status_notice_ = text;
    statusBar()->showMessage(text, timeout_ms);
}

// Shows progress without covering a notice. If \"Saved\" is on the bar and \"3 of 10\" arrives,
// the progress waits; \"4 of 10\" then takes its place in the single waiting slot, and
// _show_waiting_background_status() shows that one when the bar is empty.
void QimuWindow::_show_background_status(const QString& text, int timeout_ms) {
    // The remembered notice is compared with the bar's current text, since a notice can expire by
    // its timeout or be replaced without status_notice_ being cleared.
    if (!status_notice_.isEmpty() && statusBar()->currentMessage() == status_notice_) {
        waiting_background_status_ = {text, timeout_ms};
        return;
    }
    status_notice_.clear();
    background_status_ = text;
    statusBar()->showMessage(text, timeout_ms);
}

// Drops waiting progress too, so it cannot turn up after the work has ended. The bar is cleared
// only if it still shows the background text; a user notice that replaced it stays.
void QimuWindow::_end_background_status() {
    waiting_background_status_.reset();
    if (!background_status_.isEmpty() && statusBar()->currentMessage() == background_status_) {
        statusBar()->clearMessage();
    }
    background_status_.clear();
}

void QimuWindow::_show_waiting_background_status() {
    if (!waiting_background_status_ || !statusBar()->currentMessage().isEmpty()) return;
    // The slot is emptied before the call, because _show_background_status() may itself put a
    // message into it.
    const auto [text, timeout_ms] = *std::exchange(waiting_background_status_, std::nullopt);
    _show_background_status(text, timeout_ms);
}

void QimuWindow::_open_batch_metadata(const QList<qint64>& asset_ids) {
    if (!_ensure_writable(WriteScope::LIBRARY)) {
        return;
    }
    if (!batch_metadata_service_) {
        QMessageBox::warning(this, QStringLiteral("批量修改不可用"),
                             batch_metadata_startup_error.isEmpty() ? QStringLiteral("安全批处理服务未初始化。")
                                                                    : batch_metadata_startup_error);
        return;
    }
    // The dialog reads the records of the chosen assets only.
    QHash<qint64, QVariantMap> chosen;
    for (qint64 id : asset_ids) {
        // Ids without a loaded record get no entry in chosen, yet they remain in asset_ids, which
        // the dialog receives unchanged.
        if (const auto found = records_by_id.constFind(id); found != records_by_id.cend()) chosen.insert(id, *found);
    }
    BatchMetadataDialog dialog(*batch_metadata_service_, asset_ids, chosen, library_->folders(), this);
    dialog.setStyleSheet(_stylesheet());
    if (dialog.exec() == QDialog::Accepted) {
        refresh_library(asset_ids);
    }
}

// Runs a command so that its failure is reported in the status bar. The report goes through
// _show_status() and so counts as a notice that background progress has to wait behind.
void QimuWindow::_guarded(const QString& action, const std::function<void()>& command) {
    GuardOptions options;
    options.report = GuardReport::StatusBar;
    options.status = [this](const QString& text, int ms) { _show_status(text, ms); };
    options.log_path = log_path;
    run_guarded(this, action, command, options);
}

// ----- deferred calls -------------------------------------------------------------------------

void QimuWindow::_application_state_changed(Qt::ApplicationState state) {
    // Acts only when the program becomes active while the file library page is the one on display
    // and its library opened without error.
    if (state != Qt::ApplicationActive || !file_library_page_ || !file_library_startup_error.isEmpty()) return;
    if (content_stack && content_stack->currentWidget() == file_library_page) {
        if (writers_quiet_) {
            // While writers are held quiet the refresh is not started but noted, so it can be made
            // up for afterwards.
            resume_external_refresh_ = true;
            return;
        }
        // Files edited in another program are picked up on return, off the GUI thread.
        QTimer::singleShot(0, file_library_page_, [page = file_library_page_] { page->start_external_refresh(); });
    }
}

void QimuWindow::_disconnect_application_signals() {
    // A connection that was never made tests false, so the call does nothing in that case.
    if (application_state_connection_) {
        disconnect(application_state_connection_);
    }
}

// ----- closing --------------------------------------------------------------------------------

QimuWindow::CloseFailureChoice QimuWindow::_ask_after_close_save_failure(const QString& what, const QString& error) {
    return _ask_retry_discard_cancel(QStringLiteral("%1失败，窗口还不能关闭：\n%2").arg(what, error),
                                     QStringLiteral("放弃修改并关闭"));
}

// Enter means retry and Escape means cancel, so neither key can throw changes away; discarding
// takes a deliberate click. An end of the box that matches neither of the first two buttons also
// counts as cancel.
QimuWindow::CloseFailureChoice QimuWindow::_ask_retry_discard_cancel(const QString& text,
                                                                     const QString& discard_label) {
    QMessageBox box(QMessageBox::Warning, APP_NAME, text, QMessageBox::NoButton, this);
    auto* retry = box.addButton(QStringLiteral("重试"), QMessageBox::AcceptRole);
    auto* discard = box.addButton(discard_label, QMessageBox::DestructiveRole);
    auto* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.setDefaultButton(retry);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == retry) return CloseFailureChoice::Retry;
    if (box.clickedButton() == discard) return CloseFailureChoice::Discard;
    return CloseFailureChoice::Cancel;
}

// Repeats the save until it succeeds or the user decides. True means the close may go on, whether
// the data was saved or knowingly discarded; false means the caller must ignore the close event. A
// save that throws once and works after a retry therefore returns true.
bool QimuWindow::_save_before_close(const QString& what, const std::function<void()>& save) {
    for (;;) {
        QString error;
        try {
            save();
            return true;
        } catch (const std::exception& failure) {
            // The text is copied out because the exception object is gone when the handler ends,
            // and the question is asked after that.
            error = error_message(failure);
            logger().exception(LogLevel::Warning, QStringLiteral("%1 failed while closing").arg(what), failure);
        }
        switch (_ask_after_close_save_failure(what, error)) {
            case CloseFailureChoice::Retry:
                // Inside the switch this continues the surrounding loop and so calls save() again.
                continue;
            case CloseFailureChoice::Discard:
                logger().warning(QStringLiteral("%1: unsaved changes discarded on close").arg(what));
                return true;
            case CloseFailureChoice::Cancel:
                _show_status(error, READ_ONLY_REFUSAL_MS);
                return false;
        }
    }
}

// Works in two phases. Until _closing is set, a cancelled save ignores the event and leaves the
// window usable, with edits saved by earlier steps staying saved. After that the close can no
// longer be refused and things are shut down for good.
void QimuWindow::closeEvent(QCloseEvent* event) {
    _cancel_visual_index();
    // Once a restore or an import replaced the data folder, nothing of this run's state is
    // written into it: not the quick note, the pane widths, or any pending edit.
    if (quick_note_timer_->isActive() || quick_note_unwritten_) {
        // Stopped before the save, since a question box runs its own event loop in which the timer
        // could fire and write the note a second time.
        quick_note_timer_->stop();
        // A note that cannot be written is asked about like any other unsaved edit; kept, it
        // stays pending for the next close.
        if (!overwrite_import_applied_ &&
            !_save_before_close(QStringLiteral("保存临时备忘"), [this] { _write_quick_note(); })) {
            event->ignore();
            return;
        }
    }
    // The steps run one after another and the first refusal ends the attempt; on the next close
    // they start again from the top.
    if (!overwrite_import_applied_) {
        if (!_save_before_close(QStringLiteral("保存资料详情"), [this] { _flush_pending_autosave_for_close(); })) {
            event->ignore();
            return;
        }
        if (file_library_page_ && !_save_before_close(QStringLiteral("保存文件详情"),
                                                      [this] { file_library_page_->flush_pending_details(); })) {
            event->ignore();
            return;
        }
        if (!_save_before_close(QStringLiteral("保存灵感板"), [this] { _close_board_session_for_close(); })) {
            event->ignore();
            return;
        }
        if (!_pattern_sheet_allows_close()) {
            event->ignore();
            return;
        }
        if (!_write_workflow_edits_for_close()) {
            event->ignore();
            return;
        }
    }
    // The pending timer is replaced by a direct write. Pane widths are not worth keeping the
    // window open for, so a failure is logged without asking the user.
    splitter_preferences_timer_->stop();
    try {
        if (!overwrite_import_applied_) _flush_workspace_splitter_preferences();
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Could not store the pane widths"), failure);
    }
    // From here on no path ignores the event, so the window must be past its last question.
    _closing = true;
    // The program waits for running decodes before it ends: none may start from here on.
    if (grid) grid->preview_loader()->stop();
    if (list_view) list_view->picture_loader()->stop();
    _stop_visual_index_for_close();
    _stop_workflow_reminders();
    _close_game_window();
    _close_screenshot_tools();
    _stop_store_radar_connection_test();
    close_ai_analysis_center(ai_analysis_center);
    close_ai_ppt_workbench(ai_ppt_workbench);
    close_ai_image_workbench(ai_image_workbench);
    // The external refresh works off the GUI thread, so it is stopped before the file library is
    // closed.
    if (file_library_page_) file_library_page_->stop_external_refresh();
    if (file_library_) {
        file_library_->close();
    }
    if (library_) {
        // Must come before the temporary folder is released below: in the protected view the
        // library's database lies in that folder.
        library_->close();
    }
    // Gives up the protected view's folder; without a damaged library the pointer is null and this
    // has no effect.
    _protected_tempdir.reset();
    _disconnect_application_signals();
    QMainWindow::closeEvent(event);
}

}  // namespace qimu
