#include <QTest>

#include <SQLiteCpp/Database.h>

#include "core/logging.h"
#include "core/sqlite.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

const QString CORRUPT = QStringLiteral("设计工作流数据库已损坏，请从备份恢复。");
const QString NEWER = QStringLiteral("工作流数据库版本高于当前程序，请升级栖木。");

std::unique_ptr<SQLite::Database> raw(const QString& path) {
    return std::make_unique<SQLite::Database>(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

QVariant scalar(const QString& path, const QString& sql) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql.toStdString());
    if (!q.executeStep()) return {};
    return column_value(q.getColumn(0));
}

QList<QVariantMap> rows(const QString& path, const QString& sql) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql.toStdString());
    QList<QVariantMap> out;
    while (q.executeStep()) out << row_to_map(q);
    return out;
}

QStringList backups_in(const QString& folder) { return QDir(folder).entryList({QStringLiteral("*.bak")}, QDir::Files); }

// Every table's rows as text, so that "unchanged" compares content rather than page layout.
QString dump(const QString& path) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READONLY);
    QString out = QStringLiteral("v%1\n").arg(db.execAndGet("PRAGMA user_version").getInt());
    SQLite::Statement tables(db, "SELECT name, sql FROM sqlite_master ORDER BY name");
    QStringList names;
    while (tables.executeStep()) {
        out +=
            column_text(tables.getColumn(0)) + QLatin1Char('|') + column_text(tables.getColumn(1)) + QLatin1Char('\n');
    }
    SQLite::Statement t2(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (t2.executeStep()) names << column_text(t2.getColumn(0));
    for (const auto& name : names) {
        SQLite::Statement q(db, QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(name).toStdString());
        while (q.executeStep()) {
            QStringList cells;
            for (int i = 0; i < q.getColumnCount(); ++i) cells << column_value(q.getColumn(i)).toString();
            out += name + QLatin1Char(':') + cells.join(QLatin1Char('|')) + QLatin1Char('\n');
        }
    }
    return out;
}

// The project table as older files had it: the first 39 columns, optionally without the grade,
// optionally followed by the pattern-progress columns (and then the grade, as upgrades added it).
void create_legacy_file(const QString& path, int version, bool pattern_columns) {
    auto db = raw(path);
    db->exec(R"(CREATE TABLE workflow_stages (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL,
        sort_order INTEGER NOT NULL DEFAULT 0, is_hidden INTEGER NOT NULL DEFAULT 0, is_builtin INTEGER NOT NULL DEFAULT 0,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL))");
    QString projects =
        QStringLiteral(R"(CREATE TABLE workflow_projects (id TEXT PRIMARY KEY, project_name TEXT NOT NULL,
        style_number TEXT NOT NULL DEFAULT '', style_name TEXT NOT NULL DEFAULT '', series_name TEXT NOT NULL DEFAULT '',
        season TEXT NOT NULL DEFAULT '', factory_name TEXT NOT NULL DEFAULT '', pattern_maker TEXT NOT NULL DEFAULT '',
        owner_name TEXT NOT NULL DEFAULT '', current_stage_id TEXT REFERENCES workflow_stages(id) ON UPDATE CASCADE,
        current_version TEXT NOT NULL DEFAULT '壳版', priority TEXT NOT NULL DEFAULT '中',
        planned_start_date TEXT NOT NULL DEFAULT '', due_date TEXT NOT NULL DEFAULT '',
        actual_completed_date TEXT NOT NULL DEFAULT '', sample_count INTEGER NOT NULL DEFAULT 0,
        progress_percent INTEGER NOT NULL DEFAULT 0, bag_type TEXT NOT NULL DEFAULT '', dimensions TEXT NOT NULL DEFAULT '',
        material TEXT NOT NULL DEFAULT '', color TEXT NOT NULL DEFAULT '', hardware TEXT NOT NULL DEFAULT '',
        closure_type TEXT NOT NULL DEFAULT '', target_cost REAL NOT NULL DEFAULT 0, actual_cost REAL NOT NULL DEFAULT 0,
        currency TEXT NOT NULL DEFAULT 'CNY', current_problem TEXT NOT NULL DEFAULT '', revision_notes TEXT NOT NULL DEFAULT '',
        process_notes TEXT NOT NULL DEFAULT '', source_url TEXT NOT NULL DEFAULT '', main_asset_id INTEGER,
        board_id TEXT NOT NULL DEFAULT '', is_favorite INTEGER NOT NULL DEFAULT 0, is_archived INTEGER NOT NULL DEFAULT 0,
        is_deleted INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL)");
    if (pattern_columns) {
        projects +=
            QStringLiteral(R"(, main_stage TEXT NOT NULL DEFAULT 'unassigned', sub_status TEXT NOT NULL DEFAULT '',
            kanban_order INTEGER NOT NULL DEFAULT 0, legacy_stage_name TEXT NOT NULL DEFAULT '',
            migration_note TEXT NOT NULL DEFAULT '', main_image_attachment_id TEXT, product_grade TEXT)");
    }
    projects += QStringLiteral(")");
    db->exec(projects.toStdString());
    db->exec(R"(CREATE TABLE project_attachments (id TEXT PRIMARY KEY, project_id TEXT, task_id TEXT,
        relative_path TEXT NOT NULL, original_name TEXT NOT NULL, sha256 TEXT NOT NULL, size_bytes INTEGER NOT NULL,
        purpose TEXT NOT NULL DEFAULT '普通附件', created_at TEXT NOT NULL))");
    db->exec(R"(CREATE TABLE project_history (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, action_type TEXT NOT NULL,
        old_value_json TEXT NOT NULL DEFAULT '{}', new_value_json TEXT NOT NULL DEFAULT '{}', description TEXT NOT NULL,
        created_at TEXT NOT NULL))");
    db->exec("INSERT INTO workflow_stages VALUES ('costing', '成本核算', '#5D7092', 11, 0, 1, 't', 't')");
    db->exec("INSERT INTO workflow_stages VALUES ('stage-hand', '手工阶段', '#000000', 20, 0, 0, 't', 't')");
    db->exec("PRAGMA user_version = " + std::to_string(version));
}

