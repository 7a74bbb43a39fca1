// Card grid timing on a generated library: set_records plus first paint, the id index, one wheel
// step, one card-size slider step, at 1,000, 10,000 and 100,000 records. Runs offscreen.
//
//   bench_asset_grid           timing table
//   bench_asset_grid --demo    a window with 50 generated assets and the details panel, for a look

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSplitter>
#include <QScrollBar>
#include <QTemporaryDir>

#include "core/image_codec.h"
#include "library/theme.h"
#include "views/asset_grid.h"
#include "views/details_panel.h"
#include "views/preview_loader.h"

using namespace qimu;

namespace {

// Records take their picture by id % 240, so drawing and encoding cost the same at all three
// sizes. At 100,000 records, about 417 records share a file.
constexpr int DISTINCT_IMAGES = 240;

// Resident memory of the whole process, not of one grid, in the kB unit the kernel prints. It
// takes the line "VmRSS:   5120 kB", cuts the six-character label, trims, and keeps the first
// word, 5120. Gives -1 where the file cannot be opened or has no such line.
long rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Writes 0.png to 239.png, the names that make_records builds its paths from. Since 37 and 360
// share no factor, the 240 hues all differ: picture 10 gets hue 370 % 360 = 10.
void make_thumbnails(const QString& dir) {
    QDir().mkpath(dir);
    for (int i = 0; i < DISTINCT_IMAGES; ++i) {
        QImage image(360, 270, QImage::Format_RGBA8888);
        image.fill(QColor::fromHsv((i * 37) % 360, 120, 220));
        QPainter painter(&image);
        painter.setPen(QPen(Qt::black, 6));
        painter.drawEllipse(QRect(60 + i % 50, 40, 200, 180));
        painter.end();
        QFile file(QDir(dir).filePath(QStringLiteral("%1.png").arg(i)));
        file.open(QIODevice::WriteOnly);
        file.write(encode_png(image));
    }
}

// Everything follows from the id, so runs are repeatable. Id 4 gets the second material, model
// number M-4, rating S and picture 4.png; id 240 wraps round to 0.png. Multiples of 3 have an
// empty model number.
QList<AssetRecord> make_records(int count, const QString& pool) {
    QList<AssetRecord> records;
    records.reserve(count);
    const QStringList materials = {QStringLiteral("牛皮"), QStringLiteral("羊皮"), QStringLiteral("帆布")};
    for (int id = 1; id <= count; ++id) {
        records.append(QVariantMap{{QStringLiteral("id"), id},
                        {QStringLiteral("name"), QStringLiteral("包款 %1").arg(id)},
                        {QStringLiteral("model_no"), id % 3 ? QStringLiteral("M-%1").arg(id) : QString()},
                        {QStringLiteral("material_tags"), materials[id % 3]},
                        {QStringLiteral("color_tags"), QStringLiteral("黑")},
                        {QStringLiteral("rating"), QStringLiteral("SABC").mid(id % 4, 1)},
                        {QStringLiteral("favorite"), id % 5 == 0 ? 1 : 0},
                        {QStringLiteral("image_path"), QDir(pool).filePath(QStringLiteral("%1.png").arg(id % DISTINCT_IMAGES))},
                        {QStringLiteral("deleted"), 0}});
    }
    return records;
}

// Reads the timer without stopping or resetting it, so successive readings add up until restart()
// is called.
double ms(QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

}  // namespace

int run_demo(const QString& pool) {
    QList<AssetRecord> records = make_records(50, pool);
    // Ids start at 1, so index 3 is the record with id 4, which is also the first selected card
    // and the one in the panel.
    records[3].insert(QStringLiteral("source_page_url"), QStringLiteral("https://shop.example.com/item?id=3&from=radar"));
    records[3].insert(QStringLiteral("source_domain"), QStringLiteral("shop.example.com"));
    records[3].insert(QStringLiteral("style_tags"), QStringLiteral("通勤,极简"));
    records[3].insert(QStringLiteral("folder_display"), QStringLiteral("春季，样品"));
    records[3].insert(QStringLiteral("created_at"), QStringLiteral("2026-12-14 09:30:00"));
    QSplitter window;
    window.resize(1400, 900);
    // Neither widget gets a parent here: addWidget hands both to the splitter, which deletes them
    // when it leaves scope.
    auto* grid = new AssetGrid(QDir::tempPath());
    auto* panel = new DetailsPanel;
    window.addWidget(grid);
    window.addWidget(panel);
    window.setSizes({1060, 340});
    window.show();
    grid->set_records(records);
    grid->set_selected_ids({4, 5, 6});
    panel->set_record(records[3].toMap(), 1);
    panel->set_save_status(QStringLiteral("已保存"), QStringLiteral("saved"));
    return QApplication::exec();
}

int main(int argc, char** argv) {
    const bool demo = argc > 1 && QByteArray(argv[1]) == "--demo";
    // Qt reads the platform name while QApplication is constructed, so this must come first. A
    // value already in the environment wins, and the demo keeps the normal platform because it
    // needs a visible window.
    if (!demo && qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    apply_fixed_light_palette(&app);
    QTemporaryDir temp;
    const QString pool = temp.filePath(QStringLiteral("pool"));
    make_thumbnails(pool);
    if (demo) return run_demo(pool);
    std::printf("%8s %14s %12s %12s %12s %12s %12s %8s %8s %10s\n", "records", "set+paint ms", "id index ms", "previews ms",
                "scroll ms", "scroll max", "slider ms", "cards", "cache", "RSS KiB");
    for (int count : {1000, 10000, 100000}) {
        const QList<AssetRecord> records = make_records(count, pool);
        AssetGrid grid_widget(temp.filePath(QStringLiteral("thumbs")));
        AssetGrid* grid = &grid_widget;
        grid->resize(1400, 900);
        // Showing the empty grid and handling its events here keeps window creation out of the
        // first-paint figure.
        grid->show();
        QCoreApplication::processEvents();

        QElapsedTimer timer;
        timer.start();
        grid->set_records(records);
        // repaint() paints before it returns; update() would only queue the paint and leave it out
        // of the reading.
        grid->viewport()->repaint();
        const double first_paint = ms(timer);
        // An id that is not shown: the lookup indexes every record before it can say so.
        QElapsedTimer index_timer;
        index_timer.start();
        grid->asset_index(-1);
        const double id_index = ms(index_timer);
        grid->preview_loader()->wait_idle(60000);
        grid->viewport()->repaint();
        // The timer has run since before set_records, so this figure also contains the first paint
        // and the id lookup: 20 ms, 5 ms and a 100 ms wait would give at least 125.
        const double previews = ms(timer);

        QScrollBar* bar = grid->verticalScrollBar();
        // Three single steps match Qt's default of three lines per wheel notch.
        const int wheel_step = 3 * bar->singleStep();
        std::vector<double> steps;
        for (int i = 0; i < 60; ++i) {
            timer.restart();
            // The scroll bar clamps at its maximum, so once the end is reached further steps
            // measure a repaint alone.
            bar->setValue(bar->value() + wheel_step);
            grid->viewport()->repaint();
            steps.push_back(ms(timer));
            // Runs after the reading is stored, so queued work is handled between steps without
            // being counted in them.
            QCoreApplication::processEvents();
        }
        // Sorting puts the median at index 30 of 60 and the worst step at the back; both are
        // printed.
        std::sort(steps.begin(), steps.end());
        std::vector<double> slider;
        for (int width : {220, 230, 240, 250, 260, 270}) {
            timer.restart();
            grid->set_card_width(width);
            grid->viewport()->repaint();
            slider.push_back(ms(timer));
            QCoreApplication::processEvents();
        }
        std::sort(slider.begin(), slider.end());
        // Lets preview work started by the width changes settle before cache size and memory are
        // read.
        grid->preview_loader()->wait_idle(60000);
        std::printf("%8d %14.1f %12.1f %12.1f %12.2f %12.2f %12.1f %8lld %8d %10ld\n", count, first_paint, id_index, previews,
                    steps[steps.size() / 2], steps.back(), slider[slider.size() / 2],
                    static_cast<long long>(grid->cards().size()), grid->preview_cache().size(), rss_kib());
        // Output to a pipe is buffered in blocks; flushing shows a finished row while the next,
        // larger size runs.
        std::fflush(stdout);
    }
    return 0;
}
