/*
 * Checks how workflow stages are created, edited, deleted and used to move projects, and how
 * WorkflowService builds projects and tasks from assets and boards. Each case gets its own SQLite
 * database in a temporary data root, so counts such as 15 seeded stages hold at its start. Moving
 * a project touches several tables: the project row, its general history, its stage history and
 * sometimes an automatic task, and the tests read each of them back. The service works on the
 * repository it is given and shares its writable state. Raw SQL helpers set up or count rows where
 * the repository's own view would not be enough.
 */
#include <QTest>

#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

class TestWorkflowStages : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and each data row. The data root must come
    // first, as it supplies the database path.
    void init() {
        root_ = std::make_unique<test::TempDataRoot>();
        repo_ = std::make_unique<DesignWorkflowRepository>(root_->file(QStringLiteral("db/design_workflow.db")));
    }
    // Releases the repository before the data root that holds its database file.
    void cleanup() {
        repo_.reset();
        root_.reset();
    }
    void create_update_and_list();
    void delete_stage_migrates();
    void move_to_first_review_twice();
    void move_sets_and_clears_completion_data();
    void move_sets_and_clears_completion();
    void move_to_custom_stage();
    void refusals();
    void service_project_from_assets();
    void service_task_for_assets();
    void service_task_from_board();

private:
    // Uses a separate connection and skips the repository's rules, so a test can store
    // combinations of stage and date that it needs as a starting point.
    void sql(const QString& statement) {
        auto db = open_sqlite(repo_->database_path);
        db->exec(statement.toStdString());
    }
    // The query must yield a row, since the first column of the first row is read; COUNT(*) always
    // does. It sees the raw table, trashed rows included.
    int count(const QString& query) {
        auto db = open_sqlite(repo_->database_path);
        return db->execAndGet(query.toStdString()).getInt();
    }
    // Declared ahead of repo_, so implicit destruction in reverse order also removes the
    // repository first.
    std::unique_ptr<test::TempDataRoot> root_;
    std::unique_ptr<DesignWorkflowRepository> repo_;
};

// Takes one custom stage through its life: appended at the end, renamed and hidden, then shown
// again at the front.
void TestWorkflowStages::create_update_and_list() {
    QCOMPARE(repo_->stages().size(), 15);
    const QString id = repo_->create_stage(QStringLiteral("  自定阶段 "));
    QVERIFY(id.startsWith(QStringLiteral("stage-")));
    // The id is the six characters of the prefix followed by 32 more.
    QCOMPARE(id.size(), 6 + 32);
    const QVariantMap created = repo_->stages().last();
    QCOMPARE(created.value(QStringLiteral("id")).toString(), id);
    // The new stage takes 15 as its order, the number of stages that existed before, which puts it
    // last. The surrounding blanks of the name are trimmed.
    QCOMPARE(created.value(QStringLiteral("sort_order")).toInt(), 15);
    QCOMPARE(created.value(QStringLiteral("name")).toString(), QStringLiteral("自定阶段"));
    QCOMPARE(created.value(QStringLiteral("color")).toString(), QStringLiteral("#5B8FF9"));
    QCOMPARE(created.value(QStringLiteral("is_builtin")).toInt(), 0);

    // The id in the map is ignored while the other two values are written, so an update cannot
    // change a stage's identity.
    repo_->update_stage(id, {{"is_hidden", 1}, {"name", "改名"}, {"id", "ignored"}});
    // Back to 15 because the hidden stage is left out; passing true to stages() includes it.
    QCOMPARE(repo_->stages().size(), 15);
    const QVariantMap hidden = repo_->stages(true).last();
    QCOMPARE(hidden.value(QStringLiteral("id")).toString(), id);
    QCOMPARE(hidden.value(QStringLiteral("name")).toString(), QStringLiteral("改名"));
    // The order -1 is stored as given and sorts before the seeded stages, so the stage becomes the
    // first in the list once it is visible.
    repo_->update_stage(id, {{"sort_order", -1}, {"is_hidden", 0}});
    QCOMPARE(repo_->stages().first().value(QStringLiteral("id")).toString(), id);
    repo_->update_stage(id, {{"unknown", 1}});  // nothing usable: nothing written
}

