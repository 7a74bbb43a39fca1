// The window's side of a browser capture: the desktop requests the bridge hands over, the draft
// shown in the capture preview with the details panel in draft mode, the target folder picked in
// the tree, the stored asset and the one reply the waiting native-messaging host reads back.

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include "app/capture_intake.h"
#include "app/main_window.h"
#include "capture/capture_service.h"
#include "core/error.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/capture_preview.h"
#include "views/details_panel.h"
#include "views/navigation_tree.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

Logger capture_window_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

// Spells booleans as True and False for the visible, minimized, active and foreground fields of
// the trace lines. The desktop request line writes lower-case true and false instead, so the two
// forms are not interchangeable for anything that reads the log.
QString python_flag(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

QString failure_text(const std::exception& failure) { return error_message(failure); }

// A missing key yields an invalid QVariant, which counts as null, so absent and null entries both
// read as an empty string. Callers therefore test with isEmpty and need no separate check for the
// key.
QString text_of(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    return value.isNull() ? QString() : value.toString();
}

const QString CAPTURE_WAITING_TITLE = QStringLiteral("网页采集待保存");
const QString CAPTURE_LOADING_TEXT = QStringLiteral("正在载入网页图片……");
const QString CAPTURE_FOLLOW_UP_LABEL = QStringLiteral("网页采集素材");

// Durations are in milliseconds: an ordinary capture message stays for 8 seconds and a failure for
// 10. CAPTURE_ALERT_MS is the odd one out, because it goes to QApplication::alert and not to the
// status line.
inline constexpr int CAPTURE_STATUS_MS = 8000;
inline constexpr int CAPTURE_FAILURE_STATUS_MS = 10000;
inline constexpr int CAPTURE_TARGET_STATUS_MS = 5000;
inline constexpr int CAPTURE_REFUSAL_STATUS_MS = 6000;
inline constexpr int CAPTURE_ALERT_MS = 5000;

}  // namespace

// ----- routing ---------------------------------------------------------------------------------

void QimuWindow::receive_desktop_request(const QString& message_type, const QString& draft_path, bool activate) {
    _guarded(QStringLiteral("receive_desktop_request"), [&] {
        capture_window_logger().info(
            QStringLiteral("Desktop request type=%1 draft=%2 activate=%3")
                .arg(message_type, draft_path, activate ? QStringLiteral("true") : QStringLiteral("false")));
        if (message_type == QLatin1String("activate")) {
            _bring_to_front();
        } else if (message_type == QLatin1String("capture")) {
            receive_capture_draft(draft_path, activate);
        } else if (message_type == QLatin1String("store_new_arrival_scan")) {
            receive_store_radar_scan(draft_path, activate);
        } else {
            capture_window_logger().warning(
                QStringLiteral("Ignored unsupported desktop message type: %1").arg(message_type));
        }
        // Emitted after the dispatch and for unsupported types too. A listener learns that the
        // request was processed, not that a preview opened: the draft may just as well have been
        // rejected, refused or queued by then.
        emit desktop_request_received(message_type, draft_path, activate);
    });
}

// ----- intake ----------------------------------------------------------------------------------

