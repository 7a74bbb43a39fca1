// Complete-library backup next to `zip -r -6` and `tar -cf` of the same data root, in one run,
// then the restore of that package over the same root against the backup's own time.
//
//   bench_backup [--images N] [--big MB] [--keep DIR]
//
// --big adds one image file of that many MB of incompressible bytes, to see that peak memory does
// not follow the largest file.
//
// Makes a library of N images (default 10,000, about 200 KB of real JPEG bytes each) with boards,
// workflow attachments and file-library files, then times each tool in a child process of its
// own and reports MB/s of the data root and the child's peak resident memory.
//
// Peak memory: a process keeps the high-water mark of the one it was exec'd from, so a tool
// spawned straight from this (large) process would report this process's peak. Each tool is
// therefore started by a small "--measure" process of its own: the tool's figure then starts
// from that small process (its floor is printed), and create_backup reports its own peak.
#include <cstdio>
#include <cstdlib>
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

qint64 make_library(const QString& root, int images, int big_mb) {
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
    if (big_mb > 0) {
        QFile big(root + "/images/big/large.jpg");
        QDir().mkpath(QFileInfo(big).absolutePath());
        if (!big.open(QIODevice::WriteOnly)) qFatal("cannot write the large file");
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator random(7);
        for (int i = 0; i < big_mb; ++i) {
            random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            big.write(block);
        }
    }
    QDir(sources).removeRecursively();
    qint64 total = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) total += QFileInfo(it.next()).size();
    return total;
}

struct Run {
    double seconds = 0;
    long peak_kb = 0;
    long floor_kb = 0;
    double cpu_seconds = 0;
    int status = -1;
    // Other "name value" lines the child printed.
    QMap<QByteArray, double> figures;
};

