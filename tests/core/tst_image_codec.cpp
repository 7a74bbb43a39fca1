// glib names a struct member `signals`, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")

#include <QBuffer>
#include <QFuture>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include "core/image_codec.h"
#include "core/image_png_copy.h"
#include "test_support.h"
#include "user_sentence.h"

using namespace qimu;

namespace {

// A test picture whose corners tell orientation apart: red top-left, green top-right, blue
// bottom-left, white elsewhere.
QImage marked_image(int width, int height) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(Qt::white);
    QPainter p(&image);
    // Patches are a quarter of each side: 16 × 12 in a 64 × 48 picture. The sample points in the
    // tests lie well inside them, away from edges that lossy formats blur.
    const int cw = width / 4, ch = height / 4;
    p.fillRect(0, 0, cw, ch, QColor(255, 0, 0));
    p.fillRect(width - cw, 0, cw, ch, QColor(0, 255, 0));
    p.fillRect(0, height - ch, cw, ch, QColor(0, 0, 255));
    return image;
}

// Saves through libvips, which writes every format the codec reads, with an EXIF orientation tag
// where the format carries one.
void vips_save(const QImage& source, const QString& path, int orientation = 1) {
    // Format_RGBA8888 stores red, green, blue and alpha as bytes in that order, which matches the
    // four uchar bands declared below. At four bytes a pixel the rows have no padding, which
    // libvips would otherwise take for pixels.
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    // libvips does not copy this memory, so rgba has to stay alive until the file is written; both
    // images are released before it goes out of scope.
    VipsImage* in = vips_image_new_from_memory(rgba.constBits(), size_t(rgba.sizeInBytes()), rgba.width(),
                                               rgba.height(), 4, VIPS_FORMAT_UCHAR);
    QVERIFY(in);
    // Memory carries no colour space, so the image is marked as sRGB before it reaches a saver.
    in->Type = VIPS_INTERPRETATION_sRGB;
    VipsImage* img = nullptr;
    // The copy has a header of its own, on which the tag is set. It holds its own reference to in,
    // which can therefore be released at once.
    QCOMPARE(vips_copy(in, &img, nullptr), 0);
    g_object_unref(in);
    // Sets the tag only; the pixels stay as stored. An 80 × 60 picture with orientation 6 is still
    // 80 × 60 in the file and is turned by whoever reads it.
    if (orientation != 1) vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
    const QByteArray name = QFile::encodeName(path);
    int rc;
    if (path.endsWith(".jpg")) {
        VipsImage* flat = nullptr;
        // JPEG has no alpha channel, so the fourth band is merged away first. For an opaque
        // picture this leaves the colours as they are.
        QCOMPARE(vips_flatten(img, &flat, nullptr), 0);
        rc = vips_jpegsave(flat, name.constData(), "Q", 95, nullptr);
        g_object_unref(flat);
    } else if (path.endsWith(".heic")) {
        // HEIC and AVIF share one saver and differ in the compression named here.
        rc = vips_heifsave(img, name.constData(), "Q", 90, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
    } else if (path.endsWith(".avif")) {
        rc = vips_heifsave(img, name.constData(), "Q", 90, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1, nullptr);
    } else {
        // For the other formats libvips picks the saver from the file name's suffix.
        rc = vips_image_write_to_file(img, name.constData(), nullptr);
    }
    g_object_unref(img);
    QVERIFY2(rc == 0, vips_error_buffer());
}

// Every pixel differs from its neighbours in its own way, so that every PNG row filter gets chosen
// somewhere.
QImage textured_image(int width, int height, bool translucent) {
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y) {
        uchar* p = image.scanLine(y);
        for (int x = 0; x < width; ++x, p += 4) {
            // Values wrap at 256: at y = 0, x = 36 gives 252 and x = 37 gives 3. The channels
            // follow different formulas, so swapped channels or shifted rows cannot go unnoticed.
            p[0] = uchar(x * 7 + y * 3);
            p[1] = uchar(x * x + y);
            p[2] = uchar((x ^ y) * 5);
            // Alpha runs from 40 to 239, so a translucent picture has no fully transparent pixel,
            // whose colour an encoder might drop, and no fully opaque one.
            p[3] = translucent ? uchar(40 + (x * 3 + y) % 200) : 255;
        }
    }
    return image;
}

