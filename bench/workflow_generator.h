/*
 * Fills a repository with rows whose values come from the row index alone, so the same three
 * counts give the same data on each run. Projects go in first, then tasks and attachments that
 * point to them by index modulo the project count, and a last update links projects to their
 * images. All of it happens inside one call to repo.transaction. With attachments above 0 or tasks
 * above 1, projects must be positive, because it is the divisor.
 */
#pragma once

// The design workflow store the workflow benchmarks fill: projects over three main stages and
// twenty factories, tasks, and attachments of which the first `projects` are main images
// ("a<i>.png" in the attachments folder; the files themselves are not written here).

#include <string>

#include <QStringList>

#include "core/sqlite.h"
#include "workflow/design_workflow.h"

namespace qimu::bench {

inline void fill(DesignWorkflowRepository& repo, int projects, int tasks, int attachments) {
    static const QStringList mains = {"unassigned", "in_progress", "completed_main"};
    repo.transaction([&](SQLite::Database& db) {
        SQLite::Statement p(db,
                            "INSERT INTO workflow_projects (id, project_name, style_number, factory_name, main_stage, "
                            "sub_status, kanban_order, sort_order, due_date, is_deleted, created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00', ?)");
        // Stage and factory repeat with periods 3 and 20, which share no factor, so 60 projects
        // cover all pairs. Project 7 becomes in_progress, factory 7, at board position 7 / 3 = 2.
        for (int i = 0; i < projects; ++i) {
            const QString main = mains[i % 3];
            bind_value(p, 1, QStringLiteral("p%1").arg(i));
            bind_value(p, 2, QStringLiteral("项目 %1").arg(i));
            bind_value(p, 3, QStringLiteral("QM-%1").arg(i));
            bind_value(p, 4, QStringLiteral("工厂 %1").arg(i % 20));
            bind_value(p, 5, main);
            bind_value(p, 6,
                       main == QLatin1String("in_progress")      ? QStringLiteral("修改中")
                       : main == QLatin1String("completed_main") ? QStringLiteral("已完成")
                                                                 : QString());
            bind_value(p, 7, i / 3);
            bind_value(p, 8, i / 3);
            // Indexes divisible by 4 get no due date. Project 13 gets month 1 + 13 % 12 = 2,
            // padded to 2024-02-15.
            bind_value(p, 9, i % 4 ? QStringLiteral("2024-%1-15").arg(1 + i % 12, 2, 10, QLatin1Char('0')) : QString());
            bind_value(p, 10, i % 50 == 0 ? 1 : 0);
            // The day stays within 1 to 28, so it exists in February too.
            bind_value(p, 11, QStringLiteral("2024-02-%1T10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
            p.exec();
            // The prepared statement is reused, so it has to be reset before the next row is
            // bound.
            p.reset();
        }
        SQLite::Statement t(
            db,
            "INSERT INTO workflow_tasks (id, title, status, priority, project_id, due_date, is_deleted, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, '2024-01-01T00:00:00', '2024-01-01T00:00:00')");
        static const QStringList statuses = {"pending", "doing", "waiting", "completed", "cancelled"};
        static const QStringList priorities = {"紧急", "高", "中", "低"};
        for (int i = 0; i < tasks; ++i) {
            bind_value(t, 1, QStringLiteral("t%1").arg(i));
            bind_value(t, 2, QStringLiteral("任务 %1").arg(i));
            bind_value(t, 3, statuses[i % 5]);
            bind_value(t, 4, priorities[i % 4]);
            // Tasks with an index divisible by 3 get a null project. With 5 projects, task 7
            // belongs to p2.
            bind_value(t, 5, i % 3 ? QVariant(QStringLiteral("p%1").arg(i % projects)) : QVariant());
            bind_value(t, 6, i % 2 ? QStringLiteral("2024-05-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0')) : QString());
            bind_value(t, 7, i % 40 == 0 ? 1 : 0);
            t.exec();
            t.reset();
        }
        SQLite::Statement a(db,
                            "INSERT INTO project_attachments (id, project_id, relative_path, original_name, sha256, "
                            "size_bytes, created_at) VALUES (?, ?, ?, 'a.png', '', 1, '2024-01-01T00:00:00')");
        for (int i = 0; i < attachments; ++i) {
            bind_value(a, 1, QStringLiteral("a%1").arg(i));
            bind_value(a, 2, QStringLiteral("p%1").arg(i % projects));
            bind_value(a, 3, QStringLiteral("a%1.png").arg(i));
            a.exec();
            a.reset();
        }
        // Project p7 is linked to a7 once at least 8 attachments exist, and the loop above gave a7
        // to p7 because 7 % projects is 7.
        db.exec(
            "UPDATE workflow_projects SET main_image_attachment_id = 'a' || substr(id, 2) "
            "WHERE CAST(substr(id, 2) AS INTEGER) < " +
            std::to_string(attachments));
    });
}

}  // namespace qimu::bench
