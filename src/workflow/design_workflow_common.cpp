#include "workflow/design_workflow_internal.h"

#include <algorithm>
#include <numeric>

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

QString today_iso(std::optional<QDate> today) { return today.value_or(QDate::currentDate()).toString(Qt::ISODate); }

void bind_all(SQLite::Statement& q, const QVariantList& params) {
    for (int i = 0; i < params.size(); ++i) bind_value(q, i + 1, params[i]);
}

QList<QVariantMap> query_all(SQLite::Database& db, const QString& sql, const QVariantList& params) {
    SQLite::Statement q(db, s(sql));
    bind_all(q, params);
    // Listings return thousands of wide rows: name the columns once and fill each map in key
    // order, so that every insertion lands at the end instead of searching the tree.
    const int n = q.getColumnCount();
    QStringList names;
    names.reserve(n);
    for (int i = 0; i < n; ++i) names << QString::fromUtf8(q.getColumnName(i));
    QList<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return names[a] < names[b]; });
    // A repeated name keeps the last column's value, as a map built column by column would.
    QList<int> kept;
    for (int k = 0; k < n; ++k) {
        if (k + 1 < n && names[order[k]] == names[order[k + 1]]) continue;
        kept << order[k];
    }
    QList<QVariantMap> out;
    while (q.executeStep()) {
        QVariantMap row;
        for (int i : kept) row.insert(row.cend(), names[i], column_value(q.getColumn(i)));
        out << row;
    }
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
    QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                      .arg(table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    if (!conflict.isEmpty()) sql += QLatin1Char(' ') + conflict;
    return execute(db, sql, params);
}

QList<QVariantMap> rows_in_order(SQLite::Database& db, const QString& sql, const QList<qint64>& rowids) {
    if (rowids.isEmpty()) return {};
    QByteArray ids = "[";
    for (qsizetype i = 0; i < rowids.size(); ++i) {
        if (i) ids += ',';
        ids += QByteArray::number(rowids[i]);
    }
    ids += ']';
    QHash<qint64, qsizetype> position;
    position.reserve(rowids.size());
    for (qsizetype i = 0; i < rowids.size(); ++i) position.insert(rowids[i], i);
    QList<QVariantMap> fetched = query_all(db, sql, {QString::fromLatin1(ids)});
    QList<QVariantMap> out(rowids.size());
    const QString key = QStringLiteral("_rowid");
    for (QVariantMap& row : fetched) {
        const qint64 rowid = row.take(key).toLongLong();
        out[position.value(rowid)] = std::move(row);
    }
    return out;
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
        const QVariant stored = current.value(it.key());
        const bool same = (stored.isNull() && it.value().isNull()) ||
                          (!stored.isNull() && !it.value().isNull() && stored == it.value());
        if (!same) changes.insert(it.key(), it.value());
    }
    return changes;
}

}  // namespace qimu::workflow_detail
