/*
 * Drives ImmersiveGallery through its public calls and through synthetic mouse, key and wheel
 * events, then checks the middle card, the emitted signals, the card layout and the state of its
 * image caches. The layout and input tests use records with an empty image path, while the decode
 * tests write small real PNGs into a temporary folder. Full images are decoded on the global
 * thread pool, so those tests either poll with the QTRY macros or hold the pool's single thread to
 * freeze requests in a known state. Most tests rely on ids starting at 1, so position p holds id p
 * + 1.
 */
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QWheelEvent>

#include "test_support.h"
#include "views/immersive_gallery.h"

using namespace qimu;

namespace {

QVariantMap record(qint64 id, const QString& image_path = {}) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("name"), QStringLiteral("素材名 %1").arg(id)},
            {QStringLiteral("image_path"), image_path}};
}

// Without image_dir the path stays empty, so the record names no image file. With it, id 7 maps to
// 7.png in that folder, the same naming write_image callers use for both images and thumbnails.
QList<AssetRecord> records_of(const QList<qint64>& ids, const QString& image_dir = {}) {
    QList<AssetRecord> out;
    for (qint64 id : ids)
        out << record(id, image_dir.isEmpty() ? QString() : QDir(image_dir).filePath(QStringLiteral("%1.png").arg(id)));
    return out;
}

// The default start of 1 is what makes position 10 hold id 11 in the tests below.
QList<qint64> ids_range(int count, qint64 first = 1) {
    QList<qint64> ids;
    for (int i = 0; i < count; ++i) ids << first + i;
    return ids;
}

void write_image(const QString& path, QSize size, QColor colour) {
    // QImage::save does not create missing folders, so the parent must exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    // A failing QVERIFY returns from this helper only; the caller runs on, with the test already
    // marked as failed.
    QVERIFY(image.save(path, "PNG"));
}

// A thumbnail folder that holds nothing.
QString no_thumbs() {
    // Static, so the folder outlives the temporary QString returned here and is shared by each
    // test that wants no thumbnails.
    static QTemporaryDir dir;
    return dir.path();
}

void send_mouse(QWidget* widget, QEvent::Type type, QPointF at) {
    // buttons() reports the state after the event, so a release carries no held button even though
    // button() still names the left one.
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// No move event is sent in between, so the distance between the press and release points is all
// the gallery gets to tell a click from a swipe.
void click(QWidget* widget, QPointF from, QPointF to) {
    send_mouse(widget, QEvent::MouseButtonPress, from);
    send_mouse(widget, QEvent::MouseButtonRelease, to);
}

void send_key(QWidget* widget, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Holds the pool's only thread so that decode requests queue until `release`.
class PoolBlocker {
public:
    PoolBlocker() : old_max_(QThreadPool::globalInstance()->maxThreadCount()) {
        // Earlier tasks must finish first, otherwise one of them could hold the only thread
        // instead of the blocking task.
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] {
            started_.release();
            gate_.acquire();
        });
        // Waits until the blocking task really occupies the thread. Without this handshake the
        // constructor could return while the task is still queued.
        started_.acquire();
    }
    ~PoolBlocker() {
        // Must come before waitForDone, which would otherwise wait forever on the task parked at
        // gate_. The wait in turn keeps the semaphores alive until the task, which captured this,
        // has ended.
        release();
        QThreadPool::globalInstance()->waitForDone();
        QThreadPool::globalInstance()->setMaxThreadCount(old_max_);
    }
    void release() {
        // The gate opens once. Tests usually call release themselves and the destructor calls it
        // again, which must then do nothing.
        if (!released_) gate_.release();
        released_ = true;
    }

private:
    int old_max_;
    // started_ signals from the pool thread to the test thread, gate_ in the other direction.
    QSemaphore started_, gate_;
    bool released_ = false;
};

// A gallery of `count` records whose image files are small PNGs in a temporary folder.
struct ImageFixture {
    // Removed from disk with the fixture. Tests declare the fixture before the gallery, so the
    // gallery is destroyed while the files still exist.
    QTemporaryDir dir;
    QString images() const { return dir.filePath(QStringLiteral("images")); }
    QString thumbs() const { return dir.filePath(QStringLiteral("thumbs")); }
    // Writes blue full images only. A test that needs thumbnails writes them itself in red, so the
    // colour on screen tells which of the two was painted.
    QList<AssetRecord> make(int count, qint64 first = 1) {
        for (qint64 id : ids_range(count, first))
            write_image(QDir(images()).filePath(QStringLiteral("%1.png").arg(id)), QSize(64, 48), Qt::blue);
        return records_of(ids_range(count, first), images());
    }
};

}  // namespace

