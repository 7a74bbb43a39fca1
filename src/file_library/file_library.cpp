/*
 * Keeps a library of files and nested categories in SQLite, with edits, filtered listings, counts
 * and a trash. Each write opens its own connection through transaction(), which tests the writable
 * flag both before the work and before the commit. Single lookups open a fresh connection too,
 * while file_rows reads through one long-lived connection guarded by listing_mutex_, which also
 * guards the cached listing that counts() can draw on. Triggers in the schema log changed ids, so
 * a write needs no bookkeeping of its own. The constructor fixes all paths and then runs the
 * schema and integrity checks, so a constructed repository has an opened and checked database.
 */
#include "file_library/file_library.h"

#include <cerrno>
#include <set>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/hashing.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"

namespace qimu {

namespace file_library {

QString now_text() { return time_text(QDateTime::currentDateTimeUtc()); }

// Fixed-width UTC text, for example "2024-05-01T08:30:00+00:00". Because the offset is the same in
// each value, comparing the strings sorts them by time, which the ORDER BY clauses on the TEXT
// time columns rely on.
QString time_text(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+00:00");
}

QString content_hash(const QString& path) { return sha256_file(path); }

// Compares cleaned text only: symbolic links are not resolved and letter case counts. The folder
// itself is inside itself.
bool path_inside(const QString& path, const QString& folder) {
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(folder);
    if (p == f) return true;
    // The trailing slash keeps a sibling with the same beginning out: "/a/bc" does not start with
    // "/a/b/". A root folder "/" already ends in one, and doubling it would match nothing.
    const QString prefix = f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/');
    return p.startsWith(prefix);
}

// 32 hexadecimal digits without braces or dashes.
QString new_id() { return QUuid::createUuid().toString(QUuid::Id128); }

}  // namespace file_library

namespace {

using namespace file_library;

const QString READ_ONLY_MESSAGE = QStringLiteral("当前为只读模式，不能修改文件库。");

// Full Unicode case folding inside SQL, so that a folded search term also meets non-ASCII
// capitals (SQLite's own lower() and LIKE fold A-Z only).
void casefold_sql(sqlite3_context* context, int argc, sqlite3_value** argv) {
    // NULL stays NULL, so a comparison with the result is not true for that row; callers that want
    // a match on absent text wrap the column in COALESCE.
    if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // The text must be fetched before its byte count: sqlite3_value_text may convert the value to
    // UTF-8, and sqlite3_value_bytes then gives the length of that converted form.
    const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const QByteArray folded = case_fold(QString::fromUtf8(raw, sqlite3_value_bytes(argv[0]))).toUtf8();
    // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the folded bytes
    // are destroyed when this function returns.
    sqlite3_result_text(context, folded.constData(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Run on each writable open, so each statement must be repeatable; editing a CREATE here does not
// alter a table that already exists. The trim trigger keeps 20000 entries: inserting seq 20001
// deletes seq 1. The newest entry survives, so seq keeps growing. An update logs the old id, and
// the new one only when the id itself changed, so a listing can drop one and read the other.
// original_category_id has no foreign key, so it may name a category that has since been deleted.
const char* const SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS file_categories (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    parent_id TEXT REFERENCES file_categories(id) ON DELETE CASCADE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_expanded INTEGER NOT NULL DEFAULT 1 CHECK (is_expanded IN (0, 1)),
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS managed_files (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL CHECK (length(trim(display_name)) > 0),
    original_filename TEXT NOT NULL,
    extension TEXT NOT NULL DEFAULT '',
    storage_path TEXT NOT NULL UNIQUE,
    category_id TEXT REFERENCES file_categories(id) ON DELETE SET NULL,
    original_category_id TEXT,
    file_size INTEGER NOT NULL DEFAULT 0 CHECK (file_size >= 0),
    created_at TEXT NOT NULL,
    imported_at TEXT NOT NULL,
    modified_at TEXT NOT NULL,
    last_opened_at TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0 CHECK (is_favorite IN (0, 1)),
    is_trashed INTEGER NOT NULL DEFAULT 0 CHECK (is_trashed IN (0, 1)),
    source_path TEXT NOT NULL DEFAULT '',
    notes TEXT NOT NULL DEFAULT '',
    thumbnail_path TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_categories_parent_sort ON file_categories(parent_id, sort_order, created_at);
CREATE INDEX IF NOT EXISTS idx_managed_files_category ON managed_files(category_id, is_trashed);
CREATE INDEX IF NOT EXISTS idx_managed_files_recent ON managed_files(last_opened_at, modified_at);
CREATE INDEX IF NOT EXISTS idx_managed_files_hash ON managed_files(content_hash);
CREATE INDEX IF NOT EXISTS idx_managed_files_favorite ON managed_files(is_favorite, is_trashed);
-- Every write to a file or a category row, whoever makes it, leaves the row's id here, so that
-- the page's listing reads again only the rows changed since it was made. Only the newest
-- entries are kept; a listing further behind reads everything.
CREATE TABLE IF NOT EXISTS file_change_log (
    seq INTEGER PRIMARY KEY,
    file_id TEXT,
    category_id TEXT
);
CREATE TRIGGER IF NOT EXISTS file_change_log_trim AFTER INSERT ON file_change_log BEGIN
    DELETE FROM file_change_log WHERE seq <= NEW.seq - 20000;
END;
CREATE TRIGGER IF NOT EXISTS managed_files_logged_insert AFTER INSERT ON managed_files BEGIN
    INSERT INTO file_change_log (file_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS managed_files_logged_update AFTER UPDATE ON managed_files BEGIN
    INSERT INTO file_change_log (file_id) VALUES (OLD.id);
    INSERT INTO file_change_log (file_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS managed_files_logged_delete AFTER DELETE ON managed_files BEGIN
    INSERT INTO file_change_log (file_id) VALUES (OLD.id);
END;
CREATE TRIGGER IF NOT EXISTS file_categories_logged_insert AFTER INSERT ON file_categories BEGIN
    INSERT INTO file_change_log (category_id) VALUES (NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS file_categories_logged_update AFTER UPDATE ON file_categories BEGIN
    INSERT INTO file_change_log (category_id) VALUES (OLD.id);
    INSERT INTO file_change_log (category_id) SELECT NEW.id WHERE NEW.id IS NOT OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS file_categories_logged_delete AFTER DELETE ON file_categories BEGIN
    INSERT INTO file_change_log (category_id) VALUES (OLD.id);
END;
)sql";

std::string utf8(const QString& text) { return text.toStdString(); }

// SQLite numbers its parameters from 1, the list from 0. The values must come in the order in
// which the placeholders stand in the SQL text.
void bind_all(SQLite::Statement& statement, const QVariantList& values) {
    for (int i = 0; i < values.size(); ++i) bind_value(statement, i + 1, values[i]);
}

QList<QVariantMap> query_rows(SQLite::Database& db, const QString& sql, const QVariantList& values = {}) {
    SQLite::Statement q(db, utf8(sql));
    bind_all(q, values);
    QList<QVariantMap> rows;
    while (q.executeStep()) rows.append(row_to_map(q));
    return rows;
}

// Returns the number of rows the statement itself changed. Rows written by triggers or by
// cascading references are not counted, so the change log does not distort the "0 means not found"
// tests built on it.
int exec_count(SQLite::Database& db, const QString& sql, const QVariantList& values = {}) {
    SQLite::Statement q(db, utf8(sql));
    bind_all(q, values);
    return q.exec();
}

// One step is enough: it tells whether there is a first row, and the rest are never fetched.
bool exists(SQLite::Database& db, const QString& sql, const QVariantList& values) {
    SQLite::Statement q(db, utf8(sql));
    bind_all(q, values);
    return q.executeStep();
}

// Keeps the first occurrence and the given order: a, b, a becomes a, b. Batch edits therefore
// touch a row once and write one log entry for it instead of several.
QStringList unique_ids(const QStringList& ids) {
    QStringList out;
    std::set<QString> seen;
    for (const QString& id : ids) {
        if (seen.insert(id).second) out.append(id);
    }
    return out;
}

}  // namespace

// --- construction, connections and transactions ---------------------------------------------

FileLibraryRepository::FileLibraryRepository(QString data_dir, bool writable, QString install_dir,
                                             FilePathAction opener, FilePathAction locator)
    : data_dir_(std::move(data_dir)),
      writable_(writable),
      opener_(opener ? std::move(opener) : default_file_opener()),
      locator_(locator ? std::move(locator) : default_file_locator()) {
    // Stored as an absolute path, so a later change of the working directory does not alter its
    // meaning. An empty argument leaves the member empty.
    if (!install_dir.isEmpty()) install_dir_ = QFileInfo(install_dir).absoluteFilePath();
    if (data_dir_ == MEMORY_DATA_DIR) {
        // The random part of the name keeps two in-memory repositories in one process apart; with
        // a shared cache, equal names would mean the same database.
        memory_uri_ = QStringLiteral("file:file-library-") + new_id() + QStringLiteral("?mode=memory&cache=shared");
        // A shared in-memory database lives only while some connection to it is open. The other
        // methods open and close their own, so this one must stay open or the tables would vanish
        // between calls.
        keeper_ = open_sqlite(memory_uri_, SqliteOptions{.uri = true});
        database_path_ = MEMORY_DATA_DIR;
        storage_root_ = MEMORY_DATA_DIR;
        files_dir_ = MEMORY_DATA_DIR + QStringLiteral("/files");
        thumbs_dir_ = MEMORY_DATA_DIR + QStringLiteral("/thumbs");
        delete_stage_dir_ = MEMORY_DATA_DIR + QStringLiteral("/.delete-stage");
    } else {
        const QDir dir(data_dir_);
        database_path_ = dir.filePath(DATABASE_FILE_NAME);
        storage_root_ = dir.filePath(STORAGE_DIR_NAME);
        files_dir_ = storage_root_ + QStringLiteral("/files");
        thumbs_dir_ = storage_root_ + QStringLiteral("/thumbs");
        delete_stage_dir_ = storage_root_ + QStringLiteral("/.delete-stage");
    }
    // Must follow the path assignments above, since it creates the folders and opens the database
    // from them. What it throws leaves the constructor, and no repository comes into being.
    initialize();
    if (!in_memory() && writable_) {
        // Housekeeping only: a failure here is logged and the library still opens. Read-only and
        // in-memory repositories skip it.
        try {
            sweep_delete_stage();
        } catch (const std::exception& failure) {
            get_logger(QStringLiteral("qimu.file_library"))
                .exception(LogLevel::Warning, QStringLiteral("Sweeping the purge staging folder failed"), failure);
        }
    }
}

FileLibraryRepository::~FileLibraryRepository() = default;

// Opens a new connection on each call and hands its ownership to the caller. The in-memory case is
// tested first, so that store is opened by its URI even after the writable flag has been cleared.
std::unique_ptr<SQLite::Database> FileLibraryRepository::connect() const {
    std::unique_ptr<SQLite::Database> db;
    if (in_memory()) {
        db = open_sqlite(memory_uri_, SqliteOptions{.uri = true});
    } else if (!writable_) {
        // Read-only never creates: a database missing here fails to open instead.
        db = open_sqlite(database_path_, SqliteOptions{.read_only = true});
    } else {
        db = open_sqlite(database_path_, SqliteOptions{});
    }
    // SQL functions belong to a connection, not to the database file, so this must be repeated for
    // each one; without it a query naming qimu_casefold fails to prepare. SQLITE_DETERMINISTIC
    // promises the same output for the same input.
    sqlite3_create_function_v2(db->getHandle(), "qimu_casefold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               &casefold_sql, nullptr, nullptr, nullptr);
    return db;
}

void FileLibraryRepository::require_writable() const {
    if (!writable_) throw FileLibraryReadOnlyError(READ_ONLY_MESSAGE);
}

// The in-memory store has no storage tree; the main window makes it read-only anyway.
void FileLibraryRepository::require_storage() const {
    if (in_memory()) throw FileLibraryReadOnlyError(READ_ONLY_MESSAGE);
}

// Runs the work as one unit: an exception thrown from it skips the commit, and the uncommitted
// changes are lost with the connection. The callbacks use this to reject bad input halfway
// through. They must write through the Database they are given, since a second connection would
// stand outside the transaction and meet its write lock.
void FileLibraryRepository::transaction(const std::function<void(SQLite::Database&)>& work) {
    require_writable();
    auto db = connect();
    // An immediate transaction takes the write lock at the start, so what the work reads, such as
    // a highest sort_order, cannot be changed by another writer before the work writes.
    ImmediateTransaction tx(*db);
    work(*db);
    // The flag may have been cleared while the work ran (a health check switching the window).
    require_writable();
    tx.commit();
}

void FileLibraryRepository::initialize() {
    const bool file_mode = !in_memory();
    // An existing file is examined by hand before SQLite gets to open it, so a foreign file is
    // refused without being touched.
    if (file_mode && QFileInfo::exists(database_path_)) {
        QFile file(database_path_);
        if (!file.open(QIODevice::ReadOnly)) {
            const IoError io = file_error(QStringLiteral("无法读取文件库数据库"), database_path_, errno);
            throw with_detail(FileLibraryCorruptionError(io.message()), io.detail());
        }
        const QByteArray header = file.read(16);
        // The header is 15 characters and a closing NUL, hence the explicit length of 16. A file
        // shorter than that, even one of zero bytes, does not match and is reported as damaged
        // instead of being filled with a new database.
        if (header != QByteArray("SQLite format 3\0", 16))
            throw FileLibraryCorruptionError(QStringLiteral("文件库数据库已损坏，原文件已保留。"));
    }
    // Stops before the folders are made and gives a clearer error than the failed open in
    // connect() would.
    if (file_mode && !writable_ && !QFileInfo::exists(database_path_))
        throw FileLibraryReadOnlyError(QStringLiteral("只读模式下不存在文件库数据库，无法初始化。"));
    if (file_mode) {
        QDir().mkpath(data_dir_);
        if (writable_) {
            QDir().mkpath(files_dir_);
            QDir().mkpath(thumbs_dir_);
        }
    }
    try {
        auto db = connect();
        // Checked before the schema runs, so a database written by a newer program is turned away
        // before anything in it is changed. An older or fresh one passes.
        if (sqlite_user_version(*db) > SCHEMA_VERSION)
            throw FileLibraryValidationError(QStringLiteral("文件库数据库版本高于当前程序，请升级栖木。"));
        if (writable_ || in_memory()) {
            // Must stand outside the transaction: SQLite does not switch into WAL mode while one
            // is open.
            db->exec("PRAGMA journal_mode = WAL");
            // Tables, triggers and version number are committed together, so an interrupted first
            // start does not leave a version number on half a schema.
            ImmediateTransaction tx(*db);
            db->exec(SCHEMA_SQL);
            set_sqlite_user_version(*db, SCHEMA_VERSION);
            tx.commit();
        }
        // A sound database yields the single row "ok"; otherwise the rows describe problems, and
        // the first already differs. This check and the next one also run in read-only mode.
        const QString integrity = QString::fromStdString(db->execAndGet("PRAGMA integrity_check").getString());
        if (integrity != QStringLiteral("ok"))
            throw FileLibraryCorruptionError(QStringLiteral("文件库数据库完整性检查失败，原文件已保留。"));
        // Yields one row for each broken reference, so the first row is reason enough to fail.
        SQLite::Statement fk(*db, "PRAGMA foreign_key_check");
        if (fk.executeStep())
            throw FileLibraryCorruptionError(QStringLiteral("文件库数据库外键检查失败，原文件已保留。"));
    } catch (const SQLite::Exception&) {
        throw FileLibraryCorruptionError(QStringLiteral("文件库数据库已损坏，原文件已保留。"));
    }
}

void FileLibraryRepository::close() {
    {
        // The lock covers the shared listing state only and is released before the keeper goes.
        // The values of -1 match the cleared listing, so nothing remembered about the old one
        // outlives it.
        const std::lock_guard lock(listing_mutex_);
        listing_db_.reset();
        listing_.reset();
        listing_version_ = -1;
        listing_seq_ = -1;
    }
    // For the in-memory store this may be the last open connection, and SQLite then discards the
    // data. For a database on disk there is no keeper and this does nothing.
    keeper_.reset();
}

std::optional<QVariantMap> FileLibraryRepository::category(const QString& category_id) const {
    auto db = connect();
    const auto rows = query_rows(*db, QStringLiteral("SELECT * FROM file_categories WHERE id = ?"), {category_id});
    if (rows.isEmpty()) return std::nullopt;
    return rows.first();
}

std::optional<QVariantMap> FileLibraryRepository::file(const QString& item_id) const {
    auto db = connect();
    // UNCATEGORIZED_NAME comes first because its placeholder stands in the select list, ahead of
    // the one in WHERE. The LEFT JOIN keeps a file that has no category, and COALESCE gives it
    // that name.
    const auto rows = query_rows(*db,
                                 QStringLiteral("SELECT f.*, COALESCE(c.name, ?) AS category_name FROM managed_files f "
                                                "LEFT JOIN file_categories c ON c.id = f.category_id WHERE f.id = ?"),
                                 {UNCATEGORIZED_NAME, item_id});
    if (rows.isEmpty()) return std::nullopt;
    QVariantMap row = rows.first();
    with_current_paths(row);
    return row;
}

// Replaces both path values in the map, so callers of file() see where the copies are now and not
// the text held in the row.
void FileLibraryRepository::with_current_paths(QVariantMap& row) const {
    row.insert(QStringLiteral("storage_path"), storage_file(row));
    row.insert(QStringLiteral("thumbnail_path"), thumbnail_file(row));
}

// --- categories -------------------------------------------------------------------------------

QList<QVariantMap> FileLibraryRepository::categories() const {
    auto db = connect();
    // COALESCE turns the missing parent of top-level rows into an empty string, which sorts ahead
    // of the ids, so these rows come first as a group. Siblings then follow in their chosen order,
    // with creation time deciding ties.
    auto rows = query_rows(*db, QStringLiteral("SELECT * FROM file_categories "
                                               "ORDER BY COALESCE(parent_id, ''), sort_order, created_at"));
    for (auto& row : rows) {
        // A top-level category carries no parent_id key at all, so a caller can test for the key
        // instead of for a null value.
        if (row.value(QStringLiteral("parent_id")).isNull()) row.remove(QStringLiteral("parent_id"));
    }
    return rows;
}

QString FileLibraryRepository::create_category(const QString& name, const QString& parent_id) {
    // transaction() checks this again; testing here as well makes read-only mode the reported
    // reason even when the name is invalid too.
    require_writable();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw FileLibraryValidationError(QStringLiteral("分类名称不能为空。"));
    const QString id = new_id();
    transaction([&](SQLite::Database& db) {
        // Stays null for a top-level category, which is stored as SQL NULL. An empty string would
        // break the foreign key.
        QVariant parent;
        if (!parent_id.isEmpty()) {
            if (!exists(db, QStringLiteral("SELECT 1 FROM file_categories WHERE id = ?"), {parent_id}))
                throw FileLibraryValidationError(QStringLiteral("父分类不存在。"));
            parent = parent_id;
        }
        // "IS ?" is needed because "= NULL" is never true and top-level siblings would not be
        // found. MAX over no rows is NULL, so the first child gets 0; with siblings at 0, 1 and 4
        // the new one gets 5 and lands last.
        SQLite::Statement next(db,
                               "SELECT COALESCE(MAX(sort_order) + 1, 0) FROM file_categories "
                               "WHERE parent_id IS ?");
        bind_value(next, 1, parent);
        next.executeStep();
        const qint64 order = next.getColumn(0).getInt64();
        exec_count(
            db,
            QStringLiteral("INSERT INTO file_categories (id, name, parent_id, sort_order, is_expanded, created_at) "
                           "VALUES (?, ?, ?, ?, 1, ?)"),
            {id, trimmed, parent, order, now_text()});
    });
    return id;
}

void FileLibraryRepository::rename_category(const QString& category_id, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) throw FileLibraryValidationError(QStringLiteral("分类名称不能为空。"));
    transaction([&](SQLite::Database& db) {
        // SQLite counts matched rows, so giving a category the name it already has still returns
        // 1. Only an unknown id gives 0, and the exception then ends the transaction.
        if (exec_count(db, QStringLiteral("UPDATE file_categories SET name = ? WHERE id = ?"),
                       {trimmed, category_id}) == 0)
            throw FileLibraryValidationError(QStringLiteral("分类不存在。"));
    });
}

// An unknown id changes nothing and raises no error, unlike in rename_category.
void FileLibraryRepository::set_category_expanded(const QString& category_id, bool expanded) {
    transaction([&](SQLite::Database& db) {
        exec_count(db, QStringLiteral("UPDATE file_categories SET is_expanded = ? WHERE id = ?"),
                   {expanded ? 1 : 0, category_id});
    });
}

// The index counts places among the new siblings without the moved category. Moving A to index 1
// among A, B, C first leaves B, C and then gives B, A, C, numbered 0, 1, 2. An empty parent_id
// means the top level.
void FileLibraryRepository::move_category(const QString& category_id, const QString& parent_id, int index) {
    transaction([&](SQLite::Database& db) {
        if (!exists(db, QStringLiteral("SELECT 1 FROM file_categories WHERE id = ?"), {category_id}))
            throw FileLibraryValidationError(QStringLiteral("分类不存在。"));
        if (!parent_id.isEmpty() && parent_id == category_id)
            throw FileLibraryValidationError(QStringLiteral("分类不能移动到自身。"));
        // Walk up from the new parent. A cycle already in the stored tree (written from outside)
        // would never reach the top; the visited set ends the walk there.
        std::set<QString> visited;
        // An empty parent skips the walk, since nothing at the top level can lie below the moved
        // category. Otherwise meeting category_id on the way up means the target is one of its
        // descendants, and the move would cut that branch loose as a ring.
        QString cursor = parent_id;
        SQLite::Statement up(db, "SELECT parent_id FROM file_categories WHERE id = ?");
        while (!cursor.isEmpty()) {
            if (cursor == category_id)
                throw FileLibraryValidationError(QStringLiteral("分类不能移动到自己的子分类中。"));
            if (!visited.insert(cursor).second) throw FileLibraryValidationError(QStringLiteral("目标分类不存在。"));
            // A statement that has been stepped must be reset before it accepts new bindings.
            up.reset();
            up.clearBindings();
            bind_value(up, 1, cursor);
            // No row means that the target, or one of its ancestors, does not exist.
            if (!up.executeStep()) throw FileLibraryValidationError(QStringLiteral("目标分类不存在。"));
            cursor = up.getColumn(0).isNull() ? QString() : column_text(up.getColumn(0));
        }
        const QVariant parent = parent_id.isEmpty() ? QVariant() : QVariant(parent_id);
        QStringList siblings;
        {
            SQLite::Statement q(db,
                                "SELECT id FROM file_categories WHERE parent_id IS ? AND id != ? "
                                "ORDER BY sort_order, created_at");
            bind_value(q, 1, parent);
            bind_value(q, 2, category_id);
            while (q.executeStep()) siblings.append(column_text(q.getColumn(0)));
        }
        // A negative index becomes 0 and one past the end appends, so the insert stays within the
        // list.
        const int place = std::clamp(index, 0, static_cast<int>(siblings.size()));
        siblings.insert(place, category_id);
        exec_count(db, QStringLiteral("UPDATE file_categories SET parent_id = ? WHERE id = ?"), {parent, category_id});
        SQLite::Statement order(db, "UPDATE file_categories SET sort_order = ? WHERE id = ?");
        // Renumbers the whole group from 0 without gaps, which also settles siblings that shared a
        // sort_order. The group left behind keeps its numbers; a gap there does no harm, as only
        // their order matters.
        for (int i = 0; i < siblings.size(); ++i) {
            order.reset();
            order.clearBindings();
            order.bind(1, i);
            bind_value(order, 2, siblings[i]);
            order.exec();
        }
    });
}

namespace {

// The category and every descendant. UNION (not UNION ALL) drops rows already seen, so a cycle
// in a damaged tree ends the recursion instead of running forever.
const char* const SUBTREE_SQL =
    "WITH RECURSIVE subtree(id) AS (SELECT id FROM file_categories WHERE id = ? "
    "UNION SELECT c.id FROM file_categories c JOIN subtree s ON c.parent_id = s.id) ";

// "children" counts descendants at each depth, not just direct ones. For A with children B and C,
// and D below B, the subtree has 4 members, so children is 3. Files are counted across the same 4
// categories.
CategoryUsage usage_of(SQLite::Database& db, const QString& category_id) {
    CategoryUsage usage;
    SQLite::Statement q(db, std::string(SUBTREE_SQL) +
                                "SELECT (SELECT COUNT(*) FROM subtree), "
                                "(SELECT COUNT(*) FROM managed_files WHERE category_id IN (SELECT id FROM subtree))");
    bind_value(q, 1, category_id);
    q.executeStep();
    const int members = q.getColumn(0).getInt();
    // The subtree always holds the category itself if it exists, so 0 members means an unknown id;
    // returning here keeps children from becoming -1.
    if (members == 0) return usage;
    usage.children = members - 1;
    usage.files = q.getColumn(1).getInt();
    return usage;
}

}  // namespace

CategoryUsage FileLibraryRepository::category_usage(const QString& category_id) const {
    auto db = connect();
    return usage_of(*db, category_id);
}

CategoryUsage FileLibraryRepository::delete_category(const QString& category_id, bool confirmed) {
    // Taken before anything is deleted, since the returned numbers tell the caller what the
    // deletion affected and could not be worked out afterwards.
    const CategoryUsage usage = category_usage(category_id);
    if ((usage.files > 0 || usage.children > 0) && !confirmed)
        throw FileLibraryValidationError(QStringLiteral("分类包含文件或子分类，需要确认后才能删除。"));
    transaction([&](SQLite::Database& db) {
        if (!exists(db, QStringLiteral("SELECT 1 FROM file_categories WHERE id = ?"), {category_id}))
            throw FileLibraryValidationError(QStringLiteral("分类不存在。"));
        exec_count(db, QStringLiteral("UPDATE managed_files SET category_id = NULL WHERE category_id = ?"),
                   {category_id});
        // Descendants go by the cascading reference, their files lose the category by SET NULL.
        // A damaged tree whose cycle passes through this category would cascade back onto it, so
        // detach the whole subtree's files first and delete every member explicitly.
        exec_count(db,
                   QString::fromLatin1(SUBTREE_SQL) + QStringLiteral("UPDATE managed_files SET category_id = NULL "
                                                                     "WHERE category_id IN (SELECT id FROM subtree)"),
                   {category_id});
        // The subtree is computed afresh by this statement and by the one before it. Their order
        // matters: once the categories are gone the subtree is empty, and an update that ran later
        // would find no files to detach.
        exec_count(db,
                   QString::fromLatin1(SUBTREE_SQL) +
                       QStringLiteral("DELETE FROM file_categories WHERE id IN (SELECT id FROM subtree)"),
                   {category_id});
    });
    return usage;
}

// --- listing ------------------------------------------------------------------------------------

QList<AssetRecord> FileLibraryRepository::file_rows(const QString& view, const FileQuery& query) const {
    // Conditions and values grow side by side. The placeholders are positional, so each condition
    // with a "?" must append its value at the same point, or the later values shift onto the wrong
    // columns.
    QStringList where;
    QVariantList values;
    // Belongs to the COALESCE in the select list, which precedes the WHERE clause, so it has to be
    // the first value.
    values << UNCATEGORIZED_NAME;
    if (view == QStringLiteral("trash")) {
        where << QStringLiteral("f.is_trashed = 1");
    } else {
        where << QStringLiteral("f.is_trashed = 0");
        // A view name that matches none of these branches adds no condition and lists each file
        // that is not in the trash.
        if (view == QStringLiteral("uncategorized")) {
            where << QStringLiteral("f.category_id IS NULL");
        } else if (view == QStringLiteral("recent")) {
            where << QStringLiteral("f.last_opened_at IS NOT NULL");
        } else if (view == QStringLiteral("favorites")) {
            where << QStringLiteral("f.is_favorite = 1");
        } else if (view == QStringLiteral("category")) {
            where << QStringLiteral("f.category_id IS ?");
            // With an empty category_id the null value and IS select files without a category, the
            // same rows as the "uncategorized" view.
            values << (query.category_id.isEmpty() ? QVariant() : QVariant(query.category_id));
        }
    }
    if (query.favorites_only) where << QStringLiteral("f.is_favorite = 1");
    // Leading dots are dropped, so ".PDF" and "pdf" both end up as "pdf" after folding, and an
    // extension made of dots alone sets no filter.
    QString extension = query.extension;
    while (extension.startsWith(QLatin1Char('.'))) extension.remove(0, 1);
    if (!extension.isEmpty()) {
        where << QStringLiteral("qimu_casefold(f.extension) = ?");
        values << case_fold(extension);
    }
    const QString term = case_fold(query.search.trimmed());
    if (!term.isEmpty()) {
        // The term is bound and its wildcards escaped: "%" and "_" typed by the user match
        // themselves.
        where << QStringLiteral(
            "(qimu_casefold(f.display_name) LIKE ? ESCAPE '\\' "
            "OR qimu_casefold(f.extension) LIKE ? ESCAPE '\\' "
            "OR qimu_casefold(COALESCE(c.name, '')) LIKE ? ESCAPE '\\' "
            "OR qimu_casefold(f.notes) LIKE ? ESCAPE '\\')");
        // Matches the term anywhere in a field. A typed "50%" becomes "%50\%%", where only the
        // outer signs are wildcards. The pattern is added four times, once for each column in the
        // condition above.
        const QString pattern = QStringLiteral("%") + escape_like(term) + QStringLiteral("%");
        values << pattern << pattern << pattern << pattern;
    }
    QString order = view == QStringLiteral("recent")
                        ? QStringLiteral("f.last_opened_at DESC, f.modified_at DESC, f.imported_at DESC")
                        : QStringLiteral("f.modified_at DESC, f.imported_at DESC");
    QString sql = QStringLiteral(
                      "SELECT f.*, COALESCE(c.name, ?) AS category_name FROM managed_files f "
                      "LEFT JOIN file_categories c ON c.id = f.category_id WHERE ") +
                  where.join(QStringLiteral(" AND ")) + QStringLiteral(" ORDER BY ") + order;
    // Held until the rows are read, because read_rows uses the shared listing connection and takes
    // no lock itself.
    const std::lock_guard lock(listing_mutex_);
    return read_rows(sql, values);
}

// Opened on first use and kept until close(). The caller must hold listing_mutex_, both for this
// lazy creation and for as long as it uses the connection.
SQLite::Database& FileLibraryRepository::listing_db() const {
    if (!listing_db_) {
        listing_db_ = connect();
        // Mapped pages are read in place instead of copied into the connection's cache.
        listing_db_->exec("PRAGMA mmap_size = 268435456");
        // A negative cache_size is in KiB, so this is 64 MiB; the mapping above is limited to 256
        // MiB. Both are set once, which pays off because the connection is reused.
        listing_db_->exec("PRAGMA cache_size = -65536");
    }
    return *listing_db_;
}

// If rowids is given, the first selected column must be the integer rowid; the numbers are
// appended in step with the returned rows. The caller must hold listing_mutex_.
QList<AssetRecord> FileLibraryRepository::read_rows(const QString& sql, const QVariantList& values,
                                                   std::vector<qint64>* rowids) const {
    SQLite::Statement statement(listing_db(), sql.toStdString());
    for (int i = 0; i < values.size(); ++i) bind_value(statement, i + 1, values[i]);
    // One table holds the values of the whole result, and each record shares ownership of it. It
    // therefore lives as long as any record taken from this list.
    auto table = std::make_shared<AssetRecord::Table>(statement);
    QList<AssetRecord> rows;
    while (statement.executeStep()) {
        rows.append(AssetRecord(table, table->append(statement)));
        if (rowids) rowids->push_back(statement.getColumn(0).getInt64());
    }
    // Only after the last append, when the table has reached its final size.
    table->squeeze();
    const QString storage_key = QStringLiteral("storage_path");
    const QString thumbnail_key = QStringLiteral("thumbnail_path");
    for (AssetRecord& row : rows) {
        // Only a row whose copies were moved with the data root gets a map of its own.
        const QString storage = row.text(storage_key);
        const QString storage_now = relocated(storage, files_dir_);
        if (storage_now != storage) row.insert(storage_key, storage_now);
        const QString thumbnail = row.text(thumbnail_key);
        const QString thumbnail_now = relocated(thumbnail, thumbs_dir_);
        if (thumbnail_now != thumbnail) row.insert(thumbnail_key, thumbnail_now);
    }
    return rows;
}

QList<QVariantMap> FileLibraryRepository::files(const QString& view, const FileQuery& query) const {
    QList<QVariantMap> maps;
    const QList<AssetRecord> rows = file_rows(view, query);
    maps.reserve(rows.size());
    // Builds a full map for each row, which file_rows avoids; that makes this the costlier form
    // for long lists.
    for (const AssetRecord& row : rows) maps.append(row.toMap());
    return maps;
}

FileCounts FileLibraryRepository::counts() const {
    // Once a listing is held (the page shows one), the counts come from it, brought up to date
    // with what changed, instead of a walk over the whole table after every write. Before that,
    // a count query costs less than reading the listing.
    bool held = false;
    {
        // Only the test runs under the lock. It is released before listing() is called, so that
        // call does not start with the mutex already held here.
        const std::lock_guard lock(listing_mutex_);
        held = listing_ != nullptr;
    }
    if (held) return listing()->counts();
    auto db = connect();
    FileCounts counts;
    // Each comparison yields 1 or 0, so SUM counts the rows where it holds: is_trashed values 0,
    // 0, 1 give 2 for "all" and 1 for "trash". SUM over an empty table is NULL, which COALESCE
    // turns into 0.
    SQLite::Statement q(*db,
                        "SELECT COALESCE(SUM(is_trashed = 0), 0), "
                        "COALESCE(SUM(is_trashed = 0 AND category_id IS NULL), 0), "
                        "COALESCE(SUM(is_trashed = 0 AND last_opened_at IS NOT NULL), 0), "
                        "COALESCE(SUM(is_trashed = 0 AND is_favorite = 1), 0), "
                        "COALESCE(SUM(is_trashed = 1), 0) FROM managed_files");
    q.executeStep();
    counts.all = q.getColumn(0).getInt();
    counts.uncategorized = q.getColumn(1).getInt();
    counts.recent = q.getColumn(2).getInt();
    counts.favorites = q.getColumn(3).getInt();
    counts.trash = q.getColumn(4).getInt();
    // Counts files placed directly in a category, without those of its subcategories. A category
    // with no such files gets no entry in the map.
    SQLite::Statement per(*db,
                          "SELECT category_id, COUNT(*) FROM managed_files "
                          "WHERE is_trashed = 0 AND category_id IS NOT NULL GROUP BY category_id");
    while (per.executeStep()) counts.categories.insert(column_text(per.getColumn(0)), per.getColumn(1).getInt());
    return counts;
}

QStringList FileLibraryRepository::extensions() const {
    auto db = connect();
    QStringList out;
    // Merges "PDF" and "pdf" into one entry. SQLite's lower() folds A-Z only, so other capitals
    // stay as they are. ORDER BY 1 sorts by the folded text.
    SQLite::Statement q(*db,
                        "SELECT DISTINCT lower(extension) FROM managed_files "
                        "WHERE is_trashed = 0 AND extension != '' ORDER BY 1");
    while (q.executeStep()) out.append(column_text(q.getColumn(0)));
    return out;
}

// --- edits, favourites, trash ----------------------------------------------------------------

void FileLibraryRepository::update_file(const QString& item_id, const FileDetailUpdate& values) {
    // Returns before the writable check, so an update with nothing set is accepted even in
    // read-only mode.
    if (values.empty()) return;
    QStringList sets;
    QVariantList binds;
    // Each field is optional: one that is not set stays out of the UPDATE and keeps its stored
    // value. modified_at is not among them, so such edits do not move a file in listings sorted by
    // it.
    if (values.display_name) {
        const QString name = values.display_name->trimmed();
        if (name.isEmpty()) throw FileLibraryValidationError(QStringLiteral("文件名称不能为空。"));
        sets << QStringLiteral("display_name = ?");
        binds << name;
    }
    if (values.category_id) {
        // An empty id is a valid request to take the file out of its category and is stored as
        // NULL; any other id must exist.
        if (!values.category_id->isEmpty() && !category(*values.category_id))
            throw FileLibraryValidationError(QStringLiteral("目标分类不存在。"));
        sets << QStringLiteral("category_id = ?");
        binds << (values.category_id->isEmpty() ? QVariant() : QVariant(*values.category_id));
    }
    if (values.is_favorite) {
        sets << QStringLiteral("is_favorite = ?");
        binds << (*values.is_favorite ? 1 : 0);
    }
    if (values.notes) {
        sets << QStringLiteral("notes = ?");
        binds << *values.notes;
    }
    // The WHERE placeholder comes last in the statement, so the id must be added after the fields.
    // With a name and notes set, the values are name, notes, id.
    binds << item_id;
    transaction([&](SQLite::Database& db) {
        if (exec_count(db,
                       QStringLiteral("UPDATE managed_files SET ") + sets.join(QStringLiteral(", ")) +
                           QStringLiteral(" WHERE id = ?"),
                       binds) == 0)
            throw FileLibraryValidationError(QStringLiteral("文件记录不存在。"));
    });
}

void FileLibraryRepository::move_files(const QStringList& item_ids, const QString& category_id) {
    const QStringList ids = unique_ids(item_ids);
    if (!category_id.isEmpty() && !category(category_id))
        throw FileLibraryValidationError(QStringLiteral("目标分类不存在。"));
    const QVariant target = category_id.isEmpty() ? QVariant() : QVariant(category_id);
    transaction([&](SQLite::Database& db) {
        // Files in the trash are skipped without an error: their category_id has to stay NULL, and
        // restoring would overwrite it anyway. Unknown ids are passed over in the same way.
        SQLite::Statement q(db, "UPDATE managed_files SET category_id = ? WHERE id = ? AND is_trashed = 0");
        for (const QString& id : ids) {
            q.reset();
            q.clearBindings();
            bind_value(q, 1, target);
            bind_value(q, 2, id);
            q.exec();
        }
    });
}

void FileLibraryRepository::set_favorite(const QStringList& item_ids, bool favorite) {
    const QStringList ids = unique_ids(item_ids);
    transaction([&](SQLite::Database& db) {
        // Has no trash condition, so trashed files can be marked or unmarked as well.
        SQLite::Statement q(db, "UPDATE managed_files SET is_favorite = ? WHERE id = ?");
        for (const QString& id : ids) {
            q.reset();
            q.clearBindings();
            q.bind(1, favorite ? 1 : 0);
            bind_value(q, 2, id);
            q.exec();
        }
    });
}

int FileLibraryRepository::clear_all_favorites() {
    int changed = 0;
    transaction([&](SQLite::Database& db) {
        // The test for is_favorite = 1 limits both the log entries and the returned count to rows
        // that really change. Trashed favourites keep their mark and show it again once restored.
        changed = exec_count(db, QStringLiteral("UPDATE managed_files SET is_favorite = 0 "
                                                "WHERE is_favorite = 1 AND is_trashed = 0"));
    });
    return changed;
}

void FileLibraryRepository::trash_files(const QStringList& item_ids) {
    const QStringList ids = unique_ids(item_ids);
    transaction([&](SQLite::Database& db) {
        // SQLite evaluates the right-hand sides against the old row, so original_category_id
        // receives the category before it is cleared. The is_trashed = 0 condition protects that
        // memory: trashing the same file again would otherwise overwrite it with the NULL now in
        // category_id.
        SQLite::Statement q(db,
                            "UPDATE managed_files SET original_category_id = category_id, category_id = NULL, "
                            "is_trashed = 1 WHERE id = ? AND is_trashed = 0");
        for (const QString& id : ids) {
            q.reset();
            q.clearBindings();
            bind_value(q, 1, id);
            q.exec();
        }
    });
}

void FileLibraryRepository::restore_files(const QStringList& item_ids) {
    const QStringList ids = unique_ids(item_ids);
    transaction([&](SQLite::Database& db) {
        // The subquery looks the remembered category up instead of copying its id. If that
        // category was deleted meanwhile it yields NULL, and the file comes back uncategorized
        // instead of breaking the foreign key.
        SQLite::Statement q(db,
                            "UPDATE managed_files SET "
                            "category_id = (SELECT c.id FROM file_categories c WHERE c.id = original_category_id), "
                            "original_category_id = NULL, is_trashed = 0 WHERE id = ? AND is_trashed = 1");
        for (const QString& id : ids) {
            q.reset();
            q.clearBindings();
            bind_value(q, 1, id);
            q.exec();
        }
    });
}

QStringList FileLibraryRepository::trashed_ids() const {
    auto db = connect();
    QStringList ids;
    // Rows imported in the same second share an imported_at, so the id is added to keep the order
    // stable.
    SQLite::Statement q(*db, "SELECT id FROM managed_files WHERE is_trashed = 1 ORDER BY imported_at, id");
    while (q.executeStep()) ids.append(column_text(q.getColumn(0)));
    return ids;
}

int FileLibraryRepository::restore_all_from_trash() {
    require_writable();
    // The ids are read once and then restored as a batch. The result is the length of that list, 0
    // for an empty trash.
    const QStringList ids = trashed_ids();
    restore_files(ids);
    return static_cast<int>(ids.size());
}

int FileLibraryRepository::empty_trash() {
    require_writable();
    // Works on the list as read here, so a file trashed after this point is not part of the purge.
    const QStringList ids = trashed_ids();
    purge_files(ids);
    return static_cast<int>(ids.size());
}

QString file_library_data_dir(const QString& data_root) {
    // The environment variable takes precedence over the given root; one that is unset or holds
    // only spaces counts as absent.
    const QString configured = qEnvironmentVariable("QIMU_FILE_LIBRARY_DATA_DIR").trimmed();
    return configured.isEmpty() ? data_root : configured;
}

// Gives the window a usable repository even when the library on disk cannot be opened.
// error_message may be null and is written only in that case, so a caller can tell the fallback
// from the real library. Exceptions that are not a FileLibraryError pass through.
std::unique_ptr<FileLibraryRepository> open_file_library_for_window(const QString& data_dir, bool writable,
                                                                    const QString& install_dir,
                                                                    QString* error_message) {
    try {
        return std::make_unique<FileLibraryRepository>(data_dir, writable, install_dir);
    } catch (const FileLibraryError& failure) {
        get_logger(QStringLiteral("qimu.file_library"))
            .exception(LogLevel::Error, QStringLiteral("File library could not be opened"), failure);
        if (error_message) *error_message = failure.message();
        // The replacement starts empty and in memory, so it does not touch the database that
        // failed to open.
        auto replacement = std::make_unique<FileLibraryRepository>(MEMORY_DATA_DIR, true, install_dir);
        // Refuses edits from here on, since anything stored in the replacement would disappear
        // with it.
        replacement->set_writable(false);
        return replacement;
    }
}

}  // namespace qimu
