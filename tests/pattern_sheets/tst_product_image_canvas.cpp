/*
 * Checks how a product image canvas lays out, edits and paints pictures whose boxes are stored as
 * fractions of the canvas size. Tests put pictures in through set_images or append_images, act by
 * direct calls or by synthetic key, mouse and drop events, then read back images(), selected_id()
 * and the changed signal. The first arrangement is also tested without a widget, by calling
 * auto_layout_images on a plain list. Painting is judged by grabbing the widget and sampling
 * single pixels. Editing calls work on the selected picture, so tests select one first or rely on
 * append_images selecting it.
 */
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>
#include <QSignalSpy>
#include <QTest>

#include "pattern_sheets/product_image_canvas.h"
#include "test_support.h"

using namespace qimu;

namespace {

PatternSheetImage image_at(double x, double y, double w, double h, double ratio = 1.0, QString asset = {}) {
    PatternSheetImage image;
    image.x = x;
    image.y = y;
    image.width = w;
    image.height = h;
    image.aspect_ratio = ratio;
    image.asset_path = std::move(asset);
    return image;
}

// The boxes all coincide because auto_layout_images is expected to overwrite them; only the ratio
// matters to the outcome.
QList<PatternSheetImage> squares(int n, double ratio = 1.0) {
    QList<PatternSheetImage> images;
    for (int i = 0; i < n; ++i) images.append(image_at(0, 0, 0.1, 0.1, ratio));
    return images;
}

struct Box {
    double x, y, w, h;
};

// A QVERIFY2 that fails here returns from this helper alone: the test is marked failed, but its
// caller carries on with the next line. The tolerance of 1e-4 lets expected values be written with
// four decimals.
void compare_box(const PatternSheetImage& image, const Box& box) {
    QVERIFY2(std::abs(image.x - box.x) < 1e-4, qPrintable(QString::number(image.x)));
    QVERIFY2(std::abs(image.y - box.y) < 1e-4, qPrintable(QString::number(image.y)));
    QVERIFY2(std::abs(image.width - box.w) < 1e-4, qPrintable(QString::number(image.width)));
    QVERIFY2(std::abs(image.height - box.h) < 1e-4, qPrintable(QString::number(image.height)));
}

// A canvas of 400 x 250 pixels: aspect 1.6, the proportions of the image cell at 100 %.
std::unique_ptr<ProductImageCanvas> make_canvas(PatternSheetAssetResolver resolver = {}, bool read_only = false) {
    // The widget is never shown, so the explicit size is what turns fractions into pixels. With
    // 400 x 250, the point (0.25, 0.25) lies at pixel (100, 62) after rounding down.
    auto canvas = std::make_unique<ProductImageCanvas>(std::move(resolver), read_only);
    canvas->resize(400, 250);
    return canvas;
}

// Left and right get different colours so that a later pixel sample can tell which way round the
// picture was drawn. Passing the same colour twice gives a plain picture.
QString write_picture(const QString& path, QSize size, QColor left, QColor right) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(left);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = size.width() / 2; x < size.width(); ++x) image.setPixelColor(x, y, right);
    }
    // QImage::save does not create missing folders, so the parent folder has to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    image.save(path);
    return path;
}

