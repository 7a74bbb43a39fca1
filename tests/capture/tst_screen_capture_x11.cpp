// The X11 side of screenshots against a private Xvfb that the test starts itself: the key grab,
// the root window grab and the pointer.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "capture/screen_capture.h"
#include "outside_tools.h"
#include "private_xvfb.h"
#include "test_support.h"

using namespace qimu;

namespace {

bool have_display = false;

constexpr xcb_keysym_t KEYSYM_ALT_L = 0xffe9;
constexpr xcb_keysym_t KEYSYM_NUM_LOCK = 0xff7f;

// A second X client: the "other program" that holds keys, presses them and moves the pointer.
struct OtherClient {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);

    ~OtherClient() {
        xcb_key_symbols_free(symbols);
        xcb_disconnect(connection);
    }
    xcb_keycode_t code(xcb_keysym_t keysym) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        const xcb_keycode_t first = codes ? codes[0] : 0;
        free(codes);
        return first;
    }
    // Waits until the server has handled everything sent so far.
    void sync() { free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
    // `delay_ms`: the server waits that long before it takes the event, so that it carries a later
    // time stamp than the one before (a release and a press with one time stamp are auto-repeat).
    void key(xcb_keysym_t keysym, bool press, uint32_t delay_ms = 0) {
        xcb_test_fake_input(connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(keysym), delay_ms, XCB_NONE, 0, 0,
                            0);
    }
    void tap(xcb_keysym_t keysym) {
        key(keysym, true);
        key(keysym, false);
    }
    // Alt held around `inner`.
    template <class F>
    void with_alt(F inner) {
        key(KEYSYM_ALT_L, true);
        inner();
        key(KEYSYM_ALT_L, false);
        sync();
    }
    // True when the server let this client grab Alt+`keysym`; the grab is given back at once.
    bool can_grab_alt(xcb_keysym_t keysym) {
        xcb_generic_error_t* error =
            xcb_request_check(connection, xcb_grab_key_checked(connection, 0, root, XCB_MOD_MASK_1, code(keysym),
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool ok = !error;
        free(error);
        if (ok) xcb_ungrab_key(connection, code(keysym), root, XCB_MOD_MASK_1);
        sync();
        return ok;
    }
};

}  // namespace

class TestScreenCaptureX11 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void press_fires_once();
    void press_with_num_lock();
    void key_held_by_another_program_is_taken();
    void close_frees_the_key();
    void grab_finds_window_at_physical_place();
    void each_grab_keeps_its_own_pixels();
    void physical_cursor_follows_warp();
    void overlay_shows_desktop_dimmed_around_selection();
};