void QimuWindow::receive_capture_draft(const QString& draft_path, bool activate) {
    // Takes new drafts, repeated announcements of the open draft and paths coming back from the
    // queue. The file is read again on each call, so a draft that was still loading when it was
    // queued is judged by its state at the time it is opened.
    _guarded(QStringLiteral("receive_capture_draft"), [&] {
        QVariantMap draft;
        try {
            draft = read_capture_draft(draft_path, capture_staging_dir());
        } catch (const std::exception& failure) {
            const QString reason = failure_text(failure);
            capture_window_logger().exception(
                LogLevel::Error, QStringLiteral("Failed to open browser capture draft: %1").arg(draft_path), failure);
            // The host waits for a reply to this draft: tell it now rather than let it time out.
            try {
                // Has its own try block so that a reply that cannot be written is only logged and
                // the user still gets the message below. The reply also goes out before that box,
                // so the host's answer does not depend on when the user closes it.
                write_draft_rejection(draft_path, capture_staging_dir(), reason);
            } catch (const std::exception& write_failure) {
                capture_window_logger().exception(
                    LogLevel::Warning, QStringLiteral("Could not write the capture rejection"), write_failure);
            }
            _show_command_box(QMessageBox::Warning, QStringLiteral("网页采集失败"),
                              QStringLiteral("无法读取浏览器采集内容：%1\n\n日志：%2").arg(reason, log_path));
            return;
        }
        // Runs as soon as the draft has been read, ahead of the branches below that can write an
        // answer to the same result_path.
        remove_unread_rejection(text_of(draft, QStringLiteral("result_path")));

        // Checked ahead of the queue, so a draft arriving while the library is read-only is
        // answered at once and does not wait for a save that would not be permitted.
        if (!_module_write_allowed(WriteScope::LIBRARY)) {
            _refuse_capture_read_only(draft);
            return;
        }

        // A draft is identified by the _draft_path entry it carries, not by the argument. The
        // comparison with the open draft and the queue entries both use this value, so keep them
        // on the same one.
        const QString resolved = text_of(draft, QStringLiteral("_draft_path"));
        const QString state = text_of(draft, QStringLiteral("state"));
        const QString trace_id = text_of(draft, QStringLiteral("trace_id"));
        // Only one capture is open at a time. If A is open as loading and A is announced again as
        // ready, the preview is updated in place; if B is announced meanwhile, B joins the queue
        // and A stays on screen.
        if (capture_draft) {
            if (text_of(*capture_draft, QStringLiteral("_draft_path")) == resolved) {
                // Replacing the stored draft is what lets _save_capture_draft see the state ready
                // later. The chosen target folder, the remembered navigation row and the details
                // panel are left alone here, so what the user has already entered survives the end
                // of the download.
                capture_draft = draft;
                const Json json = variant_to_json(draft);
                // Any state other than ready or error, such as a second loading, changes the
                // stored draft but leaves the preview as it is.
                if (state == QLatin1String("ready")) {
                    capture_preview->set_draft(json);
                    _show_status(QStringLiteral("网页图片下载完成，正在生成预览"), CAPTURE_STATUS_MS);
                } else if (state == QLatin1String("error")) {
                    capture_preview->set_error(json);
                    _show_status(QStringLiteral("网页图片载入失败，未写入资料库"), CAPTURE_FAILURE_STATUS_MS);
                }
                if (activate) _bring_to_front(trace_id);
                return;
            }
            // The queue holds paths, not draft contents. The contains check keeps one entry when a
            // waiting draft is announced more than once, for example first as loading and then as
            // ready. The number shown to the user leaves out the open capture: with A open and B
            // and C waiting it says 2.
            if (!capture_queue.contains(resolved)) capture_queue.append(resolved);
            capture_window_logger().info(QStringLiteral("capture_queue queued=true pending=%1 trace_id=%2")
                                             .arg(capture_queue.size())
                                             .arg(trace_id));
            _show_status(QStringLiteral("另有 %1 个网页采集任务正在排队").arg(capture_queue.size()), CAPTURE_STATUS_MS);
            if (activate) _bring_to_front(trace_id);
            return;
        }
        _open_capture_draft(draft, activate);
    });
}

// Answers the host for a draft that is not going to be opened and removes its files, without
// touching capture_draft or the queue. The draft file goes last, so if writing the result throws,
// that file is still on disk and the failure is logged.
void QimuWindow::_refuse_capture_read_only(const QVariantMap& draft) {
    try {
        const QString image = text_of(draft, QStringLiteral("image_path"));
        if (!image.isEmpty()) QFile::remove(image);
        Json result = Json::object();
        result["status"] = "LIBRARY_READ_ONLY";
        write_capture_result(text_of(draft, QStringLiteral("result_path")), result);
        QFile::remove(text_of(draft, QStringLiteral("_draft_path")));
    } catch (const std::exception& failure) {
        capture_window_logger().exception(LogLevel::Error, QStringLiteral("Failed to reject capture in read-only mode"),
                                          failure);
    }
}

