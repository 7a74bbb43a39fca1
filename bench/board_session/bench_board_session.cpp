// The board editor's session on generated boards of 200, 1,000 and 3,000 mixed cards (no picture
// files: the figures are the session's own work): opening a board, the change hook and the save
// after one card moved, one undo, and the memory 100 one-card moves add (100 history states)
// against what one state costs when it shares nothing.
// On a 3,000-card board with 100 columns holding 1,000 cards: the end of a gesture that dragged
// one card (with its save), the column drop preview per pointer move, and placing 4 AI results
// when every place near the selection is taken (the search runs through the outer rings).
// Baseline in the same run: the store's full rewrite of the board (`replace_items`), the write
// every save makes. Figures are GUI-thread CPU ms (open: wall-clock ms); memory from malloc's
// in-use bytes. Runs offscreen.
//
//   bench_board_session [--cards 200,1000,3000]
//   bench_board_session --selection [--no-png]   (the selection operations and exports instead)
//   --default-allocator   glibc's allocator defaults instead of the program's setting

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "bench_support.h"
#include "boards/board_canvas_view.h"
#include "boards/board_workspace.h"
#include "boards/card_kinds.h"
#include "boards/inspiration_boards.h"
#include "platform/allocator.h"

using namespace qimu;
using qimu::bench::thread_cpu_ms;

