// What opening a package of very many ZIP members costs, on every way into a package: the list of
// the backup dialog, 验证完整性, the plan of a restore (also 从完整资料库导入) and the overwrite
// import of a standard backup. Each runs in a process of its own, which reports its time and peak
// resident memory.
//
//   bench_large_packages [--members N] [--claim N] [--dir DIR] [--timeout S]
//
// Makes two packages in DIR (default: a temporary folder): a real archive of N empty stored
// members (default 3,000,000; about 300 MB) and a sparse file of about 4 GiB whose Zip64 end
// record claims --claim members (default 90,000,000) in a directory of 46 bytes each.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "backup/backup_packages.h"
#include "backup/library_import.h"

using namespace qimu;

namespace {

QByteArray le(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
    return out;
}

QByteArray zip64_end(quint64 entries, quint64 directory_size, quint64 directory_at) {
    const quint64 record_at = directory_at + directory_size;
    return QByteArray("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(entries, 8) +
           le(entries, 8) + le(directory_size, 8) + le(directory_at, 8) + QByteArray("PK\x06\x07", 4) + le(0, 4) +
           le(record_at, 8) + le(1, 4) + QByteArray("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0xffff, 2) +
           le(0xffff, 2) + le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2);
}

// A real archive of `members` empty stored members, written header by header.
void many_members(const QString& path, qint64 members) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    QByteArray directory;
    QByteArray block;
    quint64 offset = 0;
    for (qint64 i = 0; i < members; ++i) {
        const QByteArray name = "data/i/" + QByteArray::number(i).rightJustified(7, '0');
        const QByteArray local = QByteArray("PK\x03\x04", 4) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                                 le(0x21, 2) + le(0, 4) + le(0, 4) + le(0, 4) + le(quint64(name.size()), 2) + le(0, 2) +
                                 name;
        directory += QByteArray("PK\x01\x02", 4) + le(20, 2) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                     le(0x21, 2) + le(0, 4) + le(0, 4) + le(0, 4) + le(quint64(name.size()), 2) + le(0, 2) + le(0, 2) +
                     le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name;
        block += local;
        offset += quint64(local.size());
        if (block.size() > (8 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
    file.write(directory);
    file.write(zip64_end(quint64(members), quint64(directory.size()), offset));
}

// A sparse file whose end record claims `entries` members in a directory of 46 bytes each.
void claimed_members(const QString& path, qint64 entries) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    const quint64 directory = quint64(entries) * 46;
    file.seek(qint64(directory));
    file.write(zip64_end(quint64(entries), directory, 0));
}

// In a process of its own: one way into the package, then its time and peak memory.
int run_one(const QString& what, const QString& package, const QString& data_root) {
    QElapsedTimer clock;
    clock.start();
    QString outcome = QStringLiteral("ok");
    try {
        BackupPackageService service(data_root, QStringLiteral("1.9.0"), QFileInfo(package).absolutePath());
        if (what == "list") {
            outcome = service.inspect_backup(package).integrity_status;
        } else if (what == "verify") {
            service.verify_backup(package);
        } else if (what == "plan") {
            service.prepare_restore(package);
        } else if (what == "import") {
            const QString zip = package + QStringLiteral(".zip");
            QFile::remove(zip);
            if (!QFile::link(package, zip)) qFatal("cannot link %s", qPrintable(zip));
            library_import::prepare_overwrite_import(zip, data_root, data_root + QStringLiteral("-import-backups"));
        }
    } catch (const std::exception& e) {
        outcome = QString::fromUtf8(e.what());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-7s %9.2f s %8.1f MB  %s\n", qPrintable(what), double(clock.nsecsElapsed()) / 1e9,
                double(usage.ru_maxrss) / 1024.0, qPrintable(outcome.left(110)));
    return 0;
}

void spawn_one(const char* self, const QString& what, const QString& package, const QString& data_root, int timeout) {
    QList<QByteArray> args = {"timeout",
                              QByteArray::number(timeout),
                              self,
                              "--one",
                              what.toUtf8(),
                              QFile::encodeName(package),
                              QFile::encodeName(data_root)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) qFatal("cannot run timeout");
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 124)
        std::printf("%-7s  stopped after %d s\n", qPrintable(what), timeout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--one") == 0) {
        QCoreApplication app(argc, argv);
        return run_one(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]));
    }
    QCoreApplication app(argc, argv);
    qint64 members = 3000000, claim = 90000000;
    int timeout = 300;
    QString dir;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--members") members = args[i + 1].toLongLong();
        if (args[i] == "--claim") claim = args[i + 1].toLongLong();
        if (args[i] == "--dir") dir = args[i + 1];
        if (args[i] == "--timeout") timeout = args[i + 1].toInt();
    }
    QTemporaryDir temp;
    if (dir.isEmpty()) dir = temp.path();
    QDir().mkpath(dir);
    const QString data_root = QDir(dir).filePath("library");
    QDir().mkpath(data_root);
    const QString many = QDir(dir).filePath("many-members.qimubackup");
    const QString claimed = QDir(dir).filePath("zip64-claim.qimubackup");
    if (!QFileInfo::exists(many)) many_members(many, members);
    if (!QFileInfo::exists(claimed)) claimed_members(claimed, claim);
    for (const auto& [title, package] : {std::pair{QStringLiteral("%1 empty members").arg(members), many},
                                         std::pair{QStringLiteral("Zip64 claim of %1 members").arg(claim), claimed}}) {
        std::printf("%s (%.1f MB on disk)\n", qPrintable(title), double(QFileInfo(package).size()) / 1048576.0);
        std::fflush(stdout);
        for (const char* what : {"list", "verify", "plan", "import"})
            spawn_one(argv[0], QString::fromLatin1(what), package, data_root, timeout);
    }
    return 0;
}
