/*
 * Checks how the viewer canvas fits, turns, zooms and drags a pixmap, along with the background
 * decode task, the thumbnail list model and the image format conversion used by the viewer. The
 * geometry tests give the canvas 1200 by 800 pixels and a plain pixmap, act on it, and compare
 * scale, target rectangle and signals with numbers that can be worked out by hand. Percentages are
 * rounded and clamped while the scale is not, so the two are checked separately. The task, model
 * and conversion tests use no canvas.
 */
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "core/image_codec.h"
#include "library/library_repository.h"
#include "test_support.h"
#include "views/image_viewer_canvas.h"

using namespace qimu;

namespace {
QPixmap solid(int w, int h) {
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::red);
    return pixmap;
}

// Delivers only the double-click event, at once. QTest's own double click also sends presses and
// releases, which would run the canvas's drag handling as well.
void double_click(QWidget* widget, QPointF at) {
    QMouseEvent event(QEvent::MouseButtonDblClick, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}
}  // namespace

class TestImageViewerCanvas : public QObject {
    Q_OBJECT
private slots:
    void fit_scale_data();
    void fit_scale();
    void rotation_refits();
    void zoom_keeps_anchor();
    void zoom_stops_at_limits_data();
    void zoom_stops_at_limits();
    void pan_guard();
    void panning_only_when_larger();
    void double_clicks();
    void background_mode();
    void load_task_reports();
    void display_image_data();
    void display_image();
    void thumbnail_model();
};

// The fit leaves 28 pixels free in each direction, so the area is 1172 by 772. A 4000 by 3000
// photo gets the smaller of 0.293 and 772 / 3000 = 0.2573, shown as 26 percent. The scale never
// exceeds 1, and the percentage never drops below 10 even where the scale is 0.01. In the last row
// 1172 / 9376 is exactly 0.125, and 12.5 rounds to the even 12.
void TestImageViewerCanvas::fit_scale_data() {
    QTest::addColumn<QSize>("image");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("percent");
    QTest::newRow("large photo") << QSize(4000, 3000) << 0.2573 << 26;
    QTest::newRow("small never enlarged") << QSize(200, 100) << 1.0 << 100;
    QTest::newRow("tall") << QSize(1000, 7720) << 0.1 << 10;
    QTest::newRow("very tall clamps percent") << QSize(100, 77200) << 0.01 << 10;
    QTest::newRow("half to even") << QSize(9376, 100) << 0.125 << 12;
}

void TestImageViewerCanvas::fit_scale() {
    QFETCH(QSize, image);
    QFETCH(double, scale);
    QFETCH(int, percent);
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.setPixmap(solid(image.width(), image.height()));
    // The table holds rounded scales such as 0.2573 for 0.25733, so an exact comparison would
    // fail.
    QVERIFY(qAbs(canvas.effective_scale() - scale) < 0.0001);
    QCOMPARE(canvas.zoom_percent(), percent);
}

void TestImageViewerCanvas::rotation_refits() {
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.setPixmap(solid(4000, 3000));
    QSignalSpy zoom(&canvas, &ImageViewerCanvas::zoom_changed);
    canvas.rotate_right();
    QCOMPARE(canvas.rotation(), 90);
    // A quarter turn swaps the sides, and the fit has to be computed from the turned size: height
    // 4000 is now the tighter limit.
    QCOMPARE(canvas.display_pixmap().size(), QSize(3000, 4000));
    QCOMPARE(zoom.size(), 1);
    QCOMPARE(zoom.at(0).at(0).toInt(), 19);  // 772 / 4000
    canvas.rotate_left();
    canvas.rotate_left();
    // Two left turns from 90 pass through 0 to -90, which is reported as 270. Rotation stays
    // within one full turn.
    QCOMPARE(canvas.rotation(), 270);
    // The rotation survives a new pixmap and is cleared only by a reset.
    canvas.setPixmap(solid(10, 20));
    QCOMPARE(canvas.rotation(), 270);
    canvas.reset_for_image();
    QCOMPARE(canvas.rotation(), 0);
    // Only the view is reset; the pixmap that was set before stays in place.
    QCOMPARE(canvas.pixmap().size(), QSize(10, 20));
}

