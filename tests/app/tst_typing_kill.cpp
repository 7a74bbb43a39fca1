// Typing without a pause into the real program, on a display server of the test's own, ended by a
// kill -9 several seconds in: the store holds what was typed up to some key. Without the cap on
// the autosave wait it would hold nothing, and a save that moved the caret would scramble it.

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QTcpServer>
#include <QTest>

#include "core/hashing.h"
#include "library/library_repository.h"
#include "library/ui_preferences.h"
#include "outside_tools.h"
#include "private_xvfb.h"
#include "test_support.h"

namespace {

QString g_display;

// The user's hands: another client of the display that moves the pointer, clicks and types.
class Hands {
public:
    explicit Hands(const QString& display)
        : connection_(xcb_connect(display.toUtf8().constData(), nullptr)),
          root_(xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root),
          symbols_(xcb_key_symbols_alloc(connection_)) {}
    ~Hands() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    Hands(const Hands&) = delete;
    Hands& operator=(const Hands&) = delete;

    void click(const QPoint& at) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, qint16(at.x()), qint16(at.y()),
                            0);
        xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }
    // A lower-case letter or a space.
    void type(char c) {
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, xcb_keysym_t(c));
        const xcb_keycode_t code = codes ? codes[0] : 0;
        free(codes);
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

private:
    // Waits until the server has handled everything sent so far.
    void sync() { free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_key_symbols_t* symbols_;
};

quint16 free_loopback_port() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

void one_asset_library(const QString& root) {
    const QDir dir(root);
    qimu::LibraryRepository library(dir.filePath("orvane.db"), dir.filePath("images"), dir.filePath("thumbs"), true);
    QDir().mkpath(dir.filePath("images"));
    const QString image = dir.filePath("images/bag.png");
    QImage picture(160, 120, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    QVERIFY(picture.save(image));
    library.insert_imported_asset(image, "钱包", qimu::sha256_file(image), "bag.png");
    library.close();
}

QString stored_notes(const QString& root) {
    SQLite::Database db(QDir(root).filePath("orvane.db").toStdString(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT notes FROM inspirations LIMIT 1");
    if (!q.executeStep() || q.getColumn(0).isNull()) return {};
    return QString::fromStdString(q.getColumn(0).getString());
}

QString stored_quick_note(const QString& root) {
    return qimu::UiPreferences(QDir(root).filePath("ui-settings.json")).get(QStringLiteral("quick_note"));
}

}  // namespace

class TestTypingKill : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void killed_stream_keeps_a_prefix_data();
    void killed_stream_keeps_a_prefix();
};

void TestTypingKill::initTestCase() {
    QIMU_REQUIRE_TOOL("Xvfb", "xvfb");
    QVERIFY2(!g_display.isEmpty(), "Xvfb did not start");
}

void TestTypingKill::killed_stream_keeps_a_prefix_data() {
    QTest::addColumn<QStringList>("clicks");  // object names, clicked in turn
    QTest::addColumn<bool>("quick_note");
    QTest::newRow("素材 备注") << QStringList{"assetCard", "detailNotes"} << false;
    QTest::newRow("临时备忘") << QStringList{"quickNoteEdit"} << true;
}

void TestTypingKill::killed_stream_keeps_a_prefix() {
    QFETCH(QStringList, clicks);
    QFETCH(bool, quick_note);
    qimu::test::TempDataRoot data;
    const QString root = data.path();
    one_asset_library(root);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QIMU_DATA_DIR", root);
    env.insert("QIMU_LOG_DIR", root);
    env.insert("QIMU_UI_SETTINGS_DIR", root);
    env.insert("QIMU_DISMISS_STARTUP_BOX_MS", "0");
    env.insert("QIMU_CAPTURE_PORT", QString::number(free_loopback_port()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", g_display);
    env.remove("WAYLAND_DISPLAY");
    env.insert("QIMU_WIDGET_PROBE", clicks.join(QLatin1Char(',')));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(QIMU_BINARY));
    QVERIFY(program.waitForStarted(20000));

    // Where each widget is, as the program tells once its grid has painted.
    QHash<QString, QRect> places;
    QString output;
    QElapsedTimer clock;
    clock.start();
    while (places.size() < clicks.size() && clock.elapsed() < 60000 && program.state() == QProcess::Running) {
        program.waitForReadyRead(100);
        output += QString::fromUtf8(program.readAllStandardError());
        for (const QString& line : output.split(QLatin1Char('\n'))) {
            const QStringList parts = line.split(QLatin1Char(' '));
            if (parts.size() == 6 && parts[0] == QLatin1String("widget-probe")) {
                places.insert(parts[1], QRect(parts[2].toInt(), parts[3].toInt(), parts[4].toInt(), parts[5].toInt()));
            }
        }
    }
    QVERIFY2(places.size() == clicks.size(), qPrintable(output));

    Hands hands(g_display);
    for (const QString& name : clicks) {
        hands.click(places.value(name).center());
        // The program shows the asset or takes the focus in its own time; nothing outside tells.
        QTest::qWait(500);
    }
    // About five seconds of keys, more than twice the cap, then the kill.
    const QByteArray typed = "the quick brown fox jumps over the lazy dog and keeps on typing";
    for (const char c : typed) {
        hands.type(c);
        QTest::qWait(80);
    }
    QVERIFY(qimu::test::kill_and_wait(program));
    QCOMPARE(program.exitStatus(), QProcess::CrashExit);

    const QString stored = quick_note ? stored_quick_note(root) : stored_notes(root);
    QVERIFY2(!stored.isEmpty(), "nothing typed was stored before the kill");
    QVERIFY2(QString::fromLatin1(typed).startsWith(stored), qPrintable(QStringLiteral("stored: ") + stored));
}

int main(int argc, char** argv) {
    // Tall enough for the whole details panel, 备注 included, without scrolling it.
    const qimu::test::PrivateXvfb xvfb("1600x1400x24");
    g_display = xvfb.display();
    int status = 0;
    {
        // The test itself draws nothing: it only starts the program and reads its stores.
        qimu::test::put_environment("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        TestTypingKill test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_typing_kill.moc"
