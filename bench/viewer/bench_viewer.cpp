// The full-resolution viewer with a 40-megapixel JPEG, offscreen, in one run on one machine:
//   - thumbnail shown: from opening the viewer until the canvas paints the asset's thumbnail;
//   - full image shown: from opening until the canvas paints the decoded original, against the
//     codec facade's own full decode of the same file measured in the same run;
//   - preloaded step: from "next" until the canvas has painted the neighbour that was preloaded;
//   - GUI stall: the longest lateness of a 5 ms timer on the GUI thread while all of this runs.
// Goals: thumbnail < 50 ms, full image <= facade decode + 10 %, step < 30 ms, stall <= 50 ms.
//
//   bench_viewer [repetitions=3] [folder=/tmp]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPaintEvent>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QVariantMap>

#include "bench_support.h"
#include "core/image_codec.h"
#include "library/library_repository.h"
#include "library/thumbnail_utils.h"
#include "views/image_preview_dialog.h"
#include "views/image_viewer_canvas.h"

using namespace qimu;
using qimu::bench::thread_cpu_ms;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Photo-like content (gradients, a soft shape, mild noise) so the JPEG decodes like a photo.
QImage photo(int width, int height, int variant) {
    QImage image(width, height, QImage::Format_RGBA8888);
    quint32 seed = 12345u + quint32(variant);
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        const double fy = double(y) / height;
        for (int x = 0; x < width; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const int noise = int(seed >> 28) - 8;
            const double fx = double(x) / width;
            const double shape = std::hypot(fx - 0.5, fy - 0.5) < 0.25 ? 1.0 : 0.0;
            p[0] = uchar(std::clamp(int(120 + 80 * fx + 40 * shape + noise + 10 * variant), 0, 255));
            p[1] = uchar(std::clamp(int(90 + 60 * fy - 30 * shape + noise), 0, 255));
            p[2] = uchar(std::clamp(int(60 + 50 * std::sin(fx * 12) + noise), 0, 255));
            p[3] = 255;
        }
    }
    return image;
}

// Counts the canvas's paints and remembers what it last painted, so "shown" means painted.
class PaintProbe : public QObject {
public:
    explicit PaintProbe(ImageViewerCanvas* canvas) : canvas_(canvas) { canvas->installEventFilter(this); }
    int paints = 0;
    qint64 last_cache_key = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The canvas paints right after this, within the same dispatch.
        if (watched == canvas_ && event->type() == QEvent::Paint) {
            ++paints;
            last_cache_key = canvas_->pixmap().cacheKey();
        }
        return false;
    }

private:
    ImageViewerCanvas* canvas_;
};

