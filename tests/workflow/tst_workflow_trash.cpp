/*
 * Checks the repository's trash as a whole: how it is counted, restored in one go and emptied for
 * good, including the attachment files on disk. Tests fill the trash with projects, tasks and
 * templates, call restore_all_from_trash() or empty_trash(), and then look at both the rows and
 * the files. Emptying has to treat the two as one step, so one test makes the database refuse
 * halfway and expects everything to be back in place.
 */
#include <QTest>

#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// A fixed day keeps the overdue figures the same whenever the tests run.
const QDate TODAY(2026, 5, 20);

}  // namespace

class TestWorkflowTrash : public QObject {
    Q_OBJECT
private slots:
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
    }
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void counts_and_restore_all();
    void empty_trash_removes_unshared_files();
    void failed_empty_puts_everything_back();
    void empty_trash_of_nothing();
    void read_only_refuses_data();
    void read_only_refuses();

private:
    // Opens a connection of its own for states set up behind the repository's back. It closes on
    // return, before the next repository call.
    void sql(const QString& statement) {
        auto db = open_sqlite(repo_->database_path);
        db->exec(statement.toStdString());
    }
    // Inserts a template that is not built in, either live or already in the trash. The static
    // counter yields tpl1, tpl2 and so on across all tests, so ids do not clash.
    QString personal_template(bool trashed) {
        static int n = 0;
        const QString id = QStringLiteral("tpl%1").arg(++n);
        sql(QStringLiteral("INSERT INTO workflow_templates (id, name, template_type, payload_json, is_builtin, "
                           "is_deleted, created_at, updated_at) VALUES ('%1', '自建', 'project', '{}', 0, %2, '', '')")
                .arg(id)
                .arg(trashed ? 1 : 0));
        return id;
    }
    // Writes a source file, attaches it and returns the full path of the repository's copy. The
    // bytes also form the source file's name, so they must be valid in a file name and differ
    // between calls within a test.
    QString attach(const QString& project_id, const QString& task_id, const QByteArray& bytes) {
        const QString source =
            test::write_file(root_->file(QStringLiteral("src/%1.png").arg(QString::fromLatin1(bytes))), bytes);
        const QString id = repo_->add_attachment(source, project_id, task_id);
        return QDir(repo_->attachments_dir)
            .filePath(repo_->attachment(id)->value(QStringLiteral("relative_path")).toString());
    }
    // Looks beside attachments_dir, not inside it. The names start with a dot, so QDir::Hidden is
    // needed; without it the list would be empty on Unix even if a folder were left over.
    QStringList staging_folders() const {
        return QFileInfo(repo_->attachments_dir)
            .absoluteDir()
            .entryList({QStringLiteral(".workflow-empty-*")}, QDir::Dirs | QDir::Hidden);
    }
    int trash_count() const { return repo_->counts(TODAY).value(QStringLiteral("trash")).toInt(); }

    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

void TestWorkflowTrash::counts_and_restore_all() {
    repo_->create_project({{"project_name", "在做"}});
    const QString trashed_project = repo_->create_project({{"project_name", "废弃"}});
    repo_->trash_project(trashed_project);
    repo_->create_task({{"title", "逾期"}, {"due_date", "2026-05-19"}});
    repo_->create_task({{"title", "逾期已完成"}, {"due_date", "2026-05-19"}, {"status", "completed"}});
    repo_->create_task({{"title", "今天到期"}, {"due_date", "2026-05-20"}});
    const QString trashed_task = repo_->create_task({{"title", "回收"}, {"due_date", "2026-05-01"}});
    repo_->trash_task(trashed_task);
    personal_template(true);
    personal_template(false);

    // One live project and three live tasks. Of those due on the 19th just the open one is
    // overdue, and the task due on the 20th is not late yet. The trash holds a project, a task and
    // a template.
    const QVariantMap counts = repo_->counts(TODAY);
    QCOMPARE(counts.value(QStringLiteral("projects")).toInt(), 1);
    QCOMPARE(counts.value(QStringLiteral("tasks")).toInt(), 3);
    QCOMPARE(counts.value(QStringLiteral("overdue")).toInt(), 1);
    QCOMPARE(counts.value(QStringLiteral("trash")).toInt(), 3);

    QCOMPARE(repo_->restore_all_from_trash(), 3);
    QCOMPARE(trash_count(), 0);
    QCOMPARE(repo_->counts(TODAY).value(QStringLiteral("projects")).toInt(), 2);
    // Nothing is left to restore, so a second call reports 0.
    QCOMPARE(repo_->restore_all_from_trash(), 0);
}

