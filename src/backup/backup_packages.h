#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "backup/backup_service.h"
#include "backup/swap_journal.h"
#include "core/error.h"
#include "core/held_files.h"
#include "core/json.h"

namespace qimu {

inline const QString BACKUP_FORMAT = QStringLiteral("qimu-complete-library");
inline constexpr int BACKUP_FORMAT_VERSION = 1;
inline const QString BACKUP_SUFFIX = QStringLiteral(".qimubackup");
inline const QString BACKUP_SETTINGS_NAME = QStringLiteral("backup-settings.json");
// The largest manifest read: a library of 100,000 assets lists about 217,000 files in a manifest
// of about 36 MB; a padded one of 100 MB is refused.
inline constexpr qint64 MANIFEST_MAX_BYTES = 64LL * 1024 * 1024;
// What the ZIP library holds of a package's directory for each of its members, about, and the
// memory all readers of a package may take together: a package of very many members is read by
// fewer readers at once (at least one), whatever the number of threads.
inline constexpr qint64 READER_BYTES_PER_MEMBER = 400;
inline constexpr qint64 READERS_MEMORY_BYTES = 128LL * 1024 * 1024;
// How many readers read a package of `members` members at once, with `threads` threads.
int package_readers(int threads, qint64 members);
// Entries a manifest's file list may hold beyond the package's members. Each entry needs a member
// of its own, so more is refused as soon as it is read; the few over let a list with a missing or
// repeated file meet the check that names it.
inline constexpr qint64 MANIFEST_ENTRY_SLACK = 64;
// The backup folder beside the data root when no other is named.
inline const QString DEFAULT_BACKUP_FOLDER_NAME = QStringLiteral("Qimu Library Backups");
// Configuration files of the data root that packages carry (a set: no order).
const QStringList& SAFE_CONFIG_FILES();
// Data folders of the data root, in packing order.
const QStringList& PAYLOAD_DIRECTORIES();
// Folders of documents the user made outside the business databases (版单, AI PPT projects, AI
// image conversations), packed whole after the payload folders. A package names the ones it
// covers in its manifest's "document_folders"; a restore replaces only those, so that a package
// of an earlier build, which has no such list, leaves them as they are.
const QStringList& DOCUMENT_DIRECTORIES();
// What the user calls a document folder ("版单", "AI PPT 项目", "AI 图片会话"), the name itself for
// any other.
QString document_folder_label(const QString& name);
// The AI image conversations' database, relative to the data root: packed as a consistent
// snapshot like the business databases, never as the live file and its journal.
inline const QString AI_IMAGE_DATABASE = QStringLiteral("ai-image-workbench/ai_image_workbench.db");
const QStringList& SENSITIVE_PATTERNS();
// Folder names whose contents are never packed, wherever they appear below a payload folder.
const QStringList& TEMPORARY_NAMES();

// The five counts in display order with their labels.
const QList<QPair<QString, QString>>& COUNT_LABELS();

// Every failure of the backup service; the message is shown to the user unchanged.
class BackupError : public Error {
public:
    explicit BackupError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
// A package or a database copy failed a check.
class BackupVerificationError : public BackupError {
public:
    explicit BackupVerificationError(QString message) : BackupError(std::move(message), ErrorKind::Corruption) {}
};
class RestoreError : public BackupError {
public:
    explicit RestoreError(QString message, ErrorKind kind = ErrorKind::General)
        : BackupError(std::move(message), kind) {}
};
// A restore that failed and could not put every previous item back: the data root is half
// swapped until the next start puts it back.
using RestoreRollbackIncompleteError = swap_journal::RollbackIncompleteError<RestoreError>;
// A run stopped on request (the window closing); nothing was written under the final name.
class BackupCancelledError : public BackupError {
public:
    BackupCancelledError() : BackupError(QStringLiteral("备份已取消，未生成备份文件")) {}
    explicit BackupCancelledError(QString message) : BackupError(std::move(message)) {}
};
// A package refused by a check, told the way the user reads it: what is wrong, the package's
// file name, and that nothing was changed.
class PackageRefusedError : public BackupVerificationError {
public:
    using BackupVerificationError::BackupVerificationError;
};

// One listed package, read from its manifest alone.
struct BackupSummary {
    QString path;
    QString created_at;
    QString app_version;
    QString backup_type;
    qint64 size_bytes = 0;
    QMap<QString, qint64> counts;
    QString integrity_status;  // the manifest's, "unknown" when absent, "damaged" when unreadable
    // The data root the package was made from, as its manifest records it (empty for packages of
    // older builds and unreadable ones), and whether that is this service's data root.
    QString source_data_dir;
    bool this_library = false;
};

// What a restore would change: the live counts beside the package's, after a full check of the
// package.
struct RestorePlan {
    QString backup_path;  // absolute
    QList<QPair<QString, qint64>> before_counts;
    QList<QPair<QString, qint64>> after_counts;  // the manifest's, in its order
    Json manifest;
};

// A finished restore.
struct RestoreOutcome {
    QString pre_restore_path;
    QList<QPair<QString, qint64>> counts;  // measured after installing
    // The previous library, kept aside until the restarted program has opened the restored one.
    QString previous_data;
};

// Message, current step and number of steps.
using BackupProgress = std::function<void(const QString& message, qint64 current, qint64 total)>;

// The automatic-backup schedule and the retention rule, kept in "backup-settings.json".
// The start-up backup records its run and applies retention on its worker while the dialog may
// change the rule: those go through `update` and `snapshot`, which hold the settings' lock, so
// that retention decides by the rule in force when it decides.
class BackupSettings {
public:
    explicit BackupSettings(QString path);
    static Json defaults();
    // Writes `values` atomically; a file-system error propagates (IoError).
    void save() const;
    // Changes `values` and saves them, as one step against other threads; the change stays in
    // `values` when the save fails (the error propagates).
    void update(const std::function<void(Json& values)>& change);
    // A copy of `values` as they are now.
    Json snapshot() const;

