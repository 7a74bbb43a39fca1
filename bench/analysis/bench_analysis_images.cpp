// Preparing a brand request's reference images for Gemini, against two ways of decoding them:
//   (a) the codec facade with shrink-on-load into the 1280 box (the floor for any preparation);
//   (b) a full QImageReader decode with auto-transform, then smooth scaling.
// Eight 6000 × 4000 JPEGs carrying EXIF orientation 6 are generated first. Each way runs on the
// same files in the same process; times are medians of the runs, peak RSS growth is measured per
// way by resetting the kernel's high-water mark (/proc/self/clear_refs) before it.
//
//   bench_analysis_images [runs=3]

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include "ai/services/gemini_analysis_provider.h"
#include "core/image_codec.h"
#include "core/json.h"
#include "platform/platform.h"

using namespace qimu;

namespace {

// The field name has to include its colon. For a line such as "VmRSS:   123456 kB" the name is cut
// off, the rest trimmed, and the first word gives 123456. A missing file or field gives -1.
long proc_status_kib(const char* field) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

void reset_peak() {
    // Free heap goes back to the kernel before the mark is reset; the other way round, the new
    // peak would start from memory the previous way had already released.
    malloc_trim(0);
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly)) file.write("5");
}

QByteArray with_exif_orientation(const QByteArray& jpeg, quint16 orientation) {
    // The explicit lengths are needed because the bytes contain zeros, at which the constructor
    // would otherwise stop.
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18);
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray(6, '\0');
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // The length counts its own two bytes: 6 + 26 = 32 bytes of payload give 34, written high byte
    // first as 00 22.
    const int length = payload.size() + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

// A photo-like frame: gradients and shapes, so the JPEG sizes are those of real product shots.
QImage synthetic_photo(int seed) {
    QImage image(6000, 4000, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 6000, 4000);
    // The seed turns the hues in steps of 40 degrees, wrapping at 360: seed 7 runs from 280 to
    // 400, which is 40.
    gradient.setColorAt(0, QColor::fromHsv((seed * 40) % 360, 90, 230));
    gradient.setColorAt(1, QColor::fromHsv((seed * 40 + 120) % 360, 160, 90));
    p.fillRect(image.rect(), gradient);
    p.setPen(Qt::NoPen);
    // The multipliers scatter 40 translucent ellipses over the frame at places and in colours that
    // depend on the seed, so the eight files differ in content.
    for (int i = 0; i < 40; ++i) {
        p.setBrush(QColor::fromHsv((seed * 17 + i * 29) % 360, 180, 200, 160));
        p.drawEllipse(QPoint((i * 733 + seed * 97) % 6000, (i * 419 + seed * 53) % 4000), 300 + i * 7, 200 + i * 5);
    }
    return image;
}

struct Result {
    double median_ms = 0;
    long peak_growth_kib = 0;
};

