#include "backup/swap_journal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QUuid>

#include "backup/backup_files.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu::swap_journal {

namespace {

const QString JOURNAL_PREFIX = QStringLiteral(".qimu-swap-journal-");
const QString OUTCOME_PREFIX = QStringLiteral(".qimu-swap-outcome-");
const QString WORK_PREFIX = QStringLiteral(".qimu-");

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

using backup_files::exists_no_follow;
using backup_files::rename_item;

bool inside(const QString& path, const QString& folder) { return path.startsWith(folder + QLatin1Char('/')); }

// A path of a work folder beside the data root, or below one.
bool in_work_folder(const QString& path, const QString& parent) {
    return inside(path, parent) && path.mid(parent.size() + 1).startsWith(WORK_PREFIX);
}

QString text_of(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) {
        throw IoError(QStringLiteral("交换日志缺少字段：%1").arg(QString::fromLatin1(key)));
    }
    return from_std(object[key].get<std::string>());
}

Swap parse(const Json& json, const QString& path) {
    Swap swap;
    swap.kind = text_of(json, "kind");
    swap.data_root = text_of(json, "data_root");
    swap.backup_path = json.contains("backup_path") && json["backup_path"].is_string()
                           ? from_std(json["backup_path"].get<std::string>())
                           : QString();
    for (const char* list : {"moves", "installs"}) {
        if (!json.contains(list) || !json[list].is_array()) {
            throw IoError(QStringLiteral("交换日志无效：%1").arg(path));
        }
    }
    for (const Json& item : json["moves"]) swap.moves << Move{text_of(item, "live"), text_of(item, "saved")};
    for (const Json& item : json["installs"]) swap.installs << Install{text_of(item, "from"), text_of(item, "live")};
    return swap;
}

Swap read(const QString& path) {
    try {
        return parse(read_json_file(path), path);
    } catch (const IoError&) {
        throw;
    } catch (const std::exception&) {
        throw IoError(QStringLiteral("交换日志无法读取：%1：%2").arg(path, error_message(std::current_exception())));
    }
}

// Only the data root and work folders beside it are ever renamed through a journal.
void check_places(const Swap& swap, const QString& data_root, const QString& path) {
    const QString root = backup_files::clean_path(data_root);
    const QString parent = QFileInfo(root).absolutePath();
    bool safe = backup_files::clean_path(swap.data_root) == root && (swap.kind == RESTORE || swap.kind == IMPORT);
    auto live_ok = [&](const QString& live) {
        return backup_files::clean_path(live) == live && (live == root || inside(live, root));
    };
    auto work_ok = [&](const QString& work) {
        return backup_files::clean_path(work) == work && in_work_folder(work, parent);
    };
    for (const Move& move : swap.moves) safe = safe && live_ok(move.live) && work_ok(move.saved);
    for (const Install& install : swap.installs) safe = safe && live_ok(install.live) && work_ok(install.from);
    if (!safe) throw IoError(QStringLiteral("交换日志指向受控位置以外，已忽略：%1").arg(path));
}

// What runs of the program write into the data folder on their own: the logs, the capture
// bridge's runtime file and the browser extension's token. An earlier build's start, or its
// native host serving the browser, made them in a new folder where the previous library belongs.
bool program_file(const QString& name) {
    static const QStringList names = {QStringLiteral("qimu.log"), QStringLiteral("native-host.log"),
                                      QStringLiteral("capture_runtime.json"), QStringLiteral("capture_auth.json")};
    return names.contains(name);
}

bool holds_only_program_files(const QString& folder) {
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const QFileInfoList found =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : found) {
        if (entry.isSymLink() || !entry.isFile() || !program_file(entry.fileName())) return false;
    }
    return true;
}

// The lines the folder's logs got while it stood in the previous library's place are added to
// that library's logs; the rest is of no use once the previous library is back.
void keep_log_lines(const QString& aside, const QString& live) {
    for (const QFileInfo& entry : QDir(aside).entryInfoList({QStringLiteral("*.log")}, QDir::Files | QDir::Hidden)) {
        QFile from(entry.absoluteFilePath());
        QFile to(QDir(live).filePath(entry.fileName()));
        if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::Append) || to.write(from.readAll()) < 0) {
            logger().warning(QStringLiteral("Could not keep the log lines of %1").arg(entry.absoluteFilePath()));
        }
    }
}

}  // namespace

QString journal_path(const QString& data_root) {
    const QFileInfo root(backup_files::clean_path(data_root));
    return QDir(root.absolutePath()).filePath(JOURNAL_PREFIX + root.fileName() + QStringLiteral(".json"));
}

QString lock_path(const QString& data_root) {
    const QFileInfo root(backup_files::clean_path(data_root));
    return QDir(root.absolutePath()).filePath(JOURNAL_PREFIX + root.fileName() + QStringLiteral(".lock"));
}

Hold::~Hold() {
    // Removed while still held: a run that opened this file meanwhile finds, once it has the
    // lock, that the file is no longer the one of that name and takes the lock again.
    if (lock_.locks(path_)) ::unlink(QFile::encodeName(path_).constData());
}

