// The stored absolute paths of a library copy, moved to the data folder it is about to become.
#include "backup/stored_paths.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "backup/backup_files.h"
#include "backup/backup_packages.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace qimu::stored_paths {

namespace {

Logger logger() { return get_logger(QStringLiteral("qimu.backup")); }

// A column of a database that holds one absolute path, or a JSON list of them.
struct PathColumn {
    QString database;  // relative to the data folder
    const char* table;
    const char* column;
    bool json_list;
    // A folder of the copy where a path of another system is looked up by its file name.
    const char* by_name = nullptr;
};

// Table and column names are pasted into SQL text, so they must stay literals from this list. An
// entry may name a table or column that a copy lacks, as rebase_database skips it. Entries of one
// database are rewritten together in one transaction.
const QList<PathColumn>& PATH_COLUMNS() {
    static const QList<PathColumn> columns = {
        {QStringLiteral("orvane.db"), "inspirations", "image_path", false, "images"},
        {QStringLiteral("file_library.db"), "managed_files", "storage_path", false},
        {QStringLiteral("file_library.db"), "managed_files", "thumbnail_path", false},
        {QStringLiteral("file_library.db"), "managed_files", "source_path", false},
        {QStringLiteral("design_workflow.db"), "project_attachments", "source_path", false},
        {AI_IMAGE_DATABASE, "ai_conversations", "draft_references_json", true},
        {AI_IMAGE_DATABASE, "ai_conversations", "selected_base_image", false},
        {AI_IMAGE_DATABASE, "ai_messages", "selected_base_image", false},
        {AI_IMAGE_DATABASE, "ai_message_attachments", "managed_path", false},
        {AI_IMAGE_DATABASE, "ai_generation_tasks", "reference_images_json", true},
        {AI_IMAGE_DATABASE, "ai_generation_tasks", "selected_base_image", false},
        {AI_IMAGE_DATABASE, "ai_generation_results", "managed_path", false},
    };
    return columns;
}

const QString PPT_PROJECTS = QStringLiteral("ai_ppt_projects");

// "a/b.db" gives "a", and a plain file name gives itself, which is the form the names in `items`
// have.
QString top_of(const QString& relative) { return relative.section(QLatin1Char('/'), 0, 0); }

bool has_column(SQLite::Database& db, const char* table, const char* column) {
    SQLite::Statement q(db, std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
    q.bind(1, column);
    return q.executeStep();
}

// A JSON list of paths as the AI image store writes it, rebased; the text unchanged when no
// member moves or it is not such a list.
QString rebased_list(const QString& text, const Relocation& relocation, bool resolved) {
    Json list;
    try {
        list = parse_json(text.toUtf8());
    } catch (const std::exception&) {
        return text;
    }
    if (!list.is_array()) return text;
    bool changed = false;
    for (Json& item : list) {
        if (!item.is_string()) continue;
        if (const auto moved = relocation.rebased(from_std(item.get<std::string>()), resolved)) {
            item = to_std(*moved);
            changed = true;
        }
    }
    return changed ? QString::fromUtf8(to_json_text(list, JsonWriteStyle::compact())) : text;
}

// All columns of one database change in a single transaction, so an exception before the commit
// leaves that database as it was. `resolved` chooses which spelling of the new folder is written.
// The result counts changed values, not rows: a row with two moved columns counts twice.
qint64 rebase_database(const QString& folder, const QString& path, const QList<PathColumn>& columns,
                       const Relocation& relocation, bool resolved) {
    // With create off, a missing file is an error instead of a new empty database.
    auto db = open_sqlite(path, SqliteOptions{.create = false});
    ImmediateTransaction transaction(*db);
    qint64 rewritten = 0;
    for (const PathColumn& c : columns) {
        if (!sqlite_table_exists(*db, QString::fromLatin1(c.table)) || !has_column(*db, c.table, c.column)) continue;
        // Changes are collected first and the query ends with its block before any update runs;
        // updating a table while a SELECT still steps through it could visit rows twice or miss
        // them.
        QList<QPair<qint64, QString>> changes;
        {
            SQLite::Statement q(*db, std::string("SELECT rowid, \"") + c.column + "\" FROM \"" + c.table +
                                         "\" WHERE \"" + c.column + "\" IS NOT NULL AND \"" + c.column + "\" <> ''");
            while (q.executeStep()) {
                const QString stored = column_text(q.getColumn(1));
                if (c.json_list) {
                    const QString moved = rebased_list(stored, relocation, resolved);
                    // rebased_list returns the very same text when no member moves, so an
                    // unchanged list is neither written nor reformatted.
                    if (moved != stored) changes << qMakePair(q.getColumn(0).getInt64(), moved);
                } else if (const auto moved = relocation.rebased(stored, resolved)) {
                    changes << qMakePair(q.getColumn(0).getInt64(), *moved);
                } else if (c.by_name && !QDir::isAbsolutePath(stored) && !stored_file_name(stored).isEmpty()) {
                    const QString relative =
                        QString::fromLatin1(c.by_name) + QLatin1Char('/') + stored_file_name(stored);
                    if (backup_files::is_regular_file(QDir(folder).filePath(relative))) {
                        changes << qMakePair(q.getColumn(0).getInt64(),
                                             QDir::toNativeSeparators(QDir(relocation.to()).filePath(relative)));
                    }
                }
            }
        }
        SQLite::Statement update(
            *db, std::string("UPDATE \"") + c.table + "\" SET \"" + c.column + "\" = ? WHERE rowid = ?");
        for (const auto& [rowid, value] : changes) {
            update.bind(1, to_std(value));
            update.bind(2, static_cast<int64_t>(rowid));
            update.exec();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            update.reset();
        }
        rewritten += changes.size();
    }
    transaction.commit();
    return rewritten;
}

// The picture slots of the AI PPT project files below `folder` (its recycle bin included): where
// the picture came from and, for a slot without a copy of its own, the file it draws. A file that
// is not a project is left as it is; a changed one keeps its layout but for the paths.
qint64 rebase_ppt_projects(const QString& folder, const Relocation& relocation) {
    qint64 rewritten = 0;
    QDirIterator it(folder, {QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!backup_files::is_regular_file(path)) continue;
        Json project;
        try {
            project = read_json_file(path);
        } catch (const std::exception& failure) {
            logger().warning(
                QStringLiteral("Project file left as it is: %1: %2").arg(path, QString::fromUtf8(failure.what())));
            continue;
        }
        // Other JSON files may lie in the folder; only an object with a "slides" array is taken
        // for a project, and slides or slots of another shape are skipped singly.
        if (!project.is_object() || !project.contains("slides") || !project["slides"].is_array()) continue;
        qint64 changed = 0;
        for (Json& slide : project["slides"]) {
            if (!slide.is_object() || !slide.contains("image_slots") || !slide["image_slots"].is_array()) continue;
            for (Json& slot : slide["image_slots"]) {
                if (!slot.is_object()) continue;
                for (const char* key : {"original_path", "source_path"}) {
                    if (!slot.contains(key) || !slot[key].is_string()) continue;
                    // The project files get the new folder as it was given, not with links
                    // resolved, hence false.
                    if (const auto moved = relocation.rebased(from_std(slot[key].get<std::string>()), false)) {
                        slot[key] = to_std(*moved);
                        ++changed;
                    }
                }
            }
        }
        // A file without a moved path is not rewritten at all, so its bytes stay the same.
        if (changed == 0) continue;
        QFile original(path);
        // Whether the file ended in a line feed is read before the atomic write replaces it, as
        // the serialized text has to have it added back.
        const bool line_feed = original.open(QIODevice::ReadOnly) && original.size() > 0 &&
                               original.seek(original.size() - 1) && original.read(1) == "\n";
        original.close();
        write_file_atomic(path, to_json_text(project, JsonWriteStyle::indented(2)) + (line_feed ? "\n" : ""));
        rewritten += changed;
    }
    return rewritten;
}

}  // namespace

// "D:\a\b.png" gives "b.png". Without a separator lastIndexOf is -1, so the whole text is
// returned; with a trailing separator the result is empty, which callers must test for.
QString stored_file_name(QString path) {
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

std::optional<QString> relative_inside(const QString& child, const QString& parent) {
    if (parent.isEmpty()) return std::nullopt;
    // The added separator keeps "/a/lib2/x" from counting as inside "/a/lib". A parent such as "/"
    // already ends in one and gets no second. The parent itself is not inside: "/a/lib" lacks the
    // prefix, and "/a/lib/" is ruled out by the size test.
    const QString prefix = parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/');
    if (!child.startsWith(prefix) || child.size() == prefix.size()) return std::nullopt;
    return child.mid(prefix.size());
}

// canonicalFilePath is empty for a path that does not exist, so the loop climbs until a parent
// resolves, keeping the names it passed in `rest`. With /link pointing to /mnt/d and no "new" in
// it, "/link/new" first yields nothing, then /link gives /mnt/d, and the result is "/mnt/d/new".
QString resolved_path(const QString& path) {
    QString head = backup_files::clean_path(path);
    QStringList rest;
    for (;;) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty()) {
            rest.prepend(canonical);
            return QDir::cleanPath(rest.join(QLatin1Char('/')));
        }
        const QFileInfo info(head);
        const QString up = QDir::cleanPath(info.absolutePath());
        // The top of the tree is its own parent; stopping here prevents an endless loop, and the
        // path is returned cleaned but unresolved.
        if (up == head) return backup_files::clean_path(path);
        rest.prepend(info.fileName());
        head = up;
    }
}

