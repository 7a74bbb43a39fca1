/*
 * Brings pictures into the library from a file dialog, a drop or the clipboard, and takes them out
 * as copied files, JSON or clipboard data. The import commands settle on paths and a folder, then
 * meet in _run_import, which lends the shared import service its own cancel flag and progress
 * callback, runs it on the calling thread and puts the options back. Exporting or copying pictures
 * looks up the chosen records, checks each source file and gathers failures per item, so one bad
 * picture does not stop the others. The public steps run inside _guarded, and import_running_
 * turns away an import that starts during another.
 */
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QStackedWidget>
#include <QStatusBar>
#include <QUrl>

#include "app/main_window.h"
#include "core/atomic_file.h"
#include "core/clipboard_snapshot.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "library/config.h"
#include "library/image_decoding.h"
#include "library/library_repository.h"
#include "platform/user_folders.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"

// The window's commands that bring image files into the library (dialog, drops, paste) and take
// assets out of it (file export, JSON export, clipboard copy).

namespace qimu {

namespace {

// Failures of the export and copy steps; the message is shown to the user.
class AssetTransferError : public Error {
public:
    // The kind tells apart a missing record or picture (NotFound) from a folder or file that could
    // not be written (Io).
    explicit AssetTransferError(QString message, ErrorKind kind = ErrorKind::General)
        : Error(std::move(message), kind) {}
};

constexpr int IMPORT_SUMMARY_MS = 8000;
// Applied to duplicates and failures separately, so the import result lists up to 16 entries; it
// also caps the failures shown after copying.
constexpr int RESULT_LIST_LIMIT = 8;
// Only the printed details are cut; the failure count in the same message stays complete.
constexpr int EXPORT_FAILURE_LIST_LIMIT = 12;
// The second entry lets the user pick a file of another type, and drops and pastes do not pass
// this filter, so the paths handed to the import need not be pictures.
const QString IMPORT_FILTER =
    QStringLiteral("图片文件 (*.jpg *.jpeg *.png *.webp *.bmp *.gif *.tif *.tiff);;所有文件 (*)");
// Stands in as the target name when the current place is not a folder, or when its folder is gone
// or cannot be read.
const QString NO_FOLDER_NAME = QStringLiteral("未分类");

Logger logger() { return get_logger(QStringLiteral("qimu.window")); }

QString error_text(const std::exception& failure) { return error_message(failure); }

// The last dot of the final name component, not a leading one: "bag.jpg" -> ".jpg", ".hidden" -> "".
QString name_suffix(const QString& path) {
    // The directory part is dropped first, so a dot in a folder name is never taken for the start
    // of a suffix.
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A value of -1 means no dot and 0 a leading one; a trailing dot, as in "bag.", gives no
    // suffix either. "a.tar.gz" gives ".gz".
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot);
}

// Python's repr of a list of strings, as the log lines have always shown them.
QString list_repr(const QStringList& items) {
    QStringList quoted;
    for (QString item : items) {
        // Backslashes must be doubled before quotes are escaped; in the other order the backslash
        // just added in front of a quote would be doubled too. The loop takes each item by value
        // because replace edits it in place.
        item.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
        quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    }
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// An empty or already deleted path is accepted, so callers can clean up without tracking how far
// they got. The result of the removal is ignored.
void remove_quietly(const QString& path) {
    if (!path.isEmpty() && QFileInfo::exists(path)) QFile::remove(path);
}

}  // namespace

// ----- target folder ----------------------------------------------------------------------------

std::optional<qint64> QimuWindow::_current_import_folder_id() const {
    // "folder:12" yields 12. Another kind of place, such as "all", or text after the prefix that
    // is not a number yields no value, which the import receives as "no folder".
    static const QString prefix = QStringLiteral("folder:");
    if (!current_nav.startsWith(prefix)) return std::nullopt;
    bool ok = false;
    const qint64 id = current_nav.mid(prefix.size()).trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return id;
}

QString QimuWindow::_current_import_target_name() const {
    const std::optional<qint64> folder_id = _current_import_folder_id();
    if (!folder_id || !library_) return NO_FOLDER_NAME;
    // The name is only for display, so a failed read is logged and answered with the fallback name
    // instead of being passed on.
    try {
        const std::optional<QVariantMap> folder = library_->folder(*folder_id);
        if (folder) return value(*folder, QStringLiteral("name"));
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Cannot read import folder %1").arg(*folder_id), failure);
    }
    return NO_FOLDER_NAME;
}

// ----- import entry points ----------------------------------------------------------------------

void QimuWindow::_import_images() {
    _guarded(QStringLiteral("import_images"), [this] {
        // _run_import checks this again, but asking here keeps the user from choosing files in a
        // dialog for an import that would then be refused.
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        const QStringList paths =
            _ask_import_files(QStringLiteral("导入包款图片"), import_start_folder(), IMPORT_FILTER);
        // A cancelled dialog returns an empty list.
        if (paths.isEmpty()) return;
        _run_import(paths, _current_import_folder_id());
    });
}

void QimuWindow::_import_external_into_current(const QStringList& paths) {
    _guarded(QStringLiteral("import_external_into_current"), [this, paths] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        // The folder is worked out when the import starts, from the place the window shows at that
        // moment.
        _run_import(paths, _current_import_folder_id());
    });
}

