/*
 * Checks the image feature code from pixels up to the verdict on two pictures. Small builders make
 * pictures, write them to a temporary folder and feed them to extract_features, whose hashes,
 * vectors and sharpness are compared with stored golden values, with slower code paths, or with
 * known results for flat pictures. Other tests pass features or hand-made partial scores to the
 * comparison and check its total, duplicate type and reasons. Some tests flip switches that choose
 * how features are computed; those switches outlast a test, so scope guards set them back even
 * when a check returns early.
 */
#include <algorithm>
#include <bit>
#include <cmath>

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QScopeGuard>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include "core/hashing.h"
#include "core/image_codec.h"
#include "core/json.h"
#include "test_support.h"
#include "visual_test_images.h"
#include "visual_search/image_features.h"

using namespace qimu;
using qimu::test::photo_like;

namespace {

// Packs the picture as three bytes per pixel with no row padding, so row y starts at 3 * width *
// y. The fourth byte of each RGBA8888 pixel is skipped, so alpha is dropped and not blended into
// the colour.
RgbImage rgb_of(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888);
    RgbImage rgb{image.width(), image.height(), {}};
    for (int y = 0; y < image.height(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) rgb.pixels.insert(rgb.pixels.end(), line + 4 * x, line + 4 * x + 3);
    }
    return rgb;
}

// Returns the path so that a call can sit directly inside extract_features. A quality of zero or
// below leaves the writer's default in place. A failed write ends the whole program through
// qFatal, since the checks after it would have no picture to read.
QString save(const QImage& image, const QString& path, const char* format, int quality = -1) {
    QImageWriter writer(path, format);
    if (quality > 0) writer.setQuality(quality);
    if (!writer.write(image)) qFatal("cannot write %s", qPrintable(path));
    return path;
}

QImage uniform(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(colour);
    return image;
}

// A JPEG with an EXIF APP1 segment carrying only the orientation tag.
QByteArray with_orientation(const QByteArray& jpeg, quint16 orientation) {
    // The length is given because the header contains zero bytes, which would otherwise end the
    // string early. II means little-endian, * is the TIFF marker 42, and the directory starts at
    // offset 8, right after this header.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    auto le16 = [&](quint16 v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
    auto le32 = [&](quint32 v) {
        for (int k = 0; k < 4; ++k) tiff.append(char((v >> (8 * k)) & 0xFF));
    };
    // One directory entry follows: tag 0x0112 (orientation), type 3 (16-bit), count 1. The value
    // fills the low half of a four-byte field, so two zero bytes pad it. The last four zero bytes
    // say that no other directory follows.
    le16(1);
    le16(0x0112);
    le16(3);
    le32(1);
    le16(orientation);
    le16(0);
    le32(0);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // A JPEG segment length counts its own two bytes but not the marker, and is big-endian, unlike
    // the TIFF data inside. Here the TIFF part is 8 + 18 = 26 bytes, the payload 32 and the length
    // 34, written as 00 22.
    const int length = int(payload.size()) + 2;
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(payload);
    // The segment goes right after the two-byte start-of-image marker, where EXIF readers expect
    // it; the compressed data stays as it was.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

std::vector<double> doubles(const Json& array) {
    std::vector<double> values;
    for (const Json& v : array) values.push_back(v.get<double>());
    return values;
}

// A failed QVERIFY2 returns from this helper only, so the calling test is marked as failed but
// carries on. The sizes are checked first because the loop indexes both vectors by the length of
// the first.
void compare_vectors(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    QVERIFY2(actual.size() == expected.size(), what);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        QVERIFY2(std::fabs(actual[i] - expected[i]) < 1e-9,
                 qPrintable(QStringLiteral("%1[%2]: %3 != %4").arg(what).arg(i).arg(actual[i]).arg(expected[i])));
    }
}

// Gives a query with only a hash, a pixel size and a file size. That suffices for
// finish_comparison, which takes the partial scores as an argument, so the feature vectors stay as
// default construction leaves them.
ImageFeatures synthetic(int width, int height, qint64 size) {
    ImageFeatures f;
    f.file_sha256 = QString(64, QLatin1Char('a'));
    f.width = width;
    f.height = height;
    f.file_size = size;
    return f;
}

}  // namespace

