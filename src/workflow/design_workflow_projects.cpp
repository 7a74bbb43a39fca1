// Pattern projects, their stages and their history.
#include <algorithm>
#include <numeric>

#include <QDir>

#include "core/sqlite.h"
#include "core/text.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// Stands in for a blank main stage in create_project, update_pattern_project and
// change_pattern_stage, so a stored empty value and this key count as the same stage.
const QString UNASSIGNED = QStringLiteral("unassigned");
// Moving into this stage stamps actual_completed_date, leaving it clears the date, and deadline_of
// stops counting days for it. The SQL text in project_page spells the same key out as a literal,
// so the two have to change together.
const QString COMPLETED_MAIN = QStringLiteral("completed_main");

// Has to run before substatuses is consulted: that function answers an unknown key with an empty
// list, which would look like a real stage that merely has no sub-statuses.
void require_main_stage(const QString& main_stage) {
    if (!PATTERN_MAIN_STAGE_LABELS.contains(main_stage))
        throw WorkflowValidationError(QStringLiteral("主阶段不存在。"));
}

// Returns a reference, so the fallback list is static and outlives the call. The order of a
// stage's list matters, because callers take its first entry as the default sub-status.
const QStringList& substatuses(const QString& main_stage) {
    static const QStringList none;
    auto it = PATTERN_SUBSTATUSES.constFind(main_stage);
    return it == PATTERN_SUBSTATUSES.constEnd() ? none : *it;
}

// A sub-status with no legacy counterpart gives an invalid QVariant rather than an empty string,
// so "no stage" stays distinct from a stage id.
QVariant legacy_stage_for(const QString& sub_status) {
    auto it = SUBSTATUS_LEGACY_STAGE.constFind(sub_status);
    return it == SUBSTATUS_LEGACY_STAGE.constEnd() ? QVariant() : QVariant(*it);
}

// The two-argument form of arg fills both markers in one pass, so a label that itself contains %2
// is not expanded again.
QString stage_description(const QString& main_stage, const QString& sub_status) {
    return QStringLiteral("移动到“%1 / %2”")
        .arg(pattern_main_stage_label(main_stage), sub_status.isEmpty() ? QStringLiteral("未设置") : sub_status);
}

// Columns with a `LIKE` search, bound and escaped so that % and _ match themselves.
QString like_clause(const QStringList& columns) {
    // Emits one placeholder per column, so the caller must bind the pattern once for each. Columns
    // a and b give (a LIKE ? ESCAPE '\' OR b LIKE ? ESCAPE '\'). The outer brackets keep the OR
    // terms together when the clause is joined to others with AND.
    QStringList parts;
    for (const auto& c : columns) parts << c + QStringLiteral(" LIKE ? ESCAPE '\\'");
    return QLatin1Char('(') + parts.join(QStringLiteral(" OR ")) + QLatin1Char(')');
}

// Holds the select list only and stops before FROM, which lets pattern_projects append a further
// column before PROJECT_LIST_JOINS. The rowid is selected under its own name so that fetched rows
// can be matched to their place in the page.
const QString PROJECT_LIST_SQL = QStringLiteral(
    "SELECT p.rowid AS _rowid, p.*, s.name AS stage_name, s.color AS stage_color, "
    "COALESCE(h.revision_count, 0) AS revision_count, COALESCE(a.attachment_count, 0) AS attachment_count");
// History and attachments are counted in grouped subqueries before the join. Joined directly, a
// project with 3 version changes and 2 attachments would come out as 6 rows. A project with
// neither gets NULL counts, which the select list turns into 0.
const QString PROJECT_LIST_JOINS = QStringLiteral(
    " FROM workflow_projects p "
    "LEFT JOIN workflow_stages s ON s.id = p.current_stage_id "
    "LEFT JOIN (SELECT project_id, COUNT(*) AS revision_count FROM project_history "
    "           WHERE action_type = 'version_changed' GROUP BY project_id) h ON h.project_id = p.id "
    "LEFT JOIN (SELECT project_id, COUNT(*) AS attachment_count FROM project_attachments "
    "           WHERE project_id IS NOT NULL GROUP BY project_id) a ON a.project_id = p.id ");
// The whole page travels as one JSON array in one parameter, so the SQL text is the same for any
// page size. IN promises no order, so the callers have to put the rows back into page order
// themselves.
const QString IN_PAGE = QStringLiteral("WHERE p.rowid IN (SELECT value FROM json_each(?))");

// The defaults describe a project without a usable due date: no day count, normal level, not
// overdue. deadline_of returns them untouched in that case.
struct Deadline {
    QVariant remaining_days;
    QString level = QStringLiteral("normal");
    QString label = QStringLiteral("未设置");
    bool overdue = false;
};

// Checks the shape only: ten characters, dashes at positions 4 and 7, digits elsewhere. 2024-02-31
// passes here and is turned down later by QDate, while 2024-2-3 fails on length.
bool iso_date_shape(const QString& text) {
    if (text.size() != 10) return false;
    for (qsizetype i = 0; i < 10; ++i) {
        const bool dash = i == 4 || i == 7;
        if (dash ? text[i] != QLatin1Char('-') : !text[i].isDigit()) return false;
    }
    return true;
}