// The caller names the folder here, so the place on display has no influence on where the files
// go.
void QimuWindow::_import_files_into_folder(const QStringList& paths, qint64 folder_id) {
    _guarded(QStringLiteral("import_files_into_folder"), [this, paths, folder_id] {
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        _run_import(paths, folder_id);
    });
}

QString QimuWindow::_clipboard_staging_path() const {
    // The staging folder sits beside the database file. mkpath also succeeds when the folder
    // already exists, so only a real failure throws.
    const QDir folder(QFileInfo(library_->database_path).absoluteDir().filePath(QStringLiteral(".import_staging")));
    if (!folder.mkpath(QStringLiteral("."))) {
        throw AssetTransferError(QStringLiteral("无法读取剪贴板图像数据。"), ErrorKind::Io);
    }
    const QString stamp = _transfer_now().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString path = folder.filePath(QStringLiteral("clipboard_%1.png").arg(stamp));
    // The stamp counts whole seconds, so a second paste within the same second finds the first
    // name taken and gets " (1)", then " (2)". This only picks a name; _paste_images creates the
    // file.
    for (int k = 1; QFileInfo::exists(path); ++k) {
        path = folder.filePath(QStringLiteral("clipboard_%1 (%2).png").arg(stamp).arg(k));
    }
    return path;
}

void QimuWindow::_paste_images() {
    _guarded(QStringLiteral("paste_images"), [this] {
        if (_ai_workspace_owns_asset_shortcuts()) return;
        if (!_ensure_writable(WriteScope::LIBRARY)) return;
        QWidget* focus = QApplication::focusWidget();
        // With the cursor in a text field the paste belongs to that field, so no picture is
        // imported.
        if (qobject_cast<QLineEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus)) return;

        const ClipboardSnapshot clipboard = read_clipboard();
        // Files are tried before picture data: a clipboard can offer both, and importing the files
        // avoids re-encoding the picture as PNG.
        const QStringList local_paths = clipboard.local_files();
        if (!local_paths.isEmpty()) {
            _run_import(local_paths, _current_import_folder_id());
            return;
        }
        const QImage image = clipboard.image();
        // A null image has two causes, and the message separates them: the clipboard answered but
        // holds nothing usable, or it gave no answer at all.
        if (image.isNull()) {
            _show_transfer_message(QMessageBox::Information, APP_NAME,
                                   clipboard.answered() ? QStringLiteral("剪贴板中没有可导入的图片或图片文件。")
                                                        : CLIPBOARD_NO_ANSWER_MESSAGE);
            return;
        }

        // Declared outside the try block so that the handler can still remove the staged file.
        QString staging;
        try {
            staging = _clipboard_staging_path();
            const QByteArray png = qimage_png_bytes(image);
            QFile file(staging);
            // NewOnly: a file of another paste that took the name meanwhile is never overwritten.
            const bool written = !png.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
                                 file.write(png) == png.size() && file.flush();
            file.close();
            if (!written) {
                if (file.exists() && file.size() != png.size()) QFile::remove(staging);
                staging.clear();
                throw AssetTransferError(QStringLiteral("无法读取剪贴板图像数据。"), ErrorKind::Io);
            }
            // The staged path is passed twice: as the source to import, and as a file for
            // _run_import to delete once the import is over.
            _run_import({staging}, _current_import_folder_id(), {staging});
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Clipboard image import failed"), failure);
            // _run_import may have deleted the file already; remove_quietly then does nothing.
            remove_quietly(staging);
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("粘贴图片失败"), error_text(failure));
        }
    });
}

