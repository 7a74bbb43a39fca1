// Visual search speed in one run on one machine, each figure beside its baseline:
//
//  query        100,000 indexed assets: extraction of a 1.7-megapixel JPEG plus ranking, per mode
//               (threshold 0.65, limit 50), against the plain scan that reads and unpacks every
//               ready row from the database, and against one pass over the in-memory feature bytes.
//  index        first run over web-size JPEGs, 24-megapixel JPEGs and PNGs, against
//               decode_image_shrunk of the same files with the same box; one thread and all cores;
//               one thread in slices (QIMU_BENCH_SLICES, 10 by default) so that both meet the
//               same load.
//  incremental  100,000 assets with real files: an unchanged re-run, and a run after importing 20,
//               trashing 20 and deleting 20, against a plain stat walk over the same files.
//  steps        where one extraction's time goes, beside the same with the plain image steps.
//  pixels       the image steps on decoded pictures, fast against plain loops (not run by default).
//  run1         only the one-thread first run over the web-size JPEGs, wall and CPU time, for a
//               profiler (not run by default).
//
//   bench_visual_search [folder=/tmp] [parts=query,index,steps,incremental] [--default-allocator]
//   QIMU_BENCH_SETS=web,big,png limits the index part to some of its file sets.
//   The allocator is tuned as the program tunes it; --default-allocator leaves glibc's defaults.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include "bench_support.h"
#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/sqlite.h"
#include "platform/allocator.h"
#include "visual_search/visual_search_index.h"

using namespace qimu;

namespace {

double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Stats {
    double median = 0, worst = 0;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

// Thread CPU time of `runs` calls (the work is single-threaded; other processes do not count).
Stats time_cpu(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double start = bench::thread_cpu_ms();
        f();
        t.push_back(bench::thread_cpu_ms() - start);
    }
    return stats(t);
}

double time_wall(const std::function<void()>& f) {
    const double start = wall_ms();
    f();
    return wall_ms() - start;
}

long rss_kib() {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Photo-like content: a gradient, soft shapes with edges, diagonal texture and noise.
QImage photo(int width, int height, quint32 seed) {
    std::mt19937 random(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi - 1)(random); };
    QImage image(width, height, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient background(0, 0, width, height);
    background.setColorAt(0, QColor::fromHsv(pick(0, 360), 40, 230));
    background.setColorAt(1, QColor::fromHsv(pick(0, 360), 90, 120));
    p.fillRect(image.rect(), background);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 7; ++i) {
        QRadialGradient fill(pick(0, width), pick(0, height), width / 4.0);
        fill.setColorAt(0, QColor::fromHsv(pick(0, 360), pick(0, 256), 250));
        fill.setColorAt(1, QColor::fromHsv(pick(0, 360), 200, pick(60, 200)));
        p.setBrush(fill);
        p.setPen(QPen(QColor::fromHsv(pick(0, 360), 150, 60), pick(1, 8)));
        const QRectF box(pick(0, width) - width / 6.0, pick(0, height) - height / 6.0, width / 6.0 + pick(0, width / 2),
                         height / 6.0 + pick(0, height / 2));
        if (i % 2) {
            p.drawEllipse(box);
        } else {
            p.drawRoundedRect(box, 20, 20);
        }
    }
    p.setPen(QPen(QColor(40, 30, 20, 90), 1));
    for (int y = 0; y < height; y += 6) p.drawLine(0, y, width, y + height / 10);
    p.end();
    quint32 state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < width * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            line[x] = uchar(std::clamp(int(line[x]) + int(state >> 28) - 8, 0, 255));
        }
    }
    return image;
}

RgbImage rgb_of(const QImage& image) {
    RgbImage rgb{image.width(), image.height(), {}};
    rgb.pixels.reserve(std::size_t(image.width()) * std::size_t(image.height()) * 3);
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        rgb.pixels.insert(rgb.pixels.end(), line, line + image.width() * 3);
    }
    return rgb;
}

