#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include "core/disk_space.h"
#include "core/sqlite.h"
#include "library/ui_preferences.h"
#include "library_window_fixture.h"
#include "read_only_fixture.h"
#include "views/asset_list.h"

using namespace qimu;

// A data folder the user may not write: the window opens in read-only protection with a banner
// naming the folder, the library can be browsed, and nothing in the folder changes. Browsing every
// place is tried by the read-only places programs.
class TestReadOnlyDataRoot : public QObject {
    Q_OBJECT
private slots:
    void window_opens_read_only();
    void typing_where_nothing_can_be_stored_data();
    void typing_where_nothing_can_be_stored();
    void cut_off_transaction_is_shown_as_last_committed();
    void short_temporary_folder_claims_nothing();
};

namespace {

// A library of two assets (models QM-1 and QM-2) in a fresh data root.
void add_two_assets(test::LibraryFixture& fixture) {
    fixture.add("tote.png", {{"model_no", "QM-1"}});
    fixture.add("clutch.png", {{"model_no", "QM-2"}});
    fixture.repo.reset();
}

}  // namespace

void TestReadOnlyDataRoot::window_opens_read_only() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    test::check_window_without_write_access(root, [&](QimuWindow& window) {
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

void TestReadOnlyDataRoot::typing_where_nothing_can_be_stored_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("takes_typing");
    // The quick note is kept in the data folder: typed text there would be lost without a word.
    QTest::newRow("quick note") << "quick note" << false;
    // Searching writes nothing and stays open to the user.
    QTest::newRow("search") << "search" << true;
}

void TestReadOnlyDataRoot::typing_where_nothing_can_be_stored() {
    QFETCH(QString, field);
    QFETCH(bool, takes_typing);
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    UiPreferences(QDir(root).filePath(QStringLiteral("ui-settings.json")))
        .set(QStringLiteral("quick_note"), QStringLiteral("周五交样"));
    test::check_window_without_write_access(root, [&](QimuWindow& window) {
        QLineEdit* edit = field == QLatin1String("search") ? window.search : window.quick_note_edit;
        QVERIFY(edit);
        const QString before = edit->text();
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("QM"));
        QCOMPARE(edit->text() != before, takes_typing);
        if (field == QLatin1String("quick note")) {
            QCOMPARE(edit->text(), QStringLiteral("周五交样"));
            QVERIFY(!window.quick_note_timer()->isActive());
            QVERIFY(!window.quick_note_clear_button->isEnabled());
        }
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
    test::check_window_without_write_access(root, [](QimuWindow& window) {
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

// The same cut-off library, large, with too little room in the temporary folder for the copy its
// last committed state is read from: the banner says how much room the temporary folder needs,
// claims nothing about what is shown and gives no advice to restore a sound library, and the
// empty page invites no import.
void TestReadOnlyDataRoot::short_temporary_folder_claims_nothing() {
    test::LibraryFixture fixture;
    add_two_assets(fixture);
    const QString root = fixture.root.path();
    const QString library = QDir(root).filePath(QStringLiteral("orvane.db"));
    open_sqlite(library)->exec(
        "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8192)"
        "INSERT INTO filler SELECT randomblob(1024) FROM n;");
    QVERIFY(test::leave_hot_journal(library, QStringLiteral("DELETE FROM filler; UPDATE inspirations SET model_no = 'CUT-OFF';")));
    set_free_disk_probe([](const QString&) { return std::optional<qint64>(5LL * 1024 * 1024); });
    test::check_window_without_write_access(root, [](QimuWindow& window) {
        QVERIFY(window.read_only);
        QCOMPARE(window.health_report.unread_recoveries.size(), 1);
        const QString banner = window.read_only_banner->text();
        QVERIFY2(banner.contains(QStringLiteral("读取前须在临时文件夹 %1 中复制一份，约需 ")
                                     .arg(QDir::toNativeSeparators(QDir::tempPath()))),
                 qPrintable(banner));
        QVERIFY2(!banner.contains(QStringLiteral("当前显示的是")), qPrintable(banner));
        QVERIFY2(!banner.contains(QStringLiteral("恢复最近正常备份")), qPrintable(banner));
        QCOMPARE(window.content_stack->currentIndex(), 1);
        QVERIFY2(!window.empty_state->text().contains(QStringLiteral("导入")), qPrintable(window.empty_state->text()));
    });
    set_free_disk_probe({});
}

QTEST_MAIN(TestReadOnlyDataRoot)
#include "tst_read_only_data_root.moc"
