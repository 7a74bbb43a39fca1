/*
 * Gives tests a controlled surrounding, in environment, files, thread rights, databases and
 * outside programs. The scoped objects change state of the process or thread when built and undo
 * it when destroyed, so each must live around the code under test, and where one has `ok()`, it
 * tells whether the restriction took hold. Environment changes go through one pair of functions
 * that first wait for the global thread pool. The database helper builds on the file reader, and
 * program runs on the bounded kill.
 */
#include "test_support.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThreadPool>

namespace qimu::test {

void put_environment(const char* name, const QByteArray& value) {
    // Waits without a time limit, so a task of this pool must not call it: it would wait for
    // itself.
    QThreadPool::globalInstance()->waitForDone();
    qputenv(name, value);
}

void remove_environment(const char* name) {
    QThreadPool::globalInstance()->waitForDone();
    qunsetenv(name);
}

// The flags are kept beside the values because a variable set to an empty value must be put back,
// while one that was not set must be removed.
TempDataRoot::TempDataRoot()
    : old_data_(qgetenv("QIMU_DATA_DIR")),
      old_log_(qgetenv("QIMU_LOG_DIR")),
      had_data_(qEnvironmentVariableIsSet("QIMU_DATA_DIR")),
      had_log_(qEnvironmentVariableIsSet("QIMU_LOG_DIR")) {
    put_environment("QIMU_DATA_DIR", QFile::encodeName(dir_.path()));
    remove_environment("QIMU_LOG_DIR");
}

TempDataRoot::~TempDataRoot() {
    // The capture bridge's file lies beside the data root, in the shared temporary folder: what a
    // test wrote there, or a server it did not stop, goes with the data root.
    const QFileInfo root(dir_.path());
    // For a data root /tmp/abc this is /tmp/.qimu-capture-runtime-abc.json. The folder itself goes
    // later, when `dir_` is destroyed after this body.
    QFile::remove(
        root.dir().filePath(QStringLiteral(".qimu-capture-runtime-") + root.fileName() + QStringLiteral(".json")));
    if (had_data_)
        put_environment("QIMU_DATA_DIR", old_data_);
    else
        remove_environment("QIMU_DATA_DIR");
    if (had_log_) put_environment("QIMU_LOG_DIR", old_log_);
}

QString write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Ends the test program, so a returned path always names a file that could be opened.
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
    f.write(bytes);
    return path;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives the same empty result as an empty file.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

namespace {

constexpr unsigned FILE_MODE_OVERRIDES = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Version 3 splits each set over two structs; both capabilities in the mask have numbers below 32,
// so `data[0]` holds them. Pid 0 in the header means the calling thread.
bool effective_capabilities(unsigned& effective, __user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    effective = data[0].effective;
    return true;
}

// `data` must come from a successful `effective_capabilities`: the call writes all the sets, and
// the permitted and inheritable ones have to go back as they were read.
bool set_effective_capabilities(unsigned effective, __user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    data[0].effective = effective;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FileModesBind::FileModesBind() {
    __user_cap_data_struct data[2]{};
    unsigned effective = 0;
    if (!effective_capabilities(effective, data) || !(effective & FILE_MODE_OVERRIDES)) return;
    // Only bits that were in force are remembered: from effective 0b0111 the mask 0b0110 leaves
    // 0b0001, and `dropped_` becomes 0b0110. They stay in the permitted set, which is what lets
    // the destructor raise them again.
    if (set_effective_capabilities(effective & ~FILE_MODE_OVERRIDES, data)) dropped_ = effective & FILE_MODE_OVERRIDES;
}

// Capabilities belong to a thread, so the object must be destroyed on the thread that built it.
FileModesBind::~FileModesBind() {
    if (!dropped_) return;
    __user_cap_data_struct data[2]{};
    unsigned effective = 0;
    if (effective_capabilities(effective, data)) set_effective_capabilities(effective | dropped_, data);
}

bool FileModesBind::ok() const {
    __user_cap_data_struct data[2]{};
    unsigned effective = 0;
    return effective_capabilities(effective, data) && !(effective & FILE_MODE_OVERRIDES);
}

void set_age(const QString& path, qint64 seconds_ago) {
    QFile f(path);
    // ReadWrite keeps the content, which WriteOnly would truncate.
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds_ago), QFileDevice::FileModificationTime);
}

QString fixture(const QString& relative) {
    return QDir(qEnvironmentVariable("QIMU_TEST_DATA", QStringLiteral(QIMU_TEST_DATA_DIR))).filePath(relative);
}

QStringList listing(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        out << QStringLiteral("%1 %2 %3")
                   .arg(QDir(root).relativeFilePath(info.filePath()))
                   .arg(info.size())
                   .arg(info.lastModified().toMSecsSinceEpoch());
    }
    // The iterator promises no order, so two listings compare equal only once sorted.
    out.sort();
    return out;
}

