/*
 * Drives the screenshot controller, the global hotkey and the preview dialog without touching the
 * real desktop or registering a real key. Two fakes replace the platform layer: one hands out a
 * prepared image and cursor position, the other records registrations and keeps the callback so a
 * test can fire it. The tests send events straight to the overlays and then check signals, public
 * fields and pixels. A fake must be set up before the call or event that reads it, because
 * everything is delivered synchronously. Tables in the _data slots feed the tests of the same
 * name.
 */
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "capture/screen_capture.h"

using namespace qimu;

namespace {

// A desktop whose pixel (x, y) tells its own place: red = x mod 256, green = y mod 256, blue = x / 256.
QImage coded_desktop(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        // Blue carries the part of x that red loses, so columns stay distinct on wide desktops: x
        // = 300 gives red 44, blue 1. Rows have no such carry, so y and y + 256 look alike.
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, x / 256));
    }
    return image;
}

// Shared with the controller through a shared_ptr, so a test can change the fields between events.
// The cursor is separate from the position in the mouse event, which lets a test give physical and
// logical coordinates that differ.
struct FakeGrabber : platform::ScreenGrabber {
    QImage image = coded_desktop(400, 300);
    QPoint origin;
    QPoint cursor;
    int grabs = 0;
    bool fail = false;
    QImage grab_virtual_desktop() override {
        // Counted before the failure check, so a grab that throws is counted too.
        ++grabs;
        if (fail) throw Error(QStringLiteral("当前桌面不支持截图（需要 X11）。"));
        return image;
    }
    QPoint physical_origin() override { return origin; }
    QPoint physical_cursor() override { return cursor; }
};

// Plays the system side of hotkey registration. The test sets answer before registering and calls
// press to act as the user hitting the keys.
struct FakeHotkey : platform::GlobalHotkey {
    platform::HotkeyResult answer = platform::HotkeyResult::Registered;
    QList<QPair<unsigned, unsigned>> registrations;
    int unregistrations = 0;
    std::function<void()> press;
    platform::HotkeyResult register_hotkey(unsigned modifiers, unsigned key,
                                           std::function<void()> on_pressed) override {
        // Refused attempts are recorded as well, so last() is the latest request whatever the
        // answer was.
        registrations << qMakePair(modifiers, key);
        // The callback is kept only on success; a refused key must never be able to fire.
        if (answer == platform::HotkeyResult::Registered) press = std::move(on_pressed);
        return answer;
    }
    void unregister_hotkey() override {
        ++unregistrations;
        // Drops the callback with the registration. Calling press after this throws
        // std::bad_function_call instead of passing unnoticed.
        press = {};
    }
};

// Delivers a mouse event directly to the overlay and returns once it has been handled, so the
// effects can be checked on the next line. The caller gives a global point and the local one is
// derived from it; the real cursor does not move.
void send_mouse(QWidget* overlay, QEvent::Type type, Qt::MouseButton button, const QPoint& global) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(overlay->mapFromGlobal(global)), QPointF(global), button,
                      type == QEvent::MouseMove ? held : Qt::MouseButtons(button), Qt::NoModifier);
    QCoreApplication::sendEvent(overlay, &event);
}

}  // namespace

// Qt Test runs the private slots in the order declared and calls a _data slot to fill the table
// for its test. The class has no fields, so each test builds its own fakes and objects.
class TestScreenCapture : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void hotkey_keeps_old_registration_on_parse_error();
    void hotkey_taken_and_pressed();
    void drag_data();
    void drag();
    void second_start_does_nothing();
    void escape_and_right_click_cancel();
    void failed_grab_opens_no_overlay();
    void overlay_paints_selection_undimmed();
    void next_screenshot_shows_its_own_desktop();
    void dialog_enable_data();
    void dialog_enable();
    void dialog_buttons_data();
    void dialog_buttons();
    void dialog_folders_and_values();
    void dialog_copy_stays_open();
};

