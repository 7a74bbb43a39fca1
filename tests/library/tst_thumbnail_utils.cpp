/*
 * Exercises border detection, thumbnail creation and the check for an up-to-date thumbnail on
 * images painted in memory, so every expected coordinate follows from the painted rectangles. The
 * detection cases run on the image alone. The creation cases save a source into a temporary
 * folder, call create_thumbnail, then read the written PNG back and compare single pixels with the
 * returned crop box. Failures are provoked through the atomic write hook, which is state shared by
 * the tests and has to be cleared before a later save can succeed.
 */
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include "core/atomic_file.h"
#include "core/image_codec.h"
#include "library/thumbnail_utils.h"
#include "test_support.h"

using namespace qimu;

namespace {

// RGBA8888 keeps an alpha channel, so a fill with alpha 0 gives a truly transparent canvas.
QImage canvas(int width, int height, QColor fill) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(fill);
    return image;
}

// Source mode replaces the pixels, alpha included, instead of blending over them, so the image
// holds exactly the colour passed in. The painter ends with the function, which leaves the image
// free for saving or copying.
void paint(QImage& image, QRect rect, QColor colour) {
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect, colour);
}

const QColor CONTENT(200, 120, 60);
const QColor DARK_CONTENT(90, 60, 40);
const QColor BLACK(0, 0, 0);
const QColor LIGHT(240, 240, 240);
const QColor WHITE(255, 255, 255);

// QDir::Hidden is needed because a leftover whose name starts with a dot would otherwise go
// unnoticed.
QStringList temp_files(const QString& folder) { return QDir(folder).entryList({"*.tmp"}, QDir::Files | QDir::Hidden); }

}  // namespace