// Qt Test runs each private slot as a test. A slot with a matching _data function runs once per
// row of that table, and initTestCase runs once before them all.
class TestImmersiveGallery : public QObject {
    Q_OBJECT
private slots:
    // A fixed pool size makes the decode tests independent of the machine's core count.
    // PoolBlocker lowers it to 1 and puts this value back.
    void initTestCase() { QThreadPool::globalInstance()->setMaxThreadCount(3); }
    void geometry_data();
    void geometry();
    void visible_indices_data();
    void visible_indices();
    void choosing_the_middle_card_data();
    void choosing_the_middle_card();
    void empty_gallery();
    void stepping_and_bounds();
    void wheel_data();
    void wheel();
    void swipe_threshold_data();
    void swipe_threshold();
    void click_on_cards();
    void double_click_opens_middle_only();
    void effect_level_refused();
    void inactive_gallery_starts_no_decode();
    void middle_card_shows_full_image_others_thumbnails();
    void decode_limit_and_retry();
    void result_stored_under_requested_asset();
    void results_for_removed_assets_dropped();
    void failed_middle_decode_not_retried();
    void caches_bounded();
    void update_record_keeps_view();
};

// The expected values follow from the middle card. At 1600 x 900 it is 640 x 540, the first
// neighbour is 0.84 times that (537.6 x 453.6) and the second 0.84 squared (451.584 x 381.024).
// The first neighbour's centre lies 0.46 card widths away (294.4), and each further card adds half
// of that, so the second is at 800 + 441.6 = 1241.6.
void TestImmersiveGallery::geometry_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("d");
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<QSizeF>("card");
    QTest::addColumn<double>("opacity");
    const QSize big(1600, 900);
    QTest::newRow("middle") << "standard" << big << 0 << QPointF(800, 450) << QSizeF(640, 540) << 1.0;
    QTest::newRow("left 1") << "standard" << big << -1 << QPointF(505.6, 457) << QSizeF(537.6, 453.6) << 0.69;
    QTest::newRow("right 1") << "standard" << big << 1 << QPointF(1094.4, 457) << QSizeF(537.6, 453.6) << 0.69;
    QTest::newRow("right 2") << "standard" << big << 2 << QPointF(1241.6, 464) << QSizeF(451.584, 381.024) << 0.56;
    // The level changes the drop per card, 3 pixels here against 7 in the standard rows, and the
    // fading, but not the size or the horizontal offset.
    QTest::newRow("low flattens") << "low" << big << 1 << QPointF(1094.4, 453) << QSizeF(537.6, 453.6) << 0.71;
    QTest::newRow("high fades faster") << "high" << big << -1 << QPointF(505.6, 457) << QSizeF(537.6, 453.6) << 0.67;
    // Five factors of 0.84 would give about 0.42, but the expected size is 0.48 of the middle
    // card: 640 * 0.48 = 307.2. The position keeps growing without such a floor: 294.4 * 3 = 883.2
    // to the right and 5 * 7 = 35 down.
    QTest::newRow("high depth 5 floors") << "high" << big << 5 << QPointF(1683.2, 485) << QSizeF(307.2, 259.2) << 0.18;
    // The card is not a fixed share of the window: 384 of 800 is 48 percent, while 640 of 1600 is
    // 40 percent.
    QTest::newRow("small middle") << "standard" << QSize(800, 500) << 0 << QPointF(400, 250) << QSizeF(384, 350) << 1.0;
    QTest::newRow("small side") << "standard" << QSize(800, 500) << 1 << QPointF(576.64, 257) << QSizeF(322.56, 294)
                                << 0.69;
}

