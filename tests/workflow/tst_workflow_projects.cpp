/*
 * Tests how DesignWorkflowRepository handles projects: creating, moving between stages, editing,
 * listing, sorting, archiving, trashing, purging and refusing bad input. Apart from the deadline
 * check, which calls a static function on a plain map, each test opens its own repository on a
 * database file under a fresh temporary root, so no state passes from one test to the next. A test
 * usually writes through one call, then reads the result back through the project, the listings
 * and the history tables. Refusals are compared by their exact message text, so rewording a
 * message in the repository breaks these tests.
 */
#include <QTest>

#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// A missing key, a null value and empty text all compare equal to QString() here, so tests that
// care about null check isNull() on the value itself.
QString str(const QVariantMap& row, const char* key) { return row.value(QLatin1String(key)).toString(); }

// The repository works on a file inside root, so root has to outlive it. Tests declare root first,
// and since locals are destroyed in reverse order, the repository goes first.
std::unique_ptr<DesignWorkflowRepository> open_repo(const test::TempDataRoot& root) {
    return std::make_unique<DesignWorkflowRepository>(root.file(QStringLiteral("design_workflow.db")));
}

// Passes only if the action throws WorkflowValidationError with exactly this message; another
// exception type escapes to the caller. QFAIL and QCOMPARE by default return from this helper
// only, so the calling test is marked failed but still runs its remaining lines.
void expect_validation(const std::function<void()>& action, const QString& message) {
    try {
        action();
        QFAIL("no validation error");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), message);
    }
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row.
class TestWorkflowProjects : public QObject {
    Q_OBJECT
private slots:
    void create_stage_rules_data();
    void create_stage_rules();
    void create_refusals_data();
    void create_refusals();
    void create_with_default_tasks();
    void kanban_order_counts_trashed();
    void stage_changes();
    void drop_within_lane_only_reorders();
    void dropped_card_goes_ahead_of_equal_order();
    void update_records_history();
    void update_refusals();
    void sorting();
    void listing_rows_read_as_maps();
    void deadline_state_data();
    void deadline_state();
    void search_is_literal();
    void listing_filters();
    void archive_trash_purge();
    void duplicate_styles();
    void read_only_refuses_writes();
};

// Each row gives the values passed in and the stage columns that must come out. Main stage,
// sub-status and stage id depend on each other, so the rows cover which one is given and which
// ones are filled in.
void TestWorkflowProjects::create_stage_rules_data() {
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("main");
    QTest::addColumn<QString>("sub");
    // A null QVariant here means the stored stage id must be null, not just empty text.
    QTest::addColumn<QVariant>("stage_id");
    QTest::addColumn<bool>("completed_today");
    const QString n = QStringLiteral("project_name");
    QTest::newRow("nothing") << QVariantMap{{n, "A"}} << "unassigned"
                             << "" << QVariant() << false;
    // With only the main stage given, the sub-status falls back to that stage's default, 资料准备, and
    // the stage id follows from it as tech_pack.
    QTest::newRow("in progress, no sub-status") << QVariantMap{{n, "A"}, {"main_stage", "in_progress"}} << "in_progress"
                                                << "资料准备" << QVariant("tech_pack") << false;
    // Here the derivation runs backwards: the stage id first_review alone yields both the main
    // stage in_progress and the sub-status 待确认.
    QTest::newRow("legacy stage only") << QVariantMap{{n, "A"}, {"current_stage_id", "first_review"}} << "in_progress"
                                       << "待确认" << QVariant("first_review") << false;
    QTest::newRow("completed") << QVariantMap{{n, "A"}, {"main_stage", "completed_main"}} << "completed_main"
                               << "已完成" << QVariant("completed") << true;
    // An empty main stage counts as not given, so the result is the same as in the first row and
    // no error is raised.
    QTest::newRow("empty main stage") << QVariantMap{{n, "A"}, {"main_stage", ""}} << "unassigned"
                                      << "" << QVariant() << false;
    // A sub-status that belongs to the main stage is kept, and the stage id follows it: 修改中 gives
    // revising instead of the default tech_pack.
    QTest::newRow("given sub-status") << QVariantMap{{n, "A"}, {"main_stage", "in_progress"}, {"sub_status", "修改中"}}
                                      << "in_progress"
                                      << "修改中" << QVariant("revising") << false;
}

