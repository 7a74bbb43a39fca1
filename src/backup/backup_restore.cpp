// Restore of a complete-library package: check, pre-restore package, extraction, move aside,
// install, health check and counts, with the previous items put back on any failure.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "backup/backup_packages.h"
#include "backup/backup_files.h"
#include "backup/backup_service.h"
#include "backup/library_import.h"
#include "backup/stored_paths.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "core/atomic_file.h"
#include "core/hashing.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/zip.h"

namespace qimu {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

std::function<void(const QString&, int)>& fault_hook() {
    static std::function<void(const QString&, int)> hook;
    return hook;
}

void fault(const QString& step, int number) {
    if (fault_hook()) fault_hook()(step, number);
}

const QString NEW_PREFIX = QStringLiteral(".qimu-restore-new-");
const QString ROLLBACK_PREFIX = QStringLiteral(".qimu-restore-rollback-");
const QString MARKER_PREFIX = QStringLiteral(".qimu-restore-previous-");

using backup_files::exists_no_follow;
using backup_files::remove_item;
using backup_files::rename_item;

// A work folder beside the data root, held for as long as `hold` lives.
QString make_work_folder(const QString& parent, const QString& prefix, const QString& data_root, FileLock& hold) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = QDir(parent).filePath(prefix + backup_files::random_hex(16));
        if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0) {
            hold = hold_work_folder(path, data_root);
            return path;
        }
        if (errno != EEXIST) {
            const int code = errno;
            throw with_detail(
                RestoreError(QStringLiteral("恢复失败，已自动回滚到恢复前状态：无法在 %1 中创建文件夹（%2）")
                                 .arg(QDir::toNativeSeparators(parent), errno_advice(code)),
                             ErrorKind::Io),
                QStringLiteral("%1: %2").arg(errno_text(code), path));
        }
    }
    throw with_detail(RestoreError(QStringLiteral("恢复失败，已自动回滚到恢复前状态：无法在 %1 中创建文件夹（%2）")
                                       .arg(QDir::toNativeSeparators(parent), errno_advice(EEXIST)),
                                   ErrorKind::Io),
                      errno_text(EEXIST));
}

// The scope of a restore, relative to the data root: databases, configuration files, payload
// folders, and the document folders that the package says it covers.
QStringList restore_scope(const Json& manifest) {
    QStringList scope;
    for (const DatabaseFile& database : DATABASE_FILES()) scope << database.file_name;
    scope << SAFE_CONFIG_FILES();
    scope << PAYLOAD_DIRECTORIES();
    scope << backup_service::_covered_documents(manifest);
    return scope;
}

QStringList side_files() {
    QStringList out;
    for (const DatabaseFile& database : DATABASE_FILES()) {
        out << database.file_name + QStringLiteral("-wal") << database.file_name + QStringLiteral("-shm");
    }
    return out;
}

// What a failed check after the swap tells the user besides its cause.
const QString ROLLED_BACK_NOTE = QStringLiteral("已自动回滚，恢复前的资料库仍在原处，未作任何更改。");

// "素材：应为 41，实际为 40" for each count that differs, in display order, then any other keys.
QString count_differences(const QList<QPair<QString, qint64>>& expected,
                          const QList<QPair<QString, qint64>>& measured) {
    QMap<QString, qint64> want, have;
    for (const auto& [key, value] : expected) want.insert(key, value);
    for (const auto& [key, value] : measured) have.insert(key, value);
    QStringList keys;
    for (const auto& [key, label] : COUNT_LABELS()) keys << key;
    for (const QString& key : want.keys() + have.keys()) {
        if (!keys.contains(key)) keys << key;
    }
    QStringList lines;
    for (const QString& key : keys) {
        if (want.contains(key) == have.contains(key) && want.value(key) == have.value(key)) continue;
        QString label = key;
        for (const auto& [known, text] : COUNT_LABELS()) {
            if (known == key) label = text;
        }
        auto number = [](const QMap<QString, qint64>& map, const QString& key) {
            return map.contains(key) ? QString::number(map.value(key)) : QStringLiteral("无");
        };
        lines << QStringLiteral("%1：应为 %2，实际为 %3").arg(label, number(want, key), number(have, key));
    }
    return lines.join(QStringLiteral("；"));
}