void TestImmersiveGallery::geometry() {
    QFETCH(QString, level);
    QFETCH(QSize, size);
    QFETCH(int, d);
    QFETCH(QPointF, centre);
    QFETCH(QSizeF, card);
    QFETCH(double, opacity);
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(size);
    gallery.set_effect_level(level);
    // Twenty records around position 10 keep each d of the table, from -1 to 5, inside the list.
    gallery.set_records(records_of(ids_range(20)), 11);  // middle at position 10
    const QRectF rect = gallery.card_rect(10 + d);
    // Compared with a tolerance because values such as 505.6 have no exact binary form.
    QVERIFY2(qAbs(rect.center().x() - centre.x()) < 1e-6, qPrintable(QString::number(rect.center().x())));
    QVERIFY2(qAbs(rect.center().y() - centre.y()) < 1e-6, qPrintable(QString::number(rect.center().y())));
    QVERIFY2(qAbs(rect.width() - card.width()) < 1e-3, qPrintable(QString::number(rect.width())));
    QVERIFY2(qAbs(rect.height() - card.height()) < 1e-3, qPrintable(QString::number(rect.height())));
    QVERIFY(qAbs(gallery.card_opacity(10 + d) - opacity) < 1e-9);
}

void TestImmersiveGallery::visible_indices_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("middle");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // The level sets the reach on each side: 4 cards for low, 6 for standard, 8 for high. Here
    // that is 10 - 4 = 6 to 10 + 4 = 14.
    QTest::newRow("low") << "low" << 20 << 10 << 6 << 14;
    QTest::newRow("standard") << "standard" << 20 << 10 << 4 << 16;
    QTest::newRow("high") << "high" << 20 << 10 << 2 << 18;
    // The range is cut at the ends of the list, not shifted: a middle at 0 shows 0 to 6, not 13
    // cards.
    QTest::newRow("start") << "standard" << 20 << 0 << 0 << 6;
    QTest::newRow("short list") << "high" << 3 << 2 << 0 << 2;
}

void TestImmersiveGallery::visible_indices() {
    QFETCH(QString, level);
    QFETCH(int, count);
    QFETCH(int, middle);
    QFETCH(int, first);
    QFETCH(int, last);
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(1600, 900);
    gallery.set_effect_level(level);
    gallery.set_records(records_of(ids_range(count)), middle + 1);
    std::vector<int> expected;
    for (int i = first; i <= last; ++i) expected.push_back(i);
    QCOMPARE(gallery.visible_indices(), expected);

    // Painting draws exactly those cards, the middle one last.
    gallery.grab();
    QCOMPARE(gallery.hit_list().size(), expected.size());
    QCOMPARE(gallery.hit_list().back().first, middle);
    // Painting goes from the outside in, so the first entry is the card furthest from the middle,
    // and the left one on a tie. With the middle at 10 and a range of 6 to 14, both ends are 4
    // away and 6 comes first; with the middle at 0 and a range of 0 to 6, it is 6.
    QCOMPARE(gallery.hit_list().front().first, std::abs(first - middle) >= std::abs(last - middle) ? first : last);
}

// Each row replaces one list by another and names the card that must end up in the middle. The
// order of choice is the preferred id if present, then the current id if it survives, then the
// first record.
void TestImmersiveGallery::choosing_the_middle_card_data() {
    QTest::addColumn<QList<qint64>>("before");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<QList<qint64>>("after");
    QTest::addColumn<qint64>("preferred");
    QTest::addColumn<qint64>("expected");  // 0: no middle card
    QTest::addColumn<QString>("position");
    QTest::newRow("preferred wins") << QList<qint64>{1, 2, 3} << qint64(2) << QList<qint64>{1, 2, 3, 4} << qint64(4)
                                    << qint64(4) << "4 / 4";
    QTest::newRow("missing preferred keeps current")
        << QList<qint64>{1, 2, 3} << qint64(2) << QList<qint64>{3, 2} << qint64(99) << qint64(2) << "2 / 2";
    QTest::newRow("current gone starts at first")
        << QList<qint64>{1, 2, 3} << qint64(2) << QList<qint64>{5, 6} << qint64(99) << qint64(5) << "1 / 2";
    QTest::newRow("no preference") << QList<qint64>{} << qint64(0) << QList<qint64>{7, 8} << qint64(0) << qint64(7)
                                   << "1 / 2";
    QTest::newRow("emptied") << QList<qint64>{1, 2} << qint64(2) << QList<qint64>{} << qint64(1) << qint64(0)
                             << "0 / 0";
}

