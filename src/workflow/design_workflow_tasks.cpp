// Tasks, checklists, links, repeating tasks and reminders.
#include <algorithm>
#include <vector>

#include <QRegularExpression>

#include "core/sqlite.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_internal.h"

namespace qimu {

using namespace workflow_detail;

namespace {

const QString COMPLETED = QStringLiteral("completed");
// The fragment names its table as t, so a query that splices it in must give workflow_tasks that
// alias. It is what keeps completed and cancelled tasks from counting as overdue in `tasks`.
const QString OPEN_CONDITION = QStringLiteral("t.status NOT IN ('completed', 'cancelled')");

// Returns an invalid date for anything that is not exactly a four-two-two digit date naming a real
// day. The pattern turns away "2024-3-1" and a date followed by a time; the conversion then turns
// away "2024-02-30". Callers must test isValid().
QDate parse_iso_date(const QString& text) {
    static const QRegularExpression iso(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    return iso.match(text).hasMatch() ? QDate::fromString(text, Qt::ISODate) : QDate();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tasks

QString DesignWorkflowRepository::_insert_task(SQLite::Database& db, const QVariantMap& input, bool ignore_duplicate) {
    // Shared by `create_task` and `generate_repeating_tasks`, and runs inside the caller's
    // transaction. The two key columns are added to the list here only, so a plain update through
    // `update_task` does not ask for them.
    QVariantMap values = keep_fields(input, TASK_FIELDS + QStringList{"origin_key", "repeat_instance_key"});
    const QString title = text_of(values.value(QStringLiteral("title"))).trimmed();
    if (title.isEmpty()) throw WorkflowValidationError(QStringLiteral("任务标题不能为空。"));
    values[QStringLiteral("title")] = title;
    // Defaults fill in a missing key only. A key that is present with an empty value is stored as
    // given.
    if (!values.contains(QStringLiteral("status"))) values[QStringLiteral("status")] = QStringLiteral("pending");
    if (!values.contains(QStringLiteral("priority"))) values[QStringLiteral("priority")] = QStringLiteral("中");
    if (!values.contains(QStringLiteral("task_type"))) values[QStringLiteral("task_type")] = QStringLiteral("其他");
    const QString id = new_id();
    const QString now = _now();
    // Set after the input has been copied, so an id or timestamp passed in by the caller can never
    // replace these.
    values[QStringLiteral("id")] = id;
    values[QStringLiteral("created_at")] = now;
    values[QStringLiteral("updated_at")] = now;
    // In this mode a row that hits a uniqueness conflict is dropped quietly and an empty id tells
    // the caller so. In the plain mode there is no conflict clause, so a conflict is left to fail
    // as an SQL error.
    if (ignore_duplicate) {
        const int inserted =
            insert_row(db, QStringLiteral("workflow_tasks"), values, QStringLiteral("ON CONFLICT DO NOTHING"));
        return inserted > 0 ? id : QString();
    }
    insert_row(db, QStringLiteral("workflow_tasks"), values);
    return id;
}

QString DesignWorkflowRepository::create_task(const QVariantMap& values) {
    // The task and its history entry are written in one transaction, so they belong together. The
    // title check in `_insert_task` throws before either is written. A task without a project gets
    // no history, because entries are filed under a project.
    return transaction([&](SQLite::Database& db) {
        const QString id = _insert_task(db, values);
        const QString project_id = text_of(values.value(QStringLiteral("project_id")));
        if (!project_id.isEmpty()) {
            Json new_value = Json::object();
            new_value["task_id"] = s(id);
            _history(db, project_id, QStringLiteral("task_created"), Json::object(), new_value,
                     QStringLiteral("新增关联任务：") + text_of(values.value(QStringLiteral("title"))));
        }
        return id;
    });
}

std::optional<QVariantMap> DesignWorkflowRepository::task(const QString& task_id) const {
    // Trashed tasks are found as well, since the query does not look at is_deleted. The left join
    // keeps a task that has no project; its two project columns are then null.
    auto db = reader();
    return query_one(
        *db,
        QStringLiteral("SELECT t.*, p.project_name AS project_name, p.style_name AS style_name "
                       "FROM workflow_tasks t LEFT JOIN workflow_projects p ON p.id = t.project_id WHERE t.id = ?"),
        {task_id});
}

QList<WorkflowRow> DesignWorkflowRepository::tasks(const QString& view, const QString& search,
                                                   const QVariantMap& filters, int limit, int offset,
                                                   std::optional<QDate> today) const {
    // The parts of the condition are collected in `where` and their values in `params`. The two
    // lists must grow in step, because the placeholders are bound by position.
    const QDate day = today.value_or(QDate::currentDate());
    const QString day_text = day.toString(Qt::ISODate);
    // "+" keeps the planner off the status index for this flag, which nearly every task shares:
    // a plain scan beats one index probe per task, while a project filter still uses its index.
    QStringList where{QStringLiteral("+t.is_deleted = ?")};
    QVariantList params{filters.value(QStringLiteral("deleted"), 0).toInt()};
    // A task belongs to today if it is due or starts today, is pinned, is open and overdue, or was
    // completed today. The day is bound four times, once per placeholder. An unknown view name
    // adds no condition and so lists everything the filters let through.
    if (view == QLatin1String("today")) {
        where << QStringLiteral(
                     "(t.due_date = ? OR t.start_date = ? OR t.pinned_today = 1 OR (%1 AND t.due_date != '' "
                     "AND t.due_date < ?) OR substr(t.completed_at, 1, 10) = ?)")
                     .arg(OPEN_CONDITION);
        params << day_text << day_text << day_text << day_text;
    } else if (view == QLatin1String("week")) {
        // dayOfWeek() runs from 1 for Monday to 7 for Sunday. For Wednesday 2024-05-15 the shift
        // is 1 - 3 = -2, giving Monday the 13th, and the week then ends on Sunday the 19th.
        const QDate monday = day.addDays(1 - day.dayOfWeek());
        const QString from = monday.toString(Qt::ISODate);
        const QString to = monday.addDays(6).toString(Qt::ISODate);
        where << QStringLiteral("((t.due_date >= ? AND t.due_date <= ?) OR (t.start_date >= ? AND t.start_date <= ?))");
        params << from << to << from << to;
    } else if (view == QLatin1String("overdue")) {
        where << QStringLiteral("(t.due_date != '' AND t.due_date < ? AND %1)").arg(OPEN_CONDITION);
        params << day_text;
    }
    // Column names cannot be bound as parameters, so they come from this fixed list and only the
    // values come from the filters. A filter without text is ignored rather than matched against
    // an empty column.
    for (const char* key :
         {"status", "priority", "task_type", "project_id", "series_name", "style_number", "owner_name"}) {
        const QString column = QLatin1String(key);
        if (has_text(filters, column)) {
            where << QStringLiteral("t.%1 = ?").arg(column);
            params << text_of(filters.value(column));
        }
    }
    if (!search.isEmpty()) {
        QStringList parts;
        // The search text is escaped before the wildcards go around it, so a typed % or _ is
        // looked for as itself. The ESCAPE clause below has to name the same character that
        // escape_like uses.
        const QString pattern = QLatin1Char('%') + escape_like(search) + QLatin1Char('%');
        for (const char* column : {"title", "description", "style_number", "series_name", "owner_name", "notes"}) {
            parts << QStringLiteral("t.%1 LIKE ? ESCAPE '\\'").arg(QLatin1String(column));
            params << pattern;
        }
        where << QLatin1Char('(') + parts.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    auto db = reader();
    // Order the narrow keys here and fetch whole rows only for the page (see `projects`).
    struct Key {
        qint64 rowid;
        int priority_rank;
        TextKeys::Ref due_date;
        qint64 sort_order;
        TextKeys::Ref updated_at;
    };
    // The ranked priorities as stored bytes: a rank costs no string per task.
    static const QList<QByteArray> ranked = {QStringLiteral("紧急").toUtf8(), QStringLiteral("高").toUtf8(),
                                             QStringLiteral("中").toUtf8()};
    // Each key holds references into `texts`, so `texts` must stay alive until the sort is over.
    std::vector<Key> keys;
    TextKeys texts;
    {
        // The enclosing braces release the statement and the lock before the sort, which works on
        // the collected keys alone.
        const ConnectionLock lock(*db);
        SQLite::Statement q(*db, s(QStringLiteral("SELECT t.rowid, t.priority, t.due_date, t.sort_order, t.updated_at "
                                                  "FROM workflow_tasks t WHERE ") +
                                   where.join(QStringLiteral(" AND "))));
        bind_all(q, params);
        while (q.executeStep()) {
            const SQLite::Column priority = q.getColumn(1);
            const QByteArrayView stored(priority.getText(), priority.getBytes());
            // The rank is the position in `ranked`: 0, 1 or 2 for the three listed priorities, and
            // 3 for any other stored text, which therefore sorts last.
            int rank = 0;
            while (rank < ranked.size() && stored != ranked[rank]) ++rank;
            keys.push_back({q.getColumn(0).getInt64(), rank, texts.add(q.getColumn(2)), q.getColumn(3).getInt64(),
                            texts.add(q.getColumn(4))});
        }
    }
    // Sorts by priority rank, then by due date and sort_order ascending, then by the latest update
    // first. The comparison of updated_at is turned round on purpose: c > 0 puts the later text
    // ahead.
    std::sort(keys.begin(), keys.end(), [&texts](const Key& a, const Key& b) {
        if (a.priority_rank != b.priority_rank) return a.priority_rank < b.priority_rank;
        if (const int c = texts.compare(a.due_date, b.due_date)) return c < 0;
        if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
        if (const int c = texts.compare(a.updated_at, b.updated_at)) return c > 0;
        // Fully equal tasks keep the order they were stored in, whatever plan read them.
        return a.rowid < b.rowid;
    });
    QList<qint64> page;
    // A negative offset starts at the first row, and an offset past the end or a limit of zero
    // gives an empty page. With offset 20 and limit 10 the rows at positions 20 to 29 are taken.
    for (qsizetype i = std::max(0, offset); i < static_cast<qsizetype>(keys.size()) && page.size() < limit; ++i)
        page << keys[i].rowid;
    // The IN condition promises no order of its own. The _rowid column carries the key by which a
    // fetched row can be matched to its place in `page`.
    return rows_in_order(
        *db,
        QStringLiteral("SELECT t.rowid AS _rowid, t.*, p.project_name AS project_name FROM workflow_tasks t "
                       "LEFT JOIN workflow_projects p ON p.id = t.project_id "
                       "WHERE t.rowid IN (SELECT value FROM json_each(?))"),
        page);
}

void DesignWorkflowRepository::update_task(const QString& task_id, const QVariantMap& input) {
    // The keys left here later become column names in the UPDATE text, so the input must pass
    // through the field list first.
    QVariantMap values = keep_fields(input, TASK_FIELDS);
    const auto current = task(task_id);
    if (!current) throw WorkflowValidationError(QStringLiteral("任务不存在。"));
    if (values.contains(QStringLiteral("status"))) {
        const QString status = text_of(values.value(QStringLiteral("status")));
        // Completing a task fills in the completion time and 100 percent, but a value the caller
        // gave for either one wins. Leaving the completed state clears the completion time, which
        // the today view reads, and does not touch the progress.
        if (status == COMPLETED) {
            if (!values.contains(QStringLiteral("completed_at"))) values[QStringLiteral("completed_at")] = _now();
            if (!values.contains(QStringLiteral("progress_percent"))) values[QStringLiteral("progress_percent")] = 100;
        } else if (text_of(current->value(QStringLiteral("status"))) == COMPLETED &&
                   !values.contains(QStringLiteral("completed_at"))) {
            values[QStringLiteral("completed_at")] = QString();
        }
    }
    const QVariantMap changes = changed_values(*current, values);
    // With nothing changed there is no write at all: updated_at stays as it was and no history
    // entry appears.
    if (changes.isEmpty()) return;
    transaction([&](SQLite::Database& db) {
        QStringList sets;
        QVariantList params;
        Json old_value = Json::object();
        Json new_value = Json::object();
        // Names and values are appended in the same pass so that they stay aligned. The timestamp
        // and then the task id must follow last, matching the final SET item and the WHERE clause.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            sets << it.key() + QStringLiteral(" = ?");
            params << it.value();
            old_value[s(it.key())] = variant_to_json(current->value(it.key()));
            new_value[s(it.key())] = variant_to_json(it.value());
        }
        sets << QStringLiteral("updated_at = ?");
        params << _now() << task_id;
        execute(db, QStringLiteral("UPDATE workflow_tasks SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))),
                params);
        // Project and title come from the row as it was before the update, so moving a task to
        // another project is recorded under the project it left.
        const QString project_id = text_of(current->value(QStringLiteral("project_id")));
        if (!project_id.isEmpty()) {
            _history(db, project_id, QStringLiteral("task_updated"), old_value, new_value,
                     QStringLiteral("任务“%1”已更新").arg(text_of(current->value(QStringLiteral("title")))));
        }
    });
}

void DesignWorkflowRepository::trash_task(const QString& task_id, bool deleted) {
    // Going through `update_task` gives the flag the same missing-task check, change test and
    // project history as any other edit.
    update_task(task_id, {{QStringLiteral("is_deleted"), deleted ? 1 : 0}});
}

void DesignWorkflowRepository::batch_update_tasks(const QStringList& task_ids, const QVariantMap& values) {
    // Each id runs in a transaction of its own. If the third of five ids is unknown, the call
    // throws there with the first two already saved and the last two not reached.
    for (const auto& id : task_ids) update_task(id, values);
}

void DesignWorkflowRepository::purge_task(const QString& task_id) {
    const QStringList paths = transaction([&](SQLite::Database& db) {
        const QVariant deleted =
            query_value(db, QStringLiteral("SELECT is_deleted FROM workflow_tasks WHERE id = ?"), {task_id});
        // A missing task gives an invalid value and is refused with the same message as a task
        // that is not in the trash.
        if (!deleted.isValid() || deleted.toInt() != 1)
            throw WorkflowValidationError(QStringLiteral("任务必须先进入回收站。"));
        // The paths must be read before the delete, because afterwards the attachment rows may no
        // longer point to this task.
        QStringList collected;
        for (const auto& r : query_all(
                 db, QStringLiteral("SELECT relative_path FROM project_attachments WHERE task_id = ?"), {task_id}))
            collected << r.value(QStringLiteral("relative_path")).toString();
        execute(db, QStringLiteral("DELETE FROM workflow_tasks WHERE id = ?"), {task_id});
        return collected;
    });
    // Files are dealt with only after the transaction has returned. If the delete throws, this
    // line is not reached and the files stay.
    remove_unreferenced_files(paths);
}

// ---------------------------------------------------------------------------------------------
// Checklists

QString DesignWorkflowRepository::add_checklist(const QString& task_id, const QString& title) {
    return transaction([&](SQLite::Database& db) {
        // New items go to the end. Existing positions 0, 1 and 4 give 5, and a task without items
        // starts at 0 because MAX over no rows is null. Reading and inserting share one
        // transaction, so the position is still right when it is used.
        const qint64 next =
            query_value(
                db, QStringLiteral("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM task_checklists WHERE task_id = ?"),
                {task_id})
                .toLongLong();
        const QString id = new_id();
        const QString now = _now();
        // The values are given by position without column names, so they must follow the column
        // order of the table.
        execute(db, QStringLiteral("INSERT INTO task_checklists VALUES (?, ?, ?, 0, ?, ?, ?)"),
                {id, task_id, title.trimmed(), next, now, now});
        return id;
    });
}

QList<QVariantMap> DesignWorkflowRepository::checklist(const QString& task_id) const {
    auto db = reader();
    // Items with the same sort_order fall back to creation time and then id, which keeps the list
    // from changing order between reads.
    return query_all(
        *db, QStringLiteral("SELECT * FROM task_checklists WHERE task_id = ? ORDER BY sort_order, created_at, id"),
        {task_id});
}

void DesignWorkflowRepository::complete_checklist(const QString& item_id, bool completed) {
    transaction([&](SQLite::Database& db) {
        // An unknown item id matches no row and passes without an error.
        execute(db, QStringLiteral("UPDATE task_checklists SET is_completed = ?, updated_at = ? WHERE id = ?"),
                {completed ? 1 : 0, _now(), item_id});
    });
}

// ---------------------------------------------------------------------------------------------
// Links

QString DesignWorkflowRepository::add_link(const QString& link_type, const QVariant& target_id, const QString& task_id,
                                           const QString& project_id, const QString& label,
                                           const QVariantMap& metadata) {
    if (task_id.isEmpty() && project_id.isEmpty())
        throw WorkflowValidationError(QStringLiteral("关联必须属于任务或项目。"));
    const QString target = text_of(target_id);
    // A missing owner is stored as null rather than as empty text.
    const QVariant task_value = task_id.isEmpty() ? QVariant() : QVariant(task_id);
    const QVariant project_value = project_id.isEmpty() ? QVariant() : QVariant(project_id);
    return transaction([&](SQLite::Database& db) {
        const QString id = new_id();
        const int inserted =
            execute(db, QStringLiteral("INSERT INTO task_links VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"),
                    {id, task_value, project_value, link_type, target, label,
                     _json(variant_to_json(QVariant(metadata))), _now()});
        if (inserted > 0) return id;
        // The link was there already: hand back the stored row rather than an id of nothing.
        return query_value(
                   db,
                   QStringLiteral("SELECT id FROM task_links WHERE task_id = ? AND project_id = ? AND link_type = ? "
                                  "AND target_id = ?"),
                   {task_value, project_value, link_type, target})
            .toString();
    });
}

QList<QVariantMap> DesignWorkflowRepository::links(const QString& task_id, const QString& project_id) const {
    if (task_id.isEmpty() && project_id.isEmpty()) return {};
    auto db = reader();
    // The task takes precedence: when both ids are given, only the links of the task are returned.
    // With neither id the list is empty and the database is not opened.
    if (!task_id.isEmpty()) {
        return query_all(*db, QStringLiteral("SELECT * FROM task_links WHERE task_id = ? ORDER BY created_at"),
                         {task_id});
    }
    return query_all(*db, QStringLiteral("SELECT * FROM task_links WHERE project_id = ? ORDER BY created_at"),
                     {project_id});
}

// ---------------------------------------------------------------------------------------------
// Repeating tasks

int DesignWorkflowRepository::generate_repeating_tasks(std::optional<QDate> through_in) {
    // Each run walks every template again from its own date up to and including this day.
    // Occurrences made by an earlier run are meant to meet a conflict on insert and be passed
    // over, so no record of the last run is needed.
    const QDate through = through_in.value_or(QDate::currentDate());
    return transaction([&](SQLite::Database& db) {
        int inserted = 0;
        const QList<QVariantMap> templates = query_all(
            db, QStringLiteral("SELECT * FROM workflow_tasks WHERE is_deleted = 0 AND repeat_rule != 'none'"));
        for (const QVariantMap& tmpl : templates) {
            const QString rule = text_of(tmpl.value(QStringLiteral("repeat_rule")));
            // The due date is the starting point, with the start date used only when no due date
            // is set.
            QString base_text = text_of(tmpl.value(QStringLiteral("due_date")));
            if (base_text.isEmpty()) base_text = text_of(tmpl.value(QStringLiteral("start_date")));
            const QDate base = base_text.isEmpty() ? through : parse_iso_date(base_text);
            if (!base.isValid()) {
                // One bad template must not stop every other repeat.
                wlog().warning(QStringLiteral("Repeating task %1 skipped: invalid date \"%2\"")
                                   .arg(text_of(tmpl.value(QStringLiteral("id"))), base_text));
                continue;
            }
            // At least 1, because an interval of 0 would return the same date again and the loop
            // below would never end.
            const int interval = std::max(1, tmpl.value(QStringLiteral("repeat_interval")).toInt());
            // Gives the occurrence after `current`, or an invalid date for a rule not handled
            // here, which ends the loop before anything is inserted.
            const auto next = [&](const QDate& current) -> QDate {
                if (rule == QLatin1String("daily")) return current.addDays(interval);
                if (rule == QLatin1String("workday")) {
                    // Saturday and Sunday are 6 and 7, so a Friday moves on to Monday.
                    QDate d = current.addDays(1);
                    while (d.dayOfWeek() > 5) d = d.addDays(1);
                    return d;
                }
                if (rule == QLatin1String("weekly")) return current.addDays(7LL * interval);
                if (rule == QLatin1String("monthly")) {
                    // Steps from the first of the month so that a long month cannot disturb the
                    // month count. The day comes from the base and is capped at 28, which every
                    // month has: a base of 2024-01-31 with interval 1 gives 2024-02-28, then
                    // 2024-03-28.
                    const QDate month = QDate(current.year(), current.month(), 1).addMonths(interval);
                    return QDate(month.year(), month.month(), std::min(base.day(), 28));
                }
                return {};
            };
            // The base date itself is not inserted, since the template already stands for it. A
            // daily rule with interval 3 from 2024-03-01 through 2024-03-08 gives the 4th and the
            // 7th; the 10th is past the end.
            QDate occurrence = next(base);
            while (occurrence.isValid() && occurrence <= through) {
                QVariantMap instance = keep_fields(tmpl, TASK_FIELDS);
                const QString date = occurrence.toString(Qt::ISODate);
                // The copy starts as open work whatever state the template is in. Its repeat rule
                // must be "none", or the next run would treat the copy as a template too.
                instance[QStringLiteral("status")] = QStringLiteral("pending");
                instance[QStringLiteral("completed_at")] = QString();
                instance[QStringLiteral("due_date")] = date;
                instance[QStringLiteral("repeat_rule")] = QStringLiteral("none");
                // The row id is new each time and so cannot reveal a repeat. This key is the same
                // on every run for one template and day, for example the template id followed by
                // ":2024-03-04".
                instance[QStringLiteral("repeat_instance_key")] =
                    text_of(tmpl.value(QStringLiteral("id"))) + QLatin1Char(':') + date;
                // Only rows really added are counted; an empty id means the occurrence was skipped
                // as a duplicate.
                if (!_insert_task(db, instance, true).isEmpty()) ++inserted;
                occurrence = next(occurrence);
            }
        }
        return inserted;
    });
}

// ---------------------------------------------------------------------------------------------
// Reminders

QString DesignWorkflowRepository::create_reminder(const QString& task_id, const QString& remind_at) {
    return transaction([&](SQLite::Database& db) {
        const QString id = new_id();
        // The fixed values make the new row match what `due_reminders` looks for: empty notified
        // and snoozed texts, and enabled set to 1.
        const int inserted = execute(db,
                                     QStringLiteral("INSERT INTO workflow_reminders VALUES (?, ?, ?, '', '', 1, ?) "
                                                    "ON CONFLICT DO NOTHING"),
                                     {id, task_id, remind_at, _now()});
        if (inserted > 0) return id;
        // The same task and time already have a reminder, so its id is returned and the stored row
        // keeps its state.
        return query_value(db, QStringLiteral("SELECT id FROM workflow_reminders WHERE task_id = ? AND remind_at = ?"),
                           {task_id, remind_at})
            .toString();
    });
}

QList<QVariantMap> DesignWorkflowRepository::due_reminders(std::optional<QDateTime> now) const {
    // Times are compared as text. That follows the clock because the format has fixed width and
    // runs from year to second, so stored times need the same layout. A snooze time replaces the
    // original one: a 09:00 reminder snoozed until 09:40 is not due at 09:30.
    const QString moment = now.value_or(QDateTime::currentDateTime()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    auto db = reader();
    // A trashed or finished task no longer needs reminding.
    return query_all(
        *db,
        QStringLiteral("SELECT r.*, t.title AS title, t.style_number AS style_number, t.due_date AS due_date "
                       "FROM workflow_reminders r JOIN workflow_tasks t ON t.id = r.task_id "
                       "WHERE r.is_enabled = 1 AND r.notified_at = '' "
                       "AND (CASE WHEN r.snoozed_until != '' THEN r.snoozed_until ELSE r.remind_at END) <= ? "
                       "AND t.is_deleted = 0 AND t.status != 'completed' ORDER BY r.remind_at"),
        {moment});
}

void DesignWorkflowRepository::mark_reminder_notified(const QString& reminder_id) {
    transaction([&](SQLite::Database& db) {
        // Any text in notified_at takes the reminder out of `due_reminders` until a snooze empties
        // it again.
        execute(db, QStringLiteral("UPDATE workflow_reminders SET notified_at = ? WHERE id = ?"),
                {_now(), reminder_id});
    });
}

void DesignWorkflowRepository::snooze_reminder(const QString& reminder_id, int minutes) {
    // The 60LL makes the multiplication 64-bit, so a large number of minutes does not overflow an
    // int.
    const QString until =
        QDateTime::currentDateTime().addSecs(60LL * minutes).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    transaction([&](SQLite::Database& db) {
        // Both columns must change together. Clearing notified_at makes the reminder eligible
        // again, and snoozed_until holds it back: snoozed at 09:05 for 10 minutes, it is due from
        // 09:15.
        execute(db, QStringLiteral("UPDATE workflow_reminders SET notified_at = '', snoozed_until = ? WHERE id = ?"),
                {until, reminder_id});
    });
}

QList<QVariantMap> DesignWorkflowRepository::migration_report() const {
    auto db = connect();
    // The id settles the order of entries created at the same time.
    return query_all(*db, QStringLiteral("SELECT * FROM workflow_migration_report ORDER BY created_at, id"));
}

}  // namespace qimu
