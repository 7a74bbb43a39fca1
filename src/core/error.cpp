#include "core/error.h"

#include <cerrno>

#include <QDir>

#include "core/text.h"

namespace qimu {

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
        default:
            return QStringLiteral("系统错误（代码 %1），请重试或查看日志").arg(code);
    }
}

IoError file_error(const QString& what, const QString& path, int code) {
    IoError error(QStringLiteral("%1：%2（%3）").arg(what, QDir::toNativeSeparators(path), errno_advice(code)),
                  code == ENOSPC || code == EDQUOT ? ErrorKind::DiskFull : ErrorKind::Io);
    error.set_detail(errno_text(code));
    return error;
}

QString error_message(std::exception_ptr failure) {
    if (!failure) return QStringLiteral("未知错误");
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

}  // namespace qimu