// Completion is tested before the due date is read, so a finished project is not reported as late.
// With today at 2024-05-10, a due date of 05-08 gives -2 and overdue, 05-10 gives 0 and orange,
// 05-11 gives 1 and orange, 05-13 gives 3 and yellow, and 05-14 gives 4 and normal.
Deadline deadline_of(const QString& main_stage, const QString& due_date, const QDate& today) {
    Deadline state;
    if (main_stage == COMPLETED_MAIN) {
        state.level = QStringLiteral("completed");
        state.label = QStringLiteral("已完成");
        return state;
    }
    const QString due_text = due_date.trimmed();
    const QDate due = iso_date_shape(due_text) ? QDate::fromString(due_text, Qt::ISODate) : QDate();
    // Blank text, a wrong shape and an impossible calendar date all end here with the default
    // state instead of an error.
    if (!due.isValid()) return state;
    const qint64 days = today.daysTo(due);
    // The count keeps its sign, so late projects carry a negative number, while the label below
    // negates it to show a positive number of days.
    state.remaining_days = days;
    if (days < 0) {
        state.level = QStringLiteral("overdue");
        state.label = QStringLiteral("已逾期 %1 天").arg(-days);
        state.overdue = true;
        return state;
    }
    state.label = QStringLiteral("剩余 %1 天").arg(days);
    state.level =
        days <= 1 ? QStringLiteral("orange") : (days <= 3 ? QStringLiteral("yellow") : QStringLiteral("normal"));
    return state;
}