void TestImmersiveGallery::choosing_the_middle_card() {
    QFETCH(QList<qint64>, before);
    QFETCH(qint64, current);
    QFETCH(QList<qint64>, after);
    QFETCH(qint64, preferred);
    QFETCH(qint64, expected);
    QFETCH(QString, position);
    // The same, whether the caller hands over the ids or the gallery reads them from the records.
    for (const bool with_ids : {false, true}) {
        ImmersiveGallery gallery(no_thumbs());
        // In the table 0 stands for no id and is turned into nullopt here.
        gallery.set_records(records_of(before), current ? std::optional<qint64>(current) : std::nullopt,
                            with_ids ? before : QList<qint64>{});
        // The spies are attached after the first set_records, so they count the second call alone.
        QSignalSpy changed(&gallery, &ImmersiveGallery::current_changed);
        QSignalSpy positions(&gallery, &ImmersiveGallery::position_changed);
        gallery.set_records(records_of(after), preferred ? std::optional<qint64>(preferred) : std::nullopt,
                            with_ids ? after : QList<qint64>{});
        QCOMPARE(gallery.current_item_id().value_or(0), expected);
        QCOMPARE(gallery.current_index(), expected ? after.indexOf(expected) : -1);
        // set_records reports through position_changed only, even when the middle card changes, as
        // from id 2 to id 4 in the first row.
        QCOMPARE(changed.size(), 0);
        QCOMPARE(positions.size(), 1);
        QCOMPARE(positions.at(0).at(0).toString(), position);
        if (after.size() > 1) {
            // Picks an id that is not in the middle yet: for {3, 2} with 2 expected it is 3, for
            // {5, 6} with 5 expected it is 6. Selecting it shows that the id lookup was rebuilt
            // for the new list in both ways of passing ids.
            const qint64 other = after.first() == expected ? after.last() : after.first();
            QVERIFY(gallery.select_item(other, false));
            QCOMPARE(gallery.current_item_id(), std::optional<qint64>(other));
            QVERIFY(!gallery.select_item(12345, false));
        }
    }
}

void TestImmersiveGallery::empty_gallery() {
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(800, 500);
    QSignalSpy positions(&gallery, &ImmersiveGallery::position_changed);
    // Replacing nothing by nothing still reports the position once, so a label bound to the signal
    // gets its text.
    gallery.set_records({});
    QCOMPARE(positions.size(), 1);
    QCOMPARE(positions.at(0).at(0).toString(), QStringLiteral("0 / 0"));
    QVERIFY(!gallery.current_item_id());
    QVERIFY(!gallery.current_record());
    QVERIFY(gallery.visible_indices().empty());
    QSignalSpy changed(&gallery, &ImmersiveGallery::current_changed);
    // With no cards, keys and steps must neither move the index from -1 nor emit anything.
    send_key(&gallery, Qt::Key_Right);
    send_key(&gallery, Qt::Key_Left);
    QVERIFY(!gallery.next_image());
    QVERIFY(!gallery.previous_image());
    QVERIFY(!gallery.select_index(0));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(gallery.current_index(), -1);
    gallery.grab();
    QVERIFY(gallery.hit_list().empty());
}

void TestImmersiveGallery::stepping_and_bounds() {
    ImmersiveGallery gallery(no_thumbs());
    // These ids differ from the positions, so mixing up the two would show in the checks below.
    gallery.set_records(records_of({10, 20, 30}));
    QSignalSpy changed(&gallery, &ImmersiveGallery::current_changed);
    QSignalSpy positions(&gallery, &ImmersiveGallery::position_changed);

    QVERIFY(!gallery.select_index(0));  // already the middle card
    // Both sides of the valid range 0 to 2 are refused, and stepping back from the first card does
    // not wrap round to the last.
    QVERIFY(!gallery.select_index(3));
    QVERIFY(!gallery.select_index(-1));
    QVERIFY(!gallery.previous_image());
    QVERIFY(!gallery.select_item(99));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(positions.size(), 0);

    send_key(&gallery, Qt::Key_Right);
    QCOMPARE(gallery.current_index(), 1);
    // takeFirst also empties the spy, so later counts start from zero again.
    QCOMPARE(changed.takeFirst().at(0).toLongLong(), 20);
    QCOMPARE(positions.takeFirst().at(0).toString(), QStringLiteral("2 / 3"));

    // The false argument suppresses current_changed, but the position text is still sent.
    QVERIFY(gallery.select_item(30, false));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(positions.takeFirst().at(0).toString(), QStringLiteral("3 / 3"));
    QVERIFY(!gallery.next_image());
    send_key(&gallery, Qt::Key_Right);
    QCOMPARE(gallery.current_index(), 2);

    send_key(&gallery, Qt::Key_Left);
    QCOMPARE(gallery.current_item_id().value_or(0), 20);
    QCOMPARE(gallery.current_record()->value(QStringLiteral("name")).toString(), QStringLiteral("素材名 20"));
    // The two refused steps at the end of the list must not have emitted: a stray signal from them
    // would be taken here ahead of the one for id 20.
    QCOMPARE(changed.takeFirst().at(0).toLongLong(), 20);
}

