// Managed copies: import, duplicate, export, open, locate, metadata refresh and the purge with its
// staging folder. Methods of FileLibraryRepository.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include "core/logging.h"
#include "core/owned_paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "file_library/file_library.h"
#include "file_library/file_library_thumbnails.h"
#include "platform/platform.h"

namespace qimu {

namespace file_library {
namespace {
// The hook lives in a function-local static, so it is built on first use and starts empty. The
// setter below writes it, and rename_or_throw reads it before each move of the purge.
std::function<bool(const QString&, const QString&)>& purge_rename_hook() {
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}
}  // namespace

// A hook that returns true makes the move fail with EBUSY before the disk is touched. The moves
// back during a roll-back ask it too, with the staged path as `from`, so a test can fail either
// direction. An empty function switches it off.
void set_purge_rename_fault_hook(std::function<bool(const QString& from, const QString& to)> hook) {
    purge_rename_hook() = std::move(hook);
}
}  // namespace file_library

namespace {

using namespace file_library;

Logger logger() { return get_logger(QStringLiteral("qimu.file_library")); }

const QString MISSING_MESSAGE = QStringLiteral("文件不存在。");
const QString NO_RECORD_MESSAGE = QStringLiteral("文件记录不存在。");

// A file-system failure: what failed on which file and what to do, as the batch results show it;
// the system's own text is its detail.
class FileSystemError : public Error {
public:
    // A type of its own lets export_files catch a failed copy apart from other errors and try the
    // next free name.
    explicit FileSystemError(QString message, ErrorKind kind = ErrorKind::Io) : Error(std::move(message), kind) {}
};

const QString READ_FAILED = QStringLiteral("无法读取文件");
const QString WRITE_FAILED = QStringLiteral("无法写入文件");

// Stem and suffix as for the last component of a path: "a.tar.gz" → ("a.tar", ".gz"), ".bashrc"
// and "README" have no suffix.
std::pair<QString, QString> split_name(const QString& name) {
    // The suffix keeps its dot, so the two halves joined give the name again; callers that want
    // the bare extension cut one character.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot gives -1, a single leading dot gives 0, and a trailing dot has nothing after it: all
    // three mean no suffix.
    if (dot <= 0 || dot == name.size() - 1) return {name, QString()};
    // Leading dots belong to the stem. In "..a" the last dot is at 1 and the first other character
    // at 2, so there is no suffix; in "..a.txt" the last dot is at 3 and ".txt" is split off.
    qsizetype first = 0;
    while (first < name.size() && name[first] == QLatin1Char('.')) ++first;
    if (first > dot) return {name, QString()};
    return {name.left(dot), name.mid(dot)};
}

bool is_regular_file(const QString& path) {
    // stat follows links, so a link to a regular file counts as one. A dangling link, a folder or
    // a path that cannot be examined all give false, without telling which.
    struct stat info {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

QString resolved(const QString& path) {
    // canonicalFilePath is empty for a path that does not exist. The absolute path stands in, so
    // comparisons with a folder not yet created still have a value.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

// Copies bytes, time stamps and permission bits to a new file that must not exist yet (an
// existing file is never overwritten). A failure removes the partial copy.
void copy_file(const QString& source, const QString& destination, bool owner_read_write) {
    const QByteArray from = QFile::encodeName(source);
    const QByteArray to = QFile::encodeName(destination);
    // The source is opened before the destination is created, so an unreadable source leaves
    // nothing behind.
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw file_error_as<FileSystemError>(READ_FAILED, source, errno);
    struct stat info {};
    if (::fstat(in, &info) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(in);
        throw file_error_as<FileSystemError>(READ_FAILED, source, error);
    }
    // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
    // file type bits.
    mode_t mode = info.st_mode & 07777;
    // A read-only source of mode 0444 becomes 0644 here, so the library can still write its own
    // copy.
    if (owner_read_write) mode |= S_IRUSR | S_IWUSR;
    // O_EXCL makes the call fail when anything has this name, even a dangling link. The file stays
    // at 0600 until it is complete and the final mode is set. Failures up to here must not unlink
    // the destination, since it would belong to someone else.
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        throw file_error_as<FileSystemError>(WRITE_FAILED, destination, error);
    }
    // Valid only while both descriptors are open and the destination is ours. It takes the error
    // by value, so closing cannot change it, and it always throws, so no caller continues after
    // it.
    auto fail = [&](int error, const QString& path) {
        ::close(in);
        ::close(out);
        ::unlink(to.constData());
        throw file_error_as<FileSystemError>(path == source ? READ_FAILED : WRITE_FAILED, path, error);
    };
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    while (true) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno, source);
        }
        if (got == 0) break;
        // write may take fewer bytes than offered. If 1048576 bytes were read and the first call
        // takes 4096, the next one starts at offset 4096 with 1044480 left.
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(out, buffer.constData() + done, got - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                fail(errno, destination);
            }
            done += put;
        }
    }
    // Write errors the system had held back show up here, while the copy can still be dropped and
    // before any caller records it in the database.
    if (::fsync(out) != 0) fail(errno, destination);
    // futimens expects the access time first and the modification time second. They are set after
    // the last write, which would otherwise move the modification time again.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out, times) != 0 || ::fchmod(out, mode) != 0) fail(errno, destination);
    ::close(in);
    // The descriptor must not be closed a second time, so this failure is handled here rather than
    // through `fail`, which closes both.
    if (::close(out) != 0) {
        const int error = errno;
        ::unlink(to.constData());
        throw file_error_as<FileSystemError>(WRITE_FAILED, destination, error);
    }
}