// ----- the import runner ------------------------------------------------------------------------

ImportResult QimuWindow::_run_import(const QStringList& paths, std::optional<qint64> folder_id,
                                     const QStringList& cleanup) {
    // Runs on both ways through the function, refusal and completed import, because the caller has
    // handed these files over for deletion in either case.
    const auto remove_cleanup = [&cleanup] {
        for (const QString& path : cleanup) remove_quietly(path);
    };
    // Progress steps process events even while the dialog is still waiting to appear, so a second
    // import can be requested in the middle of one; the flag refuses it.
    if (!_ensure_writable(WriteScope::LIBRARY) || import_running_) {
        remove_cleanup();
        return {};
    }

    // The pipeline commits on this thread; between files the event loop runs so the window
    // repaints and the progress dialog's cancel button answers. The dialog is window-modal,
    // so no other command of the window starts meanwhile.
    import_running_ = true;
    // Shared ownership lets the dialog's signal handler, the progress callback and the import
    // service hold the same flag without depending on this function's locals.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    // A range of 0 to 0 shows a busy bar until the first progress step brings the total.
    QProgressDialog progress(QStringLiteral("正在导入图片…"), QStringLiteral("取消"), 0, 0, this);
    progress.setWindowTitle(QStringLiteral("导入包款图片"));
    progress.setWindowModality(Qt::WindowModal);
    // Without these two settings the dialog would reset and hide itself on reaching its maximum;
    // it should stay until the explicit close after the import returns.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    // Smaller imports (or a dropped folder) get the dialog once they take noticeably long.
    progress.setMinimumDuration(800);
    connect(&progress, &QProgressDialog::canceled, this, [cancel] { cancel->store(true); });
    if (paths.size() >= IMPORT_PROGRESS_DIALOG_MINIMUM) progress.show();

    // This is a reference to the service's own options, so the changes below are seen by the
    // service. The copy is needed because the progress callback refers to the dialog on this stack
    // and must not remain there after the function returns.
    ImportOptions& options = import_service_->options();
    const ImportOptions saved_options = options;
    options.cancel = cancel;
    options.progress = [&progress, cancel](const ImportProgress& step) {
        // The maximum goes first: a value outside the current range is ignored by the dialog, and
        // the initial range ends at 0.
        if (progress.maximum() != step.total) progress.setMaximum(step.total);
        progress.setLabelText(QStringLiteral("正在导入 %1 / %2：%3")
                                  .arg(step.done)
                                  .arg(step.total)
                                  .arg(QFileInfo(step.source).fileName()));
        progress.setValue(step.done);
        // Cancel clicks and repaints get through here; the flag they set is seen by the service
        // through options.cancel.
        QCoreApplication::processEvents();
        if (progress.wasCanceled()) cancel->store(true);
    };

    ImportResult result;
    QString pipeline_error;
    try {
        result = import_service_->import_sources(paths, folder_id);
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Error, QStringLiteral("Unexpected import pipeline failure"), failure);
        pipeline_error = error_text(failure);
        // A non-empty text is what marks the run as failed further down, so an exception without a
        // message needs a substitute.
        if (pipeline_error.isEmpty()) pipeline_error = QStringLiteral("未知错误");
    }
    // Reached after success and after a caught failure alike, while the dialog the callback refers
    // to still exists.
    options = saved_options;
    progress.close();
    // Cleared before the refresh and the message boxes, so an import requested from then on is not
    // refused because of this finished one.
    import_running_ = false;
    // The staged files are deleted only now because the service reads them during import_sources.
    remove_cleanup();

    if (!pipeline_error.isEmpty()) {
        _show_transfer_message(QMessageBox::Critical, QStringLiteral("导入失败"),
                               QStringLiteral("导入流程发生异常：%1\n\n日志：%2").arg(pipeline_error, log_path));
        // After an exception the caller gets an empty result, the same as for a refused import;
        // the message box is what tells the user the difference.
        return {};
    }

    // Also called when nothing was imported, with an empty list of ids.
    refresh_library(result.imported_ids);
    QString summary = QStringLiteral("成功 %1，重复 %2，失败 %3")
                          .arg(result.imported_ids.size())
                          .arg(result.duplicates.size())
                          .arg(result.failures.size());
    // Said first: the list below may be cut before the failure that stopped the run.
    if (result.disk_full) summary += QStringLiteral("（磁盘空间不足，导入已停止）");
    _show_status(result.cancelled ? summary + QStringLiteral("（已取消）") : summary, IMPORT_SUMMARY_MS);

    // A run without duplicates or failures reports in the status line alone; the message box is
    // kept for runs that left something out.
    if (!result.duplicates.isEmpty() || !result.failures.isEmpty()) {
        QStringList lines{summary};
        if (!result.duplicates.isEmpty()) {
            lines << QString() << QStringLiteral("已跳过重复素材：");
            for (const ImportIssue& issue : result.duplicates.mid(0, RESULT_LIST_LIMIT)) {
                lines << QStringLiteral("• %1：%2").arg(QFileInfo(issue.source).fileName(), issue.reason);
            }
        }
        if (!result.failures.isEmpty()) {
            lines << QString() << QStringLiteral("导入失败：");
            for (const ImportIssue& issue : result.failures.mid(0, RESULT_LIST_LIMIT)) {
                // Failures show the full source path so the file can be found; duplicates above
                // show the file name only.
                lines << QStringLiteral("• %1：%2").arg(issue.source, issue.reason);
            }
        }
        if (result.duplicates.size() + result.failures.size() > 2 * RESULT_LIST_LIMIT) {
            lines << QString() << QStringLiteral("更多详情请查看日志：%1").arg(log_path);
        }
        _show_transfer_message(QMessageBox::Warning, QStringLiteral("导入结果"), lines.join(QLatin1Char('\n')));
    }
    return result;
}

