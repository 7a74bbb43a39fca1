#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/error.h"

struct zip;

namespace qimu {

class ZipError : public IoError {
public:
    explicit ZipError(QString message, ErrorKind kind = ErrorKind::Io) : IoError(std::move(message), kind) {}
};

// True for a relative entry name that stays inside the folder it is extracted to: no absolute
// path, drive letter, backslash, empty or "." / ".." component.
bool is_safe_zip_entry_name(const QString& name);

// Reads a ZIP archive (deflate, stored, Zip64). Throws ZipError with a Chinese message when the
// archive cannot be opened or an entry is missing, damaged or larger than allowed.
class ZipReader {
public:
    explicit ZipReader(const QString& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Entry names in archive order (folders end with "/").
    QStringList names() const;
    bool contains(const QString& name) const;
    qint64 uncompressed_size(const QString& name) const;
    // Reads one entry; refuses entries larger than `max_bytes` before reading them.
    QByteArray read(const QString& name, qint64 max_bytes = 512LL * 1024 * 1024) const;
    // Streams one entry into a file (written atomically); refuses more than `max_bytes`.
    void extract_to(const QString& name, const QString& destination, qint64 max_bytes = 64LL * 1024 * 1024 * 1024) const;

private:
    qint64 index_of(const QString& name) const;
    QString path_;
    zip* archive_ = nullptr;
};

// Writes a new ZIP archive into a temporary sibling; `commit()` finishes it, syncs it and renames
// it over the target. Destroyed without commit, the temporary file is removed and the target is
// untouched.
class ZipWriter {
public:
    explicit ZipWriter(const QString& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add_bytes(const QString& name, const QByteArray& data, bool compress = true);
    // The file is read when the archive is committed.
    void add_file(const QString& name, const QString& source_path, bool compress = true);
    void add_directory(const QString& name);
    void commit();

private:
    void check_name(const QString& name) const;
    QString path_;
    QString temp_path_;
    zip* archive_ = nullptr;
    bool committed_ = false;
};

}  // namespace qimu
