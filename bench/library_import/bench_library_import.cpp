// Overwrite import of a standard library backup next to the restore of a complete-library package
// of the same library, in one run:
//   import    prepare_overwrite_import + apply_prepared_import of a standard backup of the library
//             over the library itself, as the window runs them;
//   restore   prepare_restore + restore_backup of a package of the same library, as the window
//             runs them (the service with the window's number of threads unless --threads).
// Goal: import below 2x restore.
// Then the sum list of a standard backup for as many files, built and written the way the backup
// does it, next to the same members put into a plain (unordered) JSON object and written.
// Goal: below 2x.
//
//   bench_library_import [--assets N=100000] [--threads T] [--keep DIR] [--steps]
//
// --steps first times the preparation's steps one by one (unpacking, checking, the pre-import
// backup), to see where its time goes.
//
// The library has N assets, each with its own image file and thumbnail (2N files; hard links to
// sixteen real pictures, so that making it is quick; every copy the steps make is a real file).
// Setup (the library, the standard backup the import reads, the package the restore reads) is
// not timed. Each step starts after a sync, so that none pays for the previous one's writes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>

#include "backup/backup_packages.h"
#include "backup/library_import.h"
#include "boards/inspiration_boards.h"
#include "core/hashing.h"
#include "library/library_repository.h"
#include "library_generator.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

// Every asset gets an image file of its own, a hard link to the picture it showed.
void own_images(const QString& root) {
    auto db = open_sqlite(QDir(root).filePath(QStringLiteral("orvane.db")));
    QList<QPair<qint64, QString>> rows;
    {
        SQLite::Statement q(*db, "SELECT id, image_path FROM inspirations");
        while (q.executeStep()) rows << qMakePair(q.getColumn(0).getInt64(), column_text(q.getColumn(1)));
    }
    ImmediateTransaction transaction(*db);
    SQLite::Statement update(*db, "UPDATE inspirations SET image_path = ? WHERE id = ?");
    for (const auto& [id, picture] : rows) {
        const QString folder = QDir(root).filePath(QStringLiteral("images/%1").arg(id / 1000, 3, 10, QLatin1Char('0')));
        QDir().mkpath(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("%1.jpg").arg(id));
        if (::link(QFile::encodeName(picture).constData(), QFile::encodeName(path).constData()) != 0) {
            qFatal("cannot link %s", qPrintable(path));
        }
        update.bind(1, path.toStdString());
        update.bind(2, static_cast<int64_t>(id));
        update.exec();
        update.reset();
    }
    transaction.commit();
}

void make_library(const QString& root, int assets) {
    {
        LibraryRepository repo(QDir(root).filePath("orvane.db"), QDir(root).filePath("images"),
                               QDir(root).filePath("thumbs"), true);
        bench::generate(repo, root, assets);
    }
    own_images(root);
    InspirationBoardRepository boards(QDir(root).filePath("inspiration_boards.db"),
                                      QDir(root).filePath("inspiration-board-attachments"));
    boards.create_board(QStringLiteral("基准"));
    DesignWorkflowRepository workflow(QDir(root).filePath("design_workflow.db"),
                                      QDir(root).filePath("design-workflow-attachments"));
    workflow.create_project({{"project_name", QStringLiteral("基准项目")}});
}

