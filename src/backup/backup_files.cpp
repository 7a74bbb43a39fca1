/*
 * Carries out the disk work of restoring and importing backups: looking at items, moving and
 * removing them, flushing, measuring room, and wording failures for the user. Checks on single
 * items use lstat, so a symbolic link is judged as itself and not by its target. The size and
 * space checks return an empty string when nothing speaks against going on, while rename_item and
 * the JSON reader throw.
 */
#include "backup/backup_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/disk_space.h"
#include "core/error.h"
#include "core/text.h"

namespace qimu::backup_files {

QString clean_path(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// A link whose target is gone still counts as existing, because the name is taken.
bool exists_no_follow(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool is_regular_file(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString random_hex(int digits) { return QUuid::createUuid().toString(QUuid::Id128).left(digits); }

int flush_file_system(const QString& folder, const std::function<void()>& fault) {
    if (fault) {
        try {
            // Only std::system_error stands for a failed flush; another exception from the hook
            // passes through to the caller.
            fault();
        } catch (const std::system_error& e) {
            return e.code().value();
        }
    }
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    // The result is kept before close(), which may change errno.
    const int code = ::syncfs(fd) == 0 ? 0 : (errno ? errno : EIO);
    ::close(fd);
    return code;
}

bool is_real_directory(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool other_than_file(const QString& root, const QString& relative) {
    QString path = root;
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        path += QLatin1Char('/') + parts[i];
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
        // For "a/b", "a" must be a real folder and "b" must not be a regular file. A missing part
        // ends the walk with false as well.
        if (i + 1 < parts.size() ? !S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return false;
    }
    return true;
}

void rename_item(const QString& from, const QString& to) {
    const QString folder = QFileInfo(to).absolutePath();
    // mkpath tells only success or failure, so errno is cleared first; a value left from an
    // earlier call would otherwise be shown as the reason.
    errno = 0;
    if (!QDir().mkpath(folder))
        throw shown_file_error(QStringLiteral("无法创建文件夹"), folder, errno ? errno : EACCES);
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        // Saved at once, since the string work below may overwrite errno.
        const int error = errno;
        // Of the two places, the one in the library the user knows, not our work folder.
        const QString shown = to.contains(QStringLiteral("/.qimu-")) ? from : to;
        throw with_detail(shown_file_error(QStringLiteral("无法移动"), shown, error),
                          QStringLiteral("%1: %2 -> %3").arg(errno_text(error), from, to));
    }
}

bool remove_item(const QString& path) {
    // A link to a folder is not a real directory here, so it goes to unlink and the folder it
    // points to keeps its contents.
    if (is_real_directory(path)) return QDir(path).removeRecursively();
    // An item that is already gone counts as removed.
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

qint64 bytes_below(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return st.st_size;
    if (!S_ISDIR(st.st_mode)) return 0;
    qint64 total = 0;
    // Hidden entries must be asked for, or dot files would be missing from the total.
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) total += bytes_below(entry.filePath());
    return total;
}

QString existing_ancestor(QString path) {
    while (!QFileInfo(path).isDir() && QFileInfo(path).absolutePath() != path) path = QFileInfo(path).absolutePath();
    return path;
}

QString expansion_refusal(qint64 declared, qint64 packed) {
    // An empty archive counts as one byte, which keeps the divisions below from dividing by zero.
    packed = std::max<qint64>(1, packed);
    // The division drops the fraction: 1 MiB declaring 100 MiB passes, 101 MiB is refused. A total
    // of up to 32 MiB passes at whatever ratio.
    if (declared <= EXPANSION_CHECK_FROM_BYTES || declared / packed <= MAX_EXPANSION_RATIO) return {};
    return QStringLiteral("备份包解压后约 %1，是压缩包大小的 %2 倍，超出安全上限，已拒绝解压。")
        .arg(megabytes_text(declared))
        .arg(declared / packed);
}

QString space_shortfall(const QList<QPair<QString, qint64>>& needs) {
    struct Volume {
        dev_t device = 0;
        QString folder;
        qint64 needed = 0;
    };
    QList<Volume> volumes;
    for (const auto& [folder, bytes] : needs) {
        // The target folder may not exist yet, so its nearest existing ancestor tells which volume
        // it will be on.
        const QString existing = existing_ancestor(QFileInfo(folder).absoluteFilePath());
        struct stat st {};
        const bool known = ::stat(QFile::encodeName(existing).constData(), &st) == 0;
        // A folder whose device cannot be read joins no other entry and is measured alone.
        auto same = std::find_if(volumes.begin(), volumes.end(),
                                 [&](const Volume& v) { return known && v.device == st.st_dev; });
        if (same != volumes.end()) {
            same->needed += bytes;
        } else {
            volumes << Volume{known ? st.st_dev : dev_t(0), existing, bytes};
        }
    }
    for (const Volume& volume : volumes) {
        const std::optional<qint64> available = free_disk_bytes(volume.folder);
        // The margin is added once per volume, not per folder: needs of 100 MiB and 50 MiB on one
        // volume ask for 214 MiB.
        const qint64 wanted = volume.needed + FREE_SPACE_MARGIN_BYTES;
        if (available && *available < wanted) {
            return QStringLiteral("约需 %1，%2 所在磁盘仅剩 %3。")
                .arg(megabytes_text(wanted), QDir::toNativeSeparators(volume.folder), megabytes_text(*available));
        }
    }
    return {};
}

QString shown_path(const QString& text) {
    if (text.isEmpty()) return QStringLiteral("（空路径）");
    return visible_name(text);
}

QString shown_file(const QString& path) { return shown_path(QDir::toNativeSeparators(path)); }

IoError shown_file_error(const QString& what, const QString& path, int code, bool reading) {
    // The shortened name goes through the one wording of file errors (its marks stay as they are).
    const QString shown = shown_file(path);
    return reading ? file_read_error(what, shown, code) : file_error(what, shown, code);
}

QString database_failure_text(const std::exception& e) {
    const auto* engine = dynamic_cast<const SQLite::Exception*>(&e);
    // The low byte is the primary SQLite code, so extended codes match too: 517
    // (SQLITE_BUSY_SNAPSHOT) becomes 5, SQLITE_BUSY. Exceptions of other types get the general
    // text.
    const int code = engine ? engine->getErrorCode() & 0xff : SQLITE_ERROR;
    if (code == SQLITE_CORRUPT) return QStringLiteral("数据库已损坏");
    if (code == SQLITE_NOTADB) return QStringLiteral("文件不是数据库或已损坏");
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return QStringLiteral("数据库正被其他程序使用");
    return QStringLiteral("无法读取数据库");
}

// Throwing here ends the parse at the first syntax error, so parse() has no need to look at the
// result of sax_parse.
bool SaxReader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw json_syntax_error(e);
}

void SaxReader::parse(const QByteArray& text) {
    try {
        Json::sax_parse(text.constBegin(), text.constEnd(), this);
    } catch (const Error&) {
        // Errors already in the program's own form, from parse_error or a subclass's handlers,
        // pass unchanged; what the JSON library throws itself is converted below.
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw json_syntax_error(e);
    }
}

}  // namespace qimu::backup_files