// Makes the draft the current capture. The caller must have made sure that none is open, because
// the members set here are overwritten without a check. capture_draft has to be assigned before
// the later steps: the tree selection returns at once without it and the stage log would read its
// id as unknown.
void QimuWindow::_open_capture_draft(const QVariantMap& draft, bool activate) {
    // A details edit waiting for its autosave belongs to the asset the panel shows now; once the
    // panel shows the draft it could only be written with the draft's values. When its save fails
    // the user decides, as everywhere else: retry, give the edit up, or keep it and let the
    // capture wait in the queue until the edit is saved or given up.
    if (!_settle_pending_autosave({}, false)) {
        const QString resolved = text_of(draft, QStringLiteral("_draft_path"));
        // Put at the front and not at the end, because this draft was the one whose turn had come.
        // With C and D waiting and B held back, the order becomes B, C, D.
        if (!capture_queue.contains(resolved)) capture_queue.prepend(resolved);
        capture_window_logger().info(
            QStringLiteral("capture_queue queued=true pending=%1 trace_id=%2 reason=unsaved_details")
                .arg(capture_queue.size())
                .arg(text_of(draft, QStringLiteral("trace_id"))));
        _show_status(QStringLiteral("资料修改尚未保存，网页采集已排队，保存或放弃修改后打开"),
                     CAPTURE_FAILURE_STATUS_MS);
        return;
    }

    // Remembered for _cancel_capture_draft, which takes the user back to this row. A successful
    // save ignores it and goes to the target folder.
    capture_previous_nav = current_nav;
    capture_draft = draft;
    // No value means the system folder, shown in the tree as the uncategorized row. Resetting it
    // keeps a folder chosen for an earlier capture from applying to this one.
    capture_target_folder_id.reset();

    // _finish_capture is the counterpart: it disables the capture shortcuts and synchronises the
    // asset shortcuts again once capture_draft is cleared. Shortcut state changed here needs its
    // reversal there.
    _sync_asset_shortcuts_for_content();
    _set_capture_shortcuts_enabled(true);

    const QString state = text_of(draft, QStringLiteral("state"));
    const Json json = variant_to_json(draft);
    capture_preview->set_write_permissions(_module_write_allowed(WriteScope::LIBRARY),
                                           _module_write_allowed(WriteScope::BOARD),
                                           _module_write_allowed(WriteScope::WORKFLOW));
    if (state == QLatin1String("loading")) {
        capture_preview->set_loading(json);
    } else if (state == QLatin1String("error")) {
        capture_preview->set_error(json);
    } else {
        // Takes ready and also any missing or unknown state, unlike the update branch in
        // receive_capture_draft, which ignores those.
        capture_preview->set_draft(json);
    }
    if (details) details->set_draft(draft, SYSTEM_FOLDER_NAME);

    _show_module_page(capture_preview);
    if (collection_title) {
        collection_title->setText(state == QLatin1String("loading") ? CAPTURE_LOADING_TEXT : CAPTURE_WAITING_TITLE);
    }
    if (collection_count) collection_count->setText(QStringLiteral("目标：") + SYSTEM_FOLDER_NAME);
    _restore_capture_target_selection();
    // The stage name is the same whatever the draft's state; the state field tells a draft that
    // opened while loading from one that arrived ready or failed.
    _log_capture_stage(
        QStringLiteral("UI_loading_constructed"),
        QStringLiteral(" state=%1 visible=%2 minimized=%3 active=%4")
            .arg(state, python_flag(isVisible()), python_flag(isMinimized()), python_flag(isActiveWindow())));
    _show_status(state == QLatin1String("loading") ? CAPTURE_LOADING_TEXT
                                                   : QStringLiteral("网页图片已接收，请选择文件夹并编辑资料"),
                 CAPTURE_STATUS_MS);
    if (activate) _bring_to_front(text_of(draft, QStringLiteral("trace_id")));
}

void QimuWindow::_set_capture_shortcuts_enabled(bool enabled) {
    for (QShortcut* shortcut : std::as_const(_capture_shortcuts)) shortcut->setEnabled(enabled);
}

QString QimuWindow::_capture_trace_id() const {
    const QString id = capture_draft ? text_of(*capture_draft, QStringLiteral("trace_id")) : QString();
    return id.isEmpty() ? QStringLiteral("unknown") : id;
}

// The extra text is appended straight after the time stamp, so it must bring its own leading
// space: " asset_id=7" gives "epoch_ms=... asset_id=7". The id comes from the current capture, so
// a stage logged after capture_draft is cleared would read unknown.
void QimuWindow::_log_capture_stage(const QString& stage, const QString& extra) {
    capture_window_logger().info(QStringLiteral("capture_trace id=%1 stage=%2 epoch_ms=%3%4")
                                     .arg(_capture_trace_id(), stage)
                                     .arg(QDateTime::currentMSecsSinceEpoch())
                                     .arg(extra));
}