// Each channel may differ by up to 39, which absorbs blending from scaling and smoothing yet still
// keeps red, blue and the frame colour apart.
bool near_colour(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot with a partner ending in _data runs once
// per row of that table. The class holds no fields, so slots share no canvas; the clipboard is
// shared by the whole process, which is why copy_key writes its own starting text.
class TestProductImageCanvas : public QObject {
    Q_OBJECT
private slots:
    void first_arrangement_examples();
    void first_arrangement_grids_data();
    void first_arrangement_grids();
    void appending_reflows_until_arranged_by_hand();
    void appending_many_after_hand_arrangement_cascades();
    void arrow_keys_data();
    void arrow_keys();
    void layers();
    void rotation_data();
    void rotation();
    void four_rotations_return();
    void recover_all_pulls_back();
    void scale_and_fit();
    void corner_drag_keeps_proportions();
    void move_drag_emits_changed_once();
    void copy_key_data();
    void copy_key();
    void paste_key_only_when_editable();
    void drops_data();
    void drops();
    void missing_picture_draws_empty_frame();
    void picture_drawn_in_box_and_turned();
    void set_images_and_snapshot_copy();
};

void TestProductImageCanvas::first_arrangement_examples() {
    QList<PatternSheetImage> one = squares(1);
    auto_layout_images(one, 1.6);
    // A single picture gets 0.88 of the height. Its width as a fraction is height x ratio / canvas
    // aspect = 0.88 x 1 / 1.6 = 0.55, and centring leaves (1 - 0.55) / 2 = 0.225 on the left and
    // 0.06 above.
    compare_box(one[0], {0.225, 0.06, 0.55, 0.88});

    // Four pictures form a 2 x 2 grid with gaps of 0.025, so a slot measures (1 - 3 x 0.025) / 2 =
    // 0.4625 both ways. A square picture fills the slot's height, and its width becomes 0.4625 /
    // 1.6 = 0.2891.
    QList<PatternSheetImage> four = squares(4);
    auto_layout_images(four, 1.6);
    for (int i = 0; i < 4; ++i) {
        QVERIFY(std::abs(four[i].width - 0.2891) < 1e-4);
        QVERIFY(std::abs(four[i].height - 0.4625) < 1e-4);
        QCOMPARE(four[i].z_index, i);
    }
    // Pictures fill the grid row by row: the second sits right of the first, the third starts the
    // next row.
    QVERIFY(four[1].x > four[0].x && std::abs(four[1].y - four[0].y) < 1e-9);
    QVERIFY(four[2].y > four[0].y && std::abs(four[2].x - four[0].x) < 1e-9);

    // An empty list must pass through without dividing by a zero count of columns.
    QList<PatternSheetImage> none;
    auto_layout_images(none, 1.6);
    QVERIFY(none.isEmpty());
}

void TestProductImageCanvas::first_arrangement_grids_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rows");
    // Rows are the count divided by the columns, rounded up. Five and six keep two columns, where
    // rounding the square root up would give three; from seven on the rows of this table do match
    // that rounding, as with 10 giving 4 columns and 17 giving 5.
    QTest::newRow("four") << 4 << 2 << 2;
    QTest::newRow("five") << 5 << 2 << 3;
    QTest::newRow("six") << 6 << 2 << 3;
    QTest::newRow("seven") << 7 << 3 << 3;
    QTest::newRow("nine") << 9 << 3 << 3;
    QTest::newRow("ten") << 10 << 4 << 3;
    QTest::newRow("seventeen") << 17 << 5 << 4;
}

void TestProductImageCanvas::first_arrangement_grids() {
    QFETCH(int, count);
    QFETCH(int, columns);
    QFETCH(int, rows);
    // Pictures of the canvas's own proportions fill the shorter side of their slot.
    QList<PatternSheetImage> images = squares(count, 1.6);
    auto_layout_images(images, 1.6);
    // There is one more gap than there are slots, because the outer margins count too. For ten
    // pictures slot_w = (1 - 0.125) / 4 = 0.21875 and slot_h = (1 - 0.1) / 3 = 0.3, so side is
    // 0.21875.
    const double slot_w = (1 - 0.025 * (columns + 1)) / columns;
    const double slot_h = (1 - 0.025 * (rows + 1)) / rows;
    const double side = std::min(slot_w, slot_h);
    for (int i = 0; i < count; ++i) {
        // Each picture is centred in its slot, and an incomplete last row stays aligned to the
        // left: the tenth picture, i = 9, lands in column 1 of row 2.
        const double cx = 0.025 + (i % columns) * (slot_w + 0.025) + slot_w / 2;
        const double cy = 0.025 + (i / columns) * (slot_h + 0.025) + slot_h / 2;
        compare_box(images[i], {cx - side / 2, cy - side / 2, side, side});
    }
}

