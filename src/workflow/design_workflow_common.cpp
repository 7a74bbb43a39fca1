/*
 * Runs parameterised SQL for the workflow repository and turns the results into maps or into
 * compact listing rows. For a listing, RowReader fixes the key order once per query, RowBlock
 * packs each row's values into one shared store, and every WorkflowRow handed out is a view of
 * that store: shared keys, shared store and a first cell. Key order and cell order must therefore
 * agree throughout. A reader has to be stepped before its values are read, and the block is
 * complete only when the statement has no more rows.
 */
#include "workflow/design_workflow_internal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

#include <QDate>
#include <QUuid>

#include "core/sqlite.h"

namespace qimu::workflow_detail {

const Logger& wlog() {
    static const Logger logger(QStringLiteral("qimu.design_workflow"));
    return logger;
}

// Id128 gives 32 hexadecimal digits without braces or hyphens.
QString new_id() { return QUuid::createUuid().toString(QUuid::Id128); }

// The year-month-day form makes text order the same as date order.
QString today_iso(std::optional<QDate> today) { return today.value_or(QDate::currentDate()).toString(Qt::ISODate); }

ConnectionLock::ConnectionLock(SQLite::Database& db) : mutex_(sqlite3_db_mutex(db.getHandle())) {
    sqlite3_mutex_enter(mutex_);  // no lock (null) on a connection opened without one
}

// The lock must end before the connection is closed, since SQLite frees the mutex together with
// it.
ConnectionLock::~ConnectionLock() { sqlite3_mutex_leave(mutex_); }

void bind_all(SQLite::Statement& q, const QVariantList& params) {
    // SQLite numbers parameters from 1, the list from 0.
    for (int i = 0; i < params.size(); ++i) bind_value(q, i + 1, params[i]);
}

// Builds the layout that map() and pack() follow. Columns id, name, id plus an extra called name
// become the sources 0, 1, 2 and 3; sorted by key they stand as id 0, id 2, name 1, name 3, and
// keeping the last of each run leaves id 2 and name 3.
RowReader::RowReader(SQLite::Statement& statement, const QStringList& hidden, const QStringList& extras)
    : statement_(statement), columns_(statement.getColumnCount()), extras_(extras.size()) {
    names_.reserve(columns_);
    for (int i = 0; i < columns_; ++i) names_ << QString::fromUtf8(statement.getColumnName(i));
    QList<QPair<QString, int>> keys;
    keys.reserve(columns_ + extras.size());
    for (int i = 0; i < columns_; ++i) {
        // Hiding drops a column from the layout only; names_ keeps it, so column() still finds it.
        if (!hidden.contains(names_[i])) keys.append({names_[i], i});
    }
    for (int i = 0; i < extras.size(); ++i) keys.append({extras[i], columns_ + i});
    // Must be a stable sort: equal names have to stay in source order for the last of a run to be
    // the later value.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (qsizetype k = 0; k < keys.size(); ++k) {
        if (k + 1 < keys.size() && keys[k].first == keys[k + 1].first) continue;
        layout_.append(keys[k]);
    }
    // Names and index are held by shared pointer so that the finished rows can outlive this
    // reader.
    auto shared = std::make_shared<WorkflowRow::Keys>();
    shared->names.reserve(layout_.size());
    shared->index.reserve(layout_.size());
    for (const auto& entry : layout_) {
        shared->index.insert(entry.first, shared->names.size());
        shared->names << entry.first;
    }
    keys_ = std::move(shared);
}

int RowReader::column(const QString& name) const { return static_cast<int>(names_.lastIndexOf(name)); }

bool RowReader::next() {
    if (!statement_.executeStep()) return false;
    // Cleared for each row, so an extra the caller does not set cannot carry over from the row
    // before.
    for (QVariant& extra : extras_) extra = QVariant();
    return true;
}

QVariant RowReader::value(int column) const {
    return column < 0 ? QVariant() : column_value(statement_.getColumn(column));
}

