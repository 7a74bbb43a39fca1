/*
 * Starts real child processes on Linux and checks what the launcher promises about them. In one
 * test a shell writes what it sees of itself to a file, which is read line by line after the shell
 * has exited. The other covers the results of a failed start.
 */
#include <unistd.h>

#include <QTest>

#include "platform/process_linux.h"
#include "test_support.h"

using namespace qimu;

// The desktop started by the browser's host must outlive it: own session, null streams and none
// of the host's descriptors (the browser waits for its pipes to close).
class TestLaunch : public QObject {
    Q_OBJECT
private slots:
    void detached_child_is_isolated();
    void missing_program_is_reported();
};

void TestLaunch::detached_child_is_isolated() {
    QTemporaryDir dir;
    const QString report = dir.filePath("report.txt");
    int leak[2];
    QCOMPARE(::pipe(leak), 0);  // a descriptor without close-on-exec, as a careless library might leave
    const QString script =
        QStringLiteral(
            "{ echo sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$; ls /proc/$$/fd | tr '\\n' ' '; echo; "
            "readlink /proc/$$/fd/0 /proc/$$/fd/2; pwd; } > '%1'")
            .arg(report);
    auto launcher = platform::make_process_launcher();
    const qint64 pid = platform::spawn_detached("/bin/sh", {"-c", script}, dir.path());
    QVERIFY(pid > 0);
    // The report is complete only once the shell has exited, so this wait must come before the
    // read.
    QVERIFY(launcher->wait_for_exit(pid, 10000));
    QVERIFY(!platform::process_is_alive(pid));
    ::close(leak[0]);
    ::close(leak[1]);
    const QStringList lines = QString::fromUtf8(test::read_file(report)).split('\n');
    // A session leader's session id equals its own pid, so one number fills both places.
    QCOMPARE(lines.value(0), QStringLiteral("sid=%1 pid=%1").arg(pid));
    const QStringList fds = lines.value(1).split(' ', Qt::SkipEmptyParts);
    QVERIFY2(!fds.contains(QString::number(leak[0])) && !fds.contains(QString::number(leak[1])),
             qPrintable(lines.value(1)));
    QCOMPARE(lines.value(2), QString("/dev/null"));
    QCOMPARE(lines.value(3), QString("/dev/null"));
    QCOMPARE(lines.value(4), QFileInfo(dir.path()).canonicalFilePath());
    QVERIFY(platform::make_foreground()->allow_set_foreground(pid));
}

void TestLaunch::missing_program_is_reported() {
    QCOMPARE(platform::spawn_detached("/nonexistent/qimu", {}), qint64(-1));
    QVERIFY(!platform::make_process_launcher()->launch_detached("/nonexistent/qimu", {}));
    QVERIFY(platform::process_is_alive(::getpid()));
    QVERIFY(!platform::process_is_alive(0));
}

QTEST_GUILESS_MAIN(TestLaunch)
#include "tst_launch.moc"
