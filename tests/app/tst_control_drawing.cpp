/*
 * Draws Qt controls under the program's style sheet and reads the grabbed pixels to tell whether
 * their arrows, marks and dots are really painted. A data row carries a builder that makes one
 * control on a host and returns it with a function that finds the glyph's rectangle, asked for
 * after the host is shown because the layout settles sizes only then. A sample with a clear step
 * is judged by the change in mean grey; the others need enough pixels that stand out from their
 * background. A separate test counts the dots on a result card's menu button.
 */
#include <functional>
#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QMenu>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ai/image/ai_image_widgets.h"
#include "app/main_window.h"
#include "library/theme.h"

using namespace qimu;

namespace {

// QSpinBox keeps initStyleOption protected. The using-declaration makes it public, so the test can
// ask the style about the same option the control paints itself with; the two structs below do
// likewise.
struct SpinBox : QSpinBox {
    using QSpinBox::initStyleOption;
};
struct DoubleSpinBox : QDoubleSpinBox {
    using QDoubleSpinBox::initStyleOption;
};
struct ComboBox : QComboBox {
    using QComboBox::initStyleOption;
};

// Pixels of `region` that stand out from the colour most of the region has: the drawn glyph.
int ink(const QImage& image, const QRect& region) {
    // The commonest exact colour is taken as the background, so no theme colour is written into
    // the test. This holds while the glyph covers less than its background does; a mark that fills
    // the rectangle would be counted as the ground itself.
    QHash<QRgb, int> counts;
    // Clipping keeps pixel() inside the image. A region wholly outside becomes empty, the loops do
    // not run and the result is 0.
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y)];
    QRgb ground = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), ground = it.key();
    int found = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // The comparison is of grey levels, so a soft edge does not count: on a ground of 250
            // a pixel of 185 is left out and one of 180 is counted. Two hues of equal grey look
            // the same here.
            if (std::abs(qGray(pixel) - qGray(ground)) >= 70) ++found;
        }
    return found;
}

// The mean grey level of `region`.
double grey(const QImage& image, const QRect& region) {
    const QRect inside = region.intersected(image.rect());
    double sum = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) sum += qGray(image.pixel(x, y));
    // An empty region gives 0 instead of a division by zero.
    return inside.isEmpty() ? 0 : sum / (inside.width() * inside.height());
}

// Separate runs of columns with dark pixels across `region`: the dots of "⋯".
int ink_runs(const QImage& image, const QRect& region) {
    // A run is counted at the step from a blank column to an inked one, with `inside` remembering
    // the previous column. Columns blank, dark, dark, blank, dark give 2.
    int runs = 0;
    bool inside = false;
    // The region is not clipped here as it is in ink(), so the caller must keep it within the
    // image.
    for (int x = region.left(); x <= region.right(); ++x) {
        bool inked = false;
        // Dark is an absolute level here, not a distance from the ground, so this works for dark
        // glyphs on a light button. One dark pixel settles a column and ends its scan.
        for (int y = region.top(); y <= region.bottom() && !inked; ++y) inked = qGray(image.pixel(x, y)) < 128;
        if (inked && !inside) ++runs;
        inside = inked;
    }
    return runs;
}

// A control on a page that carries the window's style sheet, with the rectangle where its arrow,
// mark or glyph belongs. A mark that fills its rectangle has no background of its own to stand out
// from: `clear` takes it away, and the rectangle must then look plainly different.
struct Sample {
    QWidget* widget = nullptr;
    // A function and not a stored rectangle: the builder runs before the layout, when the control
    // has no final size.
    std::function<QRect()> glyph;
    // Left empty by most rows; an empty std::function tests false, and that picks the ink check
    // over the before-and-after comparison.
    std::function<void()> clear = {};
};

using Builder = std::function<Sample(QWidget* host)>;

QRect spin_part(QAbstractSpinBox* box, QStyle::SubControl part) {
    QStyleOptionSpinBox option;
    // The casts down to the local structs hold only for boxes made by spin_sample, which creates
    // exactly these types. For a decimal box qobject_cast gives null, the null passes through
    // static_cast, and the else branch takes over.
    if (auto* spin = static_cast<SpinBox*>(qobject_cast<QSpinBox*>(box)))
        spin->initStyleOption(&option);
    else
        static_cast<DoubleSpinBox*>(qobject_cast<QDoubleSpinBox*>(box))->initStyleOption(&option);
    return box->style()->subControlRect(QStyle::CC_SpinBox, &option, part, box);
}

