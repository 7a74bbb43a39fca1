#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace qimu::test {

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

// An outside program's exit code (-1 when it did not start, crashed or timed out) and its merged output.
struct ProgramRun {
    int exit_code = -1;
    QString output;
};
ProgramRun run_program(const QString& program, const QStringList& arguments, int timeout_ms);

}  // namespace qimu::test