class TestThumbnailUtils : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after each test function and data row. A failed check returns early from
    // its test, so a hook set there must be cleared here or it would break the saves of later
    // tests.
    void cleanup() { set_atomic_write_fault_hook(nullptr); }

    // The bands take 10 % of the height or less unless a row is about the depth limit, so a row
    // normally tests just the one rule in its name.
    void border_detection_data() {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QRect>("expected");  // left, top, right − left, bottom − top

        {
            QImage img = canvas(600, 400, CONTENT);
            paint(img, {0, 0, 600, 40}, BLACK);
            paint(img, {0, 360, 600, 40}, BLACK);
            QTest::newRow("black bands top and bottom") << img << QRect(0, 40, 600, 320);
        }
        {
            // Larger than the detection sample: the box is scaled back (1440 / 720 = 2).
            QImage img = canvas(1440, 1080, CONTENT);
            // 108 rows become 54 in the half-size sample, and 54 × 2 gives 108 again, so the
            // expected box needs no allowance for rounding.
            paint(img, {0, 0, 1440, 108}, BLACK);
            paint(img, {0, 972, 1440, 108}, BLACK);
            QTest::newRow("bands on a large image") << img << QRect(0, 108, 1440, 864);
        }
        {
            // The reduced sample must keep transparent pixels transparent and lend them no colour.
            QImage img = canvas(1440, 1080, QColor(0, 0, 0, 0));
            paint(img, {80, 60, 1280, 960}, CONTENT);
            QTest::newRow("transparent margins on a large image") << img << QRect(80, 60, 1280, 960);
        }
        {
            QImage img = canvas(600, 400, CONTENT);
            // Dark grey rather than pure black, and on a single side: a bar needs neither an exact
            // black nor a partner opposite.
            paint(img, {0, 0, 50, 400}, QColor(30, 30, 30));
            QTest::newRow("one dark side") << img << QRect(50, 0, 550, 400);
        }
        {
            QImage img = canvas(600, 400, DARK_CONTENT);
            paint(img, {0, 0, 40, 400}, LIGHT);
            paint(img, {560, 0, 40, 400}, LIGHT);
            QTest::newRow("light bands left and right") << img << QRect(40, 0, 520, 400);
        }
        {
            QImage img = canvas(600, 400, DARK_CONTENT);
            paint(img, {0, 0, 40, 400}, LIGHT);
            paint(img, {560, 0, 40, 400}, LIGHT);
            // The same image as the row before plus a light top band 30 deep. Only that band
            // changes the outcome, from two cuts to none.
            paint(img, {0, 0, 600, 30}, LIGHT);
            QTest::newRow("a third light side cancels all three") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, WHITE);
            // The margins are 100 of 600 and 60 of 400, or 16.7 % and 15 %. Both are within the 18
            // % limit, so depth alone would not explain why they stay.
            paint(img, {100, 60, 400, 280}, QColor(120, 70, 30));
            QTest::newRow("bag near four white edges") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, WHITE);
            paint(img, {200, 150, 200, 100}, QColor(120, 70, 30));
            QTest::newRow("bag far from every edge") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, QColor(0, 0, 0, 0));
            // Four transparent sides are cut, although four white ones are kept in the rows above.
            paint(img, {40, 30, 520, 340}, CONTENT);
            QTest::newRow("transparent margins") << img << QRect(40, 30, 520, 340);
        }
        {
            QImage img = canvas(600, 400, CONTENT);
            // A single black line is left in place, while the next row expects a single
            // transparent line to be cut.
            paint(img, {0, 0, 600, 1}, BLACK);
            QTest::newRow("one-line bar") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, QColor(0, 0, 0, 0));
            paint(img, {0, 1, 600, 399}, CONTENT);
            QTest::newRow("one transparent line") << img << QRect(0, 1, 600, 399);
        }
        {
            QImage img = canvas(600, 400, CONTENT);
            paint(img, {0, 0, 600, 100}, BLACK);  // 25 % of the height
            QTest::newRow("bar deeper than 18 %") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, CONTENT);
            paint(img, {0, 0, 600, 72}, BLACK);  // exactly 18 %: the probe lands on the content
            QTest::newRow("bar of exactly 18 %") << img << QRect(0, 72, 600, 328);
        }
        {
            // Together 40 % of the width: each bar is deeper than its own limit and both stay.
            QImage img = canvas(600, 400, CONTENT);
            paint(img, {0, 0, 120, 400}, BLACK);
            paint(img, {480, 0, 120, 400}, BLACK);
            QTest::newRow("bands leaving under 64 %") << img << QRect(0, 0, 600, 400);
        }
        {
            QImage img = canvas(600, 400, CONTENT);
            paint(img, {0, 0, 600, 40}, BLACK);
            paint(img, {0, 360, 300, 40}, BLACK);  // half a bar is no bar
            QTest::newRow("partial bar not cut") << img << QRect(0, 40, 600, 360);
        }
        {
            QImage img = canvas(600, 11, CONTENT);
            paint(img, {0, 0, 600, 2}, BLACK);
            QTest::newRow("axis under 12 pixels") << img << QRect(0, 0, 600, 11);
        }
        {
            // Banding noise within the inner tolerance still counts as the bar.
            QImage img = canvas(600, 400, CONTENT);
            // Red runs through 0, 5, 10 and green through 0, 6, so rows 0 to 2 are (0,0,0),
            // (5,6,0) and (10,0,0). Neighbouring rows differ, yet all 40 must go.
            for (int y = 0; y < 40; ++y) paint(img, {0, y, 600, 1}, QColor(y % 3 * 5, y % 2 * 6, 0));
            QTest::newRow("noisy dark bar") << img << QRect(0, 40, 600, 360);
        }
    }
    void border_detection() {
        QFETCH(QImage, image);
        QFETCH(QRect, expected);
        const CropBox box = detect_border_crop(image);
        // Built from left, top, width and height because the box's right and bottom are exclusive,
        // whereas QRect::right() is left + width − 1. Converting by corners would be off by one.
        QCOMPARE(QRect(box.left, box.top, box.right - box.left, box.bottom - box.top), expected);
    }

    void thumbnail_of_a_small_image() {
        QTemporaryDir dir;
        const QString source = dir.filePath("small.png");
        QVERIFY(canvas(100, 50, QColor(10, 100, 200)).save(source));
        // Neither thumbs nor sub exists yet, so create_thumbnail has to make the folders itself.
        const QString target = dir.filePath("thumbs/sub/7.png");
        const CropBox box = create_thumbnail(source, target, THUMB_SIZE);
        QCOMPARE(box, (CropBox{0, 0, 100, 50}));

        const QByteArray bytes = test::read_file(target);
        // In a PNG, 8 signature bytes, 8 of chunk header and 8 of width and height come first.
        // Byte 24 is then the bit depth and byte 25 the colour type.
        QCOMPARE(int(quint8(bytes.at(25))), 2);  // RGB, no alpha
        QCOMPARE(png_text(target, THUMBNAIL_VERSION_KEY), THUMBNAIL_FORMAT_VERSION);
        QVERIFY(thumbnail_is_current(target));
        const QImage thumb(target);
        QCOMPARE(thumb.size(), QSize(360, 270));
        QCOMPARE(thumb.pixelColor(0, 0), QColor(247, 247, 247));
        // The offsets are (360 − 100) / 2 = 130 and (270 − 50) / 2 = 110, so the picture covers
        // 130 to 229 across and 110 to 159 down. Checking just inside and just outside catches
        // both a shift and an enlargement.
        QCOMPARE(thumb.pixelColor(129, 110), QColor(247, 247, 247));
        QCOMPARE(thumb.pixelColor(130, 110), QColor(10, 100, 200));  // centred at its own size
        QCOMPARE(thumb.pixelColor(229, 159), QColor(10, 100, 200));
        QCOMPARE(thumb.pixelColor(230, 160), QColor(247, 247, 247));
        QVERIFY(temp_files(QFileInfo(target).path()).isEmpty());
    }

    void thumbnail_crops_transparent_margins_onto_grey() {
        QTemporaryDir dir;
        QImage img = canvas(800, 600, QColor(0, 0, 0, 0));
        paint(img, {60, 40, 680, 520}, QColor(200, 0, 0, 128));  // half-transparent subject
        const QString source = dir.filePath("cut.png");
        QVERIFY(img.save(source));
        const QString target = dir.filePath("t.png");
        // The box uses exclusive edges in source pixels: 60 + 680 = 740 and 40 + 520 = 560.
        QCOMPARE(create_thumbnail(source, target), (CropBox{60, 40, 740, 560}));
        const QImage thumb(target);
        // 680 × 520 fits as 353 × 270: the subject fills the height, blended over the grey.
        QCOMPARE(thumb.pixelColor(180, 135), QColor(223, 123, 123));  // 200 at alpha 128 over 247
        // Plain grey would give 247 and the blended subject about 123. The bound of 140 leaves
        // room for resampling at the edge while still proving that the subject reaches the top
        // row.
        QVERIFY(thumb.pixelColor(180, 0).green() < 140);
        QCOMPARE(thumb.pixelColor(1, 135), QColor(247, 247, 247));
    }

    void thumbnail_of_a_rotated_photo() {
        QTemporaryDir dir;
        // Stored 640 × 432 with a black band along the stored top; orientation 6 turns it a quarter
        // clockwise, so the band ends up on the right of the upright 432 × 640 image.
        QImage stored = canvas(640, 432, CONTENT);
        // 64 of 432 is 14.8 %, shallow enough to be cut.
        paint(stored, {0, 0, 640, 64}, BLACK);
        const QString jpeg = dir.filePath("stored.jpg");
        {
            // Qt writes no orientation; write through the codec then patch in an EXIF block.
            QByteArray bytes = encode_jpeg(stored, 95);
            // APP1 Exif, big-endian TIFF with one IFD entry: Orientation (0x0112) = 6.
            const QByteArray tiff = QByteArray::fromHex("4d4d002a00000008000101120003000000010006000000000000");
            // The length 6 is passed because the text contains NUL bytes, at which a plain
            // conversion would stop.
            const QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
            QByteArray segment = QByteArray::fromHex("ffe1");
            // The length field counts itself but not the marker: 6 + 26 + 2 = 34, stored as 0x00
            // 0x22.
            segment.append(char((app1.size() + 2) >> 8)).append(char((app1.size() + 2) & 0xff)).append(app1);
            // A JPEG starts with a two-byte start marker, and the Exif segment goes directly
            // behind it.
            bytes.insert(2, segment);
            test::write_file(jpeg, bytes);
        }
        // Proves that the patched block is understood before the crop below relies on it.
        QCOMPARE(probe_image(jpeg).orientation, 6);
        const QString target = dir.filePath("r.png");
        const CropBox box = create_thumbnail(jpeg, target);
        // The box is in upright coordinates: the band's 64 pixels come off the width, not off the
        // stored height.
        QCOMPARE(box, (CropBox{0, 0, 432 - 64, 640}));
        const QImage thumb(target);
        // 368 × 640 fits as 155 × 270, centred from x = 102.
        QCOMPARE(thumb.size(), QSize(360, 270));
        QCOMPARE(thumb.pixelColor(101, 135), QColor(247, 247, 247));
        // 155 columns starting at 102 end at 256. The check is a lower bound because JPEG coding
        // and scaling shift the colour, but a remaining black band would stay far below 150.
        const QColor right_edge = thumb.pixelColor(102 + 154, 135);
        QVERIFY2(right_edge.red() > 150, qPrintable(right_edge.name()));  // the band is gone
        QCOMPARE(thumb.pixelColor(257, 135), QColor(247, 247, 247));
    }

    void failed_save_keeps_the_old_thumbnail() {
        QTemporaryDir dir;
        const QString source = dir.filePath("s.png");
        QVERIFY(canvas(300, 200, CONTENT).save(source));
        const QString target = test::write_file(dir.filePath("1.png"), "old thumbnail");
        // Failing at the rename means the old file must survive and the temporary one must be
        // removed.
        set_atomic_write_fault_hook([](AtomicWriteStage stage) { return stage == AtomicWriteStage::Rename; });
        QVERIFY_THROWS_EXCEPTION(Error, create_thumbnail(source, target));
        set_atomic_write_fault_hook(nullptr);
        QCOMPARE(test::read_file(target), QByteArray("old thumbnail"));
        QVERIFY(temp_files(dir.path()).isEmpty());

        // An undecodable source fails the same way.
        const QString broken = test::write_file(dir.filePath("b.png"), "\x89PNG\r\n\x1a\nbroken");
        QVERIFY_THROWS_EXCEPTION(Error, create_thumbnail(broken, target));
        QCOMPARE(test::read_file(target), QByteArray("old thumbnail"));
        QVERIFY(temp_files(dir.path()).isEmpty());

        // And a successful run replaces it.
        create_thumbnail(source, target);
        QVERIFY(thumbnail_is_current(target));
    }

    void thumbnail_currency_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("current");
        auto png = [](const QList<std::pair<QString, QString>>& text) {
            return encode_png(canvas(4, 4, WHITE).convertToFormat(QImage::Format_RGB888), text);
        };
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("not an image") << QByteArray("plain text") << false;
        QTest::newRow("no version entry") << png({}) << false;
        QTest::newRow("older version") << png({{THUMBNAIL_VERSION_KEY, "qimu-1.6.4-edgecrop-v1"}}) << false;
        QTest::newRow("other key") << png({{"Comment", THUMBNAIL_FORMAT_VERSION}}) << false;
        QTest::newRow("current") << png({{THUMBNAIL_VERSION_KEY, THUMBNAIL_FORMAT_VERSION}}) << true;
    }
    void thumbnail_currency() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, current);
        QTemporaryDir dir;
        const QString path = dir.filePath("5.png");
        // Empty bytes stand for a file that does not exist, so nothing is written for the
        // "missing" row.
        if (!bytes.isEmpty()) test::write_file(path, bytes);
        QCOMPARE(thumbnail_is_current(path), current);
    }
};

QTEST_MAIN(TestThumbnailUtils)
#include "tst_thumbnail_utils.moc"
