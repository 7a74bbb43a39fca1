#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "backup/backup_packages.h"
#include "backup/library_import.h"
#include "backup/swap_journal.h"
#include "backup/work_folders.h"
#include "boards/inspiration_boards.h"
#include "capture/capture_drafts.h"
#include "capture/native_messaging_host.h"
#include "core/hashing.h"
#include "core/held_files.h"
#include "core/json.h"
#include "crash_support.h"
#include "library/library_repository.h"
#include "program_fixture.h"
#include "test_support.h"
#include "workflow/design_workflow.h"

namespace {

// The bridge port of the current test function: a free one of its own, so that a copy of the
// program the user runs (or another test run) neither blocks the test nor receives its requests.
quint16 g_bridge_port = 0;

using qimu::test::free_loopback_port;
using qimu::test::WINDOW_SHOWN;

// The program on the current test function's bridge port.
class Program : public qimu::test::ChildProgram {
public:
    explicit Program(const QString& root, const QProcessEnvironment& extra = {})
        : ChildProgram(root, g_bridge_port, extra) {}
};

// One library of a single asset in `root`.
void one_asset_library(const QString& root, const QColor& colour) {
    const QDir dir(root);
    qimu::LibraryRepository library(dir.filePath("orvane.db"), dir.filePath("images"), dir.filePath("thumbs"), true);
    QDir().mkpath(dir.filePath("images"));
    const QString image = dir.filePath("images/a.png");
    QImage picture(16, 12, QImage::Format_RGB32);
    picture.fill(colour);
    QVERIFY(picture.save(image));
    library.insert_imported_asset(image, "a", qimu::sha256_file(image), "a.png");
    library.close();
}

// What runs left beside a data folder; the running window's bridge file is not work.
QStringList work_entries(const QString& folder) {
    QStringList found = QDir(folder).entryList({".qimu-*"}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    found.removeIf([](const QString& name) { return name.startsWith(".qimu-capture-runtime-"); });
    return found;
}

QStringList entries(const QString& folder, const QString& pattern = "*") {
    return QDir(folder).entryList({pattern}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Dated back past the sweep's grace period.
void make_old(const QString& path) {
    const struct timeval times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

// What the test process holds while a program starts: the work of a copy that is still running.
std::vector<qimu::FileLock> g_held;

// A work folder left by a run of the program for `owner`; held as a live run holds it, or not, as
// when its run was killed.
void work_folder(const QString& path, const QString& owner, bool held) {
    QVERIFY(QDir().mkpath(path));
    qimu::FileLock hold = qimu::hold_work_folder(path, owner);
    QVERIFY(hold.locked());
    if (held) g_held.push_back(std::move(hold));
}

// A killed overwrite import of `data`: its journal written and the data folder renamed aside, the
// staged folder not yet in its place.
void killed_import(const QString& root, const QString& data) {
    one_asset_library(data, Qt::darkRed);
    qimu::test::write_file(root + "/expected.png", qimu::test::read_file(data + "/images/a.png"));
    const QString staging = root + "/" + qimu::library_import::STAGING_PREFIX + "test";
    one_asset_library(staging, Qt::darkBlue);
    work_folder(staging, data, false);
    const QString rollback = root + "/" + qimu::library_import::ROLLBACK_PREFIX + "test";
    qimu::swap_journal::begin({qimu::swap_journal::IMPORT,
                               data,
                               root + "/Qimu Library Import Backups/before.zip",
                               {{data, rollback}},
                               {{staging, data}}});
    QVERIFY(QDir().rename(data, rollback));
}

// A library with all three databases, as an import stages it.
void whole_library(const QString& root, const QColor& colour) {
    one_asset_library(root, colour);
    qimu::InspirationBoardRepository boards(root + "/inspiration_boards.db", root + "/inspiration-board-attachments");
    boards.create_board(QStringLiteral("春季系列"));
    qimu::DesignWorkflowRepository workflow(root + "/design_workflow.db", root + "/design-workflow-attachments");
    workflow.create_project({{"project_name", QStringLiteral("托特包")}});
}

// The overwrite import of a staged library over `data`, in a child killed at `kill_step`.
void import_killed_at(const QString& root, const QString& data, const QString& kill_step) {
    whole_library(data, Qt::darkRed);
    qimu::test::write_file(root + "/expected.png", qimu::test::read_file(data + "/images/a.png"));
    const QString staging = root + "/" + qimu::library_import::STAGING_PREFIX + "test";
    whole_library(staging, Qt::darkBlue);
    work_folder(staging, data, false);
    qimu::test::write_file(root + "/imported.png", qimu::test::read_file(staging + "/images/a.png"));
    const qimu::test::ChildOutcome child = qimu::test::run_crash_child(
        "import", {staging, data, root + "/Qimu Library Import Backups/before.zip", kill_step});
    QVERIFY2(child.killed, qPrintable(child.output));
}

// A package of `data` (a library as `whole_library` makes it, in `colour`) in its backup folder.
QString package_of(const QString& data, const QColor& colour) {
    whole_library(data, colour);
    return qimu::BackupPackageService(data, QStringLiteral("1.9.0")).create_backup();
}

// The restore of `package` over `data`, in a child killed at `kill_step`.
void restore_killed_at(const QString& data, const QString& package, const QString& kill_step) {
    const qimu::test::ChildOutcome child = qimu::test::run_crash_child("restore", {data, package, kill_step});
    QVERIFY2(child.killed, qPrintable(child.output));
}

int import_child(const QString& role, const QStringList& arguments) {
    if (role != QLatin1String("import") || arguments.size() != 4) return 2;
    const QString kill_step = arguments[3];
    qimu::library_import::set_import_fault_hook([=](const QString& at) {
        if (at == kill_step) qimu::test::kill_self();
    });
    qimu::library_import::PreparedImport prepared;
    prepared.staging_dir = arguments[0];
    prepared.target_data_dir = arguments[1];
    prepared.backup_path = arguments[2];
    qimu::library_import::apply_prepared_import(prepared);
    return 3;  // never killed: the test fails
}

int restore_child(const QStringList& arguments) {
    if (arguments.size() != 3) return 2;
    const QString kill_step = arguments[2];
    qimu::backup_service::set_restore_fault_hook([=](const QString& step, int) {
        if (step == kill_step) qimu::test::kill_self();
    });
    qimu::BackupPackageService(arguments[0], QStringLiteral("1.9.0")).restore_backup(arguments[1]);
    return 3;  // never killed: the test fails
}

// The first window, as far as a second start meets it: its bridge (when `bridge` is "bridge")
// answers a hand-over, and an overwrite import whose verification and rollback both failed holds
// the swap lock, the previous data folder aside, until the test ends it.
int holder_child(const QStringList& arguments) {
    if (arguments.size() != 4) return 2;
    std::unique_ptr<qimu::DesktopCaptureServer> server;
    if (arguments[3] == QLatin1String("bridge")) {
        server = std::make_unique<qimu::DesktopCaptureServer>([](const QString& type, const QString&, bool) {
            std::printf("request type=%s\n", qPrintable(type));
            std::fflush(stdout);
        });
        server->start();
    }
    qimu::library_import::set_import_fault_hook([](const QString& at) {
        if (at == "verify" || at == "rollback-rename") throw qimu::IoError(QStringLiteral("文件被占用"));
    });
    qimu::library_import::PreparedImport prepared;
    prepared.staging_dir = arguments[0];
    prepared.target_data_dir = arguments[1];
    prepared.backup_path = arguments[2];
    std::shared_ptr<qimu::swap_journal::Hold> hold;
    try {
        qimu::library_import::apply_prepared_import(prepared);
        return 3;
    } catch (const qimu::library_import::ImportRollbackIncompleteError& failure) {
        hold = failure.swap_hold;
        std::printf("holding %s\n", qPrintable(failure.previous_data));
        std::fflush(stdout);
    }
    return QCoreApplication::exec();
}

// The preparation of an overwrite import of `arguments[0]` over `arguments[1]`, its pre-import
// backup going to `arguments[2]`, killed at `arguments[3]`.
int prepare_child(const QStringList& arguments) {
    if (arguments.size() != 4) return 2;
    const QString kill_step = arguments[3];
    qimu::library_import::set_import_fault_hook([=](const QString& at) {
        if (at == kill_step) qimu::test::kill_self();
    });
    qimu::library_import::prepare_overwrite_import(arguments[0], arguments[1], arguments[2]);
    return 3;  // never killed: the test fails
}

// An overwrite import of `arguments[0]` over `arguments[1]`, its pre-import backup going to
// `arguments[2]`, taken as far as the case `arguments[3]` goes; it prints its backup's path first.
int pre_import_child(const QStringList& arguments) {
    if (arguments.size() != 4) return 2;
    namespace li = qimu::library_import;
    const QString which = arguments[3];
    auto at_step = [](const QString& step, const std::function<void()>& action) {
        li::set_import_fault_hook([=](const QString& at) {
            if (at == step) action();
        });
    };
    auto fail_with = [](int code) { return [code] { throw std::system_error(code, std::generic_category()); }; };
    if (which == "failed preparation") {
        at_step("backed-up", [] { throw qimu::IoError(QStringLiteral("磁盘读写出错")); });
        try {
            li::prepare_overwrite_import(arguments[0], arguments[1], arguments[2]);
        } catch (const qimu::IoError&) {
            return 0;
        }
        return 3;
    }
    li::PreparedImport prepared = li::prepare_overwrite_import(arguments[0], arguments[1], arguments[2]);
    std::printf("backup %s\n", qPrintable(prepared.backup_path));
    std::fflush(stdout);
    if (which == "marker removal fails") {
        at_step("release-marker", fail_with(EACCES));
        try {
            li::confirm_prepared_import(prepared);
        } catch (const qimu::IoError&) {
            li::abandon_prepared_import(prepared);
            return 0;
        }
    } else if (which == "failed flush") {
        at_step("flush", fail_with(EIO));
        try {
            li::apply_prepared_import(prepared);
        } catch (const li::ImportNotStartedError&) {
            li::abandon_prepared_import(prepared);
            return 0;
        }
    } else if (which == "killed after the record") {
        at_step("recorded", qimu::test::kill_self);
        li::confirm_prepared_import(prepared);
    } else if (which == "killed after the journal") {
        at_step("rename-staging", qimu::test::kill_self);
        li::apply_prepared_import(prepared);
    } else if (which == "killed after 取消") {
        at_step("keep-backup", qimu::test::kill_self);
        li::keep_prepared_backup(prepared);
    }
    return 3;  // never reached: the test fails
}

int crash_child(const QString& role, const QStringList& arguments) {
    if (role == QLatin1String("restore")) return restore_child(arguments);
    if (role == QLatin1String("pre-import")) return pre_import_child(arguments);
    if (role == QLatin1String("holder")) return holder_child(arguments);
    if (role == QLatin1String("prepare")) return prepare_child(arguments);
    return import_child(role, arguments);
}

struct HostRun {
    int exit_code = -1;
    QString reply;
};

qimu::Json hello() {
    qimu::Json request = qimu::Json::object();
    request["type"] = "hello";
    request["extension_id"] = qimu::to_std(qimu::configured_extension_id());
    return request;
}

// The program started by the browser as its native host for one request ("hello" unless given).
HostRun run_native_host(const QString& data, const QStringList& arguments, const qimu::Json& request = hello()) {
    Program host(data);
    host.start(arguments);
    const QByteArray body = qimu::to_json_text(request);
    QByteArray frame(4, '\0');
    qToLittleEndian<quint32>(quint32(body.size()), frame.data());
    host.process.write(frame + body);
    host.process.closeWriteChannel();
    HostRun run;
    if (!host.process.waitForFinished(20000)) return run;
    run.exit_code = host.process.exitCode();
    run.reply = QString::fromUtf8(host.process.readAllStandardOutput().mid(4));
    return run;
}

// Settled by the native host, the previous library is back before the host writes anything.
void host_settles(const QString& root, const QString& data, const QStringList& arguments) {
    killed_import(root, data);
    const HostRun run = run_native_host(data, arguments);
    QCOMPARE(run.exit_code, 0);
    QVERIFY2(run.reply.contains("\"ok\": true") || run.reply.contains("\"ok\":true"), qPrintable(run.reply));
    QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/expected.png"));
    QVERIFY(!QFileInfo::exists(qimu::swap_journal::journal_path(data)));
}

using Scene = std::function<void(const QString& root, const QString& data)>;
using Check = std::function<void(const QString& root, const QString& data, Program& program)>;

}  // namespace

Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(Check)

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    // Every start sweeps the work folders beside its data root: the programs of this test keep
    // theirs in a folder of their own.
    void initTestCase() {
        QVERIFY(private_tmp_.isValid());
        qimu::test::put_environment("TMPDIR", QFile::encodeName(private_tmp_.path()));
    }
    void init() { QVERIFY((g_bridge_port = free_loopback_port()) != 0); }
    void cleanup() { g_held.clear(); }
    void fresh_data_root_opens_window();
    void restart_wait_skipped_data();
    void restart_wait_skipped();
    void restart_waits_for_live_process();
    void window_failure_shows_box_and_exits_1();
    void failed_migration_shows_its_own_message();
    void second_start_hands_over_data();
    void second_start_hands_over();
    void occupied_bridge_port_ends_start();
    void read_only_data_root_starts_read_only();
    void damaged_library_starts_protected();
    void unchanged_start_writes_no_store();
    void cloud_account_mode_data();
    void cloud_account_mode();
    void killed_restore_is_put_back_and_told();
    void pre_import_backup_is_named_or_gone_data();
    void pre_import_backup_is_named_or_gone();
    void second_start_sweeps_nothing();
    void second_start_beside_unfinished_rollback_data();
    void second_start_beside_unfinished_rollback();
    void native_host_waits_for_a_swap();
    void start_settles_before_it_writes_data();
    void start_settles_before_it_writes();

private:
    QTemporaryDir private_tmp_{QDir::tempPath() + "/qimu-startup-XXXXXX"};
};

void TestStartup::fresh_data_root_opens_window() {
    QTemporaryDir root;
    Program program(root.path());
    program.start({"--autostart"});
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY(!program.log().contains("read-only", Qt::CaseInsensitive));
}

void TestStartup::restart_wait_skipped_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("not a number") << QStringList{"--restart-after-pid", "abc"};
    QTest::newRow("zero") << QStringList{"--restart-after-pid", "0"};
    QTest::newRow("negative") << QStringList{"--restart-after-pid", "-5"};
    QTest::newRow("nothing after it") << QStringList{"--restart-after-pid"};
}

void TestStartup::restart_wait_skipped() {
    QFETCH(QStringList, arguments);
    QTemporaryDir root;
    Program program(root.path());
    program.start(arguments);
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
}

void TestStartup::restart_waits_for_live_process() {
    QProcess old;
    old.start("sleep", {"60"});
    QVERIFY(old.waitForStarted());
    QTemporaryDir root;
    Program program(root.path());
    program.start({"--restart-after-pid", QString::number(old.processId())});
    QVERIFY(program.process.waitForStarted());
    QTest::qWait(1500);
    QVERIFY(!QFile::exists(program.log_path));  // still waiting: nothing started yet
    QVERIFY(qimu::test::kill_and_wait(old));
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
}

// A file where the pattern-sheet folder belongs stops the window from being built: the start
// ends with the failure box, naming the log, and exit code 1.
void TestStartup::window_failure_shows_box_and_exits_1() {
    QTemporaryDir root;
    qimu::test::write_file(QDir(root.path()).filePath("pattern_sheets"), "a file, not a folder");
    Program program(root.path());
    program.start();
    QVERIFY(program.process.waitForFinished(20000));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 1);
    const QString err = QString::fromUtf8(program.process.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("栖木 - 启动失败")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("日志：") + program.log_path), qPrintable(err));
    QVERIFY(err.contains(QStringLiteral("无法创建文件夹：")));
    QVERIFY(program.log().contains("Application startup failed"));
}