namespace {

void write_holder(const QString& path, const QString& holder) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    const QByteArray text = holder.toUtf8();
    // Best effort: a lock file without its holder's name only makes the refusal less precise.
    if (::ftruncate(fd, 0) == 0 && ::write(fd, text.constData(), size_t(text.size())) < 0) {
        logger().warning(QStringLiteral("Holder of %1 not written: %2").arg(path, errno_text(errno)));
    }
    ::close(fd);
}

}  // namespace

QString busy_refusal(const QString& data_root) {
    QString holder;
    const int fd = ::open(QFile::encodeName(lock_path(data_root)).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char text[32] = {};
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        if (n > 0) holder = QString::fromUtf8(text, n);
        ::close(fd);
    }
    if (holder == HOLDER_NATIVE_HOST)
        return QStringLiteral("浏览器扩展正在通过栖木向此资料库保存采集内容，请等采集完成后再试");
    if (holder == HOLDER_START) return QStringLiteral("另一个栖木正在启动并检查此资料库，请稍后再试");
    return QStringLiteral("另一个栖木正在替换此资料库");
}

std::optional<Hold> hold(const QString& data_root, int wait_ms, const QString& holder) {
    const QString path = lock_path(data_root);
    QDeadlineTimer deadline(wait_ms);
    for (int attempt = 0; attempt < 8;) {
        FileLock lock = FileLock::take(path);
        if (lock.locked() && lock.locks(path)) {
            if (!holder.isEmpty()) write_holder(path, holder);
            return Hold(std::move(lock), path);
        }
        if (lock.locked()) {
            ++attempt;  // its holder removed it meanwhile: the next file is the lock
        } else if (deadline.hasExpired() || !QFileInfo(QFileInfo(path).absolutePath()).isDir()) {
            return std::nullopt;
        } else {
            QThread::msleep(std::min<qint64>(50, std::max<qint64>(1, deadline.remainingTime())));
        }
    }
    return std::nullopt;
}

void begin(const Swap& swap) {
    Json json = Json::object();
    json["kind"] = to_std(swap.kind);
    json["data_root"] = to_std(backup_files::clean_path(swap.data_root));
    json["backup_path"] = to_std(swap.backup_path);
    Json moves = Json::array(), installs = Json::array();
    for (const Move& move : swap.moves) {
        Json item = Json::object();
        item["live"] = to_std(backup_files::clean_path(move.live));
        item["saved"] = to_std(backup_files::clean_path(move.saved));
        moves.push_back(item);
    }
    for (const Install& install : swap.installs) {
        Json item = Json::object();
        item["from"] = to_std(backup_files::clean_path(install.from));
        item["live"] = to_std(backup_files::clean_path(install.live));
        installs.push_back(item);
    }
    json["moves"] = moves;
    json["installs"] = installs;
    write_file_atomic(journal_path(swap.data_root), to_json_text(json, JsonWriteStyle::indented(2)) + '\n');
}

void end(const QString& data_root) {
    const QString path = journal_path(data_root);
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT) {
        throw IoError(QStringLiteral("%1：%2").arg(errno_text(errno), path));
    }
    sync_folder(QFileInfo(path).absolutePath());
}

std::optional<Swap> pending(const QString& data_root) {
    const QString path = journal_path(data_root);
    if (!exists_no_follow(path)) return std::nullopt;
    Swap swap = read(path);
    check_places(swap, data_root, path);
    return swap;
}

QStringList named_work_folders(const QString& folder) {
    const QString parent = backup_files::clean_path(folder);
    QSet<QString> named;
    for (const QFileInfo& entry : QDir(parent).entryInfoList({JOURNAL_PREFIX + QStringLiteral("*.json")},
                                                             QDir::Files | QDir::Hidden | QDir::System)) {
        const Swap swap = read(entry.absoluteFilePath());
        QStringList paths;
        for (const Move& move : swap.moves) paths << backup_files::clean_path(move.saved);
        for (const Install& install : swap.installs) paths << backup_files::clean_path(install.from);
        for (const QString& path : paths) {
            if (in_work_folder(path, parent)) named.insert(path.mid(parent.size() + 1).section(QLatin1Char('/'), 0, 0));
        }
    }
    QStringList out(named.begin(), named.end());
    out.sort();
    return out;
}

