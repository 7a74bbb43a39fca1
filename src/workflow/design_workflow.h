#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "core/error.h"
#include "core/json.h"

namespace qimu {

// ---------------------------------------------------------------------------------------------
// Errors

class WorkflowError : public Error {
public:
    explicit WorkflowError(QString message, ErrorKind kind = ErrorKind::General) : Error(std::move(message), kind) {}
};
using WorkflowReadOnlyError = KindError<WorkflowError, ErrorKind::ReadOnly>;
using WorkflowValidationError = KindError<WorkflowError, ErrorKind::Validation>;
using WorkflowCorruptionError = KindError<WorkflowError, ErrorKind::Corruption>;

// Initialising or upgrading the database failed; the first failure is kept as the cause.
class WorkflowMigrationError : public WorkflowError {
public:
    explicit WorkflowMigrationError(QString message, std::exception_ptr cause = nullptr)
        : WorkflowError(std::move(message)), cause_(std::move(cause)) {}
    std::exception_ptr cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// ---------------------------------------------------------------------------------------------
// Vocabulary. Every id and text below is stored in design_workflow.db as written: changing an
// entry changes the meaning of stored data.

inline constexpr int WORKFLOW_SCHEMA_VERSION = 5;

struct WorkflowLabelledColor {
    QString id;
    QString label;
    QString color;
};

// The stage pair a legacy value translates into.
struct PatternStagePair {
    QString main_stage;
    QString sub_status;
    bool operator==(const PatternStagePair&) const = default;
};

struct WorkflowTemplateRecord {
    QString id;
    QString name;
    QString kind;
    QStringList stages;
    QStringList tasks;
};

struct AutoTask {
    QString title;
    QString task_type;
};

extern const QList<WorkflowLabelledColor> PATTERN_MAIN_STAGES;
extern const QMap<QString, QString> PATTERN_MAIN_STAGE_LABELS;
extern const QMap<QString, QString> PATTERN_MAIN_STAGE_COLORS;
extern const QMap<QString, QStringList> PATTERN_SUBSTATUSES;
// Legacy fifteen-stage model: `label` is the stage name.
extern const QList<WorkflowLabelledColor> DEFAULT_STAGES;
extern const QHash<QString, PatternStagePair> LEGACY_STAGE_MAPPING;
extern const QHash<QString, QString> SUBSTATUS_LEGACY_STAGE;
extern const QHash<QString, PatternStagePair> LEGACY_PATTERN_MAIN_STAGE_MAPPING;
extern const QHash<QString, QString> LEGACY_PATTERN_SUBSTATUS_MAPPING;
extern const QStringList DEFAULT_VERSIONS;
extern const QHash<QString, QString> LEGACY_VERSION_MAPPING;
extern const QList<QPair<QString, QString>> TASK_STATUSES;
extern const QStringList PRIORITIES;
extern const QStringList TASK_TYPES;
extern const QHash<QString, AutoTask> AUTO_TASKS;
extern const QStringList PRODUCT_GRADE_CHOICES;
extern const QStringList PRODUCT_GRADES;
extern const QStringList PROJECT_IMAGE_TYPES;
extern const QStringList PROJECT_IMAGE_SUFFIXES;
extern const QList<WorkflowTemplateRecord> BUILTIN_TEMPLATES;
extern const QList<QPair<QString, QString>> WORKFLOW_SETTING_DEFAULTS;
extern const QString WORKFLOW_MIGRATION_FAILURE_MESSAGE;
extern const QStringList PROJECT_FIELDS;
extern const QStringList TASK_FIELDS;

// Label of a stored main stage, "待分配" (and its grey) for an unknown value.
QString pattern_main_stage_label(const QString& main_stage);
QString pattern_main_stage_color(const QString& main_stage);
// Legacy stage id to its stage pair; an unknown id gives (unassigned, "").
PatternStagePair legacy_stage_pair(const QString& legacy_stage_id);

// ---------------------------------------------------------------------------------------------
// Value helpers

// Local wall-clock time "yyyy-MM-ddTHH:mm:ss", no fraction, no offset.
QString _now();
// Canonical JSON: sorted keys, ", " and ": " separators, non-ASCII written as itself.
QString _json(const Json& value);
// Steps the statement once; the row as a map, or no value when there is none.
std::optional<QVariantMap> _row(SQLite::Statement& statement);
// "" and no value give no value (stored NULL); otherwise one of PRODUCT_GRADES.
std::optional<QString> _product_grade(const QVariant& value);
QString _project_version(const QVariant& value);
int _progress_percent(const QVariant& value);
QString _sha256(const QString& path);

// ---------------------------------------------------------------------------------------------
// Repository

using WorkflowConnection = std::unique_ptr<SQLite::Database>;

// The repository's kept read connection, lent to one caller at a time. A failure while it is lent
// closes it, so the next read opens a fresh one.
class WorkflowReadLease {
public:
    struct Kept;
    explicit WorkflowReadLease(std::shared_ptr<Kept> kept);
    ~WorkflowReadLease();
    WorkflowReadLease(const WorkflowReadLease&) = delete;
    WorkflowReadLease& operator=(const WorkflowReadLease&) = delete;