// An old library whose folder table cannot take the upgrade: the health check passes (old
// versions are the library's own business), the upgrade fails and says so, without the log path.
void TestStartup::failed_migration_shows_its_own_message() {
    QTemporaryDir root;
    const QString db_path = QDir(root.path()).filePath("orvane.db");
    {
        SQLite::Database db(db_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE folders (id INTEGER PRIMARY KEY, name TEXT)");
        db.exec("PRAGMA user_version = 1");
    }
    Program program(root.path());
    program.start();
    QVERIFY(program.process.waitForFinished(20000));
    QCOMPARE(program.process.exitCode(), 1);
    const QString err = QString::fromUtf8(program.process.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("栖木 - 资料库升级失败")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("资料库升级失败，所有更改已回滚。")), qPrintable(err));
    QVERIFY(!err.contains(QStringLiteral("日志：")));
    QVERIFY(program.log().contains("Database migration failed"));
}

void TestStartup::second_start_hands_over_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");
    // The running desktop takes only drafts of its staging folder.
    QTest::newRow("capture draft")
        << QStringList{"--capture-draft", "@root@/capture_staging/x.json"}
        << QStringLiteral("Desktop request type=capture draft=@root@/capture_staging/x.json activate=true");
    QTest::newRow("draft flag last") << QStringList{"--capture-draft"}
                                     << QStringLiteral("Desktop request type=activate draft= activate=true");
    QTest::newRow("plain start") << QStringList{}
                                 << QStringLiteral("Desktop request type=activate draft= activate=true");
}

