// One "capture_complete" of a 25 MiB image inside the host process: the framed request read from
// a buffer, the Base64 decoded, the image verified by a full decode, staged, and the draft
// rewritten as "ready". Prints the time of each step and the whole, best of the runs.
//
//   bench_native_host [runs=3]

#include <chrono>
#include <cstdio>

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "capture/capture_drafts.h"
#include "capture/native_messaging_host.h"

namespace {

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

// Noise does not compress, so a PNG of this many pixels lands just under the 25 MiB limit.
QByteArray noise_png() {
    int side = 2940;
    while (true) {
        QImage image(side, side, QImage::Format_RGB888);
        QRandomGenerator random(7);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
            for (int i = 0; i < image.bytesPerLine() / 4; ++i) line[i] = random.generate();
        }
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG", 0);
        if (bytes.size() <= qimu::MAX_CAPTURE_BYTES) return bytes;
        side -= 10;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qimu;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    QTemporaryDir root;
    qputenv("QIMU_DATA_DIR", root.path().toUtf8());
    const QByteArray image = noise_png();
    std::printf("image: PNG %.2f MiB\n", image.size() / 1048576.0);

    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int run = 0; run < runs; ++run) {
        Json begin = Json::object();
        begin["filename"] = "bench.png";
        const QString draft = new_pending_capture_draft(begin);
        Json request = Json::object();
        request["type"] = "capture_complete";
        request["extension_id"] = to_std(configured_extension_id());
        request["token"] = std::string(43, 't');
        request["capture_id"] = to_std(QFileInfo(draft).completeBaseName());
        request["image_base64"] = image.toBase64().toStdString();
        request["mime_type"] = "image/png";
        request["filename"] = "bench.png";
        const QByteArray body = to_json_text(request);
        QByteArray framed(4, '\0');
        for (int i = 0; i < 4; ++i) framed[i] = char((quint32(body.size()) >> (8 * i)) & 0xff);
        framed += body;
        request = Json();

        QBuffer input(&framed);
        input.open(QIODevice::ReadOnly);
        const auto start = clock_type::now();
        const Json parsed = read_native_message(input);
        const double read_s = since(start);
        const auto complete_start = clock_type::now();
        complete_pending_capture(parsed);
        const double complete_s = since(complete_start);
        const double total = since(start);
        best[0] = std::min(best[0], read_s);
        best[1] = std::min(best[1], complete_s);
        best[2] = std::min(best[2], total);
        std::printf("run %d: read+parse %.3f s, decode+verify+stage+draft %.3f s, total %.3f s\n", run + 1, read_s,
                    complete_s, total);
        QFile::remove(draft);
    }
    std::printf("best: read+parse %.3f s, complete %.3f s, total %.3f s\n", best[0], best[1], best[2]);
    return 0;
}
