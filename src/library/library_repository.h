#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/error.h"
#include "library/asset_record.h"

namespace SQLite {
class Database;
}

namespace qimu {

// The library's error family. Validation failures carry the Chinese sentence shown to the user.
class LibraryError : public Error {
public:
    explicit LibraryError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
using AssetLibraryReadOnlyError = KindError<LibraryError, ErrorKind::ReadOnly>;
using LibraryValidationError = KindError<LibraryError, ErrorKind::Validation>;
using LibraryCorruptionError = KindError<LibraryError, ErrorKind::Corruption>;
// The schema upgrade failed and was rolled back, or the file is newer than this program.
class DatabaseMigrationError : public LibraryError {
public:
    explicit DatabaseMigrationError(QString message) : LibraryError(std::move(message), ErrorKind::Corruption) {}
};

inline constexpr int FOLDER_SCHEMA_VERSION = 7;
inline constexpr int LIBRARY_BUSY_TIMEOUT_MS = 5000;
// How many rows `first_records` reads at most before it leaves the answer to the whole load.
inline constexpr int FIRST_RECORDS_EXAMINED = 4096;
inline const QString RATING_MIGRATION_KEY = QStringLiteral("asset_rating_sabc_v1");
inline const QString SYSTEM_FOLDER_NAME = QStringLiteral("未分类");
inline const QString FOLDER_DISPLAY_SEPARATOR = QStringLiteral("，");
inline const QString DELETE_STAGING_PREFIX = QStringLiteral("qimu-delete-");
inline const QString DELETE_STAGING_MANIFEST = QStringLiteral("manifest.json");

// Columns added to `inspirations` after its first ten, in this order.
struct ExtraColumn {
    const char* name;
    const char* definition;
};
const QList<ExtraColumn>& extra_columns();
// The fields that `update` writes, in order.
const QStringList& editable_fields();

struct FacetOption {
    QString label;
    QVariant value;
    bool operator==(const FacetOption& other) const { return label == other.label && value == other.value; }
};

struct FolderDeleteImpact {
    int folder_count = 0;  // descendants, not the folder itself
    int asset_count = 0;   // distinct members of the folder and its descendants, trashed included
    bool operator==(const FolderDeleteImpact& other) const = default;
};

class LibraryRepository {
public:
    // Empty paths take the application defaults (DB_PATH, IMAGE_DIR, THUMB_DIR).
    explicit LibraryRepository(const QString& database_path = {}, const QString& image_dir = {},
                               const QString& thumb_dir = {}, bool writable = true);
    ~LibraryRepository();
    LibraryRepository(const LibraryRepository&) = delete;
    LibraryRepository& operator=(const LibraryRepository&) = delete;

    QString database_path;
    QString image_dir;
    QString thumb_dir;

    bool writable() const { return writable_; }
    void set_writable(bool writable);
    void close();
    // URI of the empty read-only view; empty when the repository works on its file.
    QString empty_view_uri() const { return memory_uri_; }

    // ---- Asset reads ----
    QList<AssetRecord> all_records() const;
    std::optional<QVariantMap> get(qint64 item_id) const;
    // `ids`, when given, receives the records' ids in the same order.
    QList<AssetRecord> records(const QString& nav_key = QStringLiteral("all"), const QVariantMap& filters = {},
                               const QString& search = {}, QList<qint64>* ids = nullptr) const;
    QList<FacetOption> facet_options(const QString& filter_key, const QString& nav_key, const QVariantMap& filters = {},
                                     const QString& search = {}) const;
    QMap<QString, qint64> navigation_counts() const;
    // Starts reading what a window shows first (the whole library, the tree's counts) on threads
    // of their own, so that it is there when the window asks while it builds. What changed in
    // the meantime is read again. Once per repository; nothing for an in-memory library.
    // A database file of at least `defer_records_from_bytes` (when not negative) has its whole
    // library read only once `prefetch_records` asks, so that a large read does not compete with
    // building the window; a call that needs it before then reads it at once.
    void prefetch(qint64 defer_records_from_bytes = -1) const;
    // Starts the whole-library read that `prefetch` left for later; nothing when none waits.
    void prefetch_records() const;
    // Whether the whole library is still being read by `prefetch`, or waits to be: a call that
    // needs it now waits.
    bool records_loading() const;
    // While the library is still loading, the first `limit` records `records(nav_key)` will list
    // (no filters, no search), read without waiting for the rest; nothing when the load is done,
    // or when the location cannot be answered that way (folders, other orders, many rows before
    // the first match).
    std::optional<QList<AssetRecord>> first_records(const QString& nav_key, int limit) const;

