/*
 * Drives the picture preview view, its dialog and the card's image label as real widgets with
 * made-up wheel, key and mouse events. Wheel events go straight to the view's viewport, and the
 * outcome is read back through `zoom_scale()` and `fit_mode()`. The view fits its picture until a
 * vertical wheel step takes over the zoom, and `fit_to_view()` returns it to fitting. Where sizes
 * matter, a test shows the widget and waits for its exposure before it measures.
 */
#include <QSignalSpy>
#include <QTest>

#include <QGraphicsPixmapItem>
#include <QMainWindow>
#include <QToolButton>
#include <QWheelEvent>

#include "pattern_fixture.h"
#include "test_support.h"

using namespace qimu;

namespace {

// `sendEvent` delivers before it returns, so callers can read the new zoom on the next line. The
// pixel delta is left empty, which leaves the angle as the only measure of the turn; 120 is one
// notch of a common mouse wheel.
void wheel(QWidget* target, QPoint angle) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(at, target->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

class TestPatternImagePreview : public QObject {
    Q_OBJECT
private slots:
    void wheel_zoom_data();
    void wheel_zoom();
    void horizontal_wheel_keeps_fit();
    void resize_fits_until_zoomed();
    void unreadable_picture_scrolls();
    void dialog_closes_data();
    void dialog_closes();
    void dialog_centred_over_parent();
    void card_label_double_click();
};

void TestPatternImagePreview::wheel_zoom_data() {
    // Expected is start × 1.15^(delta / 120), held within 0.02 and 20. From 19.0 one notch up
    // would give 21.85 and stops at 20; from 0.021 one notch down would give about 0.0183 and
    // stops at 0.02.
    QTest::addColumn<double>("start");
    QTest::addColumn<int>("delta");
    QTest::addColumn<double>("expected");
    QTest::newRow("one notch up") << 1.0 << 120 << 1.15;
    QTest::newRow("one notch down") << 1.0 << -120 << 1.0 / 1.15;
    // The factor grows with the angle, so two half notches (about 1.0724 each) multiply to the
    // same 1.15 as one whole notch.
    QTest::newRow("half notch") << 1.0 << 60 << std::sqrt(1.15);
    QTest::newRow("up to the top limit") << 19.0 << 120 << 20.0;
    QTest::newRow("down to the bottom limit") << 0.021 << -120 << 0.02;
    // A fit below the range lands on the limit even though the wheel turns down.
    QTest::newRow("fit below the range") << 0.01 << -120 << 0.02;
    // The mirror case: 25 × 1.15 is 28.75, so the limit shrinks the picture although the wheel
    // turns up.
    QTest::newRow("fit above the range") << 25.0 << 120 << 20.0;
}

void TestPatternImagePreview::wheel_zoom() {
    QFETCH(double, start);
    QFETCH(int, delta);
    QFETCH(double, expected);
    QPixmap pixmap(200, 100);
    pixmap.fill(Qt::blue);
    PatternImagePreviewView view(pixmap);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The scale is set behind the view's back to allow starts outside the range. It has to follow
    // the resize and the showing, because a resize in fit mode fits again and would overwrite it.
    view.setTransform(QTransform::fromScale(start, start));
    wheel(view.viewport(), {0, delta});
    QVERIFY(qAbs(view.zoom_scale() - expected) < 1e-9);
    QVERIFY(!view.fit_mode());
}

void TestPatternImagePreview::horizontal_wheel_keeps_fit() {
    QPixmap pixmap(2000, 1000);
    pixmap.fill(Qt::blue);
    PatternImagePreviewView view(pixmap);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.fit_to_view();
    const double fitted = view.zoom_scale();
    // The turn is in x only. The picture is far larger than the view, so the fitted scale is well
    // below 1 and a stray zoom step would show as a changed scale.
    wheel(view.viewport(), {120, 0});
    QCOMPARE(view.zoom_scale(), fitted);
    QVERIFY(view.fit_mode());
}

void TestPatternImagePreview::resize_fits_until_zoomed() {
    QPixmap pixmap(1000, 500);
    pixmap.fill(Qt::green);
    PatternImagePreviewView view(pixmap);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Fit mode: each resize fits the whole picture again.
    view.resize(800, 600);
    // Width is the tighter side: 800 / 1000 gives 0.8 at most, and the lower bound leaves room for
    // what the frame and margins take.
    QVERIFY(view.zoom_scale() > 0.7 && view.zoom_scale() <= 0.8);
    const QRectF shown = view.mapToScene(view.viewport()->rect()).boundingRect();
    // Two scene units on each edge absorb rounding between viewport pixels and scene coordinates.
    QVERIFY(shown.contains(view.image_item->boundingRect().adjusted(2, 2, -2, -2)));
    // After a wheel step a resize keeps the zoom.
    wheel(view.viewport(), {0, 120});
    // The zoom is now above the fitted one, while a fit to 500 pixels of width would give about
    // 0.5, so a wrongly repeated fit cannot pass the comparison.
    const double zoomed = view.zoom_scale();
    view.resize(500, 400);
    QCOMPARE(view.zoom_scale(), zoomed);
    view.fit_to_view();
    QVERIFY(view.fit_mode());
}

void TestPatternImagePreview::unreadable_picture_scrolls() {
    test::TempDataRoot root;
    const QString path = test::write_file(root.file("broken.png"), "not a picture");
    PatternImagePreviewDialog dialog(path);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("款式图片预览"));
    // Without a decoded picture there is nothing to scale: fitting and a wheel step both leave the
    // scale at 1.0.
    dialog.view->fit_to_view();
    wheel(dialog.view->viewport(), {0, 120});
    QCOMPARE(dialog.view->zoom_scale(), 1.0);
}

void TestPatternImagePreview::dialog_closes_data() {
    QTest::addColumn<bool>("escape");
    QTest::newRow("Escape") << true;
    QTest::newRow("close button") << false;
}

void TestPatternImagePreview::dialog_closes() {
    QFETCH(bool, escape);
    test::TempDataRoot root;
    const QString path = test::write_picture(root.file("a.png"));
    PatternImagePreviewDialog dialog(path, QStringLiteral("工厂 QM-1"));
    QCOMPARE(dialog.title_label->text(), QStringLiteral("工厂 QM-1"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    if (escape) {
        QTest::keyClick(&dialog, Qt::Key_Escape);
    } else {
        QCOMPARE(dialog.close_button->text(), QStringLiteral("×"));
        dialog.close_button->click();
    }
    QVERIFY(!dialog.isVisible());
    // Both ways out end as Rejected, so a caller cannot tell them apart by the result.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
}

void TestPatternImagePreview::dialog_centred_over_parent() {
    test::TempDataRoot root;
    // A very wide picture makes the fit easy to tell from the unscaled state: a scale under 0.5
    // means that 3000 pixels were squeezed into fewer than 1500.
    const QString path = test::write_picture(root.file("a.png"), {3000, 100});
    QMainWindow window;
    // A parent on the test's 800 × 800 screen, where the dialog can lie centred over it.
    window.setGeometry(100, 80, 600, 600);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PatternImagePreviewDialog dialog(path, {}, &window);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Halving odd widths and heights can shift each centre by a pixel, hence the small allowance.
    QVERIFY((dialog.frameGeometry().center() - window.frameGeometry().center()).manhattanLength() <= 2);
    // The fit is scheduled for the turn after showing: the whole long picture is in view.
    QTRY_VERIFY(dialog.view->zoom_scale() < 0.5);
    QVERIFY(dialog.view->fit_mode());
}

void TestPatternImagePreview::card_label_double_click() {
    PatternCardImageLabel label;
    QSignalSpy spy(&label, &PatternCardImageLabel::double_clicked);
    // The right button goes first, so the final count of 1 also shows that it left no signal
    // behind.
    QTest::mouseDClick(&label, Qt::RightButton);
    QCOMPARE(spy.count(), 0);
    QTest::mouseDClick(&label, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
}

QTEST_MAIN(TestPatternImagePreview)
#include "tst_pattern_image_preview.moc"
