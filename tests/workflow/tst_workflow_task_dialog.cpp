/*
 * Runs TaskDialog and its widget helpers against a repository in a temporary folder and checks
 * what the helpers show and read back, which map values() returns, when Save refuses to close, and
 * which projects the combo offers. Fixtures are rebuilt for each test function and each data row.
 * Most tests feed a task map, a defaults map or both into the dialog and judge it by the map that
 * comes out, so that map is the contract here. The last test also writes it back through
 * update_task() to prove that the project link survives a round trip.
 */
#include <QTest>

#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>

#include "test_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// Answers the dialog's boxes offscreen and remembers them.
class AnsweredTaskDialog : public TaskDialog {
public:
    using TaskDialog::TaskDialog;
    // One "title|text" entry per box, in the order they came up. The whole list is compared, so an
    // unexpected extra box fails the test as well.
    QStringList boxes;

protected:
    // Records the box without running it, so no modal loop waits for a click that never comes
    // offscreen. The null return names no button.
    QAbstractButton* _exec_box(QMessageBox& box) override {
        boxes << box.windowTitle() + QLatin1Char('|') + box.text();
        return nullptr;
    }
};

// Must stay in ascending order: QVariantMap::keys() returns sorted keys and values() compares the
// two lists directly. A new dialog field has to be inserted at its sorted place.
const QStringList VALUE_KEYS = {"actual_minutes",   "description", "due_date",    "estimated_minutes",
                                "is_favorite",      "notes",       "owner_name",  "priority",
                                "progress_percent", "project_id",  "reminder_at", "repeat_interval",
                                "repeat_rule",      "series_name", "start_date",  "status",
                                "style_number",     "task_type",   "title",       "waiting_for"};

}  // namespace

class TestTaskDialog : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and each data row, so projects created in one
    // run do not show up in the combo of the next.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
    }
    // Reverse order of init(): the repository goes before the root that supplied the path of its
    // database.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void date_helpers_data();
    void date_helpers();
    void combo_helper();
    void values_data();
    void values();
    void blank_title_refused();
    void projects_listed();
    void archived_project_kept();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

// Columns are the text handed to _date_edit(), the text the widget then displays, and the text
// _date_value() returns.
void TestTaskDialog::date_helpers_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("read");
    QTest::newRow("a date") << "2024-03-05"
                            << "2024-03-05"
                            << "2024-03-05";
    QTest::newRow("empty") << ""
                           << "未设置"
                           << "";
    QTest::newRow("not a date") << "2024-13-40"
                                << "未设置"
                                << "";
    // The same day as the first row, but written with slashes. It is not converted; it counts as
    // unset.
    QTest::newRow("other form") << "2024/03/05"
                                << "未设置"
                                << "";
    // A valid date, yet one day below the editor's range, so it ends up as unset too.
    QTest::newRow("before 2000") << "1999-12-31"
                                 << "未设置"
                                 << "";
    // Qt shows the special value text when an editor stands at its minimum, so the lowest date
    // doubles as the unset marker. A stored 2000-01-01 therefore reads back as an empty string.
    QTest::newRow("the minimum itself") << "2000-01-01"
                                        << "未设置"
                                        << "";
}

void TestTaskDialog::date_helpers() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, read);
    // No parent is passed, so the unique_ptr is what deletes the widget.
    std::unique_ptr<QDateEdit> edit(_date_edit(stored));
    QVERIFY(edit->calendarPopup());
    QCOMPARE(edit->text(), shown);
    QCOMPARE(_date_value(edit.get()), read);
}