// Text is trimmed and lowercased first, so " 0 " and "False" count as off. Other non-blank text
// counts as on, including "no".
bool truthy(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return false;
    if (v.typeId() == QMetaType::QString) {
        const QString t = v.toString().trimmed().toLower();
        return !t.isEmpty() && t != QLatin1String("0") && t != QLatin1String("false");
    }
    return v.toBool();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// History writers

void DesignWorkflowRepository::_history(SQLite::Database& db, const QString& project_id, const QString& action,
                                        const Json& old_value, const Json& new_value, const QString& description) {
    // The INSERT names no columns, so the seven values must match the column order of
    // project_history exactly, and adding a column to that table means changing this line. It runs
    // on the caller's connection, which lets the entry commit or roll back together with the
    // change it describes.
    execute(db, QStringLiteral("INSERT INTO project_history VALUES (?, ?, ?, ?, ?, ?, ?)"),
            {new_id(), project_id, action, _json(old_value), _json(new_value), description, _now()});
}

// Records a move as an old and a new stage pair in a table of its own, next to the general entries
// from _history. Callers pass their open transaction, so the move and its record stand or fall
// together.
void DesignWorkflowRepository::_stage_history(SQLite::Database& db, const QString& project_id, const QString& old_main,
                                              const QString& old_sub, const QString& new_main, const QString& new_sub,
                                              const QString& operator_name, const QString& source,
                                              const QString& note) {
    execute(db,
            QStringLiteral("INSERT INTO project_stage_history (id, project_id, old_main_stage, old_sub_status, "
                           "new_main_stage, new_sub_status, operator_name, source, note, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {new_id(), project_id, old_main, old_sub, new_main, new_sub, operator_name, source, note, _now()});
}

// An empty action_type means entries of all kinds. One update can write several entries with the
// same created_at, so rowid breaks the tie and puts the latest insert first.
QList<QVariantMap> DesignWorkflowRepository::history(const QString& project_id, const QString& action_type,
                                                     int limit) const {
    auto db = reader();
    if (action_type.isEmpty()) {
        return query_all(
            *db,
            QStringLiteral(
                "SELECT * FROM project_history WHERE project_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?"),
            {project_id, limit});
    }
    return query_all(*db,
                     QStringLiteral("SELECT * FROM project_history WHERE project_id = ? AND action_type = ? "
                                    "ORDER BY created_at DESC, rowid DESC LIMIT ?"),
                     {project_id, action_type, limit});
}

// Rows with equal created_at fall back to id, which keeps their order repeatable between calls;
// history uses rowid for the same purpose.
QList<QVariantMap> DesignWorkflowRepository::stage_history(const QString& project_id, int limit) const {
    auto db = reader();
    return query_all(*db,
                     QStringLiteral("SELECT * FROM project_stage_history WHERE project_id = ? "
                                    "ORDER BY created_at DESC, id DESC LIMIT ?"),
                     {project_id, limit});
}

// ---------------------------------------------------------------------------------------------
// Creating and reading

QString DesignWorkflowRepository::create_project(const QVariantMap& input, bool create_default_tasks) {
    // The keys of this map end up as column names in the INSERT, so the input goes through
    // keep_fields before anything else touches it.
    QVariantMap values = keep_fields(input, PROJECT_FIELDS);
    const QString name = text_of(values.value(QStringLiteral("project_name"))).trimmed();
    if (name.isEmpty()) throw WorkflowValidationError(QStringLiteral("项目名称不能为空。"));
    values[QStringLiteral("project_name")] = name;
    // The grade is normalised only if the caller sent one. When _product_grade yields nothing, the
    // field is kept with an invalid value instead of the original text.
    if (values.contains(QStringLiteral("product_grade"))) {
        const auto grade = _product_grade(values.value(QStringLiteral("product_grade")));
        values[QStringLiteral("product_grade")] = grade ? QVariant(*grade) : QVariant();
    }
    const QString given_stage_id = text_of(values.value(QStringLiteral("current_stage_id")));
    // Callers that know only the old stage id get the matching stage pair, which also replaces any
    // sub_status they sent. An explicit main_stage key switches this translation off, even when
    // its value is blank.
    if (!values.contains(QStringLiteral("main_stage")) && LEGACY_STAGE_MAPPING.contains(given_stage_id)) {
        const PatternStagePair pair = LEGACY_STAGE_MAPPING.value(given_stage_id);
        values[QStringLiteral("main_stage")] = pair.main_stage;
        values[QStringLiteral("sub_status")] = pair.sub_status;
    }
    QString main_stage = text_of(values.value(QStringLiteral("main_stage")));
    if (main_stage.isEmpty()) main_stage = UNASSIGNED;
    require_main_stage(main_stage);
    QString sub_status = text_of(values.value(QStringLiteral("sub_status")));
    const QStringList& allowed = substatuses(main_stage);
    // A named sub-status must belong to the chosen stage. A blank one passes this check and is
    // filled in next.
    if (!sub_status.isEmpty() && !allowed.contains(sub_status)) {
        throw WorkflowValidationError(QStringLiteral("子状态不属于所选主阶段。"));
    }
    // Takes the first sub-status of the stage as its default. If the stage has none, the field
    // stays empty.
    if (sub_status.isEmpty() && !allowed.isEmpty()) sub_status = allowed.front();
    values[QStringLiteral("main_stage")] = main_stage;
    values[QStringLiteral("sub_status")] = sub_status;
    // Keeps the legacy column in step with the new sub-status. An id sent by the caller is left as
    // it is.
    if (!values.contains(QStringLiteral("current_stage_id")))
        values[QStringLiteral("current_stage_id")] = legacy_stage_for(sub_status);

    // A missing version starts from the first default, and both that default and a caller's value
    // go through _project_version.
    values[QStringLiteral("current_version")] =
        _project_version(values.value(QStringLiteral("current_version"), DEFAULT_VERSIONS.front()));
    if (!values.contains(QStringLiteral("priority"))) values[QStringLiteral("priority")] = QStringLiteral("中");
    // Runs even when the caller sent no progress, so _progress_percent then receives an invalid
    // QVariant and its result is stored.
    values[QStringLiteral("progress_percent")] = _progress_percent(values.value(QStringLiteral("progress_percent")));
    // The test is for the key, not for its content, so a caller that sends a blank completion date
    // keeps it blank.
    if (main_stage == COMPLETED_MAIN && !values.contains(QStringLiteral("actual_completed_date"))) {
        values[QStringLiteral("actual_completed_date")] = today_iso();
    }

    // The order number, the project row, its history entry and the default tasks are handled in
    // one transaction, so a failure in a later step does not leave a half-made project. The new id
    // is handed out through the return value of transaction.
    return transaction([&](SQLite::Database& db) {
        // Places the project after the highest order in its main stage: stored orders 0, 1 and 4
        // give 5. In an empty stage MAX is NULL, NULL + 1 is still NULL, and COALESCE turns it
        // into 0. Trashed and archived rows count too, since the query does not filter them.
        const qint64 next =
            query_value(
                db,
                QStringLiteral("SELECT COALESCE(MAX(kanban_order) + 1, 0) FROM workflow_projects WHERE main_stage = ?"),
                {main_stage})
                .toLongLong();
        if (!values.contains(QStringLiteral("kanban_order"))) values[QStringLiteral("kanban_order")] = next;
        if (!values.contains(QStringLiteral("sort_order"))) values[QStringLiteral("sort_order")] = next;

        const QString id = new_id();
        const QString now = _now();
        // The id and timestamps go into a copy, so the snapshot written to history below holds the
        // project's field values without them.
        QVariantMap row = values;
        row[QStringLiteral("id")] = id;
        row[QStringLiteral("created_at")] = now;
        row[QStringLiteral("updated_at")] = now;
        insert_row(db, QStringLiteral("workflow_projects"), row);
        _history(db, id, QStringLiteral("created"), Json::object(), variant_to_json(values),
                 QStringLiteral("新建打板项目"));

        if (create_default_tasks) {
            const QString style = text_of(values.value(QStringLiteral("style_number")));
            // Each pair is a task title and a task type. They are the same text except for the
            // third task, so the two must not be swapped.
            const QList<QPair<QString, QString>> defaults = {
                {QStringLiteral("工艺单准备"), QStringLiteral("工艺单准备")},
                {QStringLiteral("纸格跟进"), QStringLiteral("纸格跟进")},
                {QStringLiteral("头版完成确认"), QStringLiteral("头版样确认")},
                {QStringLiteral("成本确认"), QStringLiteral("成本确认")},
            };
            for (const auto& [title, type] : defaults) {
                // The origin key joins the project id and the task type, giving each of the four
                // tasks a different key within the project. It uses the type and not the title, so
                // rewording a title leaves the key unchanged.
                _insert_task(db,
                             {{QStringLiteral("title"), title},
                              {QStringLiteral("task_type"), type},
                              {QStringLiteral("project_id"), id},
                              {QStringLiteral("style_number"), style},
                              {QStringLiteral("status"), QStringLiteral("pending")},
                              {QStringLiteral("priority"), QStringLiteral("中")},
                              {QStringLiteral("origin_key"), QStringLiteral("project:%1:initial:%2").arg(id, type)}});
            }
        }
        return id;
    });
}

// Looks up by id alone, so trashed and archived projects are found as well. Unlike the listings,
// the row carries no revision or attachment counts. Callers must handle an empty result for an
// unknown id.
std::optional<QVariantMap> DesignWorkflowRepository::project(const QString& project_id) const {
    auto db = reader();
    return query_one(*db,
                     QStringLiteral("SELECT p.*, s.name AS stage_name, s.color AS stage_color FROM workflow_projects p "
                                    "LEFT JOIN workflow_stages s ON s.id = p.current_stage_id WHERE p.id = ?"),
                     {project_id});
}

namespace {

// Rowids of one page of the project listing, in kanban order.
QList<qint64> project_page(SQLite::Database& db, const QString& search, const QVariantMap& filters, int limit,
                           int offset) {
    // Conditions and parameters grow side by side. Each condition with a placeholder must be
    // followed by its parameters before the next one is added, because binding goes by position.
    QStringList where;
    QVariantList params;
    where << QStringLiteral("p.is_deleted = ?");
    // Without a "deleted" filter the value is 0 and live projects are listed; 1 lists the trash
    // instead. The two are not mixed in one listing.
    params << filters.value(QStringLiteral("deleted"), 0).toInt();
    // Archived projects stay hidden unless the caller asks for them. Asking adds them to the
    // others rather than showing them alone.
    if (!truthy(filters.value(QStringLiteral("include_archived")))) where << QStringLiteral("p.is_archived = 0");
    // Column names cannot be bound as parameters, so they come from this fixed list and only the
    // values come from the caller. Filter keys outside the list do not become conditions here.
    for (const char* key : {"current_stage_id", "main_stage", "sub_status", "current_version", "priority",
                            "series_name", "season", "factory_name", "owner_name"}) {
        const QString column = QLatin1String(key);
        if (has_text(filters, column)) {
            where << QStringLiteral("p.%1 = ?").arg(column);
            params << text_of(filters.value(column));
        }
    }
    // This is added on top of a main_stage filter, so combining it with a different stage gives an
    // empty list.
    if (truthy(filters.value(QStringLiteral("completed")))) where << QStringLiteral("p.main_stage = 'completed_main'");
    const QString& needle = search;
    if (!needle.isEmpty()) {
        const QStringList columns = {"p.project_name",   "p.style_number", "p.style_name",      "p.series_name",
                                     "p.factory_name",   "p.owner_name",   "p.current_version", "p.current_problem",
                                     "p.revision_notes", "p.bag_type",     "p.material"};
        where << like_clause(columns);
        // The escaping matches the ESCAPE clause from like_clause: a search for 50% looks for that
        // text literally, with only the outer percent signs acting as wildcards. The pattern is
        // added once per column because each column has its own placeholder.
        const QString pattern = QLatin1Char('%') + escape_like(needle) + QLatin1Char('%');
        for (int i = 0; i < columns.size(); ++i) params << pattern;
    }
    // Order the narrow keys here and fetch whole rows only for the page: sorting thousands of
    // wide rows inside SQLite costs far more than the listing itself.
    struct Key {
        qint64 rowid;
        qint64 kanban_order;
        QString updated_at;
    };
    std::vector<Key> keys;
    {
        // Declared before the statement, so it is released only after the statement is destroyed.
        // The inner scope ends before the sort, which works on copied keys and needs no
        // connection.
        const ConnectionLock lock(db);
        SQLite::Statement q(
            db, s(QStringLiteral("SELECT p.rowid, p.kanban_order, p.updated_at FROM workflow_projects p WHERE ") +
                   where.join(QStringLiteral(" AND "))));
        bind_all(q, params);
        while (q.executeStep())
            keys.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), column_text(q.getColumn(2))});
    }
    // Lower kanban_order comes first, and within the same order the most recently updated project
    // leads. Keys equal in both keep the order in which SQLite returned them.
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.kanban_order != b.kanban_order) return a.kanban_order < b.kanban_order;
        return a.updated_at > b.updated_at;
    });
    QList<qint64> page;
    // A negative offset counts as 0, and one past the end gives an empty page. A limit of 0 or
    // below also gives an empty page, unlike SQL, where a negative LIMIT means no limit. With 5
    // keys, offset 3 and limit 10, the page holds the keys at 3 and 4.
    for (qsizetype i = std::max(0, offset); i < static_cast<qsizetype>(keys.size()) && page.size() < limit; ++i)
        page << keys[i].rowid;
    return page;
}

}  // namespace