// The resident-set high-water mark of this process alone, from the kernel's own counter.
long own_peak_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// "--measure CMD...": runs CMD as a child of this small process and prints its peak.
int measure(char** command) {
    const pid_t pid = fork();
    if (pid == 0) {
        execvp(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) return 127;
    const double cpu =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("child_peak_kb %ld\nmeasurer_peak_kb %ld\nchild_cpu_s %.3f\n", usage.ru_maxrss, own_peak_kb(), cpu);
    std::fflush(stdout);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

Run run_child(const QStringList& command, const QString& directory = {}) {
    QElapsedTimer timer;
    timer.start();
    std::vector<QByteArray> args{QFile::encodeName(QCoreApplication::applicationFilePath()), "--measure"};
    for (const QString& a : command) args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) qFatal("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray folder = QFile::encodeName(directory);
    if (!directory.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) qFatal("cannot run %s", argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    QByteArray text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Run run{timer.nsecsElapsed() / 1e9, 0, 0, 0, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    long self_peak = -1;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2) continue;
        if (parts[0] == "child_peak_kb") run.peak_kb = parts[1].toLong();
        if (parts[0] == "measurer_peak_kb") run.floor_kb = parts[1].toLong();
        if (parts[0] == "self_peak_kb") self_peak = parts[1].toLong();
        if (parts[0] == "child_cpu_s") run.cpu_seconds = parts[1].toDouble();
        run.figures.insert(parts[0], parts[1].toDouble());
    }
    if (self_peak > 0) run.peak_kb = self_peak;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--measure") == 0) return measure(argv + 2);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "--create") {
        // Child: one create_backup of the data root with the given number of threads.
        // Where the time goes: the first message of each phase marks its start.
        QElapsedTimer clock;
        clock.start();
        QStringList phases;
        QList<qint64> starts;
        BackupProgress progress = [&](const QString& message, qint64, qint64) {
            const QString phase = message.section(QLatin1Char(' '), 0, 0);
            if (phases.isEmpty() || phases.last() != phase) {
                phases << phase;
                starts << clock.elapsed();
            }
        };
        BackupPackageService service(args.value(2), QStringLiteral("1.9.0"), args.value(3), progress);
        service.threads = args.value(4).toInt();
        service.create_backup(QStringLiteral("manual"));
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("self_peak_kb %ld\n", usage.ru_maxrss);
        starts << clock.elapsed();
        for (qsizetype i = 0; i < phases.size(); ++i) {
            std::fprintf(stderr, "  %s %.2f s\n", qPrintable(phases[i]), (starts[i + 1] - starts[i]) / 1e3);
        }
        return 0;
    }
    if (args.value(1) == "--restore") {
        // Child: the dialog's plan, then one restore_backup of the package over the data root.
        QElapsedTimer clock;
        clock.start();
        qint64 swap_start = -1, swap_end = -1;
        BackupProgress progress = [&](const QString& message, qint64, qint64) {
            if (message == QStringLiteral("正在原子替换资料")) swap_start = clock.nsecsElapsed();
            if (message == QStringLiteral("正在检查恢复后的数据库")) swap_end = clock.nsecsElapsed();
        };
        BackupPackageService service(args.value(2), QStringLiteral("1.9.0"), args.value(3), progress);
        service.threads = args.value(4).toInt();
        const RestorePlan plan = service.prepare_restore(args.value(5));
        const qint64 planned = clock.nsecsElapsed();
        service.restore_backup(args.value(5), {}, &plan);
        const qint64 restored = clock.nsecsElapsed();
        backup_service::discard_restore_leftovers(args.value(2));
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("self_peak_kb %ld\nprepare_s %.3f\nrestore_s %.3f\nswap_s %.3f\n", usage.ru_maxrss, planned / 1e9,
                    (restored - planned) / 1e9, (swap_end - swap_start) / 1e9);
        return 0;
    }
    int images = 10000;
    int big_mb = 0;
    QString keep;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--images") images = args.value(++i).toInt();
        if (args[i] == "--keep") keep = args.value(++i);
        if (args[i] == "--big") big_mb = args.value(++i).toInt();
    }
    QTemporaryDir temp(keep.isEmpty() ? QDir::temp().filePath("qimu-bench-backup-XXXXXX") : keep + "/run-XXXXXX");
    // A kept library can be backed up again by hand: bench_backup --create LIBRARY OUT THREADS
    temp.setAutoRemove(keep.isEmpty());
    const QString root = temp.filePath("library");
    QElapsedTimer made;
    made.start();
    const qint64 bytes = make_library(root, images, big_mb);
    std::printf("library: %d images%s, %.1f MB, made in %.1f s\n", images,
                big_mb > 0 ? qPrintable(QStringLiteral(" + one file of %1 MB").arg(big_mb)) : "", bytes / 1e6,
                made.elapsed() / 1e3);
    // "cores" is CPU time over wall time: on a busy machine it shows how much of it a run got.
    std::printf("%-28s %10s %10s %12s %10s %7s\n", "tool", "seconds", "MB/s", "peak RSS MB", "vs zip", "cores");

    const QString out = temp.filePath("out");
    QDir().mkpath(out);
    ::sync();
    const Run zip = run_child({"zip", "-r", "-6", "-q", out + "/library.zip", "library"}, temp.path());
    const double zip_rate = bytes / 1e6 / zip.seconds;
    auto line = [&](const char* name, const Run& r) {
        std::printf("%-28s %10.2f %10.1f %12.1f %9.2fx %7.2f%s\n", name, r.seconds, bytes / 1e6 / r.seconds,
                    r.peak_kb / 1024.0, (bytes / 1e6 / r.seconds) / zip_rate, r.cpu_seconds / r.seconds,
                    r.status == 0 ? "" : "  (failed)");
    };
    std::printf("(peak RSS of the outside tools starts from their launcher's %.1f MB)\n", zip.floor_kb / 1024.0);
    line("zip -r -6 (baseline)", zip);
    line("tar -cf (I/O floor)", run_child({"tar", "-cf", out + "/library.tar", "library"}, temp.path()));
    QFile::remove(out + "/library.zip");
    QFile::remove(out + "/library.tar");
    Run backup8;
    for (int threads : {1, 8}) {
        const Run r = run_child(
            {QCoreApplication::applicationFilePath(), "--create", root, out + "/packages", QString::number(threads)});
        line(threads == 1 ? "create_backup, 1 thread" : "create_backup, 8 threads", r);
        if (threads == 8) {
            backup8 = r;
        } else {
            QDir(out + "/packages").removeRecursively();
        }
    }
    // The package of the 8-thread run restored over the same root (a pre-restore package of the
    // root is written on the way, as the user's restore does).
    const QStringList packages = QDir(out + "/packages").entryList({"*.qimubackup"}, QDir::Files);
    if (packages.size() != 1) qFatal("expected one package");
    ::sync();
    const Run restore = run_child({QCoreApplication::applicationFilePath(), "--restore", root, out + "/packages", "8",
                                   out + "/packages/" + packages[0]});
    line("prepare + restore, 8 threads", restore);
    const double restore_s = restore.figures.value("restore_s");
    std::printf("\nrestore_backup after the dialog's plan: %.2f s = %.2fx the 8-thread backup (%.2f s; limit 2x)\n",
                restore_s, restore_s / backup8.seconds, backup8.seconds);
    std::printf("prepare_restore (verify + counts): %.2f s\n", restore.figures.value("prepare_s"));
    std::printf("move aside + install: %.3f s (limit 1 s)\n", restore.figures.value("swap_s"));
    QDir(out + "/packages").removeRecursively();
    return 0;
}
