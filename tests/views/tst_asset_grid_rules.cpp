/*
 * Checks the plain rules behind the asset grid without building a grid widget: reading card
 * widths, sizing previews, laying out columns, choosing and caching preview images, and encoding
 * dragged ids. The pure functions run from data tables. The cache tests that need files write real
 * PNGs under a temporary root, look at the key and box from `request()`, then load the pixmap
 * through `preview()`. No test leaves state for another, as each builds its own root and cache.
 */
#include <QImage>
#include <QPainter>
#include <QTest>

#include "core/image_codec.h"
#include "test_support.h"
#include "views/asset_drag.h"
#include "views/asset_grid_rules.h"

using namespace qimu;

namespace {

// Writing to a path already in use replaces the picture there, which changed_file_gets_new_key()
// relies on.
QString write_png(const QString& path, QSize size, QColor color) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(color);
    return test::write_file(path, encode_png(image));
}

// The id has to match the thumbnail's file name in these tests: record 7 goes with thumbs/7.png.
QVariantMap record(qint64 id, const QString& image_path) {
    return {{QStringLiteral("id"), id}, {QStringLiteral("image_path"), image_path}};
}

}  // namespace

// Qt Test pairs slots by name: `x_data()` fills the table and `x()` runs once per row, so the two
// must be renamed together.
class TestAssetGridRules : public QObject {
    Q_OBJECT
private slots:
    void card_width_reading_data();
    void card_width_reading();
    void preview_size_data();
    void preview_size();
    void grid_layout_data();
    void grid_layout();
    void preview_source_by_width();
    void missing_files_fall_back();
    void changed_file_gets_new_key();
    void cache_is_least_recently_used();
    void drag_payload_data();
    void drag_payload();
};

// One raw setting is read in two ways that differ only in their upper bound: 800 becomes 500 as
// the validated width but 620 as the render width. Numbers out of range are clamped, while values
// that are not whole numbers fall back to 210.
void TestAssetGridRules::card_width_reading_data() {
    QTest::addColumn<QVariant>("raw");
    QTest::addColumn<int>("validated");
    QTest::addColumn<int>("render");
    QTest::newRow("below") << QVariant(QStringLiteral("90")) << 160 << 160;
    QTest::newRow("above slider") << QVariant(QStringLiteral("800")) << 500 << 620;
    QTest::newRow("fraction") << QVariant(QStringLiteral("250.5")) << 210 << 210;
    QTest::newRow("empty") << QVariant(QString()) << 210 << 210;
    QTest::newRow("blanks") << QVariant(QStringLiteral("  300 ")) << 300 << 300;
    QTest::newRow("integer") << QVariant(540) << 500 << 540;
    // The type counts, not just the value: a double falls back to 210 even when it has no
    // fraction.
    QTest::newRow("float value") << QVariant(250.0) << 210 << 210;
    QTest::newRow("null") << QVariant() << 210 << 210;
    QTest::newRow("text") << QVariant(QStringLiteral("wide")) << 210 << 210;
}

void TestAssetGridRules::card_width_reading() {
    QFETCH(QVariant, raw);
    QFETCH(int, validated);
    QFETCH(int, render);
    QCOMPARE(validated_asset_card_width(raw), validated);
    QCOMPARE(normalized_asset_render_width(raw), render);
}

// The box is 16 px narrower than the card, and the card width stops counting at 620, so 900 gives
// the same 604 as 620. From 500 up the box is square. The 370 and 371 rows sit on both sides of
// the switch from thumbnail to original.
void TestAssetGridRules::preview_size_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QSize>("box");
    const std::pair<int, QSize> rows[] = {{160, {144, 106}}, {175, {159, 110}}, {210, {194, 133}},
                                          {225, {209, 142}}, {250, {234, 159}}, {320, {304, 205}},
                                          {360, {344, 257}}, {370, {354, 270}}, {371, {355, 272}},
                                          {400, {384, 314}}, {450, {434, 394}}, {500, {484, 484}},
                                          {560, {544, 544}}, {620, {604, 604}}, {900, {604, 604}}};
    for (const auto& [width, box] : rows) QTest::addRow("%d", width) << width << box;
}

void TestAssetGridRules::preview_size() {
    QFETCH(int, width);
    QFETCH(QSize, box);
    QCOMPARE(asset_preview_size(width), box);
}

