#include "core/atomic_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "core/error.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu {
namespace {

std::function<bool(AtomicWriteStage)>& fault_hook() {
    static std::function<bool(AtomicWriteStage)> hook;
    return hook;
}

bool injected(AtomicWriteStage stage) {
    auto& hook = fault_hook();
    return hook && hook(stage);
}

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

void set_atomic_write_fault_hook(std::function<bool(AtomicWriteStage)> hook) { fault_hook() = std::move(hook); }

QString default_temp_path(const QString& target) {
    const QFileInfo info(target);
    return info.dir().filePath(QStringLiteral(".%1.%2.tmp").arg(info.fileName()).arg(::getpid()));
}

bool sync_folder(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

AtomicFile::AtomicFile(QString target, AtomicWriteOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
    if (options_.temp_path.isEmpty()) options_.temp_path = default_temp_path(target_);
}

AtomicFile::~AtomicFile() {
    if (!committed_) discard();
}

QIODevice& AtomicFile::device() {
    if (file_) return *file_;
    const QString folder = QFileInfo(target_).absolutePath();
    errno = 0;
    if (options_.create_parent && !QDir().mkpath(folder)) {
        fail(AtomicWriteStage::Open, QStringLiteral("无法创建文件夹：%1").arg(native(folder)), errno);
    }
    if (injected(AtomicWriteStage::Open)) fail(AtomicWriteStage::Open, QStringLiteral("injected"));
    const mode_t mode = options_.unix_mode ? static_cast<mode_t>(options_.unix_mode) : 0666;
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options_.exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(QFile::encodeName(options_.temp_path).constData(), flags, mode);
    if (fd < 0) fail_errno(AtomicWriteStage::Open);
    temp_created_ = true;
    if (options_.unix_mode) ::fchmod(fd, mode);  // umask must not widen or narrow a secret file's mode
    file_ = std::make_unique<QFile>();
    if (!file_->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail(AtomicWriteStage::Open, file_->errorString());
    }
    return *file_;
}

void AtomicFile::write(const QByteArray& bytes) {
    QIODevice& out = device();
    errno = 0;
    if (injected(AtomicWriteStage::Write) || out.write(bytes) != bytes.size()) {
        fail(AtomicWriteStage::Write, file_->errorString(), errno);
    }
}

void AtomicFile::commit() {
    device();
    errno = 0;
    if (!file_->flush()) fail(AtomicWriteStage::Write, file_->errorString(), errno);
    errno = 0;  // an injected failure has no system error behind it
    if (options_.sync && (injected(AtomicWriteStage::Sync) || ::fsync(file_->handle()) != 0)) {
        fail_errno(AtomicWriteStage::Sync);
    }
    file_->close();
    errno = 0;
    if (injected(AtomicWriteStage::Rename) ||
        std::rename(QFile::encodeName(options_.temp_path).constData(), QFile::encodeName(target_).constData()) != 0) {
        fail_errno(AtomicWriteStage::Rename);
    }
    committed_ = true;
    file_.reset();
    if (options_.sync) {
        // The file is whole under its name, but until its folder is synced a crash can still
        // take the rename back: a caller that builds on the file (a journal that a swap follows)
        // must hear that it is not safe yet.
        const QString folder = QFileInfo(target_).absolutePath();
        const bool injected_fault = injected(AtomicWriteStage::SyncFolder);
        if (injected_fault || !sync_folder(folder)) {
            const int error = injected_fault ? EIO : errno;
            const QString detail = errno_text(error);
            // A file system that cannot sync folders, or a folder that may be written but not
            // opened, offers nothing more to wait for: the write stands, as it would elsewhere.
            if (error == EINVAL || error == EACCES) {
                get_logger().warning(QStringLiteral("Folder %1 could not be synced: %2").arg(native(folder), detail));
                return;
            }
            get_logger().warning(
                QStringLiteral("Atomic write of %1 not made durable: %2").arg(native(target_), detail));
            throw IoError(QStringLiteral("无法写入文件：%1").arg(native(target_)));
        }
    }
}

void AtomicFile::discard() {
    if (file_) {
        file_->close();
        file_.reset();
    }
    if (!committed_ && (temp_created_ || !options_.exclusive)) QFile::remove(options_.temp_path);
}

void AtomicFile::fail_errno(AtomicWriteStage stage) {
    const int error = errno;
    // The temporary name is ours and normally free. When something else stands there (a folder,
    // a file that may not be replaced) that is what refused, and it is what the user must move
    // away: the sentence names it. Asked before the failure path tries to remove it.
    struct stat entry {};
    const bool blocked = stage == AtomicWriteStage::Open && !temp_created_ &&
                         ::lstat(QFile::encodeName(options_.temp_path).constData(), &entry) == 0;
    fail(stage, errno_text(error), error, blocked ? options_.temp_path : target_);
}

void AtomicFile::fail(AtomicWriteStage, const QString& detail, int code, const QString& failed_path) {
    discard();
    const QString& path = failed_path.isEmpty() ? target_ : failed_path;
    get_logger().warning(
        QStringLiteral("Atomic write of %1 failed at %2: %3").arg(native(target_), native(path), detail));
    // The user reads why, in their words, and what to do; the system's words stay in the log.
    if (code > 0) throw with_detail(file_error(QStringLiteral("无法写入文件"), path, code), detail);
    throw IoError(QStringLiteral("无法写入文件：%1").arg(native(path)));
}

void write_file_atomic(const QString& target, const QByteArray& bytes, const AtomicWriteOptions& options) {
    AtomicFile file(target, options);
    file.write(bytes);
    file.commit();
}

QString damaged_copy_path(const QString& path) {
    const QFileInfo info(path);
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    const QString stem = info.fileName().left(info.fileName().size() - suffix.size());
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1;; ++n) {
        const QString count = n == 1 ? QString() : QStringLiteral("-%1").arg(n);
        const QString aside = info.dir().filePath(QStringLiteral("%1.damaged-%2%3%4").arg(stem, stamp, count, suffix));
        if (!QFileInfo::exists(aside)) return aside;
    }
}

QString keep_damaged_copy(const QString& path) {
    QFile source(path);
    QByteArray bytes;
    if (source.open(QIODevice::ReadOnly)) bytes = source.readAll();
    if (!source.isOpen() || source.error() != QFileDevice::NoError) {
        get_logger().warning(
            QStringLiteral("Could not read the damaged file %1: %2").arg(native(path), source.errorString()));
        throw IoError(QStringLiteral("无法保留已损坏文件的副本：%1").arg(native(path)));
    }
    // Written like any kept file, so that the copy is on disk before the original is replaced.
    const QString aside = damaged_copy_path(path);
    write_file_atomic(aside, bytes);
    return aside;
}

}  // namespace qimu
