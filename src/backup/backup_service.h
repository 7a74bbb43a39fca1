#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

namespace qimu {

// One business database of the data root, as the health check, the backup packages and the
// restore know it. Every loop over the databases follows the order of `DATABASE_FILES`.
struct DatabaseFile {
    QString file_name;
    int max_schema = 0;
    QStringList required_tables;
};
const QList<DatabaseFile>& DATABASE_FILES();

struct DatabaseHealthIssue {
    QString database;
    QString code;  // schema_version, required_tables, foreign_keys, unreadable_or_corrupt
    QString message;
    bool critical = true;
};

// A database whose last committed state could not be read at all: its private copy (see
// `sqlite_recovery_pending`) could not be made. Nothing is known to be wrong with the database.
struct UnreadRecovery {
    QString database;
    QString reason;           // why the copy was not made
    qint64 needed_bytes = 0;  // free space the temporary folder needs for it
    QString temporary_folder;
};

struct DatabaseHealthReport {
    QString checked_at;  // UTC, "2026-01-02T03:04:05+00:00"
    QList<DatabaseHealthIssue> issues;
    // Databases whose last write transaction was cut off and cannot be rolled back here (the
    // folder or the file may not be written): they were checked, and are read, as they were at
    // their last commit, and the program must not write them until a writable start recovers them.
    QStringList pending_recovery;
    // Those of `pending_recovery` that could not be read at all; each also has its critical issue,
    // so that nothing opens it.
    QList<UnreadRecovery> unread_recoveries;

    bool healthy() const;
    QString summary() const;
    // True when a critical issue names `database` (for example "orvane.db").
    bool has_critical_issue(const QString& database) const;
};

// A quick look at the business databases of the data root: never creates, migrates or repairs
// anything. It writes only to settle what a crash left in a writable folder: SQLite's own
// roll-back of a hot journal, and the removal of an empty database whose journal holds nothing
// committed (sqlite_unborn), which its store then creates anew. Problems of a database become
// issues; check() does not throw for them.
class DatabaseHealthChecker {
public:
    explicit DatabaseHealthChecker(QString data_root);
    DatabaseHealthReport check() const;

private:
    // True when the database awaits the roll-back of its cut-off transaction (see pending_recovery).
    bool check_database(const DatabaseFile& expected, QList<DatabaseHealthIssue>& issues,
                        std::optional<UnreadRecovery>& unread) const;
    QString data_root_;
};

}  // namespace qimu
