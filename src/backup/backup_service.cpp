#include "backup/backup_service.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <future>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimeZone>

#include "core/error.h"
#include "core/logging.h"
#include "core/sqlite.h"

namespace qimu {

const QList<DatabaseFile>& DATABASE_FILES() {
    static const QList<DatabaseFile> table = {
        {QStringLiteral("orvane.db"),
         7,
         {QStringLiteral("folders"), QStringLiteral("categories"), QStringLiteral("app_settings"),
          QStringLiteral("inspirations"), QStringLiteral("asset_folders"), QStringLiteral("resource_links"),
          QStringLiteral("batch_operations"), QStringLiteral("batch_operation_items")}},
        {QStringLiteral("inspiration_boards.db"),
         2,
         {QStringLiteral("boards"), QStringLiteral("board_items"), QStringLiteral("board_groups"),
          QStringLiteral("board_settings")}},
        {QStringLiteral("file_library.db"), 1, {QStringLiteral("file_categories"), QStringLiteral("managed_files")}},
        {QStringLiteral("design_workflow.db"),
         5,
         {QStringLiteral("workflow_tasks"), QStringLiteral("workflow_projects"), QStringLiteral("workflow_settings")}},
    };
    return table;
}

bool DatabaseHealthReport::healthy() const {
    return std::none_of(issues.begin(), issues.end(), [](const DatabaseHealthIssue& i) { return i.critical; });
}

QString DatabaseHealthReport::summary() const {
    if (healthy()) {
        return QStringLiteral("四个业务数据库快速健康检查通过");
    }
    QStringList messages;
    for (const auto& issue : issues) {
        if (issue.critical) {
            messages << issue.message;
        }
    }
    return messages.join(QStringLiteral("；"));
}

bool DatabaseHealthReport::has_critical_issue(const QString& database) const {
    return std::any_of(issues.begin(), issues.end(),
                       [&](const DatabaseHealthIssue& i) { return i.critical && i.database == database; });
}

DatabaseHealthChecker::DatabaseHealthChecker(QString data_root) : data_root_(std::move(data_root)) {}

DatabaseHealthReport DatabaseHealthChecker::check() const {
    DatabaseHealthReport report;
    // The files are independent and the program waits for the result to start: each is checked
    // on a thread of its own, and the issues are reported in the files' fixed order.
    struct Outcome {
        QList<DatabaseHealthIssue> issues;
        bool pending_recovery = false;
        std::optional<UnreadRecovery> unread;
    };
    std::vector<std::future<Outcome>> checks;
    for (const auto& expected : DATABASE_FILES()) {
        checks.push_back(std::async(std::launch::async, [this, expected] {
            Outcome outcome;
            outcome.pending_recovery = check_database(expected, outcome.issues, outcome.unread);
            return outcome;
        }));
    }
    for (size_t i = 0; i < checks.size(); ++i) {
        Outcome outcome = checks[i].get();
        report.issues += outcome.issues;
        if (outcome.pending_recovery) report.pending_recovery << DATABASE_FILES()[qsizetype(i)].file_name;
        if (outcome.unread) report.unread_recoveries << *outcome.unread;
    }
    report.checked_at =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
    return report;
}

namespace {

// Raised inside one database's check to end it with an unreadable issue.
struct Unreadable {
    QString text;
};

// A crash inside a write transaction leaves a hot rollback journal that only a writer may roll
// back, so a read-only open fails although every committed row is intact. When the folder and
// the file are writable, one read-write open and read lets SQLite put the database back as it
// was before that transaction; a database that is truly damaged still fails the check after it.
void roll_back_hot_journal(const QString& path) {
    const QFileInfo journal(path + QStringLiteral("-journal"));
    if (!journal.isFile() || journal.size() == 0) return;
    if (::access(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), W_OK) != 0 ||
        ::access(QFile::encodeName(path).constData(), W_OK) != 0) {
        return;
    }
    try {
        SqliteOptions options;
        options.create = false;
        options.busy_timeout_ms = 5000;
        options.foreign_keys = false;
        auto db = open_sqlite(QFileInfo(path).absoluteFilePath(), options);
        db->execAndGet("SELECT COUNT(*) FROM sqlite_master");
    } catch (const std::exception&) {
        // Whatever failed here, the read-only check below meets it again and reports it.
    }
}

}  // namespace

