/*
 * Checks three property panel widgets from the outside, through their text, their signals and
 * their painted pixels. The font box has to show whatever family it is given and to commit a typed
 * one only when editing ends; the check box has to paint its tick for the fully checked state
 * alone; the image preview has to fit its picture into a limited box and report left clicks even
 * without a picture. Signal spies collect the emissions, and shows_tick searches a grabbed image
 * for the tick's colour.
 */
#include <QLineEdit>
#include <QSignalSpy>
#include <QSignalSpy>
#include <QTest>

#include "boards/board_property_widgets.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Whether the widget's picture holds the tick's blue anywhere.
bool shows_tick(QWidget& widget) {
    const QImage image = widget.grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel may be off by up to 23, which lets the tick's antialiased or slightly
            // blended pixels count.
            if (std::abs(c.red() - 0x24) < 24 && std::abs(c.green() - 0x69) < 24 && std::abs(c.blue() - 0xC7) < 24)
                return true;
        }
    return false;
}

}  // namespace

class TestPanelWidgets : public QObject {
    Q_OBJECT
private slots:
    void missing_family_is_shown_and_nothing_emitted() {
        BoardFontComboBox box(QStringLiteral("No Such Family 42"));
        QSignalSpy committed(&box, &BoardFontComboBox::family_committed);
        QCOMPARE(box.lineEdit()->text(), QStringLiteral("No Such Family 42"));
        QCOMPARE(box.objectName(), QStringLiteral("boardFreeTextFont"));
        QCOMPARE(committed.count(), 0);
    }

    void typed_family_commits_when_editing_ends_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("emitted");
        // Surrounding blanks are trimmed before the name is emitted. The two rows below leave
        // nothing after trimming and must emit nothing, so a cleared field never commits an empty
        // family.
        QTest::newRow("a name") << QStringLiteral("  Noto Serif  ") << QStringList{QStringLiteral("Noto Serif")};
        QTest::newRow("cleared") << QString() << QStringList{};
        QTest::newRow("blanks") << QStringLiteral("   ") << QStringList{};
    }
    void typed_family_commits_when_editing_ends() {
        QFETCH(QString, typed);
        QFETCH(QStringList, emitted);
        BoardFontComboBox box(QStringLiteral("Noto Sans"));
        QSignalSpy committed(&box, &BoardFontComboBox::family_committed);
        box.lineEdit()->setText(typed);
        // Setting the text from code does not end editing, so the signal is raised by hand, as
        // Enter or loss of focus would do.
        emit box.lineEdit()->editingFinished();
        QStringList got;
        for (const QList<QVariant>& args : committed) got << args.first().toString();
        QCOMPARE(got, emitted);
        QCOMPARE(box.count() > 0, true);
        QVERIFY(box.findText(QStringLiteral("No Such Family 42")) < 0);  // typed names never join the list
    }

    void tick_only_when_fully_checked_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("tick");
        QTest::newRow("checked") << int(Qt::Checked) << true;
        QTest::newRow("partial") << int(Qt::PartiallyChecked) << false;
        QTest::newRow("unchecked") << int(Qt::Unchecked) << false;
    }
    void tick_only_when_fully_checked() {
        QFETCH(int, state);
        QFETCH(bool, tick);
        BoardPropertyCheckBox box(QStringLiteral("粗体"));
        box.setTristate(true);
        box.setCheckState(Qt::CheckState(state));
        box.resize(80, 24);
        QCOMPARE(box.property("boardPropertyCheck").toBool(), true);
        QCOMPARE(shows_tick(box), tick);
    }

    void preview_scales_into_its_box() {
        QImage image(1000, 500, QImage::Format_RGB32);
        image.fill(Qt::red);
        ClickableImagePreview preview(image);
        preview.resize(600, 180);
        QCOMPARE(preview.height(), 180);
        const QSize shown = preview.pixmap().size();
        QVERIFY(shown.width() <= 220);
        QVERIFY(shown.height() <= 168);
        // The limits are 220 × 168. Width decides here: 220 / 1000 = 0.22, and 500 × 0.22 = 110,
        // which stays under 168 and keeps the 2:1 shape.
        QCOMPARE(shown, QSize(220, 110));
    }

    void unavailable_preview_still_clicks() {
        // The braces are needed: with parentheses the line would declare a function instead of an
        // object.
        ClickableImagePreview preview{QImage()};
        preview.resize(300, 160);
        QCOMPARE(preview.text(), QStringLiteral("图片不可用"));
        QSignalSpy clicked(&preview, &ClickableImagePreview::clicked);
        QTest::mouseClick(&preview, Qt::RightButton);
        QCOMPARE(clicked.count(), 0);
        QTest::mouseClick(&preview, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
    }
};

QTEST_MAIN(TestPanelWidgets)
#include "tst_panel_widgets.moc"