Sample spin_sample(QWidget* host, QStyle::SubControl part, bool decimal) {
    QAbstractSpinBox* box = nullptr;
    if (decimal) {
        auto* spin = new DoubleSpinBox;
        // The values lie away from both ends of their ranges, 45 in 0 to 360 and 12 in 1 to 30, so
        // both arrows are enabled. At a limit one of them would be drawn disabled.
        spin->setRange(0, 360);
        spin->setValue(45);
        box = spin;
    } else {
        auto* spin = new SpinBox;
        spin->setRange(1, 30);
        spin->setValue(12);
        box = spin;
    }
    box->setParent(host);
    box->setFixedWidth(120);
    return {box, [box, part] { return spin_part(box, part); }};
}

Sample combo_sample(QWidget* host, const QString& object_name) {
    auto* combo = new ComboBox;
    combo->setParent(host);
    // The object name decides which named rules of the style sheet reach the combo box; an empty
    // name leaves it with the general ones.
    combo->setObjectName(object_name);
    combo->addItems({QStringLiteral("全部颜色"), QStringLiteral("黑色")});
    combo->setFixedWidth(140);
    return {combo, [combo] {
                QStyleOptionComboBox option;
                combo->initStyleOption(&option);
                return combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, combo);
            }};
}

}  // namespace

class TestControlDrawing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { register_font_substitutions(); }
    void control_parts_are_drawn_data();
    void control_parts_are_drawn();
    void more_button_shows_three_dots();
};

// Qt Test calls this to fill the table before the test of the same name. The builders are stored,
// not run, so each row creates its control on a fresh host.
void TestControlDrawing::control_parts_are_drawn_data() {
    QTest::addColumn<Builder>("build");
    QTest::newRow("spin box up arrow") << Builder(
        [](QWidget* h) { return spin_sample(h, QStyle::SC_SpinBoxUp, false); });
    QTest::newRow("spin box down arrow") << Builder(
        [](QWidget* h) { return spin_sample(h, QStyle::SC_SpinBoxDown, false); });
    QTest::newRow("decimal spin box up arrow")
        << Builder([](QWidget* h) { return spin_sample(h, QStyle::SC_SpinBoxUp, true); });
    QTest::newRow("decimal spin box down arrow")
        << Builder([](QWidget* h) { return spin_sample(h, QStyle::SC_SpinBoxDown, true); });
    QTest::newRow("combo box arrow") << Builder([](QWidget* h) { return combo_sample(h, QString()); });
    QTest::newRow("toolbar filter arrow")
        << Builder([](QWidget* h) { return combo_sample(h, QStringLiteral("filterCombo")); });
    QTest::newRow("date with calendar arrow") << Builder([](QWidget* h) {
        auto* edit = new QDateEdit(QDate(2026, 12, 16), h);
        edit->setCalendarPopup(true);
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        edit->setFixedWidth(140);
        // The calendar arrow is looked for in the last 24 px: with the fixed width of 140 that is
        // x from 116 to 139, over the full height.
        return Sample{edit, [edit] { return QRect(edit->width() - 24, 0, 24, edit->height()); }};
    });
    QTest::newRow("check box mark") << Builder([](QWidget* h) {
        auto* box = new QCheckBox(QStringLiteral("收藏"), h);
        box->setChecked(true);
        return Sample{box, [box] {
                          QStyleOptionButton option;
                          option.initFrom(box);
                          return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
                      }};
    });
    QTest::newRow("radio button dot") << Builder([](QWidget* h) {
        auto* button = new QRadioButton(QStringLiteral("按修改时间"), h);
        button->setChecked(true);
        return Sample{button,
                      [button] {
                          QStyleOptionButton option;
                          option.initFrom(button);
                          const QRect indicator =
                              button->style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, button);
                          // A 4 × 4 square about the centre holds the dot without the ring. For a
                          // 16 px indicator starting at 0 the centre is 7 and the square spans 6
                          // to 9.
                          return QRect(indicator.center() - QPoint(1, 1), QSize(4, 4));
                      },
                      // A lone radio button cannot be unchecked by the user, but it can by code.
                      [button] {
                          // Auto-exclusion has to go first: while it is on, the checked button of
                          // a group ignores setChecked(false), and the two pictures would be
                          // equal.
                          button->setAutoExclusive(false);
                          button->setChecked(false);
                      }};
    });
    QTest::newRow("menu button arrow") << Builder([](QWidget* h) {
        auto* button = new QToolButton(h);
        button->setText(QStringLiteral("导出"));
        button->setPopupMode(QToolButton::InstantPopup);
        // setMenu does not take ownership, so the button is made the menu's parent to have it
        // deleted.
        button->setMenu(new QMenu(button));
        return Sample{button, [button] { return QRect(button->width() - 14, 0, 14, button->height()); }};
    });
    QTest::newRow("tree branch arrow") << Builder([](QWidget* h) {
        auto* tree = new QTreeWidget(h);
        tree->setHeaderHidden(true);
        tree->setFixedSize(200, 80);
        auto* parent = new QTreeWidgetItem(tree, {QStringLiteral("文件夹")});
        // The child is what gives the parent row a branch arrow; a row without children has none.
        new QTreeWidgetItem(parent, {QStringLiteral("子文件夹")});
        return Sample{tree, [tree, parent] {
                          const QRect row = tree->visualItemRect(parent);
                          // visualItemRect is in viewport coordinates while the picture is of the
                          // whole tree, frame included, so the row is mapped across. The arrow
                          // sits in the first indentation step, left of the item's own rectangle.
                          const QPoint origin = tree->viewport()->mapTo(tree, QPoint(0, row.top()));
                          return QRect(origin.x(), origin.y(), tree->indentation(), row.height());
                      }};
    });
    QTest::newRow("header sort arrow") << Builder([](QWidget* h) {
        auto* table = new QTableWidget(2, 1, h);
        table->setHorizontalHeaderLabels({QStringLiteral("标题")});
        table->setFixedSize(240, 100);
        table->horizontalHeader()->setStretchLastSection(true);
        table->setSortingEnabled(true);
        table->sortByColumn(0, Qt::AscendingOrder);
        return Sample{table, [table] {
                          QHeaderView* header = table->horizontalHeader();
                          const QPoint origin = header->mapTo(table, QPoint(0, 0));
                          // Past the title text: only the sort arrow is drawn there.
                          return QRect(origin.x() + 60, origin.y(), header->width() - 60, header->height());
                      }};
    });
}