// ----- preview callbacks -----------------------------------------------------------------------

void QimuWindow::_capture_preview_ready(const QString& trace_id, qint64 decode_complete_ms, qint64 preview_visible_ms) {
    // The preview reports back later, when its capture may already have been finished and another
    // opened. Comparing trace ids keeps such a late report from changing the title of a different
    // capture.
    if (!capture_draft || text_of(*capture_draft, QStringLiteral("trace_id")) != trace_id) return;
    if (collection_title) collection_title->setText(CAPTURE_WAITING_TITLE);
    const QString id = _capture_trace_id();
    // Written directly and not through _log_capture_stage, which stamps the present moment. These
    // two stages carry the times the preview measured itself.
    capture_window_logger().info(
        QStringLiteral("capture_trace id=%1 stage=T10_decode_complete epoch_ms=%2").arg(id).arg(decode_complete_ms));
    capture_window_logger().info(
        QStringLiteral("capture_trace id=%1 stage=T11_preview_visible epoch_ms=%2").arg(id).arg(preview_visible_ms));
}

// Reports the failure without ending the capture: the draft stays current and no reply is written
// here, so the host's answer still comes from a later save or cancel.
void QimuWindow::_capture_preview_failed(const QString& trace_id, const QString& error) {
    capture_window_logger().warning(QStringLiteral("capture_trace id=%1 stage=preview_failed error_type=%2")
                                        .arg(trace_id.isEmpty() ? QStringLiteral("unknown") : trace_id, error));
    _show_status(QStringLiteral("网页图片载入失败，未写入资料库"), CAPTURE_FAILURE_STATUS_MS);
}

// ----- target folder ---------------------------------------------------------------------------

void QimuWindow::_select_capture_target(std::optional<qint64> folder_id) {
    if (!capture_draft) return;
    QString name = SYSTEM_FOLDER_NAME;
    if (folder_id) {
        const auto folder = library_->folder(*folder_id);
        // The folder may have disappeared since the tree was drawn. A system folder is refused as
        // well, because that target is expressed by an empty folder_id. capture_target_folder_id
        // is still unchanged at this point, so restoring the selection puts the tree back on the
        // previous target.
        if (!folder || folder->value(QStringLiteral("is_system")).toLongLong() != 0) {
            _show_status(QStringLiteral("目标文件夹不可用"), CAPTURE_TARGET_STATUS_MS);
            _restore_capture_target_selection();
            return;
        }
        name = folder->value(QStringLiteral("name")).toString();
    }
    capture_target_folder_id = folder_id;
    if (details) details->set_draft_folder(name);
    if (collection_title) collection_title->setText(CAPTURE_WAITING_TITLE);
    if (collection_count) collection_count->setText(QStringLiteral("目标：") + name);
    _show_status(QStringLiteral("采集目标已设为：") + name, CAPTURE_TARGET_STATUS_MS);
    _restore_capture_target_selection();
}

// Makes the tree show the target that is stored and never changes the target itself. For folder 12
// it looks up the folder prefix followed by "12"; with no target, or when that row is not in the
// tree, it falls back to the uncategorized row.
void QimuWindow::_restore_capture_target_selection() {
    if (!capture_draft || !nav_tree) return;
    QTreeWidgetItem* item =
        capture_target_folder_id
            ? _find_navigation_item(nav_key::FOLDER_PREFIX + QString::number(*capture_target_folder_id))
            : nullptr;
    if (!item) item = _find_navigation_item(nav_key::UNCATEGORIZED);
    if (!item) return;
    // setCurrentItem would otherwise emit the same signals as a selection made by the user, and
    // _select_capture_target itself calls this function. The blocker lasts until the function
    // returns.
    const QSignalBlocker blocker(nav_tree);
    nav_tree->setCurrentItem(item);
    nav_tree->scrollToItem(item);
    // Expands the ancestors up to the root, so a target nested in collapsed folders becomes
    // visible.
    for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
}

// ----- saving ----------------------------------------------------------------------------------

