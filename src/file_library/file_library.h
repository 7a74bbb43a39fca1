#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "core/error.h"
#include "library/asset_record.h"

namespace SQLite {
class Database;
}

namespace qimu {

// The managed file library: its own SQLite catalogue `file_library.db` and the storage tree
// `file-library/` (managed copies, thumbnails and the staging folder of purges) in one data folder.

namespace file_library {

inline constexpr int SCHEMA_VERSION = 1;
inline const QStringList IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"};
inline const QString OFFICE_TEMP_PREFIX = QStringLiteral("~$");

inline constexpr int THUMBNAIL_WIDTH_PX = 480;
inline constexpr int THUMBNAIL_HEIGHT_PX = 360;

inline const QString DATABASE_FILE_NAME = QStringLiteral("file_library.db");
inline const QString STORAGE_DIR_NAME = QStringLiteral("file-library");
inline const QString MEMORY_DATA_DIR = QStringLiteral(":memory:");
inline const QString UNCATEGORIZED_NAME = QStringLiteral("未分类");

// Current UTC time as "2024-05-01T08:30:00+00:00"; every time column holds this form.
QString now_text();
// A file time converted to the same UTC form (to the second).
QString time_text(const QDateTime& time);
// SHA-256 of a file in 1 MiB blocks, 64 lower-case hex characters.
QString content_hash(const QString& path);
// A path lies inside a folder when it equals the folder or lies below it.
bool path_inside(const QString& path, const QString& folder);
// Random UUID as 32 lower-case hex characters.
QString new_id();

// Test hook: called before every rename of a purge (staging and putting back); returning true
// makes that rename fail as the file system would.
void set_purge_rename_fault_hook(std::function<bool(const QString& from, const QString& to)> hook);

}  // namespace file_library

class FileLibraryError : public Error {
public:
    using Error::Error;
};
using FileLibraryReadOnlyError = KindError<FileLibraryError, ErrorKind::ReadOnly>;
using FileLibraryValidationError = KindError<FileLibraryError, ErrorKind::Validation>;
using FileLibraryCorruptionError = KindError<FileLibraryError, ErrorKind::Corruption>;
using ManagedFileMissingError = KindError<FileLibraryError, ErrorKind::NotFound>;

struct ImportFailure {
    QString source;
    QString reason;
    bool operator==(const ImportFailure&) const = default;
};

struct ImportBatchResult {
    QStringList imported_ids;  // new file ids; for an export the written paths
    QList<ImportFailure> failures;
};

struct MetadataRefreshResult {
    QStringList changed;
    QStringList missing;
};

struct CategoryUsage {
    int files = 0;
    int children = 0;
};

struct FileCounts {
    int all = 0;
    int uncategorized = 0;
    int recent = 0;
    int favorites = 0;
    int trash = 0;
    QMap<QString, int> categories;  // category id → files directly in it, not trashed
};

// Named values of a detail update; unset fields are left alone.
struct FileDetailUpdate {
    std::optional<QString> display_name;
    std::optional<QString> category_id;  // empty text: uncategorized
    std::optional<bool> is_favorite;
    std::optional<QString> notes;
    bool empty() const { return !display_name && !category_id && !is_favorite && !notes; }
};

struct FileQuery {
    QString category_id;
    QString search;
    QString extension;
    bool favorites_only = false;
};

// Every file of the catalogue, the trash included, read in one pass with each row's searchable
// text folded once. The page answers its views, filters and searches from it without going back
// to the database: the same rows in the same order as the SQL listing of `file_rows`.
class FileListing {
public:
    // With `ids`, the rows' ids in the same order (already read, so free to hand out).
    QList<AssetRecord> rows(const QString& view, const FileQuery& query, QStringList* ids = nullptr) const;
    // The same rows and ids into lists that are emptied first and keep their room: a caller that
    // lists again and again reuses them instead of fresh allocations of tens of thousands of rows.
    void rows(const QString& view, const FileQuery& query, QList<AssetRecord>& out, QStringList& ids) const;
    // The distinct extensions of the files outside the trash, as `extensions()` lists them.
    const QStringList& extensions() const { return extensions_; }
    // The tree's counts, as `FileLibraryRepository::counts()` reads them from the table.
    FileCounts counts() const;
    qsizetype size() const { return static_cast<qsizetype>(entries_.size()); }
    // The row of one file, in the trash or out of it as asked; none when it is elsewhere or gone.
    std::optional<AssetRecord> record(const QString& id, bool trashed) const;

private:
    friend class FileLibraryRepository;
    struct Entry {
        AssetRecord record;
        QString id;
        // The listing's order: newest modified first, then newest imported, then table order.
        QString modified;
        QString imported;
        qint64 rowid = 0;
        QString listed_extension;  // as extensions() lists it; rows of one extension share it
        // Folded name, extension, category name and notes with SEARCH_SEPARATOR between them: a
        // term without the separator can only match inside one of the four.
        QString haystack;
        QString extension;  // folded; rows of one extension share it
        QString category_id;
        QString last_opened;
        bool has_category = false;
        bool opened = false;
        bool trashed = false;
        bool favorite = false;
    };
    static constexpr QChar SEARCH_SEPARATOR = QChar(0x0001);
    bool matches(const Entry& entry, const QString& term) const;
    static bool before(const Entry& a, const Entry& b);
    // Fills the entry's derived fields from its record; `shared` keeps one text per extension.
    void describe(Entry& entry, QHash<QString, std::pair<QString, QString>>& shared) const;
    void collect_extensions();

