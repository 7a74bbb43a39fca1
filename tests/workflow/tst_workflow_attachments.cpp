/*
 * Runs DesignWorkflowRepository against a real database and attachment folder in a temporary tree,
 * checking rows and files together. Attachments enter through single adds from a path or from
 * bytes, or through commit_project_images, which takes additions, updates and deletions as one
 * batch. The tests then compare the stored row with what lies in the folder, because a refused or
 * failed operation must leave neither a row nor a stray file. Each test gets its own repository
 * with one project, and the tests create any further projects themselves.
 */
#include <QTest>

#include "core/hashing.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// A missing column and a NULL both come out as an empty string here, so tests that need NULL
// itself check isNull() on the value instead.
QString str(const QVariantMap& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// Two rows of the bad-commit table expect this text: a file of a refused type and a picture that
// does not exist.
const QString IMAGE_ONLY = QStringLiteral("只支持 PNG、JPG、JPEG、WEBP 和 BMP 图片。");

}  // namespace

class TestWorkflowAttachments : public QObject {
    Q_OBJECT
private slots:
    // The order matters: the folder must exist before the database is opened in it, and the
    // project needs the open repository.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
        project_ = repo_->create_project({{"project_name", "托特"}});
    }
    // The repository goes first, so that its database is closed before the folder holding it is
    // released.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void add_file_keeps_source();
    void stored_names_data();
    void stored_names();
    void failed_insert_leaves_no_file();
    void add_refusals();
    void commit_nothing();
    void commit_with_bad_addition_leaves_no_copy_data();
    void commit_with_bad_addition_leaves_no_copy();
    void commit_adds_updates_deletes();
    void main_image();
    void delete_attachment_cleans_up_shared_files();

private:
    // Hidden files are listed too, so a leftover temporary copy would show up in the comparisons
    // as well as a visible one.
    QStringList folder() const {
        return QDir(repo_->attachments_dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // Sources live under src/, apart from the managed folder, so writing one never changes what
    // folder() reports.
    QString source(const QString& name, const QByteArray& bytes = "image-bytes") const {
        return test::write_file(root_->file(QStringLiteral("src/") + name), bytes);
    }
    // Dereferences the lookup without a check, so the id must belong to an existing row.
    QString managed(const QString& id) const {
        return QDir(repo_->attachments_dir).filePath(str(*repo_->attachment(id), "relative_path"));
    }

    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
    QString project_;
};

// Adding a file copies it: the source keeps its bytes, and the copy is named after the row id with
// the extension in lower case, so Style.PNG becomes the id plus .png.
void TestWorkflowAttachments::add_file_keeps_source() {
    const QString path = source(QStringLiteral("Style.PNG"), "pixels");
    // Three days back, so a copy stamped with the present time could not pass the comparison of
    // modification times below.
    const QDateTime stamp = QDateTime::currentDateTime().addDays(-3);
    {
        // setFileTime needs an open file, and the inner scope closes it again before the
        // repository reads it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.setFileTime(stamp, QFileDevice::FileModificationTime);
    }
    const QString id = repo_->add_attachment(path, project_);
    const QVariantMap row = *repo_->attachment(id);
    QCOMPARE(str(row, "relative_path"), id + QStringLiteral(".png"));
    QCOMPARE(str(row, "original_name"), QStringLiteral("Style.PNG"));
    // The stored path is the canonical one, with links resolved, so it may differ from the text
    // passed in when the temporary folder is reached through a link.
    QCOMPARE(str(row, "source_path"), QFileInfo(path).canonicalFilePath());
    QCOMPARE(str(row, "purpose"), QStringLiteral("普通附件"));
    QCOMPARE(str(row, "sha256"), sha256_hex("pixels"));
    QCOMPARE(row.value(QStringLiteral("size_bytes")).toInt(), 6);
    QCOMPARE(test::read_file(path), QByteArray("pixels"));
    QCOMPARE(test::read_file(managed(id)), QByteArray("pixels"));
    // Compared in whole seconds, since a file system may keep less than millisecond precision.
    QCOMPARE(QFileInfo(managed(id)).lastModified().toSecsSinceEpoch(), stamp.toSecsSinceEpoch());
    QCOMPARE(folder(), QStringList({id + QStringLiteral(".png")}));
    QCOMPARE(repo_->attachments(project_).size(), 1);
    QCOMPARE(repo_->projects().front().value(QStringLiteral("attachment_count")).toInt(), 1);
    // The same file may be attached twice. An explicit null source path is stored as empty,
    // whereas leaving the argument out above recorded the file's own path.
    QCOMPARE(str(*repo_->attachment(repo_->add_attachment(path, project_, {}, QStringLiteral("确认截图"),
                                                          QStringLiteral("说明"), QString())),
                 "source_path"),
             QString());
}

// The two ways in differ when there is no extension: a file keeps none, while bytes fall back to
// .bin.
void TestWorkflowAttachments::stored_names_data() {
    QTest::addColumn<bool>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("file without extension") << false << "README"
                                            << "";
    QTest::newRow("bytes without extension") << true << "clipboard"
                                             << ".bin";
    QTest::newRow("bytes png") << true << "粘贴图片-2024-05-12.png"
                               << ".png";
    // The space and the percent sign are dropped from "P N%G" and the rest is put in lower case,
    // which leaves png.
    QTest::newRow("odd characters dropped") << true << "x.P N%G"
                                            << ".png";
    // Dropping both percent signs leaves nothing, so this ends like bytes with no extension at
    // all.
    QTest::newRow("nothing usable") << true << "x.%%"
                                    << ".bin";
    // Just the last part counts: a.tar.GZ gives .gz, not .tar.gz.
    QTest::newRow("double extension") << false << "a.tar.GZ"
                                      << ".gz";
}

void TestWorkflowAttachments::stored_names() {
    QFETCH(bool, bytes);
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    // The name for bytes carries a folder prefix that must not survive: "dir/clipboard" is
    // expected back as "clipboard" in original_name.
    const QString id = bytes ? repo_->add_attachment_bytes("payload", QStringLiteral("dir/") + name, project_)
                             : repo_->add_attachment(source(name), project_);
    const QVariantMap row = *repo_->attachment(id);
    QCOMPARE(str(row, "relative_path"), id + suffix);
    QCOMPARE(str(row, "original_name"), name);
    QVERIFY(QFile::exists(managed(id)));
}

// The ids name no existing project or task, so the database refuses the row. Any copy made for it
// has to be removed again, which the empty folder at the end proves for both ways of adding.
void TestWorkflowAttachments::failed_insert_leaves_no_file() {
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception,
                             repo_->add_attachment(source(QStringLiteral("a.png")), QStringLiteral("no-project")));
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception,
                             repo_->add_attachment_bytes("x", QStringLiteral("a.png"), {}, QStringLiteral("no-task")));
    QVERIFY(folder().isEmpty());
}