    static bool _matches_navigation(const AssetRecord& record, const QString& nav_key);
    static bool _matches_filters(const AssetRecord& record, const QVariantMap& filters);
    // `query` is already trimmed and case-folded.
    static bool _matches_search(const AssetRecord& record, const QString& query);

    // ---- Folder reads ----
    QList<QVariantMap> folders() const;
    std::optional<QVariantMap> folder(qint64 folder_id) const;
    QList<qint64> asset_folder_ids(qint64 asset_id) const;
    QList<qint64> descendant_folder_ids(qint64 folder_id, bool include_self = true) const;
    QSet<qint64> folder_asset_ids(qint64 folder_id, bool include_descendants = true) const;
    QSet<qint64> uncategorized_asset_ids() const;
    FolderDeleteImpact folder_delete_impact(qint64 folder_id) const;
    QMap<qint64, int> folder_counts() const;
    QList<std::pair<qint64, QString>> folder_paths() const;
    QString setting(const QString& key, const QString& default_value = {}) const;

    // ---- Folder writes ----
    qint64 create_folder(const QString& name, std::optional<qint64> parent_id = std::nullopt);
    void rename_folder(qint64 folder_id, const QString& name);
    void move_folder(qint64 folder_id, std::optional<qint64> new_parent_id, int new_index);
    FolderDeleteImpact delete_folder(qint64 folder_id);
    int assign_assets_to_folder(const QList<qint64>& asset_ids, qint64 folder_id);
    void set_folder_expanded(qint64 folder_id, bool expanded);
    void set_setting(const QString& key, const QString& value_text);

    // ---- Asset writes ----
    std::optional<QVariantMap> update(qint64 item_id, const QVariantMap& values);
    void ensure_content_hashes();
    std::optional<qint64> asset_id_for_hash(const QString& content_hash) const;
    qint64 insert_imported_asset(const QString& image_path, const QString& display_name, const QString& content_hash,
                                 const QString& source_filename, std::optional<qint64> folder_id = std::nullopt);
    qint64 insert_captured_asset(const QString& image_path, const QString& source_filename, const QString& content_hash,
                                 const QVariantMap& values, const QVariantMap& metadata,
                                 std::optional<qint64> folder_id = std::nullopt);
    void remove_imported_asset_record(qint64 asset_id);
    void move_to_trash(const QList<qint64>& item_ids);
    void restore(const QList<qint64>& item_ids);
    QList<qint64> trashed_ids() const;
    int restore_all_from_trash();
    int clear_all_favorites();
    int empty_trash();
    void delete_forever(const QList<qint64>& item_ids);
    // Puts back or purges what a permanent deletion interrupted by a crash left in its staging
    // folders beside the database. Run by every writable open; returns the folders resolved.
    int resolve_interrupted_deletions();
    // Takes back what an import killed before its commit left in the image and thumbnail folders:
    // placed files whose rows never committed and staged files of runs that no longer live. Run
    // by every writable open; returns the files removed.
    int resolve_interrupted_imports();

    // A scoped connection of the repository's policy. A write calls `begin()`; `commit()` re-checks
    // the writable flag before committing. Leaving the scope without commit rolls back.
    class Connection {
    public:
        Connection(const LibraryRepository& repository, bool allow_maintenance);
        ~Connection();
        Connection(Connection&&) noexcept;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        SQLite::Database& db() { return *db_; }
        SQLite::Database* operator->() { return db_.get(); }
        void begin();
        void commit();

    private:
        const LibraryRepository* repository_;
        bool write_connection_ = false;
        std::unique_ptr<SQLite::Database> db_;
    };
    Connection _connection(bool allow_maintenance = false) const;

    // One write transaction over a group of imported files, each inside its own savepoint: a
    // failing file takes back only its own row, the others share one commit. Look-ups through it
    // see the rows inserted earlier in the same transaction. Hold it briefly: other writers wait
    // for it. Destroying it without commit() rolls the whole group back.
    class ImportTransaction {
    public:
        // BEGIN IMMEDIATE. Throws AssetLibraryReadOnlyError in read-only mode.
        explicit ImportTransaction(LibraryRepository& repository);
        ~ImportTransaction();
        ImportTransaction(const ImportTransaction&) = delete;
        ImportTransaction& operator=(const ImportTransaction&) = delete;

