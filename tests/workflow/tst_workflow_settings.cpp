/*
 * Checks the workflow repository's dashboard counters, settings, templates, CSV export and
 * recovery snapshots against a real SQLite file in a temporary data root. Qt Test calls init() and
 * cleanup() around each test function and each data row, so a row or setting left by one case is
 * not seen by the next. Tests act through the repository's own calls, while raw SQL over a second
 * connection puts rows into states that the case needs, such as a past completion date or broken
 * JSON. Results are then read back through the repository, or straight from the table or exported
 * file. Calls to set_writable(false) come late in a test, because the fixture rows must be written
 * first.
 */
#include <QTest>

#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

class TestWorkflowSettings : public QObject {
    Q_OBJECT
private slots:
    // The database path is derived from root_, so the data root has to exist before the repository
    // is constructed.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
    }
    // The repository goes first because its database lives under root_. Both pointers are emptied
    // here, so a case never starts with objects of the previous one.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void dashboard_counters_data();
    void dashboard_counters();
    void dashboard_stages_and_history();
    void settings_data();
    void settings();
    void settings_refusals();
    void templates();
    void csv_golden_file();
    void snapshot_five_minute_rule();
    void writes_refused_read_only();

private:
    // Helpers sit outside the slots section, because Qt Test runs private slots as tests. The
    // statement goes over its own connection and bypasses the repository's checks; toStdString()
    // yields UTF-8, which keeps the Chinese text intact.
    void sql(const QString& statement) {
        auto db = open_sqlite(repo_->database_path);
        db->exec(statement.toStdString());
    }
    QString task(const QVariantMap& values) { return repo_->create_task(values); }
    // Creates the row through the repository, then overwrites columns directly, so the stage,
    // status and dates are exactly those given. The assignments are pasted in as SQL, so callers
    // must quote text values themselves. The two-argument arg() substitutes both at once, so a
    // percent sign in the assignments is not taken for a placeholder.
    QString project(const QString& name, const QString& assignments) {
        const QString id = repo_->create_project({{"project_name", name}});
        sql(QStringLiteral("UPDATE workflow_projects SET %1 WHERE id = '%2'").arg(assignments, id));
        return id;
    }

    // Declared before repo_ so that implicit destruction, which runs in reverse order, also drops
    // the repository first.
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

void TestWorkflowSettings::dashboard_counters_data() {
    QTest::addColumn<QDate>("today");
    // Both rows are checked against the same fixture, so the differences come from the date alone.
    // From the 20th to the 24th, overdue_tasks grows from 1 to 3 because the tasks due on the 20th
    // and 22nd join the one due on the 19th.
    QTest::addColumn<QVariantMap>("expected");
    // Wednesday: the week runs to Sunday the 24th.
    QTest::newRow("weekday") << QDate(2026, 5, 20)
                             << QVariantMap{{"today_tasks", 2},     {"today_completed", 1}, {"overdue_tasks", 1},
                                            {"week_due", 3},        {"active_projects", 1}, {"waiting_review", 1},
                                            {"waiting_factory", 1}, {"due_projects", 1},    {"paused_projects", 1},
                                            {"month_completed", 1}};
    // On a Sunday the week is that day alone.
    QTest::newRow("sunday") << QDate(2026, 5, 24)
                            << QVariantMap{{"today_tasks", 1},     {"today_completed", 0}, {"overdue_tasks", 3},
                                           {"week_due", 1},        {"active_projects", 1}, {"waiting_review", 1},
                                           {"waiting_factory", 1}, {"due_projects", 0},    {"paused_projects", 1},
                                           {"month_completed", 1}};
}

