#include "backup/backup_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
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

}  // namespace qimu::backup_files
