/*
 * Keeps the feature records of images in memory and scores them against a query. Records whose
 * hashes and vectors have the expected shape sit in rows_ in a fixed-size form, the others whole
 * in odd_rows_, and slots_ maps an asset id to its place in either. Until load() or reset_empty()
 * has set loaded_, refresh_row(), put() and erase() do nothing. rank() runs a tight loop over the
 * compact rows when the query fits that form too, and otherwise scores whole records. One mutex
 * guards all this state, and the methods ending in _locked expect the caller to hold it.
 */
#include "visual_search/feature_cache.h"

#include <algorithm>
#include <bit>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "core/sqlite.h"

namespace qimu {

namespace {

// Bits for the optional fields a row really has, so a missing hash can be told from one whose bits
// are all zero.
enum RowFlag : std::uint8_t {
    HAS_PHASH = 1,
    HAS_SHA = 2,
    HAS_COLOR = 4,
    HAS_CONTOUR = 8,
    HAS_TEXTURE = 16,
};

using Hash256 = std::array<std::uint64_t, 4>;

// Share of equal bits among 256: 64 differing bits give 1 - 64/256 = 0.75, and identical hashes
// give 1.
inline double hash_similarity(const Hash256& a, const Hash256& b) {
    const int d = std::popcount(a[0] ^ b[0]) + std::popcount(a[1] ^ b[1]) + std::popcount(a[2] ^ b[2]) +
                  std::popcount(a[3] ^ b[3]);
    return 1.0 - double(d) / 256.0;
}

// Accepts exactly 64 lower-case hex digits, two per byte: "1f" becomes 1 * 16 + 15 = 31. On
// failure `out` may already be partly written.
bool parse_sha(const QString& text, std::array<std::uint8_t, 32>& out) {
    if (text.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char16_t c = text[2 * i + k].unicode();
            int v;
            if (c >= '0' && c <= '9') {
                v = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v = c - 'a' + 10;
            } else {
                // Upper case would compare unequal as text with a lower-case query: not compact.
                return false;
            }
            value = value * 16 + v;
        }
        out[std::size_t(i)] = std::uint8_t(value);
    }
    return true;
}

// False means a wrong length only. An empty vector is a valid missing field: it returns true with
// `present` false and leaves `out` as it was.
template <std::size_t N>
bool fill_vector(const std::vector<double>& values, float (&out)[N], bool& present) {
    present = !values.empty();
    if (!present) return true;
    if (values.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) out[i] = float(values[i]);
    return true;
}

// A plain dot product with no division by the lengths, so it equals the cosine only for vectors of
// unit length. `query` must hold at least N values; nothing here checks it.
template <std::size_t N>
double cosine_compact(const std::vector<double>& query, const float (&candidate)[N]) {
    return std::clamp(dot_product(query.data(), candidate, N), 0.0, 1.0);
}

// The query in the compact form; `ok` false when it does not fit (then every row is scored the
// slow way).
struct CompactQuery {
    bool ok = true;
    bool has_phash = false;
    Hash256 phash{};
    std::vector<Hash256> crops;
    bool has_sha = false;
    std::array<std::uint8_t, 32> sha{};
};

// An empty hash is allowed and just leaves its flag false; one that is present but cannot be
// parsed clears `ok`, and the other fields are then of no use to the caller.
CompactQuery compact_query(const ImageFeatures& q) {
    CompactQuery c;
    if (!q.perceptual_hash.isEmpty()) {
        c.has_phash = parse_hash256(q.perceptual_hash, c.phash);
        c.ok = c.ok && c.has_phash;
    }
    for (const QString& h : q.crop_hashes) {
        Hash256 words{};
        c.ok = c.ok && parse_hash256(h, words);
        c.crops.push_back(words);
    }
    if (!q.file_sha256.isEmpty()) {
        c.has_sha = parse_sha(q.file_sha256, c.sha);
        c.ok = c.ok && c.has_sha;
    }
    // score_rows() reads the full length of each query vector without checking, so a missing or
    // short one must clear `ok` here.
    c.ok = c.ok && q.color_feature.size() == COLOR_FEATURE_SIZE && q.contour_feature.size() == CONTOUR_FEATURE_SIZE &&
           q.texture_feature.size() == TEXTURE_FEATURE_SIZE;
    return c;
}

}  // namespace

// features_from_row() reads these by position, 0 to 11, so the order here and the indexes there
// must change together.
const char* const FEATURE_COLUMNS =
    "asset_id, file_sha256, perceptual_hash, crop_hashes_json, width, height, file_size, sharpness, "
    "color_feature, contour_feature, texture_feature, deleted";

// `rest` follows the last column name directly and so must begin with a blank.
std::string feature_select(const char* rest) {
    std::string sql = "SELECT ";
    sql.append(FEATURE_COLUMNS).append(rest);
    return sql;
}