QString QimuWindow::_duplicate_capture_choice(qint64 existing_id) {
    QMessageBox box(QMessageBox::Question, windowTitle(), QStringLiteral("该图片已存在于栖木"), QMessageBox::NoButton,
                    this);
    box.setInformativeText(QStringLiteral("已存在素材 #%1，请选择处理方式。").arg(existing_id));
    QAbstractButton* open = box.addButton(QStringLiteral("打开已有素材"), QMessageBox::AcceptRole);
    QAbstractButton* save = box.addButton(QStringLiteral("仍然保存一份"), QMessageBox::ActionRole);
    QAbstractButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Names the cancel button for the Escape key. Any outcome other than the first two buttons
    // ends as "cancel", so closing the box never stores a second copy.
    box.setEscapeButton(cancel);
    QAbstractButton* clicked = _exec_command_box(box);
    if (clicked == open) return QStringLiteral("open");
    if (clicked == save) return QStringLiteral("save_anyway");
    return QStringLiteral("cancel");
}

// Returns the new asset id with its folder name, or nullopt when the duplicate question ended
// without a new copy. Failures are thrown after the partial work has been undone. The caller must
// have checked that capture_draft is set, since it is dereferenced at once.
std::optional<std::pair<qint64, QString>> QimuWindow::_store_capture_image() {
    // A copy, so that changes to capture_draft while the duplicate question is open do not alter
    // which image and metadata are stored.
    const QVariantMap draft = *capture_draft;
    const QString staged = text_of(draft, QStringLiteral("image_path"));
    ImportService::_verify_image(staged);
    const QString content_hash = ImportService::_sha256(staged);
    // Has to precede the lookup, which can only match assets whose hash is recorded.
    library_->ensure_content_hashes();
    if (const auto existing = library_->asset_id_for_hash(content_hash)) {
        const QString choice = _duplicate_capture_choice(*existing);
        // Opening the existing asset ends the capture inside _open_existing_capture, which also
        // answers the host. Cancelling leaves the draft open with nothing written, so the user can
        // still change the target or save again.
        if (choice == QLatin1String("open")) {
            _open_existing_capture(*existing);
            return std::nullopt;
        }
        if (choice != QLatin1String("save_anyway")) return std::nullopt;
    }

    QString source_name = text_of(draft, QStringLiteral("source_filename"));
    if (source_name.isEmpty()) source_name = QStringLiteral("web_capture.png");
    const QString file_name = ImportService::_safe_filename(source_name);
    QDir().mkpath(library_->image_dir);
    const QString destination = ImportService::_unique_path(QDir(library_->image_dir).filePath(file_name));

    // These two record how far the work got, for the rollback below. If the copy throws, neither
    // is set and nothing is deleted; if the insert throws, only the copied file is removed; if the
    // thumbnail throws, the record, the thumbnail and the file are all removed.
    std::optional<qint64> asset_id;
    bool copied = false;
    try {
        ImportService::_copy_file(staged, destination);
        copied = true;
        // The values come from the details panel and so include the user's edits to the draft. A
        // blank name is replaced by the stored file's name without its last extension:
        // "lamp.v2.png" becomes "lamp.v2".
        QVariantMap values = details ? details->values() : QVariantMap{};
        if (text_of(values, QStringLiteral("name")).trimmed().isEmpty()) {
            values.insert(QStringLiteral("name"), QFileInfo(destination).completeBaseName());
        }
        asset_id =
            library_->insert_captured_asset(destination, QFileInfo(destination).fileName(), content_hash, values,
                                            draft.value(QStringLiteral("metadata")).toMap(), capture_target_folder_id);
        _log_capture_stage(QStringLiteral("T13_database_complete"), QStringLiteral(" asset_id=%1").arg(*asset_id));
        QDir().mkpath(library_->thumb_dir);
        ImportService::_create_thumbnail(destination, thumbnail_path(*asset_id, library_->thumb_dir));
        _log_capture_stage(QStringLiteral("T14_thumbnail_complete"), QStringLiteral(" asset_id=%1").arg(*asset_id));
    } catch (...) {
        if (asset_id) {
            // A failing undo is logged and swallowed here, so the rethrow below still delivers the
            // original error to the caller.
            try {
                library_->remove_imported_asset_record(*asset_id);
            } catch (const std::exception& undo) {
                capture_window_logger().exception(
                    LogLevel::Error, QStringLiteral("Could not remove captured asset %1 again").arg(*asset_id), undo);
            }
            QFile::remove(thumbnail_path(*asset_id, library_->thumb_dir));
        }
        if (copied) QFile::remove(destination);
        throw;
    }
    QString folder_name = SYSTEM_FOLDER_NAME;
    if (capture_target_folder_id) {
        if (const auto folder = library_->folder(*capture_target_folder_id)) {
            folder_name = folder->value(QStringLiteral("name")).toString();
        }
    }
    return std::make_pair(*asset_id, folder_name);
}

