#include <QStatusBar>
#include <QtTest>

#include "app/main_window.h"
#include "backup/backup_packages.h"
#include "core/sqlite.h"
#include "test_support.h"

using namespace qimu;

class TestMainWindowBackup : public QObject {
    Q_OBJECT
private slots:
    void healthy_start_writes_one_package();
    void unhealthy_start_writes_none();
    void closing_stops_the_worker();
};

namespace {

QimuWindowOptions at(const QString& root) {
    QimuWindowOptions options;
    options.data_root = root;
    return options;
}

// A data root below the temporary folder, so that the backup folder beside it is the test's own.
QString startup_root(const test::TempDataRoot& temp) {
    const QString root = temp.file("library");
    test::write_file(root + "/backup-settings.json", R"({"automatic_enabled": true, "frequency": "startup"})");
    return root;
}

struct Window : QimuWindow {
    using QimuWindow::_run_startup_backup;
    using QimuWindow::QimuWindow;
};

QStringList packages(const test::TempDataRoot& temp) {
    return QDir(temp.file(DEFAULT_BACKUP_FOLDER_NAME)).entryList(QDir::Files | QDir::Hidden);
}

}  // namespace

void TestMainWindowBackup::healthy_start_writes_one_package() {
    test::TempDataRoot temp;
    Window window({}, nullptr, at(startup_root(temp)));
    QVERIFY(window.startup_backup_scheduled());
    window._run_startup_backup();
    window.backup_service()->wait_for_background();
    QCoreApplication::processEvents();
    const QStringList written = packages(temp);
    QCOMPARE(written.size(), 1);
    QVERIFY(written[0].startsWith("栖木-automatic-startup-"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("自动备份完成：") + written[0]);
    // The schedule is recorded and the package is a sound one.
    QVERIFY(!from_std(BackupSettings(temp.file("library/backup-settings.json"))
                          .values["last_automatic_backup_at"]
                          .get<std::string>())
                 .isEmpty());
    window.backup_service()->verify_backup(temp.file(DEFAULT_BACKUP_FOLDER_NAME + "/" + written[0]));
}

void TestMainWindowBackup::unhealthy_start_writes_none() {
    test::TempDataRoot temp;
    const QString root = startup_root(temp);
    test::write_file(root + "/orvane.db", "not a database, whatever its name says");
    QimuWindow window({}, nullptr, at(root));
    QVERIFY(!window.startup_backup_scheduled());
    QTest::qWait(0);
    QVERIFY(!QFileInfo::exists(temp.file(DEFAULT_BACKUP_FOLDER_NAME)));
}

// A window that goes while its package is packed leaves no partial file behind.
void TestMainWindowBackup::closing_stops_the_worker() {
    test::TempDataRoot temp;
    const QString root = startup_root(temp);
    for (int i = 0; i < 40; ++i) {
        QByteArray bytes(256 * 1024, Qt::Uninitialized);
        for (int j = 0; j < bytes.size(); ++j) bytes[j] = char((j * 7919 + i) >> 3);
        test::write_file(root + QStringLiteral("/images/%1.bin").arg(i), bytes);
    }
    {
        Window window({}, nullptr, at(root));
        window._run_startup_backup();
    }
    QCoreApplication::processEvents();
    const QStringList left = packages(temp);
    // Either the run finished before the window went or nothing of it remains.
    QVERIFY(left.isEmpty() || (left.size() == 1 && left[0].endsWith(".qimubackup")));
    QCOMPARE(QDir(temp.file(DEFAULT_BACKUP_FOLDER_NAME)).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

QTEST_MAIN(TestMainWindowBackup)
#include "tst_main_window_backup.moc"