// Times are held as text in the form of time_text, ready to be stored in a row or compared with
// one.
struct FileStat {
    qint64 size = 0;
    QString created;
    QString modified;
};

FileStat stat_file(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) throw file_error_as<FileSystemError>(READ_FAILED, path, ENOENT);
    FileStat out;
    out.size = info.size();
    // Not every file system records a birth time; the time of the last metadata change takes its
    // place.
    QDateTime created = info.birthTime();
    if (!created.isValid()) created = info.metadataChangeTime();
    out.created = time_text(created);
    out.modified = time_text(info.lastModified());
    return out;
}

QString failure_text(const std::exception& failure) { return error_message(failure); }

// The result of the removal is dropped, since this is clean-up beside a more important outcome. An
// empty path means the file was never made.
void remove_if_present(const QString& path) {
    if (!path.isEmpty() && QFileInfo::exists(path)) QFile::remove(path);
}

// Text without the separator comes back whole, and text ending in it gives an empty string.
QString name_after(const QString& text, QChar separator) {
    const qsizetype at = text.lastIndexOf(separator);
    return at < 0 ? text : text.mid(at + 1);
}

// The last component of a display name: folder parts (either separator) are dropped, and "."
// or ".." never name a target.
QString export_name(const QString& display_name) {
    // "a/b\c.txt" becomes "b\c.txt" after the first cut and "c.txt" after the second, so neither
    // separator is left in the name.
    QString name = name_after(name_after(display_name, QLatin1Char('/')), QLatin1Char('\\'));
    // An empty result tells export_files to fall back to another name.
    if (name == QStringLiteral(".") || name == QStringLiteral("..")) return {};
    return name;
}

}  // namespace

// --- paths ---------------------------------------------------------------------------------------

QString FileLibraryRepository::relocated(const QString& stored, const QString& folder) const {
    // An empty path means no file, as with a row that has no thumbnail, and must not be joined to
    // the folder.
    if (stored.isEmpty()) return stored;
    // The usual case, a plain name right inside the folder, needs no file system call: listings
    // ask this twice for every row.
    if (stored.size() > folder.size() + 1 && stored.startsWith(folder) &&
        stored.at(folder.size()) == QLatin1Char('/')) {
        // The separator was checked above, so "/data/files2/x" does not pass as lying in
        // "/data/files". A further slash, a dot name or a folder that is not in clean absolute
        // form goes to the slower checks below.
        const QStringView name = QStringView(stored).mid(folder.size() + 1);
        if (!name.contains(QLatin1Char('/')) && name != QLatin1String(".") && name != QLatin1String("..") &&
            QDir::isAbsolutePath(folder) && QDir::cleanPath(folder) == folder)
            return stored;
    }
    // From here the stored path wins if it is in the folder under another spelling or if its file
    // exists. Only then is the same file name looked for in the current folder, which finds the
    // copies of a library that was moved. When that fails too, the stored path is returned, so the
    // caller reports the file missing under its recorded place.
    const QFileInfo info(stored);
    if (QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(folder)) return stored;
    if (info.exists()) return stored;
    const QString candidate = QDir(folder).filePath(info.fileName());
    return QFileInfo::exists(candidate) ? candidate : stored;
}

