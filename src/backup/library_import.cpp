#include "backup/library_import.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>

#include "backup/backup_files.h"
#include "backup/backup_packages.h"
#include "backup/pre_import_backup.h"
#include "backup/stored_paths.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/zip.h"
#include "library/website_bookmarks.h"

namespace qimu::library_import {

const QStringList& DATABASES() {
    static const QStringList names = {QStringLiteral("orvane.db"), QStringLiteral("inspiration_boards.db"),
                                      QStringLiteral("design_workflow.db")};
    return names;
}

const QStringList& BUSINESS_DIRECTORIES() {
    static const QStringList names = {QStringLiteral("images"), QStringLiteral("thumbs"),
                                      QStringLiteral("inspiration-board-attachments"),
                                      QStringLiteral("design-workflow-attachments")};
    return names;
}

const QStringList& BUSINESS_FILES() {
    static const QStringList names =
        DATABASES() + QStringList{QStringLiteral("website_bookmarks.json"), QStringLiteral("ui-settings.json")};
    return names;
}

const QStringList& SENSITIVE_MARKERS() {
    static const QStringList names = {QStringLiteral("private-key"), QStringLiteral("private_key")};
    return names;
}

namespace {

const QString LIBRARY_DB = QStringLiteral("orvane.db");
const QString BOARD_DB = QStringLiteral("inspiration_boards.db");
const QString WORKFLOW_DB = QStringLiteral("design_workflow.db");
const QString BOOKMARKS_FILE = QStringLiteral("website_bookmarks.json");
const QString UI_SETTINGS_FILE = QStringLiteral("ui-settings.json");
const QStringList SIDE_SUFFIXES = {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};

using backup_files::bytes_below;
using detail::controlled_staging;
using detail::fault_point;
using detail::forget_pending_backup;

// A preparation's progress, and its stop: every file it takes checks whether it was asked to
// stop, and so does every block of a file it hashes.
class Steps {
public:
    explicit Steps(const PreparationControl& control) : control_(control) {}

    void begin(const QString& step, qint64 total = 0) {
        step_ = step;
        done_ = 0;
        total_ = total;
        report();
    }
    void advance() {
        ++done_;
        report();
    }
    void check() const {
        if (control_.cancel && control_.cancel->load(std::memory_order_relaxed)) throw ImportCancelledError();
    }

private:
    void report() const {
        check();
        if (control_.progress) control_.progress(step_, total_ > 0 ? std::min(done_, total_) : done_, total_);
    }

