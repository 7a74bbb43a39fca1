// Browsing speed of the main window on a large library. For each size a fresh data root is filled
// with generated assets (bulk inserts in one transaction), the real window is built offscreen on
// it, and three user actions are timed up to the point where their result is painted (events
// processed, then the window grabbed):
//   tree click    a click on a folder row of the navigation tree until that folder is shown
//   keystroke     one character added to the toolbar search until the results are shown; the
//                 search has no debounce, so nothing is excluded
//   select click  a mouse click on a card until the details panel shows that asset
// Each is run several times; the median and the worst are printed, wall clock and this thread's
// CPU time (the machine is shared, the CPU time is what the code costs).
//
//   bench_browse [sizes=10000,100000] [runs=7] [view=grid|list]
//
// QIMU_BENCH_KEEP_ROOT=<folder> keeps the generated library in that folder (one size only).
//
// Thumbnails: sixteen real thumbnails are made once and every asset's thumbnail is a hard link to
// one of them, so the grid and the list decode real files without a hundred thousand encodes.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <SQLiteCpp/SQLiteCpp.h>

#include "bench_support.h"
#include "library_generator.h"
#include "app/main_window.h"
#include "core/sqlite.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"
#include "library/ui_preferences.h"
#include "views/asset_grid.h"
#include "views/asset_list.h"
#include "views/details_panel.h"
#include "views/navigation_tree.h"

using namespace qimu;
using qimu::bench::generate;
using qimu::bench::Generated;
using qimu::bench::thread_cpu_ms;

namespace {

struct Sample {
    double wall_ms;
    double cpu_ms;
};

struct Stats {
    std::vector<Sample> samples;
    void add(Sample s) { samples.push_back(s); }
    void print(const char* name) const {
        std::vector<double> wall, cpu;
        for (const Sample& s : samples) {
            wall.push_back(s.wall_ms);
            cpu.push_back(s.cpu_ms);
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("  %-14s median %8.1f ms  worst %8.1f ms   (cpu median %8.1f, worst %8.1f; %zu runs)\n", name,
                    wall[wall.size() / 2], wall.back(), cpu[cpu.size() / 2], cpu.back(), wall.size());
    }
};

// Times `action` up to the painted result: pending events run, then the window is grabbed.
// With QIMU_BENCH_PERF_CONTROL=<control fifo>,<ack fifo> (perf record --control=fifo:…, -D -1),
// the profiler records only the timed actions.
void profiler(const char* command) {
    static const QList<QByteArray> fifos = qgetenv("QIMU_BENCH_PERF_CONTROL").split(',');
    if (fifos.size() != 2) return;
    QFile control(QString::fromLocal8Bit(fifos[0]));
    QFile ack(QString::fromLocal8Bit(fifos[1]));
    if (!control.open(QIODevice::WriteOnly) || !ack.open(QIODevice::ReadOnly)) return;
    control.write(command);
    control.write("\n");
    control.flush();
    ack.readLine(16);
}

Sample timed(QWidget& window, const std::function<void()>& action) {
    profiler("enable");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_ms();
    action();
    QCoreApplication::processEvents();
    const QPixmap shot = window.grab();
    Q_UNUSED(shot);
    const Sample sample{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                        thread_cpu_ms() - cpu_start};
    profiler("disable");
    return sample;
}

// Waits without timing, so that decodes and timers of the previous action do not land in the next.
void settle(int ms = 150) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        usleep(2000);
    }
}