void TestWorkflowProjects::create_stage_rules() {
    QFETCH(QVariantMap, values);
    QFETCH(QString, main);
    QFETCH(QString, sub);
    QFETCH(QVariant, stage_id);
    QFETCH(bool, completed_today);
    test::TempDataRoot root;
    auto repo = open_repo(root);
    // Adds a key that is no column. Creation has to ignore it, and the last check makes sure it
    // does not leak into the history JSON either.
    values.insert(QStringLiteral("not_a_column"), 1);
    const QString id = repo->create_project(values);
    // Ids are 32 lowercase hex digits without dashes or braces.
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(id).hasMatch());
    const QVariantMap p = *repo->project(id);
    QCOMPARE(str(p, "main_stage"), main);
    QCOMPARE(str(p, "sub_status"), sub);
    // Null is compared first because str() would turn a null stage id into empty text and hide the
    // difference.
    QCOMPARE(p.value(QStringLiteral("current_stage_id")).isNull(), stage_id.isNull());
    if (!stage_id.isNull()) QCOMPARE(str(p, "current_stage_id"), stage_id.toString());
    QCOMPARE(str(p, "actual_completed_date"), completed_today ? QDate::currentDate().toString(Qt::ISODate) : QString());
    // Neither the version nor the priority is passed by any row, so these are the defaults that
    // creation fills in.
    QCOMPARE(str(p, "current_version"), QStringLiteral("壳版"));
    QCOMPARE(str(p, "priority"), QStringLiteral("中"));
    // Creation writes exactly one history entry. There is no earlier state, so its old value is an
    // empty JSON object.
    const auto history = repo->history(id);
    QCOMPARE(history.size(), 1);
    QCOMPARE(str(history[0], "action_type"), QStringLiteral("created"));
    QCOMPARE(str(history[0], "description"), QStringLiteral("新建打板项目"));
    QCOMPARE(str(history[0], "old_value_json"), QStringLiteral("{}"));
    QVERIFY(!str(history[0], "new_value_json").contains(QStringLiteral("not_a_column")));
}

// Each row breaks one rule and leaves the rest valid, so the message shows which check refused the
// project.
void TestWorkflowProjects::create_refusals_data() {
    QTest::addColumn<QVariantMap>("values");
    QTest::addColumn<QString>("message");
    // Three spaces count as empty, so the name is judged after trimming.
    QTest::newRow("blank name") << QVariantMap{{"project_name", "   "}} << "项目名称不能为空。";
    QTest::newRow("unknown main stage") << QVariantMap{{"project_name", "A"}, {"main_stage", "review"}}
                                        << "主阶段不存在。";
    // The sub-status exists, but under in_progress, so it is refused together with completed_main.
    QTest::newRow("foreign sub-status") << QVariantMap{{"project_name", "A"},
                                                       {"main_stage", "completed_main"},
                                                       {"sub_status", "修改中"}}
                                        << "子状态不属于所选主阶段。";
    // Without a main stage the project would be unassigned, and 修改中 does not belong there. A
    // sub-status alone therefore does not select its main stage, unlike a stage id.
    QTest::newRow("sub-status of unassigned")
        << QVariantMap{{"project_name", "A"}, {"sub_status", "修改中"}} << "子状态不属于所选主阶段。";
    QTest::newRow("bad grade") << QVariantMap{{"project_name", "A"}, {"product_grade", "Z"}}
                               << "商品级别只能为 SA 或 BC。";
    QTest::newRow("old version name") << QVariantMap{{"project_name", "A"}, {"current_version", "一改"}}
                                      << "当前版本只能为壳版、壳版一改、头版、头版一改、头版二改或产前样。";
    // 101 is the first whole number above the allowed range of 0 to 100.
    QTest::newRow("progress") << QVariantMap{{"project_name", "A"}, {"progress_percent", 101}}
                              << "当前进度必须为 0 到 100 之间的整数。";
}

void TestWorkflowProjects::create_refusals() {
    QFETCH(QVariantMap, values);
    QFETCH(QString, message);
    test::TempDataRoot root;
    auto repo = open_repo(root);
    expect_validation([&] { repo->create_project(values); }, message);
    // A refused creation must leave no project behind.
    QVERIFY(repo->projects().isEmpty());
}