// Needs at least one run, which main ensures. Times come from all the runs, memory growth from the
// first alone.
Result measure(int runs, const std::function<void()>& work) {
    reset_peak();
    const long before = proc_status_kib("VmRSS:");
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // Later runs would work on heap memory the first one left behind, so only the first shows
        // what the work needs from a fresh start. The mark does not fall by itself and has to be
        // read right here.
        if (i == 0) peak = proc_status_kib("VmHWM:") - before;
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], peak};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    // The limit is in megabytes per decoded image; one full frame takes 6000 × 4000 × 4 bytes,
    // about 92 MB.
    QImageReader::setAllocationLimit(1024);

    QTemporaryDir dir;
    QStringList paths;
    qint64 source_bytes = 0;
    for (int i = 0; i < 8; ++i) {
        const QByteArray jpeg = with_exif_orientation(encode_jpeg(synthetic_photo(i), 92), 6);
        const QString path = dir.filePath(QStringLiteral("photo-%1.jpg").arg(i + 1));
        QFile file(path);
        // A short write would leave a truncated JPEG for every way to read, so the run ends
        // instead.
        if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size()) return 1;
        source_bytes += jpeg.size();
        paths << path;
    }
    std::printf("8 JPEGs 6000x4000, EXIF orientation 6, %.1f MB in all; %d runs, median\n", source_bytes / 1e6, runs);

    const Result facade = measure(runs, [&] {
        for (const QString& path : paths) {
            const QImage image = decode_image(path, QSize(1280, 1280));
            // Orientation 6 turns the 6000 × 4000 frame upright, so fitting it into the box gives
            // about 853 × 1280. Any other height means the rotation or the scaling did not happen,
            // and the timing would compare different work.
            if (image.height() != 1280) std::abort();
        }
    });
    const Result reader = measure(runs, [&] {
        for (const QString& path : paths) {
            QImageReader r(path);
            r.setAutoTransform(true);
            // The whole frame is decoded and turned before it is scaled, so this way pays for all
            // 24 million pixels in both time and memory.
            const QImage image = r.read().scaled(1280, 1280, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            if (image.height() != 1280) std::abort();
        }
    });

    // Secrets are held in memory, so the user's key ring stays out of it. The provider only
    // prepares images and builds the body here; main sends no request.
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto store = std::make_shared<GeminiCredentialStore>(
        std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets), QHash<QString, QString>{});
    GeminiAnalysisProvider provider(store);
    AnalysisRequestFields fields;
    fields.module_key = MODULE_BRAND;
    fields.image_paths = paths;
    const AnalysisRequest request(fields);
    std::vector<PreparedGeminiImage> images;
    // Each run replaces the images of the one before, and those of the last run feed the payload
    // and step measurements below, so this has to come first.
    const Result prepare = measure(runs, [&] { images = provider._prepare_images(request); });

    qint64 body_bytes = 0;
    const Result body = measure(runs, [&] {
        body_bytes = to_json_text(provider.build_payload(request, images), JsonWriteStyle::compact()).size();
    });
    qint64 jpeg_bytes = 0;
    for (const PreparedGeminiImage& image : images) jpeg_bytes += image.byte_count();

    // Where the time over (a) goes: the steps after the decode, over the eight prepared images.
    std::vector<QByteArray> jpegs;
    std::vector<QImage> flats;
    for (const PreparedGeminiImage& image : images) {
        // The prepared images carry base64 text. It is turned back into JPEG bytes and RGB32
        // pixels before any clock starts, so the steps below time the codec alone.
        jpegs.push_back(QByteArray::fromBase64(image.data().toLatin1()));
        flats.push_back(QImage::fromData(jpegs.back()).convertToFormat(QImage::Format_RGB32));
    }
    const Result encode = measure(runs, [&] {
        for (const QImage& flat : flats) encode_jpeg(flat, JPEG_QUALITY);
    });
    // Both checks decode the same bytes from memory, so they differ only in the decoder and
    // include no file reading.
    const Result check_facade = measure(runs, [&] {
        for (const QByteArray& jpeg : jpegs) decode_image_data(jpeg);
    });
    const Result check_qt = measure(runs, [&] {
        for (const QByteArray& jpeg : jpegs) QImage::fromData(jpeg, "JPEG");
    });
    std::printf("steps: encode q90 %.1f ms, round-trip decode facade %.1f ms, QImage %.1f ms\n", encode.median_ms,
                check_facade.median_ms, check_qt.median_ms);

    std::printf("%-40s %10s %16s\n", "way", "ms", "peak RSS +MiB");
    std::printf("%-40s %10.1f %16.1f\n", "(a) facade decode, shrink-on-load", facade.median_ms,
                facade.peak_growth_kib / 1024.0);
    std::printf("%-40s %10.1f %16.1f\n", "(b) QImageReader full + smooth scale", reader.median_ms,
                reader.peak_growth_kib / 1024.0);
    std::printf("%-40s %10.1f %16.1f\n", "_prepare_images (brand, 8 images)", prepare.median_ms,
                prepare.peak_growth_kib / 1024.0);
    // With 600 ms for preparing, 500 ms for (a) and 2400 ms for (b), this prints 1.20 and 4.00:
    // the cost over the floor, and the gain over the full decode.
    std::printf("prepare / (a) = %.2f   (b) / prepare = %.2f\n", prepare.median_ms / facade.median_ms,
                reader.median_ms / prepare.median_ms);
    // The size is read from the first image and stands for all eight, which come from frames of
    // equal size; an empty list prints 0x0.
    std::printf("prepared %dx%d each, JPEG %.2f MB in all; body %lld bytes, built and serialised in %.1f ms\n",
                images.empty() ? 0 : images[0].width(), images.empty() ? 0 : images[0].height(), jpeg_bytes / 1e6,
                static_cast<long long>(body_bytes), body.median_ms);
    return 0;
}
