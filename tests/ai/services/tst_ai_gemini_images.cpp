/*
 * Checks how the Gemini provider turns image files into upload-ready JPEGs: size limits, rotation,
 * transparency, refusals and the diagnostics it keeps. The helpers build pictures in memory,
 * encode them and pass the bytes to a temporary folder, because the provider takes paths. Each
 * test makes its own provider, calls _prepare_images directly and decodes the returned base64 to
 * look at real pixels, so no analysis request is needed. Refusals are checked by the exact message
 * of the thrown GeminiAnalysisError, so rewording a message breaks these tests.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "ai/services/gemini_analysis_provider.h"
#include "core/image_codec.h"
#include "platform/platform.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Builds a new chain of secret store, backend and credential store on each call, so no two
// providers made here share credentials.
std::shared_ptr<GeminiCredentialStore> memory_store() {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    auto backend = std::make_shared<SystemCredentialBackend>(CREDENTIAL_TARGET, secrets);
    return std::make_shared<GeminiCredentialStore>(backend, QHash<QString, QString>{});
}

// Answers each request with status 200 and an empty JSON object, whatever the arguments, without
// touching the network.
struct ScriptlessTransport : GeminiAnalysisTransport {
    GeminiAnalysisHttpResponse request(const QString&, const QString&, const QString&, const std::optional<QByteArray>&,
                                       int, const AnalysisCancellationToken*) override {
        return {200, "{}", {}};
    }
};

GeminiAnalysisProvider make_provider() {
    return GeminiAnalysisProvider(memory_store(), std::make_shared<ScriptlessTransport>());
}

// Sets only the module and the paths; the other request fields keep their defaults. The module
// matters because it decides how many images are allowed.
AnalysisRequest request_for(const QString& module, const QStringList& paths) {
    AnalysisRequestFields fields;
    fields.module_key = module;
    fields.image_paths = paths;
    return AnalysisRequest(fields);
}

// Encodes into memory. Quality changes the pixels of a JPEG, while a PNG stays lossless. A failed
// write aborts the whole run through qFatal, since QVERIFY returns without a value and cannot be
// used in a function that returns one.
QByteArray encoded(const QImage& image, const char* format, int quality = 90) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) qFatal("cannot write test image");
    return bytes;
}

// A JPEG with an EXIF APP1 segment whose orientation tag is `orientation`.
QByteArray with_exif_orientation(const QByteArray& jpeg, quint16 orientation) {
    // Big-endian TIFF header: "MM", the number 42, then offset 8, where the first directory starts
    // right behind the header. The explicit length is needed because the bytes contain zeros, at
    // which a plain C string would end.
    QByteArray tiff("MM\x00\x2a\x00\x00\x00\x08", 8);
    tiff += QByteArray("\x00\x01", 2);                          // one entry
    tiff += QByteArray("\x01\x12\x00\x03\x00\x00\x00\x01", 8);  // Orientation, SHORT, 1
    // A SHORT fills only the first two bytes of the four-byte value field, high byte first to
    // match "MM"; the two zeros that follow pad it.
    tiff += char(orientation >> 8);
    tiff += char(orientation & 0xff);
    tiff += QByteArray(2, '\0');
    tiff += QByteArray(4, '\0');  // no next IFD
    const QByteArray payload = QByteArray("Exif\x00\x00", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker. Here the TIFF part is 26
    // bytes, the payload 32 and the length 34, written as 00 22.
    const int length = payload.size() + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += payload;
    // The first two bytes are the start-of-image marker, which must stay in front; the EXIF
    // segment goes directly behind it.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// Red on the left half, blue on the right: a turn by 90° moves red to the top.
QImage halves(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width / 2; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    return image;
}

// The same seed gives the same picture on each run, so file sizes stay repeatable. The top byte is
// forced to 0xff, as Format_RGB32 expects, and the random bits fill only the colour channels.
QImage noise(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) line[x] = 0xff000000u | (rng.generate() & 0xffffffu);
    }
    return image;
}

// Returns a null image when the base64 is not strictly valid or the bytes are not a JPEG, so a
// size comparison in the caller then fails.
QImage decoded(const PreparedGeminiImage& image) {
    QByteArray bytes;
    if (!decode_base64_strict(image.data(), bytes)) return {};
    return QImage::fromData(bytes, "JPEG");
}

}  // namespace

// Qt Test runs the private slots by name and feeds each test that has a matching _data slot one
// row at a time.
class TestGeminiImages : public QObject {
    Q_OBJECT

private:
    // Shared by all tests of the run and removed with the object. Files from earlier tests remain,
    // so names meant to be missing, such as gone.jpg or nope.jpg, must not be written elsewhere.
    QTemporaryDir dir_;
    QString file(const QString& name, const QByteArray& bytes) { return test::write_file(dir_.filePath(name), bytes); }

private slots:
    void bounds_the_longest_edge_data() {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("expected");
        // The longest edge is brought to 1280 and the other follows: 1280 / 4000 = 0.32, and 3000
        // × 0.32 = 960. Smaller pictures are not enlarged.
        QTest::newRow("large photo") << QSize(4000, 3000) << QSize(1280, 960);
        QTest::newRow("portrait") << QSize(1000, 2000) << QSize(640, 1280);
        QTest::newRow("small stays") << QSize(640, 480) << QSize(640, 480);
        QTest::newRow("exactly the edge") << QSize(1280, 200) << QSize(1280, 200);
    }
    void bounds_the_longest_edge() {
        QFETCH(QSize, source);
        QFETCH(QSize, expected);
        QImage image(source, QImage::Format_RGB32);
        image.fill(QColor(120, 80, 40));
        const QString path = file(QStringLiteral("photo.jpg"), encoded(image, "JPEG"));
        auto provider = make_provider();
        const auto images = provider._prepare_images(request_for(MODULE_BRAND, {path}));
        QCOMPARE(images.size(), size_t(1));
        QCOMPARE(QSize(images[0].width(), images[0].height()), expected);
        QCOMPARE(decoded(images[0]).size(), expected);
        QCOMPARE(images[0].mime_type(), QStringLiteral("image/jpeg"));
        QVERIFY(images[0].jpeg_magic_valid());
        // The raw size is that of the file on disk, whereas the encoded size below belongs to the
        // new JPEG.
        QCOMPARE(images[0].raw_size(), QFileInfo(path).size());
        QCOMPARE(images[0].base64_size(), images[0].data().size());
        QCOMPARE(images[0].encoded_size(), images[0].byte_count());
        QVERIFY(!images[0].data().startsWith(u"data:"));
    }

    void applies_exif_orientation() {
        // Stored 200 × 100 with red on the left; orientation 6 turns it clockwise: red on top.
        const QString path =
            file(QStringLiteral("rotated.jpg"), with_exif_orientation(encoded(halves(200, 100), "JPEG", 95), 6));
        auto provider = make_provider();
        const auto images = provider._prepare_images(request_for(MODULE_BRAND, {path}));
        QCOMPARE(QSize(images[0].width(), images[0].height()), QSize(100, 200));
        const QImage out = decoded(images[0]);
        // Samples lie 80 rows from the colour border at row 100, and the thresholds leave room for
        // JPEG loss.
        QVERIFY(qRed(out.pixel(50, 20)) > 200 && qBlue(out.pixel(50, 20)) < 60);
        QVERIFY(qBlue(out.pixel(50, 180)) > 200 && qRed(out.pixel(50, 180)) < 60);
    }

    void transparency_becomes_white() {
        QImage image(40, 40, QImage::Format_ARGB32);
        // Qt::transparent is black with zero alpha, so merely dropping the alpha channel would
        // give black here, not white.
        image.fill(Qt::transparent);
        for (int y = 0; y < 40; ++y) image.setPixel(0, y, qRgba(0, 0, 0, 255));
        const QString path = file(QStringLiteral("clear.png"), encoded(image, "PNG"));
        auto provider = make_provider();
        const QImage out = decoded(provider._prepare_images(request_for(MODULE_BRAND, {path}))[0]);
        const QRgb centre = out.pixel(25, 20);
        QVERIFY2(qRed(centre) > 245 && qGreen(centre) > 245 && qBlue(centre) > 245, "transparent pixel is not white");
    }

    void refuses_unreadable_files_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("folder") << QStringLiteral("folder.png")
                                << QStringLiteral("图片不存在或格式无法读取：folder.png");
        QTest::newRow("missing") << QStringLiteral("gone.jpg") << QStringLiteral("图片不存在或格式无法读取：gone.jpg");
        QTest::newRow("text as png") << QStringLiteral("notes.png")
                                     << QStringLiteral("图片不存在或格式无法读取：notes.png");
        // Half a JPEG still has its header, so it is recognised as an image and fails only at
        // decoding, hence the different message.
        QTest::newRow("truncated jpeg") << QStringLiteral("cut.jpg") << QStringLiteral("图片解码失败：cut.jpg");
    }
    void refuses_unreadable_files() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        // The row gone.jpg matches none of the branches below, so nothing is created for it.
        const QString path = dir_.filePath(name);
        if (name == u"folder.png") QDir().mkpath(path);
        if (name == u"notes.png") file(name, "just some words, not a picture\n");
        if (name == u"cut.jpg") {
            const QByteArray whole = encoded(noise(300, 300, 7), "JPEG");
            file(name, whole.left(whole.size() / 2));
        }
        auto provider = make_provider();
        try {
            provider._prepare_images(request_for(MODULE_BRAND, {path}));
            QFAIL("no error");
        } catch (const GeminiAnalysisError& error) {
            QCOMPARE(error.message(), message);
            QCOMPARE(error.category(), QStringLiteral("image"));
        }
        // Reached only once the error was caught with the right message and category, since QFAIL
        // and QCOMPARE leave the function on failure.
        QCOMPARE(provider.last_image_diagnostics(), Json::array());
    }

    void too_many_paths_are_refused_before_reading_data() {
        QTest::addColumn<QString>("module");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("message");
        // Each row asks for one image more than its module allows: 9 against 8, 2 against 1, 4
        // against 3.
        QTest::newRow("trend") << MODULE_TREND << 9 << QStringLiteral("流行趋势雷达最多支持 8 张图片。");
        QTest::newRow("hot product") << MODULE_HOT_PRODUCT << 2 << QStringLiteral("爆款DNA分析最多支持 1 张图片。");
        QTest::newRow("selling points") << MODULE_SELLING_POINTS << 4
                                        << QStringLiteral("新款卖点分析最多支持 3 张图片。");
    }
    void too_many_paths_are_refused_before_reading() {
        QFETCH(QString, module);
        QFETCH(int, count);
        QFETCH(QString, message);
        // Missing files: had any been opened, the message would name it instead.
        QStringList paths;
        for (int i = 0; i < count; ++i) paths << dir_.filePath(QStringLiteral("absent-%1.jpg").arg(i));
        auto provider = make_provider();
        try {
            provider._prepare_images(request_for(module, paths));
            QFAIL("no error");
        } catch (const GeminiAnalysisError& error) {
            QCOMPARE(error.message(), message);
            QCOMPARE(error.category(), QStringLiteral("image"));
        }
    }

    void total_size_fails_at_the_crossing_image() {
        // Noise compresses badly: each 1280 × 1280 JPEG at quality 90 is well over 2 MiB, so the
        // 14 MiB total is crossed within the eight images the brand module allows.
        QStringList paths;
        QList<qint64> sizes;
        for (int i = 0; i < 8; ++i) {
            // PNG keeps the noise exact, and 1280 is already the edge limit, so no scaling changes
            // the pixels. The JPEG sizes computed here can therefore predict those the provider
            // gets.
            const QString path =
                file(QStringLiteral("noise-%1.png").arg(i), encoded(noise(1280, 1280, 100 + i), "PNG"));
            paths << path;
            sizes << encode_jpeg(decode_image(path).convertToFormat(QImage::Format_RGB32), JPEG_QUALITY).size();
        }
        qint64 total = 0;
        int crossing = -1;
        // Finds the first image that pushes the sum over the limit; a sum equal to the limit still
        // passes. With 2.2 MiB each, six images make 13.2 and the seventh 15.4, so crossing would
        // be 6.
        for (int i = 0; i < sizes.size() && crossing < 0; ++i)
            if ((total += sizes[i]) > MAX_TOTAL_IMAGE_BYTES) crossing = i;
        // Zero is refused as well as -1, because the accepted batch below would then be empty.
        QVERIFY2(crossing > 0, "fixture does not cross the limit");
        // Up to the crossing image the batch is accepted; with it, it is refused.
        auto provider = make_provider();
        QCOMPARE(provider._prepare_images(request_for(MODULE_BRAND, paths.mid(0, crossing))).size(), size_t(crossing));
        try {
            provider._prepare_images(request_for(MODULE_BRAND, paths.mid(0, crossing + 1)));
            QFAIL("no error");
        } catch (const GeminiAnalysisError& error) {
            QCOMPARE(error.message(), QStringLiteral("图片总大小过大，请减少图片数量或尺寸。"));
        }
    }

    void indexes_names_and_diagnostics() {
        QImage image(30, 20, QImage::Format_RGB32);
        image.fill(Qt::gray);
        // The names are deliberately out of alphabetical order, so sorting the paths would show
        // up, and one holds a space and a non-ASCII character.
        const QStringList paths = {file(QStringLiteral("b.jpg"), encoded(image, "JPEG")),
                                   file(QStringLiteral("a.png"), encoded(image, "PNG")),
                                   file(QStringLiteral("c 图.jpg"), encoded(image, "JPEG"))};
        auto provider = make_provider();
        const auto images = provider._prepare_images(request_for(MODULE_BRAND, paths));
        const Json diagnostics = provider.last_image_diagnostics();
        QCOMPARE(diagnostics.size(), size_t(3));
        const QStringList names = {QStringLiteral("b.jpg"), QStringLiteral("a.png"), QStringLiteral("c 图.jpg")};
        for (int i = 0; i < 3; ++i) {
            // Image indexes count from 1, while the vector and the diagnostics array count from 0.
            QCOMPARE(images[size_t(i)].image_index(), i + 1);
            QCOMPARE(images[size_t(i)].filename(), names[i]);
            const Json& d = diagnostics[size_t(i)];
            QCOMPARE(d["image_index"].get<int>(), i + 1);
            QCOMPARE(from_std(d["filename"].get<std::string>()), names[i]);
            QCOMPARE(d["jpeg_magic_valid"].get<bool>(), true);
            QCOMPARE(d.size(), size_t(9));
            // Never the data, under any name.
            const QByteArray text = to_json_text(d);
            // Looks for the first 40 base64 characters in the serialised entry, which catches the
            // image data whichever key holds it.
            QVERIFY(!text.contains(images[size_t(i)].data().left(40).toLatin1()));
        }
        // A failing preparation leaves no stale diagnostics behind.
        try {
            provider._prepare_images(request_for(MODULE_BRAND, {dir_.filePath(QStringLiteral("nope.jpg"))}));
        } catch (const GeminiAnalysisError&) {
        }
        QCOMPARE(provider.last_image_diagnostics(), Json::array());
    }

    void magic_check_data() {
        QTest::addColumn<QString>("data");
        QTest::addColumn<bool>("valid");
        QTest::newRow("jpeg") << QString::fromLatin1(QByteArray("\xFF\xD8\xFF\xE0xx").toBase64()) << true;
        QTest::newRow("png") << QString::fromLatin1(QByteArray("\x89PNG\r\n").toBase64()) << false;
        // These four characters and two more encode FF D8 FF E0, a proper JPEG start, yet the
        // missing "==" makes strict decoding fail. The next row has a valid length but characters
        // outside the base64 alphabet.
        QTest::newRow("unpadded") << QStringLiteral("/9j/4A") << false;
        QTest::newRow("not base64") << QStringLiteral("/9j/4A!!") << false;
        QTest::newRow("data prefix") << QStringLiteral("data:image/jpeg;base64,/9j/4A==") << false;
    }
    void magic_check() {
        QFETCH(QString, data);
        QFETCH(bool, valid);
        const PreparedGeminiImage image(1, QStringLiteral("x.jpg"), GEMINI_IMAGE_MIME_TYPE, data, 1, 1, 1, 1,
                                        data.size());
        QCOMPARE(image.jpeg_magic_valid(), valid);
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included after it;
// otherwise the meta-object code would be missing at link time.
QTEST_MAIN(TestGeminiImages)
#include "tst_ai_gemini_images.moc"
