/*
 * Checks how pictures get into a presentation project: reading a file's real format and size,
 * copying it into the project's attachment folder, filling slide slots, computing cover crops and
 * ranking candidate pictures. The pictures are encoded in memory, and where a limit is at stake
 * their bytes are edited with matching chunk checksums, so that the limit decides and not a
 * damaged file. Refusals are compared by their exact message. Each run starts with an empty folder
 * and an empty inspection cache, so no test depends on another.
 */
#include <array>
#include <cmath>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtEndian>
#include <QTest>

#include "ai/ppt/ai_ppt_assets.h"
#include "ai/ppt/ai_ppt_models.h"
#include "core/image_codec.h"
#include "ppt_test_support.h"

using namespace qimu;
using qimu::test::ppt_error_of;

namespace {

// The checksum PNG chunks carry. The 256-entry table is built on the first call and reused, which
// matters for the padded files of many megabytes.
quint32 crc32(const QByteArray& bytes) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            // The term 0 - (c & 1) is a mask: all ones when the low bit is set, zero otherwise.
            // The polynomial is thus mixed in only for a set bit, without a branch.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    // The cast to an unsigned byte keeps bytes from 0x80 up from being sign-extended before they
    // are mixed into the checksum.
    for (const char c : bytes) crc = table[(crc ^ static_cast<quint8>(c)) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

// Builds length, type, data and checksum in the order PNG asks for. The length counts the data
// alone, while the checksum covers type and data, so an empty chunk still takes 12 bytes.
QByteArray png_chunk(const QByteArray& type, const QByteArray& data) {
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), chunk.data());
    chunk += type + data;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(crc32(type + data), crc.data());
    return chunk + crc;
}

QImage solid(int width, int height, bool alpha = false) {
    QImage image(width, height, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    image.fill(alpha ? QColor(200, 80, 40, 120) : QColor(200, 80, 40));
    return image;
}

QByteArray small_png(bool alpha = false) { return encode_png(solid(4, 3, alpha)); }

// A PNG whose IHDR claims `width` × `height` while its data holds one small image.
QByteArray png_claiming(quint32 width, quint32 height) {
    // IHDR is the first chunk, after the 8-byte signature: length at 8, type at 12, width at 16,
    // height at 20, checksum at 29. The checksum covers the 17 bytes from the type to the end of
    // the 13 data bytes and has to be renewed after the edit, or the file would count as damaged.
    QByteArray png = small_png();
    qToBigEndian<quint32>(width, png.data() + 16);
    qToBigEndian<quint32>(height, png.data() + 20);
    qToBigEndian<quint32>(crc32(png.mid(12, 17)), png.data() + 29);
    return png;
}

// A valid PNG of exactly `size` bytes, padded with a private ancillary chunk after IHDR.
QByteArray png_of_size(qint64 size) {
    const QByteArray png = small_png();
    // The extra 12 bytes are the padding chunk's own length, type and checksum. The size asked for
    // must therefore be at least 12 bytes more than the small PNG.
    const qint64 padding = size - png.size() - 12;
    // Signature and IHDR fill the first 33 bytes. The padding goes right behind them, because IHDR
    // has to stay the first chunk.
    return png.left(33) + png_chunk("paDd", QByteArray(padding, 'x')) + png.mid(33);
}

// Feeds the row that expects the message about supported formats, which differs from the message
// for data that cannot be decoded.
const QByteArray GIF_1X1 =
    QByteArray::fromHex("47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b");

// Creates the parent folders and replaces an existing file. A failed check in here marks the test
// as failed but returns only from this helper, so the calling test runs on.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString joined(const QStringList& items) { return items.join(u'|'); }

}  // namespace

class TestAiPptAssets : public QObject {
    Q_OBJECT

private:
    // Replaced before every run. Letting go of the old folder object also deletes that folder from
    // disk.
    std::unique_ptr<QTemporaryDir> dir_;
    QString path(const QString& name) const { return dir_->filePath(name); }
    // Writes a one-coloured JPEG of the given size and returns its full path, so that a test can
    // control resolution and aspect ratio alone.
    QString image_file(const QString& name, int width, int height) {
        const QString file = path(name);
        write(file, encode_jpeg(solid(width, height), 80));
        return file;
    }

private slots:
    // QtTest calls this before each test function and before each data row. Clearing the cache
    // keeps an inspection from an earlier row from answering for a new file.
    void init() {
        dir_.reset(new QTemporaryDir);
        clear_image_inspection_cache();
    }

