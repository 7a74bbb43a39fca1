// Library image suggestions for a deck, in one run: a first single-slot ranking over cold
// inspections, the same ranking repeated on unchanged files, and a deck recommendation (one ranking
// per empty slot), next to the uncached path that verifies and hashes every candidate for every
// slot. Prints wall and thread CPU times and the ratios between them.
//
//   bench_ai_ppt_recommend [candidates=2000] [slots=20] [folder=/tmp]

#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ai/ppt/ai_ppt_assets.h"
#include "bench_support.h"
#include "core/image_codec.h"

using namespace qimu;

namespace {

// CPU time is that of the calling thread only. The ratios in main use it instead of wall time, so
// other load on the machine disturbs them less.
struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

template <class F>
Timing timed(F&& run) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = bench::thread_cpu_ms();
    run();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            bench::thread_cpu_ms() - cpu};
}

// A photo-like 1600 × 1063 frame (1.7 megapixels): gradients with grain, so the JPEG has a
// realistic size without storing 2,000 distinct encodings.
QByteArray base_jpeg() {
    QImage image(1600, 1063, QImage::Format_RGB888);
    // The global generator is seeded anew for each process, so the base JPEG and its size vary
    // slightly between runs, while all candidates of one run share it.
    auto* random = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const int grain = static_cast<int>(random->bounded(24));
            // The mask wraps instead of clamping: x = 1590 gives 253, and a grain of 10 makes 263,
            // stored as 7. One grain value serves all three channels, so the noise is mostly in
            // brightness.
            line[3 * x] = static_cast<uchar>((x * 255 / 1600 + grain) & 0xFF);
            line[3 * x + 1] = static_cast<uchar>((y * 255 / 1063 + grain) & 0xFF);
            line[3 * x + 2] = static_cast<uchar>(((x + y) / 12 + grain) & 0xFF);
        }
    }
    return encode_jpeg(image, 85);
}

// The same picture with a distinct comment segment: every file has its own bytes and hash.
QByteArray distinct_jpeg(const QByteArray& base, int index) {
    // The length field is big-endian and counts its own two bytes: "candidate 7" has 11
    // characters, so 13 is written as 00 0D.
    const QByteArray comment = QStringLiteral("candidate %1").arg(index).toLatin1();
    QByteArray segment("\xFF\xFE");
    segment.append(static_cast<char>(((comment.size() + 2) >> 8) & 0xFF));
    segment.append(static_cast<char>((comment.size() + 2) & 0xFF));
    segment.append(comment);
    // The segment goes right behind the two-byte start marker, which has to stay first. The image
    // data is untouched, so all candidates decode to the same pixels.
    return base.left(2) + segment + base.mid(2);
}