NoWriteAccess::NoWriteAccess(const QString& folder) : folder_(QFile::encodeName(folder)) {
    if (::geteuid() == 0) {
        // The temporary folders are private to root: the unprivileged user must be able to read.
        for (QString path = folder; path != QDir::tempPath() && path.size() > 1;
             path = QFileInfo(path).absolutePath()) {
            ::chmod(QFile::encodeName(path).constData(), 0755);
        }
        // The group changes first: once the user id is no longer root's, the group change would be
        // refused.
        as_other_user_ = ::setegid(65534) == 0 && ::seteuid(65534) == 0;
    } else {
        ::chmod(folder_.constData(), 0555);
    }
}

NoWriteAccess::~NoWriteAccess() {
    // The reverse order of the constructor: root's user id must be back before the group may
    // change.
    if (as_other_user_) {
        (void)::seteuid(0);
        (void)::setegid(0);
    } else {
        ::chmod(folder_.constData(), 0755);
    }
}

bool NoWriteAccess::ok() const { return ::geteuid() != 0; }

bool leave_hot_journal(const QString& path, const QString& statements) {
    const QByteArray committed = read_file(path);
    const QString crashed = path + QStringLiteral(".crashed");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // A tiny page cache makes the transaction write its pages into the file before the commit.
    const QByteArray script = "PRAGMA cache_size = 1; BEGIN IMMEDIATE; " + statements.toUtf8();
    bool ok = sqlite3_exec(db, script.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Both copies are taken while the transaction is open, since the rollback undoes the file and
    // ends the journal. `QFile::copy` does not overwrite, so a leftover ".crashed" file makes this
    // fail, as does a database without a "-journal" file.
    ok = ok && QFile::copy(path, crashed) && QFile::copy(path + QStringLiteral("-journal"), crashed + "-journal");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ok = ok && QFile::remove(path) && QFile::rename(crashed, path) &&
         QFile::rename(crashed + QStringLiteral("-journal"), path + QStringLiteral("-journal"));
    // Equal bytes mean that the changes never left the page cache.
    return ok && read_file(path) != committed;
}

namespace {

// Counts the events delivered on the GUI thread while it lives.
class EventCount : public QObject {
public:
    EventCount() { QCoreApplication::instance()->installEventFilter(this); }
    ~EventCount() override { QCoreApplication::instance()->removeEventFilter(this); }
    qint64 value() const { return count_; }

protected:
    bool eventFilter(QObject*, QEvent*) override {
        ++count_;
        return false;
    }

private:
    qint64 count_ = 0;
};

}  // namespace

bool drain_events(const std::function<bool()>& busy, int timeout_ms) {
    const EventCount events;
    // No count equals -1, so the first check never passes. With counts 0, 4, 4 the third check is
    // the first that can, and only then is `busy` asked.
    qint64 seen = -1;
    return QTest::qWaitFor(
        [&] {
            const qint64 now = events.value();
            const bool idle = now == seen && !(busy && busy());
            seen = now;
            return idle;
        },
        timeout_ms);
}

bool kill_and_wait(QProcess& process) {
    // `waitForFinished` returns false for a process that is not running, which would look like a
    // failed kill.
    if (process.state() == QProcess::NotRunning) return true;
    process.kill();
    return process.waitForFinished(KILLED_PROGRAM_END_MS);
}

ProgramRun run_program(const QString& program, const QStringList& arguments, int timeout_ms) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // The start has its own bound of 30 seconds, which does not count towards `timeout_ms`.
    if (!process.waitForStarted(30000)) return {-1, process.errorString()};
    if (!process.waitForFinished(timeout_ms)) {
        kill_and_wait(process);
        return {-1, QStringLiteral("timed out")};
    }
    // After a crash the exit code means nothing, so -1 takes its place; the output is still
    // returned.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

}  // namespace qimu::test
