// The board store's two heavy paths in one run: the editor's save of a whole board
// (`replace_items`) and its load (`items`) with 3,000 mixed cards, and the backup bundle of an
// attachment folder of the given size. Prints wall time and the process's peak resident memory
// before and after each step, so a bundle that reads entries whole shows up as a jump.
//
//   bench_board_store [attachment_mib=1024] [folder=/tmp]

#include <chrono>
#include <cstdio>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "boards/inspiration_boards.h"

using namespace qimu;

namespace {

// The kernel's high-water mark, which Linux reports in KiB. It never falls while the process runs,
// so a step shows up only if it goes above every earlier peak.
long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

template <class F>
double seconds_of(F&& run) {
    // The steady clock is monotonic, so a change of the system time during a run cannot distort
    // the figure. The callable's own result is dropped; callers capture a variable by reference to
    // keep one.
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One card in twenty is a column and the rest cycle through the twelve kinds: 3,000 gives 150
// columns and 2,850 other cards. The count must be at least 20, because the container choice below
// takes a remainder by the number of columns.
QVariantList mixed_cards(int count) {
    static const QStringList kinds{"note",        "text",           "todo", "color", "material",   "hardware",
                                   "asset_image", "external_image", "url",  "table", "competitor", "series_plan"};
    QVariantList cards;
    QStringList column_ids;
    for (int c = 0; c < count / 20; ++c) {
        const QString id = QStringLiteral("column-%1").arg(c);
        column_ids << id;
        cards << QVariantMap{{"id", id},
                             {"item_type", "column"},
                             {"title", QStringLiteral("栏目 %1").arg(c)},
                             {"x", c * 400},
                             {"y", 0},
                             {"width", 380},
                             {"height", 900},
                             {"structured_data", QVariantMap{{"child_ids", QVariantList{}}}}};
    }
    // Starts after the columns, so they count towards the total and the list ends at exactly the
    // requested size.
    for (int i = cards.size(); i < count; ++i) {
        const QString kind = kinds[i % kinds.size()];
        QVariantMap data{{"备注", QStringLiteral("第 %1 张卡片的说明文字，包含一些中文内容。").arg(i)},
                         {"HEX", "#B98367"},
                         {"RGB", "185, 131, 103"}};
        // Twelve is a multiple of three, so only note, color, asset_image and table cards get a
        // container. With 150 columns, card 153 goes to column-3.
        if (i % 3 == 0) data.insert("container_id", column_ids[i % column_ids.size()]);
        if (kind == "material") {
            data.insert("material_images",
                        QVariantList{QVariantMap{{"attachment_path", QStringLiteral("%1.jpg").arg(i)}},
                                     QVariantMap{{"asset_id", i}}});
        }
        if (kind == "todo") {
            QVariantList rows;
            for (int r = 0; r < 5; ++r)
                rows << QVariantMap{{"id", QString::number(r)}, {"text", "待办"}, {"completed", r % 2 == 0}};
            data.insert("items", rows);
        }
        // Positions form rows of 50: card 151 lands at x 300.5, y 600.75. Every seventh card joins
        // one of seven groups, so card 154 gets g7 (154 % 49); the others carry a null group.
        cards << QVariantMap{{"item_type", kind},
                             {"title", QStringLiteral("卡片 %1").arg(i)},
                             {"text_content", QString(200, QChar(u'文'))},
                             {"x", (i % 50) * 300.5},
                             {"y", (i / 50) * 200.25},
                             {"width", 280},
                             {"height", 180},
                             {"group_id", i % 7 == 0 ? QVariant(QStringLiteral("g%1").arg(i % 49)) : QVariant()},
                             {"source_url", kind == "url" ? "https://example.com/" + QString::number(i) : ""},
                             {"asset_id", kind == "asset_image" ? QVariant(i) : QVariant()},
                             {"attachment_path", kind == "external_image" ? QStringLiteral("%1.png").arg(i) : ""},
                             {"structured_data", data},
                             {"style", QVariantMap{{"background", "#FFFFFF"}, {"font_size", 12}}}};
    }
    return cards;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0, which skips the attachment loop and leaves the
    // bundle without generated files.
    const qint64 attachment_mib = argc > 1 ? QString(argv[1]).toLongLong() : 1024;
    QTemporaryDir dir(QString(argc > 2 ? argv[2] : "/tmp") + "/qimu-bench-boards-XXXXXX");
    // Declared after the temporary folder, so it is destroyed first, before the folder and its
    // contents are removed.
    InspirationBoardRepository repo(dir.filePath("data/inspiration_boards.db"));

    const QString board = repo.create_board("基准");
    const QVariantList cards = mixed_cards(3000);
    std::printf("3,000 mixed cards, peak RSS %ld MiB before\n", peak_rss_mib());
    // The first round fills a newly created board; the later two replace the cards that the round
    // before stored.
    for (int round = 1; round <= 3; ++round) {
        const double save = seconds_of([&] { repo.replace_items(board, cards); });
        // Printed beside the load time, so a load that returns fewer cards than were saved is
        // visible.
        int loaded = 0;
        const double load = seconds_of([&] { loaded = static_cast<int>(repo.items(board).size()); });
        std::printf("  round %d: save (replace_items) %.3f s, load (items, %d cards) %.3f s, peak RSS %ld MiB\n", round,
                    save, loaded, load, peak_rss_mib());
    }

    // Attachments of mixed sizes, like photos: incompressible bytes in files of 1 to 64 MiB.
    const QString attachments = repo.attachments_dir();
    // Can start uninitialized because each pass below overwrites the whole block before writing
    // it. Only this one MiB is held, which keeps the generator from raising the peak much before
    // the bundle is measured.
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 written = 0;
    int file_index = 0;
    while (written < attachment_mib) {
        // Sizes double from 1 to 64 MiB and then start over, 127 MiB per cycle; the last file is
        // cut to what remains. For 1,024 MiB, eight cycles give 1,016, then 1, 2, 4 and a final 1:
        // 60 files. The index is read here before the file name advances it.
        const qint64 mib = std::min<qint64>(attachment_mib - written, 1 << (file_index % 7));
        QFile f(QDir(attachments).filePath(QStringLiteral("%1.jpg").arg(file_index++, 4, 10, QLatin1Char('0'))));
        f.open(QIODevice::WriteOnly);
        for (qint64 i = 0; i < mib; ++i) {
            // Refilled for every MiB, so no block repeats within a file or across files for
            // compression to exploit.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            f.write(block);
        }
        written += mib;
    }
    std::printf("backup bundle of %lld MiB in %d attachment files, peak RSS %ld MiB before\n",
                static_cast<long long>(attachment_mib), file_index, peak_rss_mib());
    QVariantMap manifest;
    // The manifest is kept for its file list, whose length is printed as the entry count.
    const double bundle = seconds_of([&] { manifest = repo.backup_bundle(dir.filePath("out/bundle.zip")); });
    std::printf("  bundle %.1f s (%.0f MiB/s), %lld entries, zip %.0f MiB, peak RSS %ld MiB after\n", bundle,
                attachment_mib / bundle, static_cast<long long>(manifest.value("files").toList().size()),
                QFileInfo(dir.filePath("out/bundle.zip")).size() / 1048576.0, peak_rss_mib());
    return 0;
}