void add_project(const QString& path, const QString& id, const QVariant& stage, const QString& version, int sort_order,
                 const QString& main_stage = {}, const QString& sub_status = {}) {
    auto db = raw(path);
    const bool pattern =
        sqlite_table_columns(*db, QStringLiteral("workflow_projects")).contains(QStringLiteral("main_stage"));
    SQLite::Statement q(*db,
                        pattern ? "INSERT INTO workflow_projects (id, project_name, current_stage_id, current_version, "
                                  "sort_order, created_at, updated_at, main_stage, sub_status) VALUES (?, ?, ?, ?, ?, "
                                  "'2020-01-01T00:00:00', '2020-01-01T00:00:00', ?, ?)"
                                : "INSERT INTO workflow_projects (id, project_name, current_stage_id, current_version, "
                                  "sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                                  "'2020-01-01T00:00:00', '2020-01-01T00:00:00')");
    bind_value(q, 1, id);
    bind_value(q, 2, QStringLiteral("项目 ") + id);
    bind_value(q, 3, stage);
    bind_value(q, 4, version);
    bind_value(q, 5, sort_order);
    if (pattern) {
        bind_value(q, 6, main_stage);
        bind_value(q, 7, sub_status);
    }
    q.exec();
}

QVariantMap project(const QString& path, const QString& id) {
    const auto r = rows(path, QStringLiteral("SELECT * FROM workflow_projects WHERE id = '%1'").arg(id));
    return r.isEmpty() ? QVariantMap() : r.front();
}

int count(const QString& path, const QString& sql) { return scalar(path, sql).toInt(); }

}  // namespace

class TestWorkflowSchema : public QObject {
    Q_OBJECT
private slots:
    void fresh_database();
    void refused_files_data();
    void refused_files();
    void read_only_missing_file_creates_nothing();
    void newer_schema_refused_before_backup();
    void upgrade_from_schema_1();
    void upgrade_from_schema_3();
    void upgrade_from_schema_4();
    void upgrade_needs_write_permission_data();
    void upgrade_needs_write_permission();
    void reseeds_missing_rows_only();
    void foreign_key_violation_aborts();
    void invalid_kanban_order_is_refused();
    void transaction_guard();
    void transaction_rolls_back_on_error();

private:
    QString db_path(const test::TempDataRoot& root) const {
        return root.file(QStringLiteral("boards/design_workflow.db"));
    }
};