void TestWorkflowProjects::create_with_default_tasks() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    // The second argument asks for the starting tasks. The padded name and grade show that values
    // are trimmed before they are checked and stored: " BC " passes the grade check as BC.
    const QString id = repo->create_project(
        {{"project_name", " 托特包 "}, {"style_number", "QM-01"}, {"product_grade", " BC "}}, true);
    const QVariantMap p = *repo->project(id);
    QCOMPARE(str(p, "project_name"), QStringLiteral("托特包"));
    QCOMPARE(str(p, "product_grade"), QStringLiteral("BC"));
    const auto tasks = repo->tasks(QStringLiteral("all"), {}, {{"project_id", id}});
    QCOMPARE(tasks.size(), 4);
    QStringList titles;
    for (const auto& t : tasks) {
        titles << str(t, "title");
        // Task rows also carry the style number and name of their project.
        QCOMPARE(str(t, "style_number"), QStringLiteral("QM-01"));
        QCOMPARE(str(t, "project_name"), QStringLiteral("托特包"));
    }
    // Both lists are sorted before comparing, so the test fixes the set of titles but not the
    // order in which tasks are listed.
    titles.sort();
    QStringList expected{"工艺单准备", "纸格跟进", "头版完成确认", "成本确认"};
    expected.sort();
    QCOMPARE(titles, expected);
    const auto t = *repo->task(str(tasks[0], "id"));
    // The origin key ties a starting task to its project: it begins with the project id and the
    // word initial, followed by a part that is not checked here.
    QVERIFY(str(t, "origin_key").startsWith(QStringLiteral("project:%1:initial:").arg(id)));
}

// A new card goes one past the highest position in its lane, and trashed cards still count. The
// first two get 0 and 1; the second is moved to 7 and trashed, so the third gets 8. A card in
// another lane starts again at 0.
void TestWorkflowProjects::kanban_order_counts_trashed() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString first = repo->create_project({{"project_name", "A"}, {"main_stage", "in_progress"}});
    QCOMPARE(repo->project(first)->value(QStringLiteral("kanban_order")).toInt(), 0);
    const QString second = repo->create_project({{"project_name", "B"}, {"main_stage", "in_progress"}});
    QCOMPARE(repo->project(second)->value(QStringLiteral("sort_order")).toInt(), 1);
    // nullopt leaves the sub-status unspecified, while 7 is the position in the lane.
    repo->change_pattern_stage(second, QStringLiteral("in_progress"), std::nullopt, 7);
    repo->trash_project(second);
    const QString third = repo->create_project({{"project_name", "C"}, {"main_stage", "in_progress"}});
    QCOMPARE(repo->project(third)->value(QStringLiteral("kanban_order")).toInt(), 8);
    const QString other_lane = repo->create_project({{"project_name", "D"}});
    QCOMPARE(repo->project(other_lane)->value(QStringLiteral("kanban_order")).toInt(), 0);
}

void TestWorkflowProjects::stage_changes() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id =
        repo->create_project({{"project_name", "A"}, {"main_stage", "in_progress"}, {"sub_status", "修改中"}});
    // Only the main stage is passed, so the sub-status, stage id and completion date must all be
    // brought in line with it.
    repo->change_pattern_stage(id, QStringLiteral("completed_main"));
    QVariantMap p = *repo->project(id);
    QCOMPARE(str(p, "sub_status"), QStringLiteral("已完成"));
    QCOMPARE(str(p, "current_stage_id"), QStringLiteral("completed"));
    QCOMPARE(str(p, "actual_completed_date"), QDate::currentDate().toString(Qt::ISODate));
    const auto changed = repo->history(id, QStringLiteral("stage_changed"));
    QCOMPARE(changed.size(), 1);
    // The description names the new main stage and sub-status by their display text. Both read 已完成
    // here.
    QCOMPARE(str(changed[0], "description"), QStringLiteral("移动到“已完成 / 已完成”"));
    // The JSON is compared as text, so key order and the space after each colon and comma matter.
    QCOMPARE(str(changed[0], "old_value_json"),
             QStringLiteral("{\"main_stage\": \"in_progress\", \"sub_status\": \"修改中\"}"));
    auto stages = repo->stage_history(id);
    QCOMPARE(stages.size(), 1);
    // This is the source recorded when the caller gives none.
    QCOMPARE(str(stages[0], "source"), QStringLiteral("看板拖动"));
    QCOMPARE(str(stages[0], "new_main_stage"), QStringLiteral("completed_main"));

    // Moving out of the completed stage clears the completion date. The sub-status becomes the
    // default of the new stage; the earlier 修改中 is not restored.
    repo->change_pattern_stage(id, QStringLiteral("in_progress"));
    p = *repo->project(id);
    QCOMPARE(str(p, "sub_status"), QStringLiteral("资料准备"));
    QCOMPARE(str(p, "actual_completed_date"), QString());
    QCOMPARE(repo->stage_history(id).size(), 2);

    repo->change_pattern_stage(id, QStringLiteral("unassigned"), QString(), 0, QStringLiteral("看板右键菜单"),
                               QStringLiteral("李"));
    p = *repo->project(id);
    QCOMPARE(str(p, "sub_status"), QString());
    QVERIFY(p.value(QStringLiteral("current_stage_id")).isNull());
    stages = repo->stage_history(id);
    QCOMPARE(stages.size(), 3);
    // Looks the entry up by its source, so the check does not depend on the order of the stage
    // history.
    const auto menu = std::find_if(stages.begin(), stages.end(), [](const QVariantMap& r) {
        return str(r, "source") == QStringLiteral("看板右键菜单");
    });
    QVERIFY(menu != stages.end());
    QCOMPARE(str(*menu, "operator_name"), QStringLiteral("李"));
    QCOMPARE(str(*menu, "new_main_stage"), QStringLiteral("unassigned"));

    // An unknown stage, an unknown project and a sub-status from another stage are each refused
    // with their own message.
    expect_validation([&] { repo->change_pattern_stage(id, QStringLiteral("review")); },
                      QStringLiteral("主阶段不存在。"));
    expect_validation([&] { repo->change_pattern_stage(QStringLiteral("nope"), QStringLiteral("unassigned")); },
                      QStringLiteral("项目不存在。"));
    expect_validation([&] { repo->change_pattern_stage(id, QStringLiteral("in_progress"), QStringLiteral("已完成")); },
                      QStringLiteral("子状态不属于所选主阶段。"));
}