// Qt Test runs the private slots in order of declaration; a slot ending in _data fills the table
// for the slot of the same name, which then runs once per row. stored_like sits under plain
// private so that it is not run as a test.
class TestVisualSearchFeatures : public QObject {
    Q_OBJECT

private:
    // Lives as long as the test object, so files written by one slot or row are still there for
    // the next. Use a file name of its own for each picture whose content matters, or rewrite it
    // first.
    test::TempDataRoot root_;

private slots:
    // Expected values come from make_golden.py beside the fixtures, plain Python from the rules.
    void golden_values_data() {
        // The file name is also the key into golden.json. Against the 32 and 48 pixel resizes
        // below, 23x19 is smaller than both, 70x50 larger than both, and 41x36 lies between, so
        // scaling up and scaling down are both covered.
        QTest::addColumn<QString>("name");
        QTest::newRow("ramp, enlarged") << "features_ramp_23x19.png";
        QTest::newRow("noise, reduced") << "features_noise_70x50.png";
        QTest::newRow("shape, mixed") << "features_blocks_41x36.png";
    }
    void golden_values() {
        QFETCH(QString, name);
        const Json golden = read_json_file(test::fixture(QStringLiteral("visual_search/golden.json")))[to_std(name)];
        const RgbImage rgb = rgb_of(decode_image(test::fixture(QStringLiteral("visual_search/") + name)));
        const GreyImage grey = to_grey(rgb);

        for (int x = 0; x < grey.width; ++x)
            QCOMPARE(int(grey.at(x, 0)), golden["luma_row0"][std::size_t(x)].get<int>());
        // Resized pixels are compared as exact integers, so a change in rounding fails here,
        // before the hashes and vectors built on such resizes. The order of the checks helps to
        // find the first step that went wrong.
        const GreyImage small = resize_grey(grey, 0, 0, grey.width, grey.height, 17, 16);
        for (std::size_t i = 0; i < small.pixels.size(); ++i) {
            QCOMPARE(int(small.pixels[i]), golden["resize_17x16"][i].get<int>());
        }
        const RgbImage rgb48 = resize_rgb(rgb, 48, 48);
        const RgbImage hsv48 = to_hsv(rgb48);
        // Only row 7 is compared: its 48 * 3 = 144 bytes start at 7 * 48 * 3 = 1008. The RGB and
        // HSV bytes are checked side by side, so a wrong HSV value after a matching RGB value
        // points to the conversion.
        for (std::size_t i = 0; i < 48 * 3; ++i) {
            QCOMPARE(int(rgb48.pixels[7 * 48 * 3 + i]), golden["resize_rgb_48_row7"][i].get<int>());
            QCOMPARE(int(hsv48.pixels[7 * 48 * 3 + i]), golden["hsv_48_row7"][i].get<int>());
        }
        const QStringList hashes = _crop_hashes(grey);
        QCOMPARE(hashes.size(), 6);
        for (int i = 0; i < 6; ++i) QCOMPARE(hashes[i], from_std(golden["crop_hashes"][std::size_t(i)]));

        compare_vectors(_color_histogram(rgb), doubles(golden["color_feature"]), "color");
        const GreyImage grey32 = resize_grey(grey, 0, 0, grey.width, grey.height, 32, 32);
        compare_vectors(_contour_feature(grey32), doubles(golden["contour_feature"]), "contour");
        compare_vectors(_texture_feature(grey32), doubles(golden["texture_feature"]), "texture");
        const double sharpness = _sharpness(resize_grey(grey, 0, 0, grey.width, grey.height, 64, 64));
        QVERIFY(std::fabs(sharpness - golden["sharpness"].get<double>()) < 1e-7);

        // The file goes through the same steps.
        const ImageFeatures f = extract_features(test::fixture(QStringLiteral("visual_search/") + name));
        QCOMPARE(f.crop_hashes, hashes);
        // The perceptual hash is the first crop hash, not a separate calculation.
        QCOMPARE(f.perceptual_hash, hashes.first());
        QCOMPARE(f.width, grey.width);
        QCOMPARE(f.height, grey.height);
    }

