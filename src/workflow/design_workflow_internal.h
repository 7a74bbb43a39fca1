#pragma once

// Helpers shared by the repository's source files; not part of its interface.

#include <optional>
#include <string>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/logging.h"
#include "workflow/design_workflow.h"

namespace qimu {

// Values of listing rows packed in one byte buffer: a cell per value names its kind and where
// its bytes are; values of other types are kept aside as variants.
struct WorkflowRow::Store {
    enum Kind : quint32 { Null, Integer, Real, Text, Blob, Bool, Other };
    struct Cell {
        quint32 offset = 0;  // into bytes; the value itself for Bool; into others for Other
        quint32 packed = 0;  // kind in the top three bits, byte count below
        Kind kind() const { return static_cast<Kind>(packed >> 29); }
        quint32 size() const { return packed & 0x1FFFFFFF; }
    };
    QList<Cell> cells;
    QByteArray bytes;
    QList<QVariant> others;

    void set(qsizetype cell, const SQLite::Column& column);
    void set(qsizetype cell, const QVariant& value);
    QVariant get(qsizetype cell) const;

private:
    void put(qsizetype cell, Kind kind, const void* data, qsizetype size);
};

namespace workflow_detail {

const Logger& wlog();
QString new_id();
inline std::string s(const QString& text) { return text.toStdString(); }
QString today_iso(std::optional<QDate> today = std::nullopt);

// Reads a statement's rows. The keys are named and put in map order once per query, so each
// row is filled front to back without a search. Columns named in `hidden` can be read but are
// left out of the rows; `extras` are keys the caller computes per row with `set_extra`. A key
// named twice keeps the later value: a later column over an earlier one, an extra over a
// column.
class RowReader {
public:
    explicit RowReader(SQLite::Statement& statement, const QStringList& hidden = {}, const QStringList& extras = {});
    // Index of the last column with this name, -1 when there is none.
    int column(const QString& name) const;
    // Steps the statement; the extras start empty.
    bool next();
    // A column of the current row; -1 gives no value.
    QVariant value(int column) const;
    void set_extra(int extra, QVariant value) { extras_[extra] = std::move(value); }
    QVariantMap map() const;
    // Packs the current row into `store` from cell `first` on.
    void pack(WorkflowRow::Store& store, qsizetype first) const;
    const std::shared_ptr<const WorkflowRow::Keys>& keys() const { return keys_; }
    qsizetype width() const { return layout_.size(); }

private:
    SQLite::Statement& statement_;
    int columns_ = 0;
    QStringList names_;
    // Keys in order, each with its source: a column below columns_, else an extra.
    QList<QPair<QString, int>> layout_;
    QList<QVariant> extras_;
    std::shared_ptr<const WorkflowRow::Keys> keys_;
};

// Text sort keys of a listing kept in one buffer rather than a string each, ordered exactly as
// the same texts would be as QStrings.
class TextKeys {
public:
    struct Ref {
        quint32 offset = 0;
        quint32 size = 0;
        bool ascii = true;
    };
    explicit TextKeys(qsizetype expected_bytes = 0) { bytes_.reserve(expected_bytes); }
    // A NULL column reads as the empty text, as it would through column_text.
    Ref add(const SQLite::Column& column);
    // -1, 0 or 1 as QString's comparison of the two texts.
    int compare(const Ref& a, const Ref& b) const;

private:
    QByteArray bytes_;
};

// Collects listing rows into one shared store, each row at its place in the page.
class RowBlock {
public:
    RowBlock(const RowReader& reader, qsizetype rows);
    void take(const RowReader& reader, qsizetype at);
    // The rows in page order; a place no row was read for stays an empty row.
    QList<WorkflowRow> rows() const;

private:
    std::shared_ptr<const WorkflowRow::Keys> keys_;
    qsizetype width_;
    std::shared_ptr<WorkflowRow::Store> store_;
    QList<bool> filled_;
};

// Holds a connection's own lock across a loop of many reads. The connections are opened
// serialised, so every column read takes that lock; held here, each read re-enters a lock this
// thread already owns, which costs no atomic operation.
class ConnectionLock {
public:
    explicit ConnectionLock(SQLite::Database& db);
    ~ConnectionLock();
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

// Every value is bound as a parameter.
void bind_all(SQLite::Statement& statement, const QVariantList& params);
QList<QVariantMap> query_all(SQLite::Database& db, const QString& sql, const QVariantList& params = {});
std::optional<QVariantMap> query_one(SQLite::Database& db, const QString& sql, const QVariantList& params = {});
QVariant query_value(SQLite::Database& db, const QString& sql, const QVariantList& params = {});
// Returns the number of rows changed.
int execute(SQLite::Database& db, const QString& sql, const QVariantList& params = {});
// INSERT of the given columns; the names come from the repository's own whitelists.
int insert_row(SQLite::Database& db, const QString& table, const QVariantMap& row, const QString& conflict = {});

// Fetches the full rows for `rowids` in that order. `sql` selects the rows with a column
// `_rowid` and filters with "IN (SELECT value FROM json_each(?))", bound to the id list.
QList<WorkflowRow> rows_in_order(SQLite::Database& db, const QString& sql, const QList<qint64>& rowids);

// The id list bound by `rows_in_order`, as JSON.
QString rowid_list(const QList<qint64>& rowids);

// Keeps only the keys in `allowed`.
QVariantMap keep_fields(const QVariantMap& values, const QStringList& allowed);
bool has_text(const QVariantMap& values, const QString& key);
QString text_of(const QVariant& value);
// The entries of `values` that differ from the stored row (null counts as equal only to null).
QVariantMap changed_values(const QVariantMap& current, const QVariantMap& values);

}  // namespace workflow_detail
}  // namespace qimu
