/*
 * Makes a command fail inside run_guarded and reads the sentence handed to the status callback.
 * The data rows pair a name for the command with one of two exceptions, the project's own Error or
 * a foreign one, and give the expected start of the text. The identifier must not appear in it.
 */
#include <stdexcept>

#include <QtTest>

#include "core/command_guard.h"
#include "core/error.h"

using namespace qimu;

// What a failed command puts before the user: Chinese, whatever name the command has in the log.
class TestCommandGuard : public QObject {
    Q_OBJECT

private slots:
    void failure_reads_chinese_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("own_error");
        QTest::addColumn<QString>("expected_start");
        QTest::newRow("identifier, foreign error") << "save_details" << false << "操作失败：";
        QTest::newRow("Chinese name, foreign error") << "导入商品" << false << "导入商品失败：";
        QTest::newRow("identifier, own error") << "save_details" << true << "资料已被占用";
    }
    void failure_reads_chinese() {
        QFETCH(QString, action);
        QFETCH(bool, own_error);
        QFETCH(QString, expected_start);
        QString shown;
        GuardOptions options;
        options.report = GuardReport::StatusBar;
        options.status = [&](const QString& text, int) { shown = text; };
        // The callback fills shown by reference, so the text can be read as soon as run_guarded
        // returns; false reports the failure instead of an exception.
        const bool ok = run_guarded(
            nullptr, action,
            [&] {
                if (own_error) throw Error(QStringLiteral("资料已被占用"));
                throw std::runtime_error("attempt to write a readonly database");
            },
            options);
        QVERIFY(!ok);
        QVERIFY2(shown.startsWith(expected_start), qPrintable(shown));
        QVERIFY2(!shown.contains(QStringLiteral("save_details")), qPrintable(shown));
    }
};

QTEST_MAIN(TestCommandGuard)
#include "tst_command_guard.moc"