// Goes through relocated, so callers must use this rather than the raw column. The result is a
// path to try, not a promise that the file exists.
QString FileLibraryRepository::storage_file(const QVariantMap& row) const {
    return relocated(row.value(QStringLiteral("storage_path")).toString(), files_dir_);
}

// Empty when the row has no thumbnail, which callers check before using it.
QString FileLibraryRepository::thumbnail_file(const QVariantMap& row) const {
    return relocated(row.value(QStringLiteral("thumbnail_path")).toString(), thumbs_dir_);
}

// --- import --------------------------------------------------------------------------------------

QString FileLibraryRepository::validate_source(const QString& source) const {
    QString expanded = source;
    // "~/a.txt" keeps "/a.txt" after the first character and gets the home folder in front. A form
    // such as "~name" is not expanded.
    if (expanded == QStringLiteral("~") || expanded.startsWith(QStringLiteral("~/")))
        expanded = QDir::homePath() + expanded.mid(1);
    // realpath, not QFileInfo: a link loop must fail here rather than pass as a non-file.
    char* real = expanded.isEmpty() ? nullptr : ::realpath(QFile::encodeName(expanded).constData(), nullptr);
    // realpath returns null on failure, which becomes an empty path. Otherwise it returns a buffer
    // from malloc that must be released with free, and free accepts null as well.
    const QString path = real ? QFile::decodeName(real) : QString();
    ::free(real);
    if (path.isEmpty()) throw FileLibraryValidationError(QStringLiteral("源文件不存在或无法访问。"));
    // The path is already resolved, so a link to a folder is refused like the folder itself, and
    // the name checks below see the target's name rather than the link's.
    if (!is_regular_file(path)) throw FileLibraryValidationError(QStringLiteral("只能导入文件，不能直接导入文件夹。"));
    const QFileInfo info(path);
    if (info.fileName().startsWith(OFFICE_TEMP_PREFIX))
        throw FileLibraryValidationError(QStringLiteral("不能导入 Office 临时锁文件。"));
    // Folding the case lets ".LNK" and ".DB" meet the same rules as their lower-case forms.
    const QString suffix = case_fold(split_name(info.fileName()).second);
    if (suffix == QStringLiteral(".lnk"))
        throw FileLibraryValidationError(QStringLiteral("不能导入快捷方式，以避免快捷方式循环。"));
    if (!in_memory()) {
        // Both sides are resolved; otherwise a library reached through a link would not be
        // recognised as the parent of its own files.
        if (path_inside(path, resolved(storage_root_)))
            throw FileLibraryValidationError(QStringLiteral("不能再次导入文件库自身目录中的文件。"));
        if (path == resolved(database_path_))
            throw FileLibraryValidationError(QStringLiteral("不能导入文件库数据库自身。"));
        // The comparison is with the file's own folder, so this rule covers databases directly in
        // the data folder and not those in its subfolders.
        if (info.absolutePath() == resolved(data_dir_) &&
            (suffix == QStringLiteral(".db") || suffix == QStringLiteral(".sqlite") ||
             suffix == QStringLiteral(".sqlite3")))
            throw FileLibraryValidationError(QStringLiteral("不能导入栖木业务数据库。"));
    }
    if (!install_dir_.isEmpty() && path_inside(path, resolved(install_dir_)))
        throw FileLibraryValidationError(QStringLiteral("不能导入栖木安装目录中的程序文件。"));
    // The resolved path is what import_one copies from and records as source_path.
    return path;
}

// A library that cannot be written or an unknown category fails the whole call before the first
// file. After that each path succeeds or fails by itself: files already imported stay, and a
// failure is listed under the path as the caller gave it.
ImportBatchResult FileLibraryRepository::import_files(const QStringList& paths, const QString& category_id) {
    require_writable();
    require_storage();
    if (!category_id.isEmpty() && !category(category_id))
        throw FileLibraryValidationError(QStringLiteral("目标分类不存在。"));
    ImportBatchResult result;
    for (const QString& path : paths) {
        try {
            result.imported_ids.append(import_one(path, category_id));
        } catch (const std::exception& failure) {
            result.failures.append(ImportFailure{path, failure_text(failure)});
        }
    }
    return result;
}