    const PreparationControl& control_;
    QString step_;
    qint64 done_ = 0, total_ = 0;
};

using backup_files::shown_file;
using backup_files::shown_file_error;

QString not_a_backup(const QString& source) {
    return QStringLiteral("所选内容不是栖木标准资料库备份：%1。请选择栖木导出的资料库备份文件夹或 .zip 备份包。")
        .arg(shown_file(source));
}

// Opens a file of a backup or of the library for reading, as it was found: a symbolic link put in
// its place since (by another user, in a folder source that others can write) is not followed,
// and only a regular file is read. Throws IoError naming `what` and the file.
int open_regular_file(const QString& what, const QString& path) {
    const auto not_regular = [&] {
        return with_detail(
            IoError(QStringLiteral("%1：%2（这不是普通文件，可能是链接或已被替换）").arg(what, shown_file(path))),
            QStringLiteral("not a regular file"));
    };
    // Not blocking on a named pipe put in the file's place.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) throw not_regular();
    if (fd < 0) throw shown_file_error(what, path, errno, true);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        throw shown_file_error(what, path, code, true);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw not_regular();
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// SHA-256 of a file, stopping between blocks when the preparation is cancelled.
QString checked_sha256(const QString& path, const Steps& steps) {
    QFile file;
    if (!file.open(open_regular_file(QStringLiteral("无法读取文件"), path), QIODevice::ReadOnly,
                   QFileDevice::AutoCloseHandle))
        throw IoError(QStringLiteral("无法读取文件：%1").arg(shown_file(path)));
    Sha256Hasher hasher;
    QByteArray block(HASH_BLOCK_BYTES, Qt::Uninitialized);
    for (;;) {
        steps.check();
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0) throw IoError(QStringLiteral("无法读取文件：%1").arg(shown_file(path)));
        if (n == 0) break;
        hasher.update(block.constData(), n);
    }
    return hasher.hex();
}

// The words for a full disk, the system's or ours, as the layers below put them into their messages.
bool says_disk_full(const QString& message) {
    return message.contains(errno_text(ENOSPC)) || message.contains(QStringLiteral("磁盘空间不足")) ||
           message.contains(QStringLiteral("database or disk is full"));
}

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

using backup_files::is_real_directory;
using backup_files::is_regular_file;
using backup_files::random_hex;
using backup_files::shown_path;

bool is_symlink(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

using stored_paths::relative_inside;
using stored_paths::stored_file_name;

// Paths compare by code points, so the order is the same as the sum lists written elsewhere.
bool code_point_less(const QString& a, const QString& b) {
    const auto ua = a.toUcs4(), ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

void sort_paths(QStringList& paths) { std::sort(paths.begin(), paths.end(), code_point_less); }

[[noreturn]] void throw_io(const QString& what, const QString& path, int error) {
    throw shown_file_error(what, path, error);
}

void make_folder(const QString& path) {
    if (!QDir().mkpath(path)) throw_io(QStringLiteral("无法创建文件夹"), path, errno ? errno : EACCES);
}

void copy_times(const QString& source, const QString& destination) {
    struct stat st {};
    if (::lstat(QFile::encodeName(source).constData(), &st) != 0) return;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(destination).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// False, with errno set, when not every byte could be written.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Every copy here goes into a folder of the import's own: the work copy that is zipped and
// removed, or the staging folder, which is flushed as a whole before it becomes the library. So
// no copy is flushed by itself (QFile::copy would flush each of a large library's files).
void copy_file_with_times(const QString& source, const QString& destination) {
    if (QFileInfo::exists(destination) || is_symlink(destination)) QFile::remove(destination);
    const int in = open_regular_file(QStringLiteral("无法复制文件"), source);
    struct stat st {};
    const QByteArray target = QFile::encodeName(destination);
    const int out = ::fstat(in, &st) == 0
                        ? ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)
                        : -1;
    if (out < 0) {
        const int code = errno;
        ::close(in);
        throw_io(QStringLiteral("无法复制文件"), source, code);
    }
    int code = 0;
    bool kernel_copy = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = 0;
        if (kernel_copy) {
            n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernel_copy = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0 && !write_all(out, buffer.data(), size_t(n))) n = -1;
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) {
            code = errno;
            break;
        }
    }
    ::close(in);
    // A failed close is how some file systems report a write that did not fit.
    if (::fchmod(out, st.st_mode & 0777) != 0 && code == 0) code = errno;
    if (::close(out) != 0 && code == 0) code = errno;
    if (code != 0) {
        ::unlink(target.constData());
        throw_io(QStringLiteral("无法复制文件"), source, code);
    }
    copy_times(source, destination);
}

void remove_tree(const QString& path) {
    if (is_symlink(path) || is_regular_file(path)) {
        QFile::remove(path);
    } else if (is_real_directory(path)) {
        // Links inside are removed, never followed.
        QDir(path).removeRecursively();
    }
}

// Removes a folder on every way out of a scope; `removing`, when set, is told first, since a
// large folder takes a while.
struct FolderGuard {
    QString path;
    std::function<void()> removing = {};
    ~FolderGuard() {
        if (path.isEmpty()) return;
        if (removing) removing();
        remove_tree(path);
    }
};

QFileInfoList entries_of(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

// Regular files below `folder` at any depth, as relative paths with "/"; links are not followed.
void walk_files(const QString& folder, const QString& prefix, QStringList& out) {
    for (const QFileInfo& entry : entries_of(folder)) {
        const QString relative = prefix.isEmpty() ? entry.fileName() : prefix + QLatin1Char('/') + entry.fileName();
        if (is_real_directory(entry.filePath())) {
            walk_files(entry.filePath(), relative, out);
        } else if (is_regular_file(entry.filePath())) {
            out << relative;
        }
    }
}

// Copies a folder's regular files and subfolders with their times; links are not followed.
// `skip` sees each file's path relative to the folder; `steps`, when given, counts each file.
void copy_tree(const QString& source, const QString& destination,
               const std::function<bool(const QString& relative)>& skip = {}, const QString& prefix = {},
               Steps* steps = nullptr) {
    make_folder(destination);
    for (const QFileInfo& entry : entries_of(source)) {
        const QString relative = prefix.isEmpty() ? entry.fileName() : prefix + QLatin1Char('/') + entry.fileName();
        const QString target = QDir(destination).filePath(entry.fileName());
        if (is_real_directory(entry.filePath())) {
            copy_tree(entry.filePath(), target, skip, relative, steps);
        } else if (is_regular_file(entry.filePath())) {
            if (skip && skip(relative)) continue;
            if (steps) steps->advance();
            copy_file_with_times(entry.filePath(), target);
        }
    }
    copy_times(source, destination);
}

qint64 business_bytes(const QString& root) {
    qint64 total = 0;
    for (const QString& name : BUSINESS_DIRECTORIES() + BUSINESS_FILES() + DOCUMENT_DIRECTORIES())
        total += bytes_below(QDir(root).filePath(name));
    return total;
}

// The number of files a standard backup copies from a data folder.
qint64 business_files(const QString& data) {
    QStringList files;
    for (const QString& name : BUSINESS_DIRECTORIES() + DOCUMENT_DIRECTORIES())
        walk_files(QDir(data).filePath(name), name, files);
    return files.size() + BUSINESS_FILES().size();
}

// Not enough room on a volume: the message names the real cause.
class DiskSpaceError : public IoError {
public:
    using IoError::IoError;
};

[[noreturn]] void throw_disk_full(const QString& detail) {
    throw DiskSpaceError(QStringLiteral("磁盘空间不足，覆盖导入未能完成准备：%1").arg(detail));
}

void require_free_space(const QList<QPair<QString, qint64>>& needs) {
    const QString shortfall = backup_files::space_shortfall(needs);
    if (!shortfall.isEmpty()) throw_disk_full(shortfall);
}

// The bytes the file entries of a ZIP declare; sensitive entries are never extracted.
qint64 declared_bytes(const ZipReader& zip) {
    qint64 total = 0;
    for (const QString& name : zip.names()) {
        if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) continue;
        QString relative = name;
        relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (!is_sensitive_path(relative)) total += zip.uncompressed_size(name);
    }
    return total;
}

// A ZIP that would expand far beyond its own size is refused before a byte is written.
void check_expansion(qint64 declared, const QString& source) {
    const QString refusal = backup_files::expansion_refusal(declared, QFileInfo(source).size());
    if (!refusal.isEmpty()) throw LibraryImportError(refusal);
}

// Everything the preparation writes, measured before it writes anything: the extracted ZIP and
// the staged folder (the backup's business content over a copy of the rest of the current data)
// beside the data folder, and the standard backup of the current data (its copy and its ZIP).
void check_preparation_space(const QString& source, const QString& data, const QString& backup_root) {
    qint64 incoming = 0, extracted = 0;
    if (QFileInfo(source).isDir()) {
        incoming = business_bytes(_locate_root(source));
    } else if (QFileInfo(source).isFile() && source.toLower().endsWith(QStringLiteral(".zip"))) {
        try {
            incoming = extracted = declared_bytes(ZipReader(source));
        } catch (const std::exception&) {
            return;  // the extraction reports an unreadable archive
        }
        check_expansion(incoming, source);
    }
    qint64 current_business = 0, current_rest = 0;
    for (const QFileInfo& entry : entries_of(data)) {
        const bool business =
            BUSINESS_DIRECTORIES().contains(entry.fileName()) || BUSINESS_FILES().contains(entry.fileName());
        (business ? current_business : current_rest) += bytes_below(entry.filePath());
        // The documents are carried into the staged folder and into the backup alike.
        if (DOCUMENT_DIRECTORIES().contains(entry.fileName())) current_business += bytes_below(entry.filePath());
    }
    const qint64 beside = extracted + incoming + current_rest;
    const qint64 backup = 2 * current_business;
    require_free_space({{QFileInfo(data).absolutePath(), beside}, {backup_root, backup}});
}

// A read-only connection to a WAL database leaves an empty "-wal" and a "-shm" behind, which it
// cannot remove itself. Those it created are removed once it is closed, so that counting a
// database never leaves side files beside it (least of all beside a staged one). Only used in
// folders no other connection works in: a backup being read, the staged or the just swapped-in
// folder.
class SideFileCleanup {
public:
    explicit SideFileCleanup(QString path)
        : path_(std::move(path)),
          had_wal_(QFileInfo::exists(path_ + QStringLiteral("-wal"))),
          had_shm_(QFileInfo::exists(path_ + QStringLiteral("-shm"))) {}
    ~SideFileCleanup() {
        const QString wal = path_ + QStringLiteral("-wal"), shm = path_ + QStringLiteral("-shm");
        if (!had_wal_ && QFileInfo::exists(wal)) {
            if (QFileInfo(wal).size() != 0) return;
            QFile::remove(wal);
        }
        if (!had_shm_ && !QFileInfo::exists(wal)) QFile::remove(shm);
    }

private:
    QString path_;
    bool had_wal_, had_shm_;
};

std::unique_ptr<SQLite::Database> open_read_only(const QString& path) {
    SqliteOptions options;
    options.read_only = true;
    options.foreign_keys = false;
    options.busy_timeout_ms = 10000;
    return open_sqlite(path, options);
}

[[noreturn]] void throw_unreadable(const QString& name, const std::exception& e) {
    throw with_detail(
        LibraryImportError(QStringLiteral("无法读取数据库 %1：%2").arg(name, backup_files::database_failure_text(e)),
                           ErrorKind::Corruption),
        QString::fromUtf8(e.what()));
}

bool is_sqlite_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    return file.read(16) == QByteArray("SQLite format 3\0", 16);
}

// A consistent copy of a database that may be in use, without its side files. The source's own
// side files are left alone: another connection of the running program may be using them.
void online_copy(const QString& source, const QString& destination) {
    if (QFileInfo::exists(destination)) QFile::remove(destination);
    {
        auto from = open_read_only(source);
        SQLite::Database to(QFile::encodeName(destination).toStdString(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sqlite3_backup* backup = sqlite3_backup_init(to.getHandle(), "main", from->getHandle(), "main");
        if (!backup) throw SQLite::Exception(to.getHandle());
        int rc = SQLITE_OK;
        // A writer holding the source locked is waited for, up to the store's busy timeout.
        for (int waited_ms = 0;; waited_ms += 25) {
            rc = sqlite3_backup_step(backup, -1);
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited_ms >= 15000) break;
            sqlite3_sleep(25);
        }
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) throw SQLite::Exception(sqlite3_errstr(rc), rc);
    }
    copy_times(source, destination);
}

QByteArray json_file_text(const Json& value) { return to_json_text(value, JsonWriteStyle::indented(2)) + '\n'; }

// The entry name with "/" separators, or an error when it could leave the folder it names.
QString safe_entry(const QString& text) {
    QString path = text;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool drive = path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter();
    QStringList parts;
    bool climbs = false;
    for (const QString& part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QStringLiteral("..")) climbs = true;
        if (part != QStringLiteral(".")) parts << part;
    }
    if (path.startsWith(QLatin1Char('/')) || drive || parts.isEmpty() || climbs) {
        throw LibraryImportError(QStringLiteral("文件清单包含不安全路径：%1").arg(shown_path(text)));
    }
    return parts.join(QLatin1Char('/'));
}

