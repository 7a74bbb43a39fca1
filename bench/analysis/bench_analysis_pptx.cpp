// Exports analysis reports as editable decks, the way the result panel does on the GUI thread,
// and compares the time with the floor of writing the same picture bytes once.
//
//   bench_analysis_pptx [output-folder] [repeats]
//
// With an output folder, the decks stay there for a look, together with one deck per demo module
// (demo-<module>.pptx).
// Cases: the hot-product demo report (no pictures, many chapters), and a brand demo report with
// eight reference photos of about 10 MB each. Floor, measured in the same run: the same photo
// bytes written to one file with fsync, then hashed with SHA-256 (an export writes the deck,
// verifies it and hashes it, so it cannot be faster than this).

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ai/analysis/analysis_pptx_export.h"
#include "ai/services/local_mock_provider.h"
#include "core/hashing.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

struct Timing {
    double plan_ms = 0;
    double build_ms = 0;
    double save_ms = 0;
    double total_ms() const { return plan_ms + build_ms + save_ms; }
    qint64 size = 0;
    int slides = 0;
    int pictures = 0;
};

// A noisy photo-like JPEG: noise does not compress, so the file lands near the wanted size.
QString make_photo(const QString& path, int index) {
    QImage image(2560, 1920, QImage::Format_RGBA8888);
    QRandomGenerator random(static_cast<quint32>(index + 1));
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) row[x] = random.generate() | 0xff000000u;
    }
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(encode_jpeg(image, 92));
    return path;
}

double floor_ms(const QStringList& photos, const QString& target) {
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const QString& photo : photos) {
        QFile in(photo);
        in.open(QIODevice::ReadOnly);
        const QByteArray bytes = in.readAll();
        qint64 written = 0;
        while (written < bytes.size()) {
            const auto n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
            if (n <= 0) break;
            written += n;
        }
    }
    ::fsync(fd);
    ::close(fd);
    const QString digest = sha256_file(target);
    Q_UNUSED(digest);
    return timer.nsecsElapsed() / 1e6;
}

Timing export_once(const AnalysisReport& report, const QString& destination) {
    Timing t;
    QElapsedTimer timer;
    timer.start();
    AnalysisReportPptxExporter exporter(report);
    t.plan_ms = timer.nsecsElapsed() / 1e6;
    timer.restart();
    exporter.build();
    t.build_ms = timer.nsecsElapsed() / 1e6;
    timer.restart();
    const AnalysisPptxExportResult result = exporter.export_to(destination);
    t.save_ms = timer.nsecsElapsed() / 1e6;
    t.size = result.size_bytes;
    t.slides = result.slide_count;
    t.pictures = result.picture_count;
    return t;
}

Timing median(std::vector<Timing> runs) {
    std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.total_ms() < b.total_ms(); });
    return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QTemporaryDir temp;
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temp.path();
    const int repeats = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    QDir().mkpath(folder);

    std::fprintf(stderr, "making 8 photos …\n");
    QStringList photos;
    qint64 photo_bytes = 0;
    for (int i = 0; i < 8; ++i) {
        photos << make_photo(QDir(folder).filePath(QStringLiteral("photo-%1.jpg").arg(i + 1)), i);
        photo_bytes += QFileInfo(photos.last()).size();
    }

    LocalMockAnalysisProvider provider;
    const AnalysisReport hot = provider.analyze(AnalysisRequest({.module_key = MODULE_HOT_PRODUCT}));
    const AnalysisReport brand = provider.analyze(AnalysisRequest({.module_key = MODULE_BRAND, .image_paths = photos}));

    std::vector<Timing> hot_runs, brand_runs;
    std::vector<double> floors;
    for (int i = 0; i < repeats; ++i) {
        floors.push_back(floor_ms(photos, QDir(folder).filePath(QStringLiteral("floor.bin"))));
        hot_runs.push_back(export_once(hot, QDir(folder).filePath(QStringLiteral("hot.pptx"))));
        brand_runs.push_back(export_once(brand, QDir(folder).filePath(QStringLiteral("brand.pptx"))));
    }
    std::sort(floors.begin(), floors.end());
    const double floor = floors[floors.size() / 2];
    const Timing h = median(hot_runs), b = median(brand_runs);

    std::printf("analysis deck export, median of %d runs (wall clock, ms)\n", repeats);
    std::printf("chapters in the hot-product report: %zu; photos: 8, %.1f MB in all\n", hot.sections().size(),
                photo_bytes / 1e6);
    std::printf("%-22s %8s %8s %8s %8s %7s %9s %9s %8s\n", "case", "plan", "build", "save+ver", "total", "slides",
                "pictures", "deck MB", "× floor");
    for (const auto& [name, t] : {std::pair{"hot product (demo)", h}, std::pair{"brand + 8 photos", b}}) {
        std::printf("%-22s %8.1f %8.1f %8.1f %8.1f %7d %9d %9.2f %8.2f\n", name, t.plan_ms, t.build_ms, t.save_ms,
                    t.total_ms(), t.slides, t.pictures, t.size / 1e6, t.total_ms() / floor);
    }
    std::printf("floor: write %.1f MB with fsync + SHA-256: %.1f ms\n", photo_bytes / 1e6, floor);
    if (argc > 1) {
        for (const QString& module : MODULE_KEYS) {
            const auto result =
                export_analysis_report_pptx(provider.analyze(AnalysisRequest({.module_key = module})),
                                            QDir(folder).filePath(QStringLiteral("demo-%1.pptx").arg(module)));
            std::printf("%s: %d slides\n", qPrintable(result.path), result.slide_count);
        }
    }
    return 0;
}
