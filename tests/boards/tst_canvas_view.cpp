/*
 * Drives a real, shown board view with synthetic mouse, wheel, key and drag events and checks the
 * signals, selections, scroll positions and pixels that result. Most tests build a fresh Canvas,
 * whose constructor puts scene origin at the viewport corner, so scene coordinates can be turned
 * into pointer positions through at(). Canvas logs a set of view signals by name in order and
 * keeps creation payloads; tests that need other signals connect their own lambdas. Cards must be
 * painted once before hit tests that rely on regions recorded while painting. The last tests use
 * the inline editors and the pipette cursor without a canvas.
 */
#include <QApplication>
#include <QGraphicsProxyWidget>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTest>

#include "boards/board_canvas_view.h"
#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "library/theme.h"
#include "test_support.h"
#include "views/asset_drag.h"

using namespace qimu;

namespace {

// Starts from the defaults of new_card_record(), then fixes id, geometry and stacking so that
// tests can compute with known numbers. The box is in scene coordinates. Tests that need further
// keys, such as group_id, insert them into the returned map before making the card.
QVariantMap card_record(const QString& id, const QString& kind, QRectF box, double z = 0,
                        const QVariantMap& data = {}) {
    QVariantMap record = new_card_record(kind);
    record.insert("id", id);
    record.insert("x", box.x());
    record.insert("y", box.y());
    record.insert("width", box.width());
    record.insert("height", box.height());
    record.insert("z_index", z);
    // The entries are laid over the kind's default structured_data key by key. Replacing the whole
    // map would lose defaults that the caller did not name.
    if (!data.isEmpty()) {
        QVariantMap merged = record.value("structured_data").toMap();
        for (auto it = data.begin(); it != data.end(); ++it) merged.insert(it.key(), it.value());
        record.insert("structured_data", merged);
    }
    return record;
}

// A scene and a shown view at 100 % with the scene origin at the viewport's top left corner.
struct Canvas {
    // The scene is declared before the view because the view is built with its address. Members
    // are destroyed in reverse order, so the view also goes before the scene it shows.
    BoardGroupScene scene;
    BoardGraphicsView view{&scene};
    QStringList events;  // signal names in the order they came
    QList<QVariantMap> creations;

    Canvas() {
        // The large rectangle gives the scroll bars plenty of range on both sides of the origin.
        // With a small one, scrolling the origin into the corner or panning by an exact number of
        // pixels could be stopped at a limit.
        scene.setSceneRect(-50000, -50000, 100000, 100000);
        view.resize(800, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Scrolling by the origin's current viewport position brings it to 0. If the origin sits
        // at viewport x 400, the bar moves up by 400 and the contents shift left by the same
        // amount. The vertical bar is handled the same way.
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() +
                                             int(view.mapFromScene(QPointF(0, 0)).x()));
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() +
                                           int(view.mapFromScene(QPointF(0, 0)).y()));
        // Calling note("x") returns a second lambda that appends "x" when the signal fires. The
        // name is kept as a pointer, which works because the callers pass string literals.
        const auto note = [this](const char* name) { return [this, name] { events << name; }; };
        QObject::connect(&view, &BoardGraphicsView::canvas_pointer_pressed, &view,
                         [this](QGraphicsItem*, Qt::MouseButton) { events << "canvas_pointer_pressed"; });
        QObject::connect(&view, &BoardGraphicsView::creation_tool_cancelled, &view, note("creation_tool_cancelled"));
        QObject::connect(&view, &BoardGraphicsView::eyedropper_cancelled, &view, note("eyedropper_cancelled"));
        QObject::connect(&view, &BoardGraphicsView::interaction_started, &view, note("interaction_started"));
        QObject::connect(&view, &BoardGraphicsView::interaction_finished, &view, note("interaction_finished"));
        QObject::connect(&view, &BoardGraphicsView::object_creation_requested, &view, [this](const QVariantMap& map) {
            events << "object_creation_requested";
            creations << map;
        });
    }

    // addItem() hands the card to the scene, which deletes it at the end. The returned pointer is
    // for the test's use, and deleting the card earlier is allowed because an item removes itself
    // from its scene.
    BoardCardItem* add(const QVariantMap& record) {
        auto* item = new BoardCardItem(record);
        scene.addItem(item);
        return item;
    }
    // The result is in whole viewport pixels. At 100 % with the origin in the corner, scene point
    // (100, 100) is pixel (100, 100); after scrolling or zooming the mapping still holds, apart
    // from rounding.
    QPoint at(QPointF scene_point) const { return view.mapFromScene(scene_point); }
    // Paints once so that cards leave their hit regions.
    void paint() { view.viewport()->grab(); }
    QWidget* vp() { return view.viewport(); }
};

// Sends one wheel step with an empty pixel delta, so the angle delta is the sole measure of the
// movement. The event goes to the viewport, where a scroll area receives its pointer events, and
// sendEvent() returns after it has been handled, so callers can check the outcome at once.
void wheel(BoardGraphicsView& view, QPoint at, QPoint angle) {
    QWheelEvent event(at, view.viewport()->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
}

// Enter, one move and the drop; `moved` tells whether the move was accepted (what the desktop
// asks before it lets the user drop), `dropped` whether the drop was.
void send_drop(BoardGraphicsView& view, QPoint at, const QString& format, const QByteArray& payload, bool* moved,
               bool* dropped) {
    // One QMimeData serves all three events. The events hold just a pointer to it, so it has to
    // outlive them.
    QMimeData mime;
    mime.setData(format, payload);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Cleared beforehand so that a true result can come from a handler alone and not from the
    // event's initial state. The drop below is treated the same way.
    move.setAccepted(false);
    QApplication::sendEvent(view.viewport(), &move);
    *moved = move.isAccepted();
    QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(view.viewport(), &drop);
    *dropped = drop.isAccepted();
}

}  // namespace

