#include "core/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace qimu {

QString sqlite_read_only_uri(const QString& path) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    return QStringLiteral("file:") + QString::fromLatin1(QUrl::toPercentEncoding(absolute, "/")) +
           QStringLiteral("?mode=ro");
}

std::unique_ptr<SQLite::Database> open_sqlite(const QString& path, const SqliteOptions& options) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    QString name = path;
    if (options.read_only) {
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        if (!options.uri) {
            name = sqlite_read_only_uri(path);
            // A WAL database is only readable where its -wal and -shm files exist or can be made.
            // In a folder this user cannot write, with no -wal file left behind, nothing can change
            // the database under this connection: it is opened as immutable.
            const QString folder = QFileInfo(path).absolutePath();
            if (!QFileInfo::exists(path + QStringLiteral("-wal")) &&
                ::faccessat(AT_FDCWD, QFile::encodeName(folder).constData(), W_OK, AT_EACCESS) != 0) {
                name += QStringLiteral("&immutable=1");
            }
        }
    } else {
        flags |= SQLITE_OPEN_READWRITE;
        if (options.create) flags |= SQLITE_OPEN_CREATE;
        if (options.uri) flags |= SQLITE_OPEN_URI;
    }
    auto db = std::make_unique<SQLite::Database>(name.toStdString(), flags, options.busy_timeout_ms);
    if (options.foreign_keys) db->exec("PRAGMA foreign_keys = ON");
    if (options.read_only) {
        db->exec("PRAGMA query_only = ON");
    } else if (options.wal) {
        db->exec("PRAGMA journal_mode = WAL");
    }
    return db;
}

ImmediateTransaction::ImmediateTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

ImmediateTransaction::~ImmediateTransaction() {
    if (done_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // The transaction may already have been rolled back by SQLite after an error.
    }
}

void ImmediateTransaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

void backup_sqlite(SQLite::Database& source, const QString& destination_path) {
    QDir().mkpath(QFileInfo(destination_path).absolutePath());
    SQLite::Database destination(destination_path.toStdString(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    SQLite::Backup backup(destination, source);
    backup.executeStep(-1);
}

void backup_sqlite(const QString& source_path, const QString& destination_path) {
    auto source = open_sqlite(source_path, SqliteOptions{.read_only = true, .foreign_keys = false});
    backup_sqlite(*source, destination_path);
}

int sqlite_user_version(SQLite::Database& db) { return db.execAndGet("PRAGMA user_version").getInt(); }

void set_sqlite_user_version(SQLite::Database& db, int version) {
    // Setting the value it already has would still rewrite the header page: every open of a current
    // store would then commit (and sync) a change nobody made.
    if (sqlite_user_version(db) == version) return;
    db.exec("PRAGMA user_version = " + std::to_string(version));
}

bool sqlite_table_exists(SQLite::Database& db, const QString& table) {
    SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    q.bind(1, table.toStdString());
    return q.executeStep();
}

QStringList sqlite_table_columns(SQLite::Database& db, const QString& table) {
    QStringList columns;
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, table.toStdString());
    while (q.executeStep()) columns << QString::fromStdString(q.getColumn(0).getString());
    return columns;
}

QString escape_like(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_')) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

void bind_value(SQLite::Statement& statement, int index, const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        statement.bind(index);
        return;
    }
    switch (value.typeId()) {
        case QMetaType::Bool: statement.bind(index, value.toBool() ? 1 : 0); return;
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short: statement.bind(index, static_cast<int64_t>(value.toLongLong())); return;
        case QMetaType::ULongLong: statement.bind(index, static_cast<int64_t>(value.toULongLong())); return;
        case QMetaType::Double:
        case QMetaType::Float: statement.bind(index, value.toDouble()); return;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            statement.bind(index, bytes.constData(), static_cast<int>(bytes.size()));
            return;
        }
        default: statement.bind(index, value.toString().toStdString()); return;
    }
}

void bind_value(SQLite::Statement& statement, const char* name, const QVariant& value) {
    bind_value(statement, statement.getIndex(name), value);
}

QVariant column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return QVariant::fromValue<qlonglong>(column.getInt64());
        case SQLITE_FLOAT: return column.getDouble();
        case SQLITE_TEXT: return QString::fromUtf8(column.getText(), column.getBytes());
        case SQLITE_BLOB:
            return QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes());
        default: return QVariant();
    }
}

QString column_text(const SQLite::Column& column) {
    if (column.isNull()) return {};
    return QString::fromUtf8(column.getText(), column.getBytes());
}

QVariantMap row_to_map(SQLite::Statement& statement) {
    QVariantMap row;
    const int n = statement.getColumnCount();
    for (int i = 0; i < n; ++i) {
        row.insert(QString::fromUtf8(statement.getColumnName(i)), column_value(statement.getColumn(i)));
    }
    return row;
}

}  // namespace qimu