void press_and_release(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

void run_size(int count, int runs, bool list_view) {
    // QIMU_BENCH_KEEP_ROOT=<empty folder> generates the library there and keeps it, for trying the
    // real program on it (QIMU_DATA_DIR=<that folder>).
    QTemporaryDir dir;
    const QString kept = qEnvironmentVariable("QIMU_BENCH_KEEP_ROOT");
    const QString root = kept.isEmpty() ? dir.path() : kept;
    if (!kept.isEmpty()) QDir().mkpath(kept);
    qputenv("QIMU_DATA_DIR", QFile::encodeName(root));
    qputenv("QIMU_LOG_DIR", QFile::encodeName(QDir(root).filePath(QStringLiteral("logs"))));
    const auto fill_start = std::chrono::steady_clock::now();
    auto repo = std::make_shared<LibraryRepository>(QDir(root).filePath(QStringLiteral("orvane.db")),
                                                    QDir(root).filePath(QStringLiteral("images")),
                                                    QDir(root).filePath(QStringLiteral("thumbs")), true);
    const Generated generated = generate(*repo, root, count);
    const double fill_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

    const auto open_start = std::chrono::steady_clock::now();
    QimuWindowOptions options;
    options.library = repo;
    QimuWindow window(QString(), nullptr, options);
    window.resize(1440, 900);
    window.show();
    if (list_view) window._switch_management_view(1);
    QCoreApplication::processEvents();
    window.grab();
    const double open_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - open_start).count();
    std::printf("%d assets (%lld shown in 全部包款), %lld folders; filled in %.1f s, window open in %.1f s, %s view\n",
                count, qlonglong(window.visible_records.size()), qlonglong(generated.folder_ids.size()), fill_s,
                open_s, list_view ? "list" : "grid");
    settle(500);

    // Tree clicks: top-level folders (with their sub-folders) and back to "all", alternating so that
    // every click changes the place.
    Stats tree;
    for (int r = 0; r < runs; ++r) {
        const qint64 folder = generated.folder_ids[(r * 10) % generated.folder_ids.size()];
        for (const QString& key : {QStringLiteral("folder:%1").arg(folder), QStringLiteral("all")}) {
            QTreeWidgetItem* row = window._find_navigation_item(key);
            if (!row) {
                std::fprintf(stderr, "no row %s\n", qPrintable(key));
                continue;
            }
            tree.add(timed(window, [&] {
                window.nav_tree->setCurrentItem(row);
                emit window.nav_tree->itemClicked(row, 0);
            }));
            settle();
        }
    }
    tree.print("tree click");

    // Where a place change spends its time: each step of showing "all" on its own.
    {
        std::vector<std::pair<const char*, std::function<void()>>> steps = {
            {"filter options", [&] { window._refresh_filter_options(); }},
            {"records()", [&] { window.visible_records = repo->records(window.current_nav, window._current_filters(), window.search->text()); }},
            {"grid records", [&] { window.grid->set_records(window.visible_records); }},
            {"list rows", [&] { window._populate_list(); }},
            {"apply view", [&] { window._apply_current_view(); }},
            {"paint", [&] { window.grab(); }},
            {"place saved", [&] { window.ui_preferences()->set(QStringLiteral("last_navigation"), window.current_nav); }},
            {"history entry", [&] { window._record_navigation_state(); }},
        };
        for (const auto& [name, body] : steps) {
            Stats step;
            for (int r = 0; r < 3; ++r) {
                const auto start = std::chrono::steady_clock::now();
                const double cpu_start = thread_cpu_ms();
                body();
                step.add({std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                          thread_cpu_ms() - cpu_start});
            }
            step.print(name);
        }
        settle();
    }

    // Keystrokes: typing a model number, each character timed; cleared untimed between runs.
    Stats keys;
    const QString typed = QStringLiteral("qm-12");
    for (int r = 0; r < runs; ++r) {
        window.search->clear();
        settle();
        for (const QChar c : typed) {
            keys.add(timed(window, [&] { window.search->setText(window.search->text() + c); }));
            settle(60);
        }
    }
    window.search->clear();
    settle();
    keys.print("keystroke");

    // Selection clicks on cards in view (grid) or rows (list).
    Stats select;
    int checked_wrong = 0;
    for (int r = 0; r < runs * 2; ++r) {
        const QList<AssetCard*> cards = window.grid->cards();
        qint64 expected = -1;
        if (list_view) {
            AssetListWidget* list = window.list_view;
            const int row_index = r % 6;
            expected = list->asset_id(row_index);
            const QRect rect = list->visualRect(list->model()->index(row_index, 0));
            QWidget* viewport = list->viewport();
            select.add(timed(window, [&] {
                const QPointF at = rect.center();
                QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                  Qt::LeftButton, Qt::NoModifier);
                QCoreApplication::sendEvent(viewport, &press);
                QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                    Qt::NoButton, Qt::NoModifier);
                QCoreApplication::sendEvent(viewport, &release);
            }));
        } else {
            AssetCard* card = cards.at(r % std::min<qsizetype>(cards.size(), 8));
            expected = card->asset_id();
            select.add(timed(window, [&] { press_and_release(card); }));
        }
        if (window.details->record_id() != std::optional<qint64>(expected)) ++checked_wrong;
        settle(60);
    }
    select.print("select click");
    if (checked_wrong) std::printf("  !! %d selection clicks did not fill the details panel\n", checked_wrong);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString sizes = argc > 1 ? QString(argv[1]) : QStringLiteral("10000,100000");
    const int runs = argc > 2 ? QString(argv[2]).toInt() : 7;
    const bool list = argc > 3 && QString(argv[3]) == QLatin1String("list");
    std::printf("goal: under 100 ms each at 100,000 assets, a selection click under 30 ms\n");
    for (const QString& size : sizes.split(QLatin1Char(','))) run_size(size.toInt(), runs, list);
    return 0;
}