// The rows fix an order of sources: horizontal pixels first, then the horizontal angle, then the
// vertical angle. A positive value goes back one card, a negative one goes forward.
void TestImmersiveGallery::wheel_data() {
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<int>("step");
    QTest::newRow("pixel right") << QPoint(30, 0) << QPoint(0, 0) << -1;
    QTest::newRow("pixel left") << QPoint(-5, 0) << QPoint(0, 0) << 1;
    // The pixel value of 12 gives -1, although both angles on their own would give +1.
    QTest::newRow("pixel before angle") << QPoint(12, 0) << QPoint(-120, -120) << -1;
    QTest::newRow("horizontal angle") << QPoint(0, 0) << QPoint(120, -240) << -1;
    QTest::newRow("vertical notch down") << QPoint(0, 0) << QPoint(0, -120) << 1;
    QTest::newRow("tiny vertical") << QPoint(0, 0) << QPoint(0, 1) << -1;
    // Only the sign counts: 960 is eight notches of 120 and still moves a single card, just as a
    // value of 1 does in the row above.
    QTest::newRow("large turn steps one") << QPoint(0, 0) << QPoint(0, -960) << 1;
    // Vertical pixel movement is not read at all without an angle.
    QTest::newRow("vertical pixels only") << QPoint(0, 40) << QPoint(0, 0) << 0;
    QTest::newRow("nothing") << QPoint(0, 0) << QPoint(0, 0) << 0;
}

void TestImmersiveGallery::wheel() {
    QFETCH(QPoint, pixel);
    QFETCH(QPoint, angle);
    QFETCH(int, step);
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(800, 500);
    // Id 6 sits at position 5, which leaves room for a step either way.
    gallery.set_records(records_of(ids_range(10)), 6);
    QWheelEvent event(QPointF(400, 250), gallery.mapToGlobal(QPointF(400, 250)), pixel, angle, Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Cleared first, so the check below depends on what delivery does with the event. It must end
    // up accepted in the rows without a step too.
    event.setAccepted(false);
    QApplication::sendEvent(&gallery, &event);
    QVERIFY(event.isAccepted());
    QCOMPARE(gallery.current_index(), 5 + step);
}

// The limit of 48 pixels is inclusive, and direction follows the finger: dragging right brings
// back the previous card.
void TestImmersiveGallery::swipe_threshold_data() {
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("step");
    QTest::newRow("47 right stays") << 47 << 0;
    QTest::newRow("48 right goes back") << 48 << -1;
    QTest::newRow("47 left stays") << -47 << 0;
    QTest::newRow("48 left goes on") << -48 << 1;
    QTest::newRow("long swipe steps one") << 600 << -1;
}

void TestImmersiveGallery::swipe_threshold() {
    QFETCH(int, dx);
    QFETCH(int, step);
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(1600, 900);
    gallery.set_records(records_of(ids_range(10)), 6);
    gallery.grab();
    QSignalSpy changed(&gallery, &ImmersiveGallery::current_changed);
    // Centres the drag on the window, so both ends stay on the middle card, which spans x 480 to
    // 1120. For 600 that is 500 to 1100. A drag that falls short therefore cannot select a side
    // card as a click.
    const QPointF start(800 - dx / 2, 450);
    click(&gallery, start, start + QPointF(dx, 3));
    QCOMPARE(gallery.current_index(), 5 + step);
    QCOMPARE(changed.size(), step ? 1 : 0);
}

void TestImmersiveGallery::click_on_cards() {
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(1600, 900);
    gallery.set_records(records_of(ids_range(20)), 11);
    // Painting fills the hit list, so the gallery has to be drawn at this size before the clicks.
    gallery.grab();
    QSignalSpy changed(&gallery, &ImmersiveGallery::current_changed);

    // The first right card reaches under the middle card (825.6 … 1363.2 against … 1120).
    QVERIFY(gallery.card_rect(11).contains(QPointF(1000, 450)));
    // The middle card covers this point as well and is painted last, so it takes the click and
    // nothing changes.
    click(&gallery, QPointF(1000, 450), QPointF(1000, 450));
    QCOMPARE(gallery.current_index(), 10);
    QCOMPARE(changed.size(), 0);

    // Where card 12 lies under card 11, card 11 is on top; a small tremble is still a click.
    QVERIFY(gallery.card_rect(12).contains(QPointF(1300, 450)));
    // Card 11 reaches to 1363.2 and card 12 spans about 1015.8 to 1467.4, so both contain the
    // point, while the middle card ends at 1120.
    click(&gallery, QPointF(1300, 450), QPointF(1303, 452));
    QCOMPARE(gallery.current_index(), 11);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toLongLong(), 12);

    // A press and release too far apart for a click and too short for a swipe does nothing.
    gallery.grab();
    // The travel is 30 pixels. Both points lie on the first left card, which spans 236.8 to 774.4,
    // so a gesture taken for a click would have moved the index to 10.
    click(&gallery, QPointF(300, 450), QPointF(330, 450));
    QCOMPARE(gallery.current_index(), 11);
}

