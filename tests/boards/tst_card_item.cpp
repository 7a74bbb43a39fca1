/*
 * Exercises the board's card item from outside: a record goes in as a map, pointer events and
 * setters act on the item, and the result is read back from its rectangle, position, shape and
 * record. card() builds the record, and drag() sends press, move and release through send()
 * straight to the item, so neither a view nor hit testing takes part; drag_moves_only_unlocked
 * goes through a shown view instead. Slots ending in _data supply the rows for the test of the
 * same name. An item must be in a scene before events can reach it, and the scene then owns it.
 */
#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QTextBlock>
#include <QTest>

#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "library/theme.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The position is fixed at (100, 100), so a test that expects a shift can write it as a plain
// difference, such as 100 - 34 for the arrow that grows to the left.
QVariantMap card(const QString& kind, double width, double height, const QVariantMap& data = {},
                 const QVariantMap& style = {}) {
    return {{"id", "c1"},       {"item_type", kind},       {"x", 100.0},    {"y", 100.0}, {"width", width},
            {"height", height}, {"structured_data", data}, {"style", style}};
}

// Delivers one pointer event straight to the item, at a point in the item's own coordinates.
void send(QGraphicsScene& scene, BoardCardItem& item, QEvent::Type type, QPointF local,
          Qt::MouseButton button = Qt::LeftButton) {
    QGraphicsSceneMouseEvent event(type);
    // Qt names the button on press and release and lists what is still held in buttons(). A move
    // therefore has no button but holds the given one, while a release names it and holds nothing.
    event.setButton(type == QEvent::GraphicsSceneMouseMove ? Qt::NoButton : button);
    event.setButtons(type == QEvent::GraphicsSceneMouseRelease ? Qt::NoButton : Qt::MouseButtons(button));
    event.setPos(local);
    event.setScenePos(item.mapToScene(local));
    // The button-down and last positions are the current point too, so the event carries no
    // travelled distance: subtracting either from the current position gives zero.
    event.setButtonDownPos(button, local);
    event.setButtonDownScenePos(button, item.mapToScene(local));
    event.setLastScenePos(item.mapToScene(local));
    event.setAccepted(false);
    // The scene hands the event to this item without asking what lies under the point, so neither
    // shape() nor stacking order decides who receives it. The item must already belong to this
    // scene.
    scene.sendEvent(&item, &event);
}

// A press at `from`, one move to `to` and a release there, all in the item's coordinates at the
// press (the move's local point is taken before the item changes its box).
void drag(QGraphicsScene& scene, BoardCardItem& item, QPointF from, QPointF to) {
    // Each call maps its local point to the scene afresh. If the move takes the item's x from 100
    // to 66, local (-10, 50) is scene (90, 150) for the move but (56, 150) for the release.
    send(scene, item, QEvent::GraphicsSceneMousePress, from);
    send(scene, item, QEvent::GraphicsSceneMouseMove, to);
    send(scene, item, QEvent::GraphicsSceneMouseRelease, to);
}

// Reads a point that the record stores as a list [x, y]. A missing or short list gives NaN, which
// equals no expected point, so an absent key fails the comparison instead of passing as (0, 0).
QPointF stored_point(const BoardCardItem& item, const char* key) {
    const QVariantList list = item.record().value("structured_data").toMap().value(key).toList();
    return list.size() >= 2 ? QPointF(list[0].toDouble(), list[1].toDouble()) : QPointF(qQNaN(), qQNaN());
}

QVariantList pt(double x, double y) { return {x, y}; }

}  // namespace