// Qt Test finds the tests as private slots. A slot ending in _data is not a test of its own: it
// fills the table for the slot of the same name, which then runs once per row and reads its
// columns with QFETCH. Each run builds its objects anew, so rows do not influence one another
// through a view.
class TestCanvasView : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so the font substitutions are in place before a card or
    // editor is created.
    void initTestCase() { register_font_substitutions(); }

    void construction_settings();
    void wheel_zoom_data();
    void wheel_zoom();
    void right_click_cancels_armed_tool_data();
    void right_click_cancels_armed_tool();
    void creation_payloads_data();
    void creation_payloads();
    void space_with_arrow_tool_draws_and_middle_button_pans();
    void todo_check_zone_data();
    void todo_check_zone();
    void press_passes_through_to_card_beneath();
    void eyedropper_picks_colour_card_value();
    void drop_payloads_data();
    void drop_payloads();
    void double_click_routes_data();
    void double_click_routes();
    void group_frames();
    void group_frame_painted_in_strips_equals_whole_data();
    void group_frame_painted_in_strips_equals_whole();
    void kept_frame_layer_follows_the_frames();
    void group_frame_repainted_where_it_was_and_goes_data();
    void group_frame_repainted_where_it_was_and_goes();
    void return_to_basic_signal_order();
    void pipette_cursor_data();
    void pipette_cursor();
    void line_editor_keys_data();
    void line_editor_keys();
    void editors_commit_once();
};

void TestCanvasView::construction_settings() {
    Canvas c;
    QCOMPARE(c.view.dragMode(), QGraphicsView::RubberBandDrag);
    // With NoAnchor Qt does not move the contents when the transform changes. Keeping the point
    // under the pointer in place is therefore the view's own work, which wheel_zoom() checks.
    QCOMPARE(c.view.transformationAnchor(), QGraphicsView::NoAnchor);
    QCOMPARE(c.view.resizeAnchor(), QGraphicsView::AnchorViewCenter);
    QCOMPARE(c.view.viewportUpdateMode(), QGraphicsView::BoundingRectViewportUpdate);
    QVERIFY(c.view.acceptDrops());
    QVERIFY(c.view.renderHints().testFlag(QPainter::SmoothPixmapTransform));
}

// One event is one step by a factor of 1.15, whatever the size of the delta, and the scale stays
// within 0.1 and 4.0. A positive vertical delta zooms in; anything else counts as zooming out.
void TestCanvasView::wheel_zoom_data() {
    QTest::addColumn<double>("start");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<double>("expected");
    QTest::newRow("in from 100 %") << 1.0 << QPoint(0, 120) << 1.15;
    QTest::newRow("out from 100 %") << 1.0 << QPoint(0, -120) << 1.0 / 1.15;
    QTest::newRow("a small delta is still one step") << 1.0 << QPoint(0, 1) << 1.15;
    QTest::newRow("in at 400 % keeps 400 %") << 4.0 << QPoint(0, 120) << 4.0;
    QTest::newRow("out at 10 % keeps 10 %") << 0.1 << QPoint(0, -120) << 0.1;
    QTest::newRow("horizontal delta zooms out") << 1.0 << QPoint(120, 0) << 1.0 / 1.15;
    // The vertical delta is not positive, so this is a step out: 2.0 / 1.15 is about 1.739. The
    // horizontal row above gets there the same way, since its vertical part is 0 too.
    QTest::newRow("zero delta zooms out") << 2.0 << QPoint(0, 0) << 2.0 / 1.15;
}

void TestCanvasView::wheel_zoom() {
    QFETCH(double, start);
    QFETCH(QPoint, angle);
    QFETCH(double, expected);
    Canvas c;
    // The scale is set on the transform directly, so the wheel handling has to start from the
    // view's actual state. centerOn() comes after it because the scroll ranges depend on the
    // scale.
    c.view.setTransform(QTransform::fromScale(start, start));
    c.view.centerOn(QPointF(300, 200));
    const QPoint pointer(210, 170);
    // The scene point is taken before the wheel event and mapped back after it. The pointer lies
    // away from the viewport centre, so a zoom about the centre would move this point and fail.
    const QPointF under = c.view.mapToScene(pointer);
    QList<double> emitted;
    connect(&c.view, &BoardGraphicsView::scale_changed, this, [&](double f) { emitted << f; });
    const int h = c.view.horizontalScrollBar()->value(), v = c.view.verticalScrollBar()->value();
    wheel(c.view, pointer, angle);
    // scale_changed is expected exactly once in each row, including those where the scale is at
    // its limit and stays the same.
    QCOMPARE(emitted.size(), 1);
    QVERIFY(qFuzzyCompare(emitted.first(), expected));
    QVERIFY(qFuzzyCompare(c.view.scale_value(), expected));
    // The point under the pointer stays where it was (within a pixel of rounding).
    const QPointF now = c.view.mapFromScene(under);
    // Scroll bars hold whole pixels, so the point cannot be restored exactly at every scale. A
    // little more than one pixel per axis is allowed.
    QVERIFY2(std::abs(now.x() - pointer.x()) <= 1.01 && std::abs(now.y() - pointer.y()) <= 1.01,
             qPrintable(QStringLiteral("%1,%2").arg(now.x()).arg(now.y())));
    // At a limit nothing may move at all. This is stricter than the tolerance above, which would
    // let a creep of one pixel per wheel step pass.
    if (qFuzzyCompare(start, expected)) {
        QCOMPARE(c.view.horizontalScrollBar()->value(), h);
        QCOMPARE(c.view.verticalScrollBar()->value(), v);
    }
}

// The press is announced before the tool is given up, so a listener to canvas_pointer_pressed
// hears of the click first. The eyedropper has a cancel signal of its own.
void TestCanvasView::right_click_cancels_armed_tool_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("brush") << "brush_stroke" << QStringList{"canvas_pointer_pressed", "creation_tool_cancelled"};
    QTest::newRow("todo") << "todo" << QStringList{"canvas_pointer_pressed", "creation_tool_cancelled"};
    QTest::newRow("eyedropper") << "eyedropper" << QStringList{"canvas_pointer_pressed", "eyedropper_cancelled"};
}

