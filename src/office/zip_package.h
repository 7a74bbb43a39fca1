#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "office/office_error.h"

struct zip;

namespace qimu::pptx {

struct ZipEntry {
    QString name;
    QByteArray data;
    // Already-compressed media (PNG, JPEG, GIF) are stored; deflating them again only costs time.
    bool compress = true;
    // When set, the member's bytes are streamed from this file while the archive is written and
    // `data` is ignored, so that large media never sit in memory.
    QString source_path;
};

// Writes a new ZIP archive at `path` (replacing a file there), flushes and syncs it.
// Throws OfficeIoError.
// `shown_path` names the file in messages when `path` is a temporary stand-in for it.
void write_zip(const QString& path, const std::vector<ZipEntry>& entries, const QString& shown_path = {});

// Read access to a ZIP archive for the package reader. Throws OfficeError.
class ZipArchive {
public:
    explicit ZipArchive(const QString& path);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    const QStringList& names() const { return names_; }
    bool contains(const QString& name) const { return names_.contains(name); }
    // True when the member is stored without compression.
    bool is_stored(const QString& name) const;
    qint64 uncompressed_size(const QString& name) const;
    // The member's CRC-32 and uncompressed size as the archive's directory records them; nullopt
    // when the directory does not say.
    std::optional<std::pair<quint32, qint64>> recorded_checksum(const QString& name) const;
    // Reads one member whole; refuses members larger than `max_bytes`.
    QByteArray read(const QString& name, qint64 max_bytes = 256LL * 1024 * 1024) const;
    // Reads every member to its end so that its checksum is tested; the name of the first
    // member that fails, or nullopt when all pass.
    std::optional<QString> first_damaged_member() const;

private:
    qint64 index_of(const QString& name) const;
    QString path_;
    zip* archive_ = nullptr;
    QStringList names_;
};

}  // namespace qimu::pptx