void TestImageViewerCanvas::zoom_keeps_anchor() {
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.setPixmap(solid(4000, 3000));
    const QRectF before = canvas.target_rect();
    // A point near the image's top left corner makes the test telling, because zooming about the
    // centre would move it clearly. At the fitted scale it lies over image pixel 77.7, 58.3.
    const QPointF anchor = before.topLeft() + QPointF(20, 15);
    const QPointF image_point = (anchor - before.topLeft()) / canvas.effective_scale();
    QSignalSpy mode(&canvas, &ImageViewerCanvas::view_mode_changed);
    canvas.zoom_by(ImageViewerCanvas::ZOOM_STEP, anchor);
    const QRectF after = canvas.target_rect();
    // Converts the same widget position back into image coordinates with the new rectangle and
    // scale. The result must be the image point from before the zoom.
    const QPointF now = (anchor - after.topLeft()) / canvas.effective_scale();
    QVERIFY(qAbs(now.x() - image_point.x()) < 0.001);
    QVERIFY(qAbs(now.y() - image_point.y()) < 0.001);
    // Zooming leaves fit mode; otherwise the next refit would undo the chosen scale.
    QCOMPARE(canvas.mode(), QStringLiteral("manual"));
    QCOMPARE(mode.at(0).at(0).toString(), QStringLiteral("manual"));
}

void TestImageViewerCanvas::zoom_stops_at_limits_data() {
    QTest::addColumn<double>("factor");
    QTest::addColumn<int>("limit");
    QTest::newRow("in") << 1.12 << 800;
    QTest::newRow("out") << 1 / 1.12 << 10;
}

void TestImageViewerCanvas::zoom_stops_at_limits() {
    QFETCH(double, factor);
    QFETCH(int, limit);
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.setPixmap(solid(400, 300));
    // The picture starts at scale 1, and with a factor of 1.12 it takes 19 steps to reach 800
    // percent or 21 to reach 10. Sixty steps run well past either limit.
    for (int i = 0; i < 60; ++i) canvas.zoom_by(factor);
    QCOMPARE(canvas.zoom_percent(), limit);
    QSignalSpy zoom(&canvas, &ImageViewerCanvas::zoom_changed);
    canvas.zoom_by(factor);
    // At the limit a further step changes nothing, so it must not announce a zoom.
    QCOMPARE(zoom.size(), 0);
    // Without a pixmap nothing happens at all.
    canvas.setText(QStringLiteral("x"));
    canvas.zoom_by(factor);
    QCOMPARE(zoom.size(), 0);
}

void TestImageViewerCanvas::pan_guard() {
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.show();
    canvas.setPixmap(solid(4000, 3000));
    // At full size the photo is larger than the canvas in both directions, which is what makes
    // dragging possible.
    canvas.actual_size();
    QVERIFY(canvas.can_pan());
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(600, 400));
    // The image starts centred with its left edge at -1400 and its bottom edge at 1900. An
    // unlimited drag would put them at 3600 and -3100, entirely out of view.
    QTest::mouseMove(&canvas, QPoint(600 + 5000, 400 - 5000));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(600 + 5000, 400 - 5000));
    const QRectF target = canvas.target_rect();
    // 48 px of the image stay inside on each axis.
    QCOMPARE(target.left(), 1200.0 - 48.0);
    QCOMPARE(target.bottom(), 48.0);
}

void TestImageViewerCanvas::panning_only_when_larger() {
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.show();
    canvas.setPixmap(solid(4000, 3000));
    QVERIFY(!canvas.can_pan());  // fit mode
    // The same kind of drag as in pan_guard, but in fit mode it must neither move the image nor
    // change the cursor.
    QTest::mousePress(&canvas, Qt::LeftButton, {}, QPoint(600, 400));
    QTest::mouseMove(&canvas, QPoint(700, 500));
    QTest::mouseRelease(&canvas, Qt::LeftButton, {}, QPoint(700, 500));
    QCOMPARE(canvas.pan(), QPointF());
    QCOMPARE(canvas.cursor().shape(), Qt::ArrowCursor);
    canvas.setPixmap(solid(400, 300));
    canvas.actual_size();
    QVERIFY(!canvas.can_pan());  // fits inside
    canvas.setPixmap(solid(4000, 3000));
    // No second call to actual_size(): the mode chosen for the small picture survives the new
    // pixmap, which is now larger than the canvas.
    QVERIFY(canvas.can_pan());
}

