// glib names a struct member `signals`, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")

#include <QApplication>
#include <QDir>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTest>

#include "boards/board_card_item.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "core/image_codec.h"
#include "library/theme.h"
#include "test_support.h"

using namespace qimu;

namespace {

// A picture with soft gradients and one hard-edged block, so that a wrong or stale picture
// changes many pixels while resampling differences stay at the edges.
QImage picture(int width, int height, QColor tint) {
    // A new QImage holds undefined pixels, so the gradient has to cover all of it before the block
    // goes on top. The block starts at a quarter and spans a third of each side: for 1200 × 800 it
    // lies at (300, 200) and measures 400 × 266.
    QImage image(width, height, QImage::Format_RGBA8888);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, tint);
    gradient.setColorAt(1, tint.darker(250));
    p.fillRect(image.rect(), gradient);
    p.fillRect(QRect(width / 4, height / 4, width / 3, height / 3), QColor(250, 250, 250));
    return image;
}

// Writes a test picture through libvips, with the format chosen by the file's suffix. The
// orientation goes in as metadata only; the pixels are stored as given, so a reader has to do the
// turning itself.
void vips_save(const QImage& source, const QString& path, int orientation = 1) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    // libvips does not copy this memory, so rgba must live until the file is written. Four bytes
    // per pixel leave no padding at the row ends, which is the packed layout the call expects.
    VipsImage* in = vips_image_new_from_memory(rgba.constBits(), size_t(rgba.sizeInBytes()), rgba.width(),
                                               rgba.height(), 4, VIPS_FORMAT_UCHAR);
    QVERIFY(in);
    in->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* img = nullptr;
    // Metadata is set on a copy, not on the image wrapped around the buffer. The copy keeps its
    // own reference to its input, so the input can be released right away.
    QCOMPARE(vips_copy(in, &img, nullptr), 0);
    g_object_unref(in);
    if (orientation != 1) vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
    const QByteArray name = QFile::encodeName(path);
    int rc;
    if (path.endsWith(".jpg")) {
        // JPEG has no alpha channel, so the four bands are flattened to three before saving.
        VipsImage* flat = nullptr;
        QCOMPARE(vips_flatten(img, &flat, nullptr), 0);
        rc = vips_jpegsave(flat, name.constData(), "Q", 90, nullptr);
        g_object_unref(flat);
    } else {
        rc = vips_image_write_to_file(img, name.constData(), nullptr);
    }
    // Released before the result is checked, because a failing QVERIFY2 returns from the function
    // at once.
    g_object_unref(img);
    QVERIFY2(rc == 0, vips_error_buffer());
}

BoardAttachmentResolver folder_resolver(const QString& folder) {
    // Resolves a name inside the folder to a full path and anything else to an empty string.
    // Cleaning the path first folds away "..", so "../x.jpg" no longer starts with the root. The
    // slash after the root matters too: without it a sibling folder whose name merely begins the
    // same way would match.
    return [folder](const QString& name) -> QString {
        const QString root = QDir(folder).canonicalPath();
        const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
        if (!path.startsWith(root + QLatin1Char('/')) || !QFileInfo(path).isFile()) return {};
        return path;
    };
}

QVariantMap card(const QString& kind, double x, double y, double width, double height, const QVariantMap& data = {},
                 const QVariantMap& style = {}) {
    // The id joins kind and x, so two cards of the same kind in one scene need different x
    // positions to have different ids. build_board uses each kind once.
    return {{"id", kind + QString::number(x)},
            {"item_type", kind},
            {"x", x},
            {"y", y},
            {"width", width},
            {"height", height},
            {"structured_data", data},
            {"style", style}};
}

QVariantMap attachment(const QString& name) { return {{"attachment_path", name}}; }

// Pixels whose colour differs by more than the antialiasing and resampling of the two paths.
int differing_pixels(const QImage& a, const QImage& b) {
    // Both images must have the same size, as the loops follow the first one only. A pixel counts
    // once however many channels differ, and a difference of exactly 40 does not count.
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor ca = a.pixelColor(x, y), cb = b.pixelColor(x, y);
            if (qAbs(ca.red() - cb.red()) > 40 || qAbs(ca.green() - cb.green()) > 40 ||
                qAbs(ca.blue() - cb.blue()) > 40)
                ++count;
        }
    }
    return count;
}