QString random_hex(std::mt19937_64& random, int digits) {
    QString text;
    while (text.size() < digits) text += QStringLiteral("%1").arg(random(), 16, 16, QLatin1Char('0'));
    return text.left(digits);
}

// A variant of a feature set: some hash bits flipped, vectors moved a little and normalised again.
ImageFeatures variant(const ImageFeatures& base, std::mt19937_64& random) {
    ImageFeatures f = base;
    std::normal_distribution<double> noise(0.0, 0.03);
    auto flip = [&](QString hash) {
        const int flips = int(random() % 24);
        std::array<std::uint64_t, 4> w{};
        parse_hash256(hash, w);
        for (int i = 0; i < flips; ++i) w[random() % 4] ^= 1ull << (random() % 64);
        QString text;
        for (auto word : w) text += QStringLiteral("%1").arg(word, 16, 16, QLatin1Char('0'));
        return text;
    };
    for (QString& h : f.crop_hashes) h = flip(h);
    f.perceptual_hash = f.crop_hashes.first();
    for (auto* v : {&f.color_feature, &f.contour_feature, &f.texture_feature}) {
        for (double& x : *v) x = std::max(0.0, x + noise(random));
        *v = _normalized(*v);
    }
    f.file_sha256 = random_hex(random, 64);
    f.file_size = qint64(50'000 + random() % 900'000);
    f.sharpness = base.sharpness * (0.5 + double(random() % 1000) / 1000.0);
    return f;
}

void insert_row(SQLite::Statement& insert, qint64 id, const ImageFeatures& f, qint64 mtime_ns) {
    insert.reset();
    insert.bind(1, static_cast<std::int64_t>(id));
    bind_value(insert, 2, f.file_sha256);
    bind_value(insert, 3, f.perceptual_hash);
    bind_value(insert, 4, _pack_hashes(f.crop_hashes));
    insert.bind(5, f.width);
    insert.bind(6, f.height);
    insert.bind(7, static_cast<std::int64_t>(f.file_size));
    insert.bind(8, f.sharpness);
    const QByteArray a = _pack(f.color_feature), b = _pack(f.contour_feature), c = _pack(f.texture_feature);
    insert.bind(9, a.constData(), int(a.size()));
    insert.bind(10, b.constData(), int(b.size()));
    insert.bind(11, c.constData(), int(c.size()));
    insert.bind(12, ALGORITHM_VERSION);
    insert.bind(13, static_cast<std::int64_t>(mtime_ns));
    insert.exec();
}

const char* INSERT_SQL =
    "INSERT OR REPLACE INTO visual_features (asset_id, file_sha256, perceptual_hash, crop_hashes_json, width, "
    "height, file_size, sharpness, color_feature, contour_feature, texture_feature, algorithm_version, "
    "model_version, indexed_at, source_mtime_ns, status, deleted, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, 'none', '2026-01-01T00:00:00+00:00', ?, 'ready', 0, '')";

std::vector<ImageFeatures> feature_pool(int count) {
    std::vector<ImageFeatures> pool;
    for (int i = 0; i < count; ++i) {
        const int w = 200 + (i * 37) % 200, h = 150 + (i * 53) % 180;
        ImageFeatures f;
        compute_pixel_features(rgb_of(photo(w, h, quint32(i + 1))), f);
        f.width = w * 8;
        f.height = h * 8;
        pool.push_back(std::move(f));
    }
    return pool;
}

QHash<qint64, QVariantMap> records_for(qint64 count) {
    QHash<qint64, QVariantMap> records;
    records.reserve(count);
    for (qint64 id = 1; id <= count; ++id) {
        records.insert(id, QVariantMap{{"id", id},
                                       {"image_path", QStringLiteral("/library/%1.jpg").arg(id)},
                                       {"deleted", 0},
                                       {"created_at", QStringLiteral("2026-01-01 00:00:00")}});
    }
    return records;
}

