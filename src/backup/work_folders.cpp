#include "backup/work_folders.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include "backup/backup_files.h"
#include "backup/backup_packages.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/process_linux.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

// Work folders of a run that are removed once no live run holds them.
const QStringList& SWEPT_PREFIXES() {
    static const QStringList prefixes = {QStringLiteral(".qimu-restore-new-"), QStringLiteral(".qimu-counts-"),
                                         QStringLiteral(".qimu-import-source-"), library_import::STAGING_PREFIX};
    return prefixes;
}

// A replaced data folder on its way out: nothing in it is wanted from the moment it is named so.
const QString FAILED_PREFIX = QStringLiteral(".qimu-import-failed-");

const QStringList& ROLLBACK_PREFIXES() {
    static const QStringList prefixes = {QStringLiteral(".qimu-restore-rollback-"), library_import::ROLLBACK_PREFIX};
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

// Whether anything but folders (and the folder's own holder file) lies below `folder`.
bool holds_files(const QString& folder, bool top = true) {
    for (const QFileInfo& entry : entries_of(folder)) {
        if (top && entry.fileName() == HOLDER_FILE_NAME) continue;
        if (!is_real_directory(entry.filePath()) || holds_files(entry.filePath(), false)) return true;
    }
    return false;
}

// The previous libraries that the markers in `parent` keep (one marker per data root).
QStringList marked_folders(const QString& parent) {
    QStringList out;
    for (const QFileInfo& marker : QDir(parent).entryInfoList({MARKER_PREFIX + QStringLiteral("*.json")},
                                                              QDir::Files | QDir::Hidden | QDir::System)) {
        const QString root_name = marker.fileName().mid(MARKER_PREFIX.size()).chopped(5);
        for (const QString& folder : backup_service::pending_restore_leftovers(QDir(parent).filePath(root_name)))
            out << QFileInfo(folder).fileName();
    }
    return out;
}

// A work item of this data root (or of no known one: an earlier build's) that nothing alive holds.
bool ours_and_abandoned(const HolderState& state, const QString& root) {
    return abandoned(state) && (!state.has_holder || state.owner == root);
}

// A rollback folder that neither a journal nor a marker names.
void settle_unnamed_rollback(const QString& path, const QString& root, InterruptedWork& work) {
    const HolderState state = holder_state(path);
    if (state.held || (state.has_holder && state.owner != root)) return;
    if (!holds_files(path)) {
        if (abandoned(state)) work.leftovers << path;
        return;
    }
    if (state.has_holder) {
        // This data root's previous library: it is treated as the marker's are.
        try {
            backup_service::record_previous_library(root, path);
            logger().warning(QStringLiteral("Previous library named in the marker: %1").arg(path));
            return;
        } catch (const std::exception&) {
            logger().warning(QStringLiteral("Could not name a previous library in the marker: %1: %2")
                                 .arg(path, error_message(std::current_exception())));
        }
    }
    // Of an earlier build, which named none: it may be the only copy of some library, so it stays,
    // and the user is told where.
    logger().warning(QStringLiteral("Kept a rollback folder no journal names: %1").arg(path));
    work.notices << QStringLiteral(
                        "资料库旁有一份未登记的旧资料库副本：%1。它可能是早先一次被中断的恢复或导入留下的；"
                        "确认不再需要后可手动删除。")
                        .arg(QDir::toNativeSeparators(path));
}

// The temporary sibling of a journal or a marker that a killed run was writing; it names the
// process that wrote it.
bool stale_record_temp(const QString& name) {
    static const QRegularExpression temp(
        QStringLiteral("^\\.\\.qimu-(swap-journal|swap-outcome|restore-previous)-.+\\.json\\.(\\d+)\\.tmp$"));
    const QRegularExpressionMatch match = temp.match(name);
    if (!match.hasMatch()) return false;
    const qint64 pid = match.captured(2).toLongLong();
    return pid > 0 && !platform::process_is_alive(pid);
}

// Work folders beside the data root that no journal or marker names.
void list_parent_leftovers(const QString& root, const QString& parent, InterruptedWork& work) {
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
        const QString path = entry.absoluteFilePath();
        if (named.contains(name)) continue;
        if (stale_record_temp(name)) {
            work.leftovers << path;
        } else if (name.startsWith(FAILED_PREFIX)) {
            const HolderState state = holder_state(path);
            if (state.own_user && !state.held) work.leftovers << path;
        } else if (starts_with_any(name, SWEPT_PREFIXES())) {
            if (ours_and_abandoned(holder_state(path), root)) work.leftovers << path;
        } else if (starts_with_any(name, ROLLBACK_PREFIXES())) {
            settle_unnamed_rollback(path, root, work);
        }
    }
}