// Sizes the image from the scene rectangle, so callers must set that rectangle first for a fixed
// result. A 1400 × 1200 scene at zoom 0.07 becomes 98 × 84 pixels. The white fill gives both
// painting paths the same ground, since the scene does not cover everything.
QImage render_scene(QGraphicsScene& scene, double zoom = 1) {
    QImage image((scene.sceneRect().size() * zoom).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    scene.render(&painter, QRectF(image.rect()), scene.sceneRect());
    return image;
}

// The naive flag is shared by all cards, but cards already in a scene also have to apply it one by
// one; setting the flag alone is not enough here. Items that are not cards are skipped by the
// cast.
void set_mode(QGraphicsScene& scene, bool naive) {
    BoardCardItem::set_naive_painting(naive);
    for (QGraphicsItem* item : scene.items()) {
        if (auto* card = dynamic_cast<BoardCardItem*>(item)) card->apply_painting_mode();
    }
}

// The scene drawn the way the canvas draws it once decodes have settled.
QImage render_fast(QGraphicsScene& scene, double zoom = 1) {
    set_mode(scene, false);
    // This first image is thrown away: painting is what asks the cache for pictures. Once the
    // decodes have finished, the second render shows them.
    render_scene(scene, zoom);
    BoardCardItem::picture_cache()->wait_idle(30000);
    return render_scene(scene, zoom);
}

QImage render_naive(QGraphicsScene& scene, double zoom = 1) {
    set_mode(scene, true);
    QImage image = render_scene(scene, zoom);
    // Back to the fast path, so that whatever the test paints next in this scene is not drawn
    // naively by accident.
    set_mode(scene, false);
    return image;
}

}  // namespace

// Compares the cards' fast painting with a naive reference and tests the picture cache beneath it.
// The files p0 to p3 are written once and shared by all tests, whereas the cache is new for each
// test. A test that overwrites a shared file must therefore restore it or leave one of the same
// dimensions, because later tests compute expected sizes from them.
class TestPictureCache : public QObject {
    Q_OBJECT
    test::TempDataRoot root_;
    // Set in initTestCase and used both as the target of vips_save and as the root of the
    // attachment resolver.
    QString folder_;
    // Owned by the test object but created and deleted around every test function, so byte counts
    // start from zero each time.
    BoardPictureCache* cache_ = nullptr;

