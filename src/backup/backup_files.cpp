#include "backup/backup_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/error.h"

namespace qimu::backup_files {

bool exists_no_follow(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool is_real_directory(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString system_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

void rename_item(const QString& from, const QString& to) {
    const QString folder = QFileInfo(to).absolutePath();
    if (!QDir().mkpath(folder))
        throw IoError(QStringLiteral("%1：%2").arg(system_text(errno ? errno : EACCES), folder));
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        throw IoError(QStringLiteral("%1：%2").arg(system_text(error), from));
    }
}

bool remove_item(const QString& path) {
    if (is_real_directory(path)) return QDir(path).removeRecursively();
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

namespace {

std::function<std::optional<qint64>(const QString&)>& free_space_probe() {
    static std::function<std::optional<qint64>(const QString&)> probe;
    return probe;
}

}  // namespace

qint64 bytes_below(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return st.st_size;
    if (!S_ISDIR(st.st_mode)) return 0;
    qint64 total = 0;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) total += bytes_below(entry.filePath());
    return total;
}

std::optional<qint64> free_bytes(const QString& folder) {
    if (free_space_probe()) return free_space_probe()(folder);
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void set_free_space_probe(std::function<std::optional<qint64>(const QString& folder)> probe) {
    free_space_probe() = std::move(probe);
}

QString existing_ancestor(QString path) {
    while (!QFileInfo(path).isDir() && QFileInfo(path).absolutePath() != path) path = QFileInfo(path).absolutePath();
    return path;
}

QString size_text(qint64 bytes) {
    return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1));
}

QString expansion_refusal(qint64 declared, qint64 packed) {
    packed = std::max<qint64>(1, packed);
    if (declared <= EXPANSION_CHECK_FROM_BYTES || declared / packed <= MAX_EXPANSION_RATIO) return {};
    return QStringLiteral("备份包解压后约 %1，是压缩包大小的 %2 倍，超出安全上限，已拒绝解压。")
        .arg(size_text(declared))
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
        const QString existing = existing_ancestor(QFileInfo(folder).absoluteFilePath());
        struct stat st {};
        const bool known = ::stat(QFile::encodeName(existing).constData(), &st) == 0;
        auto same = std::find_if(volumes.begin(), volumes.end(),
                                 [&](const Volume& v) { return known && v.device == st.st_dev; });
        if (same != volumes.end()) {
            same->needed += bytes;
        } else {
            volumes << Volume{known ? st.st_dev : dev_t(0), existing, bytes};
        }
    }
    for (const Volume& volume : volumes) {
        const std::optional<qint64> available = free_bytes(volume.folder);
        const qint64 wanted = volume.needed + FREE_SPACE_MARGIN_BYTES;
        if (available && *available < wanted) {
            return QStringLiteral("约需 %1，%2 所在磁盘仅剩 %3。")
                .arg(size_text(wanted), QDir::toNativeSeparators(volume.folder), size_text(*available));
        }
    }
    return {};
}

}  // namespace qimu::backup_files
