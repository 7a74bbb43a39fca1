// Message boxes listing many items on a 1366 × 768 laptop screen: the whole box and its buttons
// stay on the screen.
#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "core/font_substitutions.h"
#include "core/message_box_fit.h"
#include "test_support.h"

using namespace qimu;

namespace {

const QString QUESTION = QStringLiteral("警告不会自动删除内容；建议先检查。仍要继续导出吗？");

// Gives count + 2 lines: a heading, one line for each page, and the question last, where a plain
// cut at the end would lose it.
QString many_warnings(int count) {
    QStringList lines{QStringLiteral("质量检查仍有 %1 个重要警告。").arg(count)};
    for (int page = 1; page <= count; ++page)
        lines << QStringLiteral("第 %1 页有 1 项文字超出文本框：“32×24×12cm 牛皮托特包正面口袋”。").arg(page);
    lines << QUESTION;
    return lines.join(u'\n');
}

QString many_names(int count) {
    QStringList names;
    for (int i = 1; i <= count; ++i) names << QStringLiteral("· 托特包样品 %1（标签、文件夹）").arg(i);
    return names.join(u'\n');
}

// What the box showed, read while it was open.
struct Shown {
    // Stays false when no box was ever read; the other fields then mean nothing.
    bool seen = false;
    QRect frame;
    // Equal to frame when the box has no details button.
    QRect frame_with_details;
    QStringList buttons_outside;
    QString text;
    QString informative;
    QString details;
};

// Reads the box once it is open, opens its details where it has them, then answers No (or
// closes it).
void read_when_open(Shown& shown) {
    // The box's exec() blocks its caller in an event loop of its own, so the reading is done by a
    // timer started beforehand that fires inside that loop. The caller's Shown is held by
    // reference and must live until the box has closed.
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, &shown] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A timeout of 0 only asks whether the window is exposed; if it is not, the next tick
        // tries again.
        if (!box || !box->isVisible() || !QTest::qWaitForWindowExposed(box, 0)) return;
        // Stopped before processEvents() below, which could otherwise fire the timer again and
        // read the box twice.
        timer->stop();
        timer->deleteLater();
        QApplication::processEvents();
        shown.seen = true;
        shown.frame = box->frameGeometry();
        shown.text = box->text();
        shown.informative = box->informativeText();
        shown.details = box->detailedText();
        for (QAbstractButton* button : box->buttons()) {
            // The place is in the box's coordinates, so it shows only that the button lies inside
            // the box; the test's check of the frame against the screen does the rest.
            const QRect place(button->mapTo(box, QPoint(0, 0)), button->size());
            if (!button->isVisible() || !box->rect().contains(place)) shown.buttons_outside << button->text();
        }
        shown.frame_with_details = shown.frame;
        for (QAbstractButton* button : box->buttons()) {
            // QMessageBox gives its own details button the ActionRole; clicking it unfolds the
            // text and makes the box grow.
            if (box->buttonRole(button) != QMessageBox::ActionRole) continue;
            button->click();
            QApplication::processEvents();
            shown.frame_with_details = box->frameGeometry();
        }
        // The box must be closed one way or the other, or exec() would not return and the test
        // would hang.
        if (QAbstractButton* no = box->button(QMessageBox::No)) {
            no->click();
        } else {
            box->done(0);
        }
    });
    timer->start();
}

}  // namespace

class TestMessageBoxFit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        register_font_substitutions();
        install_message_box_fit();
        // The checks mean something only on this screen size, so a run with another one fails here
        // at once.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(1366, 768));
    }
    void box_fits_screen_data();
    void box_fits_screen();
};

