#pragma once

#include <QByteArray>
#include <QString>

namespace qimu {

inline constexpr qint64 HASH_BLOCK_BYTES = 1024 * 1024;

// Lower-case hex SHA-256 of a file, read in 1 MiB blocks. Throws IoError when unreadable.
QString sha256_file(const QString& path);
QString sha256_hex(const QByteArray& bytes);

}  // namespace qimu