void part_query(const QString& folder) {
    constexpr int ROWS = 100'000;
    std::printf("\n== query at %d indexed assets ==\n", ROWS);
    const double t0 = wall_ms();
    const std::vector<ImageFeatures> pool = feature_pool(2000);
    const QString db_path = QDir(folder).filePath("query/visual_search_index.db");
    QDir(QFileInfo(db_path).absolutePath()).removeRecursively();
    auto index = std::make_unique<VisualSearchIndex>(db_path);
    {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, INSERT_SQL);
        std::mt19937_64 random(7);
        for (int id = 1; id <= ROWS; ++id)
            insert_row(insert, id, variant(pool[std::size_t(id) % pool.size()], random), 0);
        transaction.commit();
    }
    std::printf("setup: %.1f s (2000 generated pictures, %d rows)\n", (wall_ms() - t0) / 1000, ROWS);
    const QString query_path = QDir(folder).filePath("query/query.jpg");
    photo(1600, 1067, 424242).save(query_path, "JPEG", 90);
    const QHash<qint64, QVariantMap> records = records_for(ROWS);

    const long rss_before = rss_kib();
    double load_ms = bench::thread_cpu_ms();
    index->warm_up();
    load_ms = bench::thread_cpu_ms() - load_ms;
    const long rss_after = rss_kib();
    const FeatureCache& cache = index->feature_cache();
    std::printf(
        "first load of the ready rows: %.1f ms; compact rows %.0f bytes per asset, resident memory +%.0f "
        "bytes per asset\n",
        load_ms, double(cache.byte_size()) / ROWS, (rss_after - rss_before) * 1024.0 / ROWS);

    ImageFeatures query;
    const Stats extract = time_cpu(9, [&] { query = extract_features(query_path); });
    volatile std::uint64_t sink = 0;
    const Stats bound = time_cpu(9, [&] { sink = sink + cache.touch_all(); });
    std::printf("extraction of the 1.7 MP JPEG: median %.1f ms, worst %.1f ms\n", extract.median, extract.worst);
    std::printf("memory-bandwidth bound (one pass over %.0f MB of feature bytes): median %.1f ms\n",
                cache.byte_size() / 1e6, bound.median);
    std::printf("%-10s %6s %12s %12s %12s %12s %10s %10s\n", "mode", "hits", "rank med", "rank worst", "e2e med",
                "e2e worst", "scan med", "speed-up");
    for (const ModeWeights& row : MODE_WEIGHTS) {
        SearchOptions options;
        options.mode = QString::fromLatin1(row.mode);
        SearchOptions everything = options;
        everything.limit.reset();
        const std::size_t hits = index->search_features(query, records, everything).size();
        const Stats rank = time_cpu(9, [&] { index->search_features(query, records, options); });
        const Stats e2e = time_cpu(5, [&] { index->search(query_path, records, options); });
        const Stats scan = time_cpu(3, [&] { index->search_features_scan(query, records, options); });
        std::printf("%-10s %6zu %9.1f ms %9.1f ms %9.1f ms %9.1f ms %7.0f ms %9.1fx\n", row.mode, hits, rank.median,
                    rank.worst, e2e.median, e2e.worst, scan.median, scan.median / rank.median);
    }
    std::printf("(ranking / memory bound: see rank med against %.1f ms)\n", bound.median);
}

struct FileSet {
    const char* name;
    QStringList paths;
};

// Wall and CPU time of one pass (the CPU of the calling thread, where a one-thread pass does all
// its work).
// `queued` is the time the thread was ready to run but waited for a core (from the kernel's
// scheduler statistics): on a loaded machine, wall = cpu + queued + time blocked.
struct Pass {
    double wall = 0, cpu = 0, queued = 0;
    void add(const Pass& other) {
        wall += other.wall;
        cpu += other.cpu;
        queued += other.queued;
    }
};

double queued_ms() {
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().simplified().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() / 1e6 : 0;
}

Pass timed(const std::function<void()>& f) {
    const double cpu = bench::thread_cpu_ms();
    const double queued = queued_ms();
    const double wall = wall_ms();
    f();
    return {wall_ms() - wall, bench::thread_cpu_ms() - cpu, queued_ms() - queued};
}