    // A board holding every kind, pictures in image cards, galleries and series sections.
    QList<BoardCardItem*> build_board(QGraphicsScene& scene) {
        const BoardAttachmentResolver resolve = folder_resolver(folder_);
        QHash<qint64, QVariantMap> library{{1, {{"image_path", folder_ + "/p0.jpg"}, {"name", "素材"}}}};
        // The table is captured by value because the cards may call this long after build_board
        // has returned. An unknown id yields no record at all, not an empty one.
        BoardAssetResolver assets = [library](qint64 id) -> std::optional<QVariantMap> {
            if (!library.contains(id)) return std::nullopt;
            return library.value(id);
        };
        QList<QVariantMap> records;
        QVariantMap asset = card("asset_image", 20, 20, 280, 187);
        asset.insert("asset_id", 1);
        records << asset;
        QVariantMap external = card("external_image", 320, 20, 200, 260);
        external.insert("attachment_path", "p1.jpg");
        records << external;
        records << card(
            "material", 540, 20, 330, 360,
            {{"material_images", QVariantList{attachment("p2.jpg"), attachment("p3.png"), attachment("p0.jpg")}},
             {"材质名称", "头层牛皮"}});
        records << card(
            "series_plan", 890, 20, 470, 300,
            {{"section_images", QVariantMap{{"positioning", QVariantList{attachment("p1.jpg")}},
                                            {"colors", QVariantList{attachment("p2.jpg"), attachment("p3.png")}}}}});
        records << card("note", 20, 400, 240, 160);
        records.last().insert("text_content", "便签正文 note body");
        records << card("color", 280, 400, 240, 200, {{"HEX", "#336699"}, {"颜色名称", "蓝"}});
        records << card("url", 20, 620, 240, 140);
        records.last().insert("source_url", "https://example.com/a");
        records << card(
            "todo", 540, 420, 300, 160,
            {{"items", QVariantList{QVariantMap{{"text", "一"}, {"completed", true}}, QVariantMap{{"text", "二"}}}}});
        records << card("arrow", 280, 640, 240, 120, {}, {{"arrow_type", "double"}});
        records << card("table", 540, 620, 300, 144, {{"cells", QVariantList{QVariantList{"a", "b", "c"}}}});
        records << card("column", 20, 800, 240, 300, {{"child_ids", QVariantList{"x"}}});
        records << card("free_text", 280, 800, 240, 100);
        records.last().insert("text_content", "自由文字");
        records << card(
            "brush_stroke", 540, 800, 200, 200,
            {{"points", QVariantList{QVariantList{10, 10}, QVariantList{100, 190}, QVariantList{190, 10}}}});
        records << card("group_frame", 760, 800, 300, 200, {}, {{"line", "dashed"}});
        records << card("hardware", 1080, 800, 280, 200, {{"hardware_images", QVariantList{attachment("p3.png")}}});
        records << card("competitor", 1080, 1020, 280, 160);
        records << card("text", 760, 1020, 280, 160);
        QList<BoardCardItem*> items;
        for (const QVariantMap& record : records) {
            auto* item = new BoardCardItem(record, assets, resolve);
            // The scene owns the cards, so the returned pointers are valid only as long as the
            // scene lives and the cards are not deleted.
            scene.addItem(item);
            items << item;
        }
        // A fixed rectangle keeps the image size, and with it the pixel limits, independent of the
        // cards' bounds. Every card lies within it; the lowest ends at 1180 and the rightmost at
        // 1360.
        scene.setSceneRect(0, 0, 1400, 1200);
        return items;
    }

private slots:
    void initTestCase() {
        register_font_substitutions();
        // libvips has to be started before the first vips_save below.
        QVERIFY(VIPS_INIT("tst_boards_picture_cache") == 0);
        folder_ = root_.file("attachments");
        vips_save(picture(1200, 800, QColor(200, 60, 40)), folder_ + "/p0.jpg");
        // Stored as 600 × 900 with orientation 6, a quarter turn, so the upright picture is 900 ×
        // 600. Tests that use p1.jpg thereby notice when the turn is forgotten.
        vips_save(picture(600, 900, QColor(40, 160, 60)), folder_ + "/p1.jpg", 6);
        vips_save(picture(2400, 1600, QColor(40, 60, 200)), folder_ + "/p2.jpg");
        vips_save(picture(300, 300, QColor(220, 200, 40)), folder_ + "/p3.png");
    }

    void init() {
        // Installed before a test creates or paints cards, since they reach the cache through the
        // static setter and not through their constructor.
        cache_ = new BoardPictureCache(this);
        BoardCardItem::set_picture_cache(cache_);
        BoardCardItem::set_naive_painting(false);
    }
    void cleanup() {
        // The shared pointer is cleared before the delete, so nothing can reach the cache through
        // it afterwards.
        BoardCardItem::set_picture_cache(nullptr);
        delete cache_;
        cache_ = nullptr;
    }