// Builds one set of tasks and projects and compares each expected counter. On Wednesday, week_due
// is 3 for the due dates 20, 22 and 24 May; the open task of the 19th is in the same calendar week
// but counts as overdue instead.
void TestWorkflowSettings::dashboard_counters() {
    QFETCH(QDate, today);
    QFETCH(QVariantMap, expected);
    task({{"title", "今天到期"}, {"due_date", "2026-05-20"}});
    // Counts for today through its start date although it is due later; together with the task
    // above it gives today_tasks = 2 on the 20th.
    task({{"title", "今天开始"}, {"start_date", "2026-05-20"}, {"due_date", "2026-05-22"}});
    // Completed today, then trashed: counts as completed today, never as a task for today.
    const QString done = task({{"title", "完成后删除"}, {"due_date", "2026-05-20"}});
    // Raw SQL fixes completed_at to the test's date, so the result does not depend on the clock.
    sql(QStringLiteral("UPDATE workflow_tasks SET status = 'completed', completed_at = '2026-05-20T10:00:00', "
                       "is_deleted = 1 WHERE id = '%1'")
            .arg(done));
    task({{"title", "昨天到期"}, {"due_date", "2026-05-19"}});
    task({{"title", "昨天已完成"}, {"due_date", "2026-05-19"}, {"status", "completed"}});
    // Supplies waiting_factory = 1, and on Sunday the 24th it is also the one task for today. The
    // next task is waiting without naming the factory, so it must not raise that counter.
    task({{"title", "等工厂"}, {"due_date", "2026-05-24"}, {"status", "waiting"}, {"waiting_for", "工厂"}});
    task({{"title", "等谁"}, {"status", "waiting"}});
    // Monday the 25th is one day past the week's end for both dates, so this task must stay out of
    // week_due.
    task({{"title", "下周"}, {"due_date", "2026-05-25"}});

    // Gives active_projects, waiting_review and due_projects their 1 on the 20th. On the 24th its
    // due date has passed, so due_projects falls to 0 while the other two stay at 1.
    project("待确认", "main_stage = 'in_progress', sub_status = '待确认', due_date = '2026-05-21'");
    // Archiving takes this project out of active_projects but not out of paused_projects.
    project("暂停归档", "main_stage = 'in_progress', sub_status = '暂停', is_archived = 1");
    project("完成", "main_stage = 'completed_main', sub_status = '已完成', actual_completed_date = '2026-05-03'");
    // One day before May starts, so month_completed stays at 1 for the project finished on 3 May.
    project("上月完成", "main_stage = 'completed_main', sub_status = '已完成', actual_completed_date = '2026-04-30'");
    project("删除", "main_stage = 'in_progress', sub_status = '资料准备', due_date = '2026-05-20', is_deleted = 1");
    project("未分配", "main_stage = 'unassigned', sub_status = ''");

    const QVariantMap board = repo_->dashboard(today);
    // The failure message carries the counter's name and actual value, since the loop checks them
    // all on one source line.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        QVERIFY2(board.value(it.key()).toInt() == it.value().toInt(),
                 qPrintable(QStringLiteral("%1: %2").arg(it.key(), board.value(it.key()).toString())));
    }
}

