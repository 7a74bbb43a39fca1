#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/error.h"

struct zip;

namespace qimu {

class ZipError : public IoError {
public:
    explicit ZipError(QString message, ErrorKind kind = ErrorKind::Io, int system_error = 0, QString source = {})
        : IoError(std::move(message), kind), system_error_(system_error), source_(std::move(source)) {}
    // The system error number behind a failed read or write (ENOSPC for a full disk), else 0.
    int system_error() const noexcept { return system_error_; }
    // The file being packed whose reading failed; empty when the archive itself failed.
    const QString& source() const noexcept { return source_; }

private:
    int system_error_ = 0;
    QString source_;
};

// Bounds on an archive's central directory, checked by hand before the ZIP library reads it:
// that library allocates for every entry an end record claims, and for every tagged field of an
// entry's extra field. The count is twice the largest archive the program writes (a backup of a
// library of 100,000 assets holds about 217,000 files) and about what a package's manifest of at
// most 64 MiB can list; the directory is that of a library of that many files with long names.
// An entry carries at most a Zip64 field of the program's writer, or the few time and owner
// fields of other writers.
inline constexpr qint64 ZIP_MAX_ENTRIES = 500000;
inline constexpr qint64 ZIP_MAX_DIRECTORY_BYTES = qint64(64) << 20;
inline constexpr qint64 ZIP_MAX_ENTRY_EXTRA_BYTES = 1024;  // extra field and comment of one entry
inline constexpr int ZIP_MAX_EXTRA_FIELDS = 4;
// The smallest central-directory entry: its fixed part, with an empty name.
inline constexpr qint64 ZIP_DIRECTORY_ENTRY_BYTES = 46;

// An archive refused by the check of its directory; `reason` says why in Chinese, for the
// caller's own sentence.
class ZipRefusalError : public ZipError {
public:
    const QString& reason() const noexcept { return reason_; }

protected:
    ZipRefusalError(QString message, QString reason, ErrorKind kind)
        : ZipError(std::move(message), kind), reason_(std::move(reason)) {}

private:
    QString reason_;
};

// An archive beyond those bounds (too many members, too large a directory).
class ZipLimitError : public ZipRefusalError {
public:
    ZipLimitError(QString message, QString reason)
        : ZipRefusalError(std::move(message), std::move(reason), ErrorKind::Validation) {}
};

// An archive whose end records or directory are damaged.
class ZipDamageError : public ZipRefusalError {
public:
    ZipDamageError(QString message, QString reason)
        : ZipRefusalError(std::move(message), std::move(reason), ErrorKind::Corruption) {}
};

// What the central directory of an archive holds, read by hand.
struct ZipDirectoryFacts {
    qint64 entries = 0;
    // The first member name holding a control character.
    std::optional<QString> control_name;
    // What is wrong with the end records or the directory, in Chinese; empty when nothing is.
    QString damage;
};

// Finds the end records of the archive at `path` as the ZIP library searches for them (every
// record in the last 64 KiB, classic or through its Zip64 locator, whose directory does not run
// into the record) and walks each directory it would read. The archive is sound when exactly one
// of them is a directory, and that directory ends where its record begins: bytes between the two,
// a second directory (the library would then read every member's local header to choose), a count
// that the directory's size cannot hold, or entries that do not fill the directory exactly are
// damage. A count above ZIP_MAX_ENTRIES or a directory above ZIP_MAX_DIRECTORY_BYTES in any such
// record, or an entry's extra bytes or fields above theirs, throws ZipLimitError. A record whose
// directory does not begin with an entry is data that looks like one and is passed over, as the
// library passes it. Reads the last 64 KiB, one Zip64 record per candidate and the directories in
// blocks of 1 MiB. A file without a directory has no facts (the ZIP library refuses it).
ZipDirectoryFacts read_zip_directory(const QString& path);
// `read_zip_directory`, with damage thrown as ZipDamageError. Every archive from outside is
// opened through it (ZipReader), so that the ZIP library reads only the directory checked here.
void check_zip_directory_bounds(const QString& path);

// True for a relative entry name that stays inside the folder it is extracted to: no absolute
// path, drive letter, backslash, empty or "." / ".." component.
bool is_safe_zip_entry_name(const QString& name);

struct ZipExtractOptions {
    // Entries that declare more bytes are refused before anything is written.
    qint64 max_bytes = 64LL * 1024 * 1024 * 1024;
    // Flush the file and its folder before returning. Scratch unpacking that is checked and then
    // thrown away, or flushed once as a whole by its caller, leaves it off.
    bool sync = true;
};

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
    qint64 entry_count() const;
    // The name of the entry at `index` (from 0 to `entry_count()`), empty when it has none.
    QString name_at(qint64 index) const;
    bool contains(const QString& name) const;
    qint64 uncompressed_size(const QString& name) const;
    // Reads one entry; refuses entries larger than `max_bytes` before reading them.
    QByteArray read(const QString& name, qint64 max_bytes = 512LL * 1024 * 1024) const;
    // Streams one entry in blocks of up to 1 MiB; throws ZipError (corruption) when its data
    // cannot be read back or fails its CRC.
    void read_blocks(const QString& name, const std::function<void(const char* data, qint64 size)>& sink) const;
    // Streams one entry into a file (written atomically).
    void extract_to(const QString& name, const QString& destination, const ZipExtractOptions& options = {}) const;