qint64 files_below(const QString& folder) {
    qint64 count = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

double seconds_of(const std::function<void()>& step) {
    ::sync();
    QElapsedTimer timer;
    timer.start();
    step();
    return timer.nsecsElapsed() / 1e9;
}

// The sum list's members as a backup of `assets` assets lists them, in the order it writes them.
QList<QPair<QString, QString>> sum_members(int assets) {
    QStringList paths;
    for (int i = 1; i <= assets; ++i) {
        paths << QStringLiteral("images/%1/%2.jpg").arg(i / 1000, 3, 10, QLatin1Char('0')).arg(i)
              << QStringLiteral("thumbs/%1.png").arg(i);
    }
    paths << QStringLiteral("backup-info.json") << QStringLiteral("design_workflow.db")
          << QStringLiteral("inspiration_boards.db") << QStringLiteral("orvane.db")
          << QStringLiteral("ui-settings.json") << QStringLiteral("website_bookmarks.json");
    std::sort(paths.begin(), paths.end());
    QList<QPair<QString, QString>> members;
    for (const QString& path : paths) members << qMakePair(path, sha256_hex(path.toUtf8()).toUpper());
    return members;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int assets = 100000;
    int threads = BackupPackageService(QDir::tempPath(), QString()).threads;
    QString keep;
    bool steps = false;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--steps") steps = true;
        if (args[i] == "--assets") assets = args.value(++i).toInt();
        if (args[i] == "--threads") threads = args.value(++i).toInt();
        if (args[i] == "--keep") keep = args.value(++i);
    }
    QTemporaryDir temp(keep.isEmpty() ? QDir::temp().filePath("qimu-bench-import-XXXXXX") : keep + "/run-XXXXXX");
    temp.setAutoRemove(keep.isEmpty());
    const QString root = temp.filePath("library");
    const QString sources = temp.filePath("sources");
    const QString import_backups = temp.filePath(library_import::IMPORT_BACKUP_FOLDER_NAME);
    const QString packages = temp.filePath("packages");

    QElapsedTimer made;
    made.start();
    make_library(root, assets);
    const QString standard = library_import::create_standard_backup(root, sources);
    std::printf("library: %d assets, %lld files; its standard backup %.1f MB; made in %.1f s\n", assets,
                files_below(root), QFileInfo(standard).size() / 1e6, made.elapsed() / 1e3);

    if (steps) {
        // Where the preparation's time goes: its public steps one by one, on their own folders.
        const QString work = temp.filePath("steps");
        QPair<QString, QStringList> extracted;
        const double extract_s = seconds_of([&] { extracted = library_import::extract_backup_source(standard, work); });
        const double validate_s =
            seconds_of([&] { library_import::validate_backup_root(extracted.first, standard, extracted.second); });
        const double backup_s = seconds_of([&] { library_import::create_standard_backup(root, work + "/backup"); });
        const double remove_s = seconds_of([&] { QDir(work).removeRecursively(); });
        std::printf("steps: extract %.2f s, validate %.2f s, pre-import backup %.2f s, removing them %.2f s\n",
                    extract_s, validate_s, backup_s, remove_s);
    }
    library_import::PreparedImport prepared;
    const double prepare_s =
        seconds_of([&] { prepared = library_import::prepare_overwrite_import(standard, root, import_backups); });
    const double apply_s = seconds_of([&] { library_import::apply_prepared_import(prepared); });
    const double import_s = prepare_s + apply_s;
    QDir(import_backups).removeRecursively();
    QDir(sources).removeRecursively();

    BackupPackageService service(root, QStringLiteral("1.9.0"), packages);
    service.threads = threads;
    const QString package = service.create_backup(QStringLiteral("manual"));
    std::printf("package: %.1f MB\n", QFileInfo(package).size() / 1e6);
    const double restore_s = seconds_of([&] {
        const RestorePlan plan = service.prepare_restore(package);
        service.restore_backup(package, {}, &plan);
    });
    backup_service::discard_restore_leftovers(root);
    QDir(packages).removeRecursively();

    std::printf("\n%-46s %10s\n", "step", "seconds");
    std::printf("%-46s %10.2f\n", "overwrite import (prepare + apply)", import_s);
    std::printf("%-46s %10.2f\n", "  prepare", prepare_s);
    std::printf("%-46s %10.2f\n", "  apply", apply_s);
    std::printf("%-46s %10.2f\n", qPrintable(QStringLiteral("restore (prepare + restore, %1 thread(s))").arg(threads)),
                restore_s);
    std::printf("import / restore: %.2fx (goal below 2x)\n", import_s / restore_s);

    // The sum list alone, for as many files as the library holds.
    const QList<QPair<QString, QString>> members = sum_members(assets);
    QByteArray ours, plain;
    const double ours_s = seconds_of([&] { ours = library_import::sum_list_text(members); });
    const double plain_s = seconds_of([&] {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [path, sum] : members) object[to_std(path)] = to_std(sum);
        plain = QByteArray::fromStdString(object.dump(2)) + '\n';
    });
    std::printf("\n%-46s %10s\n", QStringLiteral("sum list of %1 files").arg(members.size()).toUtf8().constData(),
                "seconds");
    std::printf("%-46s %10.3f\n", "as the standard backup builds and writes it", ours_s);
    std::printf("%-46s %10.3f\n", "plain JSON object, inserted and written", plain_s);
    std::printf("sum list / plain object: %.2fx (goal below 2x)%s\n", ours_s / plain_s,
                ours.size() == plain.size() ? "" : "  (texts differ in size)");
    return 0;
}
