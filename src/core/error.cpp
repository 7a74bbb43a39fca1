#include "core/error.h"

namespace qimu {

Error::Error(QString message, ErrorKind kind)
    : message_(std::move(message)), kind_(kind), utf8_(message_.toUtf8()) {}

}  // namespace qimu
