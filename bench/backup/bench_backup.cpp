// Complete-library backup next to `zip -r -6` and `tar -cf` of the same data root, in one run.
//
//   bench_backup [--images N] [--keep DIR]
//
// Makes a library of N images (default 10,000, about 200 KB of real JPEG bytes each) with boards,
// workflow attachments and file-library files, then times each tool in a child process of its
// own and reports MB/s of the data root and the child's peak resident memory.
#include <cstdio>
#include <cstring>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "backup/backup_packages.h"
#include "boards/inspiration_boards.h"
#include "file_library/file_library.h"
#include "library/library_repository.h"
#include "workflow/design_workflow.h"

using namespace qimu;

namespace {

QByteArray noisy_jpeg(int seed) {
    QImage image(560, 420, QImage::Format_RGB32);
    QRandomGenerator random{quint32(seed)};
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int base = (x * 255 / image.width() + y * 255 / image.height()) / 2;
            line[x] = qRgb(std::clamp(base + int(random.bounded(120)) - 60, 0, 255),
                           std::clamp(base / 2 + int(random.bounded(120)) - 60, 0, 255),
                           std::clamp(255 - base + int(random.bounded(120)) - 60, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 92);
    return bytes;
}

// A pool JPEG made unique by a comment segment right after its start marker.
QByteArray unique_jpeg(const QByteArray& pool, int index) {
    const QByteArray comment = "qimu bench image " + QByteArray::number(index);
    QByteArray segment("\xFF\xFE", 2);
    const int length = int(comment.size()) + 2;
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(comment);
    return pool.left(2) + segment + pool.mid(2);
}

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write %s", qPrintable(path));
}

qint64 make_library(const QString& root, int images) {
    QList<QByteArray> pool;
    for (int i = 0; i < 48; ++i) pool << noisy_jpeg(i);
    {
        LibraryRepository repo(root + "/orvane.db", root + "/images", root + "/thumbs", true);
        for (int i = 0; i < images; ++i) {
            const QString name = QStringLiteral("%1/%2.jpg").arg(i / 500, 3, 10, QLatin1Char('0')).arg(i);
            write(root + "/images/" + name, unique_jpeg(pool[i % pool.size()], i));
            if (i % 10 == 0) write(root + "/thumbs/" + QString::number(i) + ".png", pool[i % pool.size()].left(8000));
        }
    }
    const QString sources = root + "/../sources";
    InspirationBoardRepository boards(root + "/inspiration_boards.db", root + "/inspiration-board-attachments");
    const QString board = boards.create_board(QStringLiteral("基准"));
    DesignWorkflowRepository workflow(root + "/design_workflow.db", root + "/design-workflow-attachments");
    const QString project = workflow.create_project({{"project_name", QStringLiteral("基准项目")}});
    FileLibraryRepository files(root);
    QStringList file_sources;
    for (int i = 0; i < 60; ++i) {
        const QString source = QStringLiteral("%1/att%2.jpg").arg(sources).arg(i);
        write(source, unique_jpeg(pool[i % pool.size()], 100000 + i));
        boards.add_item(board, {{"item_type", "material"}, {"attachment_path", boards.copy_attachment(source)}});
        workflow.add_attachment(source, project);
        file_sources << source;
    }
    files.import_files(file_sources);
    QDir(sources).removeRecursively();
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) total += QFileInfo(it.next()).size();
    return total;
}

struct Run {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

Run run_child(const QStringList& command, const QString& directory = {}) {
    QElapsedTimer timer;
    timer.start();
    std::vector<QByteArray> args;
    for (const QString& a : command) args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Spawned rather than forked, so that the child's peak memory does not start from this
    // process's own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray folder = QFile::encodeName(directory);
    if (!directory.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) qFatal("cannot run %s", argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return {timer.nsecsElapsed() / 1e9, usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "--create") {
        // Child: one create_backup of the data root with the given number of threads.
        BackupPackageService service(args.value(2), QStringLiteral("1.9.0"), args.value(3));
        service.threads = args.value(4).toInt();
        service.create_backup(QStringLiteral("manual"));
        return 0;
    }
    int images = 10000;
    QString keep;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--images") images = args.value(++i).toInt();
        if (args[i] == "--keep") keep = args.value(++i);
    }
    QTemporaryDir temp(keep.isEmpty() ? QDir::temp().filePath("qimu-bench-backup-XXXXXX") : keep + "/run-XXXXXX");
    const QString root = temp.filePath("library");
    QElapsedTimer made;
    made.start();
    const qint64 bytes = make_library(root, images);
    std::printf("library: %d images, %.1f MB, made in %.1f s\n", images, bytes / 1e6, made.elapsed() / 1e3);
    std::printf("%-28s %10s %10s %12s %10s\n", "tool", "seconds", "MB/s", "peak RSS MB", "vs zip");

    const QString out = temp.filePath("out");
    QDir().mkpath(out);
    ::sync();
    const Run zip = run_child({"zip", "-r", "-6", "-q", out + "/library.zip", "library"}, temp.path());
    const double zip_rate = bytes / 1e6 / zip.seconds;
    auto line = [&](const char* name, const Run& r) {
        std::printf("%-28s %10.2f %10.1f %12.1f %9.2fx%s\n", name, r.seconds, bytes / 1e6 / r.seconds,
                    r.peak_kb / 1024.0, (bytes / 1e6 / r.seconds) / zip_rate, r.status == 0 ? "" : "  (failed)");
    };
    line("zip -r -6 (baseline)", zip);
    line("tar -cf (I/O floor)", run_child({"tar", "-cf", out + "/library.tar", "library"}, temp.path()));
    QFile::remove(out + "/library.zip");
    QFile::remove(out + "/library.tar");
    for (int threads : {1, 8}) {
        const Run r = run_child(
            {QCoreApplication::applicationFilePath(), "--create", root, out + "/packages", QString::number(threads)});
        line(threads == 1 ? "create_backup, 1 thread" : "create_backup, 8 threads", r);
        QDir(out + "/packages").removeRecursively();
    }
    return 0;
}