QStringList folder_spellings(const QString& data_root) {
    QStringList out{backup_files::clean_path(data_root)};
    const QString resolved = resolved_path(data_root);
    if (!out.contains(resolved)) out << resolved;
    return out;
}

// The comparison is made on native separators, so `recorded` must be written that way too. If
// `recorded` is /home/a/lib and the links lead to /mnt/d/lib, the aliases become ["/mnt/d/lib"].
void record_aliases(Json& record, const QString& recorded, const QString& data_root) {
    Json aliases = Json::array();
    for (const QString& spelling : folder_spellings(data_root)) {
        const QString written = QDir::toNativeSeparators(spelling);
        if (written != recorded) aliases.push_back(to_std(written));
    }
    if (!aliases.empty()) record[SOURCE_ALIASES_KEY] = aliases;
}

QStringList recorded_spellings(const Json& record) {
    QStringList out;
    if (!record.is_object()) return out;
    // Empty, repeated and non-string values are dropped without an error, and the cap also counts
    // the first spelling. Since a record can come from another machine, its content is filtered
    // here and not assumed well formed.
    auto take = [&out](const Json& value, bool absolute_only) {
        if (!value.is_string() || out.size() >= MAX_RECORDED_SPELLINGS) return;
        const QString text = from_std(value.get<std::string>());
        if (text.isEmpty() || out.contains(text) || (absolute_only && !QDir::isAbsolutePath(text))) return;
        out << text;
    };
    if (record.contains("source_data_dir")) take(record["source_data_dir"], false);
    // Without the first spelling a package names no folder: its aliases alone are not taken.
    if (out.isEmpty() || !record.contains(SOURCE_ALIASES_KEY) || !record[SOURCE_ALIASES_KEY].is_array()) return out;
    for (const Json& alias : record[SOURCE_ALIASES_KEY]) take(alias, true);
    return out;
}