// ----- exports ----------------------------------------------------------------------------------

QString QimuWindow::_export_filename(const QVariantMap& record) const {
    // The name the picture arrived with wins. Otherwise the record's name gets the lower-cased
    // suffix of its stored file: "Tote" with "7.JPG" becomes "Tote.jpg". A record with no name and
    // id 7 becomes "asset_7.jpg", and without a suffix ".png" is used.
    const QString source_name = value(record, QStringLiteral("source_filename")).trimmed();
    if (!source_name.isEmpty()) return ImportService::_safe_filename(source_name);
    QString name = value(record, QStringLiteral("name")).trimmed();
    if (name.isEmpty()) name = QStringLiteral("asset_%1").arg(value(record, QStringLiteral("id")));
    QString suffix = name_suffix(value(record, QStringLiteral("image_path"))).toLower();
    if (suffix.isEmpty()) suffix = QStringLiteral(".png");
    return ImportService::_safe_filename(name + suffix);
}

QString QimuWindow::_free_export_path(const QString& path, const QSet<QString>& reserved, bool path_itself_allowed) {
    // A path is free when neither this batch nor the disk has it. Passing false for
    // path_itself_allowed forces a number even on a free path.
    if (path_itself_allowed && !reserved.contains(path) && !QFileInfo::exists(path)) return path;
    const QFileInfo info(path);
    const QString suffix = name_suffix(path);
    const QString name = info.fileName();
    // The number goes between stem and suffix: with "bag.jpg" and "bag (1).jpg" taken, the result
    // is "bag (2).jpg". A name without a suffix, such as ".hidden", becomes ".hidden (1)".
    const QString stem = name.left(name.size() - suffix.size());
    for (int k = 1;; ++k) {
        const QString candidate = info.dir().filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(k).arg(suffix));
        if (!reserved.contains(candidate) && !QFileInfo::exists(candidate)) return candidate;
    }
}

