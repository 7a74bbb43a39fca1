// The selection operations on a 3,000-card board: select all up to the rebuilt property panel,
// copy and paste of all, align of all, delete of all, and a click on one member of a 500-card
// group. Each is one user action with one selection display. Baseline in the same run: the
// change hook (`_changed`: one history state of the whole board), which every changing action
// pays once. Also the deck payload of 3,000 cards and an all-content PNG near the pixel limit
// (time, and the heap's peak above the picture). Figures are GUI-thread CPU ms.

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "bench_support.h"
#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"

using namespace qimu;
using qimu::bench::thread_cpu_ms;

namespace {

QVariantList grid_cards(int count, int grouped) {
    const QStringList kinds{"note", "text", "color", "url", "material", "hardware", "table", "competitor"};
    QVariantList out;
    for (int i = 0; i < count; ++i) {
        QVariantMap record = new_card_record(kinds[i % kinds.size()]);
        record.insert("id", QStringLiteral("card-%1").arg(i, 5, 10, QLatin1Char('0')));
        record.insert("x", (i % 60) * 340.0);
        record.insert("y", (i / 60) * 300.0);
        record.insert("width", 260.0);
        record.insert("height", 200.0);
        if (i < grouped) record.insert("group_id", "group-bench");
        out << record;
    }
    return out;
}

// VmRSS or VmHWM of this process in MiB.
double status_mib(const char* key) {
    QFile file("/proc/self/status");
    if (!file.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

template <typename Run>
double timed(Run run) {
    const double t = thread_cpu_ms();
    run();
    return thread_cpu_ms() - t;
}

}  // namespace

// All content near the pixel limit: one card whose source is 10,900 × 10,900 (118.8 M pixels). Run
// first, while the process's high-water mark is still low.
void large_png_figures() {
    QTemporaryDir dir;
    InspirationBoardRepository store(dir.filePath("boards.sqlite"));
    const QString board = store.create_board("big");
    QVariantMap card = new_card_record("note");
    card.insert("id", "big");
    card.insert("width", 10900.0 - 72);
    card.insert("height", 10900.0 - 72);
    store.add_items(board, {card});
    BoardWorkspace page(&store);
    page.resize(1600, 1000);
    page.show();
    QApplication::processEvents();
    page.open_board(board);
    const QString target = dir.filePath("big.png");
    const double rss = status_mib("VmRSS:");
    QElapsedTimer wall;
    wall.start();
    page.export_png_to(target, true, 1);
    const double ms = wall.nsecsElapsed() / 1e6;
    const double picture = 10900.0 * 10900.0 * 4 / (1024.0 * 1024.0);
    const double peak = status_mib("VmHWM:") - rss;
    std::printf("all-content PNG 10900 × 10900 | %7.0f ms wall | picture %.0f MiB | peak above start %.0f MiB "
                "(%.3f× the picture) | file %.1f MiB\n",
                ms, picture, peak, peak / picture, QFileInfo(target).size() / 1048576.0);
}

void selection_figures() {
    constexpr int COUNT = 3000;
    QTemporaryDir dir;
    InspirationBoardRepository store(dir.filePath("boards.sqlite"));
    const QString board = store.create_board("bench");
    store.add_items(board, grid_cards(COUNT, 500));
    BoardWorkspace page(&store);
    page.resize(1600, 1000);
    page.show();
    QApplication::processEvents();
    page.open_board(board);
    page.autosave_timer->stop();

    // The deck payload once on the board as it opened, before the operations below have churned
    // the heap (the figure after them depends on the allocator's state as much as on the code).
    const double fresh_payload = timed([&] { (void)page._editable_pptx_payload(true); });
    const double hook = timed([&] { page._changed(); });
    page.scene->clearSelection();
    const double select_all = timed([&] { page.select_all(); });
    const double copy = timed([&] { page.copy_selected(); });
    // Pasted five times, each taken back by an undo (which rebuilds the scene at 3,000): the
    // first with the copied cards selected, as the user has them; the median is the figure.
    QList<double> pastes;
    for (int round = 0; round < 5; ++round) {
        pastes << timed([&] { page.paste(); });
        page.autosave_timer->stop();
        page.undo();
        page.autosave_timer->stop();
    }
    const double first_paste = pastes.first();
    std::sort(pastes.begin(), pastes.end());
    const double paste = pastes.at(pastes.size() / 2);
    page.select_all();
    const double align = timed([&] { page.align_selected("left"); });
    page.undo();
    page.scene->clearSelection();
    // One member of the 500-card group: the group's other members join the selection.
    const double group_click = timed([&] { page.card_by_id("card-00007")->setSelected(true); });
    const int grouped = int(page.selected().size());
    page.scene->clearSelection();
    page.select_all();
    const double remove = timed([&] { page.delete_selected(); });
    page.autosave_timer->stop();
    page.undo();
    page.autosave_timer->stop();

    // The 500-card group dragged by the pointer: the time of each move (the members moving and
    // the areas they leave and enter marked for repaint), then the repaint it asks for.
    page.scene->clearSelection();
    BoardCardItem* handle = page.card_by_id("card-00007");
    page.view->setTransform(QTransform());
    page.view->centerOn(handle->scene_body_rect().center());
    QApplication::processEvents();
    QWidget* viewport = page.view->viewport();
    QPoint at = page.view->mapFromScene(handle->scene_body_rect().center());
    const auto mouse = [&](QEvent::Type type, QPoint point, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(point), viewport->mapToGlobal(QPointF(point)), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
    QApplication::processEvents();
    const int dragged = int(page.selected().size());
    QList<double> moves, repaints;
    for (int step = 0; step < 20; ++step) {
        at += QPoint(6, 4);
        moves << timed([&] { mouse(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton); });
        repaints << timed([&] {
            QApplication::processEvents();
            viewport->repaint();
        });
    }
    const double release = timed([&] {
        mouse(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
        QApplication::processEvents();
    });
    page.autosave_timer->stop();
    std::sort(moves.begin(), moves.end());
    std::sort(repaints.begin(), repaints.end());

    QList<double> payload;
    for (int round = 0; round < 3; ++round)
        payload << timed([&] { (void)page._editable_pptx_payload(true); });
    std::sort(payload.begin(), payload.end());

    std::printf(
        "%d cards | change hook (baseline) %7.2f ms | select all %7.2f ms (%.2f×) | copy all %7.2f ms (%.2f×) | "
        "paste all %7.2f ms (%.2f×) | align all %7.2f ms (%.2f×) | delete all %7.2f ms (%.2f×) | "
        "click in a 500-card group %7.2f ms (%d selected, %.2f×) | deck payload %7.2f ms\n",
        COUNT, hook, select_all, select_all / hook, copy, copy / hook, paste, paste / hook, align, align / hook,
        remove, remove / hook, group_click, grouped, group_click / hook, payload.at(1));
    std::printf("deck payload on the board as opened %7.2f ms\n", fresh_payload);
    std::printf("paste all: first %7.2f ms, median of %d %7.2f ms, best %7.2f ms, worst %7.2f ms\n", first_paste,
                int(pastes.size()), paste, pastes.first(), pastes.last());
    std::printf("drag of a %d-card group by the pointer | move median %7.2f ms, worst %7.2f ms | its repaint "
                "median %7.2f ms | release with the gesture's end %7.2f ms\n",
                dragged, moves.at(moves.size() / 2), moves.last(), repaints.at(repaints.size() / 2), release);

}