Pass decode_pass(const QStringList& paths, int threads) {
    auto decode = [](const QString& path) { decode_image_shrunk(path, shrink_box(probe_image(path).size)); };
    return timed([&] {
        if (threads == 1) {
            for (const QString& path : paths) decode(path);
            return;
        }
        QThreadPool pool;
        pool.setMaxThreadCount(threads);
        for (const QString& path : paths) pool.start([path, decode] { decode(path); });
        pool.waitForDone();
    });
}

// A first run over `paths` into a fresh index.
Pass index_pass(const QString& folder, const QStringList& paths, int threads) {
    const QString db_path = QDir(folder).filePath(QStringLiteral("index-run/%1.db").arg(threads));
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(db_path + suffix);
    VisualSearchIndex index(db_path);
    index.set_extraction_threads(threads);
    QList<QVariantMap> records;
    for (qsizetype i = 0; i < paths.size(); ++i) records << QVariantMap{{"id", i + 1}, {"image_path", paths[i]}};
    IndexRunSummary summary;
    const Pass pass = timed([&] { summary = index.index_records(records); });
    if (summary.indexed != paths.size()) std::printf("  (indexed %d of %lld)\n", summary.indexed, paths.size());
    return pass;
}

void part_index(const QString& folder) {
    std::printf("\n== first indexing run ==\n");
    const QString root = QDir(folder).filePath("index-files");
    QDir().mkpath(root);
    const double t0 = wall_ms();
    std::vector<FileSet> sets;
    FileSet web{"2000 web-size JPEGs (1200x800)", {}};
    for (int i = 0; i < 2000; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("web%1.jpg").arg(i));
        if (!QFile::exists(path)) photo(1200, 800, quint32(1000 + i)).save(path, "JPEG", 85);
        web.paths << path;
    }
    FileSet big{"50 JPEGs of 24 MP (6000x4000; 5 pictures, 10 copies each)", {}};
    for (int i = 0; i < 50; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("big%1.jpg").arg(i));
        if (!QFile::exists(path)) {
            if (i < 5) {
                photo(6000, 4000, quint32(77 + i)).save(path, "JPEG", 90);
            } else {
                QFile::copy(QDir(root).filePath(QStringLiteral("big%1.jpg").arg(i % 5)), path);
            }
        }
        big.paths << path;
    }
    FileSet png{"200 PNGs (800x600)", {}};
    for (int i = 0; i < 200; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("png%1.png").arg(i));
        if (!QFile::exists(path)) photo(800, 600, quint32(5000 + i)).save(path, "PNG");
        png.paths << path;
    }
    // QIMU_BENCH_SETS=web,big,png picks some of them (all by default).
    const QString chosen = qEnvironmentVariable("QIMU_BENCH_SETS", QStringLiteral("web,big,png"));
    if (chosen.contains("web")) sets.push_back(web);
    if (chosen.contains("big")) sets.push_back(big);
    if (chosen.contains("png")) sets.push_back(png);
    std::printf("setup: %.1f s\n", (wall_ms() - t0) / 1000);
    const int cores = QThread::idealThreadCount();
    // On one thread each set goes in slices, and each slice is decoded, then indexed with the
    // image steps kept to 256-bit vectors (the earlier way), then indexed by default, one after
    // another: on a shared machine the three then meet the same load. Each index pass is a first run into a
    // fresh index. Ratios are of files per second against the decode (wall time; for one thread
    // also the CPU time of the thread doing the work).
    const int slices = qEnvironmentVariableIntValue("QIMU_BENCH_SLICES") > 0
                           ? qEnvironmentVariableIntValue("QIMU_BENCH_SLICES")
                           : 10;
    std::printf("%-58s %8s %8s %8s %8s %8s | %8s %8s\n", "files (1 thread)", "decode/s", "256-bit", "ratio",
                "index/s", "ratio", "cpu 256", "cpu idx");
    auto report = [&](const FileSet& set, int threads) {
        Pass decode, old_steps, now;
        const qsizetype n = set.paths.size();
        // On all cores a slice would be too short to fill the pool: each set goes whole.
        const int parts = threads == 1 ? slices : 1;
        for (int k = 0; k < parts; ++k) {
            const QStringList slice = set.paths.mid(n * k / parts, n * (k + 1) / parts - n * k / parts);
            decode.add(decode_pass(slice, threads));
            use_wide_image_steps(false);
            old_steps.add(index_pass(folder, slice, threads));
            use_wide_image_steps(true);
            now.add(index_pass(folder, slice, threads));
        }
        const double rate = n / (decode.wall / 1000);
        std::printf("%-58s %8.1f %8.1f %7.2fx %8.1f %7.2fx", set.name, rate, n / (old_steps.wall / 1000),
                    decode.wall / old_steps.wall, n / (now.wall / 1000), decode.wall / now.wall);
        if (threads == 1) {
            std::printf(" | %7.2fx %7.2fx | queued %.0f / %.0f / %.0f ms, blocked %.0f / %.0f / %.0f ms",
                        decode.cpu / old_steps.cpu, decode.cpu / now.cpu, decode.queued, old_steps.queued, now.queued,
                        decode.wall - decode.cpu - decode.queued, old_steps.wall - old_steps.cpu - old_steps.queued,
                        now.wall - now.cpu - now.queued);
        }
        std::printf("\n");
    };
    for (const FileSet& set : sets) {
        // Warm the page cache so that both sides read from memory.
        for (const QString& p : set.paths) {
            QFile f(p);
            f.open(QIODevice::ReadOnly);
            while (!f.read(1 << 20).isEmpty()) {
            }
        }
        report(set, 1);
    }
    std::printf("%-58s %8s %8s %8s %8s %8s\n", "files (all cores)", "decode/s", "256-bit", "ratio", "index/s",
                "ratio");
    for (const FileSet& set : sets) report(set, cores);
}