void QimuWindow::_export_assets(const QList<qint64>& asset_ids) {
    _guarded(QStringLiteral("export_assets"), [this, asset_ids] {
        QList<QVariantMap> chosen;
        for (qint64 id : asset_ids) {
            // Ids the window has no record for are skipped and count neither as exported nor as
            // failed.
            if (records_by_id.contains(id)) chosen << records_by_id.value(id);
        }
        if (chosen.isEmpty()) return;

        const QString pictures = platform::dialog_start_folder(platform::UserFolder::pictures);
        QStringList destinations;
        QString export_dir;
        if (chosen.size() == 1) {
            QString path = _ask_save_file(QStringLiteral("导出原始图片"),
                                          QDir(pictures).filePath(_export_filename(chosen.first())),
                                          QStringLiteral("图片文件 (*.*)"));
            if (path.isEmpty()) return;
            // The suffix is added before the search for a free path, so that the search tests the
            // name that will really be written.
            if (name_suffix(path).isEmpty()) {
                path += name_suffix(value(chosen.first(), QStringLiteral("image_path")));
            }
            // An existing file is not replaced, even when its name was picked in the dialog; the
            // export gets a numbered name beside it.
            path = _free_export_path(path, {}, true);
            export_dir = QFileInfo(path).absolutePath();
            destinations << path;
        } else {
            export_dir = _ask_export_folder(QStringLiteral("导出 %1 张原始图片").arg(chosen.size()), pictures);
            if (export_dir.isEmpty()) return;
            for (const QVariantMap& record : std::as_const(chosen)) {
                // This pass looks at the disk only, so two records with the same file name still
                // receive the same path here; the copy loop separates them.
                destinations << _free_export_path(QDir(export_dir).filePath(_export_filename(record)), {}, true);
            }
        }

        QSet<QString> reserved;
        int succeeded = 0;
        QStringList failures;
        for (qsizetype i = 0; i < chosen.size(); ++i) {
            const QVariantMap& record = chosen[i];
            // Names are checked again just before each copy, now against the batch as well. Two
            // records both called "bag.jpg" leave as "bag.jpg" and "bag (1).jpg".
            const QString destination = _free_export_path(destinations[i], reserved, true);
            // Reserved before the attempt, so a name stays used up for this batch even if its copy
            // fails.
            reserved.insert(destination);
            try {
                const QString source = value(record, QStringLiteral("image_path"));
                if (source.isEmpty() || !QFileInfo(source).isFile()) {
                    throw AssetTransferError(QStringLiteral("原图不存在：%1").arg(source), ErrorKind::NotFound);
                }
                ImportService::_verify_image(source);
                if (!QDir().mkpath(QFileInfo(destination).absolutePath())) {
                    throw AssetTransferError(
                        QStringLiteral("无法创建导出目录：%1").arg(QFileInfo(destination).absolutePath()),
                        ErrorKind::Io);
                }
                ImportService::_copy_file(source, destination);
                // The outcome is not checked: a copy whose permissions could not be set still
                // counts as exported.
                QFile::setPermissions(destination, QFile::permissions(source));
                ++succeeded;
            } catch (const std::exception& failure) {
                logger().exception(LogLevel::Error,
                                   QStringLiteral("Failed to export asset %1").arg(value(record, QStringLiteral("id"))),
                                   failure);
                failures << QStringLiteral("%1：%2").arg(_export_filename(record), error_text(failure));
            }
        }

        QStringList lines{QStringLiteral("成功：%1").arg(succeeded), QStringLiteral("失败：%1").arg(failures.size()),
                          QStringLiteral("导出目录：%1").arg(export_dir)};
        if (!failures.isEmpty()) {
            lines << QString() << QStringLiteral("失败详情：");
            for (const QString& failure : failures.mid(0, EXPORT_FAILURE_LIST_LIMIT))
                lines << QStringLiteral("• ") + failure;
        }
        // Partial success arrives here too; a single failure is enough to turn the icon into a
        // warning.
        _show_transfer_message(failures.isEmpty() ? QMessageBox::Information : QMessageBox::Warning,
                               QStringLiteral("导出完成"), lines.join(QLatin1Char('\n')));
        _show_status(QStringLiteral("已导出 %1 项，失败 %2 项").arg(succeeded).arg(failures.size()), 8000);
    });
}

