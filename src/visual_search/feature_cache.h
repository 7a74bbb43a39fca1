#pragma once

#include <algorithm>
#include <array>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "visual_search/image_features.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace qimu {

// What the ranking needs of one ready row, beside its scores.
struct CachedRowInfo {
    qint64 asset_id = 0;
    int width = 0, height = 0;
    qint64 file_size = 0;
    double sharpness = 0.0;
    bool deleted = false;
};

// A scored row of the index, before the caller's record filters and the sort.
struct RankedRow {
    CachedRowInfo info;
    PartialScores scores;
    bool exact = false;
    double total = 0.0;
};

// The ready rows of the index, held in memory in a compact form (hashes as 64-bit words, vectors
// as the stored 32-bit floats) so that a search does not read and unpack every row again. Rows
// whose stored values do not fit that form (hashes that are not 64 hex digits, vectors of another
// length) are kept as whole feature records and scored the slow way, so a ranking always equals a
// scan of the database row by row. Thread-safe: the run's thread updates it while the GUI thread
// ranks.
class FeatureCache {
public:
    bool loaded() const;
    // Reads every ready row; the cache then follows the index's own writes.
    void load(SQLite::Database& db);
    void clear_loaded();
    // After a committed write: the row as the database now holds it (absent or not ready: dropped).
    void refresh_row(SQLite::Database& db, qint64 asset_id);
    // After a committed write of fresh features.
    void put(qint64 asset_id, const ImageFeatures& stored);
    void erase(qint64 asset_id);
    // Emptied by a rebuild: stays loaded, with no rows.
    void reset_empty();

    // Rows whose total reaches `threshold`, trash rows left out when `exclude_trash`.
    std::vector<RankedRow> rank(const ImageFeatures& query, const ModeWeights& weights, double threshold,
                                bool exclude_trash) const;
    // Bytes of the compact rows, and a pass that reads each of them once (the memory-bound floor
    // of a ranking).
    std::size_t byte_size() const;
    std::uint64_t touch_all() const;
    std::size_t row_count() const;

    // One ready row in the compact form (public for the scoring loop only).
    struct Row {
        std::array<std::uint64_t, 4> phash;
        std::array<std::array<std::uint64_t, 4>, CROP_HASH_COUNT> crops;
        std::array<std::uint8_t, 32> sha;
        CachedRowInfo info;
        std::uint8_t crop_count;
        std::uint8_t flags;
        float color[COLOR_FEATURE_SIZE];
        float contour[CONTOUR_FEATURE_SIZE];
        float texture[TEXTURE_FEATURE_SIZE];
    };

private:
    struct OddRow {
        CachedRowInfo info;
        ImageFeatures features;
    };

    void insert_locked(const CachedRowInfo& info, const ImageFeatures& features);
    void erase_locked(qint64 asset_id);

    mutable std::mutex mutex_;
    bool loaded_ = false;
    // Rows in fixed blocks: growing never copies the rows already held (a single array of a large
    // library would copy, and for a moment double, its whole size on the first row added).
    class RowBlocks {
    public:
        static constexpr std::size_t BLOCK = 1024;
        std::size_t size() const { return size_; }
        Row& operator[](std::size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
        const Row& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
        Row& back() { return (*this)[size_ - 1]; }
        void push_back(const Row& row) {
            if (size_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique<Row[]>(BLOCK));
            (*this)[size_++] = row;
        }
        void pop_back() { --size_; }
        void clear() {
            blocks_.clear();
            size_ = 0;
        }
        template <class F>
        void for_each_block(F&& f) const {
            for (std::size_t b = 0; b * BLOCK < size_; ++b) f(blocks_[b].get(), std::min(BLOCK, size_ - b * BLOCK));
        }

    private:
        std::vector<std::unique_ptr<Row[]>> blocks_;
        std::size_t size_ = 0;
    };
    RowBlocks rows_;
    std::vector<OddRow> odd_rows_;
    // asset id → index in rows_ (>= 0) or -1 - index in odd_rows_.
    std::unordered_map<qint64, long> slots_;
};

// The columns that features_from_row reads, in its order, for a SELECT list.
extern const char* const FEATURE_COLUMNS;
// "SELECT " + FEATURE_COLUMNS + rest.
std::string feature_select(const char* rest);
// A candidate rebuilt from a row: crop hashes from their JSON array, vectors from their blobs, a
// missing value read as empty. Throws VisualSearchError "索引特征长度无效" for a vector blob of bad
// length.
ImageFeatures features_from_row(SQLite::Statement& row, CachedRowInfo& info);

// The features of a row as stored: vectors at 32-bit precision, exactly as a read gives them back.
ImageFeatures stored_form(const ImageFeatures& features);

}  // namespace qimu