// Works in two steps: project_page filters, sorts and cuts down to rowids, then the wide rows with
// their counts are fetched for those rowids alone.
QList<WorkflowRow> DesignWorkflowRepository::projects(const QString& search, const QVariantMap& filters, int limit,
                                                      int offset) const {
    auto db = reader();
    return rows_in_order(*db, PROJECT_LIST_SQL + PROJECT_LIST_JOINS + IN_PAGE,
                         project_page(*db, search, filters, limit, offset));
}

// ---------------------------------------------------------------------------------------------
// Editing

void DesignWorkflowRepository::update_project(const QString& project_id, const QVariantMap& values) {
    // The fixed source text ends up in the stage history if the edit moves the project to another
    // stage.
    update_pattern_project(project_id, values, QStringLiteral("详情面板修改"));
}

// Normalises the input, settles the stage pair, compares the result with the stored row and writes
// only what differs, with history for each difference. Validation errors are thrown before the
// transaction opens, so a rejected edit writes nothing.
void DesignWorkflowRepository::update_pattern_project(const QString& project_id, const QVariantMap& input,
                                                      const QString& source, const QString& operator_name) {
    QVariantMap values = keep_fields(input, PROJECT_FIELDS);
    const auto current = project(project_id);
    if (!current) throw WorkflowValidationError(QStringLiteral("项目不存在。"));
    if (values.contains(QStringLiteral("product_grade"))) {
        const auto grade = _product_grade(values.value(QStringLiteral("product_grade")));
        values[QStringLiteral("product_grade")] = grade ? QVariant(*grade) : QVariant();
    }
    if (values.contains(QStringLiteral("current_version")))
        values[QStringLiteral("current_version")] = _project_version(values.value(QStringLiteral("current_version")));
    if (values.contains(QStringLiteral("progress_percent")))
        values[QStringLiteral("progress_percent")] =
            _progress_percent(values.value(QStringLiteral("progress_percent")));

    const QString due = text_of(values.value(QStringLiteral("due_date")));
    // The due date is checked against the start date sent in the same call or, failing that, the
    // stored one. The comparison is on text, which follows the calendar for YYYY-MM-DD: 2024-05-09
    // sorts before 2024-05-10.
    const QString start = values.contains(QStringLiteral("planned_start_date"))
                              ? text_of(values.value(QStringLiteral("planned_start_date")))
                              : text_of(current->value(QStringLiteral("planned_start_date")));
    if (!due.isEmpty() && !start.isEmpty() && due < start) {
        throw WorkflowValidationError(QStringLiteral("预计完成日期不能早于计划开始日期。"));
    }

    QString old_main = text_of(current->value(QStringLiteral("main_stage")));
    if (old_main.isEmpty()) old_main = UNASSIGNED;
    const QString old_sub = text_of(current->value(QStringLiteral("sub_status")));
    // A key that is absent keeps the stored stage, while a key sent with a blank value moves the
    // project to unassigned.
    QString new_main =
        values.contains(QStringLiteral("main_stage")) ? text_of(values.value(QStringLiteral("main_stage"))) : old_main;
    if (new_main.isEmpty()) new_main = UNASSIGNED;
    require_main_stage(new_main);
    QString new_sub =
        values.contains(QStringLiteral("sub_status")) ? text_of(values.value(QStringLiteral("sub_status"))) : old_sub;
    const QStringList& allowed = substatuses(new_main);
    // On a change of main stage, a sub-status that does not fit is replaced instead of rejected.
    // Moving from a stage with a2 to one offering b1 and b2, without naming a sub-status, gives
    // b1; if the new stage also offered a2, it would be kept.
    if (new_main != old_main && !allowed.contains(new_sub)) {
        new_sub = allowed.contains(old_sub) ? old_sub : (allowed.isEmpty() ? QString() : allowed.front());
    } else {
        // With the main stage unchanged there is nothing to carry over, so a sub-status from
        // another stage is an error here.
        if (!new_sub.isEmpty() && !allowed.contains(new_sub)) {
            throw WorkflowValidationError(QStringLiteral("子状态不属于所选主阶段。"));
        }
        // A blank sub-status is filled in here as well, so an edit of some other field can also
        // count as a stage change.
        if (new_sub.isEmpty() && !allowed.isEmpty()) new_sub = allowed.front();
    }
    // Only values the caller named, plus what the stage rule derives from them.
    if (values.contains(QStringLiteral("main_stage"))) values[QStringLiteral("main_stage")] = new_main;
    // Puts the settled value back, since the caller's may have been blank or replaced above.
    if (values.contains(QStringLiteral("sub_status"))) values[QStringLiteral("sub_status")] = new_sub;
    const bool stage_changed = new_main != old_main || new_sub != old_sub;
    // Both halves of the pair are written even if the caller named just one, and the legacy id is
    // derived again, overriding any id sent with the same call.
    if (stage_changed) {
        values[QStringLiteral("main_stage")] = new_main;
        values[QStringLiteral("sub_status")] = new_sub;
        values[QStringLiteral("current_stage_id")] = legacy_stage_for(new_sub);
        // A completion date sent by the caller wins. Otherwise entering the completed stage stamps
        // today only if no date is stored, leaving it clears the date, and changing sub-status
        // inside it keeps an existing date.
        if (!values.contains(QStringLiteral("actual_completed_date"))) {
            if (new_main == COMPLETED_MAIN) {
                if (text_of(current->value(QStringLiteral("actual_completed_date"))).isEmpty())
                    values[QStringLiteral("actual_completed_date")] = today_iso();
            } else if (old_main == COMPLETED_MAIN) {
                values[QStringLiteral("actual_completed_date")] = QString();
            }
        }
    }

    const QVariantMap changes = changed_values(*current, values);
    // Saving a form without real changes stops here, so updated_at stays the same and no history
    // is written.
    if (changes.isEmpty()) return;

    transaction([&](SQLite::Database& db) {
        QStringList sets;
        QVariantList params;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            // Column names come from the map keys and values are bound in the same iteration
            // order. The timestamp and the id are appended last, to match the final SET term and
            // the WHERE clause.
            sets << it.key() + QStringLiteral(" = ?");
            params << it.value();
        }
        sets << QStringLiteral("updated_at = ?");
        params << _now() << project_id;
        execute(db, QStringLiteral("UPDATE workflow_projects SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))),
                params);
        // Each changed field gets its own entry holding just that field's old and new value. A
        // version change has a separate action name because the listings count version_changed
        // entries as revision_count.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            Json old_value = Json::object();
            old_value[s(it.key())] = variant_to_json(current->value(it.key()));
            Json new_value = Json::object();
            new_value[s(it.key())] = variant_to_json(it.value());
            const QString action = it.key() == QLatin1String("current_version") ? QStringLiteral("version_changed")
                                                                                : QStringLiteral("field_changed");
            _history(db, project_id, action, old_value, new_value, it.key() + QStringLiteral(" 已更新"));
        }
        // Comes in addition to the field entries above. An edit that moves the stage shows there
        // as field_changed, whereas change_pattern_stage writes a single stage_changed entry.
        if (stage_changed) _stage_history(db, project_id, old_main, old_sub, new_main, new_sub, operator_name, source);
    });
}