    std::vector<Entry> entries_;
    QStringList extensions_;
    QHash<QString, QString> category_names_;
};

// Called with a managed copy's path; throws std::exception (any kind) when the desktop failed.
using FilePathAction = std::function<void(const QString& path)>;

FilePathAction default_file_opener();
FilePathAction default_file_locator();

class FileLibraryRepository {
public:
    explicit FileLibraryRepository(QString data_dir, bool writable = true, QString install_dir = {},
                                   FilePathAction opener = {}, FilePathAction locator = {});
    ~FileLibraryRepository();
    FileLibraryRepository(const FileLibraryRepository&) = delete;
    FileLibraryRepository& operator=(const FileLibraryRepository&) = delete;

    const QString& data_dir() const { return data_dir_; }
    const QString& database_path() const { return database_path_; }
    const QString& storage_root() const { return storage_root_; }
    const QString& files_dir() const { return files_dir_; }
    const QString& thumbs_dir() const { return thumbs_dir_; }
    const QString& delete_stage_dir() const { return delete_stage_dir_; }
    const QString& install_dir() const { return install_dir_; }
    bool in_memory() const { return !memory_uri_.isEmpty(); }

    // Read by a metadata walk on a worker thread while the window may turn the store read-only.
    bool writable() const { return writable_.load(); }
    void set_writable(bool flag) { writable_.store(flag); }

    // One connection for one operation: read-only (mode=ro) while the flag is cleared and the file
    // exists; foreign keys on, 15 s busy timeout. Rows come out through qimu::row_to_map.
    std::unique_ptr<SQLite::Database> connect() const;
    // BEGIN IMMEDIATE on a fresh connection, the work, then commit unless the flag was cleared
    // meanwhile. Any failure rolls back and propagates.
    void transaction(const std::function<void(SQLite::Database&)>& work);

    std::optional<QVariantMap> category(const QString& category_id) const;
    std::optional<QVariantMap> file(const QString& item_id) const;
    void close();

    // Managed copies and thumbnails.
    ImportBatchResult import_files(const QStringList& paths, const QString& category_id = {});
    ImportBatchResult duplicate_files(const QStringList& item_ids);
    ImportBatchResult export_files(const QStringList& item_ids, const QString& destination_dir);
    void open_file(const QString& item_id);
    void locate_file(const QString& item_id);
    // Safe on a worker thread (one walk at a time, joined before close): every row opens its own
    // write, each checked against the write flag. A set `cancel` ends the walk after the current
    // row and returns what was found so far.
    MetadataRefreshResult refresh_metadata(const std::optional<QStringList>& item_ids = std::nullopt,
                                           const std::atomic<bool>* cancel = nullptr);

    // Where a row's managed copy or thumbnail is now: the stored path, or, when that is gone and
    // the data folder has moved, the file of the same name in the current storage tree.
    QString storage_file(const QVariantMap& row) const;
    QString thumbnail_file(const QVariantMap& row) const;

