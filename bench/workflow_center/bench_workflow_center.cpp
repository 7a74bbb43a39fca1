// Workflow centre timings on a generated store: 5,000 projects, 20,000 tasks (5,000 listed) and
// 10,000 attachments. For each task view (list, board, calendar, project) a status-filter
// change, a style-field keystroke and a toolbar search; for each workflow tree row the section
// it shows. Every action is timed to the repainted centre, as median and worst, split into the
// store's listing, the widgets' rebuild and the paint.
//
// Baseline in the same run: the same action followed by what a refresh did when it rebuilt every
// section and filled every task view, whichever was shown.
//
//   bench_workflow_center [--projects 5000] [--tasks 20000] [--attachments 10000] [--runs 9]
//
// Runs offscreen; figures are the GUI thread's CPU time.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDir>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTemporaryDir>

#include "bench_support.h"
#include "workflow/design_workflow.h"
#include "workflow/design_workflow_ui.h"
#include "workflow/pattern_progress_ui.h"
#include "workflow_generator.h"

using namespace qimu;
using qimu::bench::thread_cpu_ms;

namespace {

const QDate TODAY(2024, 5, 12);
const QStringList VIEWS{"list", "board", "calendar", "project"};
const QStringList SECTIONS{"workflow:home",      "workflow:today",     "workflow:week",
                           "workflow:overdue",   "workflow:tasks",     "workflow:projects",
                           "workflow:completed", "workflow:templates", "workflow:trash"};

struct Sample {
    double store = 0, rebuild = 0, paint = 0;
    double total() const { return rebuild + paint; }
};

struct Figures {
    double median = 0, worst = 0, store = 0, rebuild = 0, paint = 0;  // the split is of the median run
};

Figures summarise(std::vector<Sample> samples) {
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.total() < b.total(); });
    const Sample& mid = samples[samples.size() / 2];
    return {mid.total(), samples.back().total(), mid.store, mid.rebuild - mid.store, mid.paint};
}

class Bench {
public:
    Bench(WorkflowCenter& center, DesignWorkflowRepository& repo) : center_(center), repo_(repo) {}

    // The listing the task page asks for now, timed on its own: the store's share of an action.
    double store_ms() {
        QVariantMap query;
        const QString status = center_.status_filter->currentData().toString();
        if (!status.isEmpty()) query.insert(QStringLiteral("status"), status);
        const double start = thread_cpu_ms();
        repo_.tasks(center_.task_view_name(), center_.search_edit->text().trimmed(), query, 5000, 0, TODAY);
        return thread_cpu_ms() - start;
    }

    // What a refresh did besides the action when it rebuilt every section and every task view.
    void rebuild_hidden() {
        QWidget* shown = center_.section_stack->currentWidget();
        if (shown != center_.dashboard) center_.dashboard->refresh(TODAY);
        if (shown != center_.pattern_progress) center_.refresh_projects();
        if (shown != center_.templates_page) center_.refresh_templates();
        if (shown != center_.trash_page) center_.refresh_trash();
        if (shown != center_.task_page) {
            center_.section_stack->setCurrentWidget(center_.task_page);
            cycle_views(center_.view_combo->currentIndex());
            center_.section_stack->setCurrentWidget(shown);
        }
    }

    // Fills every task view once, ending on `last`: the combo starts one past it without a
    // refresh, and each switch then fills the view it shows.
    void cycle_views(int last) {
        {
            const QSignalBlocker blocker(center_.view_combo);
            center_.view_combo->setCurrentIndex((last + 1) % 4);
        }
        center_.refresh_tasks();
        for (int step = 2; step <= 4; ++step) center_.view_combo->setCurrentIndex((last + step) % 4);
    }

    // `with_store`: the action lists the tasks again; the listing it asked for is timed once more
    // on its own afterwards, as the store's share of the rebuild.
    Sample timed(const std::function<void()>& action, bool with_store) {
        Sample sample;
        const double start = thread_cpu_ms();
        action();
        const double rebuilt = thread_cpu_ms();
        center_.repaint();
        sample.rebuild = rebuilt - start;
        sample.paint = thread_cpu_ms() - rebuilt;
        if (with_store) sample.store = std::min(store_ms(), sample.rebuild);
        return sample;
    }