void TestCanvasView::right_click_cancels_armed_tool() {
    QFETCH(QString, mode);
    QFETCH(QStringList, expected);
    Canvas c;
    if (mode == "eyedropper")
        c.view.start_eyedropper();
    else
        c.view.set_creation_tool(mode);
    // Drops whatever arming the tool has logged, so that the comparison covers the right click
    // alone.
    c.events.clear();
    QTest::mousePress(c.vp(), Qt::RightButton, {}, QPoint(100, 100));
    QTest::mouseRelease(c.vp(), Qt::RightButton, {}, QPoint(100, 100));
    // Just the first two signals and their order are fixed. Releasing the button may add further
    // ones, which this test does not restrict apart from a creation request.
    QCOMPARE(c.events.mid(0, 2), expected);
    QVERIFY(!c.events.contains("object_creation_requested"));
    QVERIFY(c.view.creation_tool().isEmpty());
    QVERIFY(!c.view.eyedropper_active());
}

// Drag tools report start, end and a list of points, while click tools report a position. The
// points column both gives the expected list length and selects which form of payload is checked.
void TestCanvasView::creation_payloads_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QPointF>("from");
    QTest::addColumn<QPointF>("to");
    QTest::addColumn<int>("points");  // -1: a click tool (position only)
    QTest::newRow("arrow drag has no points") << "arrow" << QPointF(100, 100) << QPointF(300, 180) << 0;
    QTest::newRow("brush without movement: start and end")
        << "brush_stroke" << QPointF(120, 90) << QPointF(120, 90) << 2;
    QTest::newRow("todo click") << "todo" << QPointF(150, 150) << QPointF(150, 150) << -1;
    QTest::newRow("free text click") << "free_text" << QPointF(40, 60) << QPointF(40, 60) << -1;
}

void TestCanvasView::creation_payloads() {
    QFETCH(QString, tool);
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    QFETCH(int, points);
    Canvas c;
    c.view.set_creation_tool(tool);
    QTest::mousePress(c.vp(), Qt::LeftButton, {}, c.at(from));
    // Without movement no move event is sent. The brush row then depends on press and release
    // alone and must still give two points, here (120, 90) twice, so that a dot is a valid stroke.
    if (from != to) QTest::mouseMove(c.vp(), c.at(to));
    QTest::mouseRelease(c.vp(), Qt::LeftButton, {}, c.at(to));
    QCOMPARE(c.creations.size(), 1);
    const QVariantMap payload = c.creations.first();
    QCOMPARE(payload.value("tool").toString(), tool);
    if (points < 0) {
        // QVariantMap returns its keys sorted, so this comparison also shows that a click payload
        // holds nothing besides these two entries.
        QCOMPARE(payload.keys(), (QStringList{"position", "tool"}));
        QCOMPARE(payload.value("position").toPointF(), from);
    } else {
        QCOMPARE(payload.value("start").toPointF(), from);
        QCOMPARE(payload.value("end").toPointF(), to);
        // A missing key reads as an empty list as well, so the arrow row accepts a payload with no
        // points entry or with an empty one.
        const QVariantList list = payload.value("points").toList();
        QCOMPARE(list.size(), points);
        if (points == 2) {
            QCOMPARE(list[0].toPointF(), from);
            QCOMPARE(list[1].toPointF(), to);
        }
    }
    // The view keeps the tool armed; the workspace disarms it.
    QCOMPARE(c.view.creation_tool(), tool);
    // A drag's release is the view's own; a click tool's release goes the default way.
    QCOMPARE(c.events.contains("interaction_finished"), points < 0);
}

void TestCanvasView::space_with_arrow_tool_draws_and_middle_button_pans() {
    Canvas c;
    c.view.set_creation_tool("arrow");
    // Keys are sent to the view itself, whereas mouse events go to its viewport.
    QTest::keyPress(&c.view, Qt::Key_Space);
    QVERIFY(c.view.space_held());
    // An unchanged scroll position after the drag shows that the armed tool wins over Space: the
    // left button draws instead of panning.
    const int h = c.view.horizontalScrollBar()->value();
    QTest::mousePress(c.vp(), Qt::LeftButton, {}, c.at({100, 100}));
    QTest::mouseMove(c.vp(), c.at({200, 100}));
    QTest::mouseRelease(c.vp(), Qt::LeftButton, {}, c.at({200, 100}));
    QCOMPARE(c.creations.size(), 1);
    QCOMPARE(c.creations.first().value("tool").toString(), QStringLiteral("arrow"));
    QCOMPARE(c.view.horizontalScrollBar()->value(), h);
    QTest::keyRelease(&c.view, Qt::Key_Space);

    // The middle button pans with a tool armed and in basic operation alike.
    for (const QString& tool : {QStringLiteral("arrow"), QString()}) {
        c.view.set_creation_tool(tool);
        const int before_h = c.view.horizontalScrollBar()->value();
        const int before_v = c.view.verticalScrollBar()->value();
        QTest::mousePress(c.vp(), Qt::MiddleButton, {}, QPoint(300, 300));
        QVERIFY(c.view.panning());
        QTest::mouseMove(c.vp(), QPoint(260, 330));
        QTest::mouseRelease(c.vp(), Qt::MiddleButton, {}, QPoint(260, 330));
        QVERIFY(!c.view.panning());
        // The contents follow the pointer, so the bars move the opposite way. The pointer goes
        // from (300, 300) to (260, 330), which is 40 left and 30 down: horizontal plus 40,
        // vertical minus 30.
        QCOMPARE(c.view.horizontalScrollBar()->value(), before_h + 40);
        QCOMPARE(c.view.verticalScrollBar()->value(), before_v - 30);
    }
    // Still the single arrow from the beginning: panning with the middle button must not create an
    // object even while the arrow tool is armed.
    QCOMPARE(c.creations.size(), 1);

    // Space with the left button pans in basic operation.
    c.view.return_to_basic_operation();
    QTest::keyPress(&c.view, Qt::Key_Space);
    const int before = c.view.horizontalScrollBar()->value();
    QTest::mousePress(c.vp(), Qt::LeftButton, {}, QPoint(300, 300));
    QTest::mouseMove(c.vp(), QPoint(290, 300));
    QTest::mouseRelease(c.vp(), Qt::LeftButton, {}, QPoint(290, 300));
    QCOMPARE(c.view.horizontalScrollBar()->value(), before + 10);
    QTest::keyRelease(&c.view, Qt::Key_Space);
    QVERIFY(!c.view.space_held());
}

