/*
 * Checks how the main window takes in store scans and runs its connection test for the extension.
 * Scan files are written to disk and handed to the window, and the outcome is read from the status
 * bar, the recorded boxes, the radar service and the file itself. The connection test runs either
 * for real or with a replacement set on the window class, which the Fixture removes again. Its
 * progress is read as lines of text on the radar page, which are complete only when the run has
 * ended.
 */
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include <atomic>

#include "app/main_window.h"
#include "capture/capture_service.h"
#include "capture/store_radar_page.h"
#include "capture/store_radar_service.h"
#include "library/library_repository.h"
#include "test_support.h"

using namespace qimu;

namespace {

struct SeenBox {
    QString title;
    QString text;
};

// Records each command box and answers it as closed without a choice, so no test stops at a modal
// box.
class RadarWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    QList<SeenBox> boxes;
    QAbstractButton* _exec_command_box(QMessageBox& box) override {
        boxes.append({box.windowTitle(), box.text()});
        return nullptr;
    }
};

// A window on a temporary library that is opened beforehand and shared with it. The window is
// declared last and so destroyed first, before the repository and the folder it works on.
struct Fixture {
    test::TempDataRoot root;
    std::shared_ptr<LibraryRepository> repo =
        std::make_shared<LibraryRepository>(root.file("orvane.db"), root.file("images"), root.file("thumbs"), true);
    std::unique_ptr<RadarWindow> window;

    Fixture() {
        QimuWindowOptions options;
        options.library = repo;
        window = std::make_unique<RadarWindow>(QString(), nullptr, options);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Answers yes to the page's own boxes, which do not pass through _exec_command_box.
        window->store_radar()->set_box_handler([](auto, const QString&, const QString&) { return true; });
    }
    // The replacement belongs to the class, not to one window, so without this a later test would
    // inherit it.
    ~Fixture() { QimuWindow::set_store_radar_connection_test({}); }

    // Places a file where the window expects scans to arrive; refused_scan_files shows that the
    // same bytes elsewhere are turned down.
    QString inbox_draft(const QString& name, const QByteArray& bytes) const {
        return test::write_file(QDir(store_radar_inbox_dir()).filePath(name), bytes);
    }
    // Builds a scan message with numbered products. envelope(2) gives the ids 500 and 501, each
    // repeated in its item address so that the two agree.
    static QByteArray envelope(int products) {
        Json list = Json::array();
        for (int i = 0; i < products; ++i) {
            Json p = Json::object();
            p["product_id"] = std::to_string(500 + i);
            p["title"] = "托特包";
            p["item_url"] = "https://item.taobao.com/item.htm?id=" + std::to_string(500 + i);
            list.push_back(p);
        }
        Json scan = Json::object();
        scan["platform"] = "taobao";
        scan["source_page_url"] = "https://shop1.taobao.com/search.htm";
        scan["products"] = list;
        Json e = Json::object();
        e["message_type"] = "store_new_arrival_scan";
        e["schema_version"] = 1;
        e["scan_result"] = scan;
        return to_json_text(e);
    }
    QString status() const { return window->statusBar()->currentMessage(); }
    QStringList test_lines() const {
        // Each step takes one line; empty parts are dropped so that a trailing line break does not
        // count as a step.
        return window->store_radar()->connection_test_status->toPlainText().split('\n', Qt::SkipEmptyParts);
    }
};

}  // namespace

class TestMainWindowStoreRadar : public QObject {
    Q_OBJECT
private slots:
    void scan_request_opens_the_page_and_merges();
    void refused_scan_files_data();
    void refused_scan_files();
    void connection_test_reports_each_step();
    void connection_test_failures_data();
    void connection_test_failures();
    void second_request_while_running_is_ignored();
    void damaged_radar_file_keeps_the_window();
};

