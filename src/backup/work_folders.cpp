#include "backup/work_folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "backup/backup_files.h"
#include "backup/backup_packages.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "core/error.h"
#include "core/logging.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

const QStringList& SWEPT_PREFIXES() {
    static const QStringList prefixes = {QStringLiteral(".qimu-restore-new-"), QStringLiteral(".qimu-counts-"),
                                         QStringLiteral(".qimu-import-source-"), library_import::STAGING_PREFIX,
                                         QStringLiteral(".qimu-import-failed-")};
    return prefixes;
}

const QStringList& ROLLBACK_PREFIXES() {
    static const QStringList prefixes = {QStringLiteral(".qimu-restore-rollback-"),
                                         QStringLiteral(".qimu-import-rollback-")};
    return prefixes;
}

const QString MARKER_PREFIX = QStringLiteral(".qimu-restore-previous-");

bool starts_with_any(const QString& name, const QStringList& prefixes) {
    for (const QString& prefix : prefixes) {
        if (name.startsWith(prefix)) return true;
    }
    return false;
}

using backup_files::is_real_directory;

QFileInfoList entries_of(const QString& folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

// Whether anything but folders lies below `folder`.
bool holds_files(const QString& folder) {
    for (const QFileInfo& entry : entries_of(folder)) {
        if (!is_real_directory(entry.filePath()) || holds_files(entry.filePath())) return true;
    }
    return false;
}

// The previous libraries that the restore markers in `parent` keep (one marker per data root).
QStringList marked_folders(const QString& parent) {
    QStringList out;
    for (const QFileInfo& marker :
         QDir(parent).entryInfoList({MARKER_PREFIX + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString root_name = marker.fileName().mid(MARKER_PREFIX.size()).chopped(5);
        for (const QString& folder : backup_service::pending_restore_leftovers(QDir(parent).filePath(root_name)))
            out << QFileInfo(folder).fileName();
    }
    return out;
}

// Work folders beside the data root that no journal or marker names.
void list_parent_leftovers(const QString& parent, QStringList& leftovers) {
    QStringList named;
    try {
        named = swap_journal::named_work_folders(parent) + marked_folders(parent);
    } catch (const std::exception&) {
        // What the journal needs is unknown: nothing beside the data root is removed.
        logger().warning(
            QStringLiteral("Work folders beside the data root kept: %1").arg(error_message(std::current_exception())));
        return;
    }
    for (const QFileInfo& entry : entries_of(parent)) {
        const QString name = entry.fileName();
        if (named.contains(name)) continue;
        if (starts_with_any(name, SWEPT_PREFIXES())) {
            leftovers << entry.absoluteFilePath();
        } else if (starts_with_any(name, ROLLBACK_PREFIXES())) {
            // A rollback folder of an earlier build, which wrote no journal, may hold the only
            // copy of a library.
            if (holds_files(entry.absoluteFilePath())) {
                logger().warning(
                    QStringLiteral("Kept a rollback folder no journal names: %1").arg(entry.absoluteFilePath()));
            } else {
                leftovers << entry.absoluteFilePath();
            }
        }
    }
}

// Staging folders and partial archives of backups in a backup folder.
void list_backup_leftovers(const QString& folder, QStringList& leftovers) {
    static const QRegularExpression package_temp(QStringLiteral("^\\..+\\.qimubackup\\.[0-9a-f]{32}\\.tmp$"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression import_temp(QStringLiteral("^栖木资料库完整备份-.+\\.zip\\.tmp$"));
    for (const QFileInfo& entry : entries_of(folder)) {
        const QString name = entry.fileName();
        if (name.startsWith(QStringLiteral(".qimu-backup-")) || package_temp.match(name).hasMatch() ||
            import_temp.match(name).hasMatch()) {
            leftovers << entry.absoluteFilePath();
        }
    }
}

QString swap_action(const swap_journal::Swap& swap) {
    return swap.kind == swap_journal::IMPORT ? QStringLiteral("覆盖导入资料库") : QStringLiteral("恢复资料库");
}

QString backup_note(const swap_journal::Swap& swap) {
    if (swap.backup_path.isEmpty()) return QString();
    return (swap.kind == swap_journal::IMPORT ? QStringLiteral("导入前备份：") : QStringLiteral("恢复前备份：")) +
           QDir::toNativeSeparators(swap.backup_path);
}

}  // namespace

bool interrupted_swap_pending(const QString& data_root) {
    return QFileInfo::exists(swap_journal::journal_path(data_root));
}

InterruptedWork settle_interrupted_work(const QString& data_root, bool may_write) {
    InterruptedWork work;
    const QString root = QDir::cleanPath(QFileInfo(data_root).absoluteFilePath());
    const QString parent = QFileInfo(root).absolutePath();
    bool swap_left = false;
    try {
        if (const std::optional<swap_journal::Swap> swap = swap_journal::pending(root)) {
            swap_left = true;
            const QString action = swap_action(*swap);
            if (!may_write) {
                work.notices << QStringLiteral("上次%1时栖木被中断；资料库文件夹当前不可写，未能自动还原。%2")
                                    .arg(action, backup_note(*swap));
            } else {
                const swap_journal::UndoOutcome undone = swap_journal::undo(*swap);
                work.library_put_back = true;
                if (undone.complete()) {
                    swap_left = false;
                    logger().warning(
                        QStringLiteral("Interrupted %1 undone: the previous library is back").arg(swap->kind));
                    work.notices << QStringLiteral("上次%1时栖木被中断，已自动还原为%2的资料库，资料完整。")
                                        .arg(action, swap->kind == swap_journal::IMPORT ? QStringLiteral("导入前")
                                                                                        : QStringLiteral("恢复前"));
                } else {
                    work.notices << QStringLiteral("上次%1时栖木被中断，未能完整还原：%2。%3")
                                        .arg(action, undone.notes.join(QStringLiteral(" | ")), backup_note(*swap));
                }
            }
        }
    } catch (const std::exception&) {
        swap_left = true;
        const QString error = error_message(std::current_exception());
        logger().error(QStringLiteral("Swap journal not settled: %1").arg(error));
        work.notices << QStringLiteral("发现上次中断的恢复或导入记录，但无法处理：%1").arg(error);
    }
    for (const QString& notice : work.notices) logger().warning(notice);
    if (!may_write) return work;
    // Beside a swap still to settle nothing is removed.
    if (!swap_left) list_parent_leftovers(parent, work.leftovers);
    list_backup_leftovers(QDir(parent).filePath(DEFAULT_BACKUP_FOLDER_NAME), work.leftovers);
    list_backup_leftovers(QDir(parent).filePath(library_import::IMPORT_BACKUP_FOLDER_NAME), work.leftovers);
    return work;
}

void remove_work_leftovers(const QStringList& paths) {
    for (const QString& path : paths) {
        if (backup_files::remove_item(path)) {
            logger().info(QStringLiteral("Removed work left by an interrupted run: %1").arg(path));
        } else {
            logger().warning(QStringLiteral("Could not remove work left by an interrupted run: %1").arg(path));
        }
    }
}

}  // namespace qimu