// The check zone is measured from the left edge of the row's region in card coordinates. 22 is the
// last whole offset inside it and 23 the first outside, so the two rows enclose the boundary.
void TestCanvasView::todo_check_zone_data() {
    QTest::addColumn<double>("offset");
    QTest::addColumn<bool>("toggles");
    QTest::newRow("at the left edge") << 2.0 << true;
    QTest::newRow("22 px in: still the check zone") << 22.0 << true;
    QTest::newRow("23 px in: the row's text") << 23.0 << false;
}

void TestCanvasView::todo_check_zone() {
    QFETCH(double, offset);
    QFETCH(bool, toggles);
    Canvas c;
    BoardCardItem* todo = c.add(
        card_record("t1", "todo", {100, 100, 310, 110}, 0,
                    {{"items", QVariantList{QVariantMap{{"id", "r1"}, {"text", "打版确认"}, {"completed", false}}}}}));
    // Painting fills _todo_hit_regions. Without it the list would be empty, first() would have
    // nothing to return and the click would find no row.
    c.paint();
    QVERIFY(!todo->_todo_hit_regions.isEmpty());
    const auto [region, row] = todo->_todo_hit_regions.first();
    QList<int> toggled;
    connect(&c.view, &BoardGraphicsView::todo_toggled, this, [&](BoardCardItem* card, int r) {
        QCOMPARE(card, todo);
        toggled << r;
    });
    // The vertical position is the middle of the row, so the horizontal offset alone decides the
    // outcome. The point then goes from card to scene to viewport coordinates for the click.
    const QPointF local(region.left() + offset, region.center().y());
    QTest::mouseClick(c.vp(), Qt::LeftButton, {}, c.at(todo->mapToScene(local)));
    QCOMPARE(toggled, toggles ? QList<int>{row} : QList<int>{});
    // A toggle consumes the press; elsewhere the card is selected as usual.
    QCOMPARE(todo->isSelected(), !toggles);
}

void TestCanvasView::press_passes_through_to_card_beneath() {
    Canvas c;
    BoardCardItem* table = c.add(card_record("tb", "table", {100, 100, 390, 240}, 1));
    // The note has the higher z value (5 against 1) and covers the table's corner, so it is the
    // first card found at the press position.
    BoardCardItem* note = c.add(card_record("n", "note", {120, 120, 200, 150}, 5));
    c.paint();
    QList<BoardCardItem*> changed;
    connect(&c.view, &BoardGraphicsView::table_selection_changed, this, [&](BoardCardItem* card) { changed << card; });
    // Ctrl+press on the note over the table's first cell: the note has no region there, so the
    // table below takes the cell and starts a cell drag.
    QTest::mousePress(c.vp(), Qt::LeftButton, Qt::ControlModifier, c.at({130, 130}));
    // The press alone already reports the change, before there is any movement.
    QCOMPARE(changed, QList<BoardCardItem*>{table});
    QVERIFY(table->_table_selected_cells.contains({0, 0}));
    QVERIFY(table->isSelected());
    QVERIFY(!note->isSelected());
    // Dragging widens the selection to the rectangle from the anchor.
    QTest::mouseMove(c.vp(), c.at({300, 200}));
    QTest::mouseRelease(c.vp(), Qt::LeftButton, Qt::ControlModifier, c.at({300, 200}));
    // One report for the press and one for the move. The release adds none, since the selection
    // did not change again.
    QCOMPARE(changed.size(), 2);
    const auto cell = table->table_cell_at(table->mapFromScene(QPointF(300, 200)));
    QVERIFY(cell);
    // The anchor is cell (0, 0), so the rectangle reaching to row r and column c holds (r + 1) *
    // (c + 1) cells. Ending in cell (1, 1), for example, gives 4. Taking the cell from
    // table_cell_at() keeps the test independent of row heights and column widths.
    QCOMPARE(table->_table_selected_cells.size(), (cell->first + 1) * (cell->second + 1));
}

void TestCanvasView::eyedropper_picks_colour_card_value() {
    Canvas c;
    QVariantMap record = card_record("col", "color", {100, 100, 280, 300}, 0, {{"HEX", "#123456"}});
    // toMap() returns a copy, so the changed style has to be put back into the record to take
    // effect.
    QVariantMap style = record.value("style").toMap();
    style.insert("background_color", "#FF0000");
    record.insert("style", style);
    c.add(record);
    c.paint();
    QList<QColor> picked;
    connect(&c.view, &BoardGraphicsView::color_picked, this, [&](const QColor& color) { picked << color; });
    c.view.start_eyedropper();
    QVERIFY(c.view.eyedropper_active());
    // The card's stored value, not the red it is painted on.
    QTest::mouseClick(c.vp(), Qt::LeftButton, {}, c.at({150, 200}));
    QCOMPARE(picked, QList<QColor>{QColor("#123456")});
    // A successful pick ends the eyedropper by itself and must not be reported as a cancellation.
    QVERIFY(!c.view.eyedropper_active());
    QVERIFY(!c.events.contains("eyedropper_cancelled"));
}

// A valid payload is a JSON array whose entries are integers or strings of digits. The failing
// rows each break one condition: the syntax, the type of an entry, the text encoding (a byte 0xFF
// cannot occur in UTF-8) or the format name.
void TestCanvasView::drop_payloads_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QList<qint64>>("expected");
    QTest::addColumn<bool>("emits");
    QTest::newRow("ids 3 and 7") << ASSET_MIME_TYPE << QByteArray("[3, 7]") << QList<qint64>{3, 7} << true;
    QTest::newRow("digit strings count") << ASSET_MIME_TYPE << QByteArray("[\"12\"]") << QList<qint64>{12} << true;
    QTest::newRow("not JSON") << ASSET_MIME_TYPE << QByteArray("3,7") << QList<qint64>{} << false;
    QTest::newRow("not an integer") << ASSET_MIME_TYPE << QByteArray("[\"x\"]") << QList<qint64>{} << false;
    QTest::newRow("not UTF-8") << ASSET_MIME_TYPE << QByteArray("[\"\xff\"]") << QList<qint64>{} << false;
    QTest::newRow("other format") << QStringLiteral("text/plain") << QByteArray("[3]") << QList<qint64>{} << false;
}

