/*
 * Drives the WorkflowCenter widget as a user would, by setting filters, selecting rows and calling
 * its actions, then compares what it shows with what the repository stored. Each test fills a
 * fresh repository, usually before make_center builds the widget on it with a fixed date. Dialogs,
 * questions and messages go through recorded prompts, so a test sets the answers beforehand and
 * reads the warnings afterwards. A test that changes an answer passes the prompts on again before
 * the action that needs it. The export tests also run the Poppler tools on the written PDF to read
 * back its text and the position of its words.
 */
#include <QSignalSpy>
#include <QTest>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QToolBar>

#include "center_fixture.h"
#include "pattern_fixture.h"
#include "library/theme.h"
#include "outside_tools.h"
#include "test_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"

using namespace qimu;

namespace {

// The week runs from Monday the 13th to Sunday the 19th, which the due dates and calendar cells
// below rely on.
const QDate TODAY{2024, 5, 15};  // a Wednesday

// Sorted, so that comparisons do not depend on the order in which the rows are listed.
QStringList titles(const QList<WorkflowRow>& rows) {
    QStringList out;
    for (const WorkflowRow& row : rows) out << row.value("title").toString();
    out.sort();
    return out;
}

// Reads the top level only: these are the group headings, not the tasks below them.
QStringList tree_texts(const QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
    return out;
}

}  // namespace

class TestWorkflowCenter : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first widget is built.
    void initTestCase() { register_font_substitutions(); }
    // The test object lives through all tests, so the answers are reset here. That also drops any
    // fill function still holding references to a finished test's local variables.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")),
                                                           root_->file(QStringLiteral("attachments")));
        answers_ = {};
    }
    // The center holds a plain pointer to the repository, so it has to go first, then the
    // repository, then the folder with its files.
    void cleanup() {
        center_.reset();
        repo_.reset();
        root_.reset();
    }
    void construction_reports_counts();
    void show_section_data();
    void show_section();
    void overdue_with_search_and_filters();
    void board_drops();
    void copy_completed_task();
    void group_rows_change_nothing();
    void calendar_lists_four_of_six();
    void read_only_edit_stores_nothing();
    void quick_task();
    void batch_change_takes_chosen_position();
    void failed_operation_is_shown();
    void task_set_template();
    void project_template();
    void project_images_failure_keeps_project();
    void completed_filter_flag();
    void export_tasks_data();
    void export_tasks();
    void wrapped_task_reads_as_one_block();
    void reminders();
    void trash_restore_and_purge();
    void settings_read_back();

private:
    // The center keeps using repo_ without owning it. Setting the date at once keeps sections such
    // as today and overdue independent of the real day.
    WorkflowCenter* make_center() {
        center_ = std::make_unique<WorkflowCenter>(repo_.get(), WorkflowCenter::AssetResolver{}, nullptr,
                                                   answers_.prompts(), &shell_);
        center_->set_today(TODAY);
        return center_.get();
    }
    QString task(const QVariantMap& values) { return repo_->create_task(values); }
    QList<WorkflowRow> listed() const { return center_->task_model->rows(); }

    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
    test::RecordedWorkflowPrompts answers_;
    test::RecordingShell shell_;
    std::unique_ptr<WorkflowCenter> center_;
};

void TestWorkflowCenter::construction_reports_counts() {
    task({{"title", "a"}});
    // The first refresh runs inside the constructor; the window connects afterwards and reads
    // the counts through the next refresh, as the tree does.
    WorkflowCenter* c = make_center();
    // A new center opens on the home section with the dashboard in front.
    QCOMPARE(c->current_section, QStringLiteral("workflow:home"));
    QCOMPARE(c->section_stack->currentWidget(), c->dashboard);
    QSignalSpy counts(c, &WorkflowCenter::counts_changed);
    c->refresh();
    QCOMPARE(counts.size(), 1);
    QCOMPARE(counts[0][0].toMap()["tasks"].toInt(), 1);
    // isHidden() asks for the banner's own state. isVisible() would be false for any child here,
    // since the window is never shown.
    QVERIFY(c->banner->isHidden());
    QCOMPARE(c->reminder_timer->interval(), 60000);
    // Equal sizes together with the loop mean the lookup table holds the same ids and labels as
    // the list, with nothing extra.
    QCOMPARE(STATUS_LABELS.size(), TASK_STATUSES.size());
    for (const auto& [id, label] : TASK_STATUSES) QCOMPARE(STATUS_LABELS.value(id), label);
    // The one-minute timer is set up but not running, so no reminder check can fire in the middle
    // of a test.
    QVERIFY(!c->reminder_timer->isActive());
}