// Candidate names, bag types and slide texts all draw on these ten words, so a slide's words do
// turn up in the candidates' metadata.
const QStringList WORDS = {"tote", "牛皮", "black", "水桶包", "腋下包", "帆布", "棕色", "链条", "通勤", "复古"};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Both counts must be at least 1, because the runs below read the first slide text and the
    // first pick of each ranking. Text that is not a number becomes 0.
    const int count = argc > 1 ? QString(argv[1]).toInt() : 2000;
    const int slot_count = argc > 2 ? QString(argv[2]).toInt() : 20;
    QTemporaryDir dir(QString(argc > 3 ? argv[3] : "/tmp") + "/qimu-bench-recommend-XXXXXX");

    const QByteArray base = base_jpeg();
    QList<ImageSource> candidates;
    for (int i = 0; i < count; ++i) {
        const QString path = dir.filePath(QStringLiteral("asset_%1.jpg").arg(i, 5, 10, QChar(u'0')));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(distinct_jpeg(base, i));
        ImageSource source{path, "material_library", QString::number(i)};
        source.caption = QStringLiteral("款式 %1").arg(i);
        // The divisors 1, 7 and 3 make the fields change at different rates. Candidate 25 gets
        // words 5 and 3 as its name, word 8 as its bag type, and is a favourite because 25 is
        // divisible by 5.
        source.metadata = Json{{"name", to_std(WORDS[i % WORDS.size()] + " " + WORDS[(i / 7) % WORDS.size()])},
                               {"bag_type", to_std(WORDS[(i / 3) % WORDS.size()])},
                               {"favorite", i % 5 == 0 ? 1 : 0}};
        candidates << source;
    }
    QStringList slide_texts;
    for (int s = 0; s < slot_count; ++s)
        slide_texts << WORDS[s % WORDS.size()] + " 新品 " + WORDS[(s + 3) % WORDS.size()];
    std::printf("%d candidates of %.0f KiB, %d empty slots\n", count, base.size() / 1024.0, slot_count);

    // Page cache warm for every path, so that all runs read from memory.
    for (const ImageSource& source : candidates) sha256_file(source.path);

    QList<ImageRecommendation> first_result;
    QList<ImageRecommendation> repeated_result;
    // Emptied once before the first ranking and left filled for the second, so the two differ only
    // in what the cache already knows.
    clear_image_inspection_cache();
    const Timing first = timed([&] { first_result = rank_recommendations(candidates, slide_texts[0]); });
    const Timing repeated = timed([&] { repeated_result = rank_recommendations(candidates, slide_texts[0]); });

    // Slots depend on each other: the hash of each slot's best pick joins `used`, which the next
    // ranking receives, so they must run in order. Hashing the pick is part of the time in both
    // modes.
    const auto deck = [&](bool cold_per_slot) {
        QSet<QString> used;
        QList<QList<ImageRecommendation>> picks;
        for (const QString& text : slide_texts) {
            // Emptying the cache before every slot makes each ranking inspect all the candidates
            // again, which is the uncached baseline.
            if (cold_per_slot) clear_image_inspection_cache();
            picks << rank_recommendations(candidates, text, {}, used);
            used.insert(sha256_file(picks.last().first().source.path));
        }
        return picks;
    };
    QList<QList<ImageRecommendation>> cached_picks;
    QList<QList<ImageRecommendation>> uncached_picks;
    // The cached deck also starts cold, so its ratio to the first ranking shows what the further
    // slots add: with 20 slots, a ratio of 1.5 means 19 more rankings for half the price of one.
    clear_image_inspection_cache();
    const Timing deck_cached = timed([&] { cached_picks = deck(false); });
    const Timing deck_uncached = timed([&] { uncached_picks = deck(true); });

    // A faster path counts only if it ranks alike. Paths and exact scores are compared position by
    // position, stopping at the first difference, and a mismatch also turns the exit code to 1.
    bool same = first_result.size() == repeated_result.size() && cached_picks.size() == uncached_picks.size();
    for (qsizetype i = 0; same && i < first_result.size(); ++i) {
        same = first_result[i].source.path == repeated_result[i].source.path &&
               first_result[i].score == repeated_result[i].score;
    }
    for (qsizetype s = 0; same && s < cached_picks.size(); ++s) {
        for (qsizetype i = 0; same && i < cached_picks[s].size(); ++i) {
            same = cached_picks[s][i].source.path == uncached_picks[s][i].source.path &&
                   cached_picks[s][i].score == uncached_picks[s][i].score;
        }
    }

    std::printf("%-42s %10s %10s\n", "run", "wall ms", "cpu ms");
    const auto row = [](const char* name, const Timing& t) {
        std::printf("%-42s %10.1f %10.1f\n", name, t.wall_ms, t.cpu_ms);
    };
    row("first single-slot ranking (cold)", first);
    row("repeated single-slot ranking", repeated);
    row("deck recommendation (cold start)", deck_cached);
    row("deck, every slot verifying every file", deck_uncached);
    // The floor of 0.001 ms keeps the division defined when the CPU reading is 0. 900 ms against
    // 30 ms prints 30.0x.
    std::printf("first / repeated:            %.1fx (goal >= 10)\n", first.cpu_ms / std::max(0.001, repeated.cpu_ms));
    std::printf("deck / first:                %.2fx (goal <= 1.5)\n",
                deck_cached.cpu_ms / std::max(0.001, first.cpu_ms));
    std::printf("uncached deck / cached deck: %.1fx\n", deck_uncached.cpu_ms / std::max(0.001, deck_cached.cpu_ms));
    std::printf("same order and scores: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
