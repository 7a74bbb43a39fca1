// The library view's work per user action, at 10,000 and 100,000 assets: one filter change (every
// facet combo box refreshed, then the records) and one search keystroke (the same with a longer
// search text). "cold" opens a fresh repository for each call, which is what every call cost
// before whole-table loads were kept between calls; "warm" is one repository across calls.
//
//   bench_library_queries [sizes=10000,100000] [folder=/tmp]

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "core/sqlite.h"
#include "library/library_repository.h"

using namespace qimu;

namespace {

// Each entry adds one facet_options call to every timed refresh, so a longer or shorter list
// changes all the figures.
const QStringList FACETS = {"folder", "rating", "format", "color", "tag", "bag_type", "material"};

// Fills a new database in two stages: the repository makes 40 top folders with 5 children each,
// 240 in all, and a second connection then inserts the assets with plain SQL. The repository has
// to come first, because the inserts need its tables and the folder ids it returns.
void build_library(const QString& dir, int assets) {
    LibraryRepository repo(dir + "/orvane.db", dir + "/images", dir + "/thumbs");
    QList<qint64> folders;
    for (int i = 0; i < 40; ++i) {
        const qint64 top = repo.create_folder(QStringLiteral("系列 %1").arg(i));
        folders << top;
        for (int j = 0; j < 5; ++j) folders << repo.create_folder(QStringLiteral("子类 %1").arg(j), top);
    }
    const QStringList colors = {"Black", "Tan", "Red", "Ivory", "Olive", "Navy", "Burgundy", "Grey"};
    const QStringList materials = {"Leather", "Canvas", "Suede", "Nylon", "Raffia"};
    const QStringList bags = {"Tote", "Clutch", "Bucket", "Saddle", "Hobo", "Baguette"};
    const QStringList exts = {"jpg", "jpeg", "png", "webp", "heic"};
    const QStringList ratings = {"", "S", "A", "B", "C"};
    auto db = open_sqlite(dir + "/orvane.db");
    // One transaction spans all the rows. Without it SQLite would commit after each insert, and
    // building 100,000 assets would take far longer.
    ImmediateTransaction tx(*db);
    SQLite::Statement insert(*db,
                             "INSERT INTO inspirations(image_path, name, tags, color_tags, material_tags, bag_type, "
                             "rating, notes, model_no, deleted, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement member(*db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    auto* rng = QRandomGenerator::global();
    for (int i = 1; i <= assets; ++i) {
        insert.reset();
        // Draws evenly from the list, so the empty entry in ratings leaves about one asset in five
        // without a rating.
        auto pick = [&](const QStringList& list) { return list[rng->bounded(list.size())]; };
        insert.bind(1, QStringLiteral("%1/images/asset-%2.%3").arg(dir).arg(i).arg(pick(exts)).toStdString());
        insert.bind(2, QStringLiteral("款式 %1").arg(i).toStdString());
        // Mixes a comma and a semicolon as separators. The numbers are drawn separately, so a tag
        // can repeat within one asset, as in "tag7, tag7; 标签3".
        insert.bind(3, QStringLiteral("tag%1, tag%2; 标签%3").arg(rng->bounded(300)).arg(rng->bounded(300)).arg(rng->bounded(50)).toStdString());
        // Two separate draws, so "Tan, Tan" is possible. Black appears in 1 - (7/8)², about 23 %
        // of the rows; with rating S at 20 %, the filter case in main aims at roughly 470 of
        // 10,000 assets.
        insert.bind(4, (pick(colors) + ", " + pick(colors)).toStdString());
        insert.bind(5, pick(materials).toStdString());
        insert.bind(6, pick(bags).toStdString());
        insert.bind(7, pick(ratings).toStdString());
        insert.bind(8, QStringLiteral("柔软的皮革 note %1 with strap details").arg(i).toStdString());
        insert.bind(9, QStringLiteral("M-%1").arg(i, 6, 10, QLatin1Char('0')).toStdString());
        insert.bind(10, rng->bounded(50) == 0 ? 1 : 0);
        // Days stop at 28 and are padded to two digits, so each value is a real date and text
        // order equals time order.
        insert.bind(11, QStringLiteral("2025-01-%1 10:%2:00").arg(1 + rng->bounded(28), 2, 10, QLatin1Char('0'))
                            .arg(rng->bounded(60), 2, 10, QLatin1Char('0')).toStdString());
        insert.exec();
        // Odd assets get two memberships and even ones get one. Both draws can hit the same
        // folder, which is why the statement says OR IGNORE.
        for (int k = 0; k < 1 + (i % 2); ++k) {
            member.reset();
            // The asset insert names no id, so using i here relies on the table starting empty and
            // SQLite numbering its rows from 1.
            member.bind(1, i);
            member.bind(2, static_cast<int64_t>(folders[rng->bounded(folders.size())]));
            member.exec();
        }
    }
    tx.commit();
}

// The window's refresh after one change: every facet, then the records.
size_t refresh(const LibraryRepository& repo, const QVariantMap& filters, const QString& search) {
    size_t n = 0;
    for (const QString& key : FACETS) n += repo.facet_options(key, "all", filters, search).size();
    n += repo.records("all", filters, search).size();
    return n;
}

// Returns the mean wall time per round, so a single slow round raises it. The total is divided by
// rounds, which must therefore be at least 1.
double millis(const std::function<void()>& run, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList sizes = (argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("10000,100000")).split(',');
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    std::printf("%-9s %-16s %12s %12s\n", "assets", "action", "cold ms", "warm ms");
    for (const QString& size : sizes) {
        // Declared before the repositories, so it is destroyed after them and the folder is
        // removed once they are gone.
        QTemporaryDir dir(base + "/qimu-bench-XXXXXX");
        const int assets = size.toInt();
        build_library(dir.path(), assets);
        const QString db = dir.path() + "/orvane.db";
        const QVariantMap filters{{"color", "Black"}, {"rating", "S"}};
        LibraryRepository warm(db, dir.path() + "/images", dir.path() + "/thumbs");
        // Left outside the timing, otherwise this load would count in the first warm round.
        refresh(warm, {}, {});  // the first load of a run
        const int rounds = getenv("QIMU_BENCH_ROUNDS") ? atoi(getenv("QIMU_BENCH_ROUNDS")) : (assets > 50000 ? 3 : 10);
        struct Case {
            const char* name;
            QVariantMap filters;
            QString search;
        };
        // The search text here is what the cold call uses. The warm rounds only check that it is
        // not empty and type prefixes of their own.
        const Case cases[] = {{"filter change", filters, {}}, {"search keystroke", {}, "皮革 note 12"}};
        // A keystroke is a search text the view has not seen yet; each round types one more character.
        const QString typed = QStringLiteral("皮革 note 12345");
        // Ten rounds type from "皮" up to "皮革 note 12", the same text as the cold call; three
        // rounds stop after the first space.
        int typed_length = 1;
        for (const Case& c : cases) {
            const double cold = getenv("QIMU_BENCH_WARM_ONLY") ? 0.0 : millis(
                [&] {
                    // Built inside the timed function, so opening the repository is part of the
                    // cold figure.
                    LibraryRepository fresh(db, dir.path() + "/images", dir.path() + "/thumbs", false);
                    refresh(fresh, c.filters, c.search);
                },
                1);
            const bool keystroke = !c.search.isEmpty();
            const double hot = millis(
                [&] {
                    if (keystroke) {
                        const auto t0 = std::chrono::steady_clock::now();
                        // The length is raised after use, which is why the verbose line below
                        // subtracts 1 to print the text just searched.
                        refresh(warm, c.filters, typed.left(typed_length++));
                        if (getenv("QIMU_BENCH_VERBOSE")) {
                            std::printf("  '%s' %.1f ms\n", qPrintable(typed.left(typed_length - 1)),
                                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                        }
                        // The text has 13 characters, so from round 14 on the searches repeat ones
                        // the warm repository has already answered.
                        if (typed_length > typed.size()) typed_length = 1;
                    } else {
                        refresh(warm, c.filters, c.search);
                    }
                },
                rounds);
            std::printf("%-9d %-16s %12.1f %12.1f\n", assets, c.name, cold, hot);
        }
    }
    return 0;
}