ImageFeatures features_from_row(SQLite::Statement& row, CachedRowInfo& info) {
    // Copies the bytes, because SQLite's own buffer is gone after the next step of the statement.
    // NULL becomes an empty array.
    auto blob = [&](int column) {
        const SQLite::Column c = row.getColumn(column);
        if (c.isNull()) return QByteArray();
        return QByteArray(static_cast<const char*>(c.getBlob()), c.getBytes());
    };
    ImageFeatures f;
    info.asset_id = row.getColumn(0).getInt64();
    f.file_sha256 = column_text(row.getColumn(1));
    f.perceptual_hash = column_text(row.getColumn(2));
    f.crop_hashes = _unpack_hashes(column_text(row.getColumn(3)));
    f.width = info.width = row.getColumn(4).getInt();
    f.height = info.height = row.getColumn(5).getInt();
    f.file_size = info.file_size = row.getColumn(6).getInt64();
    f.sharpness = info.sharpness = row.getColumn(7).getDouble();
    f.color_feature = _unpack(blob(8));
    f.contour_feature = _unpack(blob(9));
    f.texture_feature = _unpack(blob(10));
    info.deleted = row.getColumn(11).getInt() != 0;
    return f;
}

// Rounds each value to float precision, so that narrowing it again in insert_locked() changes
// nothing: 0.1 becomes about 0.1000000015 here and stays so.
ImageFeatures stored_form(const ImageFeatures& features) {
    ImageFeatures f = features;
    for (auto* v : {&f.color_feature, &f.contour_feature, &f.texture_feature}) {
        for (double& x : *v) x = double(float(x));
    }
    return f;
}

bool FeatureCache::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

// Unlike reset_empty(), this leaves the cache unloaded, so the next load() reads the database
// again.
void FeatureCache::clear_loaded() {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    rows_.clear();
    odd_rows_.clear();
    slots_.clear();
}

// Marks the cache as loaded with no rows: load() then returns at once, and put() is accepted.
void FeatureCache::reset_empty() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    odd_rows_.clear();
    slots_.clear();
    loaded_ = true;
}

void FeatureCache::load(SQLite::Database& db) {
    std::lock_guard lock(mutex_);
    // Tested under the lock, so of two threads that both ask for a load, the second finds the work
    // done.
    if (loaded_) return;
    rows_.clear();
    odd_rows_.clear();
    slots_.clear();
    SQLite::Statement query(db, feature_select(" FROM visual_features WHERE status = 'ready' ORDER BY asset_id"));
    try {
        while (query.executeStep()) {
            CachedRowInfo info;
            const ImageFeatures f = features_from_row(query, info);
            insert_locked(info, f);
        }
    } catch (...) {
        // A half-read table must not stay behind; loaded_ is still false, so the next load()
        // starts over.
        rows_.clear();
        odd_rows_.clear();
        slots_.clear();
        throw;
    }
    loaded_ = true;
}

void FeatureCache::refresh_row(SQLite::Database& db, qint64 asset_id) {
    std::lock_guard lock(mutex_);
    if (!loaded_) return;
    // The old row goes first, so an asset that is no longer in the table, or no longer 'ready',
    // simply drops out.
    erase_locked(asset_id);
    try {
        SQLite::Statement query(db, feature_select(" FROM visual_features WHERE asset_id = ? AND status = 'ready'"));
        query.bind(1, static_cast<std::int64_t>(asset_id));
        if (query.executeStep()) {
            CachedRowInfo info;
            const ImageFeatures f = features_from_row(query, info);
            insert_locked(info, f);
        }
    } catch (...) {
        // A row that cannot be read here fails the next search's fresh load as it would a scan.
        loaded_ = false;
        rows_.clear();
        odd_rows_.clear();
        slots_.clear();
    }
}

void FeatureCache::put(qint64 asset_id, const ImageFeatures& stored) {
    std::lock_guard lock(mutex_);
    if (!loaded_) return;
    erase_locked(asset_id);
    // The last field is `deleted`: a row put here counts as not deleted until refresh_row() or a
    // new load() reads the flag from the database.
    CachedRowInfo info{asset_id, stored.width, stored.height, stored.file_size, stored.sharpness, false};
    insert_locked(info, stored);
}

void FeatureCache::erase(qint64 asset_id) {
    std::lock_guard lock(mutex_);
    if (loaded_) erase_locked(asset_id);
}

