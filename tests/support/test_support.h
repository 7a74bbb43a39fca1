#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace qimu::test {

// Changes the environment once the global thread pool is idle. glibc frees the old table of
// variables when one is added, and threads of the pool read it without Qt's lock (the image
// decoder's translated messages, for one): a variable set while an earlier test's decode still
// runs can crash that decode. Use these instead of qputenv and qunsetenv once threads may run.
void put_environment(const char* name, const QByteArray& value);
void remove_environment(const char* name);

// Kills a program the test started and waits until it has ended, so that what the test reads
// next is what the program left. A killed program ends only once the kernel has finished the
// call it was in: a file sync on a disk that a loaded machine keeps busy holds it for many
// seconds. The wait has a bound only so that a program that never ends fails the test rather
// than hanging it. False when the program was still there at the bound.
inline constexpr int KILLED_PROGRAM_END_MS = 120000;
bool kill_and_wait(QProcess& process);

// A private data root for one test: QIMU_DATA_DIR and QIMU_LOG_DIR point into a temporary
// folder that is removed afterwards.
class TempDataRoot {
public:
    TempDataRoot();
    ~TempDataRoot();
    QString path() const { return dir_.path(); }
    QString file(const QString& relative) const { return dir_.filePath(relative); }

private:
    QTemporaryDir dir_;
    QByteArray old_data_, old_log_;
    bool had_data_ = false, had_log_ = false;
};

// Writes bytes to a file, creating its folder; returns the path.
QString write_file(const QString& path, const QByteArray& bytes);
QByteArray read_file(const QString& path);
// Sets a file's modification time to `seconds_ago` before now.
void set_age(const QString& path, qint64 seconds_ago);
// Path of a fixture under tests/data.
QString fixture(const QString& relative);

// For the life of the object, file modes bind the calling thread even when the test runs as root
// (as CI does): the capabilities that let root read, write and search past them leave its
// effective set, and come back afterwards. Threads started meanwhile inherit the reduced set.
class FileModesBind {
public:
    FileModesBind();
    ~FileModesBind();
    FileModesBind(const FileModesBind&) = delete;
    FileModesBind& operator=(const FileModesBind&) = delete;
    // False only when root's overriding capabilities are still in force.
    bool ok() const;

private:
    unsigned dropped_ = 0;
};

// Every file and folder under `root` (hidden ones too) with its size and modification time, sorted:
// equal listings taken before and after show that nothing in the folder changed.
QStringList listing(const QString& root);

// Takes away the right to write in `folder` for the life of the object. Root may write anywhere,
// so a test running as root acts as an unprivileged user meanwhile (effective ids only, put back
// at the end, after making the folders above `folder` readable); everyone else loses the folder's
// write bits.
class NoWriteAccess {
public:
    explicit NoWriteAccess(const QString& folder);
    ~NoWriteAccess();
    NoWriteAccess(const NoWriteAccess&) = delete;
    NoWriteAccess& operator=(const NoWriteAccess&) = delete;
    bool ok() const;

private:
    QByteArray folder_;
    bool as_other_user_ = false;
};

// Leaves the database at `path` as a writer killed inside a transaction would: `statements` run in
// a transaction whose changes spill into the file, and the file and its journal are kept as they
// are at that moment (a hot journal). True when the file then holds uncommitted pages.
bool leave_hot_journal(const QString& path, const QString& statements);

// Runs the event loop until one whole turn of it delivers no event on this thread and `busy` (when
// given) reports no other work due; false when that has not happened within `timeout_ms`. What was
// queued before (a worker's finished signal, a layout request, a zero-time timer) has then run,
// and whatever that queued in turn.
[[nodiscard]] bool drain_events(const std::function<bool()>& busy = {}, int timeout_ms = 5000);

// An outside program's exit code (-1 when it did not start, crashed or timed out) and its merged output.
struct ProgramRun {
    int exit_code = -1;
    QString output;
};
ProgramRun run_program(const QString& program, const QStringList& arguments, int timeout_ms);

}  // namespace qimu::test
