// Pasting while the program that owns the clipboard does not answer, on a display of the test's
// own: every way of pasting into every kind of field asks that program once, then gives up; and
// the one read of the clipboard a paste makes, against a holder that answers, one that falls
// silent after listing its formats, and one that never answers.
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include "core/clipboard_snapshot.h"
#include "core/image_codec.h"
#include "core/logging.h"
#include "core/paste_guard.h"
#include "platform/platform.h"
#include "private_xvfb.h"
#include "test_support.h"
#include "x_clipboard_owner.h"

using namespace qimu;
using Owner = test::XClipboardOwner;

namespace {

bool have_display = false;

// Opens the editing menu of `field` where `target` (the field or its viewport) is clicked; the
// 粘贴 entry of the menu, or null.
QAction* menu_paste(QWidget* field, QWidget* target) {
    const QPoint at = target->rect().center();
    // A menu that runs its own loop (the toolkit's own) is closed again once it shows.
    QTimer::singleShot(0, field, [] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    });
    QContextMenuEvent opening(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
    QApplication::sendEvent(target, &opening);
    auto* menu = field->findChild<QMenu*>();
    if (!menu) return nullptr;
    QAction* paste = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text().section(u'\t', 0, 0) == QLineEdit::tr("&Paste")) paste = action;
    }
    return paste;
}

// What one read of the clipboard gave, as text.
QString read_once(const QString& what) {
    const ClipboardSnapshot clipboard = read_clipboard();
    if (what == "picture") {
        const QImage image = clipboard.image();
        return image.isNull() ? QString() : QStringLiteral("%1x%2").arg(image.width()).arg(image.height());
    }
    if (what == "files") return clipboard.local_files().join(u'|');
    if (what == "text") return clipboard.text();
    return QString::fromUtf8(clipboard.data(what));
}

}  // namespace

class TestPasteHungOwner : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!have_display) QSKIP("No Xvfb to run on.");
        install_paste_guard();
    }
    void menus_without_holder_say_nothing();
    void paste_asks_once_data();
    void paste_asks_once();
    void one_read_data();
    void one_read();
};

// With nobody holding the clipboard there is nothing to paste, and nothing worth a log line:
// opening a field's menu is no paste.
void TestPasteHungOwner::menus_without_holder_say_nothing() {
    QTRY_COMPARE(platform::clipboard_owner(QClipboard::Clipboard).value_or(1), 0u);
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const QString log = configure_logging(logs.path());
    QLineEdit line(QStringLiteral("Tote"));
    QPlainTextEdit plain(QStringLiteral("Tote"));
    for (QWidget* field : {static_cast<QWidget*>(&line), static_cast<QWidget*>(&plain)}) {
        field->show();
        QVERIFY(QTest::qWaitForWindowExposed(field));
        QWidget* target = field == &line ? field : plain.viewport();
        QAction* paste = menu_paste(field, target);
        QVERIFY(paste);
        QVERIFY(!paste->isEnabled());
        delete field->findChild<QMenu*>();
    }
    QVERIFY(read_clipboard().is_empty());
    QFile written(log);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(written.readAll());
    reset_logging();
    QVERIFY2(!lines.contains(QStringLiteral("paste"), Qt::CaseInsensitive) &&
                 !lines.contains(QStringLiteral("clipboard"), Qt::CaseInsensitive),
             qPrintable(lines));
}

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
    QTest::newRow("spin box, context menu") << "spin"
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
    QSpinBox spin;
    spin.setValue(7);
    QWidget* edit = field == "line"    ? static_cast<QWidget*>(&line)
                    : field == "plain" ? static_cast<QWidget*>(&plain)
                    : field == "spin"  ? static_cast<QWidget*>(&spin)
                                       : &rich;
    const auto text = [&] {
        return field == "line"    ? line.text()
               : field == "plain" ? plain.toPlainText()
               : field == "spin"  ? spin.text()
                                  : rich.toPlainText();
    };
    const QString before = text();
    edit->show();
    QVERIFY(QTest::qWaitForWindowExposed(edit));

    const Owner owner(qgetenv("DISPLAY"), Owner::Answers::Nothing);
    QVERIFY(owner.owns());
    // A click on a spin box lands on its field.
    QWidget* target = field == "line"   ? edit
                      : field == "spin" ? spin.findChild<QLineEdit*>()
                                        : static_cast<QAbstractScrollArea*>(edit)->viewport();
    const QPoint at = target->rect().center();
    if (how == "keys") {
        QTest::keySequence(edit, QKeySequence(Qt::CTRL | Qt::Key_V));
    } else if (how == "middle") {
        QTest::mouseClick(target, Qt::MiddleButton, {}, at);
    } else {
        QAction* paste = menu_paste(edit, target);
        QVERIFY(paste);
        QVERIFY(!paste->isEnabled());
        if (field == "spin") {
            // The spin box keeps its own entries, and they work.
            QStringList entries;
            for (QAction* action : edit->findChild<QMenu*>()->actions()) entries << action->text().section(u'\t', 0, 0);
            QVERIFY2(entries.contains(QAbstractSpinBox::tr("&Step up")), qPrintable(entries.join(u'|')));
            QVERIFY(entries.contains(QAbstractSpinBox::tr("Step &down")));
            QVERIFY(entries.contains(QAbstractSpinBox::tr("&Select All")));
            for (QAction* action : edit->findChild<QMenu*>()->actions()) {
                if (action->text() == QAbstractSpinBox::tr("&Step up")) action->trigger();
            }
            QCOMPARE(spin.value(), 8);
            spin.setValue(7);
        }
        delete edit->findChild<QMenu*>();
    }
    QCOMPARE(text(), before);
    // Every request the owner left unanswered held the window for the whole of the clipboard's wait.
    QCOMPARE(owner.requests(), 1);
}