void TestProductImageCanvas::appending_reflows_until_arranged_by_hand() {
    auto canvas = make_canvas();
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    // The box passed in is discarded: while nothing has been arranged by hand, appending lays out
    // the whole list again. It also selects the new picture and emits changed once.
    canvas->append_images({image_at(0.5, 0.5, 0.1, 0.1)});
    QCOMPARE(changed.count(), 1);
    compare_box(canvas->images()[0], {0.225, 0.06, 0.55, 0.88});
    QCOMPARE(canvas->selected_id(), canvas->images()[0].image_id);

    // A second picture before any hand arrangement: both re-flow into the two slots.
    canvas->append_images({image_at(0, 0, 0.1, 0.1)});
    // Two pictures use slots 0.46 wide, starting at 0.03 and 0.51, so their centres lie at 0.26
    // and 0.74. Comparing centres keeps the check independent of each picture's width.
    QCOMPARE(canvas->images()[0].x + canvas->images()[0].width / 2, 0.03 + 0.46 / 2);
    QVERIFY(std::abs(canvas->images()[1].x + canvas->images()[1].width / 2 - (0.51 + 0.23)) < 1e-9);
    QCOMPARE(canvas->images()[1].z_index, 1);

    // After a hand move the first two stay and a third takes the one-slot box shifted by 0.025 x (2 mod 5).
    auto hand = make_canvas();
    hand->append_images({image_at(0, 0, 0.1, 0.1)});
    // Moving the picture is what marks the layout as arranged by hand; the selection needed for it
    // comes from append_images.
    QVERIFY(hand->move_selected(-0.1, 0));
    const PatternSheetImage moved = hand->images()[0];
    hand->append_images({image_at(0, 0, 0.1, 0.1)});
    compare_box(hand->images()[0], {moved.x, moved.y, moved.width, moved.height});
    // The one-slot box (0.225, 0.06) moves by one step of 0.025 both ways, giving (0.25, 0.085),
    // so that it does not hide exactly behind an earlier picture.
    compare_box(hand->images()[1], {0.25, 0.085, 0.55, 0.88});
    QCOMPARE(hand->images()[1].z_index, 1);
}

void TestProductImageCanvas::appending_many_after_hand_arrangement_cascades() {
    auto canvas = make_canvas();
    // Boxes given through set_images count as a hand arrangement, so later appends must leave them
    // where they are.
    canvas->set_images({image_at(0.1, 0.1, 0.2, 0.2)});
    QVERIFY(canvas->manual_layout());
    canvas->append_images({image_at(0, 0, 0.1, 0.1), image_at(0, 0, 0.1, 0.1)});
    compare_box(canvas->images()[0], {0.1, 0.1, 0.2, 0.2});
    // The new pair takes the two-slot arrangement among themselves, shifted by 0.025 and 0.05.
    QVERIFY(std::abs(canvas->images()[1].y - (0.08 + (0.84 - canvas->images()[1].height) / 2 + 0.025)) < 1e-9);
    QVERIFY(std::abs(canvas->images()[2].y - (0.08 + (0.84 - canvas->images()[2].height) / 2 + 0.05)) < 1e-9);
    QCOMPARE(canvas->images()[2].z_index, 2);

    // Without relayout the given boxes stay.
    canvas->append_images({image_at(0.7, 0.7, 0.2, 0.2)}, false);
    compare_box(canvas->images()[3], {0.7, 0.7, 0.2, 0.2});

    // A read-only canvas adds nothing.
    auto locked = make_canvas({}, true);
    QSignalSpy changed(locked.get(), &ProductImageCanvas::changed);
    locked->append_images({image_at(0, 0, 0.1, 0.1)});
    QVERIFY(locked->images().isEmpty());
    QCOMPARE(changed.count(), 0);
}

