/*
 * Runs ProjectDialog through creating, editing, saving and cancelling a project, with message
 * boxes, file picks and the file manager replaced by recorders. Most tests build the form through
 * dialog(), set its widgets directly, call accept or reject, and then look at values(), the
 * recorded prompts or the repository. Saving takes several steps: accept runs the checks, the
 * caller writes values() to the repository, and commit_project_images then stores the staged
 * pictures under the project's id. Until then new pictures sit in a staging folder that belongs to
 * the dialog, and deletions of stored ones are only noted.
 */
#include <QTest>

#include <QCheckBox>
#include <QClipboard>
#include <QPushButton>
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTableWidget>

#include "center_fixture.h"
#include "pattern_fixture.h"
#include "test_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

class TestProjectDialog : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function and each data row. Resetting answers_ matters because its
    // recorded warnings, questions and infos are compared as whole lists, so leftovers from an
    // earlier test would fail the next one.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")),
                                                           root_->file(QStringLiteral("attachments")));
        answers_ = {};
    }
    // Closes the repository before the folder holding its database and attachments goes away.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void new_project_defaults();
    void blank_name_takes_style_name();
    void kept_sub_status();
    void untouched_values_come_back();
    void save_checks_data();
    void save_checks();
    void three_images_first_is_main();
    void delete_then_cancel_keeps_stored_image();
    void unsupported_files_are_listed();
    void reveal_source_file();

private:
    // Without a project the form opens for a new one; with a stored project it opens for editing.
    // The form keeps using repo_ and shell_ through raw pointers, so it must not outlive the test
    // that made it.
    std::unique_ptr<ProjectDialog> dialog(const std::optional<QVariantMap>& project = std::nullopt,
                                          const QVariantMap& defaults = {}) {
        return std::make_unique<ProjectDialog>(repo_.get(), project, defaults, nullptr, answers_.prompts(), &shell_);
    }
    // Writes a small picture under source/, apart from the repository's attachments folder, so it
    // plays the part of a user's own file. The colour lets a test give its files different
    // content.
    QString picture(const QString& name, QColor color = Qt::red) {
        return test::write_picture(root_->file(QStringLiteral("source/") + name), {120, 90}, color);
    }

    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
    test::RecordedWorkflowPrompts answers_;
    test::RecordingShell shell_;
};

void TestProjectDialog::new_project_defaults() {
    auto form = dialog();
    QCOMPARE(form->windowTitle(), QStringLiteral("新建打板项目"));
    const QString staging = form->staging_folder();
    // The staging folder exists as soon as the dialog is built, before any picture is added.
    QVERIFY(QFileInfo(staging).isDir());
    QVERIFY(QFileInfo(staging).fileName().startsWith(QStringLiteral("qimu-project-images-")));
    form->accept();
    QCOMPARE(form->result(), int(QDialog::Accepted));
    const QVariantMap values = form->values();
    const QDate today = QDate::currentDate();
    QCOMPARE(values["project_name"].toString(), QStringLiteral("新建打板项目"));
    QCOMPARE(values["planned_start_date"].toString(), today.toString(Qt::ISODate));
    // The due date defaults to five days after the start, so a project begun on 29 January is due
    // on 3 February.
    QCOMPARE(values["due_date"].toString(), today.addDays(5).toString(Qt::ISODate));
    QCOMPARE(values["main_stage"].toString(), QStringLiteral("unassigned"));
    QCOMPARE(values["sub_status"].toString(), QString());
    QCOMPARE(values["current_version"].toString(), QStringLiteral("壳版"));
    QCOMPARE(values["priority"].toString(), QStringLiteral("中"));
    QCOMPARE(values["product_grade"].toString(), QStringLiteral("SA"));
    QCOMPARE(values["currency"].toString(), QStringLiteral("CNY"));
    QCOMPARE(values["target_cost"].toDouble(), 0.0);
    QCOMPARE(values["create_default_tasks"].toBool(), false);
    // Rejecting removes the staging folder even after an earlier accept; without images to commit,
    // this is what clears it here.
    form->reject();
    QVERIFY(!QFileInfo::exists(staging));
}