void TestMessageBoxFit::box_fits_screen_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informative");
    // Whether the box is expected to shorten the text and put the whole of it in the details.
    QTest::addColumn<bool>("cut");
    QTest::newRow("300 warnings before the question") << many_warnings(300) << QString() << true;
    QTest::newRow("40 warnings before the question") << many_warnings(40) << QString() << true;
    QStringList quoted;
    for (int i = 1; i <= 300; ++i) quoted << QStringLiteral("“托特包正面口袋 %1”").arg(i);
    // Has no line break, so it cannot be shortened by whole lines and takes the last branch of the
    // test.
    QTest::newRow("one line quoting 300 values")
        << QStringLiteral("第 2 页有 300 项文字超出文本框：") + quoted.join(QStringLiteral("、")) << QString() << true;
    // Here the list is in the informative text and the short question is the main text, the
    // reverse of the other rows.
    QTest::newRow("300 names under the question")
        << QStringLiteral("以下素材已被其他窗口修改，仍要覆盖吗？") << many_names(300) << true;
    QTest::newRow("a few warnings stay as written") << many_warnings(3) << QString() << false;
}

void TestMessageBoxFit::box_fits_screen() {
    QFETCH(QString, text);
    QFETCH(QString, informative);
    QFETCH(bool, cut);
    QWidget window;
    window.resize(1000, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    Shown shown;
    // Has to come before the box opens, since both ways of opening it below block until it is
    // answered.
    read_when_open(shown);
    if (informative.isEmpty()) {
        // As the program asks before an export with warnings.
        QMessageBox::question(&window, QStringLiteral("确认带警告导出"), text, QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::No);
    } else {
        QMessageBox box(QMessageBox::Question, QStringLiteral("覆盖修改"), text, QMessageBox::Yes | QMessageBox::No,
                        &window);
        box.setInformativeText(informative);
        box.exec();
    }
    QVERIFY(shown.seen);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const auto frame_text = [&](const QRect& frame) {
        return QStringLiteral("frame %1,%2 %3×%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
    };
    QVERIFY2(available.contains(shown.frame), qPrintable(frame_text(shown.frame)));
    QVERIFY2(shown.buttons_outside.isEmpty(), qPrintable(shown.buttons_outside.join(u',')));
    QVERIFY2(available.contains(shown.frame_with_details), qPrintable(frame_text(shown.frame_with_details)));
    if (!cut) {
        QCOMPARE(shown.text, text);
        QVERIFY(shown.details.isEmpty());
        return;
    }
    // Nothing is lost: the details hold the whole text.
    QCOMPARE(shown.details, informative.isEmpty() ? text : text + QStringLiteral("\n\n") + informative);
    // The list may be in either text, so the checks below follow the one that holds it.
    const QString listed = informative.isEmpty() ? shown.text : shown.informative;
    const QString original = informative.isEmpty() ? text : informative;
    if (original.contains(u'\n')) {
        // The first items, how many more, and the last line (the question) in view.
        QVERIFY2(listed.contains(QStringLiteral("……另有 ")), qPrintable(listed));
        // Sections 0 to 1 are the first two lines: the heading and the first warning, or the first
        // two names.
        QVERIFY(listed.startsWith(original.section(u'\n', 0, 1)));
        QCOMPARE(listed.section(u'\n', -1), original.section(u'\n', -1));
        // The shown text is the kept lines, the "……另有" line and the last line, so its line breaks
        // number one more than the kept lines. For 300 warnings total is 302; if 12 lines were
        // shown, there would be 11 breaks and 10 kept lines, and the count must read 302 - 1 - 10
        // = 291.
        const int kept = int(listed.count(u'\n')) - 1;
        const int total = int(original.count(u'\n')) + 1;
        QCOMPARE(listed.section(u'\n', -2, -2), QStringLiteral("……另有 %1 项").arg(total - 1 - kept));
    } else {
        QVERIFY(listed.endsWith(QStringLiteral("…")));
        // Without its closing "…", the shown text must be an unchanged beginning of the original.
        QVERIFY(original.startsWith(listed.chopped(1)));
    }
}

// A 1366 × 768 screen for the offscreen platform, set up before the application starts.
int main(int argc, char** argv) {
    // Lives until main() returns, so the file is still there when the application reads it.
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(QStringLiteral("screen.json"));
    test::write_file(config, R"({"screens": [
        {"name": "laptop", "x": 0, "y": 0, "width": 1366, "height": 768,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Any other platform setting is left as it is; the variable has to be written before
    // QApplication is made, which picks its platform from it.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qimu::test::put_environment("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + config.toLocal8Bit());
    QApplication app(argc, argv);
    TestMessageBoxFit test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_message_box_fit.moc"