void TestCanvasView::drop_payloads() {
    QFETCH(QString, format);
    QFETCH(QByteArray, payload);
    QFETCH(QList<qint64>, expected);
    QFETCH(bool, emits);
    Canvas c;
    QList<QPair<QList<qint64>, QPointF>> drops;
    connect(&c.view, &BoardGraphicsView::assets_dropped, this, [&](const QList<qint64>& ids, const QPointF& point) {
        drops.append({ids, point});
    });
    bool moved = false, dropped = false;
    const QPoint at(240, 160);
    send_drop(c.view, at, format, payload, &moved, &dropped);
    QCOMPARE(drops.size(), emits ? 1 : 0);
    // The move is judged by the format alone. A malformed asset payload is therefore accepted
    // while hovering and refused at the drop, where its contents are read.
    QCOMPARE(moved, format == ASSET_MIME_TYPE);
    // Other formats are refused at the move, so the desktop never drops them.
    if (format == ASSET_MIME_TYPE) QCOMPARE(dropped, emits);
    if (emits) {
        QCOMPARE(drops.first().first, expected);
        // The signal carries the drop position in scene coordinates, so a receiver can place cards
        // there without knowing the zoom or scroll position.
        QCOMPARE(drops.first().second, c.view.mapToScene(at));
    }
}

void TestCanvasView::double_click_routes_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    QTest::newRow("note edits") << "note"
                                << "edit_requested";
    QTest::newRow("todo edits inline") << "todo"
                                       << "inline_edit_requested";
    QTest::newRow("column edits inline") << "column"
                                         << "inline_edit_requested";
    QTest::newRow("free text edits inline") << "free_text"
                                            << "inline_edit_requested";
}

void TestCanvasView::double_click_routes() {
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    Canvas c;
    BoardCardItem* card = c.add(card_record("d", kind, {100, 100, 300, 160}));
    c.paint();
    QStringList got;
    QPointF local;
    connect(&c.view, &BoardGraphicsView::edit_requested, this, [&](BoardCardItem* item) {
        QCOMPARE(item, card);
        got << "edit_requested";
    });
    connect(&c.view, &BoardGraphicsView::inline_edit_requested, this, [&](BoardCardItem* item, const QPointF& p) {
        QCOMPARE(item, card);
        got << "inline_edit_requested";
        local = p;
    });
    QTest::mouseDClick(c.vp(), Qt::LeftButton, {}, c.at({250, 200}));
    QCOMPARE(got, QStringList{expected});
    // The inline editor gets the position relative to the card: the click at (250, 200) on a card
    // placed at (100, 100) gives (150, 100).
    if (expected == "inline_edit_requested") QCOMPARE(local, QPointF(150, 100));
}

void TestCanvasView::group_frames() {
    Canvas c;
    const auto grouped = [](const QString& id, QRectF box, const QString& group) {
        QVariantMap record = card_record(id, "note", box);
        record.insert("group_id", group);
        return record;
    };
    BoardCardItem* a = c.add(grouped("a", {0, 0, 100, 50}, "g1"));
    BoardCardItem* b = c.add(grouped("b", {300, 200, 100, 80}, "g1"));
    BoardCardItem* other = c.add(grouped("c", {1000, 1000, 50, 50}, "g2"));
    BoardCardItem* loose = c.add(card_record("d", "note", {-500, -500, 50, 50}));
    // Shifts the contents by 50 pixels so that frame edges at -8 come into the viewport. The pixel
    // check below could not see them with the origin in the corner.
    c.view.horizontalScrollBar()->setValue(c.view.horizontalScrollBar()->value() - 50);
    c.view.verticalScrollBar()->setValue(c.view.verticalScrollBar()->value() - 50);
    QVERIFY(c.scene.group_frames().isEmpty());
    loose->setSelected(true);
    QVERIFY(c.scene.group_frames().isEmpty());
    a->setSelected(true);
    // Selecting one member is enough to frame the whole group. The cards span (0, 0) to (400,
    // 280), and a margin of 8 on each side gives (-8, -8) with size 416 by 296. The loose card is
    // selected too but belongs to no group and adds no frame.
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 416, 296)});
    other->setSelected(true);
    QList<QRectF> frames = c.scene.group_frames();
    // Sorted by left edge because the test does not rely on the order in which the scene lists its
    // groups.
    std::sort(frames.begin(), frames.end(), [](const QRectF& l, const QRectF& r) { return l.x() < r.x(); });
    QCOMPARE(frames, (QList<QRectF>{QRectF(-8, -8, 416, 296), QRectF(992, 992, 66, 66)}));
    // The frame is drawn: the dashed line's colour appears just outside the members.
    const QImage image = c.view.viewport()->grab().toImage();
    bool blue = false;
    // At this height the left edge runs below card a and well to the left of card b, so no member
    // can supply the colour. Five columns allow for rounding and line width, and 60 rows are
    // scanned because a single pixel could fall into a gap between dashes.
    const QPoint edge = c.at({-8, 100});
    for (int dx = -2; dx <= 2 && !blue; ++dx) {
        for (int y = edge.y(); y < edge.y() + 60 && !blue; ++y) {
            const QColor px = image.pixelColor(edge.x() + dx, y);
            // Grey and white have equal channels and cannot pass both limits, so a hit must be
            // distinctly blue.
            blue = px.blue() > 180 && px.red() < 140;
        }
    }
    QVERIFY(blue);

    // The frames follow the cards: a moved, resized, regrouped or deleted member.
    other->setSelected(false);
    b->setPos(400, 200);
    // b now ends at x 500, so the width becomes 500 + 16 = 516. Widening it to 200 below moves the
    // end to 600 and gives 616.
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 516, 296)});
    b->setRect(0, 0, 200, 80);
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 616, 296)});
    b->update_record([](QVariantMap& r) { r.insert("group_id", "g2"); });
    // Group g1 is left with a alone: 100 + 16 by 50 + 16. The other group shows no frame although
    // it gained b, because none of its members is selected.
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 116, 66)});
    BoardCardItem* d = c.add(grouped("e", {0, 500, 50, 50}, "g1"));
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 116, 566)});
    // The item leaves the scene in its destructor. The frame must shrink back from 566 to 66 in
    // height and must not keep using the deleted card.
    delete d;
    QCOMPARE(c.scene.group_frames(), QList<QRectF>{QRectF(-8, -8, 116, 66)});
}

