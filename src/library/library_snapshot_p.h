#pragma once
// The in-memory form of the asset table that the listings filter, search and sort: private to the
// library store.

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "library/asset_record.h"
#include "library/library_repository.h"

namespace SQLite {
class Database;
}

namespace qimu {

// The fields a search looks into, in the order their folded texts are joined.
extern const QStringList SEARCH_FIELDS;
// Python's Path.suffix, lower case: the last dot of the final component, not a leading one.
QString lower_suffix(const QString& path);
// The index that serves the first rows of the (created_at, id) order.
extern const char* const CREATED_ORDER_INDEX;
extern const char* const CREATED_ORDER_INDEX_SQL;
// Every non-system folder with its path of names from the top ("上级 / 下级"), in tree order.
QList<std::pair<qint64, QString>> folder_paths_on(SQLite::Database& db);
// The tree's counts, read through `db`.
QMap<QString, qint64> navigation_counts_on(SQLite::Database& db);
QMap<qint64, int> folder_counts_on(SQLite::Database& db);
// One folder's row, or none.
std::optional<QVariantMap> folder_on(SQLite::Database& db, qint64 folder_id);

struct LibraryRepository::Snapshot {
    // Multi-value fields, in the order of the item ranges of an entry.
    enum Field { Colors, Tags, BagTypes, Materials, Series, FieldCount };
    // The filtering data of one asset, kept small so that a pass over 100,000 stays in cache:
    // item texts are interned, an entry holds ranges into the shared pools.
    struct Entry {
        qint64 id = 0;
        bool deleted = false, favorite = false, image_blank = true;
        bool tags_blank = true, bag_blank = true, material_blank = true, color_blank = true;
        qint8 rating = 0;  // index into RATINGS
        int suffix = 0;    // index into suffix_texts
        quint32 item_begin[FieldCount] = {};
        quint16 item_count[FieldCount] = {};
    };
    static constexpr QChar SEARCH_SEPARATOR = QChar(0x1F);
    static inline const QStringList RATINGS = {"", "S", "A", "B", "C"};

    qint64 data_version = -1;
    quint64 serial = next_serial();  // tells snapshots apart for the caches that refer to one
    static quint64 next_serial() {
        static std::atomic<quint64> counter{0};
        return ++counter;
    }
    QList<AssetRecord> records;              // id descending
    std::vector<Entry> entries;              // parallel to records
    std::vector<QString> search_texts;       // folded search fields joined by SEARCH_SEPARATOR
    std::vector<int> folded_pool, raw_pool;  // parallel: interned folded and stored spellings
    std::vector<int> raw_folded;             // per stored spelling, its folded one
    QHash<QString, int> folded_index, raw_index, suffix_index;
    QStringList raw_texts, suffix_texts;
    // Entry positions in the two sort orders of the views: (created_at, id) and
    // (last_used_at, updated_at, id), both descending.
    std::vector<int> by_created, by_recent, id_desc;
    std::vector<quint32> folder_begin;  // per entry, into folder_pool: its non-system folders
    std::vector<quint16> folder_count;
    std::vector<qint64> folder_pool;
    // Folder tree and membership, for the navigation and folder filters.
    QHash<qint64, QList<qint64>> children;  // every folder by parent id
    QSet<qint64> folder_ids;                // every folder
    QHash<qint64, QList<qint64>> members;   // folder -> asset ids
    QSet<qint64> categorized;               // assets with any membership
    QList<std::pair<qint64, QString>> folder_paths;

    static int intern(QHash<QString, int>& index, const QString& text, QStringList* texts = nullptr) {
        const auto it = index.constFind(text);
        if (it != index.cend()) return it.value();
        const int id = static_cast<int>(index.size());
        index.insert(text, id);
        if (texts) texts->append(text);
        return id;
    }
    int folded_id(const QString& folded) const { return folded_index.value(folded, -1); }
    bool holds(const Entry& e, Field field, int folded) const {
        const quint32 begin = e.item_begin[field];
        for (quint32 k = begin; k < begin + e.item_count[field]; ++k) {
            if (folded_pool[k] == folded) return true;
        }
        return false;
    }

