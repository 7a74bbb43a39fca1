/*
 * Keeps asset records compactly while letting each be used like a map. A record is either a map of
 * its own or a row in a packed Table; reads go to whichever it has, and a write first turns the
 * row into a map, so table rows are not edited in place. A Table is set up from a statement's
 * columns, filled by append() once per result row and trimmed by squeeze(). Its cells have a fixed
 * size and hold a kind, a length and either a small integer or an offset into chunks of raw bytes.
 */
#include "library/asset_record.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/json.h"
#include "library/config.h"

namespace qimu {

AssetRecord::AssetRecord(std::initializer_list<std::pair<QString, QVariant>> entries) {
    for (const auto& [key, entry] : entries) map_.insert(key, entry);
}

// The default stands in only for a missing column. A column that is present but NULL gives an
// invalid QVariant.
QVariant AssetRecord::value(const QString& key, const QVariant& default_value) const {
    if (!table_) return map_.value(key, default_value);
    const qsizetype column = table_->column(key);
    return column < 0 ? default_value : table_->value(row_, column);
}

bool AssetRecord::contains(const QString& key) const { return table_ ? table_->column(key) >= 0 : map_.contains(key); }

QStringList AssetRecord::keys() const { return table_ ? table_->keys() : map_.keys(); }

qsizetype AssetRecord::size() const { return table_ ? table_->keys().size() : map_.size(); }

// The map has to be built before table_ is let go, since toMap() reads from it. Does nothing for a
// record that already has its own map.
void AssetRecord::detach() {
    if (!table_) return;
    map_ = toMap();
    table_.reset();
    row_ = 0;
}

void AssetRecord::insert(const QString& key, const QVariant& value) {
    detach();
    map_.insert(key, value);
}

qsizetype AssetRecord::remove(const QString& key) {
    // Checked before detaching, so removing an absent key does not cost a copy of the row.
    if (!contains(key)) return 0;
    detach();
    return map_.remove(key);
}

QString AssetRecord::text(const QString& key, const QString& fallback) const {
    if (!table_) return qimu::value(map_, key, fallback);
    const qsizetype column = table_->column(key);
    return column < 0 ? fallback : table_->text(row_, column);
}

qint64 AssetRecord::id() const {
    static const QString key = QStringLiteral("id");
    if (!table_) return map_.value(key).toLongLong();
    const qsizetype column = table_->column(key);
    return column < 0 ? 0 : table_->integer(row_, column);
}

// Table keys are sorted, so each insertion belongs at the end and the cend() hint spares the
// search.
QVariantMap AssetRecord::toMap() const {
    if (!table_) return map_;
    QVariantMap map;
    const QStringList& names = table_->keys();
    for (qsizetype k = 0; k < names.size(); ++k) map.insert(map.cend(), names[k], table_->value(row_, k));
    return map;
}

// ---------------------------------------------------------------------------------------------

AssetRecord::Table::Table(SQLite::Statement& statement) {
    // When a column name repeats, the last one wins. For columns a, b, a the hash holds a = 2 and
    // b = 1, so keys_ is [a, b], sources_ is [2, 1] and the width is 2.
    const int columns = statement.getColumnCount();
    QHash<QString, int> last;
    for (int i = 0; i < columns; ++i) last.insert(QString::fromUtf8(statement.getColumnName(i)), i);
    keys_ = last.keys();
    std::sort(keys_.begin(), keys_.end());
    width_ = keys_.size();
    for (qsizetype k = 0; k < width_; ++k) {
        index_.insert(keys_[k], k);
        sources_.append(last.value(keys_[k]));
    }
}

// The statement must stand on a row and have the columns the table was built from. Rows are stored
// in blocks of 2^ROW_BLOCK_BITS; in_block is the row's place in its block, and a value of 0 opens
// a new one, so earlier cells do not move.
qsizetype AssetRecord::Table::append(SQLite::Statement& statement) {
    const qsizetype row = rows_;
    const qsizetype in_block = row & ((qsizetype(1) << ROW_BLOCK_BITS) - 1);
    if (in_block == 0) cell_blocks_.emplace_back(new Cell[static_cast<size_t>(width_) << ROW_BLOCK_BITS]);
    Cell* out = cell_blocks_.back().get() + in_block * width_;
    for (qsizetype k = 0; k < width_; ++k) {
        const SQLite::Column column = statement.getColumn(sources_[k]);
        Cell& c = out[k];
        const auto put = [&](Kind kind, const void* data, qsizetype size) {
            // The kind takes the top 3 bits of packed and the length the lower 29, so a longer
            // value would spill into the kind.
            if (size > 0x1FFFFFFF) throw std::length_error("asset value too large");
            c.offset = reserve_bytes(static_cast<quint32>(size));
            c.packed = (quint32(kind) << 29) | static_cast<quint32>(size);
            if (size > 0) std::memcpy(const_cast<char*>(bytes(c)), data, static_cast<size_t>(size));
        };
        switch (column.getType()) {
            case SQLITE_INTEGER: {
                const qint64 number = column.getInt64();
                // An integer that fits 32 bits sits in the offset field and uses no chunk bytes:
                // -5 is kept as its bit pattern and cast back on reading. A number such as
                // 3000000000 goes to the chunks as 8 bytes.
                if (number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max()) {
                    c.offset = static_cast<quint32>(static_cast<qint32>(number));
                    c.packed = quint32(SmallInteger) << 29;
                } else {
                    put(Integer, &number, sizeof number);
                }
                break;
            }
            case SQLITE_FLOAT: {
                const double number = column.getDouble();
                put(Real, &number, sizeof number);
                break;
            }
            case SQLITE_TEXT:
                put(Text, column.getText(), column.getBytes());
                break;
            case SQLITE_BLOB:
                put(Blob, column.getBlob(), column.getBytes());
                break;
            default:
                c = Cell{};
                break;
        }
    }
    ++rows_;
    return row;
}

// A value does not cross chunks: if it does not fit in the rest of the current one, a new chunk is
// opened. The offset is the chunk number shifted by CHUNK_BITS plus the position inside, so
// position 100 in the third chunk is (2 << CHUNK_BITS) + 100.
quint32 AssetRecord::Table::reserve_bytes(quint32 size) {
    if (size == 0) return 0;
    if (size <= CHUNK_SIZE - chunk_used_) {
        const quint32 offset = quint32((chunks_.size() - 1) << CHUNK_BITS) + chunk_used_;
        chunk_used_ += size;
        return offset;
    }
    if (chunks_.size() >= MAX_CHUNKS) throw std::length_error("asset table too large");
    const size_t capacity = std::max<size_t>(size, CHUNK_SIZE);
    // Taken from malloc because squeeze() resizes the last chunk with realloc.
    void* block = std::malloc(capacity);
    if (!block) throw std::bad_alloc();
    chunks_.emplace_back(static_cast<char*>(block));
    chunk_used_ = size >= CHUNK_SIZE ? CHUNK_SIZE : size;  // an oversized value fills its chunk
    return quint32((chunks_.size() - 1) << CHUNK_BITS);
}

// Meant for the end of loading. Offsets name a chunk by number, not by address, so they stay valid
// when realloc moves the block.
void AssetRecord::Table::squeeze() {
    cell_blocks_.shrink_to_fit();
    chunks_.shrink_to_fit();
    // The last chunk keeps only what it holds (a small library is not 4 MB).
    if (!chunks_.empty() && chunk_used_ < CHUNK_SIZE) {
        if (void* smaller = std::realloc(chunks_.back().get(), std::max<quint32>(chunk_used_, 1))) {
            // realloc has already disposed of the old block, so the pointer is released first;
            // reset() alone would free it a second time. If realloc fails, the old block stays in
            // use.
            chunks_.back().release();
            chunks_.back().reset(static_cast<char*>(smaller));
        }
        chunk_used_ = CHUNK_SIZE;  // nothing more goes into it
    }
}

QVariant AssetRecord::Table::value(qsizetype row, qsizetype column) const {
    const Cell& c = cell(row, column);
    // The same types and values a row read through column_value carries.
    const char* data = c.kind() == SmallInteger || c.kind() == Null ? nullptr : bytes(c);
    switch (c.kind()) {
        case SmallInteger:
            return QVariant::fromValue<qlonglong>(static_cast<qint32>(c.offset));
        case Integer: {
            qint64 number;
            // Copied out with memcpy because values are packed without regard to alignment.
            std::memcpy(&number, data, sizeof number);
            return QVariant::fromValue<qlonglong>(number);
        }
        case Real: {
            double number;
            std::memcpy(&number, data, sizeof number);
            return number;
        }
        case Text:
            return QString::fromUtf8(data, c.size());
        case Blob:
            return QByteArray(data, c.size());
        default:
            return QVariant();
    }
}

// Text is decoded straight from the chunk without a QVariant, and NULL gives a null string. Reals
// go through python_float_repr, so their digits follow that function and not QVariant's own
// conversion.
QString AssetRecord::Table::text(qsizetype row, qsizetype column) const {
    const Cell& c = cell(row, column);
    switch (c.kind()) {
        case Text:
            return QString::fromUtf8(bytes(c), c.size());
        case Null:
            return QString();
        case Real:
            return QString::fromStdString(python_float_repr(value(row, column).toDouble()));
        default:
            return value(row, column).toString();
    }
}

// Small integers, such as most ids, skip the QVariant. Other kinds are converted, and NULL or text
// that is not a number gives 0.
qint64 AssetRecord::Table::integer(qsizetype row, qsizetype column) const {
    const Cell& c = cell(row, column);
    if (c.kind() == SmallInteger) return static_cast<qint32>(c.offset);
    return value(row, column).toLongLong();
}

}  // namespace qimu