// In the good rows the modifiers value is 16384 plus one bit per modifier: Alt 1, Shift 4, Meta 8,
// and Ctrl+Shift 2 + 4 = 6, hence 16390. Letters and digits use their character code, and F keys
// run on from each other: F12 is 123, so F24 is 123 + 12 = 135.
void TestScreenCapture::parse_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("modifiers");  // 0: an error
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("portable");  // or the error message
    const QString no_modifier = QStringLiteral("全局快捷键必须包含 Alt、Ctrl、Shift 或 Win 修饰键。");
    const QString bad_key = QStringLiteral("全局快捷键主键仅支持字母、数字或 F1-F24。");
    // Lower-case input must come back in the canonical spelling.
    QTest::newRow("alt+q") << "alt+q" << 16385 << 81 << "Alt+Q";
    QTest::newRow("Ctrl+Shift+F12") << "Ctrl+Shift+F12" << 16390 << 123 << "Ctrl+Shift+F12";
    QTest::newRow("Meta+1") << "Meta+1" << 16392 << 49 << "Meta+1";
    QTest::newRow("F24 is the last") << "Alt+F24" << 16385 << 135 << "Alt+F24";
    // A modifier given twice sets its bit once: 16384 + 4 = 16388. Adding it twice would give
    // 16392, which is the value for Meta.
    QTest::newRow("repeated modifier") << "Shift+Shift+A" << 16388 << 65 << "";
    QTest::newRow("Q alone") << "Q" << 0 << 0 << no_modifier;
    QTest::newRow("nothing") << "" << 0 << 0 << no_modifier;
    // Text that cannot be read as a key sequence has no message of its own; it is reported as a
    // missing modifier.
    QTest::newRow("unreadable") << "Hyper+Q" << 0 << 0 << no_modifier;
    // The modifier is valid in this row and the next two, so the error can only come from the key.
    // F25 is one past the accepted range.
    QTest::newRow("Alt+F25") << "Alt+F25" << 0 << 0 << bad_key;
    QTest::newRow("Alt+Space") << "Alt+Space" << 0 << 0 << bad_key;
    // A letter by Unicode rules but still refused, so a general "is it a letter" check would be
    // too wide here.
    QTest::newRow("accented letter") << QStringLiteral("Alt+é") << 0 << 0 << bad_key;
}

void TestScreenCapture::parse() {
    QFETCH(QString, text);
    QFETCH(int, modifiers);
    QFETCH(int, key);
    QFETCH(QString, portable);
    // Error rows are marked by 0, which no valid hotkey can yield since a modifier is required. In
    // these rows portable holds the expected message.
    if (!modifiers) {
        try {
            parse_global_hotkey(text);
            QFAIL("no error");
        } catch (const ScreenCaptureError& error) {
            QCOMPARE(error.message(), portable);
            QCOMPARE(error.kind(), ErrorKind::Validation);
        }
        return;
    }
    const ParsedGlobalHotkey parsed = parse_global_hotkey(text);
    QCOMPARE(parsed.modifiers, modifiers);
    QCOMPARE(parsed.virtual_key, key);
    // Rows that leave this column empty check the numbers but not the spelling.
    if (!portable.isEmpty()) QCOMPARE(parsed.text, portable);
}

void TestScreenCapture::hotkey_keeps_old_registration_on_parse_error() {
    auto backend = std::make_unique<FakeHotkey>();
    // Taken before the move, since backend is null afterwards. It stays usable while the hotkey
    // object keeps the backend.
    FakeHotkey* fake = backend.get();
    WindowsGlobalHotkey hotkey(DEFAULT_SCREENSHOT_HOTKEY_ID, nullptr, std::move(backend));
    QCOMPARE(hotkey.hotkey_id(), 64612);
    QVERIFY(hotkey.register_hotkey(QStringLiteral("alt+q")));
    // The backend gets the bare modifier bits, without the 16384 that the parser adds: 16385
    // becomes 1.
    QCOMPARE(fake->registrations, (QList<QPair<unsigned, unsigned>>{{1u, 81u}}));
    // The text has to be parsed before the old key is released. In the reverse order a typing
    // mistake would leave the user with no hotkey, and the count of unregistrations below would
    // not be 0.
    QVERIFY_THROWS_EXCEPTION(ScreenCaptureError, hotkey.register_hotkey(QStringLiteral("Alt+Space")));
    QVERIFY(hotkey.registered());
    QCOMPARE(hotkey.sequence(), QStringLiteral("Alt+Q"));
    QCOMPARE(fake->unregistrations, 0);
}