class TestCardItem : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this once before the first test, so the substitutions are in place before any
    // card is built.
    void initTestCase() { register_font_substitutions(); }

    void construction_growth_data() {
        QTest::addColumn<QVariantMap>("record");
        QTest::addColumn<int>("expected");  // -1: at least the layout's required height
        // The final height is the larger of the stored and the required one. An empty series plan
        // 470 wide needs 1426, so 300 and 760 both become 1426, while 2000 stays.
        QTest::newRow("series plan 470 empty grows to 1426") << card("series_plan", 470, 300) << 1426;
        QTest::newRow("series plan default 760 grows too") << card("series_plan", 470, 760) << 1426;
        QTest::newRow("series plan taller keeps") << card("series_plan", 470, 2000) << 2000;
        // 200 characters without a space have to wrap many times in a card 120 wide, which pushes
        // the required height well past the stored 100.
        QVariantMap wide_text{{"备注", QString(200, QChar(0x5B57))}, {"HEX", "#112233"}};
        QTest::newRow("colour card narrow grows") << card("color", 120, 100, wide_text) << -1;
        QTest::newRow("colour card taller keeps") << card("color", 280, 900) << 900;
        QTest::newRow("note never grows") << card("note", 280, 40) << 40;
    }
    void construction_growth() {
        QFETCH(QVariantMap, record);
        QFETCH(int, expected);
        BoardCardItem item(record);
        // The expected value here is the item's own answer, so comparing with it alone could not
        // show that anything grew. The bound of 180 does: the record asked for only 100.
        if (expected < 0) {
            QVERIFY(item.rect().height() > 180);
            QCOMPARE(item.rect().height(), double(item.color_required_height()));
        } else {
            QCOMPARE(item.rect().height(), double(expected));
        }
        // A height that grew must reach the record as well, or the record would go on describing a
        // box the item no longer has.
        QCOMPARE(item.record().value("height").toDouble(), item.rect().height());
    }

    void construction_reads_record() {
        // A stored size of 0 × 0 counts as no size, and the item falls back to 280 × 180.
        QVariantMap record = card("note", 0, 0);
        record.insert("rotation", 15.0);
        record.insert("z_index", 7.0);
        record.insert("opacity", 0.5);
        record.insert("is_locked", 1);
        BoardCardItem item(record);
        QCOMPARE(item.rect(), QRectF(0, 0, 280, 180));
        QCOMPARE(item.pos(), QPointF(100, 100));
        QCOMPARE(item.rotation(), 15.0);
        QCOMPARE(item.zValue(), 7.0);
        QCOMPARE(item.opacity(), 0.5);
        // Locking takes away moving but not selecting, so a locked card can still be picked.
        QVERIFY(!(item.flags() & QGraphicsItem::ItemIsMovable));
        QVERIFY(item.flags() & QGraphicsItem::ItemIsSelectable);
        // Unlocking has two effects that must stay together: the movable flag returns and the
        // record's is_locked becomes 0.
        item.set_locked(false);
        QVERIFY(item.flags() & QGraphicsItem::ItemIsMovable);
        QCOMPARE(item.record().value("is_locked").toInt(), 0);
        // The painted area is wider than the body by 6 on every side: 280 + 12 = 292 and 180 + 12
        // = 192. An arrow gets 36 instead, so 200 × 100 becomes 272 × 172.
        QCOMPARE(item.boundingRect(), QRectF(-6, -6, 292, 192));
        BoardCardItem arrow(card("arrow", 200, 100));
        QCOMPARE(arrow.boundingRect(), QRectF(-36, -36, 272, 172));
    }

    // Every row starts from a 300 × 200 card, a proportion of 1.5, and drags its lower right
    // corner by delta.
    void resize_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QPointF>("delta");
        QTest::addColumn<QSizeF>("expected");
        // The width would be 300 - 250 = 50 and stops at 80. The height follows from the
        // proportion, 80 / 1.5 = 53.3, and is allowed below the 60 that binds a note.
        QTest::newRow("image keeps proportion below 60")
            << "asset_image" << false << QPointF(-250, 0) << QSizeF(80, 80 / 1.5);
        // Only the horizontal travel counts for an image: 300 + 60 = 360 wide gives 240 high,
        // although the pointer also went up by 100.
        QTest::newRow("external image grows") << "external_image" << false << QPointF(60, -100) << QSizeF(360, 240);
        QTest::newRow("note clamps to 80 × 60") << "note" << false << QPointF(-250, -190) << QSizeF(80, 60);
        // The height stops at the general minimum of 60. The content-based height that applies
        // when a colour card is built does not limit a resize.
        QTest::newRow("colour card has no content minimum") << "color" << false << QPointF(0, -1000) << QSizeF(300, 60);
        QTest::newRow("locked card does not resize") << "note" << true << QPointF(50, 50) << QSizeF(300, 200);
        QTest::newRow("arrow corner is not a handle") << "arrow" << false << QPointF(50, 50) << QSizeF(300, 200);
        QTest::newRow("brush corner is not a handle") << "brush_stroke" << false << QPointF(50, 50) << QSizeF(300, 200);
    }
    void resize() {
        QFETCH(QString, kind);
        QFETCH(bool, locked);
        QFETCH(QPointF, delta);
        QFETCH(QSizeF, expected);
        QGraphicsScene scene;
        QVariantMap record = card(kind, 300, 200);
        record.insert("is_locked", locked ? 1 : 0);
        // The scene takes ownership in addItem and deletes the item when it goes out of scope, so
        // the test must not delete it.
        auto* item = new BoardCardItem(record);
        scene.addItem(item);
        // The grab point lies 5 inside the corner, and the expected sizes add delta to the old
        // size rather than to the pointer position: a move of 60 gives 360, not 355.
        const QPointF corner = item->rect().bottomRight() - QPointF(5, 5);
        drag(scene, *item, corner, corner + delta);
        QCOMPARE(item->rect().size().width(), expected.width());
        // 80 / 1.5 has no exact binary value, so the height is compared with a small tolerance.
        QVERIFY(qAbs(item->rect().height() - expected.height()) < 1e-9);
        QCOMPARE(item->record().value("width").toDouble(), item->rect().width());
        QCOMPARE(item->record().value("height").toDouble(), item->rect().height());
    }

    void resize_series_plan_keeps_required_height() {
        QGraphicsScene scene;
        auto* item = new BoardCardItem(card("series_plan", 470, 300));
        scene.addItem(item);
        const double required = item->rect().height();
        // The travel is 200 - 1421 = -1221, which would leave a height of 205. The required height
        // wins and the box stays as it was.
        drag(scene, *item, QPointF(465, required - 5), QPointF(465, 200));
        QCOMPARE(item->rect().height(), required);
        // Narrower means more rows of image tiles per section, so it must stay at least as high.
        drag(scene, *item, QPointF(465, required - 5), QPointF(200, required - 5));
        // The required height is asked for again at the new width, because the value kept from 470
        // would be too small a bound for a narrower card.
        QVERIFY(item->rect().height() >= item->series_required_height(item->rect().width()));
    }

    void arrow_box_grows_to_the_left() {
        QGraphicsScene scene;
        QVariantMap data{{"start", pt(8, 60)}, {"end", pt(252, 60)}};
        auto* item = new BoardCardItem(card("arrow", 260, 120, data));
        scene.addItem(item);
        item->setSelected(true);
        // The end goes beyond the left edge, so the box grows until that point lies 24 inside: 10
        // + 24 = 34. The item moves left by 34 and the width becomes 294. The local x of both ends
        // rises by 34, which leaves the start at the same place in the scene: 100 + 8 = 66 + 42.
        drag(scene, *item, QPointF(252, 60), QPointF(-10, 50));
        QCOMPARE(item->pos(), QPointF(100 - 34, 100));
        QCOMPARE(item->rect(), QRectF(0, 0, 294, 120));
        QCOMPARE(stored_point(*item, "start"), QPointF(42, 60));
        QCOMPARE(stored_point(*item, "end"), QPointF(24, 50));
        // A straight arrow keeps its middle handle at the midpoint.
        QCOMPARE(stored_point(*item, "control"), QPointF(33, 55));
        QCOMPARE(item->arrow_geometry().middle, QPointF(33, 55));
        QVERIFY(!item->arrow_geometry().curved);
        QCOMPARE(item->sync_record().value("x").toDouble(), 66.0);
    }

    void arrow_box_unchanged_inside_margin() {
        BoardCardItem item(card("arrow", 260, 120));
        // The call returns the point in the coordinates of the box as it is afterwards. Here the
        // point is more than 24 from each edge, so neither the box nor the point changes.
        QCOMPARE(item._expand_arrow_rect(QPointF(30, 40)), QPointF(30, 40));
        QCOMPARE(item.rect(), QRectF(0, 0, 260, 120));
        QCOMPARE(item.pos(), QPointF(100, 100));
    }

    void arrow_middle_handle_data() {
        QTest::addColumn<double>("offset");  // distance from the line through the ends
        QTest::addColumn<bool>("curved");
        QTest::newRow("within r snaps straight") << 7.0 << false;
        QTest::newRow("on the line") << 0.0 << false;
        QTest::newRow("one pixel beyond r curves") << 8.0 << true;
    }
    void arrow_middle_handle() {
        QFETCH(double, offset);
        QFETCH(bool, curved);
        QGraphicsScene scene;
        // Both ends lie at y = 60, so a vertical offset is exactly the distance from the line.
        QVariantMap data{{"start", pt(20, 60)}, {"end", pt(220, 60)}};
        // The arrow starts as a curve, so the rows that snap show that the style is rewritten to
        // straight and not merely left alone.
        QVariantMap style{{"line_type", "curve"}};
        auto* item = new BoardCardItem(card("arrow", 240, 120, data, style));
        scene.addItem(item);
        item->setSelected(true);
        QCOMPARE(item->_arrow_handle_radius(), 7.0);
        // The press hits the midpoint (120, 60), where the handle sits without a bend. The target
        // is also 10 further along the line; that part does not count towards snapping, and a
        // straight result returns to x = 120.
        drag(scene, *item, QPointF(120, 60), QPointF(130, 60 + offset));
        const QVariantMap stored = item->record().value("structured_data").toMap();
        const QString line_type = item->record().value("style").toMap().value("line_type").toString();
        QCOMPARE(line_type, curved ? QStringLiteral("curve") : QStringLiteral("straight"));
        QCOMPARE(stored_point(*item, "control"), curved ? QPointF(130, 60 + offset) : QPointF(120, 60));
        // The bend is the distance from the line with a sign, positive downwards for this arrow
        // from left to right. Snapping resets it to 0 together with the control point.
        QCOMPARE(stored.value("bend").toDouble(), curved ? offset : 0.0);
        QCOMPARE(item->arrow_geometry().curved, curved);
    }

    void arrow_end_moves_data() {
        QTest::addColumn<QString>("line_type");
        QTest::addColumn<QPointF>("middle");
        QTest::newRow("curved keeps its control") << "curve" << QPointF(120, 100);
        QTest::newRow("straight follows the midpoint") << "straight" << QPointF(130, 70);
    }
    void arrow_end_moves() {
        QFETCH(QString, line_type);
        QFETCH(QPointF, middle);
        QGraphicsScene scene;
        // A control point is stored in both rows, but only the curve uses it. The straight arrow
        // ignores (120, 100) and takes the midpoint of (40, 60) and (220, 80), which is (130, 70).
        QVariantMap data{{"start", pt(40, 60)}, {"end", pt(200, 60)}, {"control", pt(120, 100)}};
        auto* item = new BoardCardItem(card("arrow", 260, 160, data, {{"line_type", line_type}}));
        scene.addItem(item);
        item->setSelected(true);
        drag(scene, *item, QPointF(200, 60), QPointF(220, 80));
        QCOMPARE(stored_point(*item, "end"), QPointF(220, 80));
        QCOMPARE(item->arrow_geometry().middle, middle);
    }

    void arrow_without_points() {
        BoardCardItem item(card("arrow", 260, 120));
        const BoardCardItem::ArrowGeometry g = item.arrow_geometry();
        // Without stored points the ends come from the box: 8 in from the left and right edges, at
        // half the height.
        QCOMPARE(g.start, QPointF(8, 60));
        QCOMPARE(g.end, QPointF(252, 60));
        QCOMPARE(g.middle, QPointF(130, 60));
        QVERIFY(!g.curved);
        // A bend without "curve" stays straight.
        BoardCardItem bent(card("arrow", 260, 120, {{"bend", 30}}));
        QVERIFY(!bent.arrow_geometry().curved);
        // With the curve style the bend moves the middle away from the line: 60 + 30 = 90.
        BoardCardItem curve(card("arrow", 260, 120, {{"bend", 30}}, {{"line_type", "curve"}}));
        QVERIFY(curve.arrow_geometry().curved);
        QCOMPARE(curve.arrow_geometry().middle, QPointF(130, 90));
    }

    // The radius is 7 divided by the zoom, held between 5 and 70, so handles keep their size on
    // screen over a middle range. At 4.0 the quotient 1.75 is raised to 5; at 0.05 the quotient
    // 140 is cut to 70.
    void handle_radius_data() {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<double>("radius");
        QTest::newRow("400 %") << 4.0 << 5.0;
        QTest::newRow("100 %") << 1.0 << 7.0;
        QTest::newRow("50 %") << 0.5 << 14.0;
        QTest::newRow("5 % stops at 70") << 0.05 << 70.0;
    }
    void handle_radius() {
        QFETCH(double, zoom);
        QFETCH(double, radius);
        QGraphicsScene scene;
        auto* item = new BoardCardItem(card("arrow", 260, 120));
        scene.addItem(item);
        QGraphicsView view(&scene);
        // The item is not told the zoom. Setting the transform of a view on its scene is enough to
        // change the radius.
        view.setTransform(QTransform::fromScale(zoom, zoom));
        QCOMPARE(item->_arrow_handle_radius(), radius);
    }

    void arrow_hit_shape() {
        QGraphicsScene scene;
        auto* item = new BoardCardItem(card("arrow", 260, 120, {}, {{"line_width", 2}}));
        scene.addItem(item);
        QVERIFY(item->shape().contains(QPointF(130, 66)));   // within 7 of the line
        QVERIFY(!item->shape().contains(QPointF(130, 90)));  // far from it, inside the box
        QVERIFY(!item->shape().contains(QPointF(8, 75)));
        QGraphicsView view(&scene);
        // The point (8, 72) is 12 below the start, inside a handle of radius 14 but off the line.
        // It is hit only once the arrow is selected, so unselected arrows do not catch clicks
        // meant for what lies near their ends.
        view.setTransform(QTransform::fromScale(0.5, 0.5));  // handles of radius 14
        QVERIFY(!item->shape().contains(QPointF(8, 72)));
        item->setSelected(true);
        QVERIFY(item->shape().contains(QPointF(8, 72)));  // the start handle circle
        BoardCardItem brush(card("brush_stroke", 200, 200, {{"points", QVariantList{pt(10, 10), pt(190, 10)}}}));
        QVERIFY(brush.shape().contains(QPointF(100, 15)));
        QVERIFY(!brush.shape().contains(QPointF(100, 100)));
        // A stroke without points has no line to hit, so its whole box counts and it can still be
        // picked.
        BoardCardItem empty_brush(card("brush_stroke", 200, 200));
        QVERIFY(empty_brush.shape().contains(QPointF(100, 100)));
    }

    void table_cell_at_data() {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<int>("row");  // -1: none
        QTest::addColumn<int>("column");
        const QVariantMap plain{{"rows", 4}, {"columns", 3}};
        // Four rows and three columns over 300 × 144 make cells of 100 × 36. A point on an inner
        // border belongs to the cell to the right or below, while the outer right and bottom edges
        // still belong to the last cell.
        QTest::newRow("inner border belongs to the right") << plain << QPointF(100, 10) << 0 << 1;
        QTest::newRow("just left of the border") << plain << QPointF(99.9, 36) << 1 << 0;
        QTest::newRow("bottom right corner") << plain << QPointF(300, 144) << 3 << 2;
        QTest::newRow("outside") << plain << QPointF(301, 10) << -1 << -1;
        QVariantMap extra = plain;
        // Widths are shares of the card, not pixels. The fourth is dropped, and 50, 50 and 100
        // stretch from 200 to 300 as 75, 75 and 150, so x = 140 is in column 1 and x = 150 starts
        // column 2.
        extra.insert("column_widths", QVariantList{50, 50, 100, 999});
        QTest::newRow("extra widths ignored") << extra << QPointF(140, 0) << 0 << 1;
        QTest::newRow("extra widths ignored, last") << extra << QPointF(150, 0) << 0 << 2;
        QVariantMap few = plain;
        few.insert("column_widths", QVariantList{400});
        few.insert("row_heights", QVariantList{72});
        // 400, 100, 100 over 300 pixels: 200, 50, 50; 72, 36, 36, 36 over 144: 57.6, 28.8 ...
        QTest::newRow("missing widths pad with 100") << few << QPointF(199, 57) << 0 << 0;
        QTest::newRow("padded column") << few << QPointF(200, 58) << 1 << 1;
    }
    void table_cell_at() {
        QFETCH(QVariantMap, data);
        QFETCH(QPointF, point);
        QFETCH(int, row);
        QFETCH(int, column);
        BoardCardItem item(card("table", 300, 144, data));
        const auto cell = item.table_cell_at(point);
        if (row < 0) {
            QVERIFY(!cell);
        } else {
            // QVERIFY leaves the test when it fails, so the dereference below is reached only with
            // a cell.
            QVERIFY(cell);
            QCOMPARE(*cell, BoardCardItem::TableCell(row, column));
        }
    }

    void table_cell_at_other_kinds() {
        BoardCardItem note(card("note", 300, 144));
        QVERIFY(!note.table_cell_at(QPointF(10, 10)));
    }

    void table_range() {
        BoardCardItem item(card("table", 300, 144, {{"rows", 4}, {"columns", 3}}));
        // The two corners may come in any order; rows 0 to 2 and columns 0 to 1 give six cells.
        item.select_table_range({2, 1}, {0, 0});
        QCOMPARE(item._table_selected_cells,
                 (QSet<BoardCardItem::TableCell>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
        // With the third argument each cell of the range flips, so repeating the range clears it.
        // Below, (0, 1) lies in both ranges and drops out again. Without the argument the range
        // replaces the selection.
        item.select_table_range({2, 1}, {0, 0}, true);
        QVERIFY(item._table_selected_cells.isEmpty());
        item.select_table_range({0, 0}, {0, 1}, true);
        item.select_table_range({0, 1}, {0, 2}, true);
        QCOMPARE(item._table_selected_cells, (QSet<BoardCardItem::TableCell>{{0, 0}, {0, 2}}));
        item.select_table_range({3, 2}, {3, 2});
        QCOMPARE(item._table_selected_cells, (QSet<BoardCardItem::TableCell>{{3, 2}}));
    }

    void sync_record_after_changes() {
        QGraphicsScene scene;
        QVariantMap record = card("note", 280, 180);
        record.insert("custom_key", "kept");
        record.insert("structured_data", QVariantMap{{"unknown", QVariantList{1, 2}}});
        auto* item = new BoardCardItem(record);
        scene.addItem(item);
        // These are plain QGraphicsItem setters, which know nothing of the record; sync_record()
        // has to collect the values from the item.
        item->setPos(40, -20);
        item->setRotation(30);
        item->setRect(0, 0, 320, 210);
        item->setZValue(3);
        item->setOpacity(0.7);
        QVariantMap synced = item->sync_record();
        QCOMPARE(synced.value("x").toDouble(), 40.0);
        QCOMPARE(synced.value("y").toDouble(), -20.0);
        QCOMPARE(synced.value("width").toDouble(), 320.0);
        QCOMPARE(synced.value("height").toDouble(), 210.0);
        QCOMPARE(synced.value("rotation").toDouble(), 30.0);
        QCOMPARE(synced.value("z_index").toDouble(), 3.0);
        QCOMPARE(synced.value("opacity").toDouble(), 0.7);
        QCOMPARE(synced.value("custom_key").toString(), QStringLiteral("kept"));
        QCOMPARE(synced.value("structured_data").toMap().value("unknown").toList().size(), 2);
        // The copy is the caller's own.
        synced.insert("title", "changed");
        QVERIFY(item->record().value("title").toString().isEmpty());
        // The body rectangle of a rotated card is its scene bounding box, without paint margins.
        const QRectF body = item->scene_body_rect();
        // At 30 degrees the width is 320 · cos 30 + 210 · sin 30, about 382, and the height 320 ·
        // sin 30 + 210 · cos 30, about 342.
        QVERIFY(body.width() > 320 && body.height() > 210);
        QCOMPARE(body, item->mapRectToScene(QRectF(0, 0, 320, 210)));
    }

    void drag_moves_only_unlocked() {
        QGraphicsScene scene;
        QGraphicsView view(&scene);
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* item = new BoardCardItem(card("note", 200, 120));
        scene.addItem(item);
        view.centerOn(item);
        const QPoint at = view.mapFromScene(item->mapToScene(QPointF(50, 50)));
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at);
        // The move is built by hand so that it reports the left button as held; the default item
        // handling moves nothing without that. The view is not scaled, so 40 × 30 pixels are also
        // 40 × 30 scene units.
        QMouseEvent move(QEvent::MouseMove, QPointF(at + QPoint(40, 30)),
                         view.viewport()->mapToGlobal(QPointF(at + QPoint(40, 30))), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at + QPoint(40, 30));
        QCOMPARE(item->pos(), QPointF(140, 130));
        item->set_locked(true);
        // The card has moved, so the grab point must be mapped again or the second press could
        // miss it.
        const QPoint again = view.mapFromScene(item->mapToScene(QPointF(50, 50)));
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, again);
        QMouseEvent move2(QEvent::MouseMove, QPointF(again + QPoint(40, 30)),
                          view.viewport()->mapToGlobal(QPointF(again + QPoint(40, 30))), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move2);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, again + QPoint(40, 30));
        QCOMPARE(item->pos(), QPointF(140, 130));
        QVERIFY(item->isSelected());
    }

    void wrapped_line_count_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("characters");
        QTest::addColumn<int>("lines");
        // The break ends the first line, and 60 characters at 27 per line need three more, which
        // makes four.
        QTest::newRow("one char, break, 60 chars") << QVariant("x\n" + QString(60, 'y')) << 27 << 4;
        QTest::newRow("empty is one line") << QVariant(QString()) << 27 << 1;
        QTest::newRow("null is one line") << QVariant() << 27 << 1;
        QTest::newRow("exactly full") << QVariant(QString(27, QChar(0x5B57))) << 27 << 1;
        QTest::newRow("one over") << QVariant(QString(28, 'a')) << 27 << 2;
        // Each emoji takes two UTF-16 units. Counting units would give 6 and two lines; counting
        // code points gives 3, which just fits.
        QTest::newRow("code points, not units") << QVariant(QString::fromUcs4(U"😀😀😀")) << 3 << 1;
        QTest::newRow("empty lines count") << QVariant("a\n\nb") << 27 << 3;
    }
    void wrapped_line_count() {
        QFETCH(QVariant, value);
        QFETCH(int, characters);
        QFETCH(int, lines);
        QCOMPARE(BoardCardItem::_wrapped_line_count(value, characters), lines);
    }

    void series_height_follows_images() {
        // Four positioning images fill one row of four tiles, so the add tile needs a second row.
        QVariantList four;
        // No image files exist for these paths, so the height must follow from the number of
        // entries alone.
        for (int i = 0; i < 4; ++i) four.append(QVariantMap{{"attachment_path", QString("p%1.png").arg(i)}});
        BoardCardItem plan(card("series_plan", 470, 300, {{"section_images", QVariantMap{{"positioning", four}}}}));
        QCOMPARE(plan.rect().height(), 1426.0 + 82);
        // Edits go through update_record and the kept height follows.
        plan.update_record([](QVariantMap& r) { r.insert("text_content", "x"); });
        // Text of one line adds 18 + 8 to the height with the extra tile row: 1426 + 82 + 26 =
        // 1534.
        QCOMPARE(plan.series_required_height(), 1426 + 82 + 18 + 8);
    }

    void free_text_document_style() {
        BoardCardItem item(card(
            "free_text", 300, 100, {},
            {{"font_size", 500}, {"alignment", "center"}, {"color", "#123456"}, {"font_family", "Noto Sans CJK SC"}}));
        // The text must not be empty, because the colour is read from the first fragment and an
        // empty block has none.
        item.update_record([](QVariantMap& r) { r.insert("text_content", "hello"); });
        auto document = item.free_text_document(120);
        // The stored size of 500 is cut to 200, and the text width comes from the argument, not
        // from the card's 300.
        QCOMPARE(document->defaultFont().pointSizeF(), 200.0);
        QCOMPARE(document->textWidth(), 120.0);
        QCOMPARE(document->firstBlock().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
        QCOMPARE(document->firstBlock().begin().fragment().charFormat().foreground().color(), QColor("#123456"));
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestCardItem)
#include "tst_card_item.moc"
