#include "library/import_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>
#include <QUuid>

#include "core/logging.h"
#include "core/owned_paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "library/import_service.h"
#include "library/library_repository.h"

namespace qimu {

namespace {

const Logger& staging_log() {
    static const Logger logger = get_logger(QStringLiteral("qimu.import"));
    return logger;
}

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

bool lstat_path(const QString& path, struct stat& st) { return ::lstat(encoded(path).constData(), &st) == 0; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void unlink_quietly(const QString& path) { ::unlink(encoded(path).constData()); }

// The run that named a staged file or manifest, or "" for names of no run (older builds).
QString run_of(const QString& name) {
    constexpr int RUN_CHARS = 32;
    if (!name.startsWith(IMPORT_STAGING_PREFIX)) return {};
    const QString rest = name.mid(IMPORT_STAGING_PREFIX.size());
    if (rest.size() <= RUN_CHARS) return {};
    const QChar after = rest.at(RUN_CHARS);
    if (after != QLatin1Char('-') && after != QLatin1Char('.')) return {};
    const QString run = rest.left(RUN_CHARS);
    for (QChar c : run) {
        if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f'))) return {};
    }
    return run;
}

QString manifest_name(const QString& run) { return IMPORT_STAGING_PREFIX + run + IMPORT_MANIFEST_SUFFIX; }

// Every writable open looks here, and the thumbnail folder holds a file per asset: the names are
// read as bytes and only the few with the prefix are converted and looked at (a name filter would
// convert and match each of them). Same answer as listing files, hidden and system ones included,
// whose names start with the prefix in any case, sorted by name.
QStringList staged_entries(const QString& folder) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return names;
    const QByteArray prefix = IMPORT_STAGING_PREFIX.toUtf8();
    while (const dirent* entry = ::readdir(dir)) {
        if (::strncasecmp(entry->d_name, prefix.constData(), size_t(prefix.size())) != 0) continue;
        const QString name = QFile::decodeName(entry->d_name);
        // Directories are not staged files; a link counts as what it points at.
        if (QFileInfo(QDir(folder).filePath(name)).isDir()) continue;
        names << name;
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

struct Entry {
    char kind = 0;  // 'I' image, 'T' thumbnail
    struct stat identity = {};
    qint64 asset_id = 0;
    QString path;
};

QList<Entry> parse_manifest(const QByteArray& text) {
    QList<Entry> entries;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 5 || fields[0].size() != 1) continue;
        Entry entry;
        entry.kind = fields[0].at(0);
        bool dev_ok = false, ino_ok = false, id_ok = false;
        entry.identity.st_dev = static_cast<dev_t>(fields[1].toULongLong(&dev_ok));
        entry.identity.st_ino = static_cast<ino_t>(fields[2].toULongLong(&ino_ok));
        entry.asset_id = fields[3].toLongLong(&id_ok);
        entry.path = QUrl::fromPercentEncoding(fields[4]);
        if (!dev_ok || !ino_ok || !id_ok || entry.path.isEmpty() || (entry.kind != 'I' && entry.kind != 'T')) continue;
        entries.append(entry);
    }
    return entries;
}

QByteArray read_all(int fd) {
    QByteArray text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, n);
        offset += n;
    }
    return text;
}

}  // namespace

[[noreturn]] void throw_import_file_error(int code, const QString& message) {
    if (code == ENOSPC || code == EDQUOT)
        throw with_detail(ImportDiskFullError(IMPORT_DISK_FULL_MESSAGE), errno_text(code));
    throw with_detail(ImportError(message), errno_text(code));
}

// ---- The run's manifest ----

ImportRunManifest::ImportRunManifest(const QString& image_dir) {
    if (!QDir().mkpath(image_dir)) {
        throw ImportError(QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(image_dir)));
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        run_ = QUuid::createUuid().toString(QUuid::Id128);
        path_ = QDir(image_dir).filePath(manifest_name(run_));
        const int fd = ::open(encoded(path_).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            const int code = errno;
            throw_import_file_error(
                code,
                QStringLiteral("无法创建导入记录 %1：%2").arg(QDir::toNativeSeparators(path_), errno_advice(code)));
        }
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A clean-up that found the new file before it was locked takes it for a dead run's and
        // removes it: only a manifest still at its name protects the run.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && lstat_path(path_, named) && same_file(held, named)) {
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    throw ImportError(QStringLiteral("无法创建导入记录 %1").arg(QDir::toNativeSeparators(path_)));
}

ImportRunManifest::~ImportRunManifest() {
    if (fd_ < 0) return;
    unlink_quietly(path_);
    ::close(fd_);  // releases the lock only after the name is gone
}

QString ImportRunManifest::staged_name(const QString& token, const QString& suffix) const {
    return IMPORT_STAGING_PREFIX + run_ + QLatin1Char('-') + token + suffix;
}

void ImportRunManifest::record_image(const QString& staged, const QString& target) { record('I', staged, 0, target); }

void ImportRunManifest::record_thumbnail(const QString& staged, qint64 asset_id, const QString& target) {
    record('T', staged, asset_id, target);
}