// One first run alone, for a profiler: CPU beside wall time shows time spent waiting.
void part_run1(const QString& folder) {
    QStringList paths;
    for (int i = 0; i < 2000; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("index-files/web%1.jpg").arg(i));
        if (QFile::exists(path)) paths << path;
    }
    const Pass pass = index_pass(folder, paths, 1);
    std::printf("\n== one-thread first run over %lld web-size JPEGs ==\n%.1f files/s, wall %.0f ms, thread CPU %.0f ms\n",
                paths.size(), paths.size() / (pass.wall / 1000), pass.wall, pass.cpu);
}

// Where the time of one extraction goes, on the web-size JPEGs of the indexing part.
void part_steps(const QString& folder) {
    std::printf("\n== steps of one extraction (200 web-size JPEGs, one thread) ==\n");
    // The pictures of the indexing part, made here when that part has not run.
    QDir().mkpath(QDir(folder).filePath(QStringLiteral("index-files")));
    QStringList paths;
    for (int i = 0; i < 200; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("index-files/web%1.jpg").arg(i));
        if (!QFile::exists(path)) photo(1200, 800, quint32(1000 + i)).save(path, "JPEG", 85);
        paths << path;
    }
    double probe = 0, decode = 0, pixels = 0, sha = 0, whole = 0;
    for (const QString& path : paths) {
        double t = bench::thread_cpu_ms();
        const QSize box = shrink_box(probe_image(path).size);
        probe += bench::thread_cpu_ms() - t;
        t = bench::thread_cpu_ms();
        const ShrunkImage image = decode_image_shrunk(path, box);
        decode += bench::thread_cpu_ms() - t;
        const QImage rgb888 = image.image.convertToFormat(QImage::Format_RGB888);
        t = bench::thread_cpu_ms();
        ImageFeatures f;
        compute_pixel_features(rgb_of(rgb888), f);
        pixels += bench::thread_cpu_ms() - t;
        t = bench::thread_cpu_ms();
        sha256_file(path);
        sha += bench::thread_cpu_ms() - t;
        t = bench::thread_cpu_ms();
        extract_features(path);
        whole += bench::thread_cpu_ms() - t;
    }
    // The same extraction with the image steps in their plain loops, as the baseline in this run.
    double plain = 0;
    use_plain_image_steps(true);
    for (const QString& path : paths) {
        const double t = bench::thread_cpu_ms();
        extract_features(path);
        plain += bench::thread_cpu_ms() - t;
    }
    use_plain_image_steps(false);
    const double n = paths.size();
    std::printf(
        "probe %.2f ms, decode %.2f ms, features from pixels %.2f ms, sha-256 %.2f ms; extract_features "
        "%.2f ms per file (%.2f ms with the plain image steps)\n",
        probe / n, decode / n, pixels / n, sha / n, whole / n, plain / n);
}