void TestProjectDialog::blank_name_takes_style_name() {
    // A name made only of spaces counts as blank, and the style name is trimmed before it takes
    // its place.
    auto form = dialog(std::nullopt, {{"project_name", "   "}, {"style_name", " 托特包 "}});
    form->accept();
    QCOMPARE(form->result(), int(QDialog::Accepted));
    QCOMPARE(form->values()["project_name"].toString(), QStringLiteral("托特包"));
}

void TestProjectDialog::kept_sub_status() {
    const QString id = test::add_project(*repo_, {{"main_stage", "in_progress"}, {"sub_status", "待确认"}});
    auto form = dialog(repo_->project(id));
    QCOMPARE(form->windowTitle(), QStringLiteral("编辑打板项目"));
    // A stored sub status survives opening the form, though it differs from the one the stage gets
    // by default.
    QCOMPARE(form->values()["sub_status"].toString(), QStringLiteral("待确认"));
    // Stages are looked up by their stored key, not by label or position, so reordering the combo
    // does not break the test.
    form->stage_combo->setCurrentIndex(form->stage_combo->findData(QStringLiteral("completed_main")));
    QCOMPARE(form->values()["sub_status"].toString(), QStringLiteral("已完成"));
    form->stage_combo->setCurrentIndex(form->stage_combo->findData(QStringLiteral("in_progress")));
    // Changing the stage sets that stage's default sub status. Going back to in_progress therefore
    // gives the default, not the 待确认 that was stored.
    QCOMPARE(form->values()["sub_status"].toString(), QStringLiteral("资料准备"));
}

// A stored project without a grade and with an uncommon currency saves back exactly what it had;
// a stored target cost of 0 opens empty.
void TestProjectDialog::untouched_values_come_back() {
    const QString id = test::add_project(
        *repo_,
        {{"product_grade", ""}, {"currency", "JPY"}, {"target_cost", 0}, {"actual_cost", 12.5}, {"priority", "高"}});
    const QVariantMap stored = *repo_->project(id);
    auto form = dialog(stored);
    // The combo needs some text for a missing grade, but this placeholder must not reach values(),
    // which has to return an empty string again.
    QCOMPARE(form->grade_combo->currentText(), QStringLiteral("未设置"));
    QCOMPARE(form->target_cost_edit->text(), QString());
    QCOMPARE(form->actual_cost_edit->text(), QStringLiteral("12.5"));
    form->accept();
    QCOMPARE(form->result(), int(QDialog::Accepted));
    const QVariantMap values = form->values();
    QCOMPARE(values["product_grade"].toString(), QString());
    QCOMPARE(values["currency"].toString(), QStringLiteral("JPY"));
    QCOMPARE(values["priority"].toString(), QStringLiteral("高"));
    QCOMPARE(values["actual_cost"].toDouble(), 12.5);
    repo_->update_pattern_project(id, values);
    const QVariantMap after = *repo_->project(id);
    // Either null or an empty string will do here, since both mean that no grade is stored.
    QCOMPARE(after["product_grade"].isNull() || after["product_grade"].toString().isEmpty(), true);
    QCOMPARE(after["currency"].toString(), QStringLiteral("JPY"));
}