void TestProductImageCanvas::arrow_keys_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("shift");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("expected_x");
    QTest::addColumn<double>("expected_y");
    // A plain arrow moves by 0.005 and Shift makes it 0.025. Positions are held between 0 and 1
    // minus the box size: with a width of 0.2, 0.79 + 0.025 = 0.815 is cut to 0.8.
    QTest::newRow("right") << int(Qt::Key_Right) << false << 0.3 << 0.3 << 0.305 << 0.3;
    QTest::newRow("shift down") << int(Qt::Key_Down) << true << 0.3 << 0.3 << 0.3 << 0.325;
    QTest::newRow("left at the edge") << int(Qt::Key_Left) << false << 0.002 << 0.3 << 0.0 << 0.3;
    QTest::newRow("up stops at 0") << int(Qt::Key_Up) << true << 0.3 << 0.01 << 0.3 << 0.0;
    QTest::newRow("right stops at 1 - width") << int(Qt::Key_Right) << true << 0.79 << 0.3 << 0.8 << 0.3;
}

void TestProductImageCanvas::arrow_keys() {
    QFETCH(int, key);
    QFETCH(bool, shift);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, expected_x);
    QFETCH(double, expected_y);
    auto canvas = make_canvas();
    canvas->set_images({image_at(x, y, 0.2, 0.2)});
    QVERIFY(canvas->select_image(canvas->images()[0].image_id));
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    // The key event goes straight to the widget, so it needs no window focus. One press gives one
    // changed signal, also where the edge shortens the step.
    QTest::keyClick(canvas.get(), Qt::Key(key), shift ? Qt::ShiftModifier : Qt::NoModifier);
    QVERIFY(std::abs(canvas->images()[0].x - expected_x) < 1e-9);
    QVERIFY(std::abs(canvas->images()[0].y - expected_y) < 1e-9);
    QCOMPARE(changed.count(), 1);
}

void TestProductImageCanvas::layers() {
    auto canvas = make_canvas();
    // No layers are set here, so stacking follows list order: the last picture counts as topmost
    // and the first as lowest.
    canvas->set_images({image_at(0, 0, 0.2, 0.2), image_at(0.1, 0.1, 0.2, 0.2), image_at(0.2, 0.2, 0.2, 0.2)});
    const QString first = canvas->images()[0].image_id;
    const QString last = canvas->images()[2].image_id;
    canvas->select_image(last);
    // A request that cannot change anything, or a name that is not known, returns false.
    QVERIFY(!canvas->set_layer("up"));
    QVERIFY(!canvas->set_layer("sideways"));
    canvas->select_image(first);
    QVERIFY(!canvas->set_layer("down"));
    QVERIFY(canvas->set_layer("top"));
    // Only z_index changes; the list order stays, so indexes 0 to 2 still name the same pictures.
    // Layers are renumbered without gaps: raising the first to 2 drops the others to 0 and 1.
    QCOMPARE(canvas->images()[0].z_index, 2);
    QCOMPARE(canvas->images()[1].z_index, 0);
    QCOMPARE(canvas->images()[2].z_index, 1);
    QVERIFY(canvas->set_layer("down"));
    QCOMPARE(canvas->images()[0].z_index, 1);
    QCOMPARE(canvas->images()[2].z_index, 2);
    QVERIFY(canvas->set_layer("bottom"));
    QCOMPARE(canvas->images()[0].z_index, 0);
    // The topmost image is hit where boxes overlap.
    QCOMPARE(canvas->selected_id(), first);
    // The click at (0.25, 0.25) lies inside the second and third boxes but outside the first,
    // which ends at 0.2. The third has layer 2 against 1 and takes the selection.
    QTest::mouseClick(canvas.get(), Qt::LeftButton, {}, QPoint(int(0.25 * 400), int(0.25 * 250)));
    QCOMPARE(canvas->selected_id(), last);
}

void TestProductImageCanvas::rotation_data() {
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("expected_x");
    QTest::newRow("room to the right") << 0.5 << 0.5;
    // Turning swaps the width and height fractions and keeps the top left corner. From x = 0.7 the
    // new width 0.4 would reach 1.1, so x falls back to 1 - 0.4 = 0.6.
    QTest::newRow("pushed back in") << 0.7 << 0.6;
}

void TestProductImageCanvas::rotation() {
    QFETCH(double, x);
    QFETCH(double, expected_x);
    auto canvas = make_canvas();
    canvas->set_images({image_at(x, 0.1, 0.2, 0.4)});
    canvas->select_image(canvas->images()[0].image_id);
    QVERIFY(canvas->rotate_selected());
    compare_box(canvas->images()[0], {expected_x, 0.1, 0.4, 0.2});
    QCOMPARE(canvas->images()[0].rotation, 90);
}

