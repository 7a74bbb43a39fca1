// Import speed in one run on one machine. Generates photo-like JPEGs (by default 2,000 of
// 1.7 megapixels and 50 of 24 megapixels), then times on the same files:
//   baseline  sha256sum and vipsthumbnail (360 × 270 PNG), both pinned to one core, libvips
//             limited to one thread;
//   import    ImportService into a fresh library with 1 worker, then with 8 workers.
// Goal: import with 1 worker at least as fast as the baseline, 8 workers at least 4× 1 worker.
//
//   bench_import [small=2000] [large=50] [folder=/tmp]

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "library/import_service.h"
#include "library/library_repository.h"

using namespace qimu;

namespace {

// Smooth gradients, a soft disc and mild noise: decodes and compresses like a photo.
QImage photo(int width, int height) {
    // This format fixes the byte order in memory as red, green, blue, alpha, so p[0] to p[3] mean
    // the same on any machine.
    QImage image(width, height, QImage::Format_RGBA8888);
    // A constant seed gives the same noise on every run, so runs work on the same pixels.
    quint32 seed = 12345;
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        const double fy = double(y) / height;
        for (int x = 0; x < width; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise lies between -8 and 7.
            const int noise = int(seed >> 28) - 8;
            const double fx = double(x) / width;
            const double shape = std::hypot(fx - 0.5, fy - 0.5) < 0.25 ? 1.0 : 0.0;
            // Red cannot pass 120 + 80 + 40 + 7 = 247 with these constants; the clamp matters once
            // someone raises them, as the cast to uchar would wrap.
            p[0] = uchar(std::clamp(int(120 + 80 * fx + 40 * shape + noise), 0, 255));
            p[1] = uchar(std::clamp(int(90 + 60 * fy - 30 * shape + noise), 0, 255));
            p[2] = uchar(std::clamp(int(60 + 50 * std::sin(fx * 12) + noise), 0, 255));
            p[3] = 255;
        }
    }
    return image;
}

// Writes `count` distinct JPEGs made from `base` (a coloured patch that encodes the index).
QStringList generate(const QImage& base, int count, const QString& folder, const QString& prefix) {
    // The whole list exists before the threads start. They only look names up in it, and its order
    // is by index, whichever thread finishes first.
    QStringList files;
    for (int i = 0; i < count; ++i)
        files << QDir(folder).filePath(QStringLiteral("%1_%2.jpg").arg(prefix).arg(i, 4, 10, QLatin1Char('0')));
    // Each fetch from this shared counter hands an index to exactly one thread, so threads that
    // finish early simply take more files.
    std::atomic_int next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < std::max(1, QThread::idealThreadCount()); ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                // A deep copy, since the other threads read the same base while this one paints
                // its patch.
                QImage image = base.copy();
                // For a width of 1600 this is 80, so a cell is 40 pixels square and the patch, 8
                // cells by 2, covers 320 × 80 pixels in the top left corner.
                const int size = std::max(16, base.width() / 20);
                for (int bit = 0; bit < 16; ++bit) {
                    // One cell per bit: index 5 has bits 0 and 2 set, so the first and third cells
                    // are bright. Sixteen bits tell 65,536 files apart; beyond that the patches
                    // repeat.
                    const int value = ((i >> bit) & 1) ? 230 : 20;
                    const int x0 = (bit % 8) * size / 2;
                    const int y0 = (bit / 8) * size / 2;
                    for (int y = y0; y < y0 + size / 2; ++y) {
                        uchar* p = image.scanLine(y) + 4 * x0;
                        for (int x = 0; x < size / 2; ++x, p += 4) p[0] = p[1] = uchar(value);
                    }
                }
                QFile out(files[i]);
                // A failed write is only reported; the name stays in the list that the caller
                // gets.
                if (!out.open(QIODevice::WriteOnly) || out.write(encode_jpeg(image, 90)) < 0)
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(files[i]));
            }
        });
    }
    // The threads use this function's locals by reference, so all must end before it returns.
    for (auto& t : threads) t.join();
    return files;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Asks which cores the process may use instead of assuming core 0, which a container or an outer
// taskset can exclude. Falls back to 0 if the query fails.
int first_allowed_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) return cpu;
    return 0;
}