// Measures how late a 5 ms timer fires: the GUI thread's longest stall. On a crowded machine a
// stall can also be the thread waiting for a core, so the GUI thread's own CPU time within each
// interval is kept too: the longest interval of work is what the viewer itself blocked.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const double elapsed = clock_.nsecsElapsed() / 1e6;
            const double cpu = thread_cpu_ms();
            if (elapsed - 5.0 > worst) {
                worst = elapsed - 5.0;
                worst_at = ms_since(started_) - elapsed;
            }
            worst_busy = std::max(worst_busy, cpu - cpu_);
            cpu_ = cpu;
            clock_.restart();
        });
    }
    void start() {
        worst = 0;
        worst_at = 0;
        worst_busy = 0;
        started_ = Clock::now();
        cpu_ = thread_cpu_ms();
        clock_.start();
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double worst = 0;
    double worst_at = 0;    // when the longest stall began, in ms after start
    double worst_busy = 0;  // the most CPU time the GUI thread spent between two ticks

private:
    Clock::time_point started_;
    double cpu_ = 0;
    QTimer timer_;
    QElapsedTimer clock_;
};

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    const auto start = Clock::now();
    while (!done()) {
        if (ms_since(start) > timeout_ms) return false;
        // Sleeps until an event or 2 ms pass: a GUI thread that polls would itself hog a core.
        QEventLoop loop;
        QTimer::singleShot(2, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

struct Run {
    double thumbnail_ms = 0;
    double full_ms = 0;
    double step_ms = 0;
    double stall_ms = 0;
    double busy_ms = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, QString(argv[1]).toInt()) : 3;
    QTemporaryDir dir(QString(argc > 2 ? argv[2] : "/tmp") + "/qimu-bench-viewer-XXXXXX");
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    qputenv("QIMU_DATA_DIR", QFile::encodeName(dir.filePath("data")));
    const QString thumbs = dir.filePath("thumbs");

    // Three 7744 × 5164 (40.0 MP) JPEGs: the opened asset and its two neighbours.
    const QSize size(7744, 5164);
    std::printf("generating %d x %d JPEGs (%.1f MP)...\n", size.width(), size.height(),
                size.width() * double(size.height()) / 1e6);
    std::fflush(stdout);
    QList<AssetRecord> records;
    for (int i = 1; i <= 3; ++i) {
        const QString path = dir.filePath(QStringLiteral("photo%1.jpg").arg(i));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(encode_jpeg(photo(size.width(), size.height(), i), 90)) < 0)
            return 1;
        file.close();
        create_thumbnail(path, thumbnail_path(i, thumbs));
        records << QVariantMap{{"id", i}, {"name", QStringLiteral("photo%1").arg(i)}, {"image_path", path}};
    }
    const QString opened = records.at(1).value("image_path").toString();
    std::printf("file size %.1f MB, pool threads %d\n", QFile(opened).size() / 1e6,
                QThreadPool::globalInstance()->maxThreadCount());

    // The facade's own decode, alone, before and after the viewer runs (median of all).
    std::vector<double> facade;
    auto facade_decode = [&] {
        const auto start = Clock::now();
        const QImage image = decode_image(opened);
        facade.push_back(ms_since(start));
        if (image.size() != size) std::fprintf(stderr, "unexpected size\n");
    };
    decode_image(opened);  // warm the libraries and the page cache
    {
        const auto start = Clock::now();
        QImage image = decode_image(opened);
        const double decode_ms = ms_since(start);
        const auto prepare_start = Clock::now();
        image = viewer_display_image(std::move(image));
        std::printf("decode %.1f ms, display preparation %.1f ms\n", decode_ms, ms_since(prepare_start));
    }

    StallMeter stall;
    // The machine's own noise: how late the timer fires with nothing to do.
    stall.start();
    spin_until([] { return false; }, 3000);
    stall.stop();
    const double idle_stall = stall.worst;
    // The first viewer of a process also loads fonts and styles; that is start-up, not viewing.
    {
        const auto start = Clock::now();
        ImagePreviewDialog warm(records, 2, nullptr, nullptr, nullptr, true, true, thumbs);
        warm.resize(1600, 1000);
        warm.show();
        spin_until([&] { return warm.canvas()->isVisible(); }, 5000);
        QApplication::processEvents();
        std::printf("first viewer of the process: %.1f ms to show (not counted)\n", ms_since(start));
    }
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();

    std::vector<Run> runs;
    for (int r = 0; r < repetitions; ++r) {
        facade_decode();
        Run run;
        stall.start();
        const auto open_start = Clock::now();
        auto dialog = std::make_unique<ImagePreviewDialog>(records, 2, nullptr, nullptr, nullptr, true, true, thumbs);
        const double construct_ms = ms_since(open_start);
        dialog->resize(1600, 1000);
        PaintProbe probe(dialog->canvas());
        dialog->show();
        const qint64 thumb_key = dialog->canvas()->pixmap().cacheKey();
        if (!spin_until([&] { return probe.paints > 0 && probe.last_cache_key == thumb_key; }, 5000)) {
            std::fprintf(stderr, "thumbnail never painted\n");
            return 1;
        }
        run.thumbnail_ms = ms_since(open_start);
        std::printf("  (viewer built in %.1f ms, thumbnail painted at %.1f ms)\n", construct_ms, run.thumbnail_ms);
        if (!spin_until(
                [&] {
                    return dialog->decoded_on_screen() &&
                           probe.last_cache_key == dialog->canvas()->pixmap().cacheKey() &&
                           probe.last_cache_key != thumb_key;
                },
                60000)) {
            std::fprintf(stderr, "full image never painted\n");
            return 1;
        }
        run.full_ms = ms_since(open_start);
        if (r == 0) {
            for (int k = 0; k < 2; ++k) {
                const auto paint_start = Clock::now();
                dialog->canvas()->repaint();
                std::printf("  (one paint of the full image: %.1f ms)\n", ms_since(paint_start));
            }
        }

        // Wait for the neighbours' preloads, then step.
        if (!spin_until([&] { return dialog->is_cached(2) && QThreadPool::globalInstance()->activeThreadCount() == 0; },
                        60000)) {
            std::fprintf(stderr, "neighbour never preloaded\n");
            return 1;
        }
        spin_until([] { return false; }, 50);  // let the paints of the preload settle
        const int paints = probe.paints;
        const auto step_start = Clock::now();
        dialog->next_image();
        const qint64 step_key = dialog->canvas()->pixmap().cacheKey();
        if (!spin_until([&] { return probe.paints > paints && probe.last_cache_key == step_key; }, 5000) ||
            !dialog->decoded_on_screen()) {
            std::fprintf(stderr, "step never painted the neighbour\n");
            return 1;
        }
        run.step_ms = ms_since(step_start);
        spin_until([] { return false; }, 100);
        stall.stop();
        run.stall_ms = stall.worst;
        run.busy_ms = stall.worst_busy;
        const double stall_at = stall.worst_at;
        const auto close_start = Clock::now();
        dialog.reset();
        const double close_ms = ms_since(close_start);
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
        std::printf("  (longest stall began %.0f ms after opening; closing the viewer took %.1f ms)\n", stall_at,
                    close_ms);
        runs.push_back(run);
        std::printf(
            "run %d: thumbnail %.1f ms, full %.1f ms, step %.1f ms, stall %.1f ms (busy %.1f), facade %.1f ms\n", r + 1,
            run.thumbnail_ms, run.full_ms, run.step_ms, run.stall_ms, run.busy_ms, facade.back());
        std::fflush(stdout);
    }
    facade_decode();

    std::vector<double> thumb, full, step, stalls, busy;
    for (const Run& run : runs) {
        thumb.push_back(run.thumbnail_ms);
        full.push_back(run.full_ms);
        step.push_back(run.step_ms);
        stalls.push_back(run.stall_ms);
        busy.push_back(run.busy_ms);
    }
    const double facade_ms = median(facade);
    const double worst_stall = *std::max_element(stalls.begin(), stalls.end());
    std::printf("\n%-34s %10s %14s %s\n", "measure (median)", "ms", "goal", "");
    auto line = [](const char* name, double value, const QString& goal, bool ok) {
        std::printf("%-34s %10.1f %14s %s\n", name, value, qPrintable(goal), ok ? "ok" : "MISSED");
    };
    line("thumbnail shown", median(thumb), "< 50", median(thumb) < 50);
    line("full image shown", median(full), QStringLiteral("<= %1").arg(facade_ms * 1.1, 0, 'f', 1),
         median(full) <= facade_ms * 1.1);
    line("facade decode (same file)", facade_ms, "", true);
    line("preloaded step", median(step), "< 30", median(step) < 30);
    line("longest GUI stall (worst run)", worst_stall, "<= 50", worst_stall <= 50);
    const double worst_busy = *std::max_element(busy.begin(), busy.end());
    line("  of it GUI-thread work (worst run)", worst_busy, "<= 50", worst_busy <= 50);
    line("same timer, idle machine noise", idle_stall, "", true);
    return 0;
}