void TestWorkflowProjects::drop_within_lane_only_reorders() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    // 待确认 is not the default sub-status of in_progress, so a drop that wrongly reset it would show
    // up in the comparison below.
    const QString id =
        repo->create_project({{"project_name", "A"}, {"main_stage", "in_progress"}, {"sub_status", "待确认"}});
    QVariantMap before = *repo->project(id);
    // Waits more than a second so that updated_at changes even if it is stored in whole seconds.
    QTest::qWait(1100);
    repo->change_pattern_stage(id, QStringLiteral("in_progress"), std::nullopt, 2);
    QVariantMap after = *repo->project(id);
    QCOMPARE(after.value(QStringLiteral("kanban_order")).toInt(), 2);
    QCOMPARE(after.value(QStringLiteral("sort_order")).toInt(), 2);
    QVERIFY(str(after, "updated_at") != str(before, "updated_at"));
    // Takes out the three values a reorder may change; everything else in the row must be
    // identical before and after.
    for (const char* key : {"kanban_order", "sort_order", "updated_at"}) {
        before.remove(QLatin1String(key));
        after.remove(QLatin1String(key));
    }
    QCOMPARE(after, before);
    // The single entry is the one from creation: reordering inside a lane is recorded neither in
    // the history nor in the stage history.
    QCOMPARE(repo->history(id).size(), 1);
    QVERIFY(repo->stage_history(id).isEmpty());
}

void TestWorkflowProjects::dropped_card_goes_ahead_of_equal_order() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString a = repo->create_project({{"project_name", "A"}, {"main_stage", "in_progress"}});
    const QString b = repo->create_project({{"project_name", "B"}, {"main_stage", "in_progress"}});
    // Makes b's change clearly later than a's. b was created at position 1 and is now dropped on
    // 0, the position a got at creation, and it must be listed first.
    QTest::qWait(1100);
    repo->change_pattern_stage(b, QStringLiteral("in_progress"), std::nullopt, 0);
    const auto rows = repo->pattern_projects();
    QCOMPARE(str(rows[0], "id"), b);
    QCOMPARE(str(rows[1], "id"), a);
    // With a limit of 1 and an offset of 1, this returns the second project, so projects() has to
    // use the same order as the listing above.
    QCOMPARE(str(repo->projects({}, {}, 1, 1)[0], "id"), a);
}