    void inspection_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");  // "FORMAT extension WxH alpha" or the message
        // The name says JPEG and the bytes are PNG. The expected extension .png shows that the
        // content decides, not the file name.
        QTest::newRow("png named jpg") << "photo.jpg" << small_png() << "PNG .png 4x3 0";
        QTest::newRow("png with alpha") << "a.png" << small_png(true) << "PNG .png 4x3 1";
        QTest::newRow("jpeg") << "b.jpeg" << encode_jpeg(solid(9, 5)) << "JPEG .jpg 9x5 0";
        QTest::newRow("webp") << "c.webp" << encode_webp(solid(6, 7), 80) << "WEBP .webp 6x7 0";
        QTest::newRow("gif") << "d.gif" << GIF_1X1 << "仅支持 PNG、JPEG 和 WebP 图片。";
        QTest::newRow("empty") << "e.png" << QByteArray() << "图片为空或文件过大（上限 80 MB）。";
        // Cutting the last 40 bytes leaves a file that still starts like a JPEG, so it has to be
        // refused as damaged and not as an unsupported format.
        QTest::newRow("truncated") << "f.jpg" << encode_jpeg(solid(64, 64)).chopped(40)
                                   << "图片已损坏或无法解码：f.jpg";
        QTest::newRow("text") << "g.png" << QByteArray("not an image") << "图片已损坏或无法解码：g.png";
        // 11,000 × 11,000 is 121 million pixels and refused. The row below claims 12,000 × 10,000,
        // which is 120 million, and passes, so the limit lies between the two although that
        // picture is wider.
        QTest::newRow("over the pixel limit")
            << "h.png" << png_claiming(11'000, 11'000) << "图片尺寸异常或像素总量过大。";
        // The structure check walks the chunks without decoding, so the claim alone decides.
        QTest::newRow("at the pixel limit") << "i.png" << png_claiming(12'000, 10'000) << "PNG .png 12000x10000 0";
    }
    void inspection() {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        write(path(name), bytes);
        QString got;
        // Success and refusal both end in one string, so a single comparison at the end serves all
        // rows. A row that should be refused but is accepted fails with the values that were read.
        try {
            const ImageInspection i = inspect_image(path(name));
            got = QStringLiteral("%1 %2 %3x%4 %5")
                      .arg(i.format, i.extension)
                      .arg(i.width)
                      .arg(i.height)
                      .arg(i.has_alpha ? 1 : 0);
            QCOMPARE(i.sha256.size(), 64);
            QCOMPARE(i.mime_type,
                     i.format == "JPEG" ? QStringLiteral("image/jpeg") : QStringLiteral("image/") + i.format.toLower());
        } catch (const PptImageAssetError& e) {
            got = e.message();
        }
        QCOMPARE(got, expected);
    }

    void missing_file_is_named() {
        // The message holds the file name only, not the folder it was looked for in.
        QCOMPARE(ppt_error_of([&] { inspect_image(path("gone.png")); }), QStringLiteral("图片文件不存在：gone.png"));
    }

    void size_limit_is_exact() {
        // A file of exactly the limit is accepted and one byte more is refused. The size check on
        // the next line guards the padding helper: a file one byte short would make the test pass
        // for the wrong reason.
        write(path("limit.png"), png_of_size(MAX_PPT_IMAGE_BYTES));
        QCOMPARE(QFileInfo(path("limit.png")).size(), MAX_PPT_IMAGE_BYTES);
        QCOMPARE(inspect_image(path("limit.png")).format, QStringLiteral("PNG"));
        write(path("over.png"), png_of_size(MAX_PPT_IMAGE_BYTES + 1));
        QCOMPARE(ppt_error_of([&] { inspect_image(path("over.png")); }),
                 QStringLiteral("图片为空或文件过大（上限 80 MB）。"));
    }

    void attachment_paths_data() {
        QTest::addColumn<QString>("project_id");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("expected");
        // Sixteen digits repeated four times give the 64 of a SHA-256. The expected file name
        // keeps the first 24 of them.
        const QString hash = QStringLiteral("0123456789abcdef").repeated(4);
        QTest::newRow("jpg") << "project_1" << hash << ".jpg"
                             << "project_1/attachments/0123456789abcdef01234567.jpg";
        // An extension outside the known ones does not fail; the file is stored under .img
        // instead.
        QTest::newRow("other extension") << "project_1" << hash << ".gif"
                                         << "project_1/attachments/0123456789abcdef01234567.img";
        QTest::newRow("short id") << "abc" << hash << ".png"
                                  << "项目 ID 无效，无法建立附件目录。";
        // This id is ten characters long, longer than the accepted project_1, so its dots and
        // slashes are what gets it refused. Such an id would otherwise lead out of the attachment
        // folder.
        QTest::newRow("id with dots") << "../../etc1" << hash << ".png"
                                      << "项目 ID 无效，无法建立附件目录。";
        // The same digits in upper case are refused, so one picture cannot end up under two
        // spellings of its hash.
        QTest::newRow("upper-case hash") << "project_1" << hash.toUpper() << ".png"
                                         << "图片 SHA-256 无效。";
        QTest::newRow("short hash") << "project_1" << hash.left(63) << ".png"
                                    << "图片 SHA-256 无效。";
    }
    void attachment_paths() {
        QFETCH(QString, project_id);
        QFETCH(QString, hash);
        QFETCH(QString, extension);
        QFETCH(QString, expected);
        QString got;
        try {
            got = safe_attachment_relative(project_id, hash, extension);
        } catch (const PptImageAssetError& e) {
            got = e.message();
        }
        QCOMPARE(got, expected);
    }

    void attaching_copies_once_per_project() {
        PptProjectRepository repository(path("store"));
        PptImageAssetService service(repository);
        PptProject first;
        PptProject second;
        // Two files with the same bytes but different names. The first is named .jpg although it
        // holds a PNG.
        write(path("in/pic.jpg"), small_png());
        write(path("in/same.png"), small_png());
        const ImageSlot a = service.attach(first, {path("in/pic.jpg"), "local_file", "", "", "", "图说", "替代"});
        const ImageSlot b = service.attach(first, {path("in/same.png"), "material_library", "asset-1"});
        const ImageSlot c = service.attach(second, {path("in/pic.jpg"), "inspiration_board", "", "board", "card"});
        // Attachment names come from the content hash, so the second attach in the same project
        // finds the copy already there and shares its path.
        QCOMPARE(a.project_attachment_path, b.project_attachment_path);
        QVERIFY(a.project_attachment_path.endsWith(".png"));
        // Hidden files are listed too, so a temporary file left by the copy would be counted as
        // well.
        QCOMPARE(QDir(service.attachments_dir(first.project_id)).entryList(QDir::Files | QDir::Hidden).size(), 1);
        QCOMPARE(QDir(service.attachments_dir(second.project_id)).entryList(QDir::Files | QDir::Hidden).size(), 1);
        QCOMPARE(c.source_board_id, QStringLiteral("board"));
        QCOMPARE(c.source_object_id, QStringLiteral("card"));
        // The slot stores the copy twice: relative to the repository root, and as a full path that
        // follows from it. The picked file's own path and name are kept beside them, as the next
        // lines check.
        QCOMPARE(a.source_path, QDir(repository.root()).filePath(a.project_attachment_path));
        QCOMPARE(a.file_name, QStringLiteral("pic.jpg"));
        QCOMPARE(a.original_path, path("in/pic.jpg"));
        QCOMPARE(a.caption, QStringLiteral("图说"));
        QCOMPARE(a.mime_type, QStringLiteral("image/png"));
        QCOMPARE(a.width, 4);
        QVERIFY(!a.missing);
        QVERIFY(a.user_selected);
        QCOMPARE(a.crop_mode, QStringLiteral("contain"));
        QFile copy(a.source_path);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // Holds because encoding the same small picture again yields the same bytes.
        QCOMPARE(copy.readAll(), small_png());
    }

    // Goes through the refusals in turn: an unusable source type, a name taken by other bytes, and
    // a read-only repository. After the last two the attachment folder is looked at as well, since
    // a message alone does not show that nothing was written.
    void attach_refusals() {
        PptProjectRepository repository(path("store"));
        PptImageAssetService service(repository);
        PptProject project;
        write(path("pic.png"), small_png());
        QCOMPARE(ppt_error_of([&] {
                     service.attach(project, {path("pic.png"), "none"});
                 }),
                 QStringLiteral("图片来源类型无效。"));
        QCOMPARE(ppt_error_of([&] {
                     service.attach(project, {path("pic.png"), ""});
                 }),
                 QStringLiteral("图片来源类型无效。"));

        // A file already under the attachment's name with other bytes is never overwritten.
        const QString relative = safe_attachment_relative(project.project_id, sha256_file(path("pic.png")), ".png");
        const QString squatter = QDir(repository.root()).filePath(relative);
        write(squatter, "other bytes");
        QCOMPARE(ppt_error_of([&] {
                     service.attach(project, {path("pic.png"), "local_file"});
                 }),
                 QStringLiteral("附件文件名冲突，项目未修改。"));
        QFile kept(squatter);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("other bytes"));
        QCOMPARE(QDir(service.attachments_dir(project.project_id)).entryList(QDir::Files | QDir::Hidden).size(), 1);

        repository.set_writable(false);
        // With the other file gone nothing else stands in the way of the copy, so the refusal
        // below can come only from the read-only state.
        QFile::remove(squatter);
        QCOMPARE(ppt_error_of([&] {
                     service.attach(project, {path("pic.png"), "local_file"});
                 }),
                 QStringLiteral("当前为只读模式，不能写入 AI PPT 项目。"));
        QVERIFY(!QFileInfo::exists(squatter));
        ImageSlot slot;
        // Filling a slot writes no picture, yet a read-only repository refuses it too.
        QCOMPARE(ppt_error_of([&] { service.apply_to_slot(slot, ImageSlot{}); }),
                 QStringLiteral("当前为只读模式，不能写入 AI PPT 项目。"));
    }

    void apply_keeps_the_slots_own_choices() {
        PptProjectRepository repository(path("store"));
        PptImageAssetService service(repository);
        PptProject project;
        write(path("pic.png"), small_png());
        ImageSlot target;
        // The target already has a caption, crop mode, focal point and purpose, but no alternative
        // text. What is set has to survive, and the empty alternative text is taken from the
        // attached picture.
        target.caption = QStringLiteral("我的说明");
        target.crop_mode = QStringLiteral("focal_cover");
        target.focal_x = 0.2;
        target.purpose = QStringLiteral("主图");
        const QString id = target.slot_id;
        const ImageSlot attached =
            service.attach(project, {path("pic.png"), "material_library", "asset-9", "", "", "来源说明", "替代文字"});
        service.apply_to_slot(target, attached);
        QCOMPARE(target.slot_id, id);
        QCOMPARE(target.caption, QStringLiteral("我的说明"));
        QCOMPARE(target.alt_text, QStringLiteral("替代文字"));
        QCOMPARE(target.crop_mode, QStringLiteral("focal_cover"));
        QCOMPARE(target.focal_x, 0.2);
        QCOMPARE(target.purpose, QStringLiteral("主图"));
        // From here on the fields describe the picture itself, and they are replaced as a whole by
        // the attached slot's values.
        QCOMPARE(target.sha256, attached.sha256);
        QCOMPARE(target.width, 4);
        QCOMPARE(target.project_attachment_path, attached.project_attachment_path);
        QCOMPARE(target.source_asset_id, QStringLiteral("asset-9"));
        QCOMPARE(target.source_type, QStringLiteral("material_library"));
    }

    void attach_many_is_all_or_nothing() {
        PptProjectRepository repository(path("store"));
        PptImageAssetService service(repository);
        PptProject project;
        write(path("one.png"), small_png());
        write(path("two.jpg"), encode_jpeg(solid(8, 8)));
        // Puts one picture into the folder beforehand, so that the roll-back can be checked
        // against a folder that was not empty.
        ImageSlot earlier = service.attach(project, {path("one.png"), "local_file"});
        const QStringList before =
            QDir(service.attachments_dir(project.project_id)).entryList(QDir::Files | QDir::Hidden);

        // A filled slot, an empty one with a caption, and an untouched one, so that the failed
        // call below has something to spoil in each.
        ImageSlot first = earlier;
        ImageSlot second;
        second.caption = QStringLiteral("保留");
        ImageSlot third;
        const ImageSlot first_copy = first;
        const ImageSlot second_copy = second;
        // The third file does not exist, while the first two requests are valid and the first
        // needs a new copy. Neither slots nor folder may show any trace of them: the first slot
        // still describes one.png and two.jpg is not among the attachments.
        QCOMPARE(ppt_error_of([&] {
                     service.attach_many(project, {{&first, {path("two.jpg"), "local_file"}},
                                                   {&second, {path("one.png"), "local_file"}},
                                                   {&third, {path("missing.png"), "local_file"}}});
                 }),
                 QStringLiteral("图片文件不存在：missing.png"));
        QCOMPARE(first.to_dict(), first_copy.to_dict());
        QCOMPARE(second.to_dict(), second_copy.to_dict());
        QCOMPARE(third.source_type, QStringLiteral("none"));
        QCOMPARE(QDir(service.attachments_dir(project.project_id)).entryList(QDir::Files | QDir::Hidden), before);

        // The same service then accepts a valid batch, so the failed call left it usable. The
        // first slot changes its picture but keeps its id.
        service.attach_many(project,
                            {{&first, {path("two.jpg"), "local_file"}}, {&third, {path("one.png"), "local_file"}}});
        QCOMPARE(first.mime_type, QStringLiteral("image/jpeg"));
        QCOMPARE(third.sha256, earlier.sha256);
        QCOMPARE(first.slot_id, first_copy.slot_id);
    }

    void attach_many_into_a_new_folder_leaves_nothing_behind() {
        PptProjectRepository repository(path("store"));
        PptImageAssetService service(repository);
        PptProject project;
        write(path("one.png"), small_png());
        ImageSlot a;
        ImageSlot b;
        QVERIFY(ppt_error_of([&] {
                    service.attach_many(project,
                                        {{&a, {path("one.png"), "local_file"}}, {&b, {path("x.png"), "local_file"}}});
                }) != "<no error>");
        // Listing a folder that does not exist also gives no entries, so the test accepts both an
        // empty folder and none at all.
        QCOMPARE(QDir(service.attachments_dir(project.project_id)).entryList(QDir::Files | QDir::Hidden).size(), 0);
        QCOMPARE(a.source_type, QStringLiteral("none"));
    }

    void cover_crops_data() {
        QTest::addColumn<QList<double>>("args");  // source w, h, target w, h, focal x, y
        // The fractions cut off at the left, top, right and bottom, in that order.
        QTest::addColumn<QList<double>>("expected");
        // A 4:1 picture in a 2:1 frame shows 2000 of its 4000 pixels in width. Half is cut, and a
        // focal point in the middle splits that into a quarter on each side.
        QTest::newRow("wide centred") << QList<double>{4000, 1000, 2, 1, 0.5, 0.5} << QList<double>{0.25, 0, 0.25, 0};
        QTest::newRow("wide focal left") << QList<double>{4000, 1000, 2, 1, 0, 0.5} << QList<double>{0, 0, 0.5, 0};
        QTest::newRow("wide focal right") << QList<double>{4000, 1000, 2, 1, 1, 0.5} << QList<double>{0.5, 0, 0, 0};
        // A focal value of 7 gives the same result as 1, so values beyond the range count as the
        // nearest edge.
        QTest::newRow("focal clamped") << QList<double>{4000, 1000, 2, 1, 7, 0.5} << QList<double>{0.5, 0, 0, 0};
        QTest::newRow("square into wide")
            << QList<double>{1000, 1000, 2, 1, 0.5, 0.5} << QList<double>{0, 0.25, 0, 0.25};
        QTest::newRow("equal ratios") << QList<double>{1600, 900, 16, 9, 0.1, 0.9} << QList<double>{0, 0, 0, 0};
        // A source without a size gives the same result as the square one above, instead of
        // dividing by zero.
        QTest::newRow("zero source") << QList<double>{0, 0, 2, 1, 0.5, 0.5} << QList<double>{0, 0.25, 0, 0.25};
    }
    void cover_crops() {
        QFETCH(QList<double>, args);
        QFETCH(QList<double>, expected);
        const auto got = cover_crop_fractions(args[0], args[1], args[2], args[3], args[4], args[5]);
        for (int i = 0; i < 4; ++i) QVERIFY2(std::abs(got[i] - expected[i]) < 1e-12, qPrintable(QString::number(i)));
    }

    void tokens_data() {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QStringList>("expected");
        // Letters and ideographs without a space between them stay one token, and letters are
        // folded to lower case.
        QTest::newRow("latin and ideographs") << QStringList{"Tote包 牛皮"} << QStringList{"tote包", "牛皮"};
        // Folding comes before the length test: ß becomes ss, two characters, and is kept, while a
        // and 包 are dropped.
        QTest::newRow("single characters dropped") << QStringList{"a 包 b2 ß"} << QStringList{"b2", "ss"};
        QTest::newRow("values joined, repeats once")
            << QStringList{"Black", "black-BAG", ""} << QStringList{"bag", "black"};
        // An accented letter and the numero sign both end a token, so the word falls apart into
        // caf and 12.
        QTest::newRow("other letters split") << QStringList{"café№12"} << QStringList{"caf", "12"};
    }
    void tokens() {
        QFETCH(QStringList, values);
        QFETCH(QStringList, expected);
        // The tokens come as a set without a dependable order, so both sides are sorted before
        // they are compared.
        QStringList got = word_tokens(values).values();
        got.sort();
        expected.sort();
        QCOMPARE(got, expected);
    }

    void scores_data() {
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QString>("file");  // good, low, wide, missing
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("used");
        QTest::addColumn<double>("score");
        QTest::addColumn<QString>("reasons");
        // Steps back the given days and one minute more, so that the full number of days has
        // passed whenever the score is worked out.
        const auto ago = [](int days) {
            return QDateTime::currentDateTimeUtc().addDays(-days).addSecs(-60).toString(Qt::ISODate);
        };
        QTest::newRow("nothing") << "{}"
                                 << "good"
                                 << "无关" << false << 0.0 << "可用的本地候选图片";
        // All six words match and the score is 50, but the reason names only four of them, in
        // alphabetical order whatever their order in the query.
        QTest::newRow("six words capped")
            << R"({"name":"alpha beta gamma delta epsilon zeta"})"
            << "good"
            << "zeta epsilon delta gamma beta alpha" << false << 50.0 << "关键词匹配：alpha、beta、delta、epsilon";
        QTest::newRow("bag type") << R"({"bag_type":"Tote"})"
                                  << "good"
                                  << "tote" << false << 22.0 << "关键词匹配：tote|包型方向匹配";
        QTest::newRow("material and colour")
            << R"({"material_tags":["牛皮"],"color_tags":["black"]})"
            << "good"
            << "牛皮 black" << false << 38.0 << "关键词匹配：black、牛皮|材质方向匹配|颜色方向匹配";
        QTest::newRow("favourite") << R"({"favorite":1})"
                                   << "good"
                                   << "" << false << 6.0 << "已收藏";
        QTest::newRow("not a favourite") << R"({"favorite":0})"
                                         << "good"
                                         << "" << false << 0.0 << "可用的本地候选图片";
        // This row and the next fit 4 − days / 90 with two decimals: 45 days give 3.5 and 300 days
        // give 0.67. Only the recent one earns a reason of its own.
        QTest::newRow("used recently") << QStringLiteral(R"({"last_used_at":"%1"})").arg(ago(45)) << "good"
                                       << "" << false << 3.5 << "近期使用";
        QTest::newRow("used long ago") << QStringLiteral(R"({"last_used_at":"%1"})").arg(ago(300)) << "good"
                                       << "" << false << 0.67 << "可用的本地候选图片";
        QTest::newRow("unreadable time") << R"({"last_used_at":"yesterday"})"
                                         << "good"
                                         << "" << false << 0.0 << "可用的本地候选图片";
        QTest::newRow("used hash") << "{}"
                                   << "good"
                                   << "" << true << -18.0 << "本套已使用，降低重复优先级";
        // 700 × 500 has the same ratio of 1.4 as the good picture, so only the resolution lowers
        // the score. The wide picture below is large enough, and there only the ratio does.
        QTest::newRow("low resolution") << "{}"
                                        << "low"
                                        << "" << false << -15.0 << "分辨率偏低";
        QTest::newRow("ratio") << "{}"
                               << "wide"
                               << "" << false << -12.0 << "宽高比与槽位差异较大";
        // An unreadable picture gets a flat −100. The matched word and the favourite mark still
        // appear among the reasons but add nothing to the score.
        QTest::newRow("unreadable") << R"({"favorite":1,"name":"tote"})"
                                    << "missing"
                                    << "tote" << false << -100.0 << "关键词匹配：tote|已收藏|图片不可读取";
    }
    void scores() {
        QFETCH(QString, metadata);
        QFETCH(QString, file);
        QFETCH(QString, query);
        QFETCH(bool, used);
        QFETCH(double, score);
        QFETCH(QString, reasons);
        const QString good = image_file("good.jpg", 1400, 1000);
        image_file("low.jpg", 700, 500);
        image_file("wide.jpg", 2000, 720);
        ImageSource source{path(file + ".jpg"), "material_library", "asset"};
        source.metadata = parse_json(metadata.toUtf8());
        // The set is not empty even for rows without used, so their scores show that only a
        // matching hash costs points.
        QSet<QString> hashes{QString(64, u'0')};
        if (used) hashes.insert(sha256_file(good));
        const ImageRecommendation got = recommendation_score(source, query, {}, hashes);
        QCOMPARE(got.score, score);
        QCOMPARE(joined(got.reasons), reasons);
    }

    void ranking_orders_ties_by_folded_path_and_unreadable_last() {
        // The three pictures have the same bytes, so nothing but the caption set below can tell
        // their scores apart.
        image_file("B.jpg", 1400, 1000);
        image_file("a.jpg", 1400, 1000);
        image_file("c.jpg", 1400, 1000);
        QList<ImageSource> candidates{{path("0-missing.jpg"), "material_library", "m"},
                                      {path("c.jpg"), "material_library", "c"},
                                      {path("B.jpg"), "material_library", "b"},
                                      {path("a.jpg"), "material_library", "a"}};
        candidates[1].caption = QStringLiteral("tote");
        QStringList order;
        for (const auto& r : rank_recommendations(candidates, "tote")) order << r.source.source_asset_id;
        // The caption puts c first. The tie between a and B goes by folded path, where a precedes
        // b, though a plain comparison would put the capital first. The absent file comes last
        // although its path starts with a zero.
        QCOMPARE(order, QStringList({"c", "a", "b", "m"}));
        // A limit of zero still returns one recommendation.
        QCOMPARE(rank_recommendations(candidates, "tote", {}, {}, 1.4, 0).size(), 1);
        QCOMPARE(rank_recommendations(candidates, "tote", {}, {}, 1.4, 2).size(), 2);
    }

    void a_changed_file_is_inspected_again() {
        const QString file = image_file("pic.jpg", 1400, 1000);
        const ImageSource source{file, "material_library", "a"};
        QCOMPARE(recommendation_score(source, "").score, 0.0);
        write(file, encode_jpeg(solid(700, 500), 80));
        // −33 is −15 for the low resolution and −18 for the used hash. It is reached only if both
        // size and hash are read again from the rewritten file, since the first inspection is
        // still in the cache.
        QCOMPARE(recommendation_score(source, "", {}, {sha256_file(file)}).score, -33.0);
        QFile::remove(file);
        // A deleted file must not be answered from the cache either.
        QCOMPARE(recommendation_score(source, "").score, -100.0);
    }
};

// Nothing here draws text or opens a window, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestAiPptAssets)
#include "tst_ai_ppt_assets.moc"
