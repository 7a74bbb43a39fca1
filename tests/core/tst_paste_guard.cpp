#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include "core/paste_guard.h"

using namespace qimu;

namespace {

// What the desktop's clipboard hands out when its owner does not answer in time: data that
// names no format at all.
class UnansweredClipboardData : public QMimeData {
public:
    QStringList formats() const override { return {}; }
    bool hasFormat(const QString&) const override { return false; }
};

}  // namespace

class TestPasteGuard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { install_paste_guard(); }
    void paste_data();
    void paste();
    void one_line_paste_is_its_own_step_data();
    void one_line_paste_is_its_own_step();
};

void TestPasteGuard::paste_data() {
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    const QKeySequence ctrl_v(Qt::CTRL | Qt::Key_V);
    const QString spaced = QStringLiteral(" 粘 贴");
    QTest::newRow("plain text, unanswered") << "plain" << ctrl_v << false << spaced << "ab";
    QTest::newRow("plain text, Shift+Insert unanswered")
        << "plain" << QKeySequence(Qt::SHIFT | Qt::Key_Insert) << false << spaced << "ab";
    QTest::newRow("rich text, unanswered") << "rich" << ctrl_v << false << spaced << "ab";
    QTest::newRow("plain text, answered") << "plain" << ctrl_v << true << spaced << "a 粘 贴b";
    QTest::newRow("rich text, answered") << "rich" << ctrl_v << true << spaced << "a 粘 贴b";
    // Many lines stay many lines where the editor has lines.
    QTest::newRow("plain text, lines") << "plain" << ctrl_v << true << "粘\n贴"
                                       << "a粘\n贴b";
    // A one-line field takes them as one line: every break, of any kind, one blank.
    QTest::newRow("one-line field, one line") << "line" << ctrl_v << true << spaced << "a 粘 贴b";
    QTest::newRow("one-line field, lines") << "line" << ctrl_v << true << "粘\n贴\r\n了\r\u2029完\n"
                                           << "a粘 贴 了  完 b";
    QTest::newRow("one-line field, lines by Shift+Insert")
        << "line" << QKeySequence(Qt::SHIFT | Qt::Key_Insert) << true << "\n粘\n"
        << "a 粘 b";
}

// A paste the clipboard cannot serve leaves the text and the caret as they were, and the
// program running; one it can serve pastes as usual, spaces included, the caret after it.
void TestPasteGuard::paste() {
    QFETCH(QString, editor);
    QFETCH(QKeySequence, keys);
    QFETCH(bool, answered);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    QPlainTextEdit plain;
    QTextEdit rich;
    QLineEdit line;
    QWidget* edit = editor == "plain"  ? static_cast<QWidget*>(&plain)
                    : editor == "rich" ? static_cast<QWidget*>(&rich)
                                       : &line;
    plain.setPlainText("ab");
    rich.setPlainText("ab");
    line.setText("ab");
    QTextCursor caret = plain.textCursor();
    caret.setPosition(1);
    plain.setTextCursor(caret);
    caret = rich.textCursor();
    caret.setPosition(1);
    rich.setTextCursor(caret);
    line.setCursorPosition(1);
    edit->show();
    QVERIFY(QTest::qWaitForWindowExposed(edit));
    edit->setFocus();

    auto* data = answered ? new QMimeData : new UnansweredClipboardData;
    if (answered) data->setText(pasted);
    QGuiApplication::clipboard()->setMimeData(data);
    QTest::keySequence(edit, keys);

    const auto text = [&] {
        return editor == "plain" ? plain.toPlainText() : editor == "rich" ? rich.toPlainText() : line.text();
    };
    QCOMPARE(text(), shown);
    const int position = editor == "plain"  ? plain.textCursor().position()
                         : editor == "rich" ? rich.textCursor().position()
                                            : line.cursorPosition();
    QCOMPARE(position, answered ? int(shown.size()) - 1 : 1);
    if (editor == "line") {
        // One edit, taken back by one undo.
        line.undo();
        QCOMPARE(line.text(), QStringLiteral("ab"));
    }
}

void TestPasteGuard::one_line_paste_is_its_own_step_data() {
    // Typed first; then the selection (start, length; a negative length selects backwards from
    // start) or, with length 0, the caret at start; the expected text after the paste.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::newRow("after typing") << "Tote" << 4 << 0 << "bag\nnew"
                                  << "Totebag new";
    QTest::newRow("at the start") << "Tote" << 0 << 0 << "bag\n"
                                  << "bag Tote";
    QTest::newRow("in place of a selection") << "Tote" << 1 << 2 << "\nX"
                                             << "T Xe";
    QTest::newRow("in place of a backward selection") << "Tote" << 3 << -2 << "\nX"
                                                      << "T Xe";
    QTest::newRow("of one line") << "Tote" << 4 << 0 << "bag"
                                 << "Totebag";
}

// A paste into a one-line field stands apart from the typing before and after it: one undo takes
// back what was typed after it, the next the paste alone, restoring the selection it replaced.
void TestPasteGuard::one_line_paste_is_its_own_step() {
    QFETCH(QString, typed);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    QLineEdit line;
    line.show();
    QVERIFY(QTest::qWaitForWindowExposed(&line));
    line.setFocus();
    QTest::keyClicks(&line, typed);
    if (length == 0) {
        line.setCursorPosition(start);
    } else {
        line.setSelection(start, length);
    }
    const QString selected = line.selectedText();
    QGuiApplication::clipboard()->setText(pasted);
    QTest::keySequence(&line, QKeySequence(Qt::CTRL | Qt::Key_V));
    QCOMPARE(line.text(), shown);
    QVERIFY(!line.hasSelectedText());
    QTest::keyClicks(&line, QStringLiteral("x"));

    QTest::keySequence(&line, QKeySequence::Undo);
    QCOMPARE(line.text(), shown);
    QTest::keySequence(&line, QKeySequence::Undo);
    QCOMPARE(line.text(), typed);
    QCOMPARE(line.selectedText(), selected);
}

QTEST_MAIN(TestPasteGuard)
#include "tst_paste_guard.moc"