    // Categories.
    QList<QVariantMap> categories() const;
    QString create_category(const QString& name, const QString& parent_id = {});
    void rename_category(const QString& category_id, const QString& name);
    void set_category_expanded(const QString& category_id, bool expanded);
    void move_category(const QString& category_id, const QString& parent_id, int index);
    CategoryUsage category_usage(const QString& category_id) const;
    CategoryUsage delete_category(const QString& category_id, bool confirmed = false);

    // Listing.
    QList<QVariantMap> files(const QString& view = QStringLiteral("all"), const FileQuery& query = {}) const;
    // The same rows and order, packed in one shared table: a listing of tens of thousands of
    // files costs a few buffers instead of a map per row.
    QList<AssetRecord> file_rows(const QString& view = QStringLiteral("all"), const FileQuery& query = {}) const;
    // The whole catalogue for the page, read again only when a commit reached the database since
    // the last read (through any connection), so that typing a search never goes to the disk.
    std::shared_ptr<const FileListing> listing() const;
    FileCounts counts() const;
    QStringList extensions() const;

    // Edits, favourites and the trash.
    void update_file(const QString& item_id, const FileDetailUpdate& values);
    void move_files(const QStringList& item_ids, const QString& category_id);
    void set_favorite(const QStringList& item_ids, bool favorite);
    int clear_all_favorites();
    void trash_files(const QStringList& item_ids);
    void restore_files(const QStringList& item_ids);
    QStringList trashed_ids() const;
    int restore_all_from_trash();
    int empty_trash();
    void purge_files(const QStringList& item_ids);

    // Clears `.delete-stage/`: files whose row is gone are deleted, files of a row that still
    // exists (a purge whose roll-back failed) are put back when their place is free.
    void sweep_delete_stage();

private:
    void initialize();
    void require_writable() const;
    void require_storage() const;
    QString validate_source(const QString& source) const;
    QString import_one(const QString& source, const QString& category_id);
    QString generate_thumbnail(const QString& item_id, const QString& source);
    QString relocated(const QString& stored, const QString& folder) const;
    void with_current_paths(QVariantMap& row) const;
    // The listing connection and the rows of one listing query; the caller holds listing_mutex_.
    SQLite::Database& listing_db() const;
    // With `rowids`, the query's first column is the row's rowid, named after a later column so
    // that the records do not keep it.
    QList<AssetRecord> read_rows(const QString& sql, const QVariantList& values,
                                 std::vector<qint64>* rowids = nullptr) const;
    std::shared_ptr<FileListing> read_listing() const;
    // The current listing brought up to `top` of the change log by reading only the rows logged
    // since; null when the log cannot account for every change or a full read is cheaper. A
    // listing nobody else holds is patched in place and returned.
    std::shared_ptr<FileListing> patched_listing(qint64 top) const;

    QString data_dir_;
    QString database_path_;
    QString storage_root_;
    QString files_dir_;
    QString thumbs_dir_;
    QString delete_stage_dir_;
    QString install_dir_;
    std::atomic<bool> writable_{true};
    FilePathAction opener_;
    FilePathAction locator_;
    QString memory_uri_;
    std::unique_ptr<SQLite::Database> keeper_;
    // The page lists on every keystroke: a connection kept open keeps its page cache warm,
    // where a new one would read the whole table from the file again.
    mutable std::mutex listing_mutex_;
    mutable std::unique_ptr<SQLite::Database> listing_db_;
    mutable std::shared_ptr<FileListing> listing_;  // handed out read-only
    mutable qint64 listing_version_ = -1;
    mutable qint64 listing_seq_ = -1;  // the change log's newest entry when the listing was made
};

// The folder of the file library: `QIMU_FILE_LIBRARY_DATA_DIR` trimmed, or the data root when it
// is empty or unset.
QString file_library_data_dir(const QString& data_root);

// The main window's way to build the store: on any error of the family it keeps the message in
// `error_message` and returns an empty in-memory store that is already read-only.
std::unique_ptr<FileLibraryRepository> open_file_library_for_window(const QString& data_dir, bool writable,
                                                                    const QString& install_dir,
                                                                    QString* error_message = nullptr);

}  // namespace qimu