// Stage totals include archived projects and leave out deleted ones: the in-progress count is 2
// from 甲 and the archived 乙, without 丁. A stage with no projects is still listed, with 0.
void TestWorkflowSettings::dashboard_stages_and_history() {
    const QString a = project("甲", "main_stage = 'in_progress', sub_status = '修改中'");
    project("乙", "main_stage = 'in_progress', sub_status = '修改中', is_archived = 1");
    project("丙", "main_stage = 'completed_main', sub_status = '已完成'");
    project("丁", "main_stage = 'in_progress', sub_status = '修改中', is_deleted = 1");
    for (int i = 0; i < 10; ++i) {
        // The first arg() fills both %1 marks, in the id and the description. The seconds are
        // padded to two digits so that the text timestamps sort in time order, 00 to 09.
        sql(QStringLiteral("INSERT INTO project_history VALUES ('h%1', '%2', 'note', '{}', '{}', '第%1条', "
                           "'2030-01-01T00:00:%3')")
                .arg(i)
                .arg(a)
                .arg(i, 2, 10, QLatin1Char('0')));
    }
    const QVariantMap board = repo_->dashboard(QDate(2026, 5, 20));
    const QVariantList stages = board.value(QStringLiteral("stages")).toList();
    QCOMPARE(stages.size(), 3);
    const QStringList names = {"待分配", "进行中", "已完成"};
    const QList<int> counts = {0, 2, 1};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(stages[i].toMap().value(QStringLiteral("name")).toString(), names[i]);
        QCOMPARE(stages[i].toMap().value(QStringLiteral("count")).toInt(), counts[i]);
    }
    const QVariantList history = board.value(QStringLiteral("recent_history")).toList();
    QCOMPARE(history.size(), 8);
    // Ten rows were inserted but eight come back, newest first: i = 0 expects number 9 and i = 7
    // expects number 2, so 0 and 1 are cut off.
    for (int i = 0; i < 8; ++i) {
        const QVariantMap entry = history[i].toMap();
        QCOMPARE(entry.value(QStringLiteral("description")).toString(), QStringLiteral("第%1条").arg(9 - i));
        QCOMPARE(entry.value(QStringLiteral("project_name")).toString(), QStringLiteral("甲"));
    }
}

void TestWorkflowSettings::settings_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("known key") << "week_start" << QVariant(QStringLiteral("sunday"));
    // A name under the saved_filter: prefix is accepted although it is no fixed setting. The
    // nested map with text and a number checks that structured values survive the trip through
    // JSON.
    QTest::newRow("saved filter") << "saved_filter:pattern_progress_ui"
                                  << QVariant(QVariantMap{{"stage", "in_progress"}, {"search", "包"}, {"n", 3}});
}

void TestWorkflowSettings::settings() {
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    repo_->set_setting(key, value);
    QCOMPARE(repo_->get_setting(key), value);
    // Replacing keeps one row.
    repo_->set_setting(key, value);
    // Counts the rows directly, because get_setting() would return the same value even if a second
    // row had been added.
    auto db = open_sqlite(repo_->database_path);
    SQLite::Statement q(*db, "SELECT COUNT(*) FROM workflow_settings WHERE key = ?");
    q.bind(1, key.toStdString());
    QVERIFY(q.executeStep());
    QCOMPARE(q.getColumn(0).getInt(), 1);
}

void TestWorkflowSettings::settings_refusals() {
    // Seeded defaults read back as what they are.
    QCOMPARE(repo_->get_setting(QStringLiteral("default_currency")), QVariant(QStringLiteral("CNY")));
    // An unknown key gives back the caller's default, or an empty string when none is passed.
    // Reading is thus lenient, while writing the same key below throws.
    QCOMPARE(repo_->get_setting(QStringLiteral("no_such_key"), 7), QVariant(7));
    QCOMPARE(repo_->get_setting(QStringLiteral("no_such_key")), QVariant(QString()));
    try {
        repo_->set_setting(QStringLiteral("no_such_key"), 1);
        // QFAIL also leaves the test function, so the checks after the try block run only when the
        // refusal was thrown.
        QFAIL("an unknown key was stored");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("未知工作流设置。"));
    }
    QCOMPARE(repo_->get_setting(QStringLiteral("no_such_key"), 7), QVariant(7));
    // Stored text that cannot be parsed behaves like a missing setting: the read returns the
    // caller's default instead of throwing.
    sql(QStringLiteral("UPDATE workflow_settings SET value_json = '{broken' WHERE key = 'week_start'"));
    QCOMPARE(repo_->get_setting(QStringLiteral("week_start"), QStringLiteral("monday")),
             QVariant(QStringLiteral("monday")));
}

