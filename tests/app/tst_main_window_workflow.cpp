/*
 * Checks how the main window and its embedded workflow center work together: moving in and out of
 * workflow places, the counts in the header and the navigation tree, reminders, read-only mode and
 * closing. Tests that need tasks or projects write them through a DesignWorkflowRepository on the
 * fixture's database, inside a block that ends before the window opens. They then click navigation
 * rows or act on the center's widgets and compare what the window shows. Header counts are
 * compared at once, while tree counts may need a turn of the event loop.
 */
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>
#include <QTest>

#include "app/main_window.h"
#include "library_window_fixture.h"
#include "views/asset_grid.h"
#include "views/navigation_vocabulary.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The cast gives null when the slot holds anything but a WorkflowCenter.
// center_replaces_slot_and_returns verifies that it does not; the other tests dereference the
// result directly.
WorkflowCenter* center_of(const QimuWindow& window) { return qobject_cast<WorkflowCenter*>(window.workflow_center); }

QString row_count(const QimuWindow& window, const QString& key) {
    QTreeWidgetItem* item = window._find_navigation_item(key);
    return item ? item->text(1) : QStringLiteral("<none>");
}

}  // namespace

// Qt Test runs the private slots in declaration order. header_counts_the_section_shown runs once
// for each row its _data slot adds.
class TestMainWindowWorkflow : public QObject {
    Q_OBJECT
private slots:
    void center_replaces_slot_and_returns();
    void tree_counts_follow_the_center();
    void header_counts_the_listed_tasks();
    void header_counts_the_section_shown_data();
    void header_counts_the_section_shown();
    void reminder_reaches_status_line();
    void read_only_window_shows_banner();
    void closing_writes_queued_project_edits();
};

void TestMainWindowWorkflow::center_replaces_slot_and_returns() {
    test::LibraryFixture lib;
    const qint64 folder = lib.repo->create_folder("样品");
    const qint64 a = lib.add("a.png", {}, folder);
    auto w = lib.open();
    WorkflowCenter* center = center_of(*w);
    QVERIFY(center);
    QCOMPARE(center->objectName(), QStringLiteral("workflowCenter"));
    test::click_row(*w, "folder:" + QString::number(folder));
    // The folder and this selection are the state that the return action has to bring back.
    w->grid->set_selected_ids({a}, true);
    test::click_row(*w, nav_key::WORKFLOW_TODAY);
    QCOMPARE(center->current_section, nav_key::WORKFLOW_TODAY);
    QCOMPARE(center->section_stack->currentWidget(), center->task_page);
    // Emitting the signal reaches the connected slots directly, without a button and regardless of
    // whether the action is enabled.
    emit center->return_action->triggered();
    QCOMPARE(w->current_nav, "folder:" + QString::number(folder));
    QCOMPARE(w->grid->selected_ids(), QList<qint64>{a});
    // Entered from a workflow place, the way back leads to all assets.
    test::click_row(*w, nav_key::WORKFLOW_PROJECTS);
    QCOMPARE(w->collection_count->text(), QStringLiteral("0 项"));
    // Planted by hand, so the remembered place is itself a workflow key when the return is
    // requested.
    w->_workflow_return_state = {{"nav", "workflow:tasks"}};
    emit center->pattern_progress->return_requested();
    QCOMPARE(w->current_nav, QStringLiteral("all"));
}

