// What opening a package of very many ZIP members costs, on every way into a package: the list of
// the backup dialog, 验证完整性, the plan of a restore (also 从完整资料库导入) and the overwrite
// import of a standard backup. Each runs in a process of its own, which reports its time and peak
// resident memory.
//
//   bench_large_packages [--members N] [--claim N] [--bound N] [--dir DIR] [--timeout S] [--only NAME]
//                        [--ways WAY,WAY...]
//
// Makes its packages in DIR (default: a temporary folder), each only once:
// - a real archive of N empty stored members (default 3,000,000; about 300 MB), without manifest;
// - a sparse file of about 4 GiB whose Zip64 end record claims --claim members (default
//   90,000,000) in a directory of 46 bytes each;
// - a package at the bound (--bound members, default the reader's limit) whose manifest lists
//   every member, which is accepted;
// - a package of members with 221-byte names, as many as the directory and the manifest allow;
// - 4,093 members whose directory entries carry 64 KiB extra fields (about 268 MB);
// - a claim of --bound members over a directory of zeros, which the bounds let through and the
//   ZIP library then refuses;
// - with one byte between the directory and its end records, which the ZIP library reads all the
//   same: --bound empty members (the largest count taken), and as many members with extra fields
//   of the largest size taken as fill the largest directory taken. Both pass every bound, so the
//   whole directory is walked before the byte is found.
// - 300 members listed in a manifest, whose local headers carry 64 KiB extra fields (about
//   20 MB), with a second end record for the same directory in the archive's comment: with two
//   directories the library reads every local header and keeps its fields.
// "esc-verify" and "esc-plan" stop 验证完整性 and the restore plan at a few moments and report
// the longest wait between the stop and the end of the call.
// "window-verify" and "window-plan" run them in the 备份与恢复 dialog as the user does (the
// plan through 从完整资料库导入, declined), and report the process's peak and what it holds
// once the check has ended; "window-esc-verify" and "window-esc-plan" press Esc at a few moments
// of the check and report how long the dialog took to close.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <atomic>
#include <thread>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "backup/backup_listing.h"
#include "backup/backup_packages.h"
#include "backup/backup_ui.h"
#include "backup/library_import.h"
#include "core/json.h"
#include "core/zip.h"

using namespace qimu;

namespace {

QByteArray le(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xff);
    return out;
}