// Four keys share the task page and differ only in what it lists. The two project keys share one
// page and hide the toolbar.
void TestWorkflowCenter::show_section_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("toolbar");
    QTest::newRow("home") << "workflow:home"
                          << "dashboard" << true;
    QTest::newRow("today") << "workflow:today"
                           << "tasks" << true;
    QTest::newRow("week") << "workflow:week"
                          << "tasks" << true;
    QTest::newRow("overdue") << "workflow:overdue"
                             << "tasks" << true;
    QTest::newRow("tasks") << "workflow:tasks"
                           << "tasks" << true;
    QTest::newRow("projects") << "workflow:projects"
                              << "projects" << false;
    QTest::newRow("completed") << "workflow:completed"
                               << "projects" << false;
    QTest::newRow("templates") << "workflow:templates"
                               << "templates" << true;
    QTest::newRow("trash") << "workflow:trash"
                           << "trash" << true;
    // An unknown key changes no page, so the trash page that the test opened first stays in front.
    QTest::newRow("unknown keeps the trash") << "workflow:nothing"
                                             << "trash" << true;
}

void TestWorkflowCenter::show_section() {
    QFETCH(QString, key);
    QFETCH(QString, page);
    QFETCH(bool, toolbar);
    WorkflowCenter* c = make_center();
    // isVisible() is true only when all parents are shown, so the toolbar check needs a window
    // that is really shown.
    c->show();
    // A common starting point for each row, opened before the spy exists so that its refresh is
    // not counted.
    c->show_section("workflow:trash");
    QSignalSpy counts(c, &WorkflowCenter::counts_changed);
    c->show_section(key);
    // The key is recorded even when no page belongs to it.
    QCOMPARE(c->current_section, key);
    const QHash<QString, QWidget*> pages = {{"dashboard", c->dashboard},
                                            {"tasks", c->task_page},
                                            {"projects", c->pattern_progress},
                                            {"templates", c->templates_page},
                                            {"trash", c->trash_page}};
    QCOMPARE(c->section_stack->currentWidget(), pages.value(page));
    QCOMPARE(c->toolbar->isVisible(), toolbar);
    // One switch must cause exactly one refresh.
    QCOMPARE(counts.size(), 1);
}

