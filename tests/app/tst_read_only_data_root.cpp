#include <functional>

#include <QLabel>
#include <QStatusBar>
#include <QTest>

#include "library_window_fixture.h"

using namespace qimu;

// A data folder the user may not write: the window opens in read-only protection with a banner
// naming the folder, the library can be browsed, and nothing in the folder changes.
class TestReadOnlyDataRoot : public QObject {
    Q_OBJECT
private slots:
    void window_opens_read_only();
    void cut_off_transaction_is_shown_as_last_committed();
};

namespace {

// A library of two assets (models QM-1 and QM-2) in a fresh data root.
void add_two_assets(test::LibraryFixture& fixture) {
    fixture.add("tote.png", {{"model_no", "QM-1"}});
    fixture.add("clutch.png", {{"model_no", "QM-2"}});
    fixture.repo.reset();
}

// Opens the window on `root` without the right to write there, lets `check` look at it, closes
// it, and verifies that nothing in the folder changed meanwhile.
void check_window_without_write_access(const QString& root, const std::function<void(QimuWindow&)>& check) {
    const QStringList before = test::listing(root);
    {
        test::NoWriteAccess no_write(root);
        QVERIFY2(no_write.ok(), "could not drop the right to write");
        QimuWindowOptions options;
        options.data_root = root;
        auto window = std::make_unique<QimuWindow>(QString(), nullptr, options);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
        check(*window);
        window->close();
        window.reset();
        QCoreApplication::processEvents();
    }
    QCOMPARE(test::listing(root), before);
}

}  // namespace

void TestReadOnlyDataRoot::window_opens_read_only() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    check_window_without_write_access(root, [&](QimuWindow& window) {
        QVERIFY(!window.data_root_writable);
        QVERIFY(window.read_only);
        QVERIFY(window.read_only_banner->isVisible());
        QVERIFY2(window.read_only_banner->text().contains(QStringLiteral("数据文件夹不可写入")),
                 qPrintable(window.read_only_banner->text()));
        QVERIFY(window.read_only_banner->text().contains(QDir::toNativeSeparators(root)));
        QVERIFY(!window.library()->writable());
        QCOMPARE(test::visible_ids(window).size(), 2);
        // A change is refused with the banner's reason.
        window._create_folder();
        QVERIFY(window.statusBar()->currentMessage().contains(QStringLiteral("数据文件夹不可写入")));
    });
}

// A library whose writer was killed inside a transaction, then made read-only: the window shows
// the last committed rows read-only and says that the cut-off changes wait for recovery, without
// a health alarm and without touching the folder.
void TestReadOnlyDataRoot::cut_off_transaction_is_shown_as_last_committed() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    QVERIFY(test::leave_hot_journal(
        QDir(root).filePath(QStringLiteral("orvane.db")),
        QStringLiteral("UPDATE inspirations SET model_no = 'CUT-OFF'; CREATE TABLE spill (x TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800)"
                       "INSERT INTO spill SELECT hex(randomblob(600)) FROM n;")));
    check_window_without_write_access(root, [](QimuWindow& window) {
        QVERIFY2(window.health_report.healthy(), qPrintable(window.health_report.summary()));
        QCOMPARE(window.health_report.pending_recovery, QStringList{QStringLiteral("orvane.db")});
        QVERIFY(window.read_only);
        QVERIFY(!window.library()->writable());
        const QString banner = window.read_only_banner->text();
        QVERIFY2(banner.contains(QStringLiteral("orvane.db 有上次未完成的修改等待恢复")), qPrintable(banner));
        const QList<qint64> ids = test::visible_ids(window);
        QCOMPARE(ids.size(), 2);
        QStringList models;
        for (const qint64 id : ids) models << window.library()->get(id)->value("model_no").toString();
        models.sort();
        QCOMPARE(models, (QStringList{"QM-1", "QM-2"}));
    });
}

QTEST_MAIN(TestReadOnlyDataRoot)
#include "tst_read_only_data_root.moc"
