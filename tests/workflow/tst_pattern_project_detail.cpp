/*
 * Exercises PatternProjectDetail, the panel that shows one project and edits it, against a real
 * DesignWorkflowRepository in a temporary directory. Most tests write to the repository, read the
 * project back with row() and hand that map to set_project(), then drive the panel through its
 * widgets. Field edits come out as field_changed signals carrying project, field and value, while
 * attachment actions write to the repository and are announced by attachment_added. Where a test
 * would meet a message box or the desktop shell, a `prompts` callback or a RecordingShell takes
 * its place, so nothing waits for a user.
 */
#include <QSignalSpy>
#include <QTest>

#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "pattern_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

QStringList names(const QList<QVariantMap>& attachments) {
    QStringList out;
    for (const QVariantMap& a : attachments) out << a.value("original_name").toString();
    return out;
}

}  // namespace

class TestPatternProjectDetail : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls init() before each test function and before each data row, so a row never sees
    // attachments or edits left by the one before.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file("db/design_workflow.db"));
        project_ = test::add_project(*repo_, {{"factory_name", "工厂A"}, {"style_number", "QM-1"}});
    }
    void cleanup() {
        // The repository works on a database under root_, so it is released before root_ is.
        repo_.reset();
        root_.reset();
    }
    // Not run as a test though it is a slot, since QtTest skips slots that return a value. It
    // queries the store on each call, so it reflects updates made since the last one; without
    // projects it gives an empty map.
    QVariantMap row() const { return repo_->pattern_projects().value(0).toMap(); }

    void no_project_sends_nothing();
    void no_project_clears_and_locks_the_editors_data();
    void no_project_clears_and_locks_the_editors();
    void loading_reports_nothing_user_edits_report();
    void grade_shown_data();
    void grade_shown();
    void paste_data();
    void paste();
    void delete_asks_first_data();
    void delete_asks_first();
    void stage_history_line();
    void read_only_keeps_open_and_reveal();
    void drop_adds_files_and_stops_at_a_failure();
    void main_image_shown_data();
    void main_image_shown();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
    QString project_;
    // Unlike the repository this lives as long as the test object, and init() does not empty it.
    // read_only_keeps_open_and_reveal() compares the whole recorded lists, so an earlier test that
    // opened or revealed a file would upset it.
    test::RecordingShell shell_;
};

// No set_project() call comes first, so the panel is in its initial state. Editors and methods are
// driven directly, past any disabled button, to show that the handlers themselves check for a
// project.
void TestPatternProjectDetail::no_project_sends_nothing() {
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.show();
    QVERIFY(detail.hint->isVisible());
    QSignalSpy changed(&detail, &PatternProjectDetail::field_changed);
    QSignalSpy added(&detail, &PatternProjectDetail::attachment_added);
    auto* edit = qobject_cast<QLineEdit*>(detail.fields.value("factory_name"));
    edit->setText("x");
    // setText() clears the modified flag, so it is set by hand to look like typing; otherwise the
    // silence could come from an unmodified field and not from the missing project.
    edit->setModified(true);
    emit edit->editingFinished();
    qobject_cast<QComboBox*>(detail.fields.value("priority"))->setCurrentIndex(2);
    detail.add_files({test::write_picture(root_->file("a.png"))});
    detail.paste_image("png");
    QCOMPARE(changed.count(), 0);
    QCOMPARE(added.count(), 0);
    QVERIFY(repo_->attachments(project_).isEmpty());
}

void TestPatternProjectDetail::no_project_clears_and_locks_the_editors_data() {
    QTest::addColumn<bool>("shown_before");
    QTest::newRow("never shown") << false;
    QTest::newRow("after a project") << true;
}