// The Zip64 end records of a directory, `gap` bytes after it; the classic record's comment is
// `comment`.
QByteArray zip64_end(quint64 entries, quint64 directory_size, quint64 directory_at, qint64 gap = 0,
                     const QByteArray& comment = {}) {
    const quint64 record_at = directory_at + directory_size + quint64(gap);
    return QByteArray("PK\x06\x06", 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(entries, 8) +
           le(entries, 8) + le(directory_size, 8) + le(directory_at, 8) + QByteArray("PK\x06\x07", 4) + le(0, 4) +
           le(record_at, 8) + le(1, 4) + QByteArray("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(0xffff, 2) +
           le(0xffff, 2) + le(0xffffffff, 4) + le(0xffffffff, 4) + le(quint64(comment.size()), 2) + comment;
}

// A classic end record for a directory, to hide in a comment.
QByteArray classic_end(quint64 entries, quint64 directory_size, quint64 directory_at) {
    return QByteArray("PK\x05\x06", 4) + le(0, 2) + le(0, 2) + le(entries, 2) + le(entries, 2) + le(directory_size, 4) +
           le(directory_at, 4) + le(0, 2);
}

// What else `many_members` writes besides the members.
struct Shape {
    int extra = 0;          // bytes of tagged fields in each directory entry's extra field
    int local_extra = 0;    // the same in each local header
    qint64 gap = 0;         // bytes between the directory and its end records
    int fields = 0;         // the extra field in this many tagged fields (0: empty fields of 4 bytes)
    bool hidden = false;    // a second end record for the directory in the archive's comment
    bool manifest = false;  // a last member "manifest.json" that lists every member, empty
};

quint32 crc32_of(const QByteArray& data) {
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= uchar(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray empty_members_manifest(qint64 members) {
    QByteArray manifest = R"({"format":"qimu-complete-library","format_version":1,"app_version":"1.9.0",)"
                          R"("created_at":"2026-01-01T00:00:00+00:00","backup_type":"manual",)"
                          R"("integrity_status":"ok","counts":{},"files":[)";
    for (qint64 i = 0; i < members; ++i) {
        if (i > 0) manifest += ',';
        manifest += R"({"path":"i/)" + QByteArray::number(i).rightJustified(7, '0') +
                    R"(","size":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";
    }
    return manifest + "]}";
}

// A real archive of `members` empty stored members, written header by header.
void many_members(const QString& path, qint64 members, const Shape& shape = {}) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    QByteArray directory;
    QByteArray block;
    QByteArray fields, local_fields;
    if (shape.fields > 0) {
        const int each = shape.extra / shape.fields;  // one field's bytes, its 4-byte head included
        for (int i = 0; i < shape.fields; ++i)
            fields += QByteArray("\x99\x99", 2) + le(quint64(each - 4), 2) + QByteArray(each - 4, '\0');
    } else {
        for (int i = 0; i + 4 <= shape.extra; i += 4) fields += QByteArray("\x99\x99\0\0", 4);
    }
    for (int i = 0; i + 4 <= shape.local_extra; i += 4) local_fields += QByteArray("\x99\x99\0\0", 4);
    quint64 offset = 0;
    const qint64 count = members + (shape.manifest ? 1 : 0);
    for (qint64 i = 0; i < count; ++i) {
        const bool manifest = i == members;
        const QByteArray name = manifest ? "manifest.json" : "data/i/" + QByteArray::number(i).rightJustified(7, '0');
        const QByteArray data = manifest ? empty_members_manifest(members) : QByteArray();
        const QByteArray sizes = le(crc32_of(data), 4) + le(quint64(data.size()), 4) + le(quint64(data.size()), 4);
        const QByteArray local = QByteArray("PK\x03\x04", 4) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                                 le(0x21, 2) + sizes + le(quint64(name.size()), 2) +
                                 le(quint64(local_fields.size()), 2) + name + local_fields;
        directory += QByteArray("PK\x01\x02", 4) + le(20, 2) + le(10, 2) + le(0x800, 2) + le(0, 2) + le(0, 2) +
                     le(0x21, 2) + sizes + le(quint64(name.size()), 2) + le(quint64(fields.size()), 2) + le(0, 2) +
                     le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + name + fields;
        block += local + data;
        offset += quint64(local.size() + data.size());
        if (block.size() > (8 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
    file.write(directory);
    file.write(QByteArray(qsizetype(shape.gap), '\0'));
    const QByteArray hidden = shape.hidden ? classic_end(quint64(count), quint64(directory.size()), offset) : "";
    file.write(zip64_end(quint64(count), quint64(directory.size()), offset, shape.gap, hidden));
}

// A sparse file whose end record claims `entries` members in a directory of 46 bytes each.
void claimed_members(const QString& path, qint64 entries) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
    const quint64 directory = quint64(entries) * 46;
    file.seek(qint64(directory));
    file.write(zip64_end(quint64(entries), directory, 0));
}

// A package whose manifest lists `members` empty members named "data/" + a name of `name_bytes`.
void listed_package(const QString& path, qint64 members, int name_bytes) {
    ZipWriterOptions options;
    options.force_zip64 = false;
    ZipWriter zip(path, options);
    QByteArray manifest = R"({"format":"qimu-complete-library","format_version":1,"app_version":"1.9.0",)"
                          R"("created_at":"2026-01-01T00:00:00+00:00","backup_type":"manual",)"
                          R"("integrity_status":"ok","counts":{},"files":[)";
    const QByteArray empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    for (qint64 i = 0; i < members; ++i) {
        const QByteArray number = QByteArray::number(i).rightJustified(7, '0');
        const QByteArray relative = "i/" + QByteArray(std::max(0, name_bytes - 14), 'n') + number;
        zip.add_bytes(QString::fromLatin1("data/" + relative), {}, false);
        if (i > 0) manifest += ',';
        manifest += R"({"path":")" + relative + R"(","size":0,"sha256":")" + empty_sha + "\"}";
    }
    manifest += "]}";
    zip.add_bytes(QStringLiteral("manifest.json"), manifest);
    zip.commit();
}

// 验证完整性 or the restore plan stopped `delay` seconds in: how long the call takes to end.
double stopped_after(const QString& what, const QString& package, const QString& data_root, double delay) {
    BackupPackageService service(data_root, QStringLiteral("1.9.0"), QFileInfo(package).absolutePath());
    std::atomic<bool> cancel{false};
    std::atomic<bool> ended{false};
    QElapsedTimer since_stop;
    std::thread worker([&] {
        try {
            if (what == "esc-verify") service.verify_backup(package, &cancel);
            if (what == "esc-plan") service.prepare_restore(package, &cancel);
        } catch (const std::exception&) {
        }
        ended = true;
    });
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.nsecsElapsed() < qint64(delay * 1e9))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    since_stop.start();
    cancel = true;
    worker.join();
    return ended && clock.nsecsElapsed() < qint64(delay * 1e9) ? 0.0 : double(since_stop.nsecsElapsed()) / 1e9;
}

qint64 status_kib(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void spin_until(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The check of the 备份与恢复 dialog, as the user starts it.
QString window_check(const QString& what, const QString& package, const QString& data_root) {
    const bool verify = what.endsWith("verify");
    const QString empty = data_root + QStringLiteral("-no-packages");
    QDir().mkpath(empty);
    // 验证完整性 takes a package of the list: its folder holds it alone, whatever an earlier
    // package's run linked there.
    const QString listed = data_root + QStringLiteral("-listed");
    if (verify) {
        QDir(listed).removeRecursively();
        QDir().mkpath(listed);
        const QString link = QDir(listed).filePath(QFileInfo(package).fileName());
        if (!QFile::link(package, link)) qFatal("cannot link %s", qPrintable(link));
    }
    BackupPackageService service(data_root, QStringLiteral("1.9.0"), verify ? listed : empty);
    service.threads = int(std::thread::hardware_concurrency());
    BackupDialogHooks hooks = BackupDialogHooks::defaults();
    QString shown;
    hooks.ask = [&](QWidget*, QMessageBox::Icon, const QString& title, const QString&, QMessageBox::StandardButtons,
                    QMessageBox::StandardButton) {
        shown = title;
        return QMessageBox::No;
    };
    hooks.show = [&](QWidget*, QMessageBox::Icon, const QString& title, const QString& text) {
        shown = title + QStringLiteral("：") + text;
    };
    hooks.open_file = [&](QWidget*, const QString&, const QString&, const QString&) { return package; };
    BackupRestoreDialog dialog(&service, {}, nullptr, hooks);
    dialog.show();
    spin_until([&] { return !dialog.listing() && backup_listing::running() == 0; });
    const auto start = [&] {
        if (verify) {
            if (dialog.backup_list->topLevelItemCount() != 1) qFatal("the package is not listed");
            dialog.backup_list->topLevelItem(0)->setSelected(true);
            dialog.verify_button->click();
        } else {
            dialog.import_button->click();
        }
    };
    if (!what.startsWith("window-esc-")) {
        const qint64 before = status_kib("VmRSS:");
        start();
        spin_until([&] { return !dialog.busy() && backup_listing::running() == 0; });
        return QStringLiteral("%1; held %2 MB before, %3 MB after")
            .arg(shown)
            .arg(double(before) / 1024.0, 0, 'f', 1)
            .arg(double(status_kib("VmRSS:")) / 1024.0, 0, 'f', 1);
    }
    QStringList waits;
    for (const double delay : {0.3, 1.0, 3.0}) {
        if (!dialog.isVisible()) dialog.show();
        start();
        QElapsedTimer clock;
        clock.start();
        spin_until([&] { return !dialog.busy() || clock.nsecsElapsed() >= qint64(delay * 1e9); });
        if (!dialog.busy()) {
            waits << QStringLiteral("ended before %1 s").arg(delay);
            continue;
        }
        QElapsedTimer since_key;
        since_key.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&dialog, &press);
        spin_until([&] { return !dialog.isVisible(); });
        waits << QStringLiteral("%1 s after %2 s").arg(double(since_key.nsecsElapsed()) / 1e9, 0, 'f', 2).arg(delay);
        // What was left behind ends before the next press, so that each starts alike.
        spin_until([&] { return backup_listing::running() == 0; });
    }
    return QStringLiteral("close after Esc: ") + waits.join(QStringLiteral(", "));
}

// In a process of its own: one way into the package, then its time and peak memory.
int run_one(const QString& what, const QString& package, const QString& data_root) {
    QElapsedTimer clock;
    clock.start();
    QString outcome = QStringLiteral("ok");
    try {
        if (what.startsWith("window-")) outcome = window_check(what, package, data_root);
        BackupPackageService service(data_root, QStringLiteral("1.9.0"), QFileInfo(package).absolutePath());
        if (what.startsWith("window-")) {
        } else if (what.startsWith("esc-")) {
            QStringList waits;
            for (const double delay : {0.3, 1.0, 3.0, 8.0}) {
                waits << QStringLiteral("%1 s after %2 s")
                             .arg(stopped_after(what, package, data_root, delay), 0, 'f', 2)
                             .arg(delay);
            }
            outcome = QStringLiteral("wait after the stop: ") + waits.join(QStringLiteral(", "));
        } else if (what == "scan") {
            outcome = QStringLiteral("%1 entries").arg(read_zip_directory(package).entries);
        } else if (what == "open") {
            outcome = QStringLiteral("%1 entries").arg(ZipReader(package).entry_count());
        } else if (what == "list") {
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
    std::printf("%-17s %9.2f s %8.1f MB  %s\n", qPrintable(what), double(clock.nsecsElapsed()) / 1e9,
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
        // The dialog's ways run without a screen.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        const int code = run_one(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]));
        // A check left behind by Esc may still run: the program's end does not wait for it.
        std::fflush(stdout);
        std::_Exit(code);
    }
    QCoreApplication app(argc, argv);
    qint64 members = 3000000, claim = 90000000, bound = ZIP_MAX_ENTRIES;
    int timeout = 300;
    QString dir, only;
    QStringList ways = QStringLiteral(
                           "scan,open,list,verify,plan,import,esc-verify,esc-plan,"
                           "window-verify,window-plan,window-esc-verify,window-esc-plan")
                           .split(QLatin1Char(','));
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--members") members = args[i + 1].toLongLong();
        if (args[i] == "--claim") claim = args[i + 1].toLongLong();
        if (args[i] == "--bound") bound = args[i + 1].toLongLong();
        if (args[i] == "--dir") dir = args[i + 1];
        if (args[i] == "--only") only = args[i + 1];
        if (args[i] == "--ways") ways = args[i + 1].split(QLatin1Char(','));
        if (args[i] == "--timeout") timeout = args[i + 1].toInt();
    }
    QTemporaryDir temp;
    if (dir.isEmpty()) dir = temp.path();
    QDir().mkpath(dir);
    const QString data_root = QDir(dir).filePath("library");
    QDir().mkpath(data_root);
    // As many 221-byte names as the directory and the manifest (about 330 bytes an entry) hold.
    constexpr int long_name = 221;
    const qint64 long_members = std::min({bound, ZIP_MAX_DIRECTORY_BYTES / (ZIP_DIRECTORY_ENTRY_BYTES + long_name),
                                          (MANIFEST_MAX_BYTES - 4096) / (long_name + 110)});
    // Members with the largest extra field taken, as many as the largest directory taken holds
    // (their names are 14 bytes).
    const qint64 widest_members =
        std::min(bound, ZIP_MAX_DIRECTORY_BYTES / (ZIP_DIRECTORY_ENTRY_BYTES + 14 + ZIP_MAX_ENTRY_EXTRA_BYTES));
    struct Package {
        QString title;
        QString path;
        std::function<void(const QString&)> make;
    };
    const QList<Package> packages = {
        {QStringLiteral("%1 empty members, no manifest").arg(members), QDir(dir).filePath("many-members.qimubackup"),
         [&](const QString& path) { many_members(path, members); }},
        {QStringLiteral("Zip64 claim of %1 members").arg(claim), QDir(dir).filePath("zip64-claim.qimubackup"),
         [&](const QString& path) { claimed_members(path, claim); }},
        {QStringLiteral("%1 listed members (at the bound)").arg(bound),
         QDir(dir).filePath(QStringLiteral("at-bound-%1.qimubackup").arg(bound)),
         // The manifest is a member too.
         [&](const QString& path) { listed_package(path, bound - 1, 16); }},
        {QStringLiteral("%1 listed members with %2-byte names").arg(long_members).arg(long_name),
         QDir(dir).filePath(QStringLiteral("long-names-%1.qimubackup").arg(long_members)),
         [&](const QString& path) { listed_package(path, long_members, long_name); }},
        {QStringLiteral("4093 members with 64 KiB extra fields"), QDir(dir).filePath("extra-fields.qimubackup"),
         [&](const QString& path) { many_members(path, 4093, {.extra = 65532}); }},
        {QStringLiteral("Zip64 claim of %1 members (at the bound) over a directory of zeros").arg(bound),
         QDir(dir).filePath(QStringLiteral("zip64-claim-at-bound-%1.qimubackup").arg(bound)),
         [&](const QString& path) { claimed_members(path, bound); }},
        {QStringLiteral("%1 empty members (at the bound), a byte before the end records").arg(bound),
         QDir(dir).filePath(QStringLiteral("gap-at-bound-%1.qimubackup").arg(bound)),
         [&](const QString& path) { many_members(path, bound, {.gap = 1}); }},
        {QStringLiteral("%1 members with %2-byte extra fields (the largest directory), a byte before the end "
                        "records")
             .arg(widest_members)
             .arg(ZIP_MAX_ENTRY_EXTRA_BYTES),
         QDir(dir).filePath(QStringLiteral("gap-largest-directory-%1.qimubackup").arg(widest_members)),
         [&](const QString& path) {
             many_members(path, widest_members,
                          {.extra = int(ZIP_MAX_ENTRY_EXTRA_BYTES), .gap = 1, .fields = ZIP_MAX_EXTRA_FIELDS});
         }},
        {QStringLiteral("300 listed members with 64 KiB local extra fields, a second end record in the comment"),
         QDir(dir).filePath("hidden-record.qimubackup"),
         [&](const QString& path) {
             many_members(path, 300, {.local_extra = 65532, .hidden = true, .manifest = true});
         }},
    };
    for (const Package& package : packages) {
        if (!QFileInfo(package.path).fileName().contains(only)) continue;
        if (!QFileInfo::exists(package.path)) package.make(package.path);
        std::printf("%s (%.1f MB on disk)\n", qPrintable(package.title),
                    double(QFileInfo(package.path).size()) / 1048576.0);
        std::fflush(stdout);
        for (const QString& what : ways) spawn_one(argv[0], what, package.path, data_root, timeout);
    }
    return 0;
}