// Runs in a fixed order: permissions and questions, storing, the reply to the host, navigation,
// and last the board, task or project follow-ups. Everything that can be declined beforehand is
// asked before the first write.
void QimuWindow::_save_capture_draft(bool add_to_board, const QString& workflow_action) {
    _guarded(QStringLiteral("save_capture_draft"), [&] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        if (add_to_board && !_ensure_writable(WriteScope::BOARD)) return;
        if (!capture_draft) return;

        // Collected before the image is stored, so that dismissing the task or project question
        // abandons the whole save with nothing written and the draft still open. The answers are
        // used only after the asset has an id to link to.
        std::optional<QVariantMap> task_values;
        std::optional<QString> project_id;
        if (!workflow_action.isEmpty()) {
            if (!_workflow_available_for_write()) return;
            if (workflow_action == QLatin1String("create_task")) {
                QString title =
                    text_of(capture_draft->value(QStringLiteral("metadata")).toMap(), QStringLiteral("source_title"));
                if (title.trimmed().isEmpty()) title = QStringLiteral("网页素材跟进");
                task_values = _ask_workflow_task({{QStringLiteral("title"), title}});
                if (!task_values) return;
            } else if (workflow_action == QLatin1String("add_to_project")) {
                project_id = _select_workflow_project(QStringLiteral("网页采集加入打板项目"));
                if (!project_id) return;
            }
        }
        // Read after the questions and not before, so a draft that became ready while one of them
        // was open can be saved.
        if (text_of(*capture_draft, QStringLiteral("state")) != QLatin1String("ready")) {
            _show_status(QStringLiteral("网页图片尚未载入完成，暂时不能保存"), CAPTURE_REFUSAL_STATUS_MS);
            return;
        }
        _log_capture_stage(QStringLiteral("T12_user_save"));

        std::optional<std::pair<qint64, QString>> stored;
        try {
            stored = _store_capture_image();
        } catch (const std::exception& failure) {
            capture_window_logger().exception(LogLevel::Error, QStringLiteral("Failed to save browser capture"),
                                              failure);
            // The draft stays current and the host has not been answered yet, so the user can try
            // the save again or cancel the capture.
            _show_command_box(QMessageBox::Warning, QStringLiteral("保存网页采集失败"),
                              QStringLiteral("%1\n\n日志：%2").arg(failure_text(failure), log_path));
            return;
        }
        if (!stored) return;
        const auto [asset_id, folder_name] = *stored;
        // The target, its navigation key and the trace id must be taken before _finish_capture,
        // which clears both capture_draft and capture_target_folder_id. Taken afterwards, the key
        // would point to the uncategorized row and the trace would read unknown.
        const std::optional<qint64> target = capture_target_folder_id;
        const QString key =
            target ? nav_key::FOLDER_PREFIX + QString::number(*target) : QString(nav_key::UNCATEGORIZED);
        const QString trace = _capture_trace_id();

        Json result = Json::object();
        result["status"] = "saved";
        result["asset_id"] = asset_id;
        result["folder_name"] = to_std(folder_name);
        _finish_capture(result);

        current_nav = key;
        ui_preferences_->set(QStringLiteral("last_navigation"), key);
        if (collection_title) {
            const QTreeWidgetItem* row = _find_navigation_item(key);
            collection_title->setText(row ? row->text(0) : folder_name);
        }
        refresh_library({asset_id});
        _restore_navigation_row(current_nav);
        capture_window_logger().info(
            QStringLiteral("capture_trace id=%1 stage=T15_asset_visible epoch_ms=%2 asset_id=%3")
                .arg(trace)
                .arg(QDateTime::currentMSecsSinceEpoch())
                .arg(asset_id));
        _show_status(QStringLiteral("已保存到栖木：") + folder_name, CAPTURE_STATUS_MS);

        // The asset is stored and the host answered: a failing follow-up is reported on its own.
        if (add_to_board) {
            _guarded(QStringLiteral("capture_add_to_board"), [&] { _add_asset_to_board_dialog(asset_id); });
        }
        if (task_values) {
            _guarded(QStringLiteral("capture_create_task"), [&] {
                QVariantMap values = *task_values;
                // The question was prefilled with a title, but the user may have emptied it, so
                // the fallback is applied again before the task is created.
                if (text_of(values, QStringLiteral("title")).trimmed().isEmpty()) {
                    values.insert(QStringLiteral("title"), QStringLiteral("网页素材跟进"));
                }
                const QString task_id = workflow_store_->create_task(values);
                workflow_store_->add_link(QStringLiteral("asset"), QString::number(asset_id), task_id, {},
                                          CAPTURE_FOLLOW_UP_LABEL);
            });
        }
        if (project_id) {
            _guarded(QStringLiteral("capture_add_to_project"), [&] {
                // Here the task argument stays empty and the project id is given; the task branch
                // above does the reverse. Both link the asset by its id written as text.
                workflow_store_->add_link(QStringLiteral("asset"), QString::number(asset_id), {}, *project_id,
                                          CAPTURE_FOLLOW_UP_LABEL);
            });
        }
    });
}