void TestImageViewerCanvas::double_clicks() {
    ImageViewerCanvas canvas;
    canvas.resize(1200, 800);
    canvas.show();
    canvas.setPixmap(solid(4000, 3000));
    QSignalSpy zoom(&canvas, &ImageViewerCanvas::zoom_changed);
    QSignalSpy mode(&canvas, &ImageViewerCanvas::view_mode_changed);
    QSignalSpy background(&canvas, &ImageViewerCanvas::background_double_clicked);
    // A double click on the image toggles between fit and full size, so the second one below
    // returns to the fitted 26 percent.
    double_click(&canvas, QPointF(600, 400));
    QCOMPARE(zoom.last().at(0).toInt(), 100);
    QCOMPARE(mode.last().at(0).toString(), QStringLiteral("actual"));
    double_click(&canvas, QPointF(600, 400));
    QCOMPARE(mode.last().at(0).toString(), QStringLiteral("fit"));
    QCOMPARE(zoom.last().at(0).toInt(), 26);
    // The fitted photo measures about 1029 by 772, leaving some 85 pixels at the sides and 14
    // above and below. Position 3, 3 is therefore background.
    double_click(&canvas, QPointF(3, 3));  // beside the fitted image
    QCOMPARE(background.size(), 1);
    canvas.setText(QStringLiteral("正在载入图片……"));
    // With a text in place of a pixmap there is no image to hit, so even the centre counts as
    // background.
    double_click(&canvas, QPointF(600, 400));
    QCOMPARE(background.size(), 2);
}

void TestImageViewerCanvas::background_mode() {
    ImageViewerCanvas canvas;
    QCOMPARE(canvas.background_mode(), QStringLiteral("light"));
    canvas.set_background_mode(QStringLiteral("checker"));
    QCOMPARE(canvas.background_mode(), QStringLiteral("checker"));
    try {
        // An unknown name throws, and the check after the catch makes sure that the refused name
        // did not replace the mode set before.
        canvas.set_background_mode(QStringLiteral("dark"));
        QFAIL("accepted an unknown background");
    } catch (const std::invalid_argument& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Unsupported viewer background: dark"));
    }
    QCOMPARE(canvas.background_mode(), QStringLiteral("checker"));
    canvas.resize(400, 300);
    QImage painted = canvas.grab().toImage();
    // The two positions lie in neighbouring squares of the checker pattern, one white and one
    // light grey. A uniform background would fail one of the checks.
    QCOMPARE(painted.pixelColor(1, 1), QColor(0xff, 0xff, 0xff));
    QCOMPARE(painted.pixelColor(20, 1), QColor(0xe9, 0xeb, 0xef));
}

void TestImageViewerCanvas::load_task_reports() {
    test::TempDataRoot root;
    QImage image(64, 48, QImage::Format_RGBA8888);
    image.fill(Qt::blue);
    const QString good = test::write_file(root.file("a.png"), encode_png(image));
    const QString missing = root.file("missing.png");
    QList<QVariantList> loaded, failed;
    // One readable file and one that does not exist, so each of the two signals is expected once.
    for (const auto& [index, path] : {std::pair{1, good}, std::pair{2, missing}}) {
        auto* task = new ViewerImageLoadTask(index, 7, path);
        // Connected before the task starts, because a fast task could report before a later
        // connection was made. With this object as context the lambdas run on its thread, so the
        // lists need no lock.
        connect(task->signals_object(), &ViewerImageLoadSignals::loaded, this,
                [&](int i, int g, const QImage& img) { loaded.append({i, g, img.size()}); });
        connect(task->signals_object(), &ViewerImageLoadSignals::failed, this,
                [&](int i, int g, const QString& error) { failed.append({i, g, error}); });
        QThreadPool::globalInstance()->start(task);
    }
    // Waiting for both reports also keeps the lists alive long enough, since the lambdas hold
    // references to these locals.
    QTRY_COMPARE(loaded.size() + failed.size(), 2);
    // The task hands back the position and the generation 7 it was given, which lets a receiver
    // recognise a result that is no longer wanted.
    QCOMPARE(loaded.at(0), (QVariantList{1, 7, QSize(64, 48)}));
    QCOMPARE(failed.at(0).at(0).toInt(), 2);
    QVERIFY(failed.at(0).at(2).toString().startsWith(QStringLiteral("原图文件不存在：")));
}