// The first instance keeps running; the second hands its request over, exits 0, and the first
// one's window takes the request.
void TestStartup::second_start_hands_over() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QTemporaryDir root;
    for (QString& argument : arguments) argument.replace("@root@", root.path());
    expected.replace("@root@", root.path());
    QDir(root.path()).mkpath("capture_staging");
    QFile draft(root.filePath("capture_staging/x.json"));
    QVERIFY(draft.open(QIODevice::WriteOnly));
    draft.write("{}");
    draft.close();
    Program first(root.path());
    first.start();
    QVERIFY2(first.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(first.log()));
    Program second(root.path());
    second.start(arguments);
    QVERIFY(second.process.waitForFinished(20000));
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY2(first.wait_for_log(expected, 10000), qPrintable(first.log()));
    QCOMPARE(first.process.state(), QProcess::Running);
    QCOMPARE(first.log().count(WINDOW_SHOWN), 1);
}

void TestStartup::occupied_bridge_port_ends_start() {
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, g_bridge_port));
    QTemporaryDir root;
    Program program(root.path());
    program.start();
    QVERIFY(program.process.waitForFinished(20000));
    QCOMPARE(program.process.exitCode(), 1);
    const QString err = QString::fromUtf8(program.process.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("栖木 - 单实例服务失败")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("无法启动本机采集服务：")), qPrintable(err));
    QVERIFY(!program.log().contains(WINDOW_SHOWN));
}

// A data folder the user may not write: the log goes to standard error, the capture bridge stays
// off with the reason logged, the window opens (read-only), and nothing is written there.
void TestStartup::read_only_data_root_starts_read_only() {
    QTemporaryDir root;
    const QString data = QDir(root.path()).filePath("data");
    QVERIFY(QDir().mkpath(data));
    qimu::test::write_file(QDir(data).filePath("keep.txt"), "kept");
    Program program(data);
    if (::geteuid() == 0) {
        // Root may write anywhere: the program runs as an unprivileged user on a folder of root's.
        QVERIFY(::chmod(QFile::encodeName(root.path()).constData(), 0755) == 0);
        program.process.setChildProcessModifier([] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        });
    } else {
        QVERIFY(::chmod(QFile::encodeName(data).constData(), 0555) == 0);
    }
    program.start();
    QString err;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && !err.contains(WINDOW_SHOWN) && program.process.state() != QProcess::NotRunning) {
        program.process.waitForReadyRead(200);
        err += QString::fromUtf8(program.process.readAllStandardError());
    }
    QVERIFY2(err.contains(WINDOW_SHOWN), qPrintable(err));
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY2(err.contains("Logging to standard error"), qPrintable(err));
    QVERIFY2(err.contains("Capture bridge disabled: the data folder is not writable"), qPrintable(err));
    QVERIFY2(err.contains("Data folder is not writable, read-only protection"), qPrintable(err));
    QVERIFY(qimu::test::kill_and_wait(program.process));
    QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"keep.txt"});
    ::chmod(QFile::encodeName(data).constData(), 0755);
}