void TestWorkflowAttachments::add_refusals() {
    // Compares the exact message, because several refusals share one exception type and only the
    // text tells which check fired.
    const auto expect = [](const std::function<void()>& action, const QString& message) {
        try {
            action();
            QFAIL("no validation error");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), message);
        }
    };
    expect([&] { repo_->add_attachment(root_->file(QStringLiteral("missing.png")), project_); },
           QStringLiteral("附件文件不存在。"));
    // A folder exists but is not a file, and gets the same message as a missing path.
    expect([&] { repo_->add_attachment(root_->path(), project_); }, QStringLiteral("附件文件不存在。"));
    expect([&] { repo_->add_attachment(source(QStringLiteral("a.png"))); }, QStringLiteral("附件必须属于项目或任务。"));
    // This call lacks an owner as well, so the message shows that empty content is checked before
    // ownership.
    expect([&] { repo_->add_attachment_bytes({}, QStringLiteral("a.png")); }, QStringLiteral("附件内容为空。"));
    expect([&] { repo_->add_attachment_bytes("x", QStringLiteral("a.png")); },
           QStringLiteral("附件必须属于项目或任务。"));
    // Has to come last: from here on the repository refuses writes, and the validation messages
    // above could no longer be reached.
    repo_->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->add_attachment(source(QStringLiteral("a.png")), project_));
    // Even a commit with nothing to do is refused when read-only, though commit_nothing shows that
    // a writable repository accepts it.
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->commit_project_images(project_));
    QVERIFY(folder().isEmpty());
}

// An empty commit returns no ids and writes no history entry, yet the project must still exist.
void TestWorkflowAttachments::commit_nothing() {
    QVERIFY(repo_->commit_project_images(project_).isEmpty());
    QVERIFY(repo_->history(project_, QStringLiteral("project_images_updated")).isEmpty());
    try {
        repo_->commit_project_images(QStringLiteral("missing"));
        QFAIL("a missing project was accepted");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("项目不存在。"));
    }
}