// Deleting a stage hands its projects to the target stage and writes one history entry for each of
// them. Two of the three projects are in the deleted stage, so two entries are expected and the
// third project stays where it was.
void TestWorkflowStages::delete_stage_migrates() {
    const QString a = repo_->create_project({{"project_name", "甲"}, {"current_stage_id", "pattern"}});
    const QString b = repo_->create_project({{"project_name", "乙"}, {"current_stage_id", "pattern"}});
    const QString other = repo_->create_project({{"project_name", "丙"}, {"current_stage_id", "costing"}});
    repo_->delete_stage(QStringLiteral("pattern"), QStringLiteral("paused"));
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM project_history WHERE action_type = "
                                  "'stage_deleted_migration'")),
             2);
    for (const QString& id : {a, b}) {
        const QVariantMap project = *repo_->project(id);
        QCOMPARE(project.value(QStringLiteral("current_stage_id")).toString(), QStringLiteral("paused"));
        // Migration changes current_stage_id alone: main_stage and sub_status keep the values that
        // the deleted stage gave them. This differs from move_project(), which sets them from the
        // new stage.
        QCOMPARE(project.value(QStringLiteral("main_stage")).toString(), QStringLiteral("in_progress"));
        QCOMPARE(project.value(QStringLiteral("sub_status")).toString(), QStringLiteral("纸格与工艺"));
        const QVariantMap entry = repo_->history(id, QStringLiteral("stage_deleted_migration")).front();
        // The stored JSON is compared as text, so the space after the colon is part of what is
        // expected.
        QCOMPARE(entry.value(QStringLiteral("old_value_json")).toString(), QStringLiteral("{\"stage\": \"pattern\"}"));
        QCOMPARE(entry.value(QStringLiteral("new_value_json")).toString(), QStringLiteral("{\"stage\": \"paused\"}"));
        QCOMPARE(entry.value(QStringLiteral("description")).toString(), QStringLiteral("阶段删除，项目已迁移"));
    }
    QCOMPARE(repo_->project(other)->value(QStringLiteral("current_stage_id")).toString(), QStringLiteral("costing"));
    QCOMPARE(repo_->stages().size(), 14);
}

// Repeats the same move to show which records grow with each call and which do not: two general
// history entries, but one stage history entry and one automatic task.
void TestWorkflowStages::move_to_first_review_twice() {
    const QString id =
        repo_->create_project({{"project_name", "甲"}, {"style_number", "QM-1"}, {"current_stage_id", "pattern"}});
    for (int round = 0; round < 2; ++round) repo_->move_project(id, QStringLiteral("first_review"), 4);
    const QVariantMap project = *repo_->project(id);
    QCOMPARE(project.value(QStringLiteral("main_stage")).toString(), QStringLiteral("in_progress"));
    QCOMPARE(project.value(QStringLiteral("sub_status")).toString(), QStringLiteral("待确认"));
    // The position passed to the move is written to both order columns, so they must agree.
    QCOMPARE(project.value(QStringLiteral("kanban_order")).toInt(), 4);
    QCOMPARE(project.value(QStringLiteral("sort_order")).toInt(), 4);

    const QList<QVariantMap> moves = repo_->history(id, QStringLiteral("stage_changed"));
    QCOMPARE(moves.size(), 2);
    QCOMPARE(moves.last().value(QStringLiteral("description")).toString(), QStringLiteral("移动到“头版待确认”"));
    // The last entry still names the pattern stage as the old one, so it belongs to the first
    // move: history is listed newest first.
    QCOMPARE(moves.last().value(QStringLiteral("old_value_json")).toString(),
             QStringLiteral("{\"stage\": \"pattern\"}"));

    const QList<QVariantMap> stage_history = repo_->stage_history(id);
    // The first move changes the sub-status from 纸格与工艺 to 待确认. The second finds the same main
    // stage and sub-status already in place and adds no entry.
    QCOMPARE(stage_history.size(), 1);
    QCOMPARE(stage_history.front().value(QStringLiteral("source")).toString(), QStringLiteral("旧版阶段移动"));
    QCOMPARE(stage_history.front().value(QStringLiteral("old_sub_status")).toString(), QStringLiteral("纸格与工艺"));
    QCOMPARE(stage_history.front().value(QStringLiteral("new_sub_status")).toString(), QStringLiteral("待确认"));

    const QList<WorkflowRow> tasks = repo_->tasks();
    QCOMPARE(tasks.size(), 1);
    QCOMPARE(tasks.front().value(QStringLiteral("title")).toString(), QStringLiteral("头版样确认"));
    // The automatic task takes over the project's style number and is linked to it by project_id.
    QCOMPARE(tasks.front().value(QStringLiteral("style_number")).toString(), QStringLiteral("QM-1"));
    QCOMPARE(tasks.front().value(QStringLiteral("project_id")).toString(), id);
    // Once trashed, the automatic task is still not made again.
    repo_->trash_task(tasks.front().value(QStringLiteral("id")).toString());
    repo_->move_project(id, QStringLiteral("first_review"));
    // Counted in the raw table, where the trashed task still has its row, so 1 means that no
    // second task was added.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM workflow_tasks")), 1);
}