// Shows an asset that is already stored. When capture_flow is set and a draft is open, it first
// ends that capture with a duplicate_opened reply. It returns false if the asset is in neither the
// loaded records nor the library, and then nothing has changed: no reply is written and navigation
// stays where it was.
bool QimuWindow::_open_existing_capture(qint64 asset_id, bool capture_flow) {
    const auto record = records_by_id.constFind(asset_id);
    std::optional<QVariantMap> loaded;
    if (record != records_by_id.constEnd()) {
        loaded = *record;
    } else {
        loaded = library_->get(asset_id);
    }
    if (!loaded) return false;
    QString key = nav_key::UNCATEGORIZED;
    // The trash takes precedence over folder membership, and an asset in several folders is shown
    // in the first one listed: folders 4 and 9 lead to folder 4. Without any folder the
    // uncategorized key remains.
    if (loaded->value(QStringLiteral("deleted")).toLongLong() != 0) {
        key = nav_key::TRASH;
    } else if (const QList<qint64> folders = library_->asset_folder_ids(asset_id); !folders.isEmpty()) {
        key = nav_key::FOLDER_PREFIX + QString::number(folders.first());
    }
    if (capture_flow && capture_draft) {
        Json result = Json::object();
        result["status"] = "duplicate_opened";
        result["asset_id"] = asset_id;
        result["folder_name"] = "";
        _finish_capture(result);
    }
    current_nav = key;
    ui_preferences_->set(QStringLiteral("last_navigation"), key);
    if (collection_title) {
        if (const QTreeWidgetItem* row = _find_navigation_item(key)) collection_title->setText(row->text(0));
    }
    refresh_library({asset_id});
    _restore_navigation_row(current_nav);
    _show_status(QStringLiteral("该图片已存在于栖木，已打开已有素材"), CAPTURE_STATUS_MS);
    return true;
}

void QimuWindow::_cancel_capture_draft(const QString& reason) {
    _guarded(QStringLiteral("cancel_capture_draft"), [&] {
        if (!capture_draft) return;
        // An empty remembered row falls back to "all", so cancelling still leads to a definite
        // place in the tree.
        const QString previous = capture_previous_nav.isEmpty() ? QStringLiteral("all") : capture_previous_nav;
        Json result = Json::object();
        result["status"] = "cancelled";
        result["reason"] = to_std(reason);
        result["folder_name"] = "";
        _finish_capture(result);
        current_nav = previous;
        if (collection_title) {
            if (const QTreeWidgetItem* row = _find_navigation_item(previous)) collection_title->setText(row->text(0));
        }
        if (grid) grid->clear_selection();
        refresh_library({});
        _restore_navigation_row(current_nav);
        _show_status(QStringLiteral("已取消网页采集，未写入资料库"), CAPTURE_REFUSAL_STATUS_MS);
    });
}