void TestScreenCaptureX11::initTestCase() {
    QIMU_REQUIRE_TOOL("Xvfb", "xvfb");
    QVERIFY2(have_display, "Xvfb did not start");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void TestScreenCaptureX11::press_fires_once() {
    OtherClient other;
    WindowsGlobalHotkey hotkey;
    WindowsGlobalHotkey sentinel(2);
    QVERIFY(hotkey.register_hotkey(QStringLiteral("Alt+Q")));
    QVERIFY(sentinel.register_hotkey(QStringLiteral("Alt+W")));
    QSignalSpy fired(&hotkey, &WindowsGlobalHotkey::activated);
    QSignalSpy sentinel_fired(&sentinel, &WindowsGlobalHotkey::activated);

    // Held down (a second press without release, as auto-repeat sends it), then pressed again.
    other.with_alt([&] {
        other.key('q', true);
        other.key('q', true);
        other.key('q', false);
        other.key('q', true, 5);
        other.key('q', false);
        other.tap('w');
    });
    // The events arrive in order: once the sentinel fired, every press before it was handled.
    QTRY_COMPARE(sentinel_fired.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(fired.count(), 2);
}

void TestScreenCaptureX11::press_with_num_lock() {
    OtherClient other;
    WindowsGlobalHotkey hotkey;
    QVERIFY(hotkey.register_hotkey(QStringLiteral("Alt+Q")));
    QSignalSpy fired(&hotkey, &WindowsGlobalHotkey::activated);
    other.tap(KEYSYM_NUM_LOCK);
    other.with_alt([&] { other.tap('q'); });
    other.tap(KEYSYM_NUM_LOCK);
    other.sync();
    QTRY_COMPARE(fired.count(), 1);
}

void TestScreenCaptureX11::key_held_by_another_program_is_taken() {
    OtherClient other;
    xcb_grab_key(other.connection, 0, other.root, XCB_MOD_MASK_1, other.code('t'), XCB_GRAB_MODE_ASYNC,
                 XCB_GRAB_MODE_ASYNC);
    other.sync();
    WindowsGlobalHotkey hotkey;
    QVERIFY(!hotkey.register_hotkey(QStringLiteral("Alt+T")));
    QCOMPARE(hotkey.last_result(), platform::HotkeyResult::Taken);
    QCOMPARE(hotkey.sequence(), QStringLiteral("Alt+T"));
    QVERIFY(!hotkey.registered());
    // Our half-made grab was given back: the key works once the other program lets it go.
    xcb_ungrab_key(other.connection, other.code('t'), other.root, XCB_MOD_MASK_1);
    other.sync();
    QVERIFY(hotkey.register_hotkey(QStringLiteral("Alt+T")));
}

void TestScreenCaptureX11::close_frees_the_key() {
    OtherClient other;
    WindowsGlobalHotkey hotkey;
    QVERIFY(hotkey.register_hotkey(QStringLiteral("Alt+E")));
    QVERIFY(!other.can_grab_alt('e'));
    hotkey.close();
    QVERIFY(!hotkey.registered());
    QVERIFY(other.can_grab_alt('e'));
}

void TestScreenCaptureX11::grab_finds_window_at_physical_place() {
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    const QColor colours[4] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    class Quadrants : public QWidget {
    public:
        const QColor* colours;
        void paintEvent(QPaintEvent*) override {
            QPainter p(this);
            const int w = width() / 2, h = height() / 2;
            p.fillRect(0, 0, w, h, colours[0]);
            p.fillRect(w, 0, width() - w, h, colours[1]);
            p.fillRect(0, h, w, height() - h, colours[2]);
            p.fillRect(w, h, width() - w, height() - h, colours[3]);
        }
    } quadrants;
    quadrants.colours = colours;
    quadrants.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    quadrants.setGeometry(100, 80, 200, 100);
    quadrants.show();
    QVERIFY(QTest::qWaitForWindowExposed(&quadrants));

    // Physical place: the screen's origin is the same in both systems, the rest scales.
    const QPoint physical_top_left = (QPointF(100, 80) * ratio).toPoint();
    const int w = qRound(100 * ratio), h = qRound(50 * ratio);
    DesktopSnapshot snapshot;
    QTRY_VERIFY_WITH_TIMEOUT(
        (snapshot = grab_virtual_desktop(),
         QColor(snapshot.image.pixel(physical_top_left + QPoint(w + w / 2, h + h / 2))) == QColor(Qt::yellow)),
        10000);
    QCOMPARE(snapshot.image.format(), QImage::Format_RGBA8888);
    QCOMPARE(snapshot.image.size(), QSize(1280, 800));
    QCOMPARE(snapshot.physical_origin, QPoint(0, 0));
    QCOMPARE(QColor(snapshot.image.pixel(physical_top_left + QPoint(w / 2, h / 2))), QColor(Qt::red));
    QCOMPARE(QColor(snapshot.image.pixel(physical_top_left + QPoint(w + w / 2, h / 2))), QColor(Qt::green));
    QCOMPARE(QColor(snapshot.image.pixel(physical_top_left + QPoint(w / 2, h + h / 2))), QColor(Qt::blue));
    QVERIFY(QColor(snapshot.image.pixel(physical_top_left + QPoint(2 * w + 4, h))) != QColor(Qt::green));
}

// The grabber reuses its buffer shared with the server from grab to grab: an earlier snapshot
// must not change with a later grab.
void TestScreenCaptureX11::each_grab_keeps_its_own_pixels() {
    QWidget window;
    window.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window.setAutoFillBackground(true);
    window.setGeometry(40, 40, 120, 90);
    const auto paint = [&](const QColor& colour) {
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, colour);
        window.setPalette(palette);
        window.update();
    };
    paint(Qt::red);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const std::unique_ptr<platform::ScreenGrabber> grabber = platform::make_screen_grabber();
    const QPoint inside = (QPointF(100, 85) * QGuiApplication::primaryScreen()->devicePixelRatio()).toPoint();
    DesktopSnapshot first;
    QTRY_VERIFY_WITH_TIMEOUT(
        (first = grab_virtual_desktop(*grabber), QColor(first.image.pixel(inside)) == QColor(Qt::red)), 10000);
    paint(Qt::blue);
    DesktopSnapshot second;
    QTRY_VERIFY_WITH_TIMEOUT(
        (second = grab_virtual_desktop(*grabber), QColor(second.image.pixel(inside)) == QColor(Qt::blue)), 10000);
    QCOMPARE(QColor(first.image.pixel(inside)), QColor(Qt::red));
    grabber->release_buffers();
    paint(Qt::green);
    QTRY_VERIFY_WITH_TIMEOUT(QColor(grab_virtual_desktop(*grabber).image.pixel(inside)) == QColor(Qt::green), 10000);
    QCOMPARE(QColor(second.image.pixel(inside)), QColor(Qt::blue));
}

void TestScreenCaptureX11::physical_cursor_follows_warp() {
    OtherClient other;
    const std::unique_ptr<platform::ScreenGrabber> grabber = platform::make_screen_grabber();
    for (const QPoint target : {QPoint(333, 222), QPoint(1201, 777)}) {
        xcb_warp_pointer(other.connection, XCB_NONE, other.root, 0, 0, 0, 0, int16_t(target.x()), int16_t(target.y()));
        other.sync();
        QCOMPARE(grabber->physical_cursor(), target);
    }
}

// On X11 the overlay draws into its window itself, band by band: what the screen shows must be the
// grabbed desktop dimmed, the selection bright inside its outline, also after a drag step that
// repainted only what changed.
void TestScreenCaptureX11::overlay_shows_desktop_dimmed_around_selection() {
    const QColor desktop(200, 60, 40);
    QWidget backdrop;
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    backdrop.setAutoFillBackground(true);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, desktop);
    backdrop.setPalette(palette);
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    QVERIFY(QTest::qWaitForWindowExposed(&backdrop));
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    const auto on_screen = [](const QPointF& physical) {
        return QColor(grab_virtual_desktop().image.pixel(physical.toPoint()));
    };
    QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(20, 20)), desktop, 10000);

    // The dimmed colour as Qt blends it.
    QImage blended(1, 1, QImage::Format_RGB32);
    blended.fill(desktop);
    QPainter(&blended).fillRect(blended.rect(), QColor(10, 12, 16, 105));
    const QColor dimmed = blended.pixelColor(0, 0);
    const QColor outline(QStringLiteral("#d1a550"));

    ScreenshotController controller;
    controller.start();
    QCOMPARE(controller.overlays.size(), 1);
    QVERIFY(QTest::qWaitForWindowExposed(controller.overlays.first()));
    QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(20, 20)), dimmed, 10000);
    // The last band too (the screen is several bands high).
    const QSize physical_size = grab_virtual_desktop().image.size();
    QCOMPARE(on_screen(QPointF(physical_size.width() - 3, physical_size.height() - 3)), dimmed);

    // A window that came and went over the overlay: the server exposes what it covered, and
    // the overlay draws it again although nothing of its own changed.
    {
        QWidget passing;
        passing.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
        passing.setAutoFillBackground(true);
        QPalette green = passing.palette();
        green.setColor(QPalette::Window, Qt::green);
        passing.setPalette(green);
        passing.setGeometry(200, 150, 60, 40);
        passing.show();
        QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(230, 170) * ratio), QColor(Qt::green), 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(230, 170) * ratio), dimmed, 10000);

    const auto select = [&](const QPoint& from, const QPoint& to) {
        controller.begin(from, (QPointF(from) * ratio).toPoint());
        controller.update_selection(to, (QPointF(to) * ratio).toPoint());
    };
    select(QPoint(50, 40), QPoint(150, 120));
    QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(100, 80) * ratio), desktop, 10000);
    QCOMPARE(on_screen(QPointF(100, 116) * ratio), desktop);
    QCOMPARE(on_screen(QPointF(51, 80) * ratio), outline);
    QCOMPARE(on_screen(QPointF(20, 20)), dimmed);
    QCOMPARE(on_screen(QPointF(160, 80) * ratio), dimmed);

    // A smaller selection: the part it left is dimmed again.
    controller.update_selection(QPoint(90, 70), (QPointF(90, 70) * ratio).toPoint());
    QTRY_COMPARE_WITH_TIMEOUT(on_screen(QPointF(120, 100) * ratio), dimmed, 10000);
    QCOMPARE(on_screen(QPointF(70, 55) * ratio), desktop);
    controller.cancel();
}

int main(int argc, char** argv) {
    const test::PrivateXvfb xvfb;
    have_display = test::use_display_of(xvfb);
    // A scale factor other than 1, so that logical and physical pixels differ.
    if (have_display) qimu::test::put_environment("QT_SCALE_FACTOR", "2");
    int status = 0;
    {
        QApplication app(argc, argv);
        TestScreenCaptureX11 test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_screen_capture_x11.moc"