QByteArray QimuWindow::_asset_data_json(const QList<QVariantMap>& items, const QDateTime& exported_at) const {
    QStringList columns;
    {
        // The column names are read from the table at each export, so a column added to it appears
        // in the JSON without a change here. The inner block gives the connection up before the
        // document is built.
        LibraryRepository::Connection connection = library_->_connection();
        columns = sqlite_table_columns(connection.db(), QStringLiteral("inspirations"));
    }
    // Exported in addition to the columns of the table; its value is taken from the record like
    // the others.
    columns << QStringLiteral("folder_display");
    Json list = Json::array();
    for (const QVariantMap& record : items) {
        Json item = Json::object();
        // Walking the columns rather than the record's keys gives every item the same set of keys;
        // a value the record lacks is converted from an invalid QVariant.
        for (const QString& column : std::as_const(columns))
            item[to_std(column)] = variant_to_json(record.value(column));
        list.push_back(std::move(item));
    }
    Json document = Json::object();
    document["app"] = to_std(APP_NAME);
    document["version"] = to_std(APP_VERSION);
    // The text carries no time zone, so it is to be read as the clock time the caller passed in.
    document["exported_at"] = to_std(exported_at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
    document["items"] = std::move(list);
    return to_json_text(document, JsonWriteStyle::indented(2));
}

void QimuWindow::_export_asset_data(const QList<qint64>& asset_ids) {
    _guarded(QStringLiteral("export_asset_data"), [this, asset_ids] {
        QList<QVariantMap> chosen;
        for (qint64 id : asset_ids) {
            if (records_by_id.contains(id)) chosen << records_by_id.value(id);
        }
        if (chosen.isEmpty()) return;

        // The picture's suffix stays in the name of a single export, as in "bag.jpg.json"; several
        // records share one name that gives their number.
        const QString default_name = chosen.size() == 1 ? _export_filename(chosen.first()) + QStringLiteral(".json")
                                                        : QStringLiteral("栖木资料-%1项.json").arg(chosen.size());
        QString path = _ask_save_file(QStringLiteral("导出素材资料"),
                                      platform::dialog_start_path(platform::UserFolder::documents, default_name),
                                      QStringLiteral("JSON 文件 (*.json)"));
        if (path.isEmpty()) return;
        // Only a name without any suffix is completed: "list" becomes "list.json", while
        // "list.txt" stays as typed.
        if (name_suffix(path).isEmpty()) path += QStringLiteral(".json");
        try {
            // The whole text is built in memory before the folder is created, so a failed database
            // read leaves nothing behind on disk.
            const QByteArray bytes = _asset_data_json(chosen, _transfer_now());
            if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
                throw AssetTransferError(QStringLiteral("无法创建导出目录：%1").arg(QFileInfo(path).absolutePath()),
                                         ErrorKind::Io);
            }
            write_file_atomic(path, bytes);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Failed to export asset metadata"), failure);
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("导出资料失败"),
                                   QStringLiteral("%1\n\n日志：%2").arg(error_text(failure), log_path));
            return;
        }
        _show_status(QStringLiteral("已导出 %1 项素材资料").arg(chosen.size()), 6000);
    });
}