void TestScreenCapture::hotkey_taken_and_pressed() {
    auto backend = std::make_unique<FakeHotkey>();
    FakeHotkey* fake = backend.get();
    WindowsGlobalHotkey hotkey(7, nullptr, std::move(backend));
    QSignalSpy activated(&hotkey, &WindowsGlobalHotkey::activated);

    QVERIFY(hotkey.register_hotkey(QStringLiteral("Ctrl+Shift+F12")));
    QCOMPARE(fake->registrations.last(), qMakePair(6u, 123u));
    fake->press();
    QCOMPARE(activated.count(), 1);

    // A key held by another program is an ordinary outcome: the call returns false and does not
    // throw. The old key is already gone by then, and sequence() names the key that was refused,
    // not the last one that worked.
    fake->answer = platform::HotkeyResult::Taken;
    QVERIFY(!hotkey.register_hotkey(QStringLiteral("Meta+1")));
    QVERIFY(!hotkey.registered());
    QCOMPARE(hotkey.sequence(), QStringLiteral("Meta+1"));
    QCOMPARE(hotkey.last_result(), platform::HotkeyResult::Taken);
    QCOMPARE(fake->unregistrations, 1);

    fake->answer = platform::HotkeyResult::Registered;
    QVERIFY(hotkey.register_hotkey(QStringLiteral("Alt+Q")));
    hotkey.close();
    QVERIFY(!hotkey.registered());
    // One release came from replacing Ctrl+Shift+F12 and one from close(). The refused Meta+1 was
    // never held, so registering Alt+Q after it adds none.
    QCOMPARE(fake->unregistrations, 2);
}

// Each row gives a drag twice, in logical coordinates for the mouse events and in physical ones
// for the fake cursor. The cut follows the physical points, made relative to the desktop origin.
void TestScreenCapture::drag_data() {
    QTest::addColumn<QPoint>("origin");
    QTest::addColumn<QSize>("desktop");
    QTest::addColumn<QPoint>("logical_from");
    QTest::addColumn<QPoint>("physical_from");
    QTest::addColumn<QPoint>("logical_to");
    QTest::addColumn<QPoint>("physical_to");
    QTest::addColumn<QRect>("cut");  // in desktop image pixels; null: too small
    const QSize small(400, 300);
    QTest::newRow("click") << QPoint() << small << QPoint(100, 100) << QPoint(100, 100) << QPoint(100, 100)
                           << QPoint(100, 100) << QRect();
    // Both end pixels belong to the selection, so 100 to 107 is 107 - 100 + 1 = 8 pixels, the
    // smallest size accepted. The next row ends one pixel earlier and is refused.
    QTest::newRow("8 x 8 taken") << QPoint() << small << QPoint(100, 100) << QPoint(100, 100) << QPoint(107, 107)
                                 << QPoint(107, 107) << QRect(100, 100, 8, 8);
    QTest::newRow("7 x 7 too small") << QPoint() << small << QPoint(100, 100) << QPoint(100, 100) << QPoint(106, 106)
                                     << QPoint(106, 106) << QRect();
    // The start lies below and to the right of the end, so the corners must be swapped: x 110 to
    // 150 gives 41, y 100 to 120 gives 21.
    QTest::newRow("upwards drag") << QPoint() << small << QPoint(150, 120) << QPoint(150, 120) << QPoint(110, 100)
                                  << QPoint(110, 100) << QRect(110, 100, 41, 21);
    // Logical 100 to 200 is physical 150 to 300, so the cut is 151 wide. Cutting by logical points
    // would give 101.
    QTest::newRow("150 %") << QPoint() << QSize(600, 450) << QPoint(100, 100) << QPoint(150, 150) << QPoint(200, 200)
                           << QPoint(300, 300) << QRect(150, 150, 151, 151);
    // The image starts at physical x = -1920, so the cut begins at -1900 + 1920 = 20.
    QTest::newRow("screen at negative x")
        << QPoint(-1920, 0) << QSize(2320, 300) << QPoint(100, 10) << QPoint(-1900, 10) << QPoint(200, 110)
        << QPoint(-1800, 110) << QRect(20, 10, 101, 101);
    // The size limit applies after clipping: the drag spans 66 columns, but only 195 to 199 lie on
    // the desktop, which leaves 5.
    QTest::newRow("clipped under 8") << QPoint() << QSize(200, 200) << QPoint(195, 10) << QPoint(195, 10)
                                     << QPoint(260, 80) << QPoint(260, 80) << QRect();
    // The right edge is cut at column 199, giving 50 columns; the 71 rows from 10 to 80 fit whole.
    QTest::newRow("clipped to the desktop") << QPoint() << QSize(200, 200) << QPoint(150, 10) << QPoint(150, 10)
                                            << QPoint(260, 80) << QPoint(260, 80) << QRect(150, 10, 50, 71);
}