// The image steps alone on pictures decoded beforehand: fast steps against the plain loops.
void part_pixels(const QString& folder) {
    std::printf("\n== image steps on 100 decoded web-size pictures, one thread ==\n");
    QDir().mkpath(QDir(folder).filePath(QStringLiteral("index-files")));
    std::vector<RgbImage> pictures;
    for (int i = 0; i < 100; ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("index-files/web%1.jpg").arg(i));
        if (!QFile::exists(path)) photo(1200, 800, quint32(1000 + i)).save(path, "JPEG", 85);
        const ShrunkImage image = decode_image_shrunk(path, shrink_box(probe_image(path).size));
        pictures.push_back(rgb_of(image.image.convertToFormat(QImage::Format_RGB888)));
    }
    const char* const names[3] = {"plain", "256-bit", "fast"};
    for (int round = 0; round < 3; ++round) {
        for (int kind = 0; kind < 3; ++kind) {
            use_plain_image_steps(kind == 0);
            use_wide_image_steps(kind == 2);
            const double t = bench::thread_cpu_ms();
            for (const RgbImage& picture : pictures) {
                ImageFeatures f;
                compute_pixel_features(picture, f);
            }
            std::printf("%-7s steps: %.3f ms per picture\n", names[kind],
                        (bench::thread_cpu_ms() - t) / double(pictures.size()));
        }
    }
    use_plain_image_steps(false);
    use_wide_image_steps(true);
}

