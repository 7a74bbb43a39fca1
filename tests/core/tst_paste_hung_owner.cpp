// Pasting while the program that owns the clipboard does not answer, on a display of the test's
// own: every way of pasting into every kind of field asks that program once, then gives up.
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTextEdit>

#include "core/paste_guard.h"
#include "private_xvfb.h"
#include "test_support.h"

using namespace qimu;

namespace {

bool have_display = false;

// An X client that takes the clipboard and the selection and never answers a request for them,
// as a hung program would; it counts the requests.
class HungOwner {
public:
    explicit HungOwner(const QByteArray& display) {
        connection_ = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, 0, nullptr);
        xcb_intern_atom_reply_t* clipboard =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 9, "CLIPBOARD"), nullptr);
        if (!clipboard) return;
        for (const xcb_atom_t selection : {clipboard->atom, xcb_atom_t(XCB_ATOM_PRIMARY)}) {
            xcb_set_selection_owner(connection_, window, selection, XCB_CURRENT_TIME);
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
            if (selection == clipboard->atom) owns_ = owner && owner->owner == window;
            std::free(owner);
        }
        std::free(clipboard);
        listener_ = std::thread([this] { listen(); });
    }
    ~HungOwner() {
        stop_ = true;
        if (listener_.joinable()) listener_.join();
        xcb_disconnect(connection_);
    }
    HungOwner(const HungOwner&) = delete;
    HungOwner& operator=(const HungOwner&) = delete;

    bool owns() const { return owns_; }
    int requests() const { return requests_; }

private:
    void listen() {
        pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_) {
            ::poll(&wait, 1, 20);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == XCB_SELECTION_REQUEST) ++requests_;
                std::free(event);
            }
        }
    }

    xcb_connection_t* connection_ = nullptr;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread listener_;
};

}  // namespace

class TestPasteHungOwner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!have_display) QSKIP("No Xvfb to run on.");
        install_paste_guard();
    }
    void paste_asks_once_data();
    void paste_asks_once();
};

void TestPasteHungOwner::paste_asks_once_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("how");
    QTest::newRow("one-line field, Ctrl+V") << "line"
                                            << "keys";
    QTest::newRow("one-line field, middle button") << "line"
                                                   << "middle";
    QTest::newRow("one-line field, context menu") << "line"
                                                  << "menu";
    QTest::newRow("plain text editor, Ctrl+V") << "plain"
                                               << "keys";
    QTest::newRow("plain text editor, context menu") << "plain"
                                                     << "menu";
    QTest::newRow("rich text editor, context menu") << "rich"
                                                    << "menu";
}

// The paste asks the owner once, gives up when it does not answer, and leaves the field as it
// was; a menu opened on the field offers no 粘贴.
void TestPasteHungOwner::paste_asks_once() {
    QFETCH(QString, field);
    QFETCH(QString, how);
    QLineEdit line(QStringLiteral("Tote"));
    QPlainTextEdit plain(QStringLiteral("Tote"));
    QTextEdit rich(QStringLiteral("Tote"));
    QWidget* edit = field == "line"    ? static_cast<QWidget*>(&line)
                    : field == "plain" ? static_cast<QWidget*>(&plain)
                                       : &rich;
    const auto text = [&] {
        return field == "line" ? line.text() : field == "plain" ? plain.toPlainText() : rich.toPlainText();
    };
    edit->show();
    QVERIFY(QTest::qWaitForWindowExposed(edit));

    const HungOwner owner(qgetenv("DISPLAY"));
    QVERIFY(owner.owns());
    QWidget* target = field == "line" ? edit : static_cast<QAbstractScrollArea*>(edit)->viewport();
    const QPoint at = target->rect().center();
    if (how == "keys") {
        QTest::keySequence(edit, QKeySequence(Qt::CTRL | Qt::Key_V));
    } else if (how == "middle") {
        QTest::mouseClick(target, Qt::MiddleButton, {}, at);
    } else {
        QContextMenuEvent opening(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &opening);
        QPointer<QMenu> menu;
        QTRY_VERIFY((menu = edit->findChild<QMenu*>()) && menu->isVisible());
        QAction* paste = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text().section(u'\t', 0, 0) == QLineEdit::tr("&Paste")) paste = action;
        }
        QVERIFY(paste);
        QVERIFY(!paste->isEnabled());
        menu->close();
    }
    QCOMPARE(text(), QStringLiteral("Tote"));
    // Every request the owner left unanswered held the window for the whole of the clipboard's wait.
    QCOMPARE(owner.requests(), 1);
}

int main(int argc, char** argv) {
    const test::PrivateXvfb xvfb;
    const QString& display = xvfb.display();
    have_display = !display.isEmpty();
    if (have_display) {
        qimu::test::put_environment("DISPLAY", display.toUtf8());
        qimu::test::put_environment("QT_QPA_PLATFORM", "xcb");
        qimu::test::remove_environment("WAYLAND_DISPLAY");
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        TestPasteHungOwner test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_paste_hung_owner.moc"
