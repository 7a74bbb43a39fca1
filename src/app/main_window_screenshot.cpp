// The window's side of region screenshots: the system-wide key, starting a capture, the preview
// loop and storing the cut as an asset, with the board and workflow follow-ups.

#include <chrono>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidgetItem>

#include "app/main_window.h"
#include "capture/screen_capture.h"
#include "core/error.h"
#include "core/logging.h"
#include "library/config.h"
#include "library/import_service.h"
#include "library/library_repository.h"
#include "library/theme.h"
#include "library/ui_preferences.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"

namespace qimu {

namespace {

Logger screenshot_logger() { return get_logger(QStringLiteral("qimu.main_window")); }

QString failure_text(const std::exception& failure) { return error_message(failure); }

const QString HOTKEY_PREFERENCE = QStringLiteral("screenshot_hotkey");
const QString DEFAULT_HOTKEY = QStringLiteral("Alt+Q");
const QString HOTKEY_UNAVAILABLE = QStringLiteral("当前桌面不支持全局截图快捷键（需要 X11）。");
const QString TASK_TITLE_FALLBACK = QStringLiteral("截图跟进");

inline constexpr int HOTKEY_PARSE_STATUS_MS = 8000;
inline constexpr int HOTKEY_UNAVAILABLE_STATUS_MS = 8000;
inline constexpr int HOTKEY_TAKEN_STATUS_MS = 10000;
inline constexpr int HOTKEY_CHANGED_STATUS_MS = 6000;
inline constexpr int SCREENSHOT_SAVED_STATUS_MS = 7000;

QString hotkey_taken_message(const QString& key) {
    return QStringLiteral("快捷键") + key + QStringLiteral("已被其他程序占用，请在设置中更换。");
}

// Builds the fallback stem from local date and time down to the second, so two unnamed captures
// within one second get the same stem; the file path is made unique later by _unique_path.
QString time_stamped_stem(const QDateTime& now) {
    return QStringLiteral("Screenshot_") + now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

// The asset's name and file stem: characters no file name may hold become "_", and blanks and
// dots go from both ends (a name of dots alone would be a hidden or a parent folder).
QString screenshot_stem(const QString& name, const QDateTime& now) {
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    // Replacement runs before stripping, so a forbidden character at an end survives as "_" while
    // dots and blanks there go. For example "..a/b?." becomes "..a_b_.", then begin stops at 2 and
    // end at 6, giving "a_b_". A name of "..." strips to nothing and takes the time stamp instead.
    QString stem = name.trimmed();
    for (QChar& c : stem) {
        // Codes below 32 are control characters such as tab and newline, which are replaced like
        // the punctuation in the list.
        if (c.unicode() < 32 || forbidden.contains(c)) c = QLatin1Char('_');
    }
    auto strippable = [](QChar c) { return c.isSpace() || c == QLatin1Char('.'); };
    qsizetype begin = 0;
    qsizetype end = stem.size();
    while (begin < end && strippable(stem.at(begin))) ++begin;
    while (end > begin && strippable(stem.at(end - 1))) --end;
    stem = stem.mid(begin, end - begin);
    return stem.isEmpty() ? time_stamped_stem(now) : stem;
}

// Removes the staging file however the save ends.
struct StagingFile {
    // Stays empty until the save has chosen a staging path; the destructor then has nothing to do,
    // so an exit before that point is harmless.
    QString path;
    ~StagingFile() {
        if (!path.isEmpty() && QFileInfo::exists(path) && !QFile::remove(path)) {
            screenshot_logger().warning(QStringLiteral("Could not delete screenshot staging file %1").arg(path));
        }
    }
};

}  // namespace

// Wires the tools so that a hotkey press starts a capture and a finished selection opens the
// preview. Both objects are children of the window, so Qt deletes them with it.
void QimuWindow::_create_screenshot_tools() {
    screenshot_controller = new ScreenshotController(this);
    connect(screenshot_controller, &ScreenshotController::captured, this,
            [this](const QImage& image) { _show_screenshot_preview(image); });
    connect(screenshot_controller, &ScreenshotController::selection_too_small, this, [this] {
        _show_command_box(QMessageBox::Information, QStringLiteral("截图区域过小"),
                          QStringLiteral("请至少选择 8×8 像素的区域。"));
    });
    screenshot_hotkey = new WindowsGlobalHotkey(DEFAULT_SCREENSHOT_HOTKEY_ID, this);
    connect(screenshot_hotkey, &WindowsGlobalHotkey::activated, this, [this] { _start_screenshot_capture(); });
    // Registration waits for the next turn of the event loop, so its status messages and any
    // exception caught by _guarded come after the caller of this method has finished its own work.
    QTimer::singleShot(0, this, [this] {
        _guarded(QStringLiteral("register_screenshot_hotkey"), [this] { _register_screenshot_hotkey(); });
    });
}

// The hotkey is closed before the overlays are cancelled, so a key press cannot begin another
// capture while the tools shut down. Cancel is called just when overlays are open.
void QimuWindow::_close_screenshot_tools() {
    if (screenshot_hotkey) screenshot_hotkey->close();
    if (screenshot_controller && !screenshot_controller->overlays.isEmpty()) screenshot_controller->cancel();
}

// Returns true when the stored key is registered. Each refusal returns false after a status
// message, except on the offscreen platform, where the method leaves silently before touching the
// hotkey. An unparsable key arrives as an exception, while an unavailable or taken key arrives as
// a false result that last_result() explains.
bool QimuWindow::_register_screenshot_hotkey() {
    if (qEnvironmentVariable("QT_QPA_PLATFORM").toCaseFolded() == QLatin1String("offscreen")) return false;
    const QString key = ui_preferences_->get(HOTKEY_PREFERENCE, DEFAULT_HOTKEY);
    try {
        if (screenshot_hotkey->register_hotkey(key)) return true;
    } catch (const ScreenCaptureError& invalid) {
        _show_status(invalid.message(), HOTKEY_PARSE_STATUS_MS);
        return false;
    }
    if (screenshot_hotkey->last_result() == platform::HotkeyResult::Unavailable) {
        _show_status(HOTKEY_UNAVAILABLE, HOTKEY_UNAVAILABLE_STATUS_MS);
        return false;
    }
    const QString message = hotkey_taken_message(screenshot_hotkey->sequence());
    _show_status(message, HOTKEY_TAKEN_STATUS_MS);
    // The modal box is shown from the event loop, so this method can return false first. The
    // message is captured by value because the local string is gone by the time the lambda runs.
    QTimer::singleShot(0, this, [this, message] {
        _show_command_box(QMessageBox::Warning, QStringLiteral("截图快捷键冲突"), message);
    });
    return false;
}

// Asks for a new key and swaps it in with a way back: the text is parsed before the current
// registration is touched, and the preference is written after the new key is accepted.
// Cancelling, a parse error or a refusal therefore leaves the stored preference as it was.
void QimuWindow::_configure_screenshot_hotkey() {
    _guarded(QStringLiteral("configure_screenshot_hotkey"), [this] {
        // Serves twice: as the text offered in the prompt, and as the key to register again if the
        // new one is refused.
        const QString previous = ui_preferences_->get(HOTKEY_PREFERENCE, DEFAULT_HOTKEY);
        const std::optional<QString> text = _ask_command_text(
            QStringLiteral("截图快捷键"), QStringLiteral("请输入全局快捷键（例如 Alt+Q）："), previous);
        if (!text) return;
        ParsedGlobalHotkey parsed;
        try {
            parsed = parse_global_hotkey(*text);
        } catch (const ScreenCaptureError& invalid) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("快捷键无效"), invalid.message());
            return;
        }
        if (!screenshot_hotkey->register_hotkey(parsed.text)) {
            // Read before the old key is registered again, because last_result() would then
            // describe that second attempt and the user could be told the wrong reason.
            const platform::HotkeyResult refusal = screenshot_hotkey->last_result();
            try {
                screenshot_hotkey->register_hotkey(previous);
            } catch (const ScreenCaptureError& invalid) {
                // A stored key that no longer parses stays unregistered, as it was.
                screenshot_logger().warning(
                    QStringLiteral("Stored screenshot hotkey is invalid: %1").arg(invalid.message()));
            }
            if (refusal == platform::HotkeyResult::Unavailable) {
                _show_command_box(QMessageBox::Warning, QStringLiteral("截图快捷键"), HOTKEY_UNAVAILABLE);
            } else {
                _show_command_box(QMessageBox::Warning, QStringLiteral("截图快捷键冲突"),
                                  hotkey_taken_message(parsed.text));
            }
            return;
        }
        // Stores the parser's form of the key rather than the typed text, so the preference, the
        // menu entry and the status message all show the same string.
        ui_preferences_->set(HOTKEY_PREFERENCE, parsed.text);
        if (screenshot_hotkey_action) screenshot_hotkey_action->setText(QStringLiteral("截图快捷键：") + parsed.text);
        _show_status(QStringLiteral("截图快捷键已更新为 ") + parsed.text, HOTKEY_CHANGED_STATUS_MS);
    });
}

