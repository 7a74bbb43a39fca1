// Card grid timing on a generated library: set_records plus first paint, one wheel step, one
// card-size slider step, at 1,000, 10,000 and 100,000 records. Runs offscreen.
//
//   bench_asset_grid [--screenshot-size WxH]

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "core/image_codec.h"
#include "views/asset_grid.h"
#include "views/preview_loader.h"

using namespace qimu;

namespace {

constexpr int DISTINCT_IMAGES = 240;

long rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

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

QList<QVariantMap> make_records(int count, const QString& pool) {
    QList<QVariantMap> records;
    records.reserve(count);
    const QStringList materials = {QStringLiteral("牛皮"), QStringLiteral("羊皮"), QStringLiteral("帆布")};
    for (int id = 1; id <= count; ++id) {
        records.append({{QStringLiteral("id"), id},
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

double ms(QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    QTemporaryDir temp;
    const QString pool = temp.filePath(QStringLiteral("pool"));
    make_thumbnails(pool);
    std::printf("%8s %14s %12s %12s %12s %12s %8s %8s %10s\n", "records", "set+paint ms", "previews ms", "scroll ms",
                "scroll max", "slider ms", "cards", "cache", "RSS KiB");
    for (int count : {1000, 10000, 100000}) {
        const QList<QVariantMap> records = make_records(count, pool);
        QScrollArea area;
        area.setWidgetResizable(true);
        area.resize(1400, 900);
        auto* grid = new AssetGrid(temp.filePath(QStringLiteral("thumbs")));
        area.setWidget(grid);
        area.show();
        QCoreApplication::processEvents();

        QElapsedTimer timer;
        timer.start();
        grid->set_records(records);
        area.viewport()->repaint();
        const double first_paint = ms(timer);
        grid->preview_loader()->wait_idle(60000);
        area.viewport()->repaint();
        const double previews = ms(timer);

        QScrollBar* bar = area.verticalScrollBar();
        const int wheel_step = 3 * bar->singleStep();
        std::vector<double> steps;
        for (int i = 0; i < 60; ++i) {
            timer.restart();
            bar->setValue(bar->value() + wheel_step);
            area.viewport()->repaint();
            steps.push_back(ms(timer));
            QCoreApplication::processEvents();
        }
        std::sort(steps.begin(), steps.end());
        std::vector<double> slider;
        for (int width : {220, 230, 240, 250, 260, 270}) {
            timer.restart();
            grid->set_card_width(width);
            area.viewport()->repaint();
            slider.push_back(ms(timer));
            QCoreApplication::processEvents();
        }
        std::sort(slider.begin(), slider.end());
        grid->preview_loader()->wait_idle(60000);
        std::printf("%8d %14.1f %12.1f %12.2f %12.2f %12.1f %8lld %8d %10ld\n", count, first_paint, previews,
                    steps[steps.size() / 2], steps.back(), slider[slider.size() / 2],
                    static_cast<long long>(grid->cards().size()), grid->preview_cache().size(), rss_kib());
        std::fflush(stdout);
    }
    return 0;
}
