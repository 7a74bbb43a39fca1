#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QMap>
#include <QString>
#include <QStringList>

#include "backup/backup_files.h"
#include "backup/swap_journal.h"
#include "core/error.h"
#include "core/held_files.h"
#include "core/json.h"

namespace qimu::library_import {

// The older backup format: a ZIP or a folder whose root holds the business databases, folders
// and settings with a metadata file and a list of SHA-256 sums. It replaces the whole library.
inline const QString BACKUP_FORMAT = QStringLiteral("qimu-library-backup-v1");
inline const QString APP_VERSION = QStringLiteral("1.6.5");
inline const QString METADATA_FILE = QStringLiteral("backup-info.json");
inline const QString MANIFEST_FILE = QStringLiteral("SHA256SUMS.json");
inline const QString ZIP_ROOT_FOLDER = QStringLiteral("栖木资料库");
// The largest sum list read: a library of 100,000 assets lists about 207,000 files in a list of
// about 21 MB. The other documents of a backup are small.
inline constexpr qint64 SUMS_MAX_BYTES = 64LL * 1024 * 1024;
inline constexpr qint64 METADATA_MAX_BYTES = 1024LL * 1024;
inline constexpr qint64 DOCUMENT_MAX_BYTES = 64LL * 1024 * 1024;
// Beside the data folder, the folder the window hands in for the pre-import backups.
inline const QString IMPORT_BACKUP_FOLDER_NAME = QStringLiteral("Qimu Library Import Backups");
inline const QString STAGING_PREFIX = QStringLiteral(".qimu-import-staging-");
// The previous data folder while the staged one takes its place.
inline const QString ROLLBACK_PREFIX = QStringLiteral(".qimu-import-rollback-");
const QStringList& DATABASES();
const QStringList& BUSINESS_DIRECTORIES();
const QStringList& BUSINESS_FILES();
const QStringList& SENSITIVE_MARKERS();

class LibraryImportError : public Error {
public:
    explicit LibraryImportError(QString message, ErrorKind kind = ErrorKind::Validation)
        : Error(std::move(message), kind) {}
};
// The user stopped the preparation: what it had written is gone and the library is as it was.
class ImportCancelledError : public LibraryImportError {
public:
    ImportCancelledError() : LibraryImportError(QStringLiteral("已取消覆盖导入，资料库未作任何更改。")) {}
};
// The staged library could not be written to the disk: nothing was swapped, no journal was
// written, and the staging folder is still there for `discard_prepared_import`.
class ImportNotStartedError : public LibraryImportError {
public:
    explicit ImportNotStartedError(QString message) : LibraryImportError(std::move(message), ErrorKind::Io) {}
};
// The swap failed and the previous data folder could not be renamed back: it stays under its
// work-folder name until the next start puts it back.
using ImportRollbackIncompleteError = swap_journal::RollbackIncompleteError<LibraryImportError>;

// database file name -> table -> rows
using DatabaseCounts = QMap<QString, QMap<QString, qint64>>;

struct ValidationReport {
    QString source;
    QString root;
    Json metadata = Json::object();
    qint64 file_count = 0;
    DatabaseCounts database_counts;
    QStringList ignored_sensitive;
    qint64 missing_thumbnails = 0;
    // The document folders the backup brings (they replace the current ones); the others stay.
    QStringList document_folders;
};

struct PreparedImport {
    QString source;
    QString staging_dir;
    QString backup_path;
    ValidationReport validation;
    QString target_data_dir;
    // Holds the staging folder while the import waits to be applied or discarded.
    std::shared_ptr<FileLock> staging_hold;
    // The data folder's swap lock, from the user's confirmation on (`confirm_prepared_import`).
    std::shared_ptr<swap_journal::Hold> swap_hold;
    // Until the confirmation names the pre-import backup, a marker beside it says that it is an
    // unfinished import's: held while the import lives, so that a start after a kill removes it.
    QString backup_marker;
    std::shared_ptr<FileLock> backup_marker_hold;
};

// The marker of a pre-import backup (a file in the backup's folder whose text is the data
// folder it was made for); the start-up sweep removes an unheld one with its backup.
inline const QString PENDING_BACKUP_PREFIX = QStringLiteral(".qimu-import-pending-");
QString pending_backup_marker(const QString& backup_path);

// What a preparation is doing, for a progress display: the step, and how far it is (`done` of
// `total` files; `total` is 0 when the step cannot tell). Called on the preparing thread.
using PreparationProgress = std::function<void(const QString& step, qint64 done, qint64 total)>;

// How a caller follows a preparation that runs on another thread, and stops it.
struct PreparationControl {
    PreparationProgress progress;
    // Set from any thread: the preparation stops at its next file or block of a file, removes
    // what it wrote and throws ImportCancelledError.
    const std::atomic<bool>* cancel = nullptr;
};

// Relative paths with "/" separators.
bool is_sensitive_path(const QString& relative);
bool is_payload_path(const QString& relative);
bool is_manifested_path(const QString& relative);

QString _locate_root(const QString& folder);
// Row counts of the tables, after an integrity check of a read-only open.
QMap<QString, qint64> _sqlite_counts(const QString& path, const QStringList& tables);
// The number of library rows without a thumbnail; throws when an image or attachment is missing.
// An image is looked for below `root` where its path lies in the folder the backup was made from,
// in any spelling the description records, else by its file name in "images".
qint64 _verify_business_references(const QString& root, const Json& metadata);

// (root, sorted ignored sensitive paths)
std::pair<QString, QStringList> extract_backup_source(const QString& source, const QString& work_dir,
                                                      const PreparationControl& control = {});
// Each file the sum list names is hashed once, after the whole list was read and found sound.
ValidationReport validate_backup_root(const QString& root, const QString& source, const QStringList& ignored,
                                      const PreparationControl& control = {});
QString create_standard_backup(const QString& data_dir, const QString& backup_root,
                               const QString& app_version = APP_VERSION, const PreparationControl& control = {});
// The text of a sum list: one member per (relative path, sum), in the order given; the paths
// must be distinct.
QByteArray sum_list_text(const QList<QPair<QString, QString>>& sums);

// A cancelled preparation also removes the pre-import backup it wrote.
PreparedImport prepare_overwrite_import(const QString& source, const QString& current_data_dir,
                                        const QString& backup_root, const PreparationControl& control = {});
// The user confirmed the import: the data folder's swap lock is taken, and a start after a kill
// from here on says that the import did not happen (until the swap's journal or its end says
// more). Called by `apply_prepared_import` when it was not called before. Throws IoError.
void confirm_prepared_import(PreparedImport& prepared);
ValidationReport apply_prepared_import(PreparedImport& prepared);
// Also takes back what the confirmation recorded.
void discard_prepared_import(const PreparedImport& prepared);
// An import the user cancelled at its confirmation: the pre-import backup is the user's from now
// on. A record names it for the next start until the caller has told the user (and clears it),
// so that a kill meanwhile never leaves it unnamed. Call before `discard_prepared_import`.
void keep_prepared_backup(const PreparedImport& prepared);
// An import that failed before anything was replaced: the staging folder and the pre-import
// backup go, the backup under its marker, so that a kill half-way leaves it to the next start's
// sweep. False when the backup had to stay (it is then still at `backup_path`).
bool abandon_prepared_import(const PreparedImport& prepared);
// Whether the record for the next start of `data_dir` names `backup_path` as kept.
bool names_kept_backup(const QString& data_dir, const QString& backup_path);
// The counts of a finished import and its pre-import backup, one per line, for the message that
// says it is done.
QString import_summary(const ValidationReport& report, const QString& backup_path);

// Test hook: called as the preparation's backup of the current data begins to write its archive
// ("backup") and once it is written ("backed-up"), as the import reaches "confirmed" (its outcome recorded, nothing
// changed) and "journal" (before the journal is written), as the swap reaches "rename-data", "rename-staging",
// "verify", "commit" (all verified, the journal still there), "marker" (the previous folder named, the journal still
// there), "done" (the journal gone; for a kill only) and "rollback-rename"; an exception thrown from it is that step's
// failure. Before the journal it is called with "flush", where a std::system_error thrown from it is taken as the
// disk's failure to write the staged library. The validation calls it with "hash:" and the relative path before it
// hashes a listed file.
void set_import_fault_hook(std::function<void(const QString& step)> hook);

}  // namespace qimu::library_import
