// The workflow trash as a whole: the navigation counts, restoring everything and emptying it.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include "core/error.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// The default task listing stops at this many rows; the navigation count follows it.
inline constexpr int TASK_LISTING_LIMIT = 5000;

const QString EMPTY_STAGING_PREFIX = QStringLiteral(".workflow-empty-");

// Accepts a bare name such as "a.png" and refuses an empty name, the two dot entries and anything
// with a slash of either kind, such as "sub/a.png". `empty_trash` joins accepted names to the
// attachments folder, so a name must not be able to lead out of it.
bool plain_file_name(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

// One completed move: where the file was in the attachments folder and where it is now in the
// staging folder. `put_back` needs both to undo it.
struct MovedFile {
    QString original;
    QString staged;
};

// Puts staged files back, last moved first. A file already gone from the staging folder is
// skipped; one that cannot go back is reported in the log and left where it is.
void put_back(const QList<MovedFile>& moved, const QString& attachments_dir) {
    if (moved.isEmpty()) return;
    // Creates the folder again if it has gone, since a rename into a missing folder would fail. It
    // changes nothing when the folder exists.
    QDir().mkpath(attachments_dir);
    for (auto it = moved.crbegin(); it != moved.crend(); ++it) {
        if (!QFileInfo::exists(it->staged)) continue;
        // QFile::rename does not overwrite, so a file that has meanwhile taken the original name
        // is kept and the move counts as failed.
        if (!QFile::rename(it->staged, it->original)) {
            wlog().error(QStringLiteral("Could not put the attachment %1 back from %2").arg(it->original, it->staged));
        }
    }
}

}  // namespace

QVariantMap DesignWorkflowRepository::counts(std::optional<QDate> today) const {
    auto db = reader();
    // The limit sits inside the subquery, so counting stops there: 6200 live tasks are reported as
    // 5000.
    const int tasks = query_value(*db,
                                  QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM workflow_tasks "
                                                 "WHERE is_deleted = 0 LIMIT ?)"),
                                  {TASK_LISTING_LIMIT})
                          .toInt();
    // Uses the same test as the overdue view in `tasks`, but without the cap. The two must be
    // changed together or the number will not match the list.
    const int overdue =
        query_value(*db,
                    QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 AND due_date != '' "
                                   "AND due_date < ? AND status NOT IN ('completed', 'cancelled')"),
                    {today_iso(today)})
            .toInt();
    const int projects =
        query_value(*db, QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0")).toInt();
    // One sum over the three tables that can hold trashed rows, so 2 projects, 3 tasks and 1
    // template give 6.
    const int trash =
        query_value(*db, QStringLiteral("SELECT (SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 1)"
                                        " + (SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 1)"
                                        " + (SELECT COUNT(*) FROM workflow_templates WHERE is_deleted = 1)"))
            .toInt();
    return {{QStringLiteral("tasks"), tasks},
            {QStringLiteral("overdue"), overdue},
            {QStringLiteral("projects"), projects},
            {QStringLiteral("trash"), trash}};
}

int DesignWorkflowRepository::restore_all_from_trash() {
    return transaction([](SQLite::Database& db) {
        // Taken once so that everything restored together carries the same update time.
        const QString now = _now();
        int changed = 0;
        // Table names cannot be bound, so they come from this fixed list. The result is the number
        // of rows restored over the three tables, and no history entries are written for them.
        for (const char* table : {"workflow_projects", "workflow_tasks", "workflow_templates"}) {
            changed += execute(db,
                               QStringLiteral("UPDATE %1 SET is_deleted = 0, updated_at = ? WHERE is_deleted = 1")
                                   .arg(QLatin1String(table)),
                               {now});
        }
        return changed;
    });
}