// Each row gives the stored main stage and date, the stage moved to, and the date expected
// afterwards. Leaving completion clears the date, entering it fills in today only when the date is
// empty, and other moves leave the date alone.
void TestWorkflowStages::move_sets_and_clears_completion_data() {
    QTest::addColumn<QString>("stored_main");
    QTest::addColumn<QString>("stored_date");
    QTest::addColumn<QString>("stage");
    QTest::addColumn<QString>("expected");
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    // Compare with the last row: the date and target are the same and only the stored main stage
    // differs, yet here the date is cleared and there it is kept.
    QTest::newRow("completed to paused clears") << "completed_main"
                                                << "2026-01-02"
                                                << "paused"
                                                << "";
    QTest::newRow("into completed sets today") << "in_progress"
                                               << ""
                                               << "completed" << today;
    // An existing date wins over today's, so an already recorded completion day is not
    // overwritten.
    QTest::newRow("into completed keeps a date") << "in_progress"
                                                 << "2026-01-02"
                                                 << "completed"
                                                 << "2026-01-02";
    QTest::newRow("completed to completed keeps") << "completed_main"
                                                  << "2026-01-02"
                                                  << "completed"
                                                  << "2026-01-02";
    QTest::newRow("open to open keeps") << "in_progress"
                                        << "2026-01-02"
                                        << "paused"
                                        << "2026-01-02";
}

void TestWorkflowStages::move_sets_and_clears_completion() {
    QFETCH(QString, stored_main);
    QFETCH(QString, stored_date);
    QFETCH(QString, stage);
    QFETCH(QString, expected);
    const QString id = repo_->create_project({{"project_name", "甲"}});
    // Only main_stage and the date are overwritten; current_stage_id keeps its value from
    // creation. The outcome therefore follows from the stored main stage, not from the stage id.
    sql(QStringLiteral("UPDATE workflow_projects SET main_stage = '%1', actual_completed_date = '%2' WHERE id = '%3'")
            .arg(stored_main, stored_date, id));
    repo_->move_project(id, stage, 0, false);
    QCOMPARE(repo_->project(id)->value(QStringLiteral("actual_completed_date")).toString(), expected);
}

// A custom stage has no main stage or sub-status of its own, so the project falls back to
// unassigned with an empty sub-status, while current_stage_id still records the custom stage.
void TestWorkflowStages::move_to_custom_stage() {
    const QString id = repo_->create_project({{"project_name", "甲"}, {"current_stage_id", "pattern"}});
    const QString custom = repo_->create_stage(QStringLiteral("自定"));
    repo_->move_project(id, custom);
    const QVariantMap project = *repo_->project(id);
    QCOMPARE(project.value(QStringLiteral("main_stage")).toString(), QStringLiteral("unassigned"));
    QCOMPARE(project.value(QStringLiteral("sub_status")).toString(), QString());
    QCOMPARE(project.value(QStringLiteral("current_stage_id")).toString(), custom);
    // Going from in progress to unassigned is a change of main stage, so it is entered in the
    // stage history.
    QCOMPARE(repo_->stage_history(id).front().value(QStringLiteral("new_main_stage")).toString(),
             QStringLiteral("unassigned"));
    // The move to a custom stage creates no automatic task, unlike the move to the first review.
    QVERIFY(repo_->tasks().isEmpty());
}

