// The sheet editor and its print preview on a sheet with 12 product pictures of 24 megapixels
// (6000 × 4000 JPEGs) and 14 material rows (three preview pages): an image drag step (a mouse move
// to the repainted editor under the image cell), a zoom change (75 % and back, repainted), opening
// the print preview (dialog built, all three pages painted) and a preview scroll step (40 px,
// viewport repainted). Each step runs with the caches (pictures kept at the size they are drawn,
// preview pages painted once) and, in the same run, on the reference path without them (pictures
// decoded at full size and scaled at every paint, preview pages painted at every paint).
// Figures are GUI-thread CPU ms (median and worst) and wall ms. Runs offscreen.
//
//   bench_pattern_sheet_editor [--steps N] [--reference-steps N]

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "bench_support.h"
#include "core/image_codec.h"
#include "library/theme.h"
#include "pattern_sheets/pattern_sheet_editor.h"

using namespace qimu;

namespace {

// The heading printed by main spells out 12 pictures, so change the two together.
constexpr int PICTURES = 12;

// Times in milliseconds. A figure without steps stays all zero, and print_row relies on that to
// avoid a division by zero.
struct Figure {
    double cpu_median = 0, cpu_worst = 0, wall_median = 0;
    int steps = 0;
};

// Takes copies because it sorts them. CPU and wall times are sorted apart, so the two medians may
// come from different steps. With an even count the upper middle value is used: of 4 steps, the
// third smallest. Both lists must be equally long, since only the first is checked for being
// empty.
Figure summarise(QList<double> cpu, QList<double> wall) {
    Figure f;
    if (cpu.isEmpty()) return f;
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    f.cpu_median = cpu[cpu.size() / 2];
    f.cpu_worst = cpu.last();
    f.wall_median = wall[wall.size() / 2];
    f.steps = int(cpu.size());
    return f;
}

// Calls step with 0, 1, 2 and so on. The wall timer starts before the CPU reading and is read
// after it, so the wall time encloses the CPU time.
template <class Step>
Figure measure(int steps, Step step) {
    QList<double> cpu, wall;
    for (int i = 0; i < steps; ++i) {
        QElapsedTimer timer;
        timer.start();
        const double start = bench::thread_cpu_ms();
        step(i);
        cpu.append(bench::thread_cpu_ms() - start);
        wall.append(timer.nsecsElapsed() / 1e6);
    }
    return summarise(cpu, wall);
}

// The hue moves by 29 degrees per index, so indexes 0 to 11 start at 0 to 319 and no two of the
// twelve pictures are alike.
QByteArray photo(int index) {
    QImage image(6000, 4000, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 6000, 4000);
    gradient.setColorAt(0, QColor::fromHsv((index * 29) % 360, 180, 230));
    gradient.setColorAt(1, QColor::fromHsv((index * 29 + 140) % 360, 200, 90));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QPen(Qt::white, 40));
    for (int i = 0; i < 40; ++i) painter.drawEllipse(QPoint(300 + i * 140, 2000), 250 + i * 10, 900);
    painter.end();
    return encode_jpeg(image, 88);
}

// The last column divides the reference CPU median by the cached one: 120 ms against 8 ms prints
// 15.0x, and values above 1 mean the caches help.
void print_row(const char* step, const Figure& cached, const Figure& reference) {
    std::printf("%-26s %8.1f %8.1f %8.1f  | %9.1f %9.1f %9.1f  | %6.1fx\n", step, cached.cpu_median, cached.cpu_worst,
                cached.wall_median, reference.cpu_median, reference.cpu_worst, reference.wall_median,
                cached.cpu_median > 0 ? reference.cpu_median / cached.cpu_median : 0.0);
}

// The first paint and the opening of the preview are measured once, so their median and worst are
// equal.
struct Result {
    Figure first_paint, drag, zoom, preview_open, preview_scroll;
};