void TestPasteHungOwner::one_read_data() {
    QTest::addColumn<int>("answers");            // -1: nobody holds the clipboard
    QTest::addColumn<QByteArrayList>("offers");  // "target|bytes"
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArrayList>("asked");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("got");
    const int nothing = int(Owner::Answers::Nothing);
    const int formats = int(Owner::Answers::FormatsOnly);
    const int everything = int(Owner::Answers::Everything);
    const QByteArrayList targets{"TARGETS"};
    const QByteArrayList picture{"image/png|<png>"};
    const QByteArrayList files{"text/uri-list|file:///tmp/a%20b.png\r\nhttps://example.invalid/c.png\r\n"};
    // Text as programs offer it, the toolkit's other ways to the text included.
    const QByteArrayList text{"UTF8_STRING|托特包", "text/html|<b>托特包</b>", "text/uri-list|file:///tmp/a.png"};
    const QByteArrayList utf8_text{"text/plain;charset=utf-8|托特包"};
    const QByteArrayList own{"application/x-qimu-pattern-image|img-1"};

    QTest::newRow("nobody holds it") << -1 << QByteArrayList() << "picture" << QByteArrayList() << true << "";
    QTest::newRow("silent holder, picture") << nothing << picture << "picture" << targets << false << "";
    QTest::newRow("silent holder, text") << nothing << text << "text" << targets << false << "";
    QTest::newRow("formats, then no picture")
        << formats << picture << "picture" << QByteArrayList{"TARGETS", "image/png"} << false << "";
    QTest::newRow("formats, then no files")
        << formats << files << "files" << QByteArrayList{"TARGETS", "text/uri-list"} << false << "";
    QTest::newRow("formats, then no text")
        << formats << text << "text" << QByteArrayList{"TARGETS", "UTF8_STRING"} << false << "";
    QTest::newRow("formats, then nothing of its own")
        << formats << own << "application/x-qimu-pattern-image"
        << QByteArrayList{"TARGETS", "application/x-qimu-pattern-image"} << false << "";
    QTest::newRow("picture") << everything << picture << "picture" << QByteArrayList{"TARGETS", "image/png"} << true
                             << "12x8";
    QTest::newRow("files, the local ones")
        << everything << files << "files" << QByteArrayList{"TARGETS", "text/uri-list"} << true << "/tmp/a b.png";
    QTest::newRow("text") << everything << text << "text" << QByteArrayList{"TARGETS", "UTF8_STRING"} << true
                          << "托特包";
    QTest::newRow("UTF-8 text") << everything << utf8_text << "text"
                                << QByteArrayList{"TARGETS", "text/plain;charset=utf-8"} << true << "托特包";
    QTest::newRow("the program's own") << everything << own << "application/x-qimu-pattern-image"
                                       << QByteArrayList{"TARGETS", "application/x-qimu-pattern-image"} << true
                                       << "img-1";
    QTest::newRow("no picture among the formats") << everything << text << "picture" << targets << true << "";
}

// A read asks for the formats once and for one payload once, however often the paste looks; the
// first request left unanswered ends it.
void TestPasteHungOwner::one_read() {
    QFETCH(int, answers);
    QFETCH(QByteArrayList, offers);
    QFETCH(QString, what);
    QFETCH(QByteArrayList, asked);
    QFETCH(bool, answered);
    QFETCH(QString, got);
    QImage image(12, 8, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QList<std::pair<QByteArray, QByteArray>> offered;
    for (const QByteArray& offer : offers) {
        const qsizetype split = offer.indexOf('|');
        const QByteArray bytes = offer.mid(split + 1);
        offered.append({offer.left(split), bytes == "<png>" ? encode_png(image) : bytes});
    }
    QSignalSpy changed(QGuiApplication::clipboard(), &QClipboard::changed);
    std::unique_ptr<Owner> owner;
    if (answers >= 0) {
        owner = std::make_unique<Owner>(qgetenv("DISPLAY"), Owner::Answers(answers), offered);
        QVERIFY(owner->owns());
        QTRY_VERIFY(!changed.isEmpty());
    } else {
        // The holder of the row before is gone once the display server says so.
        QTRY_COMPARE(platform::clipboard_owner(QClipboard::Clipboard).value_or(1), 0u);
    }

    QCOMPARE(read_once(what), got);
    // Looking again in the same paste asks nobody.
    QCOMPARE(read_once(what), got);
    const ClipboardSnapshot clipboard = read_clipboard();
    QCOMPARE(clipboard.answered(), answered);
    if (owner) QCOMPARE(owner->asked(), asked);
    // The next paste asks for the payload afresh (the toolkit may still know the formats).
    QTest::qWait(10);
    if (owner && answered) {
        read_once(what);
        QByteArrayList payloads = owner->asked();
        payloads.removeAll("TARGETS");
        QCOMPARE(payloads.size(), 2 * (asked.size() - 1));
    }
}

int main(int argc, char** argv) {
    const test::PrivateXvfb xvfb;
    have_display = test::use_display_of(xvfb);
    int status = 0;
    {
        QApplication app(argc, argv);
        TestPasteHungOwner test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "tst_paste_hung_owner.moc"