void TestWorkflowStages::refusals() {
    const QString id = repo_->create_project({{"project_name", "甲"}});
    // Returns the text of a validation error, or an empty string when the call succeeds, so a
    // missing refusal fails the comparison. Other exception types pass through and fail the test.
    const auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const WorkflowValidationError& e) {
            return e.message();
        }
        return QString();
    };
    QCOMPARE(message([&] { repo_->create_stage(QStringLiteral("  ")); }), QStringLiteral("阶段名称不能为空。"));
    QCOMPARE(message([&] { repo_->delete_stage(QStringLiteral("pattern"), QStringLiteral("pattern")); }),
             QStringLiteral("必须选择其他目标阶段。"));
    QCOMPARE(message([&] { repo_->delete_stage(QStringLiteral("pattern"), QStringLiteral("nowhere")); }),
             QStringLiteral("目标阶段不存在。"));
    // An unknown stage and an unknown project give the same message, so both lookups are covered
    // by this call and the next.
    QCOMPARE(message([&] { repo_->move_project(id, QStringLiteral("nowhere")); }),
             QStringLiteral("项目或阶段不存在。"));
    QCOMPARE(message([&] { repo_->move_project(QStringLiteral("none"), QStringLiteral("pattern")); }),
             QStringLiteral("项目或阶段不存在。"));
    // The refused calls must leave the stage list as it was, with nothing added by the blank name
    // and nothing removed by the bad targets.
    QCOMPARE(repo_->stages().size(), 15);

    // Deleting onto itself is refused before the database is touched, even with the file gone.
    repo_->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->create_stage(QStringLiteral("新")));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->update_stage(QStringLiteral("pattern"), {{"name", "x"}}));
    // The target is valid here, so the refusal comes from the read-only state and not from the
    // target check.
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError,
                             repo_->delete_stage(QStringLiteral("pattern"), QStringLiteral("paused")));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo_->move_project(id, QStringLiteral("paused")));
    QFile::remove(repo_->database_path);
    // The repository is still read-only, yet the validation message is expected: the comparison of
    // the two ids also comes before the writable check.
    QCOMPARE(message([&] { repo_->delete_stage(QStringLiteral("pattern"), QStringLiteral("pattern")); }),
             QStringLiteral("必须选择其他目标阶段。"));
}

// Covers the main asset, the links, the default tasks and the shared read-only state when a
// project is started from assets.
void TestWorkflowStages::service_project_from_assets() {
    WorkflowService service(*repo_);
    QVERIFY(service.writable());
    // Asset ids may be integers or numeric strings. With no main asset in the values, the first
    // id, 7, becomes the main one.
    const QString id = service.create_project_from_assets({7, QStringLiteral("9")}, {{"project_name", "素材项目"}});
    QCOMPARE(repo_->project(id)->value(QStringLiteral("main_asset_id")).toInt(), 7);
    // The first argument filters by task and the second by project, so the empty one selects the
    // project's links whatever their task.
    const QList<QVariantMap> links = repo_->links({}, id);
    QCOMPARE(links.size(), 2);
    QStringList targets;
    for (const QVariantMap& link : links) {
        QCOMPARE(link.value(QStringLiteral("link_type")).toString(), QStringLiteral("asset"));
        QCOMPARE(link.value(QStringLiteral("label")).toString(), QStringLiteral("参考素材"));
        targets << link.value(QStringLiteral("target_id")).toString();
    }
    // Sorted before comparing, because the order of the links is not part of what is tested here.
    targets.sort();
    QCOMPARE(targets, (QStringList{"7", "9"}));

    // An explicit main_asset_id of 5 takes precedence over the listed asset 3.
    const QString with_tasks = service.create_project_from_assets(
        {3}, {{"project_name", "自带主图"}, {"main_asset_id", 5}, {"create_default_tasks", true}});
    QCOMPARE(repo_->project(with_tasks)->value(QStringLiteral("main_asset_id")).toInt(), 5);
    // The four tasks come from create_default_tasks; the first project did not ask for them and
    // added none.
    QCOMPARE(repo_->tasks().size(), 4);

    // A label given by the caller replaces the default one that the first two links received.
    service.add_assets_to_project(id, {11}, QStringLiteral("款式参考"));
    QCOMPARE(repo_->links({}, id).last().value(QStringLiteral("label")).toString(), QStringLiteral("款式参考"));
    // The switch is made on the repository and the service sees it at once, since it asks the
    // repository rather than keeping its own copy.
    repo_->set_writable(false);
    QVERIFY(!service.writable());
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, service.require_writable());
}