// The asset must not have a row yet, which is why put() and refresh_row() erase first. A second
// insert would redirect the slot, and the earlier row would still be ranked with no way to erase
// it.
void FeatureCache::insert_locked(const CachedRowInfo& info, const ImageFeatures& f) {
    Row row{};
    row.info = info;
    bool fits = true;
    if (!f.perceptual_hash.isEmpty()) {
        fits = parse_hash256(f.perceptual_hash, row.phash);
        row.flags |= HAS_PHASH;
    }
    // Clearing `fits` also keeps the loop below from running, so it cannot write past the end of
    // row.crops.
    if (f.crop_hashes.size() > CROP_HASH_COUNT) fits = false;
    for (qsizetype i = 0; fits && i < f.crop_hashes.size(); ++i) {
        fits = parse_hash256(f.crop_hashes[i], row.crops[std::size_t(i)]);
    }
    row.crop_count = std::uint8_t(std::min<qsizetype>(f.crop_hashes.size(), CROP_HASH_COUNT));
    if (!f.file_sha256.isEmpty()) {
        fits = fits && parse_sha(f.file_sha256, row.sha);
        row.flags |= HAS_SHA;
    }
    bool present = false;
    // After a misfit the remaining vectors are skipped and the flags may be incomplete. That does
    // not matter, as the compact row is then dropped and the whole record kept instead.
    fits = fits && fill_vector(f.color_feature, row.color, present);
    if (present) row.flags |= HAS_COLOR;
    fits = fits && fill_vector(f.contour_feature, row.contour, present);
    if (present) row.flags |= HAS_CONTOUR;
    fits = fits && fill_vector(f.texture_feature, row.texture, present);
    if (present) row.flags |= HAS_TEXTURE;
    if (fits) {
        slots_[info.asset_id] = long(rows_.size());
        rows_.push_back(row);
    } else {
        // Odd rows use negative slots, so one number tells both the list and the place: index 0 is
        // stored as -1 and index 2 as -3, and -1 - (-3) gives 2 again.
        slots_[info.asset_id] = -1 - long(odd_rows_.size());
        odd_rows_.push_back({info, f});
    }
}

// Fills the gap with the last row instead of shifting the rest. With assets 5, 7 and 9 at 0, 1 and
// 2, erasing 5 moves 9 to 0 and sets its slot to 0. Rows therefore do not stay in id order.
void FeatureCache::erase_locked(qint64 asset_id) {
    const auto it = slots_.find(asset_id);
    if (it == slots_.end()) return;
    const long slot = it->second;
    slots_.erase(it);
    if (slot >= 0) {
        const std::size_t i = std::size_t(slot);
        // When the erased row is itself the last, this step must be skipped, or it would put the
        // id just removed back into slots_.
        if (i + 1 != rows_.size()) {
            rows_[i] = rows_.back();
            slots_[rows_[i].info.asset_id] = slot;
        }
        rows_.pop_back();
    } else {
        const std::size_t i = std::size_t(-1 - slot);
        if (i + 1 != odd_rows_.size()) {
            odd_rows_[i] = std::move(odd_rows_.back());
            slots_[odd_rows_[i].info.asset_id] = slot;
        }
        odd_rows_.pop_back();
    }
}