void qt_save(const QImage& image, const QString& path, const char* format) {
    QImageWriter writer(path, format);
    QVERIFY2(writer.write(image), qPrintable(writer.errorString()));
}

// Compares the colour channels one by one and leaves alpha out; a tolerance of 0 demands the exact
// colour.
bool near(QRgb actual, QColor expected, int tolerance) {
    return std::abs(qRed(actual) - expected.red()) <= tolerance &&
           std::abs(qGreen(actual) - expected.green()) <= tolerance &&
           std::abs(qBlue(actual) - expected.blue()) <= tolerance;
}

// Minimal PNG whose header claims the given size; the pixel data is junk.
QByteArray png_claiming(quint32 width, quint32 height) {
    // CRC-32 as PNG chunks need it, one bit at a time. 0u - (c & 1u) is all ones when the low bit
    // is set and zero otherwise, so the polynomial is applied only when a one is shifted out.
    auto crc = [](const QByteArray& data) {
        quint32 c = 0xffffffffu;
        for (char ch : data) {
            // The cast keeps a byte of 0x80 or above from being sign-extended where char is
            // signed, which would disturb the upper bits of c.
            c ^= quint8(ch);
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
        return c ^ 0xffffffffu;
    };
    // PNG stores numbers with the high byte first: 40000 is 0x9C40 and becomes 00 00 9C 40.
    auto be = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i) b[i] = char((v >> (24 - 8 * i)) & 0xff);
        return b;
    };
    auto chunk = [&](const QByteArray& type, const QByteArray& data) {
        // The length counts the data alone, while the checksum covers type and data. Both are
        // right here, so a reader that only walks the chunks finds nothing wrong.
        return be(quint32(data.size())) + type + data + be(crc(type + data));
    };
    // The last five header bytes contain zeros, hence the explicit length; a plain C string would
    // stop at the first one.
    QByteArray ihdr = be(width) + be(height) + QByteArray("\x08\x02\x00\x00\x00", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", QByteArray(16, 'x')) +
           chunk("IEND", {});
}

}  // namespace

class TestImageCodec : public QObject {
    Q_OBJECT

