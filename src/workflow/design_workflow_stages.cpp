// The older fifteen-stage model: its stages, and moving projects between them.
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

// Stands in for an empty main_stage when move_project compares and records the old position.
const QString UNASSIGNED = QStringLiteral("unassigned");
const QString COMPLETED_MAIN = QStringLiteral("completed_main");
const QString LEGACY_MOVE_SOURCE = QStringLiteral("旧版阶段移动");

// A null id becomes a JSON null, so the history can show a project that had no stage before.
Json stage_value(const QVariant& stage_id) {
    Json value = Json::object();
    value["stage"] = stage_id.isNull() ? Json(nullptr) : Json(s(stage_id.toString()));
    return value;
}

}  // namespace

QList<QVariantMap> DesignWorkflowRepository::stages(bool include_hidden) const {
    auto db = reader();
    return query_all(*db, QStringLiteral("SELECT * FROM workflow_stages %1 ORDER BY sort_order, name")
                              .arg(include_hidden ? QString() : QStringLiteral("WHERE is_hidden = 0")));
}

// The trimmed name is both checked and stored, so a name of blanks alone is refused. The color is
// stored as given.
QString DesignWorkflowRepository::create_stage(const QString& name_in, const QString& color) {
    _require_writable();
    const QString name = name_in.trimmed();
    if (name.isEmpty()) throw WorkflowValidationError(QStringLiteral("阶段名称不能为空。"));
    return transaction([&](SQLite::Database& db) {
        const QString id = QStringLiteral("stage-") + new_id();
        const QString now = _now();
        // The subquery puts the new stage last: with orders 0, 1 and 4 it gets 5, and in an empty
        // table MAX is null, so COALESCE gives 0. Hidden stages count as well, so showing one
        // again does not make it collide with the new stage.
        execute(db,
                QStringLiteral("INSERT INTO workflow_stages (id, name, color, sort_order, is_hidden, is_builtin, "
                               "created_at, updated_at) "
                               "VALUES (?, ?, ?, (SELECT COALESCE(MAX(sort_order) + 1, 0) FROM workflow_stages), "
                               "0, 0, ?, ?)"),
                {id, name, color, now, now});
        return id;
    });
}

void DesignWorkflowRepository::update_stage(const QString& stage_id, const QVariantMap& values) {
    // Only these four columns can be changed. If none of them is among the values, the method
    // returns early and updated_at stays as it was.
    const QVariantMap used = keep_fields(values, {"name", "color", "is_hidden", "sort_order"});
    if (used.isEmpty()) return;
    transaction([&](SQLite::Database& db) {
        // Placeholders are filled by position, so assignments and params must grow together, with
        // the time and the id appended last. For color and name the statement reads "color = ?,
        // name = ?, updated_at = ? WHERE id = ?".
        QStringList assignments;
        QVariantList params;
        // The column names come from the fixed list above.
        for (auto it = used.begin(); it != used.end(); ++it) {
            assignments << it.key() + QStringLiteral(" = ?");
            params << it.value();
        }
        params << _now() << stage_id;
        execute(db,
                QStringLiteral("UPDATE workflow_stages SET %1, updated_at = ? WHERE id = ?")
                    .arg(assignments.join(QStringLiteral(", "))),
                params);
    });
}

// Moves the stage's projects to migrate_to before removing the stage, so none is left pointing at
// a deleted row. A target equal to the stage itself is refused, as it would vanish with it.
void DesignWorkflowRepository::delete_stage(const QString& stage_id, const QString& migrate_to) {
    if (stage_id == migrate_to) throw WorkflowValidationError(QStringLiteral("必须选择其他目标阶段。"));
    transaction([&](SQLite::Database& db) {
        if (!query_one(db, QStringLiteral("SELECT 1 FROM workflow_stages WHERE id = ?"), {migrate_to}))
            throw WorkflowValidationError(QStringLiteral("目标阶段不存在。"));
        // Read before the updates, because a moved project no longer matches this condition.
        // Trashed and archived projects are included, so restoring one later does not bring back
        // the deleted stage id.
        const QList<QVariantMap> moved =
            query_all(db, QStringLiteral("SELECT id FROM workflow_projects WHERE current_stage_id = ?"), {stage_id});
        const QString now = _now();
        for (const QVariantMap& project : moved) {
            const QString project_id = project.value(QStringLiteral("id")).toString();
            // Only current_stage_id changes; main_stage and sub_status keep their values, unlike
            // in move_project.
            execute(db,
                    QStringLiteral("UPDATE workflow_projects SET current_stage_id = ?, updated_at = ? WHERE id = ?"),
                    {migrate_to, now, project_id});
            _history(db, project_id, QStringLiteral("stage_deleted_migration"), stage_value(stage_id),
                     stage_value(migrate_to), QStringLiteral("阶段删除，项目已迁移"));
        }
        execute(db, QStringLiteral("DELETE FROM workflow_stages WHERE id = ?"), {stage_id});
    });
}