void QimuWindow::_start_screenshot_capture() {
    // One capture at a time: the key pressed again over the overlays is ignored.
    if (!screenshot_controller || !screenshot_controller->overlays.isEmpty()) return;
    // The inner handler gives a failed start its own log entry and warning box; _guarded remains
    // around it for whatever escapes that handler, such as a failure while showing the box.
    _guarded(QStringLiteral("start_screenshot_capture"), [this] {
        try {
            screenshot_controller->start();
        } catch (const std::exception& failure) {
            screenshot_logger().exception(LogLevel::Error, QStringLiteral("Failed to start desktop screenshot"),
                                          failure);
            _show_command_box(QMessageBox::Warning, QStringLiteral("无法开始截图"), failure_text(failure));
        }
    });
}

int QimuWindow::_exec_screenshot_preview(ScreenshotPreviewDialog& dialog) { return dialog.exec(); }

// Runs the preview until the user leaves it or a save is settled. Each pass builds a fresh dialog
// over the same image, and the loop repeats in one case: _save_screenshot_image returned false, so
// the cut is not lost. Questions and permission checks for the follow-up come before the save, and
// the follow-up itself comes after it.
void QimuWindow::_show_screenshot_preview(const QImage& image) {
    _guarded(QStringLiteral("show_screenshot_preview"), [&] {
        if (image.isNull()) {
            _show_command_box(QMessageBox::Warning, QStringLiteral("截图失败"),
                              QStringLiteral("未能读取所选屏幕区域。"));
            return;
        }
        // Read once before the loop, so a preview reopened after an unsuccessful save proposes the
        // same folder as the first one.
        const std::optional<qint64> default_folder = _current_import_folder_id();
        while (true) {
            ScreenshotPreviewDialog dialog(image, library_->folder_paths(), default_folder, !library_->writable(), this,
                                           _module_write_allowed(WriteScope::BOARD),
                                           _module_write_allowed(WriteScope::WORKFLOW));
            dialog.setStyleSheet(_stylesheet());
            apply_combo_popup_theme(dialog.folder_combo, LIGHT_COLORS);
            const int result = _exec_screenshot_preview(dialog);
            if (result == ScreenshotPreviewDialog::RETAKE) {
                // The new capture starts from the event loop, after this return has destroyed the
                // dialog and unwound the guarded call; otherwise the capture would start with the
                // old preview still alive beneath it.
                QTimer::singleShot(0, this, [this] { _start_screenshot_capture(); });
                return;
            }
            // Closing or cancelling the preview yields none of the four saving codes, so the image
            // is dropped here with nothing written.
            if (result != QDialog::Accepted && result != ScreenshotPreviewDialog::SAVE_AND_ADD_TO_BOARD &&
                result != ScreenshotPreviewDialog::SAVE_AND_CREATE_TASK &&
                result != ScreenshotPreviewDialog::SAVE_AND_ADD_TO_PROJECT) {
                return;
            }
            if (result == ScreenshotPreviewDialog::SAVE_AND_ADD_TO_BOARD && !_ensure_writable(WriteScope::BOARD)) {
                return;
            }
            // At most one of these two is filled, and which one is filled selects the follow-up
            // after the save. They are collected now so that cancelling the task form or the
            // project choice returns before an asset exists.
            std::optional<QVariantMap> task_values;
            std::optional<QString> project_id;
            if (result == ScreenshotPreviewDialog::SAVE_AND_CREATE_TASK) {
                if (!_workflow_available_for_write()) return;
                QString title = dialog.name_field->text().trimmed();
                if (title.isEmpty()) title = TASK_TITLE_FALLBACK;
                task_values = _ask_workflow_task({{QStringLiteral("title"), title}});
                if (!task_values) return;
            } else if (result == ScreenshotPreviewDialog::SAVE_AND_ADD_TO_PROJECT) {
                if (!_workflow_available_for_write()) return;
                project_id = _select_workflow_project(QStringLiteral("截图加入打板项目"));
                if (!project_id) return;
            }

            // False means nothing was kept: the library is read-only, the user declined a
            // duplicate, or the save failed and was rolled back. The preview then opens again.
            if (!_save_screenshot_image(image, dialog.values(), dialog.folder_id())) continue;

            // The asset is stored: a failing follow-up is reported on its own and leaves it there.
            const std::optional<qint64> asset_id = _last_saved_screenshot_asset_id;
            // The id is missing although the save returned true when the user chose to open an
            // existing duplicate. No new asset was made, so no board, task or project step
            // follows.
            if (!asset_id) return;
            if (result == ScreenshotPreviewDialog::SAVE_AND_ADD_TO_BOARD) {
                _guarded(QStringLiteral("screenshot_add_to_board"), [&] { _add_asset_to_board_dialog(*asset_id); });
            } else if (task_values) {
                _guarded(QStringLiteral("screenshot_create_task"), [&] {
                    QVariantMap values = *task_values;
                    // The title was filled before the form opened, but the user can blank it
                    // there, so the fallback is applied again to the returned values.
                    if (values.value(QStringLiteral("title")).toString().trimmed().isEmpty()) {
                        values.insert(QStringLiteral("title"), TASK_TITLE_FALLBACK);
                    }
                    const QString task_id = workflow_store_->create_task(values);
                    // The link needs the id of the task just created, so creation comes first.
                    // This call fills the task argument and leaves the project empty; the project
                    // branch below does the reverse.
                    workflow_store_->add_link(QStringLiteral("asset"), QString::number(*asset_id), task_id, {},
                                              QStringLiteral("截图素材"));
                });
            } else if (project_id) {
                _guarded(QStringLiteral("screenshot_add_to_project"), [&] {
                    workflow_store_->add_link(QStringLiteral("asset"), QString::number(*asset_id), {}, *project_id,
                                              QStringLiteral("问题截图"));
                });
            }
            return;
        }
    });
}