// A document of a backup, refused before it is read when it is larger than `max_bytes`; no more
// than that is read even when the file grows meanwhile.
QByteArray read_bytes(const QString& path, qint64 max_bytes = DOCUMENT_MAX_BYTES) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw IoError(QStringLiteral("无法读取文件：%1：%2").arg(shown_file(path), file.errorString()));
    }
    if (file.size() > max_bytes) throw JsonError(QStringLiteral("JSON 内容过大。"));
    QByteArray bytes = file.read(max_bytes + 1);
    if (bytes.size() > max_bytes) throw JsonError(QStringLiteral("JSON 内容过大。"));
    return bytes;
}

const QList<QPair<QString, QStringList>>& COUNT_SETS() {
    static const QList<QPair<QString, QStringList>> sets = {
        {LIBRARY_DB, {QStringLiteral("inspirations"), QStringLiteral("folders"), QStringLiteral("categories")}},
        {BOARD_DB, {QStringLiteral("boards"), QStringLiteral("board_items")}},
        {WORKFLOW_DB,
         {QStringLiteral("workflow_projects"), QStringLiteral("workflow_tasks"),
          QStringLiteral("project_attachments")}}};
    return sets;
}

DatabaseCounts count_databases(const QString& folder) {
    DatabaseCounts counts;
    for (const auto& [database, tables] : COUNT_SETS()) {
        counts.insert(database, _sqlite_counts(QDir(folder).filePath(database), tables));
    }
    return counts;
}

QString local_iso_text(const QDateTime& when) {
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("%1%2:%3")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// ----- the staged copy of the current data folder ------------------------------------------------

// Every folder and file of the current data folder at any depth. Databases are copied with the
// online backup (a background run may be writing one) and their side files stay behind: a stale
// journal next to a different database would be applied to it. Links are copied as links.
// The business folders and files at the top are left out: the lay-over replaces them whole, and
// copying a library's images only to delete them would double the disk space and time needed.
void copy_data_folder(const QString& source, const QString& destination, bool top_level, Steps& steps) {
    make_folder(destination);
    QFileInfoList entries = entries_of(source);
    QSet<QString> without_side_files;
    if (top_level) {
        for (const QString& name : DATABASES()) without_side_files.insert(name);
        // The staging folder's own holder file is never overwritten by a stray one.
        entries.removeIf([](const QFileInfo& entry) {
            return BUSINESS_DIRECTORIES().contains(entry.fileName()) || BUSINESS_FILES().contains(entry.fileName()) ||
                   entry.fileName() == HOLDER_FILE_NAME;
        });
    }
    for (const QFileInfo& entry : entries) {
        if (!is_regular_file(entry.filePath()) || !is_sqlite_file(entry.filePath())) continue;
        steps.advance();
        try {
            online_copy(entry.filePath(), QDir(destination).filePath(entry.fileName()));
            without_side_files.insert(entry.fileName());
        } catch (const std::exception& e) {
            // A database the engine cannot copy goes across as it is, with its journal.
            logger().warning(QStringLiteral("Online copy of %1 failed, copying its bytes: %2")
                                 .arg(entry.filePath(), QString::fromUtf8(e.what())));
            QFile::remove(QDir(destination).filePath(entry.fileName()));
        }
    }
    auto is_side_file = [&](const QString& name) {
        for (const QString& suffix : SIDE_SUFFIXES) {
            if (name.endsWith(suffix) && without_side_files.contains(name.chopped(suffix.size()))) return true;
        }
        return false;
    };
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const QString target = QDir(destination).filePath(name);
        const QString path = entry.filePath();
        if (is_symlink(path)) {
            char buffer[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer - 1);
            if (n < 0) throw_io(QStringLiteral("无法读取链接"), path, errno);
            buffer[n] = '\0';
            if (::symlink(buffer, QFile::encodeName(target).constData()) != 0) {
                throw_io(QStringLiteral("无法复制链接"), path, errno);
            }
        } else if (is_real_directory(path)) {
            copy_data_folder(path, target, false, steps);
        } else if (is_regular_file(path)) {
            if (is_side_file(name) || (without_side_files.contains(name) && QFileInfo::exists(target))) continue;
            steps.advance();
            copy_file_with_times(path, target);
        }
    }
    copy_times(source, destination);
}

// The backup's business content over the staged folder: its folders replace the staged ones
// whole, its files replace the staged files. A root the import unpacked itself (`unpacked`) is
// scratch without sensitive files (they are never unpacked): its content is moved, which on the
// one volume costs a rename instead of a copy and a removal of each of a library's files.
void lay_over(const QString& root, const QString& staging, bool unpacked, Steps& steps) {
    auto moved = [&](const QString& from, const QString& to) {
        return unpacked && std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    };
    for (const QString& name : BUSINESS_DIRECTORIES() + DOCUMENT_DIRECTORIES()) {
        // A backup that holds a document folder brings it whole; one without keeps the current one.
        if (DOCUMENT_DIRECTORIES().contains(name) && !is_real_directory(QDir(root).filePath(name))) continue;
        const QString target = QDir(staging).filePath(name);
        remove_tree(target);
        if (moved(QDir(root).filePath(name), target)) continue;
        copy_tree(
            QDir(root).filePath(name), target,
            [&](const QString& relative) { return is_sensitive_path(name + QLatin1Char('/') + relative); }, {}, &steps);
    }
    for (const QString& name : BUSINESS_FILES()) {
        steps.advance();
        const QString target = QDir(staging).filePath(name);
        remove_tree(target);
        if (moved(QDir(root).filePath(name), target)) continue;
        copy_file_with_times(QDir(root).filePath(name), target);
    }
    for (const QString& name : DATABASES()) {
        for (const QString& suffix : SIDE_SUFFIXES) remove_tree(QDir(staging).filePath(name + suffix));
    }
}

// The data folder `data` with links resolved once the staged folder has taken its place: a
// folder in its parent, wherever the parent lies, even where `data` itself is a link now.
QString resolved_after_swap(const QString& data) {
    const QFileInfo info(data);
    return QDir(stored_paths::resolved_path(info.absolutePath())).filePath(info.fileName());
}

// Library image paths of the staged database, pointed into the current data folder.
void rebase_image_paths(const QString& staging, const stored_paths::Relocation& relocation) {
    auto db = open_sqlite(QDir(staging).filePath(LIBRARY_DB));
    QList<QPair<qint64, QString>> changes;
    {
        SQLite::Statement q(*db, "SELECT id, image_path FROM inspirations");
        while (q.executeStep()) {
            const qint64 id = q.getColumn(0).getInt64();
            const QString stored = column_text(q.getColumn(1));
            if (stored.isEmpty()) continue;
            const QString name = stored_file_name(stored);
            const QString by_name = QStringLiteral("images/") + name;
            const bool name_staged = !name.isEmpty() && is_regular_file(QDir(staging).filePath(by_name));
            QString relative;
            if (const auto inside = relocation.inside(stored)) {
                // The validation accepted the image at either place; the path follows the file.
                const bool staged = is_regular_file(QDir(staging).filePath(inside->relative));
                relative = staged || !name_staged ? inside->relative : by_name;
                // Written through another spelling of this very folder, it names that file already.
                if (inside->in_place && relative == inside->relative) continue;
            } else if (name_staged) {
                relative = by_name;
            } else {
                continue;
            }
            const QString rebased = QDir::toNativeSeparators(QDir::cleanPath(QDir(relocation.to()).filePath(relative)));
            if (rebased != stored) changes << qMakePair(id, rebased);
        }
    }
    ImmediateTransaction transaction(*db);
    SQLite::Statement update(*db, "UPDATE inspirations SET image_path = ? WHERE id = ?");
    for (const auto& [id, path] : changes) {
        update.bind(1, path.toStdString());
        update.bind(2, static_cast<int64_t>(id));
        update.exec();
        update.reset();
    }
    transaction.commit();
}

}  // namespace