QString FileLibraryRepository::import_one(const QString& source, const QString& category_id) {
    require_writable();
    const QString path = validate_source(source);
    // The id names everything that belongs to the file. "Report.PDF" is stored as the id plus
    // ".pdf", its thumbnail as the id plus ".png", while the row keeps "Report.PDF" as the name to
    // show. sweep_delete_stage relies on this to find the row from a file name.
    const QString id = new_id();
    const QString suffix = case_fold(split_name(QFileInfo(path).fileName()).second);
    const QString destination = QDir(files_dir_).filePath(id + suffix);
    bool copied = false;
    try {
        QDir().mkpath(files_dir_);
        copy_file(path, destination, true);
        // Set only once copy_file has returned. When it throws it has removed its own partial
        // copy, and a file that already had this name must not be deleted below.
        copied = true;
        // Size, hash and thumbnail are taken from the copy, so the row describes the stored bytes
        // even if the source changes meanwhile.
        const FileStat info = stat_file(destination);
        const QString hash = content_hash(destination);
        const QString thumbnail = generate_thumbnail(id, destination);
        const QString name = QFileInfo(path).fileName();
        // The row comes last, so it never refers to a copy that was not completed. If the insert
        // fails, the handler below removes the files.
        transaction([&](SQLite::Database& db) {
            SQLite::Statement q(db,
                                "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                                "storage_path, category_id, file_size, created_at, imported_at, modified_at, "
                                "source_path, thumbnail_path, content_hash) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
            // The order must match the column list above. The extension loses its dot and stays
            // empty when there is none, and no category is stored as NULL.
            const QVariantList values = {id,          name,
                                         name,        suffix.mid(1),
                                         destination, category_id.isEmpty() ? QVariant() : QVariant(category_id),
                                         info.size,   info.created,
                                         now_text(),  info.modified,
                                         path,        thumbnail,
                                         hash};
            // SQLite counts parameters from 1, the list from 0.
            for (int i = 0; i < values.size(); ++i) bind_value(q, i + 1, values[i]);
            q.exec();
        });
    } catch (...) {
        // The thumbnail's path is built anew because the variable holding it is out of scope here.
        // The original exception is passed on for import_files to report.
        if (copied) QFile::remove(destination);
        remove_if_present(QDir(thumbs_dir_).filePath(id + QStringLiteral(".png")));
        throw;
    }
    return id;
}

// Returns the thumbnail's path, or an empty string when the type has none or drawing it failed.
// Import, duplicate and refresh store that value as it is.
QString FileLibraryRepository::generate_thumbnail(const QString& item_id, const QString& source) {
    require_writable();
    // The suffix alone decides between image, PDF and nothing; the content is not examined first.
    const QString suffix = case_fold(split_name(QFileInfo(source).fileName()).second);
    const bool image = IMAGE_EXTENSIONS.contains(suffix);
    const bool pdf = suffix == QStringLiteral(".pdf");
    if (!image && !pdf) return {};
    QDir().mkpath(thumbs_dir_);
    const QString target = QDir(thumbs_dir_).filePath(item_id + QStringLiteral(".png"));
    try {
        const QByteArray png = image ? image_thumbnail_png(source) : pdf_thumbnail_png(source);
        write_thumbnail(target, png);
        return target;
    } catch (const std::exception& failure) {
        // A thumbnail never fails the file: it simply has none.
        logger().warning(QStringLiteral("No thumbnail for %1: %2").arg(source, failure_text(failure)));
        // Clears a partly written file and also an older thumbnail of the same id, which would no
        // longer match the file.
        remove_if_present(target);
        return {};
    }
}

// --- duplicate and export ------------------------------------------------------------------------

ImportBatchResult FileLibraryRepository::duplicate_files(const QStringList& item_ids) {
    require_writable();
    require_storage();
    ImportBatchResult result;
    for (const QString& item_id : item_ids) {
        const auto row = file(item_id);
        // An id without a record is passed over: it appears neither among the results nor among
        // the failures.
        if (!row) continue;
        const QString old_copy = storage_file(*row);
        // Both stay empty until their file exists, so the handler below removes just what this
        // round created.
        QString destination;
        QString thumbnail;
        try {
            if (!is_regular_file(old_copy)) throw ManagedFileMissingError(MISSING_MESSAGE);
            const QString id = new_id();
            const QString suffix = case_fold(split_name(QFileInfo(old_copy).fileName()).second);
            QDir().mkpath(files_dir_);
            // Held apart from `destination` until the copy has succeeded, so a name that was
            // already taken is not deleted by the handler.
            const QString chosen = QDir(files_dir_).filePath(id + suffix);
            copy_file(old_copy, chosen, true);
            destination = chosen;
            const FileStat info = stat_file(destination);
            const QString hash = content_hash(destination);
            thumbnail = generate_thumbnail(id, destination);
            // The mark goes before the last suffix: "a.pdf" becomes "a - 副本.pdf" and "a.tar.gz"
            // becomes "a.tar - 副本.gz". Duplicating a duplicate adds the mark again.
            const auto [stem, name_suffix] = split_name(row->value(QStringLiteral("display_name")).toString());
            const QString name = stem + QStringLiteral(" - 副本") + name_suffix;
            // Read once, so the creation and import times of the new row are equal.
            const QString now = now_text();
            transaction([&](SQLite::Database& db) {
                // Columns not named here, such as is_trashed and last_opened_at, take the table's
                // defaults instead of the old row's values.
                SQLite::Statement q(db,
                                    "INSERT INTO managed_files (id, display_name, original_filename, extension, "
                                    "storage_path, category_id, file_size, created_at, imported_at, modified_at, "
                                    "source_path, notes, thumbnail_path, content_hash) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
                // The copy keeps the old copy's modification time, and so does the row: the next
                // metadata refresh then finds it unchanged.
                const QVariantList values = {id,
                                             name,
                                             row->value(QStringLiteral("original_filename")),
                                             row->value(QStringLiteral("extension")),
                                             destination,
                                             row->value(QStringLiteral("category_id")),
                                             info.size,
                                             now,
                                             now,
                                             info.modified,
                                             row->value(QStringLiteral("source_path")),
                                             row->value(QStringLiteral("notes")),
                                             thumbnail,
                                             hash};
                for (int i = 0; i < values.size(); ++i) bind_value(q, i + 1, values[i]);
                q.exec();
            });
            result.imported_ids.append(id);
        } catch (const std::exception& failure) {
            remove_if_present(destination);
            remove_if_present(thumbnail);
            result.failures.append(ImportFailure{old_copy, failure_text(failure)});
        }
    }
    return result;
}

// Needs no writable library, since it only reads the stored copies. The result's imported_ids hold
// the paths of the files written, not record ids, and failures are listed by display name.
ImportBatchResult FileLibraryRepository::export_files(const QStringList& item_ids, const QString& destination_dir) {
    if (!QDir().mkpath(destination_dir))
        throw file_error_as<FileSystemError>(QStringLiteral("无法创建文件夹"), destination_dir, EACCES);
    ImportBatchResult result;
    // Names used in this batch stay taken even if an exported file is moved away before the batch
    // ends.
    QSet<QString> written;
    for (const QString& item_id : item_ids) {
        const auto row = file(item_id);
        if (!row) continue;
        const QString display_name = row->value(QStringLiteral("display_name")).toString();
        try {
            const QString source = storage_file(*row);
            if (!is_regular_file(source)) throw ManagedFileMissingError(MISSING_MESSAGE);
            QString name = export_name(display_name);
            // The display name comes first, then the original file name, then the id, so a name
            // made only of folder parts still gives a usable target.
            if (name.isEmpty()) name = export_name(row->value(QStringLiteral("original_filename")).toString());
            if (name.isEmpty()) name = item_id;
            const auto [stem, suffix] = split_name(name);
            const QDir folder(destination_dir);
            QString target = folder.filePath(name);
            // The plain name is tried first. If "a.txt" is taken, n = 1 gives "a (1).txt"; if that
            // is taken too, n = 2 gives "a (2).txt", and so on until a copy succeeds or fails for
            // another reason.
            for (int n = 1;; ++n) {
                // exists follows links and is false for a dangling one, yet copy_file cannot
                // create a file there. The separate link test moves on to the next number instead
                // of failing the export.
                if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink() && !written.contains(target)) {
                    try {
                        // The exported file keeps the permission bits of the stored copy
                        // unchanged.
                        copy_file(source, target, false);
                        break;
                    } catch (const FileSystemError&) {
                        // Taken meanwhile by someone else: try the next number; anything else fails.
                        if (!QFileInfo::exists(target)) throw;
                    }
                }
                target = folder.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(suffix));
            }
            written.insert(target);
            result.imported_ids.append(target);
        } catch (const std::exception& failure) {
            result.failures.append(ImportFailure{display_name, failure_text(failure)});
        }
    }
    return result;
}