// ----- copy to the clipboard --------------------------------------------------------------------

QList<qint64> QimuWindow::_selected_assets_in_visible_order() const {
    QList<qint64> selected;
    // The list answers only while it is the view on display; in other views the grid's selection
    // counts.
    const bool list_current = list_view && view_stack && view_stack->currentWidget() == list_view;
    if (list_current) {
        selected = list_view->selected_asset_ids();
    } else if (grid) {
        selected = grid->selected_ids();
    }
    // With fewer than two ids there is no order to restore.
    if (selected.size() < 2) return selected;
    const QSet<qint64> wanted(selected.cbegin(), selected.cend());
    QList<qint64> ordered;
    for (const AssetRecord& record : std::as_const(visible_records)) {
        const qint64 id = record.id();
        if (wanted.contains(id)) ordered << id;
    }
    // Selected assets missing from the visible records are kept and follow at the end. Selecting
    // 9, 4, 7 with 4, 8, 9 visible gives 4, 9, 7.
    for (qint64 id : std::as_const(selected)) {
        if (!ordered.contains(id)) ordered << id;
    }
    return ordered;
}

void QimuWindow::_copy_selected_assets_to_clipboard() {
    _guarded(QStringLiteral("copy_selected_assets_to_clipboard"), [this] {
        if (_ai_workspace_owns_asset_shortcuts()) {
            QWidget* focus = QApplication::focusWidget();
            if (auto* label = qobject_cast<QLabel*>(focus)) {
                // A label without marked text leaves the clipboard as it is.
                if (label->hasSelectedText()) QGuiApplication::clipboard()->setText(label->selectedText());
            } else if (auto* line = qobject_cast<QLineEdit*>(focus)) {
                line->copy();
            } else if (auto* plain = qobject_cast<QPlainTextEdit*>(focus)) {
                plain->copy();
            } else if (focus && focus->metaObject()->indexOfMethod("copy()") >= 0) {
                QMetaObject::invokeMethod(focus, "copy");
            }
            // Returns even if nothing was copied, so the shortcut never falls through to the asset
            // selection while the AI workspace owns it.
            return;
        }

        const QList<qint64> ids = _selected_assets_in_visible_order();
        if (ids.isEmpty()) {
            _show_status(QStringLiteral("请先选择素材"), 4000);
            return;
        }
        QStringList usable;
        QStringList failures;
        for (qint64 id : ids) {
            std::optional<QVariantMap> record;
            // The window's own records are tried first; the database is asked only for an id they
            // do not hold. If that read fails, the record stays empty and is reported below as
            // missing.
            if (records_by_id.contains(id)) {
                record = records_by_id.value(id);
            } else {
                try {
                    record = library_->get(id);
                } catch (const std::exception& failure) {
                    logger().exception(LogLevel::Warning, QStringLiteral("Cannot read asset %1").arg(id), failure);
                }
            }
            const QString path = record ? value(*record, QStringLiteral("image_path")) : QString();
            try {
                // Thrown inside the try block so that a missing record is logged and listed in the
                // same way as a missing or unreadable file.
                if (!record) throw AssetTransferError(QStringLiteral("数据库记录不存在"), ErrorKind::NotFound);
                if (path.isEmpty() || !QFileInfo(path).isFile()) {
                    throw AssetTransferError(QStringLiteral("原图文件不存在"), ErrorKind::NotFound);
                }
                ImportService::_verify_image(path);
                // Another program has its own working directory, so the clipboard needs absolute
                // paths.
                usable << QFileInfo(path).absoluteFilePath();
            } catch (const std::exception& failure) {
                logger().exception(LogLevel::Warning,
                                   QStringLiteral("Cannot copy asset %1 from original path %2").arg(id).arg(path),
                                   failure);
                failures << QStringLiteral("• %1：%2")
                                .arg(path.isEmpty() ? QStringLiteral("未知路径") : path, error_text(failure));
            }
        }
        const QString failure_lines = failures.mid(0, RESULT_LIST_LIMIT).join(QLatin1Char('\n'));
        // The clipboard is touched only once there is a usable picture and its data has been
        // built; the failures before that point leave its earlier content in place.
        if (usable.isEmpty()) {
            _show_transfer_message(
                QMessageBox::Warning, QStringLiteral("复制图片失败"),
                QStringLiteral("所选素材的原图均无法读取。\n\n%1\n\n日志：%2").arg(failure_lines, log_path));
            _show_status(QStringLiteral("复制失败：没有可用的原图"), 6000);
            return;
        }

        ImageClipboardContent content;
        try {
            content = build_image_clipboard_mime(usable);
        } catch (const std::exception& failure) {
            logger().exception(LogLevel::Error, QStringLiteral("Failed to build interoperable image clipboard data"),
                               failure);
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("复制图片失败"),
                                   QStringLiteral("无法生成图片剪贴板数据：\n\n%1").arg(error_text(failure)));
            _show_status(QStringLiteral("复制图片失败"), 6000);
            return;
        }
        // The formats are read before release, which empties content.mime; from then on the
        // clipboard owns the data and deletes it.
        const QStringList formats = content.mime->formats();
        QGuiApplication::clipboard()->setMimeData(content.mime.release());
        logger().info(QStringLiteral("Image clipboard formats=%1 urls=%2")
                          .arg(list_repr(formats), list_repr(content.shared_files)));

        const int copied = static_cast<int>(usable.size());
        // A partial copy is announced in both places, because the clipboard then holds fewer
        // pictures than were selected. Without failures the copied count equals the selection, so
        // the size of ids alone picks the wording.
        if (!failures.isEmpty()) {
            const QString text = QStringLiteral("成功复制 %1 张，%2 张原图缺失或损坏").arg(copied).arg(failures.size());
            _show_status(text, 8000);
            _show_transfer_message(QMessageBox::Warning, QStringLiteral("部分图片未复制"),
                                   QStringLiteral("%1\n\n%2\n\n日志：%3").arg(text, failure_lines, log_path));
        } else if (ids.size() == 1) {
            _show_status(QStringLiteral("图片已复制，可粘贴到微信"), 6000);
        } else {
            _show_status(QStringLiteral("已复制 %1 张图片，可粘贴到 PowerPoint 或 WPS 演示").arg(copied), 6000);
        }
    });
}

// ----- dialogs ----------------------------------------------------------------------------------

void QimuWindow::_show_transfer_message(int icon, const QString& title, const QString& text) {
    // The icon comes in as an int and is cast back here. exec returns only when the box is closed,
    // so callers continue after the user has answered.
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    box.exec();
}

// This and the two dialogs below return an empty result on cancel, which their callers take as the
// signal to stop without a message.
QStringList QimuWindow::_ask_import_files(const QString& title, const QString& start, const QString& filter) {
    return QFileDialog::getOpenFileNames(this, title, start, filter);
}

QString QimuWindow::_ask_save_file(const QString& title, const QString& start, const QString& filter) {
    return QFileDialog::getSaveFileName(this, title, start, filter);
}

QString QimuWindow::_ask_export_folder(const QString& title, const QString& start) {
    return QFileDialog::getExistingDirectory(this, title, start);
}

// Local time; it supplies both the name of a staged clipboard picture and the exported_at value of
// the JSON.
QDateTime QimuWindow::_transfer_now() const { return QDateTime::currentDateTime(); }

}  // namespace qimu