    QString path;
    Json values;  // exactly the six keys, in their order; types as stored

private:
    mutable std::mutex mutex_;
};

// Module functions, shared by the packages, the restore and the settings.
namespace backup_service {

// The document folders a manifest says its package covers, in `DOCUMENT_DIRECTORIES` order.
QStringList _covered_documents(const Json& manifest);
// Whether a file below a document folder (its path relative to the data root) is the live AI
// image database or one of its side files, which the package carries as a snapshot instead.
bool _is_live_database_file(const QString& relative);

// How a package names the library it was made from: the data root's canonical path. Libraries
// that share a backup folder tell their packages apart by it; a moved library no longer claims
// the packages it made before the move, so they are kept rather than counted.
QString _library_identity(const QString& data_root);

// Current UTC time, "2026-01-02T03:04:05+00:00".
QString _utc_now();
QString _sha256(const QString& path);
// A relative path with "/" separators; throws BackupVerificationError for an absolute, empty or
// ".." path.
QString _safe_relative(const QString& text);
// Turns the BackupVerificationError being handled into a PackageRefusedError naming `package`;
// any other error (a refusal already named included) goes on unchanged. Call it in a catch block.
[[noreturn]] void _refuse_package(const QString& package);
// Whether a file's name (its last component), case-folded, matches a sensitive pattern.
bool _is_sensitive(const QString& name);
// The database's user_version after a full integrity check and a foreign-key check of a
// read-only open; throws BackupVerificationError when either finds a problem.
int _sqlite_check(const QString& path);
// Online backup of a live database, 256 pages a step, then `_sqlite_check` of the copy.
void _snapshot_database(const QString& source, const QString& destination);
// The five counts of the databases in `folder`, in their order; databases named in `skipped`
// are not counted.
QList<QPair<QString, qint64>> _database_counts(const QString& folder, const QStringList& skipped = {});
// A whole number read from a package (a size, a count, the format version): only a JSON integer
// that is not negative and fits counts. A decimal such as 1.9 or 1073741824.0, text, true and a
// number beyond 64 bits do not, so that every check of a package reads its numbers alike.
std::optional<qint64> _whole_number(const Json& value);
// Whole days from an ISO-8601 time with offset to `now`, or nothing when it does not parse.
std::optional<qint64> _age_in_days(const QString& created_at, const QDateTime& now);

// Test hook of the restore: called once the pre-restore package is written ("pre-restore"),
// before each move aside ("move-aside") and each install
// ("install") with its number from 1, before each move back ("move-back"), once everything is
// installed and checked ("commit", the journal still there), once the marker names the previous
// library ("marker", the journal still there) and once the journal is gone ("done", for a kill
// only); an exception thrown from it is that step's failure.
void set_restore_fault_hook(std::function<void(const QString& step, int number)> hook);

// The previous library a restore left aside, until the restarted program has opened the restored
// one. The marker lies beside the data root and names the folders.
QString _restore_marker_path(const QString& data_root);
// The folders a marker names (only work folders of a restore beside the data root are taken).
QStringList pending_restore_leftovers(const QString& data_root);
// Deletes the folders of the marker and the marker; false when something could not be removed
// (the marker then names what is left).
bool discard_restore_leftovers(const QString& data_root);
// Names a previous library (the rollback folder of a restore or an overwrite import, beside the
// data root) in the marker; throws IoError when the marker cannot be written.
void record_previous_library(const QString& data_root, const QString& folder);
// Takes folders out of the marker: they went back into the data root, or are gone.
void forget_previous_libraries(const QString& data_root, const QStringList& folders);

}  // namespace backup_service

// A package being made: what the snapshots left in the staging folder and what goes into the
// archive. Plain values, so that the packing can run on a worker; the staging folder and any
// temporary archive go with it.
struct BackupJob {
    ~BackupJob();
    BackupJob() = default;
    BackupJob(const BackupJob&) = delete;
    BackupJob& operator=(const BackupJob&) = delete;
    // Removes the staging folder (the database snapshots) and any temporary archive: once the
    // package is published or refused nothing of the run is kept, however long the job lives.
    void release_work();

