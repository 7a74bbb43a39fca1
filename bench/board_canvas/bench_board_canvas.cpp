// Board canvas rendering on generated boards of 300 and 3,000 mixed cards at the same density: a
// third are picture cards over a few hundred distinct JPEGs of 2 to 24 megapixels, galleries and
// series plans hold pictures too, every other kind is among the rest. Frames are 1600 × 1000
// through a graphics view: panning in 40-pixel steps at 100 % and at the zoom that shows the whole
// board, and the first frame after each wheel step from 400 % down to that zoom.
// Baseline in the same run: the reference path of the card item (every card painted at every
// frame, its pictures read and scaled at each paint), a few frames.
// Figures are GUI-thread CPU ms per frame; memory is the decoded picture bytes held and the peak
// resident size of each stage. Runs offscreen.
//
// The page stages run the real editor page (`BoardWorkspace`): the board is read from a board
// store, its items built and the scene filled, then painted at the stored viewport; wheel events
// from 400 % down to the whole board and back to 100 %; scroll-bar pans at 100 % and at the
// whole-board zoom; the same pans with every card selected in 300 groups; a minimap repaint. Every
// frame is a synchronous repaint of the viewport. Open and picture times are wall-clock ms.
//
// Whole-board pans are also run with the cards' device pixels turned off (every card painted at
// every frame) as the baseline in the same run; all-selected pans are also compared interleaved
// with plain ones.
//
//   bench_board_canvas [OUTPUT_DIR] [--cards 300,3000] [--files DIR] [--no-reference] [--page-only]
//                      [--dialogs-only] [--whole-only] [--no-card-cache] [--no-frame-layer] [--default-allocator]
// The allocator is tuned as the program tunes it; --default-allocator keeps glibc's defaults.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QElapsedTimer>
#include <QPixmapCache>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QScrollBar>

#include "bench_support.h"
#include "boards/board_canvas_view.h"
#include "boards/board_gallery_dialogs.h"
#include "boards/board_card_item.h"
#include "boards/board_minimap.h"
#include "boards/board_workspace.h"
#include "boards/inspiration_boards.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "core/image_codec.h"
#include "library/theme.h"
#include "platform/allocator.h"

using namespace qimu;

namespace {

constexpr int FILES = 320;
constexpr double PITCH_X = 340, PITCH_Y = 300;  // one card per cell: the same density on both boards
constexpr int FRAME_W = 1600, FRAME_H = 1000;
bool g_card_cache = true;

struct Stats {
    double median = 0, worst = 0;
    int frames = 0;
};

Stats stats(QList<double> values) {
    Stats s;
    if (values.isEmpty()) return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.worst = values.last();
    s.frames = int(values.size());
    return s;
}

// Peak resident size since the last reset, in MiB; the reset makes each stage report its own.
double peak_rss_mib() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}
void reset_peak_rss() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