void TestAssetGridRules::grid_layout_data() {
    QTest::addColumn<int>("viewport");
    QTest::addColumn<int>("slider");
    QTest::addColumn<AssetGridLayout>("expected");
    // These four arrays are parallel: index i is the same viewport in each, so a new width needs
    // an entry in all of them and a higher loop bound.
    const int viewports[] = {320, 750, 1119, 1120, 1736, 1900};
    const int columns210[] = {1, 3, 5, 5, 7, 8};
    const int columns160[] = {1, 4, 6, 6, 9, 10};
    // From 500 up, cards stretch to fill the row. At 1120, two cards get (1120 - 24 - 16) / 2 =
    // 540. At 1119 they would fall below 540, so one card remains, capped at 620, and the spare
    // 499 px split into 249 and 250, the odd pixel going right. At 1900, three cards get 1844 / 3
    // = 614, and the 2 px left over widen the margins to 13.
    const AssetGridLayout large[] = {{1, 296, 12, 12, 16}, {1, 620, 65, 65, 16}, {1, 620, 249, 250, 16},
                                     {2, 540, 12, 12, 16}, {3, 560, 12, 12, 16}, {3, 614, 13, 13, 16}};
    for (int i = 0; i < 6; ++i) {
        QTest::addRow("%d@210", viewports[i]) << viewports[i] << 210 << AssetGridLayout{columns210[i], 210, 2, 2, 16};
        QTest::addRow("%d@160", viewports[i]) << viewports[i] << 160 << AssetGridLayout{columns160[i], 160, 2, 2, 16};
        QTest::addRow("%d@500", viewports[i]) << viewports[i] << 500 << large[i];
    }
    // One step below 500 the cards keep the slider's width and the 2 px margins: 2 * 499 + 16 + 4
    // = 1018 fits in 1120, and the rest stays empty.
    QTest::newRow("499 stays normal") << 1120 << 499 << AssetGridLayout{2, 499, 2, 2, 16};
    // There is one column even when no card fits.
    QTest::newRow("zero viewport") << 0 << 210 << AssetGridLayout{1, 210, 2, 2, 16};
}

void TestAssetGridRules::grid_layout() {
    QFETCH(int, viewport);
    QFETCH(int, slider);
    QFETCH(AssetGridLayout, expected);
    const AssetGridLayout got = asset_grid_layout(viewport, slider);
    QCOMPARE(got.columns, expected.columns);
    QCOMPARE(got.card_width, expected.card_width);
    QCOMPARE(got.left_margin, expected.left_margin);
    QCOMPARE(got.right_margin, expected.right_margin);
    QCOMPARE(got.gap, expected.gap);
}

void TestAssetGridRules::preview_source_by_width() {
    test::TempDataRoot root;
    const QString image = write_png(root.file("images/7.png"), {1200, 900}, Qt::red);
    const QString thumb = write_png(root.file("thumbs/7.png"), {360, 270}, Qt::blue);
    AssetPreviewCache cache;
    const QVariantMap rec = record(7, image);

    const PreviewRequest small = cache.request(rec, root.file("thumbs"), 370);
    QCOMPARE(small.key.tag, QStringLiteral("thumbnail"));
    QCOMPARE(small.key.path, QFileInfo(thumb).canonicalFilePath());
    // An invalid box means no scaling, so the thumbnail below comes out at its own 360 x 270.
    QVERIFY(!small.box.isValid());

    const PreviewRequest large = cache.request(rec, root.file("thumbs"), 371);
    QCOMPARE(large.key.tag, QStringLiteral("original"));
    QCOMPARE(large.box, QSize(604, 604));

    // Large cards decode the file into the 604 box, never at full size.
    const QPixmap pixmap = cache.preview(rec, root.file("thumbs"), 500);
    // 1200 x 900 fitted into 604 keeps its shape: 604 * 900 / 1200 = 453.
    QCOMPARE(pixmap.size(), QSize(604, 453));
    const QPixmap thumb_pixmap = cache.preview(rec, root.file("thumbs"), 210);
    QCOMPARE(thumb_pixmap.size(), QSize(360, 270));
    // One original and one thumbnail: the earlier `request()` calls added no entries.
    QCOMPARE(cache.size(), 2);

    // The writable flag reaches the thumbnail lookup.
    bool seen_writable = true;
    cache.set_thumbnail_resolver([&](const QVariantMap&, const QString&, bool writable) {
        seen_writable = writable;
        return thumb;
    });
    cache.request(rec, root.file("thumbs"), 210, false);
    QVERIFY(!seen_writable);
}

