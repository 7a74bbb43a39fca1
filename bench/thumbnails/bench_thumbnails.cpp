// Thumbnail speed in one run on one machine: our create_thumbnail (decode with JPEG
// shrink-on-load, border detection, Lanczos fit, grey canvas, PNG with the version entry,
// atomic replace) against the vipsthumbnail program (Debian's libvips-tools) making a 360 × 270
// PNG of the same file. Also shows libvips' thumbnail call in-process, without the program's
// start-up, for reference. Ratio = vipsthumbnail time / our time: at least 1.0 is the goal.
//
//   bench_thumbnails [repetitions=7] [folder=/tmp]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

// glib names a struct member `signals`, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/image_codec.h"
#include "library/thumbnail_utils.h"

using namespace qimu;

namespace {

// Photo-like content: smooth gradients, a few soft shapes, mild noise, and letterbox bars of
// 8 % top and bottom so that border detection has something to cut.
QImage photo(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    const int bar = height * 8 / 100;
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        const double fy = double(y) / height;
        for (int x = 0; x < width; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28) - 8;
            if (y < bar || y >= height - bar) {
                p[0] = p[1] = p[2] = uchar(std::clamp(noise / 4 + 2, 0, 255));
            } else {
                const double fx = double(x) / width;
                const double d = std::hypot(fx - 0.5, fy - 0.5);
                const double shape = d < 0.25 ? 1.0 : 0.0;
                p[0] = uchar(std::clamp(int(120 + 80 * fx + 40 * shape + noise), 0, 255));
                p[1] = uchar(std::clamp(int(90 + 60 * fy - 30 * shape + noise), 0, 255));
                p[2] = uchar(std::clamp(int(60 + 50 * std::sin(fx * 12) + noise), 0, 255));
            }
            p[3] = 255;
        }
    }
    return image;
}

double median_ms(int repetitions, const std::function<void()>& run) {
    run();  // warm caches and libraries
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, QString(argv[1]).toInt()) : 7;
    QTemporaryDir dir(QString(argc > 2 ? argv[2] : "/tmp") + "/qimu-bench-thumbs-XXXXXX");
    const QString vipsthumbnail = QStandardPaths::findExecutable("vipsthumbnail");
    if (vipsthumbnail.isEmpty()) {
        std::fprintf(stderr, "vipsthumbnail not found (Debian package libvips-tools)\n");
        return 1;
    }
    if (vips_init(argv[0]) != 0) return 1;

    struct Case {
        const char* label;
        QString file;
        int width, height;
        bool jpeg;
    };
    std::vector<Case> cases{
        {"24 MP JPEG (6000 x 4000)", dir.filePath("photo24.jpg"), 6000, 4000, true},
        {"1.7 MP JPEG (1600 x 1067)", dir.filePath("photo17.jpg"), 1600, 1067, true},
        {"2.7 MP PNG (2016 x 1344)", dir.filePath("photo27.png"), 2016, 1344, false},
    };
    for (const Case& c : cases) {
        const QImage image = photo(c.width, c.height);
        QFile f(c.file);
        f.open(QIODevice::WriteOnly);
        f.write(c.jpeg ? encode_jpeg(image, 90) : encode_png(image.convertToFormat(QImage::Format_RGB888)));
    }

    std::printf("repetitions: %d (median), vips concurrency: %d\n\n", repetitions, vips_concurrency_get());
    std::printf("| image | create_thumbnail ms | vipsthumbnail ms | ratio | libvips in-process ms |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    bool goal = true;
    for (const Case& c : cases) {
        const QString ours = dir.filePath("ours.png");
        const QString theirs = dir.filePath("theirs.png");
        CropBox box;
        const double ours_ms = median_ms(repetitions, [&] { box = create_thumbnail(c.file, ours, THUMB_SIZE); });
        const double theirs_ms = median_ms(repetitions, [&] {
            if (QProcess::execute(vipsthumbnail, {c.file, "-s", "360x270", "-o", theirs}) != 0)
                std::fprintf(stderr, "vipsthumbnail failed on %s\n", qPrintable(c.file));
        });
        const QByteArray name = QFile::encodeName(c.file);
        const double inproc_ms = median_ms(repetitions, [&] {
            VipsImage* out = nullptr;
            void* buffer = nullptr;
            size_t length = 0;
            if (vips_thumbnail(name.constData(), &out, 360, "height", 270, "size", VIPS_SIZE_DOWN, nullptr) == 0) {
                vips_pngsave_buffer(out, &buffer, &length, nullptr);
                g_object_unref(out);
                g_free(buffer);
            }
        });
        const double ratio = theirs_ms / ours_ms;
        goal = goal && ratio >= 1.0;
        std::printf("| %s | %.1f | %.1f | %.2f | %.1f |\n", c.label, ours_ms, theirs_ms, ratio, inproc_ms);
        std::fprintf(stderr, "  %s: crop (%d, %d, %d, %d)\n", c.label, box.left, box.top, box.right, box.bottom);
    }
    std::printf("\ngoal (every ratio >= 1.0): %s\n", goal ? "met" : "NOT met");
    return 0;
}