namespace {

// The hot loop of a ranking: cloned for processors with a population-count instruction, which
// the baseline x86-64 target lacks. No fused multiply-add is enabled, so every clone computes the
// same bits as the scan.
__attribute__((target_clones("popcnt", "default"))) void score_rows(const FeatureCache::Row* rows, std::size_t count,
                                                                    const CompactQuery& q, const ImageFeatures& query,
                                                                    const ModeWeights& weights, double threshold,
                                                                    bool exclude_trash, std::vector<RankedRow>& hits) {
    for (std::size_t r = 0; r < count; ++r) {
        const FeatureCache::Row& row = rows[r];
        if (exclude_trash && row.info.deleted) continue;
        PartialScores s;
        if (q.has_phash && (row.flags & HAS_PHASH)) s.phash = hash_similarity(q.phash, row.phash);
        if (!q.crops.empty() && row.crop_count > 0) {
            // Not all pairs are compared: the query's first crop meets each crop of the row, and
            // the query's other crops meet only the row's first. With 3 query crops and 4 in the
            // row that makes 4 + 2 = 6 comparisons, not 12.
            double best = 0.0;
            for (int j = 0; j < row.crop_count; ++j) {
                best = std::max(best, hash_similarity(q.crops[0], row.crops[std::size_t(j)]));
            }
            // The first pair was compared above.
            for (std::size_t i = 1; i < q.crops.size(); ++i)
                best = std::max(best, hash_similarity(q.crops[i], row.crops[0]));
            s.crop = best;
        }
        if (row.flags & HAS_CONTOUR) s.shape = cosine_compact(query.contour_feature, row.contour);
        if (row.flags & HAS_COLOR) s.color = cosine_compact(query.color_feature, row.color);
        if (row.flags & HAS_TEXTURE) s.texture = cosine_compact(query.texture_feature, row.texture);
        // Gives the same answer as comparing the two hash texts: both missing counts as equal, one
        // missing does not.
        const bool exact = q.has_sha ? ((row.flags & HAS_SHA) && row.sha == q.sha) : !(row.flags & HAS_SHA);
        // An exact match scores 1 whatever the weights and partial scores say.
        const double total = exact ? 1.0 : std::clamp(weighted_total(s, weights), 0.0, 1.0);
        if (total < threshold) continue;
        hits.push_back({row.info, s, exact, total});
    }
}

std::string hex_text(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Each word is padded to 16 digits, so the four always make 64; without padding a word of 1 would
// shorten the text to fewer digits.
QString hash_text(const Hash256& words) {
    QString text;
    for (std::uint64_t w : words) text += QStringLiteral("%1").arg(w, 16, 16, QLatin1Char('0'));
    return text;
}

// A compact row back as a whole record, for a query that does not fit the compact form.
ImageFeatures expanded(const FeatureCache::Row& row) {
    ImageFeatures f;
    f.width = row.info.width;
    f.height = row.info.height;
    f.file_size = row.info.file_size;
    f.sharpness = row.info.sharpness;
    // Fields without a flag stay empty, so the slow scoring sees them as missing and not as zeros.
    if (row.flags & HAS_PHASH) f.perceptual_hash = hash_text(row.phash);
    for (int i = 0; i < row.crop_count; ++i) f.crop_hashes << hash_text(row.crops[std::size_t(i)]);
    if (row.flags & HAS_SHA) f.file_sha256 = QString::fromStdString(hex_text(row.sha.data(), row.sha.size()));
    if (row.flags & HAS_COLOR) f.color_feature.assign(std::begin(row.color), std::end(row.color));
    if (row.flags & HAS_CONTOUR) f.contour_feature.assign(std::begin(row.contour), std::end(row.contour));
    if (row.flags & HAS_TEXTURE) f.texture_feature.assign(std::begin(row.texture), std::end(row.texture));
    return f;
}

}  // namespace

// Hits come back unsorted, compact rows before odd ones. The lock is held for the whole ranking,
// so changes to the cache wait until it ends.
std::vector<RankedRow> FeatureCache::rank(const ImageFeatures& query, const ModeWeights& weights, double threshold,
                                          bool exclude_trash) const {
    std::lock_guard lock(mutex_);
    std::vector<RankedRow> hits;
    const CompactQuery q = compact_query(query);
    auto slow = [&](const CachedRowInfo& info, const ImageFeatures& f) {
        if (exclude_trash && info.deleted) return;
        PartialScores s;
        s.phash = _hash_similarity(query.perceptual_hash, f.perceptual_hash);
        s.crop = _crop_similarity(query.crop_hashes, f.crop_hashes);
        s.shape = _cosine(query.contour_feature, f.contour_feature);
        s.color = _cosine(query.color_feature, f.color_feature);
        s.texture = _cosine(query.texture_feature, f.texture_feature);
        const bool exact = query.file_sha256 == f.file_sha256;
        const double total = exact ? 1.0 : std::clamp(weighted_total(s, weights), 0.0, 1.0);
        if (total >= threshold) hits.push_back({info, s, exact, total});
    };
    if (q.ok) {
        rows_.for_each_block([&](const Row* rows, std::size_t count) {
            score_rows(rows, count, q, query, weights, threshold, exclude_trash, hits);
        });
    } else {
        // Rebuilds each compact row as text and vectors for this one query, which costs far more
        // than the loop above.
        for (std::size_t i = 0; i < rows_.size(); ++i) slow(rows_[i].info, expanded(rows_[i]));
    }
    // Odd rows take the slow path even when the query is compact.
    for (const OddRow& odd : odd_rows_) slow(odd.info, odd.features);
    return hits;
}

// Counts the compact rows only; odd rows and the slot map are left out.
std::size_t FeatureCache::byte_size() const {
    std::lock_guard lock(mutex_);
    return rows_.size() * sizeof(Row);
}

std::size_t FeatureCache::row_count() const {
    std::lock_guard lock(mutex_);
    return rows_.size() + odd_rows_.size();
}

// Reads the compact rows word by word; returning the sum keeps the compiler from dropping the
// reads as unused.
std::uint64_t FeatureCache::touch_all() const {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    rows_.for_each_block([&](const Row* rows, std::size_t count) {
        const auto* words = reinterpret_cast<const std::uint64_t*>(rows);
        const std::size_t n = count * sizeof(Row) / sizeof(std::uint64_t);
        for (std::size_t i = 0; i < n; ++i) sum += words[i];
    });
    return sum;
}

}  // namespace qimu