void TestWorkflowSchema::fresh_database() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    DesignWorkflowRepository repo(path);
    QVERIFY(QFileInfo(root.file(QStringLiteral("boards/design-workflow-attachments"))).isDir());
    QCOMPARE(repo.attachments_dir, root.file(QStringLiteral("boards/design-workflow-attachments")));
    QVERIFY(!repo.last_migration_backup().has_value());
    QVERIFY(backups_in(root.file(QStringLiteral("boards"))).isEmpty());
    QCOMPARE(repo.schema_version(), 5);
    QCOMPARE(repo.integrity_check(), QStringLiteral("ok"));
    QVERIFY(repo.foreign_key_check().isEmpty());
    QCOMPARE(scalar(path, QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));

    QStringList tables;
    for (const auto& r :
         rows(path, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid")))
        tables << r[QStringLiteral("name")].toString();
    QCOMPARE(tables,
             QStringList({"workflow_stages", "workflow_projects", "workflow_tasks", "task_checklists", "task_links",
                          "project_versions", "project_history", "project_attachments", "workflow_templates",
                          "workflow_settings", "workflow_reminders", "workflow_recovery_snapshots",
                          "project_stage_history", "workflow_migration_report"}));
    QCOMPARE(
        count(path, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'")),
        11);

    // The whitelists are the table columns less the ones the repository manages itself.
    auto db = repo.connect();
    QStringList project_columns = sqlite_table_columns(*db, QStringLiteral("workflow_projects"));
    QCOMPARE(project_columns.size(), 45);
    QCOMPARE(project_columns.mid(36, 3), QStringList({"sort_order", "created_at", "updated_at"}));
    QCOMPARE(project_columns.mid(39), QStringList({"main_stage", "sub_status", "kanban_order", "legacy_stage_name",
                                                   "migration_note", "main_image_attachment_id"}));
    for (const char* managed : {"id", "created_at", "updated_at"}) project_columns.removeOne(QLatin1String(managed));
    QCOMPARE(QSet<QString>(project_columns.begin(), project_columns.end()),
             QSet<QString>(PROJECT_FIELDS.begin(), PROJECT_FIELDS.end()));
    QStringList task_columns = sqlite_table_columns(*db, QStringLiteral("workflow_tasks"));
    for (const char* managed : {"id", "origin_key", "repeat_instance_key", "created_at", "updated_at"})
        task_columns.removeOne(QLatin1String(managed));
    QCOMPARE(task_columns, TASK_FIELDS);
    QCOMPARE(sqlite_table_columns(*db, QStringLiteral("project_attachments")).mid(9),
             QStringList({"description", "source_path"}));
    db.reset();

    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM workflow_stages WHERE is_builtin = 1")), 15);
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM workflow_templates WHERE is_builtin = 1")), 4);
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM workflow_settings")), 18);
    QCOMPARE(scalar(path, QStringLiteral("SELECT sort_order FROM workflow_stages WHERE id = 'paused'")).toInt(), 14);
    QCOMPARE(scalar(path, QStringLiteral("SELECT value_json FROM workflow_settings WHERE key = 'default_task_view'"))
                 .toString(),
             QStringLiteral("\"list\""));
    QCOMPARE(
        scalar(path, QStringLiteral("SELECT value_json FROM workflow_settings WHERE key = 'default_owner'")).toString(),
        QStringLiteral("\"\""));
    QCOMPARE(scalar(path, QStringLiteral("SELECT payload_json FROM workflow_templates WHERE id = 'builtin-fast'"))
                 .toString(),
             QStringLiteral("{\"id\": \"builtin-fast\", \"kind\": \"project\", \"name\": \"快速开发流程\", \"stages\": "
                            "[\"资料准备\", \"头版制作\", \"头版确认\", \"修改\", \"确认样\", \"成本\", \"完成\"], "
                            "\"tasks\": [\"工艺单准备\", \"头版确认\", \"成本确认\"]}"));
    const QString standard =
        scalar(path, QStringLiteral("SELECT payload_json FROM workflow_templates WHERE id = 'builtin-standard'"))
            .toString();
    QVERIFY(standard.contains(QStringLiteral("\"资料未齐\"")));
    QVERIFY(!standard.contains(QStringLiteral("二版制作中")));
    QVERIFY(!standard.contains(QStringLiteral("暂停")));
}

void TestWorkflowSchema::refused_files_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("writable");
    QTest::newRow("empty, writable") << QByteArray() << true;
    QTest::newRow("empty, read-only") << QByteArray() << false;
    QTest::newRow("text file") << QByteArray("not a database at all, just some text") << true;
    QTest::newRow("header without zero byte") << QByteArray("SQLite format 3!") << true;
    QTest::newRow("short header") << QByteArray("SQLite format") << false;
}

void TestWorkflowSchema::refused_files() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, writable);
    test::TempDataRoot root;
    const QString path = test::write_file(db_path(root), bytes);
    try {
        DesignWorkflowRepository repo(path, std::nullopt, writable);
        QFAIL("a damaged file was accepted");
    } catch (const WorkflowCorruptionError& e) {
        QCOMPARE(e.message(), CORRUPT);
    }
    QCOMPARE(test::read_file(path), bytes);
    QCOMPARE(QDir(root.file(QStringLiteral("boards"))).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList({"design_workflow.db"}));
}