// The first addition is good in each row, so the failure comes from the second addition or from
// the update. Undoing the first one is what is being tested.
void TestWorkflowAttachments::commit_with_bad_addition_leaves_no_copy_data() {
    QTest::addColumn<QString>("second_name");
    QTest::addColumn<QString>("second_purpose");
    QTest::addColumn<bool>("foreign_update");
    QTest::addColumn<QString>("message");
    QTest::newRow("gif") << "anim.gif"
                         << "" << false << IMAGE_ONLY;
    QTest::newRow("bad purpose") << "b.jpg"
                                 << "海报" << false << "图片类型无效。";
    // An empty name makes the test use a path that was never written. Although that path ends in
    // .png, the message is the one for unsupported pictures.
    QTest::newRow("missing file") << ""
                                  << "" << false << IMAGE_ONLY;
    QTest::newRow("update of another project") << "b.jpg"
                                               << "" << true << "待更新图片不属于当前项目。";
}

void TestWorkflowAttachments::commit_with_bad_addition_leaves_no_copy() {
    QFETCH(QString, second_name);
    QFETCH(QString, second_purpose);
    QFETCH(bool, foreign_update);
    QFETCH(QString, message);
    const QString other = repo_->create_project({{"project_name", "别的"}});
    // This attachment belongs to the other project. It serves as the target of the forbidden
    // update and as a file that must survive the failed commit.
    const QString foreign = repo_->add_attachment(source(QStringLiteral("f.png")), other);
    const QStringList before = folder();
    const QString first = source(QStringLiteral("a.png"));
    const QString second = second_name.isEmpty() ? root_->file(QStringLiteral("nothing.png")) : source(second_name);
    QList<QVariantMap> updates;
    if (foreign_update) updates << QVariantMap{{"id", foreign}, {"purpose", "工艺图"}};
    try {
        repo_->commit_project_images(project_, {{{"source", first}}, {{"source", second}, {"purpose", second_purpose}}},
                                     updates);
        QFAIL("a bad commit was accepted");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), message);
    }
    // Compared with the earlier listing rather than with empty, since the other project's file is
    // rightly there.
    QCOMPARE(folder(), before);
    QVERIFY(repo_->attachments(project_).isEmpty());
    QCOMPARE(str(*repo_->attachment(foreign), "purpose"), QStringLiteral("普通附件"));
    QVERIFY(QFile::exists(first));
}

void TestWorkflowAttachments::commit_adds_updates_deletes() {
    const QStringList first =
        repo_->commit_project_images(project_, {{{"source", source(QStringLiteral("a.png"))}},
                                                {{"source", source(QStringLiteral("b.webp"))}, {"purpose", "纸格图"}}});
    QCOMPARE(first.size(), 2);
    // Made the main image so that deleting it in the next commit also has to clear the project's
    // reference.
    repo_->set_main_image(project_, first[0]);
    const QString old_file = managed(first[0]);

    // One commit exercises all three lists. The deletion list names the same id twice and adds an
    // empty string, and should still count as one deletion.
    const QStringList added = repo_->commit_project_images(
        project_,
        {{{"source", source(QStringLiteral("c.jpg"))}, {"original_name", "dir/款式 C.jpg"}, {"description", "正面"}},
         {{"source", source(QStringLiteral("d.BMP"))}, {"purpose", "五金图"}, {"source_path", "/somewhere/d.BMP"}}},
        {{{"id", first[1]}, {"purpose", "工艺图"}, {"description", "改过"}}}, {first[0], first[0], QString()});
    QCOMPARE(added.size(), 2);
    QVERIFY(!repo_->attachment(first[0]));
    QVERIFY(!QFile::exists(old_file));
    QVERIFY(repo_->project(project_)->value(QStringLiteral("main_image_attachment_id")).isNull());
    const QVariantMap updated = *repo_->attachment(first[1]);
    QCOMPARE(str(updated, "purpose"), QStringLiteral("工艺图"));
    QCOMPARE(str(updated, "description"), QStringLiteral("改过"));
    const QVariantMap c = *repo_->attachment(added[0]);
    QCOMPARE(str(c, "original_name"), QStringLiteral("款式 C.jpg"));
    QCOMPARE(str(c, "purpose"), QStringLiteral("款式图"));
    QCOMPARE(str(c, "description"), QStringLiteral("正面"));
    // Unlike a single add, a commit does not fill in the source path by itself: it stays empty
    // unless the entry supplies one, as the second addition does.
    QCOMPARE(str(c, "source_path"), QString());
    QVERIFY(c.value(QStringLiteral("task_id")).isNull());
    QCOMPARE(str(*repo_->attachment(added[1]), "source_path"), QStringLiteral("/somewhere/d.BMP"));
    QCOMPARE(str(*repo_->attachment(added[1]), "relative_path"), added[1] + QStringLiteral(".bmp"));

    const auto history = repo_->history(project_, QStringLiteral("project_images_updated"));
    QCOMPARE(history.size(), 2);
    // The newest entry comes first, so index 0 is the second commit.
    QCOMPARE(str(history[0], "description"), QStringLiteral("项目图片已更新：新增 2，删除 1"));
    QCOMPARE(str(history[0], "new_value_json"), QStringLiteral("{\"added\": 2, \"deleted\": 1, \"updated\": 1}"));
    // Two files from the first commit, plus two added, minus one deleted.
    QCOMPARE(folder().size(), 3);

    try {
        repo_->commit_project_images(project_, {}, {}, {QStringLiteral("not-mine")});
        QFAIL("a foreign deletion was accepted");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("待删除图片不属于当前项目。"));
    }
}