    // Test hook: called on the opening thread as each archive is opened.
    static void set_open_hook(std::function<void(const QString& path)> hook);

private:
    qint64 index_of(const QString& name) const;
    QString path_;
    zip* archive_ = nullptr;
};

struct ZipWriterOptions {
    // Deflate level of compressed members (zlib's 0 to 9).
    int level = 6;
    // Threads that deflate file members ahead of the one being written; 1 does everything on
    // the calling thread. The archive's bytes are the same whatever the number.
    int threads = 1;
    // Write straight to the path instead of a temporary sibling; `commit()` then only finishes
    // and syncs the file, and the caller renames it. Destroyed without commit, the file is removed.
    bool in_place = false;
    // Zip64 records for every member and the end of the archive, even when nothing needs them.
    bool force_zip64 = false;
};

// What was stored for one member, reported as soon as it is in the archive.
struct ZipMemberWritten {
    QString name;
    qint64 size = 0;  // uncompressed bytes
    QString sha256;   // lower-case hex of the uncompressed bytes
};

// Writes a new ZIP archive (deflate or stored members, Zip64 where sizes or offsets need it,
// UTF-8 names). Members are streamed in 1 MiB blocks and hashed as they are packed, so memory
// stays flat whatever the size of a file; with several threads, members up to a few MiB are
// deflated ahead on workers within a fixed memory budget and larger ones are streamed in turn.
// Writes into a temporary sibling unless `in_place`; `commit()` finishes, syncs and renames it.
// Destroyed without commit, the file is removed and the target is untouched.
class ZipWriter {
public:
    explicit ZipWriter(const QString& path, ZipWriterOptions options = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void add_bytes(const QString& name, const QByteArray& data, bool compress = true);
    // The file is read when the pending members are written (`write_pending` or `commit`).
    void add_file(const QString& name, const QString& source_path, bool compress = true);
    void add_directory(const QString& name);
    // Writes every member added so far, in order, calling `written` after each one (on this
    // thread; an exception from it stops the writing). `before` is called as each member begins.
    void write_pending(const std::function<void(int index, const ZipMemberWritten&)>& written = {},
                       const std::function<void(int index, const QString& name)>& before = {});
    void commit();
    const QString& file_path() const;

    // Test hook: when set, called before each write with the archive size it would reach; a non-zero return
    // is taken as that system error number (for example ENOSPC) and the write fails.
    static void set_write_fault_hook(std::function<int(qint64 offset)> hook);

private:
    struct State;
    void check_name(const QString& name) const;
    std::unique_ptr<State> d_;
};

}  // namespace qimu