void TestWorkflowSchema::read_only_missing_file_creates_nothing() {
    test::TempDataRoot root;
    try {
        DesignWorkflowRepository repo(db_path(root), std::nullopt, false);
        QFAIL("a read-only repository initialised a database");
    } catch (const WorkflowReadOnlyError& e) {
        QCOMPARE(e.message(), QStringLiteral("只读模式下不存在设计工作流数据库，无法初始化。"));
    }
    QVERIFY(!QFileInfo::exists(root.file(QStringLiteral("boards"))));
}

void TestWorkflowSchema::newer_schema_refused_before_backup() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    { DesignWorkflowRepository repo(path); }
    raw(path)->exec("PRAGMA user_version = 6");
    const QString before = dump(path);
    for (bool writable : {true, false}) {
        try {
            DesignWorkflowRepository repo(path, std::nullopt, writable);
            QFAIL("a newer schema was accepted");
        } catch (const WorkflowValidationError& e) {
            QCOMPARE(e.message(), NEWER);
        }
    }
    QVERIFY(backups_in(root.file(QStringLiteral("boards"))).isEmpty());
    QCOMPARE(dump(path), before);
}

void TestWorkflowSchema::upgrade_from_schema_1() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    create_legacy_file(path, 1, false);
    add_project(path, QStringLiteral("p-costing"), QStringLiteral("costing"), QStringLiteral("二改"), 7);
    add_project(path, QStringLiteral("p-hand"), QStringLiteral("stage-hand"), QStringLiteral("头版"), 3);
    add_project(path, QStringLiteral("p-none"), QVariant(), QStringLiteral("头版"), 1);

    DesignWorkflowRepository repo(path);
    QVERIFY(repo.last_migration_backup().has_value());
    const QString backup = *repo.last_migration_backup();
    QVERIFY(QFileInfo(backup).fileName().startsWith(QStringLiteral("design_workflow.migration-v1-to-v5-")));
    QVERIFY(QRegularExpression(QStringLiteral("-\\d{8}-\\d{6}-\\d{6}\\.bak$")).match(backup).hasMatch());
    QCOMPARE(scalar(backup, QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
    QCOMPARE(scalar(backup, QStringLiteral("PRAGMA user_version")).toInt(), 1);
    QCOMPARE(count(backup, QStringLiteral("SELECT COUNT(*) FROM workflow_projects")), 3);
    QCOMPARE(repo.schema_version(), 5);

    const QVariantMap costing = project(path, QStringLiteral("p-costing"));
    QCOMPARE(costing[QStringLiteral("main_stage")].toString(), QStringLiteral("in_progress"));
    QCOMPARE(costing[QStringLiteral("sub_status")].toString(), QStringLiteral("确认样与下单"));
    QCOMPARE(costing[QStringLiteral("legacy_stage_name")].toString(), QStringLiteral("成本核算"));
    QCOMPARE(costing[QStringLiteral("kanban_order")].toInt(), 7);
    QCOMPARE(costing[QStringLiteral("current_version")].toString(), QStringLiteral("头版二改"));
    QVERIFY(
        costing[QStringLiteral("migration_note")].toString().startsWith(QStringLiteral("版本兼容迁移：原版本“二改”")));

    const QVariantMap hand = project(path, QStringLiteral("p-hand"));
    QCOMPARE(hand[QStringLiteral("main_stage")].toString(), QStringLiteral("unassigned"));
    QCOMPARE(hand[QStringLiteral("sub_status")].toString(), QString());
    QCOMPARE(hand[QStringLiteral("legacy_stage_name")].toString(), QStringLiteral("手工阶段"));
    QCOMPARE(hand[QStringLiteral("migration_note")].toString(),
             QStringLiteral("无法识别的旧阶段“手工阶段”已保留并暂归待分配"));
    QCOMPARE(project(path, QStringLiteral("p-none"))[QStringLiteral("migration_note")].toString(),
             QStringLiteral("无法识别的旧阶段“”已保留并暂归待分配"));
    QVERIFY(project(path, QStringLiteral("p-none"))[QStringLiteral("product_grade")].isNull());

    const auto stage_reports = rows(path, QStringLiteral("SELECT * FROM workflow_migration_report WHERE entity_type = "
                                                         "'project_stage' ORDER BY entity_id"));
    QCOMPARE(stage_reports.size(), 2);
    QCOMPARE(stage_reports[0][QStringLiteral("entity_id")].toString(), QStringLiteral("p-hand"));
    QCOMPARE(stage_reports[0][QStringLiteral("old_value")].toString(), QStringLiteral("手工阶段"));
    QCOMPARE(stage_reports[0][QStringLiteral("new_value")].toString(), QStringLiteral("待分配"));
    QCOMPARE(
        count(path, QStringLiteral(
                        "SELECT COUNT(*) FROM workflow_migration_report WHERE entity_type = 'project_three_stage'")),
        0);
    QCOMPARE(
        count(path, QStringLiteral(
                        "SELECT COUNT(*) FROM workflow_migration_report WHERE entity_type = 'project_version_v5'")),
        1);
    QCOMPARE(
        count(path, QStringLiteral(
                        "SELECT COUNT(*) FROM project_history WHERE action_type = 'version_compatibility_migrated'")),
        1);
    QCOMPARE(scalar(path, QStringLiteral("SELECT new_value_json FROM project_history")).toString(),
             QStringLiteral("{\"current_version\": \"头版二改\"}"));
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM workflow_stages")), 16);

    // A second start finds nothing to do.
    const QString before = dump(path);
    DesignWorkflowRepository again(path);
    QVERIFY(!again.last_migration_backup().has_value());
    QCOMPARE(backups_in(QFileInfo(path).absolutePath()).size(), 1);
    QCOMPARE(dump(path), before);
}

void TestWorkflowSchema::upgrade_from_schema_3() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    create_legacy_file(path, 3, true);
    const QString r = QStringLiteral("review");
    add_project(path, QStringLiteral("a"), QVariant(), QStringLiteral("头版"), 0, r, QStringLiteral("二版待确认"));
    add_project(path, QStringLiteral("b"), QVariant(), QStringLiteral("头版"), 0, r, QStringLiteral("纸格进行"));
    add_project(path, QStringLiteral("c"), QVariant(), QStringLiteral("头版"), 0, QStringLiteral("in_progress"),
                QString());
    add_project(path, QStringLiteral("d"), QVariant(), QStringLiteral("头版"), 0, QStringLiteral("completed_main"),
                QStringLiteral("已完成"));
    add_project(path, QStringLiteral("e"), QVariant(), QStringLiteral("头版"), 0, QStringLiteral("mystery"),
                QStringLiteral("x"));

    DesignWorkflowRepository repo(path);
    QVERIFY(QFileInfo(*repo.last_migration_backup())
                .fileName()
                .startsWith(QStringLiteral("design_workflow.migration-v3-to-v5-")));

    struct Expect {
        const char* id;
        const char* main;
        const char* sub;
    };
    for (const Expect& e : {Expect{"a", "in_progress", "待确认"}, Expect{"b", "in_progress", "纸格与工艺"},
                            Expect{"c", "in_progress", "资料准备"}, Expect{"d", "completed_main", "已完成"},
                            Expect{"e", "unassigned", ""}}) {
        const QVariantMap p = project(path, QLatin1String(e.id));
        QCOMPARE(p[QStringLiteral("main_stage")].toString(), QString::fromUtf8(e.main));
        QCOMPARE(p[QStringLiteral("sub_status")].toString(), QString::fromUtf8(e.sub));
    }
    const QVariantMap a = project(path, QStringLiteral("a"));
    QCOMPARE(a[QStringLiteral("legacy_stage_name")].toString(), QStringLiteral("待确认 / 二版待确认"));
    QCOMPARE(a[QStringLiteral("migration_note")].toString(),
             QStringLiteral("三阶段兼容迁移：原主阶段/子状态“待确认 / 二版待确认”已保留；当前归入“进行中 / 待确认”"));
    QCOMPARE(a[QStringLiteral("updated_at")].toString().size(), 19);
    QVERIFY(a[QStringLiteral("updated_at")].toString() != QStringLiteral("2020-01-01T00:00:00"));
    QCOMPARE(project(path, QStringLiteral("c"))[QStringLiteral("legacy_stage_name")].toString(),
             QStringLiteral("in_progress / 未设置"));

    const QVariantMap d = project(path, QStringLiteral("d"));
    QCOMPARE(d[QStringLiteral("updated_at")].toString(), QStringLiteral("2020-01-01T00:00:00"));
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM project_stage_history WHERE project_id = 'd'")), 0);

    const auto reports = rows(path, QStringLiteral("SELECT * FROM workflow_migration_report WHERE entity_id = 'a' AND "
                                                   "entity_type = 'project_three_stage'"));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0][QStringLiteral("old_value")].toString(),
             QStringLiteral("{\"main_stage\": \"review\", \"sub_status\": \"二版待确认\"}"));
    QCOMPARE(reports[0][QStringLiteral("new_value")].toString(),
             QStringLiteral("{\"main_stage\": \"in_progress\", \"sub_status\": \"待确认\"}"));
    const auto history = rows(path, QStringLiteral("SELECT * FROM project_stage_history WHERE project_id = 'a'"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0][QStringLiteral("source")].toString(), QStringLiteral("三阶段兼容迁移"));
    QCOMPARE(history[0][QStringLiteral("old_main_stage")].toString(), QStringLiteral("review"));
    QCOMPARE(history[0][QStringLiteral("new_sub_status")].toString(), QStringLiteral("待确认"));
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM project_stage_history")), 4);
    QCOMPARE(
        count(path, QStringLiteral(
                        "SELECT COUNT(*) FROM workflow_migration_report WHERE entity_type = 'project_version_v5'")),
        0);

    const QString before = dump(path);
    DesignWorkflowRepository again(path);
    QCOMPARE(dump(path), before);
}