bool same_counts(const QList<QPair<QString, qint64>>& a, const QList<QPair<QString, qint64>>& b) {
    QMap<QString, qint64> ma, mb;
    for (const auto& [k, v] : a) ma.insert(k, v);
    for (const auto& [k, v] : b) mb.insert(k, v);
    return ma == mb && ma.size() == a.size() && mb.size() == b.size();
}

QList<QPair<QString, qint64>> manifest_counts(const Json& manifest) {
    QList<QPair<QString, qint64>> out;
    if (!manifest.contains("counts") || !manifest["counts"].is_object()) return out;
    for (auto it = manifest["counts"].begin(); it != manifest["counts"].end(); ++it) {
        const std::optional<qint64> number = backup_service::_whole_number(it.value());
        if (!number) throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
        out << qMakePair(from_std(it.key()), *number);
    }
    return out;
}

// Refuses, before anything is written, a package that would not fit or that expands too far:
// the extraction beside the data root, the pre-restore package in the backup folder (its database
// snapshots, and an archive at most the size of what it packs) and a margin must fit on their
// volumes. The listing was checked, so the sizes the manifest declares are the archive's.
void check_room(const QString& package, const Json& manifest, const QString& data_root, const QString& backup_root) {
    // The same reading of every size as the verification's. The sum stops at a bound far above any
    // disk, so that adding the other needs to it cannot wrap.
    constexpr qint64 bound = std::numeric_limits<qint64>::max() / 4;
    qint64 declared = 0;
    if (manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& item : manifest["files"]) {
            const std::optional<qint64> size =
                item.is_object() && item.contains("size") ? backup_service::_whole_number(item["size"]) : std::nullopt;
            if (!size) throw BackupVerificationError(QStringLiteral("备份缺少有效 manifest.json"));
            declared = std::min(bound, declared + std::min(bound, *size));
        }
    }
    const QString refusal = backup_files::expansion_refusal(declared, QFileInfo(package).size());
    if (!refusal.isEmpty()) throw BackupVerificationError(refusal);

    const QDir root(data_root);
    qint64 databases = 0, other = 0;
    for (const DatabaseFile& database : DATABASE_FILES()) {
        for (const QString& suffix : {QString(), QStringLiteral("-wal")})
            databases += backup_files::bytes_below(root.filePath(database.file_name + suffix));
    }
    for (const QString& name : SAFE_CONFIG_FILES() + PAYLOAD_DIRECTORIES() + DOCUMENT_DIRECTORIES())
        other += backup_files::bytes_below(root.filePath(name));
    const QString shortfall = backup_files::space_shortfall(
        {{QFileInfo(data_root).absolutePath(), declared}, {backup_root, 2 * databases + other}});
    if (!shortfall.isEmpty())
        throw RestoreError(QStringLiteral("磁盘空间不足，恢复未开始：") + shortfall, ErrorKind::Io);
}

// ----- the marker of the previous library ---------------------------------------------------------

QStringList marker_folders(const QString& data_root) {
    QStringList out;
    const QString marker = backup_service::_restore_marker_path(data_root);
    if (!QFileInfo(marker).isFile()) return out;
    try {
        const Json json = read_json_file(marker);
        if (!json.is_object() || !json.contains("previous_data") || !json["previous_data"].is_array()) return out;
        const QString parent = QFileInfo(data_root).absolutePath();
        for (const Json& item : json["previous_data"]) {
            if (!item.is_string()) continue;
            const QFileInfo folder(from_std(item.get<std::string>()));
            // Only a rollback folder beside this data root is ever deleted through it.
            if (folder.absolutePath() == parent && (folder.fileName().startsWith(ROLLBACK_PREFIX) ||
                                                    folder.fileName().startsWith(library_import::ROLLBACK_PREFIX))) {
                out << folder.absoluteFilePath();
            }
        }
    } catch (const std::exception& failure) {
        logger().warning(
            QStringLiteral("Unreadable restore marker %1: %2").arg(marker, QString::fromUtf8(failure.what())));
    }
    return out;
}

void write_marker(const QString& data_root, const QStringList& folders) {
    const QString marker = backup_service::_restore_marker_path(data_root);
    if (folders.isEmpty()) {
        QFile::remove(marker);
        return;
    }
    Json json = Json::object();
    json["data_root"] = to_std(data_root);
    Json list = Json::array();
    for (const QString& folder : folders) list.push_back(to_std(folder));
    json["previous_data"] = list;
    write_file_atomic(marker, to_json_text(json, JsonWriteStyle::indented(2)) + '\n');
}

}  // namespace