    QString data_root;
    QString app_version;
    QString backup_type;
    QString created_at;
    QString final_path;
    QString temp_path;
    QString staging;            // removed with the job
    QStringList databases;      // snapshots present, in table order
    QStringList preserved_raw;  // of those, the ones copied raw
    // The staging folder and the temporary archive are held while the job lives, so that no
    // sweep of another running copy removes them.
    FileLock staging_hold, temp_hold;
    int threads = 1;
    std::atomic<bool> cancelled{false};
};

class BackupPackageService {
public:
    BackupPackageService(QString data_root, QString app_version, QString backup_root = {},
                         BackupProgress progress = {});
    ~BackupPackageService();

    QString create_backup(const QString& backup_type = QStringLiteral("manual"), const QString& destination = {},
                          bool allow_unhealthy_source = false);
    // `cancelled`, when given, is read between blocks of every member: a set flag ends the check
    // with BackupCancelledError within one block.
    Json verify_backup(const QString& path, const std::atomic<bool>* cancelled = nullptr) const;
    BackupSummary inspect_backup(const QString& path) const;
    // `cancelled`, when given, is read before each package: a set flag ends the list with
    // BackupCancelledError.
    QList<BackupSummary> list_backups(const std::atomic<bool>* cancelled = nullptr) const;
    QList<QPair<QString, qint64>> current_counts() const;
    void delete_backup(const QString& path) const;

    RestorePlan prepare_restore(const QString& path, const std::atomic<bool>* cancelled = nullptr) const;
    // Replaces the data root by the package's content. `close_connections` is called once, after
    // the package was extracted and checked and before the first live item moves. With the plan
    // of a `prepare_restore` of the same package, the package is not read again in full unless
    // its manifest changed since.
    RestoreOutcome restore_backup(const QString& path, const std::function<void()>& close_connections = {},
                                  const RestorePlan* plan = nullptr);
    // Writes every listed member below `folder` and checks its size and SHA-256 as it is written,
    // then the databases' integrity; the members are read once, on `threads` readers.
    void _extract_verified(const QString& path, const Json& manifest, const QString& folder) const;
    // The manifest checks of `verify_backup` without reading any member's data.
    Json _verify_listing(const QString& path, const std::atomic<bool>* cancelled = nullptr) const;
    // The longest relative path, in bytes, that the restore can write below the data root and
    // below its work folders beside it.
    qint64 _path_room() const;

    // Lists the packages (`cancelled`, when given, is read before each one, as in `list_backups`)
    // and then deletes by the rule in force at that moment.
    QStringList apply_retention(const std::atomic<bool>* cancelled = nullptr);
    // The package written when the schedule called for one. A failure to record it in the
    // settings or to apply retention afterwards does not undo it: it is logged and handed back
    // in `follow_up_error`.
    struct AutomaticBackup {
        QString path;
        QString follow_up_error;
    };
    std::optional<AutomaticBackup> maybe_automatic_backup(const QString& trigger);

    // The steps of `create_backup`, for callers that pack on a worker: `begin_backup` makes the
    // staging folder and the database snapshots (one consistent moment, on the caller's thread);
    // `pack_backup` uses only the job's values and may run on any thread.
    std::shared_ptr<BackupJob> begin_backup(const QString& backup_type, const QString& destination = {},
                                            bool allow_unhealthy_source = false);
    static QString pack_backup(BackupJob& job, const BackupProgress& progress);
    bool automatic_backup_due(const QString& trigger) const;
    // Records a written automatic package in the settings and then applies retention; a record
    // that failed leaves retention for another time. Safe on a worker (the settings' lock), and
    // `cancelled` stops retention before the next package it would read.
    AutomaticBackup finish_automatic_backup(const QString& path, const std::atomic<bool>* cancelled = nullptr);
    AutomaticBackup record_automatic_backup(const QString& path);
    // While a package is packed elsewhere (the start-up backup on its worker), backups and
    // restores wait for it.
    void set_background_wait(std::function<void()> wait) { background_wait_ = std::move(wait); }
    // The progress callback given at construction (may be empty), for a copy of the service that
    // reports through its owner.
    const BackupProgress& progress() const { return progress_; }
    void wait_for_background() const;

    QString data_root;
    QString app_version;
    QString backup_root;
    BackupSettings settings;
    // Threads that deflate and verify members; the archive is the same whatever the number.
    int threads = 1;
    // The clock of schedules, retention and names; tests set their own.
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

private:
    void _report(const QString& message, qint64 current, qint64 total) const;
    QString _default_package_path(const QString& backup_type) const;
    BackupProgress progress_;
    std::function<void()> background_wait_;
};

}  // namespace qimu