UndoOutcome undo(const Swap& swap) {
    UndoOutcome outcome;
    const QString root = backup_files::clean_path(swap.data_root);
    QHash<QString, QString> saved_of;
    for (const Move& move : swap.moves) saved_of.insert(move.live, move.saved);
    // A new item is in place when it left its source and, where a previous item was there, that
    // one is aside: it goes back where it came from.
    auto take_back = [&](const QString& live, const QString& from) {
        try {
            rename_item(live, from);
        } catch (const Error& failure) {
            outcome.notes << failure.message();
            logger().warning(QStringLiteral("Could not take back %1: %2").arg(live, failure.detail()));
        }
    };
    // Whether what lies at a live place is the previous item: one never moved, or moved back.
    auto previous_in_place = [&](const QString& live) {
        const auto saved = saved_of.constFind(live);
        return saved != saved_of.constEnd() && !exists_no_follow(*saved);
    };
    for (auto it = swap.installs.crbegin(); it != swap.installs.crend(); ++it) {
        if (exists_no_follow(it->from)) continue;  // never installed
        if (exists_no_follow(it->live) && !previous_in_place(it->live)) take_back(it->live, it->from);
        // Reading an installed database leaves its journal files beside it; beside the previous
        // database they would be applied to it.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const QString side = it->live + QLatin1String(suffix);
            if (exists_no_follow(side) && !previous_in_place(side)) take_back(side, it->from + QLatin1String(suffix));
        }
    }
    // Places that something new took since: one sentence for all of them, not one each.
    QStringList occupied;
    for (auto it = swap.moves.crbegin(); it != swap.moves.crend(); ++it) {
        if (!exists_no_follow(it->saved)) continue;
        // An empty folder in the previous item's place holds nothing (a start of the program, or
        // the user, made it after the kill): it gives way. One that holds only the program's own
        // files is moved aside; anything else stays and stops the undo.
        QString aside;
        if (exists_no_follow(it->live) && ::rmdir(QFile::encodeName(it->live).constData()) != 0) {
            if (it->live != root || !holds_only_program_files(it->live)) {
                occupied << QDir::toNativeSeparators(it->live);
                continue;
            }
            aside = QDir(QFileInfo(root).absolutePath())
                        .filePath(QStringLiteral(".qimu-import-failed-") + QUuid::createUuid().toString(QUuid::Id128));
            try {
                rename_item(it->live, aside);
            } catch (const Error& failure) {
                outcome.notes << failure.message();
                logger().warning(QStringLiteral("Could not move aside %1: %2").arg(it->live, failure.detail()));
                continue;
            }
            logger().warning(QStringLiteral("Moved the program's own files in the way aside: %1").arg(aside));
        }
        try {
            rename_item(it->saved, it->live);
        } catch (const Error& failure) {
            outcome.notes << failure.message();
            logger().warning(QStringLiteral("Could not put back %1: %2").arg(it->live, failure.detail()));
            continue;
        }
        if (!aside.isEmpty()) {
            keep_log_lines(aside, it->live);
            if (!backup_files::remove_item(aside)) {
                logger().warning(QStringLiteral("Could not remove the files moved aside: %1").arg(aside));
            }
        }
    }
    if (!occupied.isEmpty()) {
        outcome.notes << QStringLiteral("这些位置已有其他内容，原资料未放回：%1；请先移开它们")
                             .arg(occupied.join(QStringLiteral("、")));
    }
    if (QFileInfo(root).isDir()) sync_folder(root);
    sync_folder(QFileInfo(root).absolutePath());
    if (outcome.complete()) {
        end(swap.data_root);
    } else {
        logger().error(QStringLiteral("Interrupted %1 could not be undone: %2")
                           .arg(swap.kind, outcome.notes.join(QStringLiteral(" | "))));
    }
    return outcome;
}

QString outcome_path(const QString& data_root) {
    const QFileInfo root(backup_files::clean_path(data_root));
    return QDir(root.absolutePath()).filePath(OUTCOME_PREFIX + root.fileName() + QStringLiteral(".json"));
}

void record_outcome(const QString& data_root, const Outcome& outcome) {
    Json json = Json::object();
    json["title"] = to_std(outcome.title);
    json["text"] = to_std(outcome.text);
    json["warning"] = outcome.warning;
    if (!outcome.kept_backup.isEmpty()) json["kept_backup"] = to_std(outcome.kept_backup);
    write_file_atomic(outcome_path(data_root), to_json_text(json, JsonWriteStyle::indented(2)) + '\n');
}

std::optional<Outcome> recorded_outcome(const QString& data_root) {
    const QString path = outcome_path(data_root);
    if (!exists_no_follow(path)) return std::nullopt;
    try {
        const Json json = read_json_file(path, {64 * 1024, 8});
        Outcome outcome{text_of(json, "title"), text_of(json, "text")};
        if (json.contains("warning") && json["warning"].is_boolean()) outcome.warning = json["warning"].get<bool>();
        if (json.contains("kept_backup")) outcome.kept_backup = text_of(json, "kept_backup");
        return outcome;
    } catch (const std::exception&) {
        logger().warning(QStringLiteral("Unreadable swap outcome ignored: %1: %2")
                             .arg(path, error_message(std::current_exception())));
        return std::nullopt;
    }
}

void clear_outcome(const QString& data_root) {
    const QString path = outcome_path(data_root);
    if (::unlink(QFile::encodeName(path).constData()) != 0) {
        if (errno != ENOENT) {
            logger().warning(QStringLiteral("Could not remove the swap outcome: %1: %2").arg(path, errno_text(errno)));
        }
        return;
    }
    sync_folder(QFileInfo(path).absolutePath());
}

}  // namespace qimu::swap_journal