void TestScreenCapture::drag() {
    QFETCH(QPoint, origin);
    QFETCH(QSize, desktop);
    QFETCH(QPoint, logical_from);
    QFETCH(QPoint, physical_from);
    QFETCH(QPoint, logical_to);
    QFETCH(QPoint, physical_to);
    QFETCH(QRect, cut);

    auto grabber = std::make_shared<FakeGrabber>();
    grabber->image = coded_desktop(desktop.width(), desktop.height());
    grabber->origin = origin;
    ScreenshotController controller(nullptr, grabber);
    QSignalSpy captured(&controller, &ScreenshotController::captured);
    QSignalSpy too_small(&controller, &ScreenshotController::selection_too_small);
    controller.start();
    // One overlay per screen, so the count depends on the machine running the test.
    QCOMPARE(controller.overlays.size(), QGuiApplication::screens().size());
    QWidget* overlay = controller.overlays.first();
    QVERIFY(overlay->isVisible());

    // Set before the event is sent, because the handler runs inside send_mouse.
    grabber->cursor = physical_from;
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::LeftButton, logical_from);
    QVERIFY(controller.selecting);
    const QPoint logical_mid = (logical_from + logical_to) / 2;
    grabber->cursor = (physical_from + physical_to) / 2;
    send_mouse(overlay, QEvent::MouseMove, Qt::LeftButton, logical_mid);
    // The selection must be normalised while the drag is still going on. In the upwards row the
    // midpoint is (130, 110), and that is the top left, not the starting point (150, 120).
    QCOMPARE(controller.logical_selection().topLeft(),
             QPoint(std::min(logical_from.x(), logical_mid.x()), std::min(logical_from.y(), logical_mid.y())));
    grabber->cursor = physical_to;
    send_mouse(overlay, QEvent::MouseButtonRelease, Qt::LeftButton, logical_to);

    QVERIFY(controller.overlays.isEmpty());
    QVERIFY(!controller.selecting);
    if (cut.isNull()) {
        QCOMPARE(too_small.count(), 1);
        QCOMPARE(captured.count(), 0);
        return;
    }
    QCOMPARE(too_small.count(), 0);
    QCOMPARE(captured.count(), 1);
    const QImage image = captured.first().first().value<QImage>();
    QCOMPARE(image.size(), cut.size());
    // Since pixels encode their place, two opposite corners pin down both offset and scale. In the
    // 150 % row the last pixel must come from (300, 300): red 44, green 44, blue 1.
    QCOMPARE(image.pixel(0, 0), grabber->image.pixel(cut.topLeft()));
    QCOMPARE(image.pixel(image.width() - 1, image.height() - 1), grabber->image.pixel(cut.bottomRight()));
}

void TestScreenCapture::second_start_does_nothing() {
    auto grabber = std::make_shared<FakeGrabber>();
    ScreenshotController controller(nullptr, grabber);
    controller.start();
    const auto overlays = controller.overlays;
    controller.start();
    QCOMPARE(grabber->grabs, 1);
    // The running session must survive untouched: the same overlay widgets, not new ones, and no
    // second grab.
    QCOMPARE(controller.overlays, overlays);
    controller.cancel();
}