QStringList make_files(const QString& dir) {
    QDir().mkpath(dir);
    const QList<QSize> sizes{{1632, 1224}, {2448, 1632}, {3264, 2448}, {4240, 2832}, {4896, 3264}, {6000, 4000}};
    QStringList files;
    int made = 0;
    for (int i = 0; i < FILES; ++i) {
        const QString path = QDir(dir).filePath(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        files << path;
        if (QFileInfo(path).size() > 0) continue;
        QSize size = sizes[i % sizes.size()];
        if (i % 4 == 3) size.transpose();  // some portraits
        QImage image(size, QImage::Format_RGBA8888);
        QLinearGradient gradient(0, 0, size.width(), size.height());
        gradient.setColorAt(0, QColor::fromHsv((i * 37) % 360, 160, 230));
        gradient.setColorAt(1, QColor::fromHsv((i * 37 + 120) % 360, 200, 90));
        QPainter painter(&image);
        painter.fillRect(image.rect(), gradient);
        painter.setPen(QPen(Qt::white, size.width() / 60.0));
        painter.drawEllipse(QRectF(size.width() * 0.2, size.height() * 0.2, size.width() * 0.6, size.height() * 0.6));
        painter.end();
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(encode_jpeg(image, 85));
        ++made;
    }
    if (made > 0) std::printf("generated %d pictures in %s\n", made, qPrintable(dir));
    return files;
}

QVariantMap attachment(const QStringList& files, int i) {
    return {{"attachment_path", QFileInfo(files[i % files.size()]).fileName()}};
}

// The cards of a board of `count` cards, row by row.
QList<QVariantMap> make_board(int count, const QStringList& files) {
    const int columns = int(std::ceil(std::sqrt(count * 1.6)));
    const QStringList others{"note",      "text",         "color",       "url",        "material",
                             "hardware",  "todo",         "arrow",       "table",      "column",
                             "free_text", "brush_stroke", "group_frame", "competitor", "series_plan"};
    QList<QVariantMap> records;
    int picture = 0, other = 0;
    for (int i = 0; i < count; ++i) {
        const double x = (i % columns) * PITCH_X, y = (i / columns) * PITCH_Y;
        QString kind;
        if (i % 3 == 0)
            kind = (picture++ % 2 == 0) ? QStringLiteral("asset_image") : QStringLiteral("external_image");
        else
            kind = others[other++ % others.size()];
        QVariantMap record = new_card_record(kind);
        record.insert("id", QStringLiteral("card-%1").arg(i));
        record.insert("x", x);
        record.insert("y", y);
        QVariantMap data = record.value("structured_data").toMap();
        const int f = i * 7;
        if (kind == QLatin1String("asset_image")) {
            record.insert("asset_id", f % FILES);
            record.insert("width", 280.0);
            record.insert("height", 200.0);
        } else if (kind == QLatin1String("external_image")) {
            record.insert("attachment_path", attachment(files, f).value("attachment_path"));
            record.insert("width", 280.0);
            record.insert("height", 200.0);
        } else if (kind == QLatin1String("material") || kind == QLatin1String("hardware")) {
            QVariantList images;
            for (int k = 0; k < (kind == QLatin1String("material") ? 3 : 1); ++k)
                images << attachment(files, f + k + 1);
            data.insert(IMAGE_DATA_KEYS.value(kind), images);
            data.insert(STRUCTURED_FIELDS.value(kind).value(0), QStringLiteral("头层牛皮 %1").arg(i));
            record.insert("height", 280.0);
        } else if (kind == QLatin1String("series_plan")) {
            data.insert("section_images", QVariantMap{{"positioning", QVariantList{attachment(files, f + 2)}},
                                                      {"colors", QVariantList{attachment(files, f + 3)}}});
            data.insert(QStringLiteral("目标客群"), QStringLiteral("都市通勤女性，25–35 岁"));
        } else if (kind == QLatin1String("note") || kind == QLatin1String("text")) {
            record.insert("text_content", QStringLiteral("第 %1 张卡片的说明文字，适合放在通勤包型的旁边。").arg(i));
        } else if (kind == QLatin1String("color")) {
            data.insert("HEX", QColor::fromHsv((i * 23) % 360, 140, 180).name().toUpper());
        } else if (kind == QLatin1String("todo")) {
            data.insert("items", QVariantList{QVariantMap{{"text", "打版"}, {"completed", true}},
                                              QVariantMap{{"text", "确认五金"}}});
        } else if (kind == QLatin1String("table")) {
            data.insert("cells", QVariantList{QVariantList{"款号", "颜色", "数量"}, QVariantList{"A1", "黑", "20"}});
        } else if (kind == QLatin1String("free_text")) {
            record.insert("text_content", QStringLiteral("自由文字 %1").arg(i));
        } else if (kind == QLatin1String("brush_stroke")) {
            data.insert("points", QVariantList{QVariantList{10, 10}, QVariantList{80, 120}, QVariantList{150, 30},
                                               QVariantList{230, 150}});
        }
        record.insert("structured_data", data);
        records << record;
    }
    return records;
}

struct Board {
    QGraphicsScene scene;
    QRectF bounds;
    QList<BoardCardItem*> items;
};

void fill(Board& board, const QList<QVariantMap>& records, const QStringList& files) {
    const QString folder = QFileInfo(files.first()).absolutePath();
    BoardAssetResolver assets = [files](qint64 id) -> std::optional<QVariantMap> {
        if (id < 0 || id >= files.size()) return std::nullopt;
        return QVariantMap{{"image_path", files[int(id)]}, {"name", QStringLiteral("素材 %1").arg(id)}};
    };
    BoardAttachmentResolver attachments = [folder](const QString& name) {
        const QString path = QDir(folder).filePath(name);
        return QFileInfo(path).isFile() ? path : QString();
    };
    for (const QVariantMap& record : records) {
        auto* item = new BoardCardItem(record, assets, attachments);
        board.scene.addItem(item);
        board.items << item;
        board.bounds = board.bounds.united(item->scene_body_rect());
    }
    // Room to pan past the edges at every zoom.
    board.scene.setSceneRect(board.bounds.adjusted(-20000, -20000, 20000, 20000));
}

void set_mode(Board& board, bool naive) {
    BoardCardItem::set_naive_painting(naive);
    for (BoardCardItem* item : board.items) item->apply_painting_mode();
}

struct Frame {
    QGraphicsView* view;
    QImage image{FRAME_W, FRAME_H, QImage::Format_ARGB32_Premultiplied};
    double draw() {
        image.fill(Qt::black);  // anything the frame leaves unpainted shows
        const double start = bench::thread_cpu_ms();
        QPainter painter(&image);
        view->render(&painter);
        painter.end();
        return bench::thread_cpu_ms() - start;
    }
};

void zoom_to(QGraphicsView& view, double zoom, QPointF centre) {
    view.setTransform(QTransform::fromScale(zoom, zoom));
    view.centerOn(centre);
}

// Pans right in 40-pixel steps (then down, so a long run stays over the board).
QList<double> pan(QGraphicsView& view, Frame& frame, int steps) {
    QList<double> times;
    for (int i = 0; i < steps; ++i) {
        if ((i / 20) % 2 == 0)
            view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() + 40);
        else
            view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + 40);
        times << frame.draw();
        QCoreApplication::processEvents();
    }
    return times;
}