void TestCanvasView::group_frame_painted_in_strips_equals_whole_data() {
    // A pan repaints only the strip it uncovers: the frame drawn strip by strip must join up into
    // the frame drawn at once (no gaps, no dashes out of step where strips meet).
    QTest::addColumn<double>("zoom");
    QTest::addColumn<bool>("vertical_strips");
    QTest::newRow("100 %, columns") << 1.0 << true;
    QTest::newRow("100 %, rows") << 1.0 << false;
    QTest::newRow("37 %, columns") << 0.37 << true;
    QTest::newRow("250 %, rows") << 2.5 << false;
}

void TestCanvasView::group_frame_painted_in_strips_equals_whole() {
    QFETCH(double, zoom);
    QFETCH(bool, vertical_strips);
    Canvas c;
    const auto grouped = [](const QString& id, QRectF box) {
        QVariantMap record = card_record(id, "note", box);
        record.insert("group_id", "g1");
        return record;
    };
    c.add(grouped("a", {0, 0, 100, 50}))->setSelected(true);
    c.add(grouped("b", {263, 171, 90, 60}));
    // Contains the whole frame, which runs from (-8, -8) to (361, 239). The half unit puts its
    // edges between whole pixels at 100 %: -8 falls at 12.5, where a rounding that differs between
    // strips would show.
    const QRectF source(-20.5, -20.5, 400, 280);
    const QSize size = (source.size() * zoom).toSize();
    // Paints the given parts of the scene one after another into a single image, each at its own
    // scaled place. With the whole source as one part it yields the reference; with strips it
    // imitates successive partial repaints.
    const auto render = [&](const QList<QRectF>& parts) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        for (const QRectF& part : parts) {
            const QRectF target((part.topLeft() - source.topLeft()) * zoom, part.size() * zoom);
            // The clip keeps each part to its own area. Otherwise lines painted past an edge could
            // cover a gap at the seam and hide the error being looked for.
            painter.setClipRect(target);
            c.scene.render(&painter, target, part);
        }
        return image;
    };
    const QImage whole = render({source});
    QList<QRectF> strips;
    // In scene units the step grows as the zoom shrinks: 16 at 250 % and about 108 at 37 %. The
    // last strip may reach past the source, where the image simply ends.
    const double step = 40 / zoom;  // a 40-pixel pan
    for (double at = 0; at < (vertical_strips ? source.width() : source.height()); at += step) {
        strips << (vertical_strips ? QRectF(source.left() + at, source.top(), step, source.height())
                                   : QRectF(source.left(), source.top() + at, source.width(), step));
    }
    const QImage pieced = render(strips);
    int frame_pixels = 0, differing = 0;
    for (int y = 0; y < whole.height(); ++y) {
        for (int x = 0; x < whole.width(); ++x) {
            const QColor a = whole.pixelColor(x, y), b = pieced.pixelColor(x, y);
            // Counts pixels that are clearly bluer than red, which leaves out white and grey. The
            // count later serves as the measure for how many differences are acceptable.
            if (a.blue() > a.red() + 60) ++frame_pixels;
            if (qAbs(a.red() - b.red()) > 60 || qAbs(a.green() - b.green()) > 60 || qAbs(a.blue() - b.blue()) > 60)
                ++differing;
        }
    }
    QVERIFY2(frame_pixels > 100, qPrintable(QString::number(frame_pixels)));  // the frame is there
    // Up to 2 % of the frame's pixels may differ strongly, for instance 20 of 1000, to allow for
    // smoothing at the seams. The minimum checked before it prevents two images without a frame
    // from passing as equal.
    QVERIFY2(differing <= frame_pixels / 50, qPrintable(QStringLiteral("%1 of %2").arg(differing).arg(frame_pixels)));
}