void TestWorkflowSchema::upgrade_from_schema_4() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    create_legacy_file(path, 4, true);
    const QString ip = QStringLiteral("in_progress");
    const QString sub = QStringLiteral("资料准备");
    add_project(path, QStringLiteral("v-er"), QVariant(), QStringLiteral("二改"), 0, ip, sub);
    add_project(path, QStringLiteral("v-bulk"), QVariant(), QStringLiteral("大货样"), 0, ip, sub);
    add_project(path, QStringLiteral("v-empty"), QVariant(), QString(), 0, ip, sub);
    add_project(path, QStringLiteral("v-padded"), QVariant(), QStringLiteral("  头版 "), 0, ip, sub);
    raw(path)->exec("UPDATE workflow_projects SET migration_note = '旧备注' WHERE id = 'v-bulk'");

    DesignWorkflowRepository repo(path);
    QCOMPARE(scalar(*repo.last_migration_backup(), QStringLiteral("PRAGMA integrity_check")).toString(),
             QStringLiteral("ok"));
    QCOMPARE(project(path, QStringLiteral("v-er"))[QStringLiteral("current_version")].toString(),
             QStringLiteral("头版二改"));
    const QVariantMap bulk = project(path, QStringLiteral("v-bulk"));
    QCOMPARE(bulk[QStringLiteral("current_version")].toString(), QStringLiteral("产前样"));
    QCOMPARE(bulk[QStringLiteral("migration_note")].toString(),
             QStringLiteral("旧备注\n版本兼容迁移：原版本“大货样”已映射为“产前样”，原值已保留在迁移记录和项目历史中"));
    const QVariantMap empty = project(path, QStringLiteral("v-empty"));
    QCOMPARE(empty[QStringLiteral("current_version")].toString(), QStringLiteral("壳版"));
    QVERIFY(empty[QStringLiteral("migration_note")].toString().contains(QStringLiteral("原版本“空值”")));
    QCOMPARE(project(path, QStringLiteral("v-padded"))[QStringLiteral("current_version")].toString(),
             QStringLiteral("  头版 "));
    QCOMPARE(
        count(path, QStringLiteral(
                        "SELECT COUNT(*) FROM workflow_migration_report WHERE entity_type = 'project_version_v5'")),
        3);
    QCOMPARE(scalar(path, QStringLiteral("SELECT old_value FROM workflow_migration_report WHERE entity_id = 'v-empty'"))
                 .toString(),
             QString());
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM project_history")), 3);
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM project_stage_history")), 0);
    // The attachment columns arrive at the end of the table.
    auto db = repo.connect();
    QCOMPARE(sqlite_table_columns(*db, QStringLiteral("project_attachments")).mid(9),
             QStringList({"description", "source_path"}));
}