    SQLite::Database& operator*() const { return *db_; }
    SQLite::Database* operator->() const { return db_; }

private:
    std::shared_ptr<Kept> kept_;
    std::unique_lock<std::recursive_mutex> lock_;
    SQLite::Database* db_ = nullptr;
    int exceptions_ = 0;
};

// One row of a large listing (projects, tasks). Reads like a QVariantMap, but the rows of one
// listing share their sorted key list and one packed store of values, decoded when read: a
// listing of thousands of wide rows is built and freed with a handful of allocations.
class WorkflowRow {
public:
    // The keys of one listing, sorted as a QVariantMap would order them.
    struct Keys {
        QStringList names;
        QHash<QString, qsizetype> index;
    };
    struct Store;

    WorkflowRow() = default;
    // The row's values are the store's cells [first, first + keys->names.size()).
    WorkflowRow(std::shared_ptr<const Keys> keys, std::shared_ptr<const Store> store, qsizetype first);
    WorkflowRow(const QVariantMap& map);  // NOLINT: usable wherever a map is at hand

    QVariant value(const QString& key, const QVariant& default_value = {}) const;
    QVariant operator[](const QString& key) const { return value(key); }
    bool contains(const QString& key) const;
    QStringList keys() const;
    qsizetype size() const { return keys_ ? keys_->names.size() : 0; }
    bool isEmpty() const { return size() == 0; }
    // Sets a value, adding the key when the row has none by that name. The row then keeps its
    // own copy; the listing's other rows are untouched.
    void insert(const QString& key, const QVariant& value);

    QVariantMap toMap() const;
    operator QVariantMap() const { return toMap(); }  // NOLINT: rows pass where maps are expected

private:
    qsizetype find(const QString& key) const;
    QVariant at(qsizetype index) const;

    std::shared_ptr<const Keys> keys_;
    std::shared_ptr<const Store> store_;
    qsizetype first_ = 0;
};

class DesignWorkflowRepository {
public:
    DesignWorkflowRepository(QString database_path, std::optional<QString> attachments_dir = std::nullopt,
                             bool writable = true, bool allow_schema_upgrade = true);

    QString database_path;
    QString attachments_dir;

    bool writable() const { return writable_; }
    void set_writable(bool writable) { writable_ = writable; }
    const std::optional<QString>& last_migration_backup() const { return last_migration_backup_; }

    void _require_writable() const;
    WorkflowConnection connect(bool write = false) const;
    // A read-only connection kept open between reads, so the listings the pages ask for again and
    // again find their pages cached instead of reading them from the file on a new connection.
    // Sees every commit, like a new connection; never writes.
    WorkflowReadLease reader() const;

    // Runs `body` inside one BEGIN IMMEDIATE transaction; commits only while writing is still
    // permitted after the body, rolls back and rethrows on any failure.
    template <class Body>
    auto transaction(Body&& body) -> std::invoke_result_t<Body, SQLite::Database&> {
        using Result = std::invoke_result_t<Body, SQLite::Database&>;
        _require_writable();
        WorkflowConnection db = connect(true);
        begin_immediate(*db);
        try {
            if constexpr (std::is_void_v<Result>) {
                body(*db);
                finish_transaction(*db);
            } else {
                Result result = body(*db);
                finish_transaction(*db);
                return result;
            }
        } catch (...) {
            rollback_quietly(*db);
            throw;
        }
    }