void TestWorkflowProjects::update_records_history() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id = repo->create_project({{"project_name", "A"}, {"planned_start_date", "2024-05-01"}});
    // A version change gets its own history type, and that one change makes the listing report a
    // revision count of 1.
    repo->update_pattern_project(id, {{"current_version", "头版"}});
    QCOMPARE(repo->history(id, QStringLiteral("version_changed")).size(), 1);
    QCOMPARE(str(repo->history(id, QStringLiteral("version_changed"))[0], "description"),
             QStringLiteral("current_version 已更新"));
    QCOMPARE(repo->projects().front().value(QStringLiteral("revision_count")).toInt(), 1);

    const QString updated_at = str(*repo->project(id), "updated_at");
    const int entries = repo->history(id).size();
    // Every value passed equals what is already stored, including 0 for a sample count that was
    // never set. Such an edit must add no history and leave updated_at alone.
    repo->update_pattern_project(id, {{"current_version", "头版"}, {"project_name", "A"}, {"sample_count", 0}});
    QCOMPARE(repo->history(id).size(), entries);
    QCOMPARE(str(*repo->project(id), "updated_at"), updated_at);

    // A due date equal to the start is fine; the stage moves with its derived columns.
    repo->update_pattern_project(id, {{"due_date", "2024-05-01"}, {"main_stage", "completed_main"}},
                                 QStringLiteral("测试"));
    const QVariantMap p = *repo->project(id);
    QCOMPARE(str(p, "sub_status"), QStringLiteral("已完成"));
    QCOMPARE(str(p, "actual_completed_date"), QDate::currentDate().toString(Qt::ISODate));
    QCOMPARE(repo->stage_history(id).size(), 1);
    QCOMPARE(str(repo->stage_history(id)[0], "source"), QStringLiteral("测试"));
    // Only two keys were passed, but the columns derived from the new stage are recorded as
    // changed too, hence at least four entries.
    QVERIFY(repo->history(id, QStringLiteral("field_changed")).size() >= 4);
    // A stage change through an edit keeps the kanban position.
    QCOMPARE(p.value(QStringLiteral("kanban_order")).toInt(), 0);
}

void TestWorkflowProjects::update_refusals() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id = repo->create_project({{"project_name", "A"}, {"planned_start_date", "2024-05-10"}});
    expect_validation(
        [&] {
            repo->update_pattern_project(QStringLiteral("x"), {{"project_name", "B"}});
        },
        QStringLiteral("项目不存在。"));
    expect_validation(
        [&] {
            // Only the due date is passed, so it has to be checked against the stored start date:
            // 9 May is before 10 May.
            repo->update_pattern_project(id, {{"due_date", "2024-05-09"}});
        },
        QStringLiteral("预计完成日期不能早于计划开始日期。"));
    expect_validation(
        [&] {
            repo->update_pattern_project(id, {{"main_stage", "paused_main"}});
        },
        QStringLiteral("主阶段不存在。"));
    expect_validation(
        [&] {
            // The sub-status is checked against the stored main stage, which is unassigned here.
            repo->update_pattern_project(id, {{"sub_status", "修改中"}});
        },
        QStringLiteral("子状态不属于所选主阶段。"));
    // The due date was never set, so clearing it changes nothing, and an empty date is not
    // compared with the start date. The single history entry also shows that the refused edits
    // above recorded nothing.
    repo->update_pattern_project(id, {{"due_date", ""}});
    QCOMPARE(repo->history(id).size(), 1);
}

// Listing rows are packed; each value must read back as the plain query gives it: same type,
// same null or empty text.
void TestWorkflowProjects::listing_rows_read_as_maps() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id = repo->create_project({{"project_name", "包 A"},
                                             {"main_stage", "in_progress"},
                                             {"due_date", "2024-05-11"},
                                             {"progress_percent", 40},
                                             {"product_grade", ""},
                                             {"material", "牛皮 / 😀"}});
    const QVariantMap plain = *repo->project(id);
    // The last argument stands in for today. With a due date of 11 May and a today of 12 May, the
    // row must be overdue with -1 days remaining.
    const auto rows = repo->pattern_projects({}, {}, 5000, QStringLiteral("kanban_order"), false, QDate(2024, 5, 12));
    QCOMPARE(rows.size(), 1);
    const WorkflowRow& row = rows[0];
    for (auto it = plain.begin(); it != plain.end(); ++it) {
        if (it.key() == QLatin1String("stage_color")) continue;  // the listing shows the main stage's colour
        const QVariant got = row.value(it.key());
        QVERIFY2(row.contains(it.key()), qPrintable(it.key()));
        // QVariant can call two numbers of different types equal, so the type and the null state
        // are compared separately from the value.
        QCOMPARE(got.typeId(), it.value().typeId());
        QCOMPARE(got.isNull(), it.value().isNull());
        QCOMPARE(got, it.value());
    }
    QCOMPARE(row.value(QStringLiteral("is_overdue")).typeId(), QMetaType::Bool);
    QCOMPARE(row.value(QStringLiteral("is_overdue")).toBool(), true);
    QCOMPARE(row.value(QStringLiteral("remaining_days")), QVariant::fromValue<qlonglong>(-1));
    // Without an image the path must be a null string, which is stricter than being empty.
    QVERIFY(row.value(QStringLiteral("main_image_path")).toString().isNull());
    QCOMPARE(row.value(QStringLiteral("no such key"), 7), QVariant(7));
    QVERIFY(!row.contains(QStringLiteral("_main_image")));

    const QVariantMap map = row;
    QCOMPARE(map.keys(), row.keys());
    // Edits a copy to show that the original row stays unchanged. Replacing project_name adds no
    // key and "aaa" adds one, so the copy ends up one larger, with the new key sorted to the
    // front.
    WorkflowRow edited = row;
    edited.insert(QStringLiteral("project_name"), QStringLiteral("包 B"));
    edited.insert(QStringLiteral("aaa"), 1);
    QCOMPARE(edited.keys().front(), QStringLiteral("aaa"));
    QCOMPARE(str(edited, "project_name"), QStringLiteral("包 B"));
    QCOMPARE(str(row, "project_name"), QStringLiteral("包 A"));
    QCOMPARE(edited.size(), row.size() + 1);
}