// Returns true when the request is settled, by a stored asset or by opening an existing one, and
// false when the caller should offer the preview again. The new asset's id is passed on through
// _last_saved_screenshot_asset_id, which separates the two true results.
bool QimuWindow::_save_screenshot_image(const QImage& image, const QVariantMap& values,
                                        std::optional<qint64> folder_id) {
    if (!_ensure_writable(WriteScope::LIBRARY)) {
        _show_command_box(QMessageBox::Information, QStringLiteral("当前为只读模式"),
                          QStringLiteral("截图可以复制到剪贴板，但当前为只读状态，不允许保存到素材库。"));
        return false;
    }
    // One clock reading serves both the fallback name and the imported_at value, so they cannot
    // disagree.
    const QDateTime now = QDateTime::currentDateTime();
    const QString stem = screenshot_stem(values.value(QStringLiteral("name")).toString(), now);
    // Cleared before the work starts, so that the id of an earlier screenshot cannot be taken for
    // the result of this one.
    _last_saved_screenshot_asset_id.reset();

    StagingFile staging;
    // These three record how far the save has got, and the handler undoes just the steps they show
    // as done. They are declared outside the try block so that it can read them.
    std::optional<qint64> asset_id;
    QString destination;
    bool copied = false;
    try {
        const QString staging_dir = screenshot_temporary_dir();
        ensure_private_temporary_dir(staging_dir);
        // The process id keeps two running instances apart, and the nanosecond count separates
        // captures within one instance.
        staging.path = QDir(staging_dir)
                           .filePath(QStringLiteral("Screenshot_%1_%2.png")
                                         .arg(QCoreApplication::applicationPid())
                                         .arg(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count()));
        // QImage::save reports failure by its return value; throwing turns it into the same
        // cleanup and message path as the other steps.
        if (!image.save(staging.path, "PNG")) throw ScreenCaptureError(QStringLiteral("无法编码 PNG 截图。"));
        // The hash is taken from the encoded PNG, and that same file is copied into the library,
        // so the stored hash describes the stored bytes.
        const QString content_hash = ImportService::_sha256(staging.path);
        library_->ensure_content_hashes();
        if (const std::optional<qint64> existing = library_->asset_id_for_hash(content_hash)) {
            const QString choice = _duplicate_capture_choice(*existing);
            if (choice == QLatin1String("open")) {
                _open_existing_capture(*existing, false);
                return true;
            }
            // Any answer other than "open" or "save_anyway" counts as declining. The copy has not
            // been made yet, so the staging file is all there is to clean up.
            if (choice != QLatin1String("save_anyway")) return false;
        }

        const QString file_name = ImportService::_safe_filename(stem + QStringLiteral(".png"));
        QDir().mkpath(library_->image_dir);
        // The destination may differ from file_name when that name is already taken, which is why
        // both are handed to the insert below.
        destination = ImportService::_unique_path(QDir(library_->image_dir).filePath(file_name));
        ImportService::_copy_file(staging.path, destination);
        // Set after the copy has returned, so the handler deletes the destination only when this
        // call created it.
        copied = true;

        QVariantMap asset_values = values;
        // Overwrites the typed name with the cleaned stem, so the asset and its file agree and a
        // blank name becomes the time stamp.
        asset_values.insert(QStringLiteral("name"), stem);
        const QVariantMap metadata = {
            {QStringLiteral("source_page_url"), QString()},
            {QStringLiteral("source_image_url"), QString()},
            {QStringLiteral("source_alt"), QString()},
            {QStringLiteral("source_domain"), QStringLiteral("屏幕截图")},
            {QStringLiteral("source_title"), QStringLiteral("屏幕截图")},
            {QStringLiteral("original_width"), image.width()},
            {QStringLiteral("original_height"), image.height()},
            {QStringLiteral("imported_via"), QStringLiteral("screenshot")},
            {QStringLiteral("imported_at"), now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"))},
        };
        asset_id =
            library_->insert_captured_asset(destination, file_name, content_hash, asset_values, metadata, folder_id);
        QDir().mkpath(library_->thumb_dir);
        // The thumbnail path is built from the asset id, so this step must follow the insert. If
        // it throws, asset_id is already set and the handler removes the new record as well.
        ImportService::_create_thumbnail(destination, thumbnail_path(*asset_id, library_->thumb_dir));
    } catch (const std::exception& failure) {
        screenshot_logger().exception(LogLevel::Error, QStringLiteral("Failed to save desktop screenshot"), failure);
        if (asset_id) {
            // Removing the record has its own handler, so a failure there is logged and the
            // thumbnail and the copied image are still deleted.
            try {
                library_->remove_imported_asset_record(*asset_id);
            } catch (const std::exception& undo) {
                screenshot_logger().exception(
                    LogLevel::Error, QStringLiteral("Failed to roll back screenshot asset %1").arg(*asset_id), undo);
            }
            QFile::remove(thumbnail_path(*asset_id, library_->thumb_dir));
        }
        if (copied) QFile::remove(destination);
        _show_command_box(QMessageBox::Warning, QStringLiteral("保存截图失败"), failure_text(failure));
        return false;
    }

    // From here on the asset stays, since these steps lie outside the try block. The window moves
    // to the folder the screenshot went into, or to the uncategorized entry when no folder was
    // chosen, and remembers that place as the last navigation.
    const QString key =
        folder_id ? nav_key::FOLDER_PREFIX + QString::number(*folder_id) : QString(nav_key::UNCATEGORIZED);
    current_nav = key;
    ui_preferences_->set(QStringLiteral("last_navigation"), key);
    if (collection_title) {
        if (const QTreeWidgetItem* row = _find_navigation_item(key)) collection_title->setText(row->text(0));
    }
    // current_nav is set before this refresh, which receives the id of the new asset.
    refresh_library({*asset_id});
    _restore_navigation_row(current_nav);
    _record_navigation_state();
    _show_status(QStringLiteral("截图已保存到栖木。"), SCREENSHOT_SAVED_STATUS_MS);
    _last_saved_screenshot_asset_id = asset_id;
    return true;
}

}  // namespace qimu