void TestProductImageCanvas::four_rotations_return() {
    auto canvas = make_canvas();
    // The box has room for both orientations at this position. Otherwise an edge would push it
    // during a turn, and four turns would not bring it back to the start.
    canvas->set_images({image_at(0.1, 0.1, 0.2, 0.4, 2.0)});
    canvas->select_image(canvas->images()[0].image_id);
    for (int i = 0; i < 4; ++i) QVERIFY(canvas->rotate_selected());
    QCOMPARE(canvas->images()[0].rotation, 0);
    compare_box(canvas->images()[0], {0.1, 0.1, 0.2, 0.4});
    // Nothing selected: no turn.
    canvas->set_images(canvas->snapshot());
    QVERIFY(!canvas->rotate_selected());
}

void TestProductImageCanvas::recover_all_pulls_back() {
    auto canvas = make_canvas();
    canvas->set_images({image_at(-0.2, 0.9, 1.5, 0.4), image_at(0.2, 0.2, 0.01, 0.2)});
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    canvas->recover_all();
    // The size is limited before the position: width 1.5 becomes 1, which leaves x only the value
    // 0, and height 0.4 allows y at most 0.6.
    compare_box(canvas->images()[0], {0, 0.6, 1, 0.4});
    // Recovering raises a side to at least 0.03, a higher floor than the 0.005 that set_images
    // applies.
    QVERIFY(std::abs(canvas->images()[1].width - 0.03) < 1e-9);
    QCOMPARE(changed.count(), 1);
}

void TestProductImageCanvas::scale_and_fit() {
    auto canvas = make_canvas();
    canvas->set_images({image_at(0.4, 0.4, 0.2, 0.2, 1.6)});
    QVERIFY(!canvas->scale_selected(2));  // nothing selected
    canvas->select_image(canvas->images()[0].image_id);
    QVERIFY(!canvas->scale_selected(0));
    QVERIFY(canvas->scale_selected(2));
    // Scaling keeps the centre: 0.2 doubles to 0.4 around (0.5, 0.5), so the corner goes to 0.3.
    compare_box(canvas->images()[0], {0.3, 0.3, 0.4, 0.4});
    QVERIFY(canvas->fit_selected());
    // Fitting leaves a margin of 0.04 on the tight sides. This picture has the canvas's own ratio
    // of 1.6, so it touches all four margins.
    compare_box(canvas->images()[0], {0.04, 0.04, 0.92, 0.92});
    // A move by nothing still returns true; the result tells that a picture was selected, not that
    // it moved.
    QVERIFY(canvas->move_selected(0, 0));
    canvas->duplicate_selected();
    QCOMPARE(canvas->images().size(), 2);
    QCOMPARE(canvas->images()[1].asset_path, canvas->images()[0].asset_path);
    QVERIFY(canvas->images()[1].image_id != canvas->images()[0].image_id);
    QCOMPARE(canvas->selected_id(), canvas->images()[1].image_id);
    QVERIFY(canvas->delete_selected());
    QCOMPARE(canvas->images().size(), 1);
    // Deleting clears the selection instead of passing it to the remaining picture, so a second
    // delete finds nothing to remove.
    QVERIFY(!canvas->delete_selected());
}