// Covers both overloads: a WorkflowChoice supplies its first part as item data and its second as
// the label, while a plain string serves as both.
void TestTaskDialog::combo_helper() {
    std::unique_ptr<QComboBox> pairs(_combo(QList<WorkflowChoice>{{"a", "甲"}, {"b", "乙"}}, QStringLiteral("b")));
    QCOMPARE(pairs->currentText(), QStringLiteral("乙"));
    QCOMPARE(pairs->currentData().toString(), QStringLiteral("b"));
    // A current value that is not in the list falls back to index 0; it is neither added nor left
    // as an empty selection.
    std::unique_ptr<QComboBox> plain(_combo(QStringList{"x", "y"}, QStringLiteral("missing")));
    QCOMPARE(plain->currentIndex(), 0);
    QCOMPARE(plain->currentData().toString(), QStringLiteral("x"));
}

// The expected map names just the fields a row cares about, since the test looks up those keys and
// leaves the rest to the key list check.
void TestTaskDialog::values_data() {
    QTest::addColumn<QVariantMap>("task");
    QTest::addColumn<QVariantMap>("defaults");
    QTest::addColumn<QVariantMap>("expected");
    // The title is trimmed. asset_id and board_id are accepted as defaults but do not come back,
    // because the returned keys must equal VALUE_KEYS, which has neither.
    QTest::newRow("new task with suggestions")
        << QVariantMap{} << QVariantMap{{"title", "  素材跟进 "}, {"asset_id", 7}, {"board_id", "b1"}}
        << QVariantMap{{"title", "素材跟进"},  {"task_type", "其他"},      {"status", "pending"},
                       {"priority", "中"},     {"project_id", QVariant()}, {"start_date", ""},
                       {"due_date", ""},       {"progress_percent", 0},    {"repeat_rule", "none"},
                       {"repeat_interval", 1}, {"is_favorite", 0},         {"description", ""}};
    // Stored title and priority win over the defaults. Out-of-range numbers are clamped (150 to
    // 100, interval 0 to 1), the text "90" becomes a number and an unreadable date becomes empty.
    // Title, owner and reminder are trimmed, while description and notes keep their spaces and
    // line breaks.
    QTest::newRow("stored task over defaults")
        << QVariantMap{{"title", " 打版 "},         {"description", "  第一行\n第二行  "},
                       {"notes", "\n备注 "},        {"status", "waiting"},
                       {"priority", "高"},          {"task_type", "纸格跟进"},
                       {"owner_name", " 小林 "},    {"start_date", "2024-03-05"},
                       {"due_date", "not-a-date"},  {"progress_percent", 150},
                       {"repeat_interval", 0},      {"repeat_rule", "weekly"},
                       {"estimated_minutes", "90"}, {"reminder_at", " 2024-03-06 09:00 "},
                       {"is_favorite", 1}}
        << QVariantMap{{"title", "默认"}, {"priority", "低"}}
        << QVariantMap{{"title", "打版"},         {"description", "  第一行\n第二行  "},
                       {"notes", "\n备注 "},      {"status", "waiting"},
                       {"priority", "高"},        {"task_type", "纸格跟进"},
                       {"owner_name", "小林"},    {"start_date", "2024-03-05"},
                       {"due_date", ""},          {"progress_percent", 100},
                       {"repeat_interval", 1},    {"repeat_rule", "weekly"},
                       {"estimated_minutes", 90}, {"reminder_at", "2024-03-06 09:00"},
                       {"is_favorite", 1}};
}

void TestTaskDialog::values() {
    QFETCH(QVariantMap, task);
    QFETCH(QVariantMap, defaults);
    QFETCH(QVariantMap, expected);
    // An empty task map stands for no task at all, which puts the dialog in its create mode with
    // the other window title.
    TaskDialog dialog(repo_.get(), task.isEmpty() ? std::nullopt : std::optional<QVariantMap>(task), defaults);
    QCOMPARE(dialog.windowTitle(), task.isEmpty() ? QStringLiteral("新建待办") : QStringLiteral("编辑待办"));
    const QVariantMap values = dialog.values();
    QCOMPARE(values.keys(), VALUE_KEYS);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        // The message carries the key and the actual value, because a bare comparison inside the
        // loop would not tell which field failed.
        QVERIFY2(values.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1: %2").arg(it.key(), values.value(it.key()).toString())));
    }
    // Neither row sets a project, so both must yield a null value and not an empty string.
    QVERIFY(values.value(QStringLiteral("project_id")).isNull());
}