namespace backup_service {

void set_restore_fault_hook(std::function<void(const QString& step, int number)> hook) {
    fault_hook() = std::move(hook);
}

QString _restore_marker_path(const QString& data_root) {
    const QFileInfo root(QFileInfo(data_root).absoluteFilePath());
    return QDir(root.absolutePath()).filePath(MARKER_PREFIX + root.fileName() + QStringLiteral(".json"));
}

QStringList pending_restore_leftovers(const QString& data_root) { return marker_folders(data_root); }

void record_previous_library(const QString& data_root, const QString& folder) {
    QStringList folders = marker_folders(data_root);
    const QString absolute = QFileInfo(folder).absoluteFilePath();
    if (!folders.contains(absolute)) folders << absolute;
    write_marker(data_root, folders);
}

void forget_previous_libraries(const QString& data_root, const QStringList& folders) {
    const QStringList named = marker_folders(data_root);
    QStringList kept = named;
    for (const QString& folder : folders) kept.removeAll(QFileInfo(folder).absoluteFilePath());
    if (kept != named) write_marker(data_root, kept);
}

bool discard_restore_leftovers(const QString& data_root) {
    QStringList left;
    for (const QString& folder : marker_folders(data_root)) {
        if (exists_no_follow(folder) && !remove_item(folder)) left << folder;
    }
    try {
        write_marker(data_root, left);
    } catch (const std::exception& failure) {
        logger().warning(
            QStringLiteral("Could not update the restore marker: %1").arg(QString::fromUtf8(failure.what())));
        return false;
    }
    return left.isEmpty();
}

}  // namespace backup_service

// ----- plan ------------------------------------------------------------------------------------------

RestorePlan BackupPackageService::prepare_restore(const QString& path, const std::atomic<bool>* cancelled) const {
    RestorePlan plan;
    plan.backup_path = QFileInfo(path).absoluteFilePath();
    try {
        // A package that cannot be restored here is refused before it is read in full.
        check_room(plan.backup_path, _verify_listing(plan.backup_path, cancelled), data_root, backup_root);
        plan.manifest = verify_backup(plan.backup_path, cancelled);
        plan.after_counts = manifest_counts(plan.manifest);
    } catch (const BackupCancelledError&) {
        throw BackupCancelledError(QStringLiteral("已取消验证，未作任何更改"));
    } catch (const BackupVerificationError&) {
        backup_service::_refuse_package(plan.backup_path);
    }
    if (cancelled && cancelled->load()) throw BackupCancelledError(QStringLiteral("已取消验证，未作任何更改"));
    plan.before_counts = current_counts();
    return plan;
}

// ----- extraction ------------------------------------------------------------------------------------

