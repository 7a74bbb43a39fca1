/*
 * Exercises the log by configuring it into a temporary folder, writing through named loggers and
 * reading the file back. The configuration outlives a single case, so cleanup(), which Qt Test
 * calls after each one, resets it before the next case picks its own folder. The file is read
 * right after the calls, with no flush or close between, so a record must have reached it when the
 * logging call returns.
 */
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <QTest>

#include "core/error.h"
#include "core/logging.h"
#include "test_support.h"

using namespace qimu;

class TestLogging : public QObject {
    Q_OBJECT
private slots:
    // Runs after the case has returned, when its local QTemporaryDir is already deleted, so the
    // reset has to cope with a log folder that is gone.
    void cleanup() { reset_logging(); }
    void line_format();
    void second_configure_adds_no_handler();
    void child_loggers_and_levels();
    void threads_write_whole_lines();
    void unwritable_folder_fails();
    void names_cannot_fake_lines_data();
    void names_cannot_fake_lines();
    void system_text_goes_to_the_log();
};

void TestLogging::line_format() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.filePath("logs"));
    QCOMPARE(path, dir.filePath("logs/qimu.log"));
    get_logger().info("message");
    get_logger("qimu.import").exception(LogLevel::Error, "failed", std::runtime_error("boom"));
    const QStringList lines = QString::fromUtf8(test::read_file(path)).split('\n', Qt::SkipEmptyParts);
    // Two calls give three lines: exception() writes its record and then the exception's text on a
    // line below.
    QCOMPARE(lines.size(), 3);
    // Matches the start of a record such as "2026-01-01 00:00:00,000 ", with a comma before the
    // milliseconds.
    static const QRegularExpression stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} )");
    QVERIFY(stamp.match(lines[0]).hasMatch());
    QVERIFY2(lines[0].endsWith(" INFO qimu message"), qPrintable(lines[0]));
    QVERIFY(lines[1].endsWith(" ERROR qimu.import failed"));
    QVERIFY(lines[2].contains("boom"));
}

void TestLogging::second_configure_adds_no_handler() {
    QTemporaryDir dir;
    const QString first = configure_logging(dir.path());
    const QString second = configure_logging(dir.path());
    QCOMPARE(first, second);
    get_logger().warning("once");
    // A second handler on the same file would write the record twice and make this 2.
    QCOMPARE(test::read_file(first).count("once"), 1);
}

void TestLogging::child_loggers_and_levels() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.path());
    get_logger("qimu.capture").info("child");
    // Shares the letters of "qimu" but has no dot after them, so a plain prefix test would wrongly
    // let it through.
    get_logger("qimuextra").info("not a child");
    get_logger("other").info("foreign");
    get_logger().debug("below level");
    const QByteArray text = test::read_file(path);
    QVERIFY(text.contains("INFO qimu.capture child"));
    QVERIFY(!text.contains("not a child"));
    QVERIFY(!text.contains("foreign"));
    QVERIFY(!text.contains("below level"));
}

void TestLogging::threads_write_whole_lines() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            // The logger is looked up anew for each line, so the lookup runs on four threads at
            // once as well as the writing.
            for (int i = 0; i < 200; ++i) get_logger("qimu.worker").info(QString("t%1 line %2 end").arg(t).arg(i));
        });
    }
    for (auto& th : threads) th.join();
    const QStringList lines = QString::fromUtf8(test::read_file(path)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 800);
    // The count of 800 (4 × 200) shows lost lines; this finds mixed ones, as two records run
    // together would hold " INFO " twice or lack the closing " end".
    for (const QString& line : lines) QVERIFY2(line.endsWith(" end") && line.count(" INFO ") == 1, qPrintable(line));
}

// A folder cannot be made beneath a regular file, whoever runs the test; permission bits would not
// stop root.
void TestLogging::unwritable_folder_fails() {
    QTemporaryDir dir;
    test::write_file(dir.filePath("blocker"), "x");  // a file where the folder should be
    QVERIFY_THROWS_EXCEPTION(std::exception, configure_logging(dir.filePath("blocker/logs")));
}