bool DatabaseHealthChecker::check_database(const DatabaseFile& expected, QList<DatabaseHealthIssue>& issues,
                                           std::optional<UnreadRecovery>& unread) const {
    const QString path = QDir(data_root_).filePath(expected.file_name);
    const QString name = expected.file_name;
    const QFileInfo info(path);
    // A dangling symlink still "exists" as far as the user is concerned: it is examined and fails.
    if (!info.exists() && !info.isSymLink()) {
        return false;
    }
    // What a kill of the store's very first write left holds nothing: it goes, and the store
    // creates its database anew. Where it cannot go, it is reported as the empty file it is.
    if (sqlite_unborn(path) && discard_unborn_sqlite(path)) {
        return false;
    }
    bool pending = false;
    try {
        if (!info.isFile() || info.size() < 16) {
            throw Unreadable{QStringLiteral("文件不存在、为空或不是普通文件")};
        }
        {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                const int code = errno;
                get_logger(QStringLiteral("qimu.backup"))
                    .warning(QStringLiteral("Health check cannot read %1: %2").arg(name, file.errorString()));
                throw Unreadable{code == EACCES || code == EPERM ? QStringLiteral("没有读取权限")
                                                                 : QStringLiteral("无法读取文件")};
            }
            if (file.read(16) != QByteArray("SQLite format 3\0", 16)) {
                throw Unreadable{QStringLiteral("SQLite 文件头无效")};
            }
        }
        roll_back_hot_journal(path);
        // Where the journal must stay, the read-only open below checks the last committed state.
        pending = sqlite_recovery_pending(path);
        SqliteOptions options;
        options.read_only = true;
        options.busy_timeout_ms = 5000;
        options.foreign_keys = false;
        auto db = open_sqlite(QFileInfo(path).absoluteFilePath(), options);

        QStringList rows;
        {
            SQLite::Statement quick(*db, "PRAGMA quick_check");
            while (quick.executeStep()) {
                rows << column_text(quick.getColumn(0));
            }
        }
        if (rows != QStringList{QStringLiteral("ok")}) {
            QStringList quoted;
            for (const auto& row : rows) {
                quoted << QStringLiteral("'%1'").arg(row);
            }
            throw Unreadable{QStringLiteral("quick_check=[%1]").arg(quoted.join(QStringLiteral(", ")))};
        }

        const int version = sqlite_user_version(*db);
        if (version < 0 || version > expected.max_schema) {
            issues << DatabaseHealthIssue{name, QStringLiteral("schema_version"),
                                          QStringLiteral("%1 schema 版本 %2 超出支持范围").arg(name).arg(version)};
        }
        if (version == expected.max_schema) {
            QSet<QString> tables;
            SQLite::Statement query(*db, "SELECT name FROM sqlite_master WHERE type = 'table'");
            while (query.executeStep()) {
                tables.insert(column_text(query.getColumn(0)));
            }
            QStringList missing;
            for (const auto& table : expected.required_tables) {
                if (!tables.contains(table)) {
                    missing << table;
                }
            }
            if (!missing.isEmpty()) {
                // Code-point order: QString::compare on UTF-16 agrees for the ASCII table names.
                std::sort(missing.begin(), missing.end());
                issues << DatabaseHealthIssue{
                    name, QStringLiteral("required_tables"),
                    QStringLiteral("%1 缺少必要表：%2").arg(name, missing.join(QStringLiteral("、")))};
            }
        }
        int foreign_count = 0;
        {
            SQLite::Statement fk(*db, "PRAGMA foreign_key_check");
            while (fk.executeStep()) {
                ++foreign_count;
            }
        }
        if (foreign_count > 0) {
            issues << DatabaseHealthIssue{name, QStringLiteral("foreign_keys"),
                                          QStringLiteral("%1 存在 %2 项外键异常").arg(name).arg(foreign_count)};
        }
    } catch (const RecoveredCopyError& failure) {
        unread = UnreadRecovery{name, failure.reason, failure.needed_bytes, failure.temporary_folder};
        issues << DatabaseHealthIssue{name, QStringLiteral("unreadable_or_corrupt"),
                                      QStringLiteral("%1 无法安全打开：%2").arg(name, failure.message())};
    } catch (const Unreadable& failure) {
        issues << DatabaseHealthIssue{name, QStringLiteral("unreadable_or_corrupt"),
                                      QStringLiteral("%1 无法安全打开：%2").arg(name, failure.text)};
    } catch (const std::exception& failure) {
        // The banner says what the failure means ("数据库文件已损坏，请从备份恢复资料库"); the
        // engine's own words ("database disk image is malformed") go to the log.
        get_logger(QStringLiteral("qimu.backup"))
            .warning(QStringLiteral("Health check of %1 failed: %2").arg(name, error_detail(failure)));
        issues << DatabaseHealthIssue{name, QStringLiteral("unreadable_or_corrupt"),
                                      QStringLiteral("%1 无法安全打开：%2").arg(name, error_message(failure))};
    }
    return pending;
}

}  // namespace qimu