    QString integrity_check() const;
    QList<QVariantMap> foreign_key_check() const;
    int schema_version() const;

    // Schema and upgrades.
    static QString _schema_sql();
    static void _execute_schema_sql(SQLite::Database& db);
    static QStringList _column_names(SQLite::Database& db, const QString& table);
    static QStringList _schema_contract_issues(SQLite::Database& db);
    bool _schema_upgrade_required() const;
    void _validate_existing() const;
    QString _create_migration_backup(SQLite::Database& db, int version) const;
    static void _migrate_to_v2(SQLite::Database& db, int old_version);
    static void _migrate_to_v3(SQLite::Database& db);
    static void _migrate_to_v4(SQLite::Database& db);
    static void _migrate_to_v5(SQLite::Database& db);
    static void _ensure_v5_attachment_columns(SQLite::Database& db);

    // --- Pattern projects -------------------------------------------------------------------
    QString create_project(const QVariantMap& values, bool create_default_tasks = false);
    std::optional<QVariantMap> project(const QString& project_id) const;
    QList<WorkflowRow> projects(const QString& search = {}, const QVariantMap& filters = {}, int limit = 5000,
                                int offset = 0) const;
    void update_pattern_project(const QString& project_id, const QVariantMap& values,
                                const QString& source = QStringLiteral("详情面板修改"),
                                const QString& operator_name = {});
    void update_project(const QString& project_id, const QVariantMap& values);
    void change_pattern_stage(const QString& project_id, const QString& main_stage,
                              const std::optional<QString>& sub_status = std::nullopt, const QVariant& sort_order = {},
                              const QString& source = QStringLiteral("看板拖动"), const QString& operator_name = {});
    QList<WorkflowRow> pattern_projects(const QString& search = {}, const QVariantMap& filters = {}, int limit = 5000,
                                        const QString& sort_by = QStringLiteral("kanban_order"),
                                        bool descending = false, std::optional<QDate> today = std::nullopt) const;
    static QVariantMap deadline_state(const QVariantMap& project, std::optional<QDate> today = std::nullopt);
    void archive_project(const QString& project_id, bool archived = true);
    void trash_project(const QString& project_id, bool deleted = true);
    void purge_project(const QString& project_id);
    QList<QVariantMap> duplicate_style_projects(const QString& style_number,
                                                const QString& exclude_project_id = {}) const;

    static void _history(SQLite::Database& db, const QString& project_id, const QString& action, const Json& old_value,
                         const Json& new_value, const QString& description);
    static void _stage_history(SQLite::Database& db, const QString& project_id, const QString& old_main,
                               const QString& old_sub, const QString& new_main, const QString& new_sub,
                               const QString& operator_name, const QString& source, const QString& note = {});
    QList<QVariantMap> history(const QString& project_id, const QString& action_type = {}, int limit = 10000) const;
    QList<QVariantMap> stage_history(const QString& project_id, int limit = 1000) const;

    // --- Tasks ------------------------------------------------------------------------------
    static QString _insert_task(SQLite::Database& db, const QVariantMap& values, bool ignore_duplicate = false);
    QString create_task(const QVariantMap& values);
    std::optional<QVariantMap> task(const QString& task_id) const;
    // `today` is the date the views `today`, `week` and `overdue` are computed for.
    QList<WorkflowRow> tasks(const QString& view = QStringLiteral("all"), const QString& search = {},
                             const QVariantMap& filters = {}, int limit = 5000, int offset = 0,
                             std::optional<QDate> today = std::nullopt) const;
    void update_task(const QString& task_id, const QVariantMap& values);
    void trash_task(const QString& task_id, bool deleted = true);
    void purge_task(const QString& task_id);
    void batch_update_tasks(const QStringList& task_ids, const QVariantMap& values);

