#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/error.h"
#include "library/thumbnail_utils.h"

namespace qimu {

class LibraryRepository;

// Failures of the import pipeline's own steps. The message is shown to the user unchanged.
class ImportError : public Error {
public:
    explicit ImportError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
using ImportReadOnlyError = KindError<ImportError, ErrorKind::ReadOnly>;
// The file is not an image that can be read (the invalid-argument case).
using ImportValidationError = KindError<ImportError, ErrorKind::Validation>;
using ImportCorruptionError = KindError<ImportError, ErrorKind::Corruption>;
// The disk of the library is full: a run stops at the first such failure, since no file after it
// could be saved either.
using ImportDiskFullError = KindError<ImportError, ErrorKind::DiskFull>;
inline const QString IMPORT_DISK_FULL_MESSAGE = QStringLiteral("磁盘空间不足，图片无法保存到资料库。");

// Extensions that the pipeline accepts, compared with the file's extension lower-cased.
inline const QStringList SUPPORTED_IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg",  ".jpeg",
                                                       ".png", ".tif", ".tiff", ".webp"};

// Source of a failure of the store itself rather than of one file.
inline const QString IMPORT_LIBRARY_SOURCE = QStringLiteral("资料库");

struct ImportIssue {
    QString source;  // the path as passed in or as found in a given folder
    QString reason;  // Chinese, for the user
    bool operator==(const ImportIssue&) const = default;
};

struct ImportResult {
    QList<qint64> imported_ids;  // in import order
    QList<ImportIssue> duplicates;
    QList<ImportIssue> failures;
    // True when the cancel flag stopped the run: files after the last one reported were not
    // looked at, and nothing of them remains in the library.
    bool cancelled = false;
    // True when a full disk stopped the run; the failures then end with one for the library that
    // counts the files not looked at.
    bool disk_full = false;
    int success_count() const { return static_cast<int>(imported_ids.size()); }
};

// Reported after each collected file has been settled (imported, duplicate or failed).
struct ImportProgress {
    int done = 0;
    int total = 0;
    QString source;  // the file just settled
};

struct ImportOptions {
    // Threads that verify, hash, copy and make thumbnails ahead of the commits; 0 means one per core.
    int workers = 0;
    // Files prepared ahead of the one being committed, at most; 0 means four per worker. Every
    // prepared file holds a staged copy and thumbnail on disk, nothing large in memory.
    int max_in_flight = 0;
    // Files whose rows share one transaction, at most, and how long one stays open, at most: a
    // group is committed when either is reached, at the end and on cancel. Each file still has its
    // own savepoint, so one file's failure takes back only that file.
    int group_files = 50;
    int group_milliseconds = 150;
    // Called on the calling thread after each file. It may read the library but must not write to
    // it: the group's transaction may still be open.
    std::function<void(const ImportProgress&)> progress;
    // Checked before each file is committed; set from any thread to stop after the current file.
    std::shared_ptr<std::atomic_bool> cancel;
};

// The one way image files enter the library: verified, de-duplicated by content, copied into the
// image folder under a safe unique name, inserted with an optional folder and given a thumbnail.
// A file that fails leaves nothing behind.
//
// The result is the same as importing one file after another on the calling thread: ids in source
// order, a file identical to an earlier file of the same call is that file's duplicate, and the
// messages and roll-back are those of the sequential steps. The heavy per-file work runs on pool
// threads ahead of the commits, which stay on the calling thread in source order. Rows are
// committed in groups (see ImportOptions); when a group's commit fails, every file of that group
// is taken back (rows, copies, thumbnails) and reported as failed with the commit's error.
class ImportService {
public:
    explicit ImportService(LibraryRepository& repository, ImportOptions options = {});

    ImportOptions& options() { return options_; }

    ImportResult import_sources(const QStringList& sources, std::optional<qint64> folder_id = std::nullopt);

    // ---- Steps shared with the other intakes (capture, screenshot, store radar) ----
    // Structural check without a full decode; throws ImportValidationError "图片无法正常读取：…".
    static void _verify_image(const QString& path);
    // Lower-case hex SHA-256 of the file, read in 1 MiB blocks.
    static QString _sha256(const QString& path);
    static QString _safe_filename(const QString& filename);
    static QString _unique_path(const QString& path);
    // Copies `source` to `target` (which must not exist), keeping the access and modification
    // times, synced to disk. A partial target is removed on failure. Throws ImportError.
    static void _copy_file(const QString& source, const QString& target);
    static void _create_thumbnail(const QString& source, const QString& target);

    // Supported image files of the sources in order, and the failures of collecting them.
    struct Collection {
        QStringList files;
        QList<ImportIssue> failures;
    };
    static Collection _collect_files(const QStringList& sources);
    // The file's extension lower-cased with its dot ("" when it has none).
    static QString _extension(const QString& filename);

private:
    LibraryRepository& repository_;
    ImportOptions options_;
};

}  // namespace qimu
