#include "workflow/design_workflow_internal.h"

#include <SQLiteCpp/Statement.h>

#include <QDate>
#include <QUuid>

#include "core/sqlite.h"

namespace qimu::workflow_detail {

const Logger& wlog() {
    static const Logger logger(QStringLiteral("qimu.design_workflow"));
    return logger;
}

QString new_id() { return QUuid::createUuid().toString(QUuid::Id128); }

QString today_iso(std::optional<QDate> today) {
    return today.value_or(QDate::currentDate()).toString(Qt::ISODate);
}

namespace {
void bind_all(SQLite::Statement& q, const QVariantList& params) {
    for (int i = 0; i < params.size(); ++i) bind_value(q, i + 1, params[i]);
}
}  // namespace

QList<QVariantMap> query_all(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    QList<QVariantMap> out;
    while (q.executeStep()) out << row_to_map(q);
    return out;
}

std::optional<QVariantMap> query_one(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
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
    return q.exec();
}

int insert_row(SQLite::Database& db, const QString& table, const QVariantMap& row, const QString& conflict) {
    QStringList names;
    QStringList marks;
    QVariantList params;
    for (auto it = row.begin(); it != row.end(); ++it) {
        names << it.key();
        marks << QStringLiteral("?");
        params << it.value();
    }
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, names.join(QStringLiteral(", ")),
                                                                       marks.join(QStringLiteral(", ")));
    if (!conflict.isEmpty()) sql += QLatin1Char(' ') + conflict;
    return execute(db, sql, params);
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

}  // namespace qimu::workflow_detail
