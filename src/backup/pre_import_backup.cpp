/*
 * Settles the backup taken before an overwrite import when that import is called off: it is either
 * kept and named in the swap outcome, or withdrawn together with the staging folder. A marker file
 * beside the backup, held through a lock, flags the backup as belonging to an unfinished import.
 * The order in which backup, outcome record and marker change matters, because a kill between two
 * steps must leave something the next start can settle. Named fault points between the steps let a
 * test interrupt them.
 */
#include "backup/pre_import_backup.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "backup/backup_files.h"
#include "backup/swap_journal.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu::library_import {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

std::function<void(const QString&)>& fault_hook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

}  // namespace

namespace detail {

void fault_point(const QString& step) {
    if (fault_hook()) fault_hook()(step);
}

// The marker is unlinked only while the hold still locks the file of that name, so a marker put
// there by another run is left alone. The hold is released after the unlink, not before, and also
// when the removal fails. Without a hold nothing is touched and the result is 0; a marker already
// missing (ENOENT) counts as removed.
int forget_pending_backup(const QString& marker, const std::shared_ptr<FileLock>& hold,
                          const std::function<void()>& fault) {
    if (!hold) return 0;
    int code = 0;
    if (!marker.isEmpty() && hold->locks(marker)) {
        try {
            if (fault) fault();
            if (::unlink(QFile::encodeName(marker).constData()) != 0 && errno != ENOENT) code = errno;
        } catch (const std::system_error& e) {
            code = e.code().value();
        }
    }
    hold->release();
    return code;
}

// This guards the folder removal in abandon_prepared_import: an empty path, the target itself or a
// folder elsewhere is refused. For a target /home/a/lib, only a folder directly in /home/a whose
// name starts with STAGING_PREFIX passes.
bool controlled_staging(const PreparedImport& prepared) {
    const QString staging = backup_files::clean_path(prepared.staging_dir),
                  target = backup_files::clean_path(prepared.target_data_dir);
    return !prepared.staging_dir.isEmpty() && staging != target &&
           QFileInfo(staging).absolutePath() == QFileInfo(target).absolutePath() &&
           QFileInfo(staging).fileName().startsWith(STAGING_PREFIX);
}

}  // namespace detail

using detail::controlled_staging;
using detail::fault_point;
using detail::forget_pending_backup;

// An empty function turns the hook off, since fault_point tests it before calling.
void set_import_fault_hook(std::function<void(const QString& step)> hook) { fault_hook() = std::move(hook); }

QString pending_backup_marker(const QString& backup_path) {
    const QFileInfo backup(backup_path);
    return QDir(backup.absolutePath()).filePath(PENDING_BACKUP_PREFIX + backup.fileName());
}

// Both paths are cleaned before comparing, so two spellings that differ only in form still match.
// No record, or an empty path on either side, gives false.
bool names_kept_backup(const QString& data_dir, const QString& backup_path) {
    const std::optional<swap_journal::Outcome> recorded = swap_journal::recorded_outcome(data_dir);
    return recorded && !backup_path.isEmpty() && !recorded->kept_backup.isEmpty() &&
           backup_files::clean_path(recorded->kept_backup) == backup_files::clean_path(backup_path);
}

// The outcome is recorded before the marker goes: a kill in between leaves a marked backup that a
// record already names. A failed record is only logged, and the marker is still removed so that
// the kept backup is not taken for an unfinished import's.
void keep_prepared_backup(const PreparedImport& prepared) {
    if (!prepared.backup_path.isEmpty() && backup_files::is_regular_file(prepared.backup_path)) {
        try {
            swap_journal::record_outcome(prepared.target_data_dir,
                                         {QStringLiteral("已取消覆盖导入"),
                                          QStringLiteral("已取消覆盖导入，资料库未作任何更改。导入前备份保留在：%1")
                                              .arg(visible_text(QDir::toNativeSeparators(prepared.backup_path))),
                                          false, prepared.backup_path});
        } catch (const std::exception& e) {
            logger().warning(QStringLiteral("Kept pre-import backup not recorded: %1").arg(e.what()));
        }
    }
    fault_point(QStringLiteral("keep-backup"));
    forget_pending_backup(prepared.backup_marker, prepared.backup_marker_hold);
}

bool abandon_prepared_import(const PreparedImport& prepared) {
    const QString target = backup_files::clean_path(prepared.target_data_dir);
    const QString backup = prepared.backup_path;
    bool gone = true;
    if (!backup.isEmpty() && backup_files::is_regular_file(backup)) {
        // Marked while it goes: a kill half-way leaves it to the next start's sweep, never to a
        // record that names a backup that is gone.
        std::shared_ptr<FileLock> hold = prepared.backup_marker_hold;
        QString marker = prepared.backup_marker;
        // The prepared hold is reused only while it still locks the marker of that name; otherwise
        // a marker is made again at the place derived from the backup's path.
        if (!hold || marker.isEmpty() || !hold->locks(marker)) {
            marker = pending_backup_marker(backup);
            FileLock lock = FileLock::create(marker, target.toUtf8());
            // A marker whose removal failed at the confirmation names this data folder already.
            if (!lock.locked() && backup_files::exists_no_follow(marker)) lock = FileLock::take(marker);
            hold = lock.locked() ? std::make_shared<FileLock>(std::move(lock)) : nullptr;
        }
        if (hold) {
            // The record goes before the file, so at no moment does it name a backup that has been
            // deleted.
            if (names_kept_backup(target, backup)) swap_journal::clear_outcome(target);
            fault_point(QStringLiteral("withdraw-backup"));
            if (::unlink(QFile::encodeName(backup).constData()) != 0 && errno != ENOENT) {
                // Left marked: the next start's sweep tries again.
                logger().warning(
                    QStringLiteral("Could not remove the pre-import backup %1: %2").arg(backup, errno_text(errno)));
                hold->release();
            } else {
                forget_pending_backup(marker, hold);
            }
        } else {
            // It cannot be marked: it stays, and the caller says where.
            logger().warning(QStringLiteral("Pre-import backup kept, no marker could be made: %1").arg(backup));
            gone = false;
        }
    } else {
        forget_pending_backup(prepared.backup_marker, prepared.backup_marker_hold);
    }
    // This also covers a backup that was no regular file above, whose record was not yet cleared.
    // With gone false the backup stays, and so does its record.
    if (gone && names_kept_backup(target, backup)) swap_journal::clear_outcome(target);
    if (controlled_staging(prepared)) backup_files::remove_item(backup_files::clean_path(prepared.staging_dir));
    return gone;
}

}  // namespace qimu::library_import