// The common end of saving, cancelling and opening a duplicate. The reply is written before
// anything is cleared: if that throws, capture_draft and the staged files are still as they were.
// A draft without a result_path is finished without a reply.
void QimuWindow::_finish_capture(const Json& result) {
    if (!capture_draft) return;
    const QVariantMap draft = *capture_draft;
    const QString result_path = text_of(draft, QStringLiteral("result_path"));
    if (!result_path.isEmpty()) write_capture_result(result_path, result);

    // The reply is out: from here on a leftover file is only logged, the capture is finished.
    try {
        capture_preview->cancel_loading(text_of(draft, QStringLiteral("image_path")));
    } catch (const std::exception& failure) {
        capture_window_logger().exception(LogLevel::Warning,
                                          QStringLiteral("Could not delete the staged capture image"), failure);
    }
    const QString draft_path = text_of(draft, QStringLiteral("_draft_path"));
    // The existence test keeps a file that is already gone from being logged as a failed deletion.
    if (!draft_path.isEmpty() && QFileInfo::exists(draft_path) && !QFile::remove(draft_path)) {
        capture_window_logger().warning(QStringLiteral("Could not delete the capture draft %1").arg(draft_path));
    }

    // Must come before the last call of this function, because _open_next_queued_capture returns
    // immediately while a capture is still set.
    capture_draft.reset();
    capture_target_folder_id.reset();
    _set_capture_shortcuts_enabled(false);
    _sync_asset_shortcuts_for_content();
    if (details) details->set_record(std::nullopt);

    _open_next_queued_capture();
}

void QimuWindow::_open_next_queued_capture() {
    if (capture_draft || capture_queue.isEmpty()) return;
    const QString next = capture_queue.takeFirst();
    // Deferred to the event loop so that the caller of _finish_capture can first set current_nav
    // and refresh the library. Opened directly, the next draft would remember the old row as its
    // return point and the refresh would run over its preview. Using this as the context object
    // drops the call if the window is destroyed first. If another capture opens in between,
    // receive_capture_draft appends the path to the queue again.
    QTimer::singleShot(0, this, [this, next] { receive_capture_draft(next, true); });
}

// ----- bringing the window to the front --------------------------------------------------------

bool QimuWindow::_bring_to_front(const QString& trace_id) {
    const QString id = trace_id.isEmpty() ? QStringLiteral("activation") : trace_id;
    // Uses the id passed in and not _capture_trace_id, because the request may belong to a queued
    // draft: with A open and B just queued, these lines must carry B's id.
    auto log_stage = [&](const QString& stage, const QString& extra) {
        capture_window_logger().info(
            QStringLiteral("capture_trace id=%1 stage=%2 epoch_ms=%3 visible=%4 minimized=%5 active=%6%7")
                .arg(id, stage)
                .arg(QDateTime::currentMSecsSinceEpoch())
                .arg(python_flag(isVisible()), python_flag(isMinimized()), python_flag(isActiveWindow()), extra));
    };
    log_stage(QStringLiteral("T6_window_activation_start"), {});

    if (isMinimized()) showNormal();
    if (isHidden()) show();
    // While a modal dialog is open the main window accepts no input, so the dialog is the one to
    // raise and activate.
    QWidget* modal = QApplication::activeModalWidget();
    QWidget* target = modal && modal->isVisible() ? modal : static_cast<QWidget*>(this);
    if (target->isHidden()) target->show();
    target->raise();
    target->activateWindow();
    if (QWindow* handle = target->windowHandle()) handle->requestActivate();
    // Activation is a request the window system may refuse or carry out later, so the state is
    // checked right away. A false result leads to the taskbar alert and the hint below, even if
    // the window does become active a moment later.
    const bool success = target->isActiveWindow();

    // The Windows foreground fields have no counterpart here and read "None".
    capture_window_logger().info(
        QStringLiteral("capture_foreground id=%1 target=%2 hwnd=None set_foreground=None foreground_hwnd=None "
                       "success=%3 no_focus_flag=%4 no_activate_style=None")
            .arg(id, target == this ? QStringLiteral("window") : QStringLiteral("dialog"), python_flag(success),
                 python_flag(target->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus))));
    log_stage(QStringLiteral("T7_capture_ui_visible"), QStringLiteral(" foreground=%1").arg(python_flag(success)));
    if (!success) {
        QApplication::alert(target, CAPTURE_ALERT_MS);
        _show_status(QStringLiteral("网页图片已发送到栖木，请点击任务栏中的栖木窗口"), CAPTURE_FAILURE_STATUS_MS);
    }
    return success;
}

// ----- follow-ups -----------------------------------------------------------------------------

bool QimuWindow::_workflow_available_for_write() { return _ensure_writable(WriteScope::WORKFLOW); }

}  // namespace qimu