// Which spellings are in place is decided here once, by asking the file system, and not looked up
// again for each path. Spellings that are equal after cleaning are kept once.
Relocation::Relocation(const QStringList& from, const QString& to, const QString& to_resolved)
    : to_(backup_files::clean_path(to)), to_resolved_(backup_files::clean_path(to_resolved)) {
    for (const QString& spelling : from) {
        if (spelling.isEmpty()) continue;
        const QString folder = backup_files::clean_path(spelling);
        bool known = false;
        for (const Spelling& other : from_) known = known || other.folder == folder;
        if (known) continue;
        // The last test catches a third link to the same place. A folder that does not exist has
        // an empty canonical path, so it only matches by its text.
        const bool in_place =
            folder == to_ || folder == to_resolved_ || QFileInfo(folder).canonicalFilePath() == to_resolved_;
        from_ << Spelling{folder, in_place};
    }
    // inside() takes the first match, so the longest must come first: with /a and /a/b recorded,
    // "/a/b/c.png" has to give "c.png" under /a/b, not "b/c.png" under /a.
    std::stable_sort(from_.begin(), from_.end(),
                     [](const Spelling& a, const Spelling& b) { return a.folder.size() > b.folder.size(); });
}

QStringList Relocation::moving() const {
    QStringList out;
    for (const Spelling& spelling : from_) {
        if (!spelling.in_place) out << spelling.folder;
    }
    return out;
}

