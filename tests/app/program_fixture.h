#pragma once

// The real program as a child process, for the tests of what a start finds on disk.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTest>

#include "test_support.h"

namespace qimu::test {

inline const QString WINDOW_SHOWN = QStringLiteral("Main window shown");

inline quint16 free_loopback_port() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The program on its own data root and bridge port, offscreen; failure boxes dismiss themselves.
class ChildProgram {
public:
    ChildProgram(const QString& root, quint16 bridge_port, const QProcessEnvironment& extra = {}) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QIMU_DATA_DIR", root);
        env.insert("QIMU_LOG_DIR", root);
        env.insert("QIMU_UI_SETTINGS_DIR", root);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QIMU_DISMISS_STARTUP_BOX_MS", "0");
        env.insert("QIMU_CAPTURE_PORT", QString::number(bridge_port));
        for (const auto& key : extra.keys()) env.insert(key, extra.value(key));
        process.setProcessEnvironment(env);
        log_path = QDir(root).filePath("qimu.log");
    }
    ~ChildProgram() {
        qimu::test::kill_and_wait(process);
    }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    void start(const QStringList& arguments = {}) { process.start(QStringLiteral(QIMU_BINARY), arguments); }
    // What earlier starts on the same root logged is left out of `log()` from now on.
    void skip_earlier_log() { log_offset = QFileInfo(log_path).size(); }
    QString log() const { return QString::fromUtf8(read_file(log_path).mid(log_offset)); }
    // The log and what the program wrote to standard error so far.
    QString output() {
        errors += QString::fromUtf8(process.readAllStandardError());
        return log() + errors;
    }
    // Each waits for its text until the program ends or `ms` pass, whichever comes first.
    bool wait_for_output(const QString& text, int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && !output().contains(text) && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(50);
        }
        return output().contains(text);
    }
    bool wait_for_log(const QString& text, int ms) const {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (log().contains(text)) return true;
            QTest::qWait(50);
        }
        return log().contains(text);
    }

    QProcess process;
    QString log_path;
    qint64 log_offset = 0;
    QString errors;
};

}  // namespace qimu::test