// Runs a program pinned to one core over the files (in chunks that fit a command line).
double pinned(const QString& program, const QStringList& fixed, const QStringList& files, int cpu) {
    // The variable caps libvips' own threads; it is set for both programs but means nothing to
    // sha256sum.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VIPS_CONCURRENCY", "1");
    const auto start = std::chrono::steady_clock::now();
    // The default 2,050 files take five processes, four with 500 files and one with 50. Their
    // start-up is part of the time returned.
    for (qsizetype at = 0; at < files.size(); at += 500) {
        QProcess process;
        process.setProcessEnvironment(env);
        // The tool's error messages appear on our own stderr, while its normal output is
        // discarded.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start("taskset", QStringList{"-c", QString::number(cpu), program} + fixed + files.mid(at, 500));
        // A failed chunk is reported but the loop goes on, so the time returned then covers less
        // work than the file count suggests.
        if (!process.waitForFinished(-1) || process.exitCode() != 0)
            std::fprintf(stderr, "%s failed\n", qPrintable(program));
    }
    return seconds_since(start);
}

// Wall-clock seconds of one import and the number of files it reports as successful; main checks
// that number against the file count.
struct Run {
    double seconds = 0;
    int imported = 0;
};

// Starts from an emptied folder, so nothing from an earlier import is already in the library. The
// repository and the service are built before the clock starts, which leaves only import_sources
// in the time.
Run import_all(const QStringList& files, const QString& folder, int workers) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    LibraryRepository repo(QDir(folder).filePath("library.db"), QDir(folder).filePath("images"),
                           QDir(folder).filePath("thumbs"));
    ImportService service(repo, ImportOptions{.workers = workers});
    const auto start = std::chrono::steady_clock::now();
    const ImportResult result = service.import_sources(files);
    Run run{seconds_since(start), result.success_count()};
    if (!result.failures.isEmpty())
        std::fprintf(stderr, "%d failures, first: %s\n", int(result.failures.size()),
                     qPrintable(result.failures.first().reason));
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int small = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int large = argc > 2 ? std::atoi(argv[2]) : 50;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    // Checked before the pictures are generated, so a missing tool is noticed at once and not
    // after the long setup.
    if (QStandardPaths::findExecutable("vipsthumbnail").isEmpty() ||
        QStandardPaths::findExecutable("taskset").isEmpty()) {
        std::fprintf(stderr, "needs vipsthumbnail (libvips-tools) and taskset (util-linux)\n");
        return 1;
    }
    QTemporaryDir dir(QDir(base).filePath("qimu-bench-import-XXXXXX"));
    const QString sources = dir.filePath("sources");
    QDir().mkpath(sources);

    auto start = std::chrono::steady_clock::now();
    // Small files come first and large ones last; the step table below relies on this when it
    // takes the first and the last file as its two samples.
    QStringList files = generate(photo(1600, 1063), small, sources, "small");
    files += generate(photo(6000, 4000), large, sources, "large");
    qint64 bytes = 0;
    for (const QString& f : files) bytes += QFileInfo(f).size();
    std::printf("generated %d JPEGs (%d × 1.7 MP, %d × 24 MP), %.0f MB, in %.1f s\n", int(files.size()), small, large,
                bytes / 1e6, seconds_since(start));

    // Where one file's time goes, step by step (median; QIMU_BENCH_STEPS_ONLY=N repeats N times
    // and stops after this table, for profiling). QIMU_BENCH_CPU_TIME=1 measures the calling
    // thread's CPU time instead of the wall clock: steady on a busy machine, but blind to waits
    // (fsync) and to libvips' own threads.
    const int steps_only = qEnvironmentVariableIntValue("QIMU_BENCH_STEPS_ONLY");
    const bool cpu_time = qEnvironmentVariableIntValue("QIMU_BENCH_CPU_TIME") > 0;
    // An odd default gives the median a true middle value: of nine sorted times, index 4.
    const int repeat = steps_only > 0 ? steps_only : 9;
    auto now_ms = [cpu_time] {
        timespec t{};
        clock_gettime(cpu_time ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    for (const QString& sample : {files.first(), files.last()}) {
        auto median = [repeat, &now_ms](auto&& step) {
            std::vector<double> times;
            for (int r = 0; r < repeat; ++r) {
                const double t0 = now_ms();
                step();
                times.push_back(now_ms() - t0);
            }
            std::sort(times.begin(), times.end());
            // With an even repeat count this is the upper of the two middle values: index 2 of
            // four.
            return times[times.size() / 2];
        };
        const QString copy = dir.filePath("step-copy.jpg");
        const QString thumb = dir.filePath("step-thumb.png");
        // C++ leaves the order in which these arguments are evaluated open, so the steps may run
        // in any order and none may rely on another's result.
        std::printf("%s: verify %.2f ms, sha256 %.2f ms, copy %.2f ms, thumbnail %.2f ms, decode for it %.2f ms\n",
                    qPrintable(QFileInfo(sample).fileName()), median([&] { ImportService::_verify_image(sample); }),
                    median([&] { ImportService::_sha256(sample); }), median([&] {
                        // The old copy goes first so that each repeat writes to a free name; the
                        // removal counts towards the copy time.
                        QFile::remove(copy);
                        ImportService::_copy_file(sample, copy);
                    }),
                    median([&] { ImportService::_create_thumbnail(sample, thumb); }),
                    median([&] { decode_image_shrunk(sample, QSize(720, 720)); }));
    }

    {
        // The calling thread's share of each file: look-up, folder sync, insert.
        const QString folder = dir.filePath("steps");
        // A library of its own, so that the made-up rows inserted below stay out of the timed
        // imports.
        LibraryRepository repo(QDir(folder).filePath("library.db"), QDir(folder).filePath("images"),
                               QDir(folder).filePath("thumbs"));
        QDir().mkpath(repo.image_dir);
        // The counter runs on through look-ups and inserts, whichever the compiler evaluates
        // first. So inserted hashes never repeat, and each look-up asks for a hash that is not
        // stored.
        int n = 0;
        auto per = [&](auto&& step) {
            const auto t0 = std::chrono::steady_clock::now();
            // This is a mean over 30 calls on the wall clock, unlike the medians above, so one
            // slow call shows in the figure.
            for (int r = 0; r < 30; ++r) step();
            return seconds_since(t0) * 1000 / 30;
        };
        std::printf("look-up %.2f ms, folder sync %.2f ms, insert %.2f ms\n",
                    per([&] { repo.asset_id_for_hash(QString::number(n++)); }),
                    per([&] { sync_folder(repo.image_dir); }),
                    per([&] { repo.insert_imported_asset("x.jpg", "x", QString::number(n++), "x.jpg"); }));
    }

    // Leaves before the baseline and the imports; the temporary folder is still removed when dir
    // is destroyed.
    if (steps_only > 0) return 0;
    const int cpu = first_allowed_cpu();
    const QString thumbs = dir.filePath("vipsthumbnail");
    QDir().mkpath(thumbs);
    const double hash_s = pinned("sha256sum", {}, files, cpu);
    // vipsthumbnail replaces %s with the source's base name. The small and large prefixes keep
    // those names apart, so no thumbnail overwrites another.
    const double thumb_s = pinned("vipsthumbnail", {"-s", "360x270", "-o", thumbs + "/%s.png"}, files, cpu);
    const double baseline = hash_s + thumb_s;

    // Each run has a folder of its own, so the second one also imports into an empty library.
    const Run one = import_all(files, dir.filePath("one"), 1);
    const Run eight = import_all(files, dir.filePath("eight"), 8);

    // Held as a double so that the images per second are not cut to whole numbers.
    const double n = files.size();
    std::printf("\n| run | seconds | images/s |\n|---|---|---|\n");
    std::printf("| sha256sum, one core | %.2f | %.1f |\n", hash_s, n / hash_s);
    std::printf("| vipsthumbnail, one core | %.2f | %.1f |\n", thumb_s, n / thumb_s);
    std::printf("| baseline (both) | %.2f | %.1f |\n", baseline, n / baseline);
    std::printf("| import, 1 worker | %.2f | %.1f |\n", one.seconds, n / one.seconds);
    std::printf("| import, 8 workers | %.2f | %.1f |\n", eight.seconds, n / eight.seconds);
    // Both ratios put the slower-is-larger time on top: a baseline of 20 s and an import of 16 s
    // print 1.25×, which meets the goal.
    std::printf("\nimport 1 worker / baseline: %.2f× (goal ≥ 1)\n", baseline / one.seconds);
    std::printf("import 8 workers / 1 worker: %.2f× (goal ≥ 4)\n", one.seconds / eight.seconds);
    // If files were skipped or failed, the speeds above cover less work than they claim. The
    // warning tells the reader so, but the exit status stays 0.
    if (one.imported != int(files.size()) || eight.imported != int(files.size()))
        std::printf("warning: imported %d and %d of %d\n", one.imported, eight.imported, int(files.size()));
    return 0;
}