void TestScreenCapture::escape_and_right_click_cancel() {
    auto grabber = std::make_shared<FakeGrabber>();
    ScreenshotController controller(nullptr, grabber);
    QSignalSpy cancelled(&controller, &ScreenshotController::cancelled);
    QSignalSpy captured(&controller, &ScreenshotController::captured);

    controller.start();
    QTest::keyClick(controller.overlays.first(), Qt::Key_Escape);
    QVERIFY(controller.overlays.isEmpty());
    QCOMPARE(cancelled.count(), 1);

    controller.start();
    QWidget* overlay = controller.overlays.first();
    grabber->cursor = QPoint(10, 10);
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(10, 10));
    grabber->cursor = QPoint(90, 90);
    send_mouse(overlay, QEvent::MouseMove, Qt::LeftButton, QPoint(90, 90));
    // The left button was never released here, so a right press has to end a drag in progress too.
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::RightButton, QPoint(90, 90));
    QVERIFY(controller.overlays.isEmpty());
    QVERIFY(!controller.selecting);
    // The spy counts over the whole test: one for Escape, one for the right click. The same
    // controller can be started again after each.
    QCOMPARE(cancelled.count(), 2);
    QCOMPARE(captured.count(), 0);

    // Return finishes a drag that is still going on.
    controller.start();
    overlay = controller.overlays.first();
    grabber->cursor = QPoint(10, 10);
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(10, 10));
    grabber->cursor = QPoint(40, 30);
    send_mouse(overlay, QEvent::MouseMove, Qt::LeftButton, QPoint(40, 30));
    QTest::keyClick(overlay, Qt::Key_Return);
    QCOMPARE(captured.count(), 1);
    // The drag ends at the last move, (40, 30): 40 - 10 + 1 = 31 by 30 - 10 + 1 = 21.
    QCOMPARE(captured.first().first().value<QImage>().size(), QSize(31, 21));
}

// The grabber's error must reach the caller of start() and leave no half-open session behind,
// neither overlays nor snapshot.
void TestScreenCapture::failed_grab_opens_no_overlay() {
    auto grabber = std::make_shared<FakeGrabber>();
    grabber->fail = true;
    ScreenshotController controller(nullptr, grabber);
    try {
        controller.start();
        QFAIL("no error");
    } catch (const Error& error) {
        QCOMPARE(error.message(), QStringLiteral("当前桌面不支持截图（需要 X11）。"));
    }
    QVERIFY(controller.overlays.isEmpty());
    QVERIFY(!controller.snapshot);
}

void TestScreenCapture::overlay_paints_selection_undimmed() {
    auto grabber = std::make_shared<FakeGrabber>();
    grabber->image.fill(QColor(200, 100, 50));
    ScreenshotController controller(nullptr, grabber);
    controller.start();
    QWidget* overlay = controller.overlays.first();
    grabber->cursor = QPoint(20, 20);
    // Mapped through the overlay because the checks below read pixels in its own coordinates, and
    // its screen need not start at (0, 0).
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::LeftButton, overlay->mapToGlobal(QPoint(20, 20)));
    grabber->cursor = QPoint(80, 60);
    send_mouse(overlay, QEvent::MouseMove, Qt::LeftButton, overlay->mapToGlobal(QPoint(80, 60)));
    const QImage painted = overlay->grab().toImage();
    QCOMPARE(QColor(painted.pixel(50, 40)), QColor(200, 100, 50));               // inside
    // x = 20 is the left edge of the selection, which spans (20, 20) to (80, 60).
    QCOMPARE(QColor(painted.pixel(20, 40)), QColor(QStringLiteral("#d1a550")));  // outline
    const QColor outside(painted.pixel(150, 150));
    // A range, not an exact shade: darker than the source red of 200, yet still bright enough to
    // make out the desktop.
    QVERIFY2(outside.red() < 200 && outside.red() > 100, qPrintable(outside.name()));  // dimmed
    controller.cancel();
}