// The program checks the databases while Qt starts: the result must still be the data root's.
void TestStartup::damaged_library_starts_protected() {
    QTemporaryDir root;
    const QString library = QDir(root.path()).filePath("orvane.db");
    const QByteArray damaged = QByteArray("not a database at all ").repeated(200);
    qimu::test::write_file(library, damaged);
    Program program(root.path());
    program.start();
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY2(program.log().contains("Database health check failed"), qPrintable(program.log()));
    QVERIFY(qimu::test::kill_and_wait(program.process));
    QCOMPARE(qimu::test::read_file(library), damaged);
}

// A start that finds every store current leaves them as they are: no commit, no rewritten
// settings file, not even a new modification time.
void TestStartup::unchanged_start_writes_no_store() {
    QTemporaryDir root;
    // One asset, so that the grid paints a card and the probe closes the window.
    one_asset_library(root.path(), Qt::darkRed);
    if (QTest::currentTestFailed()) return;
    const QStringList stored = {"orvane.db",          "file_library.db",        "inspiration_boards.db",
                                "design_workflow.db", "visual_search_index.db", "visual-search-config.json"};
    QProcessEnvironment probe;
    probe.insert("QIMU_STARTUP_PROBE", "1");  // closes the window once it has painted
    const auto run = [&] {
        Program program(root.path(), probe);
        program.start();
        QVERIFY(program.process.waitForFinished(30000));
        QCOMPARE(program.process.exitCode(), 0);
    };
    const auto snapshot = [&] {
        QStringList state;
        for (const QString& name : stored) {
            const QString path = QDir(root.path()).filePath(name);
            struct stat info {};
            if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
                state << name + " missing";
                continue;
            }
            state << QStringLiteral("%1 %2.%3 %4")
                         .arg(name)
                         .arg(qint64(info.st_mtim.tv_sec))
                         .arg(qint64(info.st_mtim.tv_nsec))
                         .arg(QString::fromLatin1(qimu::test::read_file(path).toBase64()));
        }
        return state;
    };
    run();
    if (QTest::currentTestFailed()) return;
    const QStringList first = snapshot();
    for (const QString& line : first) QVERIFY2(!line.endsWith(" missing"), qPrintable(line));
    QTest::qWait(20);  // a rewrite would now show in the modification time
    run();
    if (QTest::currentTestFailed()) return;
    const QStringList second = snapshot();
    for (int i = 0; i < stored.size(); ++i) QVERIFY2(second[i] == first[i], qPrintable(stored[i]));
}

void TestStartup::cloud_account_mode_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("not_logged");
    const QString failed = QStringLiteral("Cloud account mode could not start; running in local mode");
    const QString gateway_page = QStringLiteral("AI analysis page: 栖木商业 AI Gateway");
    QTest::newRow("mode off") << QStringList{"QIMU_COMMERCIAL_MODE=local", "QIMU_COMMERCIAL_TEST_SECURE_STORE=memory"}
                              << QStringList{} << QStringList{"Cloud account mode", gateway_page};
    // An environment name the configuration does not know: logged with its trace, local mode.
    QTest::newRow("unknown environment") << QStringList{"QIMU_COMMERCIAL_MODE=cloud_commercial",
                                                        "QIMU_COMMERCIAL_ENV=prod",
                                                        "QIMU_COMMERCIAL_TEST_SECURE_STORE=memory"}
                                         << QStringList{failed, "unknown commercial environment"}
                                         << QStringList{gateway_page};
#ifdef QIMU_DEVELOPMENT_BUILD
    QTest::newRow("memory store") << QStringList{"QIMU_COMMERCIAL_MODE= Cloud_Commercial ", "QIMU_COMMERCIAL_ENV=test",
                                                 "QIMU_COMMERCIAL_SERVER_URL=http://127.0.0.1:9",
                                                 "QIMU_COMMERCIAL_TEST_SECURE_STORE= Memory"}
                                  << QStringList{"Cloud account mode: test service, memory credential store",
                                                 gateway_page + QStringLiteral(" · 消耗账号 AI 算力")}
                                  << QStringList{failed};
#else
    // A release build never keeps the sign-in in memory only.
    QTest::newRow("memory store refused")
        << QStringList{"QIMU_COMMERCIAL_MODE=cloud_commercial", "QIMU_COMMERCIAL_ENV=test",
                       "QIMU_COMMERCIAL_SERVER_URL=http://127.0.0.1:9", "QIMU_COMMERCIAL_TEST_SECURE_STORE=memory",
                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"}
        << QStringList{"Memory credential store refused in a release build", failed}
        << QStringList{"memory credential store", gateway_page};
#endif
}

// The cloud account is set up before the window; whatever goes wrong with it, the program starts.
void TestStartup::cloud_account_mode() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, logged);
    QFETCH(QStringList, not_logged);
    QTemporaryDir root;
    QProcessEnvironment extra;
    for (const QString& pair : environment) extra.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
    Program program(root.path(), extra);
    program.start();
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
    for (const QString& text : logged) QVERIFY2(program.wait_for_log(text, 10000), qPrintable(text));
    // The AI page is built after the first paint; once every page is, it has said which provider
    // it has.
    QVERIFY2(program.wait_for_log(QStringLiteral("All pages built"), 20000), qPrintable(program.log()));
    for (const QString& text : not_logged) QVERIFY2(!program.log().contains(text), qPrintable(text));
    QCOMPARE(program.process.state(), QProcess::Running);
}