namespace {

constexpr double PITCH_X = 340, PITCH_Y = 300;

double median(QList<double> values) {
    if (values.isEmpty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double heap_mib() { return double(mallinfo2().uordblks) / (1024.0 * 1024.0); }

// A copy that shares nothing with its source, texts included: what one state costs on its own.
QVariant deep_copy(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QVariantMap: {
            QVariantMap out;
            const QVariantMap map = value.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it)
                out.insert(QString(it.key().unicode(), it.key().size()), deep_copy(it.value()));
            return out;
        }
        case QMetaType::QVariantList: {
            QVariantList out;
            for (const QVariant& item : value.toList()) out << deep_copy(item);
            return out;
        }
        case QMetaType::QString: {
            const QString text = value.toString();
            return QString(text.unicode(), text.size());
        }
        default:
            return value;
    }
}

QVariantList mixed_cards(int count, int first_column_cards = 0) {
    const QStringList kinds{"note", "text", "color", "url", "material", "hardware", "table", "competitor"};
    const int columns = int(std::ceil(std::sqrt(count * 1.6)));
    QVariantList out;
    for (int i = 0; i < count; ++i) {
        QVariantMap record = new_card_record(kinds[i % kinds.size()]);
        record.insert("id", QStringLiteral("card-%1").arg(i, 5, 10, QLatin1Char('0')));
        record.insert("x", (i % columns) * PITCH_X);
        record.insert("y", (i / columns) * PITCH_Y + first_column_cards);
        record.insert("width", 260.0);
        record.insert("height", 200.0);
        out << record;
    }
    return out;
}

// 100 columns of 10 children, laid out side by side above the other cards.
QVariantList column_cards(int column_count, int children) {
    QVariantList out;
    for (int c = 0; c < column_count; ++c) {
        const QString column_id = QStringLiteral("column-%1").arg(c);
        const double x = c * 320.0;
        QVariantList ids;
        for (int k = 0; k < children; ++k) {
            const QString child_id = QStringLiteral("child-%1-%2").arg(c).arg(k);
            ids << child_id;
            QVariantMap child = new_card_record("note");
            child.insert("id", child_id);
            child.insert("x", x + 20);
            child.insert("y", -4000 + 62 + k * 90.0);
            child.insert("width", 260.0);
            child.insert("height", 80.0);
            QVariantMap data = child.value("structured_data").toMap();
            data.insert("container_id", column_id);
            child.insert("structured_data", data);
            out << child;
        }
        QVariantMap column = new_card_record("column");
        column.insert("id", column_id);
        column.insert("x", x);
        column.insert("y", -4000.0);
        column.insert("width", 300.0);
        column.insert("height", 62 + children * 90.0 - 10 + 14);
        QVariantMap data = column.value("structured_data").toMap();
        data.insert("child_ids", ids);
        column.insert("structured_data", data);
        out << column;
    }
    return out;
}

struct Page {
    QTemporaryDir dir;
    std::unique_ptr<InspirationBoardRepository> store;
    std::unique_ptr<BoardWorkspace> page;
    QString board;
    // The same board in a store of its own: the full rewrites of the baseline go there, so they
    // do not count as changes made elsewhere to the board the page edits.
    std::unique_ptr<InspirationBoardRepository> shadow;
    QString shadow_board;
    explicit Page(const QVariantList& cards) {
        store = std::make_unique<InspirationBoardRepository>(dir.filePath("boards.sqlite"));
        board = store->create_board("bench");
        store->add_items(board, cards);
        shadow = std::make_unique<InspirationBoardRepository>(dir.filePath("shadow.sqlite"));
        shadow_board = shadow->create_board("bench");
        shadow->add_items(shadow_board, cards);
        page = std::make_unique<BoardWorkspace>(store.get());
        page->resize(1600, 1000);
        page->show();
        QApplication::processEvents();
    }
};

void session_figures(int count) {
    Page p(mixed_cards(count));
    QElapsedTimer wall;
    wall.start();
    p.page->open_board(p.board);
    const double open_ms = wall.nsecsElapsed() / 1e6;

    QList<double> hook, save, undo, baseline;
    const QString moved = p.page->cards().at(count / 2)->item_id();
    BoardCardItem* card = nullptr;
    for (int round = 0; round < 5; ++round) {
        // An undo builds the scene anew: the card is looked up again every round.
        card = p.page->card_by_id(moved);
        card->moveBy(7, 0);
        double t = thread_cpu_ms();
        p.page->_changed();
        hook << thread_cpu_ms() - t;
        t = thread_cpu_ms();
        p.page->save();
        save << thread_cpu_ms() - t;
        t = thread_cpu_ms();
        p.page->undo();
        undo << thread_cpu_ms() - t;
        p.page->save();
        const QVariantList state = p.page->_snapshot();
        t = thread_cpu_ms();
        p.shadow->replace_items(p.shadow_board, state);
        baseline << thread_cpu_ms() - t;
    }
    p.page->autosave_timer->stop();

    // Memory of the history: what one state costs when it shares nothing, then what a hundred
    // one-card moves add to the session (the states and whatever the moves copy).
    p.page->open_board(p.board);
    double before = heap_mib();
    double one = 0;
    {
        const QVariant copy = deep_copy(p.page->_snapshot());
        one = heap_mib() - before;
    }
    before = heap_mib();
    card = p.page->cards().at(count / 2);
    for (int i = 0; i < 100; ++i) {
        card->moveBy(3, 0);
        p.page->_changed();
    }
    const double hundred = heap_mib() - before;
    p.page->autosave_timer->stop();
    std::printf(
        "%6d cards | open %8.1f ms | change hook %7.2f ms | save %7.2f ms (full rewrite %7.2f ms, "
        "ratio %.2f) | undo %7.2f ms | 100 states %.2f MiB vs one %.2f MiB (%.2f×)\n",
        count, open_ms, median(hook), median(save), median(baseline), median(save) / median(baseline), median(undo),
        hundred, one, one > 0 ? hundred / one : 0.0);
}

void column_figures() {
    QVariantList cards = column_cards(100, 10);
    cards += mixed_cards(3000 - int(cards.size()));
    Page p(cards);
    p.page->open_board(p.board);
    p.page->save();

    // A gesture that drags one free card by 40 px, with the save at its end.
    QList<double> gesture, baseline;
    BoardCardItem* free_card = p.page->card_by_id("card-01000");
    for (int round = 0; round < 5; ++round) {
        p.page->scene->clearSelection();
        free_card->setSelected(true);
        p.page->_interaction_started();
        free_card->moveBy(40, 0);
        p.page->view->last_pointer_scene_pos = free_card->scene_body_rect().center();
        const double t = thread_cpu_ms();
        p.page->_interaction_finished();
        gesture << thread_cpu_ms() - t;
        const QVariantList state = p.page->_snapshot();
        const double b = thread_cpu_ms();
        p.shadow->replace_items(p.shadow_board, state);
        baseline << thread_cpu_ms() - b;
    }

    // The drop preview while a child-kind card is dragged across the columns.
    p.page->scene->clearSelection();
    free_card->setSelected(true);
    p.page->_interaction_started();
    // QIMU_BENCH_WARM_INDEX: the scene's index brought up to date first (what the first paint
    // after the earlier moves would do), to tell its catch-up from the preview's own first call.
    if (qEnvironmentVariableIsSet("QIMU_BENCH_WARM_INDEX")) (void)p.page->scene->items(QRectF(0, 0, 1, 1));
    QList<double> preview;
    for (int i = 0; i < 400; ++i) {
        const QPointF pointer(i * 80.0, -4000 + 100 + (i % 10) * 90.0);
        free_card->setPos(pointer - QPointF(130, 40));
        const double t = thread_cpu_ms();
        p.page->_preview_column_drop(pointer);
        preview << thread_cpu_ms() - t;
    }
    p.page->_interaction_finished();
    p.page->autosave_timer->stop();

    // Four AI results beside a card in the middle of the crowded board.
    BoardCardItem* anchor = p.page->card_by_id("card-01500");
    p.page->view->centerOn(anchor);
    const QVariantMap context{{"selected_item_ids", QVariantList{anchor->item_id()}}};
    const QList<QSizeF> sizes{{280, 140}, {280, 140}, {220, 220}, {280, 180}};
    QList<double> placing;
    for (int round = 0; round < 5; ++round) {
        const double t = thread_cpu_ms();
        const QList<QPointF> centres = p.page->_ai_result_positions(sizes, context);
        placing << thread_cpu_ms() - t;
        Q_UNUSED(centres);
    }
    // Where the slowest move falls, and the slowest of the moves after the first (the first one
    // pays for what the drag sets up once).
    const auto worst = std::max_element(preview.begin(), preview.end());
    const double worst_after_first = *std::max_element(preview.begin() + 1, preview.end());
    std::printf(
        "3000 cards, 100 columns holding 1000 | gesture end with save %7.2f ms (full rewrite %7.2f ms) | "
        "drop preview per move %.3f ms (worst %.3f at move %d of %d; worst after the first %.3f) | "
        "4 AI results placed %.2f ms\n",
        median(gesture), median(baseline), median(preview), *worst, int(worst - preview.begin()) + 1,
        int(preview.size()), worst_after_first, median(placing));
}

}  // namespace

// bench_selection.cpp
void large_png_figures();
void selection_figures();

int main(int argc, char** argv) {
    // The program tunes its allocator first thing; --default-allocator leaves glibc's defaults
    // (the baseline of that setting's effect).
    if (std::none_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--default-allocator") == 0; }))
        qimu::platform::tune_allocator();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QList<int> counts{200, 1000, 3000};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--cards" && i + 1 < args.size()) {
            counts.clear();
            for (const QString& n : args[++i].split(',')) counts << n.toInt();
        }
    }
    if (args.contains("--selection")) {
        if (!args.contains("--no-png")) large_png_figures();
        selection_figures();
        return 0;
    }
    for (const int count : counts) session_figures(count);
    column_figures();
    return 0;
}