// The text of a small file, read without following a link; empty when it cannot be read.
QString small_text(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    QByteArray text(4096, Qt::Uninitialized);
    const ssize_t n = ::read(fd, text.data(), size_t(text.size()));
    ::close(fd);
    return n > 0 ? QString::fromUtf8(text.left(n)) : QString();
}

// Staging folders and partial archives of backups in a backup folder, and the pre-import backups
// of imports that were killed before their confirmation named them: such a backup goes as a
// cancel takes it back. A folder that only held what is removed goes with it.
void list_backup_leftovers(const QString& root, const QString& folder, InterruptedWork& work) {
    static const QRegularExpression package_temp(QStringLiteral("^\\..+\\.qimubackup\\.[0-9a-f]{32}\\.tmp$"),
                                                 QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression import_temp(QStringLiteral("^栖木资料库完整备份-.+\\.zip\\.tmp$"));
    const QFileInfoList found = entries_of(folder);
    const qsizetype listed_before = work.leftovers.size();
    QSet<QString> going;
    for (const QFileInfo& entry : found) {
        const QString name = entry.fileName();
        if (name.startsWith(library_import::PENDING_BACKUP_PREFIX)) {
            // Its text is written before its name appears, and it is held from then on.
            const HolderState state = holder_state(entry.absoluteFilePath());
            const QString owner = small_text(entry.absoluteFilePath());
            if (!state.own_user || state.held || (owner.isEmpty() ? state.fresh : owner != root)) continue;
            const QString backup = QDir(folder).filePath(name.mid(library_import::PENDING_BACKUP_PREFIX.size()));
            // An import that passed its confirmation named its backup in the record for the next
            // start before it let go of the marker: that backup is the user's, whatever the marker says.
            if (!owner.isEmpty() && backup_files::is_regular_file(backup) &&
                !library_import::names_kept_backup(root, backup)) {
                logger().warning(
                    QStringLiteral("Pre-import backup of an import killed before its confirmation, to be removed: %1")
                        .arg(backup));
                work.leftovers << backup;
                going << QFileInfo(backup).fileName();
            }
            // After its backup: a sweep stopped half-way leaves the marker to the next.
            work.leftovers << entry.absoluteFilePath();
            going << name;
        } else if (name.startsWith(QStringLiteral(".qimu-backup-"))) {
            if (ours_and_abandoned(holder_state(entry.absoluteFilePath()), root))
                work.leftovers << entry.absoluteFilePath();
        } else if (package_temp.match(name).hasMatch() || import_temp.match(name).hasMatch()) {
            // A partial archive is its own lock while it is written; it names no data root, and
            // one that nobody holds any more is of no use to anyone.
            if (abandoned(holder_state(entry.absoluteFilePath()))) work.leftovers << entry.absoluteFilePath();
        }
    }
    for (qsizetype i = listed_before; i < work.leftovers.size(); ++i) going << QFileInfo(work.leftovers[i]).fileName();
    const bool emptied = !found.isEmpty() && std::all_of(found.begin(), found.end(), [&](const QFileInfo& entry) {
        return going.contains(entry.fileName());
    });
    if (emptied) work.leftovers << folder + QLatin1Char('/');
}

QString swap_action(const swap_journal::Swap& swap) {
    return swap.kind == swap_journal::IMPORT ? QStringLiteral("覆盖导入资料库") : QStringLiteral("恢复资料库");
}

QString backup_note(const swap_journal::Swap& swap) {
    if (swap.backup_path.isEmpty()) return QString();
    return (swap.kind == swap_journal::IMPORT ? QStringLiteral("导入前备份：") : QStringLiteral("恢复前备份：")) +
           visible_text(QDir::toNativeSeparators(swap.backup_path)) + QStringLiteral("。");
}

QString work_path(const swap_journal::Move& move) { return move.saved; }
QString work_path(const swap_journal::Install& install) { return install.from; }

// The work folders beside the data root (in `parent`) that a journal's items lie in.
template <class Item>
QStringList top_folders(const QList<Item>& items, const QString& parent) {
    QStringList folders;
    for (const Item& item : items) {
        const QString below = work_path(item).mid(parent.size() + 1).section(QLatin1Char('/'), 0, 0);
        const QString folder = QDir(parent).filePath(below);
        if (!folders.contains(folder)) folders << folder;
    }
    return folders;
}

// Where the previous items lie while the swap is not undone: the work folders they were moved to.
QString previous_place(const swap_journal::Swap& swap) {
    QStringList folders = top_folders(swap.moves, QFileInfo(backup_files::clean_path(swap.data_root)).absolutePath());
    folders.removeIf([](const QString& folder) { return !backup_files::exists_no_follow(folder); });
    for (QString& folder : folders) folder = QDir::toNativeSeparators(folder);
    return folders.join(QStringLiteral("、"));
}

const QString READ_ONLY_THIS_TIME = QStringLiteral("栖木本次以只读方式打开，下次启动时会再次尝试还原。");

// Puts back what the journal names, or says why not; `held`: this run has the swap lock.
void settle(const swap_journal::Swap& swap, bool held, InterruptedWork& work) {
    const QString root = backup_files::clean_path(swap.data_root);
    const QString parent = QFileInfo(root).absolutePath();
    // What the swap recorded for a start after a kill before or after its journal: the
    // journal's own account replaces it.
    if (held) swap_journal::clear_outcome(root);
    const QString action = swap_action(swap);
    if (!held) {
        work.aside = swap.moves;
        work.notices << QStringLiteral("上次%1时栖木被中断；资料库文件夹当前不可写，未能自动还原。原资料保存在：%2。%3%4")
                            .arg(action, previous_place(swap), backup_note(swap), READ_ONLY_THIS_TIME);
        return;
    }
    const swap_journal::UndoOutcome undone = swap_journal::undo(swap);
    if (!undone.complete()) {
        work.aside = swap.moves;
        work.notices << QStringLiteral("上次%1时栖木被中断，未能完整还原：%2。原资料保存在：%3。%4%5")
                            .arg(action, undone.notes.join(QStringLiteral(" | ")), previous_place(swap),
                                 backup_note(swap), READ_ONLY_THIS_TIME);
        return;
    }
    work.unsettled = false;
    work.library_put_back = true;
    logger().warning(QStringLiteral("Interrupted %1 undone: the previous library is back").arg(swap.kind));
    work.notices << QStringLiteral("上次%1时栖木被中断，已自动还原为%2的资料库，资料完整。%3")
                        .arg(action,
                             swap.kind == swap_journal::IMPORT ? QStringLiteral("导入前") : QStringLiteral("恢复前"),
                             backup_note(swap));
    // The folders the swap saved into are empty shells now, not previous libraries, and what it
    // would have installed is of no use: this data root's, all of it.
    const QStringList saved = top_folders(swap.moves, parent);
    try {
        backup_service::forget_previous_libraries(root, saved);
    } catch (const std::exception&) {
        logger().warning(QStringLiteral("Could not update the previous-library marker: %1")
                             .arg(error_message(std::current_exception())));
    }
    for (const QString& folder : saved + top_folders(swap.installs, parent)) {
        const HolderState state = holder_state(folder);
        if (backup_files::exists_no_follow(folder) && state.own_user && !state.held &&
            !(saved.contains(folder) && holds_files(folder)))
            work.leftovers << folder;
    }
}

}  // namespace

