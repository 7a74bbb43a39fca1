/*
 * Opens, creates and upgrades a SQLite asset library, answers list, facet and count queries on it,
 * and writes assets and settings. Opening for writing refuses newer schemas, backs up, upgrades in
 * one transaction and then attempts repairs; opening an existing file read-only leaves its schema
 * alone. Lists come from an in-memory snapshot tagged with SQLite's data version, which background
 * threads can load ahead; a commit changes the version and so retires the snapshot. Writers check
 * the writable flag, then begin, change and commit on a short-lived connection that rolls back
 * whatever was not committed.
 */
#include "library/library_repository.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <random>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringMatcher>
#include <QUuid>

#include "core/hashing.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "library/config.h"
#include "library/library_repository_p.h"
#include "library/library_snapshot_p.h"
#include "library/thumbnail_utils.h"

namespace qimu {

namespace {

// One hook for the whole process, shared by all repositories. As a function-local static it is
// constructed on first use, whatever the order in which other globals are initialized.
std::function<void(const QString&)>& fault_hook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

}  // namespace

// Without a hook this does nothing. A hook that throws makes the named step fail, and the code
// around the step handles that like a real error. The "prefetch" step runs on a background thread,
// so the hook may be called from a thread other than the one that set it.
void fault_point(const QString& step) {
    if (fault_hook()) fault_hook()(step);
}

QString sql_error_text(const std::exception& e) { return error_message(e); }

namespace {

// Creates a table with the base columns only and leaves an existing table as it is. A new asset
// column belongs in extra_columns(), from which _initialize_on adds it to new and existing
// libraries alike. AUTOINCREMENT keeps the ids of deleted rows from being handed out again;
// ImportTransaction::roll_back_file extends this to imports that were undone.
const char* const BASE_TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS inspirations ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " image_path TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT '',"
    " style_tags TEXT NOT NULL DEFAULT '',"
    " material_tags TEXT NOT NULL DEFAULT '',"
    " color_tags TEXT NOT NULL DEFAULT '',"
    " notes TEXT NOT NULL DEFAULT '',"
    " favorite INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

// Deleting a folder cascades to its subfolders and memberships, and deleting an asset cascades to
// its memberships and batch items. resource_links has no foreign keys, since its ends are a type
// and a text id, so no cascade removes its rows.
const char* const OTHER_TABLES_SQL[] = {
    "CREATE TABLE IF NOT EXISTS categories ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, name TEXT NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, UNIQUE(kind, name))",
    "CREATE TABLE IF NOT EXISTS folders ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
    " parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,"
    " sort_order INTEGER NOT NULL DEFAULT 0, is_system INTEGER NOT NULL DEFAULT 0,"
    " is_expanded INTEGER NOT NULL DEFAULT 1,"
    " created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS asset_folders ("
    " asset_id INTEGER NOT NULL REFERENCES inspirations(id) ON DELETE CASCADE,"
    " folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,"
    " PRIMARY KEY (asset_id, folder_id))",
    "CREATE TABLE IF NOT EXISTS app_settings ("
    " key TEXT PRIMARY KEY, value TEXT NOT NULL,"
    " updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS resource_links ("
    " id TEXT PRIMARY KEY, source_type TEXT NOT NULL, source_id TEXT NOT NULL,"
    " target_type TEXT NOT NULL, target_id TEXT NOT NULL,"
    " link_type TEXT NOT NULL DEFAULT 'related', title TEXT NOT NULL DEFAULT '',"
    " note TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL,"
    " UNIQUE(source_type, source_id, target_type, target_id, link_type),"
    " CHECK (NOT (source_type = target_type AND source_id = target_id)))",
    "CREATE TABLE IF NOT EXISTS batch_operations ("
    " id TEXT PRIMARY KEY, operation_type TEXT NOT NULL, status TEXT NOT NULL,"
    " field_changes_json TEXT NOT NULL, affected_count INTEGER NOT NULL DEFAULT 0,"
    " preview_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL,"
    " committed_at TEXT NOT NULL DEFAULT '', undone_at TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS batch_operation_items ("
    " id TEXT PRIMARY KEY,"
    " operation_id TEXT NOT NULL REFERENCES batch_operations(id) ON DELETE CASCADE,"
    " asset_id INTEGER NOT NULL REFERENCES inspirations(id) ON DELETE CASCADE,"
    " old_values_json TEXT NOT NULL, new_values_json TEXT NOT NULL,"
    " folder_ids_before_json TEXT NOT NULL DEFAULT '[]',"
    " folder_ids_after_json TEXT NOT NULL DEFAULT '[]',"
    " sort_order INTEGER NOT NULL DEFAULT 0, UNIQUE(operation_id, asset_id))",
};

// The name is what _schema_is_current looks up and the sql is what _initialize_on runs. The two
// must agree: under a differing name the schema would never pass as current.
struct IndexDef {
    const char* name;
    const char* sql;
};
// NULLs count as distinct in a unique index, so folders_sibling_name maps a NULL parent to -1;
// otherwise two top-level folders could share a name. The INSERT OR IGNORE statements of
// _initialize_on rely on this index to skip folders that exist already.
const IndexDef INDEXES[] = {
    {"folders_sibling_name",
     "CREATE UNIQUE INDEX IF NOT EXISTS folders_sibling_name ON folders(COALESCE(parent_id, -1), name COLLATE NOCASE)"},
    {"folders_parent_sort", "CREATE INDEX IF NOT EXISTS folders_parent_sort ON folders(parent_id, sort_order, id)"},
    {"asset_folders_folder", "CREATE INDEX IF NOT EXISTS asset_folders_folder ON asset_folders(folder_id, asset_id)"},
    {"inspirations_content_hash", "CREATE INDEX IF NOT EXISTS inspirations_content_hash ON inspirations(content_hash)"},
    {"inspirations_file_hash", "CREATE INDEX IF NOT EXISTS inspirations_file_hash ON inspirations(file_hash)"},
    {"resource_links_source",
     "CREATE INDEX IF NOT EXISTS resource_links_source ON resource_links(source_type, source_id, sort_order, "
     "created_at)"},
    {"resource_links_target",
     "CREATE INDEX IF NOT EXISTS resource_links_target ON resource_links(target_type, target_id, created_at)"},
    {"batch_operations_status_time",
     "CREATE INDEX IF NOT EXISTS batch_operations_status_time ON batch_operations(status, committed_at DESC)"},
    {"batch_items_operation",
     "CREATE INDEX IF NOT EXISTS batch_items_operation ON batch_operation_items(operation_id, sort_order)"},
};

// These lists are what _schema_is_current demands. A table created above but not named here would
// go unnoticed when an otherwise current library lacks it, and _initialize would return before
// creating it.
const QStringList REQUIRED_TABLES = {"folders",       "categories",     "app_settings",     "inspirations",
                                     "asset_folders", "resource_links", "batch_operations", "batch_operation_items"};
const QStringList BASE_COLUMNS = {"id",         "image_path", "name",     "style_tags", "material_tags",
                                  "color_tags", "notes",      "favorite", "created_at", "updated_at"};
const QStringList FOLDER_COLUMNS = {"id",        "name",        "parent_id",  "sort_order",
                                    "is_system", "is_expanded", "created_at", "updated_at"};

// Python's truthiness, as the favourite flag is read from loosely typed maps.
bool truthy(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool();
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Short:
        case QMetaType::Double:
        case QMetaType::Float:
            return value.toDouble() != 0.0;
        // Any text that is not empty is true, including "0" and "false".
        case QMetaType::QString:
            return !value.toString().isEmpty();
        case QMetaType::QByteArray:
            return !value.toByteArray().isEmpty();
        case QMetaType::QVariantList:
            return !value.toList().isEmpty();
        case QMetaType::QStringList:
            return !value.toStringList().isEmpty();
        case QMetaType::QVariantMap:
            return !value.toMap().isEmpty();
        default:
            return value.toBool();
    }
}

QString text_of(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return {};
    return value.toString();
}

// Brings a loosely typed value into the form the columns hold. The flag becomes exactly 1 or 0,
// which matters because the favorite count tests for favorite = 1. For text fields a null value
// becomes an empty string, so passing null clears the field.
QVariant normalize_editable(const QString& field, const QVariant& raw) {
    if (field == QLatin1String("rating")) return normalize_asset_rating(raw);
    if (field == QLatin1String("favorite")) return truthy(raw) ? 1 : 0;
    return text_of(raw).trimmed();
}

struct FilterField {
    const char* filter;
    const char* field;
};
const FilterField ITEM_FILTERS[] = {
    {"color", "color_tags"}, {"tag", "tags"}, {"bag_type", "bag_type"}, {"material", "material_tags"}};

// The suffix carries its dot, the wanted format does not. "jpg" stands for both spellings,
// matching the facet list, which folds "jpeg" into "jpg".
bool format_matches(const QString& suffix, const QString& wanted_lower) {
    if (wanted_lower == QLatin1String("jpg")) return suffix == ".jpg" || suffix == ".jpeg";
    return suffix == QLatin1Char('.') + wanted_lower;
}

// Text is trimmed first, so " 12 " gives 12, while "abc" or blank text throws. The second argument
// only serves the message.
qint64 parse_integer(const QVariant& raw, const QString& what) {
    bool ok = false;
    qint64 id = 0;
    if (raw.typeId() == QMetaType::QString) {
        id = raw.toString().trimmed().toLongLong(&ok);
    } else {
        id = raw.toLongLong(&ok);
    }
    if (!ok) throw LibraryValidationError(QStringLiteral("无效的文件夹编号：%1").arg(what));
    return id;
}

QString now_local_iso() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")); }

// Device and inode number, so a different file put in place at the same path is told from the old
// one. Empty when stat fails, for instance because the file is gone.
QString file_identity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino);
}

}  // namespace

