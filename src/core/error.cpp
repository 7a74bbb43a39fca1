#include "core/error.h"

namespace qimu {

Error::Error(QString message, ErrorKind kind)
    : message_(std::move(message)), kind_(kind), utf8_(message_.toUtf8()) {}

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