// Builds its own editor and dialog on each call, so the two paths start from new widgets. The
// order matters: the drag needs the loaded sheet at 100 %, and the preview shows the sheet as the
// drag and zoom left it.
Result run(const PatternSheetStore& store, const PatternSheet& sheet, bool caches, int steps) {
    Result result;
    PatternSheetEditorCanvas editor([&store](const QString& asset) { return store.resolve_asset(asset); });
    ProductImageCanvas* canvas = editor.product_image_canvas;
    // Set before the sheet is loaded and painted, so the first paint already takes the chosen
    // path.
    canvas->set_draw_cache_enabled(caches);
    editor.set_zoom(100);
    editor.load_sheet(sheet);
    QImage frame(editor.size(), QImage::Format_ARGB32_Premultiplied);
    // Paints only the canvas's rectangle, as a drag would. It holds the frame by reference and
    // therefore draws into whichever image is current.
    const auto repaint_cell = [&] {
        QPainter painter(&frame);
        editor.render(&painter, canvas->pos(), QRegion(canvas->geometry()));
    };
    result.first_paint = measure(1, [&](int) { repaint_cell(); });

    // Drag the first picture by 3 px per step.
    const QPointF start = canvas->image_rect(canvas->images()[0]).center();
    // sendEvent runs the handler before it returns, so no event loop is needed and the repaint
    // that follows a move sees its result.
    QMouseEvent press(QEvent::MouseButtonPress, start, canvas->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(canvas, &press);
    result.drag = measure(steps, [&](int i) {
        // The offsets grow by 3 and 2 px and wrap together: step 0 gives (3, 2), step 29 gives (0,
        // 0) and step 30 starts again. The picture thus stays within 87 by 58 px of its start for
        // any number of steps.
        const QPointF at = start + QPointF(3 * (i + 1) % 90, 2 * (i + 1) % 60);
        QMouseEvent move(QEvent::MouseMove, at, canvas->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
        repaint_cell();
    });
    // Ends the drag before the zoom is measured; otherwise the canvas would still have a button
    // press open.
    QMouseEvent release(QEvent::MouseButtonRelease, start, canvas->mapToGlobal(start), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(canvas, &release);

    // Capped at 6 because each step paints the whole editor. Even steps go to 75 % and odd ones
    // back to 100 %, so an even count ends at full size.
    result.zoom = measure(std::min(steps, 6), [&](int i) {
        editor.set_zoom(i % 2 == 0 ? 75 : 100);
        frame = QImage(editor.size(), QImage::Format_ARGB32_Premultiplied);
        editor.render(&frame);
    });

    // A copy, because both runs share the same sheet and must begin from the same state.
    PatternSheet shown = sheet;
    editor.apply_to_sheet(shown);
    const PatternSheetRenderer renderer(DEFAULT_PATTERN_SHEET_FONT, store.root());
    // Lives outside the measured function because the scroll steps below still need the dialog.
    std::unique_ptr<PatternSheetPrintPreviewDialog> dialog;
    result.preview_open = measure(1, [&](int) {
        dialog = std::make_unique<PatternSheetPrintPreviewDialog>(shown, renderer);
        for (PatternSheetPreviewPage* page : dialog->pages()) page->set_page_cache_enabled(caches);
        dialog->resize(1080, 780);
        // grab paints a page even while the dialog is hidden, so pages that would lie outside the
        // window are counted too.
        for (PatternSheetPreviewPage* page : dialog->pages()) page->grab();
    });
    // Shown and laid out after the timing, so that the viewport size and scroll range read below
    // are settled.
    dialog->show();
    QApplication::processEvents();
    QScrollArea* scroll = dialog->scroll_area();
    QImage view(scroll->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    result.preview_scroll = measure(steps, [&](int i) {
        QScrollBar* bar = scroll->verticalScrollBar();
        // At least 1, since the next line takes a remainder by it. With a maximum of 1000, step 24
        // reaches 1000 and wraps to the top.
        const int span = std::max(1, bar->maximum());
        bar->setValue((40 * (i + 1)) % span);
        scroll->viewport()->render(&view);
    });
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin while it is being built.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    register_font_substitutions();
    int steps = 40;
    int reference_steps = 4;
    const QStringList args = app.arguments();
    // Stops one short of the end so that an option has a value after it; an option in last place
    // is ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--steps") steps = args[i + 1].toInt();
        if (args[i] == "--reference-steps") reference_steps = args[i + 1].toInt();
    }

    QTemporaryDir dir;
    PatternSheetStore store(dir.filePath("pattern_sheets"));
    PatternSheet sheet = store.create();
    std::fprintf(stderr, "writing %d pictures of 6000 x 4000 ...\n", PICTURES);
    for (int i = 0; i < PICTURES; ++i) {
        sheet.images.append(store.import_image_bytes(sheet.sheet_id, photo(i), ".jpg", 1.5));
    }
    auto_layout_images(sheet.images, 1.6);
    sheet.materials = QList<PatternSheetMaterial>(14);
    store.save(sheet);

    std::fprintf(stderr, "with caches ...\n");
    const Result cached = run(store, sheet, true, steps);
    std::fprintf(stderr, "reference ...\n");
    // Fewer steps than the cached run by default, 4 against 40, as each one is much slower. The
    // ratio compares medians, so the counts need not match.
    const Result reference = run(store, sheet, false, reference_steps);

    std::printf("12 pictures of 24 MP, 14 material rows (3 preview pages); GUI-thread CPU ms\n");
    std::printf("%-26s %8s %8s %8s  | %9s %9s %9s  | %7s\n", "step", "median", "worst", "wall", "ref med", "ref worst",
                "ref wall", "ratio");
    print_row("first paint (decode)", cached.first_paint, reference.first_paint);
    print_row("image drag step", cached.drag, reference.drag);
    print_row("zoom change", cached.zoom, reference.zoom);
    print_row("open preview (3 pages)", cached.preview_open, reference.preview_open);
    print_row("preview scroll step", cached.preview_scroll, reference.preview_scroll);
    std::printf("steps: %d with caches, %d reference\n", cached.drag.steps, reference.drag.steps);
    return 0;
}
