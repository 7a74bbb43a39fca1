/*
 * Drives WorkflowDashboard against a repository on a temporary database and reads the results
 * straight from the page's widgets. Each test starts on a new store, builds the page on the stack
 * and calls refresh, which turns stored data into counter buttons, a stage list and a history
 * list. The checks run once with nothing stored, once per button click, and once with a single
 * project, task and history row.
 */
#include <QSignalSpy>
#include <QTest>

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"

using namespace qimu;

namespace {

// Flattens the rows to text so that one compare checks content, order and count together.
QStringList lines(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

class TestWorkflowDashboard : public QObject {
    Q_OBJECT
private slots:
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
    }
    // The repository goes first because its database file lies inside the folder that root_ holds.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void empty_store();
    void buttons_lead_to_sections_data();
    void buttons_lead_to_sections();
    void filled_store();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

void TestWorkflowDashboard::empty_store() {
    WorkflowDashboard page(repo_.get());
    QCOMPARE(page.title_label->text(), QStringLiteral("设计工作流首页"));
    QCOMPARE(page.title_label->objectName(), QStringLiteral("workflowPageTitle"));
    page.refresh();
    QCOMPARE(page.stat_buttons.size(), 10);
    const QStringList labels = {"今日待办", "今日已完成",   "已逾期",       "本周到期",   "正在打板",
                                "等待确认", "等待工厂反馈", "即将到期项目", "已暂停项目", "本月完成"};
    for (int i = 0; i < 10; ++i) {
        QPushButton* button = page.stat_buttons[i];
        QCOMPARE(button->text(), QStringLiteral("0\n") + labels[i]);
        QCOMPARE(button->objectName(), QStringLiteral("workflowStatCard"));
        QVERIFY(button->minimumHeight() >= 76);
        int row = -1, column = -1, rows = 0, columns = 0;
        page.stats_layout->getItemPosition(page.stats_layout->indexOf(button), &row, &column, &rows, &columns);
        // Five buttons to a row: index 7 belongs at row 1, column 2.
        QCOMPARE(row, i / 5);
        QCOMPARE(column, i % 5);
    }
    QCOMPARE(lines(page.stage_list), (QStringList{"各打板阶段", "待分配  0", "进行中  0", "已完成  0"}));
    QCOMPARE(lines(page.history_list), QStringList{"最近工作流历史"});

    // A second refresh replaces the buttons rather than adding to them.
    page.refresh();
    QCOMPARE(page.stat_buttons.size(), 10);
    // Counting the layout as well as the vector catches old buttons left behind in the grid.
    QCOMPARE(page.stats_layout->count(), 10);
    QCOMPARE(page.stage_list->count(), 4);
}

void TestWorkflowDashboard::buttons_lead_to_sections_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("section");
    const QStringList sections = {"workflow:today",    "workflow:today",    "workflow:overdue", "workflow:week",
                                  "workflow:projects", "workflow:projects", "workflow:tasks",   "workflow:projects",
                                  "workflow:projects", "workflow:completed"};
    // Row i is paired with counters()[i], so the sections above must stay in the counters' order.
    for (int i = 0; i < sections.size(); ++i)
        QTest::newRow(qPrintable(WorkflowDashboard::counters()[i].key)) << i << sections[i];
}

void TestWorkflowDashboard::buttons_lead_to_sections() {
    QFETCH(int, index);
    QFETCH(QString, section);
    WorkflowDashboard page(repo_.get());
    page.refresh();
    // A spy records only signals emitted after it is built, so it has to precede the click.
    QSignalSpy spy(&page, &WorkflowDashboard::filter_requested);
    page.stat_buttons[index]->click();
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.front().front().toString(), section);
}

void TestWorkflowDashboard::filled_store() {
    const QString project = repo_->create_project({{"project_name", "托特包"}});
    {
        auto db = open_sqlite(repo_->database_path);
        // Clears any history that creating the project may have left, so the compare at the end
        // sees just the row inserted next.
        db->exec("DELETE FROM project_history");
        SQLite::Statement q(*db,
                            "INSERT INTO project_history VALUES ('h1', ?, 'note', '{}', '{}', '改了提手', "
                            "'2024-03-05T14:20:33')");
        q.bind(1, project.toStdString());
        q.exec();
        // No WHERE is needed with a single project; that one row then counts both as in progress
        // and as paused.
        SQLite::Statement p(*db, "UPDATE workflow_projects SET main_stage = 'in_progress', sub_status = '暂停'");
        p.exec();
    }
    repo_->create_task({{"title", "今天"}, {"due_date", QDate(2026, 5, 20).toString(Qt::ISODate)}});
    WorkflowDashboard page(repo_.get());
    // The fixed date matches the task's due date, so the result does not depend on the day the
    // test runs.
    page.refresh(QDate(2026, 5, 20));
    QCOMPARE(page.stat_buttons[0]->text(), QStringLiteral("1\n今日待办"));
    QCOMPARE(page.stat_buttons[8]->text(), QStringLiteral("1\n已暂停项目"));
    QCOMPARE(lines(page.stage_list).at(2), QStringLiteral("进行中  1"));
    // The stored 2024-03-05T14:20:33 is shown without its year and seconds, followed by the
    // project name and the note.
    QCOMPARE(lines(page.history_list),
             (QStringList{"最近工作流历史", QStringLiteral("03-05T14:20  托特包 · 改了提手")}));
}

QTEST_MAIN(TestWorkflowDashboard)
#include "tst_workflow_dashboard.moc"