// Creates one task with a link for each asset, two here. The extra values, such as the priority,
// are stored on the task itself.
void TestWorkflowStages::service_task_for_assets() {
    WorkflowService service(*repo_);
    const QString id = service.create_task_for_assets({4, 8}, QStringLiteral("素材跟进"), {{"priority", "高"}});
    QCOMPARE(repo_->task(id)->value(QStringLiteral("priority")).toString(), QStringLiteral("高"));
    const QList<QVariantMap> links = repo_->links(id);
    QCOMPARE(links.size(), 2);
    QCOMPARE(links.front().value(QStringLiteral("label")).toString(), QStringLiteral("关联素材"));

    // A value that is not an integer fails before anything is written.
    const int before = count(QStringLiteral("SELECT COUNT(*) FROM workflow_tasks"));
    // The first id is valid and the second is not. Ids are converted before the task is created,
    // so no half-linked task remains.
    QVERIFY_THROWS_EXCEPTION(WorkflowValidationError, service.create_task_for_assets({1, QStringLiteral("abc")}));
    // A fractional number is refused rather than rounded or cut to 2.
    QVERIFY_THROWS_EXCEPTION(WorkflowValidationError,
                             service.create_project_from_assets({2.5}, {{"project_name", "x"}}));
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM workflow_tasks")), before);
    // No project was made earlier in this test, so 0 shows that the refused call left none behind.
    QCOMPARE(count(QStringLiteral("SELECT COUNT(*) FROM workflow_projects")), 0);
}

// The board id is stored twice, on the task and as the target of its link, while the card id is
// kept only in the link's metadata.
void TestWorkflowStages::service_task_from_board() {
    WorkflowService service(*repo_);
    const QString id = service.create_task_from_board(QStringLiteral("board-1"), QStringLiteral("card-9"));
    const QVariantMap task = *repo_->task(id);
    // No title is passed, so this is the service's default for board tasks.
    QCOMPARE(task.value(QStringLiteral("title")).toString(), QStringLiteral("灵感板跟进"));
    QCOMPARE(task.value(QStringLiteral("board_id")).toString(), QStringLiteral("board-1"));
    const QVariantMap link = repo_->links(id).front();
    QCOMPARE(link.value(QStringLiteral("link_type")).toString(), QStringLiteral("board"));
    QCOMPARE(link.value(QStringLiteral("target_id")).toString(), QStringLiteral("board-1"));
    QCOMPARE(link.value(QStringLiteral("label")).toString(), QString());
    // The metadata is compared as stored text, so the key name and the spacing must both match.
    QCOMPARE(link.value(QStringLiteral("metadata_json")).toString(), QStringLiteral("{\"board_item_id\": \"card-9\"}"));
}

// These tests need no GUI, so QCoreApplication is enough. The .moc include supplies the
// meta-object code for the class defined above.
QTEST_GUILESS_MAIN(TestWorkflowStages)
#include "tst_workflow_stages.moc"