void TestWorkflowProjects::sorting() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    for (int i = 0; i < 12; ++i) {
        QVariantMap v{{"project_name", QStringLiteral("P%1").arg(i)}, {"main_stage", "in_progress"}};
        // Only projects 0, 3, 6 and 9 get a due date, from 2024-06-10 to 2024-06-19. The other
        // eight stay without one.
        if (i % 3 == 0) v.insert(QStringLiteral("due_date"), QStringLiteral("2024-06-%1").arg(10 + i));
        repo->create_project(v);
    }
    auto rows = repo->pattern_projects();
    QCOMPARE(rows.size(), 12);
    // The default listing follows the kanban order, which here equals the order of creation.
    for (int i = 0; i < 12; ++i) QCOMPARE(rows[i].value(QStringLiteral("kanban_order")).toInt(), i);

    // Ascending order puts the four dated projects first, in rows 0 to 3, and those without a date
    // after them.
    rows = repo->pattern_projects({}, {}, 5000, QStringLiteral("due_date"));
    QCOMPARE(str(rows[0], "due_date"), QStringLiteral("2024-06-10"));
    QCOMPARE(str(rows[3], "due_date"), QStringLiteral("2024-06-19"));
    QCOMPARE(str(rows[4], "due_date"), QString());
    // Equal keys keep the listing order.
    QCOMPARE(str(rows[4], "project_name"), QStringLiteral("P1"));
    QCOMPARE(str(rows[11], "project_name"), QStringLiteral("P11"));

    // Descending order also moves the empty dates to the front: they fill rows 0 to 7, and the
    // dated projects follow from the latest at row 8 to the earliest at row 11.
    rows = repo->pattern_projects({}, {}, 5000, QStringLiteral("due_date"), true);
    QCOMPARE(str(rows[0], "due_date"), QString());
    QCOMPARE(str(rows[8], "due_date"), QStringLiteral("2024-06-19"));
    QCOMPARE(str(rows[11], "due_date"), QStringLiteral("2024-06-10"));

    // A sort key that names no column must not reach the database as SQL: the table survives and
    // all twelve rows come back.
    rows = repo->pattern_projects({}, {}, 5000, QStringLiteral("id; DROP TABLE workflow_projects"));
    QCOMPARE(rows.size(), 12);
    QCOMPARE(str(rows[0], "main_stage_name"), QStringLiteral("进行中"));
    QCOMPARE(str(rows[0], "stage_color"), QStringLiteral("#5B8FF9"));
    QCOMPARE(str(rows[0], "main_image_path"), QString());
    // The listing must not expose this key to callers.
    QVERIFY(!rows[0].contains(QStringLiteral("_rowid")));
    QCOMPARE(rows[0].value(QStringLiteral("revision_count")).toInt(), 0);
}

