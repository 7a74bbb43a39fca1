#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include "visual_search/feature_cache.h"
#include "visual_search/image_features.h"

namespace SQLite {
class Database;
}

namespace qimu {

class ImmediateTransaction;

inline constexpr const char* VISUAL_SEARCH_DATABASE_NAME = "visual_search_index.db";
inline constexpr const char* VISUAL_SEARCH_CONFIG_NAME = "visual-search-config.json";
// Stored error texts are cut to this many characters.
inline constexpr int INDEX_ERROR_MAX_CHARS = 500;

struct IndexRunSummary {
    int total = 0;
    int indexed = 0;
    int skipped = 0;
    int failed = 0;
    bool cancelled = false;
};

// current counts from 1; name is the image's file name, or the asset id when the path is empty.
using IndexProgress = std::function<void(int current, int total, const QString& name)>;

struct SearchOptions {
    QString mode = QStringLiteral("combined");
    double threshold = 0.65;
    std::optional<int> limit = 50;                // nothing: every result
    std::optional<QSet<qint64>> scope_asset_ids;  // nothing: the whole library
    bool exclude_trash = true;
    QString sort_by = QStringLiteral("similarity");  // "date", "sharpness", "size"
};

struct SearchResult {
    FeatureComparison comparison;
    qint64 asset_id = 0;
    int width = 0;
    int height = 0;
    qint64 file_size = 0;
    double sharpness = 0.0;
    QVariantMap record;
};

// The caller's records as a search reads them: only rows above the threshold are looked up and
// only the results kept are copied out, so a caller holding many records need not build a map of
// them for every search.
class SearchRecordSource {
public:
    virtual ~SearchRecordSource() = default;
    // False when there is no record for the id (an empty record counts as none); otherwise
    // `deleted` tells whether it is in the trash.
    virtual bool find(qint64 id, bool& deleted) const = 0;
    virtual QString created_at(qint64 id) const = 0;
    virtual QVariantMap record(qint64 id) const = 0;
};

// The records as a map by id.
class MapRecordSource : public SearchRecordSource {
public:
    explicit MapRecordSource(const QHash<qint64, QVariantMap>& records) : records_(records) {}
    bool find(qint64 id, bool& deleted) const override;
    QString created_at(qint64 id) const override;
    QVariantMap record(qint64 id) const override { return records_.value(id); }

private:
    const QHash<qint64, QVariantMap>& records_;
};

// A record's `deleted` value as a truth value: empty, null and "0" are not deleted.
bool deleted_flag(const QVariant& value);

// The feature index of the asset library: one SQLite row of features per asset id, and a small
// description file beside it. It holds no business data and may be deleted and built again at
// any time. Runs, searches and counts may come from different threads at once; the run lock lets
// one run in at a time and is never waited for.
class VisualSearchIndex {
public:
    // Writable: creates the schema and writes the description file. Read-only: validates the
    // existing file. Throws VisualSearchError, IoError and SQLite::Exception.
    explicit VisualSearchIndex(QString database_path, QString config_path = {}, bool writable = true);
    ~VisualSearchIndex();
    VisualSearchIndex(const VisualSearchIndex&) = delete;
    VisualSearchIndex& operator=(const VisualSearchIndex&) = delete;

    const QString& database_path() const { return database_path_; }
    const QString& config_path() const { return config_path_; }
    bool writable() const { return writable_.load(); }
    // Off: also cancels a running run. On: creates the schema and writes the description file;
    // on failure the flag falls back to read-only and the error propagates.
    void set_writable(bool flag);

    // Pictures a run may extract at once, on helper threads; 1 extracts on the run's own thread.
    // Defaults to half the cores: the run is background work beside the user's own.
    void set_extraction_threads(int count);
    int extraction_threads() const { return extraction_threads_.load(); }

    void pause();
    void resume();
    // Sets the cancel event and clears the pause event.
    void cancel();

    int feature_count() const;
    qint64 index_file_size() const;

    void rebuild();
    IndexRunSummary index_records(const QList<QVariantMap>& records, bool repair_only = false,
                                  const IndexProgress& progress = {});
    // Empties the index and runs over the records as one unit under the run lock: a refused run
    // deletes nothing.
    IndexRunSummary rebuild_and_index(const QList<QVariantMap>& records, bool repair_only = false,
                                      const IndexProgress& progress = {});

    std::vector<SearchResult> search(const QString& query_path, const QHash<qint64, QVariantMap>& records_by_id,
                                     const SearchOptions& options = {}) const;
    // The same search for features already extracted, ranked from the rows held in memory.
    std::vector<SearchResult> search_features(const ImageFeatures& query,
                                              const QHash<qint64, QVariantMap>& records_by_id,
                                              const SearchOptions& options = {}) const;
    std::vector<SearchResult> search(const QString& query_path, const SearchRecordSource& records,
                                     const SearchOptions& options = {}) const;
    std::vector<SearchResult> search_features(const ImageFeatures& query, const SearchRecordSource& records,
                                              const SearchOptions& options = {}) const;
    // The same search reading and unpacking every ready row from the database; the reference the
    // in-memory ranking must equal.
    std::vector<SearchResult> search_features_scan(const ImageFeatures& query,
                                                   const QHash<qint64, QVariantMap>& records_by_id,
                                                   const SearchOptions& options = {}) const;
    // Loads the ready rows into memory now rather than at the first search.
    void warm_up() const;
    const FeatureCache& feature_cache() const { return cache_; }

private:
    struct RowState;
    std::unique_ptr<SQLite::Database> open_write() const;
    std::unique_ptr<SQLite::Database> open_read() const;
    void require_writable() const;
    void commit_checked(ImmediateTransaction& transaction) const;
    void initialise();
    void validate_read_only();
    void write_config();
    void rebuild_locked();
    IndexRunSummary run_locked(const QList<QVariantMap>& records, bool repair_only, const IndexProgress& progress);
    void wait_while_paused();
    void mark(SQLite::Database& db, qint64 asset_id, const QString& status, bool deleted, const QString& error,
              RowState* existing);

    QString database_path_;
    QString config_path_;
    std::atomic<bool> writable_{false};
    std::mutex run_lock_;
    // A run's working arrays, used only under run_lock_ and kept between runs: at 100,000 assets
    // they are megabytes, and fresh pages for them cost a run more than filling them.
    struct RunScratch;
    std::unique_ptr<RunScratch> scratch_;
    std::atomic<int> extraction_threads_{1};
    std::atomic<bool> paused_{false};
    std::atomic<bool> cancelled_{false};
    // Set by a cancel that found the run paused: the run then ends with the cancel error even when
    // the cancel came before it reached its pause wait.
    std::atomic<bool> cancelled_while_paused_{false};
    std::mutex event_mutex_;
    std::condition_variable event_changed_;
    mutable FeatureCache cache_;
};

}  // namespace qimu
