/*
 * Turns low-level failures into sentences the user can act on and keeps the technical text apart
 * for the log. Codes from system calls and SQLite are looked up in switch tables, and file
 * failures become an IoError naming the action, the path and the advice. For a caught exception,
 * error_message recognises its run-time type and reuses the same tables, while error_detail yields
 * the log text.
 */
#include "core/error.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <QDir>

#include "core/text.h"

namespace qimu {

// utf8_ is built from message_ because the parameter has been moved from by then; this relies on
// message_ being declared first. Storing the bytes keeps the pointer from what() valid while the
// object lives.
Error::Error(QString message, ErrorKind kind)
    : message_(std::move(message)), kind_(kind), utf8_(message_.toUtf8()) {}

QString errno_advice(int code) {
    switch (code) {
        case EROFS:
            return QStringLiteral("所在位置只读，请换一个可写的位置");
        case EACCES:
        case EPERM:
            return QStringLiteral("没有访问权限，请换一个位置或检查文件夹权限");
        case ENOSPC:
            return QStringLiteral("磁盘空间不足，请清理磁盘后重试");
        case EDQUOT:
            return QStringLiteral("磁盘配额已用完，请清理空间后重试");
        case ENOENT:
            return QStringLiteral("文件或文件夹不存在，请确认它没有被移动或删除");
        case EEXIST:
        case ENOTEMPTY:
            return QStringLiteral("此处已有同名的文件或文件夹，请先移开它");
        case EBUSY:
        case ETXTBSY:
            return QStringLiteral("文件正被其他程序占用，请关闭占用它的程序后重试");
        case EWOULDBLOCK:
            return QStringLiteral("文件正被另一个程序使用，请稍后重试");
        case ENAMETOOLONG:
            return QStringLiteral("文件名或路径过长，请缩短后重试");
        case ENOTDIR:
            return QStringLiteral("路径中有一段不是文件夹");
        case EISDIR:
            return QStringLiteral("这是一个文件夹，不是文件");
        case EXDEV:
            return QStringLiteral("不能跨磁盘移动，请选择同一磁盘上的位置");
        case EMFILE:
        case ENFILE:
            return QStringLiteral("同时打开的文件过多，请关闭一些程序后重试");
        case ENOMEM:
            return QStringLiteral("内存不足，请关闭一些程序后重试");
        case EIO:
            return QStringLiteral("磁盘读写出错，请检查磁盘或存储设备");
        case ELOOP:
            return QStringLiteral("路径中的链接层数过多");
        case EINVAL:
            return QStringLiteral("文件类型不受支持");
        case EADDRINUSE:
            return QStringLiteral("端口已被其他程序占用，请关闭占用它的程序后重试");
        default:
            return QStringLiteral("系统错误（代码 %1），请重试或查看日志").arg(code);
    }
}

IoError file_error(const QString& what, const QString& path, int code) {
    // The three-argument arg() fills its places in one pass, so a path that itself contains "%3"
    // is left as it is.
    IoError error(
        QStringLiteral("%1：%2（%3）").arg(what, visible_text(QDir::toNativeSeparators(path)), errno_advice(code)),
        code == ENOSPC || code == EDQUOT ? ErrorKind::DiskFull : ErrorKind::Io);
    error.set_detail(errno_text(code));
    return error;
}

QString errno_read_advice(int code) {
    return code == EACCES || code == EPERM ? QStringLiteral("没有读取权限，请检查此文件的权限后重试")
                                           : errno_advice(code);
}

IoError file_read_error(const QString& what, const QString& path, int code) {
    // Other codes keep the error just as file_error made it. For the two permission codes it is
    // rebuilt whole, as an Error has no setter for its message.
    IoError error = file_error(what, path, code);
    if (code == EACCES || code == EPERM) {
        error =
            with_detail(IoError(QStringLiteral("%1：%2（%3）")
                                    .arg(what, visible_text(QDir::toNativeSeparators(path)), errno_read_advice(code)),
                                ErrorKind::Io),
                        errno_text(code));
    }
    return error;
}

QString sqlite_advice(int code) {
    // The low byte of an extended code is its primary code, so both forms reach the same case: 266
    // (SQLITE_IOERR_READ) & 0xff is 10, SQLITE_IOERR. The default sentence shows the code
    // unmasked.
    switch (code & 0xff) {
        case SQLITE_READONLY:
            return QStringLiteral("数据库只能读取，不能写入，请确认数据文件夹可以写入后重试");
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return QStringLiteral("没有写入数据库的权限，请检查数据文件夹的权限");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return QStringLiteral("数据库正被其他程序或窗口占用，请稍后重试");
        case SQLITE_FULL:
            return QStringLiteral("磁盘空间不足，数据库无法写入，请清理磁盘后重试");
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return QStringLiteral("数据库文件已损坏，请从备份恢复资料库");
        case SQLITE_CANTOPEN:
            return QStringLiteral("无法打开数据库文件，请确认数据文件夹存在并且可以访问");
        case SQLITE_IOERR:
            return QStringLiteral("读写数据库时磁盘出错，请检查磁盘或存储设备后重试");
        case SQLITE_NOMEM:
            return QStringLiteral("内存不足，请关闭一些程序后重试");
        case SQLITE_TOOBIG:
            return QStringLiteral("内容过大，无法存入数据库，请缩短后重试");
        case SQLITE_CONSTRAINT:
            return QStringLiteral("内容未通过资料库的检查，未能保存，请刷新后重试");
        default:
            return QStringLiteral("数据库操作失败（代码 %1），请重试；若仍失败，请查看日志").arg(code);
    }
}

ErrorKind sqlite_error_kind(int code) {
    // Masked as in sqlite_advice; constraint, size and memory failures fall to General.
    switch (code & 0xff) {
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ErrorKind::ReadOnly;
        case SQLITE_FULL:
            return ErrorKind::DiskFull;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ErrorKind::Corruption;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
            return ErrorKind::Io;
        default:
            return ErrorKind::General;
    }
}

QString error_message(const std::exception& failure) {
    if (const auto* own = dynamic_cast<const Error*>(&failure)) return own->message();
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&failure)) {
        // SQLiteCpp's own misuse errors carry no SQLite code.
        if (sqlite->getErrorCode() > 0) return sqlite_advice(sqlite->getExtendedErrorCode());
        return QStringLiteral("数据库操作失败，请重试；若仍失败，请查看日志");
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        // Values are read as errno numbers only in these two categories; another category numbers
        // its errors its own way and gets the general sentence at the end. std::filesystem errors
        // derive from system_error and pass here too.
        if (system->code().category() == std::generic_category() ||
            system->code().category() == std::system_category()) {
            return errno_advice(system->code().value());
        }
    }
    if (dynamic_cast<const std::bad_alloc*>(&failure)) return errno_advice(ENOMEM);
    return QStringLiteral("发生了意外错误，请重试；若仍失败，请查看日志");
}

QString error_message(std::exception_ptr failure) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!failure) return QStringLiteral("未知错误");
    try {
        // Rethrowing gives access to the object behind the pointer; catching it by reference keeps
        // its real type for the casts in the other overload.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return error_message(e);
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QString error_detail(const std::exception& failure) {
    // Empty when no detail was set on the Error; its message is not put in its place.
    if (const auto* own = dynamic_cast<const Error*>(&failure)) return own->detail();
    return QString::fromUtf8(failure.what());
}

}  // namespace qimu