namespace {

using Snapshot = LibraryRepository::Snapshot;

// The filter map read once per query rather than once per asset.
struct PreparedFilters {
    struct Item {
        Snapshot::Field field;
        int folded;  // -1: a value no asset holds
    };
    // All items must hold at once: filtering by a color and a tag keeps only assets that have
    // both.
    std::vector<Item> items;
    int rating = -1;              // -1: no restriction; else the index into RATINGS ("unrated" is 0)
    std::vector<char> suffix_ok;  // empty: no restriction
    PreparedFilters(const Snapshot& snapshot, const QVariantMap& filters) {
        const std::pair<const char*, Snapshot::Field> keys[] = {{"color", Snapshot::Colors},
                                                                {"tag", Snapshot::Tags},
                                                                {"bag_type", Snapshot::BagTypes},
                                                                {"material", Snapshot::Materials}};
        for (const auto& [key, field] : keys) {
            const QString wanted = text_of(filters.value(key)).trimmed();
            if (!wanted.isEmpty()) items.push_back({field, snapshot.folded_id(case_fold(wanted))});
        }
        // The value is trimmed and upper-cased, so "unrated" and "s" both work. Anything unknown,
        // such as "X", leaves -1 and thus restricts nothing.
        const QString r = text_of(filters.value("rating")).trimmed().toUpper();
        if (r == QLatin1String("UNRATED"))
            rating = 0;
        else if (r == "S" || r == "A" || r == "B" || r == "C")
            rating = static_cast<int>(Snapshot::RATINGS.indexOf(r));
        const QString format = text_of(filters.value("format")).toLower();
        if (!format.isEmpty()) {
            // One verdict per distinct suffix, so the test per asset is a plain lookup. With the
            // suffixes ".png" and ".jpeg" and the format "JPG" the table becomes 0, 1.
            suffix_ok.resize(static_cast<size_t>(snapshot.suffix_texts.size()));
            for (qsizetype k = 0; k < snapshot.suffix_texts.size(); ++k) {
                suffix_ok[static_cast<size_t>(k)] = format_matches(snapshot.suffix_texts[k], format);
            }
        }
    }
    bool matches(const Snapshot& snapshot, const Snapshot::Entry& e) const {
        for (const Item& item : items) {
            // A value that no asset holds has the id -1 and must fail here: it asks for nothing,
            // which differs from an empty filter, for which no item is added at all.
            if (item.folded < 0 || !snapshot.holds(e, item.field, item.folded)) return false;
        }
        if (rating >= 0 && e.rating != rating) return false;
        if (!suffix_ok.empty() && !suffix_ok[static_cast<size_t>(e.suffix)]) return false;
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

const QList<ExtraColumn>& extra_columns() {
    // These are added with ALTER TABLE, and SQLite accepts a NOT NULL column there only with a
    // default that is not NULL. So each definition needs one, and existing rows read as that
    // default.
    static const QList<ExtraColumn> columns = {
        {"model_no", "TEXT NOT NULL DEFAULT ''"},         {"bag_type", "TEXT NOT NULL DEFAULT ''"},
        {"hardware", "TEXT NOT NULL DEFAULT ''"},         {"element", "TEXT NOT NULL DEFAULT ''"},
        {"series", "TEXT NOT NULL DEFAULT ''"},           {"year", "TEXT NOT NULL DEFAULT ''"},
        {"client", "TEXT NOT NULL DEFAULT ''"},           {"tags", "TEXT NOT NULL DEFAULT ''"},
        {"folder", "TEXT NOT NULL DEFAULT ''"},           {"rating", "TEXT NOT NULL DEFAULT ''"},
        {"deleted", "INTEGER NOT NULL DEFAULT 0"},        {"last_used_at", "TEXT NOT NULL DEFAULT ''"},
        {"description", "TEXT NOT NULL DEFAULT ''"},      {"content_hash", "TEXT NOT NULL DEFAULT ''"},
        {"source_filename", "TEXT NOT NULL DEFAULT ''"},  {"source_page_url", "TEXT NOT NULL DEFAULT ''"},
        {"source_image_url", "TEXT NOT NULL DEFAULT ''"}, {"source_domain", "TEXT NOT NULL DEFAULT ''"},
        {"source_title", "TEXT NOT NULL DEFAULT ''"},     {"source_alt", "TEXT NOT NULL DEFAULT ''"},
        {"original_width", "INTEGER NOT NULL DEFAULT 0"}, {"original_height", "INTEGER NOT NULL DEFAULT 0"},
        {"imported_via", "TEXT NOT NULL DEFAULT ''"},     {"imported_at", "TEXT NOT NULL DEFAULT ''"},
        {"file_hash", "TEXT NOT NULL DEFAULT ''"},
    };
    return columns;
}

// This list is the gate between caller-supplied maps and SQL: update and insert_captured_asset put
// column names into the statement text only after taking them from here, and ignore other keys.
// Its fixed order also keeps placeholders and bound values in step.
const QStringList& editable_fields() {
    static const QStringList fields = {"model_no", "name",    "description", "bag_type", "material_tags", "color_tags",
                                       "hardware", "element", "series",      "year",     "client",        "tags",
                                       "folder",   "rating",  "favorite",    "notes"};
    return fields;
}

// The file is named after the asset id, so asset 42 has "42.png" in the folder. An empty folder
// argument means the application's default one.
QString thumbnail_path(qint64 item_id, const QString& thumb_dir) {
    const QString dir = thumb_dir.isEmpty() ? app_paths().thumb_dir : thumb_dir;
    return QDir(dir).filePath(QString::number(item_id) + QStringLiteral(".png"));
}

// Returns a path to show rather than a success flag. A current thumbnail is used as is; a missing
// one is made if the library is writable, while in read-only mode the original image stands in for
// it and nothing is written. After a failed attempt the target path is still returned, so the file
// there may not exist.
QString ensure_thumbnail(const AssetRecord& record, const QString& thumb_dir, bool writable) {
    const QString dir = thumb_dir.isEmpty() ? app_paths().thumb_dir : thumb_dir;
    const QString target = thumbnail_path(record.value("id").toLongLong(), dir);
    const QString source = value(record, "image_path");
    // With the source gone nothing can be rebuilt, so even an outdated thumbnail is the best there
    // is.
    if (thumbnail_is_current(target) || !QFileInfo::exists(source)) return target;
    if (!writable) return source;
    try {
        QDir().mkpath(dir);
        create_thumbnail(source, target, THUMB_SIZE);
    } catch (const std::exception& e) {
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not refresh thumbnail: %1").arg(source), e);
    }
    return target;
}

void LibraryRepository::set_fault_hook(std::function<void(const QString&)> hook) { fault_hook() = std::move(hook); }

void LibraryRepository::_fault_point(const QString& step) { fault_point(step); }

// ---------------------------------------------------------------------------------------------
// Opening

LibraryRepository::LibraryRepository(const QString& database_path_, const QString& image_dir_,
                                     const QString& thumb_dir_, bool writable)
    : database_path(database_path_.isEmpty() ? app_paths().db_path : database_path_),
      image_dir(image_dir_.isEmpty() ? app_paths().image_dir : image_dir_),
      thumb_dir(thumb_dir_.isEmpty() ? app_paths().thumb_dir : thumb_dir_),
      writable_(writable) {
    // Opening for writing prepares the storage at once and throws if the upgrade fails. Read-only
    // mode leaves an existing file as it is; if there is none, an empty library in memory takes
    // its place, so the file is not created.
    if (writable_) {
        _activate_writable_storage();
    } else if (!QFileInfo(database_path).isFile()) {
        _open_empty_read_only_view();
    }
}

// What `prefetch` reads, for the data version it started at.
struct LibraryRepository::Prefetch {
    qint64 version = -1;
    // Set when nobody will take the results any more (the repository closes): the readers stop
    // at their next row instead of holding up the close.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::future<std::shared_ptr<Snapshot>> snapshot;
    // The whole library waits for `prefetch_records`.
    bool records_deferred = false;
    std::future<std::optional<QMap<QString, qint64>>> navigation_counts;
    std::future<std::optional<QMap<qint64, int>>> folder_counts;
    // Runs before the futures are destroyed. A future from std::async waits in its destructor for
    // its thread, so without the flag the destruction would last as long as the slowest read.
    ~Prefetch() { cancel->store(true); }
};

// Defaulted here, where Prefetch is a complete type, so that the member holding it can be
// destroyed.
LibraryRepository::~LibraryRepository() = default;

void LibraryRepository::set_writable(bool writable) {
    const bool was = writable_;
    // Set before the activation, which returns at once in read-only mode. Switching to read-only
    // closes nothing; a write already under way is stopped when its Connection::commit looks at
    // this flag again.
    writable_ = writable;
    if (!writable_) return;
    try {
        _activate_writable_storage();
    } catch (...) {
        // Writes on a file whose upgrade failed (or that is newer than this program) would bypass
        // the schema this code expects: keep the earlier state.
        writable_ = was && storage_prepared_;
        throw;
    }
}

void LibraryRepository::close() {
    keeper_.reset();
    watcher_.reset();
    snapshot_.reset();
}

void LibraryRepository::_activate_writable_storage() {
    if (!writable_) return;
    if (!memory_uri_.isEmpty()) {
        keeper_.reset();
        memory_uri_.clear();
        snapshot_.reset();
    }
    // Once the upgrade has succeeded, switching between read-only and writable again does not
    // repeat the work below.
    if (storage_prepared_) return;
    // A newer program's schema is never written over: refuse before anything changes.
    int newer_version = 0;
    try {
        const QFileInfo info(database_path);
        // A missing or zero-length file carries no version and will be set up as a new library.
        if (info.isFile() && info.size() > 0) {
            auto db = open_sqlite(
                database_path,
                SqliteOptions{.read_only = true, .busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS, .foreign_keys = false});
            const int version = sqlite_user_version(*db);
            if (version > FOLDER_SCHEMA_VERSION) newer_version = version;
        }
    } catch (const std::exception&) {
        // An unreadable file is left to the upgrade below, which reports it.
    }
    // Thrown outside the try block above, whose handler would take it for an unreadable file and
    // let the upgrade go ahead.
    if (newer_version > 0) {
        throw DatabaseMigrationError(
            QStringLiteral("资料库版本（%1）高于当前程序支持的版本（%2），请升级栖木。\n数据库：%3")
                .arg(newer_version)
                .arg(FOLDER_SCHEMA_VERSION)
                .arg(database_path));
    }
    // The backup comes first, so the copy shows the library as it was before any change. If it
    // fails, the upgrade does not start.
    try {
        _backup_before_migration();
        _initialize();
    } catch (const std::exception& e) {
        throw with_detail(
            DatabaseMigrationError(QStringLiteral("资料库升级失败，所有更改已回滚。\n数据库：%1\n原因：%2")
                                       .arg(database_path, sql_error_text(e))),
            error_detail(e));
    }
    // Set only after both steps went through, so a failed upgrade is tried again next time.
    // set_writable also reads it to decide which state to fall back to.
    storage_prepared_ = true;
    try {
        _ensure_created_order_index();
    } catch (const std::exception& e) {
        // Only the first screen's quick read needs it; without it the window waits for the load.
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not index the assets' creation order"), e);
    }
    // This step, the index above and the one below are each caught on their own: a failure is
    // logged and neither stops the others nor keeps the library from opening.
    try {
        resolve_interrupted_deletions();
    } catch (const std::exception& e) {
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not resolve interrupted deletions"), e);
    }
    try {
        resolve_interrupted_imports();
    } catch (const std::exception& e) {
        get_logger().exception(LogLevel::Warning, QStringLiteral("Could not resolve interrupted imports"), e);
    }
}

// Looks in sqlite_master first, so a library that has the index is not written to. The index is
// kept apart from INDEXES: a library without it still passes _schema_is_current and is not backed
// up and upgraded on its account.
void LibraryRepository::_ensure_created_order_index() {
    Connection connection = _connection(true);
    SQLite::Statement q(connection.db(), "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, CREATED_ORDER_INDEX);
    if (!q.executeStep()) connection->exec(CREATED_ORDER_INDEX_SQL);
}

// A named in-memory database with a shared cache lives only while some connection to it is open.
// keeper_ is that connection; without it the tables would vanish between two calls. The random
// part of the name keeps several repositories in one process from sharing one database.
void LibraryRepository::_open_empty_read_only_view() {
    if (!memory_uri_.isEmpty()) return;
    memory_uri_ =
        QStringLiteral("file:qimu-library-%1?mode=memory&cache=shared").arg(QUuid::createUuid().toString(QUuid::Id128));
    try {
        keeper_ = open_sqlite(memory_uri_, SqliteOptions{.busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS, .uri = true});
        _initialize();
    } catch (...) {
        // Both are cleared, otherwise later connections would go to an in-memory database that was
        // never set up.
        keeper_.reset();
        memory_uri_.clear();
        throw;
    }
}

// Chooses how to open by mode. The in-memory view is opened normally and then locked with
// query_only; a file is opened read-write only for a writable repository or for maintenance, and
// read-only otherwise. Maintenance connections are needed because _initialize must also fill the
// in-memory view of a read-only repository.
LibraryRepository::Connection::Connection(const LibraryRepository& repository, bool allow_maintenance)
    : repository_(&repository) {
    SqliteOptions options{.busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS};
    if (!repository.memory_uri_.isEmpty()) {
        options.uri = true;
        db_ = open_sqlite(repository.memory_uri_, options);
        if (!repository.writable_ && !allow_maintenance) db_->exec("PRAGMA query_only = ON");
    } else if (repository.writable_ || allow_maintenance) {
        db_ = open_sqlite(repository.database_path, options);
    } else {
        options.read_only = true;
        db_ = open_sqlite(repository.database_path, options);
    }
    // Marks connections whose commit depends on the repository still being writable; maintenance
    // is exempt.
    write_connection_ = repository.writable_ && !allow_maintenance;
}

// The moved-from object is left without a database, so its destructor returns early and cannot
// roll back the transaction that has moved on.
LibraryRepository::Connection::Connection(Connection&& other) noexcept
    : repository_(other.repository_), write_connection_(other.write_connection_), db_(std::move(other.db_)) {}

// SQLite switches autocommit off while a transaction is open, so this undoes whatever was begun
// and not committed. Writers count on it: they simply throw on a failed check. Errors are
// swallowed because a destructor that runs during an exception must not throw another.
LibraryRepository::Connection::~Connection() {
    if (!db_) return;
    if (!sqlite3_get_autocommit(db_->getHandle())) {
        try {
            db_->exec("ROLLBACK");
        } catch (...) {
        }
    }
}

// Takes the write lock at once instead of at the first write. What a method reads after this stays
// true until it commits, and waiting for another writer happens here rather than halfway through
// the changes.
void LibraryRepository::Connection::begin() { db_->exec("BEGIN IMMEDIATE"); }

void LibraryRepository::Connection::commit() {
    // Without an open transaction there is nothing to commit, and COMMIT would be an error.
    if (sqlite3_get_autocommit(db_->getHandle())) return;
    // The mode may have changed since begin(). Throwing leaves the transaction open, and the
    // destructor then rolls it back.
    if (write_connection_ && !repository_->writable_) {
        throw AssetLibraryReadOnlyError(QStringLiteral("当前为只读模式，不能提交资料库修改"));
    }
    db_->exec("COMMIT");
}

LibraryRepository::Connection LibraryRepository::_connection(bool allow_maintenance) const {
    return Connection(*this, allow_maintenance);
}

void LibraryRepository::_require_writable(const QString& action) const {
    if (!writable_) throw AssetLibraryReadOnlyError(QStringLiteral("当前为只读模式，不能") + action);
}

// Decides whether a backup and an upgrade are needed, so it demands everything _initialize_on
// leaves behind: version, tables, indexes, columns, a system folder and the rating marker. Any
// error counts as not current. Whatever is added to _initialize_on needs a matching test here, or
// libraries that pass would never receive it.
bool LibraryRepository::_schema_is_current() const {
    try {
        std::unique_ptr<SQLite::Database> db;
        if (!memory_uri_.isEmpty()) {
            db = open_sqlite(memory_uri_, SqliteOptions{.busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS, .uri = true});
        } else {
            const QFileInfo info(database_path);
            if (!info.isFile() || info.size() == 0) return false;
            db = open_sqlite(database_path, SqliteOptions{.create = false, .busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS});
        }
        if (sqlite_user_version(*db) < FOLDER_SCHEMA_VERSION) return false;
        for (const QString& table : REQUIRED_TABLES) {
            if (!sqlite_table_exists(*db, table)) return false;
        }
        for (const IndexDef& index : INDEXES) {
            SQLite::Statement q(*db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
            q.bind(1, index.name);
            if (!q.executeStep()) return false;
        }
        const QStringList columns = sqlite_table_columns(*db, "inspirations");
        for (const QString& c : BASE_COLUMNS) {
            if (!columns.contains(c)) return false;
        }
        for (const ExtraColumn& c : extra_columns()) {
            if (!columns.contains(QString::fromLatin1(c.name))) return false;
        }
        const QStringList folder_columns = sqlite_table_columns(*db, "folders");
        for (const QString& c : FOLDER_COLUMNS) {
            if (!folder_columns.contains(c)) return false;
        }
        if (!SQLite::Statement(*db, "SELECT 1 FROM folders WHERE is_system = 1 LIMIT 1").executeStep()) return false;
        SQLite::Statement marker(*db, "SELECT value FROM app_settings WHERE key = ?");
        marker.bind(1, to_std(RATING_MIGRATION_KEY));
        return marker.executeStep() && column_text(marker.getColumn(0)) == QLatin1String("1");
    } catch (const std::exception&) {
        return false;
    }
}

void LibraryRepository::_backup_before_migration() {
    const QFileInfo info(database_path);
    // A new or empty file has nothing worth copying.
    if (!info.isFile() || info.size() == 0) return;
    // Keeps ordinary starts from piling up copies: a backup is made only when the upgrade is about
    // to change something.
    if (_schema_is_current()) return;
    fault_point("backup");
    const QString folder = info.absoluteDir().filePath("backups");
    if (!QDir().mkpath(folder)) throw IoError(QStringLiteral("无法创建备份文件夹：%1").arg(folder));
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    backup_sqlite(database_path, QDir(folder).filePath(QStringLiteral("orvane-before-rating-sabc-%1.db").arg(stamp)));
}

void LibraryRepository::_initialize() {
    // The in-memory view needs no folders, and creating them would touch the disk for a library
    // that does not exist.
    if (memory_uri_.isEmpty()) {
        QDir().mkpath(QFileInfo(database_path).absolutePath());
        QDir().mkpath(image_dir);
        QDir().mkpath(thumb_dir);
    }
    // A current library is left without even a write transaction.
    if (_schema_is_current()) return;
    Connection connection = _connection(true);
    // One transaction covers the tables, the moved data and the version number, which SQLite also
    // rolls back. A failure halfway thus leaves the old schema whole, and the next attempt starts
    // from there.
    ImmediateTransaction transaction(connection.db());
    _initialize_on(connection.db());
    transaction.commit();
}

void LibraryRepository::_initialize_on(SQLite::Database& db) {
    db.exec(BASE_TABLE_SQL);
    // Only columns that are missing are added, as ALTER TABLE has no IF NOT EXISTS and would fail
    // on one that is there. This must precede the indexes, two of which cover content_hash and
    // file_hash from this list.
    const QStringList columns = sqlite_table_columns(db, "inspirations");
    for (const ExtraColumn& c : extra_columns()) {
        if (columns.contains(QString::fromLatin1(c.name))) continue;
        db.exec(std::string("ALTER TABLE inspirations ADD COLUMN ") + c.name + " " + c.definition);
    }
    for (const char* sql : OTHER_TABLES_SQL) db.exec(sql);
    for (const IndexDef& index : INDEXES) db.exec(index.sql);
    {
        // Ignored when a top-level folder of that name exists, thanks to the sibling index created
        // just before. Its position of -1000 puts it ahead of ordinary folders, which are numbered
        // from 0.
        SQLite::Statement q(db,
                            "INSERT OR IGNORE INTO folders(name, parent_id, sort_order, is_system, is_expanded) "
                            "VALUES (?, NULL, -1000, 1, 1)");
        q.bind(1, to_std(SYSTEM_FOLDER_NAME));
        q.exec();
    }
    fault_point("initialize");
    const int version = sqlite_user_version(db);
    // Done once per library. The old text column stays filled, so repeating this on a later
    // upgrade would bring back folders and memberships that have been removed since.
    if (version < 2) {
        // Folders of the era before the folder tree: remembered names and each asset's legacy text.
        QSet<QString> names;
        {
            SQLite::Statement q(db, "SELECT name FROM categories WHERE kind = 'folder'");
            while (q.executeStep()) names.insert(column_text(q.getColumn(0)).trimmed());
        }
        QList<std::pair<qint64, QStringList>> legacy;
        {
            SQLite::Statement q(db, "SELECT id, folder FROM inspirations");
            while (q.executeStep()) {
                const QStringList items = split_values(column_text(q.getColumn(1)));
                for (const QString& item : items) names.insert(item);
                // Collected first and linked further down, because the folders the names refer to
                // do not have ids yet.
                if (!items.isEmpty()) legacy.append({q.getColumn(0).getInt64(), items});
            }
        }
        // Blank names make no folder, and the system folder exists already.
        names.remove(QString());
        names.remove(SYSTEM_FOLDER_NAME);
        QStringList sorted(names.begin(), names.end());
        // A QSet has no dependable order. Sorting by folded name and then by the exact text gives
        // the new folders the same positions however the set was filled.
        std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            const QString fa = case_fold(a), fb = case_fold(b);
            return fa != fb ? fa < fb : a < b;
        });
        // New folders are placed after any ordinary folders already present, or from 0 when there
        // are none.
        qint64 first =
            db.execAndGet("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM folders WHERE is_system = 0").getInt64();
        SQLite::Statement insert(db,
                                 "INSERT OR IGNORE INTO folders(name, parent_id, sort_order, is_system, is_expanded) "
                                 "VALUES (?, NULL, ?, 0, 1)");
        for (const QString& name : sorted) {
            insert.reset();
            insert.bind(1, to_std(name));
            insert.bind(2, static_cast<int64_t>(first++));
            insert.exec();
        }
        // Ids are read back rather than taken from the inserts, since an insert that was ignored
        // yields no id of its own.
        QHash<QString, qint64> by_name;
        {
            SQLite::Statement q(db, "SELECT id, name FROM folders WHERE is_system = 0 ORDER BY id");
            while (q.executeStep()) by_name.insert(column_text(q.getColumn(1)), q.getColumn(0).getInt64());
        }
        SQLite::Statement member(db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
        for (const auto& [asset_id, items] : legacy) {
            for (const QString& item : items) {
                if (!by_name.contains(item)) continue;
                member.reset();
                member.bind(1, static_cast<int64_t>(asset_id));
                member.bind(2, static_cast<int64_t>(by_name.value(item)));
                member.exec();
            }
        }
    }
    if (version < FOLDER_SCHEMA_VERSION) set_sqlite_user_version(db, FOLDER_SCHEMA_VERSION);
    // Ratings of the older numeric scale become letters; rows already in the letter system keep their text.
    {
        // Changes are gathered first and written afterwards, so the table is not modified under
        // the query still walking it.
        QList<std::pair<qint64, QString>> changes;
        SQLite::Statement q(db, "SELECT id, rating FROM inspirations");
        while (q.executeStep()) {
            const QVariant raw = column_value(q.getColumn(1));
            const QString normalized = normalize_asset_rating(raw);
            // The stored text is compared trimmed and in upper case, so a row that differs from
            // its normalized form only in case or outer spaces is not rewritten. updated_at is
            // left alone, as no user changed the asset.
            if (normalized != text_of(raw).trimmed().toUpper()) changes.append({q.getColumn(0).getInt64(), normalized});
        }
        SQLite::Statement update(db, "UPDATE inspirations SET rating = ? WHERE id = ?");
        for (const auto& [id, rating] : changes) {
            update.reset();
            update.bind(1, to_std(rating));
            update.bind(2, static_cast<int64_t>(id));
            update.exec();
        }
    }
    // Part of the same transaction as the conversion. _schema_is_current looks for this marker, so
    // without it each start would back up and upgrade again.
    SQLite::Statement marker(db,
                             "INSERT OR REPLACE INTO app_settings(key, value, updated_at) "
                             "VALUES (?, '1', CURRENT_TIMESTAMP)");
    marker.bind(1, to_std(RATING_MIGRATION_KEY));
    marker.exec();
}

// ---------------------------------------------------------------------------------------------
// Snapshot

qint64 LibraryRepository::_data_version() const {
    // The result is a tag for caches, and -1 means that nothing is known, in which case callers
    // neither trust nor fill a cache. The in-memory view always takes this path.
    if (!memory_uri_.isEmpty()) return -1;
    try {
        // Checked on each call, because an open connection would go on reading the old file after
        // another has taken its place at the same path.
        const QString identity = file_identity(database_path);
        if (identity.isEmpty()) {
            watcher_.reset();
            return -1;
        }
        if (!watcher_ || identity != watcher_identity_) {
            // Another file now: versions of the old one say nothing about it.
            snapshot_.reset();
            prefetch_.reset();
            navigation_counts_ = {};
            folder_counts_ = {};
            watcher_ = open_sqlite(
                database_path,
                SqliteOptions{.read_only = true, .busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS, .foreign_keys = false});
            watcher_identity_ = identity;
        }
        return watcher_->execAndGet("PRAGMA data_version").getInt64();
    } catch (const std::exception&) {
        // The next call then opens a fresh watcher and drops the caches with it, as numbers from
        // two connections do not compare.
        watcher_.reset();
        return -1;
    }
}

std::shared_ptr<const LibraryRepository::Snapshot> LibraryRepository::_snapshot() const {
    // Served from memory while no connection has committed anything since the snapshot was taken.
    const qint64 version = _data_version();
    if (version >= 0 && snapshot_ && snapshot_->data_version == version) return snapshot_;
    if (prefetch_) prefetch_->records_deferred = false;  // read here and now instead
    if (prefetch_ && prefetch_->snapshot.valid()) {
        // get() waits for the reader to finish and can be called only once, so the result is
        // either adopted now or discarded.
        std::shared_ptr<Snapshot> ready = prefetch_->snapshot.get();
        if (ready && version >= 0 && ready->data_version == version) {
            snapshot_ = std::move(ready);
            return snapshot_;
        }
    }

    // The version was read before the load. If a commit slips in between, the snapshot is newer
    // than its tag, and the next call merely reloads; tagging it afterwards could pass off old
    // data as current.
    Connection connection = _connection();
    auto snapshot = Snapshot::load(connection.db(), version);
    // With an unknown version the snapshot serves this one call and is not kept.
    if (version >= 0) snapshot_ = snapshot;
    return snapshot;
}

namespace {

// A reader of its own for a prefetch thread: a connection belongs to one thread at a time.
std::unique_ptr<SQLite::Database> open_prefetch_reader(const QString& path,
                                                       const std::shared_ptr<std::atomic<bool>>& cancel) {
    auto db = open_sqlite(
        path, SqliteOptions{.read_only = true, .busy_timeout_ms = LIBRARY_BUSY_TIMEOUT_MS, .foreign_keys = false});
    // A cancelled reader's statement ends with an interruption, which the reader reports as a failure.
    sqlite3_progress_handler(
        db->getHandle(), 4096, [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        cancel.get());
    return db;
}

// The whole library as of `version`, read on a thread of its own; nothing when the read fails or
// is cancelled, which leaves the work to the caller's own read.
std::future<std::shared_ptr<LibraryRepository::Snapshot>> read_snapshot_async(
    const QString& path, qint64 version, const std::shared_ptr<std::atomic<bool>>& cancel) {
    // The launch policy is given because the default may postpone the work until get(), which
    // would make the caller wait for all of it. The path and the flag are captured by value, so
    // the thread does not depend on the caller's variables.
    return std::async(std::launch::async, [path, version, cancel]() -> std::shared_ptr<LibraryRepository::Snapshot> {
        try {
            fault_point(QStringLiteral("prefetch"));
            return LibraryRepository::Snapshot::load(*open_prefetch_reader(path, cancel), version, cancel.get());
        } catch (const std::exception&) {
            return nullptr;
        }
    });
}

}  // namespace

// Starts up to three reads side by side, each on a thread and connection of its own. While a
// prefetch is held, further calls do nothing, nor is one started when the version is unknown or
// the snapshot is current. _snapshot and _versioned pick up the results if the version still
// matches.
void LibraryRepository::prefetch(qint64 defer_records_from_bytes) const {
    if (prefetch_) return;
    const qint64 version = _data_version();
    if (version < 0 || (snapshot_ && snapshot_->data_version == version)) return;
    auto job = std::make_unique<Prefetch>();
    job->version = version;
    // A reader that fails leaves the work to the caller's own read, which reports the error.
    const QString path = database_path;
    const std::shared_ptr<std::atomic<bool>> cancel = job->cancel;
    const auto open = [path, cancel] { return open_prefetch_reader(path, cancel); };
    // A negative threshold never defers. With a threshold of 1000 bytes, a file of 1500 is put off
    // until prefetch_records while the two counts start right away.
    job->records_deferred = defer_records_from_bytes >= 0 && QFileInfo(path).size() >= defer_records_from_bytes;
    if (!job->records_deferred) job->snapshot = read_snapshot_async(path, version, cancel);
    job->navigation_counts = std::async(std::launch::async, [open]() -> std::optional<QMap<QString, qint64>> {
        try {
            return navigation_counts_on(*open());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    job->folder_counts = std::async(std::launch::async, [open]() -> std::optional<QMap<qint64, int>> {
        try {
            return folder_counts_on(*open());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    prefetch_ = std::move(job);
}

void LibraryRepository::prefetch_records() const {
    if (!prefetch_ || !prefetch_->records_deferred) return;
    // Cleared even if the read is then not started, so records_loading() does not report a load
    // that nobody will begin.
    prefetch_->records_deferred = false;
    // The version of when the read starts: a commit since `prefetch` is then part of it.
    const qint64 version = _data_version();
    if (version < 0 || (snapshot_ && snapshot_->data_version == version)) return;
    prefetch_->snapshot = read_snapshot_async(database_path, version, prefetch_->cancel);
}

// True while the full read is put off or still running. Waiting for zero seconds asks for the
// state without blocking, and once _snapshot has taken the result the future is no longer valid
// and this turns false.
bool LibraryRepository::records_loading() const {
    return prefetch_ && (prefetch_->records_deferred || (prefetch_->snapshot.valid() &&
                                                         prefetch_->snapshot.wait_for(std::chrono::seconds(0)) !=
                                                             std::future_status::ready));
}

// A quick partial read to bridge the time until the snapshot is there. An empty optional tells the
// caller to use the ordinary records instead, either because no load is pending or because the
// read failed; an empty list means that it found nothing.
std::optional<QList<AssetRecord>> LibraryRepository::first_records(const QString& nav_key, int limit) const {
    if (!records_loading()) return std::nullopt;
    try {
        Connection connection = _connection();
        return Snapshot::first_records(connection.db(), nav_key, limit, FIRST_RECORDS_EXAMINED);
    } catch (const std::exception& e) {
        // A library without the index (opened read-only before it was made) has no quick read.
        get_logger().exception(LogLevel::Info, QStringLiteral("First records could not be read ahead of the load"), e);
        return std::nullopt;
    }
}

// The scheme of _snapshot for a single value: the cache if its version is current, then a
// prefetched result, then a read on a new connection. The member pointer picks which future of the
// prefetch belongs to this cache, so each count can be taken separately.
template <class T, class Read>
T LibraryRepository::_versioned(VersionedValue<T>& cache, std::future<std::optional<T>> Prefetch::*prefetched,
                                Read read) const {
    const qint64 version = _data_version();
    if (version >= 0 && cache.version == version) return cache.value;
    if (prefetch_ && ((*prefetch_).*prefetched).valid()) {
        std::optional<T> ready = ((*prefetch_).*prefetched).get();
        // Compared with the version at which the prefetch started; after a commit since then the
        // result is dropped and read anew.
        if (ready && version >= 0 && prefetch_->version == version) {
            cache = {version, std::move(*ready)};
            return cache.value;
        }
    }
    Connection connection = _connection();
    T value = read(connection.db());
    if (version >= 0) cache = {version, value};
    return value;
}

// ---------------------------------------------------------------------------------------------
// Asset reads

QList<AssetRecord> LibraryRepository::all_records() const {
    const auto snapshot = _snapshot();
    QList<AssetRecord> out;
    out.reserve(snapshot->records.size());
    // id_desc holds positions in records, not asset ids.
    for (int k : snapshot->id_desc) out.append(snapshot->records[k]);
    return out;
}

std::optional<QVariantMap> LibraryRepository::get(qint64 item_id) const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), "SELECT * FROM inspirations WHERE id = ?");
    q.bind(1, static_cast<int64_t>(item_id));
    if (!q.executeStep()) return std::nullopt;
    return row_to_map(q);
}

// A snapshot with one entry is built so that a single record is judged by the same code as a whole
// list. The filter and search tests below do likewise, which keeps the three in line with
// records().
bool LibraryRepository::_matches_navigation(const AssetRecord& record, const QString& nav_key) {
    Snapshot one;
    one.add(record);
    return PreparedNavigation(one, nav_key).matches(one, one.entries.front());
}

// The folder filter has no effect here, as PreparedFilters does not read it; _scoped_indexes
// applies it through the snapshot's folder members.
bool LibraryRepository::_matches_filters(const AssetRecord& record, const QVariantMap& filters) {
    Snapshot one;
    one.add(record);
    return PreparedFilters(one, filters).matches(one, one.entries.front());
}

bool LibraryRepository::_matches_search(const AssetRecord& record, const QString& query) {
    Snapshot one;
    one.add(record);
    return one.matches_search(0, query);
}

// The core of records() and facet_options(): returns the positions in the snapshot of the entries
// that pass location, filters and search together. These are indexes into entries and records, not
// asset ids, and hold only for the snapshot passed in.
QList<qint64> LibraryRepository::_scoped_indexes(const Snapshot& snapshot, const QString& nav_key,
                                                 const QVariantMap& filters, const QString& search) const {
    std::optional<QSet<qint64>> ids;
    if (nav_key.startsWith(QLatin1String("folder:"))) {
        bool ok = false;
        // The prefix "folder:" is 7 characters long, so "folder:12" leaves "12". Text that is not
        // a number throws rather than showing an empty list.
        const qint64 folder_id = nav_key.mid(7).trimmed().toLongLong(&ok);
        if (!ok) throw LibraryValidationError(QStringLiteral("无效的导航位置：%1").arg(nav_key));
        ids = snapshot.folder_assets(folder_id);
    } else if (nav_key == QLatin1String("uncategorized")) {
        QSet<qint64> set;
        for (const auto& e : snapshot.entries) {
            if (!snapshot.categorized.contains(e.id)) set.insert(e.id);
        }
        ids = std::move(set);
    }
    // Kept apart from the location's ids so that both can apply: browsing one folder while
    // filtering by another shows the assets found in both.
    std::optional<QSet<qint64>> filter_ids;
    const QVariant folder_filter = filters.value("folder");
    if (!text_of(folder_filter).isEmpty()) {
        filter_ids = snapshot.folder_assets(parse_integer(folder_filter, text_of(folder_filter)));
    }
    const PreparedFilters prepared(snapshot, filters);
    const PreparedNavigation navigation(snapshot, nav_key);
    const std::vector<char>& found = _search_matches(snapshot, case_fold(search.trimmed()));
    // Walked in the location's display order, so the result needs no sorting.
    const std::vector<int>& order = nav_key == QLatin1String("recent") ? snapshot.by_recent : snapshot.by_created;
    QList<qint64> out;
    for (int i : order) {
        const auto& e = snapshot.entries[static_cast<size_t>(i)];
        if (ids && !ids->contains(e.id)) continue;
        if (!navigation.matches(snapshot, e)) continue;
        if (filter_ids && !filter_ids->contains(e.id)) continue;
        if (!prepared.matches(snapshot, e)) continue;
        // An empty table means that there is no search, not that nothing matched; a search without
        // hits has a table full of zeros.
        if (!found.empty() && !found[static_cast<size_t>(i)]) continue;
        out.append(i);
    }
    if (nav_key == QLatin1String("random")) {
        // Seeded once per process. The order changes with each call, so two calls for the same
        // location cannot be matched up by position.
        static std::mt19937_64 generator{std::random_device{}()};
        std::shuffle(out.begin(), out.end(), generator);
    }
    return out;
}

// Which entries a search matches, remembered for the query: one refresh asks for it once per facet
// and once for the records. A longer query that contains the previous one only re-tests the
// previous matches (typing adds characters). Empty when the query is empty (everything matches).
const std::vector<char>& LibraryRepository::_search_matches(const Snapshot& snapshot, const QString& query) const {
    // The result is a reference, so the case without a query needs an object that outlives the
    // call. The other results refer to search_cache_ and are overwritten by the next different
    // query.
    static const std::vector<char> none;
    if (query.isEmpty()) return none;
    if (search_cache_.serial == snapshot.serial && search_cache_.query == query) return search_cache_.matches;
    const size_t n = snapshot.entries.size();
    std::vector<char> matches(n, 0);
    // Text that contains "red bag" also contains "red", so going from "red" to "red bag" only the
    // earlier hits need testing. Going back to "red" tests all entries again, and so does a new
    // snapshot, whose positions may differ.
    const bool narrowing = search_cache_.serial == snapshot.serial && !search_cache_.query.isEmpty() &&
                           query.contains(search_cache_.query) && search_cache_.matches.size() == n;
    // A query that contains the separator itself goes through matches_search instead of the plain
    // substring test on the entry's search text.
    const bool split = query.contains(Snapshot::SEARCH_SEPARATOR);
    // Case-sensitive matching is enough, as the caller has folded the query beforehand.
    const QStringMatcher matcher(query, Qt::CaseSensitive);
    for (size_t i = 0; i < n; ++i) {
        if (narrowing && !search_cache_.matches[i]) continue;
        matches[i] = split ? snapshot.matches_search(i, query) : matcher.indexIn(snapshot.search_texts[i]) >= 0;
    }
    search_cache_.serial = snapshot.serial;
    search_cache_.query = query;
    search_cache_.matches = std::move(matches);
    return search_cache_.matches;
}

QList<AssetRecord> LibraryRepository::records(const QString& nav_key, const QVariantMap& filters, const QString& search,
                                              QList<qint64>* ids) const {
    const auto snapshot = _snapshot();
    const QList<qint64> indexes = _scoped_indexes(*snapshot, nav_key, filters, search);
    QList<AssetRecord> out;
    out.reserve(indexes.size());
    for (qint64 i : indexes) out.append(snapshot->records[i]);
    // Taken from the same indexes as the records, so ids[n] belongs to the n-th record. Asking for
    // them in a second call would not do for the random location, which is shuffled anew each
    // time.
    if (ids != nullptr) {
        ids->clear();
        ids->reserve(indexes.size());
        for (qint64 i : indexes) ids->append(snapshot->entries[static_cast<size_t>(i)].id);
    }
    return out;
}

// Lists the values one filter can offer for the assets now in view. Unknown keys and the trash
// give an empty list; ratings are a fixed list that does not depend on the assets.
QList<FacetOption> LibraryRepository::facet_options(const QString& filter_key, const QString& nav_key,
                                                    const QVariantMap& filters, const QString& search) const {
    QList<FacetOption> options;
    if (nav_key == QLatin1String("trash")) return options;
    if (filter_key == QLatin1String("rating")) {
        return {{"未评级", "unrated"}, {"S级", "S"}, {"A级", "A"}, {"B级", "B"}, {"C级", "C"}};
    }
    static const QStringList known = {"folder", "format", "color", "tag", "bag_type", "material"};
    if (!known.contains(filter_key)) return options;
    // The filter's own value is left out of the scope, otherwise choosing one color would shrink
    // the color list to the values found along with it. The other filters still narrow the result.
    QVariantMap others = filters;
    others.remove(filter_key);
    const auto snapshot = _snapshot();
    QList<qint64> scope;
    for (qint64 i : _scoped_indexes(*snapshot, nav_key, others, search)) {
        const auto& e = snapshot->entries[static_cast<size_t>(i)];
        if (!e.image_blank && !e.deleted) scope.append(i);
    }
    // The scope is in the order of `records`, so the first spelling met is the one shown there.
    if (filter_key == QLatin1String("folder")) {
        if (scope.isEmpty()) return options;
        QSet<qint64> held;
        for (qint64 i : scope) {
            const auto k = static_cast<size_t>(i);
            // Each entry owns a slice of one shared pool: with begin 5 and count 2 its folders are
            // at 5 and 6. The item pools further down are read in the same way.
            for (quint32 j = snapshot->folder_begin[k]; j < snapshot->folder_begin[k] + snapshot->folder_count[k];
                 ++j) {
                held.insert(snapshot->folder_pool[j]);
            }
        }
        // Walking folder_paths instead of the set gives the options the order of the folder paths,
        // as a QSet has none.
        for (const auto& [id, path] : snapshot->folder_paths) {
            if (held.contains(id)) options.append({path, id});
        }
        return options;
    }
    QList<std::pair<NaturalSortKey, FacetOption>> keyed;
    if (filter_key == QLatin1String("format")) {
        // Marks the suffixes that occur in the scope by their id, so the text work below is done
        // once per suffix and not once per asset.
        std::vector<char> met(static_cast<size_t>(snapshot->suffix_texts.size()), 0);
        for (qint64 i : scope) met[static_cast<size_t>(snapshot->entries[static_cast<size_t>(i)].suffix)] = 1;
        QSet<QString> seen;
        for (qsizetype k = 0; k < snapshot->suffix_texts.size(); ++k) {
            if (!met[static_cast<size_t>(k)]) continue;
            QString ext = snapshot->suffix_texts[k].mid(1);
            if (ext.isEmpty()) continue;
            // ".jpeg" becomes "jpeg" and then "jpg", and the seen set merges it with ".jpg" into a
            // single option. Its value "jpg" is the one format_matches accepts for both.
            if (ext == QLatin1String("jpeg")) ext = QStringLiteral("jpg");
            if (seen.contains(ext)) continue;
            seen.insert(ext);
            static const QHash<QString, QString> labels = {{"jpg", "JPG / JPEG"}, {"png", "PNG"},   {"webp", "WebP"},
                                                           {"avif", "AVIF"},      {"heic", "HEIC"}, {"heif", "HEIF"}};
            keyed.append({natural_sort_key(ext), {labels.value(ext, ext.toUpper()), ext}});
        }
    } else {
        const Snapshot::Field field = filter_key == "color"      ? Snapshot::Colors
                                      : filter_key == "tag"      ? Snapshot::Tags
                                      : filter_key == "bag_type" ? Snapshot::BagTypes
                                                                 : Snapshot::Materials;
        // Indexed by the id of the folded text, so "Red" and "red" yield one option, spelled as in
        // the first asset met.
        std::vector<char> seen(static_cast<size_t>(snapshot->folded_index.size()), 0);
        for (qint64 i : scope) {
            const auto& e = snapshot->entries[static_cast<size_t>(i)];
            const quint32 begin = e.item_begin[field];
            for (quint32 k = begin; k < begin + e.item_count[field]; ++k) {
                char& met = seen[static_cast<size_t>(snapshot->folded_pool[k])];
                if (met) continue;
                met = 1;
                const QString& item = snapshot->raw_texts[snapshot->raw_pool[k]];
                keyed.append({natural_sort_key(item), {item, item}});
            }
        }
    }
    // The sort is stable, so options with equal keys stay in the order in which they were met.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [key, option] : keyed) options.append(std::move(option));
    return options;
}

QMap<QString, qint64> navigation_counts_on(SQLite::Database& db) {
    // One pass over the table for every count: at 100,000 assets a scan per count cost more than
    // loading the whole library.
    static const std::pair<const char*, const char*> counted[] = {
        {"all", "deleted = 0"},
        {"uncategorized",
         "deleted = 0 AND NOT EXISTS (SELECT 1 FROM asset_folders af JOIN folders f ON f.id = af.folder_id "
         "WHERE af.asset_id = i.id AND f.is_system = 0)"},
        {"untagged", "deleted = 0 AND TRIM(COALESCE(tags, '')) = ''"},
        {"recent", "deleted = 0"},
        {"favorite", "deleted = 0 AND favorite = 1"},
        {"trash", "deleted = 1"},
        {"smart:rating", "deleted = 0 AND UPPER(TRIM(CAST(COALESCE(rating, '') AS TEXT))) IN ('S', 'A', '5', '4')"},
        {"smart:incomplete",
         "deleted = 0 AND (TRIM(COALESCE(bag_type, '')) = '' OR TRIM(COALESCE(material_tags, '')) = '' OR "
         "TRIM(COALESCE(color_tags, '')) = '')"},
    };
    // Built once from the table above. The columns of the query follow the order of its entries,
    // and the loop below reads them back in that order, so a new count needs only a new entry
    // there. The "smart:rating" condition also accepts '5' and '4', since a library opened
    // read-only has not had its numeric ratings converted.
    static const std::string sql = [] {
        std::string text = "SELECT ";
        bool first = true;
        for (const auto& [key, condition] : counted) {
            if (!first) text += ", ";
            first = false;
            // A condition that is NULL for a row does not count it, as in a WHERE clause.
            text += std::string("COALESCE(SUM(CASE WHEN ") + condition + " THEN 1 ELSE 0 END), 0)";
        }
        return text + " FROM inspirations i";
    }();
    QMap<QString, qint64> counts;
    // SUM over no rows is NULL, so for an empty library it is the COALESCE in each column that
    // gives 0.
    SQLite::Statement q(db, sql);
    const bool row = q.executeStep();
    int column = 0;
    for (const auto& [key, condition] : counted) {
        counts.insert(QString::fromLatin1(key), row ? q.getColumn(column).getInt64() : 0);
        ++column;
    }
    return counts;
}

QMap<QString, qint64> LibraryRepository::navigation_counts() const {
    return _versioned(navigation_counts_, &Prefetch::navigation_counts, navigation_counts_on);
}

QMap<qint64, int> LibraryRepository::folder_counts() const {
    return _versioned(folder_counts_, &Prefetch::folder_counts, folder_counts_on);
}

// ---------------------------------------------------------------------------------------------
// Settings (the folder tree's reads and writes are in library_folders.cpp)

QString LibraryRepository::setting(const QString& key, const QString& default_value) const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), "SELECT value FROM app_settings WHERE key = ?");
    q.bind(1, to_std(key));
    // The default applies only when the key has no row; a stored empty text is returned as it is.
    if (!q.executeStep()) return default_value;
    return column_text(q.getColumn(0));
}

void LibraryRepository::set_setting(const QString& key, const QString& value_text) {
    _require_writable(QStringLiteral("修改设置"));
    Connection connection = _connection();
    connection.begin();
    // Inserts a new key or overwrites the value of an existing one, so callers need not know which
    // it is.
    SQLite::Statement q(connection.db(),
                        "INSERT INTO app_settings(key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP");
    q.bind(1, to_std(key));
    q.bind(2, to_std(value_text));
    q.exec();
    connection.commit();
}

// Adds each single value of the listed fields to the known categories, splitting fields that hold
// several. It runs on the caller's database inside its transaction, so the names vanish if the
// asset change is rolled back. Known pairs are ignored through UNIQUE(kind, name).
void LibraryRepository::_remember_categories(SQLite::Database& db, const QVariantMap& values) const {
    static const QStringList kinds = {"bag_type", "material_tags", "color_tags", "series"};
    SQLite::Statement q(db, "INSERT OR IGNORE INTO categories(kind, name) VALUES (?, ?)");
    for (const QString& kind : kinds) {
        if (!values.contains(kind)) continue;
        for (const QString& item : split_values(text_of(values.value(kind)))) {
            q.reset();
            q.bind(1, to_std(kind));
            q.bind(2, to_std(item));
            q.exec();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Asset writes

std::optional<QVariantMap> LibraryRepository::update(qint64 item_id, const QVariantMap& values) {
    _require_writable(QStringLiteral("修改素材资料"));
    QVariantMap clean;
    // Fields the caller did not pass are left untouched, and keys outside editable_fields() are
    // dropped without an error.
    for (const QString& field : editable_fields()) {
        if (values.contains(field)) clean.insert(field, normalize_editable(field, values.value(field)));
    }
    // With nothing to change the row is returned as it is, and updated_at does not move.
    if (clean.isEmpty()) return get(item_id);
    {
        // The block closes the writing connection before get() below opens one of its own and
        // reads the committed row, or finds none for an unknown id.
        Connection connection = _connection();
        SQLite::Database& db = connection.db();
        connection.begin();
        QStringList assignments;
        for (const QString& field : editable_fields()) {
            if (clean.contains(field)) assignments << field + QStringLiteral(" = ?");
        }
        SQLite::Statement q(db, to_std(QStringLiteral("UPDATE inspirations SET %1, updated_at = CURRENT_TIMESTAMP "
                                                  "WHERE id = ?")
                                       .arg(assignments.join(QStringLiteral(", ")))));
        int index = 1;
        // Both loops walk editable_fields() with the same test, so placeholders and values line
        // up. For name and year the statement reads "name = ?, year = ?"; they are bound at 1 and
        // 2, and the id goes to 3.
        for (const QString& field : editable_fields()) {
            if (clean.contains(field)) bind_value(q, index++, clean.value(field));
        }
        q.bind(index, static_cast<int64_t>(item_id));
        q.exec();
        _remember_categories(db, clean);
        connection.commit();
    }
    return get(item_id);
}

// Fills in hashes for assets that have none. All files are read before the transaction begins,
// since hashing many images under the write lock would hold up other writers.
void LibraryRepository::ensure_content_hashes() {
    _require_writable(QStringLiteral("更新素材索引"));
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    QList<std::pair<qint64, QString>> hashes;
    {
        SQLite::Statement q(db,
                            "SELECT id, image_path FROM inspirations "
                            "WHERE content_hash IS NULL OR content_hash = ''");
        while (q.executeStep()) {
            const qint64 id = q.getColumn(0).getInt64();
            const QString path = column_text(q.getColumn(1));
            // Missing files are passed over and those that fail to hash are logged. Both keep
            // their empty hash, so a later call tries them again, and one bad file does not stop
            // the rest.
            if (!QFileInfo(path).isFile()) continue;
            try {
                hashes.append({id, sha256_file(path)});
            } catch (const std::exception& e) {
                get_logger().exception(LogLevel::Error, QStringLiteral("Failed to hash existing asset %1").arg(path),
                                       e);
            }
        }
    }
    if (hashes.isEmpty()) return;
    connection.begin();
    SQLite::Statement update(db, "UPDATE inspirations SET content_hash = ? WHERE id = ?");
    for (const auto& [id, hash] : hashes) {
        update.reset();
        update.bind(1, to_std(hash));
        update.bind(2, static_cast<int64_t>(id));
        update.exec();
    }
    connection.commit();
}

// The lowest id wins when several assets share a hash. Trashed assets are found too, as the
// deleted flag is not tested.
std::optional<qint64> LibraryRepository::asset_id_for_hash(const QString& content_hash) const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), "SELECT MIN(id) FROM inspirations WHERE content_hash = ?");
    q.bind(1, to_std(content_hash));
    // MIN yields a row even when nothing matches, holding NULL, so the NULL test is what detects
    // an unknown hash.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

// Having no folder is fine; a given one must exist and must not be a system folder. Called inside
// the caller's transaction, so the folder cannot be deleted before the membership is inserted.
void LibraryRepository::_check_target_folder(SQLite::Database& db, std::optional<qint64> folder_id) const {
    if (!folder_id) return;
    const auto row = folder_on(db, *folder_id);
    if (!row || int_of(*row, "is_system") != 0) {
        throw LibraryValidationError(QStringLiteral("目标文件夹不存在或不可用。"));
    }
}

qint64 LibraryRepository::insert_imported_asset(const QString& image_path, const QString& display_name,
                                                const QString& content_hash, const QString& source_filename,
                                                std::optional<qint64> folder_id) {
    _require_writable(QStringLiteral("导入图片"));
    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    const qint64 id = _insert_imported_row(db, image_path, display_name, content_hash, source_filename, folder_id);
    connection.commit();
    return id;
}

// Neither begins nor commits, because insert_imported_asset and ImportTransaction both use it
// inside transactions of their own. If it throws after the first insert, undoing the asset row is
// up to that caller.
qint64 LibraryRepository::_insert_imported_row(SQLite::Database& db, const QString& image_path,
                                               const QString& display_name, const QString& content_hash,
                                               const QString& source_filename, std::optional<qint64> folder_id) const {
    _check_target_folder(db, folder_id);
    SQLite::Statement q(db,
                        "INSERT INTO inspirations(image_path, name, content_hash, source_filename, rating) "
                        "VALUES (?, ?, ?, ?, '')");
    q.bind(1, to_std(image_path));
    q.bind(2, to_std(display_name));
    q.bind(3, to_std(content_hash));
    q.bind(4, to_std(source_filename));
    q.exec();
    const qint64 id = db.getLastInsertRowid();
    if (folder_id) {
        SQLite::Statement m(db, "INSERT INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
        m.bind(1, static_cast<int64_t>(id));
        m.bind(2, static_cast<int64_t>(*folder_id));
        m.exec();
    }
    return id;
}

qint64 LibraryRepository::insert_captured_asset(const QString& image_path, const QString& source_filename,
                                                const QString& content_hash, const QVariantMap& values,
                                                const QVariantMap& metadata, std::optional<qint64> folder_id) {
    _require_writable(QStringLiteral("保存网页采集"));
    QVariantMap clean;
    // Each field gets a value, missing ones an empty text or 0. The folder text is skipped: the
    // target folder is recorded as a membership through folder_id, and the column keeps its
    // default.
    for (const QString& field : editable_fields()) {
        if (field == QLatin1String("folder")) continue;
        clean.insert(field, normalize_editable(field, values.value(field)));
    }
    auto meta_text = [&](const char* key) { return text_of(metadata.value(key)); };
    // Tolerates what a web page may supply: "1200" gives 1200, "1200.7" is cut to 1200, and blank
    // or unreadable text gives 0.
    auto meta_int = [&](const char* key) -> qint64 {
        const QVariant raw = metadata.value(key);
        if (text_of(raw).trimmed().isEmpty()) return 0;
        bool ok = false;
        const qint64 number = text_of(raw).trimmed().toLongLong(&ok);
        if (ok) return number;
        const double real = text_of(raw).trimmed().toDouble(&ok);
        return ok ? static_cast<qint64>(real) : 0;
    };
    QString via = meta_text("imported_via");
    if (via.isEmpty()) via = QStringLiteral("browser_extension");
    QString at = meta_text("imported_at");
    if (at.isEmpty()) at = now_local_iso();

    Connection connection = _connection();
    SQLite::Database& db = connection.db();
    connection.begin();
    _check_target_folder(db, folder_id);
    // Columns and values are built in parallel, and the placeholders are counted from the columns.
    // Whatever is added to one list must be added to the other at the same position, or values
    // land in the wrong column.
    QStringList columns = {"image_path", "source_filename", "content_hash", "file_hash"};
    QVariantList binds = {image_path, source_filename, content_hash, content_hash};
    for (const QString& field : editable_fields()) {
        if (field == QLatin1String("folder")) continue;
        columns << field;
        binds << clean.value(field);
    }
    for (const char* key : {"source_page_url", "source_image_url", "source_domain", "source_title", "source_alt"}) {
        columns << key;
        binds << meta_text(key);
    }
    columns << "original_width"
            << "original_height"
            << "imported_via"
            << "imported_at";
    binds << meta_int("original_width") << meta_int("original_height") << via << at;
    QStringList marks;
    for (int i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
    SQLite::Statement q(
        db, to_std(QStringLiteral("INSERT INTO inspirations(%1) VALUES (%2)").arg(columns.join(", "), marks.join(", "))));
    for (int i = 0; i < binds.size(); ++i) bind_value(q, i + 1, binds[i]);
    q.exec();
    const qint64 id = db.getLastInsertRowid();
    if (folder_id) {
        SQLite::Statement m(db, "INSERT INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
        m.bind(1, static_cast<int64_t>(id));
        m.bind(2, static_cast<int64_t>(*folder_id));
        m.exec();
    }
    _remember_categories(db, clean);
    connection.commit();
    return id;
}

// Imports several files under one write lock, held until this object ends. The comma expression
// runs the writable check before a connection is opened. For each file the order is
// insert_imported_asset, then release_file to keep it or roll_back_file to drop it; commit() comes
// once at the end.
LibraryRepository::ImportTransaction::ImportTransaction(LibraryRepository& repository)
    : repository_(repository),
      connection_((repository._require_writable(QStringLiteral("导入图片")), repository._connection())) {
    connection_.begin();
}

LibraryRepository::ImportTransaction::~ImportTransaction() = default;  // the connection rolls back

// Runs on the transaction's own connection and so also finds assets inserted earlier in this
// import. The repository's method of the same name opens another connection, which cannot see them
// before the commit.
std::optional<qint64> LibraryRepository::ImportTransaction::asset_id_for_hash(const QString& content_hash) {
    SQLite::Statement q(connection_.db(), "SELECT MIN(id) FROM inspirations WHERE content_hash = ?");
    q.bind(1, to_std(content_hash));
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

qint64 LibraryRepository::ImportTransaction::insert_imported_asset(const QString& image_path,
                                                                   const QString& display_name,
                                                                   const QString& content_hash,
                                                                   const QString& source_filename,
                                                                   std::optional<qint64> folder_id) {
    repository_._require_writable(QStringLiteral("导入图片"));
    // The savepoint has a fixed name and one flag tracks it, so each file must be finished before
    // the next one starts.
    if (file_open_) throw LibraryError(QStringLiteral("上一个导入文件尚未完成。"));
    SQLite::Database& db = connection_.db();
    // Lets a single file be undone without losing the files imported before it in the same
    // transaction.
    db.exec("SAVEPOINT import_file");
    // Set before the insert, so that roll_back_file still removes the savepoint when the insert
    // throws.
    file_open_ = true;
    file_id_.reset();
    file_id_ = repository_._insert_imported_row(db, image_path, display_name, content_hash, source_filename, folder_id);
    fault_point(QStringLiteral("import:insert"));
    return *file_id_;
}

void LibraryRepository::ImportTransaction::release_file() {
    if (!file_open_) return;
    // Folds the file's changes into the outer transaction. They become permanent only with
    // commit(); if that never comes, they are rolled back with everything else.
    connection_->exec("RELEASE import_file");
    file_open_ = false;
    file_id_.reset();
}

void LibraryRepository::ImportTransaction::roll_back_file() {
    if (!file_open_) return;
    SQLite::Database& db = connection_.db();
    db.exec("ROLLBACK TO import_file");
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it has to be released as
    // well.
    db.exec("RELEASE import_file");
    file_open_ = false;
    if (const auto id = std::exchange(file_id_, std::nullopt)) {
        // The rollback also takes back the id counter. If it stood at 10 and the dropped file had
        // received 11, it is raised to 11 again, so the next asset gets 12 and not an id that was
        // already given out. The seq condition keeps the counter from ever being lowered. After a
        // failed insert there is no id, and nothing is done.
        SQLite::Statement q(db, "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'inspirations' AND seq < ?1");
        q.bind(1, static_cast<int64_t>(*id));
        q.exec();
    }
}

void LibraryRepository::ImportTransaction::commit() {
    // An open file has been neither accepted nor dropped, so committing now would settle the
    // question by accident.
    if (file_open_) throw LibraryError(QStringLiteral("上一个导入文件尚未完成。"));
    fault_point(QStringLiteral("import:commit"));
    connection_.commit();
}

// Removes the row and its thumbnail but not the image file, which is left to the caller. The
// thumbnail goes only after the commit: if the delete fails, the asset is still there with its
// thumbnail intact.
void LibraryRepository::remove_imported_asset_record(qint64 asset_id) {
    _require_writable(QStringLiteral("删除导入记录"));
    {
        Connection connection = _connection();
        connection.begin();
        SQLite::Statement q(connection.db(), "DELETE FROM inspirations WHERE id = ?");
        q.bind(1, static_cast<int64_t>(asset_id));
        q.exec();
        connection.commit();
    }
    const QString thumb = thumbnail_path(asset_id, thumb_dir);
    if (QFileInfo::exists(thumb)) QFile::remove(thumb);
}

namespace {
// Flags all assets in one transaction, so either all of them move or none do. Rows and folder
// memberships stay, which is why restoring puts an asset back in its folders. It begins the
// transaction itself, so the connection must not have one open.
void set_deleted(LibraryRepository::Connection& connection, const QList<qint64>& ids, int flag) {
    connection.begin();
    SQLite::Statement q(connection.db(),
                        "UPDATE inspirations SET deleted = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
    for (qint64 id : ids) {
        q.reset();
        q.bind(1, flag);
        q.bind(2, static_cast<int64_t>(id));
        q.exec();
    }
    connection.commit();
}
}  // namespace

void LibraryRepository::move_to_trash(const QList<qint64>& item_ids) {
    _require_writable(QStringLiteral("将素材移入回收站"));
    if (item_ids.isEmpty()) return;
    Connection connection = _connection();
    set_deleted(connection, item_ids, 1);
}

void LibraryRepository::restore(const QList<qint64>& item_ids) {
    _require_writable(QStringLiteral("恢复素材"));
    if (item_ids.isEmpty()) return;
    Connection connection = _connection();
    set_deleted(connection, item_ids, 0);
}

QList<qint64> LibraryRepository::trashed_ids() const {
    Connection connection = _connection();
    SQLite::Statement q(connection.db(), "SELECT id FROM inspirations WHERE deleted = 1 ORDER BY id");
    QList<qint64> out;
    while (q.executeStep()) out.append(q.getColumn(0).getInt64());
    return out;
}

int LibraryRepository::restore_all_from_trash() {
    _require_writable(QStringLiteral("恢复全部素材"));
    Connection connection = _connection();
    connection.begin();
    // exec() reports the number of rows changed, and the WHERE clause keeps untrashed assets out
    // of that number and leaves their updated_at alone.
    const int changed =
        connection->exec("UPDATE inspirations SET deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE deleted = 1");
    connection.commit();
    return changed;
}

int LibraryRepository::clear_all_favorites() {
    _require_writable(QStringLiteral("取消全部素材收藏"));
    Connection connection = _connection();
    connection.begin();
    // Trashed assets keep their flag, so a favorite restored later is still one.
    const int changed = connection->exec(
        "UPDATE inspirations SET favorite = 0, updated_at = CURRENT_TIMESTAMP WHERE deleted = 0 AND favorite = 1");
    connection.commit();
    return changed;
}

int LibraryRepository::empty_trash() {
    // The ids are listed before the deletion, and the returned count is the number found here.
    // Assets trashed in the meantime are not touched.
    const QList<qint64> ids = trashed_ids();
    delete_forever(ids);
    return static_cast<int>(ids.size());
}

}  // namespace qimu