void BackupPackageService::_extract_verified(const QString& path, const Json& manifest, const QString& folder) const {
    struct Entry {
        QString relative;
        qint64 size = -1;
        QString sha256;
        qint64 written = 0;
        QString actual;
        QString error;   // a failure while reading or writing, in the user's words
        QString detail;  // the system's words for it, for the log
        int code = 0;    // its errno
        bool corrupt = false;
    };
    std::vector<Entry> entries;
    if (manifest.contains("files") && manifest["files"].is_array()) {
        for (const Json& item : manifest["files"]) {
            Entry e;
            e.relative = backup_service::_safe_relative(item.contains("path") && item["path"].is_string()
                                                            ? from_std(item["path"].get<std::string>())
                                                            : QString());
            if (item.contains("size")) e.size = backup_service::_whole_number(item["size"]).value_or(-1);
            if (item.contains("sha256") && item["sha256"].is_string())
                e.sha256 = from_std(item["sha256"].get<std::string>());
            entries.push_back(std::move(e));
        }
    }
    // Folders first, on this thread, so that readers only create files.
    for (const Entry& e : entries) QDir().mkpath(QFileInfo(QDir(folder).filePath(e.relative)).absolutePath());

    const int workers = package_readers(threads, qint64(entries.size()) + 1);
    std::atomic<qint64> done{0};
    auto extract_range = [&](int first) {
        std::unique_ptr<ZipReader> zip;
        try {
            zip = std::make_unique<ZipReader>(path);
        } catch (const ZipError&) {
            for (size_t i = size_t(first); i < entries.size(); i += size_t(workers)) entries[i].corrupt = true;
            return;
        }
        for (size_t i = size_t(first); i < entries.size(); i += size_t(workers)) {
            Entry& e = entries[i];
            const QString target = QDir(folder).filePath(e.relative);
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                // The work folder is ours; the user knows the entry by its place in the library.
                e.code = errno;
                e.error =
                    QStringLiteral("无法写入 %1（%2）").arg(backup_files::shown_path(e.relative), errno_advice(e.code));
                e.detail = QStringLiteral("%1: %2").arg(errno_text(e.code), target);
                continue;
            }
            Sha256Hasher sha;
            try {
                zip->read_blocks(QStringLiteral("data/") + e.relative, [&](const char* data, qint64 size) {
                    sha.update(data, size);
                    qint64 at = 0;
                    while (at < size) {
                        const ssize_t n = ::write(fd, data + at, size_t(size - at));
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            const int code = errno;
                            throw with_detail(
                                Error(QStringLiteral("无法写入 %1（%2）")
                                          .arg(backup_files::shown_path(e.relative), errno_advice(code)),
                                      code == ENOSPC || code == EDQUOT ? ErrorKind::DiskFull : ErrorKind::Io),
                                QStringLiteral("%1: %2").arg(errno_text(code), target));
                        }
                        at += n;
                    }
                    e.written += size;
                });
                e.actual = sha.hex();
            } catch (const ZipError&) {
                e.corrupt = true;
            } catch (const Error& failure) {
                e.error = failure.message();
                e.detail = failure.detail();
                e.code = failure.kind() == ErrorKind::DiskFull ? ENOSPC : 0;
            }
            ::close(fd);
            ++done;
        }
    };
    _report(QStringLiteral("正在解压并校验备份"), 0, qint64(entries.size()));
    if (workers == 1 || entries.size() < 2) {
        extract_range(0);
    } else {
        std::vector<std::thread> pool;
        for (int t = 0; t < workers; ++t) pool.emplace_back(extract_range, t);
        for (auto& t : pool) t.join();
    }
    for (const Entry& e : entries) {
        if (!e.error.isEmpty()) {
            // A volume that filled up is the whole story; which file met it first is chance.
            const QString what = e.code == ENOSPC || e.code == EDQUOT
                                     ? QStringLiteral("磁盘空间不足，请清理资料库所在磁盘的空间后重试")
                                     : e.error;
            throw with_detail(
                RestoreError(QStringLiteral("恢复失败，已自动回滚到恢复前状态：%1").arg(what), ErrorKind::Io),
                e.detail);
        }
        if (e.corrupt) throw BackupVerificationError(QStringLiteral("备份压缩包已损坏"));
        if (e.written != e.size || e.actual != e.sha256) {
            throw BackupVerificationError(
                QStringLiteral("恢复暂存文件校验失败：%1").arg(backup_files::shown_path(e.relative)));
        }
    }
    // The extracted files become the live library: they reach the disk before anything moves. A
    // disk that cannot write them back (a failing device, a thin or network volume that ran out of
    // room) stops the restore before its journal.
    if (const int code = backup_files::flush_file_system(folder, [] { fault(QStringLiteral("flush"), 1); })) {
        logger().error(QStringLiteral("Restored files not flushed: %1: %2").arg(folder, errno_text(code)));
        throw with_detail(
            RestoreError(QStringLiteral("无法把恢复的资料完整写入磁盘（%1），已停止恢复，资料库未作任何更改。")
                             .arg(errno_advice(code)),
                         ErrorKind::Io),
            errno_text(code));
    }
    const QDir extracted(folder);
    QStringList databases;
    for (const DatabaseFile& database : DATABASE_FILES()) databases << database.file_name;
    databases << AI_IMAGE_DATABASE;
    for (const QString& database : databases) {
        if (QFileInfo(extracted.filePath(database)).isFile())
            backup_service::_sqlite_check(extracted.filePath(database));
    }
}

// ----- restore ---------------------------------------------------------------------------------------

