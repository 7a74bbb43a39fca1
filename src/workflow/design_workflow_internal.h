#pragma once

// Helpers shared by the repository's source files; not part of its interface.

#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/logging.h"

namespace qimu::workflow_detail {

const Logger& wlog();
QString new_id();
inline std::string s(const QString& text) { return text.toStdString(); }
QString today_iso(std::optional<QDate> today = std::nullopt);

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
QList<QVariantMap> rows_in_order(SQLite::Database& db, const QString& sql, const QList<qint64>& rowids);

// Keeps only the keys in `allowed`.
QVariantMap keep_fields(const QVariantMap& values, const QStringList& allowed);
bool has_text(const QVariantMap& values, const QString& key);
QString text_of(const QVariant& value);
// The entries of `values` that differ from the stored row (null counts as equal only to null).
QVariantMap changed_values(const QVariantMap& current, const QVariantMap& values);

}  // namespace qimu::workflow_detail