QVariantMap RowReader::map() const {
    QVariantMap row;
    for (const auto& [key, source] : layout_) {
        // The layout is already in key order, so inserting at the end hint spares a search per
        // key.
        row.insert(row.cend(), key, source < columns_ ? value(source) : extras_[source - columns_]);
    }
    return row;
}

void RowReader::pack(WorkflowRow::Store& store, qsizetype first) const {
    for (const auto& entry : layout_) {
        // Cells are written in layout order, so cell `first` + k belongs to the k-th name in
        // keys_.
        if (entry.second < columns_) store.set(first++, statement_.getColumn(entry.second));
        else store.set(first++, extras_[entry.second - columns_]);
    }
}

TextKeys::Ref TextKeys::add(const SQLite::Column& column) {
    // The text is fetched before its length, because fetching may convert the value and the byte
    // count then refers to the converted form.
    const char* text = column.getText();
    const qsizetype size = column.getBytes();
    // Offsets are 32-bit, so a larger buffer is refused rather than letting them wrap.
    if (bytes_.size() + size > std::numeric_limits<quint32>::max())
        throw WorkflowError(QStringLiteral("列表数据过大。"));
    Ref ref{static_cast<quint32>(bytes_.size()), static_cast<quint32>(size), true};
    for (qsizetype i = 0; i < size && ref.ascii; ++i) ref.ascii = static_cast<unsigned char>(text[i]) < 0x80;
    bytes_.append(text, size);
    return ref;
}

int TextKeys::compare(const Ref& a, const Ref& b) const {
    const char* x = bytes_.constData() + a.offset;
    const char* y = bytes_.constData() + b.offset;
    if (a.ascii && b.ascii) {
        // ASCII bytes order as their UTF-16 code units do.
        const int c = std::memcmp(x, y, std::min(a.size, b.size));
        // On a common prefix the shorter text comes first: "ab" and "abc" agree on two bytes, and
        // the sizes then give -1.
        if (c != 0) return c < 0 ? -1 : 1;
        return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
    }
    // Beyond ASCII the byte order can differ: U+FFFD sorts before U+10000 in UTF-8 but after it in
    // UTF-16, where the latter starts with a surrogate. Such pairs are decoded, which is slower
    // but keeps QString's order.
    const QString p = QString::fromUtf8(x, a.size);
    const QString q = QString::fromUtf8(y, b.size);
    return p < q ? -1 : (q < p ? 1 : 0);
}

RowBlock::RowBlock(const RowReader& reader, qsizetype rows)
    : keys_(reader.keys()),
      width_(reader.width()),
      store_(std::make_shared<WorkflowRow::Store>()),
      filled_(rows, false) {
    // All cells exist from the start as nulls, so rows can arrive in any order.
    store_->cells.resize(rows * width_);
}

void RowBlock::take(const RowReader& reader, qsizetype at) {
    // Read before pack() appends to the buffer, which would make it non-empty.
    const bool first = store_->bytes.isEmpty();
    reader.pack(*store_, at * width_);
    filled_[at] = true;
    // Size the buffer from the first row so that it is not copied over and over as it grows.
    if (first) store_->bytes.reserve(store_->bytes.size() * filled_.size() * 5 / 4 + 4096);
}

QList<WorkflowRow> RowBlock::rows() const {
    QList<WorkflowRow> out(filled_.size());
    for (qsizetype i = 0; i < filled_.size(); ++i) {
        // The rows share one store, so keeping a single row keeps the whole page's data alive.
        if (filled_[i]) out[i] = WorkflowRow(keys_, store_, i * width_);
    }
    return out;
}

QList<QVariantMap> query_all(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    RowReader reader(q);
    QList<QVariantMap> out;
    while (reader.next()) out << reader.map();
    return out;
}

std::optional<QVariantMap> query_one(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    // Only the first row is read; whether more would follow is not checked.
    if (!q.executeStep()) return std::nullopt;
    return row_to_map(q);
}

QVariant query_value(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    if (!q.executeStep()) return {};
    return column_value(q.getColumn(0));
}

int execute(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    // SQLiteCpp's exec throws if the statement yields a row, so this is not for queries.
    return q.exec();
}