// The in_place flag is passed on with the relative path, so a caller can tell a path that already
// names the new folder from one outside the old folder, which gives nothing.
std::optional<Inside> Relocation::inside(const QString& stored) const {
    if (from_.isEmpty() || !QDir::isAbsolutePath(stored)) return std::nullopt;
    const QString clean = backup_files::clean_path(stored);
    for (const Spelling& spelling : from_) {
        if (auto relative = relative_inside(clean, spelling.folder)) return Inside{*relative, spelling.in_place};
    }
    return std::nullopt;
}

// From /old/lib to /new/lib, itself a link to /mnt/d/lib, "/old/lib/images/a.png" becomes
// "/new/lib/images/a.png", or "/mnt/d/lib/images/a.png" when `resolved` is set. An empty result
// means the stored text is to be left as it is.
std::optional<QString> Relocation::rebased(const QString& stored, bool resolved) const {
    const auto found = inside(stored);
    if (!found || found->in_place) return std::nullopt;
    const QString moved =
        QDir::toNativeSeparators(QDir::cleanPath(QDir(resolved ? to_resolved_ : to_).filePath(found->relative)));
    if (moved == stored) return std::nullopt;
    return moved;
}

// Run it once per copy: when the new folder lies inside the old one, a second run moves paths
// again, from /lib to /lib/new first "/lib/new/a" and then "/lib/new/new/a". Each database commits
// by itself, so an exception from a later store leaves the earlier ones already rewritten.
qint64 rebase_stored_paths(const QString& folder, const Relocation& relocation, const QStringList& items) {
    const QStringList moving = relocation.moving();
    // With every spelling in place, or none recorded, no database is opened.
    if (moving.isEmpty()) return 0;
    const QDir copy(folder);
    qint64 rewritten = 0;
    QStringList done;
    for (const PathColumn& c : PATH_COLUMNS()) {
        // PATH_COLUMNS has several entries per database; `done` makes the first of them handle the
        // whole database, with all its columns gathered below, so it is opened and counted once.
        if (done.contains(c.database) || !items.contains(top_of(c.database))) continue;
        done << c.database;
        const QString path = copy.filePath(c.database);
        if (!backup_files::is_regular_file(path)) continue;
        QList<PathColumn> columns;
        for (const PathColumn& other : PATH_COLUMNS()) {
            if (other.database == c.database) columns << other;
        }
        // The AI image store keeps its folder, and so the paths it compares, resolved.
        rewritten += rebase_database(folder, path, columns, relocation, c.database == AI_IMAGE_DATABASE);
    }
    if (items.contains(PPT_PROJECTS) && backup_files::is_real_directory(copy.filePath(PPT_PROJECTS)))
        rewritten += rebase_ppt_projects(copy.filePath(PPT_PROJECTS), relocation);
    if (rewritten > 0) {
        logger().info(QStringLiteral("Moved %1 stored paths from %2 to %3")
                          .arg(rewritten)
                          .arg(moving.join(QStringLiteral(", ")), relocation.to()));
    }
    return rewritten;
}

}  // namespace qimu::stored_paths