void TestImageViewerCanvas::thumbnail_model() {
    test::TempDataRoot root;
    const QString thumbs = root.file("thumbs");
    QDir().mkpath(thumbs);
    QList<AssetRecord> records;
    for (int i = 1; i <= 200; ++i) {
        QVariantMap record{{"id", i}, {"image_path", QStringLiteral("/img/%1.jpg").arg(i)}};
        // The first three rows take the three sources of a caption in turn: the name, then the
        // source file name, then a text made from the id.
        if (i == 1) record["name"] = QStringLiteral("牛皮托特");
        if (i == 2) record["source_filename"] = QStringLiteral("bag.jpg");
        records.append(record);
    }
    QImage thumb(36, 27, QImage::Format_RGB32);
    thumb.fill(Qt::gray);
    // Only record 3 gets a thumbnail, stored where thumbnail_path expects it. Row 2 therefore has
    // an icon and row 3 has none.
    thumb.save(thumbnail_path(3, thumbs));
    ViewerThumbnailModel model(records, thumbs);
    QCOMPARE(model.rowCount(), 200);
    // A list model must report no children below an item, or a view could treat its rows as a
    // tree.
    QCOMPARE(model.rowCount(model.index(0)), 0);
    QCOMPARE(model.data(model.index(0)).toString(), QStringLiteral("牛皮托特"));
    QCOMPARE(model.data(model.index(1)).toString(), QStringLiteral("bag.jpg"));
    QCOMPARE(model.data(model.index(2)).toString(), QStringLiteral("素材 3"));
    QCOMPARE(model.data(model.index(2), Qt::UserRole).toLongLong(), 3);
    QCOMPARE(model.data(model.index(2), Qt::ToolTipRole).toString(), QStringLiteral("/img/3.jpg"));
    QVERIFY(!model.data(model.index(2), Qt::DecorationRole).value<QIcon>().isNull());
    // A thumbnail that is not on disk gives an empty icon, not an error.
    QVERIFY(model.data(model.index(3), Qt::DecorationRole).value<QIcon>().isNull());
    QVERIFY(!model.data(model.index(0), Qt::EditRole).isValid());
    QVERIFY(!model.data(model.index(500)).isValid());
    // Asks for the icons of all 200 rows. The cache must stop at its limit instead of growing with
    // the length of the list.
    for (int row = 0; row < 200; ++row) model.data(model.index(row), Qt::DecorationRole);
    QCOMPARE(model.cached_icon_count(), ViewerThumbnailModel::MAX_ICONS);
}

// A single pixel below 255 is enough to keep the format with an alpha channel; only a fully opaque
// image may become RGB32.
void TestImageViewerCanvas::display_image_data() {
    QTest::addColumn<int>("alpha");  // of one pixel; the rest are opaque
    QTest::addColumn<bool>("screen_ready");
    QTest::newRow("opaque") << 255 << true;
    QTest::newRow("one translucent pixel") << 254 << false;
    QTest::newRow("one clear pixel") << 0 << false;
}

// The decoded original is turned into the pixmap's own format without a second buffer, and the
// pixels copied or exported from it are the decoder's, byte for byte.
void TestImageViewerCanvas::display_image() {
    QFETCH(int, alpha);
    QFETCH(bool, screen_ready);
    QImage original(37, 5, QImage::Format_RGBA8888);
    for (int y = 0; y < original.height(); ++y)
        for (int x = 0; x < original.width(); ++x)
            original.setPixelColor(x, y, QColor(x * 7 % 256, y * 50, (x * y) % 256, 255));
    // The special pixel is the very last one, so a search for transparency that stops early would
    // miss it.
    original.setPixelColor(36, 4, QColor(1, 2, 3, alpha));
    // Like the codec's results: the image wraps a buffer that it does not own.
    QByteArray buffer(reinterpret_cast<const char*>(original.constBits()), original.sizeInBytes());
    QImage wrapped(reinterpret_cast<uchar*>(buffer.data()), 37, 5, 37 * 4, QImage::Format_RGBA8888);
    // Moved in, because a second reference to the image data would make the in-place conversion
    // copy it first.
    const QImage shown = viewer_display_image(std::move(wrapped));
    QCOMPARE(shown.format(), screen_ready ? QImage::Format_RGB32 : QImage::Format_RGBA8888);
    // The same address as the buffer proves that no second one was allocated, which matters for
    // large originals.
    QCOMPARE(shown.constBits(), reinterpret_cast<const uchar*>(buffer.constData()));
    QCOMPARE(shown.pixelColor(3, 2), original.pixelColor(3, 2));
    const QImage back = viewer_original_image(shown);
    QCOMPARE(back.format(), QImage::Format_RGBA8888);
    // An opaque image has gone to RGB32 and back at this point, and each pixel must still match,
    // including those with uneven colour values.
    QCOMPARE(back, original);
}

QTEST_MAIN(TestImageViewerCanvas)
#include "tst_image_viewer_canvas.moc"