// --- open and locate -----------------------------------------------------------------------------

void FileLibraryRepository::open_file(const QString& item_id) {
    const auto row = file(item_id);
    if (!row) throw FileLibraryValidationError(NO_RECORD_MESSAGE);
    const QString path = storage_file(*row);
    // Checked before the launch, so a lost copy is reported as missing rather than as a lack of a
    // suitable program.
    if (!is_regular_file(path)) throw ManagedFileMissingError(MISSING_MESSAGE);
    try {
        opener_(path);
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Opening %1 failed").arg(path), failure);
        throw FileLibraryError(QStringLiteral("没有可用的默认关联程序，请使用“打开所在位置”。"));
    }
    // The time is recorded only after the opener returned without an error. A read-only library
    // still opens files and just leaves the time alone.
    if (writable_) {
        transaction([&](SQLite::Database& db) {
            SQLite::Statement q(db, "UPDATE managed_files SET last_opened_at = ? WHERE id = ?");
            bind_value(q, 1, now_text());
            bind_value(q, 2, item_id);
            q.exec();
        });
    }
}

void FileLibraryRepository::locate_file(const QString& item_id) {
    const auto row = file(item_id);
    if (!row) throw FileLibraryValidationError(NO_RECORD_MESSAGE);
    const QString path = storage_file(*row);
    // A missing file is accepted as long as its folder exists, since it is the folder that gets
    // shown. Only when both are gone is the file reported as missing.
    if (!QFileInfo::exists(path) && !QFileInfo(QFileInfo(path).absolutePath()).isDir())
        throw ManagedFileMissingError(MISSING_MESSAGE);
    try {
        locator_(path);
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Warning, QStringLiteral("Locating %1 failed").arg(path), failure);
        throw FileLibraryError(QStringLiteral("无法打开文件所在位置。"));
    }
}