void TestLogging::names_cannot_fake_lines_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    // A complete record in itself (time, level, logger, message), so it would pass for a real one
    // if it began a line.
    const QString fake = QStringLiteral("2026-01-01 00:00:00,000 CRITICAL qimu 伪造");
    QTest::newRow("line feed") << QStringLiteral("a.jpg\n") + fake << QStringLiteral("a.jpg\\n") + fake;
    QTest::newRow("carriage return") << QStringLiteral("a.jpg\r") + fake << QStringLiteral("a.jpg\\r") + fake;
    QTest::newRow("unicode line separator")
        << QStringLiteral("a.jpg") + QChar(0x2028) + fake << QStringLiteral("a.jpg\\u2028") + fake;
    QTest::newRow("next line") << QStringLiteral("a.jpg") + QChar(0x85) + fake << QStringLiteral("a.jpg\\x85") + fake;
    // ESC [2J clears a terminal's screen, so printing the raw name there would wipe what stood
    // above it.
    QTest::newRow("escape and nul") << QStringLiteral("a\x1b[2Jb") + QChar(0) + QStringLiteral("c")
                                    << QStringLiteral("a\\x1b[2Jb\\x00c");
    // Escaping must leave ordinary text alone, spaces and Chinese characters included.
    QTest::newRow("plain chinese") << QStringLiteral("手袋 样板.jpg") << QStringLiteral("手袋 样板.jpg");
}

// A file name is logged as it is given; none may make the log show a record that was never written.
void TestLogging::names_cannot_fake_lines() {
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QTemporaryDir dir;
    const QString path = configure_logging(dir.path());
    get_logger().warning(QStringLiteral("Could not import %1").arg(name));
    // The name reaches the log by a second path here, inside the exception's own text, which has
    // to be escaped as well.
    get_logger().exception(LogLevel::Error, QStringLiteral("failed"), IoError(QStringLiteral("无法读取：") + name));
    const QString text = QString::fromUtf8(test::read_file(path));
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // The split is on '\n' alone, so the line count cannot notice a raw U+2028 or U+0085;
    // comparing with the escaped form does.
    QVERIFY2(lines[0].endsWith(QStringLiteral(" WARNING qimu Could not import ") + shown), qPrintable(lines[0]));
    QVERIFY2(lines[2].contains(QStringLiteral("无法读取：") + shown), qPrintable(lines[2]));
}

void TestLogging::system_text_goes_to_the_log() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.path());
    const IoError error = file_error(QStringLiteral("无法写入文件"), QStringLiteral("/media/u/样板.pptx"), EROFS);
    QVERIFY(error.message().startsWith(QStringLiteral("无法写入文件：/media/u/样板.pptx（")));
    // The system's own wording is kept out of the user's message; below, the log must hold both.
    QVERIFY(!error.message().contains(QString::fromLocal8Bit(std::strerror(EROFS))));
    get_logger().exception(LogLevel::Error, QStringLiteral("Export failed"), error);
    const QString text = QString::fromUtf8(test::read_file(path));
    QVERIFY2(text.contains(error.message()), qPrintable(text));
    QVERIFY2(text.contains(QString::fromLocal8Bit(std::strerror(EROFS))), qPrintable(text));

    // A name that turns text around is shown with its control as a mark, in the user's message
    // as in the permission message of a read.
    const QString turned = QStringLiteral("/tmp/report\u202Etxt.exe");
    // Two functions build these messages, so each is checked for the mark.
    for (const IoError& named : {file_error(QStringLiteral("无法读取文件"), turned, EIO),
                                 file_read_error(QStringLiteral("无法读取文件"), turned, EACCES)}) {
        QVERIFY2(named.message().startsWith(QStringLiteral("无法读取文件：/tmp/report[U+202E]txt.exe（")),
                 qPrintable(named.message()));
        QVERIFY(!named.message().contains(QChar(0x202E)));
    }
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
