// The pattern progress page on a large store: 5,000 projects, each with a real picture as its
// main image. Times what a user waits for after a filter change, a search keystroke and a sort
// click (the page refreshed and painted), in the board and in the table, split into the query,
// the table, the board, the detail panel and the saved state; the time until the visible
// pictures are in; a drop on another lane; building the page; and the peak memory. As a
// baseline in the same run it times what a refresh costs when every project gets its own card
// widget and every cell its own table item, and prints the ratio.
//
//   bench_pattern_progress [projects=5000] [runs=9] [keep_folder] [show]
//
// An empty keep_folder uses a temporary one; "show" leaves the page open in a window.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPainter>
#include <QTableWidget>
#include <QTemporaryDir>

#include "bench_support.h"
#include "workflow/pattern_progress_ui.h"
#include "workflow_generator.h"

using namespace qimu;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median;
    double worst;
};

Stats stats(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.back()};
}

// A photo-like picture: gradients and noise, so that decoding costs what a real one does.
void write_picture(const QString& path) {
    QImage image(1600, 1200, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int noise = (x * 7919 + y * 104729) % 23;
            line[x] = qRgb((x / 7 + noise) % 256, (y / 5 + noise) % 256, ((x + y) / 9) % 256);
        }
    }
    image.save(path, "PNG");
}

