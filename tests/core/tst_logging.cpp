#include <thread>
#include <vector>

#include <QTest>

#include "core/logging.h"
#include "test_support.h"

using namespace qimu;

class TestLogging : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { reset_logging(); }
    void line_format();
    void second_configure_adds_no_handler();
    void child_loggers_and_levels();
    void threads_write_whole_lines();
    void unwritable_folder_fails();
};

void TestLogging::line_format() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.filePath("logs"));
    QCOMPARE(path, dir.filePath("logs/qimu.log"));
    get_logger().info("message");
    get_logger("qimu.import").exception(LogLevel::Error, "failed", std::runtime_error("boom"));
    const QStringList lines = QString::fromUtf8(test::read_file(path)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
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
    QCOMPARE(test::read_file(first).count("once"), 1);
}

void TestLogging::child_loggers_and_levels() {
    QTemporaryDir dir;
    const QString path = configure_logging(dir.path());
    get_logger("qimu.capture").info("child");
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
            for (int i = 0; i < 200; ++i) get_logger("qimu.worker").info(QString("t%1 line %2 end").arg(t).arg(i));
        });
    }
    for (auto& th : threads) th.join();
    const QStringList lines = QString::fromUtf8(test::read_file(path)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 800);
    for (const QString& line : lines) QVERIFY2(line.endsWith(" end") && line.count(" INFO ") == 1, qPrintable(line));
}

void TestLogging::unwritable_folder_fails() {
    QTemporaryDir dir;
    test::write_file(dir.filePath("blocker"), "x");  // a file where the folder should be
    QVERIFY_THROWS_EXCEPTION(std::exception, configure_logging(dir.filePath("blocker/logs")));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
