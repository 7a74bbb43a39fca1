/*
 * Checks a minimap by grabbing it as an image and sampling pixels, and by sending mouse presses
 * and comparing the resulting jumps. Board bundles a scene, a view and a map, but leaves the map
 * unbound: each test calls bind itself, with or without a view, before it relies on source_rect.
 * That rectangle is the link between the two halves, since both painting and pressing are scaled
 * from it. Painting uses an area inset by 5 px, pressing the whole 190 × 125 widget.
 */
#include <QApplication>
#include <QTest>

#include "boards/board_canvas_view.h"
#include "boards/board_card_item.h"
#include "boards/board_minimap.h"
#include "boards/card_kinds.h"
#include "library/theme.h"
#include "test_support.h"

using namespace qimu;

namespace {

const QColor BACKGROUND(0xF5, 0xF6, 0xF8);
const QColor BORDER(0xDF, 0xE2, 0xE7);
const QColor CARD(0xC7, 0xB7, 0x9D);

// Starts from a fresh note record and overwrites only its geometry. The scene owns the item after
// addItem, so callers may ignore the returned pointer.
BoardCardItem* add_card(QGraphicsScene& scene, QRectF box) {
    QVariantMap record = new_card_record("note");
    record.insert("x", box.x());
    record.insert("y", box.y());
    record.insert("width", box.width());
    record.insert("height", box.height());
    auto* item = new BoardCardItem(record);
    scene.addItem(item);
    return item;
}

// Member order matters: the view is initialised with the scene's address, so the scene has to be
// declared first, and it is then destroyed last, after the map and the view that refer to it.
struct Board {
    BoardGroupScene scene;
    BoardGraphicsView view{&scene};
    BoardMiniMap map;
    Board(QSize viewport = {800, 600}) {
        // A scene rectangle far larger than the cards leaves the view room to centre on a jump
        // target; with a tight one the scroll range would stop it short near the edges.
        scene.setSceneRect(-50000, -50000, 100000, 100000);
        // Without scroll bars and frame the viewport is exactly the size given to the view, which
        // the expected visible areas are computed from.
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setFrameShape(QFrame::NoFrame);
        view.resize(viewport);
        view.show();
    }
    QImage image() { return map.grab().toImage(); }
};

// QTest takes a null point for the widget's centre, so presses at (0, 0) are sent by hand.
void press_at(QWidget& widget, QPoint at) {
    QMouseEvent event(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// Allows 3 steps per channel, so slight rounding in painting passes while border, background and
// card colours remain distinct.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
}

}  // namespace

class TestMiniMap : public QObject {
    Q_OBJECT
private slots:
    void widget_settings();
    void empty_board_square();
    void wide_board_stretched();
    void press_maps_whole_widget_data();
    void press_maps_whole_widget();
    void press_without_binding_does_nothing();
};

void TestMiniMap::widget_settings() {
    BoardMiniMap map;
    QCOMPARE(map.size(), QSize(190, 125));
    QCOMPARE(map.minimumSize(), map.maximumSize());
    QCOMPARE(map.toolTip(), QStringLiteral("缩略导航图：点击跳转"));
    // Unbound: background and border only.
    const QImage image = map.grab().toImage();
    QVERIFY(near(image.pixelColor(0, 0), BORDER));
    QVERIFY(near(image.pixelColor(189, 124), BORDER));
    QVERIFY(near(image.pixelColor(188, 123), BACKGROUND));
    QVERIFY(near(image.pixelColor(95, 60), BACKGROUND));
}

void TestMiniMap::empty_board_square() {
    Board board({200, 150});
    board.view.setTransform(QTransform::fromScale(4, 4));
    board.view.centerOn(0, 0);
    board.map.bind(&board.scene, &board.view);
    // With no cards the source falls back to a square of 100 around the origin, so the scale is
    // never derived from an empty area.
    QCOMPARE(board.map.source_rect(), QRectF(-50, -50, 100, 100));
    // The visible 50 × 37.5 scene units around the origin: the middle half of the map across.
    const QImage image = board.image();
    QVERIFY(near(image.pixelColor(0, 0), BORDER));
    QVERIFY(near(image.pixelColor(20, 20), BACKGROUND));
    // The background has red 0xF5 and so fails the red limit; only a clearly blue line passes.
    const auto blue = [&](int x, int y) {
        const QColor px = image.pixelColor(x, y);
        return px.blue() > 200 && px.red() < 150;
    };
    // Left edge of the view's rectangle at scene x -25: 5 + 25 / 100 × 180 = 50.
    bool edge = false;
    // A few columns around the computed 50 are accepted because line width and antialiasing may
    // shift or spread the edge.
    for (int x = 48; x <= 52; ++x) edge = edge || blue(x, 62);
    QVERIFY(edge);
    // The centre lies inside the view's rectangle, so this shows that it is not filled with solid
    // blue.
    QVERIFY(!blue(95, 62));
}

void TestMiniMap::wide_board_stretched() {
    Board board;
    add_card(board.scene, {0, 0, 2000, 100});
    add_card(board.scene, {2000, 0, 2000, 100});
    board.map.bind(&board.scene, nullptr);
    // The cards span 4000 × 100. The paint margin of 6 and a further 50 on every side give a width
    // of 4000 + 12 + 100 = 4112 and a height of 100 + 12 + 100 = 212.
    const QRectF source = board.map.source_rect();
    // Card bounds include their paint margin of 6.
    QCOMPARE(source, QRectF(-56, -56, 4112, 212));
    const QImage image = board.image();
    // Cards fill the map from side to side and the middle half of its height.
    QVERIFY(near(image.pixelColor(10, 62), CARD));
    // Each axis has its own scale. Down the map, 115 px cover 212 units, so the cards run from
    // about 5 + 56 / 212 × 115 = 35 to 5 + 156 / 212 × 115 = 90: rows 40 and 85 hit them, rows 12
    // and 116 miss.
    QVERIFY(near(image.pixelColor(180, 62), CARD));
    QVERIFY(near(image.pixelColor(95, 40), CARD));
    QVERIFY(near(image.pixelColor(95, 85), CARD));
    QVERIFY(near(image.pixelColor(95, 12), BACKGROUND));
    QVERIFY(near(image.pixelColor(95, 116), BACKGROUND));
}

void TestMiniMap::press_maps_whole_widget_data() {
    QTest::addColumn<QPoint>("press");
    QTest::newRow("top left pixel") << QPoint(0, 0);
    QTest::newRow("centre") << QPoint(95, 62);
    QTest::newRow("bottom right pixel") << QPoint(189, 124);
}

void TestMiniMap::press_maps_whole_widget() {
    QFETCH(QPoint, press);
    Board board;
    add_card(board.scene, {1000, 2000, 3000, 1500});
    board.map.bind(&board.scene, &board.view);
    board.map.show();
    const QRectF source = board.map.source_rect();
    QList<QPointF> jumps;
    connect(&board.map, &BoardMiniMap::jumped, this, [&](const QPointF& p) { jumps << p; });
    press_at(board.map, press);
    // The whole widget spreads over the source, not the 5-px-inset area the map is painted in.
    const QPointF expected(source.left() + press.x() / 190.0 * source.width(),
                           source.top() + press.y() / 125.0 * source.height());
    QCOMPARE(jumps.size(), 1);
    QVERIFY(std::abs(jumps.first().x() - expected.x()) < 1e-6);
    QVERIFY(std::abs(jumps.first().y() - expected.y()) < 1e-6);
    // The view scrolls by whole pixels and the viewport's centre is an integer point, so the
    // centre can only be matched to within a small distance, unlike the emitted position above.
    const QPointF centre = board.view.mapToScene(board.view.viewport()->rect().center());
    QVERIFY2(QLineF(centre, expected).length() <= 2,
             qPrintable(QStringLiteral("%1,%2").arg(centre.x()).arg(centre.y())));
    // Moving with the button held does not move the view.
    QTest::mouseMove(&board.map, QPoint(20, 20));
    QCOMPARE(jumps.size(), 1);
}

void TestMiniMap::press_without_binding_does_nothing() {
    BoardMiniMap map;
    map.show();
    QList<QPointF> jumps;
    connect(&map, &BoardMiniMap::jumped, this, [&](const QPointF& p) { jumps << p; });
    QTest::mouseClick(&map, Qt::LeftButton, {}, QPoint(50, 50));
    BoardGroupScene scene;
    // A scene without a view still counts as not bound for pressing, so the second click must be
    // as silent as the first; the single check below covers both.
    map.bind(&scene, nullptr);
    QTest::mouseClick(&map, Qt::LeftButton, {}, QPoint(50, 50));
    QVERIFY(jumps.isEmpty());
}

QTEST_MAIN(TestMiniMap)
#include "tst_minimap.moc"