void TestCanvasView::kept_frame_layer_follows_the_frames() {
    // Repaints at one scale copy the frames from pixels kept at that scale: a frame that moved or
    // went since must not linger in them.
    Canvas c;
    const auto grouped = [](const QString& id, const QString& group, QRectF box) {
        QVariantMap record = card_record(id, "note", box);
        record.insert("group_id", group);
        return record;
    };
    BoardCardItem* a = c.add(grouped("a", "g1", {0, 0, 100, 50}));
    BoardCardItem* b = c.add(grouped("b", "g2", {200, 150, 90, 60}));
    a->setSelected(true);
    b->setSelected(true);
    const QRectF source(-40, -40, 400, 300);
    // Renders at a fixed scale of one half, giving 200 by 150 pixels. The constant scale matters
    // because a change of scale would keep the stored pixels from being reused.
    const auto render = [&] {
        QImage image((source.size() * 0.5).toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        c.scene.render(&painter, QRectF(QPointF(0, 0), image.size()), source);
        return image;
    };
    // Renders without the kept layer to get the true picture. The switch is static and so acts
    // beyond this scene; it has to be turned on again or the following renders would no longer
    // test the layer.
    const auto direct = [&] {
        BoardGroupScene::set_frame_layer_enabled(false);
        const QImage image = render();
        BoardGroupScene::set_frame_layer_enabled(true);
        return image;
    };
    const auto differing = [](const QImage& x, const QImage& y) {
        int count = 0;
        for (int row = 0; row < x.height(); ++row)
            for (int col = 0; col < x.width(); ++col) {
                const QColor p = x.pixelColor(col, row), q = y.pixelColor(col, row);
                if (qAbs(p.red() - q.red()) > 60 || qAbs(p.green() - q.green()) > 60 || qAbs(p.blue() - q.blue()) > 60)
                    ++count;
            }
        return count;
    };
    const auto check = [&](const char* step) {
        // The reference is drawn anew for each check because the scene has changed since the
        // previous one.
        const QImage expected = direct();
        for (int pass = 0; pass < 3; ++pass)  // the first pass only learns the scale, the rest copy
            QVERIFY2(differing(render(), expected) <= 4, step);
    };
    check("both frames");
    const QImage before = direct();
    a->setPos(60, 90);
    c.scene.invalidate_group_frames();
    check("member moved");
    QVERIFY(differing(direct(), before) > 50);  // the change shows, so stale pixels would fail
    // a stays selected, so its frame has to remain while that of b disappears. Stale pixels of b
    // would show up as differences.
    b->setSelected(false);
    check("group deselected");
}

void TestCanvasView::group_frame_repainted_where_it_was_and_goes_data() {
    QTest::addColumn<QString>("change");
    // A member moved past another one within one turn of the event loop: the new frame spans
    // ground neither member covered before.
    QTest::newRow("member moved") << "move";
    QTest::newRow("member widened") << "resize";
    QTest::newRow("group dragged by the pointer") << "drag";
}

void TestCanvasView::group_frame_repainted_where_it_was_and_goes() {
    QFETCH(QString, change);
    Canvas c;
    const auto grouped = [](const QString& id, QRectF box) {
        QVariantMap record = card_record(id, "note", box);
        record.insert("group_id", "g1");
        return record;
    };
    BoardCardItem* a = c.add(grouped("a", {0, 0, 100, 50}));
    c.add(grouped("b", {150, 100, 100, 50}));
    c.add(grouped("c", {0, 200, 100, 50}));
    for (QGraphicsItem* item : c.scene.items()) item->setSelected(true);
    // All three cards span (0, 0) to (250, 250), so this is (-8, -8) with size 266 by 266.
    const QRectF before = c.scene.group_frames().value(0);
    // Lets the repaints caused by setting up the scene finish before the recording starts.
    // Otherwise they could cover the very areas whose repainting is to be proved.
    QApplication::processEvents();
    QRegion repainted;
    // Connected, the scene reports every area it repaints, views attached or not.
    QObject::connect(&c.scene, &QGraphicsScene::changed, &c.scene, [&repainted](const QList<QRectF>& areas) {
        for (const QRectF& area : areas) repainted += area.toAlignedRect();
    });
    if (change == "move") {
        // Reading the union first means that a stored value exists when the member moves. The
        // frame must then grow from it to (-8, 12) with size 516 by 246 and not stay at the stale
        // extent.
        c.scene.group_union("g1");  // measured earlier in the same turn
        a->setPos(400, 20);
    } else if (change == "resize") {
        c.scene.group_union("g1");
        a->setRect(0, 0, 500, 50);
    } else {
        const QPoint from = c.at({50, 25});
        QTest::mousePress(c.vp(), Qt::LeftButton, {}, from);
        // Moves in four steps of (60, 10), so the repainting has to keep up with positions in
        // between. The release repeats the last position and adds no movement.
        for (int step = 1; step <= 4; ++step) QTest::mouseMove(c.vp(), from + QPoint(step * 60, step * 10));
        QTest::mouseRelease(c.vp(), Qt::LeftButton, {}, from + QPoint(240, 40));
    }
    // The scene collects changes and reports them from the event loop, so repainted is incomplete
    // until events have been processed.
    QApplication::processEvents();
    const QRectF after = c.scene.group_frames().value(0);
    // Makes sure the change took effect; with an unmoved frame the two checks below would say
    // little.
    QVERIFY(after != before);
    // What is left after subtracting the repainted areas must be nothing. A remainder of the old
    // rectangle would leave traces of the old frame on screen, and a remainder of the new one,
    // checked next, would leave the frame partly undrawn.
    QVERIFY(QRegion(before.toAlignedRect()).subtracted(repainted).isEmpty());
    QVERIFY(QRegion(after.toAlignedRect()).subtracted(repainted).isEmpty());
}

void TestCanvasView::return_to_basic_signal_order() {
    Canvas c;
    c.view.set_creation_tool("column");
    c.events.clear();
    c.view.start_eyedropper();  // leaves the tool first
    QCOMPARE(c.events, QStringList{"creation_tool_cancelled"});
    c.events.clear();
    c.view.set_creation_tool("table");  // switches the eyedropper off, no tool cancellation
    QCOMPARE(c.events, QStringList{"eyedropper_cancelled"});
    c.events.clear();
    QTest::keyClick(&c.view, Qt::Key_Escape);
    QCOMPARE(c.events, QStringList{"creation_tool_cancelled"});
    c.events.clear();
    // Escape has already disarmed the tool, so there is nothing to cancel and no signal may be
    // sent. Calling this in the basic state has no audible effect.
    c.view.return_to_basic_operation();
    QVERIFY(c.events.isEmpty());
}

void TestCanvasView::pipette_cursor_data() {
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("size");
    QTest::addColumn<QPoint>("hotspot");
    QTest::newRow("scale 1") << 1.0 << 32 << QPoint(5, 27);
    QTest::newRow("scale 1.25") << 1.25 << 32 << QPoint(5, 27);
    QTest::newRow("scale 1.5") << 1.5 << 48 << QPoint(8, 41);
    QTest::newRow("scale 2") << 2.0 << 48 << QPoint(8, 41);
}

void TestCanvasView::pipette_cursor() {
    QFETCH(double, scale);
    QFETCH(int, size);
    QFETCH(QPoint, hotspot);
    const PipetteCursor cursor = pipette_cursor_for_scale(scale);
    QCOMPARE(cursor.size, size);
    QCOMPARE(cursor.hotspot, hotspot);
    // Checks the actual QCursor as well as the plain fields, so the reported numbers cannot drift
    // from what is shown on screen.
    QCOMPARE(cursor.cursor.hotSpot(), hotspot);
    QCOMPARE(cursor.cursor.pixmap().size(), QSize(size, size));
}

// An empty signal name means that the key is ordinary editing and must not be announced. Backspace
// and Delete count as empty_backspace just when there is no text left to remove.
void TestCanvasView::line_editor_keys_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("signal");
    QTest::newRow("Enter") << "标题" << int(Qt::Key_Return) << "enter_pressed";
    QTest::newRow("keypad Enter") << "标题" << int(Qt::Key_Enter) << "enter_pressed";
    QTest::newRow("Escape") << "标题" << int(Qt::Key_Escape) << "cancelled";
    QTest::newRow("Backspace when empty") << "" << int(Qt::Key_Backspace) << "empty_backspace";
    QTest::newRow("Delete when empty") << "" << int(Qt::Key_Delete) << "empty_backspace";
    QTest::newRow("Backspace with text edits") << "ab" << int(Qt::Key_Backspace) << "";
}