// Every main image as its own path over one file: decodes are real, the disk stays small.
void link_pictures(const QString& folder, int count) {
    QDir().mkpath(folder);
    const QString first = QDir(folder).filePath(QStringLiteral("a0.png"));
    write_picture(first);
    for (int i = 1; i < count; ++i) {
        const QByteArray target = QDir(folder).filePath(QStringLiteral("a%1.png").arg(i)).toLocal8Bit();
        if (::link(first.toLocal8Bit().constData(), target.constData()) != 0) QFile::copy(first, target);
    }
}

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int projects = argc > 1 ? QString(argv[1]).toInt() : 5000;
    const int runs = argc > 2 ? QString(argv[2]).toInt() : 9;
    QTemporaryDir dir;
    const QString folder = argc > 3 && argv[3][0] ? QString(argv[3]) : dir.path();
    const bool show = argc > 4 && QString(argv[4]) == QLatin1String("show");

    DesignWorkflowRepository repo(QDir(folder).filePath(QStringLiteral("design_workflow.db")));
    if (repo.pattern_projects({}, {}, 1).isEmpty()) {
        bench::fill(repo, projects, projects, projects);
        link_pictures(repo.attachments_dir, projects);
    }
    std::printf("%d projects with pictures; median and worst of %d runs, goal 100 ms\n", projects, runs);

    auto start = Clock::now();
    PatternProgressPage page(&repo);
    const double construction = ms_since(start);
    page.resize(1600, 1000);
    page.show();
    settle();

    auto repaint = [&] {
        settle();
        page.repaint();
    };
    auto time_action = [&](const char* name, const std::function<void(int)>& action) {
        std::vector<double> totals, cpu;
        for (int i = 0; i < runs; ++i) {
            const auto t = Clock::now();
            const double c = bench::thread_cpu_ms();
            action(i);
            repaint();
            totals.push_back(ms_since(t));
            cpu.push_back(bench::thread_cpu_ms() - c);
        }
        // The parts of the last state, each timed on its own with the page's own inputs.
        std::vector<double> query, table, board, detail, saved;
        for (int i = 0; i < runs; ++i) {
            auto t = Clock::now();
            const auto rows = repo.pattern_projects(page.search->text().trimmed(), page.filters(), 5000, page.sort_key,
                                                    page.descending);
            query.push_back(ms_since(t));
            t = Clock::now();
            page.table_view->set_projects(rows, page.selected_project_id);
            if (page.table_view->isVisible()) page.table_view->repaint();
            table.push_back(ms_since(t));
            t = Clock::now();
            page.board->set_projects(rows, page.selected_project_id);
            page.board->update_visible_cards();
            if (page.board->isVisible()) page.board->repaint();
            board.push_back(ms_since(t));
            t = Clock::now();
            page.detail->set_project(rows.isEmpty() ? std::nullopt : std::optional<QVariantMap>(rows[0].toMap()));
            detail.push_back(ms_since(t));
            t = Clock::now();
            repo.set_setting(QStringLiteral("saved_filter:pattern_progress_ui"),
                             QVariantMap{{QStringLiteral("search"), QString::number(i)}});
            saved.push_back(ms_since(t));
        }
        const Stats s = stats(totals);
        std::printf(
            "%-30s %6.1f ms  worst %6.1f  cpu %5.1f | query %5.1f  table %5.1f  board %5.1f  detail %5.1f  "
            "saved state (written later) %5.1f  %s\n",
            name, s.median, s.worst, stats(cpu).median, stats(query).median, stats(table).median, stats(board).median,
            stats(detail).median, stats(saved).median, s.median < 100 ? "ok" : "SLOW");
    };

    for (const QString& view : {QStringLiteral("board"), QStringLiteral("list")}) {
        page.switch_view(view, false);
        page.reset_filters();
        repaint();
        time_action(qPrintable(QStringLiteral("%1: filter change").arg(view)),
                    [&](int i) { page.stage_filter->setCurrentIndex(i % 2 ? 2 : 0); });
        page.stage_filter->setCurrentIndex(0);
        time_action(qPrintable(QStringLiteral("%1: search keystroke").arg(view)),
                    [&](int i) { page.search->setText(i % 2 ? QStringLiteral("工厂 1") : QStringLiteral("工厂 ")); });
        page.search->clear();
        time_action(qPrintable(QStringLiteral("%1: sort click").arg(view)),
                    [&](int) { page.sort_by(QStringLiteral("due_date")); });
        page.sort_by(QStringLiteral("kanban_order"));
    }

    // Pictures: from a cold cache until every visible card shows its picture.
    {
        page.switch_view(QStringLiteral("board"), false);
        page.reset_filters();
        PatternImageCache cold;
        PatternKanbanBoard fresh(&cold);
        fresh.resize(1200, 900);
        fresh.show();
        settle();
        const auto t = Clock::now();
        fresh.set_projects(page.current_projects);
        fresh.update_visible_cards();
        fresh.repaint();
        const double painted = ms_since(t);
        while (cold.pending() > 0) {
            cold.wait_idle(50);
            QCoreApplication::processEvents();
        }
        fresh.repaint();
        std::printf("%-34s %7.1f ms  (cards painted after %.1f ms)\n", "board: visible pictures in", ms_since(t),
                    painted);
    }

    // A drop on another lane, written and shown.
    {
        std::vector<double> drops;
        for (int i = 0; i < runs; ++i) {
            const QString id = page.current_projects.value(i * 3).value(QStringLiteral("id")).toString();
            const auto t = Clock::now();
            page.move_project(id, i % 2 ? QStringLiteral("in_progress") : QStringLiteral("completed_main"), 0);
            repaint();
            drops.push_back(ms_since(t));
        }
        const Stats s = stats(drops);
        std::printf("%-34s %7.1f ms  worst %7.1f  %s\n", "board: drop on another lane", s.median, s.worst,
                    s.median < 100 ? "ok" : "SLOW");
    }
    std::printf("%-34s %7.1f ms\n", "page construction", construction);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-34s %7.1f MB\n", "peak memory (before the baseline)", usage.ru_maxrss / 1024.0);

    // Baseline: a widget per card and an item per cell, as a refresh would build them naively.
    {
        const QList<WorkflowRow> rows = repo.pattern_projects();
        std::vector<double> ours, naive;
        for (int i = 0; i < 3; ++i) {
            auto t = Clock::now();
            page.board->set_projects(rows);
            page.board->update_visible_cards();
            page.table_view->set_projects(rows);
            ours.push_back(ms_since(t));
            t = Clock::now();
            {
                QWidget holder;
                for (const WorkflowRow& row : rows) new PatternKanbanCard(row, true, &holder);
                QTableWidget table(static_cast<int>(rows.size()), 10);
                for (int r = 0; r < rows.size(); ++r) {
                    for (int c = 0; c < 10; ++c) {
                        table.setItem(r, c,
                                      new QTableWidgetItem(rows[r].value(PATTERN_TABLE_COLUMNS[c].second).toString()));
                    }
                }
                naive.push_back(ms_since(t));
            }
        }
        const double a = stats(ours).median, b = stats(naive).median;
        std::printf("%-34s %7.1f ms  vs a widget per card and cell %8.1f ms: %.0f times faster\n",
                    "refresh build (board + table)", a, b, b / std::max(a, 0.01));
    }

    if (show) return app.exec();
    return 0;
}