void TestControlDrawing::control_parts_are_drawn() {
    QFETCH(Builder, build);
    QWidget host;
    // Set before the control is built and measured, so its sizes already follow the style sheet.
    host.setStyleSheet(QimuWindow::_stylesheet());
    auto* layout = new QVBoxLayout(&host);
    const Sample sample = build(&host);
    layout->addWidget(sample.widget);
    layout->addStretch(1);
    host.resize(320, 200);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // Taken before clear() can run, because the comparison needs the picture with the mark in it.
    // grab() uses the control's own coordinates, as the glyph rectangles do.
    const QImage image = sample.widget->grab().toImage();
    const QRect glyph = sample.glyph();
    QVERIFY2(!glyph.isEmpty(), "no place for the glyph");
    if (sample.clear) {
        sample.clear();
        const QImage plain = sample.widget->grab().toImage();
        const double contrast = std::abs(grey(image, glyph) - grey(plain, glyph));
        QVERIFY2(contrast >= 70, qPrintable(QStringLiteral("mark differs by %1 grey levels").arg(contrast)));
        return;
    }
    QVERIFY2(ink(image, glyph) >= 4, qPrintable(QStringLiteral("blank at %1,%2 %3×%4")
                                                    .arg(glyph.x())
                                                    .arg(glyph.y())
                                                    .arg(glyph.width())
                                                    .arg(glyph.height())));
}

// The result card's menu button draws all three dots of its glyph, not only the middle one.
void TestControlDrawing::more_button_shows_three_dots() {
    QWidget host;
    host.setStyleSheet(QimuWindow::_stylesheet());
    auto* card = new QFrame(&host);
    card->setStyleSheet(AI_IMAGE_RESULT_CARD_STYLE);
    auto* button = new QToolButton(card);
    button->setObjectName(QStringLiteral("aiResultMoreButton"));
    button->setText(QStringLiteral("⋯"));
    button->setFixedSize(30, 30);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setMenu(new QMenu(button));
    host.resize(80, 80);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    const QImage image = button->grab().toImage();
    // On the 30 px button this square spans 3 to 26, leaving 3 px on each side so that the border
    // is not counted as a run. Dots that are cut off or run together change the count.
    QCOMPARE(ink_runs(image, QRect(3, 3, 24, 24)), 3);
}

QTEST_MAIN(TestControlDrawing)
#include "tst_control_drawing.moc"