void TestPatternProjectDetail::no_project_clears_and_locks_the_editors() {
    QFETCH(bool, shown_before);
    repo_->update_pattern_project(project_, {{"material", "头层牛皮"}, {"priority", "紧急"}, {"progress_percent", 40}});
    test::write_picture(root_->file("a.png"));
    repo_->add_attachment(root_->file("a.png"), project_);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.resize(400, 900);
    detail.show();
    QVERIFY(QTest::qWaitForWindowExposed(&detail));
    if (shown_before) {
        detail.set_project(row());
        QCOMPARE(qobject_cast<QLineEdit*>(detail.fields.value("material"))->text(), QStringLiteral("头层牛皮"));
    }
    detail.set_project(std::nullopt);

    QVERIFY(detail.hint->isVisible());
    for (auto it = detail.fields.cbegin(); it != detail.fields.cend(); ++it) {
        QVERIFY2(!it.value()->isEnabled(), qPrintable(it.key()));
        if (auto* edit = qobject_cast<QLineEdit*>(it.value())) QVERIFY2(edit->text().isEmpty(), qPrintable(it.key()));
        if (auto* box = qobject_cast<QComboBox*>(it.value()))
            QVERIFY2(box->currentText().isEmpty(), qPrintable(it.key()));
    }
    // A spin box holds a number at all times, so blankness is checked on its text; a visible 0
    // would read as a real progress value.
    QVERIFY(qobject_cast<QSpinBox*>(detail.fields.value("progress_percent"))->text().isEmpty());
    for (QPushButton* button : std::as_const(detail.buttons))
        QVERIFY2(!button->isEnabled(), qPrintable(button->text()));
    QCOMPARE(detail.attachment_list->count(), 0);
    QCOMPARE(detail.history_list->count(), 0);
    QCOMPARE(detail.main_image->text(), QStringLiteral("无主图"));

    QSignalSpy changed(&detail, &PatternProjectDetail::field_changed);
    auto* material = qobject_cast<QLineEdit*>(detail.fields.value("material"));
    // Key events are used since a disabled widget ignores them, whereas setText() would change the
    // field anyway.
    material->setFocus();
    QTest::keyClicks(material, QStringLiteral("PU"));
    QTest::keyClick(material, Qt::Key_Return);
    QVERIFY(material->text().isEmpty());
    QCOMPARE(changed.count(), 0);

    // The next project brings its values back and unlocks the editors; unchecking and checking a
    // group leaves them as the panel wants them.
    detail.set_project(row());
    QVERIFY(material->isEnabled());
    QCOMPARE(qobject_cast<QSpinBox*>(detail.fields.value("progress_percent"))->text(), QStringLiteral("40"));
    QCOMPARE(qobject_cast<QComboBox*>(detail.fields.value("priority"))->currentText(), QStringLiteral("紧急"));
    QCOMPARE(detail.attachment_list->count(), 1);
    auto* basic = qobject_cast<QGroupBox*>(material->parentWidget());
    basic->setChecked(false);
    QVERIFY(!material->isEnabled());
    // Unchecking the group box disabled its editors. Dropping and reloading the project in that
    // state must not enable them again; they come back once the group is checked.
    detail.set_project(std::nullopt);
    detail.set_project(row());
    QVERIFY(!material->isEnabled());
    basic->setChecked(true);
    QVERIFY(material->isEnabled());
    QVERIFY(detail.fields.value("product_grade")->isEnabled());
}

void TestPatternProjectDetail::loading_reports_nothing_user_edits_report() {
    repo_->update_pattern_project(
        project_,
        {{"main_stage", "in_progress"}, {"current_version", "头版"}, {"progress_percent", 30}, {"priority", "高"}});
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    QSignalSpy changed(&detail, &PatternProjectDetail::field_changed);
    // Loading fills combo boxes and spin boxes, whose change signals fire for changes made by the
    // program too; none may be passed on as a user edit.
    detail.set_project(row());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(qobject_cast<QComboBox*>(detail.fields.value("main_stage"))->currentData().toString(),
             QStringLiteral("in_progress"));
    QCOMPARE(qobject_cast<QSpinBox*>(detail.fields.value("progress_percent"))->value(), 30);
    QVERIFY(qobject_cast<QLineEdit*>(detail.fields.value("deadline_label"))->isReadOnly());

    auto* stage = qobject_cast<QComboBox*>(detail.fields.value("main_stage"));
    stage->setCurrentIndex(stage->findData("completed_main"));
    auto* factory = qobject_cast<QLineEdit*>(detail.fields.value("factory_name"));
    factory->setText("  工厂B ");
    factory->setModified(true);
    emit factory->editingFinished();
    // Leaving the field again without a change reports nothing.
    emit factory->editingFinished();
    qobject_cast<QSpinBox*>(detail.fields.value("progress_percent"))->setValue(55);
    // One signal for each edited field, in the order of the edits: the stage code rather than its
    // label, the trimmed "工厂B" and the number 55. The second editingFinished() adds none.
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed[0], (QVariantList{project_, "main_stage", "completed_main"}));
    QCOMPARE(changed[1], (QVariantList{project_, "factory_name", "工厂B"}));
    QCOMPARE(changed[2], (QVariantList{project_, "progress_percent", 55}));
}