void TestAssetGridRules::missing_files_fall_back() {
    test::TempDataRoot root;
    const QString thumb = write_png(root.file("thumbs/3.png"), {360, 270}, Qt::blue);
    AssetPreviewCache cache;
    // Image file missing: even a large card shows the thumbnail.
    const PreviewRequest large = cache.request(record(3, root.file("images/gone.jpg")), root.file("thumbs"), 500);
    QCOMPARE(large.key.tag, QStringLiteral("thumbnail"));
    QCOMPARE(large.key.path, QFileInfo(thumb).canonicalFilePath());
    // Both missing: the transparent stand-in, keyed by the path text.
    const QVariantMap nothing = record(4, root.file("images/gone.jpg"));
    const PreviewRequest none = cache.request(nothing, root.file("thumbs"), 210);
    QCOMPARE(none.key.path, root.file("images/gone.jpg"));
    // With no file there is no time or size to read, so both stay 0 and only the path tells such
    // keys apart.
    QCOMPARE(none.key.mtime_ns, 0);
    QCOMPARE(none.key.size, 0);
    const QPixmap pixmap = cache.preview(nothing, root.file("thumbs"), 210);
    QCOMPARE(pixmap.size(), QSize(96, 72));
    QVERIFY(pixmap.toImage().pixelColor(10, 10).alpha() == 0);
}

void TestAssetGridRules::changed_file_gets_new_key() {
    test::TempDataRoot root;
    const QString image = write_png(root.file("images/1.png"), {800, 800}, Qt::red);
    AssetPreviewCache cache;
    const QVariantMap rec = record(1, image);
    const PreviewKey before = cache.request(rec, root.file("thumbs"), 500).key;
    // Puts the old picture in the cache first; if the key did not change, the last check would get
    // this 604 x 604 pixmap back instead of 604 x 302.
    QCOMPARE(cache.preview(rec, root.file("thumbs"), 500).size(), QSize(604, 604));
    write_png(image, {800, 400}, Qt::green);
    const PreviewKey after = cache.request(rec, root.file("thumbs"), 500).key;
    QVERIFY(!(before == after));
    QCOMPARE(cache.preview(rec, root.file("thumbs"), 500).size(), QSize(604, 302));
}

void TestAssetGridRules::cache_is_least_recently_used() {
    AssetPreviewCache cache(3);
    auto key = [](int i) { return PreviewKey{QStringLiteral("thumbnail"), QString::number(i), i, i}; };
    // Needs a real size, since `find()` is checked with `isNull()` and an empty pixmap would look
    // like a miss.
    QPixmap pixmap(4, 4);
    for (int i = 0; i < 3; ++i) cache.insert(key(i), pixmap);
    QVERIFY(!cache.find(key(0)).isNull());  // 0 becomes the most recent
    cache.insert(key(3), pixmap);            // pushes out 1, the least recent
    QVERIFY(cache.contains(key(0)));
    QVERIFY(!cache.contains(key(1)));
    QVERIFY(cache.contains(key(2)));
    QVERIFY(cache.contains(key(3)));
    // Lowering the limit evicts at once, and the newest entry, 3, is the one that stays.
    cache.set_limit(1);
    QCOMPARE(cache.size(), 1);
    QVERIFY(cache.contains(key(3)));
    // The limit never drops below 1.
    cache.set_limit(0);
    QCOMPARE(cache.limit(), 1);
}

// An empty list is a valid payload with no ids, which is different from a payload that cannot be
// read.
void TestAssetGridRules::drag_payload_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QList<qint64>>("ids");
    QTest::newRow("two") << QByteArray("[12, 5]") << true << QList<qint64>{12, 5};
    QTest::newRow("digit text") << QByteArray("[\"7\"]") << true << QList<qint64>{7};
    QTest::newRow("empty") << QByteArray("[]") << true << QList<qint64>{};
    QTest::newRow("not a list") << QByteArray("{\"a\": 1}") << false << QList<qint64>{};
    QTest::newRow("word") << QByteArray("[\"x\"]") << false << QList<qint64>{};
    QTest::newRow("broken") << QByteArray("[12,") << false << QList<qint64>{};
}

void TestAssetGridRules::drag_payload() {
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    QFETCH(QList<qint64>, ids);
    const auto parsed = parse_asset_ids(payload);
    QCOMPARE(parsed.has_value(), valid);
    // A failed parse holds no list, so it must not be dereferenced; `ids` is unused in those rows.
    if (valid) QCOMPARE(*parsed, ids);
    // The text is compared byte for byte, including the space after the comma, and the ids keep
    // the order given.
    QCOMPARE(asset_ids_payload({12, 5}), QByteArray("[12, 5]"));
    QCOMPARE(asset_ids_mime_data({3})->data(ASSET_MIME_TYPE), QByteArray("[3]"));
}

// Creates the application object before the tests run, which `QPixmap` needs.
QTEST_MAIN(TestAssetGridRules)
#include "tst_asset_grid_rules.moc"