    void fast_path_draws_what_the_naive_path_draws() {
        QGraphicsScene scene;
        const QList<BoardCardItem*> items = build_board(scene);
        // For the full scene this is 1,680,000 / 200 = 8400 pixels.
        const int limit = 1400 * 1200 / 200;  // half a percent: edges of resampled pictures and glyphs

        QImage fast = render_fast(scene);
        QImage naive = render_naive(scene);
        QVERIFY2(differing_pixels(fast, naive) < limit, qPrintable(QString::number(differing_pixels(fast, naive))));
        const QImage before = fast;

        // Edits of text and colour: the kept layouts must not survive them.
        for (BoardCardItem* item : items) {
            if (item->item_type() == "color")
                item->update_record([](QVariantMap& r) {
                    QVariantMap data = r.value("structured_data").toMap();
                    data.insert("HEX", "#F0E0A0");
                    data.insert("备注", QString(80, QChar(0x5B57)));
                    r.insert("structured_data", data);
                });
            if (item->item_type() == "series_plan")
                item->update_record([](QVariantMap& r) {
                    QVariantMap data = r.value("structured_data").toMap();
                    data.insert("目标客群", QString(200, QChar(0x6587)));
                    r.insert("structured_data", data);
                });
            if (item->item_type() == "material")
                item->update_record([](QVariantMap& r) {
                    QVariantMap data = r.value("structured_data").toMap();
                    // Shrinks the gallery from three pictures to one, so that the picture layout
                    // has to change along with the text layouts.
                    data.insert("material_images", QVariantList{attachment("p3.png")});
                    r.insert("structured_data", data);
                });
        }
        fast = render_fast(scene);
        naive = render_naive(scene);
        QVERIFY2(differing_pixels(fast, naive) < limit, qPrintable(QString::number(differing_pixels(fast, naive))));
        // The edits must change more than 16,800 pixels. Without this, the comparison above could
        // pass even if nothing had been redrawn, because the edits might simply be too small to
        // see.
        QVERIFY(differing_pixels(before, naive) > 2 * limit);  // what a stale layout would have shown

        // The file at a path is replaced: the picture of the old file must not be drawn once the
        // files are checked again (as when the program becomes active after the change).
        const QImage stale = fast;
        vips_save(picture(1200, 800, QColor(30, 200, 220)), folder_ + "/p0.jpg");
        test::set_age(folder_ + "/p0.jpg", -5);
        BoardPictureCache::recheck_files();
        for (BoardCardItem* item : items) item->update();
        fast = render_fast(scene);
        naive = render_naive(scene);
        QVERIFY2(differing_pixels(fast, naive) < limit, qPrintable(QString::number(differing_pixels(fast, naive))));
        // Makes sure the replaced file is visible at all: the old picture would have exceeded the
        // limit in the comparison above.
        QVERIFY(differing_pixels(stale, naive) > limit);
    }

    void zoomed_out_draws_what_the_naive_path_draws_data() {
        // Zoomed out, the fast path draws corner roundings under a pixel square and reuses the
        // picture sizes it holds: what it draws must still be what the reference path draws.
        QTest::addColumn<double>("zoom");
        QTest::newRow("50 %") << 0.5;
        QTest::newRow("20 %") << 0.2;
        QTest::newRow("12 %") << 0.12;
        QTest::newRow("7 %: a large board seen whole") << 0.07;
    }
    void zoomed_out_draws_what_the_naive_path_draws() {
        QFETCH(double, zoom);
        QGraphicsScene scene;
        build_board(scene);
        const QImage fast = render_fast(scene, zoom);
        const QImage naive = render_naive(scene, zoom);
        // The limit shrinks with the picture to stay at half a percent: 700 × 600 at 50 % allows
        // 2100 pixels, 98 × 84 at 7 % only 41.
        const int limit = fast.width() * fast.height() / 200;
        QVERIFY2(differing_pixels(fast, naive) < limit,
                 qPrintable(QStringLiteral("%1 of %2").arg(differing_pixels(fast, naive)).arg(limit)));
    }

