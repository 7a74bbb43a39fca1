// The home-page counters, settings, templates, CSV export and recovery snapshots.
#include <QDate>

#include "core/csv.h"
#include "core/sqlite.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

inline constexpr int RECENT_HISTORY_ENTRIES = 8;
// Five minutes, 300 seconds, measured separately for each entity in recovery_snapshot.
inline constexpr int SNAPSHOT_INTERVAL_SECONDS = 5 * 60;

const QString SAVED_FILTER_PREFIX = QStringLiteral("saved_filter:");

// A key is accepted if it is listed in WORKFLOW_SETTING_DEFAULTS or starts with the saved-filter
// prefix. Whatever follows the prefix is not checked, so callers can add filters without
// registering each one.
bool known_setting(const QString& key) {
    if (key.startsWith(SAVED_FILTER_PREFIX)) return true;
    for (const auto& entry : WORKFLOW_SETTING_DEFAULTS) {
        if (entry.first == key) return true;
    }
    return false;
}

// A stored JSON column handed out decoded under `decoded_key` in place of `json_key`. Throws
// JsonError when the text is not JSON.
void decode_column(QVariantMap& row, const QString& json_key, const QString& decoded_key) {
    // take removes the raw column before parsing, so after a JsonError the row has neither key and
    // should not be used further.
    const QByteArray text = text_of(row.take(json_key)).toUtf8();
    row.insert(decoded_key, json_to_variant(parse_json(text)));
}

// The text a CSV cell holds for a value, as the exports have always written them.
QString csv_cell(const QVariant& value) {
    // Null and invalid values both become an empty cell, so the export does not tell them apart
    // from empty text.
    if (!value.isValid() || value.isNull()) return {};
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        case QMetaType::Double:
        case QMetaType::Float:
            return QString::fromStdString(python_float_repr(value.toDouble()));
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            // Nested values stay in a single cell as JSON text, because toString on a map or list
            // would give an empty string.
            return QString::fromUtf8(to_json_text(variant_to_json(value)));
        default:
            return value.toString();
    }
}

// Shared by both export_csv overloads; a row type only needs value(field). The fields list decides
// the columns, their order and the header, so row keys outside it are not exported. With no rows
// the output is the header alone.
template <class Row>
QString write_csv(const QList<Row>& rows, const QString& path, const QStringList& fields) {
    QList<QStringList> lines;
    lines.reserve(rows.size() + 1);
    lines << fields;
    for (const Row& row : rows) {
        QStringList cells;
        cells.reserve(fields.size());
        for (const QString& field : fields) cells << csv_cell(row.value(field));
        lines << cells;
    }
    // The atomic write creates the parent folder.
    write_csv_file(path, lines);
    return path;
}