// The panel offers two grades, so stored values have to fold into them: "B" shows as "BC", "S" as
// "SA", and a null grade falls back to "SA".
void TestPatternProjectDetail::grade_shown_data() {
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("none") << QVariant() << "SA";
    QTest::newRow("B") << QVariant("B") << "BC";
    QTest::newRow("S") << QVariant("S") << "SA";
    QTest::newRow("BC") << QVariant("BC") << "BC";
}

void TestPatternProjectDetail::grade_shown() {
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    QVariantMap project = row();
    project.insert("product_grade", stored);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.set_project(project);
    auto* grade = qobject_cast<QComboBox*>(detail.fields.value("product_grade"));
    QCOMPARE(grade->count(), 2);
    QCOMPARE(grade->currentText(), shown);
}

void TestPatternProjectDetail::paste_data() {
    QTest::addColumn<bool>("picture");
    QTest::newRow("picture") << true;
    QTest::newRow("text") << false;
}

void TestPatternProjectDetail::paste() {
    QFETCH(bool, picture);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.set_project(row());
    QSignalSpy added(&detail, &PatternProjectDetail::attachment_added);
    if (picture) {
        QImage image(20, 10, QImage::Format_RGB32);
        image.fill(Qt::blue);
        QGuiApplication::clipboard()->setImage(image);
    } else {
        // Replaces the whole clipboard, so a picture set by the earlier data row cannot be pasted
        // here.
        QGuiApplication::clipboard()->setText("only text");
    }
    QTest::keySequence(detail.attachment_list, QKeySequence::Paste);
    const QList<QVariantMap> attachments = repo_->attachments(project_);
    if (!picture) {
        QVERIFY(attachments.isEmpty());
        QCOMPARE(added.count(), 0);
        return;
    }
    QCOMPARE(attachments.size(), 1);
    // A pasted picture brings no file name, so one is built from today's date, such as
    // "粘贴图片-2025-01-02.png".
    QCOMPARE(attachments[0].value("original_name").toString(),
             "粘贴图片-" + QDate::currentDate().toString("yyyy-MM-dd") + ".png");
    QCOMPARE(attachments[0].value("purpose").toString(), QStringLiteral("确认截图"));
    QCOMPARE(added.count(), 1);
}

void TestPatternProjectDetail::delete_asks_first_data() {
    QTest::addColumn<bool>("answer");
    QTest::newRow("no") << false;
    QTest::newRow("yes") << true;
}

void TestPatternProjectDetail::delete_asks_first() {
    QFETCH(bool, answer);
    repo_->add_attachment(test::write_picture(root_->file("a.png")), project_);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    QStringList asked;
    // Takes the place of the modal question, which would block the test, and returns the answer
    // from the data row.
    detail.prompts.ask = [&](QWidget*, const QString& title, const QString& text) {
        asked << title + "|" + text;
        return answer;
    };
    detail.set_project(row());
    QCOMPARE(detail.attachment_list->count(), 1);
    QCOMPARE(detail.attachment_list->item(0)->text(), QStringLiteral("普通附件 · a.png"));
    detail.attachment_list->setCurrentRow(0);
    detail.buttons.value("删除")->click();
    QCOMPARE(asked, QStringList{"删除附件|确定删除“a.png”？"});
    QCOMPARE(repo_->attachments(project_).size(), answer ? 0 : 1);
}

void TestPatternProjectDetail::stage_history_line() {
    repo_->change_pattern_stage(project_, "in_progress", std::nullopt, 0, "看板拖动");
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.set_project(row());
    QCOMPARE(detail.history_list->count(), 1);
    const QString line = detail.history_list->item(0)->text();
    // The sub status is read back from the store instead of being written out, and escaped because
    // it goes into a regular expression. The time is matched by its shape alone, and "待分配/" ends
    // in a bare slash because the project had no sub status before the change.
    const QString sub = repo_->project(project_)->value("sub_status").toString();
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d · 待分配/ → 进行中/" +
                                QRegularExpression::escape(sub) + " · 看板拖动$")
                 .match(line)
                 .hasMatch(),
             qPrintable(line));
}