void TestMainWindowWorkflow::header_counts_the_listed_tasks() {
    test::LibraryFixture lib;
    // Three assets against two tasks: a count left over from the asset grid would read 3 where 2
    // is expected.
    lib.add("a.png");
    lib.add("b.png");
    lib.add("c.png");
    {
        DesignWorkflowRepository store(lib.root.file("design_workflow.db"),
                                       lib.root.file("design-workflow-attachments"));
        store.create_task({{"title", "one"}});
        store.create_task({{"title", "two"}});
    }
    auto w = lib.open();
    WorkflowCenter* center = center_of(*w);
    test::click_row(*w, QStringLiteral("all"));
    QCOMPARE(w->collection_count->text(), QStringLiteral("3 项"));
    // Not the asset count of the place before.
    test::click_row(*w, nav_key::WORKFLOW_TASKS);
    QCOMPARE(w->collection_count->text(), QStringLiteral("2 项"));
    // No task carries this style number, so the filter empties the list. The header is compared
    // without waiting, so filtering and recounting must both finish within setText().
    center->style_edit->setText(QStringLiteral("无此款号"));
    QCOMPARE(w->collection_count->text(), QStringLiteral("0 项"));
    center->style_edit->clear();
    QCOMPARE(w->collection_count->text(), QStringLiteral("2 项"));
    // A task listing refreshed while another page is shown leaves that page's count alone.
    test::click_row(*w, QStringLiteral("all"));
    center->style_edit->setText(QStringLiteral("无此款号"));
    // Proves that the hidden listing really was refreshed to zero; otherwise the unchanged header
    // below would show nothing.
    QCOMPARE(center->listed_task_count(), 0);
    QCOMPARE(w->collection_count->text(), QStringLiteral("3 项"));
    test::click_row(*w, nav_key::WORKFLOW_PROJECTS);
    QCOMPARE(w->collection_count->text(), QStringLiteral("0 项"));
}

void TestMainWindowWorkflow::header_counts_the_section_shown_data() {
    QTest::addColumn<QString>("key");
    // "templates": as many as the store holds.
    QTest::addColumn<QString>("count");
    // The last column is compared with the header text as it stands, except for the word
    // "templates", which the test replaces with a number.
    QTest::newRow("home lists nothing") << nav_key::WORKFLOW_HOME << "";
    QTest::newRow("tasks") << nav_key::WORKFLOW_TASKS << "1 项";
    QTest::newRow("templates") << nav_key::WORKFLOW_TEMPLATES << "templates";
    QTest::newRow("trash") << nav_key::WORKFLOW_TRASH << "2 项";
}

// Each workflow section shows its own count in the header, not that of the place before, and
// follows what it lists.
void TestMainWindowWorkflow::header_counts_the_section_shown() {
    QFETCH(QString, key);
    QFETCH(QString, count);
    test::LibraryFixture lib;
    int templates = 0;
    {
        DesignWorkflowRepository store(lib.root.file("design_workflow.db"),
                                       lib.root.file("design-workflow-attachments"));
        store.create_task({{"title", "one"}});
        // One task stays live and two go to the trash, so the tasks row expects 1 and the trash
        // row 2, and the two sections cannot be confused.
        store.trash_task(store.create_task({{"title", "two"}}));
        store.trash_task(store.create_task({{"title", "three"}}));
        // The test creates no templates itself, so the expected number is read from the store
        // instead of being written into the data row.
        templates = static_cast<int>(store.templates().size());
    }
    if (count == QLatin1String("templates")) count = QStringLiteral("%1 项").arg(templates);
    auto w = lib.open();
    // This page counts in 张 and not 项, so even a leftover zero would differ from the text of a
    // workflow section.
    test::click_row(*w, PATTERN_SHEET_PAGE_KEY);
    QCOMPARE(w->collection_count->text(), QStringLiteral("0 张"));
    test::click_row(*w, key);
    QCOMPARE(w->collection_count->text(), count);
    if (key != nav_key::WORKFLOW_TRASH) return;
    WorkflowCenter* center = center_of(*w);
    // The trash starts with two tasks, so restoring one per round leaves 1 and then 0. The top
    // item is looked up again each time because the list changes after a restore.
    for (const QString& left : {QStringLiteral("1 项"), QStringLiteral("0 项")}) {
        center->trash_task_list->setCurrentItem(center->trash_task_list->topLevelItem(0));
        center->restore_trash();
        QCOMPARE(w->collection_count->text(), left);
    }
}