    // The fields the filters, the search and the sort orders read, by column position when the
    // record belongs to the table being loaded (a look-up by name per field and row is the
    // largest cost of a load otherwise).
    enum Read {
        R_ID,
        R_DELETED,
        R_FAVORITE,
        R_IMAGE,
        R_RATING,
        R_CREATED,
        R_LAST_USED,
        R_UPDATED,
        R_COLORS,
        R_TAGS,
        R_BAG,
        R_MATERIALS,
        R_SERIES,
        R_SEARCH  // the search fields follow
    };
    static const QStringList& read_names() {
        static const QStringList names =
            QStringList{"id",         "deleted",       "favorite",   "image_path", "rating",
                        "created_at", "last_used_at",  "updated_at", "color_tags", "tags",
                        "bag_type",   "material_tags", "series"} +
            SEARCH_FIELDS;
        return names;
    }
    const AssetRecord::Table* read_table = nullptr;
    QList<qsizetype> read_columns;
    void read_from(const AssetRecord::Table* table) {
        read_table = table;
        read_columns.clear();
        for (const QString& name : read_names()) read_columns.append(table->column(name));
    }
    QString text(const AssetRecord& record, int field) const {
        if (read_table && record.table() == read_table) {
            const qsizetype column = read_columns[field];
            return column < 0 ? QString() : read_table->text(record.row(), column);
        }
        return record.text(read_names()[field]);
    }
    QVariant variant(const AssetRecord& record, int field) const {
        if (read_table && record.table() == read_table) {
            const qsizetype column = read_columns[field];
            return column < 0 ? QVariant() : read_table->value(record.row(), column);
        }
        return record.value(read_names()[field]);
    }
    qint64 integer(const AssetRecord& record, int field) const {
        if (read_table && record.table() == read_table) {
            const qsizetype column = read_columns[field];
            return column < 0 ? 0 : read_table->integer(record.row(), column);
        }
        return record.value(read_names()[field]).toLongLong();
    }

    void reserve(qsizetype rows) {
        records.reserve(rows);
        entries.reserve(static_cast<size_t>(rows));
        search_texts.reserve(static_cast<size_t>(rows));
    }
    void add(AssetRecord record);
    // Puts the rows in the (created_at, id) order and fills the two sort orders and `id_desc`.
    void sort_orders();
    bool matches_search(size_t i, const QString& query) const;
    QSet<qint64> descendants(qint64 folder_id) const;
    QSet<qint64> folder_assets(qint64 folder_id) const;

    // Reads the whole library through `db`; `version` is the data version it stands for. Touches
    // nothing but `db`, so it may run on any thread with a connection of its own. Null when
    // `cancel` was set on the way.
    static std::shared_ptr<Snapshot> load(SQLite::Database& db, qint64 version,
                                          const std::atomic<bool>* cancel = nullptr);
    // The first `limit` records a load would list for `nav_key`, read through the index of the
    // (created_at, id) order without reading the rest. Nothing when the location needs the
    // folders or another order, when more than `max_examined` rows come before them, or when
    // the index's order could differ from the load's (times stored as anything but ASCII text).
    static std::optional<QList<AssetRecord>> first_records(SQLite::Database& db, const QString& nav_key, int limit,
                                                           int max_examined);
};

// The navigation key read once per query rather than once per asset.
struct PreparedNavigation {
    using Snapshot = LibraryRepository::Snapshot;
    enum class Mode { Trash, Always, Untagged, Tags, Favorite, Rating, Incomplete, Field } mode = Mode::Always;
    Snapshot::Field field = Snapshot::Series;
    int wanted = -1;
    PreparedNavigation(const Snapshot& snapshot, const QString& nav_key);
    bool matches(const Snapshot& snapshot, const Snapshot::Entry& e) const {
        if (mode == Mode::Trash) return e.deleted;
        if (e.deleted) return false;
        switch (mode) {
            case Mode::Untagged:
                return e.tags_blank;
            case Mode::Tags:
                return !e.tags_blank;
            case Mode::Favorite:
                return e.favorite;
            case Mode::Rating:
                return e.rating == 1 || e.rating == 2;
            case Mode::Incomplete:
                return e.bag_blank || e.material_blank || e.color_blank;
            case Mode::Field:
                return wanted >= 0 && snapshot.holds(e, field, wanted);
            default:
                return true;
        }
    }
};

// A stored integer column of a row read as a map.
inline qint64 int_of(const QVariantMap& record, const QString& key) { return record.value(key).toLongLong(); }

}  // namespace qimu