FileLock hold_work_folder(const QString& folder, const QString& data_root) {
    return hold_folder(folder, backup_files::clean_path(data_root));
}

InterruptedWork settle_interrupted_swap(const QString& data_root, bool keep_hold) {
    InterruptedWork work;
    const QString root = backup_files::clean_path(data_root);
    const QString parent = QFileInfo(root).absolutePath();
    const QString journal = swap_journal::journal_path(root);
    const bool parent_writable =
        ::faccessat(AT_FDCWD, QFile::encodeName(parent).constData(), W_OK | X_OK, AT_EACCESS) == 0;
    std::optional<swap_journal::Hold> hold;
    auto busy = [&] {
        work.unsettled = work.busy = true;
        QString notice = QStringLiteral("资料库正由另一个正在运行的栖木恢复或导入，本次以只读方式打开。");
        // A run whose rollback did not finish holds the lock until it ends: where the library is
        // meanwhile is what this start can tell.
        try {
            if (const std::optional<swap_journal::Swap> swap = swap_journal::pending(root)) {
                work.aside = swap->moves;
                if (const QString place = previous_place(*swap); !place.isEmpty()) {
                    notice += QStringLiteral("原资料目前保存在：%1。").arg(place);
                }
            }
        } catch (const std::exception&) {
            logger().warning(QStringLiteral("Swap journal of a running copy not read: %1")
                                 .arg(error_message(std::current_exception())));
        }
        work.notices << notice;
        logger().warning(notice);
        return work;
    };
    if (keep_hold && parent_writable) {
        hold = swap_journal::hold(root, swap_journal::HOLD_WAIT_MS, swap_journal::HOLDER_NATIVE_HOST);
        if (!hold) return busy();
    }
    if (!backup_files::exists_no_follow(journal)) {
        // The lock file of a swap whose run was killed after its journal went.
        if (!hold && parent_writable && backup_files::exists_no_follow(swap_journal::lock_path(root)))
            swap_journal::hold(root);
        if (keep_hold && hold) work.hold = std::make_shared<swap_journal::Hold>(std::move(*hold));
        return work;
    }
    work.unsettled = true;
    try {
        if (parent_writable && !hold) {
            // Another start or the browser's native host may be settling it this very moment.
            hold = swap_journal::hold(root, swap_journal::HOLD_WAIT_MS, swap_journal::HOLDER_START);
            if (!hold) return busy();
        }
        if (hold && !backup_files::exists_no_follow(journal)) {
            work.unsettled = false;  // its run ended meanwhile
        } else if (const std::optional<swap_journal::Swap> swap = swap_journal::pending(root); !swap) {
            work.unsettled = false;
        } else {
            settle(*swap, hold.has_value(), work);
        }
    } catch (const std::exception&) {
        const QString error = error_message(std::current_exception());
        logger().error(QStringLiteral("Swap journal not settled: %1").arg(error));
        work.notices << QStringLiteral(
                            "发现上次中断的恢复或导入记录，但无法处理：%1。原资料可能在资料库旁以“.qimu-”开头的"
                            "文件夹中。%2")
                            .arg(error, READ_ONLY_THIS_TIME);
    }
    for (const QString& notice : work.notices) logger().warning(notice);
    // What a complete undo found is kept for the window while the lock is still held: a window
    // that starts meanwhile finds it, and a start that hands over or shows no window need not
    // keep it itself.
    if (!work.unsettled && hold && !work.notices.isEmpty()) {
        try {
            swap_journal::record_outcome(root, {QStringLiteral("上次操作被中断"), work.notices.join(QStringLiteral("\n\n"))});
            work.notices_recorded = work.notices.size();
        } catch (const std::exception&) {
            logger().warning(QStringLiteral("Could not keep the notices for the next start: %1")
                                 .arg(error_message(std::current_exception())));
        }
    }
    // Kept for the run while the journal stays, so that no other copy tries meanwhile.
    if ((work.unsettled || keep_hold) && hold) work.hold = std::make_shared<swap_journal::Hold>(std::move(*hold));
    return work;
}

