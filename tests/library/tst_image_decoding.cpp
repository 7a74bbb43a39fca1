/*
 * Checks how image files become pixmaps, full-size images, PNG bytes and clipboard content, and
 * what happens when a file is missing or damaged. QTest calls initTestCase before the other slots,
 * and it writes the sample files into one temporary folder that the cases share. Pixmap loading
 * answers bad input with a transparent placeholder, while the other functions throw errors whose
 * type or message is compared. Each clipboard case has its own cache folder, so it can tell
 * exactly which files were written.
 */
#include <QDir>
#include <QMimeData>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "core/hashing.h"
#include "core/image_codec.h"
#include "library/image_decoding.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The red area covers a quarter of each side and marks one corner, so a turned picture can be
// recognised by where the red lands.
QImage picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(QColor(255, 255, 255));
    // The temporary painter is destroyed at the end of this statement, so painting is finished
    // before the image is returned.
    QPainter(&image).fillRect(0, 0, width / 4, height / 4, QColor(255, 0, 0));  // red top-left
    return image;
}

// A JPEG stored 80 × 40 whose EXIF orientation 6 turns it upright to 40 × 80.
QByteArray rotated_jpeg() {
    QByteArray bytes = encode_jpeg(picture(80, 40), 95);
    const QByteArray tiff = QByteArray::fromHex("4d4d002a00000008000101120003000000010006000000000000");
    // The explicit length keeps the two zero bytes, at which a plain string conversion would stop.
    const QByteArray app1 = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment = QByteArray::fromHex("ffe1");
    // A JPEG segment length is big-endian and includes its own two bytes: 6 + 26 bytes of content
    // give 34, stored as 0 and 34.
    segment.append(char((app1.size() + 2) >> 8)).append(char((app1.size() + 2) & 0xff)).append(app1);
    // Offset 2 is right behind the start marker, which has to remain the first thing in the file.
    bytes.insert(2, segment);
    return bytes;
}

// Requires both the placeholder size and full transparency. The sample pictures are opaque, so
// none of them can pass for the placeholder.
bool is_fallback(const QPixmap& pixmap) {
    if (pixmap.size() != QSize(96, 72)) return false;
    const QImage image = pixmap.toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
}

}  // namespace

class TestImageDecoding : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString jpeg_, rotated_, webp_, png_, corrupt_;