    void kept_card_pixels_follow_every_change() {
        // Through a view, cards small on the device keep their pixels between frames; after each
        // change a frame must show what painting every card shows, never the kept pixels.
        QFETCH(QString, change);
        QGraphicsScene scene;
        const QList<BoardCardItem*> items = build_board(scene);
        QGraphicsView view(&scene);
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
        // At scale 0.3 the scene's own 1400 units take 420 px, less than the 480 px viewport, so
        // the view would have nothing to scroll. The wider rectangle takes 1800 px and lets
        // centerOn really move the picture.
        view.setSceneRect(-2000, -2000, 6000, 6000);
        view.resize(480, 400);
        view.show();  // pictures are decoded for cards a shown view shows
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setTransform(QTransform::fromScale(0.3, 0.3));
        view.centerOn(700, 600);
        // Drawn as the view draws itself, so that its own repaints meanwhile share the kept pixels.
        auto frame = [&] { return view.viewport()->grab().toImage(); };
        // Gives the reference frame: with the device cache off every card paints itself. The
        // switch is shared by all cards, so it is turned on again before returning, or the frames
        // that follow would no longer test kept pixels.
        auto painted = [&] {
            BoardCardItem::set_device_cache_enabled(false);
            const QImage image = frame();
            BoardCardItem::set_device_cache_enabled(true);
            return image;
        };
        // Drawn only to make the cards ask for their pictures; without it there would be no
        // decodes to wait for.
        frame();
        QVERIFY(cache_->wait_idle(30000));
        frame();  // the first frame at this scale paints, the next keeps pixels
        const QImage kept = frame();
        QVERIFY(BoardCardItem::device_cache_bytes() > 0);
        // Kept pixels are the very pixels the card paints: only rounding may differ.
        const int limit = 16;
        QVERIFY2(differing_pixels(kept, painted()) < limit,
                 qPrintable(QString::number(differing_pixels(kept, painted()))));

        if (change == "colour and text") {
            for (BoardCardItem* item : items) {
                if (item->item_type() != "color" && item->item_type() != "note") continue;
                item->update_record([](QVariantMap& r) {
                    QVariantMap data = r.value("structured_data").toMap();
                    data.insert("HEX", "#102030");
                    r.insert("structured_data", data);
                    r.insert("text_content", QString(60, QChar(0x5B57)));
                });
            }
        } else if (change == "selected") {
            for (BoardCardItem* item : items) item->setSelected(true);
        } else if (change == "moved by whole pixels") {
            // Dividing by the scale turns device pixels into scene units: 40 / 0.3 = 133.3 units
            // are 40 px on the device. A whole-pixel shift leaves the fraction of each card's
            // position unchanged, the case where kept pixels could be drawn again in a new place.
            view.centerOn(700 + 40 / 0.3, 600 + 20 / 0.3);
        } else if (change == "resized") {
            for (BoardCardItem* item : items)
                if (item->item_type() == "note") item->setRect(0, 0, 400, 300);
        } else if (change == "picture file replaced") {
            vips_save(picture(2400, 1600, QColor(230, 230, 30)), folder_ + "/p2.jpg");
            test::set_age(folder_ + "/p2.jpg", -5);
            BoardPictureCache::recheck_files();
        }
        QImage expected;
        // Each round compares a normal frame with a freshly painted one. The replaced file is
        // excused in round 0 only, as its new decode may not be finished when that frame is drawn;
        // from round 1 on it must match as well.
        for (int i = 0; i < 3; ++i) {
            // Right after the change, once decodes settled, and from the pixels kept then.
            const QImage shown = frame();
            QVERIFY(cache_->wait_idle(30000));
            expected = painted();
            QVERIFY2(differing_pixels(shown, expected) < limit || (i == 0 && change == "picture file replaced"),
                     qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(differing_pixels(shown, expected))));
        }
        // Left out for "none", where both frames are meant to be alike. For the other changes it
        // proves that the change reaches the picture, so that kept pixels would have been caught.
        if (change != "none") QVERIFY(differing_pixels(kept, expected) > limit);  // what stale pixels would have shown
        if (change == "picture file replaced") {
            // Puts the original p2.jpg back, since later tests use the shared file, and rechecks
            // so that its replacement is not remembered in its place.
            vips_save(picture(2400, 1600, QColor(40, 60, 200)), folder_ + "/p2.jpg");
            test::set_age(folder_ + "/p2.jpg", -2);
            BoardPictureCache::recheck_files();
        }
    }
    void kept_card_pixels_follow_every_change_data() {
        QTest::addColumn<QString>("change");
        for (const char* change :
             {"none", "colour and text", "selected", "moved by whole pixels", "resized", "picture file replaced"})
            QTest::newRow(change) << QString(change);
    }

    void file_checks_are_remembered_until_a_recheck() {
        // A paint does not ask the file system again for a file it asked about in the same window:
        // a file that appears later is found after a recheck (or in the next window).
        BoardPictureCache cache;
        const QString path = folder_ + "/later.jpg";
        QFile::remove(path);
        // This request makes the cache remember that the file is missing, which is the state the
        // recheck has to clear. After it the request no longer fails although the image is still
        // to be decoded, hence the wait before the image is expected.
        QVERIFY(cache.picture(path, QSize(100, 100)).failed);
        vips_save(picture(300, 200, QColor(90, 90, 200)), path);
        BoardPictureCache::recheck_files();
        QVERIFY(!cache.picture(path, QSize(100, 100)).failed);
        QVERIFY(cache.wait_idle(20000));
        QVERIFY(!cache.picture(path, QSize(100, 100)).image.isNull());
        QFile::remove(path);
    }

    void large_photo_holds_its_step_only() {
        const QString path = folder_ + "/large.jpg";
        vips_save(picture(6000, 4000, QColor(120, 80, 60)), path);
        QGraphicsScene scene;
        QVariantMap record = card("external_image", 0, 0, 280, 187);
        record.insert("attachment_path", "large.jpg");
        auto* item = new BoardCardItem(record, {}, folder_resolver(folder_));
        scene.addItem(item);
        scene.setSceneRect(0, 0, 300, 200);
        render_fast(scene);
        // 280 × 187 on the device: the 512 step, 512 × 341, nothing larger.
        QCOMPARE(BoardPictureCache::step_for(QSize(6000, 4000), QSize(280, 187)), 512);
        QVERIFY(cache_->bytes_held() > 0);
        // One picture at the 512 step takes at most 512 × 342 × 4 = 700,416 bytes; 342 leaves room
        // for rounding 341.3 up. The whole photo would need 96,000,000 bytes, so holding it even
        // once would break the limit.
        QVERIFY2(cache_->bytes_held() <= 512 * 342 * 4, qPrintable(QString::number(cache_->bytes_held())));
        QFile::remove(path);
    }

    // The step is chosen from the longer side of the picture once fitted into the box, rounded up
    // to the next step; 0 means the file's own size. In the portrait row 1000 × 4000 fits 1000 ×
    // 300 as 75 × 300, so 300 decides and gives 512, not the box's 1000. For 700 × 500 in a box of
    // 600 the fitted 600 is above 512, and the following step would exceed the file, so the result
    // is 0.
    void step_rules_data() {
        QTest::addColumn<QSize>("full");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<int>("step");
        QTest::newRow("shown 280: 512") << QSize(6000, 4000) << QSize(280, 187) << 512;
        QTest::newRow("exactly a step") << QSize(6000, 4000) << QSize(256, 256) << 256;
        QTest::newRow("portrait in a wide box") << QSize(1000, 4000) << QSize(1000, 300) << 512;
        QTest::newRow("never above the file") << QSize(700, 500) << QSize(2000, 2000) << 0;
        QTest::newRow("step above the file is the file") << QSize(700, 500) << QSize(600, 600) << 0;
        QTest::newRow("header unknown: the box decides") << QSize() << QSize(300, 200) << 512;
        QTest::newRow("beyond the last step") << QSize(10000, 8000) << QSize(5000, 5000) << 0;
    }
    void step_rules() {
        QFETCH(QSize, full);
        QFETCH(QSize, box);
        QFETCH(int, step);
        QCOMPARE(BoardPictureCache::step_for(full, box), step);
    }

    // One picture shown large is decoded at its fitted size, not at the next step up; the header
    // must be known for that, before it the step rule stands in.
    void exact_picture_is_decoded_at_the_fitted_size_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("decoded");
        // The file is 2400 × 1600. The width of 1064 limits it, as 1064 × 1600 / 2400 = 709.3 is
        // under 800; in the next row the height of 300 limits it to 300 × 1.5 = 450 wide.
        QTest::newRow("width limits") << "p2.jpg" << QSize(1064, 800) << QSize(1064, 709);
        QTest::newRow("height limits") << "p2.jpg" << QSize(1200, 300) << QSize(450, 300);
        // Uses the upright 900 × 600, not the stored 600 × 900: 500 × 600 / 900 = 333. Ignoring
        // the orientation would give 333 × 500.
        QTest::newRow("turned upright") << "p1.jpg" << QSize(500, 500) << QSize(500, 333);
        QTest::newRow("never above the file") << "p3.png" << QSize(800, 800) << QSize(300, 300);
    }
    void exact_picture_is_decoded_at_the_fitted_size() {
        QFETCH(QString, file);
        QFETCH(QSize, box);
        QFETCH(QSize, decoded);
        BoardPictureCache cache;
        const QString path = folder_ + "/" + file;
        // Has to come before the first request: it makes the header known, and the exact size is
        // computed from it.
        QVERIFY(!cache.full_size(path).isEmpty());
        // The first request returns no image and only starts the decode; the same request after
        // the wait returns the picture.
        QVERIFY(cache.exact_picture(path, box).image.isNull());
        QVERIFY(cache.wait_idle(20000));
        QCOMPARE(cache.exact_picture(path, box).image.size(), decoded);
        // Nothing else was decoded: a step would hold another size of the file.
        QCOMPARE(cache.bytes_held() / 1024, qint64(decoded.width()) * decoded.height() * 4 / 1024);
    }

    void budget_evicts_least_recent() {
        BoardPictureCache cache;  // asked directly, not through cards
        // Room for three pictures: each 1600 × 1066 file fitted to 300 × 200 is held at the 512
        // step, about 512 × 341 at four bytes a pixel. Six files therefore force evictions.
        cache.set_byte_budget(3 * 512 * 342 * 4);
        for (int i = 0; i < 6; ++i) {
            const QString path = folder_ + QString("/b%1.jpg").arg(i);
            vips_save(picture(1600, 1066, QColor(20 * i, 100, 100)), path);
            cache.picture(path, QSize(300, 200));
            // Waiting inside the loop finishes each decode before the next request, so the order
            // of use is certain and b0 is the oldest. The budget is checked after each picture,
            // not just at the end.
            QVERIFY(cache.wait_idle(20000));
            QVERIFY(cache.bytes_held() <= cache.byte_budget());
        }
        // The newest is held, the oldest went first.
        QVERIFY(!cache.picture(folder_ + "/b5.jpg", QSize(300, 200)).image.isNull());
        QVERIFY(cache.picture(folder_ + "/b0.jpg", QSize(300, 200)).image.isNull());
    }

    void missing_and_unreadable_fail() {
        BoardPictureCache cache;
        QVERIFY(cache.picture(folder_ + "/none.jpg", QSize(100, 100)).failed);
        // The first three bytes are how a JPEG begins, so the file exists and looks like one, but
        // nothing decodable follows. Unlike the missing file, it can only be found out by trying.
        // The explicit length of 14 covers the three bytes and the eleven characters after them.
        const QString broken = test::write_file(folder_ + "/broken.jpg", QByteArray("\xFF\xD8\xFF not a jpeg", 14));
        QVERIFY(!cache.picture(broken, QSize(100, 100)).failed);  // unknown until tried
        QVERIFY(cache.wait_idle(20000));
        QVERIFY(cache.picture(broken, QSize(100, 100)).failed);
    }

    void requests_of_cards_out_of_view_are_dropped() {
        QGraphicsScene scene(0, 0, 10000, 10000);
        QGraphicsView view(&scene);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.centerOn(200, 150);
        QVariantMap record = card("external_image", 5000, 5000, 200, 150);
        record.insert("attachment_path", "p0.jpg");
        auto* item = new BoardCardItem(record, {}, folder_resolver(folder_));
        scene.addItem(item);
        // The card is painted into a separate image, so it asks the cache for its picture even
        // though the view, looking at the area around (200, 150), would never paint a card at
        // (5000, 5000).
        QImage target(220, 170, QImage::Format_ARGB32_Premultiplied);
        auto paint = [&] {
            QPainter painter(&target);
            QStyleOptionGraphicsItem option;
            item->paint(&painter, &option, nullptr);
        };
        paint();  // asked while the view looks elsewhere: dropped before it costs a decode
        QVERIFY(cache_->wait_idle(20000));
        QCOMPARE(cache_->bytes_held(), 0);
        // Moves the card into the 400 × 300 area the view shows. The same paint call now has to
        // lead to a decode, which shows that the earlier drop came from the position alone and was
        // not remembered as a failure.
        item->setPos(50, 50);
        paint();
        QVERIFY(cache_->wait_idle(20000));
        QVERIFY(cache_->bytes_held() > 0);
    }

    void card_first_shown_while_decoding_gets_its_picture() {
        // Through a view, as the canvas shows it: the frame drawn while the decode is pending must
        // not stay on screen once the picture is there.
        vips_save(picture(800, 600, QColor(20, 200, 40)), folder_ + "/first.jpg");
        QGraphicsScene scene(0, 0, 400, 300);
        QGraphicsView view(&scene);
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.resize(400, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The card covers the whole view, so the pixel sampled near the corner belongs to it and
        // not to the scene's background.
        QVariantMap record = card("external_image", 0, 0, 400, 300);
        record.insert("attachment_path", "first.jpg");
        scene.addItem(new BoardCardItem(record, {}, folder_resolver(folder_)));
        // The frame itself is not used; drawing it starts the request and leaves a picture-less
        // card on screen that must be replaced later.
        view.grab();
        QVERIFY(cache_->wait_idle(20000));
        const QImage shown = view.grab().toImage();
        const QColor corner = shown.pixelColor(5, 5);  // the gradient's green end
        // The tint at that corner is (20, 200, 40). The limits leave room for JPEG loss and
        // scaling but reject a white or grey placeholder, whose red would not be under 80.
        QVERIFY2(corner.green() > 150 && corner.red() < 80, qPrintable(corner.name()));
    }

    void card_deleted_while_decoding() {
        QGraphicsScene scene;
        QVariantMap record = card("external_image", 0, 0, 200, 150);
        record.insert("attachment_path", "p2.jpg");
        auto* item = new BoardCardItem(record, {}, folder_resolver(folder_));
        scene.addItem(item);
        scene.setSceneRect(0, 0, 300, 200);
        render_scene(scene);
        // Deleting an item also takes it out of its scene, so the scene does not delete it a
        // second time. With its only card gone, the request is dropped and no bytes are held.
        delete item;  // before the queue is served: nobody wants the picture any more
        QVERIFY(cache_->wait_idle(20000));
        QCOMPARE(cache_->bytes_held(), 0);
        // A decode that finishes after its card is gone touches nothing.
        auto* other = new BoardCardItem(record, {}, folder_resolver(folder_));
        scene.addItem(other);
        render_scene(scene);
        QCoreApplication::processEvents();  // the queued dispatch hands the decode to a worker
        delete other;
        // Here the decode may already be running when the card goes, so the amount held is left
        // open; what counts is that the cache becomes idle again without touching the deleted
        // card.
        QVERIFY(cache_->wait_idle(20000));
    }

    void region_pick_equals_full_decode_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("orientation");
        // Covers all eight orientation values of the EXIF tag, both mirrored and turned; from 5
        // on, width and height trade places.
        for (int o = 1; o <= 8; ++o) QTest::addRow("jpeg orientation %d", o) << "o.jpg" << o;
        QTest::newRow("png") << "o.png" << 1;
        QTest::newRow("webp") << "o.webp" << 1;
    }
    void region_pick_equals_full_decode() {
        QFETCH(QString, name);
        QFETCH(int, orientation);
        const QString path = folder_ + "/region-" + name;
        QImage source = picture(90, 60, QColor(200, 100, 50));
        // Distinct corners, so that a wrong orientation mapping reads the wrong pixel.
        QPainter(&source).fillRect(0, 0, 10, 10, Qt::red);
        vips_save(source, path, orientation);
        // The expected pixels come from decoding the saved file, not from source, since JPEG
        // saving alters colours. The points below use this image's size too, so they stay inside
        // it when an orientation swaps the sides.
        const QImage full = decode_image(path);
        const QList<QPoint> points{{0, 0},
                                   {full.width() - 1, 0},
                                   {0, full.height() - 1},
                                   {full.width() - 1, full.height() - 1},
                                   {full.width() / 3, full.height() / 2}};
        for (QPoint p : points) {
            const QImage one = decode_image_region(path, QRect(p, QSize(1, 1)));
            QCOMPARE(one.size(), QSize(1, 1));
            QCOMPARE(one.pixelColor(0, 0), full.pixelColor(p));
        }
        // With orientation 1 this area crosses the edge of the red corner: columns 5 to 9 are red
        // and 10 to 15 are not, likewise rows 7 to 9 against row 10. A region read one pixel off
        // would therefore differ from the copy.
        const QRect area(5, 7, 11, 4);
        QCOMPARE(decode_image_region(path, area), full.copy(area));
        // Clipped at the edge; outside gives nothing.
        QCOMPARE(decode_image_region(path, QRect(full.width() - 2, 0, 10, 1)).size(), QSize(2, 1));
        // Column width() is one past the last, so nothing of the area is left and the result is
        // null. The area checked above starts two columns before the edge and keeps just those two
        // of its ten.
        QVERIFY(decode_image_region(path, QRect(full.width(), 0, 5, 5)).isNull());
        QFile::remove(path);
    }
};

QTEST_MAIN(TestPictureCache)
#include "tst_picture_cache.moc"
