/*
 * Lays out boxes of fixed hints in a FlowLayout and checks how the width left on a line is shared
 * out and where lines break. The data rows give hints, policies, maximums and the row's width; the
 * test builds one box per entry, forces the layout and compares the resulting widths and
 * positions.
 */
#include <QTest>
#include <QWidget>

#include "core/flow_layout.h"

using namespace qimu;

namespace {

class Sized : public QWidget {
public:
    Sized(QWidget* parent, int width) : QWidget(parent), width_(width) {}
    // The fixed height of 20 makes a box's line readable from its y alone.
    QSize sizeHint() const override { return {width_, 20}; }

private:
    int width_;
};

}  // namespace

class TestFlowLayout : public QObject {
    Q_OBJECT
private slots:
    void spare_width_data();
    void spare_width();
};

// Per box: its preferred width, whether it expands sideways, its maximum width; then the width of
// the row, and the width each box is given and the line it lands on.
void TestFlowLayout::spare_width_data() {
    QTest::addColumn<QList<int>>("hints");
    QTest::addColumn<QList<int>>("expanding");
    QTest::addColumn<QList<int>>("maximums");
    QTest::addColumn<int>("width");
    QTest::addColumn<QList<int>>("widths");
    QTest::addColumn<QList<int>>("lines");
    const int any = QWIDGETSIZE_MAX;
    QTest::newRow("nothing expands: hints kept") << QList<int>{100, 100} << QList<int>{0, 0} << QList<int>{any, any}
                                                 << 400 << QList<int>{100, 100} << QList<int>{0, 0};
    // Two gaps of 6 and the two plain boxes leave 500 - 12 - 200 = 288 for the middle one.
    QTest::newRow("a search field takes the rest of its line")
        << QList<int>{100, 150, 100} << QList<int>{0, 1, 0} << QList<int>{any, any, any} << 500
        << QList<int>{100, 288, 100} << QList<int>{0, 0, 0};
    // 401 - 12 - 100 = 289 for two boxes; the odd pixel goes to the later one, hence 144 and 145.
    QTest::newRow("two share the rest") << QList<int>{100, 100, 100} << QList<int>{1, 0, 1} << QList<int>{any, any, any}
                                        << 401 << QList<int>{144, 100, 145} << QList<int>{0, 0, 0};
    // An even split of 394 would give 197 each; the first stops at 120 and the second gets 274.
    QTest::newRow("a maximum width leaves the rest to the next")
        << QList<int>{100, 100} << QList<int>{1, 1} << QList<int>{120, any} << 400 << QList<int>{120, 274}
        << QList<int>{0, 0};
    // 200 + 6 + 200 exceeds 300, and so does 200 + 6 + 100, so the third box has a line to itself.
    QTest::newRow("the rest of the line the item wrapped to")
        << QList<int>{200, 200, 100} << QList<int>{0, 0, 1} << QList<int>{any, any, any} << 300
        << QList<int>{200, 200, 300} << QList<int>{0, 1, 2};
}

void TestFlowLayout::spare_width() {
    QFETCH(QList<int>, hints);
    QFETCH(QList<int>, expanding);
    QFETCH(QList<int>, maximums);
    QFETCH(int, width);
    QFETCH(QList<int>, widths);
    QFETCH(QList<int>, lines);
    QWidget host;
    auto* layout = new FlowLayout(&host, 6, 4);
    QList<QWidget*> boxes;
    for (int i = 0; i < hints.size(); ++i) {
        auto* widget = new Sized(&host, hints[i]);
        widget->setMaximumWidth(maximums[i]);
        widget->setSizePolicy(expanding[i] ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
        layout->addWidget(widget);
        boxes << widget;
    }
    host.resize(width, 200);
    host.show();
    layout->activate();
    for (int i = 0; i < boxes.size(); ++i) {
        QCOMPARE(boxes[i]->width(), widths[i]);
        QCOMPARE(boxes[i]->y(), lines[i] * 24);
    }
}

QTEST_MAIN(TestFlowLayout)
#include "tst_flow_layout.moc"