// Saves twice in one dialog: first with a title of spaces, which must leave everything as typed,
// then with a real title, which must close it.
void TestTaskDialog::blank_title_refused() {
    AnsweredTaskDialog dialog(repo_.get(), std::nullopt, {});
    dialog.show();
    dialog.title_edit->setText(QStringLiteral("   "));
    dialog.notes_edit->setPlainText(QStringLiteral("写了一半"));
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    QCOMPARE(dialog.boxes, QStringList{"无法保存|任务标题不能为空。"});
    QVERIFY(dialog.isVisible());
    // QDialog starts out with Rejected as its result, so this shows that accept() has not run. The
    // visibility check before it is what rules out a reject().
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QCOMPARE(dialog.notes_edit->toPlainText(), QStringLiteral("写了一半"));

    dialog.title_edit->setText(QStringLiteral("有标题"));
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    // Still the box from the first attempt; the successful save adds none.
    QCOMPARE(dialog.boxes.size(), 1);
    QVERIFY(dialog.minimumWidth() >= 650);
    QVERIFY(dialog.findChild<QScrollArea*>()->widgetResizable());
}

void TestTaskDialog::projects_listed() {
    const QString id = repo_->create_project({{"project_name", "托特包"}, {"style_number", "QM-01"}});
    TaskDialog dialog(repo_.get(), QVariantMap{{"title", "x"}, {"project_id", id}}, {});
    // The fixed "无项目" entry plus the one project, whose label is style number, space, name.
    QCOMPARE(dialog.project_combo->count(), 2);
    QCOMPARE(dialog.project_combo->itemText(0), QStringLiteral("无项目"));
    QCOMPARE(dialog.project_combo->currentText(), QStringLiteral("QM-01 托特包"));
    QCOMPARE(dialog.values().value(QStringLiteral("project_id")).toString(), id);
    dialog.project_combo->setCurrentIndex(0);
    QVERIFY(dialog.values().value(QStringLiteral("project_id")).isNull());

    // Without a repository there is nothing to list, and the "无项目" entry remains alone.
    TaskDialog empty(nullptr);
    QCOMPARE(empty.project_combo->count(), 1);
}

// A task may belong to a project that is no longer active. The dialog must still offer that
// project, or saving an unrelated change would drop the link.
void TestTaskDialog::archived_project_kept() {
    const QString active = repo_->create_project({{"project_name", "在做"}, {"style_number", "A-1"}});
    const QString archived = repo_->create_project({{"project_name", "归档"}, {"style_number", "B-2"}});
    repo_->archive_project(archived);
    const QString trashed = repo_->create_project({{"project_name", "回收"}, {"style_number", "C-3"}});
    repo_->trash_project(trashed);
    for (const QString& kept : {archived, trashed}) {
        const QString task = repo_->create_task({{"title", "跟进"}, {"project_id", kept}});
        TaskDialog dialog(repo_.get(), repo_->task(task), {});
        // No project, the active one and the task's own. The other inactive project exists too, so
        // listing every project would give 4.
        QCOMPARE(dialog.project_combo->count(), 3);
        QCOMPARE(dialog.values().value(QStringLiteral("project_id")).toString(), kept);
        // Compares the end of the label, which leaves room for a prefix in front of the style
        // number.
        QVERIFY(dialog.project_combo->currentText().endsWith(kept == archived ? QStringLiteral("B-2 归档")
                                                                              : QStringLiteral("C-3 回收")));
        // Writes the full map back unedited. Had the combo fallen back to index 0, project_id
        // would be null here and the link would be gone.
        repo_->update_task(task, dialog.values());
        QCOMPARE(repo_->task(task)->value(QStringLiteral("project_id")).toString(), kept);
    }
    Q_UNUSED(active);
}

QTEST_MAIN(TestTaskDialog)
#include "tst_workflow_task_dialog.moc"