namespace {

void launch_or_throw(const QString& program, const QStringList& arguments) {
    // Created at the first launch and shared by later ones; C++ guarantees that the initialisation
    // runs once even with several threads.
    static const std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
    if (!launcher->launch_detached(program, arguments))
        throw with_detail(FileSystemError(QStringLiteral("无法启动打开文件的程序，请确认系统已为这类文件设置默认程序")),
                          QStringLiteral("cannot start %1").arg(program));
}

}  // namespace

// The path is passed as one element of the argument list, not pasted into a command line. A failed
// start throws, which open_file turns into its own message.
FilePathAction default_file_opener() {
#if defined(Q_OS_MACOS)
    return [](const QString& path) { launch_or_throw(QStringLiteral("open"), {path}); };
#else
    return [](const QString& path) { launch_or_throw(QStringLiteral("xdg-open"), {path}); };
#endif
}

// Opens the containing folder without selecting the file, which is why locate_file can do with the
// folder alone.
FilePathAction default_file_locator() {
#if defined(Q_OS_MACOS)
    return [](const QString& path) { launch_or_throw(QStringLiteral("open"), {QFileInfo(path).absolutePath()}); };
#else
    return [](const QString& path) { launch_or_throw(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()}); };
#endif
}

// --- metadata refresh ----------------------------------------------------------------------------

