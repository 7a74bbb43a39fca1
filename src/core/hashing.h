#pragma once

#include <QByteArray>
#include <QString>

namespace qimu {

inline constexpr qint64 HASH_BLOCK_BYTES = 1024 * 1024;

// Lower-case hex SHA-256 of a file, read in 1 MiB blocks. Throws IoError when unreadable.
QString sha256_file(const QString& path);
QString sha256_hex(const QByteArray& bytes);

// SHA-256 fed block by block, for bytes that are hashed while they stream elsewhere.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(const char* data, qint64 size);
    // Lower-case hex of everything fed; call once.
    QString hex();

private:
    void* ctx_;
};

}  // namespace qimu