// Sets stage, sub-status and position in one update. The stored row is read inside the
// transaction, so the old values in the history come from the same transaction as the write.
void DesignWorkflowRepository::change_pattern_stage(const QString& project_id, const QString& main_stage,
                                                    const std::optional<QString>& sub_status,
                                                    const QVariant& sort_order, const QString& source,
                                                    const QString& operator_name) {
    require_main_stage(main_stage);
    transaction([&](SQLite::Database& db) {
        const auto row = query_one(db, QStringLiteral("SELECT * FROM workflow_projects WHERE id = ?"), {project_id});
        if (!row) throw WorkflowValidationError(QStringLiteral("项目不存在。"));
        QString old_main = text_of(row->value(QStringLiteral("main_stage")));
        if (old_main.isEmpty()) old_main = UNASSIGNED;
        const QString old_sub = text_of(row->value(QStringLiteral("sub_status")));
        const QStringList& allowed = substatuses(main_stage);
        // Keeps the current sub-status if the target stage also offers it, otherwise takes that
        // stage's first one, or an empty string if it has none.
        const QString fallback =
            allowed.contains(old_sub) ? old_sub : (allowed.isEmpty() ? QString() : allowed.front());
        QString chosen;
        // No sub-status and a blank one both mean "choose for me". A named one that belongs to
        // another stage throws before the update runs.
        if (!sub_status || sub_status->isEmpty()) {
            chosen = fallback;
        } else {
            if (!allowed.contains(*sub_status))
                throw WorkflowValidationError(QStringLiteral("子状态不属于所选主阶段。"));
            chosen = *sub_status;
        }
        const bool changed = main_stage != old_main || chosen != old_sub;
        // Without a given position the stored kanban_order is kept. The result goes into both
        // kanban_order and sort_order, so the two columns are equal after this call.
        const qint64 order = sort_order.isValid() && !sort_order.isNull()
                                 ? sort_order.toLongLong()
                                 : row->value(QStringLiteral("kanban_order")).toLongLong();
        // The UPDATE below writes this column each time, so it starts from the stored date. It
        // changes only when the project enters the completed stage without a date or leaves that
        // stage.
        QString completed = text_of(row->value(QStringLiteral("actual_completed_date")));
        if (changed) {
            if (main_stage == COMPLETED_MAIN && completed.isEmpty()) completed = today_iso();
            if (main_stage != COMPLETED_MAIN && old_main == COMPLETED_MAIN) completed.clear();
        }
        // Runs even if the stage pair is unchanged, because a move within a stage still has to
        // save its new position. Such a move updates updated_at but adds no history.
        execute(
            db,
            QStringLiteral("UPDATE workflow_projects SET main_stage = ?, sub_status = ?, current_stage_id = ?, "
                           "kanban_order = ?, sort_order = ?, actual_completed_date = ?, updated_at = ? WHERE id = ?"),
            {main_stage, chosen, legacy_stage_for(chosen), order, order, completed, _now(), project_id});
        if (changed) {
            _history(db, project_id, QStringLiteral("stage_changed"),
                     Json{{"main_stage", s(old_main)}, {"sub_status", s(old_sub)}},
                     Json{{"main_stage", s(main_stage)}, {"sub_status", s(chosen)}},
                     stage_description(main_stage, chosen));
            _stage_history(db, project_id, old_main, old_sub, main_stage, chosen, operator_name, source);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Pattern-progress listing

QVariantMap DesignWorkflowRepository::deadline_state(const QVariantMap& project, std::optional<QDate> today) {
    // Shares deadline_of with pattern_projects, so a single project and the listing are graded by
    // the same limits. Passing a day replaces the system date.
    const Deadline state = deadline_of(text_of(project.value(QStringLiteral("main_stage"))),
                                       text_of(project.value(QStringLiteral("due_date"))),
                                       today.value_or(QDate::currentDate()));
    return {{QStringLiteral("remaining_days"), state.remaining_days},
            {QStringLiteral("deadline_level"), state.level},
            {QStringLiteral("deadline_label"), state.label},
            {QStringLiteral("is_overdue"), state.overdue}};
}

// The page is picked in kanban order first, and sort_by then rearranges only those rows. With
// limit 50 and sorting by due date, the result is the first 50 projects in kanban order arranged
// by due date, not the 50 earliest due dates.
QList<WorkflowRow> DesignWorkflowRepository::pattern_projects(const QString& search, const QVariantMap& filters,
                                                              int limit, const QString& sort_by, bool descending,
                                                              std::optional<QDate> today) const {
    static const QStringList sortable = {"bag_type",        "due_date",         "priority",          "main_stage",
                                         "owner_name",      "style_name",       "sub_status",        "updated_at",
                                         "factory_name",    "kanban_order",     "style_number",      "current_problem",
                                         "current_version", "progress_percent", "planned_start_date"};
    // An unknown sort name falls back to kanban order instead of failing. The name is used only to
    // find a result column and does not enter the SQL text.
    const QString sort_column = sortable.contains(sort_by) ? sort_by : QStringLiteral("kanban_order");
    // These two are compared as numbers, since as text 100 would sort before 20. The other columns
    // are compared as case-folded text.
    const bool numeric =
        sort_column == QLatin1String("kanban_order") || sort_column == QLatin1String("progress_percent");

    auto db = reader();
    const QList<qint64> page = project_page(*db, search, filters, limit, 0);
    if (page.isEmpty()) return {};
    // Maps each rowid to its place in the page, because the IN query may return rows in a
    // different order.
    QHash<qint64, qsizetype> position;
    position.reserve(page.size());
    for (qsizetype i = 0; i < page.size(); ++i) position.insert(page[i], i);

    // The listing row plus what the progress page shows beside it, computed while the row is
    // built rather than merged into the finished map.
    SQLite::Statement q(*db, s(PROJECT_LIST_SQL + QStringLiteral(", mi.relative_path AS _main_image") +
                               PROJECT_LIST_JOINS +
                               QStringLiteral("LEFT JOIN project_attachments mi ON mi.id = p.main_image_attachment_id "
                                              "AND p.main_image_attachment_id != '' ") +
                               IN_PAGE));
    // IN_PAGE holds the only placeholder of the statement, hence index 1.
    bind_value(q, 1, rowid_list(page));
    // The values index the list of extra columns given to RowReader below, so both must keep the
    // same order and grow together.
    enum Extra { MainStageName, StageColor, RemainingDays, Level, Label, Overdue, MainImagePath };
    RowReader reader(q, {QStringLiteral("_rowid"), QStringLiteral("_main_image")},
                     {QStringLiteral("main_stage_name"), QStringLiteral("stage_color"),
                      QStringLiteral("remaining_days"), QStringLiteral("deadline_level"),
                      QStringLiteral("deadline_label"), QStringLiteral("is_overdue"),
                      QStringLiteral("main_image_path")});
    // Positions are looked up once, before the loop. A negative one is treated below as a column
    // that the result does not have.
    const int rowid_column = reader.column(QStringLiteral("_rowid"));
    const int image_column = reader.column(QStringLiteral("_main_image"));
    const int main_column = reader.column(QStringLiteral("main_stage"));
    const int due_column = reader.column(QStringLiteral("due_date"));
    const int sort_index = reader.column(sort_column);

    // Sort keys live beside the rows, with the same index for a key and its row, so values are
    // converted once and not on each comparison.
    struct Key {
        bool empty = true;
        double number = 0.0;
        QString text;
    };
    QList<Key> keys(page.size());
    RowBlock block(reader, page.size());
    const ConnectionLock lock(*db);
    // Fixed once for the whole listing, so a run across midnight still measures all rows against
    // the same day.
    const QDate day = today.value_or(QDate::currentDate());
    const QDir folder(attachments_dir);
    const QVariant none;
    while (reader.next()) {
        // The lookup finds each row, since IN_PAGE admits only rowids taken from this page.
        const qsizetype at = position.value(reader.value(rowid_column).toLongLong());
        const QString main = main_column < 0 ? QString() : text_of(reader.value(main_column));
        reader.set_extra(MainStageName, pattern_main_stage_label(main));
        reader.set_extra(StageColor, pattern_main_stage_color(main));
        const Deadline deadline = deadline_of(main, due_column < 0 ? QString() : text_of(reader.value(due_column)), day);
        reader.set_extra(RemainingDays, deadline.remaining_days);
        reader.set_extra(Level, deadline.level);
        reader.set_extra(Label, deadline.label);
        reader.set_extra(Overdue, deadline.overdue);
        // No matching attachment leaves the joined path NULL, which becomes an empty string
        // instead of the bare folder. Otherwise the stored relative path is joined to
        // attachments_dir, without a check that the file exists.
        const QVariant& image = reader.value(image_column);
        reader.set_extra(MainImagePath, image.isNull() ? QString() : folder.filePath(image.toString()));

        // If the sort column is missing from the result, each key counts as empty, and the stable
        // sort then leaves the page in kanban order.
        const QVariant& v = sort_index < 0 ? none : reader.value(sort_index);
        Key& key = keys[at];
        key.empty = v.isNull() || text_of(v).isEmpty();
        if (!key.empty) {
            if (numeric) key.number = v.toDouble();
            else key.text = case_fold(text_of(v));
        }
        // Stores the row at its page position, which keeps rows and keys aligned and makes kanban
        // order the starting point of the sort.
        block.take(reader, at);
    }

    const QList<WorkflowRow> rows = block.rows();
    // Indexes are sorted instead of rows, because the comparison finds its keys by the original
    // page position.
    QList<int> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    const auto less = [&](int a, int b) {
        const Key& x = keys[a];
        const Key& y = keys[b];
        // Filled values come before empty ones in ascending order. Descending swaps the arguments,
        // so empty ones then come first: 3, empty, 7 becomes 3, 7, empty or empty, 7, 3.
        if (x.empty != y.empty) return !x.empty;
        if (numeric) return x.number < y.number;
        return x.text < y.text;
    };
    // Swapping the arguments, rather than reversing the finished list, keeps rows with equal keys
    // in kanban order in both directions.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return descending ? less(b, a) : less(a, b); });
    QList<WorkflowRow> sorted;
    sorted.reserve(rows.size());
    for (int i : order) sorted << rows[i];
    return sorted;
}

// ---------------------------------------------------------------------------------------------
// Archive, trash, purge

void DesignWorkflowRepository::archive_project(const QString& project_id, bool archived) {
    // Passing false undoes the archive. The history entry is written on each call, even if the
    // flag already had that value. The trash flag is separate, so a project can be both archived
    // and trashed.
    transaction([&](SQLite::Database& db) {
        execute(db, QStringLiteral("UPDATE workflow_projects SET is_archived = ?, updated_at = ? WHERE id = ?"),
                {archived ? 1 : 0, _now(), project_id});
        _history(db, project_id, archived ? QStringLiteral("archived") : QStringLiteral("unarchived"), Json::object(),
                 Json::object(), archived ? QStringLiteral("项目已归档") : QStringLiteral("项目已取消归档"));
    });
}

// Sets or clears a flag and leaves the project row in place, which is what makes restoring
// possible. purge_project accepts only projects that carry this flag.
void DesignWorkflowRepository::trash_project(const QString& project_id, bool deleted) {
    transaction([&](SQLite::Database& db) {
        execute(db, QStringLiteral("UPDATE workflow_projects SET is_deleted = ?, updated_at = ? WHERE id = ?"),
                {deleted ? 1 : 0, _now(), project_id});
        _history(db, project_id, deleted ? QStringLiteral("deleted") : QStringLiteral("restored"), Json::object(),
                 Json::object(), deleted ? QStringLiteral("项目移入回收站") : QStringLiteral("项目已恢复"));
    });
}

// Removes the database row first and the files afterwards. If the transaction fails, the exception
// leaves the function before any file is touched, so a project that still exists keeps its
// attachments.
void DesignWorkflowRepository::purge_project(const QString& project_id) {
    const QStringList paths = transaction([&](SQLite::Database& db) {
        const QVariant deleted =
            query_value(db, QStringLiteral("SELECT is_deleted FROM workflow_projects WHERE id = ?"), {project_id});
        // An unknown id yields no value and is refused with the same message as a project that is
        // not in the trash.
        if (!deleted.isValid() || deleted.toInt() != 1)
            throw WorkflowValidationError(QStringLiteral("项目必须先进入回收站。"));
        // The paths are read before the DELETE, so they are known whatever the delete does to the
        // attachment rows.
        QStringList collected;
        for (const auto& r :
             query_all(db, QStringLiteral("SELECT relative_path FROM project_attachments WHERE project_id = ?"),
                       {project_id}))
            collected << r.value(QStringLiteral("relative_path")).toString();
        execute(db, QStringLiteral("DELETE FROM workflow_projects WHERE id = ?"), {project_id});
        return collected;
    });
    // Has to come after the transaction, because deleting a file cannot be rolled back and the
    // check for remaining references should see the project already gone.
    remove_unreferenced_files(paths);
}

// Finds other live projects with exactly the same style number; archived ones count, trashed ones
// do not. A blank number returns early, as otherwise projects without a style number would be
// reported as duplicates of each other.
QList<QVariantMap> DesignWorkflowRepository::duplicate_style_projects(const QString& style_number,
                                                                      const QString& exclude_project_id) const {
    const QString style = style_number.trimmed();
    if (style.isEmpty()) return {};
    auto db = reader();
    QString sql = QStringLiteral(
        "SELECT id, project_name, style_name, factory_name FROM workflow_projects "
        "WHERE is_deleted = 0 AND style_number = ?");
    QVariantList params{style};
    // Leaves out the given project, so one that is being edited does not match itself. The
    // condition and its parameter are added together to keep the placeholders in step.
    if (!exclude_project_id.isEmpty()) {
        sql += QStringLiteral(" AND id != ?");
        params << exclude_project_id;
    }
    return query_all(*db, sql + QStringLiteral(" ORDER BY updated_at DESC"), params);
}

}  // namespace qimu