// Emptying must delete a file when nothing outside the trash refers to it, and keep it when a live
// row does.
void TestWorkflowTrash::empty_trash_removes_unshared_files() {
    const QString doomed = repo_->create_project({{"project_name", "废弃"}});
    const QString own = attach(doomed, {}, "own");
    const QString shared = attach(doomed, {}, "shared");
    // A live task keeps a row naming the same file as the trashed project; the file must stay.
    const QString live_task = repo_->create_task({{"title", "在做"}});
    const QString live_copy = attach({}, live_task, "live");
    // Points the live task's row at the file of the doomed project. Writing just the file name
    // relies on attachments lying directly under attachments_dir.
    sql(QStringLiteral("UPDATE project_attachments SET relative_path = '%1' WHERE task_id = '%2'")
            .arg(QFileInfo(shared).fileName(), live_task));
    const QString kept_project = repo_->create_project({{"project_name", "保留"}});
    const QString kept = attach(kept_project, {}, "kept");
    repo_->trash_project(doomed);
    repo_->trash_task(repo_->create_task({{"title", "回收"}}));
    personal_template(true);
    // Also puts one built-in template in the trash, picked by its lowest rowid. Emptying must
    // leave it there.
    sql(
        QStringLiteral("UPDATE workflow_templates SET is_deleted = 1 WHERE is_builtin = 1 AND rowid = "
                       "(SELECT MIN(rowid) FROM workflow_templates WHERE is_builtin = 1)"));
    QCOMPARE(trash_count(), 4);

    // Project, task and personal template. The built-in one makes up the difference to the 4
    // counted before.
    QCOMPARE(repo_->empty_trash(), 3);
    QVERIFY(!QFileInfo::exists(own));
    QVERIFY(QFileInfo::exists(shared));
    QVERIFY(QFileInfo::exists(kept));
    QVERIFY(QFileInfo::exists(live_copy));  // unused now, but not the trash's to remove
    QCOMPARE(staging_folders(), QStringList());
    QCOMPARE(trash_count(), 1);  // the built-in template stays
    QVERIFY(!repo_->project(doomed));
    QVERIFY(repo_->project(kept_project));
    QCOMPARE(repo_->attachments(kept_project).size(), 1);
}

void TestWorkflowTrash::failed_empty_puts_everything_back() {
    const QString doomed = repo_->create_project({{"project_name", "废弃"}});
    const QString first = attach(doomed, {}, "first");
    const QString second = attach(doomed, {}, "second");
    repo_->trash_project(doomed);
    // The trigger below fires per deleted row, so without a trashed template the deletion would
    // touch no row and nothing would fail.
    personal_template(true);
    // Deleting the templates comes after the files have moved aside.
    sql(
        QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON workflow_templates BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END"));

    QVERIFY_THROWS_EXCEPTION(std::exception, repo_->empty_trash());
    // Compares the contents, not just the presence, so a file put back empty or swapped with the
    // other would be noticed.
    QCOMPARE(test::read_file(first), QByteArray("first"));
    QCOMPARE(test::read_file(second), QByteArray("second"));
    QCOMPARE(repo_->project(doomed)->value(QStringLiteral("is_deleted")).toInt(), 1);
    QCOMPARE(repo_->attachments(doomed).size(), 2);
    QCOMPARE(trash_count(), 2);
    // A failed run must not leave its working folder behind either.
    QCOMPARE(staging_folders(), QStringList());
}

void TestWorkflowTrash::empty_trash_of_nothing() {
    const QString project = repo_->create_project({{"project_name", "在做"}});
    const QString file = attach(project, {}, "bytes");
    const QDateTime before = QFileInfo(file).lastModified();
    QCOMPARE(repo_->empty_trash(), 0);
    // The live project's file must not be rewritten when there is nothing to empty.
    QCOMPARE(QFileInfo(file).lastModified(), before);
    QCOMPARE(staging_folders(), QStringList());
}

void TestWorkflowTrash::read_only_refuses_data() {
    QTest::addColumn<bool>("empty");
    QTest::newRow("restore all") << false;
    QTest::newRow("empty the trash") << true;
}

void TestWorkflowTrash::read_only_refuses() {
    QFETCH(bool, empty);
    const QString doomed = repo_->create_project({{"project_name", "废弃"}});
    const QString file = attach(doomed, {}, "bytes");
    repo_->trash_project(doomed);
    // Switched off after the setup, which needs to write. Both operations must then refuse before
    // changing anything.
    repo_->set_writable(false);
    if (empty) {
        QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->empty_trash());
    } else {
        QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->restore_all_from_trash());
    }
    // Counting still works in read-only mode, and the project is still in the trash with its file
    // on disk.
    QCOMPARE(trash_count(), 1);
    QVERIFY(QFileInfo::exists(file));
}

QTEST_GUILESS_MAIN(TestWorkflowTrash)
#include "tst_workflow_trash.moc"
