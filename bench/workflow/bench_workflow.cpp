// Listing speed of the design workflow store at a large but plausible size: 5,000 projects,
// 20,000 tasks and 10,000 attachments. Prints the median of several runs of each listing the
// workflow pages make, against a goal of 50 ms each.
//
//   bench_workflow [projects=5000] [tasks=20000] [attachments=10000] [runs=7] [keep_folder] [only]
//
// An empty keep_folder uses a temporary one; `only` runs just the listings whose name starts so.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "bench_support.h"
#include "workflow_generator.h"
#include "core/sqlite.h"
#include "workflow/design_workflow.h"

using namespace qimu;
using qimu::bench::fill;
using qimu::bench::thread_cpu_ms;

namespace {

// Fills a workflow store with generated rows, then times a table of named queries against it and
// prints one line for each. A case is a callable that returns its row count; it runs once untimed
// and then the requested number of times, and the medians of wall and CPU time are kept. Some
// cases call the repository's listings, others step plain SQL on a connection of their own, which
// helps tell SQLite's share from the cost of building results. The store is checkpointed and
// analysed after filling and before the first case.
struct Timing {
    double wall_ms;
    double cpu_ms;
};

// Medians of wall-clock and of this thread's CPU time: on a busy machine the wall clock also
// counts the time other processes held the CPU, the CPU time does not.
Timing median_ms(int runs, const std::function<qsizetype()>& body, qsizetype& rows) {
    std::vector<double> wall;
    std::vector<double> cpu;
    body();  // warm the page cache
    for (int i = 0; i < runs; ++i) {
        // The wall clock starts before the CPU clock and stops after it, so the CPU interval lies
        // inside the wall interval.
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_ms();
        // Holds the count of the last timed run; the warming call's result is dropped.
        rows = body();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    // The two lists are sorted separately, so the medians may come from different runs. Seven runs
    // give index 3; runs must be at least 1 for there to be an element to return.
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Arguments go by position, so giving a later one means giving all before it. toInt() yields 0
    // for text that is not a number.
    const int projects = argc > 1 ? QString(argv[1]).toInt() : 5000;
    const int tasks = argc > 2 ? QString(argv[2]).toInt() : 20000;
    const int attachments = argc > 3 ? QString(argv[3]).toInt() : 10000;
    const int runs = argc > 4 ? QString(argv[4]).toInt() : 7;
    // Declared before the repository and so destroyed after it: the store is gone before the
    // temporary folder is deleted.
    QTemporaryDir dir;
    // A fifth argument keeps the filled database in that folder for inspection.
    const QString folder = argc > 5 && argv[5][0] ? QString(argv[5]) : dir.path();
    const QString only = argc > 6 ? QString(argv[6]) : QString();
    DesignWorkflowRepository repo(QDir(folder).filePath(QStringLiteral("design_workflow.db")));
    fill(repo, projects, tasks, attachments);
    {
        // Start from a checkpointed file, as a program that has run a while would.
        auto db = repo.connect(true);
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Collects the statistics the query planner uses to choose indexes, so the plans timed
        // below suit the filled tables.
        db->exec("ANALYZE");
    }
    std::printf("%d projects, %d tasks, %d attachments; median of %d runs, goal 50 ms\n", projects, tasks, attachments,
                runs);

    // Passed to the listings and bound in the dashboard query, so what counts as today or overdue
    // does not depend on the day of the run.
    const QDate today(2024, 5, 12);
    struct Case {
        const char* name;
        std::function<qsizetype()> body;
    };
    const std::vector<Case> cases = {
        {"pattern_projects()",
         [&] { return repo.pattern_projects({}, {}, 5000, "kanban_order", false, today).size(); }},
        {"pattern_projects(due_date)",
         [&] { return repo.pattern_projects({}, {}, 5000, "due_date", false, today).size(); }},
        {"pattern_projects(search)",
         [&] {
             return repo.pattern_projects(QStringLiteral("项目 12"), {}, 5000, "kanban_order", false, today).size();
         }},
        {"tasks(all)", [&] { return repo.tasks(QStringLiteral("all"), {}, {}, 5000, 0, today).size(); }},
        {"tasks(today)", [&] { return repo.tasks(QStringLiteral("today"), {}, {}, 5000, 0, today).size(); }},
        {"tasks(week)", [&] { return repo.tasks(QStringLiteral("week"), {}, {}, 5000, 0, today).size(); }},
        {"tasks(overdue)", [&] { return repo.tasks(QStringLiteral("overdue"), {}, {}, 5000, 0, today).size(); }},
        {"projects()", [&] { return repo.projects().size(); }},
        {"step only: narrow keys",
         [&] {
             // The connection is opened inside the body, so each timed run includes that cost, as
             // in the other plain SQL cases.
             auto db = repo.connect();
             SQLite::Statement q(*db,
                                 "SELECT p.rowid, p.kanban_order, p.updated_at FROM workflow_projects p "
                                 "WHERE p.is_deleted = 0 AND p.is_archived = 0");
             qsizetype n = 0;
             while (q.executeStep()) ++n;
             return n;
         }},
        {"step only: whole rows",
         [&] {
             auto db = repo.connect();
             SQLite::Statement q(*db,
                                 "SELECT p.* FROM workflow_projects p WHERE p.is_deleted = 0 AND p.is_archived = 0");
             qsizetype n = 0;
             while (q.executeStep()) {
                 // Asks for the length of every column so that each value is really read. Both
                 // arms of the conditional are 0, so n still grows by one per row.
                 for (int i = 0; i < q.getColumnCount(); ++i) n += q.getColumn(i).getBytes() > 0 ? 0 : 0;
                 ++n;
             }
             return n;
         }},
        {"step only: listing joins",
         [&] {
             auto db = repo.connect();
             // History and attachments are counted per project before joining, so a project stays
             // on one row. Joined directly, 3 version changes and 2 attachments would give 6 rows.
             // The left joins keep projects that have no stage, history or attachments, and
             // COALESCE turns their missing counts into 0.
             SQLite::Statement q(
                 *db,
                 "SELECT p.*, s.name, s.color, COALESCE(h.n, 0), COALESCE(a.n, 0) FROM workflow_projects p "
                 "LEFT JOIN workflow_stages s ON s.id = p.current_stage_id "
                 "LEFT JOIN (SELECT project_id, COUNT(*) AS n FROM project_history WHERE action_type = "
                 "'version_changed' GROUP BY project_id) h ON h.project_id = p.id "
                 "LEFT JOIN (SELECT project_id, COUNT(*) AS n FROM project_attachments WHERE project_id IS "
                 "NOT NULL GROUP BY project_id) a ON a.project_id = p.id WHERE p.is_deleted = 0 AND p.is_archived = 0");
             qsizetype n = 0;
             while (q.executeStep()) ++n;
             return n;
         }},
        {"dashboard counts",
         [&] {
             auto db = repo.connect();
             // Dates are compared as ISO text, which sorts by day: 2024-05-11 is before
             // 2024-05-12, while a task due today is not overdue. An empty date sorts before every
             // date, so without the != '' test undated tasks would count as overdue.
             SQLite::Statement q(*db,
                                 "SELECT (SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0), "
                                 "(SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 0 AND due_date != '' "
                                 " AND due_date < ? AND status NOT IN ('completed', 'cancelled')), "
                                 "(SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 0), "
                                 "(SELECT COUNT(*) FROM workflow_projects WHERE is_deleted = 1) + "
                                 "(SELECT COUNT(*) FROM workflow_tasks WHERE is_deleted = 1) + "
                                 "(SELECT COUNT(*) FROM workflow_templates WHERE is_deleted = 1)");
             bind_value(q, 1, today.toString(Qt::ISODate));
             // The single step computes all the counts, though their values are not read.
             q.executeStep();
             SQLite::Statement stages(*db,
                                      "SELECT main_stage, COUNT(*) FROM workflow_projects WHERE is_deleted = 0 "
                                      "AND is_archived = 0 GROUP BY main_stage");
             // The reported rows are the number of distinct main stages, not the totals counted
             // above.
             qsizetype n = 0;
             while (stages.executeStep()) ++n;
             return n;
         }},
    };
    for (const Case& c : cases) {
        // A case-sensitive prefix test: "tasks" runs the four tasks listings, "step only" the
        // three stepping cases. An empty prefix matches every name.
        if (!QString::fromUtf8(c.name).startsWith(only)) continue;
        qsizetype rows = 0;
        const Timing t = median_ms(runs, c.body, rows);
        // The verdict follows the wall median alone: 62 ms of wall time with 30 ms of CPU prints
        // SLOW, and so does exactly 50 ms. It does not affect the exit code.
        std::printf("%-28s %8.1f ms  (cpu %6.1f ms)  %6lld rows  %s\n", c.name, t.wall_ms, t.cpu_ms,
                    static_cast<long long>(rows), t.wall_ms < 50 ? "ok" : "SLOW");
    }
    return 0;
}