    // The vector steps and the weight tables kept between pictures give the plain loops' bits:
    // widths that end inside a vector, crops narrower than one, alpha that must be dropped, and
    // sizes one apart in turn, so a table kept for the wrong size would show.
    void fast_steps_match_plain_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("alpha");
        QTest::newRow("one pixel") << QSize(1, 1) << false;
        QTest::newRow("narrower than a vector") << QSize(7, 3) << false;
        QTest::newRow("vector tails") << QSize(37, 29) << false;
        QTest::newRow("one column more") << QSize(38, 29) << false;
        QTest::newRow("one row more") << QSize(38, 30) << false;
        QTest::newRow("web-size") << QSize(601, 403) << false;
        QTest::newRow("wide strip") << QSize(1203, 41) << false;
        QTest::newRow("tall strip") << QSize(45, 917) << false;
        QTest::newRow("varying alpha") << QSize(203, 151) << true;
    }
    void fast_steps_match_plain() {
        QFETCH(QSize, size);
        QFETCH(bool, alpha);
        // photo_like is asked for at least 16 pixels each way and the wanted size is cut from its
        // corner, so even the 1x1 row gets a pixel of a real pattern. The seed differs between
        // neighbouring sizes: 37x29 gives 1176, 38x29 gives 1207 and 38x30 gives 1208.
        QImage picture = photo_like(std::max(size.width(), 16), std::max(size.height(), 16),
                                    quint32(size.width() * 31 + size.height()))
                             .copy(QRect(QPoint(0, 0), size));
        if (alpha) {
            // ARGB32 keeps colour unmultiplied, so a new top byte changes alpha alone and the low
            // 24 bits survive. The fixed seed 9 gives the same alpha values on every run.
            picture = picture.convertToFormat(QImage::Format_ARGB32);
            QRandomGenerator random(9);
            for (int y = 0; y < picture.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
                for (int x = 0; x < picture.width(); ++x)
                    line[x] = (line[x] & 0xFFFFFFu) | (random.bounded(256u) << 24);
            }
        }
        const QString path =
            save(picture, root_.file(QStringLiteral("steps-%1x%2.png").arg(size.width()).arg(size.height())), "PNG");
        // Resizes to sizes that are not whole vectors of rows, beside the features' own sizes.
        const RgbImage pixels = rgb_of(decode_image(path));
        // Runs the grey conversion and both resizes anew on each call, so its result reflects the
        // switches set at that moment. The grey resize starts a fifth in and a seventh down, at
        // (120, 57) for 601x403, to cover a start away from the corner.
        auto odd_resizes = [&] {
            const GreyImage grey = to_grey(pixels);
            return std::make_pair(resize_rgb(pixels, 13, 11).pixels,
                                  resize_grey(grey, grey.width / 5, grey.height / 7, grey.width, grey.height, 9, 7).pixels);
        };
        // QCOMPARE and QVERIFY leave the function on failure; without this guard, later tests
        // would then run on the plain or narrow steps.
        const auto fast_again = qScopeGuard([] {
            use_plain_image_steps(false);
            use_wide_image_steps(true);
        });
        // The plain loops give the reference and must run before the switch back. It is taken
        // twice, once from the file and once from decoded pixels, because each route is compared
        // with its own plain counterpart.
        use_plain_image_steps(true);
        const ImageFeatures plain = extract_features(path);
        ImageFeatures plain_pixels;
        compute_pixel_features(pixels, plain_pixels);
        const auto plain_odd = odd_resizes();
        use_plain_image_steps(false);
        // Both vector widths: 256-bit only, and 512-bit where the processor has them.
        for (const bool wide : {false, true}) {
            use_wide_image_steps(wide);
            const ImageFeatures fast = extract_features(path);
            ImageFeatures fast_pixels;
            compute_pixel_features(pixels, fast_pixels);

            using Pair = std::pair<const ImageFeatures*, const ImageFeatures*>;
            for (const auto& [a, b] : {Pair{&fast, &plain}, Pair{&fast_pixels, &plain_pixels}}) {
                QCOMPARE(a->crop_hashes, b->crop_hashes);
                QVERIFY(a->color_feature == b->color_feature);
                QVERIFY(a->contour_feature == b->contour_feature);
                QVERIFY(a->texture_feature == b->texture_feature);
                // QCOMPARE on doubles allows a small relative difference, so the sharpness is
                // compared as raw bits. The vectors above use == inside QVERIFY for the same
                // strictness.
                QCOMPARE(std::bit_cast<quint64>(a->sharpness), std::bit_cast<quint64>(b->sharpness));
            }
            QVERIFY(odd_resizes() == plain_odd);
            // The file's path splits its pixels itself; it must agree with the separate luma step.
            QCOMPARE(fast.crop_hashes, fast_pixels.crop_hashes);
            QVERIFY(fast.color_feature == fast_pixels.color_feature);
        }
    }

    // A flat picture has no gradient anywhere, so its result is known without golden values:
    // hashes of zeros, an empty contour vector and no sharpness. A tolerance does not soften the
    // checks against 0.0, because QCOMPARE's is relative and vanishes there.
    void uniform_colour() {
        const QString path = save(uniform(40, 30, QColor(200, 30, 90)), root_.file("uniform.png"), "PNG");
        const ImageFeatures f = extract_features(path);
        for (const QString& h : f.crop_hashes) QCOMPARE(h, QString(64, QLatin1Char('0')));
        QCOMPARE(f.perceptual_hash, QString(64, QLatin1Char('0')));
        for (double v : f.contour_feature) QCOMPARE(v, 0.0);
        // With no variation between neighbours, the whole texture weight falls into entry 15,
        // while the others stay at zero.
        for (int i = 0; i < TEXTURE_FEATURE_SIZE; ++i) QCOMPARE(f.texture_feature[std::size_t(i)], i == 15 ? 1.0 : 0.0);
        // Exactly one colour entry holds the full weight. Counting the ones and zeros leaves open
        // which entry it is, so the test does not depend on the bin layout.
        QCOMPARE(int(std::count(f.color_feature.begin(), f.color_feature.end(), 1.0)), 1);
        QCOMPARE(int(std::count(f.color_feature.begin(), f.color_feature.end(), 0.0)), COLOR_FEATURE_SIZE - 1);
        QCOMPARE(f.sharpness, 0.0);
        QCOMPARE(f.file_size, QFileInfo(path).size());
        QCOMPARE(f.file_sha256, sha256_hex(test::read_file(path)));
    }

    // The partial scores are the same in each row, so the differing totals come from the mode
    // alone. An unknown mode name must not fail; it gives the 0.45 of combined.
    void grey_levels_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<double>("total");
        QTest::newRow("combined") << "combined" << 0.45;
        QTest::newRow("contour") << "contour" << 0.35;
        QTest::newRow("duplicate") << "duplicate" << 0.75;
        QTest::newRow("texture") << "texture" << 0.75;
        QTest::newRow("unknown mode scores as combined") << "shape" << 0.45;
    }
    void grey_levels() {
        QFETCH(QString, mode);
        QFETCH(double, total);
        // BMP: the same pixel size gives the same file size.
        const ImageFeatures dark =
            extract_features(save(uniform(64, 48, QColor(50, 50, 50)), root_.file("g50.bmp"), "BMP"));
        const ImageFeatures light =
            extract_features(save(uniform(64, 48, QColor(200, 200, 200)), root_.file("g200.bmp"), "BMP"));
        // File size takes part in choosing the duplicate type, since a smaller file can count as
        // compressed. Equal sizes keep that rule out of this test.
        QCOMPARE(dark.file_size, light.file_size);
        const FeatureComparison c = compare_features(dark, light, mode);
        QCOMPARE(c.hash_score, 1.0);
        QCOMPARE(c.crop_score, 1.0);
        // Flat pictures have all-zero contour vectors, and two such vectors score 0, not 1,
        // although they are equal. The colour score is 0 because the two greys fall into different
        // bins. The hashes are zeros on both sides and so agree fully.
        QCOMPARE(c.contour_score, 0.0);
        QCOMPARE(c.color_score, 0.0);
        QCOMPARE(c.texture_score, 1.0);
        QVERIFY(std::fabs(c.total_similarity - total) < 1e-12);
        QCOMPARE(c.duplicate_probability, 0.985);
        QCOMPARE(c.duplicate_type, QStringLiteral("文件不同但画面一致"));
        QCOMPARE(c.reasons, (QStringList{QStringLiteral("疑似文件不同但画面一致"), QStringLiteral("纹理接近"),
                                         QStringLiteral("构图接近")}));
    }

    void identical_bytes_data() {
        QTest::addColumn<QString>("mode");
        // The rows come from the weight table itself, so a mode added there is tested without a
        // change here.
        for (const ModeWeights& row : MODE_WEIGHTS) QTest::newRow(row.mode) << QString::fromLatin1(row.mode);
    }
    void identical_bytes() {
        QFETCH(QString, mode);
        const QImage picture = photo_like(120, 90, 7);
        const ImageFeatures a = extract_features(save(picture, root_.file("a.jpg"), "JPEG", 80));
        // QFile::copy does not replace an existing file, so from the second mode on b.jpg is the
        // copy made for the first. Keep the picture and quality the same for each mode, or remove
        // b.jpg first.
        QFile::copy(root_.file("a.jpg"), root_.file("b.jpg"));
        const ImageFeatures b = extract_features(root_.file("b.jpg"));
        // One side goes through 32-bit storage as an indexed picture would, and the rounding must
        // not pull the total below 1.0 for identical bytes.
        const FeatureComparison c = compare_features(a, stored_like(b), mode);
        QCOMPARE(c.total_similarity, 1.0);
        QCOMPARE(c.duplicate_probability, 1.0);
        QCOMPARE(c.duplicate_type, QStringLiteral("完全重复"));
        QCOMPARE(c.reasons.first(), QStringLiteral("疑似完全重复"));
    }

    void empty_candidate() {
        const ImageFeatures query = extract_features(save(photo_like(80, 60, 3), root_.file("q.png"), "PNG"));
        // A default-constructed candidate has no hashes, vectors or size. It must score a plain 0
        // throughout, with no NaN from dividing by a zero length. With all scores tied at 0, the
        // fallback reason is the contour one, as in fallback_reason.
        ImageFeatures empty;
        const FeatureComparison c = compare_features(query, empty);
        for (double v : {c.total_similarity, c.contour_score, c.color_score, c.texture_score, c.hash_score,
                         c.crop_score, c.duplicate_probability}) {
            QCOMPARE(v, 0.0);
        }
        QCOMPARE(c.duplicate_type, QStringLiteral("非重复但高度相似"));
        QCOMPARE(c.reasons, QStringList{QStringLiteral("轮廓相对接近")});
    }

    // The left 85 % of a picture hashes as the original's third crop: a crop, 15 % narrower.
    void cropped_picture() {
        const QImage picture = photo_like(400, 300, 11);
        const ImageFeatures whole = extract_features(save(picture, root_.file("whole.png"), "PNG"));
        // 340 of 400 columns are kept, so the aspect falls from 1.333 to 1.133, well past the 2.5
        // % limit for a crop. PNG keeps the pixels exact, which is why the crop score can be a
        // full 1.0.
        const ImageFeatures left = extract_features(save(picture.copy(0, 0, 340, 300), root_.file("left.png"), "PNG"));
        const FeatureComparison c = compare_features(whole, left);
        QCOMPARE(c.crop_score, 1.0);
        QCOMPARE(c.duplicate_type, QStringLiteral("裁切版本"));
        QVERIFY(c.duplicate_probability >= 0.94);
        QVERIFY(c.reasons.contains(QStringLiteral("构图接近")));
    }

    // The rules in order, on partial scores: the first that matches decides.
    void duplicate_rules_data() {
        QTest::addColumn<double>("phash");
        QTest::addColumn<double>("crop");
        QTest::addColumn<double>("shape");
        QTest::addColumn<double>("color");
        QTest::addColumn<double>("texture");
        QTest::addColumn<QSize>("candidate");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("probability");
        // The query's aspect is 1000 / 800 = 1.25. The fixed expected probabilities are minimums:
        // the weighted sum 0.58 * phash + 0.2 * shape + 0.12 * color + 0.1 * texture counts where
        // it is higher. In the first row the file has 0.8 of the query's bytes at the same pixel
        // size.
        const QSize same(1000, 800);
        // Query: 1000 × 800, 100000 bytes.
        QTest::newRow("compressed: smaller file")
            << 0.95 << 0.0 << 0.5 << 0.5 << 0.5 << same << qint64(80000) << "压缩版本" << 0.94;
        // The weighted sum is 0.5278 + 0.18 + 0.06 + 0.05 = 0.8178, so the watermark minimum of
        // 0.86 applies.
        QTest::newRow("watermark: colour moved")
            << 0.91 << 0.0 << 0.9 << 0.5 << 0.5 << same << qint64(100000) << "加水印版本" << 0.86;
        QTest::newRow("same picture") << 0.99 << 0.0 << 0.95 << 0.95 << 0.95 << same << qint64(100000)
                                      << "文件不同但画面一致" << 0.985;
        // The file is much smaller too, but the pixel size differs at the same aspect of 1.25, so
        // this counts as another resolution and not as compression.
        QTest::newRow("other resolution")
            << 0.97 << 0.0 << 0.5 << 0.5 << 0.5 << QSize(500, 400) << qint64(30000) << "不同清晰度版本" << 0.965;
        QTest::newRow("crop by aspect") << 0.5 << 0.97 << 0.5 << 0.5 << 0.5 << QSize(1000, 700) << qint64(100000)
                                        << "裁切版本" << 0.94;
        // 1025 / 800 = 1.28125 is 0.03125 away from 1.25, exactly 2.5 % of it, so the limit itself
        // must count as a crop. A strict comparison would fail this row.
        QTest::newRow("crop at 2.5 % exactly")
            << 0.5 << 0.97 << 0.5 << 0.5 << 0.5 << QSize(1025, 800) << qint64(100000) << "裁切版本" << 0.94;
        // 1020 / 800 = 1.275 is only 2 % off, and the whole-picture hash at 0.96 is too close for
        // the crop rule. The weighted sum is 0.7668, so the cap of 0.94 does not come into play.
        QTest::newRow("no crop under 2.5 % when whole hash agrees")
            << 0.96 << 0.97 << 0.5 << 0.5 << 0.5 << QSize(1020, 800) << qint64(100000) << "非重复但高度相似"
            << std::min(0.94, 0.58 * 0.96 * 1.0 + 0.2 * 0.5 + 0.12 * 0.5 + 0.1 * 0.5);
        // The aspect is unchanged, so the crop is recognised by the crop score of 0.97 standing
        // above a weaker whole hash of 0.9.
        QTest::newRow("crop inside same aspect")
            << 0.9 << 0.97 << 0.5 << 0.5 << 0.5 << QSize(500, 400) << qint64(100000) << "裁切版本" << 0.94;
        // The file size is equal and the crop score 0, so neither a smaller file nor a crop
        // explains the match; close hash, shape and colour decide. The weighted sum of 0.901 gives
        // way to the minimum of 0.92.
        QTest::newRow("compressed: close everywhere")
            << 0.95 << 0.0 << 0.93 << 0.95 << 0.5 << QSize(1000, 700) << qint64(100000) << "压缩版本" << 0.92;
        // Here the weighted sum is 0.5336 + 0.178 + 0.114 + 0.05 = 0.8756, above the minimum of
        // 0.86, so the sum itself is expected.
        QTest::newRow("watermark: same colour, floor below the start")
            << 0.92 << 0.0 << 0.89 << 0.95 << 0.5 << same << qint64(100000) << "加水印版本"
            << 0.58 * 0.92 + 0.2 * 0.89 + 0.12 * 0.95 + 0.1 * 0.5;
        QTest::newRow("nothing") << 0.5 << 0.5 << 0.5 << 0.5 << 0.5 << same << qint64(100000) << "非重复但高度相似"
                                 << 0.58 * 0.5 + 0.2 * 0.5 + 0.12 * 0.5 + 0.1 * 0.5;
    }
    void duplicate_rules() {
        QFETCH(double, phash);
        QFETCH(double, crop);
        QFETCH(double, shape);
        QFETCH(double, color);
        QFETCH(double, texture);
        QFETCH(QSize, candidate);
        QFETCH(qint64, size);
        QFETCH(QString, type);
        QFETCH(double, probability);
        const PartialScores s{phash, crop, shape, color, texture};
        // Passing the partial scores in directly lets a row sit exactly on a threshold, which
        // would be hard to reach with real pictures.
        const FeatureComparison c =
            finish_comparison(s, mode_weights(QStringLiteral("combined")), false, synthetic(1000, 800, 100000),
                              candidate.width(), candidate.height(), size);
        QCOMPARE(c.duplicate_type, type);
        QVERIFY2(std::fabs(c.duplicate_probability - probability) < 1e-12,
                 qPrintable(QString::number(c.duplicate_probability)));
        // Only real duplicate types lead the reasons with 疑似 (suspected); the last type, 非重复但高度相似
        // (not a duplicate but very similar), adds no such entry.
        if (type != QStringLiteral("非重复但高度相似")) QCOMPARE(c.reasons.first(), QStringLiteral("疑似") + type);
    }

    void fallback_reason_data() {
        // When no score is high enough for a normal reason, the largest of the three names one.
        // Ties go to contour, then texture, then colour, which is not the order of the fields in
        // PartialScores, where colour comes before texture.
        QTest::addColumn<double>("shape");
        QTest::addColumn<double>("color");
        QTest::addColumn<double>("texture");
        QTest::addColumn<QString>("reason");
        QTest::newRow("colour largest") << 0.3 << 0.5 << 0.4 << "主色相对接近";
        QTest::newRow("texture largest") << 0.3 << 0.4 << 0.5 << "纹理相对接近";
        QTest::newRow("tie contour first") << 0.5 << 0.5 << 0.5 << "轮廓相对接近";
        QTest::newRow("tie texture before colour") << 0.3 << 0.5 << 0.5 << "纹理相对接近";
    }
    void fallback_reason() {
        QFETCH(double, shape);
        QFETCH(double, color);
        QFETCH(double, texture);
        QFETCH(QString, reason);
        const FeatureComparison c = finish_comparison({0.0, 0.0, shape, color, texture}, MODE_WEIGHTS[0], false,
                                                      synthetic(10, 10, 1), 10, 10, 1);
        QCOMPARE(c.reasons, QStringList{reason});
    }

    void hash_similarity_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("similarity");
        const QString zeros(64, QLatin1Char('0'));
        // 64 hex digits hold 256 bits, so one differing bit costs 1 / 256 and gives 0.99609375.
        // For 0f against 00, four of eight bits differ, which gives 0.5. Different lengths and two
        // empty hashes score 0, so a missing hash never looks like a match.
        QTest::newRow("equal") << zeros << zeros << 1.0;
        QTest::newRow("one bit") << zeros << QString(63, QLatin1Char('0')) + "1" << 1.0 - 1.0 / 256;
        QTest::newRow("all bits") << zeros << QString(64, QLatin1Char('f')) << 0.0;
        QTest::newRow("upper case is hex") << QString(64, QLatin1Char('F')) << QString(64, QLatin1Char('f')) << 1.0;
        QTest::newRow("short hashes") << "0f"
                                      << "00" << 0.5;
        QTest::newRow("lengths differ") << zeros << "00" << 0.0;
        QTest::newRow("empty") << QString() << QString() << 0.0;
    }
    void hash_similarity() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, similarity);
        QCOMPARE(_hash_similarity(a, b), similarity);
    }

    void packing() {
        // Values are stored as little-endian 32-bit floats: 1.0 is 3F800000 and -2.0 is C0000000,
        // written lowest byte first. The literal needs its length of 8 because it starts with zero
        // bytes.
        QCOMPARE(_pack({1.0, -2.0}), QByteArray("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
        QCOMPARE(_unpack(QByteArray("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8)), (std::vector<double>{1.0, -2.0}));
        QVERIFY(_unpack({}).empty());
        try {
            // Six bytes are one and a half floats. Such a length must raise an error and not be
            // cut down to one value, while zero bytes are a valid empty vector.
            _unpack(QByteArray(6, '\0'));
            QFAIL("a 6-byte vector was read");
        } catch (const VisualSearchError& e) {
            QCOMPARE(e.message(), QStringLiteral("索引特征长度无效"));
        }
        const QStringList hashes{QStringLiteral("ab"), QStringLiteral("cd")};
        // The exact text is fixed, including the space after the comma, so a JSON writer with
        // compact output would fail here.
        QCOMPARE(_pack_hashes(hashes), QStringLiteral("[\"ab\", \"cd\"]"));
        QCOMPARE(_unpack_hashes(_pack_hashes(hashes)), hashes);
        QVERIFY(_unpack_hashes({}).isEmpty());
    }

    void unreadable_files_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::newRow("text file") << QByteArray("not a picture\n") << "notes.txt";
        QTest::newRow("truncated png") << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10) << "broken.png";
        QTest::newRow("absent") << QByteArray() << "absent.jpg";
    }
    void unreadable_files() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        // The absent row has no bytes and so writes no file, which makes the path itself missing.
        if (!bytes.isEmpty()) test::write_file(path, bytes);
        const QStringList before = QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
        try {
            extract_features(path);
            QFAIL("an unreadable file gave features");
        } catch (const VisualSearchError& e) {
            // The message names the file without its folder, and the size check demands that some
            // cause follows the colon.
            const QString prefix = QStringLiteral("无法读取图片 %1：").arg(name);
            QVERIFY2(e.message().startsWith(prefix) && e.message().size() > prefix.size(), qPrintable(e.message()));
        }
        // An unchanged listing shows that a failed read neither creates the missing file nor
        // leaves a temporary one beside the picture.
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
    }

    // Reading the file once and hashing the decoder's bytes gives what two separate reads gave:
    // the same features and hash for a picture that shrinks while loading, turns, has alpha or
    // goes through Qt, and the same message, naming the file, for one that cannot be decoded.
    void single_read_matches_two_reads_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        // The JPEG is encoded in memory so that three rows can share its bytes: whole, with an
        // orientation segment put in, and cut in half.
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        photo_like(1300, 870, 21).save(&buffer, "JPEG", 85);
        auto encoded = [](const QImage& image, const char* format) {
            QByteArray bytes;
            QBuffer out(&bytes);
            out.open(QIODevice::WriteOnly);
            image.save(&out, format);
            return bytes;
        };
        QImage clear = photo_like(90, 70, 22).convertToFormat(QImage::Format_ARGB32);
        clear.setPixel(3, 3, qRgba(10, 20, 30, 40));
        QTest::newRow("jpeg shrunk while loading") << jpeg << "web.jpg";
        QTest::newRow("jpeg turned") << with_orientation(jpeg, 6) << "turned.jpg";
        QTest::newRow("png with alpha") << encoded(clear, "PNG") << "clear.png";
        QTest::newRow("bmp") << encoded(photo_like(50, 40, 23), "BMP") << "plain.bmp";
        QTest::newRow("cut jpeg") << jpeg.left(jpeg.size() / 2) << "cut.jpg";
        QTest::newRow("not a picture") << QByteArray("not a picture\n") << "notes.jpg";
        QTest::newRow("empty") << QByteArray() << "empty.png";
    }
    void single_read_matches_two_reads() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        const QString path = test::write_file(root_.file(name), bytes);
        // Sets the mode, then returns either features and an empty message or default features and
        // the error text. An empty message therefore means success.
        auto run = [&](bool single) -> std::pair<ImageFeatures, QString> {
            use_single_file_read(single);
            try {
                return {extract_features(path), {}};
            } catch (const VisualSearchError& e) {
                return {{}, e.message()};
            }
        };
        const auto single_again = qScopeGuard([] { use_single_file_read(true); });
        const auto [two, two_error] = run(false);
        const auto [once, once_error] = run(true);
        // Comparing the messages first also proves that both modes failed or both succeeded. After
        // a failure there are no features to compare, so the test ends once the path is found in
        // the text.
        QCOMPARE(once_error, two_error);
        if (!two_error.isEmpty()) {
            QVERIFY2(two_error.contains(path), qPrintable(two_error));
            return;
        }
        // This hash is taken from the file separately, so an error shared by both modes would
        // still show.
        QCOMPARE(once.file_sha256, sha256_file(path));
        QCOMPARE(once.file_sha256, two.file_sha256);
        QCOMPARE(once.file_size, two.file_size);
        QCOMPARE(once.width, two.width);
        QCOMPARE(once.height, two.height);
        QCOMPARE(once.crop_hashes, two.crop_hashes);
        QVERIFY(once.color_feature == two.color_feature);
        QVERIFY(once.contour_feature == two.contour_feature);
        QVERIFY(once.texture_feature == two.texture_feature);
        QCOMPARE(std::bit_cast<quint64>(once.sharpness), std::bit_cast<quint64>(two.sharpness));
    }

    void exif_orientation_swaps_size() {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        photo_like(80, 60, 5).save(&buffer, "JPEG", 90);
        // Orientation 6 means a quarter turn, so 80x60 must be reported as 60x80. The differing
        // hashes checked below show that the pixels were turned too, not just the two numbers
        // swapped.
        const QString rotated = test::write_file(root_.file("rotated.jpg"), with_orientation(jpeg, 6));
        const QString plain = test::write_file(root_.file("plain.jpg"), jpeg);
        const ImageFeatures r = extract_features(rotated);
        QCOMPARE(r.width, 60);
        QCOMPARE(r.height, 80);
        const ImageFeatures p = extract_features(plain);
        QCOMPARE(p.width, 80);
        QCOMPARE(p.height, 60);
        QVERIFY(r.perceptual_hash != p.perceptual_hash);
    }

    // A JPEG that shrinks while loading gives features close to those of a full decode.
    void shrink_on_load_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<quint32>("seed");
        // The seed also names the file, photo1.jpg for this row, so it must be different in each
        // row.
        QTest::newRow("landscape 1600x1067") << QSize(1600, 1067) << 1u;
        QTest::newRow("portrait 900x1400") << QSize(900, 1400) << 2u;
        QTest::newRow("square 2200") << QSize(2200, 2200) << 3u;
        QTest::newRow("wide 3000x1100") << QSize(3000, 1100) << 4u;
        QTest::newRow("landscape 2400x1600") << QSize(2400, 1600) << 5u;
        QTest::newRow("small shrink 700x560") << QSize(700, 560) << 6u;
    }
    void shrink_on_load() {
        QFETCH(QSize, size);
        QFETCH(quint32, seed);
        const QString path = save(photo_like(size.width(), size.height(), seed),
                                  root_.file(QStringLiteral("photo%1.jpg").arg(seed)), "JPEG", 88);
        const ImageFeatures shrunk = extract_features(path);
        ImageFeatures full;
        // The reference decodes the whole picture and computes from its full pixels, while
        // extract_features may load a smaller version. The size it reports must still be the
        // original one, such as 1600x1067.
        compute_pixel_features(rgb_of(decode_image(path)), full);
        QCOMPARE(shrunk.width, size.width());
        QCOMPARE(shrunk.height, size.height());

        // The worst of the crop hashes counts, so one badly shifted crop cannot hide behind good
        // ones. A limit of 0.94 on 256 bits allows 15 differing bits (0.9414) but not 16 (0.9375).
        double worst_hash = 1.0;
        for (int i = 0; i < CROP_HASH_COUNT; ++i) {
            worst_hash = std::min(worst_hash, _hash_similarity(shrunk.crop_hashes[i], full.crop_hashes[i]));
        }
        const double color = _cosine(shrunk.color_feature, full.color_feature);
        const double contour = _cosine(shrunk.contour_feature, full.contour_feature);
        const double texture = _cosine(shrunk.texture_feature, full.texture_feature);
        qInfo("shrunk vs full: worst hash %.4f, colour %.5f, contour %.5f, texture %.5f", worst_hash, color, contour,
              texture);
        QVERIFY(worst_hash >= 0.94);
        QVERIFY(color >= 0.98);
        QVERIFY(contour >= 0.98);
        QVERIFY(texture >= 0.98);
    }

private:
    // Sends the three vectors through the packed form and back, which rounds each value to 32
    // bits. Hashes, sizes and sharpness are plain copies.
    static ImageFeatures stored_like(const ImageFeatures& f) {
        ImageFeatures stored = f;
        stored.color_feature = _unpack(_pack(f.color_feature));
        stored.contour_feature = _unpack(_pack(f.contour_feature));
        stored.texture_feature = _unpack(_pack(f.texture_feature));
        return stored;
    }
};

// The pictures are handled without a window system, so the main function without a GUI is enough.
// The moc file included after it must stay below the class, because its code needs the full class
// definition.
QTEST_GUILESS_MAIN(TestVisualSearchFeatures)
#include "tst_visual_search_features.moc"