void TestMainWindowWorkflow::tree_counts_follow_the_center() {
    test::LibraryFixture lib;
    {
        DesignWorkflowRepository store(lib.root.file("design_workflow.db"),
                                       lib.root.file("design-workflow-attachments"));
        store.create_task({{"title", "one"}});
        store.create_task({{"title", "two"}});
    }
    auto w = lib.open();
    QTRY_COMPARE(row_count(*w, nav_key::WORKFLOW_TASKS), QStringLiteral("2"));
    // A trash count of zero is shown as blank, not as "0".
    QCOMPARE(row_count(*w, nav_key::WORKFLOW_TRASH), QString());
    WorkflowCenter* center = center_of(*w);
    test::click_row(*w, nav_key::WORKFLOW_TASKS);
    center->task_table->selectRow(0);
    center->trash_tasks();
    QTRY_COMPARE(row_count(*w, nav_key::WORKFLOW_TASKS), QStringLiteral("1"));
    // No retry is needed here: once the tasks row has changed, the trash count must have arrived
    // with it.
    QCOMPARE(row_count(*w, nav_key::WORKFLOW_TRASH), QStringLiteral("1"));
}

void TestMainWindowWorkflow::reminder_reaches_status_line() {
    test::LibraryFixture lib;
    {
        DesignWorkflowRepository store(lib.root.file("design_workflow.db"),
                                       lib.root.file("design-workflow-attachments"));
        // The message joins title, style number and due date. The date shown is the task's due
        // date, not the time of the reminder.
        const QString id = store.create_task({{"title", "回电"}, {"style_number", "QM-7"}, {"due_date", "2024-05-15"}});
        store.create_reminder(id, "2020-01-01T09:00:00");
    }
    auto w = lib.open();
    // The timer is not running in this window, so the check has to be called by hand; the
    // reminder's time is long past and is due at once.
    QVERIFY(!center_of(*w)->reminder_timer->isActive());
    center_of(*w)->check_reminders();
    QCOMPARE(w->statusBar()->currentMessage(), QStringLiteral("设计工作流提醒：回电 · QM-7 · 2024-05-15"));
}

void TestMainWindowWorkflow::read_only_window_shows_banner() {
    test::LibraryFixture lib;
    auto w = lib.open();
    w->read_only = true;
    w->_apply_write_mode();
    WorkflowCenter* center = center_of(*w);
    // isHidden() tells whether the banner itself was hidden. isVisible() would also depend on its
    // ancestors, and no workflow place has been opened here.
    QVERIFY(!center->banner->isHidden());
    QVERIFY(!center->new_button->isEnabled());
    w->read_only = false;
    w->_apply_write_mode();
    QVERIFY(center->banner->isHidden());
}

void TestMainWindowWorkflow::closing_writes_queued_project_edits() {
    test::LibraryFixture lib;
    QString id;
    {
        DesignWorkflowRepository store(lib.root.file("design_workflow.db"),
                                       lib.root.file("design-workflow-attachments"));
        id = store.create_project({{"project_name", "托特"}});
    }
    auto w = lib.open();
    PatternProgressPage* page = center_of(*w)->pattern_progress;
    page->queue_update(id, "factory_name", "新工厂");
    // The edit is still only queued at this point, so finding it in the database later shows that
    // closing wrote it.
    QVERIFY(page->has_pending_updates());
    QVERIFY(w->close());
    // A second store reads the value back from the database, not from anything the page keeps in
    // memory.
    DesignWorkflowRepository store(lib.root.file("design_workflow.db"), lib.root.file("design-workflow-attachments"));
    QCOMPARE(store.project(id)->value("factory_name").toString(), QStringLiteral("新工厂"));
}

QTEST_MAIN(TestMainWindowWorkflow)
#include "tst_main_window_workflow.moc"
