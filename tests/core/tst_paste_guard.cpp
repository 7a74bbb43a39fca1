#include <QApplication>
#include <QClipboard>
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
};

void TestPasteGuard::paste_data() {
    QTest::addColumn<QString>("editor");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain text, unanswered") << "plain" << QKeySequence(Qt::CTRL | Qt::Key_V) << false << "ab";
    QTest::newRow("plain text, Shift+Insert unanswered")
        << "plain" << QKeySequence(Qt::SHIFT | Qt::Key_Insert) << false << "ab";
    QTest::newRow("rich text, unanswered") << "rich" << QKeySequence(Qt::CTRL | Qt::Key_V) << false << "ab";
    QTest::newRow("plain text, answered") << "plain" << QKeySequence(Qt::CTRL | Qt::Key_V) << true << "a 粘 贴b";
    QTest::newRow("rich text, answered") << "rich" << QKeySequence(Qt::CTRL | Qt::Key_V) << true << "a 粘 贴b";
}

// A paste the clipboard cannot serve leaves the text and the caret as they were, and the
// program running; one it can serve pastes as usual, spaces included.
void TestPasteGuard::paste() {
    QFETCH(QString, editor);
    QFETCH(QKeySequence, keys);
    QFETCH(bool, answered);
    QFETCH(QString, shown);
    QPlainTextEdit plain;
    QTextEdit rich;
    QWidget* edit = editor == "plain" ? static_cast<QWidget*>(&plain) : &rich;
    plain.setPlainText("ab");
    rich.setPlainText("ab");
    QTextCursor caret = plain.textCursor();
    caret.setPosition(1);
    plain.setTextCursor(caret);
    caret = rich.textCursor();
    caret.setPosition(1);
    rich.setTextCursor(caret);
    edit->show();
    QVERIFY(QTest::qWaitForWindowExposed(edit));
    edit->setFocus();

    auto* data = answered ? new QMimeData : new UnansweredClipboardData;
    if (answered) data->setText(" 粘 贴");
    QGuiApplication::clipboard()->setMimeData(data);
    QTest::keySequence(edit, keys);

    QCOMPARE(editor == "plain" ? plain.toPlainText() : rich.toPlainText(), shown);
    const int position = editor == "plain" ? plain.textCursor().position() : rich.textCursor().position();
    QCOMPARE(position, answered ? 1 + 4 : 1);
}

QTEST_MAIN(TestPasteGuard)
#include "tst_paste_guard.moc"