bool is_sensitive_path(const QString& relative) {
    const QString lower = relative.toLower();
    for (const QString& marker : SENSITIVE_MARKERS()) {
        if (lower.contains(marker)) return true;
    }
    const QString name = lower.mid(lower.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot > 0 && dot < name.size() - 1 ? name.mid(dot) : QString();
    return suffix == QStringLiteral(".key") || suffix == QStringLiteral(".pem");
}

bool is_payload_path(const QString& relative) {
    const QString top = relative.section(QLatin1Char('/'), 0, 0);
    return BUSINESS_FILES().contains(relative) || BUSINESS_DIRECTORIES().contains(top) ||
           (top != relative && DOCUMENT_DIRECTORIES().contains(top));
}

bool is_manifested_path(const QString& relative) { return is_payload_path(relative) || relative == METADATA_FILE; }

// Whether a direct subfolder holds a backup's description: several of them are still backups.
static bool holds_backup_folders(const QString& folder) {
    for (const QFileInfo& entry : entries_of(folder)) {
        if (is_real_directory(entry.filePath()) && is_regular_file(QDir(entry.filePath()).filePath(METADATA_FILE)))
            return true;
    }
    return false;
}

QString _locate_root(const QString& folder) {
    if (is_regular_file(QDir(folder).filePath(METADATA_FILE))) return folder;
    QStringList candidates;
    for (const QFileInfo& entry : entries_of(folder)) {
        if (is_real_directory(entry.filePath()) && is_regular_file(QDir(entry.filePath()).filePath(METADATA_FILE))) {
            candidates << entry.filePath();
        }
    }
    return candidates.size() == 1 ? candidates.first() : folder;
}

QMap<QString, qint64> _sqlite_counts(const QString& path, const QStringList& tables) {
    const QString name = QFileInfo(path).fileName();
    QMap<QString, qint64> counts;
    try {
        SideFileCleanup cleanup(path);
        auto db = open_read_only(path);
        {
            SQLite::Statement check(*db, "PRAGMA integrity_check");
            if (!check.executeStep() || column_text(check.getColumn(0)) != QStringLiteral("ok")) {
                throw LibraryImportError(QStringLiteral("数据库完整性检查失败：%1").arg(name), ErrorKind::Corruption);
            }
        }
        QStringList missing;
        for (const QString& table : tables) {
            if (!sqlite_table_exists(*db, table)) missing << table;
        }
        if (!missing.isEmpty()) {
            throw LibraryImportError(
                QStringLiteral("%1 缺少关键数据表：%2").arg(name, missing.join(QStringLiteral(", "))),
                ErrorKind::Corruption);
        }
        for (const QString& table : tables) {
            counts.insert(
                table,
                db->execAndGet(QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(table).toStdString()).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        throw_unreadable(name, e);
    }
    return counts;
}

namespace {

// The references of the backup at `root`, its library's image paths read against `source`, the
// spellings of the folder it was made from.
qint64 verify_references(const QString& root, const QStringList& source) {
    const QDir dir(root);
    // Only where a path lies in the old folder counts here, not where it would go.
    const stored_paths::Relocation old_folder(source, root, root);
    auto joined = [](const QStringList& items) {
        QStringList shown;
        for (const QString& item : items.mid(0, 8)) shown << shown_path(item);
        return shown.join(QStringLiteral("、"));
    };

    qint64 rows = 0;
    QStringList missing;
    const QString library = dir.filePath(LIBRARY_DB);
    try {
        SideFileCleanup cleanup(library);
        auto db = open_read_only(library);
        SQLite::Statement q(*db, "SELECT id, image_path FROM inspirations");
        while (q.executeStep()) {
            ++rows;
            const QString stored = column_text(q.getColumn(1));
            const QString name = stored_file_name(stored);
            bool found = false;
            if (const auto inside = old_folder.inside(stored)) found = is_regular_file(dir.filePath(inside->relative));
            if (!found && !name.isEmpty()) found = is_regular_file(dir.filePath(QStringLiteral("images/") + name));
            if (!found) missing << QStringLiteral("#%1:%2").arg(q.getColumn(0).getInt64()).arg(name);
        }
    } catch (const SQLite::Exception& e) {
        throw_unreadable(LIBRARY_DB, e);
    }
    if (!missing.isEmpty()) throw LibraryImportError(QStringLiteral("备份缺少素材原图：") + joined(missing));

    auto check_folder = [&](const QString& database, const char* sql, const QString& folder, const QString& message) {
        QStringList absent;
        QSet<QString> seen;
        const QString path = dir.filePath(database);
        try {
            SideFileCleanup cleanup(path);
            auto db = open_read_only(path);
            SQLite::Statement q(*db, sql);
            while (q.executeStep()) {
                const QString stored = column_text(q.getColumn(0));
                if (stored.isEmpty() || seen.contains(stored)) continue;
                seen.insert(stored);
                const QString name = stored_file_name(stored);
                if (name.isEmpty() || !is_regular_file(QDir(dir.filePath(folder)).filePath(name))) absent << stored;
            }
        } catch (const SQLite::Exception& e) {
            throw_unreadable(database, e);
        }
        if (!absent.isEmpty()) throw LibraryImportError(message + joined(absent));
    };
    check_folder(BOARD_DB, "SELECT attachment_path FROM board_items", QStringLiteral("inspiration-board-attachments"),
                 QStringLiteral("备份缺少灵感板附件："));
    check_folder(WORKFLOW_DB, "SELECT relative_path FROM project_attachments",
                 QStringLiteral("design-workflow-attachments"), QStringLiteral("备份缺少工作流附件："));

    qint64 thumbnails = 0;
    for (const QFileInfo& entry : entries_of(dir.filePath(QStringLiteral("thumbs")))) {
        if (is_regular_file(entry.filePath()) && entry.fileName().toLower().endsWith(QStringLiteral(".png"))) {
            ++thumbnails;
        }
    }
    return std::max<qint64>(0, rows - thumbnails);
}

}  // namespace

qint64 _verify_business_references(const QString& root, const Json& metadata) {
    return verify_references(root, stored_paths::recorded_spellings(metadata));
}

std::pair<QString, QStringList> extract_backup_source(const QString& source, const QString& work_dir,
                                                      const PreparationControl& control) {
    Steps steps(control);
    QStringList ignored;
    if (QFileInfo(source).isDir()) {
        steps.begin(QStringLiteral("正在读取备份文件夹"));
        QStringList files;
        walk_files(source, QString(), files);
        for (const QString& relative : files) {
            if (is_sensitive_path(relative)) ignored << relative;
        }
        sort_paths(ignored);
        return {_locate_root(source), ignored};
    }
    if (!QFileInfo(source).isFile() || !source.toLower().endsWith(QStringLiteral(".zip"))) {
        throw LibraryImportError(QStringLiteral("请选择栖木标准备份文件夹或 .zip 备份包。"));
    }
    const QString folder = backup_files::clean_path(QDir(work_dir).filePath(QStringLiteral("extracted")));
    try {
        ZipReader zip(source);
        const qint64 declared = declared_bytes(zip);
        check_expansion(declared, source);
        require_free_space({{work_dir, declared}});
        const QStringList names = zip.names();
        // None of a backup's marks where a backup keeps them (at the top or in one folder): no
        // backup, told before a member of it is written.
        const QStringList marks = DATABASES() + QStringList{METADATA_FILE};
        if (std::none_of(names.begin(), names.end(), [&](const QString& name) {
                const QStringList parts = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split('/');
                return marks.contains(parts[0]) || (parts.size() > 1 && marks.contains(parts[1]));
            }))
            throw LibraryImportError(not_a_backup(source));
        make_folder(folder);
        steps.begin(QStringLiteral("正在解压备份包"), names.size());
        for (const QString& name : names) {
            steps.advance();
            const QString relative = safe_entry(name);
            const bool directory = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
            if (is_sensitive_path(relative)) {
                if (!directory) ignored << relative;
                continue;
            }
            const QString target = QDir::cleanPath(folder + QLatin1Char('/') + relative);
            if (!relative_inside(target, folder)) {
                throw LibraryImportError(QStringLiteral("备份包包含越界路径：%1").arg(shown_path(name)));
            }
            if (directory) {
                make_folder(target);
            } else {
                make_folder(QFileInfo(target).absolutePath());
                // Scratch: checked, then moved into the staging folder (flushed as a whole
                // before it becomes the library) or removed.
                zip.extract_to(name, target, {.sync = false});
            }
        }
    } catch (const LibraryImportError&) {
        throw;
    } catch (const DiskSpaceError&) {
        throw;
    } catch (const ZipLimitError& e) {
        throw LibraryImportError(QStringLiteral("无法解压备份包：备份包%1。").arg(e.reason()), ErrorKind::Corruption);
    } catch (const std::exception& e) {
        const QString message = error_message(std::current_exception());
        if (says_disk_full(message)) throw_disk_full(message);
        throw LibraryImportError(QStringLiteral("无法解压备份包：%1").arg(message), ErrorKind::Corruption);
    }
    sort_paths(ignored);
    return {_locate_root(folder), ignored};
}

namespace {

// The sum list, read member by member. Only what the checks use is kept: the listed files of the
// root, in the list's order, up to the first listed path that is unsafe, absent or listed before
// (the checks stop there). A JSON object would search its members on every insert, which takes
// minutes for the list of a large library, and would hold every member of a list padded with
// paths the checks skip. Paths are compared cleaned: one file listed under several spellings
// ("images/a.png", "images/./a.png", "images//a.png", …) would be hashed once per spelling, so the
// second spelling ends the list. A member whose text repeats exactly is one member, as in an
// object: it keeps its first place and takes the last value.
class SumsReader : public backup_files::SaxReader {
public:
    struct Entry {
        QString relative;  // cleaned
        QString expected;  // the listed sum, empty when it is not text
        QString refusal;   // the check's message when the path is unsafe, absent or repeated
    };

    // `files`: the manifested files below the root, as the root's walk found them.
    explicit SumsReader(const QSet<QString>& files, QString root) : files_(files), root_(std::move(root)) {}

    void read(const QByteArray& text) { parse(text); }

    bool object() const { return object_; }
    qint64 members() const { return members_; }
    const std::vector<Entry>& entries() const { return entries_; }

    bool null() override { return value(QString()); }
    bool boolean(bool) override { return value(QString()); }
    bool number_integer(number_integer_t) override { return value(QString()); }
    bool number_unsigned(number_unsigned_t) override { return value(QString()); }
    bool number_float(number_float_t, const string_t&) override { return value(QString()); }
    bool string(string_t& text) override { return value(from_std(text)); }
    bool binary(binary_t&) override { return value(QString()); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object_ = true;
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        ++members_;
        const QString text = from_std(name);
        current_ = -1;
        if (const auto known = index_.constFind(text); known != index_.constEnd()) {
            current_ = *known;
            return true;
        }
        if (stopped_) return true;
        Entry entry;
        try {
            entry.relative = safe_entry(text);
        } catch (const LibraryImportError& e) {
            entry.refusal = e.message();
        }
        if (entry.refusal.isEmpty()) {
            if (is_sensitive_path(entry.relative) || !is_manifested_path(entry.relative)) return true;
            // Only the root's own files count: a path through a link names no file of the backup.
            if (!files_.contains(entry.relative) && backup_files::other_than_file(root_, entry.relative)) {
                // A folder under a file's name is called what it is.
                struct stat st {};
                const bool folder =
                    ::lstat(QFile::encodeName(root_ + QLatin1Char('/') + entry.relative).constData(), &st) == 0 &&
                    S_ISDIR(st.st_mode);
                entry.refusal = (folder ? QStringLiteral("SHA256 清单中的文件是文件夹，不是普通文件：")
                                        : QStringLiteral("SHA256 清单中的文件不是普通文件（可能是链接或管道）：")) +
                                shown_path(entry.relative);
            } else if (!files_.contains(entry.relative)) {
                entry.refusal = QStringLiteral("SHA256 清单中的文件不存在：") + shown_path(entry.relative);
            } else if (cleaned_.contains(entry.relative)) {
                entry.refusal =
                    QStringLiteral(
                        "SHA256 清单重复列出同一文件：%1（同一路径的不同写法）。已拒绝导入，资料库未作任何更改。")
                        .arg(shown_path(entry.relative));
            }
        }
        stopped_ = !entry.refusal.isEmpty();
        current_ = int(entries_.size());
        index_.insert(text, current_);
        cleaned_.insert(entry.relative);
        entries_.push_back(std::move(entry));
        return true;
    }

private:
    bool value(const QString& text) {
        if (depth_ == 1 && current_ >= 0) entries_[size_t(current_)].expected = text;
        return true;
    }
    bool open() {
        if (depth_ == 1) value(QString());
        if (++depth_ > 128) throw JsonError(QStringLiteral("JSON 嵌套层级过深。"));
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    const QSet<QString>& files_;
    QString root_;
    int depth_ = 0;
    bool object_ = false;
    bool stopped_ = false;
    qint64 members_ = 0;
    int current_ = -1;
    QHash<QString, int> index_;  // by the text as listed
    QSet<QString> cleaned_;
    std::vector<Entry> entries_;
};

}  // namespace

ValidationReport validate_backup_root(const QString& root, const QString& source, const QStringList& ignored,
                                      const PreparationControl& control) {
    Steps steps(control);
    steps.begin(QStringLiteral("正在检查备份内容"));
    const QDir dir(root);
    QStringList absent;
    for (const QString& name : BUSINESS_FILES()) {
        if (!is_regular_file(dir.filePath(name))) absent << name;
    }
    for (const QString& name : BUSINESS_DIRECTORIES()) {
        if (!is_real_directory(dir.filePath(name))) absent << name;
    }
    for (const QString& name : {METADATA_FILE, MANIFEST_FILE}) {
        if (!is_regular_file(dir.filePath(name))) absent << name;
    }
    if (!absent.isEmpty()) {
        // A folder or archive with none of a backup's marks is no backup at all: a list of a
        // dozen internal names would not tell the user that.
        const bool no_backup_at_all = std::all_of(DATABASES().begin(), DATABASES().end(),
                                                  [&](const QString& name) { return absent.contains(name); }) &&
                                      absent.contains(METADATA_FILE) && !holds_backup_folders(root);
        if (no_backup_at_all) {
            throw LibraryImportError(not_a_backup(source.isEmpty() ? root : source));
        }
        throw LibraryImportError(QStringLiteral("备份缺少关键内容：") + absent.join(QStringLiteral("、")));
    }

    // What the sum list must name, known before it is read so that it bounds the list.
    QStringList manifested;
    for (const QString& name : BUSINESS_FILES() + QStringList{METADATA_FILE}) {
        if (is_regular_file(dir.filePath(name)) && !is_sensitive_path(name)) manifested << name;
    }
    for (const QString& name : BUSINESS_DIRECTORIES() + DOCUMENT_DIRECTORIES()) {
        QStringList below;
        walk_files(dir.filePath(name), QString(), below);
        for (const QString& relative : below) {
            if (!is_sensitive_path(name + QLatin1Char('/') + relative))
                manifested << name + QLatin1Char('/') + relative;
        }
    }

    steps.check();
    const QSet<QString> manifested_set(manifested.begin(), manifested.end());
    Json metadata;
    SumsReader sums(manifested_set, dir.path());
    try {
        metadata = parse_json(read_bytes(dir.filePath(METADATA_FILE), METADATA_MAX_BYTES));
        sums.read(read_bytes(dir.filePath(MANIFEST_FILE), SUMS_MAX_BYTES));
    } catch (const LibraryImportError&) {
        throw;
    } catch (const Error& e) {
        throw LibraryImportError(QStringLiteral("备份说明或 SHA256 清单无效：%1").arg(e.message()));
    }
    if (!metadata.is_object() || json_string(metadata, "format") != BACKUP_FORMAT ||
        !metadata.contains("app_version") || !metadata["app_version"].is_string() ||
        json_string(metadata, "app_version") != APP_VERSION) {
        throw LibraryImportError(QStringLiteral("备份格式无效，或不是栖木 1.6.5 标准资料库备份。"));
    }
    if (!sums.object() || sums.members() == 0)
        throw LibraryImportError(QStringLiteral("SHA256 文件清单为空或格式无效。"));

    // The whole list is sound before the first byte is hashed.
    for (const SumsReader::Entry& entry : sums.entries()) {
        if (!entry.refusal.isEmpty()) throw LibraryImportError(entry.refusal);
    }
    QSet<QString> listed;
    steps.begin(QStringLiteral("正在校验备份文件"), qint64(sums.entries().size()));
    for (const SumsReader::Entry& entry : sums.entries()) {
        listed.insert(entry.relative);
        fault_point(QStringLiteral("hash:") + entry.relative);
        steps.advance();
        if (checked_sha256(dir.filePath(entry.relative), steps).toUpper() != entry.expected.toUpper()) {
            throw LibraryImportError(QStringLiteral("SHA256 校验失败：") + shown_path(entry.relative),
                                     ErrorKind::Corruption);
        }
    }

    QStringList unlisted;
    for (const QString& relative : manifested) {
        if (!listed.contains(relative)) unlisted << relative;
    }
    if (!unlisted.isEmpty()) {
        sort_paths(unlisted);
        QStringList shown;
        for (const QString& relative : unlisted.mid(0, 6)) shown << shown_path(relative);
        throw LibraryImportError(QStringLiteral("备份中存在未列入 SHA256 清单的业务文件：") +
                                 shown.join(QStringLiteral("、")));
    }

    try {
        WebsiteBookmarkStore::_validated(parse_json(read_bytes(dir.filePath(BOOKMARKS_FILE))));
        if (!parse_json(read_bytes(dir.filePath(UI_SETTINGS_FILE))).is_object()) {
            throw LibraryImportError(QStringLiteral("ui-settings.json 顶层必须是对象"));
        }
    } catch (const Error& e) {
        throw LibraryImportError(QStringLiteral("资料库 JSON 文件无效：%1").arg(e.message()));
    }

    steps.begin(QStringLiteral("正在检查备份中的数据库"));
    ValidationReport report;
    report.source = source.isEmpty() ? root : source;
    report.root = root;
    report.metadata = metadata;
    report.database_counts = count_databases(root);
    // Brought in whole with its folder: a damaged one is refused like the business databases.
    if (is_regular_file(dir.filePath(AI_IMAGE_DATABASE))) _sqlite_counts(dir.filePath(AI_IMAGE_DATABASE), {});
    for (const QString& name : DOCUMENT_DIRECTORIES()) {
        if (is_real_directory(dir.filePath(name))) report.document_folders << name;
    }
    steps.check();
    report.missing_thumbnails = _verify_business_references(root, metadata);
    report.file_count = manifested.size();
    report.ignored_sensitive = ignored;
    sort_paths(report.ignored_sensitive);
    return report;
}

QByteArray sum_list_text(const QList<QPair<QString, QString>>& sums) {
    // Members, not a Json object: the object would search its members on every insert, minutes
    // for the list of a large library.
    JsonMembers members;
    members.reserve(size_t(sums.size()));
    for (const auto& [relative, sum] : sums) members.emplace_back(to_std(relative), to_std(sum));
    return json_object_text(members, JsonWriteStyle::indented(2)) + '\n';
}

namespace {

// The marker of a pre-import backup and its lock.
struct PendingBackup {
    QString marker;
    std::shared_ptr<FileLock> hold;
};

// With `pending`, the backup of an import: its marker appears, held, before the backup's name.
QString write_standard_backup(const QString& data_dir, const QString& backup_root, const QString& app_version,
                              const PreparationControl& control, PendingBackup* pending) {
    Steps steps(control);
    const QString data = backup_files::clean_path(data_dir);
    const QString folder = backup_files::clean_path(backup_root);
    // A missing database ends the backup before anything is copied.
    for (const QString& name : DATABASES()) {
        if (!is_regular_file(QDir(data).filePath(name))) {
            throw LibraryImportError(QStringLiteral("当前资料库缺少关键文件，无法完成导入前备份：%1").arg(name));
        }
    }
    make_folder(folder);
    FolderGuard work{QDir(folder).filePath(QStringLiteral(".qimu-backup-") + random_hex(16))};
    make_folder(work.path);
    const FileLock work_hold = hold_work_folder(work.path, data);
    const QString root = QDir(work.path).filePath(ZIP_ROOT_FOLDER);
    make_folder(root);

    steps.begin(QStringLiteral("正在备份当前资料：复制文件"), business_files(data));
    for (const QString& name : BUSINESS_DIRECTORIES()) {
        const QString from = QDir(data).filePath(name);
        if (is_real_directory(from)) {
            copy_tree(from, QDir(root).filePath(name), {}, {}, &steps);
        } else {
            make_folder(QDir(root).filePath(name));
        }
    }
    // The documents as the staged copy takes them: databases (the AI image conversations') as
    // consistent copies without their journals.
    QStringList directories = BUSINESS_DIRECTORIES();
    for (const QString& name : DOCUMENT_DIRECTORIES()) {
        if (!is_real_directory(QDir(data).filePath(name))) continue;
        directories << name;
        copy_data_folder(QDir(data).filePath(name), QDir(root).filePath(name), false, steps);
    }
    for (const QString& name : BUSINESS_FILES()) {
        const QString from = QDir(data).filePath(name), to = QDir(root).filePath(name);
        if (DATABASES().contains(name)) {
            try {
                online_copy(from, to);
            } catch (const SQLite::Exception& e) {
                throw_unreadable(name, e);
            }
        } else if (is_regular_file(from)) {
            copy_file_with_times(from, to);
        } else if (name == BOOKMARKS_FILE) {
            write_file_atomic(to, json_file_text(WebsiteBookmarkStore::_default_data()));
        } else {
            write_file_atomic(to, "{}\n");
        }
    }

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime();
    Json metadata = Json::object();
    metadata["format"] = to_std(BACKUP_FORMAT);
    metadata["app_version"] = to_std(app_version);
    metadata["created_at"] = to_std(local_iso_text(now));
    metadata["source_data_dir"] = to_std(QDir::toNativeSeparators(data));
    // Reached through a link, the folder is also named with the links resolved, which is how the
    // AI image store writes its paths.
    stored_paths::record_aliases(metadata, QDir::toNativeSeparators(data), data);
    write_file_atomic(QDir(root).filePath(METADATA_FILE), json_file_text(metadata));

    QStringList files;
    walk_files(root, QString(), files);
    sort_paths(files);
    steps.begin(QStringLiteral("正在备份当前资料：计算校验值"), files.size());
    QList<QPair<QString, QString>> sums;
    for (const QString& relative : files) {
        steps.advance();
        if (is_manifested_path(relative))
            sums << qMakePair(relative, checked_sha256(QDir(root).filePath(relative), steps).toUpper());
    }
    write_file_atomic(QDir(root).filePath(MANIFEST_FILE), sum_list_text(sums));
    files << MANIFEST_FILE;
    sort_paths(files);

    const QString name = QStringLiteral("栖木资料库完整备份-%1-%2.zip")
                             .arg(now.toString(QStringLiteral("yyyyMMdd-HHmmss")))
                             .arg(micros % 1000000, 6, 10, QLatin1Char('0'));
    const QString final_path = QDir(folder).filePath(name);
    const QString temp_path = final_path + QStringLiteral(".tmp");
    // Locked before its name appears, so that no sweep takes the partial archive for a killed
    // run's; a name that is taken is another run's, and stays.
    errno = 0;
    const FileLock temp_hold = FileLock::create(temp_path, {}, 0666);
    // The archive is written under a hidden name; the user is told of the backup it becomes.
    if (!temp_hold.locked()) throw_io(QStringLiteral("无法写入备份"), final_path, errno ? errno : EEXIST);
    try {
        ZipWriterOptions options;
        options.level = 6;
        options.threads = std::clamp(QThread::idealThreadCount(), 1, 8);
        options.in_place = true;
        ZipWriter zip(temp_path, options);
        for (const QString& directory : directories) {
            zip.add_directory(ZIP_ROOT_FOLDER + QLatin1Char('/') + directory + QLatin1Char('/'));
        }
        for (const QString& relative : files) {
            zip.add_file(ZIP_ROOT_FOLDER + QLatin1Char('/') + relative, QDir(root).filePath(relative));
        }
        steps.begin(QStringLiteral("正在备份当前资料：写入备份包"), files.size() + directories.size());
        fault_point(QStringLiteral("backup"));
        zip.write_pending({}, [&](int, const QString&) { steps.advance(); });
        zip.commit();
        if (pending) {
            // A kill from here until the confirmation leaves the marker unheld: the next start
            // removes the backup, as a cancel would have.
            pending->marker = pending_backup_marker(final_path);
            errno = 0;
            FileLock marker = FileLock::create(pending->marker, data.toUtf8());
            if (!marker.locked()) throw_io(QStringLiteral("无法写入备份"), final_path, errno ? errno : EEXIST);
            pending->hold = std::make_shared<FileLock>(std::move(marker));
        }
        if (std::rename(QFile::encodeName(temp_path).constData(), QFile::encodeName(final_path).constData()) != 0) {
            throw_io(QStringLiteral("无法写入备份"), final_path, errno);
        }
    } catch (const ZipError& e) {
        QFile::remove(temp_path);
        if (pending) forget_pending_backup(pending->marker, pending->hold);
        if (!e.source().isEmpty() || e.system_error() == 0) throw;
        throw shown_file_error(QStringLiteral("无法写入备份"), final_path, e.system_error());
    } catch (...) {
        QFile::remove(temp_path);
        if (pending) forget_pending_backup(pending->marker, pending->hold);
        throw;
    }
    sync_folder(folder);
    return final_path;
}

}  // namespace

QString create_standard_backup(const QString& data_dir, const QString& backup_root, const QString& app_version,
                               const PreparationControl& control) {
    return write_standard_backup(data_dir, backup_root, app_version, control, nullptr);
}

namespace {

PreparedImport prepare_in_place(const QString& source, const QString& current_data_dir, const QString& backup_root,
                                const PreparationControl& control) {
    Steps steps(control);
    steps.begin(QStringLiteral("正在检查备份来源"));
    // The unpacked source of a large backup takes a while to remove, as does a staged folder.
    auto removing = [&control] {
        if (control.progress) control.progress(QStringLiteral("正在清理临时文件"), 0, 0);
    };
    const QString data = backup_files::clean_path(current_data_dir);
    const QString parent = QFileInfo(data).absolutePath();
    check_preparation_space(source, data, backup_root);
    const QString work_path = QDir(parent).filePath(QStringLiteral(".qimu-import-source-") + random_hex(16));
    make_folder(work_path);
    FolderGuard work{work_path, removing};
    const FileLock work_hold = hold_work_folder(work_path, data);

    const auto [root, ignored] = extract_backup_source(source, work_path, control);
    ValidationReport report = validate_backup_root(root, source, ignored, control);
    const bool had_backup_folder = backup_files::exists_no_follow(backup_root);
    QString backup_path;
    PendingBackup pending;
    try {
        backup_path = write_standard_backup(data, backup_root, APP_VERSION, control, &pending);
        fault_point(QStringLiteral("backed-up"));

        FolderGuard staging{QDir(parent).filePath(STAGING_PREFIX + random_hex(32)), removing};
        make_folder(staging.path);
        // Held until the import is applied or discarded: it may wait for the user's answer.
        auto staging_hold = std::make_shared<FileLock>(hold_work_folder(staging.path, data));
        steps.begin(QStringLiteral("正在准备新资料库：复制其余资料"));
        copy_data_folder(data, staging.path, true, steps);
        steps.begin(QStringLiteral("正在准备新资料库：放入备份内容"), report.file_count);
        lay_over(root, staging.path, relative_inside(root, work_path).has_value(), steps);
        steps.begin(QStringLiteral("正在准备新资料库：更新图片路径"));
        const stored_paths::Relocation relocation(stored_paths::recorded_spellings(report.metadata), data,
                                                  resolved_after_swap(data));
        rebase_image_paths(staging.path, relocation);
        // The other paths the backup's stores keep into its data folder: its workflow database
        // and the document folders it brings (the current file library already names this one).
        stored_paths::rebase_stored_paths(staging.path, relocation, QStringList{WORKFLOW_DB} + report.document_folders);
        steps.begin(QStringLiteral("正在检查新资料库"));
        report.database_counts = count_databases(staging.path);
        steps.check();

        PreparedImport prepared{source, staging.path, backup_path, report, data, std::move(staging_hold)};
        prepared.backup_marker = pending.marker;
        prepared.backup_marker_hold = std::move(pending.hold);
        staging.path.clear();  // it outlives the preparation now
        return prepared;
    } catch (const ImportCancelledError&) {
        // Nothing of a stopped preparation stays, its backup of the unchanged library included.
        if (!backup_path.isEmpty()) QFile::remove(backup_path);
        forget_pending_backup(pending.marker, pending.hold);
        if (!had_backup_folder) QDir().rmdir(backup_root);
        throw;
    } catch (...) {
        // Nothing was imported: the backup goes as a cancel's does (a kill meanwhile leaves it
        // marked for the next start's sweep), so that no failed attempt leaves a library behind.
        if (!backup_path.isEmpty()) QFile::remove(backup_path);
        forget_pending_backup(pending.marker, pending.hold);
        throw;
    }
}

}  // namespace

PreparedImport prepare_overwrite_import(const QString& source, const QString& current_data_dir,
                                        const QString& backup_root, const PreparationControl& control) {
    try {
        return prepare_in_place(source, current_data_dir, backup_root, control);
    } catch (const LibraryImportError&) {
        throw;
    } catch (const DiskSpaceError&) {
        throw;
    } catch (const std::exception&) {
        // A volume that fills up half-way says so, whichever step found it.
        const QString message = error_message(std::current_exception());
        if (says_disk_full(message)) throw_disk_full(message);
        throw;
    }
}

namespace {

void rename_folder(const QString& from, const QString& to) {
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        throw_io(QStringLiteral("无法重命名文件夹"), from, errno);
    }
}

// The staged files were written without a flush of their own: they reach the disk here, before
// the folder they sit in becomes the library. A disk that cannot write them back (a failing
// device, a thin or network volume that ran out of room) stops the import before its journal.
void flush_staging(const QString& staging) {
    const int code = backup_files::flush_file_system(staging, [] { fault_point(QStringLiteral("flush")); });
    if (code == 0) return;
    logger().error(QStringLiteral("Staged library not flushed: %1: %2").arg(staging, errno_text(code)));
    throw with_detail(
        ImportNotStartedError(QStringLiteral("无法把新资料库完整写入磁盘（%1），已停止覆盖导入，资料库未作任何更改。")
                                  .arg(errno_advice(code))),
        errno_text(code));
}

}  // namespace

QString import_summary(const ValidationReport& report, const QString& backup_path) {
    auto count = [&](const QString& database, const QString& table) {
        return report.database_counts.value(database).value(table);
    };
    return QStringLiteral("素材：%1\n灵感板：%2\n工作流项目：%3\n导入前备份：%4")
        .arg(count(QStringLiteral("orvane.db"), QStringLiteral("inspirations")))
        .arg(count(QStringLiteral("inspiration_boards.db"), QStringLiteral("boards")))
        .arg(count(QStringLiteral("design_workflow.db"), QStringLiteral("workflow_projects")))
        .arg(visible_text(QDir::toNativeSeparators(backup_path)));
}

void confirm_prepared_import(PreparedImport& prepared) {
    if (prepared.swap_hold) return;
    const QString target = backup_files::clean_path(prepared.target_data_dir);
    std::optional<swap_journal::Hold> hold =
        swap_journal::hold(target, swap_journal::HOLD_WAIT_MS, swap_journal::IMPORT);
    if (!hold) throw IoError(swap_journal::busy_refusal(target));
    // Before anything changes (the window then waits for its background work, which is when a
    // user kills it): a start after a kill before the journal exists says that it did not happen.
    // The record names the backup, and the start-up sweep reads it: from here on the backup is
    // kept whatever becomes of its marker.
    swap_journal::record_outcome(
        target, {QStringLiteral("上次操作被中断"),
                 QStringLiteral("上次覆盖导入资料库时栖木被中断，导入没有执行，资料库仍是导入前的资料，资料完整。") +
                     (prepared.backup_path.isEmpty()
                          ? QString()
                          : QStringLiteral("导入前备份：%1。").arg(visible_text(QDir::toNativeSeparators(prepared.backup_path)))),
                 true, prepared.backup_path});
    fault_point(QStringLiteral("recorded"));
    // A marker that stays would have a later sweep take the backup, the only copy of this library
    // once the import is done, for an unfinished import's: the import stops here instead.
    if (const int code = forget_pending_backup(prepared.backup_marker, prepared.backup_marker_hold,
                                               [] { fault_point(QStringLiteral("release-marker")); })) {
        swap_journal::clear_outcome(target);
        throw with_detail(IoError(QStringLiteral("无法登记导入前备份（%1），已停止覆盖导入。").arg(errno_advice(code))),
                          QStringLiteral("%1: %2").arg(errno_text(code), prepared.backup_marker));
    }
    prepared.swap_hold = std::make_shared<swap_journal::Hold>(std::move(*hold));
    fault_point(QStringLiteral("confirmed"));
}

ValidationReport apply_prepared_import(PreparedImport& prepared) {
    if (!controlled_staging(prepared))
        throw LibraryImportError(QStringLiteral("导入临时目录不在受控位置，已拒绝替换。"));
    const QString staging = backup_files::clean_path(prepared.staging_dir),
                  target = backup_files::clean_path(prepared.target_data_dir);
    const QString parent = QFileInfo(target).absolutePath();
    const QString rollback = QDir(parent).filePath(ROLLBACK_PREFIX + random_hex(32));

    bool moved_away = false, moved_in = false, journal_written = false, recorded = false, told = false;
    ValidationReport report = prepared.validation;
    // The lock goes with the import, done or undone; with an unfinished rollback, to the caller.
    auto release = [&prepared] { return std::exchange(prepared.swap_hold, nullptr); };
    try {
        confirm_prepared_import(prepared);
        told = true;
        flush_staging(staging);
        fault_point(QStringLiteral("journal"));
        // Both renames are written down first, so that a start after a kill puts the previous
        // library back.
        swap_journal::begin({swap_journal::IMPORT,
                             target,
                             prepared.backup_path,
                             {swap_journal::Move{target, rollback}},
                             {swap_journal::Install{staging, target}}});
        journal_written = true;
        fault_point(QStringLiteral("rename-data"));
        rename_folder(target, rollback);
        moved_away = true;
        // The staging folder's holder file must not come along into the data folder; the journal
        // names the staging folder from now on.
        QFile::remove(QDir(staging).filePath(HOLDER_FILE_NAME));
        fault_point(QStringLiteral("rename-staging"));
        rename_folder(staging, target);
        moved_in = true;
        sync_folder(parent);
        fault_point(QStringLiteral("verify"));
        report.database_counts = count_databases(target);
        // The image paths now name this folder, in the spelling it is given, with its links
        // resolved, or in a spelling of the backup's own folder that names this one.
        report.missing_thumbnails = verify_references(
            target, stored_paths::folder_spellings(target) + stored_paths::recorded_spellings(report.metadata));
        fault_point(QStringLiteral("commit"));
        // The previous folder is named by the marker before the journal goes, so that it is
        // never left beside the data folder without a name.
        backup_service::record_previous_library(target, rollback);
        recorded = true;
        fault_point(QStringLiteral("marker"));
        // Once the journal is gone the import is done: a start after a kill before the window
        // has said so says it instead.
        swap_journal::record_outcome(
            target, {QStringLiteral("覆盖导入完成"),
                     QStringLiteral("资料库已通过完整性检查。\n\n") + import_summary(report, prepared.backup_path), false});
        swap_journal::end(target);
    } catch (...) {
        const QString failure = error_message(std::current_exception());
        logger().error(QStringLiteral("Overwrite import failed, rolling back: %1").arg(failure));
        if (moved_in && QFileInfo::exists(target)) {
            const QString failed = QDir(parent).filePath(QStringLiteral(".qimu-import-failed-") + random_hex(32));
            try {
                rename_folder(target, failed);
                remove_tree(failed);
            } catch (const std::exception& e) {
                logger().error(QStringLiteral("Could not move the imported folder aside: %1").arg(e.what()));
            }
        }
        if (moved_away && QFileInfo::exists(rollback)) {
            try {
                fault_point(QStringLiteral("rollback-rename"));
                rename_folder(rollback, target);
                sync_folder(parent);
            } catch (const std::exception& e) {
                logger().critical(QStringLiteral("Previous library left at %1: %2").arg(rollback, e.what()));
                // The journal tells the next start more than the record would.
                if (told) swap_journal::clear_outcome(target);
                throw ImportRollbackIncompleteError(
                    QStringLiteral("覆盖导入失败，原资料库保存在：%1；%2").arg(shown_file(rollback), failure), rollback,
                    release());
            }
        }
        if (told && prepared.backup_path.isEmpty()) {
            swap_journal::clear_outcome(target);
        } else if (told) {
            // The library is the one before the import and its backup stays: until the caller
            // has told the user so (and clears it), the record says it for the next start.
            try {
                swap_journal::record_outcome(
                    target,
                    {QStringLiteral("覆盖导入失败"),
                     (moved_away ? QStringLiteral("覆盖导入失败，已自动还原为导入前的资料库，资料完整。")
                                 : QStringLiteral("覆盖导入失败，导入没有执行，资料库仍是导入前的资料，资料完整。")) +
                         QStringLiteral("导入前备份：%1。").arg(visible_text(QDir::toNativeSeparators(prepared.backup_path))),
                     true, prepared.backup_path});
            } catch (const std::exception& e) {
                logger().warning(QStringLiteral("Could not record the failed import: %1").arg(e.what()));
            }
        }
        try {
            if (recorded) backup_service::forget_previous_libraries(target, {rollback});
            if (journal_written) swap_journal::end(target);
        } catch (const std::exception& e) {
            logger().warning(QStringLiteral("Could not close the import's journal: %1").arg(e.what()));
        }
        release();
        try {
            throw;
        } catch (const LibraryImportError&) {
            throw;
        } catch (...) {
            throw LibraryImportError(QStringLiteral("覆盖导入失败，原资料库已恢复：%1").arg(failure), ErrorKind::Io);
        }
    }
    fault_point(QStringLiteral("done"));
    remove_tree(rollback);
    sync_folder(parent);
    try {
        if (!QFileInfo::exists(rollback)) backup_service::forget_previous_libraries(target, {rollback});
    } catch (const std::exception& e) {
        // The marker still names the folder: a later start removes it.
        logger().warning(QStringLiteral("Could not update the previous-library marker: %1").arg(e.what()));
    }
    release();
    return report;
}

void discard_prepared_import(const PreparedImport& prepared) {
    if (prepared.swap_hold) swap_journal::clear_outcome(prepared.target_data_dir);
    // The user keeps the backup, and is told where it is.
    forget_pending_backup(prepared.backup_marker, prepared.backup_marker_hold);
    if (!controlled_staging(prepared)) return;
    remove_tree(backup_files::clean_path(prepared.staging_dir));
}

}  // namespace qimu::library_import