void TestWorkflowAttachments::main_image() {
    const QString other = repo_->create_project({{"project_name", "别的"}});
    const QString mine = repo_->add_attachment(source(QStringLiteral("a.png")), project_);
    const QString theirs = repo_->add_attachment(source(QStringLiteral("b.png")), other);
    repo_->set_main_image(project_, mine);
    try {
        repo_->set_main_image(project_, theirs);
        QFAIL("another project's image became the main image");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("主图必须是当前项目的附件。"));
    }
    QCOMPARE(str(*repo_->project(project_), "main_image_attachment_id"), mine);
    // Both projects are new and have no stage, so the filter returns the pair, one with a main
    // image and one without.
    const auto rows = repo_->pattern_projects({}, {{"main_stage", "unassigned"}});
    QCOMPARE(rows.size(), 2);
    // The listing gives the full path of the managed file, and an empty string for the project
    // that has no main image.
    for (const auto& r : rows) {
        QCOMPARE(str(r, "main_image_path"), str(r, "id") == project_ ? managed(mine) : QString());
    }
    repo_->delete_attachment(mine);
    QVERIFY(repo_->project(project_)->value(QStringLiteral("main_image_attachment_id")).isNull());
}

void TestWorkflowAttachments::delete_attachment_cleans_up_shared_files() {
    const QString a = repo_->add_attachment(source(QStringLiteral("a.png")), project_);
    const QString name = str(*repo_->attachment(a), "relative_path");
    // A second row naming the same file keeps it alive until it goes too.
    auto db = repo_->connect(true);
    // Written with SQL because each add makes its own file. The table holds one row here, so the
    // SELECT yields a single copy with the fixed id.
    db->exec(
        "INSERT INTO project_attachments (id, project_id, relative_path, original_name, sha256, size_bytes, "
        "created_at) "
        "SELECT 'copy', project_id, relative_path, original_name, sha256, size_bytes, created_at FROM "
        "project_attachments");
    db.reset();
    QCOMPARE(repo_->attachment_reference_count(name), 2);
    repo_->delete_attachment(a);
    QVERIFY(QFile::exists(QDir(repo_->attachments_dir).filePath(name)));
    repo_->delete_attachment(QStringLiteral("copy"));
    QVERIFY(!QFile::exists(QDir(repo_->attachments_dir).filePath(name)));
    // Deleting an unknown id is silently accepted; an exception here would fail the test.
    repo_->delete_attachment(QStringLiteral("no-such-row"));

    // A row whose path leaves the folder never removes anything outside it.
    const QString outside = test::write_file(root_->file(QStringLiteral("db/keep.txt")), "keep");
    db = repo_->connect(true);
    // One project exists, so this inserts one row. Its path steps up from the attachment folder to
    // the file just written beside the database.
    db->exec(
        "INSERT INTO project_attachments (id, project_id, relative_path, original_name, sha256, size_bytes, "
        "created_at) "
        "SELECT 'evil', id, '../keep.txt', 'x', '', 0, '' FROM workflow_projects");
    db.reset();
    repo_->delete_attachment(QStringLiteral("evil"));
    QVERIFY(QFile::exists(outside));
}

// No widgets are used, so the test runs on a QCoreApplication and needs no display.
QTEST_GUILESS_MAIN(TestWorkflowAttachments)
#include "tst_workflow_attachments.moc"
