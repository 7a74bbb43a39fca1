#pragma once

#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "core/error.h"

namespace qimu {

struct SqliteOptions {
    bool read_only = false;  // file: URI with mode=ro, plus PRAGMA query_only
    bool create = true;      // ignored for read-only opens
    int busy_timeout_ms = 15000;
    bool foreign_keys = true;
    bool wal = false;  // journal_mode=WAL on writable opens
    bool uri = false;  // the path already is an SQLite URI (shared in-memory stores)
};

// "file:" + the percent-encoded absolute path + "?mode=ro".
QString sqlite_read_only_uri(const QString& path);

// One connection per operation: open, apply the pragmas, hand back. Throws SQLite::Exception.
// A writable open that creates the database makes it whole first: an empty database is written
// under a temporary name beside it and renamed into place, so that a kill at any moment leaves
// either no database or a committed one, never a file without a header. An empty file that such
// a kill left before this was so (see sqlite_unborn) is made anew the same way, and logged.
// A read-only open of a database whose last write transaction was cut off (a hot rollback journal)
// that this process may not roll back reads the last committed state from a private copy
// (see sqlite_recovery_pending); making that copy can throw IoError.
std::unique_ptr<SQLite::Database> open_sqlite(const QString& path, const SqliteOptions& options = {});

// True when `path` has a hot rollback journal (a writer was killed inside a transaction) and this
// process may not write the database file or its folder, so it cannot roll the journal back: the
// file itself then holds pages of a transaction that never committed. Read-only opens of such a
// database read a copy, made once per state of the two files in a private temporary folder, on
// which SQLite rolled the journal back; the data folder is left exactly as it is.
bool sqlite_recovery_pending(const QString& path);

// Whether `path` is what a kill of the very first write of a new database left behind: an empty
// file beside a rollback journal that holds nothing committed (an empty journal, or one whose
// header says the database had no page when its transaction began), and no write-ahead log
// with frames. Such a file never held a row; an empty file without that journal, or beside one
// that names pages, may be a database that lost its content, and is not this.
bool sqlite_unborn(const QString& path);
// Removes what sqlite_unborn describes, the journal first, and logs it; true when it is gone.
bool discard_unborn_sqlite(const QString& path);

// The private copy of such a read could not be made (no room in the temporary folder, or the
// files could not be copied there): the last committed state of the database cannot be read
// now, and nothing is known to be wrong with the database itself.
class RecoveredCopyError : public IoError {
public:
    RecoveredCopyError(QString message, QString reason, qint64 needed_bytes, QString temporary_folder)
        : IoError(std::move(message)),
          reason(std::move(reason)),
          needed_bytes(needed_bytes),
          temporary_folder(std::move(temporary_folder)) {}
    QString reason;  // why the copy was not made, without the database's name
    // Free space the temporary folder needs for the copy, its recovery and the margin.
    qint64 needed_bytes = 0;
    QString temporary_folder;
};

// Free space the temporary folder must keep beyond such a copy and its journal, for a database
// whose files (the database, its journal and its WAL) hold `database_bytes` and whose journal
// and WAL hold `companion_bytes`; with less, the read is refused with a message that says so.
qint64 recovered_copy_margin(qint64 database_bytes, qint64 companion_bytes);

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class ImmediateTransaction {
public:
    explicit ImmediateTransaction(SQLite::Database& db);
    ~ImmediateTransaction();
    ImmediateTransaction(const ImmediateTransaction&) = delete;
    ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
    void commit();

private:
    SQLite::Database& db_;
    bool done_ = false;
};

// Copies a live database with SQLite's online backup API. Throws SQLite::Exception.
void backup_sqlite(SQLite::Database& source, const QString& destination_path);
void backup_sqlite(const QString& source_path, const QString& destination_path);

int sqlite_user_version(SQLite::Database& db);
void set_sqlite_user_version(SQLite::Database& db, int version);
bool sqlite_table_exists(SQLite::Database& db, const QString& table);
QStringList sqlite_table_columns(SQLite::Database& db, const QString& table);

// Escapes '\', '%' and '_' for a LIKE pattern used with ESCAPE '\'.
QString escape_like(const QString& text);

// Binding and reading with Qt types. Text goes in as UTF-8; a null QVariant binds NULL.
void bind_value(SQLite::Statement& statement, int index, const QVariant& value);
void bind_value(SQLite::Statement& statement, const char* name, const QVariant& value);
QVariant column_value(const SQLite::Column& column);
QString column_text(const SQLite::Column& column);
// The current row as a map from column name to value.
QVariantMap row_to_map(SQLite::Statement& statement);

}  // namespace qimu
