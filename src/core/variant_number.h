#pragma once

#include <QMetaType>
#include <QVariant>

namespace qimu {

// Whether a variant holds one of the number types (a bool or a text that reads as a number does
// not count): stored card data is trusted as a number only when it was stored as one.
inline bool variant_holds_integer(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
            return true;
        default:
            return false;
    }
}

inline bool variant_holds_number(const QVariant& value) {
    const int type = value.typeId();
    return type == QMetaType::Double || type == QMetaType::Float || variant_holds_integer(value);
}

}  // namespace qimu
