// The asset catalogue snapshot that every picker opening builds, on a library of 100,000 assets
// in 1,000 folders on two levels (100 top-level folders of 9 sub-folders each). "per folder" runs
// one subtree query per folder; "one pass" reads the memberships once and gathers each subtree
// in memory. Both are timed in the same run on the same library, and their results compared.
//
//   bench_asset_catalog [assets=100000] [folder=/tmp]

#include <chrono>
#include <cstdio>
#include <functional>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench_support.h"
#include "core/sqlite.h"
#include "library/asset_catalog.h"
#include "library/library_repository.h"

using namespace qimu;

namespace {

void build_library(const QString& dir, int assets) {
    LibraryRepository repo(dir + "/orvane.db", dir + "/images", dir + "/thumbs");
    QList<qint64> folders;
    for (int i = 0; i < 100; ++i) {
        const qint64 top = repo.create_folder(QStringLiteral("系列 %1").arg(i));
        folders << top;
        for (int j = 0; j < 9; ++j) folders << repo.create_folder(QStringLiteral("子类 %1").arg(j), top);
    }
    auto db = open_sqlite(dir + "/orvane.db");
    ImmediateTransaction tx(*db);
    SQLite::Statement insert(*db, "INSERT INTO inspirations(image_path, name, deleted) VALUES (?, ?, ?)");
    SQLite::Statement member(*db, "INSERT OR IGNORE INTO asset_folders(asset_id, folder_id) VALUES (?, ?)");
    QRandomGenerator rng(7);
    for (int i = 1; i <= assets; ++i) {
        insert.reset();
        insert.bind(1, QStringLiteral("%1/images/asset-%2.jpg").arg(dir).arg(i).toStdString());
        insert.bind(2, QStringLiteral("款式 %1").arg(i).toStdString());
        insert.bind(3, rng.bounded(50) == 0 ? 1 : 0);
        insert.exec();
        for (int k = 0; k < 1 + (i % 2); ++k) {
            member.reset();
            member.bind(1, i);
            member.bind(2, static_cast<int64_t>(folders[rng.bounded(folders.size())]));
            member.exec();
        }
    }
    tx.commit();
}

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;  // this thread's CPU time: what the call costs on a machine that is not busy
};

Timing millis(const std::function<void()>& run, int rounds) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = bench::thread_cpu_ms();
    for (int i = 0; i < rounds; ++i) run();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds,
            (bench::thread_cpu_ms() - cpu_start) / rounds};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int assets = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    QTemporaryDir dir(base + "/qimu-bench-XXXXXX");
    build_library(dir.path(), assets);
    LibraryRepository repo(dir.path() + "/orvane.db", dir.path() + "/images", dir.path() + "/thumbs");
    repo.all_records();  // the first whole-table load of a run; later calls read the kept table

    AssetCatalogSnapshot fast, reference;
    const Timing per_folder = millis([&] { reference = build_asset_catalog_per_folder(repo, repo.all_records()); }, 3);
    const Timing one_pass = millis([&] { fast = build_asset_catalog(repo, repo.all_records()); }, 5);
    const bool same = fast.records == reference.records && fast.folders == reference.folders &&
                      fast.folder_assets == reference.folder_assets;
    std::printf("%-8s %8s %8s %16s %16s %8s\n", "assets", "folders", "live", "per folder ms", "one pass ms", "ratio");
    std::printf("%-8d %8lld %8lld %7.1f (cpu %5.1f) %7.1f (cpu %5.1f) %8.1f\n", assets,
                static_cast<long long>(fast.folders.size()), static_cast<long long>(fast.records.size()),
                per_folder.wall_ms, per_folder.cpu_ms, one_pass.wall_ms, one_pass.cpu_ms,
                per_folder.wall_ms / one_pass.wall_ms);
    // The share of the whole-table read that both paths begin with.
    const Timing records = millis([&] { (void)repo.all_records(); }, 5);
    std::printf("records read alone: %.1f ms (cpu %.1f)\n", records.wall_ms, records.cpu_ms);
    std::printf("same result: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
