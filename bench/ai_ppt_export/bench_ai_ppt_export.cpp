// Export time of a 30-slide presentation with ten pictures, against the same deck without its
// pictures in the same run. Run by hand in the release preset:
//   build/release/bench/ai_ppt_export/bench_ai_ppt_export [runs]

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "ai/ppt/ai_ppt_export.h"
#include "bench_support.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

// A photo-like picture: gradients and shapes compress like a real photograph, not like a flat fill.
QString write_photo(const QString& path, int width, int height, int seed, const char* format) {
    // The seed alone decides the content, so every run exports the same pictures. Seed 9 gives the
    // gradient hues 423 % 360 = 63 and 543 % 360 = 183.
    QImage image(width, height, QImage::Format_RGB888);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor::fromHsv((seed * 47) % 360, 90, 200));
    gradient.setColorAt(1, QColor::fromHsv((seed * 47 + 120) % 360, 140, 90));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 60; ++i) {
        // The alpha of 160 lets overlapping ellipses blend, which adds many more colours than the
        // 60 brushes have.
        painter.setBrush(QColor::fromHsv((seed * 13 + i * 29) % 360, 120, 80 + (i * 37) % 170, 160));
        painter.setPen(Qt::NoPen);
        // The large multipliers scatter the centres, and the remainders keep them inside the
        // picture. With seeds up to 9 the products stay far below the int limit.
        painter.drawEllipse(QPoint((i * 7919 + seed * 104729) % width, (i * 6271 + seed * 1299709) % height),
                            40 + (i * 53) % 300, 30 + (i * 97) % 240);
    }
    // The painter must let go of the image before it is encoded.
    painter.end();
    // Compared by content. Any format other than "WEBP" is written as JPEG.
    const QByteArray bytes = QByteArray(format) == "WEBP" ? encode_webp(image, 85) : encode_jpeg(image, 88);
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

// Called with an empty list, it builds the same slides, layouts and image slots, only without
// source paths, so the decks differ in nothing but their pictures.
PptProject deck(const QStringList& pictures) {
    PptProject project;
    project.title = QStringLiteral("秋冬箱包系列企划");
    project.theme_id = QStringLiteral("fashion_luxe");
    // A copy, from which every layout with "image" in its name is removed, so the text slides
    // never ask for a picture. At least one layout must remain, as the remainder below divides by
    // their number.
    QStringList text_layouts = SUPPORTED_LAYOUT_TYPES;
    text_layouts.removeIf([](const QString& type) { return type.contains(QStringLiteral("image")); });
    int picture = 0;
    for (int i = 0; i < 30; ++i) {
        PptSlide slide;
        // Every third slide is an image layout: ten of them; the others cycle through the rest.
        if (i % 3 == 1) {
            slide.layout_type =
                i % 2 ? QStringLiteral("image_left_text_right") : QStringLiteral("text_left_image_right");
        } else {
            // The index counts the image slides too, so slides 0, 2, 3 and 5 take the entries 0,
            // 2, 3 and 5, wrapping at the end of the list.
            slide.layout_type = text_layouts.at(i % text_layouts.size());
        }
        slide.title = QStringLiteral("第 %1 页 · 皮料与五金的取舍").arg(i + 1);
        slide.subtitle = QStringLiteral("面向通勤人群的轻量化托特包");
        slide.bullets = {QStringLiteral("头层牛皮柔软耐磨"), QStringLiteral("锌合金扣件经过盐雾测试"),
                         QStringLiteral("可放入十四寸电脑"), QStringLiteral("底部加固防止变形")};
        if (i % 3 == 1) {
            ImageSlot slot;
            slot.source_type = QStringLiteral("local_file");
            // Ten image slides and ten pictures use each entry once; the remainder lets a shorter
            // list repeat. The tenth picture lands on slide index 28.
            if (!pictures.isEmpty()) slot.source_path = pictures.at(picture % pictures.size());
            // The crop mode alternates in step with the layout: index 1 has picture 0, on the left
            // with "cover", and index 4 has picture 1, on the right with "contain".
            slot.crop_mode = picture % 2 ? QStringLiteral("contain") : QStringLiteral("cover");
            slide.image_slots << slot;
            ++picture;
        }
        project.slides << slide;
    }
    return project;
}

// Both times of one export, kept together so that they can be sorted as a pair.
struct Figure {
    double wall_ms;
    double cpu_ms;
};

// Sorted by wall time alone; the CPU time returned is that of the same run, not a median of its
// own. Seven runs give the fourth fastest. The list must not be empty.
Figure median_of(QList<Figure> runs) {
    std::sort(runs.begin(), runs.end(), [](const Figure& a, const Figure& b) { return a.wall_ms < b.wall_ms; });
    return runs.at(runs.size() / 2);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An argument that is not a number counts as 0 and so gives one run.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    QTemporaryDir dir;
    QStringList pictures;
    for (int i = 0; i < 10; ++i) {
        pictures << write_photo(dir.filePath(QStringLiteral("photo%1.%2").arg(i).arg(i == 9 ? "webp" : "jpg")), 4000,
                                3000, i, i == 9 ? "WEBP" : "JPEG");
    }
    const PptProject with_pictures = deck(pictures);
    const PptProject without = deck({});
    // The same ten places with JPEG only: what the WebP's PNG stand-in costs.
    const PptProject jpeg_only = deck(pictures.mid(0, 9) << pictures.first());
    // In the order of the decks below: with pictures, without, and JPEG only.
    QList<Figure> a, b, c;
    qint64 size = 0;
    int placed = 0;
    for (int run = 0; run < runs; ++run) {
        // Alternating, so that a change of load falls on both.
        for (int which = 0; which < 3; ++which) {
            QElapsedTimer clock;
            clock.start();
            const double cpu = bench::thread_cpu_ms();
            const AiPptExportResult result = export_ai_pptx(which == 0   ? with_pictures
                                                            : which == 1 ? without
                                                                         : jpeg_only,
                                                            dir.filePath(QStringLiteral("deck.pptx")));
            // The initialisers are evaluated from left to right, so the wall time is read before
            // the CPU time.
            const Figure figure{double(clock.nsecsElapsed()) / 1e6, bench::thread_cpu_ms() - cpu};
            (which == 0 ? a : which == 1 ? b : c) << figure;
            // The size and the number of pictures in the report belong to the deck with all ten
            // pictures, from its last run.
            if (which == 0) {
                size = result.size_bytes;
                placed = result.picture_count;
            }
        }
    }
    const Figure with_figure = median_of(a);
    const Figure without_figure = median_of(b);
    const Figure jpeg_figure = median_of(c);
    std::printf("30 slides, %d pictures placed (4000x3000, 9 JPEG + 1 WebP), %.1f MB file, %d runs\n", placed,
                size / 1048576.0, runs);
    std::printf("%-28s %10s %10s\n", "", "wall ms", "cpu ms");
    std::printf("%-28s %10.1f %10.1f\n", "with ten pictures", with_figure.wall_ms, with_figure.cpu_ms);
    std::printf("%-28s %10.1f %10.1f\n", "same deck, no pictures", without_figure.wall_ms, without_figure.cpu_ms);
    std::printf("%-28s %10.1f %10.1f\n", "ten pictures, JPEG only", jpeg_figure.wall_ms, jpeg_figure.cpu_ms);
    std::printf("ratio (with / without): %.2f wall, %.2f cpu\n", with_figure.wall_ms / without_figure.wall_ms,
                with_figure.cpu_ms / without_figure.cpu_ms);
    return 0;
}