// Overlays of a finished screenshot are shown again by the next one: they must show the new
// desktop, not the one they were made for.
void TestScreenCapture::next_screenshot_shows_its_own_desktop() {
    auto grabber = std::make_shared<FakeGrabber>();
    grabber->image.fill(QColor(200, 100, 50));
    ScreenshotController controller(nullptr, grabber);
    controller.start();
    // A QPointer, since it is read again after the session ends: the overlay must then be hidden
    // but still exist.
    QPointer<QWidget> first = controller.overlays.first().data();
    QTest::keyClick(first, Qt::Key_Escape);
    QVERIFY(controller.overlays.isEmpty());
    QVERIFY(!first->isVisible());

    // Filling detaches this image from copies that share its data, so a snapshot left over from
    // the first run would still show the old colour.
    grabber->image.fill(QColor(40, 160, 220));
    controller.start();
    QWidget* overlay = controller.overlays.first();
    QVERIFY(overlay->isVisible());
    grabber->cursor = QPoint(10, 10);
    send_mouse(overlay, QEvent::MouseButtonPress, Qt::LeftButton, overlay->mapToGlobal(QPoint(10, 10)));
    grabber->cursor = QPoint(90, 70);
    send_mouse(overlay, QEvent::MouseMove, Qt::LeftButton, overlay->mapToGlobal(QPoint(90, 70)));
    QCOMPARE(QColor(overlay->grab().toImage().pixel(50, 40)), QColor(40, 160, 220));
    QSignalSpy captured(&controller, &ScreenshotController::captured);
    send_mouse(overlay, QEvent::MouseButtonRelease, Qt::LeftButton, overlay->mapToGlobal(QPoint(90, 70)));
    QCOMPARE(captured.count(), 1);
    // The signal is checked as well as the painting, as the two could take their pixels from
    // different snapshots.
    QCOMPARE(QColor(captured.first().first().value<QImage>().pixel(5, 5)), QColor(40, 160, 220));
}

void TestScreenCapture::dialog_enable_data() {
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<int>("board");        // -1: not given
    QTest::addColumn<int>("workflow");     // -1: not given
    QTest::addColumn<QString>("enabled");  // save, board, task, project as 1/0
    QTest::newRow("read-only wins") << true << 1 << 1 << "0000";
    QTest::newRow("read-only alone") << true << -1 << -1 << "0000";
    QTest::newRow("writable") << false << -1 << -1 << "1111";
    // Refusing the board switches off just that button, while refusing the workflow in the next
    // row switches off both task and project. Read-only beats permissions that were granted.
    QTest::newRow("board refused") << false << 0 << -1 << "1011";
    QTest::newRow("workflow refused") << false << -1 << 0 << "1100";
}

void TestScreenCapture::dialog_enable() {
    QFETCH(bool, read_only);
    QFETCH(int, board);
    QFETCH(int, workflow);
    QFETCH(QString, enabled);
    // Turns the table's three states into an optional: -1 becomes no value, 0 false and 1 true.
    // Not given counts as allowed, as the writable row shows.
    auto given = [](int v) { return v < 0 ? std::nullopt : std::optional<bool>(v == 1); };
    ScreenshotPreviewDialog dialog(coded_desktop(40, 30), {}, std::nullopt, read_only, nullptr, given(board),
                                   given(workflow));
    QCOMPARE(dialog.objectName(), QStringLiteral("screenshotPreviewDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("截图预览"));
    QString seen;
    // The order must match the enabled column: save, board, task, project. A refused board reads
    // "1011".
    for (QPushButton* b :
         {dialog.save_button, dialog.save_board_button, dialog.save_task_button, dialog.save_project_button}) {
        seen += b->isEnabled() ? '1' : '0';
    }
    QCOMPARE(seen, enabled);
    // These three write nothing to the library, so they stay usable in read-only mode too.
    QVERIFY(dialog.retake_button->isEnabled() && dialog.copy_button->isEnabled() && dialog.cancel_button->isEnabled());
    QLabel* banner = dialog.findChild<QLabel*>(QStringLiteral("readOnlyBanner"));
    QCOMPARE(banner != nullptr, read_only);
    if (banner) QCOMPARE(dialog.layout()->itemAt(0)->widget(), banner);
    QVERIFY(dialog.findChild<QLabel*>(QStringLiteral("screenshotPreviewImage")));
}

void TestScreenCapture::dialog_buttons_data() {
    QTest::addColumn<QString>("button");
    // Each button closes the dialog with its own code, by which the caller tells the choices
    // apart. 0 and 1 match QDialog's Rejected and Accepted.
    QTest::addColumn<int>("result");
    QTest::newRow("save") << "保存到栖木" << 1;
    QTest::newRow("board") << "保存并加入灵感板" << 3;
    QTest::newRow("task") << "保存并创建待办" << 4;
    QTest::newRow("project") << "保存并加入打板项目" << 5;
    QTest::newRow("retake") << "重新截图" << 2;
    QTest::newRow("cancel") << "取消" << 0;
}

void TestScreenCapture::dialog_buttons() {
    QFETCH(QString, button);
    QFETCH(int, result);
    ScreenshotPreviewDialog dialog(coded_desktop(40, 30), {}, std::nullopt, false);
    // open() returns at once, whereas exec() would block before the click could be sent.
    dialog.open();
    QPushButton* target = nullptr;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        // Buttons are found by their label, so changing a label fails this test as well.
        if (b->text() == button) target = b;
    }
    QVERIFY(target);
    QTest::mouseClick(target, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), result);
}