void TestWorkflowProjects::deadline_state_data() {
    QTest::addColumn<QString>("main");
    QTest::addColumn<QString>("due");
    QTest::addColumn<QVariant>("days");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("overdue");
    // Days are counted from 10 May 2024, the date the test passes in. A project due that same day
    // has 0 days left and is not yet overdue.
    QTest::newRow("today") << "in_progress"
                           << "2024-05-10" << QVariant(0) << "orange"
                           << "剩余 0 天" << false;
    QTest::newRow("tomorrow") << "in_progress"
                              << "2024-05-11" << QVariant(1) << "orange"
                              << "剩余 1 天" << false;
    // 3 days left is still yellow, while 4 in the next row is already normal.
    QTest::newRow("in 3 days") << "unassigned"
                               << "2024-05-13" << QVariant(3) << "yellow"
                               << "剩余 3 天" << false;
    QTest::newRow("in 4 days") << "in_progress"
                               << "2024-05-14" << QVariant(4) << "normal"
                               << "剩余 4 天" << false;
    // The day count is negative, but the label shows it as a positive number of days overdue.
    QTest::newRow("yesterday") << "in_progress"
                               << "2024-05-09" << QVariant(-1) << "overdue"
                               << "已逾期 1 天" << true;
    // Completion wins over the date: a due date months in the past gives neither a day count nor
    // an overdue flag.
    QTest::newRow("completed") << "completed_main"
                               << "2024-01-01" << QVariant() << "completed"
                               << "已完成" << false;
    QTest::newRow("empty") << "in_progress"
                           << "" << QVariant() << "normal"
                           << "未设置" << false;
    // Month 13 cannot be parsed, so the project is treated as having no due date and no error is
    // raised.
    QTest::newRow("malformed") << "in_progress"
                               << "2024-13-40" << QVariant() << "normal"
                               << "未设置" << false;
    QTest::newRow("not a date") << "in_progress"
                                << "下周" << QVariant() << "normal"
                                << "未设置" << false;
}

void TestWorkflowProjects::deadline_state() {
    QFETCH(QString, main);
    QFETCH(QString, due);
    QFETCH(QVariant, days);
    QFETCH(QString, level);
    QFETCH(QString, label);
    QFETCH(bool, overdue);
    // Passing a fixed day keeps the expected values independent of the system clock.
    const QVariantMap state =
        DesignWorkflowRepository::deadline_state({{"main_stage", main}, {"due_date", due}}, QDate(2024, 5, 10));
    QCOMPARE(state.value(QStringLiteral("remaining_days")).isNull(), days.isNull());
    if (!days.isNull()) QCOMPARE(state.value(QStringLiteral("remaining_days")).toInt(), days.toInt());
    QCOMPARE(str(state, "deadline_level"), level);
    QCOMPARE(str(state, "deadline_label"), label);
    QCOMPARE(state.value(QStringLiteral("is_overdue")).toBool(), overdue);
}

void TestWorkflowProjects::search_is_literal() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    repo->create_project({{"project_name", "100%牛皮托特"}});
    repo->create_project({{"project_name", "100牛皮托特"}});
    repo->create_project({{"project_name", "A_B 款"}, {"material", "Canvas"}});
    repo->create_project({{"project_name", "AxB 款"}});
    // In a SQL LIKE pattern % matches any text and _ any one character, so an unescaped search
    // would find two projects in each of these two lines instead of one.
    QCOMPARE(repo->projects(QStringLiteral("100%")).size(), 1);
    QCOMPARE(repo->projects(QStringLiteral("A_B")).size(), 1);
    // Finds "Canvas" in the material, so the search goes beyond the name and ignores case for
    // Latin letters.
    QCOMPARE(repo->projects(QStringLiteral("canvas")).size(), 1);
    QCOMPARE(repo->projects(QStringLiteral("托特")).size(), 2);
    QCOMPARE(repo->projects(QStringLiteral("' OR 1=1 --")).size(), 0);
}

void TestWorkflowProjects::listing_filters() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString a =
        repo->create_project({{"project_name", "A"}, {"factory_name", "一厂"}, {"main_stage", "completed_main"}});
    const QString b = repo->create_project({{"project_name", "B"}, {"factory_name", "二厂"}});
    repo->archive_project(b);
    QCOMPARE(repo->projects().size(), 1);
    QCOMPARE(repo->projects({}, {{"include_archived", true}}).size(), 2);
    QCOMPARE(repo->projects({}, {{"factory_name", "二厂"}, {"include_archived", true}}).size(), 1);
    // b is archived but not completed, so only a is left even with archived projects included.
    QCOMPARE(repo->projects({}, {{"completed", true}, {"include_archived", true}}).size(), 1);
    // An empty filter value means no filter: a is still found although its factory is 一厂.
    QCOMPARE(repo->projects({}, {{"factory_name", ""}}).size(), 1);
    QCOMPARE(repo->project(b)->value(QStringLiteral("is_archived")).toInt(), 1);
    repo->archive_project(b, false);
    // Skipping one row still leaves one, so b is back in the normal listing after being
    // unarchived.
    QCOMPARE(repo->projects({}, {}, 1, 1).size(), 1);
    QCOMPARE(str(repo->history(a)[0], "action_type"), QStringLiteral("created"));
    // History is listed newest first: b was created, archived and unarchived, and the last step is
    // at the front.
    QCOMPARE(str(repo->history(b)[0], "description"), QStringLiteral("项目已取消归档"));
}