// Follows two personal templates through saving, listing, trashing, restoring and purging, with
// the built-in ones as a fixed baseline. The names later and earlier refer to list position, not
// to the order of creation.
void TestWorkflowSettings::templates() {
    const QList<QVariantMap> builtins = repo_->templates();
    QVERIFY(!builtins.isEmpty());
    const QString later = repo_->save_template(QStringLiteral("甲"), QVariantMap{{"tasks", QStringList{"一"}}});
    const QString earlier = repo_->save_template(QStringLiteral("乙"), QVariantMap{}, QStringLiteral("task_set"));
    QCOMPARE(later.size(), 32);

    QList<QVariantMap> all = repo_->templates();
    QCOMPARE(all.size(), builtins.size() + 2);
    // Built-in templates come first in the listing, so the personal ones start at index
    // builtins.size().
    for (qsizetype i = 0; i < builtins.size(); ++i) QCOMPARE(all[i].value(QStringLiteral("is_builtin")).toInt(), 1);
    QCOMPARE(all[builtins.size()].value(QStringLiteral("id")).toString(), earlier);  // 乙 sorts before 甲
    // The payload is returned already parsed, so the string list that was saved comes back as a
    // QVariantList, and the raw payload_json column is not exposed.
    QCOMPARE(all.last().value(QStringLiteral("payload")).toMap().value(QStringLiteral("tasks")),
             QVariant(QVariantList{QStringLiteral("一")}));
    QVERIFY(!all.last().contains(QStringLiteral("payload_json")));
    QCOMPARE(all[builtins.size()].value(QStringLiteral("template_type")).toString(), QStringLiteral("task_set"));

    // A built-in id and an unknown id are refused with the same message, so a caller cannot tell
    // them apart by the text.
    for (const QString& id : {builtins.front().value(QStringLiteral("id")).toString(), QStringLiteral("missing")}) {
        try {
            repo_->trash_template(id);
            QFAIL("a built-in or missing template was trashed");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), QStringLiteral("内置模板不能删除。"));
        }
    }

    // Purging touches only trashed personal templates.
    repo_->purge_template(later);
    // Neither purge throws; the unchanged count shows that they were silently skipped.
    repo_->purge_template(builtins.front().value(QStringLiteral("id")).toString());
    QCOMPARE(repo_->templates().size(), builtins.size() + 2);
    repo_->trash_template(later);
    QCOMPARE(repo_->templates().size(), builtins.size() + 1);
    QCOMPARE(repo_->templates(true).size(), builtins.size() + 2);
    // The repository refuses to trash a built-in, so the flag is set by SQL. The purge that
    // follows must still leave the row: the total including trashed ones becomes builtins + 1, the
    // one extra being 乙.
    sql(QStringLiteral("UPDATE workflow_templates SET is_deleted = 1 WHERE id = '%1'")
            .arg(builtins.front().value(QStringLiteral("id")).toString()));
    repo_->purge_template(builtins.front().value(QStringLiteral("id")).toString());
    repo_->purge_template(later);
    QCOMPARE(repo_->templates(true).size(), builtins.size() + 1);
    repo_->trash_template(earlier);
    // Passing false restores the template. The visible total is then the built-ins less the
    // trashed one, plus 乙, which equals builtins.size().
    repo_->trash_template(earlier, false);
    QCOMPARE(repo_->templates().size(), builtins.size());  // the trashed built-in stays out

    // Unlike a broken setting, one unreadable payload makes the whole listing throw.
    sql(QStringLiteral("UPDATE workflow_templates SET payload_json = 'nope' WHERE id = '%1'").arg(earlier));
    QVERIFY_THROWS_EXCEPTION(JsonError, repo_->templates());
}