void TestWorkflowSchema::upgrade_needs_write_permission_data() {
    QTest::addColumn<bool>("writable");
    QTest::addColumn<bool>("allow_upgrade");
    QTest::newRow("read-only, upgrade allowed") << false << true;
    QTest::newRow("read-only, upgrade refused") << false << false;
    QTest::newRow("writable, upgrade refused") << true << false;
}

void TestWorkflowSchema::upgrade_needs_write_permission() {
    QFETCH(bool, writable);
    QFETCH(bool, allow_upgrade);
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    create_legacy_file(path, 4, true);
    add_project(path, QStringLiteral("x"), QVariant(), QStringLiteral("二改"), 0, QStringLiteral("in_progress"),
                QStringLiteral("资料准备"));
    const QString before = dump(path);
    try {
        DesignWorkflowRepository repo(path, std::nullopt, writable, allow_upgrade);
        QFAIL("an old schema was opened without an upgrade");
    } catch (const WorkflowMigrationError& e) {
        QCOMPARE(e.message(), WORKFLOW_MIGRATION_FAILURE_MESSAGE);
    }
    QCOMPARE(dump(path), before);
    QVERIFY(backups_in(QFileInfo(path).absolutePath()).isEmpty());
}

void TestWorkflowSchema::reseeds_missing_rows_only() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    { DesignWorkflowRepository repo(path); }
    {
        auto db = raw(path);
        db->exec("DELETE FROM workflow_stages WHERE id = 'costing'");
        db->exec("UPDATE workflow_stages SET name = '改过的名字' WHERE id = 'pattern'");
        db->exec("DELETE FROM workflow_templates WHERE id = 'builtin-fast'");
        db->exec("UPDATE workflow_settings SET value_json = '\"board\"' WHERE key = 'default_task_view'");
        db->exec("DELETE FROM workflow_settings WHERE key = 'week_start'");
    }
    DesignWorkflowRepository repo(path);
    QVERIFY(!repo.last_migration_backup().has_value());
    QVERIFY(backups_in(QFileInfo(path).absolutePath()).isEmpty());
    QCOMPARE(scalar(path, QStringLiteral("SELECT name FROM workflow_stages WHERE id = 'costing'")).toString(),
             QStringLiteral("成本核算"));
    QCOMPARE(scalar(path, QStringLiteral("SELECT name FROM workflow_stages WHERE id = 'pattern'")).toString(),
             QStringLiteral("改过的名字"));
    QCOMPARE(count(path, QStringLiteral("SELECT COUNT(*) FROM workflow_templates WHERE id = 'builtin-fast'")), 1);
    QCOMPARE(scalar(path, QStringLiteral("SELECT value_json FROM workflow_settings WHERE key = 'default_task_view'"))
                 .toString(),
             QStringLiteral("\"board\""));
    QCOMPARE(
        scalar(path, QStringLiteral("SELECT value_json FROM workflow_settings WHERE key = 'week_start'")).toString(),
        QStringLiteral("\"monday\""));
}