// Places a project in a legacy stage and keeps the newer main_stage and sub_status in step through
// legacy_stage_pair. The project update, both histories and the automatic task share one
// transaction.
void DesignWorkflowRepository::move_project(const QString& project_id, const QString& stage_id, qint64 sort_order,
                                            bool create_auto_task) {
    transaction([&](SQLite::Database& db) {
        const auto project =
            query_one(db, QStringLiteral("SELECT * FROM workflow_projects WHERE id = ?"), {project_id});
        const auto stage = query_one(db, QStringLiteral("SELECT * FROM workflow_stages WHERE id = ?"), {stage_id});
        if (!project || !stage) throw WorkflowValidationError(QStringLiteral("项目或阶段不存在。"));

        const PatternStagePair pair = legacy_stage_pair(stage_id);
        // The old values come from the row read before the UPDATE, since the comparison and the
        // history entries below need the position the project is leaving.
        QString old_main = text_of(project->value(QStringLiteral("main_stage")));
        if (old_main.isEmpty()) old_main = UNASSIGNED;
        const QString old_sub = text_of(project->value(QStringLiteral("sub_status")));
        QString completed = text_of(project->value(QStringLiteral("actual_completed_date")));
        // Entering the completed stage sets today's date only if none is stored, so moving a
        // finished project again keeps its first date. Leaving that stage clears the date, and
        // moves between other stages leave it untouched. Without the clearing, a reopened project
        // would still count in the dashboard's month_completed.
        if (pair.main_stage == COMPLETED_MAIN) {
            if (completed.isEmpty()) completed = today_iso();
        } else if (old_main == COMPLETED_MAIN) {
            completed.clear();
        }
        // The one position given is written to both sort_order and kanban_order, so the two
        // orderings agree after a move.
        execute(db,
                QStringLiteral("UPDATE workflow_projects SET current_stage_id = ?, main_stage = ?, sub_status = ?, "
                               "sort_order = ?, kanban_order = ?, actual_completed_date = ?, updated_at = ? "
                               "WHERE id = ?"),
                {stage_id, pair.main_stage, pair.sub_status, sort_order, sort_order, completed, _now(), project_id});
        // Written on every successful move, even one that only changes the position within the
        // same stage.
        _history(db, project_id, QStringLiteral("stage_changed"),
                 stage_value(project->value(QStringLiteral("current_stage_id"))), stage_value(stage_id),
                 QStringLiteral("移动到“%1”").arg(text_of(stage->value(QStringLiteral("name")))));
        // The stage history follows the newer pair, not the legacy id. Two legacy stages that map
        // to the same pair therefore produce a stage_changed entry above but none here.
        if (pair.main_stage != old_main || pair.sub_status != old_sub) {
            _stage_history(db, project_id, old_main, old_sub, pair.main_stage, pair.sub_status, {}, LEGACY_MOVE_SOURCE);
        }
        const auto automatic = AUTO_TASKS.constFind(stage_id);
        // Needs both the caller's consent and an entry for this stage in AUTO_TASKS; other stages
        // create nothing. For project p1 and stage s1 the origin key is "project:p1:stage:s1", so
        // returning to a stage yields the same key again.
        if (create_auto_task && automatic != AUTO_TASKS.constEnd()) {
            // The origin key is unique: a project gets each automatic task once, even after that
            // task went to the trash.
            _insert_task(
                db,
                {{QStringLiteral("title"), automatic->title},
                 {QStringLiteral("task_type"), automatic->task_type},
                 {QStringLiteral("project_id"), project_id},
                 {QStringLiteral("style_number"), text_of(project->value(QStringLiteral("style_number")))},
                 {QStringLiteral("origin_key"), QStringLiteral("project:%1:stage:%2").arg(project_id, stage_id)},
                 {QStringLiteral("status"), QStringLiteral("pending")},
                 {QStringLiteral("priority"), QStringLiteral("中")}},
                true);
        }
    });
}

}  // namespace qimu