    QString add_checklist(const QString& task_id, const QString& title);
    QList<QVariantMap> checklist(const QString& task_id) const;
    void complete_checklist(const QString& item_id, bool completed = true);

    // Empty task or project id: none. Returns the id of the stored link, the existing one when
    // the link was already there.
    QString add_link(const QString& link_type, const QVariant& target_id, const QString& task_id = {},
                     const QString& project_id = {}, const QString& label = {}, const QVariantMap& metadata = {});
    QList<QVariantMap> links(const QString& task_id = {}, const QString& project_id = {}) const;

    int generate_repeating_tasks(std::optional<QDate> through = std::nullopt);

    QString create_reminder(const QString& task_id, const QString& remind_at);
    QList<QVariantMap> due_reminders(std::optional<QDateTime> now = std::nullopt) const;
    void mark_reminder_notified(const QString& reminder_id);
    void snooze_reminder(const QString& reminder_id, int minutes);

    QList<QVariantMap> migration_report() const;

    // --- Trash and navigation counts --------------------------------------------------------
    // `tasks` (live tasks as the default listing returns them, at most 5000), `overdue` (open
    // live tasks due before today), `projects` (live projects) and `trash` (trashed projects,
    // tasks and templates).
    QVariantMap counts(std::optional<QDate> today = std::nullopt) const;
    // Every trashed project, task and template back; returns the rows changed.
    int restore_all_from_trash();
    // Deletes every trashed project, task and personal template with the attachment files no
    // remaining row uses; returns the projects, tasks and templates deleted. On failure the
    // database and the files are left as they were.
    int empty_trash();

    // --- Home page, settings, templates, exports and snapshots -------------------------------
    // The ten counters of the workflow home page, `stages` (projects per main stage) and
    // `recent_history` (the eight newest project history entries), all from one read. `today` is
    // the date the counters are computed for.
    QVariantMap dashboard(std::optional<QDate> today = std::nullopt) const;

    // The stored value decoded; `default_value` when the key has no row or its text is not JSON.
    QVariant get_setting(const QString& key, const QVariant& default_value = QString()) const;
    // Known settings and "saved_filter:" keys only.
    void set_setting(const QString& key, const QVariant& value);

    // Built-in first, then by name; `payload_json` is handed out decoded as `payload`.
    QList<QVariantMap> templates(bool include_deleted = false) const;
    QString save_template(const QString& name, const QVariant& payload,
                          const QString& template_type = QStringLiteral("project"));
    void trash_template(const QString& template_id, bool deleted = true);
    // Deletes a trashed personal template for good; any other id changes nothing.
    void purge_template(const QString& template_id);

    // UTF-8 CSV with a byte-order mark: a header of `fields`, then each row's values for them.
    QString export_csv(const QList<QVariantMap>& rows, const QString& path, const QStringList& fields) const;
    QString export_csv(const QList<WorkflowRow>& rows, const QString& path, const QStringList& fields) const;

    // At most one snapshot per entity in five minutes: returns the new id, or "" when a recent
    // one exists. `now` is the local time the rule is applied at.
    QString recovery_snapshot(const QString& entity_type, const QString& entity_id, const QVariant& payload,
                              std::optional<QDateTime> now = std::nullopt);
    std::optional<QVariantMap> latest_snapshot(const QString& entity_type, const QString& entity_id) const;

    // --- Backup ZIP -------------------------------------------------------------------------
    // Writes the workflow backup ZIP (database copy, attachments, manifest); returns the
    // manifest. The archive replaces `destination` only once it is complete.
    QVariantMap backup_bundle(const QString& destination) const;
    // Extracts a backup into an empty folder, verifies it and opens it writable.
    static std::unique_ptr<DesignWorkflowRepository> restore_bundle_to_new_directory(const QString& bundle,
                                                                                     const QString& destination);
    // Test hook: called at named points of multi-step file operations ("backup:before_commit").
    void set_fault_hook(std::function<void(const QString&)> hook) { fault_hook_ = std::move(hook); }