int insert_row(SQLite::Database& db, const QString& table, const QVariantMap& row, const QString& conflict) {
    QStringList names;
    QStringList marks;
    QVariantList params;
    // One pass fills the three lists, which keeps names, marks and values aligned: a row with name
    // and status gives "(name, status) VALUES (?, ?)". The row needs at least one column, and
    // `table`, the names and `conflict` enter the SQL as plain text.
    for (auto it = row.begin(); it != row.end(); ++it) {
        names << it.key();
        marks << QStringLiteral("?");
        params << it.value();
    }
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    if (!conflict.isEmpty()) sql += QLatin1Char(' ') + conflict;
    return execute(db, sql, params);
}

QString rowid_list(const QList<qint64>& rowids) {
    QByteArray ids = "[";
    for (qsizetype i = 0; i < rowids.size(); ++i) {
        if (i) ids += ',';
        ids += QByteArray::number(rowids[i]);
    }
    ids += ']';
    return QString::fromLatin1(ids);
}

QList<WorkflowRow> rows_in_order(SQLite::Database& db, const QString& sql, const QList<qint64>& rowids) {
    if (rowids.isEmpty()) return {};
    QHash<qint64, qsizetype> position;
    position.reserve(rowids.size());
    // For an id listed twice the later place wins, and the earlier one stays an empty row.
    for (qsizetype i = 0; i < rowids.size(); ++i) position.insert(rowids[i], i);
    // Declared before the statement, so it is released after the statement has been finalised.
    const ConnectionLock lock(db);
    SQLite::Statement q(db, s(sql));
    // The ids travel as one JSON parameter, so their number is not bound by SQLite's parameter
    // limit and the SQL text stays the same.
    bind_value(q, 1, rowid_list(rowids));
    const QString key = QStringLiteral("_rowid");
    RowReader reader(q, {key});
    const int rowid_column = reader.column(key);
    // IN returns rows in no promised order, so each is placed by its id. The SQL must return only
    // listed ids, because an unknown one would look up as place 0.
    RowBlock block(reader, rowids.size());
    while (reader.next()) block.take(reader, position.value(reader.value(rowid_column).toLongLong()));
    return block.rows();
}

QVariantMap keep_fields(const QVariantMap& values, const QStringList& allowed) {
    QVariantMap out;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (allowed.contains(it.key())) out.insert(it.key(), it.value());
    }
    return out;
}

QString text_of(const QVariant& value) { return value.isNull() ? QString() : value.toString(); }

bool has_text(const QVariantMap& values, const QString& key) { return !text_of(values.value(key)).isEmpty(); }

QVariantMap changed_values(const QVariantMap& current, const QVariantMap& values) {
    QVariantMap changes;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // A key missing from the stored row reads as null: with {a: 1} stored, {a: 1, b: null, c:
        // 2} yields only c.
        const QVariant stored = current.value(it.key());
        const bool same = (stored.isNull() && it.value().isNull()) ||
                          (!stored.isNull() && !it.value().isNull() && stored == it.value());
        if (!same) changes.insert(it.key(), it.value());
    }
    return changes;
}

}  // namespace qimu::workflow_detail

namespace qimu {

void WorkflowRow::Store::put(qsizetype cell, Kind kind, const void* data, qsizetype size) {
    // The size has 29 bits, as the top three hold the kind: a five-byte Text (kind 3) packs to
    // 0x60000005. A larger size would spill into the kind.
    if (bytes.size() + size > std::numeric_limits<quint32>::max() || size > 0x1FFFFFFF)
        throw WorkflowError(QStringLiteral("列表数据过大。"));
    // The cell is written before the append, while the buffer's end is still the offset of the new
    // value.
    cells[cell] = {static_cast<quint32>(bytes.size()), (static_cast<quint32>(kind) << 29) | static_cast<quint32>(size)};
    bytes.append(static_cast<const char*>(data), size);
}

void WorkflowRow::Store::set(qsizetype cell, const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: {
            const qint64 number = column.getInt64();
            put(cell, Integer, &number, sizeof number);
            return;
        }
        case SQLITE_FLOAT: {
            const double number = column.getDouble();
            put(cell, Real, &number, sizeof number);
            return;
        }
        case SQLITE_TEXT: put(cell, Text, column.getText(), column.getBytes()); return;
        case SQLITE_BLOB: put(cell, Blob, column.getBlob(), column.getBytes()); return;
        default: cells[cell] = {}; return;
    }
}

