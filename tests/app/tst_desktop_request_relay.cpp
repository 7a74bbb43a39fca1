#include <thread>

#include <QSignalSpy>
#include <QTest>

#include "app/desktop_request_relay.h"
#include "app/main_window.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The drafts named here do not exist, so the window refuses each request it takes with a box;
// counting the boxes shows how many requests reached it.
class AnsweringWindow : public QimuWindow {
public:
    using QimuWindow::QimuWindow;
    int boxes = 0;
    QAbstractButton* _exec_command_box(QMessageBox&) override {
        ++boxes;
        return nullptr;
    }
};

}  // namespace

// A peer that repeats one request faster than the window takes it must not grow the event queue
// or the capture queue: repeats merge until the window has taken the request.
class TestDesktopRequestRelay : public QObject {
    Q_OBJECT
private slots:
    void repeated_requests_merge_until_taken();
};

void TestDesktopRequestRelay::repeated_requests_merge_until_taken() {
    test::TempDataRoot root;
    DesktopRequestRelay relay;
    relay.receive_from_server("capture", "/drafts/1.json", false);
    relay.receive_from_server("activate", "", true);
    relay.receive_from_server("capture", "/drafts/1.json", true);  // merged into the first, activation kept
    relay.receive_from_server("activate", "", false);
    QCOMPARE(relay.pending_count(), 2);

    QimuWindowOptions options;
    options.data_root = root.path();
    AnsweringWindow window({}, nullptr, options);
    QSignalSpy spy(&window, &QimuWindow::desktop_request_received);
    relay.hand_over(&window);
    std::thread flood([&] {
        for (int i = 0; i < 1000; ++i) relay.receive_from_server("capture", "/drafts/2.json", i == 999);
    });
    flood.join();
    QCOMPARE(relay.in_flight_count(), 1);
    QTRY_COMPARE(spy.count(), 3);
    QCOMPARE(relay.in_flight_count(), 0);
    QCOMPARE(spy.at(0).at(1).toString(), QString("/drafts/1.json"));
    QCOMPARE(spy.at(0).at(2).toBool(), true);
    QCOMPARE(spy.at(2).at(1).toString(), QString("/drafts/2.json"));
    QCOMPARE(spy.at(2).at(2).toBool(), true);

    QCOMPARE(window.boxes, 2);

    // Once taken, the same request passes again (a loading capture that has turned ready).
    relay.receive_from_server("capture", "/drafts/2.json", false);
    QTRY_COMPARE(spy.count(), 4);
    QCOMPARE(window.boxes, 3);
    QVERIFY(window.capture_queue.isEmpty());
}

QTEST_MAIN(TestDesktopRequestRelay)
#include "tst_desktop_request_relay.moc"