void TestImmersiveGallery::double_click_opens_middle_only() {
    ImmersiveGallery gallery(no_thumbs());
    gallery.resize(1600, 900);
    gallery.set_records(records_of(ids_range(5)), 3);
    gallery.grab();
    QSignalSpy opened(&gallery, &ImmersiveGallery::asset_opened);
    // Mirrors the sequence Qt sends for a real double click: press, release, double click,
    // release. The leading click must therefore not disturb the result.
    const auto double_click = [&gallery](QPointF at) {
        click(&gallery, at, at);
        send_mouse(&gallery, QEvent::MouseButtonDblClick, at);
        send_mouse(&gallery, QEvent::MouseButtonRelease, at);
    };
    // The middle card starts at y 180 and the side cards lower still, so no card covers y 50.
    double_click(QPointF(50, 50));  // background
    QCOMPARE(opened.size(), 0);
    QCOMPARE(gallery.current_index(), 2);
    double_click(QPointF(800, 450));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.at(0).at(0).toLongLong(), 3);
    QCOMPARE(gallery.current_index(), 2);
}

void TestImmersiveGallery::effect_level_refused() {
    ImmersiveGallery gallery(no_thumbs());
    // A known level is set first, so the last check can show that the refused call left it in
    // place.
    gallery.set_effect_level(QStringLiteral("high"));
    try {
        gallery.set_effect_level(QStringLiteral("ultra"));
        QFAIL("accepted an unknown level");
    } catch (const ImmersiveGalleryValueError& e) {
        QCOMPARE(e.message(), QStringLiteral("Unsupported gallery effect level: ultra"));
    }
    QCOMPARE(gallery.effect_level(), QStringLiteral("high"));
}

void TestImmersiveGallery::inactive_gallery_starts_no_decode() {
    ImageFixture fx;
    ImmersiveGallery gallery(fx.thumbs());
    gallery.set_records(fx.make(4));
    gallery.next_image();
    gallery.next_image();
    // The counter rises with each decode started, and stepping while inactive starts none.
    QCOMPARE(gallery.load_generation(), 0);
    QCOMPARE(gallery.running_decode_count(), 0);
    gallery.set_active(true);
    // Activation asks for the current card alone, id 3, and not for the cards passed on the way.
    QCOMPARE(gallery.load_generation(), 1);
    QTRY_VERIFY(gallery.has_full_image(3));
    QCOMPARE(gallery.full_cache_size(), 1);
    // A cached full image needs no second decode.
    gallery.previous_image();
    QTRY_VERIFY(gallery.has_full_image(2));
    gallery.next_image();
    // One decode for id 3 and one for id 2; returning to id 3 adds none.
    QCOMPARE(gallery.load_generation(), 2);
    QCOMPARE(gallery.running_decode_count(), 0);
}

