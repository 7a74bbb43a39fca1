#pragma once

#include "core/error.h"

namespace qimu {

// Failures of the presentation writer and reader (package, ZIP, XML, media).
class OfficeError : public Error {
public:
    explicit OfficeError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};

using OfficeValidationError = KindError<OfficeError, ErrorKind::Validation>;
using OfficeCorruptionError = KindError<OfficeError, ErrorKind::Corruption>;
using OfficeIoError = KindError<OfficeError, ErrorKind::Io>;

}  // namespace qimu