void TestCanvasView::line_editor_keys() {
    QFETCH(QString, text);
    QFETCH(int, key);
    QFETCH(QString, signal);
    CanvasLineEditor editor(text);
    QStringList got;
    connect(&editor, &CanvasLineEditor::committed, this, [&](const QString&) { got << "committed"; });
    connect(&editor, &CanvasLineEditor::enter_pressed, this, [&](const QString& t) {
        QCOMPARE(t, text);
        got << "enter_pressed";
    });
    connect(&editor, &CanvasLineEditor::cancelled, this, [&] { got << "cancelled"; });
    connect(&editor, &CanvasLineEditor::empty_backspace, this, [&] { got << "empty_backspace"; });
    editor.show();
    editor.setFocus();
    // Armed so that a lost focus would commit. The silence after Enter, Escape or an empty
    // Backspace then shows that those keys ended the editing, not that committing was still
    // switched off.
    editor._focus_commit_armed = true;
    QTest::keyClick(&editor, Qt::Key(key));
    QCOMPARE(got, signal.isEmpty() ? QStringList{} : QStringList{signal});
    // After Enter, Escape or an empty Backspace a lost focus or finish() commits nothing.
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    // The event is sent directly, so the result does not depend on whether the window system
    // really moves the focus.
    QApplication::sendEvent(&editor, &out);
    editor.finish();
    if (signal.isEmpty()) {
        // Backspace turned "ab" into "a" and left the editing open. The lost focus therefore
        // commits, and finish() after it adds no second commit.
        QCOMPARE(got, QStringList{"committed"});
        QCOMPARE(editor.text(), QStringLiteral("a"));
    } else {
        QCOMPARE(got, QStringList{signal});
    }
}

void TestCanvasView::editors_commit_once() {
    // Line editor: a lost focus commits only once armed; then never again.
    CanvasLineEditor line("柱子");
    QStringList commits;
    connect(&line, &CanvasLineEditor::committed, this, [&](const QString& t) { commits << t; });
    QFocusEvent out(QEvent::FocusOut, Qt::MouseFocusReason);
    // Not armed yet, so this lost focus is ignored. It must not use up the one commit either, as
    // the next steps show.
    QApplication::sendEvent(&line, &out);
    QVERIFY(commits.isEmpty());
    line._focus_commit_armed = true;
    QApplication::sendEvent(&line, &out);
    line.finish();
    QApplication::sendEvent(&line, &out);
    QCOMPARE(commits, QStringList{"柱子"});
    // Cancel and Enter still come after a commit.
    QStringList late;
    connect(&line, &CanvasLineEditor::cancelled, this, [&] { late << "cancelled"; });
    line.show();
    QTest::keyClick(&line, Qt::Key_Escape);
    QTest::mouseClick(&line, Qt::RightButton);
    // Both Escape and a right click cancel. Unlike the commit, the cancel signal is not limited to
    // one: each of the two actions sends its own.
    QCOMPARE(late, (QStringList{"cancelled", "cancelled"}));

    // Text editor: Enter inserts a line break; Escape cancels; finish() commits once.
    CanvasTextEditor text("第一行");
    QCOMPARE(text.styleSheet(), CanvasTextEditor::DEFAULT_STYLE);
    QCOMPARE(text.frameShape(), QFrame::NoFrame);
    QStringList text_events;
    connect(&text, &CanvasTextEditor::committed, this, [&](const QString& t) { text_events << "committed:" + t; });
    connect(&text, &CanvasTextEditor::cancelled, this, [&] { text_events << "cancelled"; });
    text.show();
    text.setFocus();
    // The cursor has to be at the end, or the line break and "ab" would go in front of the initial
    // text.
    text.moveCursor(QTextCursor::End);
    QTest::keyClick(&text, Qt::Key_Return);
    QTest::keyClicks(&text, "ab");
    // finish() commits without the test arming the focus commit. The second call must stay silent
    // because the text has been handed over.
    text.finish();
    text.finish();
    QCOMPARE(text_events, QStringList{"committed:第一行\nab"});
    CanvasTextEditor cancelled("x");
    QStringList cancel_events;
    connect(&cancelled, &CanvasTextEditor::committed, this, [&](const QString&) { cancel_events << "committed"; });
    connect(&cancelled, &CanvasTextEditor::cancelled, this, [&] { cancel_events << "cancelled"; });
    cancelled.show();
    // Armed for the same reason as in line_editor_keys(): a lost focus could commit now, so the
    // single "cancelled" shows that Escape blocks both the later focus loss and finish().
    cancelled._focus_commit_armed = true;
    QTest::keyClick(&cancelled, Qt::Key_Escape);
    QApplication::sendEvent(&cancelled, &out);
    cancelled.finish();
    QCOMPARE(cancel_events, QStringList{"cancelled"});
}

// Supplies main() with a QApplication, which the widgets need. The .moc file is included
// afterwards because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestCanvasView)
#include "tst_canvas_view.moc"