        std::optional<qint64> asset_id_for_hash(const QString& content_hash);
        // Opens the file's savepoint and inserts its row (and membership), as insert_imported_asset.
        // The savepoint stays open until release_file() or roll_back_file().
        qint64 insert_imported_asset(const QString& image_path, const QString& display_name,
                                     const QString& content_hash, const QString& source_filename,
                                     std::optional<qint64> folder_id = std::nullopt);
        void release_file();
        // Undoes the open file's row and membership. Its id stays used, as after a deletion, so
        // that later files get the ids they would have had.
        void roll_back_file();
        // Throws on failure; the transaction is then rolled back.
        void commit();

    private:
        LibraryRepository& repository_;
        Connection connection_;
        bool file_open_ = false;
        std::optional<qint64> file_id_;
    };
    void _require_writable(const QString& action) const;
    bool _schema_is_current() const;

    // Test hooks: called with a step name ("prefetch" on the thread that reads the whole library
    // ahead, before it reads; "backup", "initialize", "delete:copy", "delete:remove",
    // "delete:commit", "delete:purge", "import:placed" after an imported file got its final name,
    // "import:insert" after an import transaction's row, "import:commit"); a hook that throws makes
    // that step fail.
    static void set_fault_hook(std::function<void(const QString&)> hook);
    static void _fault_point(const QString& step);

    struct Snapshot;
    struct Prefetch;

private:
    template <class T>
    struct VersionedValue {
        qint64 version = -1;
        T value;
    };
    void _activate_writable_storage();
    void _open_empty_read_only_view();
    void _ensure_created_order_index();
    void _backup_before_migration();
    void _initialize();
    void _initialize_on(SQLite::Database& db);
    std::shared_ptr<const Snapshot> _snapshot() const;
    // The watcher's data version: any commit by another connection changes it; -1 when unknown.
    qint64 _data_version() const;
    // `cache` when still current, else the prefetched value when still current, else `read` on a
    // connection of the caller's.
    template <class T, class Read>
    T _versioned(VersionedValue<T>& cache, std::future<std::optional<T>> Prefetch::*prefetched, Read read) const;
    const std::vector<char>& _search_matches(const Snapshot& snapshot, const QString& query) const;
    QList<qint64> _scoped_indexes(const Snapshot& snapshot, const QString& nav_key, const QVariantMap& filters,
                                  const QString& search) const;
    void _remember_categories(SQLite::Database& db, const QVariantMap& values) const;
    void _check_target_folder(SQLite::Database& db, std::optional<qint64> folder_id) const;
    // The row of an imported file and its folder membership, on `db` inside the caller's transaction.
    qint64 _insert_imported_row(SQLite::Database& db, const QString& image_path, const QString& display_name,
                                const QString& content_hash, const QString& source_filename,
                                std::optional<qint64> folder_id) const;

    bool writable_ = true;
    bool storage_prepared_ = false;
    QString memory_uri_;
    std::unique_ptr<SQLite::Database> keeper_;
    // Whole-table loads are served from a snapshot that any committed write invalidates.
    mutable std::shared_ptr<const Snapshot> snapshot_;
    mutable std::unique_ptr<SQLite::Database> watcher_;
    mutable std::unique_ptr<Prefetch> prefetch_;
    // The tree's counts, kept like the snapshot: the tree asks again on every refresh.
    mutable VersionedValue<QMap<QString, qint64>> navigation_counts_;
    mutable VersionedValue<QMap<qint64, int>> folder_counts_;
    mutable QString watcher_identity_;
    struct SearchCache {
        quint64 serial = 0;
        QString query;
        std::vector<char> matches;
    };
    mutable SearchCache search_cache_;
};

// The thumbnail of an asset: thumb_dir / "{item_id}.png".
QString thumbnail_path(qint64 item_id, const QString& thumb_dir = {});
// The image to show for an asset: its thumbnail when current or just rebuilt, or the source image
// when the thumbnail is outdated and nothing may be written. A failed rebuild is logged, not raised.
QString ensure_thumbnail(const AssetRecord& record, const QString& thumb_dir = {}, bool writable = true);

}  // namespace qimu