void TestPatternProjectDetail::read_only_keeps_open_and_reveal() {
    repo_->add_attachment(test::write_picture(root_->file("a.png")), project_);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    detail.set_project(row());
    detail.set_writable(false);
    for (const char* text : {"添加", "设为主图", "删除"}) QVERIFY(!detail.buttons.value(text)->isEnabled());
    // A read-only line edit still lets its text be selected and copied; a combo box has no such
    // mode for its list, so it is disabled instead.
    QVERIFY(qobject_cast<QLineEdit*>(detail.fields.value("factory_name"))->isReadOnly());
    QVERIFY(!detail.fields.value("main_stage")->isEnabled());
    QVERIFY(!detail.attachment_list->acceptDrops());
    detail.attachment_list->setCurrentRow(0);
    // click() does nothing on a disabled button, so the recorded paths also show that these two
    // stayed enabled.
    detail.buttons.value("打开")->click();
    detail.buttons.value("定位")->click();
    // The store keeps a relative path; the shell must receive it joined to attachments_dir.
    const QString file =
        QDir(repo_->attachments_dir).filePath(repo_->attachments(project_)[0].value("relative_path").toString());
    QCOMPARE(shell_.opened, QStringList{file});
    QCOMPARE(shell_.revealed, QStringList{file});
    // A store opened read-only keeps the panel read-only whatever the page says.
    repo_->set_writable(false);
    detail.set_writable(true);
    QVERIFY(!detail.buttons.value("添加")->isEnabled());
}

void TestPatternProjectDetail::drop_adds_files_and_stops_at_a_failure() {
    const QString first = test::write_picture(root_->file("first.png"));
    const QString last = test::write_picture(root_->file("last.png"));
    QDir().mkpath(root_->file("folder"));
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    QStringList warnings;
    detail.prompts.warn = [&](QWidget*, const QString& title, const QString& text) { warnings << title + "|" + text; };
    detail.set_project(row());
    QSignalSpy added(&detail, &PatternProjectDetail::attachment_added);
    // A folder is skipped; the page still refreshes.
    detail.add_files({root_->file("folder")});
    QCOMPARE(added.count(), 1);
    QVERIFY(repo_->attachments(project_).isEmpty());
    // A file the store cannot copy stops the drop there, says which, and what came before stays.
    const QString unreadable = QStringLiteral("/proc/self/mem");
    if (!QFileInfo(unreadable).isFile()) QSKIP("no file here that exists but cannot be read");
    // The unreadable file sits between two good ones: first.png must be stored, last.png must not
    // be reached, and the warning names "mem".
    detail.add_files({first, unreadable, last});
    QCOMPARE(names(repo_->attachments(project_)), QStringList{"first.png"});
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith("添加附件|mem："), qPrintable(warnings[0]));
    // attachment_added comes once per add_files() call, not per file: the folder call gave one
    // although it stored nothing, and this call gives one more although it stopped halfway.
    QCOMPARE(added.count(), 2);
}

void TestPatternProjectDetail::main_image_shown_data() {
    QTest::addColumn<bool>("pooled");
    QTest::newRow("decoded at once") << false;
    QTest::newRow("decoded on the pool") << true;
}

void TestPatternProjectDetail::main_image_shown() {
    QFETCH(bool, pooled);
    repo_->add_attachment(test::write_picture(root_->file("a.png"), {600, 300}), project_);
    PatternProjectDetail detail(repo_.get(), nullptr, &shell_);
    PatternImageCache images;
    if (pooled) detail.set_image_cache(&images);
    detail.set_project(row());
    // Adding a picture does not make it the main image; that takes the button below.
    QCOMPARE(detail.main_image->text(), QStringLiteral("无主图"));
    detail.attachment_list->setCurrentRow(0);
    QSignalSpy added(&detail, &PatternProjectDetail::attachment_added);
    detail.buttons.value("设为主图")->click();
    QCOMPARE(added.count(), 1);
    // The map passed earlier was read before the button changed the store, so the project is
    // loaded again to bring in the main image.
    detail.set_project(row());
    // The 600 by 300 picture is scaled by half with its proportions kept, giving 300 by 150.
    // Polled because a decode on the pool finishes later.
    QTRY_COMPARE(detail.main_image->pixmap().size(), QSize(300, 150));
}

QTEST_MAIN(TestPatternProjectDetail)
#include "tst_pattern_project_detail.moc"