void TestScreenCapture::dialog_folders_and_values() {
    const QList<std::pair<qint64, QString>> folders = {{4, QStringLiteral("样品")}, {9, QStringLiteral("样品/皮料")}};
    // A preselected folder that is not in the list, here 77, falls back to the unfiled entry,
    // which has no id. That entry also explains the count of 3 for two folders.
    ScreenshotPreviewDialog unlisted(coded_desktop(40, 30), folders, 77, false);
    QCOMPARE(unlisted.folder_combo->currentText(), QStringLiteral("未分类"));
    QCOMPARE(unlisted.folder_id(), std::nullopt);
    QCOMPARE(unlisted.folder_combo->count(), 3);
    // The default name depends on the clock, so only its shape is checked: eight digits, an
    // underscore, six digits.
    QVERIFY(unlisted.name_field->text().contains(QRegularExpression(QStringLiteral("^Screenshot_\\d{8}_\\d{6}$"))));

    ScreenshotPreviewDialog listed(coded_desktop(40, 30), folders, 9, false);
    QCOMPARE(listed.folder_combo->currentText(), QStringLiteral("样品/皮料"));
    QCOMPARE(listed.folder_id(), std::optional<qint64>(9));
    listed.name_field->setText(QStringLiteral("  托特包 \t"));
    listed.material_field->setText(QStringLiteral(" 牛皮 "));
    // Blanks and line breaks are trimmed at both ends, but the break between the two lines must
    // stay.
    listed.notes_field->setPlainText(QStringLiteral("\n 第一行\n第二行 \n\n"));
    const QVariantMap values = listed.values();
    QCOMPARE(values.value("name").toString(), QStringLiteral("托特包"));
    QCOMPARE(values.value("material_tags").toString(), QStringLiteral("牛皮"));
    QCOMPARE(values.value("notes").toString(), QStringLiteral("第一行\n第二行"));
    QCOMPARE(values.value("favorite"), QVariant(false));
    QCOMPARE(values.value("rating"), QVariant(0));
    // Pins the size of the whole map, so a key added to or dropped from values() shows up here.
    QCOMPARE(values.keys().size(), 9);
}

void TestScreenCapture::dialog_copy_stays_open() {
    const QImage image = coded_desktop(40, 30);
    // Opened read-only on purpose: copying must work there and, unlike the other buttons, must not
    // close the dialog.
    ScreenshotPreviewDialog dialog(image, {}, std::nullopt, true);
    dialog.open();
    QTest::mouseClick(dialog.copy_button, Qt::LeftButton);
    QVERIFY(dialog.isVisible());
    // The clipboard may hand the image back in another pixel format, and QImage compares unequal
    // when formats differ, hence the conversion.
    QCOMPARE(QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888), image);
    dialog.reject();
}

// Supplies main() and the application object that widgets and the clipboard need. The moc include
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestScreenCapture)
#include "tst_screen_capture.moc"