void print_row(const char* label, int cards, const Stats& s, double picture_mib, double peak_mib) {
    std::printf("%-34s %6d %8.1f %8.1f %6d %10.1f %9.0f\n", label, cards, s.median, s.worst, s.frames, picture_mib,
                peak_mib);
    std::fflush(stdout);
}

// ----- the editor page ---------------------------------------------------------------------

struct Resolvers {
    BoardAssetResolver assets;
    BoardAttachmentResolver attachments;
};

Resolvers resolvers(const QStringList& files) {
    const QString folder = QFileInfo(files.first()).absolutePath();
    return {[files](qint64 id) -> std::optional<QVariantMap> {
                if (id < 0 || id >= files.size()) return std::nullopt;
                return QVariantMap{{"image_path", files[int(id)]}, {"name", QStringLiteral("素材 %1").arg(id)}};
            },
            [folder](const QString& name) {
                const QString path = QDir(folder).filePath(name);
                return QFileInfo(path).isFile() ? path : QString();
            }};
}

// One synchronous repaint of the viewport, GUI-thread CPU ms.
double repaint_ms(QWidget* widget) {
    const double start = bench::thread_cpu_ms();
    widget->repaint();
    return bench::thread_cpu_ms() - start;
}

QList<double> page_pan(BoardGraphicsView* view, int steps) {
    QList<double> times;
    for (int i = 0; i < steps; ++i) {
        QScrollBar* bar = (i / 20) % 2 == 0 ? view->horizontalScrollBar() : view->verticalScrollBar();
        const double start = bench::thread_cpu_ms();
        bar->setValue(bar->value() + 40);
        view->viewport()->repaint();
        times << bench::thread_cpu_ms() - start;
        QCoreApplication::processEvents();
    }
    return times;
}