MetadataRefreshResult FileLibraryRepository::refresh_metadata(const std::optional<QStringList>& item_ids,
                                                              const std::atomic<bool>* cancel) {
    QStringList ids;
    // An empty list refreshes nothing, while no list at all means every file outside the trash.
    // Ids given by the caller are not filtered by trash state.
    if (item_ids) {
        ids = *item_ids;
    } else {
        // The ids are collected first and this connection is closed at the end of the block, so no
        // listing query is open while rows are updated.
        auto db = connect();
        SQLite::Statement q(*db,
                            "SELECT id FROM managed_files WHERE is_trashed = 0 "
                            "ORDER BY modified_at DESC, imported_at DESC");
        while (q.executeStep()) ids.append(column_text(q.getColumn(0)));
    }
    MetadataRefreshResult result;
    // One read connection for the whole walk: opening one per row would dominate large libraries.
    auto reader = connect();
    SQLite::Statement lookup(*reader,
                             "SELECT id, storage_path, file_size, modified_at FROM managed_files WHERE id = ?");
    for (const QString& id : ids) {
        // Cancelling takes effect between files: the current one is finished, and the result holds
        // what was found so far. A null pointer means the walk cannot be cancelled.
        if (cancel && cancel->load()) break;
        try {
            // Resetting at the start also clears up after a round that left through an exception
            // in the middle of the query.
            lookup.reset();
            lookup.clearBindings();
            bind_value(lookup, 1, id);
            // The record was deleted after the ids were collected, so there is nothing to report.
            if (!lookup.executeStep()) continue;
            const QVariantMap row = row_to_map(lookup);
            // The values are already in `row`. An unfinished SELECT would hold its read lock or
            // snapshot during the hashing and the update below.
            lookup.reset();
            const QString path = storage_file(row);
            // One stat answers both questions: is the copy there, and has it changed.
            struct stat status {};
            if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) {
                result.missing.append(id);
                continue;
            }
            // A read-only library still learns which files are missing, but changes are neither
            // examined nor recorded.
            if (!writable_) continue;
            FileStat info;
            info.size = status.st_size;
            info.modified = time_text(QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec, Qt::UTC));
            // Both must match for the file to count as unchanged. This spares unchanged files the
            // hash and the thumbnail, the costly steps of the walk.
            if (info.size == row.value(QStringLiteral("file_size")).toLongLong() &&
                info.modified == row.value(QStringLiteral("modified_at")).toString())
                continue;
            const QString hash = content_hash(path);
            const QString thumbnail = generate_thumbnail(id, path);
            // The row is about to lose its thumbnail path, so a file left from the earlier content
            // goes as well.
            if (thumbnail.isEmpty()) remove_if_present(QDir(thumbs_dir_).filePath(id + QStringLiteral(".png")));
            // Each file has its own transaction, so a cancelled walk or a later failure keeps the
            // updates already made.
            transaction([&](SQLite::Database& db) {
                SQLite::Statement q(db,
                                    "UPDATE managed_files SET file_size = ?, modified_at = ?, content_hash = ?, "
                                    "thumbnail_path = ? WHERE id = ?");
                const QVariantList values = {info.size, info.modified, hash, thumbnail, id};
                for (int i = 0; i < values.size(); ++i) bind_value(q, i + 1, values[i]);
                q.exec();
            });
            result.changed.append(id);
        } catch (const std::exception& failure) {
            // One unreadable file does not end the walk. It stays out of both lists, and its row
            // keeps the old values, so the next refresh tries again.
            logger().warning(QStringLiteral("Metadata refresh skipped %1: %2").arg(id, failure_text(failure)));
        }
    }
    return result;
}

// --- purge ---------------------------------------------------------------------------------------

namespace {

void rename_or_throw(const QString& from, const QString& to) {
    const auto& hook = purge_rename_hook();
    if (hook && hook(from, to)) throw file_error_as<FileSystemError>(QStringLiteral("无法移动文件"), from, EBUSY);
    // rename moves a file in one step but only within one file system; otherwise it fails and
    // copies nothing. The staging folder therefore has to share a file system with the stored
    // files.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw file_error_as<FileSystemError>(QStringLiteral("无法移动文件"), from, errno);
}

}  // namespace