void TestWorkflowSchema::foreign_key_violation_aborts() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    { DesignWorkflowRepository repo(path); }
    raw(path)->exec("INSERT INTO task_checklists VALUES ('c1', 'no-such-task', '孤儿', 0, 0, 't', 't')");
    const QString before = dump(path);

    reset_logging();
    const QString log_file = configure_logging(root.file(QStringLiteral("logs")));
    try {
        DesignWorkflowRepository repo(path);
        QFAIL("a broken foreign key was accepted");
    } catch (const WorkflowMigrationError& e) {
        QCOMPARE(e.message(), WORKFLOW_MIGRATION_FAILURE_MESSAGE);
        QVERIFY(e.cause() != nullptr);
    }
    reset_logging();
    QCOMPARE(dump(path), before);
    const QString log_text = QString::fromUtf8(test::read_file(log_file));
    QVERIFY2(log_text.contains(QStringLiteral("task_checklists")), qPrintable(log_text));
    QVERIFY(log_text.contains(QStringLiteral("backup retained at not-created")));
    QVERIFY(log_text.contains(QStringLiteral("workflow schema foreign_key_check failed")));

    // Reading does not check foreign keys.
    DesignWorkflowRepository reader(path, std::nullopt, false);
    QCOMPARE(reader.foreign_key_check().size(), 1);
    QCOMPARE(reader.foreign_key_check().front()[QStringLiteral("table")].toString(), QStringLiteral("task_checklists"));
}