QString place_now(const InterruptedWork& work, const QString& path) {
    const QString clean = backup_files::clean_path(path);
    for (const swap_journal::Move& move : work.aside) {
        const QString live = backup_files::clean_path(move.live);
        if ((clean == live || clean.startsWith(live + QLatin1Char('/'))) &&
            backup_files::exists_no_follow(move.saved)) {
            return backup_files::clean_path(move.saved) + clean.mid(live.size());
        }
    }
    return clean;
}

void list_work_leftovers(const QString& data_root, bool swap_settled, InterruptedWork& work) {
    const QString root = backup_files::clean_path(data_root);
    const QString parent = QFileInfo(root).absolutePath();
    // Beside a swap still to settle nothing is removed.
    if (swap_settled) list_parent_leftovers(root, parent, work);
    list_backup_leftovers(root, QDir(parent).filePath(DEFAULT_BACKUP_FOLDER_NAME), work);
    list_backup_leftovers(root, QDir(parent).filePath(library_import::IMPORT_BACKUP_FOLDER_NAME), work);
    work.leftovers.removeDuplicates();
}

InterruptedWork settle_interrupted_work(const QString& data_root) {
    InterruptedWork work = settle_interrupted_swap(data_root);
    list_work_leftovers(data_root, !work.unsettled, work);
    return work;
}