void TestWorkflowProjects::archive_trash_purge() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id = repo->create_project({{"project_name", "A"}});
    const QString task = repo->create_task({{"title", "跟进"}, {"project_id", id}});
    const QString image = test::write_file(root.file(QStringLiteral("in/style.png")), "png-bytes");
    const QString attachment = repo->add_attachment(image, id);
    // The stored path is relative, so it must be joined to the repository's attachment folder
    // before the file can be checked.
    const QString file = QDir(repo->attachments_dir)
                             .filePath(repo->attachment(attachment)->value(QStringLiteral("relative_path")).toString());
    QVERIFY(QFile::exists(file));

    // Purging works only from the trash, and an unknown id gets the same message as a project that
    // is not there yet.
    expect_validation([&] { repo->purge_project(id); }, QStringLiteral("项目必须先进入回收站。"));
    expect_validation([&] { repo->purge_project(QStringLiteral("missing")); },
                      QStringLiteral("项目必须先进入回收站。"));
    QVERIFY(repo->project(id));
    // Trashing an unknown id surfaces as a database exception, not as a validation error.
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, repo->trash_project(QStringLiteral("missing")));

    repo->trash_project(id);
    QVERIFY(repo->projects().isEmpty());
    // Trashed projects vanish from the normal listing and appear only when asked for with the
    // deleted filter.
    QCOMPARE(repo->projects({}, {{"deleted", 1}, {"include_archived", true}}).size(), 1);
    QCOMPARE(str(repo->history(id)[0], "action_type"), QStringLiteral("deleted"));
    // Purging removes the project, its history and the stored copy of the attachment. The file the
    // attachment was made from stays, and the task survives with its project link set to null.
    repo->purge_project(id);
    QVERIFY(!repo->project(id));
    QVERIFY(!QFile::exists(file));
    QVERIFY(QFile::exists(image));
    const QVariantMap t = *repo->task(task);
    QVERIFY(t.value(QStringLiteral("project_id")).isNull());
    QVERIFY(repo->history(id).isEmpty());
}

void TestWorkflowProjects::duplicate_styles() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString a = repo->create_project({{"project_name", "A"}, {"style_number", "QM-7"}});
    const QString b = repo->create_project({{"project_name", "B"}, {"style_number", "QM-7"}});
    const QString c = repo->create_project({{"project_name", "C"}, {"style_number", "QM-7"}});
    repo->create_project({{"project_name", "D"}, {"style_number", "qm-7"}});
    repo->archive_project(b);
    repo->trash_project(c);
    // Four projects carry this number, one in lower case, one archived and one in the trash, and
    // just two count as duplicates. The spaces around the number are ignored.
    const auto found = repo->duplicate_style_projects(QStringLiteral("  QM-7 "));
    QCOMPARE(found.size(), 2);
    QCOMPARE(found[0].keys(), QStringList({"factory_name", "id", "project_name", "style_name"}));
    // The second argument leaves out one project, so a form editing a does not report a as its own
    // duplicate.
    QCOMPARE(repo->duplicate_style_projects(QStringLiteral("QM-7"), a).size(), 1);
    // A blank number matches nothing, so projects without a style number are not reported as
    // duplicates of each other.
    QVERIFY(repo->duplicate_style_projects(QStringLiteral("  ")).isEmpty());
}

void TestWorkflowProjects::read_only_refuses_writes() {
    test::TempDataRoot root;
    auto repo = open_repo(root);
    const QString id = repo->create_project({{"project_name", "A"}});
    // The project is created before writing is switched off, so that the update and the stage
    // change have an existing target to be refused on.
    repo->set_writable(false);
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo->create_project({{"project_name", "B"}}));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo->update_pattern_project(id, {{"project_name", "B"}}));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo->change_pattern_stage(id, QStringLiteral("in_progress")));
    // An edit that changes nothing is not a write.
    repo->update_pattern_project(id, {{"project_name", "A"}});
    QCOMPARE(repo->projects().size(), 1);
}

// Runs on QCoreApplication, so no display is needed. The .moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWorkflowProjects)
#include "tst_workflow_projects.moc"