void TestWorkflowSchema::invalid_kanban_order_is_refused() {
    test::TempDataRoot root;
    const QString path = db_path(root);
    QDir().mkpath(QFileInfo(path).absolutePath());
    create_legacy_file(path, 5, false);
    raw(path)->exec("ALTER TABLE workflow_projects ADD COLUMN kanban_order TEXT");
    const QString before = dump(path);
    QVERIFY_THROWS_EXCEPTION(WorkflowMigrationError, DesignWorkflowRepository{path});
    QCOMPARE(dump(path), before);
    QCOMPARE(backups_in(QFileInfo(path).absolutePath()).size(), 1);
}

void TestWorkflowSchema::transaction_guard() {
    test::TempDataRoot root;
    DesignWorkflowRepository repo(db_path(root));
    const auto insert = [](SQLite::Database& db) {
        db.exec("INSERT INTO workflow_recovery_snapshots VALUES ('s1', 'task', 't1', '{}', 'now')");
    };
    const auto snapshots = [&] {
        auto db = repo.connect();
        return db->execAndGet("SELECT COUNT(*) FROM workflow_recovery_snapshots").getInt();
    };

    // Permission withdrawn while the body runs: nothing is committed.
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo.transaction([&](SQLite::Database& db) {
        insert(db);
        repo.set_writable(false);
    }));
    QCOMPARE(snapshots(), 0);

    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo.transaction(insert));
    QVERIFY_THROWS_EXCEPTION(WorkflowReadOnlyError, repo.connect(true));
    auto reader = repo.connect();
    QVERIFY_THROWS_EXCEPTION(SQLite::Exception, insert(*reader));
    reader.reset();

    repo.set_writable(true);
    const int n = repo.transaction([&](SQLite::Database& db) {
        insert(db);
        return 7;
    });
    QCOMPARE(n, 7);
    QCOMPARE(snapshots(), 1);
}

void TestWorkflowSchema::transaction_rolls_back_on_error() {
    test::TempDataRoot root;
    DesignWorkflowRepository repo(db_path(root));
    try {
        repo.transaction([](SQLite::Database& db) {
            db.exec("INSERT INTO workflow_recovery_snapshots VALUES ('s1', 'task', 't1', '{}', 'now')");
            throw WorkflowValidationError(QStringLiteral("测试错误"));
        });
        QFAIL("the body's error was lost");
    } catch (const WorkflowValidationError& e) {
        QCOMPARE(e.message(), QStringLiteral("测试错误"));
    }
    auto db = repo.connect();
    QCOMPARE(db->execAndGet("SELECT COUNT(*) FROM workflow_recovery_snapshots").getInt(), 0);
    // The write lock was released with the connection: a new writer gets it at once.
    repo.transaction([](SQLite::Database& w) { w.exec("DELETE FROM workflow_recovery_snapshots"); });
}

QTEST_GUILESS_MAIN(TestWorkflowSchema)
#include "tst_workflow_schema.moc"