RestoreOutcome BackupPackageService::restore_backup(const QString& path, const std::function<void()>& close_connections,
                                                    const RestorePlan* given_plan) {
    wait_for_background();
    const QString package = QFileInfo(path).absoluteFilePath();
    Json manifest;
    QList<QPair<QString, qint64>> after_counts;
    try {
        if (given_plan && given_plan->backup_path == package) {
            // The plan read every byte already; a package changed since is checked in full again.
            manifest = _verify_listing(package);
            if (manifest != given_plan->manifest) manifest = verify_backup(package);
        } else {
            manifest = prepare_restore(package).manifest;
        }
        after_counts = manifest_counts(manifest);
        // The volumes may have filled since the plan was made.
        check_room(package, manifest, data_root, backup_root);
    } catch (const BackupVerificationError&) {
        backup_service::_refuse_package(package);
    }

    // Before anything changes: a start after a kill before the journal exists says that the
    // restore did not happen, and the journal, or the end of the swap, says more.
    swap_journal::record_outcome(
        data_root, {QStringLiteral("上次操作被中断"),
                    QStringLiteral("上次恢复资料库时栖木被中断，恢复没有执行，资料库仍是恢复前的资料，资料完整。")});
    RestoreOutcome outcome;
    try {
        outcome.pre_restore_path = create_backup(QStringLiteral("pre-restore"), QString(), true);
        fault(QStringLiteral("pre-restore"), 1);
    } catch (const BackupError& e) {
        swap_journal::clear_outcome(data_root);
        // "No package was made" alone would leave the user wondering about the library.
        if (e.kind() != ErrorKind::DiskFull) throw;
        throw with_detail(
            RestoreError(QStringLiteral("磁盘空间不足，无法创建恢复前备份；恢复未进行，资料库未作任何更改"),
                         ErrorKind::DiskFull),
            e.detail());
    } catch (...) {
        swap_journal::clear_outcome(data_root);
        throw;
    }

    const QString parent = QFileInfo(data_root).absolutePath();
    QString extraction, rollback;
    FileLock extraction_hold, rollback_hold;
    std::optional<swap_journal::Hold> swap_hold;
    struct Moved {
        QString live, saved;
    };
    QList<Moved> moved;
    QStringList installed;
    bool journal_written = false, recorded = false;
    auto remove_extraction = [&] {
        if (!extraction.isEmpty()) QDir(extraction).removeRecursively();
    };
    try {
        extraction = make_work_folder(parent, NEW_PREFIX, data_root, extraction_hold);
        rollback = make_work_folder(parent, ROLLBACK_PREFIX, data_root, rollback_hold);
        try {
            _extract_verified(package, manifest, extraction);
        } catch (const BackupVerificationError&) {
            backup_service::_refuse_package(package);
        }
        // Restored under another data folder (a new disk, another user account), the library's
        // files lie below this one: the paths its stores keep move with them.
        stored_paths::rebase_stored_paths(extraction,
                                          stored_paths::Relocation(stored_paths::recorded_spellings(manifest),
                                                                   data_root, stored_paths::resolved_path(data_root)),
                                          restore_scope(manifest));

        if (close_connections) close_connections();

        _report(QStringLiteral("正在原子替换资料"), 0, 0);
        swap_hold = swap_journal::hold(data_root, swap_journal::HOLD_WAIT_MS, swap_journal::RESTORE);
        if (!swap_hold) {
            throw RestoreError(QStringLiteral("恢复失败，已自动回滚到恢复前状态：") +
                               swap_journal::busy_refusal(data_root));
        }
        const QDir root(data_root), aside(rollback), fresh(extraction);
        // Every rename is written down before the first one, so that a start after a kill puts
        // the previous items back.
        swap_journal::Swap swap{swap_journal::RESTORE, data_root, outcome.pre_restore_path, {}, {}};
        for (const QString& name : restore_scope(manifest) + side_files()) {
            if (exists_no_follow(root.filePath(name)))
                swap.moves << swap_journal::Move{root.filePath(name), aside.filePath(name)};
        }
        for (const QString& name : restore_scope(manifest)) {
            if (exists_no_follow(fresh.filePath(name)))
                swap.installs << swap_journal::Install{fresh.filePath(name), root.filePath(name)};
        }
        swap_journal::begin(swap);
        journal_written = true;
        int number = 0;
        for (const swap_journal::Move& move : swap.moves) {
            fault(QStringLiteral("move-aside"), ++number);
            rename_item(move.live, move.saved);
            moved << Moved{move.live, move.saved};
        }
        number = 0;
        for (const swap_journal::Install& install : swap.installs) {
            fault(QStringLiteral("install"), ++number);
            rename_item(install.from, install.live);
            installed << install.live;
        }
        sync_folder(data_root);

        _report(QStringLiteral("正在检查恢复后的数据库"), 0, 0);
        const DatabaseHealthReport health = DatabaseHealthChecker(data_root).check();
        if (!health.healthy()) {
            throw RestoreError(QStringLiteral("恢复后健康检查失败：%1。%2").arg(health.summary(), ROLLED_BACK_NOTE));
        }
        outcome.counts = current_counts();
        if (!same_counts(outcome.counts, after_counts)) {
            throw RestoreError(QStringLiteral("恢复后的数据数量与备份记录不一致（%1）。%2")
                                   .arg(count_differences(after_counts, outcome.counts), ROLLED_BACK_NOTE));
        }
        fault(QStringLiteral("commit"), 1);
        // The previous library is named by the marker before the journal goes, so that it is
        // never left beside the data root without a name.
        backup_service::record_previous_library(data_root, rollback);
        recorded = true;
        fault(QStringLiteral("marker"), 1);
        // Once the journal is gone the restore is done: a start after a kill before the dialog
        // has said so says it instead.
        swap_journal::record_outcome(
            data_root, {QStringLiteral("恢复完成"),
                        QStringLiteral("资料库已恢复，恢复后完整性检查通过。\n\n恢复来源：%1\n恢复前备份：%2")
                            .arg(visible_text(QDir::toNativeSeparators(package)),
                                 visible_text(QDir::toNativeSeparators(outcome.pre_restore_path))),
                        false});
        swap_journal::end(data_root);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Put everything back: installed items out, the saved ones in, last first.
        for (auto it = installed.crbegin(); it != installed.crend(); ++it) {
            if (!remove_item(*it)) logger().warning(QStringLiteral("Could not remove restored item %1").arg(*it));
        }
        QStringList notes;
        int back = 0;
        for (auto it = moved.crbegin(); it != moved.crend(); ++it) {
            try {
                fault(QStringLiteral("move-back"), ++back);
                rename_item(it->saved, it->live);
            } catch (const std::exception&) {
                notes << QStringLiteral("%1: %2").arg(it->live, error_message(std::current_exception()));
            }
        }
        remove_extraction();
        if (!notes.isEmpty()) {
            // What could not go back stays in the rollback folder; the message says where.
            logger().error(QStringLiteral("Restore rollback incomplete, previous data kept in %1").arg(rollback));
            // The journal tells the next start more than the record would.
            swap_journal::clear_outcome(data_root);
            // The journal stays for the next start; the lock goes with the error to whoever must
            // keep the data root untouched until then.
            throw RestoreRollbackIncompleteError(
                QStringLiteral("恢复失败且自动回滚未完整完成；恢复前备份仍可用：%1；未移回的资料保存在：%2；错误：%3")
                    .arg(outcome.pre_restore_path, rollback, notes.join(QStringLiteral(" | "))),
                rollback, swap_hold ? std::make_shared<swap_journal::Hold>(std::move(*swap_hold)) : nullptr);
        }
        // Told by the error: the previous library is in place.
        swap_journal::clear_outcome(data_root);
        try {
            // Every previous item is back: nothing is left for a later start to undo.
            if (recorded) backup_service::forget_previous_libraries(data_root, {rollback});
            if (journal_written) swap_journal::end(data_root);
        } catch (const std::exception& journal_failure) {
            logger().warning(QStringLiteral("Could not close the restore's journal: %1")
                                 .arg(QString::fromUtf8(journal_failure.what())));
        }
        if (!rollback.isEmpty()) QDir(rollback).removeRecursively();
        sync_folder(data_root);
        logger().error(
            QStringLiteral("Restore of %1 failed and was rolled back: %2").arg(package, error_message(failure)));
        try {
            std::rethrow_exception(failure);
        } catch (const BackupError&) {
            throw;
        } catch (...) {
            throw RestoreError(QStringLiteral("恢复失败，已自动回滚到恢复前状态：%1").arg(error_message(failure)));
        }
    }
    fault(QStringLiteral("done"), 1);
    remove_extraction();

    // The previous library stays aside until the restarted program has opened this one.
    outcome.previous_data = rollback;
    logger().info(QStringLiteral("Restored %1; previous library kept in %2").arg(package, rollback));
    return outcome;
}

}  // namespace qimu