void remove_work_leftovers(const QStringList& paths) {
    // Test hook: a slow sweep, as a large staging folder makes it.
    if (const int delay = qEnvironmentVariableIntValue("QIMU_TEST_SWEEP_DELAY_MS"); delay > 0 && !paths.isEmpty())
        QThread::msleep(ulong(delay));
    for (const QString& path : paths) {
        if (path.endsWith(QLatin1Char('/'))) {
            // Only while it is empty: a run that has begun to write in it meanwhile keeps it.
            if (QDir().rmdir(path)) logger().info(QStringLiteral("Removed an emptied backup folder: %1").arg(path));
            continue;
        }
        if (backup_files::remove_item(path)) {
            logger().info(QStringLiteral("Removed work left by an interrupted run: %1").arg(path));
        } else {
            logger().warning(QStringLiteral("Could not remove work left by an interrupted run: %1").arg(path));
        }
    }
}

OutcomeRelease::OutcomeRelease(QString data_root, std::optional<swap_journal::Outcome> told)
    : data_root_(std::move(data_root)), outcome_(std::move(told)) {}

void OutcomeRelease::told() {
    const std::lock_guard<std::mutex> lock(mutex_);
    told_ = true;
    release_locked();
}

void OutcomeRelease::swept() {
    const std::lock_guard<std::mutex> lock(mutex_);
    swept_ = true;
    release_locked();
}

void OutcomeRelease::release_locked() {
    if (!told_ || !swept_) return;
    const std::optional<swap_journal::Outcome> now = swap_journal::recorded_outcome(data_root_);
    const auto same = [](const swap_journal::Outcome& a, const swap_journal::Outcome& b) {
        return a.title == b.title && a.text == b.text && a.warning == b.warning && a.kept_backup == b.kept_backup;
    };
    // A record written since (an import cancelled in this run, for the next start) is not the one told.
    if (now.has_value() != outcome_.has_value() || (now && !same(*now, *outcome_))) return;
    if (now && !now->kept_backup.isEmpty() &&
        backup_files::exists_no_follow(library_import::pending_backup_marker(now->kept_backup))) {
        // The sweep could not remove the marker: the record keeps the backup for the next start.
        logger().warning(
            QStringLiteral("Swap outcome kept: the backup it names is still marked: %1").arg(now->kept_backup));
        return;
    }
    swap_journal::clear_outcome(data_root_);
}

}  // namespace qimu
