/*
 * Exercises the task side of DesignWorkflowRepository on a new temporary database per test and
 * data row, from creation defaults through views, search, links, repeats and reminders to trash
 * and purge. Tests write through the repository and read back through its listings, passing a
 * fixed day or time where a result depends on the clock. Rules of the schema are told apart from
 * rules of the repository by exception type: SQLite::Exception against WorkflowValidationError.
 * The last tests watch the connection that reads reuse, first with commits from other writers and
 * then with several reader threads.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <QTest>

#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// A missing key and a NULL column both come out as an empty string, so tests that care about NULL
// call isNull() on the value instead.
QString str(const QVariantMap& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// Keeps the order of the rows, which the ordering tests rely on. It works for any list of maps
// with a title, so checklist items go through it as well as tasks.
template <class Row>
QStringList titles(const QList<Row>& rows) {
    QStringList out;
    for (const auto& r : rows) out << str(r, "title");
    return out;
}

// Sunday 12 May 2024: its week runs from Monday 6 May.
const QDate SUNDAY(2024, 5, 12);

}  // namespace

class TestWorkflowTasks : public QObject {
    Q_OBJECT
private slots:
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("design_workflow.db")));
    }
    // The repository is released before the root, as its database file lies at a path the root
    // handed out.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void create_defaults_and_history();
    void completion_rules();
    void views_data();
    void views();
    void ordering_and_search();
    void equal_tasks_keep_stored_order();
    void trash_and_purge();
    void checklist_order();
    void links();
    void repeats_data();
    void repeats();
    void repeat_skips_bad_template();
    void reminders();
    void migration_report_reader();
    void repeated_reads_see_every_commit_data();
    void repeated_reads_see_every_commit();
    void reads_from_several_threads();

private:
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

// Checks what a task gets when just a title is given, what a project link adds to its row and to
// the project's history, and which bad input is refused.
void TestWorkflowTasks::create_defaults_and_history() {
    const QString id = repo_->create_task({{"title", "  打样  "}});
    const QVariantMap t = *repo_->task(id);
    QCOMPARE(str(t, "title"), QStringLiteral("打样"));
    QCOMPARE(str(t, "status"), QStringLiteral("pending"));
    QCOMPARE(str(t, "priority"), QStringLiteral("中"));
    QCOMPARE(str(t, "task_type"), QStringLiteral("其他"));
    // Without a project both the id and the joined project name are null, not empty text.
    QVERIFY(t.value(QStringLiteral("project_id")).isNull());
    QVERIFY(t.value(QStringLiteral("project_name")).isNull());

    const QString project = repo_->create_project({{"project_name", "托特"}, {"style_name", "经典款"}});
    const QString linked = repo_->create_task({{"title", "色卡"}, {"project_id", project}});
    // style_name was set on the project, not on the task, so the task row picks it up from the
    // linked project.
    QCOMPARE(str(*repo_->task(linked), "style_name"), QStringLiteral("经典款"));
    const auto created = repo_->history(project, QStringLiteral("task_created"));
    QCOMPARE(created.size(), 1);
    QCOMPARE(str(created[0], "description"), QStringLiteral("新增关联任务：色卡"));
    // Compared as exact text, so the space after the colon is part of the stored JSON format.
    QCOMPARE(str(created[0], "new_value_json"), QStringLiteral("{\"task_id\": \"%1\"}").arg(linked));

    try {
        repo_->create_task({{"title", "  "}});
        // QFAIL records the failure and returns from the function; it does not throw, so the
        // handler below cannot swallow it.
        QFAIL("an empty title was accepted");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("任务标题不能为空。"));
    }
    // The title is fine here; the unknown project is rejected by the database itself, hence the
    // SQLite exception type.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception,
                             repo_->create_task({{"title", "x"}, {"project_id", "no-such-project"}}));
    // The two valid tasks. Neither refused call left a row behind.
    QCOMPARE(repo_->tasks().size(), 2);
}

// The completion stamp belongs to the change of status in update_task(), not to the status value
// as such.
void TestWorkflowTasks::completion_rules() {
    const QString id = repo_->create_task({{"title", "A"}});
    repo_->update_task(id, {{"status", "completed"}});
    QVariantMap t = *repo_->task(id);
    // 19 characters is the length of a timestamp such as 2024-05-12T09:00:00, without fractions or
    // zone.
    QCOMPARE(str(t, "completed_at").size(), 19);
    QCOMPARE(t.value(QStringLiteral("progress_percent")).toInt(), 100);
    repo_->update_task(id, {{"status", "pending"}});
    t = *repo_->task(id);
    // Reopening clears the stamp but leaves the progress at 100; the earlier figure is not brought
    // back.
    QCOMPARE(str(t, "completed_at"), QString());
    QCOMPARE(t.value(QStringLiteral("progress_percent")).toInt(), 100);

    // Created as completed, so no update has stamped it. With no dates and no stamp, it has
    // nothing that would place it in the today view.
    const QString direct = repo_->create_task({{"title", "B"}, {"status", "completed"}});
    QCOMPARE(str(*repo_->task(direct), "completed_at"), QString());
    QVERIFY(!titles(repo_->tasks(QStringLiteral("today"))).contains(QStringLiteral("B")));

    try {
        repo_->update_task(QStringLiteral("missing"), {{"title", "x"}});
        QFAIL("a missing task was updated");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("任务不存在。"));
    }
}

// Names the tasks each view must return out of the set built in views(). Both lists are sorted
// before comparing, so the order here carries no meaning.
void TestWorkflowTasks::views_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<QStringList>("expected");
    // Covers tasks due, starting or pinned today, open ones already overdue, and one completed
    // today.
    QTest::newRow("today") << "today"
                           << QStringList{"due today", "starts today", "pinned", "overdue open", "done today"};
    // The week is 6 to 12 May. "monday" sits on its first day and counts; "last week", due 5 May,
    // falls one day short. Cancelled and completed tasks stay in, while a pin alone does not bring
    // a task in.
    QTest::newRow("week") << "week" << QStringList{"due today",         "starts today", "overdue open",
                                                   "overdue cancelled", "monday",       "done today"};
    // Due 11 May and still waiting. The cancelled and completed tasks are past due as well but are
    // left out, and a task due on the day itself is not overdue yet.
    QTest::newRow("overdue") << "overdue" << QStringList{"overdue open"};
    QTest::newRow("all") << "all"
                         << QStringList{"due today", "starts today", "pinned",    "overdue open", "overdue cancelled",
                                        "undated",   "monday",       "last week", "done today"};
}

void TestWorkflowTasks::views() {
    QFETCH(QString, view);
    QFETCH(QStringList, expected);
    // Takes the values by copy and adds the title to them, so each call below can pass a literal
    // map.
    const auto add = [&](const char* title, QVariantMap values) {
        values.insert(QStringLiteral("title"), QString::fromUtf8(title));
        return repo_->create_task(values);
    };
    add("due today", {{"due_date", "2024-05-12"}});
    add("starts today", {{"start_date", "2024-05-12"}});
    add("pinned", {{"pinned_today", 1}});
    add("overdue open", {{"due_date", "2024-05-11"}, {"status", "waiting"}});
    add("overdue cancelled", {{"due_date", "2024-05-10"}, {"status", "cancelled"}});
    add("undated", {});
    add("monday", {{"due_date", "2024-05-06"}, {"status", "completed"}});
    add("last week", {{"due_date", "2024-05-05"}, {"status", "completed"}});
    // Its due date lies before the week and its status is closed, so neither makes it overdue; its
    // start and completion dates both fall within the week.
    add("done today", {{"due_date", "2024-05-01"},
                       {"status", "completed"},
                       {"completed_at", "2024-05-12T09:00:00"},
                       {"start_date", "2024-05-09"}});
    const QString trashed = add("trashed", {{"due_date", "2024-05-12"}});
    repo_->trash_task(trashed);

    // After the view come search text, filters, limit, offset and the day to treat as today.
    // Passing SUNDAY keeps the result independent of the real clock.
    QStringList got = titles(repo_->tasks(view, {}, {}, 5000, 0, SUNDAY));
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
    // The deleted filter brings up trashed tasks while the view's own condition still applies.
    // This one is due on SUNDAY, which fits every view but overdue.
    QCOMPARE(titles(repo_->tasks(view, {}, {{"deleted", 1}}, 5000, 0, SUNDAY)).contains(QStringLiteral("trashed")),
             view != QLatin1String("overdue"));
}

void TestWorkflowTasks::ordering_and_search() {
    repo_->create_task({{"title", "low dated"}, {"priority", "低"}, {"due_date", "2024-01-01"}});
    repo_->create_task({{"title", "mid dated"}, {"due_date", "2024-01-01"}});
    repo_->create_task({{"title", "mid undated"}});
    repo_->create_task({{"title", "urgent"}, {"priority", "紧急"}, {"due_date", "2025-01-01"}});
    repo_->create_task({{"title", "odd priority"}, {"priority", "whenever"}});
    // Priority decides first, and within 中 the undated task precedes the dated one. An unknown
    // priority is not an error; it ranks below 中 and no later than 低.
    QCOMPARE(titles(repo_->tasks()), QStringList({"urgent", "mid undated", "mid dated", "odd priority", "low dated"}));

    // The two tasks differ just where % and _ would act as LIKE wildcards. Unescaped, "50%" would
    // also find "进度 500" and "a_b" would also find "axb".
    repo_->create_task({{"title", "进度 50%"}, {"notes", "a_b"}});
    repo_->create_task({{"title", "进度 500"}, {"notes", "axb"}});
    QCOMPARE(titles(repo_->tasks(QStringLiteral("all"), QStringLiteral("50%"))), QStringList({"进度 50%"}));
    // The match is in the notes, so the search covers more than the title.
    QCOMPARE(titles(repo_->tasks(QStringLiteral("all"), QStringLiteral("a_b"))), QStringList({"进度 50%"}));
    QCOMPARE(repo_->tasks(QStringLiteral("all"), QStringLiteral("URGENT")).size(), 1);
    QCOMPARE(repo_->tasks(QStringLiteral("all"), {}, {{"priority", "紧急"}}).size(), 1);
    // Limit 2, offset 1: a full page, since far more than three tasks exist.
    QCOMPARE(repo_->tasks(QStringLiteral("all"), {}, {}, 2, 1).size(), 2);
}

// Gives one task a checklist item, a link, a reminder and an attachment, then follows it through a
// refused purge, the trash and the final purge.
void TestWorkflowTasks::trash_and_purge() {
    const QString project = repo_->create_project({{"project_name", "P"}});
    const QString id = repo_->create_task({{"title", "A"}, {"project_id", project}});
    repo_->add_checklist(id, QStringLiteral("一"));
    repo_->add_link(QStringLiteral("asset"), 42, id);
    repo_->create_reminder(id, QStringLiteral("2024-05-12T09:00:00"));
    const QString attachment = repo_->add_attachment_bytes("data", QStringLiteral("note.txt"), {}, id);
    // The path has to be worked out now, because the purge removes the attachment row that holds
    // it.
    const QString file = QDir(repo_->attachments_dir).filePath(str(*repo_->attachment(attachment), "relative_path"));

    try {
        // Purging is final, so it demands the trash as a first step. The check after the handler
        // confirms that the refusal left the task in place.
        repo_->purge_task(id);
        QFAIL("a live task was purged");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("任务必须先进入回收站。"));
    }
    QVERIFY(repo_->task(id));

    repo_->trash_task(id);
    // Trashing twice is harmless and logs nothing new, which the single history entry below
    // proves.
    repo_->trash_task(id);
    const auto updates = repo_->history(project, QStringLiteral("task_updated"));
    QCOMPARE(updates.size(), 1);
    QCOMPARE(str(updates[0], "description"), QStringLiteral("任务“A”已更新"));
    // Records just the field that changed, with its value before the change.
    QCOMPARE(str(updates[0], "old_value_json"), QStringLiteral("{\"is_deleted\": 0}"));
    QVERIFY(repo_->tasks().isEmpty());

    // The task takes its dependents along: checklist, links, attachment row, the file on disk and
    // the reminder.
    repo_->purge_task(id);
    QVERIFY(!repo_->task(id));
    QVERIFY(repo_->checklist(id).isEmpty());
    QVERIFY(repo_->links(id).isEmpty());
    QVERIFY(!repo_->attachment(attachment));
    QVERIFY(!QFile::exists(file));
    // The reminder was set for 09:00, so at 10:00 it would be listed if the purge had left it
    // active.
    QVERIFY(repo_->due_reminders(QDateTime(SUNDAY, QTime(10, 0))).isEmpty());
}

// Tasks that tie on the sort keys must come out in the order they were stored, whatever their
// status, and paging must cut that same sequence.
void TestWorkflowTasks::equal_tasks_keep_stored_order() {
    for (const char* status : {"waiting", "doing", "completed", "pending"})
        repo_->create_task({{"title", QString::fromLatin1(status)}, {"status", QString::fromLatin1(status)}});
    // Texts order as strings do, by UTF-16 code unit: U+1F600 before U+FF21 although its UTF-8 is larger.
    repo_->create_task({{"title", "fullwidth"}, {"due_date", "\uFF21"}});
    // Stored after "fullwidth" but listed before it. Its leading surrogate D83D is below FF21,
    // while its first UTF-8 byte F0 is above EF, so a bytewise comparison in SQLite would swap the
    // two.
    repo_->create_task({{"title", "emoji"}, {"due_date", "\U0001F600"}});
    // Gives all rows one updated_at, so that a difference in write time cannot decide the order.
    // Going through SQL avoids the new stamp an ordinary update could set.
    repo_->transaction(
        [](SQLite::Database& db) { db.exec("UPDATE workflow_tasks SET updated_at = '2024-01-01T00:00:00'"); });
    const QStringList all = {"waiting", "doing", "completed", "pending", "emoji", "fullwidth"};
    QCOMPARE(titles(repo_->tasks()), all);
    // Limit 2 and offset 2 must return positions 2 and 3 of the full listing. An unstable order
    // between ties would repeat or lose tasks across pages.
    QCOMPARE(titles(repo_->tasks(QStringLiteral("all"), {}, {}, 2, 2)), all.mid(2, 2));
}

// Items keep the order in which they were added; ticking one off does not move it.
void TestWorkflowTasks::checklist_order() {
    const QString id = repo_->create_task({{"title", "A"}});
    const QString first = repo_->add_checklist(id, QStringLiteral(" 裁片 "));
    repo_->add_checklist(id, QStringLiteral("车缝"));
    // A null text is stored as an empty item, in contrast to a task title, where blank input is
    // refused.
    repo_->add_checklist(id, QString());
    repo_->complete_checklist(first);
    const auto items = repo_->checklist(id);
    QCOMPARE(items.size(), 3);
    QCOMPARE(titles(items), QStringList({"裁片", "车缝", ""}));
    // Positions count from 0, so the third item has 2.
    QCOMPARE(items[2].value(QStringLiteral("sort_order")).toInt(), 2);
    QCOMPARE(items[0].value(QStringLiteral("is_completed")).toInt(), 1);
    // The second argument set to false takes the tick back.
    repo_->complete_checklist(first, false);
    QCOMPARE(repo_->checklist(id)[0].value(QStringLiteral("is_completed")).toInt(), 0);
    // No repository message for an unknown task here; the insert fails in the database.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, repo_->add_checklist(QStringLiteral("missing"), QStringLiteral("x")));
}

void TestWorkflowTasks::links() {
    const QString project = repo_->create_project({{"project_name", "P"}});
    const QString task = repo_->create_task({{"title", "A"}, {"project_id", project}});
    repo_->add_link(QStringLiteral("asset"), 7, {}, project, QStringLiteral("参考素材"));
    // Adding this asset link again stores a second row, which the count of 2 confirms.
    repo_->add_link(QStringLiteral("asset"), 7, {}, project, QStringLiteral("参考素材"));
    QCOMPARE(repo_->links({}, project).size(), 2);

    const QString first = repo_->add_link(QStringLiteral("board"), QStringLiteral("b1"), task, project, {},
                                          {{"board_item_id", "card-1"}});
    // Repeating this board link, with the same owner, target and metadata, returns the existing id
    // and adds nothing, unlike the asset links above.
    const QString again = repo_->add_link(QStringLiteral("board"), QStringLiteral("b1"), task, project, {},
                                          {{"board_item_id", "card-1"}});
    QCOMPARE(again, first);
    const auto task_links = repo_->links(task);
    QCOMPARE(task_links.size(), 1);
    QCOMPARE(str(task_links[0], "id"), first);
    QCOMPARE(str(task_links[0], "target_id"), QStringLiteral("b1"));
    QCOMPARE(str(task_links[0], "metadata_json"), QStringLiteral("{\"board_item_id\": \"card-1\"}"));
    // Index 0 is the first asset link. It was added without metadata, and that is stored as an
    // empty JSON object, not as NULL.
    QCOMPARE(str(repo_->links({}, project)[0], "metadata_json"), QStringLiteral("{}"));
    QCOMPARE(str(repo_->links({}, project)[0], "target_id"), QStringLiteral("7"));
    // No owner given means no links, not the links of everyone.
    QVERIFY(repo_->links().isEmpty());
    try {
        repo_->add_link(QStringLiteral("asset"), 1);
        QFAIL("a link without owner was stored");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("关联必须属于任务或项目。"));
    }
}

// Each row gives a rule, an interval, the template's due date, the last day to generate for, and
// the due dates that must appear.
void TestWorkflowTasks::repeats_data() {
    QTest::addColumn<QString>("rule");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("due");
    QTest::addColumn<QDate>("through");
    QTest::addColumn<QStringList>("dates");
    // The template's own date, 9 May, gets no copy, while the last day, 12 May, is included.
    QTest::newRow("daily x3") << "daily" << 1 << "2024-05-09" << SUNDAY
                              << QStringList{"2024-05-10", "2024-05-11", "2024-05-12"};
    QTest::newRow("daily, interval 0 counts as 1")
        << "daily" << 0 << "2024-05-11" << SUNDAY << QStringList{"2024-05-12"};
    // 10 May 2024 is a Friday, so the weekend of the 11th and 12th is stepped over.
    QTest::newRow("workday friday to monday")
        << "workday" << 1 << "2024-05-10" << QDate(2024, 5, 13) << QStringList{"2024-05-13"};
    // Steps of 14 days: 15 and 29 April. The next would be 13 May, one day past the limit.
    QTest::newRow("weekly x2") << "weekly" << 2 << "2024-04-01" << SUNDAY << QStringList{"2024-04-15", "2024-04-29"};
    // The 31st turns into the 28th, even though February 2024 has 29 days, and March stays on the
    // 28th instead of returning to the 31st.
    QTest::newRow("monthly 31st to 28th")
        << "monthly" << 1 << "2024-01-31" << QDate(2024, 3, 30) << QStringList{"2024-02-28", "2024-03-28"};
    // Month arithmetic must carry into the year: January 2023 plus 11 is December 2023, plus 11
    // again is November 2024. The next step, October 2025, is past the limit.
    QTest::newRow("monthly, long interval")
        << "monthly" << 11 << "2023-01-15" << QDate(2024, 12, 31) << QStringList{"2023-12-15", "2024-11-15"};
    QTest::newRow("custom makes none") << "custom" << 1 << "2024-05-01" << SUNDAY << QStringList{};
    // The first possible copy would come after 1 June, well beyond the limit.
    QTest::newRow("base in the future") << "daily" << 1 << "2024-06-01" << SUNDAY << QStringList{};
}

// Generates copies from one template and checks their count, dates and fields, then runs again to
// show that nothing is made twice.
void TestWorkflowTasks::repeats() {
    QFETCH(QString, rule);
    QFETCH(int, interval);
    QFETCH(QString, due);
    QFETCH(QDate, through);
    QFETCH(QStringList, dates);
    // The template is already completed, which does not stop it from producing copies.
    const QString id = repo_->create_task({{"title", "周报"},
                                           {"repeat_rule", rule},
                                           {"repeat_interval", interval},
                                           {"due_date", due},
                                           {"start_date", "2024-01-01"},
                                           {"status", "completed"}});
    QCOMPARE(repo_->generate_repeating_tasks(through), dates.size());
    QStringList got;
    for (const auto& t : repo_->tasks()) {
        // tasks() returns the template along with its copies, so it is passed over by id.
        if (str(t, "id") == id) continue;
        got << str(t, "due_date");
        QCOMPARE(str(t, "status"), QStringLiteral("pending"));
        // Copies do not repeat themselves; otherwise each run would start new chains from them.
        QCOMPARE(str(t, "repeat_rule"), QStringLiteral("none"));
        // Just the due date moves. The start date is copied from the template unchanged.
        QCOMPARE(str(t, "start_date"), QStringLiteral("2024-01-01"));
        // The key is template id, colon, due date, for example "<id>:2024-05-10". It marks one
        // occurrence of one template.
        QCOMPARE(str(*repo_->task(str(t, "id")), "repeat_instance_key"), id + QLatin1Char(':') + str(t, "due_date"));
    }
    got.sort();
    QCOMPARE(got, dates);
    // The same range once more yields 0, as every occurrence in it has been generated.
    QCOMPARE(repo_->generate_repeating_tasks(through), 0);
}

// One unusable template must not stop the others, and one in the trash must produce nothing.
void TestWorkflowTasks::repeat_skips_bad_template() {
    repo_->create_task({{"title", "坏"}, {"repeat_rule", "daily"}, {"due_date", "2024/05/01"}});
    const QString good = repo_->create_task({{"title", "好"}, {"repeat_rule", "daily"}, {"due_date", "2024-05-10"}});
    const QString trashed = repo_->create_task({{"title", "删"}, {"repeat_rule", "daily"}, {"due_date", "2024-05-10"}});
    repo_->trash_task(trashed);
    // Both copies come from "好", for 11 and 12 May. The slashed date cannot be used as a base and
    // is passed over without an exception.
    QCOMPARE(repo_->generate_repeating_tasks(SUNDAY), 2);
    // An instance stays generated even after it was trashed.
    for (const auto& t : repo_->tasks()) {
        // Copies carry the rule "none" while the templates keep "daily", so this trashes the
        // copies alone.
        if (str(t, "repeat_rule") == QLatin1String("none")) repo_->trash_task(str(t, "id"));
    }
    QCOMPARE(repo_->generate_repeating_tasks(SUNDAY), 0);
    Q_UNUSED(good);
}

// Follows one reminder from creation through notification and snooze, then through changes to the
// state of its task.
void TestWorkflowTasks::reminders() {
    const QString id =
        repo_->create_task({{"title", "确认色卡"}, {"style_number", "QM-1"}, {"due_date", "2024-05-12"}});
    const QString reminder = repo_->create_reminder(id, QStringLiteral("2024-05-12T09:00:00"));
    // The same task and time give back the existing reminder, so the user is not reminded twice.
    QCOMPARE(repo_->create_reminder(id, QStringLiteral("2024-05-12T09:00:00")), reminder);
    // Checks the edge: one second early it is not due, at exactly 09:00 it is.
    QVERIFY(repo_->due_reminders(QDateTime(SUNDAY, QTime(8, 59, 59))).isEmpty());
    auto due = repo_->due_reminders(QDateTime(SUNDAY, QTime(9, 0)));
    QCOMPARE(due.size(), 1);
    QCOMPARE(str(due[0], "id"), reminder);
    // The row brings title and style number from the task, so a notification needs no second
    // lookup.
    QCOMPARE(str(due[0], "title"), QStringLiteral("确认色卡"));
    QCOMPARE(str(due[0], "style_number"), QStringLiteral("QM-1"));

    repo_->mark_reminder_notified(reminder);
    // Once notified it stays out of the list, however late the time asked for.
    QVERIFY(repo_->due_reminders(QDateTime(SUNDAY, QTime(23, 0))).isEmpty());

    // snooze_reminder() takes no time argument, so the test reads the clock on both sides of the
    // call. Nine minutes after the earlier reading is too soon; ten minutes and a second after the
    // later one must be due.
    const QDateTime before = QDateTime::currentDateTime();
    repo_->snooze_reminder(reminder, 10);
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(repo_->due_reminders(before.addSecs(9 * 60)).isEmpty());
    QCOMPARE(repo_->due_reminders(after.addSecs(10 * 60 + 1)).size(), 1);

    // Finished and trashed tasks are not reminded.
    repo_->update_task(id, {{"status", "completed"}});
    QVERIFY(repo_->due_reminders(after.addSecs(3600)).isEmpty());
    // Reopening the task brings the reminder back without touching it, so completion hides a
    // reminder and does not use it up.
    repo_->update_task(id, {{"status", "doing"}});
    QCOMPARE(repo_->due_reminders(after.addSecs(3600)).size(), 1);
    repo_->trash_task(id);
    QVERIFY(repo_->due_reminders(after.addSecs(3600)).isEmpty());
}

void TestWorkflowTasks::migration_report_reader() {
    QVERIFY(repo_->migration_report().isEmpty());
    // The rows go in through SQL, with "b" before "a" and equal timestamps, so the order read back
    // cannot come from the order of insertion.
    auto db = repo_->connect(true);
    db->exec(
        "INSERT INTO workflow_migration_report VALUES ('b', 'project_stage', 'p', 'x', '待分配', 'n', "
        "'2024-01-01T00:00:00')");
    db->exec(
        "INSERT INTO workflow_migration_report VALUES ('a', 'project_stage', 'p', 'y', '待分配', 'n', "
        "'2024-01-01T00:00:00')");
    // Lets go of the test's own connection before the repository reads.
    db.reset();
    const auto report = repo_->migration_report();
    QCOMPARE(report.size(), 2);
    QCOMPARE(str(report[0], "id"), QStringLiteral("a"));
}

// The listings read through a connection kept open between calls; a commit made anywhere after a
// read must show in the next one, as it did on a fresh connection.
void TestWorkflowTasks::repeated_reads_see_every_commit_data() {
    // Says who commits between the two rounds of reads: the repository under test, a second one on
    // the same file, or raw SQL.
    QTest::addColumn<QString>("writer");
    QTest::newRow("same repository") << QStringLiteral("same");
    QTest::newRow("another repository") << QStringLiteral("other");
    QTest::newRow("plain connection") << QStringLiteral("plain");
}

void TestWorkflowTasks::repeated_reads_see_every_commit() {
    QFETCH(QString, writer);
    const QString first = repo_->create_task({{"title", "first"}});
    // These reads come first on purpose: they put the kept connection to use, so that it could
    // hold an outdated view when the write follows.
    QCOMPARE(titles(repo_->tasks()), QStringList({"first"}));
    QCOMPARE(repo_->counts().value(QStringLiteral("tasks")).toInt(), 1);
    QCOMPARE(str(*repo_->task(first), "title"), QStringLiteral("first"));

    if (writer == QLatin1String("same")) {
        repo_->create_task({{"title", "second"}});
        repo_->update_task(first, {{"title", "renamed"}});
    } else if (writer == QLatin1String("other")) {
        DesignWorkflowRepository other(repo_->database_path);
        other.create_task({{"title", "second"}});
        other.update_task(first, {{"title", "renamed"}});
    } else {
        // The second task comes from another repository, but the rename goes through a bare
        // connection, so no repository code takes part in that commit and the reader has to find
        // it in the database.
        DesignWorkflowRepository other(repo_->database_path);
        other.create_task({{"title", "second"}});
        auto db = open_sqlite(repo_->database_path);
        db->exec("UPDATE workflow_tasks SET title = 'renamed' WHERE title = 'first'");
    }
    // Sorted because the listing order is not the point here, just that both commits are visible.
    QStringList listed = titles(repo_->tasks());
    listed.sort();
    QCOMPARE(listed, QStringList({"renamed", "second"}));
    QCOMPARE(repo_->counts().value(QStringLiteral("tasks")).toInt(), 2);
    QCOMPARE(str(*repo_->task(first), "title"), QStringLiteral("renamed"));
}

// The kept connection is lent to one caller at a time: reads on worker threads while the GUI
// thread writes and reads neither fail nor see half a listing.
void TestWorkflowTasks::reads_from_several_threads() {
    // These 20 exist before any reader starts and the main thread adds 20 more, so a complete
    // listing holds between 20 and 40 tasks.
    for (int i = 0; i < 20; ++i) repo_->create_task({{"title", QStringLiteral("t%1").arg(i)}});
    std::atomic<int> failures{0};
    std::atomic<int> odd_sizes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                // An exception leaving a std::thread function would end the whole process, so it
                // is counted here and judged on the main thread after the joins.
                try {
                    const qsizetype n = repo_->tasks().size();
                    if (n < 20 || n > 40) ++odd_sizes;
                    // The result is dropped; the call is there to mix a second kind of read into
                    // the contention.
                    repo_->counts();
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        repo_->create_task({{"title", QStringLiteral("u%1").arg(i)}});
        // After writing number i there are 20 + i + 1 tasks, so the writer must see at least its
        // own commit: 21 for i = 0.
        QVERIFY(repo_->tasks().size() >= 21 + i);
    }
    // The lambdas hold references to the counters and reach repo_ through this object, so they
    // must finish before the totals are read.
    for (std::thread& thread : readers) thread.join();
    QCOMPARE(failures.load(), 0);
    QCOMPARE(odd_sizes.load(), 0);
    QCOMPARE(repo_->tasks().size(), 40);
}

// No widgets are used, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(TestWorkflowTasks)
#include "tst_workflow_tasks.moc"