void TestWorkflowSettings::csv_golden_file() {
    // The values cover the cases that need care in CSV: a comma, embedded quotes, a line break,
    // zero next to a missing or null value, and a key that is not among the requested fields.
    const QList<QVariantMap> rows = {
        {{"title", "打版, 第一轮"}, {"notes", "他说\"好\""}, {"progress_percent", 50}, {"target_cost", 12.5}},
        {{"title", "换行"},
         {"notes", "第一行\n第二行"},
         {"progress_percent", 0},
         {"target_cost", 0.0},
         {"owner_name", QVariant()},
         {"ignored", "x"}},
    };
    const QString path = root_->file(QStringLiteral("out/nested/tasks.csv"));
    const QStringList fields = {"title", "notes", "progress_percent", "target_cost", "owner_name"};
    QCOMPARE(repo_->export_csv(rows, path, fields), path);
    QCOMPARE(test::read_file(path), test::read_file(test::fixture(QStringLiteral("workflow/export.csv"))));
    // A listing's rows write the same bytes.
    QList<WorkflowRow> listed;
    // Exporting WorkflowRow objects is done with the repository read-only, which shows that
    // writing a CSV file is not treated as a database write.
    for (const QVariantMap& row : rows) listed << WorkflowRow(row);
    repo_->set_writable(false);
    repo_->export_csv(listed, path, fields);
    QCOMPARE(test::read_file(path), test::read_file(test::fixture(QStringLiteral("workflow/export.csv"))));
}

// The time is passed in, so the interval is tested without waiting. A skipped snapshot returns an
// empty string rather than throwing, and a saved one returns a 32-character id.
void TestWorkflowSettings::snapshot_five_minute_rule() {
    const QDateTime start(QDate(2026, 5, 20), QTime(10, 0, 0));
    const QVariantMap first{{"title", "第一版"}};
    const QString id = repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t1"), first, start);
    QCOMPARE(id.size(), 32);
    QCOMPARE(repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t1"), first, start.addSecs(299)),
             QString());
    // Exactly 300 seconds after the first snapshot, the same payload is still skipped.
    QCOMPARE(repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t1"), first, start.addSecs(300)),
             QString());
    // Another entity has its own five minutes.
    QVERIFY(
        !repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t2"), first, start.addSecs(60)).isEmpty());
    // Saved at 10:00:00 plus 301 seconds, which is the 10:05:01 expected in created_at below.
    const QString later = repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t1"),
                                                   QVariantMap{{"title", "第二版"}}, start.addSecs(301));
    QVERIFY(!later.isEmpty());
    const auto latest = repo_->latest_snapshot(QStringLiteral("task"), QStringLiteral("t1"));
    QVERIFY(latest);
    QCOMPARE(latest->value(QStringLiteral("id")).toString(), later);
    QCOMPARE(latest->value(QStringLiteral("payload")).toMap().value(QStringLiteral("title")).toString(),
             QStringLiteral("第二版"));
    QCOMPARE(latest->value(QStringLiteral("created_at")).toString(), QStringLiteral("2026-05-20T10:05:01"));
    QVERIFY(!repo_->latest_snapshot(QStringLiteral("task"), QStringLiteral("none")));
}

void TestWorkflowSettings::writes_refused_read_only() {
    // The template must be saved and trashed while writing is still allowed, so that the restore
    // and the purge below have a real target.
    const QString personal = repo_->save_template(QStringLiteral("自建"), QVariantMap{});
    repo_->trash_template(personal);
    repo_->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->set_setting(QStringLiteral("week_start"), "sunday"));
    // The key is unknown as well, yet the read-only error is expected: the writable check comes
    // before the key check.
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->set_setting(QStringLiteral("bad key"), "x"));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->save_template(QStringLiteral("新"), QVariantMap{}));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->trash_template(personal, false));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->purge_template(personal));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError,
                             repo_->recovery_snapshot(QStringLiteral("task"), QStringLiteral("t"), QVariantMap{}));
    // Reading still works.
    QCOMPARE(repo_->get_setting(QStringLiteral("week_start")), QVariant(QStringLiteral("monday")));
    // The template is still there and still listed with the trashed ones, so the refused purge had
    // no effect.
    QCOMPARE(repo_->templates(true).last().value(QStringLiteral("id")).toString(), personal);
    QCOMPARE(repo_->dashboard().value(QStringLiteral("today_tasks")).toInt(), 0);
}

// Runs the tests under QCoreApplication, without a GUI. The .moc include is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestWorkflowSettings)
#include "tst_workflow_settings.moc"