void ImportRunManifest::record(char kind, const QString& staged, qint64 asset_id, const QString& target) {
    struct stat st;
    if (!lstat_path(staged, st)) {
        const int code = errno;
        throw_import_file_error(code, QStringLiteral("无法记录导入文件：%1").arg(errno_advice(code)));
    }
    const QByteArray line = QByteArray(1, kind) + '\t' + QByteArray::number(quint64(st.st_dev)) + '\t' +
                            QByteArray::number(quint64(st.st_ino)) + '\t' + QByteArray::number(asset_id) + '\t' +
                            QUrl::toPercentEncoding(target) + '\n';
    // One write of one line: a crash keeps it whole or not at all, and a line written before
    // the rename is on its way to disk before the rename is.
    for (;;) {
        const ssize_t written = ::write(fd_, line.constData(), size_t(line.size()));
        if (written == line.size()) return;
        if (written < 0 && errno == EINTR) continue;
        const int code = written < 0 ? errno : ENOSPC;
        throw_import_file_error(code, QStringLiteral("无法记录导入文件：%1").arg(errno_advice(code)));
    }
}

void ImportRunManifest::settle() {
    if (fd_ < 0) return;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
        // Stale entries only name files whose rows exist now, which a recovery keeps.
        staging_log().warning(
            QStringLiteral("Could not empty the import manifest %1: %2").arg(path_, errno_text(errno)));
    }
}

// ---- Recovery at a writable open ----

int LibraryRepository::resolve_interrupted_imports() {
    if (!memory_uri_.isEmpty()) return 0;
    const QStringList images = staged_entries(image_dir);
    const QStringList thumbs = staged_entries(thumb_dir);
    if (images.isEmpty() && thumbs.isEmpty()) return 0;

    bool rows_loaded = false;
    QSet<qint64> ids;
    QSet<QString> image_paths;
    auto load_rows = [&] {
        if (rows_loaded) return;
        Connection connection = _connection();
        SQLite::Statement q(connection.db(), "SELECT id, image_path FROM inspirations");
        while (q.executeStep()) {
            ids.insert(q.getColumn(0).getInt64());
            image_paths.insert(column_text(q.getColumn(1)));
        }
        rows_loaded = true;
    };

    int taken_back = 0;
    int staged_removed = 0;
    auto remove_staged_of = [&](const QString& run) {
        const QString start = IMPORT_STAGING_PREFIX + run + QLatin1Char('-');
        for (const auto& [folder, names] : {std::pair{image_dir, images}, std::pair{thumb_dir, thumbs}}) {
            for (const QString& name : names) {
                if (!name.startsWith(start)) continue;
                unlink_quietly(QDir(folder).filePath(name));
                ++staged_removed;
            }
        }
    };

    for (const QString& name : images) {
        if (!name.endsWith(IMPORT_MANIFEST_SUFFIX)) continue;
        const QString run = run_of(name);
        const QString path = QDir(image_dir).filePath(name);
        const int fd = ::open(encoded(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);  // a running import, in this process or another
            continue;
        }
        const QList<Entry> entries = parse_manifest(read_all(fd));
        if (!entries.isEmpty()) load_rows();
        for (const Entry& entry : entries) {
            struct stat st;
            if (!lstat_path(entry.path, st) || !same_file(st, entry.identity)) continue;
            const bool owned = entry.kind == 'I' ? image_paths.contains(entry.path) : ids.contains(entry.asset_id);
            if (owned) continue;
            // The manifest is a stored document: it takes back files of this data folder only.
            if (!may_delete_stored_path(entry.path, QFileInfo(database_path).absolutePath(), staging_log())) continue;
            unlink_quietly(entry.path);
            ++taken_back;
            staging_log().warning(
                QStringLiteral("Took back %1 of an interrupted import: its row was never committed").arg(entry.path));
        }
        if (!run.isEmpty()) remove_staged_of(run);
        unlink_quietly(path);
        ::close(fd);
    }

    // Staged files whose run has no manifest any more, or that no run named, belong to nobody.
    for (const auto& [folder, names] : {std::pair{image_dir, images}, std::pair{thumb_dir, thumbs}}) {
        for (const QString& name : names) {
            if (name.endsWith(IMPORT_MANIFEST_SUFFIX) && folder == image_dir) continue;
            const QString run = run_of(name);
            struct stat st;
            if (!run.isEmpty() && lstat_path(QDir(image_dir).filePath(manifest_name(run)), st)) continue;
            const QString path = QDir(folder).filePath(name);
            if (!lstat_path(path, st)) continue;  // removed above with its run
            unlink_quietly(path);
            ++staged_removed;
        }
    }
    if (taken_back > 0 || staged_removed > 0) {
        staging_log().warning(QStringLiteral("Cleaned up after an interrupted import: %1 placed files taken back, "
                                             "%2 staged files removed")
                                  .arg(taken_back)
                                  .arg(staged_removed));
    }
    return taken_back + staged_removed;
}

}  // namespace qimu