int count(SQLite::Database& db, const QString& sql, const QVariantList& params = {}) {
    return query_value(db, sql, params).toInt();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Home page

QVariantMap DesignWorkflowRepository::dashboard(std::optional<QDate> today_in) const {
    // Builds the whole home page from one day, which callers can pass in to get repeatable counts.
    // Each number is its own query on a single reader, and the results share one map with the
    // stage list and the recent history.
    const QDate today = today_in.value_or(QDate::currentDate());
    // Monday is 1 and Sunday 7: on a Sunday the week ends today.
    const QString week_end = today.addDays((7 - today.dayOfWeek()) % 7).toString(Qt::ISODate);
    // ISO dates have a fixed width with the year first, so the queries can compare them as plain
    // text. Their first seven characters are the year and month, which is what month_completed
    // matches on.
    const QString day = today.toString(Qt::ISODate);
    const QString month = day.left(7);

    auto db = reader();
    QVariantMap out;
    const auto put = [&](const char* key, const QString& sql, const QVariantList& params = {}) {
        out.insert(QLatin1String(key), count(*db, sql, params));
    };
    // A task that both starts and falls due today is counted once. Status is not tested, so
    // finished tasks stay in this number.
    put("today_tasks",
        QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 AND (due_date = ? OR start_date = ?)"),
        {day, day});
    // completed_at is cut to its first ten characters to compare the date without the time.
    // is_deleted is not tested here, so a task finished today still counts after going to the
    // trash.
    put("today_completed", QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE substr(completed_at, 1, 10) = ?"),
        {day});
    // The test for empty text is needed because '' sorts before any date and would make undated
    // tasks overdue. A task due today is not yet overdue.
    put("overdue_tasks",
        QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 AND due_date != '' AND due_date < ? "
                       "AND status NOT IN ('completed', 'cancelled')"),
        {day});
    // The window runs from today, not from Monday, to Sunday inclusive. On a Wednesday, day 3, (7
    // - 3) % 7 = 4 days are added. Anything due earlier this week is left to overdue_tasks.
    put("week_due",
        QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 AND due_date >= ? AND due_date <= ?"),
        {day, week_end});
    put("active_projects",
        QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0 AND is_archived = 0 "
                       "AND main_stage = 'in_progress'"));
    // Unlike active_projects, this count and paused_projects do not test is_archived, so they are
    // not strict subsets of it.
    put("waiting_review", QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0 "
                                         "AND main_stage = 'in_progress' AND sub_status = '待确认'"));
    // Both conditions must hold: a waiting task with an empty waiting_for is not counted.
    put("waiting_factory", QStringLiteral("SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 "
                                          "AND status = 'waiting' AND waiting_for != ''"));
    put("due_projects",
        QStringLiteral(
            "SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0 AND due_date >= ? AND due_date <= ?"),
        {day, week_end});
    put("paused_projects", QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0 "
                                          "AND main_stage = 'in_progress' AND sub_status = '暂停'"));
    put("month_completed",
        QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE substr(actual_completed_date, 1, 7) = ?"),
        {month});

    // One query per main stage, in the order of PATTERN_MAIN_STAGES. A stage without projects
    // stays in the list with a count of 0, which a GROUP BY over the projects would have dropped.
    QVariantList stages;
    for (const auto& stage : PATTERN_MAIN_STAGES) {
        stages << QVariantMap{
            {QStringLiteral("name"), stage.label},
            {QStringLiteral("count"),
             count(*db,
                   QStringLiteral("SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0 AND main_stage = ?"),
                   {stage.id})}};
    }
    out.insert(QStringLiteral("stages"), stages);

    // The inner join supplies the project name and leaves out entries whose project row is gone.
    // rowid settles the order of entries sharing a timestamp, putting the later insert first.
    QVariantList history;
    for (const QVariantMap& entry :
         query_all(*db,
                   QStringLiteral("SELECT h.*, p.project_name AS project_name FROM project_history h "
                                  "JOIN workflow_projects p ON p.id = h.project_id "
                                  "ORDER BY h.created_at DESC, h.rowid DESC LIMIT ?"),
                   {RECENT_HISTORY_ENTRIES})) {
        history << entry;
    }
    out.insert(QStringLiteral("recent_history"), history);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Settings

QVariant DesignWorkflowRepository::get_setting(const QString& key, const QVariant& default_value) const {
    // The fallback is the caller's default_value; WORKFLOW_SETTING_DEFAULTS is not consulted here.
    // It is returned when the key has no row or its text is not JSON. A stored JSON null does
    // count as a value and is returned decoded.
    auto db = reader();
    const auto row = query_one(*db, QStringLiteral("SELECT value_json FROM workflow_settings WHERE key = ?"), {key});
    if (!row) return default_value;
    try {
        return json_to_variant(parse_json(text_of(row->value(QStringLiteral("value_json"))).toUtf8()));
    } catch (const JsonError&) {
        wlog().warning(QStringLiteral("Workflow setting \"%1\" does not hold JSON; its default is used").arg(key));
        return default_value;
    }
}

// Unknown keys are refused before anything is written, while get_setting accepts any key and
// simply finds no row. The value is stored as JSON text, the form get_setting parses back.
void DesignWorkflowRepository::set_setting(const QString& key, const QVariant& value) {
    _require_writable();
    if (!known_setting(key)) throw WorkflowValidationError(QStringLiteral("未知工作流设置。"));
    const QString text = _json(variant_to_json(value));
    transaction([&](SQLite::Database& db) {
        // Inserts the key or overwrites its single row; excluded names the values that were about
        // to be inserted. The conflict clause relies on key being unique in the table.
        execute(db,
                QStringLiteral("INSERT INTO workflow_settings (key, value_json, updated_at) VALUES (?, ?, ?) "
                               "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, "
                               "updated_at = excluded.updated_at"),
                {key, text, _now()});
    });
}

// ---------------------------------------------------------------------------------------------
// Templates

QList<QVariantMap> DesignWorkflowRepository::templates(bool include_deleted) const {
    // Built-in templates come first, then the rest, each group by name. Every payload is decoded
    // before returning, so one that is not JSON throws JsonError for the whole call instead of
    // being skipped as in get_setting.
    auto db = reader();
    QList<QVariantMap> rows =
        query_all(*db, QStringLiteral("SELECT * FROM workflow_templates %1 ORDER BY is_builtin DESC, name")
                           .arg(include_deleted ? QString() : QStringLiteral("WHERE is_deleted = 0")));
    for (QVariantMap& row : rows) decode_column(row, QStringLiteral("payload_json"), QStringLiteral("payload"));
    return rows;
}