// Takes a scan through the general desktop request, from the file in the inbox to the products of
// the shop.
void TestMainWindowStoreRadar::scan_request_opens_the_page_and_merges() {
    Fixture f;
    StoreWatch shop;
    shop.store_name = QStringLiteral("包袋店");
    shop.store_url = QStringLiteral("https://shop1.taobao.com/");
    // The shop has the same host as the scan's source page, and its id is kept to check below that
    // the products ended up with it.
    const QString id = f.window->store_radar_service()->add_store(shop).store_id;
    const QString path = f.inbox_draft("scan-1.json", Fixture::envelope(2));
    f.window->receive_desktop_request(QStringLiteral("store_new_arrival_scan"), path, false);
    QCOMPARE(f.window->content_stack->currentWidget(), f.window->store_radar_page);
    QCOMPARE(f.window->current_nav, QStringLiteral("store:new-arrivals"));
    // On a shop's first scan both products form the baseline and none counts as new: 2 recognised,
    // 2 baseline, 0 new, 0 known.
    QCOMPARE(f.status(), QStringLiteral("店铺扫描已接收：识别 2，建立基线 2，新发现 0，已存在 0"));
    QCOMPARE(f.window->collection_count->text(), QStringLiteral("新发现 0"));
    // A scan that was taken in is removed from the inbox.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(f.window->store_radar_service()->products(id).size(), std::size_t(2));
    QVERIFY(f.window->boxes.isEmpty());

    // Opening the place through the tree reloads the list and counts the shops.
    f.window->_open_store_radar_page();
    QCOMPARE(f.window->collection_title->text(), QStringLiteral("店铺上新雷达"));
    QCOMPARE(f.window->collection_count->text(), QStringLiteral("1 个店铺"));
}

void TestMainWindowStoreRadar::refused_scan_files_data() {
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QString>("message");
    QTest::newRow("too large inside the inbox") << true << QStringLiteral("店铺扫描消息不存在或过大");
    QTest::newRow("outside the inbox") << false << QStringLiteral("店铺扫描消息不在栖木隔离收件目录中");
}

// Hands over the same oversized file from two places. Outside the inbox the message is about the
// place and not the size, so the place is what gets reported first.
void TestMainWindowStoreRadar::refused_scan_files() {
    QFETCH(bool, inside);
    QFETCH(QString, message);
    Fixture f;
    // One byte more than 2 MiB, as 2 * 1024 * 1024 is 2097152.
    const QByteArray big(2097153, ' ');
    const QString path =
        inside ? f.inbox_draft("big.json", big) : test::write_file(f.root.file("elsewhere/big.json"), big);
    f.window->receive_store_radar_scan(path);
    QCOMPARE(f.window->boxes.size(), 1);
    QCOMPARE(f.window->boxes.at(0).title, QStringLiteral("店铺上新扫描失败"));
    QCOMPARE(f.window->boxes.at(0).text, message);
    QCOMPARE(f.status(), QStringLiteral("店铺扫描处理失败，请查看诊断日志。"));
    // A refused file is deleted only from the inbox; a file elsewhere is not the window's to
    // remove and must still be there.
    QCOMPARE(QFile::exists(path), !inside);
}

// Runs the connection test without a replacement and expects one line for each of its five steps,
// in order.
void TestMainWindowStoreRadar::connection_test_reports_each_step() {
    Fixture f;
    StoreRadarPage* page = f.window->store_radar();
    page->connection_test_button->click();
    // The button being enabled again marks the end of the run, so the lines may be read only after
    // this wait.
    QTRY_VERIFY_WITH_TIMEOUT(page->connection_test_button->isEnabled(), 20000);
    const QStringList lines = f.test_lines();
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("✓ 请求已发送：正在启动桌面内部扫描连接测试。"));
    // Only the fixed start is compared, because the rest of the line tells of the request's
    // origin, which can differ between machines.
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("✓ Native Host连接成功：com.qimu.capture · 请求来源=")),
             qPrintable(lines.at(1)));
    QVERIFY(lines.at(1).contains(QStringLiteral(" · AppId匹配=")));
    QCOMPARE(lines.at(2), QStringLiteral("✓ 扫描请求已接收：store_new_arrival_scan"));
    QVERIFY2(lines.at(3).startsWith(QStringLiteral("✓ 模拟扫描结果返回：消息类型正确 · 平台 taobao · 商品 ")),
             qPrintable(lines.at(3)));
    QCOMPARE(lines.at(4), QStringLiteral("✓ 错误原因：无"));
    QVERIFY(!f.window->store_radar_connection_test_running());
    // The in-process test leaves nothing behind in the inbox.
    QCOMPARE(QDir(store_radar_inbox_dir()).entryList(QDir::Files), QStringList());
}

