#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>

#include <vector>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace SQLite {
class Statement;
}

namespace qimu {

// One asset row. Reads like a QVariantMap (same keys, same values, same key order), but the rows
// of one load share a single key list and one packed store of their values, decoded when read:
// the whole library loads and frees with a handful of allocations instead of a map per row.
// A row built from a map, or changed with insert/remove, keeps its own map; the rows it was
// loaded with are untouched.
class AssetRecord {
public:
    class Table;

    AssetRecord() = default;
    AssetRecord(const QVariantMap& map) : map_(map) {}  // NOLINT: usable wherever a map is at hand
    AssetRecord(std::initializer_list<std::pair<QString, QVariant>> entries);
    AssetRecord(std::shared_ptr<const Table> table, qsizetype row) : table_(std::move(table)), row_(row) {}

    QVariant value(const QString& key, const QVariant& default_value = {}) const;
    // Read only: a row is changed through insert().
    const QVariant operator[](const QString& key) const { return value(key); }  // NOLINT(readability-const-return-type)
    bool contains(const QString& key) const;
    QStringList keys() const;
    qsizetype size() const;
    qsizetype count() const { return size(); }
    bool isEmpty() const { return size() == 0; }
    void insert(const QString& key, const QVariant& value);
    qsizetype remove(const QString& key);

    // The entry's text as the library's `value(record, key, fallback)` gives it for a map.
    QString text(const QString& key, const QString& fallback = {}) const;
    // The `id` entry as a number (0 when missing).
    qint64 id() const;

    QVariantMap toMap() const;
    operator QVariantMap() const { return toMap(); }  // NOLINT: rows pass where maps are expected
    bool operator==(const AssetRecord& other) const { return toMap() == other.toMap(); }
    // The same stored row (or the same shared map): its values are the same without reading them.
    bool isSharedWith(const AssetRecord& other) const {
        return table_ ? table_ == other.table_ && row_ == other.row_ : !other.table_ && map_.isSharedWith(other.map_);
    }

    const Table* table() const { return table_.get(); }
    qsizetype row() const { return row_; }

private:
    void detach();

    std::shared_ptr<const Table> table_;
    qsizetype row_ = 0;
    QVariantMap map_;
};

// The rows of one query: the column names in map order and every value packed in one buffer.
class AssetRecord::Table {
public:
    // The statement's columns become the keys; a name given twice keeps its later column.
    explicit Table(SQLite::Statement& statement);
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Packs the statement's current row; returns its row number.
    qsizetype append(SQLite::Statement& statement);
    // Gives back what the last blocks hold unused once every row is in.
    void squeeze();
    qsizetype rows() const { return rows_; }

    const QStringList& keys() const { return keys_; }
    // Position of a key in keys(), -1 when there is none.
    qsizetype column(const QString& key) const { return index_.value(key, -1); }
    QVariant value(qsizetype row, qsizetype column) const;
    QString text(qsizetype row, qsizetype column) const;
    qint64 integer(qsizetype row, qsizetype column) const;

private:
    enum Kind : quint32 { Null, SmallInteger, Integer, Real, Text, Blob };
    struct Cell {
        quint32 offset = 0;  // into bytes_; the value itself for SmallInteger
        quint32 packed = 0;  // kind in the top three bits, byte count below
        Kind kind() const { return static_cast<Kind>(packed >> 29); }
        quint32 size() const { return packed & 0x1FFFFFFF; }
    };
    // Rows and bytes live in blocks that are filled once and never moved: growing one buffer of
    // tens of megabytes by copying it (and touching its pages again each time) was the largest
    // cost of loading a large library.
    static constexpr int ROW_BLOCK_BITS = 12;  // rows per cell block: 4096
    static constexpr int CHUNK_BITS = 22;      // bytes per chunk: 4 MB; a larger value gets its own
    static constexpr quint32 CHUNK_SIZE = 1U << CHUNK_BITS;
    static constexpr size_t MAX_CHUNKS = size_t(1) << (32 - CHUNK_BITS);
    struct FreeBlock {
        void operator()(void* p) const { std::free(p); }
    };
    const Cell& cell(qsizetype row, qsizetype column) const {
        return cell_blocks_[static_cast<size_t>(row >> ROW_BLOCK_BITS)]
                           [static_cast<size_t>((row & ((qsizetype(1) << ROW_BLOCK_BITS) - 1)) * width_ + column)];
    }
    // An empty text or blob owns no bytes: it points into no chunk, so a table with no chunk yet
    // or a full last chunk is never indexed past its end.
    const char* bytes(const Cell& c) const {
        if (c.size() == 0) return "";
        return chunks_[c.offset >> CHUNK_BITS].get() + (c.offset & (CHUNK_SIZE - 1));
    }
    // Room for `size` bytes; returns the offset a cell stores.
    quint32 reserve_bytes(quint32 size);

    QStringList keys_;
    QHash<QString, qsizetype> index_;
    QList<int> sources_;  // per key, the statement column it is read from
    qsizetype width_ = 0;
    qsizetype rows_ = 0;
    std::vector<std::unique_ptr<Cell[]>> cell_blocks_;
    std::vector<std::unique_ptr<char, FreeBlock>> chunks_;
    quint32 chunk_used_ = CHUNK_SIZE;  // bytes taken in the last chunk (none yet: full)
};

// The record's text entry (see AssetRecord::text).
inline QString value(const AssetRecord& record, const QString& key, const QString& fallback = {}) {
    return record.text(key, fallback);
}

}  // namespace qimu