void TestImmersiveGallery::middle_card_shows_full_image_others_thumbnails() {
    ImageFixture fx;
    QList<AssetRecord> records = fx.make(3);
    for (qint64 id : {1, 2, 3})
        write_image(QDir(fx.thumbs()).filePath(QStringLiteral("%1.png").arg(id)), QSize(360, 270), Qt::red);
    ImmersiveGallery gallery(fx.thumbs());
    gallery.resize(1600, 900);
    gallery.set_records(records, 2);
    const QPoint middle(800, 435);
    const QPoint right(1250, 442);  // beyond the middle card's right edge (1120)
    // Until the full image is there, the middle card shows its red thumbnail.
    QCOMPARE(gallery.grab().toImage().pixelColor(middle), QColor(Qt::red));
    gallery.set_active(true);
    QTRY_VERIFY(gallery.has_full_image(2));
    const QImage shown = gallery.grab().toImage();
    QCOMPARE(shown.pixelColor(middle), QColor(Qt::blue));
    const QColor side = shown.pixelColor(right);  // red thumbnail at opacity 0.69 over the gradient
    // Had the side card used its blue full image, opacity 0.69 would put at least 0.69 * 255,
    // about 176, into the blue channel, well over the limit of 120.
    QVERIFY2(side.red() > 200 && side.blue() < 120, qPrintable(side.name()));
}

void TestImmersiveGallery::decode_limit_and_retry() {
    ImageFixture fx;
    ImmersiveGallery gallery(fx.thumbs());
    gallery.set_records(fx.make(6));
    {
        PoolBlocker blocker;
        // Activation requests id 1 and the three steps ask for ids 2, 3 and 4. With the pool held,
        // the first two fill both slots and the others are refused.
        gallery.set_active(true);
        for (int i = 0; i < 3; ++i) gallery.next_image();
        QCOMPARE(gallery.current_item_id().value_or(0), 4);
        QCOMPARE(gallery.running_decode_count(), 2);
        QCOMPARE(gallery.load_generation(), 2);
        blocker.release();
        QTRY_VERIFY(gallery.has_full_image(4));
    }
    // Three decodes in all: ids 1, 2 and then 4. A freed slot serves whatever card is in the
    // middle at that moment, so id 3, which was only passed, is never loaded.
    QCOMPARE(gallery.load_generation(), 3);
    QCOMPARE(gallery.running_decode_count(), 0);
    QVERIFY(gallery.has_full_image(1));
    QVERIFY(gallery.has_full_image(2));
    QVERIFY(!gallery.has_full_image(3));
}

void TestImmersiveGallery::result_stored_under_requested_asset() {
    ImageFixture fx;
    ImmersiveGallery gallery(fx.thumbs());
    QList<AssetRecord> records = fx.make(3);  // ids 1, 2, 3
    gallery.set_records(records, 2);
    // Declared after the gallery and so destroyed before it, which drains the pool while the
    // gallery still exists.
    PoolBlocker blocker;
    gallery.set_active(true);  // asks for id 2 at position 1
    QCOMPARE(gallery.load_generation(), 1);
    // Id 2 moves to position 0 and id 3 takes position 1 while the decode runs.
    gallery.set_records({records.at(1), records.at(2)});
    QCOMPARE(gallery.current_index(), 0);
    QCOMPARE(gallery.load_generation(), 1);  // the running request already serves id 2
    blocker.release();
    QTRY_COMPARE(gallery.running_decode_count(), 0);
    QVERIFY(gallery.has_full_image(2));
    // Filing the result by position would have credited id 3, which now stands at position 1 where
    // the request was made.
    QVERIFY(!gallery.has_full_image(3));
}

void TestImmersiveGallery::results_for_removed_assets_dropped() {
    ImageFixture fx;
    ImmersiveGallery gallery(fx.thumbs());
    QList<AssetRecord> records = fx.make(3);
    gallery.set_records(records);
    PoolBlocker blocker;
    gallery.set_active(true);
    gallery.next_image();
    QCOMPARE(gallery.running_decode_count(), 2);  // ids 1 and 2
    // Both leave the list; id 3 is refused a slot while their decodes run.
    gallery.set_records({records.at(2)});
    // Removing a record does not cancel its decode; the slot stays taken until the task reports
    // back.
    QCOMPARE(gallery.running_decode_count(), 2);
    blocker.release();
    // Their results are dropped, and the freed slots serve the new middle card.
    QTRY_VERIFY(gallery.has_full_image(3));
    QVERIFY(!gallery.has_full_image(1));
    QVERIFY(!gallery.has_full_image(2));
    QCOMPARE(gallery.full_cache_size(), 1);
}