// One wheel notch over the viewport's centre and the repaint it asks for.
double wheel_step(BoardGraphicsView* view, bool in) {
    const QPointF at = QRectF(view->viewport()->rect()).center();
    QWheelEvent event(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, in ? 120 : -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    const double start = bench::thread_cpu_ms();
    QCoreApplication::sendEvent(view->viewport(), &event);
    view->viewport()->repaint();
    const double spent = bench::thread_cpu_ms() - start;
    QCoreApplication::processEvents();
    return spent;
}

void print_ms(const char* label, int cards, double ms) {
    std::printf("%-34s %6d %8.1f\n", label, cards, ms);
    std::fflush(stdout);
}

double cache_mib(BoardPictureCache* cache) { return cache->bytes_held() / 1048576.0; }

void run_page(int count, const QStringList& files, bool reference, const QString& output) {
    BoardPictureCache* cache = BoardCardItem::picture_cache();
    cache->clear();
    QPixmapCache::clear();
    QTemporaryDir dir;
    InspirationBoardRepository store(QDir(dir.path()).filePath(BOARD_DATABASE_NAME));
    const QString board_id = store.create_board(QStringLiteral("基准灵感板"));
    QVariantList cards;
    for (const QVariantMap& record : make_board(count, files)) cards << record;
    store.add_items(board_id, cards);
    store.update_board(board_id, {{"viewport_x", 800.0}, {"viewport_y", 500.0}, {"viewport_scale", 1.0}});

    const Resolvers resolve = resolvers(files);
    BoardWorkspace page(&store, resolve.assets);
    page.resize(FRAME_W + 82 + 340, FRAME_H + 110);
    page.show();
    QCoreApplication::processEvents();
    BoardGraphicsView* view = page.view;
    QWidget* viewport = view->viewport();
    std::printf("page viewport %d × %d\n", viewport->width(), viewport->height());

    // Open: read the board, build the items, fill the scene, paint at the stored viewport.
    reset_peak_rss();
    QElapsedTimer clock;
    clock.start();
    const std::optional<QVariantMap> board = store.board(board_id);
    const QList<QVariantMap> rows = store.items(board_id);
    QList<BoardCardItem*> items;
    items.reserve(rows.size());
    QRectF bounds;
    for (const QVariantMap& row : rows) {
        auto* item = new BoardCardItem(row, resolve.assets, resolve.attachments);
        page.scene->addItem(item);
        items << item;
        bounds = bounds.united(item->scene_body_rect());
    }
    const double scale = board->value("viewport_scale").toDouble();
    view->setTransform(QTransform::fromScale(scale, scale));
    view->centerOn(board->value("viewport_x").toDouble(), board->value("viewport_y").toDouble());
    viewport->repaint();
    const double first_paint = clock.elapsed();
    cache->wait_idle(600000);
    viewport->repaint();
    const double pictures = clock.elapsed() - first_paint;
    print_ms("page: open to first paint, wall", count, first_paint);
    print_ms("page: pictures drawn after it, wall", count, pictures);
    std::printf("%-34s %6d %8s %8s %6s %10.1f %9.0f\n", "page: open, memory", count, "", "", "", cache_mib(cache),
                peak_rss_mib());
    viewport->grab().save(QDir(output).filePath(QStringLiteral("page-%1-open.png").arg(count)));

    const double whole = std::min(viewport->width() / bounds.width(), viewport->height() / bounds.height()) * 0.98;
    // Wheel: 400 % → whole board → 100 %, one notch per frame, decodes left to come as they do.
    view->setTransform(QTransform::fromScale(4.0, 4.0));
    view->centerOn(bounds.center());
    viewport->repaint();
    QList<double> wheel_all, wheel_goal;
    auto record_step = [&](bool in) {
        const double ms = wheel_step(view, in);
        wheel_all << ms;
        const double now = view->scale_value();
        if (now >= 0.25 && now <= 4.0) wheel_goal << ms;
    };
    reset_peak_rss();
    while (view->scale_value() / CANVAS_ZOOM_STEP >= whole && view->scale_value() > CANVAS_MIN_ZOOM) record_step(false);
    while (view->scale_value() * CANVAS_ZOOM_STEP <= 1.0 + 1e-9) record_step(true);
    print_row("page: wheel 400 % → whole → 100 %", count, stats(wheel_all), cache_mib(cache), peak_rss_mib());
    print_row("page: wheel steps within 25–400 %", count, stats(wheel_goal), cache_mib(cache), peak_rss_mib());
    cache->wait_idle(600000);

    auto pans = [&](const char* label100, const char* label_whole) {
        view->setTransform(QTransform::fromScale(1.0, 1.0));
        view->centerOn(bounds.topLeft() + QPointF(800, 500));
        viewport->repaint();
        cache->wait_idle(600000);
        viewport->repaint();
        reset_peak_rss();
        const Stats at100 = stats(page_pan(view, 60));
        print_row(label100, count, at100, cache_mib(cache), peak_rss_mib());
        view->setTransform(QTransform::fromScale(whole, whole));
        view->centerOn(bounds.center());
        viewport->repaint();
        cache->wait_idle(600000);
        viewport->repaint();
        reset_peak_rss();
        const Stats at_whole = stats(page_pan(view, 30));
        print_row(label_whole, count, at_whole, cache_mib(cache), peak_rss_mib());
        return std::make_pair(at100, at_whole);
    };
    const auto plain = pans("page: pan at 100 %", "page: pan at whole board");
    std::printf("%-34s %6d %8s %8s %6s %10.1f\n", "  card device pixels held, MiB", count, "", "", "",
                BoardCardItem::device_cache_bytes() / 1048576.0);
    view->setTransform(QTransform::fromScale(whole, whole));
    view->centerOn(bounds.center());
    viewport->grab().save(QDir(output).filePath(QStringLiteral("page-%1-whole.png").arg(count)));
    {
        // Baseline in the same run: every card painted at every frame.
        BoardCardItem::set_device_cache_enabled(false);
        viewport->repaint();
        reset_peak_rss();
        print_row("page: pan at whole, cards painted", count, stats(page_pan(view, 30)), cache_mib(cache),
                  peak_rss_mib());
        BoardCardItem::set_device_cache_enabled(g_card_cache);
    }

    // Every card selected, the cards in 300 groups of neighbours.
    const int per_group = std::max(1, int(items.size()) / 300);
    for (int i = 0; i < items.size(); ++i) {
        items[i]->update_record(
            [&](QVariantMap& r) { r.insert("group_id", QStringLiteral("g%1").arg(i / per_group)); });
    }
    for (BoardCardItem* item : items) item->setSelected(true);
    QCoreApplication::processEvents();
    if (qEnvironmentVariableIsSet("QIMU_BENCH_PROBE")) {
        double t = bench::thread_cpu_ms();
        for (int i = 0; i < 10; ++i) page.scene->group_frames();
        std::printf("probe group_frames %.2f ms\n", (bench::thread_cpu_ms() - t) / 10);
        t = bench::thread_cpu_ms();
        for (int i = 0; i < 10; ++i) page.scene->selectedItems();
        std::printf("probe selectedItems %.2f ms\n", (bench::thread_cpu_ms() - t) / 10);
        t = bench::thread_cpu_ms();
        for (int i = 0; i < 10; ++i) page.scene->items(UNSORTED_ITEMS);
        std::printf("probe items unsorted %.2f ms\n", (bench::thread_cpu_ms() - t) / 10);
        t = bench::thread_cpu_ms();
        for (int i = 0; i < 10; ++i) page.minimap->source_rect();
        std::printf("probe minimap source %.2f ms\n", (bench::thread_cpu_ms() - t) / 10);
        t = bench::thread_cpu_ms();
        for (int i = 0; i < 10; ++i) page.minimap->repaint();
        std::printf("probe minimap repaint %.2f ms\n", (bench::thread_cpu_ms() - t) / 10);
        std::fflush(stdout);
    }
    const auto selected = pans("page: pan at 100 %, all selected", "page: pan at whole, all selected");
    std::printf("all-selected / plain pan median: 100 %% %.2f, whole board %.2f\n",
                selected.first.median / std::max(0.001, plain.first.median),
                selected.second.median / std::max(0.001, plain.second.median));
    viewport->grab().save(QDir(output).filePath(QStringLiteral("page-%1-selected.png").arg(count)));

    // The same comparison interleaved: short runs of plain and all-selected frames over the same
    // path take turns, so that load changing during the run weighs on both alike.
    auto interleaved = [&](double zoom, QPointF centre, const char* label) {
        QList<double> plain_ms, selected_ms;
        for (int round = 0; round < 12; ++round) {
            for (int pass = 0; pass < 2; ++pass) {
                const bool all = (round + pass) % 2 == 1;
                // One selection change each way, not one per card.
                if (all) {
                    QPainterPath everything;
                    everything.addRect(bounds.adjusted(-1000, -1000, 1000, 1000));
                    page.scene->setSelectionArea(everything, Qt::ReplaceSelection, Qt::IntersectsItemBoundingRect);
                } else {
                    page.scene->clearSelection();
                }
                QCoreApplication::processEvents();
                view->setTransform(QTransform::fromScale(zoom, zoom));
                view->centerOn(centre);
                viewport->repaint();
                viewport->repaint();
                (all ? selected_ms : plain_ms) << page_pan(view, 10);
            }
        }
        const Stats p = stats(plain_ms), a = stats(selected_ms);
        std::printf("%-34s %6d %8.1f %8.1f %6d  (plain %.1f / %.1f, ratio of medians %.2f)\n", label, count, a.median,
                    a.worst, a.frames, p.median, p.worst, a.median / std::max(0.001, p.median));
        std::fflush(stdout);
    };
    interleaved(1.0, bounds.topLeft() + QPointF(800, 500), "page: interleaved, selected 100 %");
    interleaved(whole, bounds.center(), "page: interleaved, selected whole");
    for (BoardCardItem* item : items) item->setSelected(true);
    QCoreApplication::processEvents();

    QList<double> minimap;
    for (int i = 0; i < 20; ++i) minimap << repaint_ms(page.minimap);
    print_row("page: minimap repaint", count, stats(minimap), cache_mib(cache), peak_rss_mib());

    if (reference) {
        // The naive painting path of the card items, a few frames at 100 %.
        BoardCardItem::set_naive_painting(true);
        for (BoardCardItem* item : items) item->apply_painting_mode();
        for (BoardCardItem* item : items) item->setSelected(false);
        view->setTransform(QTransform::fromScale(1.0, 1.0));
        view->centerOn(bounds.topLeft() + QPointF(800, 500));
        print_row("page reference: pan at 100 %", count, stats(page_pan(view, 3)), 0, peak_rss_mib());
        BoardCardItem::set_naive_painting(false);
        for (BoardCardItem* item : items) item->apply_painting_mode();
    }
    cache->wait_idle(600000);
}

// The property panel and the image dialogs over 24-megapixel pictures: a series plan with 100
// section images, a gallery of 12, the viewer's fitted picture. The baseline is one full-size
// decode of one such picture on the GUI thread, which the straightforward widgets did per image.
void run_dialogs(const QStringList& files) {
    QStringList big;
    for (const QString& path : files)
        if (QImageReader(path).size() == QSize(6000, 4000)) big << path;
    if (big.isEmpty()) return;
    QTemporaryDir dir;
    InspirationBoardRepository store(dir.filePath("boards.sqlite"));
    const AssetResolver resolver = [&big](qint64 id) -> std::optional<QVariantMap> {
        return QVariantMap{{"id", id}, {"name", QStringLiteral("图 %1").arg(id)},
                           {"image_path", big[int(id) % big.size()]}};
    };
    BoardWorkspace page(&store, resolver);
    page.resize(1600, 1000);
    page.show();
    QCoreApplication::processEvents();
    BoardPictureCache* cache = BoardCardItem::picture_cache();
    cache->clear();

    QElapsedTimer timer;
    timer.start();
    const QImage full = QImageReader(big.first()).read();
    const double baseline = timer.nsecsElapsed() / 1e6;
    std::printf("\n%-44s %8.1f ms (%dx%d)\n", "baseline: one full decode on the GUI thread", baseline, full.width(),
                full.height());

    QVariantMap sections;
    const QStringList keys{"positioning", "usage_scenes", "bag_shapes", "colors", "materials", "hardware", "graphics"};
    for (int i = 0; i < 100; ++i) {
        QVariantList list = sections.value(keys[i % keys.size()]).toList();
        list << QVariantMap{{"source", "library"}, {"asset_id", i}, {"name", QStringLiteral("图 %1").arg(i)}};
        sections.insert(keys[i % keys.size()], list);
    }
    QVariantMap record{{"id", "s1"}, {"item_type", "series_plan"}, {"x", 0.0}, {"y", 0.0}, {"width", 470.0},
                       {"height", 1200.0}, {"structured_data", QVariantMap{{"section_images", sections}}}};
    auto* card = new BoardCardItem(record, [&resolver](qint64 id) { return resolver(id); });
    page.scene->addItem(card);
    double cold_cpu = 0, warm_cpu = 0;
    const auto rebuild = [&](double* cpu) {
        // The form built and painted once; deferred work (thumbnail requests) runs after.
        timer.restart();
        const double cpu_start = qimu::bench::thread_cpu_ms();
        page._rebuild_properties({card});
        page.properties->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        *cpu = qimu::bench::thread_cpu_ms() - cpu_start;
        QCoreApplication::processEvents();
        return ms;
    };
    const double cold = rebuild(&cold_cpu);
    const double warm = rebuild(&warm_cpu);
    timer.restart();
    cache->wait_idle(600000);
    QCoreApplication::processEvents();
    const double thumbnails = timer.nsecsElapsed() / 1e6;
    std::printf("%-44s %8.1f ms (%.3f × baseline; GUI CPU %.1f ms)\n", "panel rebuild, series plan of 100, cold",
                cold, cold / baseline, cold_cpu);
    std::printf("%-44s %8.1f ms (%.3f × baseline; GUI CPU %.1f ms)\n", "panel rebuild, series plan of 100, again",
                warm, warm / baseline, warm_cpu);
    std::printf("%-44s %8.1f ms\n", "  its thumbnails decoded after it", thumbnails);

    cache->clear();
    QVariantList twelve;
    for (int i = 0; i < 12; ++i) twelve << QVariantMap{{"source", "library"}, {"asset_id", 200 + i}, {"name", "g"}};
    timer.restart();
    {
        ImageGalleryDialog gallery(&page, twelve, "材质图片", 12, &page);
        gallery.show();
        QCoreApplication::processEvents();
        const double opened = timer.nsecsElapsed() / 1e6;
        std::printf("%-44s %8.1f ms (%.3f × baseline)\n", "gallery of 12 opened", opened, opened / baseline);
        timer.restart();
        cache->wait_idle(600000);
        QCoreApplication::processEvents();
        std::printf("%-44s %8.1f ms\n", "  its icons decoded after it", timer.nsecsElapsed() / 1e6);
    }

    cache->clear();
    timer.restart();
    BoardImageViewerDialog viewer(&page, {QVariantMap{{"source", "library"}, {"asset_id", 300}}}, 0, &page);
    viewer.show();
    // Shown fitted: a picture on screen made from one at least the shown size (the full one, or a
    // decoded one that the cache holds), not a smaller one scaled up while the fitted one decodes.
    const auto fitted_shown = [&] {
        const QPixmap shown = viewer.image_label()->pixmap();
        if (shown.isNull()) return false;
        return viewer.full_loaded() || cache->bytes_held() >= 0.9 * shown.width() * shown.height() * 4;
    };
    while (!fitted_shown() && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double fitted = timer.nsecsElapsed() / 1e6;
    std::printf("%-44s %8.1f ms (%.3f × baseline)\n", "viewer: fitted picture shown", fitted, fitted / baseline);
    while (!viewer.full_loaded() && timer.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::printf("%-44s %8.1f ms\n", "viewer: full picture arrived", timer.nsecsElapsed() / 1e6);
    // The floor of the fitted picture: the same file decoded as far down as the decoder scales
    // it while loading (a JPEG's DCT scaling) and still covers the fitted size, nothing else.
    // Three times: the first on this thread also pays for the decoder's fresh buffers.
    const QSize box = viewer.image_label()->pixmap().size();
    QList<double> floors;
    QSize decoded;
    for (int round = 0; round < 3; ++round) {
        timer.restart();
        decoded = decode_image_shrunk(big[300 % big.size()], box).image.size();
        floors << timer.nsecsElapsed() / 1e6;
    }
    const double floor_ms = *std::min_element(floors.begin(), floors.end());
    std::printf("%-44s %8.1f ms (%dx%d, first %.1f ms; viewer %.2f × this)\n", "floor: the DCT-scaled decode alone",
                floor_ms, decoded.width(), decoded.height(), floors.first(), fitted / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::none_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--default-allocator") == 0; }))
        qimu::platform::tune_allocator();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    register_font_substitutions();
    QString output = QDir::tempPath() + "/qimu-bench-board-canvas";
    QString files_dir = QDir::tempPath() + "/qimu-bench-board-canvas-files";
    QList<int> counts{300, 3000};
    bool reference = true;
    bool page_only = false;
    bool dialogs_only = false;
    bool whole_only = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--cards" && i + 1 < args.size()) {
            counts.clear();
            for (const QString& n : args[++i].split(',')) counts << n.toInt();
        } else if (args[i] == "--no-reference") {
            reference = false;
        } else if (args[i] == "--page-only") {
            page_only = true;
        } else if (args[i] == "--dialogs-only") {
            dialogs_only = true;
        } else if (args[i] == "--default-allocator") {
            // taken before the application started
        } else if (args[i] == "--no-card-cache") {
            g_card_cache = false;
            BoardCardItem::set_device_cache_enabled(false);
        } else if (args[i] == "--no-frame-layer") {
            BoardGroupScene::set_frame_layer_enabled(false);
        } else if (args[i] == "--whole-only") {
            whole_only = true;
            page_only = false;
        } else if (args[i] == "--files" && i + 1 < args.size()) {
            files_dir = args[++i];
        } else {
            output = args[i];
        }
    }
    QDir().mkpath(output);
    const QStringList files = make_files(files_dir);
    if (dialogs_only) {
        run_dialogs(files);
        return 0;
    }
    BoardPictureCache* cache = BoardCardItem::picture_cache();
    if (qEnvironmentVariableIsSet("QIMU_BENCH_SERVE_ALL")) cache->set_still_wanted({});
    auto cache_mib = [cache] { return cache->bytes_held() / 1048576.0; };

    std::printf("%-34s %6s %8s %8s %6s %10s %9s\n", "stage", "cards", "median", "worst", "frames", "pictures",
                "peak RSS");
    std::printf("%-34s %6s %8s %8s %6s %10s %9s\n", "", "", "ms", "ms", "", "MiB", "MiB");
    if (!whole_only)
        for (int count : counts) run_page(count, files, reference, output);
    QList<std::pair<int, Stats>> warm_pans;
    for (int count : counts) {
        if (page_only) break;
        cache->clear();
        Board board;
        fill(board, make_board(count, files), files);
        QGraphicsView view(&board.scene);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setFrameShape(QFrame::NoFrame);
        view.setBackgroundBrush(QColor(0xF7, 0xF5, 0xF0));
        view.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
        view.resize(FRAME_W, FRAME_H);
        view.show();
        QCoreApplication::processEvents();
        Frame frame{&view};
        const double whole = std::min(FRAME_W / board.bounds.width(), FRAME_H / board.bounds.height()) * 0.98;
        const QPointF start = board.bounds.topLeft() + QPointF(FRAME_W / 2.0, FRAME_H / 2.0);

        // Reference path first, a few frames: every picture decoded at full size at each paint.
        set_mode(board, true);
        reset_peak_rss();
        zoom_to(view, 1.0, start);
        if (reference) print_row("reference: pan at 100 %", count, stats(pan(view, frame, 3)), 0, peak_rss_mib());
        if (reference && count <= 300) {
            reset_peak_rss();
            zoom_to(view, whole, board.bounds.center());
            print_row("reference: whole board", count, stats({frame.draw()}), 0, peak_rss_mib());
        }
        set_mode(board, false);

        if (whole_only) {
            // Profiling aid: only the whole-board pan, warm, many frames.
            zoom_to(view, whole, board.bounds.center());
            frame.draw();
            cache->wait_idle(600000);
            frame.draw();
            QList<double> times;
            for (int k = 0; k < 8; ++k) {
                zoom_to(view, whole, board.bounds.center());
                frame.draw();
                times << pan(view, frame, 30);
            }
            print_row("whole board pan, warm", count, stats(times), cache_mib(), peak_rss_mib());
            view.setScene(nullptr);
            continue;
        }
        // 100 %: a cold pass (decodes still coming), then the same path warm.
        reset_peak_rss();
        zoom_to(view, 1.0, start);
        print_row("pan at 100 %, cold", count, stats(pan(view, frame, 60)), cache_mib(), peak_rss_mib());
        cache->wait_idle(600000);
        reset_peak_rss();
        zoom_to(view, 1.0, start);
        frame.draw();
        const Stats warm = stats(pan(view, frame, 60));
        warm_pans << std::make_pair(count, warm);
        print_row("pan at 100 %, warm", count, warm, cache_mib(), peak_rss_mib());
        zoom_to(view, 1.0, board.bounds.topLeft() + QPointF(800, 500));
        frame.draw();
        cache->wait_idle(600000);
        frame.draw();
        frame.image.save(QDir(output).filePath(QStringLiteral("board-%1-100.png").arg(count)));

        // The whole board: its first frame, then panning once decodes settled.
        reset_peak_rss();
        zoom_to(view, whole, board.bounds.center());
        print_row("whole board, first frame", count, stats({frame.draw()}), cache_mib(), peak_rss_mib());
        cache->wait_idle(600000);
        frame.draw();
        reset_peak_rss();
        print_row("whole board pan, warm", count, stats(pan(view, frame, 30)), cache_mib(), peak_rss_mib());
        std::printf("%-34s %6d %8s %8s %6s %10.1f\n", "  card device pixels held, MiB", count, "", "", "",
                    BoardCardItem::device_cache_bytes() / 1048576.0);
        {
            // Baseline in the same run: every card painted at every frame.
            BoardCardItem::set_device_cache_enabled(false);
            zoom_to(view, whole, board.bounds.center());
            frame.draw();
            reset_peak_rss();
            print_row("whole board pan, cards painted", count, stats(pan(view, frame, 30)), cache_mib(),
                      peak_rss_mib());
            BoardCardItem::set_device_cache_enabled(g_card_cache);
        }
        zoom_to(view, whole, board.bounds.center());
        frame.draw();
        if (qEnvironmentVariableIsSet("QIMU_BENCH_DEBUG")) {
            for (int k = 0; k < 30 && k < board.items.size(); ++k) {
                BoardCardItem* it = board.items[k];
                const QString path = IMAGE_CARD_TYPES.contains(it->item_type()) ? it->_main_image_path() : QString();
                std::printf("%d %s pos=%.0f,%.0f z=%.0f vis=%d path=%s\n", k, qPrintable(it->item_type()),
                            it->pos().x(), it->pos().y(), it->zValue(), int(it->isVisible()), qPrintable(path));
            }
        }
        frame.image.save(QDir(output).filePath(QStringLiteral("board-%1-whole.png").arg(count)));

        // Wheel steps from 400 % to the whole board: the first frame after each step.
        reset_peak_rss();
        QList<double> wheel;
        for (double zoom = 4.0; zoom > whole; zoom /= 1.25) {
            zoom_to(view, zoom, board.bounds.center());
            wheel << frame.draw();
            QCoreApplication::processEvents();
        }
        print_row("wheel step 400 % → whole, 1st frame", count, stats(wheel), cache_mib(), peak_rss_mib());
        cache->wait_idle(600000);
        view.setScene(nullptr);
    }
    if (warm_pans.size() == 2 && warm_pans[0].second.median > 0)
        std::printf("\nwarm pan at 100 %%: %d cards / %d cards = %.2f\n", warm_pans[1].first, warm_pans[0].first,
                    warm_pans[1].second.median / warm_pans[0].second.median);
    std::printf("frames written to %s\n", qPrintable(output));
    return 0;
}