void TestProductImageCanvas::corner_drag_keeps_proportions() {
    auto canvas = std::make_unique<ProductImageCanvas>();
    canvas->resize(600, 400);
    // A picture of ratio 2 whose box starts at (60, 40) pixels.
    canvas->set_images({image_at(0.1, 0.1, 0.2, 0.2, 2.0)});
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    const QRectF box = canvas->image_rect(canvas->images()[0]);
    // Pressing on the bottom right corner, at (180, 120), starts a resize without selecting the
    // picture first. The top left corner stays fixed.
    QTest::mousePress(canvas.get(), Qt::LeftButton, {}, box.bottomRight().toPoint());
    QTest::mouseMove(canvas.get(), QPoint(int(box.left()) + 300, 200));
    // The pointer is 300 pixels right of the fixed corner and 160 below it. The height follows
    // from the picture's ratio, 300 / 2 = 150, not from the starting box, which was 120 x 80.
    QCOMPARE(canvas->image_rect(canvas->images()[0]).size(), QSizeF(300, 150));
    QCOMPARE(canvas->image_rect(canvas->images()[0]).topLeft(), box.topLeft());
    // Dragging updates the box live, but changed waits for the release, so listeners see one edit
    // for the whole drag.
    QCOMPARE(changed.count(), 0);
    // Beyond the right edge: the room from the fixed corner is 540 px, so 540 x 270.
    QTest::mouseMove(canvas.get(), QPoint(599, 390));
    // This move ends 300 pixels outside the widget, so it is built by hand, with the left button
    // in the held buttons to keep the drag going.
    QMouseEvent beyond(QEvent::MouseMove, QPointF(900, 390), QPointF(900, 390), Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(canvas.get(), &beyond);
    const QRectF shrunk = canvas->image_rect(canvas->images()[0]);
    QVERIFY(shrunk.right() <= 600 + 1e-6 && shrunk.bottom() <= 400 + 1e-6);
    QVERIFY(std::abs(shrunk.width() / shrunk.height() - 2) < 1e-6);
    QTest::mouseRelease(canvas.get(), Qt::LeftButton, {}, QPoint(599, 390));
    QCOMPARE(changed.count(), 1);
    QVERIFY(canvas->manual_layout());
}

void TestProductImageCanvas::move_drag_emits_changed_once() {
    auto canvas = std::make_unique<ProductImageCanvas>();
    canvas->resize(600, 400);
    canvas->set_images({image_at(0.1, 0.1, 0.2, 0.2)});
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    // The press is at the centre of a box covering (60, 40) to (180, 120), away from the corners,
    // so it moves the picture instead of resizing it. The pointer then travels (120, 80) pixels,
    // which is 0.2 of each side.
    QTest::mousePress(canvas.get(), Qt::LeftButton, {}, QPoint(120, 80));
    QTest::mouseMove(canvas.get(), QPoint(180, 120));
    QTest::mouseMove(canvas.get(), QPoint(240, 160));
    QTest::mouseRelease(canvas.get(), Qt::LeftButton, {}, QPoint(240, 160));
    compare_box(canvas->images()[0], {0.3, 0.3, 0.2, 0.2});
    QCOMPARE(changed.count(), 1);
    // A press and release without moving still ends a drag.
    QTest::mouseClick(canvas.get(), Qt::LeftButton, {}, QPoint(240, 160));
    QCOMPARE(changed.count(), 2);
    // A press on nothing clears the selection.
    QTest::mouseClick(canvas.get(), Qt::LeftButton, {}, QPoint(590, 390));
    QVERIFY(canvas->selected_id().isEmpty());
}

void TestProductImageCanvas::copy_key_data() {
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<bool>("select");
    QTest::newRow("editable") << false << true;
    QTest::newRow("read-only copies too") << true << true;
    QTest::newRow("nothing selected") << false << false;
}

void TestProductImageCanvas::copy_key() {
    QFETCH(bool, read_only);
    QFETCH(bool, select);
    auto canvas = make_canvas({}, read_only);
    PatternSheetImage image = image_at(0.1, 0.1, 0.3, 0.3);
    image.image_id = "abc123";
    canvas->set_images({image});
    if (select) canvas->select_image("abc123");
    // The marker text shows whether the copy key touched the clipboard at all: it must be gone
    // after a copy and intact when nothing is selected.
    QApplication::clipboard()->setText("untouched");
    QTest::keyClick(canvas.get(), Qt::Key_C, Qt::ControlModifier);
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (select) {
        // The clipboard carries just the picture's id under the canvas's own type. With no text
        // beside it, pasting into a text field inserts nothing.
        QCOMPARE(data->data(PATTERN_IMAGE_MIME_TYPE), QByteArray("abc123"));
        QVERIFY(!data->hasText());
    } else {
        QCOMPARE(QApplication::clipboard()->text(), QString("untouched"));
    }
}

void TestProductImageCanvas::paste_key_only_when_editable() {
    for (bool read_only : {false, true}) {
        auto canvas = make_canvas({}, read_only);
        QSignalSpy paste(canvas.get(), &ProductImageCanvas::paste_requested);
        // The canvas inserts nothing itself here; it emits paste_requested and leaves the paste to
        // its listener.
        QTest::keyClick(canvas.get(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(paste.count(), read_only ? 0 : 1);
    }
}

void TestProductImageCanvas::drops_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("read_only");
    QTest::addColumn<QStringList>("reported");
    QTest::newRow("gif only") << QStringList{"/tmp/a.gif"} << false << QStringList{};
    // Suffixes are matched without regard to case, unsupported files are left out, and the rest
    // keep their order. The test creates none of these files, so acceptance rests on the name.
    QTest::newRow("mixed") << QStringList{"/tmp/a.gif", "/tmp/b.PNG", "/tmp/c.txt", "/tmp/d.jpeg"} << false
                           << QStringList{"/tmp/b.PNG", "/tmp/d.jpeg"};
    QTest::newRow("read-only") << QStringList{"/tmp/b.png"} << true << QStringList{};
}

void TestProductImageCanvas::drops() {
    QFETCH(QStringList, files);
    QFETCH(bool, read_only);
    QFETCH(QStringList, reported);
    auto canvas = std::make_unique<ProductImageCanvas>(PatternSheetAssetResolver{}, read_only);
    canvas->resize(400, 200);
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& file : files) urls.append(QUrl::fromLocalFile(file));
    // A remote address with a picture suffix joins every row. It must never be reported, and must
    // not make the drop acceptable when no local picture is present.
    urls.append(QUrl("https://example.invalid/e.png"));
    data.setUrls(urls);
    QSignalSpy dropped(canvas.get(), &ProductImageCanvas::files_dropped);

    QDragEnterEvent enter(QPoint(100, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Both events start as not accepted, so the check afterwards reads what the canvas decided.
    enter.setAccepted(false);
    QApplication::sendEvent(canvas.get(), &enter);
    QCOMPARE(enter.isAccepted(), !reported.isEmpty());

    QDropEvent drop(QPointF(100, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    QApplication::sendEvent(canvas.get(), &drop);
    QCOMPARE(drop.isAccepted(), !reported.isEmpty());
    if (reported.isEmpty()) {
        QCOMPARE(dropped.count(), 0);
        return;
    }
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped[0][0].toStringList(), reported);
    // The drop point is reported as a fraction of the canvas: (100 / 400, 50 / 200) = (0.25,
    // 0.25).
    QCOMPARE(dropped[0][1].toPointF(), QPointF(0.25, 0.25));
}

void TestProductImageCanvas::missing_picture_draws_empty_frame() {
    test::TempDataRoot root;
    const QString present = write_picture(root.file("a.png"), QSize(40, 40), Qt::red, Qt::red);
    // The resolver holds root by reference, so root is declared before the canvas and outlives it.
    // A throw from the resolver must end in an empty frame, as a missing file does, and must not
    // escape from painting.
    auto canvas = make_canvas([&](const QString& asset) {
        if (asset.startsWith("..")) throw PatternSheetError("版单图片资源路径无效");
        return root.file(asset);
    });
    canvas->set_images({image_at(0.05, 0.1, 0.3, 0.4, 1.0, "missing.png"),
                        image_at(0.6, 0.1, 0.3, 0.4, 1.0, "../x.png"), image_at(0.4, 0.6, 0.2, 0.3, 1.0, "a.png")});
    Q_UNUSED(present);
    const QImage shot = canvas->grab().toImage();
    // The samples are the centres of the three boxes. The third proves that two failing pictures
    // do not stop a good one from being drawn.
    QVERIFY(!near_colour(shot.pixelColor(int(0.2 * 400), int(0.3 * 250)), Qt::red));
    QVERIFY(!near_colour(shot.pixelColor(int(0.75 * 400), int(0.3 * 250)), Qt::red));
    QVERIFY(near_colour(shot.pixelColor(int(0.5 * 400), int(0.75 * 250)), Qt::red));
    const int decoded = canvas->decode_count();
    canvas->grab();
    QCOMPARE(canvas->decode_count(), decoded);  // a missing file is not looked for again

    // Listed, selectable and movable, with its frame drawn.
    QTest::mouseClick(canvas.get(), Qt::LeftButton, {}, QPoint(int(0.2 * 400), int(0.3 * 250)));
    QCOMPARE(canvas->selected_id(), canvas->images()[0].image_id);
    QVERIFY(canvas->move_selected(0.1, 0));
    const QImage framed = canvas->grab().toImage();
    // The move shifted the left edge from 0.05 to 0.15, so this pixel lies on the selection frame
    // itself.
    QVERIFY(near_colour(framed.pixelColor(int(0.15 * 400), int(0.3 * 250)), QColor("#1677ff")));
}

void TestProductImageCanvas::picture_drawn_in_box_and_turned() {
    test::TempDataRoot root;
    write_picture(root.file("lr.png"), QSize(200, 100), Qt::red, Qt::blue);
    auto canvas = std::make_unique<ProductImageCanvas>([&](const QString& asset) { return root.file(asset); });
    canvas->resize(400, 400);
    canvas->set_images({image_at(0.25, 0.25, 0.5, 0.5, 2.0, "lr.png")});
    QImage shot = canvas->grab().toImage();
    // The box covers pixels 100 to 300, so the colours meet at x = 200 and the samples lie 70
    // pixels to either side.
    QVERIFY(near_colour(shot.pixelColor(130, 200), Qt::red));
    QVERIFY(near_colour(shot.pixelColor(270, 200), Qt::blue));
    // Zooming out only rescales; zooming in past the decoded size decodes again.
    QCOMPARE(canvas->decode_count(), 1);
    canvas->resize(200, 200);
    QVERIFY(near_colour(canvas->grab().toImage().pixelColor(65, 100), Qt::red));
    canvas->resize(400, 400);
    canvas->grab();
    QCOMPARE(canvas->decode_count(), 1);
    // The box grows to 250 pixels, more than the 200 it was decoded for, and the next paint has to
    // decode again.
    canvas->resize(500, 500);
    canvas->grab();
    QCOMPARE(canvas->decode_count(), 2);
    canvas->resize(400, 400);
    canvas->select_image(canvas->images()[0].image_id);
    QVERIFY(canvas->rotate_selected());
    // Turned clockwise: the left half is now on top.
    shot = canvas->grab().toImage();
    QVERIFY(near_colour(shot.pixelColor(200, 130), Qt::red));
    QVERIFY(near_colour(shot.pixelColor(200, 270), Qt::blue));
}

void TestProductImageCanvas::set_images_and_snapshot_copy() {
    auto canvas = make_canvas();
    QSignalSpy changed(canvas.get(), &ProductImageCanvas::changed);
    // A zero width is raised to 0.005, so no box has an empty side, and a rotation of 95 is
    // brought to the quarter turn 90. Loading is not an edit: it emits no changed.
    PatternSheetImage odd = image_at(0.1, 0.1, 0, 0.2);
    odd.rotation = 95;
    canvas->set_images({odd});
    QCOMPARE(changed.count(), 0);
    QVERIFY(canvas->selected_id().isEmpty());
    QCOMPARE(canvas->images()[0].width, 0.005);
    QCOMPARE(canvas->images()[0].rotation, 90);
    QList<PatternSheetImage> copy = canvas->snapshot();
    copy[0].x = 0.9;
    QCOMPARE(canvas->images()[0].x, 0.1);
    // An empty list ends the hand arrangement, so pictures appended next are laid out
    // automatically again.
    canvas->set_images({});
    QVERIFY(!canvas->manual_layout());
}

// Widgets and the clipboard need a QApplication, which this macro creates before running the
// slots.
QTEST_MAIN(TestProductImageCanvas)
#include "tst_product_image_canvas.moc"