void TestImmersiveGallery::failed_middle_decode_not_retried() {
    ImageFixture fx;
    QList<AssetRecord> records = fx.make(3);
    // The file exists but cannot be decoded, so a request is started and fails. The next record
    // names a file that does not exist, which is a separate case.
    test::write_file(records.at(0).value(QStringLiteral("image_path")).toString(), "not an image");
    records[1].insert(QStringLiteral("image_path"), fx.dir.filePath(QStringLiteral("missing.png")));
    ImmersiveGallery gallery(fx.thumbs());
    gallery.set_records(records);
    gallery.set_active(true);
    QCOMPARE(gallery.load_generation(), 1);
    QTRY_COMPARE(gallery.running_decode_count(), 0);
    // Gives a wrongly scheduled retry the chance to run before the counter is read again.
    QVERIFY(test::drain_events());
    QCOMPARE(gallery.load_generation(), 1);
    QVERIFY(!gallery.has_full_image(1));
    // A missing file keeps the thumbnail and starts nothing.
    gallery.next_image();
    // The absence of the file is noticed before a request is made, so not even the counter moves.
    QCOMPARE(gallery.load_generation(), 1);
    QCOMPARE(gallery.running_decode_count(), 0);
}

void TestImmersiveGallery::caches_bounded() {
    ImageFixture fx;
    QList<AssetRecord> records = fx.make(30);
    for (int id = 1; id <= 30; id += 2)  // every second asset lacks its thumbnail
        write_image(QDir(fx.thumbs()).filePath(QStringLiteral("%1.png").arg(id)), QSize(360, 270), Qt::red);
    ImmersiveGallery gallery(fx.thumbs());
    gallery.resize(1200, 800);
    gallery.set_effect_level(QStringLiteral("high"));
    gallery.set_records(records);
    gallery.set_active(true);
    for (int i = 0; i < 30; ++i) {
        QTRY_VERIFY(gallery.has_full_image(i + 1));
        gallery.grab();
        // Checked after each step, because a cache that overshoots and is trimmed later would pass
        // a check at the end alone.
        QVERIFY(gallery.thumbnail_cache_size() <= THUMB_CACHE_LIMIT);
        QVERIFY(gallery.full_cache_size() <= HIGH_RES_CACHE_LIMIT);
        gallery.next_image();
    }
    // Equality shows that the run really filled both caches, so the bounds above were put to the
    // test.
    QCOMPARE(gallery.thumbnail_cache_size(), THUMB_CACHE_LIMIT);
    QCOMPARE(gallery.full_cache_size(), HIGH_RES_CACHE_LIMIT);
    // The cards visited last are the ones that survive.
    for (qint64 id : {28, 29, 30}) QVERIFY(gallery.has_full_image(id));

    // Assets that leave the list leave both caches.
    gallery.set_records(records.mid(25, 4), 27);
    // mid(25, 4) keeps ids 26 to 29, so id 30 goes. The size is read before any events are
    // processed, so a decode for the new middle card 27 cannot add to it yet.
    QCOMPARE(gallery.full_cache_size(), 2);  // 28 and 29
    QVERIFY(gallery.thumbnail_cache_size() <= 4);
    for (qint64 id : {1, 25, 30}) QVERIFY(!gallery.has_cached_thumbnail(id));
    // Odd ids have a thumbnail file, and id 27 is still in the list, so its entry must survive the
    // pruning.
    QVERIFY(gallery.has_cached_thumbnail(27));
}

void TestImmersiveGallery::update_record_keeps_view() {
    ImmersiveGallery gallery(no_thumbs());
    QList<AssetRecord> records = records_of({4, 5, 6});
    gallery.set_records(records, 5);
    QSignalSpy positions(&gallery, &ImmersiveGallery::position_changed);
    records[1].insert(QStringLiteral("favorite"), true);
    // The record is found by its id and replaced in place: the middle card and the count stay the
    // same, and no position signal is sent.
    QVERIFY(gallery.update_record(records[1]));
    QCOMPARE(gallery.current_index(), 1);
    QCOMPARE(positions.size(), 0);
    QVERIFY(gallery.current_record()->value(QStringLiteral("favorite")).toBool());
    QCOMPARE(gallery.records().size(), 3);
    // An asset the gallery does not show changes nothing.
    QVERIFY(!gallery.update_record(records_of({7}).first()));
    QCOMPARE(gallery.records().size(), 3);
}

// Supplies main with a QApplication, which the widgets need. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestImmersiveGallery)
#include "tst_immersive_gallery.moc"