private slots:
    void initTestCase() {
        jpeg_ = test::write_file(dir_.filePath("photo.jpg"), encode_jpeg(picture(200, 100)));
        rotated_ = test::write_file(dir_.filePath("rotated.jpg"), rotated_jpeg());
        webp_ = test::write_file(dir_.filePath("bag.webp"), encode_webp(picture(120, 90), 90, true));
        png_ = test::write_file(dir_.filePath("plain.png"), encode_png(picture(64, 64)));
        // Starts like a JPEG but goes on as plain text, so looking at the first bytes is not
        // enough to reject it; decoding has to fail.
        corrupt_ = test::write_file(dir_.filePath("corrupt.jpg"), QByteArray("\xff\xd8\xff\xe0 not really", 15));
    }

    void pixmap_sizes_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("no box") << "photo.jpg" << QSize() << QSize(200, 100);
        // The tighter side decides: 74/200 = 0.37 against 56/100 = 0.56, so the height becomes 37.
        QTest::newRow("shrunk into box") << "photo.jpg" << QSize(74, 56) << QSize(74, 37);
        // A larger box does not enlarge the picture.
        QTest::newRow("box larger than image") << "photo.jpg" << QSize(604, 604) << QSize(200, 100);
        QTest::newRow("0 x 0 is full size") << "photo.jpg" << QSize(0, 0) << QSize(200, 100);
        QTest::newRow("negative side is full size") << "photo.jpg" << QSize(-5, 50) << QSize(200, 100);
        QTest::newRow("quarter turn upright") << "rotated.jpg" << QSize() << QSize(40, 80);
        // The box applies to the upright 40 × 80 picture: 30/80 = 0.375 gives 15 × 30. Fitting
        // before the turn would be measured on the wrong sides.
        QTest::newRow("quarter turn in a box") << "rotated.jpg" << QSize(30, 30) << QSize(15, 30);
        QTest::newRow("webp") << "bag.webp" << QSize(60, 60) << QSize(60, 45);
    }
    void pixmap_sizes() {
        QFETCH(QString, file);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        // A default QSize is -1 × -1 and stands for no box in the table. The 0 × 0 and negative
        // rows differ from it and reach the function as real boxes.
        const QPixmap pixmap = load_pixmap(dir_.filePath(file), box == QSize() ? std::nullopt : std::optional(box));
        QCOMPARE(pixmap.size(), expected);
        QVERIFY(!is_fallback(pixmap));
    }

    void pixmap_fallback_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing") << "missing.png";
        QTest::newRow("corrupt") << "corrupt.jpg";
        // The sample folder itself: the path exists but is no file.
        QTest::newRow("folder") << ".";
    }
    void pixmap_fallback() {
        QFETCH(QString, file);
        QVERIFY(is_fallback(load_pixmap(dir_.filePath(file))));
        // The placeholder keeps its 96 × 72 even when the requested box is smaller.
        QVERIFY(is_fallback(load_pixmap(dir_.filePath(file), QSize(74, 56))));
    }

    void full_size_image() {
        const QImage image = load_qimage(rotated_);
        QCOMPARE(image.size(), QSize(40, 80));
        QCOMPARE(image.format(), QImage::Format_RGBA8888);
        // The stored top-left red corner is top-right once upright.
        QVERIFY(qRed(image.pixel(38, 2)) > 200 && qGreen(image.pixel(38, 2)) < 60);
    }

    void full_size_errors() {
        const QString missing = dir_.filePath("gone.png");
        try {
            load_qimage(missing);
            QFAIL("loaded");
        } catch (const ImageFileNotFoundError& e) {
            QCOMPARE(e.message(), QString("原图文件不存在：%1").arg(missing));
        }
        // An existing folder is reported in the same way as a missing file.
        QVERIFY_THROWS_EXCEPTION(ImageFileNotFoundError, load_qimage(dir_.path()));
        QVERIFY_THROWS_EXCEPTION(ImageCodecError, load_qimage(corrupt_));  // the decoder's own error
    }

    void png_bytes() {
        const QImage image = picture(30, 20);
        const QByteArray bytes = qimage_png_bytes(image);
        QVERIFY(bytes.startsWith("\x89PNG"));
        // PNG is lossless, so the pixels must match exactly; the conversion is there because the
        // decoder may choose another pixel format.
        QCOMPARE(QImage::fromData(bytes).convertToFormat(QImage::Format_RGBA8888), image);
        try {
            qimage_png_bytes(QImage());
            QFAIL("encoded");
        } catch (const ImageValueError& e) {
            QCOMPARE(e.message(), QString("图像为空，无法转换为 PNG。"));
        }
    }

    void clipboard_one_jpeg() {
        QTemporaryDir cache;
        const auto content = build_image_clipboard_mime({jpeg_}, cache.path());
        QVERIFY(content.mime->hasImage());
        QCOMPARE(qvariant_cast<QImage>(content.mime->imageData()).size(), QSize(200, 100));
        QCOMPARE(QImage::fromData(content.mime->data("image/png")).size(), QSize(200, 100));
        QCOMPARE(content.mime->urls(), QList<QUrl>{QUrl::fromLocalFile(jpeg_)});
        QCOMPARE(content.shared_files, QStringList{jpeg_});
        // A JPEG is shared by its own path, so no copy may appear in the cache folder.
        QVERIFY(QDir(cache.path()).isEmpty());
    }

    // A WebP is offered to other programs as a PNG copy, and the file URL points to that copy
    // instead of the original.
    void clipboard_one_webp_gets_png_share_copy() {
        QTemporaryDir cache;
        const QString folder = cache.filePath("share");  // created on demand
        const auto content = build_image_clipboard_mime({webp_}, folder);
        QVERIFY(content.mime->hasImage());
        QVERIFY(content.mime->hasFormat("image/png"));
        QCOMPARE(content.shared_files.size(), 1);
        const QString shared = content.shared_files.front();
        QCOMPARE(content.mime->urls(), QList<QUrl>{QUrl::fromLocalFile(shared)});
        QCOMPARE(QFileInfo(shared).path(), folder);
        // The name takes the first 12 hex digits of a hash over the path text, not over the image
        // content. Its prefix and extension are those that cleanup_stale_image_share_files looks
        // for.
        const QString prefix = sha256_hex(webp_.toUtf8()).left(12);
        QVERIFY2(QRegularExpression(QString("^qimu-share-%1-\\d{19}\\.png$").arg(prefix))
                     .match(QFileInfo(shared).fileName())
                     .hasMatch(),
                 qPrintable(shared));
        QCOMPARE(QImage(shared).size(), QSize(120, 90));
        // Only the share copy: no temporary file left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(shared).fileName()});
    }

    void clipboard_several_files_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("has_image");
        QTest::newRow("two files: URLs only")
            << QStringList{"photo.jpg", "plain.png"} << QStringList{"photo.jpg", "plain.png"} << false;
        // Both spellings lead to the same file, so one entry is left and it is treated like a
        // single image, with pixel data.
        QTest::newRow("same file twice") << QStringList{"photo.jpg", "sub/../photo.jpg"} << QStringList{"photo.jpg"}
                                         << true;
        QTest::newRow("order kept, duplicates dropped")
            << QStringList{"plain.png", "photo.jpg", "plain.png"} << QStringList{"plain.png", "photo.jpg"} << false;
    }
    void clipboard_several_files() {
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, expected);
        QFETCH(bool, has_image);
        // The folder has to exist, or the path sub/../photo.jpg would not resolve on Unix.
        QDir(dir_.path()).mkpath("sub");
        QStringList paths;
        for (const QString& name : inputs) paths << dir_.filePath(name);
        QList<QUrl> urls;
        for (const QString& name : expected) urls << QUrl::fromLocalFile(dir_.filePath(name));
        QTemporaryDir cache;
        const auto content = build_image_clipboard_mime(paths, cache.path());
        QCOMPARE(content.mime->urls(), urls);
        QCOMPARE(content.mime->hasImage(), has_image);
        QCOMPARE(content.mime->hasFormat("image/png"), has_image);
    }

    void clipboard_failures_write_nothing_data() {
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QString>("message");
        // The WebP comes first because it needs a share copy; writing it before the second file is
        // checked would leave that copy behind.
        QTest::newRow("missing second file")
            << QStringList{"bag.webp", "gone.jpg"} << QString("原图文件不存在：%1").arg(dir_.filePath("gone.jpg"));
        QTest::newRow("corrupt second file") << QStringList{"bag.webp", "corrupt.jpg"} << QString("图片无法解码");
        QTest::newRow("nothing") << QStringList{} << QString("没有可复制的图片。");
    }
    void clipboard_failures_write_nothing() {
        QFETCH(QStringList, inputs);
        QFETCH(QString, message);
        QStringList paths;
        for (const QString& name : inputs) paths << dir_.filePath(name);
        QTemporaryDir cache;
        try {
            build_image_clipboard_mime(paths, cache.path());
            QFAIL("built");
        } catch (const Error& e) {
            // Only the start is compared, which leaves room for details after the fixed text.
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
        }
        QVERIFY(QDir(cache.path()).isEmpty());
    }

    void clipboard_share_copy_failure() {
        // The share folder cannot be created: a file stands where it should be.
        QTemporaryDir cache;
        const QString blocker = test::write_file(cache.filePath("blocked"), "x");
        try {
            // A file in the way stops the folder from being created even for root, which a
            // read-only parent would not do.
            build_image_clipboard_mime({webp_}, blocker + "/share");
            QFAIL("built");
        } catch (const ImageValueError& e) {
            // The message names the source picture, not the folder that could not be made.
            QCOMPARE(e.message(), QString("无法创建临时 PNG：%1").arg(webp_));
        }
    }
};

// QPixmap needs a GUI application object, so the variant without a GUI would not do here.
QTEST_MAIN(TestImageDecoding)
#include "tst_image_decoding.moc"