// Kind 0 throws a validation error, whose text is meant for the user; kind 1 throws any other
// exception.
void TestMainWindowStoreRadar::connection_test_failures_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("line");
    QTest::newRow("value error") << 0 << QStringLiteral("✕ 错误原因：扩展来源无效");
    QTest::newRow("other error") << 1 << QStringLiteral("✕ 错误原因：内部连接测试失败（std::runtime_error）");
}

void TestMainWindowStoreRadar::connection_test_failures() {
    QFETCH(int, kind);
    QFETCH(QString, line);
    Fixture f;
    // Captures kind by value, so the stored function does not depend on this test's local
    // variable.
    QimuWindow::set_store_radar_connection_test([kind](const Json&, const auto&) -> Json {
        // The blanks around the message must be gone from the line shown.
        if (kind == 0) throw CaptureValidationError(QStringLiteral("  扩展来源无效  "));
        // The page names only the type of such an error; the text "secret detail" must not reach
        // the user.
        throw std::runtime_error("secret detail");
    });
    StoreRadarPage* page = f.window->store_radar();
    page->connection_test_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(page->connection_test_button->isEnabled(), 20000);
    QCOMPARE(f.test_lines().last(), line);
}

// Holds the first run open while a second one is asked for, then checks that the replacement was
// entered only once.
void TestMainWindowStoreRadar::second_request_while_running_is_ignored() {
    Fixture f;
    // Starts with no permits, so acquire() blocks the run until the test releases it. The
    // replacement refers to this local and to runs, so the test must see the run end before it
    // returns.
    QSemaphore release;
    // Atomic because the replacement runs off the main thread, which goes on while the run is
    // blocked.
    std::atomic_int runs{0};
    QimuWindow::set_store_radar_connection_test([&](const Json&, const auto&) -> Json {
        runs += 1;
        release.acquire();
        return Json::object();
    });
    f.window->_start_store_radar_connection_test();
    // Waits until the run is inside the replacement, so the second request surely meets a running
    // test.
    QTRY_COMPARE(runs.load(), 1);
    QVERIFY(f.window->store_radar_connection_test_running());
    f.window->_start_store_radar_connection_test();
    // Gives a single permit. Had a second run started, it would still be blocked or would have
    // raised the count to 2.
    release.release();
    QTRY_VERIFY(!f.window->store_radar_connection_test_running());
    // The replacement reports no steps, so only the closing line appears.
    QTRY_COMPARE(f.test_lines().size(), 1);
    QCOMPARE(runs.load(), 1);
    QCOMPARE(f.test_lines().last(), QStringLiteral("✓ 错误原因：无"));
}

// Builds its window by hand instead of using Fixture, because the damaged file must be there
// before the window is created.
void TestMainWindowStoreRadar::damaged_radar_file_keeps_the_window() {
    test::TempDataRoot root;
    // Cut off inside the list of shops, so it cannot be parsed as JSON.
    const QByteArray damaged = "{\"schema_version\": 1, \"stores\": [";
    const QString stores = test::write_file(root.file("store_new_arrival_radar/stores.json"), damaged);
    QimuWindowOptions options;
    options.library =
        std::make_shared<LibraryRepository>(root.file("orvane.db"), root.file("images"), root.file("thumbs"), true);
    RadarWindow window(QString(), nullptr, options);
    StoreRadarPage* page = window.store_radar();
    QVERIFY(page);
    QVERIFY(!page->load_error().isEmpty());
    // Adding a shop is blocked after a failed load, as saving the list then would replace a file
    // that could not be read.
    QVERIFY(!page->add_store_button->isEnabled());
    window._open_store_radar_page();
    QCOMPARE(window.collection_count->text(), QStringLiteral("0 个店铺"));
    // Byte for byte the same after the page was opened, so the empty list shown was not written
    // over the damaged file.
    QCOMPARE(test::read_file(stores), damaged);
}

QTEST_MAIN(TestMainWindowStoreRadar)
#include "tst_main_window_store_radar.moc"