QString DesignWorkflowRepository::save_template(const QString& name, const QVariant& payload,
                                                const QString& template_type) {
    // Each call inserts a new row under a fresh id, so saving under a known name does not update
    // the earlier template. is_builtin is fixed at 0, which keeps saved templates open to
    // trash_template and purge_template.
    const QString text = _json(variant_to_json(payload));
    return transaction([&](SQLite::Database& db) {
        const QString id = new_id();
        const QString now = _now();
        execute(db,
                QStringLiteral("INSERT INTO workflow_templates (id, name, template_type, payload_json, is_builtin, "
                               "is_deleted, created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0, ?, ?)"),
                {id, name, template_type, text, now, now});
        return id;
    });
}

// Works both ways: deleted = false takes a template back out of the trash. The row itself stays
// until purge_template.
void DesignWorkflowRepository::trash_template(const QString& template_id, bool deleted) {
    transaction([&](SQLite::Database& db) {
        const QVariant builtin =
            query_value(db, QStringLiteral("SELECT is_builtin FROM workflow_templates WHERE id = ?"), {template_id});
        // An invalid or null flag is refused like a built-in template, so an id for which no flag
        // can be read gets the same error and the UPDATE is not reached.
        if (!builtin.isValid() || builtin.isNull() || builtin.toInt() != 0)
            throw WorkflowValidationError(QStringLiteral("内置模板不能删除。"));
        execute(db, QStringLiteral("UPDATE workflow_templates SET is_deleted = ?, updated_at = ? WHERE id = ?"),
                {deleted ? 1 : 0, _now(), template_id});
    });
}

// The conditions sit in the DELETE itself: a template must have been trashed first and must not be
// built in. If either fails, no row matches and the call ends without an error.
void DesignWorkflowRepository::purge_template(const QString& template_id) {
    transaction([&](SQLite::Database& db) {
        execute(db, QStringLiteral("DELETE FROM workflow_templates WHERE id = ? AND is_deleted = 1 AND is_builtin = 0"),
                {template_id});
    });
}

// ---------------------------------------------------------------------------------------------
// CSV export

QString DesignWorkflowRepository::export_csv(const QList<QVariantMap>& rows, const QString& path,
                                             const QStringList& fields) const {
    return write_csv(rows, path, fields);
}

QString DesignWorkflowRepository::export_csv(const QList<WorkflowRow>& rows, const QString& path,
                                             const QStringList& fields) const {
    return write_csv(rows, path, fields);
}

// ---------------------------------------------------------------------------------------------
// Recovery snapshots

QString DesignWorkflowRepository::recovery_snapshot(const QString& entity_type, const QString& entity_id,
                                                    const QVariant& payload, std::optional<QDateTime> now_in) {
    // Stores a copy of the payload unless the same entity already has a recent one. Returns the
    // new id, or an empty string when the copy was skipped, so callers can tell the two apart.
    const QDateTime now = now_in.value_or(QDateTime::currentDateTime());
    const QString created_at = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Same fixed-width format as created_at, so the query can compare the texts. At 12:00:00 the
    // threshold is 11:55:00: a snapshot from exactly then still blocks a new one, one from
    // 11:54:59 does not.
    const QString threshold = now.addSecs(-SNAPSHOT_INTERVAL_SECONDS).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    const QString text = _json(variant_to_json(payload));
    return transaction([&](SQLite::Database& db) {
        // Checked in the same transaction as the insert, so the decision and the new row belong
        // together.
        const bool recent =
            query_value(db,
                        QStringLiteral("SELECT EXISTS(SELECT 1 FROM workflow_recovery_snapshots WHERE entity_type = ? "
                                       "AND entity_id = ? AND created_at >= ?)"),
                        {entity_type, entity_id, threshold})
                .toBool();
        if (recent) return QString();
        const QString id = new_id();
        execute(db,
                QStringLiteral("INSERT INTO workflow_recovery_snapshots (id, entity_type, entity_id, payload_json, "
                               "created_at) VALUES (?, ?, ?, ?, ?)"),
                {id, entity_type, entity_id, text, created_at});
        return id;
    });
}

// Returns an empty optional when the entity has no snapshot. created_at only has whole seconds, so
// rowid decides between equal times. The payload comes back decoded, and text that is not JSON
// throws JsonError.
std::optional<QVariantMap> DesignWorkflowRepository::latest_snapshot(const QString& entity_type,
                                                                     const QString& entity_id) const {
    auto db = reader();
    auto row = query_one(*db,
                         QStringLiteral("SELECT * FROM workflow_recovery_snapshots WHERE entity_type = ? "
                                        "AND entity_id = ? ORDER BY created_at DESC, rowid DESC LIMIT 1"),
                         {entity_type, entity_id});
    if (row) decode_column(*row, QStringLiteral("payload_json"), QStringLiteral("payload"));
    return row;
}

}  // namespace qimu