// Files are first moved to the staging folder inside the transaction and deleted only after it has
// committed. Until the commit each step can be undone: the database rolls its rows back and the
// handler moves the files to their old places.
void FileLibraryRepository::purge_files(const QStringList& item_ids) {
    require_writable();
    // Repeated ids are dropped and the first occurrence keeps its place: a, b, a becomes a, b.
    const QStringList ids = [&] {
        QStringList out;
        QSet<QString> seen;
        for (const QString& id : item_ids)
            if (!seen.contains(id)) {
                seen.insert(id);
                out.append(id);
            }
        return out;
    }();
    if (!in_memory()) {
        // Leftovers of earlier purges are settled first, before new files join them in the folder.
        sweep_delete_stage();
        QDir().mkpath(delete_stage_dir_);
    }
    // Declared outside the try block because both the roll-back and the final deletion need it.
    QList<std::pair<QString, QString>> staged;  // (old path, staged path)
    try {
        transaction([&](SQLite::Database& db) {
            // Only files in the trash can be purged. An id that is unknown or not trashed finds no
            // row and is skipped without an error.
            SQLite::Statement lookup(db, "SELECT * FROM managed_files WHERE id = ? AND is_trashed = 1");
            SQLite::Statement remove(db, "DELETE FROM managed_files WHERE id = ?");
            for (const QString& id : ids) {
                lookup.reset();
                lookup.clearBindings();
                bind_value(lookup, 1, id);
                if (!lookup.executeStep()) continue;
                const QVariantMap row = row_to_map(lookup);
                lookup.reset();
                for (const QString& path : {storage_file(row), thumbnail_file(row)}) {
                    if (path.isEmpty() || !QFileInfo::exists(path)) continue;
                    // A row may name a file outside the library (restored elsewhere, edited by
                    // hand): the row goes, the file stays.
                    if (!may_delete_stored_path(path, data_dir_, logger())) continue;
                    // A new id in front keeps staged names apart, and the old file name after the
                    // dash lets sweep_delete_stage trace the file to its row. The two places must
                    // agree on this form.
                    const QString target =
                        QDir(delete_stage_dir_).filePath(new_id() + QLatin1Char('-') + QFileInfo(path).fileName());
                    rename_or_throw(path, target);
                    // Noted only after the move succeeded, so the roll-back does not try to return
                    // a file that never left.
                    staged.append({path, target});
                }
                remove.reset();
                remove.clearBindings();
                bind_value(remove, 1, id);
                remove.exec();
            }
        });
    } catch (const std::exception& failure) {
        logger().exception(LogLevel::Error, QStringLiteral("Purge failed, rolling back"), failure);
        QStringList errors;
        // The moves are undone in reverse order. A file that cannot be put back is noted and the
        // rest still get their turn; the next sweep finds its row intact and tries again.
        for (auto it = staged.crbegin(); it != staged.crend(); ++it) {
            try {
                rename_or_throw(it->second, it->first);
            } catch (const std::exception& back) {
                errors.append(failure_text(back));
            }
        }
        QString message = QStringLiteral("彻底删除失败，数据库已回滚");
        if (!errors.isEmpty()) message += QStringLiteral("；回滚文件失败：") + errors.join(QStringLiteral("；"));
        throw FileLibraryError(message);
    }
    // The rows are gone: the purge has succeeded. A staged file that will not go away now is left
    // for the next sweep rather than reported as a failure of a committed purge.
    for (const auto& [old_path, staged_path] : staged) {
        if (QFileInfo::exists(staged_path) && !QFile::remove(staged_path))
            logger().warning(QStringLiteral("Staged file %1 could not be removed; it is swept later").arg(staged_path));
    }
}

// Decides what to do with each leftover by its row. No row means the purge was committed and the
// file can go; a row still present means the purge was undone and the file belongs back in the
// library.
void FileLibraryRepository::sweep_delete_stage() {
    if (in_memory()) return;
    const QDir stage(delete_stage_dir_);
    if (!stage.exists()) return;
    // Subfolders are not listed and so stay untouched, while hidden files are included.
    const QFileInfoList entries = stage.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries.isEmpty()) return;
    // A name that does not have the form given by purge_files was not staged by it and is left
    // alone.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}-(.+)$"));
    auto db = connect();
    SQLite::Statement lookup(*db, "SELECT storage_path, thumbnail_path FROM managed_files WHERE id = ?");
    for (const QFileInfo& entry : entries) {
        const auto match = pattern.match(entry.fileName());
        if (!match.hasMatch()) continue;
        const QString original = match.captured(1);
        // Stored files and thumbnails are named by id, so the part before the first dot is the id:
        // "<id>.pdf" gives "<id>".
        const QString id = original.section(QLatin1Char('.'), 0, 0);
        lookup.reset();
        lookup.clearBindings();
        bind_value(lookup, 1, id);
        if (!lookup.executeStep()) {
            if (!QFile::remove(entry.filePath()))
                logger().warning(QStringLiteral("Staged file %1 could not be removed").arg(entry.filePath()));
            continue;
        }
        // The row is still there: a purge whose roll-back could not put this file back. Return it
        // to its place when that is free; never delete it.
        const QVariantMap row = row_to_map(lookup);
        lookup.reset();
        for (const QString& key : {QStringLiteral("storage_path"), QStringLiteral("thumbnail_path")}) {
            const QString stored = row.value(key).toString();
            if (stored.isEmpty() || QFileInfo(stored).fileName() != original) continue;
            QString place = stored;
            // When the recorded folder no longer exists, as after moving the library, the file
            // goes to the current folder of its kind, where relocated will find it.
            if (!QFileInfo(QFileInfo(stored).absolutePath()).isDir())
                place = QDir(key == QStringLiteral("storage_path") ? files_dir_ : thumbs_dir_).filePath(original);
            // rename would replace an existing file, so an occupied place is left as it is. The
            // staged file then stays for a later sweep, as it does when the rename fails.
            if (!QFileInfo::exists(place) &&
                ::rename(QFile::encodeName(entry.filePath()).constData(), QFile::encodeName(place).constData()) == 0)
                logger().info(QStringLiteral("Put staged file back at %1").arg(place));
        }
    }
}

}  // namespace qimu
