/*
 * Asks the operating system how much room a folder's volume has left, unless a test has installed
 * its own answer, and words byte counts for messages.
 */
#include "core/disk_space.h"

#include <sys/statvfs.h>

#include <QFile>

namespace qimu {

namespace {

std::function<std::optional<qint64>(const QString&)>& probe() {
    static std::function<std::optional<qint64>(const QString&)> installed;
    return installed;
}

}  // namespace

std::optional<qint64> free_disk_bytes(const QString& folder) {
    if (probe()) return probe()(folder);
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0) return std::nullopt;
    // Available blocks are counted in units of f_frsize, not f_bsize: 1000 blocks of 4096 give
    // 4096000 bytes.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void set_free_disk_probe(std::function<std::optional<qint64>(const QString& folder)> answer) {
    probe() = std::move(answer);
}

QString megabytes_text(qint64 bytes) {
    return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1));
}

}  // namespace qimu
