// Construction, connections, the schema and its upgrades.
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

#include <cerrno>
#include <chrono>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include "core/logging.h"
#include "core/sqlite.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// Turns a failed check that SQLite itself does not report into a SQLite::Exception. Inside
// _initialize it then takes the same route as a real database error: the transaction is rolled
// back, the error is logged, and the caller gets a WorkflowMigrationError.
[[noreturn]] void sqlite_failure(const QString& message) { throw SQLite::Exception(s(message), SQLITE_ERROR); }

// The definition is the text that follows the column name in ALTER TABLE ADD COLUMN. SQLite
// accepts a NOT NULL column there only with a non-null default, and with foreign keys on it
// accepts a REFERENCES column only if its default is NULL, so new entries have to keep to both
// rules.
struct ColumnDefinition {
    QString name;
    QString definition;
};

// Elements of the current schema that older files may lack.
const QList<QPair<QString, QList<ColumnDefinition>>> _ADDITIVE_COLUMN_DEFINITIONS = {
    {QStringLiteral("workflow_projects"),
     {
         {QStringLiteral("main_stage"), QStringLiteral("TEXT NOT NULL DEFAULT 'unassigned'")},
         {QStringLiteral("sub_status"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
         {QStringLiteral("kanban_order"), QStringLiteral("INTEGER NOT NULL DEFAULT 0")},
         {QStringLiteral("legacy_stage_name"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
         {QStringLiteral("migration_note"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
         {QStringLiteral("main_image_attachment_id"),
          QStringLiteral("TEXT REFERENCES project_attachments(id) ON DELETE SET NULL")},
         {QStringLiteral("product_grade"), QStringLiteral("TEXT")},
     }},
    {QStringLiteral("project_attachments"),
     {
         {QStringLiteral("description"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
         {QStringLiteral("source_path"), QStringLiteral("TEXT NOT NULL DEFAULT ''")},
     }},
};

// Ends without a semicolon because _schema_sql adds one when it joins the pieces. Rows go away
// with their project through ON DELETE CASCADE.
const QString STAGE_HISTORY_TABLE_SQL = QStringLiteral(R"(CREATE TABLE IF NOT EXISTS project_stage_history (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES workflow_projects(id) ON DELETE CASCADE,
    old_main_stage TEXT NOT NULL DEFAULT '',
    old_sub_status TEXT NOT NULL DEFAULT '',
    new_main_stage TEXT NOT NULL DEFAULT '',
    new_sub_status TEXT NOT NULL DEFAULT '',
    operator_name TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
))");

// entity_id has no foreign key, so a report row outlives the project it describes. The upgrade
// steps write project_stage, project_three_stage and project_version_v5 as entity_type.
const QString MIGRATION_REPORT_TABLE_SQL = QStringLiteral(R"(CREATE TABLE IF NOT EXISTS workflow_migration_report (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    old_value TEXT NOT NULL DEFAULT '',
    new_value TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL
))");

// Sorted by name: the contract check reports them in this order.
const QList<QPair<QString, QString>> _ADDITIVE_TABLES = {
    {QStringLiteral("project_stage_history"), STAGE_HISTORY_TABLE_SQL},
    {QStringLiteral("workflow_migration_report"), MIGRATION_REPORT_TABLE_SQL},
};

// Kept apart from SCHEMA_INDEXES_SQL because the first index names main_stage and kanban_order,
// which the CREATE TABLE text for workflow_projects lacks. _initialize_in therefore creates these
// after the migrations have added the columns; run earlier, the statement would fail on a new
// file.
const QList<QPair<QString, QString>> _ADDITIVE_INDEXES = {
    {QStringLiteral("idx_pattern_projects_stage_order"),
     QStringLiteral("CREATE INDEX IF NOT EXISTS idx_pattern_projects_stage_order ON workflow_projects"
                    "(is_deleted, is_archived, main_stage, kanban_order)")},
    {QStringLiteral("idx_stage_history_project_created"),
     QStringLiteral("CREATE INDEX IF NOT EXISTS idx_stage_history_project_created ON project_stage_history"
                    "(project_id, created_at DESC)")},
};

// IF NOT EXISTS leaves a table that is already there untouched, so a column added to this text
// reaches new files only; older files need an entry in _ADDITIVE_COLUMN_DEFINITIONS and an upgrade
// step that applies it. The column order of workflow_stages, workflow_templates and
// workflow_settings matters too, because _seed inserts into them without naming columns.
const char* const SCHEMA_TABLES_SQL = R"(
CREATE TABLE IF NOT EXISTS workflow_stages (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    color TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    is_hidden INTEGER NOT NULL DEFAULT 0,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_projects (
    id TEXT PRIMARY KEY,
    project_name TEXT NOT NULL,
    style_number TEXT NOT NULL DEFAULT '',
    style_name TEXT NOT NULL DEFAULT '',
    series_name TEXT NOT NULL DEFAULT '',
    season TEXT NOT NULL DEFAULT '',
    factory_name TEXT NOT NULL DEFAULT '',
    pattern_maker TEXT NOT NULL DEFAULT '',
    owner_name TEXT NOT NULL DEFAULT '',
    current_stage_id TEXT REFERENCES workflow_stages(id) ON UPDATE CASCADE,
    current_version TEXT NOT NULL DEFAULT '壳版',
    priority TEXT NOT NULL DEFAULT '中',
    planned_start_date TEXT NOT NULL DEFAULT '',
    due_date TEXT NOT NULL DEFAULT '',
    actual_completed_date TEXT NOT NULL DEFAULT '',
    sample_count INTEGER NOT NULL DEFAULT 0,
    progress_percent INTEGER NOT NULL DEFAULT 0,
    bag_type TEXT NOT NULL DEFAULT '',
    dimensions TEXT NOT NULL DEFAULT '',
    material TEXT NOT NULL DEFAULT '',
    product_grade TEXT,
    color TEXT NOT NULL DEFAULT '',
    hardware TEXT NOT NULL DEFAULT '',
    closure_type TEXT NOT NULL DEFAULT '',
    target_cost REAL NOT NULL DEFAULT 0,
    actual_cost REAL NOT NULL DEFAULT 0,
    currency TEXT NOT NULL DEFAULT 'CNY',
    current_problem TEXT NOT NULL DEFAULT '',
    revision_notes TEXT NOT NULL DEFAULT '',
    process_notes TEXT NOT NULL DEFAULT '',
    source_url TEXT NOT NULL DEFAULT '',
    main_asset_id INTEGER,
    board_id TEXT NOT NULL DEFAULT '',
    is_favorite INTEGER NOT NULL DEFAULT 0,
    is_archived INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_tasks (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    task_type TEXT NOT NULL DEFAULT '其他',
    status TEXT NOT NULL DEFAULT 'pending',
    priority TEXT NOT NULL DEFAULT '中',
    project_id TEXT REFERENCES workflow_projects(id) ON DELETE SET NULL,
    style_number TEXT NOT NULL DEFAULT '',
    series_name TEXT NOT NULL DEFAULT '',
    board_id TEXT NOT NULL DEFAULT '',
    asset_id INTEGER,
    start_date TEXT NOT NULL DEFAULT '',
    due_date TEXT NOT NULL DEFAULT '',
    completed_at TEXT NOT NULL DEFAULT '',
    progress_percent INTEGER NOT NULL DEFAULT 0,
    reminder_at TEXT NOT NULL DEFAULT '',
    repeat_rule TEXT NOT NULL DEFAULT 'none',
    repeat_interval INTEGER NOT NULL DEFAULT 1,
    waiting_for TEXT NOT NULL DEFAULT '',
    owner_name TEXT NOT NULL DEFAULT '',
    estimated_minutes INTEGER NOT NULL DEFAULT 0,
    actual_minutes INTEGER NOT NULL DEFAULT 0,
    notes TEXT NOT NULL DEFAULT '',
    is_favorite INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    pinned_today INTEGER NOT NULL DEFAULT 0,
    origin_key TEXT UNIQUE,
    repeat_instance_key TEXT UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_checklists (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES workflow_tasks(id) ON DELETE CASCADE,
    title TEXT NOT NULL,
    is_completed INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_links (
    id TEXT PRIMARY KEY,
    task_id TEXT REFERENCES workflow_tasks(id) ON DELETE CASCADE,
    project_id TEXT REFERENCES workflow_projects(id) ON DELETE CASCADE,
    link_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    label TEXT NOT NULL DEFAULT '',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL,
    UNIQUE(task_id, project_id, link_type, target_id)
);
CREATE TABLE IF NOT EXISTS project_versions (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES workflow_projects(id) ON DELETE CASCADE,
    version_name TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    UNIQUE(project_id, version_name)
);
CREATE TABLE IF NOT EXISTS project_history (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL REFERENCES workflow_projects(id) ON DELETE CASCADE,
    action_type TEXT NOT NULL,
    old_value_json TEXT NOT NULL DEFAULT '{}',
    new_value_json TEXT NOT NULL DEFAULT '{}',
    description TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_attachments (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES workflow_projects(id) ON DELETE CASCADE,
    task_id TEXT REFERENCES workflow_tasks(id) ON DELETE CASCADE,
    relative_path TEXT NOT NULL,
    original_name TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    purpose TEXT NOT NULL DEFAULT '普通附件',
    created_at TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    source_path TEXT NOT NULL DEFAULT '',
    CHECK (project_id IS NOT NULL OR task_id IS NOT NULL)
);
CREATE TABLE IF NOT EXISTS workflow_templates (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    template_type TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    is_builtin INTEGER NOT NULL DEFAULT 0,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_settings (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workflow_reminders (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES workflow_tasks(id) ON DELETE CASCADE,
    remind_at TEXT NOT NULL,
    notified_at TEXT NOT NULL DEFAULT '',
    snoozed_until TEXT NOT NULL DEFAULT '',
    is_enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    UNIQUE(task_id, remind_at)
);
CREATE TABLE IF NOT EXISTS workflow_recovery_snapshots (
    id TEXT PRIMARY KEY,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
);
)";

// These run before the upgrade steps, so they may name only columns that the oldest supported
// table layout already has.
const char* const SCHEMA_INDEXES_SQL = R"(
CREATE INDEX IF NOT EXISTS idx_tasks_status_due ON workflow_tasks(is_deleted, status, due_date);
CREATE INDEX IF NOT EXISTS idx_tasks_project ON workflow_tasks(project_id, status);
CREATE INDEX IF NOT EXISTS idx_tasks_search ON workflow_tasks(title, style_number, series_name, owner_name);
CREATE INDEX IF NOT EXISTS idx_projects_stage ON workflow_projects(is_deleted, is_archived, current_stage_id, sort_order);
CREATE INDEX IF NOT EXISTS idx_projects_search ON workflow_projects(style_number, style_name, series_name, factory_name, owner_name);
CREATE INDEX IF NOT EXISTS idx_history_project_created ON project_history(project_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_reminders_due ON workflow_reminders(is_enabled, notified_at, remind_at);
CREATE INDEX IF NOT EXISTS idx_links_target ON task_links(link_type, target_id);
CREATE INDEX IF NOT EXISTS idx_attachments_hash ON project_attachments(sha256)
)";

// SQLite reports 0 for a file that was never stamped. A newly created database therefore counts as
// older than the current schema and passes through the upgrade steps, which find no projects to
// convert.
int read_user_version(SQLite::Database& db) { return sqlite_user_version(db); }

// SQLite answers with the single row "ok" for a sound file and with one row for each problem
// otherwise, so the first row is enough to decide. With no row at all the result is empty, which
// callers comparing with "ok" treat as a failure.
QString first_integrity_result(SQLite::Database& db) {
    SQLite::Statement q(db, "PRAGMA integrity_check");
    if (!q.executeStep()) return {};
    return column_text(q.getColumn(0));
}

QStringList names_of(SQLite::Database& db, const char* type) {
    QStringList names;
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = ?");
    q.bind(1, type);
    while (q.executeStep()) names << column_text(q.getColumn(0));
    return names;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name, so callers look at the
// present columns first. Table and column names cannot be bound as parameters, hence the assembled
// text.
void add_column(SQLite::Database& db, const QString& table, const ColumnDefinition& column) {
    // Names and definitions come from the constants above, never from outside input.
    db.exec(s(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column.name, column.definition)));
}

// Returns a reference into the constant list. A table without an entry gets a static empty list,
// which keeps the returned reference valid and lets callers loop without a special case.
const QList<ColumnDefinition>& additive_columns(const QString& table) {
    for (const auto& entry : _ADDITIVE_COLUMN_DEFINITIONS) {
        if (entry.first == table) return entry.second;
    }
    static const QList<ColumnDefinition> none;
    return none;
}

// Runs inside the transaction opened by _initialize, so a report disappears together with the
// change it describes if a later step fails.
void insert_report(SQLite::Database& db, const QString& entity_type, const QString& entity_id, const QString& old_value,
                   const QString& new_value, const QString& message) {
    SQLite::Statement q(db,
                        "INSERT INTO workflow_migration_report (id, entity_type, entity_id, old_value, new_value, "
                        "message, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // The values stand in the same order as the columns in the INSERT, because the loop below
    // binds them by position; SQLite numbers parameters from 1, hence i + 1.
    const QStringList values = {new_id(), entity_type, entity_id, old_value, new_value, message, _now()};
    for (int i = 0; i < values.size(); ++i) q.bind(i + 1, s(values[i]));
    q.exec();
}

// Skips empty parts so that no stray separator appears: an empty old note and "x" give "x", not a
// line break followed by "x".
QString join_nonempty(const QStringList& parts, const QString& separator) {
    QStringList kept;
    for (const auto& p : parts) {
        if (!p.isEmpty()) kept << p;
    }
    return kept.join(separator);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

struct WorkflowReadLease::Kept {
    // The holder has its own copy of the path and the mode, so a lease can open the connection
    // without referring back to the repository.
    QString path;
    bool read_only = false;  // the repository was opened read-only: its file may lie where it cannot be written
    // Recursive, so a method that holds a lease may call another that takes one on the same
    // thread. Other threads wait until the outermost lease has ended.
    std::recursive_mutex mutex;
    // Null until the first lease opens it, and null again after a failed read has caused it to be
    // dropped.
    std::unique_ptr<SQLite::Database> db;
    int depth = 0;        // leases held now, on the one thread that holds the mutex
    bool failed = false;  // a read failed while lent
};

// Looks at the file before it changes anything. A read-only repository validates the file and
// stops there. A writable one creates its folders, then either builds a new database or probes the
// existing one and upgrades it in place. A failure on the way throws, so no repository object
// exists without a checked schema.
DesignWorkflowRepository::DesignWorkflowRepository(QString database_path_in, std::optional<QString> attachments_dir_in,
                                                   bool writable, bool allow_schema_upgrade)
    : database_path(std::move(database_path_in)),
      writable_(writable),
      allow_schema_upgrade_(allow_schema_upgrade),
      kept_reader_(std::make_shared<WorkflowReadLease::Kept>()) {
    // Reads the member, not the parameter database_path_in, which has been moved from by now.
    kept_reader_->path = database_path;
    kept_reader_->read_only = !writable_;
    // Without an explicit folder, attachments go beside the database: for /data/work.db the folder
    // is /data/design-workflow-attachments.
    const QFileInfo info(database_path);
    attachments_dir =
        attachments_dir_in.value_or(info.absoluteDir().filePath(QStringLiteral("design-workflow-attachments")));

    // Remembered before anything opens the database, because the maintenance connection creates a
    // missing file and a later test could no longer tell new from old.
    const bool exists = info.exists();
    if (exists) {
        QFile file(database_path);
        if (!file.open(QIODevice::ReadOnly)) {
            const IoError io = file_error(QStringLiteral("无法读取设计工作流数据库"), database_path, errno);
            throw with_detail(WorkflowCorruptionError(io.message()), io.detail());
        }
        // An SQLite database starts with a fixed 16-byte header. The read error is tested before
        // the content, so that a disk or permission problem is reported with its own detail and
        // not as a damaged file.
        const QByteArray header = file.read(16);
        if (file.error() != QFileDevice::NoError) {
            const IoError io = file_error(QStringLiteral("无法读取设计工作流数据库"), database_path, errno);
            throw with_detail(WorkflowCorruptionError(io.message()), io.detail());
        }
        // The explicit length of 16 makes the closing NUL part of the comparison. An empty or
        // truncated file yields fewer bytes and is refused here, whereas SQLite would accept a
        // zero-length file as a new, empty database.
        if (header != QByteArray("SQLite format 3\0", 16)) {
            throw WorkflowCorruptionError(QStringLiteral("设计工作流数据库已损坏，请从备份恢复。"));
        }
    } else if (!writable_) {
        throw WorkflowReadOnlyError(QStringLiteral("只读模式下不存在设计工作流数据库，无法初始化。"));
    }

    if (!writable_) {
        // A read-only repository never writes, not even to upgrade: it either uses the file as it
        // is or refuses it.
        _validate_existing();
        return;
    }

    // SQLite can create a database file but not its folder, so this has to come before
    // _initialize. mkpath also succeeds when the folder is already there.
    if (!QDir().mkpath(info.absolutePath()) || !QDir().mkpath(attachments_dir)) {
        wlog().error(QStringLiteral("Cannot create the workflow folders for %1").arg(database_path));
        throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE);
    }
    if (!exists) {
        _initialize(false);
        _recover_empty_staging();
        return;
    }
    // The probe refuses a newer schema or an unreadable file before anything is written.
    if (_schema_upgrade_required() && !allow_schema_upgrade_) {
        wlog().warning(
            QStringLiteral("Workflow database %1 needs an upgrade, which is not permitted now").arg(database_path));
        throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE);
    }
    // Runs on a current file too: it puts back missing built-in rows and repeats the schema
    // checks. Only a file that needs an upgrade is backed up on the way.
    _initialize(true);
    _recover_empty_staging();
}

// ---------------------------------------------------------------------------------------------
// Connections and transactions

void DesignWorkflowRepository::_require_writable() const {
    if (!writable_) throw WorkflowReadOnlyError(QStringLiteral("当前为只读模式，不能修改设计工作流。"));
}

// The write flag merely asserts permission and throws early on a read-only repository. Whether the
// connection can write depends on writable_, so connect(false) on a writable repository still
// returns a read-write connection.
WorkflowConnection DesignWorkflowRepository::connect(bool write) const {
    if (write) _require_writable();
    // A read-only repository opens the file read-only too: a read-write open of a WAL database in a
    // folder this user cannot write fails on the shared-memory file it would have to create.
    auto db =
        open_sqlite(database_path, SqliteOptions{.read_only = !writable_, .create = false, .busy_timeout_ms = 15000});
    db->exec("PRAGMA busy_timeout = 15000");
    // A second guard besides the open mode: SQLite refuses statements that would change the
    // database while query_only is on.
    if (!writable_) db->exec("PRAGMA query_only = ON");
    return db;
}

// Takes the mutex before looking at the connection, so two threads cannot both open it. The
// connection is then lent out again by later leases instead of being reopened. The count of
// exceptions in flight is recorded so that the destructor can tell whether a new one arose during
// the lease.
WorkflowReadLease::WorkflowReadLease(std::shared_ptr<Kept> kept)
    : kept_(std::move(kept)), lock_(kept_->mutex), exceptions_(std::uncaught_exceptions()) {
    // The open mode follows the repository, and query_only keeps this connection from writing even
    // when the file is opened read-write. A negative cache_size is measured in KiB, so -65536
    // allows 64 MiB.
    if (!kept_->db) {
        auto db = open_sqlite(kept_->path,
                              SqliteOptions{.read_only = kept_->read_only, .create = false, .busy_timeout_ms = 15000});
        db->exec("PRAGMA busy_timeout = 15000");
        db->exec("PRAGMA query_only = ON");
        // Room for the task and project tables of a large store, so a repeated listing reads no
        // page from the file again.
        db->exec("PRAGMA cache_size = -65536");
        kept_->db = std::move(db);
    }
    db_ = kept_->db.get();
    ++kept_->depth;
}

// Compares the count with the one taken at the start rather than testing for an exception in
// general. A lease taken while another exception is already unwinding starts at 1 and ends at 1,
// so that exception is not blamed on it. An exception caught within the lease does not count
// either.
WorkflowReadLease::~WorkflowReadLease() {
    // A read that failed may have left the connection in any state; the next one starts afresh.
    // Closed only when the outermost lease ends: a caller around a failed inner read may still use it.
    if (std::uncaught_exceptions() > exceptions_) kept_->failed = true;
    // With two nested leases depth is 2. If the inner read throws, it sets failed and lowers depth
    // to 1, and the connection stays open for the outer lease; when that one ends, depth reaches 0
    // and the connection is closed. The mutex is still held here, since lock_ is released after
    // this body.
    if (--kept_->depth == 0 && kept_->failed) {
        kept_->db.reset();
        kept_->failed = false;
    }
}

// Blocks while another thread holds a lease, so hold the result no longer than the read takes. The
// lease shares ownership of the holder and keeps the connection alive even if the repository goes
// away first.
WorkflowReadLease DesignWorkflowRepository::reader() const { return WorkflowReadLease(kept_reader_); }

// The connection for building and upgrading the schema, and the one here that may create the file.
// It does not test writable_; the constructor returns before reaching _initialize when the
// repository is read-only.
WorkflowConnection DesignWorkflowRepository::_maintenance_connection() const {
    auto db = open_sqlite(database_path, SqliteOptions{.read_only = false, .create = true, .busy_timeout_ms = 15000});
    db->exec("PRAGMA busy_timeout = 15000");
    return db;
}

// IMMEDIATE takes the write lock at once. Waiting for another writer then happens here, under the
// busy timeout, and not halfway through when a first write would have to turn a read transaction
// into a write one.
void DesignWorkflowRepository::begin_immediate(SQLite::Database& db) { db.exec("BEGIN IMMEDIATE"); }

// If the permission check or the COMMIT throws, the transaction may still be open, and the caller
// has to end it with rollback_quietly.
void DesignWorkflowRepository::finish_transaction(SQLite::Database& db) {
    _require_writable();
    db.exec("COMMIT");
}

// Meant for catch blocks: it lets nothing escape, so the exception being handled stays the one the
// caller sees. A nonzero autocommit state means that no transaction is open, for example because
// SQLite has already undone it, and a ROLLBACK would then fail.
void DesignWorkflowRepository::rollback_quietly(SQLite::Database& db) noexcept {
    try {
        if (!db.getHandle() || sqlite3_get_autocommit(db.getHandle())) return;
        db.exec("ROLLBACK");
    } catch (...) {
        // SQLite may already have rolled back after the failure.
    }
}

// Returns "ok" or just the first problem found, not the full list.
QString DesignWorkflowRepository::integrity_check() const {
    auto db = connect();
    return first_integrity_result(*db);
}

// One map for each violating row; an empty list means that every reference resolves.
QList<QVariantMap> DesignWorkflowRepository::foreign_key_check() const {
    auto db = connect();
    QList<QVariantMap> rows;
    SQLite::Statement q(*db, "PRAGMA foreign_key_check");
    while (q.executeStep()) rows << row_to_map(q);
    return rows;
}

int DesignWorkflowRepository::schema_version() const {
    auto db = connect();
    return read_user_version(*db);
}

// ---------------------------------------------------------------------------------------------
// Schema

QString DesignWorkflowRepository::_schema_sql() {
    // The tables come before the indexes that refer to them. The two separate table texts carry no
    // semicolon, so it is added here; without it _execute_schema_sql would run them together with
    // what follows.
    return QString::fromUtf8(SCHEMA_TABLES_SQL) + STAGE_HISTORY_TABLE_SQL + QStringLiteral(";\n") +
           MIGRATION_REPORT_TABLE_SQL + QStringLiteral(";\n") + QString::fromUtf8(SCHEMA_INDEXES_SQL);
}

// Splits at every semicolon without parsing SQL, so the schema text must not contain one inside a
// literal, a comment or a trigger body. Blank pieces, such as the one after a closing semicolon,
// are skipped.
void DesignWorkflowRepository::_execute_schema_sql(SQLite::Database& db) {
    for (const QString& piece : _schema_sql().split(QLatin1Char(';'))) {
        const QString statement = piece.trimmed();
        if (!statement.isEmpty()) db.exec(s(statement));
    }
}

QStringList DesignWorkflowRepository::_column_names(SQLite::Database& db, const QString& table) {
    return sqlite_table_columns(db, table);
}

// Lists what the file lacks and changes nothing; an empty list means the contract is met. The
// probe and _initialize use it to decide on an upgrade, _initialize_in to confirm the result, and
// _validate_existing to refuse a read-only file. It covers the additive tables, columns and
// indexes, not the base tables in general.
QStringList DesignWorkflowRepository::_schema_contract_issues(SQLite::Database& db) {
    QStringList issues;
    const QStringList tables = names_of(db, "table");
    for (const auto& [table, columns] : _ADDITIVE_COLUMN_DEFINITIONS) {
        // A missing table is reported once, and its columns are skipped instead of being listed
        // one by one.
        if (!tables.contains(table)) {
            issues << QStringLiteral("missing table ") + table;
            continue;
        }
        const QStringList present = _column_names(db, table);
        for (const auto& column : columns) {
            if (!present.contains(column.name))
                issues << QStringLiteral("missing column %1.%2").arg(table, column.name);
        }
        // Having the right name is not enough for kanban_order: type, NOT NULL and default have to
        // match as well. The upgrade steps add missing columns but do not alter present ones, so a
        // wrong definition makes _initialize fail in its closing check.
        if (table == QLatin1String("workflow_projects") && present.contains(QStringLiteral("kanban_order"))) {
            SQLite::Statement q(db,
                                "SELECT type, \"notnull\", dflt_value FROM pragma_table_info('workflow_projects') "
                                "WHERE name = 'kanban_order'");
            if (q.executeStep()) {
                const QString type = column_text(q.getColumn(0)).toUpper();
                const int not_null = q.getColumn(1).getInt();
                QString dflt = column_text(q.getColumn(2)).trimmed();
                // The default comes back as SQL text and may be wrapped in parentheses. They are
                // peeled off pair by pair, so "((0))" becomes "(0)" and then "0".
                while (dflt.startsWith(QLatin1Char('(')) && dflt.endsWith(QLatin1Char(')')))
                    dflt = dflt.mid(1, dflt.size() - 2).trimmed();
                if (type != QLatin1String("INTEGER") || not_null != 1 || dflt != QLatin1String("0")) {
                    issues << QStringLiteral("invalid column workflow_projects.kanban_order");
                }
            }
        }
    }
    for (const auto& table : _ADDITIVE_TABLES) {
        if (!tables.contains(table.first)) issues << QStringLiteral("missing table ") + table.first;
    }
    // Indexes are compared by name alone; one with the right name but other columns passes.
    const QStringList indexes = names_of(db, "index");
    for (const auto& index : _ADDITIVE_INDEXES) {
        if (!indexes.contains(index.first)) issues << QStringLiteral("missing index ") + index.first;
    }
    return issues;
}

// Opens the file read-only, so asking the question cannot alter it. A schema newer than the
// program throws instead of returning true, because there is no way to downgrade, and an SQLite
// error is reported as corruption.
bool DesignWorkflowRepository::_schema_upgrade_required() const {
    try {
        auto db = open_sqlite(database_path,
                              SqliteOptions{.read_only = true, .busy_timeout_ms = 15000, .foreign_keys = false});
        const int version = read_user_version(*db);
        if (version > WORKFLOW_SCHEMA_VERSION) {
            throw WorkflowValidationError(QStringLiteral("工作流数据库版本高于当前程序，请升级栖木。"));
        }
        // An older version settles the answer without looking further. A file stamped with the
        // current version still needs the upgrade if something is missing, for instance a dropped
        // index.
        return version < WORKFLOW_SCHEMA_VERSION || !_schema_contract_issues(*db).isEmpty();
    } catch (const SQLite::Exception& e) {
        wlog().warning(QStringLiteral("Workflow upgrade probe could not read %1: %2")
                           .arg(database_path, QString::fromUtf8(e.what())));
        throw WorkflowCorruptionError(QStringLiteral("设计工作流数据库已损坏，请从备份恢复。"));
    }
}

// Integrity comes first, since a version or column list read from a damaged file means little.
// Where a writable repository would upgrade an old or incomplete schema, this one has to refuse it
// with the migration error.
void DesignWorkflowRepository::_validate_existing() const {
    try {
        auto db = connect();
        if (first_integrity_result(*db) != QLatin1String("ok")) {
            throw WorkflowCorruptionError(QStringLiteral("设计工作流数据库完整性检查失败，请从备份恢复。"));
        }
        const int version = read_user_version(*db);
        if (version > WORKFLOW_SCHEMA_VERSION) {
            throw WorkflowValidationError(QStringLiteral("工作流数据库版本高于当前程序，请升级栖木。"));
        }
        if (version < WORKFLOW_SCHEMA_VERSION) {
            wlog().warning(QStringLiteral("Read-only workflow database %1 is at schema %2 and needs an upgrade")
                               .arg(database_path)
                               .arg(version));
            throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE);
        }
        const QStringList issues = _schema_contract_issues(*db);
        if (!issues.isEmpty()) {
            wlog().warning(QStringLiteral("Read-only workflow database %1 fails its schema contract: %2")
                               .arg(database_path, issues.join(QStringLiteral("; "))));
            throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE);
        }
    } catch (const SQLite::Exception& e) {
        wlog().warning(QStringLiteral("Workflow validation could not read %1: %2")
                           .arg(database_path, QString::fromUtf8(e.what())));
        throw WorkflowCorruptionError(QStringLiteral("设计工作流数据库已损坏，请从备份恢复。"));
    }
}

// Writes a timestamped copy beside the database and returns its path. If the copy or its check
// fails, the exception stops _initialize before the schema is touched.
QString DesignWorkflowRepository::_create_migration_backup(SQLite::Database& db, int version) const {
    const QFileInfo info(database_path);
    // One clock reading supplies both parts of the stamp, so the seconds and the fraction belong
    // together. The fraction is padded to six digits: 42 microseconds give "000042". With it, a
    // repeated attempt gets a new file name instead of replacing the previous backup.
    const auto clock = std::chrono::system_clock::now();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(clock.time_since_epoch()).count();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss-")) +
                          QStringLiteral("%1").arg(micros % 1000000, 6, 10, QLatin1Char('0'));
    const QString path = info.absoluteDir().filePath(QStringLiteral("%1.migration-v%2-to-v%3-%4.bak")
                                                         .arg(info.completeBaseName())
                                                         .arg(version)
                                                         .arg(WORKFLOW_SCHEMA_VERSION)
                                                         .arg(stamp));
    backup_sqlite(db, path);
    {
        // Opens the copy afresh from disk and checks that, not the source, because this file is
        // what a restore would rely on. The inner block closes it before the path is handed out.
        SQLite::Database copy(s(path), SQLite::OPEN_READONLY);
        if (first_integrity_result(copy) != QLatin1String("ok"))
            sqlite_failure(QStringLiteral("migration backup integrity_check failed"));
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// Initialisation

void DesignWorkflowRepository::_initialize(bool existing_database) {
    // Declared outside the try block so that the handlers can log where the backup lies.
    // "not-created" in the log means that the failure came before a backup was made or that none
    // was due.
    std::optional<QString> backup;
    try {
        auto db = _maintenance_connection();
        // Read before any change and passed on, because the upgrade steps choose their work by the
        // version the file had on arrival.
        const int version = read_user_version(*db);
        if (version > WORKFLOW_SCHEMA_VERSION)
            throw WorkflowValidationError(QStringLiteral("工作流数据库版本高于当前程序。"));
        const bool upgrade_needed = version < WORKFLOW_SCHEMA_VERSION || !_schema_contract_issues(*db).isEmpty();
        // A new file also reports that an upgrade is needed, as its version is 0, but it holds
        // nothing worth copying; existing_database excludes it.
        if (existing_database && upgrade_needed) {
            backup = _create_migration_backup(*db, version);
            last_migration_backup_ = backup;
            wlog().info(QStringLiteral("Workflow database backup before the upgrade from schema %1: %2")
                            .arg(version)
                            .arg(*backup));
        }
        // The backup is finished by now and shows the file as it was. Table changes, converted
        // rows and the version stamp share this one transaction, since SQLite can roll back all
        // three. After a failure the file keeps its old version, and the next open starts the
        // upgrade from the beginning.
        db->exec("BEGIN IMMEDIATE");
        try {
            _initialize_in(*db, version);
            db->exec("COMMIT");
        } catch (...) {
            rollback_quietly(*db);
            throw;
        }
        // SQLite cannot switch to WAL inside a transaction, so this follows the COMMIT. The mode
        // is stored in the file and holds for later connections.
        db->exec("PRAGMA journal_mode = WAL");
        // The changes are committed at this point, so a failure here can no longer be rolled back;
        // for an upgraded file the backup is the way back.
        if (first_integrity_result(*db) != QLatin1String("ok")) {
            throw WorkflowCorruptionError(QStringLiteral("设计工作流数据库初始化后完整性检查失败。"));
        }
    } catch (const WorkflowValidationError&) {
        throw;
    } catch (const WorkflowCorruptionError&) {
        // Corruption met during initialisation is logged with the backup path and reaches the
        // caller as a migration error, with the cause attached. This handler stands before the one
        // for WorkflowError because the first matching handler wins.
        wlog().exception(LogLevel::Error,
                         QStringLiteral("Local workflow schema upgrade failed; backup retained at %1")
                             .arg(backup.value_or(QStringLiteral("not-created"))),
                         std::current_exception());
        throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE, std::current_exception());
    } catch (const WorkflowError&) {
        throw;
    } catch (const std::exception&) {
        wlog().exception(LogLevel::Error,
                         QStringLiteral("Local workflow schema upgrade failed; backup retained at %1")
                             .arg(backup.value_or(QStringLiteral("not-created"))),
                         std::current_exception());
        throw WorkflowMigrationError(WORKFLOW_MIGRATION_FAILURE_MESSAGE, std::current_exception());
    }
}

// Must run inside the caller's transaction and cope with a file that is already current, because a
// writable open comes through here each time. The order matters: the schema text creates the
// report and history tables the migrations write to, the v2 columns must exist before v4 reads
// them, and the checks come last so that a throw undoes everything.
void DesignWorkflowRepository::_initialize_in(SQLite::Database& db, int version) {
    _execute_schema_sql(db);
    _migrate_to_v2(db, version);
    _migrate_to_v3(db);
    // The v2 and v3 steps above test for missing columns themselves, but v4 and v5 convert data
    // and are gated by the old version. A file at version 3 runs both, one at version 4 runs only
    // v5, and one at 5 or above just gets its attachment columns checked.
    if (version < 4) _migrate_to_v4(db);
    if (version < 5) {
        _migrate_to_v5(db);
    } else {
        _ensure_v5_attachment_columns(db);
    }
    for (const auto& index : _ADDITIVE_INDEXES) db.exec(s(index.second));
    set_sqlite_user_version(db, WORKFLOW_SCHEMA_VERSION);
    _seed(db);

    // Applies the same test as the probe. Without it, a step that left something out would be
    // committed, and the next open would ask for the same upgrade again.
    const QStringList issues = _schema_contract_issues(db);
    if (!issues.isEmpty()) {
        sqlite_failure(QStringLiteral("workflow schema validation failed: ") + issues.join(QStringLiteral("; ")));
    }
    // Checks the stored rows themselves, so a violation that was in the file before the upgrade
    // counts too. The loop goes on to the end to log each one before the exception rolls the
    // transaction back.
    SQLite::Statement fk(db, "PRAGMA foreign_key_check");
    int violations = 0;
    while (fk.executeStep()) {
        ++violations;
        // Name the offending row so that it can be found and repaired by hand.
        wlog().error(QStringLiteral("Workflow foreign key violation: table %1 rowid %2 references %3 (constraint %4)")
                         .arg(column_text(fk.getColumn(0)), column_text(fk.getColumn(1)), column_text(fk.getColumn(2)),
                              column_text(fk.getColumn(3))));
    }
    if (violations > 0) sqlite_failure(QStringLiteral("workflow schema foreign_key_check failed"));
}

// INSERT OR IGNORE adds a built-in row only when its key is absent. A stage the user has renamed
// or a setting they have changed therefore stays as it is, while a built-in row removed from the
// table comes back at the next writable open.
void DesignWorkflowRepository::_seed(SQLite::Database& db) {
    const QString now = _now();
    {
        // No column names are given, so the values must match the table in number and order. The
        // literals 0 and 1 are is_hidden and is_builtin.
        SQLite::Statement q(db, "INSERT OR IGNORE INTO workflow_stages VALUES (?, ?, ?, ?, 0, 1, ?, ?)");
        for (int i = 0; i < DEFAULT_STAGES.size(); ++i) {
            const auto& stage = DEFAULT_STAGES[i];
            q.bind(1, s(stage.id));
            q.bind(2, s(stage.label));
            q.bind(3, s(stage.color));
            // The position in DEFAULT_STAGES becomes sort_order. Reordering that list does not
            // move stages already stored.
            q.bind(4, i);
            q.bind(5, s(now));
            q.bind(6, s(now));
            q.exec();
            q.reset();
        }
    }
    {
        // Here the literals 1 and 0 are is_builtin and is_deleted. A template the user has flagged
        // as deleted keeps its row and so is not revived.
        SQLite::Statement q(db, "INSERT OR IGNORE INTO workflow_templates VALUES (?, ?, ?, ?, 1, 0, ?, ?)");
        for (const auto& t : BUILTIN_TEMPLATES) {
            Json payload = Json::object();
            payload["id"] = s(t.id);
            payload["name"] = s(t.name);
            payload["kind"] = s(t.kind);
            // Set to an empty array first, so that a template without stages stores [] instead of
            // lacking the key; tasks are handled likewise.
            payload["stages"] = Json::array();
            for (const auto& stage : t.stages) payload["stages"].push_back(s(stage));
            payload["tasks"] = Json::array();
            for (const auto& task : t.tasks) payload["tasks"].push_back(s(task));
            q.bind(1, s(t.id));
            q.bind(2, s(t.name));
            q.bind(3, s(t.kind));
            q.bind(4, s(_json(payload)));
            q.bind(5, s(now));
            q.bind(6, s(now));
            q.exec();
            q.reset();
        }
    }
    {
        SQLite::Statement q(db, "INSERT OR IGNORE INTO workflow_settings VALUES (?, ?, ?)");
        for (const auto& [key, value] : WORKFLOW_SETTING_DEFAULTS) {
            q.bind(1, s(key));
            // The column holds JSON, so the default text is converted to a JSON string before it
            // is stored.
            q.bind(2, s(_json(s(value))));
            q.bind(3, s(now));
            q.exec();
            q.reset();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Upgrade steps

void DesignWorkflowRepository::_migrate_to_v2(SQLite::Database& db, int old_version) {
    // Adds the missing project columns, then fills them from the old stage. A file from before
    // version 2 has its values written for each project. A later file gets only the columns that
    // were absent, so that stage data entered since is kept.
    const QStringList present = _column_names(db, QStringLiteral("workflow_projects"));
    QStringList missing;
    for (const auto& column : additive_columns(QStringLiteral("workflow_projects"))) {
        // Left to _migrate_to_v3, which adds this column itself.
        if (column.name == QLatin1String("product_grade")) continue;
        if (!present.contains(column.name)) {
            add_column(db, QStringLiteral("workflow_projects"), column);
            missing << column.name;
        }
    }
    // A new database stops here: its columns are in place and there is nothing to convert.
    if (db.execAndGet("SELECT COUNT(*) FROM workflow_projects").getInt64() == 0) return;

    // The stage data worked out for one project. mapped is false when the old stage id is not in
    // LEGACY_STAGE_MAPPING; note then records the name that could not be recognised.
    struct Derived {
        QString id;
        PatternStagePair pair;
        QString legacy_name;
        QString note;
        qint64 sort_order = 0;
        bool mapped = false;
    };
    // Collects the rows into a list first, so that no SELECT is still running on workflow_projects
    // while the callers update it. The LEFT JOIN keeps projects whose stage row does not exist;
    // for those the raw stage id serves as the legacy name.
    const auto derive_all = [&db] {
        QList<Derived> rows;
        SQLite::Statement q(db,
                            "SELECT p.id, p.current_stage_id, s.name, p.sort_order FROM workflow_projects p "
                            "LEFT JOIN workflow_stages s ON s.id = p.current_stage_id");
        while (q.executeStep()) {
            Derived d;
            d.id = column_text(q.getColumn(0));
            const QString legacy_id = column_text(q.getColumn(1));
            const QString stage_name = column_text(q.getColumn(2));
            d.legacy_name = stage_name.isEmpty() ? legacy_id : stage_name;
            d.sort_order = q.getColumn(3).getInt64();
            d.mapped = LEGACY_STAGE_MAPPING.contains(legacy_id);
            d.pair = legacy_stage_pair(legacy_id);
            if (!d.mapped) d.note = QStringLiteral("无法识别的旧阶段“%1”已保留并暂归待分配").arg(d.legacy_name);
            rows << d;
        }
        return rows;
    };

    // Only columns in missing were added a moment ago and hold mere defaults; the others may carry
    // the user's work. kanban_order is copied from sort_order to keep the existing order of the
    // projects.
    if (old_version >= 2) {
        if (missing.contains(QStringLiteral("kanban_order")))
            db.exec("UPDATE workflow_projects SET kanban_order = sort_order");
        QStringList repair;
        for (const char* name : {"main_stage", "sub_status", "legacy_stage_name", "migration_note"}) {
            if (missing.contains(QLatin1String(name))) repair << QLatin1String(name);
        }
        if (repair.isEmpty()) return;
        for (const Derived& d : derive_all()) {
            const QHash<QString, QString> values = {{QStringLiteral("main_stage"), d.pair.main_stage},
                                                    {QStringLiteral("sub_status"), d.pair.sub_status},
                                                    {QStringLiteral("legacy_stage_name"), d.legacy_name},
                                                    {QStringLiteral("migration_note"), d.note}};
            QStringList sets;
            // Builds the SET list from the repaired columns alone. If main_stage and
            // migration_note were missing, the statement has parameters 1 and 2 for them, and the
            // counter ends at 3 for the id.
            for (const auto& name : repair) sets << name + QStringLiteral(" = ?");
            SQLite::Statement q(
                db,
                s(QStringLiteral("UPDATE workflow_projects SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", ")))));
            int i = 1;
            for (const auto& name : repair) q.bind(i++, s(values.value(name)));
            q.bind(i, s(d.id));
            q.exec();
        }
        return;
    }

    // Prepared after the columns were added, since SQLite resolves the names when it compiles the
    // statement.
    SQLite::Statement update(db,
                             "UPDATE workflow_projects SET main_stage = ?, sub_status = ?, legacy_stage_name = ?, "
                             "migration_note = ?, kanban_order = ? WHERE id = ?");
    for (const Derived& d : derive_all()) {
        // An unrecognised stage is also reported, so that the project can be found later; the old
        // name survives in legacy_stage_name and in the report.
        if (!d.mapped) {
            insert_report(db, QStringLiteral("project_stage"), d.id, d.legacy_name, QStringLiteral("待分配"), d.note);
        }
        update.bind(1, s(d.pair.main_stage));
        update.bind(2, s(d.pair.sub_status));
        update.bind(3, s(d.legacy_name));
        update.bind(4, s(d.note));
        update.bind(5, static_cast<int64_t>(d.sort_order));
        update.bind(6, s(d.id));
        update.exec();
        update.reset();
    }
}

// New files have this column from CREATE TABLE, so the statement is for older ones. It has no
// default, and existing projects read NULL, meaning that no grade is recorded.
void DesignWorkflowRepository::_migrate_to_v3(SQLite::Database& db) {
    if (!_column_names(db, QStringLiteral("workflow_projects")).contains(QStringLiteral("product_grade"))) {
        db.exec("ALTER TABLE workflow_projects ADD COLUMN product_grade TEXT");
    }
}

// Converts the stage pair of each project to the current main stages. Where the pair changes, the
// project is updated, and a report and a stage history entry are written with the old pair in the
// same transaction.
void DesignWorkflowRepository::_migrate_to_v4(SQLite::Database& db) {
    // Used just for the readable text in notes; a stage without an entry here appears under its
    // raw key.
    static const QHash<QString, QString> old_labels = {
        {QStringLiteral("unassigned"), QStringLiteral("待分配")},
        {QStringLiteral("preparation"), QStringLiteral("资料准备")},
        {QStringLiteral("pattern_process"), QStringLiteral("纸格与工艺")},
        {QStringLiteral("first_sample_main"), QStringLiteral("头板制作")},
        {QStringLiteral("review"), QStringLiteral("待确认")},
        {QStringLiteral("revision"), QStringLiteral("修改中")},
        {QStringLiteral("confirmation_order"), QStringLiteral("确认样与下单")},
        {QStringLiteral("completed_main"), QStringLiteral("已完成")},
        {QStringLiteral("paused_main"), QStringLiteral("暂停")},
    };
    struct Row {
        QString id, main_stage, sub_status, legacy_stage_name, migration_note;
    };
    QList<Row> rows;
    {
        SQLite::Statement q(
            db, "SELECT id, main_stage, sub_status, legacy_stage_name, migration_note FROM workflow_projects");
        while (q.executeStep()) {
            rows << Row{column_text(q.getColumn(0)), column_text(q.getColumn(1)), column_text(q.getColumn(2)),
                        column_text(q.getColumn(3)), column_text(q.getColumn(4))};
        }
    }
    const QStringList& in_progress_subs = PATTERN_SUBSTATUSES[QStringLiteral("in_progress")];
    for (const Row& row : rows) {
        // An empty main stage is treated as unassigned, and a key that the mapping does not know
        // falls back to unassigned without a sub-status.
        const QString old_main = row.main_stage.isEmpty() ? QStringLiteral("unassigned") : row.main_stage;
        const QString old_sub = row.sub_status;
        PatternStagePair mapped = LEGACY_PATTERN_MAIN_STAGE_MAPPING.value(
            old_main, PatternStagePair{QStringLiteral("unassigned"), QString()});
        // For in_progress, a known old sub-status decides; otherwise the default that came with
        // the main stage stays. If the outcome is not in the permitted list, the first entry
        // replaces it. Completed projects get one fixed sub-status, and the other stages have
        // theirs cleared.
        if (mapped.main_stage == QLatin1String("in_progress")) {
            if (!old_sub.isEmpty())
                mapped.sub_status = LEGACY_PATTERN_SUBSTATUS_MAPPING.value(old_sub, mapped.sub_status);
            if (!in_progress_subs.contains(mapped.sub_status)) mapped.sub_status = in_progress_subs.front();
        } else if (mapped.main_stage == QLatin1String("completed_main")) {
            mapped.sub_status = QStringLiteral("已完成");
        } else {
            mapped.sub_status.clear();
        }
        // A pair that comes out the same is left alone: no report, no history entry, and
        // updated_at does not move.
        if (mapped == PatternStagePair{old_main, old_sub}) continue;

        const QString unset = QStringLiteral("未设置");
        // Keeps the old pair as text: paused_main without a sub-status gives "暂停 / 未设置".
        const QString preserved =
            old_labels.value(old_main, old_main) + QStringLiteral(" / ") + (old_sub.isEmpty() ? unset : old_sub);
        const QString note = QStringLiteral("三阶段兼容迁移：原主阶段/子状态“") + preserved +
                             QStringLiteral("”已保留；当前归入“") + PATTERN_MAIN_STAGE_LABELS.value(mapped.main_stage) +
                             QStringLiteral(" / ") + (mapped.sub_status.isEmpty() ? unset : mapped.sub_status) +
                             QStringLiteral("”");
        // Adds the old pair after a legacy name that is already there: "A" becomes "A；暂停 / 未设置".
        // Text that equals the existing name is not added twice.
        QStringList legacy_parts;
        if (!row.legacy_stage_name.isEmpty()) legacy_parts << row.legacy_stage_name;
        if (!preserved.isEmpty() && preserved != row.legacy_stage_name) legacy_parts << preserved;
        const QString legacy_stage_name = legacy_parts.join(QStringLiteral("；"));
        const QString migration_note = join_nonempty({row.migration_note, note}, QStringLiteral("\n"));
        const QString now = _now();

        SQLite::Statement update(db,
                                 "UPDATE workflow_projects SET main_stage = ?, sub_status = ?, legacy_stage_name = ?, "
                                 "migration_note = ?, updated_at = ? WHERE id = ?");
        const QStringList values = {
            mapped.main_stage, mapped.sub_status, legacy_stage_name, migration_note, now, row.id};
        for (int i = 0; i < values.size(); ++i) update.bind(i + 1, s(values[i]));
        update.exec();

        Json old_value = {{"main_stage", s(old_main)}, {"sub_status", s(old_sub)}};
        Json new_value = {{"main_stage", s(mapped.main_stage)}, {"sub_status", s(mapped.sub_status)}};
        insert_report(db, QStringLiteral("project_three_stage"), row.id, _json(old_value), _json(new_value), note);

        SQLite::Statement history(db,
                                  "INSERT INTO project_stage_history (id, project_id, old_main_stage, old_sub_status, "
                                  "new_main_stage, new_sub_status, operator_name, source, note, created_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, ?)");
        // Nine values for nine placeholders; operator_name is the literal '' in the statement,
        // since no person made this change, and must not be counted when binding.
        const QStringList hv = {
            new_id(), row.id, old_main, old_sub, mapped.main_stage, mapped.sub_status, QStringLiteral("三阶段兼容迁移"),
            note,     now};
        for (int i = 0; i < hv.size(); ++i) history.bind(i + 1, s(hv[i]));
        history.exec();
    }
}

// Adds the attachment columns, then replaces each project's version name by its counterpart in
// LEGACY_VERSION_MAPPING, keeping the old name in the note, the report and the project history.
void DesignWorkflowRepository::_migrate_to_v5(SQLite::Database& db) {
    _ensure_v5_attachment_columns(db);
    struct Row {
        QString id, version, note;
    };
    QList<Row> rows;
    {
        SQLite::Statement q(db, "SELECT id, current_version, migration_note FROM workflow_projects");
        while (q.executeStep()) {
            rows << Row{column_text(q.getColumn(0)), column_text(q.getColumn(1)).trimmed(),
                        column_text(q.getColumn(2))};
        }
    }
    for (const Row& row : rows) {
        // The name is looked up without surrounding blanks. One that is not in the mapping,
        // including an empty one, becomes the first default version. So a name that should survive
        // this step has to map to itself there, unless it is that first default.
        const QString new_version = LEGACY_VERSION_MAPPING.value(row.version, DEFAULT_VERSIONS.front());
        if (new_version == row.version) continue;
        // The placeholder for an empty value is meant for the readable note; the report and the
        // history store the empty string itself.
        const QString preserved = row.version.isEmpty() ? QStringLiteral("空值") : row.version;
        const QString note = QStringLiteral("版本兼容迁移：原版本“") + preserved + QStringLiteral("”已映射为“") +
                             new_version + QStringLiteral("”，原值已保留在迁移记录和项目历史中");
        const QString now = _now();
        SQLite::Statement update(
            db, "UPDATE workflow_projects SET current_version = ?, migration_note = ?, updated_at = ? WHERE id = ?");
        update.bind(1, s(new_version));
        // The rows were read after _migrate_to_v4 had finished, so a note written by that step is
        // already in row.note and stays ahead of this one.
        update.bind(2, s(join_nonempty({row.note, note}, QStringLiteral("\n"))));
        update.bind(3, s(now));
        update.bind(4, s(row.id));
        update.exec();

        insert_report(db, QStringLiteral("project_version_v5"), row.id, row.version, new_version, note);
        SQLite::Statement history(
            db,
            "INSERT INTO project_history (id, project_id, action_type, old_value_json, "
            "new_value_json, description, created_at) VALUES (?, ?, 'version_compatibility_migrated', ?, ?, ?, ?)");
        history.bind(1, s(new_id()));
        history.bind(2, s(row.id));
        history.bind(3, s(_json(Json{{"current_version", s(row.version)}})));
        history.bind(4, s(_json(Json{{"current_version", s(new_version)}})));
        history.bind(5, s(note));
        history.bind(6, s(now));
        history.exec();
    }
}

// Called for old and current files alike, so a file stamped as current but lacking one of these
// columns is completed as well. New files already have them from CREATE TABLE.
void DesignWorkflowRepository::_ensure_v5_attachment_columns(SQLite::Database& db) {
    const QStringList present = _column_names(db, QStringLiteral("project_attachments"));
    for (const auto& column : additive_columns(QStringLiteral("project_attachments"))) {
        if (!present.contains(column.name)) add_column(db, QStringLiteral("project_attachments"), column);
    }
}

}  // namespace qimu