    PixelScratch scratch_;

private slots:
    // A refused picture is told in Chinese for the file the user gave; the decoder's own words
    // ("VipsJpeg: Premature end of input file", "No 'meta' box") are kept for the log.
    void refusals_name_the_file_data() {
        // The last column tells whether the exception must carry a detail. Damaged pictures get as
        // far as a decoder that complains; the text row makes no such demand.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decoder_words");
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        const QByteArray jpeg = encode_jpeg(image);
        const QByteArray png = encode_png(image);
        QTest::newRow("truncated jpeg") << "手袋 正面.jpg" << jpeg.left(jpeg.size() / 2) << true;
        QTest::newRow("truncated png") << "手袋.png" << png.left(png.size() / 2) << true;
        // The first box declares 0x18 = 24 bytes, the length passed along with it, and the x bytes
        // after it form no meta box. The literal is split after \x18 because the f of ftyp would
        // otherwise be read as another hex digit.
        QTest::newRow("heif without meta box") << "样衣.heic"
                                               << QByteArray(
                                                      "\0\0\0\x18"
                                                      "ftypheic\0\0\0\0mif1heic",
                                                      24) +
                                                      QByteArray(64, 'x')
                                               << true;
        QTest::newRow("text under a picture's name") << "说明.png" << QByteArray("not a picture at all") << false;
    }
    void refusals_name_the_file() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decoder_words);
        QTemporaryDir dir;
        const QString path = test::write_file(dir.filePath(name), bytes);
        QString message, detail;
        try {
            decode_image(path);
            QFAIL("the picture was accepted");
        } catch (const ImageCodecError& e) {
            message = e.message();
            detail = e.detail();
        }
        // The path appears in the message as given, Chinese file name included, so the user can
        // tell which picture was refused.
        QVERIFY2(message.contains(path), qPrintable(message));
        QVERIFY2(test::system_words_in(message, {path}).isEmpty(), qPrintable(message));
        if (decoder_words) QVERIFY2(!detail.isEmpty(), qPrintable(message));
    }
    // Runs before the first test, since vips_save calls libvips directly and needs it initialised.
    void initTestCase() { QVERIFY(vips_init("tst_image_codec") == 0); }

    void decodes_every_format_data() {
        // The tolerance is per channel: 0 where the format keeps the pixels, a little for GIF with
        // its palette, more for the lossy formats.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("png") << "a.png" << 0;
        QTest::newRow("jpeg") << "a.jpg" << 40;
        QTest::newRow("bmp") << "a.bmp" << 0;
        QTest::newRow("gif") << "a.gif" << 8;
        QTest::newRow("tiff") << "a.tif" << 0;
        QTest::newRow("webp") << "a.webp" << 40;
        QTest::newRow("heic") << "a.heic" << 60;
        QTest::newRow("avif") << "a.avif" << 60;
    }
    void decodes_every_format() {
        QFETCH(QString, file);
        QFETCH(int, tolerance);
        QTemporaryDir dir;
        const QString path = dir.filePath(file);
        const QImage source = marked_image(64, 48);
        if (file.endsWith(".bmp"))
            qt_save(source.convertToFormat(QImage::Format_RGB32), path, "bmp");
        else
            vips_save(source, path);

        const ImageInfo info = probe_image(path);
        // The probe must agree with the full decode below on the size.
        QCOMPARE(info.size, QSize(64, 48));
        const QImage image = decode_image(path);
        QCOMPARE(image.format(), QImage::Format_RGBA8888);
        QCOMPARE(image.size(), QSize(64, 48));
        // The four samples tell a mirrored or turned picture from an upright one: red, green and
        // blue corners, then the white middle.
        QVERIFY(near(image.pixel(4, 4), QColor(255, 0, 0), tolerance));
        QVERIFY(near(image.pixel(60, 4), QColor(0, 255, 0), tolerance));
        QVERIFY(near(image.pixel(4, 44), QColor(0, 0, 255), tolerance));
        QVERIFY(near(image.pixel(32, 24), QColor(255, 255, 255), tolerance));
        QCOMPARE(qAlpha(image.pixel(32, 24)), 255);

        // From memory too, and shrunk into a box.
        const QImage small = decode_image_data(test::read_file(path), QSize(32, 32));
        // 64 × 48 in a 32 × 32 box is halved to 32 × 24; the ratio is kept and the box is not
        // filled.
        QCOMPARE(small.size(), QSize(32, 24));
        // The red patch is now 8 × 6, so (2, 2) is still inside it; the extra 10 allows for
        // blending by the shrink.
        QVERIFY(near(small.pixel(2, 2), QColor(255, 0, 0), tolerance + 10));

        // The shrunk decode of the same bytes in memory is the file's, pixel for pixel.
        const ShrunkImage from_file = decode_image_shrunk(path, QSize(32, 32));
        // The path given with the bytes is a name for messages; the pixels come from memory.
        const ShrunkImage from_memory = decode_image_shrunk_data(test::read_file(path), QSize(32, 32), path);
        QCOMPARE(from_memory.image, from_file.image);
        QCOMPARE(from_memory.info.size, from_file.info.size);
        QCOMPARE(from_memory.info.stored_size, from_file.info.stored_size);
        QCOMPARE(from_memory.info.orientation, from_file.info.orientation);
        QCOMPARE(from_memory.info.has_alpha, from_file.info.has_alpha);
        QCOMPARE(int(from_memory.info.format), int(from_file.info.format));
        // A box chosen from the size the decoder read is the same as one chosen after a probe.
        QSize seen;
        const ShrunkImage chosen = decode_image_shrunk_data(
            test::read_file(path),
            [&](QSize size) {
                seen = size;
                return QSize(32, 32);
            },
            path);
        QCOMPARE(chosen.image, from_file.image);
        // The callback may pick the box only once the size is known, so its result has to match
        // the fixed box in pixels and in reported size.
        QCOMPARE(chosen.info.size, from_file.info.size);
        if (chosen.info.format != ImageFormat::Bmp) QCOMPARE(seen, info.size);
    }

    void applies_exif_orientation_data() {
        QTest::addColumn<QSize>("fit");
        QTest::addColumn<QSize>("expected");
        // An empty QSize() asks for no shrinking, so only the quarter turn changes 80 × 60 into 60
        // × 80.
        QTest::newRow("full size") << QSize() << QSize(60, 80);
        // The box applies to the turned picture: 60 × 80 scaled by 30 / 80 is 22.5 × 30. Fitting
        // before turning would round the other side.
        QTest::newRow("shrunk") << QSize(30, 30) << QSize(22, 30);  // 22.5: the tie goes down
    }
    void applies_exif_orientation() {
        QFETCH(QSize, fit);
        QFETCH(QSize, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath("rot.jpg");
        // Stored 80 × 60; orientation 6 means "rotate 90° clockwise to view".
        vips_save(marked_image(80, 60), path, 6);
        const ImageInfo info = probe_image(path);
        QCOMPARE(info.orientation, 6);
        // stored_size is what the file holds and size what the viewer sees; for orientation 6 the
        // sides swap.
        QCOMPARE(info.stored_size, QSize(80, 60));
        QCOMPARE(info.size, QSize(60, 80));
        const QImage image = decode_image(path, fit);
        // The stored 20 × 15 patches are 15 wide and 20 high once turned. Shrunk by 3 / 8 they
        // still cover about 5 × 7 pixels, so samples one or two pixels from the corner stay
        // inside.
        QCOMPARE(image.size(), expected);
        // The stored top-left (red) is now top-right; the stored bottom-left (blue) is top-left.
        QVERIFY(near(image.pixel(image.width() - 2, 1), QColor(255, 0, 0), 60));
        QVERIFY(near(image.pixel(1, 1), QColor(0, 0, 255), 60));
    }

    void jpeg_shrinks_while_loading() {
        QTemporaryDir dir;
        const QString path = dir.filePath("big.jpg");
        vips_save(marked_image(2400, 1600), path);
        const QImage image = decode_image(path, QSize(360, 270));
        // 360 / 2400 = 0.15 is below 270 / 1600 = 0.169, so the width decides and the height
        // becomes 1600 × 0.15 = 240.
        QCOMPARE(image.size(), QSize(360, 240));
        QVERIFY(near(image.pixel(10, 10), QColor(255, 0, 0), 40));
        // Never enlarged.
        QCOMPARE(decode_image(path, QSize(5000, 5000)).size(), QSize(2400, 1600));
    }

    void rejects_bad_input_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        // Made by Qt's own writer, so the truncated row does not depend on the project's encoder.
        const QByteArray png = [] {
            QByteArray b;
            QBuffer buf(&b);
            buf.open(QIODevice::WriteOnly);
            marked_image(64, 64).save(&buf, "png");
            return b;
        }();
        QTest::newRow("text") << QByteArray("hello, not an image") << int(ErrorKind::Corruption) << "不支持的图片格式";
        QTest::newRow("svg") << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>")
                             << int(ErrorKind::Corruption) << "不支持的图片格式";
        // Complete and well formed: 2 × 2 pixels of three bytes are the 12 bytes given. It is
        // refused for its format, not for damage.
        QTest::newRow("ppm (untrusted loader)") << QByteArray("P6\n2 2\n255\n" + QByteArray(12, '\x7f'))
                                                << int(ErrorKind::Corruption) << "不支持的图片格式";
        QTest::newRow("truncated png") << png.left(png.size() / 2) << int(ErrorKind::Corruption) << "图片无法解码";
        // 73 bytes that claim 1.6 billion pixels, over 6 GB at four bytes each. The expected
        // message is about the size, so the check has to come before the junk pixel data is
        // touched; decoding first would end in the other message.
        QTest::newRow("decompression bomb")
            << png_claiming(40000, 40000) << int(ErrorKind::Corruption) << "图片尺寸过大";
    }
    void rejects_bad_input() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, kind);
        QFETCH(QString, message);
        QTemporaryDir dir;
        // All rows share the name bad.png, so the refusal has to follow from the content and not
        // from the suffix.
        const QString path = test::write_file(dir.filePath("bad.png"), bytes);
        try {
            decode_image(path);
            QFAIL("decoded");
        } catch (const ImageCodecError& e) {
            QCOMPARE(int(e.kind()), kind);
            QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
            QVERIFY2(e.message().contains(path), qPrintable(e.message()));
        }
        // The same bytes must be refused without a file, through the in-memory entry point.
        QVERIFY_THROWS_EXCEPTION(ImageCodecError, decode_image_data(bytes));
    }

    void probe_does_not_decode_pixels() {
        // A header that is fine followed by junk pixel data passes the structural check only.
        QTemporaryDir dir;
        const QString path = test::write_file(dir.filePath("h.png"), png_claiming(300, 200));
        const ImageInfo info = probe_image(path);
        QCOMPARE(info.format, ImageFormat::Png);
        QCOMPARE(info.size, QSize(300, 200));
        // The file the probe has just accepted fails here, since sixteen x bytes do not unpack to
        // 300 × 200 pixels.
        QVERIFY_THROWS_EXCEPTION(ImageFormatError, decode_image(path));
    }

    void missing_file() {
        QVERIFY_THROWS_EXCEPTION(ImageNotFoundError, decode_image("/nonexistent/x.png"));
        QTemporaryDir dir;
        // A folder exists but is not a picture file; it counts as not found and not as a damaged
        // picture.
        QVERIFY_THROWS_EXCEPTION(ImageNotFoundError, probe_image(dir.path()));
    }

    void png_text_chunks_and_rgb() {
        QImage opaque(8, 8, QImage::Format_RGBA8888);
        opaque.fill(QColor(10, 20, 30));
        const QByteArray rgb =
            encode_png(opaque.convertToFormat(QImage::Format_RGB888), {{"qimu_key", "value-1"}, {"other", "二"}});
        // Byte 25 follows the 8-byte signature, 4 bytes of length, 4 of type, 8 of width and
        // height and 1 of bit depth.
        QCOMPARE(int(quint8(rgb.at(25))), 2);  // IHDR colour type 2: RGB without alpha
        QTemporaryDir dir;
        const QString path = test::write_file(dir.filePath("t.png"), rgb);
        QCOMPARE(png_text(path, "qimu_key"), QString("value-1"));
        QCOMPARE(png_text(path, "other"), QString("二"));
        // A missing key and, below, a missing file both give an empty string and no exception, so
        // a caller cannot tell them apart.
        QCOMPARE(png_text(path, "missing"), QString());
        QCOMPARE(png_text(dir.filePath("none.png"), "qimu_key"), QString());

        QImage translucent(8, 8, QImage::Format_RGBA8888);
        translucent.fill(QColor(10, 20, 30, 100));
        const QByteArray rgba = encode_png(translucent);
        // Colour type 6 is RGB with alpha, which this picture needs for its alpha of 100.
        QCOMPARE(int(quint8(rgba.at(25))), 6);
        QCOMPARE(qAlpha(decode_image_data(rgba).pixel(3, 3)), 100);
        // A null image is an error, never an empty byte array.
        QVERIFY_THROWS_EXCEPTION(ImageEncodeError, encode_png(QImage()));
    }

    void png_compression_levels() {
        const QImage source = marked_image(96, 64);
        const QByteArray none = encode_png(source, {}, 0);
        const QByteArray fast = encode_png(source, {}, 1);
        const QByteArray best = encode_png(source, {}, 9);
        // Level 0 stores the rows unpacked, so it must be larger than level 1. Level 9 may tie
        // with level 1 but not exceed it.
        QVERIFY(none.size() > fast.size());
        QVERIFY(fast.size() >= best.size());
        // The level changes the size alone: the three files decode to the same pixels as the
        // source.
        for (const QByteArray& bytes : {none, fast, best}) QCOMPARE(decode_image_data(bytes), source);
    }

    void jpeg_and_webp_round_trip() {
        const QImage source = marked_image(64, 48);
        for (const QByteArray& bytes :
             {encode_jpeg(source, 92), encode_webp(source, 92), encode_webp(source, 90, true)}) {
            const QImage back = decode_image_data(bytes);
            QCOMPARE(back.size(), QSize(64, 48));
            // Both formats are lossy at these settings or may be, so the colour is compared with a
            // tolerance, well inside the 16 × 12 red patch.
            QVERIFY(near(back.pixel(4, 4), QColor(255, 0, 0), 40));
        }
        // No file name is involved, so the format has to be recognised from the bytes.
        QCOMPARE(probe_image_data(encode_jpeg(source)).format, ImageFormat::Jpeg);
        QCOMPARE(probe_image_data(encode_webp(source)).format, ImageFormat::Webp);
    }

    void fit_size_rule_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("box");
        QTest::addColumn<QSize>("expected");
        // The smaller factor wins: 360 / 1000 = 0.36 against 270 / 500 = 0.54, giving 360 × 180.
        QTest::newRow("wide") << QSize(1000, 500) << QSize(360, 270) << QSize(360, 180);
        QTest::newRow("tall") << QSize(500, 1000) << QSize(360, 270) << QSize(135, 270);
        QTest::newRow("smaller kept") << QSize(100, 50) << QSize(360, 270) << QSize(100, 50);
        // 3 × 270 / 2000 is about 0.4 and would round to a width of 0, which is no picture; it is
        // raised to 1.
        QTest::newRow("sliver at least 1") << QSize(3, 2000) << QSize(360, 270) << QSize(1, 270);
        // The width decides with 360 / 1001, and the height of 269.7 rounds to 270.
        QTest::newRow("rounded to closest ratio") << QSize(1001, 750) << QSize(360, 270) << QSize(360, 270);
        QTest::newRow("3:2 photo") << QSize(6000, 4000) << QSize(720, 720) << QSize(720, 480);
    }
    void fit_size_rule() {
        QFETCH(QSize, size);
        QFETCH(QSize, box);
        QFETCH(QSize, expected);
        QCOMPARE(fit_size(size, box), expected);
    }

    void resize_keeps_colour_next_to_transparency() {
        // Opaque white beside fully transparent black: filtering without premultiplication drags
        // the hidden black into the visible edge.
        QImage image(64, 64, QImage::Format_RGBA8888);
        image.fill(QColor(0, 0, 0, 0));
        // The temporary painter ends with this statement, so nothing is still painting on the
        // image when it is resized.
        QPainter(&image).fillRect(0, 0, 32, 64, QColor(255, 255, 255));
        for (ResizeFilter filter : {ResizeFilter::Lanczos, ResizeFilter::Bilinear}) {
            // 64 / 21 and 64 / 13 are not whole numbers, so the edge at x = 32 falls within an
            // output pixel, near x = 10, and really gets mixed.
            const QImage small = resize_image(image, QSize(21, 13), filter);
            QCOMPARE(small.size(), QSize(21, 13));
            QCOMPARE(small.format(), QImage::Format_RGBA8888);
            for (int x = 0; x < small.width(); ++x) {
                const QRgb px = small.pixel(x, 6);
                // A plain average of white and hidden black would give about 128 at the edge;
                // weighting by alpha keeps it near 255. Almost transparent pixels are left out,
                // since dividing by a tiny alpha magnifies rounding.
                if (qAlpha(px) > 16) QVERIFY2(qRed(px) > 240, qPrintable(QString::number(x)));
            }
        }
    }

    void opaque_resize_matches_the_general_path_data() {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<QSize>("to");
        QTest::addColumn<int>("filter");
        for (int filter : {int(ResizeFilter::Lanczos), int(ResizeFilter::Bilinear)}) {
            const char* name = filter == int(ResizeFilter::Lanczos) ? "lanczos" : "bilinear";
            // The three size pairs shrink by 1.2, by 2.3 across and 4 down, and by 5, so both axes
            // are also tried with unequal factors.
            QTest::addRow("%s, slight", name) << QSize(120, 90) << QSize(100, 75) << filter;
            QTest::addRow("%s, over 2x with another ratio", name) << QSize(230, 160) << QSize(100, 40) << filter;
            QTest::addRow("%s, 5x", name) << QSize(400, 300) << QSize(80, 60) << filter;
        }
    }
    void opaque_resize_matches_the_general_path() {
        // An opaque image takes an 8-bit fast path; one transparent-ish pixel sends the same
        // content through the premultiplied path. Away from that pixel and the borders both must
        // agree: no shift, no channel mix-up, no drift in brightness.
        QFETCH(QSize, from);
        QFETCH(QSize, to);
        QFETCH(int, filter);
        // Red rises to the right, green falls towards the bottom and blue rises along both, so a
        // shift along either axis or swapped channels changes the values.
        QImage image(from, QImage::Format_RGBA8888);
        for (int y = 0; y < from.height(); ++y)
            for (int x = 0; x < from.width(); ++x)
                image.setPixelColor(x, y,
                                    QColor(40 + 150 * x / from.width(), 200 - 120 * y / from.height(),
                                           60 + 100 * (x + y) / (from.width() + from.height())));
        QImage marked = image;
        // The same colour the gradient has at (0, 0), with alpha 254 in place of 255: enough to
        // leave the opaque path while the content stays practically equal.
        marked.setPixelColor(0, 0, QColor(40, 200, 60, 254));
        const QImage fast = resize_image(image, to, ResizeFilter(filter));
        const QImage general = resize_image(marked, to, ResizeFilter(filter));
        QCOMPARE(fast.size(), to);
        QCOMPARE(fast.format(), QImage::Format_RGBA8888);
        // The margin of three pixels leaves out the borders and the corner that the marked pixel
        // influences.
        for (int y = 3; y < to.height() - 3; ++y) {
            for (int x = 3; x < to.width() - 3; ++x) {
                const QColor a = fast.pixelColor(x, y), b = general.pixelColor(x, y);
                QCOMPARE(a.alpha(), 255);
                const int diff = std::max(
                    {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
                // The two paths round differently, so a difference of up to 3 in a channel is
                // accepted.
                QVERIFY2(diff <= 3,
                         qPrintable(QStringLiteral("(%1, %2): %3 vs %4").arg(x).arg(y).arg(a.name(), b.name())));
            }
        }
    }

    // A probe that walks the container refuses a file cut short, without decoding it; the
    // header probe alone cannot tell.
    void complete_probe_refuses_cut_files_data() {
        QTest::addColumn<QString>("file");
        QTest::newRow("png") << "a.png";
        QTest::newRow("jpeg") << "a.jpg";
        QTest::newRow("gif") << "a.gif";
        QTest::newRow("webp") << "a.webp";
        QTest::newRow("bmp") << "a.bmp";
    }
    void complete_probe_refuses_cut_files() {
        QFETCH(QString, file);
        QTemporaryDir dir;
        const QString path = dir.filePath(file);
        const QImage source = marked_image(64, 48);
        if (file.endsWith(".bmp"))
            qt_save(source.convertToFormat(QImage::Format_RGB32), path, "bmp");
        else
            vips_save(source, path);
        const QByteArray whole = test::read_file(path);
        // The whole file must pass first; otherwise a probe that refuses everything would satisfy
        // the checks on the cut ones.
        QCOMPARE(probe_image_data(whole, ProbeDepth::Complete).stored_size, QSize(64, 48));
        QCOMPARE(probe_image(path, ProbeDepth::Complete).stored_size, QSize(64, 48));
        // Three cuts: just short of the end, in the middle of the data, and 40 bytes, little more
        // than a header. The first is the hard one, since nearly all of the picture is there.
        for (const qsizetype keep : {whole.size() - 3, whole.size() * 2 / 3, qsizetype(40)}) {
            QVERIFY_THROWS_EXCEPTION(ImageFormatError, probe_image_data(whole.left(keep), ProbeDepth::Complete));
        }
        // Trailing bytes after the end marker are tolerated, as every decoder does.
        if (!file.endsWith(".webp") && !file.endsWith(".bmp"))
            QCOMPARE(probe_image_data(whole + QByteArray(100, '\0'), ProbeDepth::Complete).stored_size, QSize(64, 48));
    }

    // Rows share one scratch, large pictures before smaller ones, as a converting thread does.
    void png_copy_keeps_the_pixels_data() {
        // The widths fall from 101 to 69 and the rows run in this order on one scratch_, so bytes
        // left over from a wider picture would show up in a narrower one.
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("translucent");
        QTest::addColumn<int>("orientation");
        QTest::addColumn<int>("colour_type");
        QTest::addColumn<int>("width");
        QTest::newRow("webp") << "a.webp" << false << 1 << 2 << 101;
        QTest::newRow("webp, alpha") << "b.webp" << true << 1 << 6 << 93;
        // Upright through its EXIF block: decode_image turns it, so the copy must too.
        QTest::newRow("webp, turned") << "c.webp" << false << 6 << 2 << 85;
        QTest::newRow("heic") << "d.heic" << false << 1 << 2 << 77;
        QTest::newRow("png, alpha") << "e.png" << true << 1 << 6 << 69;
    }
    void png_copy_keeps_the_pixels() {
        QFETCH(QString, file);
        QFETCH(bool, translucent);
        QFETCH(int, orientation);
        QFETCH(int, colour_type);
        QFETCH(int, width);
        QTemporaryDir dir;
        const QString source = dir.filePath(file);
        vips_save(textured_image(width, 37, translucent), source, orientation);
        // The reference is the decoded source and not the drawn picture, because WebP and HEIC may
        // already have changed the pixels when saving.
        const QImage expected = decode_image(source);
        const QString png = dir.filePath("copy.png");
        // The returned size is the upright one: for the turned row 85 × 37 is stored and 37 × 85
        // expected.
        QCOMPARE(write_png_copy(source, png, scratch_), expected.size());
        QFile written(png);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray bytes = written.readAll();
        // Opaque sources must be written as colour type 2, without an alpha channel; sources with
        // alpha as 6.
        QCOMPARE(int(quint8(bytes.at(25))), colour_type);
        // PNG loses nothing, so the comparison is exact, with no tolerance even for the lossy
        // sources.
        QCOMPARE(decode_image_data(bytes), expected);
    }

    void png_copy_errors() {
        QTemporaryDir dir;
        const QString source = dir.filePath("a.webp");
        vips_save(marked_image(40, 30), source);
        const QString broken = test::write_file(dir.filePath("b.webp"), QByteArray("RIFF\x10\0\0\0WEBPVP8 junk"));
        PixelScratch scratch;
        QVERIFY_THROWS_EXCEPTION(ImageNotFoundError,
                                 write_png_copy(dir.filePath("none.webp"), dir.filePath("x.png"), scratch));
        QVERIFY_THROWS_EXCEPTION(ImageFormatError, write_png_copy(broken, dir.filePath("x.png"), scratch));
        try {
            // The source can be read and only the target folder is missing: the folder is not
            // created, and the failure is reported as one of writing, not as a missing source.
            write_png_copy(source, dir.filePath("no/such/folder/x.png"), scratch);
            QFAIL("written");
        } catch (const ImageEncodeError& e) {
            QVERIFY(!e.message().isEmpty());
        }
    }

    void results_cross_threads() {
        QTemporaryDir dir;
        const QString path = dir.filePath("t.jpg");
        vips_save(marked_image(400, 300), path);
        QList<QFuture<QImage>> futures;
        // Six jobs read one file at once, odd ones shrunk and even ones at full size. path and i
        // are captured by value because the loop moves on before a job runs.
        for (int i = 0; i < 6; ++i)
            futures << QtConcurrent::run([path, i] { return decode_image(path, i % 2 ? QSize(100, 100) : QSize()); });
        for (int i = 0; i < futures.size(); ++i) {
            // result() waits for its job and rethrows what the job threw. The folder therefore
            // stays in place until the last decode has finished.
            const QImage image = futures[i].result();
            QCOMPARE(image.width(), i % 2 ? 100 : 400);
            QVERIFY(near(image.pixel(2, 2), QColor(255, 0, 0), 40));
        }
    }
};

// Painting rectangles on a QImage needs no window system, so the tests run without a GUI
// application.
QTEST_GUILESS_MAIN(TestImageCodec)
#include "tst_image_codec.moc"
