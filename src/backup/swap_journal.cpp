#include "backup/swap_journal.h"

#include <cerrno>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include "backup/backup_files.h"
#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/text.h"

namespace qimu::swap_journal {

namespace {

const QString JOURNAL_PREFIX = QStringLiteral(".qimu-swap-journal-");
const QString WORK_PREFIX = QStringLiteral(".qimu-");

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

QString clean(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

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
    const QString root = clean(data_root);
    const QString parent = QFileInfo(root).absolutePath();
    bool safe = clean(swap.data_root) == root && (swap.kind == RESTORE || swap.kind == IMPORT);
    auto live_ok = [&](const QString& live) { return clean(live) == live && (live == root || inside(live, root)); };
    auto work_ok = [&](const QString& work) { return clean(work) == work && in_work_folder(work, parent); };
    for (const Move& move : swap.moves) safe = safe && live_ok(move.live) && work_ok(move.saved);
    for (const Install& install : swap.installs) safe = safe && live_ok(install.live) && work_ok(install.from);
    if (!safe) throw IoError(QStringLiteral("交换日志指向受控位置以外，已忽略：%1").arg(path));
}

}  // namespace

QString journal_path(const QString& data_root) {
    const QFileInfo root(clean(data_root));
    return QDir(root.absolutePath()).filePath(JOURNAL_PREFIX + root.fileName() + QStringLiteral(".json"));
}

QString lock_path(const QString& data_root) {
    const QFileInfo root(clean(data_root));
    return QDir(root.absolutePath()).filePath(JOURNAL_PREFIX + root.fileName() + QStringLiteral(".lock"));
}

Hold::~Hold() {
    // Removed while still held: a run that opened this file meanwhile finds, once it has the
    // lock, that the file is no longer the one of that name and takes the lock again.
    if (lock_.locks(path_)) ::unlink(QFile::encodeName(path_).constData());
}

std::optional<Hold> hold(const QString& data_root) {
    const QString path = lock_path(data_root);
    for (int attempt = 0; attempt < 8; ++attempt) {
        FileLock lock = FileLock::take(path);
        if (!lock.locked()) return std::nullopt;
        if (lock.locks(path)) return Hold(std::move(lock), path);
    }
    return std::nullopt;
}

void begin(const Swap& swap) {
    Json json = Json::object();
    json["kind"] = to_std(swap.kind);
    json["data_root"] = to_std(clean(swap.data_root));
    json["backup_path"] = to_std(swap.backup_path);
    Json moves = Json::array(), installs = Json::array();
    for (const Move& move : swap.moves) {
        Json item = Json::object();
        item["live"] = to_std(clean(move.live));
        item["saved"] = to_std(clean(move.saved));
        moves.push_back(item);
    }
    for (const Install& install : swap.installs) {
        Json item = Json::object();
        item["from"] = to_std(clean(install.from));
        item["live"] = to_std(clean(install.live));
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
    const QString parent = clean(folder);
    QSet<QString> named;
    for (const QFileInfo& entry : QDir(parent).entryInfoList({JOURNAL_PREFIX + QStringLiteral("*.json")},
                                                             QDir::Files | QDir::Hidden | QDir::System)) {
        const Swap swap = read(entry.absoluteFilePath());
        QStringList paths;
        for (const Move& move : swap.moves) paths << clean(move.saved);
        for (const Install& install : swap.installs) paths << clean(install.from);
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
        // the user, made it after the kill): it gives way; anything else stays and stops the undo.
        if (exists_no_follow(it->live) && ::rmdir(QFile::encodeName(it->live).constData()) != 0) {
            occupied << QDir::toNativeSeparators(it->live);
            continue;
        }
        try {
            rename_item(it->saved, it->live);
        } catch (const Error& failure) {
            outcome.notes << failure.message();
            logger().warning(QStringLiteral("Could not put back %1: %2").arg(it->live, failure.detail()));
        }
    }
    if (!occupied.isEmpty()) {
        outcome.notes << QStringLiteral("这些位置已有其他内容，原资料未放回：%1；请先移开它们")
                             .arg(occupied.join(QStringLiteral("、")));
    }
    const QString root = clean(swap.data_root);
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

}  // namespace qimu::swap_journal