// With today at 2024-05-15, the tasks of the 1st and 2nd are overdue. The one of the 3rd is
// completed and so does not count, and June is still to come.
void TestWorkflowCenter::overdue_with_search_and_filters() {
    task({{"title", "old red"}, {"due_date", "2024-05-01"}, {"priority", "高"}});
    task({{"title", "old blue"}, {"due_date", "2024-05-02"}, {"priority", "低"}});
    task({{"title", "old done"}, {"due_date", "2024-05-03"}, {"status", "completed"}});
    task({{"title", "future red"}, {"due_date", "2024-06-01"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:overdue");
    QCOMPARE(titles(listed()), (QStringList{"old blue", "old red"}));
    c->search_edit->setText("red");
    // The listing is refreshed by hand after typing in the search field, while the priority and
    // style fields below are expected to update it on their own.
    c->refresh();
    QCOMPARE(titles(listed()), QStringList{"old red"});
    // "old blue" does not contain "red", so its appearance after the next change also shows that
    // the cleared search was taken up.
    c->search_edit->clear();
    c->priority_filter->setCurrentIndex(c->priority_filter->findData(QStringLiteral("低")));
    QCOMPARE(titles(listed()), QStringList{"old blue"});
    c->reset_task_filters();
    QCOMPARE(listed().size(), 2);
    // The style field narrows the same listing by style number and series, case-folded.
    task({{"title", "styled"}, {"due_date", "2024-05-04"}, {"series_name", "Straße"}});
    c->refresh();
    // The sharp s folds to "ss", so both spellings become "strasse". Plain lower case would keep
    // the sharp s and find nothing.
    c->style_edit->setText("STRASSE");
    QCOMPARE(titles(listed()), QStringList{"styled"});
}

// Moves the tree items by hand and then calls report_move, which stands in for a real drag. Only a
// drop inside a status group may reach the repository.
void TestWorkflowCenter::board_drops() {
    const QString id = task({{"title", "move me"}});
    task({{"title", "waiting one"}, {"status", "waiting"}});
    WorkflowCenter* c = make_center();
    c->view_combo->setCurrentIndex(c->view_combo->findData(QStringLiteral("board")));
    c->show_section("workflow:tasks");
    QCOMPARE(c->view_stack->currentWidget(), c->board);
    QCOMPARE(tree_texts(c->board), (QStringList{"待处理", "进行中", "等待反馈", "已完成", "已取消"}));
    QTreeWidgetItem* pending = c->board->topLevelItem(0);
    QTreeWidgetItem* waiting = c->board->topLevelItem(2);
    // Group headings cannot be selected, so they never count as a chosen task.
    QVERIFY(!(pending->flags() & Qt::ItemIsSelectable));
    // takeChild hands the item to the caller, and adding it to the tree again below gives the
    // ownership back.
    QTreeWidgetItem* moved = pending->takeChild(0);
    QSignalSpy drops(c->board, &WorkflowDropTree::entity_dropped);

    // At the top level nothing is reported and nothing stored; the next refresh puts it back.
    c->board->addTopLevelItem(moved);
    c->board->report_move(moved, id);
    QCOMPARE(drops.size(), 0);
    c->refresh();
    // The stray sixth top-level item is gone, and the task is back under its old status.
    QCOMPARE(c->board->topLevelItemCount(), 5);
    QCOMPARE(c->board->topLevelItem(0)->childCount(), 1);

    // Into a group, below its first task.
    moved = c->board->topLevelItem(0)->takeChild(0);
    waiting = c->board->topLevelItem(2);
    waiting->addChild(moved);
    c->board->report_move(moved, id);
    QCOMPARE(drops.size(), 1);
    // The position counts within the group: the task already waiting is 0, so the dropped one is
    // 1. The same number is stored as its sort order.
    QCOMPARE(drops[0], (QVariantList{id, QStringLiteral("waiting"), 1}));
    const auto stored = repo_->task(id);
    QCOMPARE(stored->value("status").toString(), QStringLiteral("waiting"));
    QCOMPARE(stored->value("sort_order").toInt(), 1);

    // Read-only: the drop is only put back.
    c->set_writable(false);
    QVERIFY(!c->board->dragEnabled());
    // Calls the slot directly, because dragging is already switched off. The store must be
    // protected even when a drop does arrive.
    c->task_dropped(id, "pending", 0);
    QCOMPARE(repo_->task(id)->value("status").toString(), QStringLiteral("waiting"));
}

// A copy starts again as pending and gets a suffix on its title, but keeps the priority and the
// progress of 100.
void TestWorkflowCenter::copy_completed_task() {
    const QString id =
        task({{"title", "finish"}, {"status", "completed"}, {"priority", "高"}, {"progress_percent", 100}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:tasks");
    c->task_table->selectRow(0);
    QCOMPARE(c->selected_task_ids(), QStringList{id});
    c->copy_tasks();
    const QList<WorkflowRow> rows = repo_->tasks();
    QCOMPARE(rows.size(), 2);
    for (const WorkflowRow& row : rows) {
        // The original is skipped by id, so the check does not depend on which of the two rows
        // comes first.
        if (row.value("id").toString() == id) continue;
        QCOMPARE(row.value("title").toString(), QStringLiteral("finish 副本"));
        QCOMPARE(row.value("status").toString(), QStringLiteral("pending"));
        QCOMPARE(row.value("progress_percent").toInt(), 100);
        QCOMPARE(row.value("priority").toString(), QStringLiteral("高"));
    }
}

// The project view groups tasks under headings. With only a heading selected there is no chosen
// task, so the four actions below must do nothing.
void TestWorkflowCenter::group_rows_change_nothing() {
    const QString project = test::add_project(*repo_, {{"project_name", "托特"}});
    task({{"title", "in project"}, {"project_id", project}});
    task({{"title", "loose"}});
    WorkflowCenter* c = make_center();
    c->view_combo->setCurrentIndex(c->view_combo->findData(QStringLiteral("project")));
    c->show_section("workflow:tasks");
    QCOMPARE(tree_texts(c->project_tree).size(), 2);
    QVERIFY(tree_texts(c->project_tree).contains(QStringLiteral("无项目")));
    c->project_tree->topLevelItem(0)->setSelected(true);
    QCOMPARE(c->selected_task_ids(), QStringList());
    // If the batch action did ask, it would take the first change offered. Together with the empty
    // list of offers at the end, this shows that it never got that far.
    answers_.choice = 0;
    c->set_prompts(answers_.prompts());
    c->toggle_tasks();
    c->copy_tasks();
    c->batch_tasks();
    c->trash_tasks();
    QCOMPARE(repo_->tasks().size(), 2);
    for (const WorkflowRow& row : repo_->tasks()) QCOMPARE(row.value("status").toString(), QStringLiteral("pending"));
    QVERIFY(answers_.offered.isEmpty());
}

void TestWorkflowCenter::calendar_lists_four_of_six() {
    // Six tasks fall on one day, but the cell shows only the day number and four more lines.
    for (int i = 0; i < 6; ++i) task({{"title", QStringLiteral("任务%1号").arg(i)}, {"due_date", "2024-05-16"}});
    // Has a start date and no due date, so it appears on its start day. The title has 20
    // characters and the cell shows the first 12.
    task({{"title", "一二三四五六七八九十一二三四五六七八九十"}, {"start_date", "2024-05-13"}});
    WorkflowCenter* c = make_center();
    c->view_combo->setCurrentIndex(c->view_combo->findData(QStringLiteral("calendar")));
    c->show_section("workflow:tasks");
    QCOMPARE(c->view_stack->currentWidget(), c->calendar);
    // The grid starts on the Monday of the week: 2024-05-13.
    const QStringList thursday = c->calendar->item(0, 3)->text().split('\n');
    QCOMPARE(thursday.size(), 5);
    QCOMPARE(thursday[0], QStringLiteral("16"));
    QVERIFY(thursday[1].startsWith(QStringLiteral("• 任务")));
    const QStringList monday = c->calendar->item(0, 0)->text().split('\n');
    QCOMPARE(monday, (QStringList{"13", QStringLiteral("• 一二三四五六七八九十一二")}));
    // The last of 42 cells, 41 days after Monday the 13th of May: the 23rd of June.
    QCOMPARE(c->calendar->item(5, 6)->text(), QString::number(TODAY.addDays(-2 + 41).day()));
    c->set_prompts(answers_.prompts());
    QCOMPARE(c->selected_task_ids(), QStringList());
}

void TestWorkflowCenter::read_only_edit_stores_nothing() {
    const QString id = task({{"title", "keep"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:tasks");
    c->set_writable(false);
    // isVisibleTo(c) tells whether the banner would show if the center did, since the window
    // itself is not open.
    QVERIFY(c->banner->isVisibleTo(c));
    QVERIFY(!c->new_button->isEnabled());
    QVERIFY(!c->quick_edit->isEnabled());
    // Exporting and backing up only read the store, so they stay available.
    QVERIFY(c->export_button->isEnabled());
    QVERIFY(c->backup_action->isEnabled());
    QVERIFY(!c->settings_action->isEnabled());
    bool disabled = false;
    // Text set from code gets into a disabled dialog all the same. The unchanged title at the end
    // therefore shows that the center itself stores nothing when read-only.
    answers_.fill = [&](QDialog& dialog) {
        disabled = !dialog.isEnabled();
        if (auto* form = qobject_cast<TaskDialog*>(&dialog)) form->title_edit->setText("changed");
    };
    c->set_prompts(answers_.prompts());
    c->task_table->selectRow(0);
    c->edit_selected_task();
    QCOMPARE(answers_.dialogs_run, 1);
    QVERIFY(disabled);
    QCOMPARE(repo_->task(id)->value("title").toString(), QStringLiteral("keep"));
}

void TestWorkflowCenter::quick_task() {
    WorkflowCenter* c = make_center();
    c->show_section("workflow:today");
    // Spaces alone do not make a task, and spaces around a real title are trimmed.
    c->quick_edit->setText("   ");
    c->create_quick_task();
    QCOMPARE(repo_->tasks().size(), 0);
    c->quick_edit->setText(" 打电话 ");
    c->create_quick_task();
    QCOMPARE(c->quick_edit->text(), QString());
    // No date was typed, yet the task appears in today's list, where the user entered it.
    QCOMPARE(titles(listed()), QStringList{"打电话"});
}

// Two projects with the same name and style number give two identical entries. The choice
// therefore has to be followed by position, as looking it up by text would find the first one.
void TestWorkflowCenter::batch_change_takes_chosen_position() {
    const QString first = test::add_project(*repo_, {{"project_name", "同名"}, {"style_number", "S1"}});
    const QString second = test::add_project(*repo_, {{"project_name", "同名"}, {"style_number", "S1"}});
    const QString id = task({{"title", "t"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:tasks");
    c->task_table->selectRow(0);
    const int statuses = static_cast<int>(TASK_STATUSES.size());
    const int priorities = static_cast<int>(PRIORITIES.size());
    // The entries come as statuses, then priorities, then projects. Statuses plus priorities is
    // the index of the first project, and one more is the second.
    answers_.choice = statuses + priorities + 1;  // the second of the two alike entries
    c->set_prompts(answers_.prompts());
    c->batch_tasks();
    QCOMPARE(answers_.offered.size(), statuses + priorities + 2);
    QCOMPARE(answers_.offered[0], QStringLiteral("状态：待处理"));
    QCOMPARE(answers_.offered[statuses + priorities], QStringLiteral("项目：S1 同名"));
    // The offers follow the repository's listing, which need not be the order of creation, so the
    // expected id is taken from that listing.
    const QStringList projects{repo_->projects()[0].value("id").toString(),
                               repo_->projects()[1].value("id").toString()};
    QCOMPARE(repo_->task(id)->value("project_id").toString(), projects[1]);
    QVERIFY(projects.contains(first) && projects.contains(second));
}

void TestWorkflowCenter::failed_operation_is_shown() {
    task({{"title", "t"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:tasks");
    c->task_table->selectRow(0);
    const QString gone = repo_->tasks()[0].value("id").toString();
    // Removed through the repository without telling the center, so its model still holds the
    // outdated row.
    repo_->trash_task(gone);
    repo_->purge_task(gone);
    // The row is still listed; updating a task that is gone fails with the store's message.
    c->task_dropped(c->task_model->rows()[0].value("id").toString(), "doing", 0);
    QCOMPARE(answers_.warnings.size(), 1);
    // Recorded messages have the form "title|text", so this checks the title alone and leaves the
    // store's wording open.
    QVERIFY(answers_.warnings[0].startsWith(QStringLiteral("设计工作流|")));
    // After the failure the list was refreshed, and the missing task is gone from it.
    QCOMPARE(listed().size(), 0);
    // A backup to a folder that cannot be written says so.
    answers_.warnings.clear();
    // The parent in this path is a regular file, so no archive can be created there, whatever
    // rights the user running the test has.
    answers_.save_path = test::write_file(root_->file("plain-file"), "x") + "/backup.zip";
    c->set_prompts(answers_.prompts());
    c->backup_dialog();
    QCOMPARE(answers_.infos, QStringList());
    QCOMPARE(answers_.warnings.size(), 1);
}

void TestWorkflowCenter::task_set_template() {
    WorkflowCenter* c = make_center();
    c->show_section("workflow:templates");
    QStringList lines;
    for (int i = 0; i < c->template_list->count(); ++i) lines << c->template_list->item(i)->text();
    // The template is found by its text, so a change in the list's order does not break the test.
    // indexOf gives -1 when it is missing, hence the check.
    const int row = static_cast<int>(lines.indexOf(QStringLiteral("内置 · 材料与五金确认流程")));
    QVERIFY(row >= 0);
    c->template_list->setCurrentRow(row);
    // This template creates seven tasks directly, without asking for a project.
    c->create_from_template();
    const QList<WorkflowRow> rows = repo_->tasks();
    QStringList expected{"材料收集", "供应商询价", "色卡确认", "五金确认", "打样测试", "成本确认", "最终确认"};
    expected.sort();
    QCOMPARE(titles(rows), expected);
    for (const WorkflowRow& r : rows) {
        // Either NULL or an empty string is accepted as "no project".
        QVERIFY(r.value("project_id").isNull() || r.value("project_id").toString().isEmpty());
        QCOMPARE(r.value("task_type").toString(), QStringLiteral("其他"));
    }
}

void TestWorkflowCenter::project_template() {
    WorkflowCenter* c = make_center();
    c->show_section("workflow:templates");
    for (int i = 0; i < c->template_list->count(); ++i) {
        if (c->template_list->item(i)->text() == QStringLiteral("内置 · 标准包袋打板流程"))
            c->template_list->setCurrentRow(i);
    }
    bool ticked = false;
    answers_.fill = [&](QDialog& dialog) {
        // The dialog is only read here: the box for default tasks must be ticked already when a
        // project template opens it.
        if (auto* form = qobject_cast<ProjectDialog*>(&dialog)) ticked = form->default_tasks_check->isChecked();
    };
    c->set_prompts(answers_.prompts());
    c->create_from_template();
    QVERIFY(ticked);
    const QList<WorkflowRow> projects = repo_->projects();
    QCOMPARE(projects.size(), 1);
    // The project takes the template's name without the leading label for built-in templates.
    QCOMPARE(projects[0].value("project_name").toString(), QStringLiteral("标准包袋打板流程"));
    QCOMPARE(repo_->tasks().size(), 4);
    // The new project is selected as well, so the user lands on it.
    QCOMPARE(c->pattern_progress->selected_project_id, projects[0].value("id").toString());
}

// The fields are stored before the images; when only the images fail the user is told the
// project exists, and it is selected so that it is not created a second time.
void TestWorkflowCenter::project_images_failure_keeps_project() {
    WorkflowCenter* c = make_center();
    // The source picture itself stays intact; what gets lost later is the copy that the dialog
    // staged.
    const QString source = test::write_picture(root_->file("pics/a.png"));
    answers_.fill = [&](QDialog& dialog) {
        auto* form = qobject_cast<ProjectDialog*>(&dialog);
        // Staging comes first, since image_entries() then gives the path of the copy that the next
        // step deletes.
        form->stage_files({source});
        // The staged copy vanishes before the commit.
        QFile::remove(form->image_entries()[0]["path"].toString());
    };
    c->set_prompts(answers_.prompts());
    c->new_project();
    QCOMPARE(answers_.warnings.size(), 1);
    QVERIFY(answers_.warnings[0].startsWith(QStringLiteral("无法保存|项目资料已保存，图片未能保存：")));
    // The failed images did not undo the project, and no second one was made.
    QCOMPARE(repo_->projects().size(), 1);
    QCOMPARE(c->pattern_progress->selected_project_id, repo_->projects()[0].value("id").toString());
}

// Entering the completed section sets the stage filter and a flag. Leaving it clears both, so the
// filter ends at index 0 and the earlier choice of "in_progress" does not come back. Without a
// visit to the completed section that choice survives reopening the projects.
void TestWorkflowCenter::completed_filter_flag() {
    WorkflowCenter* c = make_center();
    QComboBox* stages = c->pattern_progress->stage_filter;
    c->show_section("workflow:projects");
    stages->setCurrentIndex(stages->findData(QStringLiteral("in_progress")));
    c->show_section("workflow:projects");
    QCOMPARE(stages->currentData().toString(), QStringLiteral("in_progress"));
    c->show_section("workflow:completed");
    QVERIFY(c->completed_filter_active);
    QCOMPARE(stages->currentData().toString(), QStringLiteral("completed_main"));
    c->show_section("workflow:projects");
    QVERIFY(!c->completed_filter_active);
    QCOMPARE(stages->currentIndex(), 0);
}

void TestWorkflowCenter::export_tasks_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pdf");
    QTest::addColumn<QString>("title");
    // The format follows the file's extension regardless of case.
    QTest::newRow("capital PDF") << "list.PDF" << true << "今日打样 工厂色卡";
    // Any name without a PDF extension would be a guess, so this row pins one: list.txt keeps its
    // name and receives CSV.
    QTest::newRow("txt gets CSV") << "list.txt" << false << "今日打样 工厂色卡";
    // 70 characters: drawn on one line, its end, status and due date fell off the page.
    QTest::newRow("long title wraps") << "long.pdf" << true
                                      << "今日打样：秋冬通勤托特包（头层牛皮 M3 金色五金）肩带加宽与内袋分区复核，"
                                         "确认工厂色卡、缝线密度、封边工艺与电镀批次后再安排第二轮样品评审";
    // The list's face draws these with the glyphs of lower characters (‒ 〜 ·); a search for the
    // range or the thickness must find them.
    QTest::newRow("punctuation") << "punctuation.pdf" << true << "今日打样 肩带25～45cm 厚1.2–1.4mm 款式・颜色";
    // These two characters lie above U+FFFF and take two UTF-16 units each, which must stay
    // together when the text is measured, wrapped and drawn.
    QTest::newRow("outside the basic plane") << "plane.pdf" << true << "今日打样 \U0002000B纹 手提 \U00020628";
    // Typed as e and a combining accent: drawn as the one letter, so that the accent stands on
    // its e and the text reads back "Céline".
    QTest::newRow("combining accent") << "accent.pdf" << true << "今日打样 Ce\u0301line 托特";
}

void TestWorkflowCenter::export_tasks() {
    QFETCH(QString, file);
    QFETCH(bool, pdf);
    QFETCH(QString, title);
    // Two of the four tasks are due today and contain the search word. The third lacks the word
    // and the fourth is due two weeks later.
    task({{"title", title}, {"due_date", "2024-05-15"}, {"status", "doing"}});
    task({{"title", "今日打样 待办"}, {"due_date", "2024-05-15"}});
    task({{"title", "今日其他"}, {"due_date", "2024-05-15"}});
    task({{"title", "下周"}, {"due_date", "2024-05-29"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:today");
    c->search_edit->setText("打样");
    // The filter asks for pending tasks, yet the one in progress is expected in the file as well:
    // the export follows the section and the search text, not this filter.
    c->status_filter->setCurrentIndex(c->status_filter->findData(QStringLiteral("pending")));
    answers_.save_path = root_->file(file);
    c->set_prompts(answers_.prompts());
    c->export_tasks_dialog();
    QCOMPARE(answers_.warnings, QStringList());
    if (pdf) {
        for (const char* tool : {"pdfinfo", "pdftotext"}) QIMU_REQUIRE_TOOL(tool, "poppler-utils");
        QProcess info;
        info.start("pdfinfo", {answers_.save_path});
        QVERIFY(info.waitForFinished(30000));
        // pdfinfo succeeds only when it can parse the file, so this comes before any look at the
        // text.
        QCOMPARE(info.exitCode(), 0);
        QProcess text;
        text.start("pdftotext", {answers_.save_path, "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString out = QString::fromUtf8(text.readAllStandardOutput());
        QVERIFY2(out.contains(QStringLiteral("设计工作流任务清单")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("2024-05-15")), qPrintable(out));
        // This range holds the CJK and Kangxi radicals, which look like ordinary characters but
        // are different code points. A text search would miss a word that was stored with them.
        QVERIFY2(!out.contains(QRegularExpression(QStringLiteral("[\\x{2E80}-\\x{2FDF}]"))), qPrintable(out));
        QVERIFY(!out.contains(QStringLiteral("今日其他")));
        // Every task reads back whole, its status and due date included, however its line wrapped.
        const auto squeezed = [](QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); };
        // The typed pair of e and accent is expected back as a single character. Titles without it
        // are unchanged, which the last PDF check uses to recognise this row.
        const QString drawn = QString(title).replace(QStringLiteral("Ce\u0301"), QStringLiteral("C\u00E9"));
        for (const QString& line :
             {drawn + "  进行中  2024-05-15", QStringLiteral("今日打样 待办  待处理  2024-05-15")})
            QVERIFY2(squeezed(out).contains(squeezed(line)), qPrintable(line + '\n' + out));
        // And every word ends inside the page's right margin.
        const test::ProgramRun boxes = test::run_program("pdftotext", {"-bbox", answers_.save_path, "-"}, 30000);
        QCOMPARE(boxes.exit_code, 0);
        const QRegularExpression page_width(QStringLiteral("<page width=\"([0-9.]+)\""));
        const double width = page_width.match(boxes.output).captured(1).toDouble();
        // A failed match converts to 0, so this also catches output without a page size, which
        // would make the margin check meaningless.
        QVERIFY2(width > 500, qPrintable(boxes.output));
        const QRegularExpression word(QStringLiteral("xMax=\"([0-9.]+)\"[^>]*>([^<]*)<"));
        int words = 0;
        // Each word's right edge is checked. On a page 595 points wide the limit is 595 - 48 + 1 =
        // 548, with one point allowed for rounding.
        for (auto it = word.globalMatch(boxes.output); it.hasNext(); ++words) {
            const auto match = it.next();
            // The writer keeps 80 of 120 dots per inch (48 pt) clear on the right as on the left.
            QVERIFY2(match.captured(1).toDouble() <= width - 48 + 1,
                     qPrintable(match.captured(2) + " ends at " + match.captured(1)));
        }
        // Without this the loop would pass on a page where no word was found.
        QVERIFY(words > 3);
        // The accented word is one run of six letters.
        if (drawn != title) QVERIFY2(boxes.output.contains(QStringLiteral(">C\u00E9line<")), qPrintable(boxes.output));
    } else {
        const QByteArray bytes = test::read_file(answers_.save_path);
        // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding. It is cut
        // off before the text is split.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        const QStringList lines =
            QString::fromUtf8(bytes.mid(3)).split(QRegularExpression("\r?\n"), Qt::SkipEmptyParts);
        QCOMPARE(
            lines[0],
            QStringLiteral(
                "title,task_type,priority,style_number,project_name,owner_name,start_date,due_date,progress_percent"));
        // The header and the two matching tasks.
        QCOMPARE(lines.size(), 3);
        // The order of the two tasks is not fixed here, so the title may be on either line.
        QVERIFY(lines[1].startsWith(title + ',') || lines[2].startsWith(title + ','));
    }
}

// A title too long for one row continues on indented rows set closer together than two tasks, so
// its continuation reads as part of it rather than as a task of its own.
void TestWorkflowCenter::wrapped_task_reads_as_one_block() {
    QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
    const QString first = QStringLiteral("甲款");
    const QString second = QStringLiteral("乙款");
    const QString tail = QStringLiteral(
        "：秋冬通勤托特包头层牛皮肩带加宽与内袋分区复核，确认工厂色卡、缝线密度、"
        "封边工艺与电镀批次后再安排第二轮样品评审，并同步更新版单与用料清单");
    // Both titles share the long tail and differ only in their first two characters, which is how
    // their first rows are told apart later.
    task({{"title", first + tail}, {"due_date", "2024-05-15"}, {"priority", "high"}});
    task({{"title", second + tail}, {"due_date", "2024-05-16"}, {"priority", "low"}});
    WorkflowCenter* c = make_center();
    c->show_section("workflow:tasks");
    answers_.save_path = root_->file("wrapped.pdf");
    c->set_prompts(answers_.prompts());
    c->export_tasks_dialog();
    QCOMPARE(answers_.warnings, QStringList());
    const test::ProgramRun boxes = test::run_program("pdftotext", {"-bbox", answers_.save_path, "-"}, 30000);
    QCOMPARE(boxes.exit_code, 0);

    // Rows of text: the left edge and the top of each, in reading order.
    struct Row {
        double left;
        double top;
        QString text;
    };
    QList<Row> rows;
    const QRegularExpression word(
        QStringLiteral("xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"[0-9.]+\">([^<]*)<"));
    // Words come in reading order. One whose top is within a point of the current row joins it,
    // and any other starts a new row.
    for (auto it = word.globalMatch(boxes.output); it.hasNext();) {
        const auto match = it.next();
        const double left = match.captured(1).toDouble();
        const double top = match.captured(2).toDouble();
        if (!rows.isEmpty() && qAbs(rows.last().top - top) < 1) {
            rows.last().left = std::min(rows.last().left, left);
            rows.last().text += match.captured(3);
        } else {
            rows.append({left, top, match.captured(3)});
        }
    }
    // Gives the index of the first row beginning with the text, or -1 when there is none.
    const auto starting = [&](const QString& start) {
        for (qsizetype i = 0; i < rows.size(); ++i)
            if (rows[i].text.startsWith(start)) return i;
        return qsizetype(-1);
    };
    const qsizetype a = starting(first);
    const qsizetype b = starting(second);
    // Greater than 0, not just found: something must stand above the first task, and the row
    // before each task is read below.
    QVERIFY2(a > 0 && b > 0, qPrintable(boxes.output));
    // A task's rows run up to the next task or to the end of the output. With tasks at rows 2 and
    // 5 of 8, the spans are 2 to 5 and 5 to 8. Anything printed after the list would be taken for
    // part of the last task.
    const qsizetype task_a_end = a < b ? b : rows.size();
    const qsizetype task_b_end = a < b ? rows.size() : a;
    for (const auto& [start, end] : {std::pair{a, task_a_end}, std::pair{b, task_b_end}}) {
        // A title that fitted on one row would leave nothing to check.
        QVERIFY2(end - start >= 2, qPrintable(rows[start].text));
        for (qsizetype i = start + 1; i < end; ++i) {
            // Indented under the task's first row, and nearer to the row above than the next task
            // is to its previous row.
            QVERIFY2(rows[i].left >= rows[start].left + 15, qPrintable(rows[i].text));
            const double within = rows[i].top - rows[i - 1].top;
            // The later of the two tasks has the other one directly above it, so this is the
            // distance from the end of one task to the start of the next.
            const double between = rows[std::max(a, b)].top - rows[std::max(a, b) - 1].top;
            QVERIFY2(within < between - 3, qPrintable(QStringLiteral("%1 vs %2").arg(within).arg(between)));
        }
    }
}

void TestWorkflowCenter::reminders() {
    const QString id = task({{"title", "回电"}, {"due_date", "2024-05-15"}});
    // Far in the past, so the reminder is due whatever the real clock says.
    repo_->create_reminder(id, "2020-01-01T09:00:00");
    WorkflowCenter* c = make_center();
    QSignalSpy notes(c, &WorkflowCenter::notification_requested);
    repo_->set_setting("notifications_enabled", "0");
    c->check_reminders();
    QCOMPARE(notes.size(), 0);
    // While notifications are off the reminder is not used up. It stays due and is delivered once
    // they are switched on.
    QCOMPARE(repo_->due_reminders().size(), 1);
    repo_->set_setting("notifications_enabled", "1");
    c->check_reminders();
    QCOMPARE(notes.size(), 1);
    // The text joins three parts with dots, and the middle one is empty for this task.
    QCOMPARE(notes[0], (QVariantList{QStringLiteral("设计工作流提醒"), QStringLiteral("回电 ·  · 2024-05-15")}));
    // A delivered reminder is no longer due, so the next check does not repeat it.
    QCOMPARE(repo_->due_reminders().size(), 0);
}

void TestWorkflowCenter::trash_restore_and_purge() {
    const QString id = task({{"title", "gone"}});
    repo_->trash_task(id);
    WorkflowCenter* c = make_center();
    c->show_section("workflow:trash");
    QCOMPARE(c->trash_task_list->topLevelItemCount(), 1);
    QCOMPARE(c->trash_task_list->topLevelItem(0)->text(1), QStringLiteral("待处理"));
    c->trash_task_list->setCurrentItem(c->trash_task_list->topLevelItem(0));
    // Purging cannot be undone, so it asks first. With "no" as the answer the task must still be
    // in the trash.
    answers_.answer = false;
    c->set_prompts(answers_.prompts());
    c->purge_trash();
    QCOMPARE(answers_.questions.size(), 1);
    QCOMPARE(c->trash_task_list->topLevelItemCount(), 1);
    c->restore_trash();
    QCOMPARE(c->trash_task_list->topLevelItemCount(), 0);
    QCOMPARE(repo_->tasks().size(), 1);
    repo_->trash_task(id);
    // The task was trashed through the repository, so the list has to be refreshed before the item
    // can be selected again.
    c->refresh();
    c->trash_task_list->setCurrentItem(c->trash_task_list->topLevelItem(0));
    answers_.answer = true;
    c->set_prompts(answers_.prompts());
    c->purge_trash();
    QVERIFY(!repo_->task(id).has_value());
}

void TestWorkflowCenter::settings_read_back() {
    WorkflowCenter* c = make_center();
    answers_.fill = [](QDialog& dialog) {
        // The fields are found by object name, which here equals the key of the setting. Index 2
        // is the calendar view and index 3 is HKD, as the stored values below confirm.
        dialog.findChild<QComboBox*>("default_task_view")->setCurrentIndex(2);
        dialog.findChild<QComboBox*>("default_currency")->setCurrentIndex(3);
        dialog.findChild<QCheckBox*>("notifications_enabled")->setChecked(false);
    };
    c->set_prompts(answers_.prompts());
    c->show_settings();
    QCOMPARE(repo_->get_setting("default_task_view").toString(), QStringLiteral("calendar"));
    QCOMPARE(repo_->get_setting("default_currency").toString(), QStringLiteral("HKD"));
    QCOMPARE(repo_->get_setting("notifications_enabled").toString(), QStringLiteral("0"));
    QString shown_view;
    bool shown_notifications = true;
    answers_.fill = [&](QDialog& dialog) {
        shown_view = dialog.findChild<QComboBox*>("default_task_view")->currentData().toString();
        shown_notifications = dialog.findChild<QCheckBox*>("notifications_enabled")->isChecked();
    };
    // The second dialog is only opened to be read, and is cancelled so that it stores nothing.
    answers_.dialog_result = QDialog::Rejected;
    c->set_prompts(answers_.prompts());
    c->show_settings();
    QCOMPARE(shown_view, QStringLiteral("calendar"));
    QVERIFY(!shown_notifications);
    // The next center starts its task page on the stored view.
    center_.reset();
    // The old center was destroyed first, so the view can only have come from the stored setting.
    QCOMPARE(make_center()->view_combo->currentData().toString(), QStringLiteral("calendar"));
}

// Widgets need a full QApplication, unlike tests that touch only the repository.
QTEST_MAIN(TestWorkflowCenter)
#include "tst_workflow_center.moc"