    // --- Legacy fifteen-stage model ---------------------------------------------------------
    QList<QVariantMap> stages(bool include_hidden = false) const;
    QString create_stage(const QString& name, const QString& color = QStringLiteral("#5B8FF9"));
    // Uses only `name`, `color`, `is_hidden` and `sort_order` of `values`.
    void update_stage(const QString& stage_id, const QVariantMap& values);
    // Moves the stage's projects to `migrate_to`, then deletes the stage.
    void delete_stage(const QString& stage_id, const QString& migrate_to);
    void move_project(const QString& project_id, const QString& stage_id, qint64 sort_order = 0,
                      bool create_auto_task = true);

    // --- Attachments ------------------------------------------------------------------------
    QString add_attachment(const QString& source, const QString& project_id = {}, const QString& task_id = {},
                           const QString& purpose = QStringLiteral("普通附件"), const QString& description = {},
                           const std::optional<QString>& source_path = std::nullopt);
    QString add_attachment_bytes(const QByteArray& payload, const QString& original_name,
                                 const QString& project_id = {}, const QString& task_id = {},
                                 const QString& purpose = QStringLiteral("普通附件"), const QString& description = {},
                                 const QString& source_path = {});
    std::optional<QVariantMap> attachment(const QString& attachment_id) const;
    QList<QVariantMap> attachments(const QString& project_id) const;
    QStringList commit_project_images(const QString& project_id, const QList<QVariantMap>& additions = {},
                                      const QList<QVariantMap>& updates = {}, const QStringList& delete_ids = {});
    void set_main_image(const QString& project_id, const QString& attachment_id);
    int attachment_reference_count(const QString& relative_or_name) const;
    void delete_attachment(const QString& attachment_id);

private:
    // Removes managed files that no attachment row names any more.
    void remove_unreferenced_files(const QStringList& relative_paths) const;
    // Copies into the attachments folder under a new id; returns {id, file name, sha256, size}.
    struct PreparedCopy {
        QString id;
        QString file_name;
        QString sha256;
        qint64 size = 0;
    };
    PreparedCopy prepare_copy(const QString& source, const QString& original_name) const;
    PreparedCopy prepare_bytes(const QByteArray& payload, const QString& original_name) const;
    void discard_copy(const PreparedCopy& copy) const noexcept;

    // Settles ".workflow-empty-" folders that an emptying interrupted between its file moves and
    // its commit left behind; runs on writable opens only.
    void _recover_empty_staging() noexcept;
    void fault_point(const QString& name) const {
        if (fault_hook_) fault_hook_(name);
    }

    WorkflowConnection _maintenance_connection() const;
    void _initialize(bool existing_database);
    void _initialize_in(SQLite::Database& db, int version);
    static void _seed(SQLite::Database& db);
    void begin_immediate(SQLite::Database& db);
    void finish_transaction(SQLite::Database& db);
    static void rollback_quietly(SQLite::Database& db) noexcept;

    bool writable_ = true;
    bool allow_schema_upgrade_ = true;
    std::shared_ptr<WorkflowReadLease::Kept> kept_reader_;
    std::optional<QString> last_migration_backup_;
    std::function<void(const QString&)> fault_hook_;
};

// Links library assets and board cards to new tasks and projects. Each repository call is its
// own transaction; nothing is rolled back across calls.
class WorkflowService {
public:
    explicit WorkflowService(DesignWorkflowRepository& repository) : repository_(repository) {}

    DesignWorkflowRepository& repository() const { return repository_; }
    bool writable() const { return repository_.writable(); }
    void require_writable() const { repository_._require_writable(); }

    // Every asset id must read as an integer, or nothing is written.
    QString create_task_for_assets(const QVariantList& asset_ids, const QString& title = QStringLiteral("素材跟进"),
                                   const QVariantMap& values = {});
    void add_assets_to_project(const QString& project_id, const QVariantList& asset_ids,
                               const QString& purpose = QStringLiteral("参考素材"));
    QString create_project_from_assets(const QVariantList& asset_ids, const QVariantMap& values = {});
    QString create_task_from_board(const QString& board_id, const QString& board_item_id = {},
                                   const QString& title = QStringLiteral("灵感板跟进"));

private:
    DesignWorkflowRepository& repository_;
};

}  // namespace qimu