void WorkflowRow::Store::set(qsizetype cell, const QVariant& value) {
    if (value.isNull()) {
        cells[cell] = {};
    } else if (value.typeId() == QMetaType::Bool) {
        // A Bool needs no bytes, as its value sits in the offset field.
        cells[cell] = {value.toBool() ? 1u : 0u, static_cast<quint32>(Bool) << 29};
    } else if (value.typeId() == QMetaType::LongLong) {
        const qint64 number = value.toLongLong();
        put(cell, Integer, &number, sizeof number);
    } else if (value.typeId() == QMetaType::QString && !value.toString().isNull()) {
        // A null string stays aside, so that it reads back null rather than empty.
        const QByteArray text = value.toString().toUtf8();
        put(cell, Text, text.constData(), text.size());
    } else {
        // Types without a packed form, such as a 32-bit int, are kept whole so that they read back
        // with their own type.
        cells[cell] = {static_cast<quint32>(others.size()), static_cast<quint32>(Other) << 29};
        others << value;
    }
}

QVariant WorkflowRow::Store::get(qsizetype cell) const {
    const Cell& c = cells[cell];
    const char* data = bytes.constData() + c.offset;
    switch (c.kind()) {
        case Integer: {
            qint64 number;
            // Values follow each other without padding, so a number may start at offset 5 after a
            // five-byte text; copying avoids a misaligned read.
            std::memcpy(&number, data, sizeof number);
            return QVariant::fromValue<qlonglong>(number);
        }
        case Real: {
            double number;
            std::memcpy(&number, data, sizeof number);
            return number;
        }
        case Text: return QString::fromUtf8(data, c.size());
        case Blob: return QByteArray(data, c.size());
        case Bool: return c.offset != 0;
        case Other: return others[c.offset];
        default: return QVariant();
    }
}

WorkflowRow::WorkflowRow(std::shared_ptr<const Keys> keys, std::shared_ptr<const Store> store, qsizetype first)
    : keys_(std::move(keys)), store_(std::move(store)), first_(first) {}

WorkflowRow::WorkflowRow(const QVariantMap& map) {
    auto keys = std::make_shared<Keys>();
    auto store = std::make_shared<Store>();
    keys->names.reserve(map.size());
    store->cells.resize(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The count of names so far is the next free cell, so it has to be used before the name is
        // added. The map iterates in key order, which toMap() needs later.
        store->set(keys->names.size(), it.value());
        keys->index.insert(it.key(), keys->names.size());
        keys->names << it.key();
    }
    keys_ = std::move(keys);
    store_ = std::move(store);
}

qsizetype WorkflowRow::find(const QString& key) const { return keys_ ? keys_->index.value(key, -1) : -1; }

// The index is not checked, and an empty row has no store; callers go through find() or stay below
// size().
QVariant WorkflowRow::at(qsizetype index) const { return store_->get(first_ + index); }

QVariant WorkflowRow::value(const QString& key, const QVariant& default_value) const {
    const qsizetype index = find(key);
    // The default is for an absent key only; a key stored with null returns null.
    return index < 0 ? default_value : at(index);
}

bool WorkflowRow::contains(const QString& key) const { return find(key) >= 0; }

QStringList WorkflowRow::keys() const { return keys_ ? keys_->names : QStringList(); }

void WorkflowRow::insert(const QString& key, const QVariant& value) {
    // The store is shared and const, so the row is rebuilt with a store of its own and its
    // neighbours stay unchanged. Each insert copies the whole row.
    QVariantMap own = toMap();
    own.insert(key, value);
    *this = WorkflowRow(own);
}

QVariantMap WorkflowRow::toMap() const {
    QVariantMap map;
    for (qsizetype i = 0; i < size(); ++i) map.insert(map.cend(), keys_->names[i], at(i));
    return map;
}

}  // namespace qimu