// A restore killed after it moved the library database aside and installed the package's: the
// start puts the previous database back before it opens anything, tells the user, and removes
// the work folders of that restore and of a killed backup.
void TestStartup::killed_restore_is_put_back_and_told() {
    QTemporaryDir root;
    const QString data = root.filePath("data");
    one_asset_library(data, Qt::darkRed);
    const QByteArray previous = qimu::test::read_file(QDir(data).filePath("orvane.db"));
    const QString aside = root.filePath(".qimu-restore-rollback-test/orvane.db");
    const QString fresh = root.filePath(".qimu-restore-new-test/orvane.db");
    work_folder(root.filePath(".qimu-restore-rollback-test"), data, false);
    work_folder(root.filePath(".qimu-restore-new-test"), data, false);
    qimu::test::write_file(root.filePath(".qimu-restore-new-test/images/b.png"), "new picture");
    qimu::swap_journal::begin({qimu::swap_journal::RESTORE,
                               data,
                               root.filePath("backups/pre-restore.qimubackup"),
                               {{QDir(data).filePath("orvane.db"), aside}},
                               {{fresh, QDir(data).filePath("orvane.db")}}});
    QVERIFY(QDir().mkpath(QFileInfo(aside).absolutePath()));
    QVERIFY(QDir().rename(QDir(data).filePath("orvane.db"), aside));
    qimu::test::write_file(QDir(data).filePath("orvane.db"), "the half-installed library");
    const QString staging = QDir(root.filePath(qimu::DEFAULT_BACKUP_FOLDER_NAME)).filePath(".qimu-backup-test");
    work_folder(staging, data, false);
    qimu::test::write_file(staging + "/snapshot/orvane.db", "a snapshot of a killed backup");

    Program program(data);
    program.start();
    QVERIFY2(program.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(program.log()));
    QVERIFY2(
        program.log().contains(QStringLiteral("上次恢复资料库时栖木被中断，已自动还原为恢复前的资料库，资料完整。")),
        qPrintable(program.log()));
    QVERIFY2(!program.log().contains("Database health check failed"), qPrintable(program.log()));
    QTRY_COMPARE_WITH_TIMEOUT(work_entries(root.path()), QStringList(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(staging), 10000);
    QCOMPARE(qimu::test::read_file(QDir(data).filePath("orvane.db")), previous);
}

void TestStartup::pre_import_backup_is_named_or_gone_data() {
    QTest::addColumn<QString>("scene");
    QTest::addColumn<bool>("killed");
    QTest::addColumn<bool>("kept");
    // A start before the last one is killed once it has told the record, its sweep still at work.
    QTest::addColumn<bool>("start_killed_while_sweeping");
    // The next start deleted the backup as an unconfirmed import's: the import stops instead.
    QTest::newRow("marker removal fails at the confirmation") << "marker removal fails" << false << false << false;
    // The start deleted the backup, then named it.
    QTest::newRow("killed between the record and the marker") << "killed after the record" << true << true << false;
    // The start that named the backup cleared the record before its sweep removed the marker;
    // the start after it took the backup for an unconfirmed import's and deleted it.
    QTest::newRow("killed between the record and the marker, then a start killed while it sweeps")
        << "killed after the record" << true << true << true;
    QTest::newRow("killed after 取消, then a start killed while it sweeps")
        << "killed after 取消" << true << true << true;
    // Each of these left a whole library that nothing mentioned, another one at every retry.
    QTest::newRow("flush fails") << "failed flush" << false << false << false;
    QTest::newRow("preparation fails after the backup") << "failed preparation" << false << false << false;
    QTest::newRow("killed after the journal") << "killed after the journal" << true << true << false;
    QTest::newRow("killed after 取消 at the confirmation") << "killed after 取消" << true << true << false;
}

// The pre-import backup is the only copy of the previous library once the import is confirmed.
// After any of these ends the next start leaves it and names it, or it is gone and nothing names it.
void TestStartup::pre_import_backup_is_named_or_gone() {
    QFETCH(QString, scene);
    QFETCH(bool, killed);
    QFETCH(bool, kept);
    QFETCH(bool, start_killed_while_sweeping);
    QTemporaryDir temporary;
    const QString root = temporary.path(), data = root + "/data";
    whole_library(data, Qt::darkRed);
    const QByteArray library = qimu::test::read_file(data + "/images/a.png");
    whole_library(root + "/other", Qt::darkBlue);
    const QString source = qimu::library_import::create_standard_backup(root + "/other", root + "/standard");
    const QString backups = root + "/" + qimu::library_import::IMPORT_BACKUP_FOLDER_NAME;
    const qimu::test::ChildOutcome child = qimu::test::run_crash_child("pre-import", {source, data, backups, scene});
    QVERIFY2(child.killed == killed && (killed || child.exit_code == 0), qPrintable(child.output));
    const QString backup = child.output.section("backup ", 1).section('\n', 0, 0);

    if (start_killed_while_sweeping) {
        QProcessEnvironment slow;
        slow.insert("QIMU_TEST_SWEEP_DELAY_MS", "120000");
        slow.insert("QIMU_STARTUP_PROBE", "1");
        Program interrupted(data, slow);
        interrupted.start();
        // Its first paint comes after everything the start does with the record.
        QVERIFY2(interrupted.wait_for_output("startup-probe painted", 30000), qPrintable(interrupted.output()));
        QVERIFY2(interrupted.output().contains(backup), qPrintable(interrupted.output()));
        QVERIFY(!entries(backups, ".qimu-import-pending-*").isEmpty());
        QVERIFY(qimu::test::kill_and_wait(interrupted.process));
    }

    Program program(data);
    program.start();
    QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
    QTRY_COMPARE_WITH_TIMEOUT(entries(backups, ".qimu-import-pending-*"), QStringList(), 10000);
    if (kept) {
        QCOMPARE(entries(backups, "*.zip"), QStringList{QFileInfo(backup).fileName()});
        QVERIFY2(program.wait_for_output(backup, 10000), qPrintable(program.output()));
        QVERIFY2(program.output().contains(QStringLiteral("导入前备份")), qPrintable(program.output()));
    } else {
        QCOMPARE(entries(backups, "*.zip"), QStringList());
        QVERIFY2(!program.output().contains(QStringLiteral("导入前备份")), qPrintable(program.output()));
        QVERIFY2(!program.output().contains(QStringLiteral("栖木资料库完整备份-")), qPrintable(program.output()));
    }
    QCOMPARE(qimu::test::read_file(data + "/images/a.png"), library);
}

// A second start hands over to the running instance before it touches anything: work folders
// that the running one may be writing stay.
void TestStartup::second_start_sweeps_nothing() {
    QTemporaryDir root;
    const QString data = root.filePath("data");
    QVERIFY(QDir().mkpath(data));
    Program first(data);
    first.start();
    QVERIFY2(first.wait_for_log(WINDOW_SHOWN, 20000), qPrintable(first.log()));
    const QString staging = QDir(root.filePath(qimu::DEFAULT_BACKUP_FOLDER_NAME)).filePath(".qimu-backup-running");
    qimu::test::write_file(staging + "/snapshot/orvane.db", "being written");
    qimu::test::write_file(root.filePath(".qimu-restore-new-running/orvane.db"), "being extracted");
    Program second(data);
    second.start();
    QVERIFY(second.process.waitForFinished(20000));
    QCOMPARE(second.process.exitCode(), 0);
    QVERIFY(QFileInfo(staging + "/snapshot/orvane.db").isFile());
    QCOMPARE(work_entries(root.path()), QStringList{".qimu-restore-new-running"});
}

void TestStartup::second_start_beside_unfinished_rollback_data() {
    QTest::addColumn<bool>("bridge");
    // The runtime file went with the data folder into the rollback folder: the second start found
    // no window to hand over to and opened an empty read-only one of its own.
    QTest::newRow("hands over to the window holding it") << true;
    // Without a window to hand over to, it says where the library is, and its log says so too.
    QTest::newRow("no window to hand over to") << false;
}

// A failed overwrite import whose rollback did not finish keeps the first window read-only, the
// previous data folder aside; a second start meets it there.
void TestStartup::second_start_beside_unfinished_rollback() {
    QFETCH(bool, bridge);
    QTemporaryDir root;
    const QString data = root.filePath("data");
    whole_library(data, Qt::darkRed);
    qimu::test::write_file(data + "/qimu.log", "the first window's log\n");
    const QString staging = root.filePath(qimu::library_import::STAGING_PREFIX + "test");
    whole_library(staging, Qt::darkBlue);
    work_folder(staging, data, false);

    QProcess first;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QIMU_TEST_CRASH_CHILD", "holder");
    env.insert("QIMU_DATA_DIR", data);
    env.insert("QIMU_CAPTURE_PORT", QString::number(g_bridge_port));
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QCoreApplication::applicationFilePath(),
                {staging, data, root.filePath("before.zip"), bridge ? "bridge" : "none"});
    QString said;
    QElapsedTimer clock;
    clock.start();
    while (!said.contains('\n') && clock.elapsed() < 20000 && first.state() != QProcess::NotRunning) {
        first.waitForReadyRead(100);
        said += QString::fromLocal8Bit(first.readAll());
    }
    QVERIFY2(said.startsWith("holding "), qPrintable(said));
    const QString rollback = said.section('\n', 0, 0).mid(8);
    QVERIFY(QFileInfo(rollback + "/orvane.db").isFile());
    QVERIFY(!QFileInfo::exists(data));

    Program second(data);
    // The library's log, where the import left it.
    second.log_path = rollback + "/qimu.log";
    second.start();
    if (bridge) {
        QVERIFY(second.process.waitForFinished(30000));
        QCOMPARE(second.process.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT((said += QString::fromLocal8Bit(first.readAll())).contains("request type=activate"),
                                 10000);
    } else {
        QVERIFY2(second.wait_for_output(WINDOW_SHOWN, 30000), qPrintable(second.output()));
        const QString notice =
            QStringLiteral("资料库正由另一个正在运行的栖木恢复或导入，本次以只读方式打开。原资料目前保存在：") +
            rollback + QStringLiteral("。");
        QVERIFY2(second.log().contains(notice), qPrintable(second.output()));
        QVERIFY2(second.log().contains(QStringLiteral("the first window's log")), qPrintable(second.log()));
    }
    // Nothing was made in the data folder's place.
    QVERIFY(!QFileInfo::exists(data));
    QVERIFY(qimu::test::kill_and_wait(first));
}

// The browser's native host used to check for a journal once and then create the data folder,
// whatever an import in the window was doing: it waits for the swap, and beside one that goes on
// it answers and writes nothing.
void TestStartup::native_host_waits_for_a_swap() {
    QTemporaryDir root;
    const QString data = root.filePath("data");
    std::optional<qimu::swap_journal::Hold> swap = qimu::swap_journal::hold(data);
    QVERIFY(swap);
    const HostRun run = run_native_host(data, {"--native-messaging"});
    QCOMPARE(run.exit_code, 1);
    QVERIFY2(run.reply.contains(QStringLiteral("栖木正在恢复或导入资料库，请稍后再试。")), qPrintable(run.reply));
    QVERIFY(!QFileInfo::exists(data));
    swap.reset();
    const HostRun after = run_native_host(data, {"--native-messaging"});
    QCOMPARE(after.exit_code, 0);
    QVERIFY(QFileInfo(data + "/native-host.log").isFile());

    // While it waits for the user's answer to a capture it writes nothing: an import may start.
    const QByteArray old_data = qgetenv("QIMU_DATA_DIR");
    qimu::test::put_environment("QIMU_DATA_DIR", QFile::encodeName(data));
    qimu::capture_testing::set_capture_port(g_bridge_port);
    std::atomic<bool> lock_free{false};
    std::vector<std::jthread> answers;
    qimu::DesktopCaptureServer window([&](const QString& type, const QString& path, bool) {
        if (type != QLatin1String("capture")) return;
        const QString result = qimu::json_text(qimu::read_json_file(path), "result_path");
        answers.emplace_back([&lock_free, data, result] {
            lock_free = qimu::swap_journal::hold(data, 10000).has_value();
            qimu::Json saved = qimu::Json::object();
            saved["status"] = "cancelled";
            saved["reason"] = "test";
            qimu::write_capture_json(result, saved);
        });
    });
    window.start();
    qimu::Json capture = qimu::Json::object();
    capture["type"] = "capture";
    capture["extension_id"] = qimu::to_std(qimu::configured_extension_id());
    capture["token"] = qimu::parse_json(after.reply.toUtf8())["token"];
    QImage picture(4, 4, QImage::Format_RGB32);
    picture.fill(Qt::darkRed);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    capture["image_base64"] = png.toBase64().toStdString();
    capture["mime_type"] = "image/png";
    capture["filename"] = "bag.png";
    const HostRun captured = run_native_host(data, {"--native-messaging"}, capture);
    window.stop();
    answers.clear();
    qimu::test::put_environment("QIMU_DATA_DIR", old_data);
    QCOMPARE(captured.exit_code, 0);
    QVERIFY2(captured.reply.contains("cancelled"), qPrintable(captured.reply));
    QVERIFY(lock_free);
}

void TestStartup::start_settles_before_it_writes_data() {
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<Check>("check");
    // The start used to open its log in the data folder before it put the previous one back, so
    // the rename back found a folder in its way, and every start after it opened an empty library.
    const Check library_put_back = [](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(
                     QStringLiteral("上次覆盖导入资料库时栖木被中断，已自动还原为导入前的资料库，资料完整。"), 20000),
                 qPrintable(program.output()));
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QVERIFY2(!program.output().contains("could not be undone"), qPrintable(program.output()));
        QVERIFY(!program.output().contains("read-only protection"));
        QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/expected.png"));
        QTRY_COMPARE_WITH_TIMEOUT(work_entries(root), QStringList(), 10000);
    };
    QTest::newRow("import killed with the data folder aside") << Scene(killed_import) << library_put_back;
    // The browser's native host used to run before anything was settled and create the data
    // folder for its log: every later start found it in the way and opened read-only. It puts
    // the previous library back itself now, and the next desktop start says what it did.
    QTest::newRow("native host first") << Scene([](const QString& root, const QString& data) {
        host_settles(root, data, {"--native-messaging"});
    }) << library_put_back;
    QTest::newRow("native host by the browser's origin") << Scene([](const QString& root, const QString& data) {
        host_settles(root, data, {"chrome-extension://" + qimu::configured_extension_id() + "/"});
    }) << library_put_back;
    // What an earlier build's host and start left in the data folder's place: the program's own
    // files give way, and the host's log lines are kept in the previous library's log.
    QTest::newRow("program's own files in the data folder's place")
        << Scene([](const QString& root, const QString& data) {
               killed_import(root, data);
               qimu::test::write_file(data + "/native-host.log", "startup of a host after the kill\n");
               qimu::test::write_file(data + "/capture_auth.json", R"({"token": "made after the kill"})");
               qimu::test::write_file(data + "/capture_runtime.json", "{}");
               qimu::test::write_file(data + "/qimu.log", "");
           })
        << Check([library_put_back](const QString& root, const QString& data, Program& program) {
               library_put_back(root, data, program);
               QVERIFY(qimu::test::read_file(data + "/native-host.log").contains("startup of a host after the kill"));
               QVERIFY(!QFileInfo::exists(data + "/capture_auth.json"));
           });
    // Beside a swap that cannot be undone the host answers and writes nothing.
    QTest::newRow("native host beside a blocked undo") << Scene([](const QString& root, const QString& data) {
        killed_import(root, data);
        qimu::test::write_file(data + "/keep.txt", "made by an earlier start");
        const HostRun run = run_native_host(data, {"--native-messaging"});
        QCOMPARE(run.exit_code, 1);
        QVERIFY2(run.reply.contains(QStringLiteral("资料库上次的恢复或导入尚未处理完，请先打开栖木。")),
                 qPrintable(run.reply));
        QCOMPARE(entries(data), QStringList{"keep.txt"});
        QVERIFY(QFileInfo::exists(qimu::swap_journal::journal_path(data)));
    }) << Check([](const QString&, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QVERIFY2(program.output().contains(QStringLiteral("未能完整还原")), qPrintable(program.output()));
        QCOMPARE(entries(data), QStringList{"keep.txt"});
    });
    // An import killed before its journal used to leave the user thinking it had happened, one
    // killed after it opened the new library without a word: the start after says which.
    const Check not_imported = [](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QVERIFY2(program.wait_for_output(
                     QStringLiteral("上次操作被中断: 上次覆盖导入资料库时栖木被中断，导入没有执行，资料库仍是导入前的"
                                    "资料，资料完整。导入前备份：") +
                         root + "/Qimu Library Import Backups/before.zip。",
                     10000),
                 qPrintable(program.output()));
        QVERIFY(!program.output().contains("read-only protection"));
        QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/expected.png"));
        QTRY_COMPARE_WITH_TIMEOUT(work_entries(root), QStringList(), 10000);
    };
    QTest::newRow("import killed before its journal") << Scene([](const QString& root, const QString& data) {
        import_killed_at(root, data, "journal");
    }) << not_imported;
    // The window waits for its background work once the user has confirmed: a user kills it then.
    QTest::newRow("import killed once confirmed") << Scene([](const QString& root, const QString& data) {
        import_killed_at(root, data, "confirmed");
    }) << not_imported;
    // An import killed before its confirmation left its pre-import backup, a whole library, in
    // the import backup folder without a word, where a cancel takes it back: the next start
    // removes it, and the folder the killed backup made. A live import's backup stays.
    auto import_prepared_until = [](const QString& root, const QString& data, const QString& kill_step,
                                    bool live_beside) {
        whole_library(data, Qt::darkRed);
        qimu::test::write_file(root + "/expected.png", qimu::test::read_file(data + "/images/a.png"));
        whole_library(root + "/other", Qt::darkBlue);
        const QString source = qimu::library_import::create_standard_backup(root + "/other", root + "/standard");
        const QString backups = root + "/" + qimu::library_import::IMPORT_BACKUP_FOLDER_NAME;
        const qimu::test::ChildOutcome child =
            qimu::test::run_crash_child("prepare", {source, data, backups, kill_step});
        QVERIFY2(child.killed, qPrintable(child.output));
        QVERIFY(!entries(backups).isEmpty());
        if (!live_beside) return;
        // Another copy's import, still running.
        qimu::test::write_file(backups + "/live.zip", "being imported");
        g_held.push_back(qimu::FileLock::create(backups + "/.qimu-import-pending-live.zip", data.toUtf8()));
        QVERIFY(g_held.back().locked());
    };
    auto no_pre_import_backup = [](const QStringList& left) {
        return Check([=](const QString& root, const QString& data, Program& program) {
            QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
            const QString backups = root + "/" + qimu::library_import::IMPORT_BACKUP_FOLDER_NAME;
            QTRY_COMPARE_WITH_TIMEOUT(entries(backups), left, 10000);
            QCOMPARE(QFileInfo::exists(backups), !left.isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(work_entries(root), QStringList(), 10000);
            QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/expected.png"));
            QVERIFY(!program.output().contains(QStringLiteral("上次操作被中断")));
        });
    };
    QTest::newRow("import killed once its backup was written") << Scene([=](const QString& root, const QString& data) {
        import_prepared_until(root, data, "backed-up", true);
    }) << no_pre_import_backup({".qimu-import-pending-live.zip", "live.zip"});
    QTest::newRow("import killed while it wrote its backup")
        << Scene([=](const QString& root, const QString& data) { import_prepared_until(root, data, "backup", false); })
        << no_pre_import_backup({});
    // A restore killed while it wrote its pre-restore package, or once its journal was gone,
    // left the next start silent.
    QTest::newRow("restore killed at its pre-restore package") << Scene([](const QString& root, const QString& data) {
        const QString package = package_of(data, Qt::darkBlue);
        qimu::test::write_file(root + "/expected.png", qimu::test::read_file(data + "/images/a.png"));
        restore_killed_at(data, package, "pre-restore");
    }) << Check([](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QVERIFY2(program.wait_for_output(
                     QStringLiteral("上次操作被中断: 上次恢复资料库时栖木被中断，恢复没有执行，资料库仍是恢复前的"
                                    "资料，资料完整。"),
                     10000),
                 qPrintable(program.output()));
        QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/expected.png"));
    });
    QTest::newRow("restore killed once its journal was gone") << Scene([](const QString& root, const QString& data) {
        const QString package = package_of(root + "/other", Qt::darkBlue);
        qimu::test::write_file(root + "/package.txt", package.toUtf8());
        qimu::test::write_file(root + "/restored.png", qimu::test::read_file(root + "/other/images/a.png"));
        whole_library(data, Qt::darkRed);
        restore_killed_at(data, package, "done");
    }) << Check([](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        const QString package = QString::fromUtf8(qimu::test::read_file(root + "/package.txt"));
        QVERIFY2(program.wait_for_output(
                     QStringLiteral("恢复完成: 资料库已恢复，恢复后完整性检查通过。\\n\\n恢复来源：") + package +
                         QStringLiteral("\\n恢复前备份："),
                     10000),
                 qPrintable(program.output()));
        QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/restored.png"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(qimu::swap_journal::outcome_path(data)), 10000);
    });
    QTest::newRow("import killed after its journal") << Scene([](const QString& root, const QString& data) {
        import_killed_at(root, data, "done");
    }) << Check([](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        // The log writes the box's line breaks as "\\n": a logged text never starts a line of its own.
        QVERIFY2(program.wait_for_output(QStringLiteral("覆盖导入完成: 资料库已通过完整性检查。\\n\\n素材：1\\n灵感板：1\\n"
                                                        "工作流项目：1\\n导入前备份：") +
                                             root + "/Qimu Library Import Backups/before.zip",
                                         10000),
                 qPrintable(program.output()));
        QCOMPARE(qimu::test::read_file(data + "/images/a.png"), qimu::test::read_file(root + "/imported.png"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(qimu::swap_journal::outcome_path(data)), 10000);
    });
    // An empty folder in the data folder's place used to stop the rename back on every start.
    QTest::newRow("empty folder in the data folder's place") << Scene([](const QString& root, const QString& data) {
        killed_import(root, data);
        QVERIFY(QDir().mkpath(data));
    }) << library_put_back;
    // A folder already in the data folder's place (an earlier start made it) stops the rename
    // back: nothing is created over it, the window opens read-only and says where the library is,
    // and the journal stays for the next start.
    QTest::newRow("undo blocked by a folder in the way") << Scene([](const QString& root, const QString& data) {
        killed_import(root, data);
        qimu::test::write_file(data + "/keep.txt", "made by an earlier start");
    }) << Check([](const QString& root, const QString& data, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        const QString rollback = root + "/" + qimu::library_import::ROLLBACK_PREFIX + "test";
        QVERIFY2(program.output().contains(QStringLiteral("未能完整还原")), qPrintable(program.output()));
        QVERIFY2(program.output().contains(QStringLiteral("原资料保存在：") + rollback), qPrintable(program.output()));
        QVERIFY2(program.output().contains("Interrupted swap of the data folder not settled, read-only protection"),
                 qPrintable(program.output()));
        QCOMPARE(entries(data), QStringList{"keep.txt"});
        QVERIFY(QFileInfo::exists(qimu::swap_journal::journal_path(data)));
        QVERIFY(QFileInfo(rollback + "/orvane.db").isFile());
    });
    // The sweep of work folders used to remove them by name, those of another data folder and
    // of live runs included.
    QTest::newRow("work of other runs kept") << Scene([](const QString& root, const QString& data) {
        QVERIFY(QDir().mkpath(data));
        const QString other = root + "/other";
        work_folder(root + "/.qimu-restore-new-live", other, true);
        qimu::test::write_file(root + "/.qimu-restore-new-live/part", "being extracted");
        work_folder(root + "/.qimu-restore-new-other", other, false);
        // The other data folder is in the middle of a swap: its lock is held.
        g_held.push_back(qimu::FileLock::take(qimu::swap_journal::lock_path(other)));
        QVERIFY(g_held.back().locked());
        work_folder(root + "/.qimu-restore-new-ours-live", data, true);
        work_folder(root + "/.qimu-restore-new-ours-killed", data, false);
        const QString backups = root + "/" + qimu::DEFAULT_BACKUP_FOLDER_NAME;
        work_folder(backups + "/.qimu-backup-live", data, true);
        work_folder(backups + "/.qimu-backup-killed", data, false);
        g_held.push_back(qimu::FileLock::create(backups + "/.a.qimubackup." + QString(32, 'a') + ".tmp"));
        QVERIFY(g_held.back().locked());
        qimu::test::write_file(backups + "/.b.qimubackup." + QString(32, 'b') + ".tmp", "killed");
    }) << Check([](const QString& root, const QString&, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        const QString backups = root + "/" + qimu::DEFAULT_BACKUP_FOLDER_NAME;
        QTRY_COMPARE_WITH_TIMEOUT(work_entries(root),
                                  (QStringList{".qimu-restore-new-live", ".qimu-restore-new-other",
                                               ".qimu-restore-new-ours-live", ".qimu-swap-journal-other.lock"}),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            entries(backups), (QStringList{".a.qimubackup." + QString(32, 'a') + ".tmp", ".qimu-backup-live"}), 10000);
        QVERIFY(QFileInfo(root + "/.qimu-restore-new-live/part").isFile());
    });
    // Private database copies and PDF scratch files of killed runs stayed in the temporary folder
    // for ever.
    QTest::newRow("temporary files of ended runs removed") << Scene([](const QString& root, const QString&) {
        const QString tmp = root + "/tmp";
        work_folder(tmp + "/qimu-recovered-live", QString(), true);
        work_folder(tmp + "/qimu-recovered-killed", QString(), false);
        qimu::test::write_file(tmp + "/qimu-recovered-new/being-made", "");  // no holder yet
        g_held.push_back(qimu::FileLock::create(tmp + "/qimu-pdf-live.pdf"));
        QVERIFY(g_held.back().locked());
        qimu::test::write_file(tmp + "/qimu-pdf-killed.pdf", "%PDF-1.4");
        make_old(tmp + "/qimu-pdf-killed.pdf");
        // A scratch file takes its lock a moment after it appears: while it is young it stays.
        qimu::test::write_file(tmp + "/qimu-pdf-new.pdf", "");
        qimu::test::write_file(tmp + "/qimu-notes.txt", "not the program's");
        // Folders the pages keep pasted pictures in: held by a live run, left by a killed one
        // (held, or of a build that did not hold them yet), or just made.
        work_folder(tmp + "/qimu-ai-chat-live", QString(), true);
        work_folder(tmp + "/qimu-ai-chat-killed", QString(), false);
        qimu::test::write_file(tmp + "/qimu-ai-analysis-image-old/clipboard-1.png", "pasted");
        make_old(tmp + "/qimu-ai-analysis-image-old");
        QVERIFY(QDir().mkpath(tmp + "/qimu-protected-view-new"));
        QVERIFY(QDir().mkpath(tmp + "/qimu-other"));
        make_old(tmp + "/qimu-other");
    }) << Check([](const QString& root, const QString&, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QTRY_COMPARE_WITH_TIMEOUT(entries(root + "/tmp", "qimu-*"),
                                  (QStringList{"qimu-ai-chat-live", "qimu-notes.txt", "qimu-other",
                                               "qimu-pdf-live.pdf", "qimu-pdf-new.pdf", "qimu-protected-view-new",
                                               "qimu-recovered-live", "qimu-recovered-new"}),
                                  10000);
    });
    // Every start used to make six folders for pasted pictures whether or not anything was
    // pasted, and a killed run left them for good: they are made when first needed now.
    QTest::newRow("start makes no temporary folder") << Scene([](const QString&, const QString& data) {
        QVERIFY(QDir().mkpath(data));
    }) << Check([](const QString& root, const QString&, Program& program) {
        QVERIFY2(program.wait_for_output(WINDOW_SHOWN, 20000), qPrintable(program.output()));
        QVERIFY2(program.wait_for_output("All pages built", 20000), qPrintable(program.output()));
        QCOMPARE(entries(root + "/tmp", "qimu-*"), QStringList());
    });
}

// What a killed run left is settled before anything creates or writes the data folder, and the
// sweep of leftovers removes only what no live run holds.
void TestStartup::start_settles_before_it_writes() {
    QFETCH(Scene, scene);
    QFETCH(Check, check);
    QTemporaryDir root;
    const QString data = root.filePath("data");
    QVERIFY(QDir().mkpath(root.filePath("tmp")));
    scene(root.path(), data);
    if (QTest::currentTestFailed()) return;
    QProcessEnvironment extra;
    extra.insert("TMPDIR", root.filePath("tmp"));
    Program program(data, extra);
    program.start();
    check(root.path(), data, program);
}

int main(int argc, char** argv) {
    if (const int code = qimu::test::run_crash_child_if_asked(argc, argv, crash_child); code >= 0) return code;
    QCoreApplication app(argc, argv);
    TestStartup test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_startup.moc"