// Files leave the attachments folder by rename while the transaction holds the write lock, so no
// other connection can start using one of them; they are deleted only once the rows are gone.
int DesignWorkflowRepository::empty_trash() {
    // Checked before any folder or file is touched.
    _require_writable();
    const QString attachments = QDir(attachments_dir).absolutePath();
    // The staging folder lies beside the attachments folder, so a move normally stays on one file
    // system and is a plain rename. The new id gives each run a folder of its own.
    const QString staging = QFileInfo(attachments).absoluteDir().filePath(EMPTY_STAGING_PREFIX + new_id());
    // On success this is the step that deletes the attachment files, together with the folder. It
    // is declared outside the try block, so on failure `put_back` has already run when it fires.
    const auto remove_staging = qScopeGuard([&staging] { QDir(staging).removeRecursively(); });
    QList<MovedFile> moved;
    try {
        return transaction([&](SQLite::Database& db) {
            const bool anything_trashed =
                query_value(db, QStringLiteral("SELECT EXISTS(SELECT 1 FROM workflow_projects WHERE is_deleted = 1) "
                                               "OR EXISTS(SELECT 1 FROM workflow_tasks WHERE is_deleted = 1)"))
                    .toBool();
            // With only templates in the trash there are no files to look for, but the deletes
            // below still run.
            if (anything_trashed) {
                // An empty owner column compares as NULL; it must count as "not trashed", never as
                // unknown, or a live row's file would look unused.
                const QString trashed_owner = QStringLiteral(
                    "(IFNULL(project_id IN (SELECT id FROM workflow_projects WHERE is_deleted = 1), 0) "
                    "OR IFNULL(task_id IN (SELECT id FROM workflow_tasks WHERE is_deleted = 1), 0))");
                // Files are found through their rows, so this has to come before the deletes.
                // DISTINCT gives a file shared by several trashed rows one turn, as it can be
                // moved only once.
                const QList<QVariantMap> paths =
                    query_all(db, QStringLiteral("SELECT DISTINCT relative_path FROM project_attachments WHERE %1 "
                                                 "ORDER BY relative_path")
                                      .arg(trashed_owner));
                for (const QVariantMap& row : paths) {
                    const QString name = row.value(QStringLiteral("relative_path")).toString();
                    // Only names inside the attachments folder are ever moved.
                    if (!plain_file_name(name)) {
                        wlog().warning(
                            QStringLiteral("Attachment path \"%1\" is not a plain file name; left alone").arg(name));
                        continue;
                    }
                    // A file stays if at least one row using it has no trashed owner. Take a row
                    // with a null project and a live task: without IFNULL its test could be null,
                    // NOT null is null again, and the row would not count as a user of the file.
                    const bool kept = query_value(db,
                                                  QStringLiteral("SELECT EXISTS(SELECT 1 FROM project_attachments "
                                                                 "WHERE relative_path = ? AND NOT %1)")
                                                      .arg(trashed_owner),
                                                  {name})
                                          .toBool();
                    const QString original = QDir(attachments).filePath(name);
                    // A file missing from disk is no error; its row goes with the others.
                    if (kept || !QFileInfo(original).isFile()) continue;
                    // The staging folder is made only when the first file needs it.
                    if (moved.isEmpty() && !QDir().mkpath(staging)) {
                        throw IoError(QStringLiteral("无法创建暂存文件夹：") + staging);
                    }
                    // The counter is padded to six digits, so the third file, "a.png", becomes
                    // "000002-a.png".
                    const QString staged = QDir(staging).filePath(
                        QStringLiteral("%1-%2").arg(moved.size(), 6, 10, QLatin1Char('0')).arg(name));
                    if (!QFile::rename(original, staged)) {
                        throw IoError(QStringLiteral("无法移动附件文件：") + original);
                    }
                    // Recorded only after the rename has worked, so `moved` lists exactly the
                    // files that have to go back on a failure.
                    moved.append({original, staged});
                }
            }
            int deleted = execute(db, QStringLiteral("DELETE FROM workflow_projects WHERE is_deleted = 1"));
            deleted += execute(db, QStringLiteral("DELETE FROM workflow_tasks WHERE is_deleted = 1"));
            // Built-in templates stay in the trash and are not part of the returned count.
            deleted +=
                execute(db, QStringLiteral("DELETE FROM workflow_templates WHERE is_deleted = 1 AND is_builtin = 0"));
            // A non-empty result means some row refers to a parent that does not exist. Throwing
            // here, still inside the transaction, leads to the catch block that returns the files.
            if (!query_all(db, QStringLiteral("PRAGMA foreign_key_check")).isEmpty()) {
                throw WorkflowCorruptionError(QStringLiteral("清空回收站后的外键检查失败。"));
            }
            return deleted;
        });
    } catch (...) {
        // Catches failures of every kind, because files may have moved before the error. The
        // original exception then goes on to the caller.
        put_back(moved, attachments);
        throw;
    }
}

}  // namespace qimu