void part_incremental(const QString& folder) {
    constexpr int ASSETS = 100'000;
    std::printf("\n== incremental runs at %d assets with real files ==\n", ASSETS);
    const QString root = QDir(folder).filePath("incremental");
    QDir(root).removeRecursively();
    QDir().mkpath(root);
    const double t0 = wall_ms();
    // 200 distinct pictures, each hard-linked under 500 names: 100,000 real paths to stat.
    std::vector<ImageFeatures> sources;
    QStringList source_paths;
    for (int i = 0; i < 200; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("src%1.jpg").arg(i));
        photo(320, 240, quint32(9000 + i)).save(path, "JPEG", 85);
        sources.push_back(extract_features(path));
        source_paths << path;
    }
    const QString db_path = QDir(root).filePath("visual_search_index.db");
    auto index = std::make_unique<VisualSearchIndex>(db_path);
    index->set_extraction_threads(1);
    QList<QVariantMap> records;
    {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, INSERT_SQL);
        for (int id = 1; id <= ASSETS; ++id) {
            const int s = id % 200;
            const QString dir = QDir(root).filePath(QStringLiteral("d%1").arg(id / 1000));
            QDir().mkpath(dir);
            const QString path = QDir(dir).filePath(QStringLiteral("%1.jpg").arg(id));
            ::link(QFile::encodeName(source_paths[s]).constData(), QFile::encodeName(path).constData());
            struct stat st {};
            ::stat(QFile::encodeName(path).constData(), &st);
            ImageFeatures f = sources[std::size_t(s)];
            insert_row(insert, id, f, qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
            records.prepend(QVariantMap{{"id", id},
                                        {"image_path", path},
                                        {"deleted", 0},
                                        {"created_at", QStringLiteral("2026-01-01 00:00:00")}});
        }
        transaction.commit();
    }
    std::printf("setup: %.1f s\n", (wall_ms() - t0) / 1000);
    auto stat_walk = [&] {
        struct stat st {};
        for (const QVariantMap& r : records)
            ::stat(QFile::encodeName(r.value("image_path").toString()).constData(), &st);
    };
    stat_walk();
    // Walk and run in turn, three times: the machine's load moves both alike.
    IndexRunSummary s;
    std::vector<double> walks, runs, ratios;
    for (int round = 0; round < 3; ++round) {
        walks.push_back(time_wall(stat_walk));
        runs.push_back(time_wall([&] { s = index->index_records(records); }));
        ratios.push_back(runs.back() / walks.back());
    }
    std::printf(
        "stat walk: %.0f ms; unchanged re-run: %.0f ms (median of 3 each; ratios %.2fx %.2fx %.2fx, median %.2fx; "
        "skipped %d)\n",
        stats(walks).median, stats(runs).median, ratios[0], ratios[1], ratios[2], stats(ratios).median, s.skipped);

    QHash<qint64, QVariantMap> by_id;
    for (const QVariantMap& r : records) by_id.insert(r.value("id").toLongLong(), r);
    const ImageFeatures query = extract_features(source_paths[3]);
    SearchOptions options;
    index->search_features(query, by_id, options);
    const Stats before = time_cpu(5, [&] { index->search_features(query, by_id, options); });

    // Import 20 new pictures, trash 20, delete 20.
    QStringList imported;
    for (int i = 0; i < 20; ++i) {
        const QString path = QDir(root).filePath(QStringLiteral("new%1.jpg").arg(i));
        photo(1200, 800, quint32(31000 + i)).save(path, "JPEG", 88);
        imported << path;
        records.prepend(QVariantMap{{"id", ASSETS + 1 + i}, {"image_path", path}, {"deleted", 0}});
    }
    for (int i = 0; i < 20; ++i) records[100 + i * 7]["deleted"] = 1;
    for (int i = 0; i < 20; ++i) records.removeAt(5000 + i * 11);
    const Stats extraction = time_cpu(1, [&] {
        for (const QString& p : imported) extract_features(p);
    });
    stat_walk();
    const double walk2 = time_wall(stat_walk);
    const double changed = time_wall([&] { s = index->index_records(records); });
    std::printf(
        "after +20 -20 trash 20: run %.0f ms (indexed %d, skipped %d); walk %.0f ms + 20 extractions %.0f ms "
        "= %.0f ms; ratio %.2fx\n",
        changed, s.indexed, s.skipped, walk2, extraction.median, walk2 + extraction.median,
        changed / (walk2 + extraction.median));
    by_id.clear();
    for (const QVariantMap& r : records) by_id.insert(r.value("id").toLongLong(), r);
    const bool still_loaded = index->feature_cache().loaded();
    const Stats after = time_cpu(5, [&] { index->search_features(query, by_id, options); });
    const std::size_t found_new = index->search_features(extract_features(imported[0]), by_id, options).size();
    std::printf(
        "next search: rows kept in memory (no reload: %s), %zu rows; search %.1f ms before, %.1f ms after; "
        "an imported picture finds %zu results\n",
        still_loaded ? "yes" : "no", index->feature_cache().row_count(), before.median, after.median, found_new);
}

}  // namespace

int main(int argc, char** argv) {
    // The program tunes its allocator first thing; the indexing run and the decodes beside it
    // should meet the heap they meet there.
    if (std::none_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--default-allocator") == 0; }))
        platform::tune_allocator();
    QCoreApplication app(argc, argv);
    const QString folder =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp")).filePath("qimu-bench-visual-search");
    const QString parts = argc > 2 ? QString::fromLatin1(argv[2]) : QStringLiteral("query,index,steps,incremental");
    QDir().mkpath(folder);
    std::printf("visual search benchmark, %d cores, data under %s\n", QThread::idealThreadCount(), qPrintable(folder));
    if (parts.contains("query")) part_query(folder);
    if (parts.contains("index")) part_index(folder);
    if (parts.contains("steps")) part_steps(folder);
    if (parts.contains("pixels")) part_pixels(folder);
    if (parts.contains("run1")) part_run1(folder);
    if (parts.contains("incremental")) part_incremental(folder);
    return 0;
}