void TestProjectDialog::save_checks_data() {
    // Each row sets one field. The answer column is the reply to the duplicate question, so it has
    // an effect only where asked is true; an empty warning means that no warning may appear.
    // Expected messages are written as title, a bar, then text.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("asked");
    QTest::newRow("duplicate style, No") << "style"
                                         << "QM-1" << false << "" << true;
    QTest::newRow("duplicate style, Yes") << "style"
                                          << "QM-1" << true << "" << true;
    // save_checks sets the start to 2024-02-01, so this due date falls a month too early.
    QTest::newRow("due before start") << "due"
                                      << "2024-01-01" << true << "日期无效|预计完成日期不能早于计划开始日期。" << false;
    QTest::newRow("no due date") << "due"
                                 << "" << true << "无法保存|请填写必填项：计划完成日期" << false;
    QTest::newRow("target cost text") << "target"
                                      << "abc" << true << "无法保存|目标成本必须是数字。" << false;
    // A comma is not taken as a decimal separator, so 1,5 is refused rather than read as 1.5 or
    // 15.
    QTest::newRow("actual cost text") << "actual"
                                      << "1,5" << true << "无法保存|实际成本必须是数字。" << false;
    QTest::newRow("cost number") << "target"
                                 << " 88.5 " << true << "" << false;
}

void TestProjectDialog::save_checks() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(bool, answer);
    QFETCH(QString, warning);
    QFETCH(bool, asked);
    // Present for every row, but it causes a question only when the form is given the same style
    // number.
    test::add_project(*repo_, {{"style_number", "QM-1"}});
    answers_.answer = answer;
    auto form = dialog();
    if (field == "style") form->style_number_edit->setText(value);
    if (field == "due") {
        form->planned_start_edit->setDate(QDate(2024, 2, 1));
        // A date edit cannot be empty, so WORKFLOW_NO_DATE stands for a missing date and has to
        // trigger the required-field warning.
        form->due_date_edit->setDate(value.isEmpty() ? WORKFLOW_NO_DATE : QDate::fromString(value, Qt::ISODate));
    }
    if (field == "target") form->target_cost_edit->setText(value);
    if (field == "actual") form->actual_cost_edit->setText(value);
    form->accept();
    // A save goes through without a warning and with any question answered yes. For "duplicate
    // style, No" the warning is empty but asked is true and answer false, so the form must stay
    // unaccepted; "cost number" has neither and passes.
    const bool accepted = warning.isEmpty() && (!asked || answer);
    QCOMPARE(form->result() == QDialog::Accepted, accepted);
    // Whole lists are compared, so a second or unexpected message fails the row too.
    QCOMPARE(answers_.warnings, warning.isEmpty() ? QStringList() : QStringList{warning});
    QCOMPARE(answers_.questions,
             asked ? QStringList{QStringLiteral("款号重复|款号“QM-1”已存在，仍要继续保存吗？")} : QStringList());
    // The spaces around 88.5 are dropped before the text is read as a number.
    if (accepted && field == "target") QCOMPARE(form->values()["target_cost"].toDouble(), 88.5);
}

void TestProjectDialog::three_images_first_is_main() {
    auto form = dialog();
    // The upper-case extension checks that file types are matched without regard to case.
    form->stage_files({picture("a.png"), picture("b.jpg", Qt::green), picture("c.PNG", Qt::blue)});
    QCOMPARE(form->image_entries().size(), 3);
    QCOMPARE(form->image_table->rowCount(), 3);
    // The first picture staged into an empty form becomes the style picture; later ones fall under
    // 其他.
    QCOMPARE(form->image_entries()[0]["purpose"].toString(), QStringLiteral("款式图"));
    QCOMPARE(form->image_entries()[1]["purpose"].toString(), QStringLiteral("其他"));
    QVERIFY(!form->image_table->item(0, 0)->icon().isNull());
    const QString staging = form->staging_folder();
    QCOMPARE(QDir(staging).entryList(QDir::Files).size(), 3);
    form->accept();
    // The order matters: the pictures can be committed only once the project exists, because they
    // are attached to its id. The commit also removes the staging folder.
    const QString id = repo_->create_project(form->values());
    const QStringList ids = form->commit_project_images(id);
    QCOMPARE(ids.size(), 3);
    QVERIFY(!QFileInfo::exists(staging));
    // The returned ids follow the staging order, so the first one must be the project's main
    // image.
    QCOMPARE(repo_->project(id)->value("main_image_attachment_id").toString(), ids[0]);
    const QList<QVariantMap> stored = repo_->attachments(id);
    QCOMPARE(stored.size(), 3);
    // Purposes are counted rather than compared in sequence, so the test does not rely on the
    // order attachments() returns.
    QStringList purposes;
    for (const QVariantMap& a : stored) purposes << a["purpose"].toString();
    QCOMPARE(purposes.count(QStringLiteral("款式图")), 1);
    QCOMPARE(purposes.count(QStringLiteral("其他")), 2);
}