    // One task action in one view, new path and baseline.
    void task_action(const char* name, int view, int runs, bool queries, const std::function<void(int)>& step) {
        std::vector<Sample> fresh, base;
        center_.view_combo->setCurrentIndex(view);
        for (int run = 0; run < runs; ++run) {
            fresh.push_back(timed([&] { step(run); }, queries));
        }
        for (int run = 0; run < runs; ++run) {
            // The baseline fills the three other views first and the shown one last.
            {
                const QSignalBlocker blocker(center_.view_combo);
                center_.view_combo->setCurrentIndex((view + 1) % 4);
            }
            base.push_back(timed(
                [&] {
                    step(run);
                    for (int s = 2; s <= 4; ++s) center_.view_combo->setCurrentIndex((view + s) % 4);
                    rebuild_hidden();
                },
                queries));
        }
        report(QStringLiteral("%1 / %2").arg(QString::fromUtf8(name), VIEWS[view]), summarise(fresh), summarise(base));
    }

    void section_click(const QString& key, int runs) {
        std::vector<Sample> fresh, base;
        const auto away = [&] { center_.show_section(key == SECTIONS[0] ? SECTIONS[8] : SECTIONS[0]); };
        for (int run = 0; run < runs; ++run) {
            away();
            fresh.push_back(timed([&] { center_.show_section(key); }, false));
        }
        for (int run = 0; run < runs; ++run) {
            away();
            base.push_back(timed(
                [&] {
                    center_.show_section(key);
                    rebuild_hidden();
                },
                false));
        }
        report(key, summarise(fresh), summarise(base));
    }

    static void header() {
        std::printf("%-28s %9s %9s %7s %7s %7s | %9s %9s | %6s %s\n", "action / view", "median", "worst", "store",
                    "widgets", "paint", "base med", "base wst", "ratio", "goal 100 ms");
    }

    static void report(const QString& name, const Figures& f, const Figures& b) {
        std::printf("%-28s %7.1fms %7.1fms %7.1f %7.1f %7.1f | %7.1fms %7.1fms | %6.3f %s\n", qPrintable(name),
                    f.median, f.worst, f.store, f.rebuild, f.paint, b.median, b.worst, f.median / b.median,
                    f.worst < 100 ? "met" : "MISSED");
    }

private:
    WorkflowCenter& center_;
    DesignWorkflowRepository& repo_;
};

}  // namespace

int main(int argc, char** argv) {
    // The offscreen platform warns whenever a window's size hints change; the table is the output.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtDebugMsg && !message.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"projects", "generated projects", "n", "5000"});
    parser.addOption({"tasks", "generated tasks", "n", "20000"});
    parser.addOption({"attachments", "generated attachments", "n", "10000"});
    parser.addOption({"runs", "runs of each action", "n", "9"});
    parser.process(app);
    const int runs = std::max(1, parser.value("runs").toInt());

    QTemporaryDir dir;
    DesignWorkflowRepository repo(QDir(dir.path()).filePath(QStringLiteral("design_workflow.db")),
                                  QDir(dir.path()).filePath(QStringLiteral("design-workflow-attachments")));
    bench::fill(repo, parser.value("projects").toInt(), parser.value("tasks").toInt(),
                parser.value("attachments").toInt());
    {
        auto db = repo.connect(true);
        db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        db->exec("ANALYZE");
    }

    WorkflowCenter center(&repo);
    center.set_today(TODAY);
    center.resize(1400, 900);
    center.show();
    QCoreApplication::processEvents();
    center.show_section(QStringLiteral("workflow:tasks"));
    center.repaint();
    std::printf("%s projects, %s tasks (%d listed), %s attachments; %d runs each; CPU ms of the GUI thread\n",
                qPrintable(parser.value("projects")), qPrintable(parser.value("tasks")), center.listed_task_count(),
                qPrintable(parser.value("attachments")), runs);

    Bench bench(center, repo);
    Bench::header();
    const QString style = QStringLiteral("QM-12");
    for (int view = 0; view < VIEWS.size(); ++view) {
        center.show_section(QStringLiteral("workflow:tasks"));
        bench.task_action("filter", view, runs, true, [&](int run) {
            // Through the statuses and back to all.
            center.status_filter->setCurrentIndex((run + 1) % center.status_filter->count());
        });
        center.status_filter->setCurrentIndex(0);
        bench.task_action("style key", view, runs, false, [&](int run) {
            // Typing the style number one character at a time, then clearing it.
            const int n = run % (style.size() + 1);
            center.style_edit->setText(n == style.size() ? QString() : style.left(n + 1));
        });
        center.style_edit->clear();
        bench.task_action("toolbar search", view, runs, true, [&](int run) {
            center.search_edit->setText(run % 2 ? QString() : QStringLiteral("任务 1"));
            emit center.search_edit->returnPressed();
        });
        center.search_edit->clear();
        center.refresh();
    }
    for (const QString& key : SECTIONS) bench.section_click(key, runs);
    return 0;
}