void TestProjectDialog::delete_then_cancel_keeps_stored_image() {
    const QString id = test::add_project(*repo_, {});
    const QString attachment = repo_->add_attachment(picture("stored.png"), id, {}, QStringLiteral("款式图"));
    auto form = dialog(repo_->project(id));
    QCOMPARE(form->image_entries().size(), 1);
    const QString staging = form->staging_folder();
    // The deletion works on the selected rows, and the button is enabled once there is a
    // selection.
    form->image_table->selectRow(0);
    QVERIFY(form->delete_button->isEnabled());
    form->delete_selected_images();
    QCOMPARE(answers_.questions.size(), 1);
    QVERIFY(answers_.questions[0].contains(QStringLiteral("确定删除选中的 1 张项目图片？")));
    // Confirming takes the row out of the table but only notes the attachment's id; the stored
    // picture is still there after the form is rejected.
    QCOMPARE(form->pending_deletions(), QStringList{attachment});
    QCOMPARE(form->image_table->rowCount(), 0);
    form->reject();
    QVERIFY(!QFileInfo::exists(staging));
    QVERIFY(repo_->attachment(attachment).has_value());
}

void TestProjectDialog::unsupported_files_are_listed() {
    auto form = dialog();
    const QString text = test::write_file(root_->file("source/notes.txt"), "hello");
    // Its extension is allowed but its content is not an image, so a check by file name alone
    // would let it through.
    const QString fake = test::write_file(root_->file("source/fake.png"), "not a picture");
    answers_.open_paths = {text, picture("ok.webp"), fake};
    // Hands over prompts made after open_paths was filled in, so import_images picks up these
    // three files.
    form->prompts = answers_.prompts();
    form->import_images();
    QCOMPARE(form->image_entries().size(), 1);
    // One message names both refused files in the order they were picked, while the good one
    // between them is still imported.
    QCOMPARE(
        answers_.infos,
        QStringList{QStringLiteral("部分文件未导入|仅支持 PNG、JPG、JPEG、WEBP 和 BMP 图片：\nnotes.txt\nfake.png")});
}

void TestProjectDialog::reveal_source_file() {
    auto form = dialog();
    const QString source = picture("shown.png");
    form->stage_files({source});
    form->image_table->selectRow(0);
    form->reveal_selected_image();
    // The canonical path is compared because the temporary folder may itself be reached through a
    // symbolic link.
    QCOMPARE(shell_.revealed, QStringList{QFileInfo(source).canonicalFilePath()});
    // A pasted picture has no source to show.
    QGuiApplication::clipboard()->setImage(QImage(20, 20, QImage::Format_RGB32));
    // Takes the picture from the clipboard; having no file name of its own, it gets a generated
    // one.
    form->paste_images();
    QCOMPARE(form->image_entries().size(), 2);
    QVERIFY(form->image_entries()[1]["original_name"].toString().startsWith(QStringLiteral("project-image-")));
    // Leaves row 1 as the sole selection, whatever selection mode the table uses.
    form->image_table->clearSelection();
    form->image_table->selectRow(1);
    form->reveal_selected_image();
    QCOMPARE(answers_.infos, QStringList{QStringLiteral("无法定位|该图片没有可定位的原始文件。")});
}

// Supplies the application object that the widgets and the clipboard need, then runs the private
// slots as tests.
QTEST_MAIN(TestProjectDialog)
#include "tst_workflow_project_dialog.moc"
