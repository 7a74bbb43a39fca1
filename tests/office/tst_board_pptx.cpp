/*
 * Checks with Qt Test how board records become one editable PowerPoint slide. Some tests build an
 * EditablePptxExporter from records and scene bounds, hand entries of records() to _add_record,
 * and inspect the slide's XML and the counters in memory. Others call export_editable_pptx and
 * read the saved deck back through the package checks, the reader or the ZIP archive. Objects are
 * found by the names the exporter gives them, which are built from card kind, id and part, so a
 * change of naming breaks the lookups. The setup slot has to start libvips before a test handles
 * pictures.
 */
#include <vips/vips.h>

#include <QTest>

#include "core/image_codec.h"
#include "office/board_pptx_export.h"
#include "office/pptx_reader.h"
#include "office/zip_package.h"
#include "office_test_support.h"
#include "test_support.h"
#include "turned_photo.h"

using namespace qimu;
using namespace qimu::pptx;

namespace {

// Builds a board card in scene units. The extra entries go in last, so a key that is already
// present, such as "width", is replaced by the one in extra.
QVariantMap record(const QString& id, const QString& kind, double x, double y, double width, double height,
                   const QVariantMap& extra = {}) {
    QVariantMap r{{"id", id}, {"item_type", kind}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r.insert(it.key(), it.value());
    return r;
}

// Builds one part for a card's "_export_layout". The rect is x, y, width, height in the card's own
// coordinates, not the scene's. The part name "background" is only a default: the dot in the
// corner test replaces it through extra, which is inserted afterwards.
QVariantMap shape_part(const QVariantList& rect, const QVariantMap& extra = {}) {
    QVariantMap p{{"kind", "shape"}, {"part", "background"}, {"rect", rect}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p.insert(it.key(), it.value());
    return p;
}

// Runs the action and hands back the export error's text. The marker for "nothing was thrown" is
// returned rather than an empty string, so a comparison with an expected message fails with a
// readable difference. Exceptions of other types are not caught here and reach Qt Test.
QString error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const EditablePptxExportError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// The objects on the exporter's slide whose name starts with `prefix`.
QList<Shape> named(EditablePptxExporter& exporter, const QString& prefix) {
    QList<Shape> found;
    for (const Shape& shape : exporter.slide().shapes()) {
        if (shape.name().startsWith(prefix)) found.append(shape);
    }
    return found;
}

// Looks an object up by prefix, so a name may be given without its trailing part index:
// "Qimu_note_r_corner" is enough. With several matches the first is returned and with none an
// empty Shape, each after a warning that shows the count. A caller that goes on to use the element
// needs the name to exist.
Shape one(EditablePptxExporter& exporter, const QString& name) {
    const QList<Shape> found = named(exporter, name);
    if (found.size() != 1) qWarning() << "objects named" << name << found.size();
    return found.value(0, Shape(nullptr, nullptr));
}

// Searches at any depth below root, not just among its children. Callers therefore narrow root
// beforehand: to read a fill colour they pass the a:solidFill element, since the line's colour is
// also an a:srgbClr within the shape properties. Returns null when nothing matches.
const XmlElement* first(const XmlElement& root, const QString& name) {
    const QList<XmlElement*> found = root.descendants(name);
    return found.isEmpty() ? nullptr : found.first();
}

QStringList child_names(const XmlElement& element) {
    QStringList names;
    for (const auto& child : element.children()) names.append(child->name());
    return names;
}

// Counts the vertices of a freeform: each a:moveTo or a:lnTo contributes one point. A curve
// flattened into 40 straight segments therefore counts 41, its start included. Bézier commands
// would not be counted.
int path_points(const Shape& shape) {
    return int(shape.element().descendants("a:moveTo").size() + shape.element().descendants("a:lnTo").size());
}

// A saved deck must pass our own check and the reader's structural one.
void verify_deck(const QString& path) {
    // The checks here return from this helper only. When one fails the running test is marked as
    // failed, but the caller carries on with its next statement.
    const PptxFileVerification verification = validate_pptx_file(path);
    QCOMPARE(verification.slide_count, 1);
    QCOMPARE(test::package_problems(path), QStringList());
}

// Writes a HEIC file straight through libvips, to give the exporter an input in a format that it
// has to convert.
void vips_save(const QImage& source, const QString& path) {
    // Four bytes a pixel keep Qt's rows free of padding, so the buffer is exactly width × height ×
    // 4 bytes, the packed layout libvips expects. libvips reads this memory without copying it, so
    // rgba has to outlive the VipsImage.
    const QImage rgba = source.convertToFormat(QImage::Format_RGBA8888);
    VipsImage* in = vips_image_new_from_memory(rgba.constBits(), size_t(rgba.sizeInBytes()), rgba.width(),
                                               rgba.height(), 4, VIPS_FORMAT_UCHAR);
    QVERIFY(in);
    // An image made from raw memory has no colour meaning of its own; this marks the four bands as
    // sRGB with alpha before they are encoded.
    in->Type = VIPS_INTERPRETATION_sRGB;
    const int rc = vips_heifsave(in, QFile::encodeName(path).constData(), "Q", 80, "compression",
                                 VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, nullptr);
    // Released before the result is checked, because QVERIFY2 returns from the function on failure
    // and would otherwise skip the release.
    g_object_unref(in);
    QVERIFY2(rc == 0, vips_error_buffer());
}

}  // namespace

// The slots share one temporary root that lives as long as the test object. Files of different
// tests can sit in the same subfolder, "out" and "pictures" for example, so each test needs file
// names of its own.
class TestBoardPptx : public QObject {
    Q_OBJECT

    test::TempDataRoot root_;

private slots:
    void initTestCase() {
        // The HEIF pictures below are written by libvips itself, which needs its format modules;
        // the program's codec starts libvips with them kept out, through VIPSHOME.
        test::remove_environment("VIPSHOME");
        // libvips sets itself up once per process and later calls to vips_init change nothing.
        // This call must therefore come after VIPSHOME is removed and before the program's codec
        // is first used.
        QVERIFY(vips_init("tst_office_board_pptx") == 0);
    }

    // Each row gives a board size in scene units and the slide expected for it in inches. The
    // scale is inches per scene unit, and the offsets are where the board's top-left corner lands
    // on the slide.
    void slide_size_and_scale_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("margin");
        QTest::addColumn<double>("slide_width");
        QTest::addColumn<double>("slide_height");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("offset_x");
        QTest::addColumn<double>("offset_y");
        // The longer side becomes 13.333 inches: 13.333 / 1000 gives the scale 0.013333, and 500 ×
        // 0.013333 gives the height 6.6665.
        QTest::newRow("wide") << 1000.0 << 500.0 << 0.0 << 13.333 << 6.6665 << 0.013333 << 0.0 << 0.0;
        // The margin is a fraction of the slide: 0.04 × 13.333 = 0.53332 inches on each side. What
        // is left, 12.26636 inches, is shared by 800 units.
        QTest::newRow("square with margin")
            << 800.0 << 800.0 << 0.04 << 13.333 << 13.333 << (13.333 - 2 * 0.53332) / 800 << 0.53332 << 0.53332;
        // At 13.333 inches wide the strip would be only 0.66665 high, less than the one-inch
        // minimum. The slide grows in both directions instead, to 20 × 1, and the scale is 1 / 100
        // = 0.01.
        QTest::newRow("thin strip") << 2000.0 << 100.0 << 0.0 << 20.0 << 1.0 << 0.01 << 0.0 << 0.0;
        // Past 56 inches the slide loses the board's aspect: fitted to the width, centred across.
        QTest::newRow("longer than a slide may be")
            << 10000.0 << 100.0 << 0.0 << 56.0 << 1.0 << 0.0056 << 0.0 << (1 - 100 * 0.0056) / 2;
        QTest::newRow("tall") << 500.0 << 1000.0 << 0.0 << 6.6665 << 13.333 << 0.013333 << 0.0 << 0.0;
        // A margin of 0.9 on both sides would leave no room at all. Held to 0.2, it takes 2.6666
        // inches on each side and leaves 0.6 of the slide for the 1000 units.
        QTest::newRow("margin clamped to 0.2")
            << 1000.0 << 1000.0 << 0.9 << 13.333 << 13.333 << 13.333 * 0.6 / 1000 << 13.333 * 0.2 << 13.333 * 0.2;
    }
    void slide_size_and_scale() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, margin);
        QFETCH(double, slide_width);
        QFETCH(double, slide_height);
        QFETCH(double, scale);
        QFETCH(double, offset_x);
        QFETCH(double, offset_y);
        // The single note is there because an exporter without visible content throws. The bounds
        // are left, top, right, bottom and start at (-100, -50), so a transform that forgot to
        // subtract the origin would fail the corner check below.
        EditablePptxExporter exporter({record("a", "note", 10, 20, 50, 50)}, {-100, -50, -100 + width, -50 + height},
                                      margin);
        QVERIFY(qAbs(exporter.slide_width() - slide_width) < 1e-9);
        QVERIFY(qAbs(exporter.slide_height() - slide_height) < 1e-9);
        QVERIFY2(qAbs(exporter.scale() - scale) < 1e-9, qPrintable(QString::number(exporter.scale(), 'g', 12)));
        const QPointF corner = exporter.transform().point(-100, -50);
        QVERIFY(qAbs(corner.x() - offset_x) < 1e-9);
        QVERIFY(qAbs(corner.y() - offset_y) < 1e-9);
        // The presentation stores its size in whole EMU, 914400 to the inch, so this comparison
        // goes through the exporter's own rounding and can be exact.
        QCOMPARE(exporter.presentation().slide_width(), exporter._emu(slide_width));
        QCOMPARE(exporter.presentation().slide_height(), exporter._emu(slide_height));
    }

    // Both failures apply to the first export: its cards are not exportable and its bounds are
    // empty. The message about missing content has to win. The cards cover a deletion date, the
    // hidden flag, zero width, a trash flag given as a number, and an entry that is not a map.
    void nothing_to_export_comes_before_the_bounds() {
        const QVariantList records{
            record("a", "note", 0, 0, 100, 100, {{"deleted_at", "2024-01-01"}}),
            record("b", "note", 0, 0, 100, 100, {{"hidden", true}}), record("c", "note", 0, 0, 0, 100),
            record("d", "note", 0, 0, 100, 100, {{"in_trash", 1}}), QVariant(QStringLiteral("not a card"))};
        QCOMPARE(error_of([&] {
                     EditablePptxExporter(records, {0, 0, 0, 0});
                 }),
                 QStringLiteral("灵感板没有可导出的内容。"));
        // With a valid card present the bounds decide. An edge that is not a number and a width of
        // zero (left and right both 5) are refused with the same message.
        QCOMPARE(error_of([&] {
                     EditablePptxExporter({record("e", "note", 0, 0, 10, 10)}, {0, 0, qQNaN(), 10});
                 }),
                 QStringLiteral("灵感板没有可导出的有效范围。"));
        QCOMPARE(error_of([&] {
                     EditablePptxExporter({record("e", "note", 0, 0, 10, 10)}, {5, 0, 5, 10});
                 }),
                 QStringLiteral("灵感板没有可导出的有效范围。"));
    }

    // Draws a rotated, half-opaque card with two parts and checks the values that PowerPoint
    // stores in its own units: angles in 1/60000 of a degree, alpha and corner radius in 1/100000.
    void shapes_carry_rotation_names_colours_and_corners() {
        const QVariantList layout{
            shape_part({0, 0, 300, 200}, {{"fill", "#80FF0000"}, {"border", "#00000000"}, {"radius", 10}}),
            shape_part({10, 10, 12, 12},
                       {{"part", "dot"}, {"fill", "#00FFFFFF"}, {"border", "#336699"}, {"radius", 10}})};
        EditablePptxExporter exporter({record("card/1 a", "note", 0, 0, 300, 200,
                                              {{"opacity", 0.5}, {"rotation", -90}, {"_export_layout", layout}})},
                                      {0, 0, 300, 200}, 0);
        // The constructor only filters the records and works out the slide; nothing is drawn and
        // no counter moves until _add_record is called. It takes the record from records(), the
        // exporter's own list, not the map passed in.
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.shape_count, 2);

        // The slash and the space of the id "card/1 a" both become underscores, and the part's
        // index in the layout closes the name.
        const Shape background = one(exporter, "Qimu_note_card_1_a_background_0");
        // The -90° is stored as the equivalent positive turn: 270 × 60000 = 16200000.
        QCOMPARE(background.element().descendants("a:xfrm").first()->attribute("rot"), QStringLiteral("16200000"));
        // Red at alpha 0x80 on a card of opacity 0.5.
        const XmlElement* fill = first(*background.shape_properties(), "a:solidFill");
        QVERIFY(fill);
        QCOMPARE(first(*fill, "a:srgbClr")->attribute("val"), QStringLiteral("FF0000"));
        // The two opacities multiply: 128 / 255 = 0.50196, times 0.5 is 0.25098, stored as 25098.
        QCOMPARE(first(*fill, "a:alpha")->attribute("val"), QStringLiteral("25098"));
        // A transparent border draws no line.
        const XmlElement* line = background.shape_properties()->child("a:ln");
        QVERIFY(line && line->child("a:noFill"));
        // The corner is given relative to the shorter side: 10 / 200 = 0.05, stored as 5000.
        QCOMPARE(first(*background.shape_properties(), "a:gd")->attribute("fmla"), QStringLiteral("val 5000"));

        const Shape dot = one(exporter, "Qimu_note_card_1_a_dot_1");
        QVERIFY(dot.shape_properties()->child("a:noFill"));
        // A radius of 10 on a 12-unit square would be 10 / 12 = 0.83 of the side. It is capped at
        // one half, which already makes a full circle.
        QCOMPARE(first(*dot.shape_properties(), "a:gd")->attribute("fmla"), QStringLiteral("val 50000"));
        const XmlElement* border = dot.shape_properties()->child("a:ln");
        // The border colour has no alpha of its own, so only the card's opacity of 0.5 remains.
        QCOMPARE(first(*border, "a:alpha")->attribute("val"), QStringLiteral("50000"));
        // An effect reference may be absent. If there is one, index 0 keeps the theme from adding
        // an effect such as a shadow.
        if (const XmlElement* effect = first(dot.element(), "a:effectRef"))
            QCOMPARE(effect->attribute("idx"), QStringLiteral("0"));
    }

    void parts_land_where_the_rotated_card_puts_them() {
        // A 200 × 100 card turned 90° about its centre (100, 50): its top-left part (0, 0, 20, 10)
        // has its centre at local (10, 5), which the turn takes to scene (145, -40).
        const QVariantList layout{shape_part({0, 0, 20, 10}, {{"part", "corner"}})};
        // The bounds begin at y = -100 because the turned part is centred at y = -40, above the
        // card's unturned frame.
        EditablePptxExporter exporter({record("r", "note", 0, 0, 200, 100,
                                              {{"_export_center_x", 100},
                                               {"_export_center_y", 50},
                                               {"_export_rotation", 90},
                                               {"_export_layout", layout}})},
                                      {0, -100, 1000, 400}, 0);
        exporter._add_record(exporter.records().first().toMap());
        const EmuRect rect = one(exporter, "Qimu_note_r_corner").rect();
        const double s = exporter.scale();
        const QPointF centre = exporter.transform().point(145, -40);
        // PowerPoint stores the frame before rotation and turns it about its own centre. The width
        // therefore stays 20 units although the part stands on its side, and only the centre can
        // be compared with the scene position.
        QCOMPARE(rect.cx, exporter._emu(20 * s));
        // Position and size are rounded to EMU separately, so the centre may be off by one.
        QVERIFY(qAbs(rect.x + rect.cx / 2.0 - centre.x() * 914400) <= 1);
        QVERIFY(qAbs(rect.y + rect.cy / 2.0 - centre.y() * 914400) <= 1);
    }

    // Checks how one text part is written. The line feed becomes an a:br between two runs of a
    // single paragraph, so paragraph settings such as the centring are given once while the font
    // settings are repeated on both runs.
    void text_parts() {
        QVariantMap text{{"kind", "text"},
                         {"part", "title"},
                         {"rect", QVariantList{10, 10, 200, 40}},
                         {"text", "第一行\n第二行"},
                         {"font_size", 12},
                         {"letter_spacing", 1.5},
                         {"alignment", "center"},
                         {"vertical", "bottom"},
                         {"color", "#80112233"},
                         {"bold", true}};
        EditablePptxExporter exporter({record("t", "note", 0, 0, 300, 200, {{"_export_layout", QVariantList{text}}})},
                                      {0, 0, 1000, 500}, 0);
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.text_count, 1);
        const Shape box = one(exporter, "Qimu_note_t_title_0");
        const XmlElement& body = *box.element().child("p:txBody");
        QCOMPARE(body.child("a:bodyPr")->attribute("anchor"), QStringLiteral("b"));
        // The inset is written as zero because PowerPoint would otherwise apply its default inner
        // margin and push the text away from the part's rect.
        QCOMPARE(body.child("a:bodyPr")->attribute("lIns"), QStringLiteral("0"));
        QCOMPARE(body.children_named("a:p").size(), 1);
        QCOMPARE(first(body, "a:pPr")->attribute("algn"), QStringLiteral("ctr"));
        const QList<XmlElement*> runs = body.descendants("a:rPr");
        QCOMPARE(runs.size(), 2);
        QCOMPARE(body.descendants("a:br").size(), 1);
        for (const XmlElement* run : runs) {
            // Letter spacing is in points, not scaled with the slide; the size is.
            QCOMPARE(run->attribute("spc"), QStringLiteral("150"));
            // The factor 96 comes from points to scene units (96 / 72) and from inches back to
            // points (72). For size 12: 12 × 96 × 0.013333 = 15.36 points, which is 1536 in
            // hundredths.
            QCOMPARE(run->attribute("sz"), QString::number(qRound(12 * 96 * 0.013333 * 100)));
            QCOMPARE(run->attribute("b"), QStringLiteral("1"));
            // The East Asian typeface is a separate element. Without it PowerPoint would choose
            // its own font for the Chinese text.
            QCOMPARE(run->child("a:ea")->attribute("typeface"), QStringLiteral("Microsoft YaHei UI"));
            QCOMPARE(first(*run, "a:alpha")->attribute("val"), QStringLiteral("50196"));
        }
    }

    // Text the card cuts off is set smaller to stay inside its box; a box without width (a todo
    // card 28 wide leaves its title none) or one too thin to count its lines in takes the smallest
    // size instead of an undefined one.
    void cut_off_text_is_fitted_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("width");
        QTest::addColumn<bool>("smallest");
        QTest::newRow("todo title, zero width") << "todo" << 28.0 << true;
        QTest::newRow("todo title, less than none") << "todo" << 20.0 << true;
        QTest::newRow("layout text, hair width") << "note" << 1e-12 << true;
        QTest::newRow("layout text, narrow box") << "note" << 60.0 << false;
    }
    void cut_off_text_is_fitted() {
        QFETCH(QString, kind);
        QFETCH(double, width);
        QFETCH(bool, smallest);
        const QString words = QStringLiteral("a long line of words that the card cuts off at its bottom edge");
        const bool todo = kind == QLatin1String("todo");
        const QVariantMap text{{"kind", "text"},
                               {"part", "title"},
                               {"rect", QVariantList{10, 10, width, 30}},
                               {"text", words},
                               {"font_size", 12}};
        const QVariantMap extra =
            todo ? QVariantMap{{"title", words}} : QVariantMap{{"_export_layout", QVariantList{text}}};
        EditablePptxExporter exporter({record("t", kind, 0, 0, todo ? width : 300, 200, extra)}, {0, 0, 1000, 500}, 0);
        exporter._add_record(exporter.records().first().toMap());
        const QList<Shape> boxes = named(exporter, QStringLiteral("Qimu_%1_t_title").arg(kind));
        QCOMPARE(boxes.size(), 1);
        const QList<XmlElement*> runs = boxes.first().element().descendants("a:rPr");
        QCOMPARE(runs.size(), 1);
        const int size = runs.first()->attribute("sz").toInt();
        // This is the size that text of 12 points has on this slide when nothing is shrunk: 1536
        // hundredths of a point. The smallest size is 100, one point.
        const int full = qRound(12 * 96 * 0.013333 * 100);
        if (smallest)
            QCOMPARE(size, 100);
        else
            QVERIFY2(size > 100 && size < full, qPrintable(QString::number(size)));
    }

    // Mixes readable and unreadable pictures in one export. Those that cannot be loaded do not
    // stop it: they are counted and replaced by a placeholder. The same records are then exported
    // to disk to check what the package really contains.
    void pictures_missing_converted_and_faded() {
        const QString folder = root_.file("pictures");
        const QString png = test::make_image(folder + "/a.png", 400, 200, "PNG");
        const QString webp = folder + "/b.webp";
        test::write_file(webp, encode_webp(decode_image(png), 80));
        const QString heic = folder + "/c.heic";
        vips_save(decode_image(png).scaled(200, 100), heic);
        const QString broken = test::write_file(folder + "/d.jpg", "not a picture at all");
        const auto picture = [](const QString& id, const QString& path, double opacity) {
            return record(id, "external_image", 0, 0, 200, 200,
                          {{"_export_main_image_path", path}, {"opacity", opacity}});
        };
        const QVariantList records{picture("png", png, 1.0),
                                   picture("png2", png, 0.5),
                                   picture("webp", webp, 1.0),
                                   picture("heic", heic, 1.0),
                                   picture("missing", folder + "/none.png", 1.0),
                                   picture("broken", broken, 1.0),
                                   picture("empty", QString(), 1.0)};
        // The seven cards lie on top of one another. That does no harm, as objects are looked up
        // by name and not by position.
        EditablePptxExporter exporter(records, {0, 0, 1000, 1000}, 0);
        for (const QVariant& r : exporter.records()) exporter._add_record(r.toMap());
        QCOMPARE(exporter.picture_count, 4);
        QCOMPARE(exporter.missing_picture_count, 3);
        // One medium per content: the PNG twice is one file; WebP and HEIC each became a PNG.
        QCOMPARE(exporter.presentation().media_count(), 3);

        // The pointer is used after the temporary Shape has gone, so it relies on the element
        // living in the exporter's slide and not in the Shape handle.
        auto full = Picture(&one(exporter, "Qimu_external_image_png_picture").element(), &exporter.slide());
        QVERIFY(!first(full.blip(), "a:alphaModFix"));
        auto faded = Picture(&one(exporter, "Qimu_external_image_png2_picture").element(), &exporter.slide());
        // The card's opacity is set on the picture reference, not baked into the pixels. That is
        // why the faded picture can share its media file with the opaque one.
        QCOMPARE(first(faded.blip(), "a:alphaModFix")->attribute("amt"), QStringLiteral("50000"));
        QCOMPARE(faded.media_part(), full.media_part());
        // Contained at the picture's proportions: 2:1 in a square.
        QVERIFY(qAbs(full.rect().cx - 2 * full.rect().cy) <= 2);
        // WebP and HEIC are stored as PNG, and the conversion has to leave the 2:1 proportions
        // alone. The HEIC source is 200 × 100 and the WebP 400 × 200.
        for (const char* id : {"webp", "heic"}) {
            const Shape converted = one(exporter, QStringLiteral("Qimu_external_image_%1_picture").arg(id));
            const Picture p(&converted.element(), &exporter.slide());
            QVERIFY(p.media_part().endsWith(".png"));
            QVERIFY(qAbs(converted.rect().cx - 2 * converted.rect().cy) <= 2);
        }
        for (const char* id : {"missing", "broken", "empty"}) {
            // A placeholder consists of two objects, and the name prefix matches both. The longer
            // name ending in "_text" then picks out the one that holds the message.
            QCOMPARE(named(exporter, QStringLiteral("Qimu_external_image_%1_picture_missing").arg(id)).size(), 2);
            Shape text = one(exporter, QStringLiteral("Qimu_external_image_%1_picture_missing_text").arg(id));
            QCOMPARE(text.text_frame().text(), QStringLiteral("图片不可用"));
        }

        const PptxExportResult result =
            export_editable_pptx(records, {0, 0, 1000, 1000}, root_.file("out/pictures"), 0);
        QVERIFY(result.path.endsWith("out/pictures.pptx"));
        QCOMPARE(result.picture_count, 4);
        QCOMPARE(result.missing_picture_count, 3);
        verify_deck(result.path);
        const ZipArchive archive(result.path);
        int media = 0;
        for (const QString& name : archive.names()) {
            if (!name.startsWith("ppt/media/")) continue;
            ++media;
            // PNG data is already compressed, so the media entries are expected to be stored
            // without deflating them again.
            QVERIFY2(archive.is_stored(name), qPrintable(name));
            QCOMPARE(probe_image_data(archive.read(name)).format, ImageFormat::Png);
        }
        QCOMPARE(media, 3);
    }

    // The stored JPEG is 80 × 40 with its left half black. Orientation 6 asks for a clockwise
    // quarter turn, which takes the left side to the top; orientation 8 asks for the opposite
    // turn, which takes it to the bottom. Both swap width and height.
    void turned_photos_sit_upright_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("upright");
        QTest::addColumn<QString>("dark");
        QTest::newRow("stored upright") << 1 << QSize(80, 40) << "left";
        QTest::newRow("turned clockwise") << 6 << QSize(40, 80) << "top";
        QTest::newRow("turned anticlockwise") << 8 << QSize(40, 80) << "bottom";
    }

    // A phone photo sits upright in its card: the frame has the upright proportions and the deck
    // carries upright pixels, whatever the reader makes of an EXIF turn.
    void turned_photos_sit_upright() {
        QFETCH(int, orientation);
        QFETCH(QSize, upright);
        QFETCH(QString, dark);
        const QString photo = test::write_file(root_.file(QStringLiteral("turned/%1.jpg").arg(orientation)),
                                               test::jpeg_with_orientation(test::half_black_picture(), orientation));
        const QVariantList records{record("p", "external_image", 0, 0, 300, 300, {{"_export_main_image_path", photo}})};
        const PptxExportResult result = export_editable_pptx(
            records, {0, 0, 300, 300}, root_.file(QStringLiteral("turned/deck%1").arg(orientation)), 0);
        QCOMPARE(result.picture_count, 1);
        verify_deck(result.path);
        const PptxReader reader(result.path);
        // Kept in a local because the picture pointer found below refers into this object's shape
        // list.
        const SlideInfo slide = reader.slide(0);
        const ShapeInfo* picture = nullptr;
        for (const ShapeInfo& shape : slide.shapes) {
            if (shape.is_picture) picture = &shape;
        }
        QVERIFY(picture);
        // Compares the two ratios by cross-multiplying, which avoids a division. For an upright 40
        // × 80 picture, cx × 80 has to match cy × 40; the slack covers the rounding of both sides
        // to whole EMU.
        QVERIFY2(std::abs(picture->cx * upright.height() - picture->cy * upright.width()) <= 4 * upright.width(),
                 qPrintable(QStringLiteral("%1 x %2").arg(picture->cx).arg(picture->cy)));
        const QImage media = decode_image_data(reader.read_member(picture->media_part));
        QCOMPARE(media.size(), upright);
        QCOMPARE(test::dark_half(media, QRectF(QPointF(0, 0), QSizeF(media.size()))), dark);
    }

    // In DrawingML the head end is the start of a line and the tail end is where it finishes. An
    // ordinary arrow that points at its target therefore has only a tail end.
    void arrows_data() {
        QTest::addColumn<QVariantMap>("style");
        QTest::addColumn<bool>("head");
        QTest::addColumn<bool>("tail");
        QTest::newRow("single by default") << QVariantMap{} << false << true;
        QTest::newRow("double") << QVariantMap{{"arrow_type", "double"}} << true << true;
        QTest::newRow("none") << QVariantMap{{"arrow_type", "line"}} << false << false;
    }
    // A straight arrow becomes a real connector (p:cxnSp), not a freeform, which keeps its ends
    // editable.
    void arrows() {
        QFETCH(QVariantMap, style);
        QFETCH(bool, head);
        QFETCH(bool, tail);
        EditablePptxExporter exporter({record("a", "arrow", 0, 0, 200, 40, {{"style", style}})}, {0, 0, 200, 40}, 0);
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.line_count, 1);
        const Shape connector = one(exporter, "Qimu_arrow_a_connector");
        QCOMPARE(connector.element().name(), QStringLiteral("p:cxnSp"));
        const double s = exporter.scale();
        // Without stored points the arrow runs at half height, 8 units in from each side: from (8,
        // 20) to (192, 20) on a 200 × 40 card. The width is the difference of the two rounded
        // ends, which can differ by one EMU from rounding 184 units directly. The height is 0 for
        // a level line.
        QCOMPARE(connector.rect(), (EmuRect{exporter._emu(8 * s), exporter._emu(20 * s),
                                            exporter._emu(192 * s) - exporter._emu(8 * s), 0}));
        const XmlElement& line = *connector.shape_properties()->child("a:ln");
        QCOMPARE(line.attribute("cap"), QStringLiteral("rnd"));
        QStringList ends;
        for (const QString& name : child_names(line)) {
            if (name == "a:headEnd" || name == "a:tailEnd" || name == "a:round") ends.append(name);
        }
        // The schema fixes the order of these children: the join comes first, then the head end,
        // then the tail end. The comparison therefore checks order as well as presence.
        QStringList expected{"a:round"};
        if (head) expected.append("a:headEnd");
        if (tail) expected.append("a:tailEnd");
        QCOMPARE(ends, expected);
        for (const char* name : {"a:headEnd", "a:tailEnd"}) {
            if (const XmlElement* end = line.child(name)) QCOMPARE(end->attribute("type"), QStringLiteral("triangle"));
        }
    }

    void curves_and_brush_strokes_data() {
        QTest::addColumn<QVariantMap>("card");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("points");
        QTest::addColumn<QString>("color");
        const QVariantList three{QVariantList{0, 0}, QVariantList{50, 80}, QVariantList{100, 0}};
        // The control point (100, 20) lies on the straight line from (8, 20) to (192, 20), so the
        // curve is flat. It is still drawn as a freeform of 41 points under a name of its own,
        // because the line type decides and not the shape that results.
        QTest::newRow("curved arrow, control at the midpoint")
            << record("c", "arrow", 0, 0, 200, 40,
                      {{"style", QVariantMap{{"line_type", "curve"}}},
                       {"structured_data", QVariantMap{{"control", QVariantList{100, 20}}}}})
            << "Qimu_arrow_c_curved_arrow" << 41 << "30343B";
        QTest::newRow("brush of two points")
            << record("b", "brush_stroke", 0, 0, 100, 100,
                      {{"structured_data",
                        QVariantMap{{"points", QVariantList{QVariantList{0, 0}, QVariantList{90, 90}}}}}})
            << "Qimu_brush_stroke_b_continuous_path" << 2 << "262626";
        QTest::newRow("brush smoothed") << record("b", "brush_stroke", 0, 0, 100, 100,
                                                  {{"structured_data", QVariantMap{{"points", three}}}})
                                        << "Qimu_brush_stroke_b_continuous_path" << 14 << "262626";
        // Smoothness 0 keeps the given points as they are. The two malformed entries, a string and
        // a point with a single number, are dropped without an error, which leaves 3.
        QTest::newRow("brush unsmoothed")
            << record("b", "brush_stroke", 0, 0, 100, 100,
                      {{"structured_data", QVariantMap{{"points", three + QVariantList{"bad", QVariantList{1}}}}},
                       {"style", QVariantMap{{"smoothness", 0}}}})
            << "Qimu_brush_stroke_b_continuous_path" << 3 << "262626";
        // An eraser stroke is drawn in white, whatever colour the style asks for.
        QTest::newRow("eraser") << record("b", "brush_stroke", 0, 0, 100, 100,
                                          {{"structured_data", QVariantMap{{"points", three}}},
                                           {"style", QVariantMap{{"eraser", true}, {"color", "#123456"}}}})
                                << "Qimu_brush_stroke_b_continuous_path" << 14 << "FFFFFF";
    }
    // Checks that a stroke is one open line: it has no fill and no a:close, so PowerPoint neither
    // paints the enclosed area nor joins the last point to the first.
    void curves_and_brush_strokes() {
        QFETCH(QVariantMap, card);
        QFETCH(QString, name);
        QFETCH(int, points);
        QFETCH(QString, color);
        // The bounds are wider than the cards, so the drawn line does not start at the slide's
        // corner.
        EditablePptxExporter exporter({card}, {-50, -50, 250, 250}, 0);
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.line_count, 1);
        const Shape path = one(exporter, name);
        QCOMPARE(path_points(path), points);
        QVERIFY(path.shape_properties()->child("a:noFill"));
        QVERIFY(path.element().descendants("a:close").isEmpty());
        QCOMPARE(first(*path.shape_properties()->child("a:ln"), "a:srgbClr")->attribute("val"), color);
    }

    void freeform_points_land_on_the_transform() {
        // One stroke point at scene (40, 30): local hundredths from the scene origin, placed at
        // the transform's offset.
        const QVariantMap stroke = record(
            "b", "brush_stroke", 40, 30, 100, 100,
            {{"structured_data", QVariantMap{{"points", QVariantList{QVariantList{0, 0}, QVariantList{100, 100}}}}}});
        // The margin gives the transform an offset, so a freeform placed by scale alone would
        // miss. Here x is 0.53332 + 40 × 0.0306659, about 1.76 inches.
        EditablePptxExporter exporter({stroke}, {0, 0, 400, 400}, 0.04);
        exporter._add_record(exporter.records().first().toMap());
        const Shape path = one(exporter, "Qimu_brush_stroke_b_continuous_path");
        const QPointF expected = exporter.transform().point(40, 30);
        QVERIFY(qAbs(path.rect().x - expected.x() * 914400) <= 1);
        QVERIFY(qAbs(path.rect().y - expected.y() * 914400) <= 1);
        // The path has a coordinate system of its own, in hundredths of a scene unit: the stroke
        // is 100 units wide, hence 10000. The size on the slide comes from the shape's frame.
        QCOMPARE(first(path.element(), "a:path")->attribute("w"), QStringLiteral("10000"));
    }

    void tables() {
        // A merge is listed as row, column, row count, column count, counted from zero. The data
        // is deliberately uneven: the second row of cells is not a list, only the first row has
        // fills, and the last merge gives a count as 1.0.
        const QVariantMap data{{"rows", 2},
                               {"columns", 3},
                               {"cells", QVariantList{QVariantList{"甲", "乙\n丙"}, "not a row"}},
                               {"cell_fills", QVariantList{QVariantList{"", "#FF0000"}}},
                               {"merges", QVariantList{QVariantList{0, 0, 1, 1}, QVariantList{0, 1, 1, 2},
                                                       QVariantList{0, 2, 2, 1}, QVariantList{1, 0, 1, 1.0}}}};
        EditablePptxExporter exporter(
            {record("t", "table", 0, 0, 300, 72,
                    {{"structured_data", data}, {"style", QVariantMap{{"cell_background", "#EEEEEE"}}}})},
            {0, 0, 300, 72}, 0);
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.table_count, 1);
        Table table(&one(exporter, "Qimu_table_t_table").element(), &exporter.slide());
        QCOMPARE(table.row_count(), 2);
        QCOMPARE(table.column_count(), 3);
        // No widths: three equal columns.
        QCOMPARE(table.column_width(0), table.column_width(2));
        // [0, 1, 1, 2] merges two cells; [0, 2, 2, 1] overlaps it and is skipped; [0, 0, 1, 1] is one cell.
        QCOMPARE(table.cell(0, 1).grid_span(), 2);
        QCOMPARE(table.cell(0, 2).row_span(), 1);
        QCOMPARE(table.cell(0, 0).grid_span(), 1);
        QCOMPARE(table.cell(0, 1).text_frame().text(), QStringLiteral("乙\n丙"));
        // In a table cell a line feed starts a new paragraph, unlike in a text part, where it
        // becomes a break inside one paragraph.
        QCOMPARE(table.cell(0, 1).text_frame().paragraphs().size(), 2);
        // Returns the colour of a cell's own fill, or an empty string if it has no solid fill. The
        // cell properties have to exist, as they are followed without a check.
        const auto fill_of = [&](int r, int c) {
            const XmlElement* fill = table.cell(r, c).element().child("a:tcPr")->child("a:solidFill");
            return fill ? fill->child("a:srgbClr")->attribute("val") : QString();
        };
        QCOMPARE(fill_of(0, 0), QStringLiteral("FFFFFF"));  // an empty fill is white
        QCOMPARE(fill_of(1, 0), QStringLiteral("EEEEEE"));  // no fill given: the style's
        // Borders stand first in the cell properties, ahead of the fill.
        QCOMPARE(child_names(*table.cell(1, 2).element().child("a:tcPr")).mid(0, 5),
                 (QStringList{"a:lnL", "a:lnR", "a:lnT", "a:lnB", "a:solidFill"}));
    }

    void table_widths_and_a_whole_table_merge() {
        // The widths are shares, not sizes: 1, 2 and 1 split the 400 units into 100, 200 and 100.
        // The merge asks for five rows and five columns from the first cell and is cut to the two
        // and three that exist.
        const QVariantMap data{{"rows", 2},
                               {"columns", 3},
                               {"column_widths", QVariantList{1, 2, 1}},
                               {"merges", QVariantList{QVariantList{0, 0, 5, 5}}}};
        EditablePptxExporter exporter({record("t", "table", 0, 0, 400, 100, {{"structured_data", data}})},
                                      {0, 0, 400, 100}, 0);
        exporter._add_record(exporter.records().first().toMap());
        Table table(&one(exporter, "Qimu_table_t_table").element(), &exporter.slide());
        QCOMPARE(table.column_width(1), 2 * table.column_width(0));
        QCOMPARE(table.cell(0, 0).grid_span(), 3);
        QCOMPARE(table.cell(0, 0).row_span(), 2);
        // Also saves the deck, because the cells covered by a merge must still form a valid grid
        // when the file is read back.
        verify_deck(export_editable_pptx(exporter.records(), {0, 0, 400, 100}, root_.file("out/table.pptx"), 0).path);
    }

    void todo_rows() {
        // An item counts as finished through either "done" or "completed"; one with neither key is
        // open.
        const QVariantList items{QVariantMap{{"text", "打版"}, {"done", true}}, QVariantMap{{"text", "选皮"}},
                                 QVariantMap{{"text", "报价"}, {"completed", false}}};
        EditablePptxExporter exporter(
            {record("d", "todo", 0, 0, 240, 202, {{"structured_data", QVariantMap{{"items", items}}}})},
            {0, 0, 240, 202}, 0);
        exporter._add_record(exporter.records().first().toMap());
        // One text for the title and one for each of the three items. The card has no title of its
        // own, so the default heading appears.
        QCOMPARE(exporter.text_count, 4);
        QCOMPARE(one(exporter, "Qimu_todo_d_title").text_frame().text(), QStringLiteral("待办事项"));
        // The rows share what is left below the title: (202 - 52) / 3 = 50 units, and never fewer
        // than 20 each. They start at 45, so their tops are at 45, 95 and 145.
        const double h = std::max(20.0, (202 - 52) / 3.0);
        const double s = exporter.scale();
        for (int i = 0; i < 3; ++i) {
            Shape row = one(exporter, QStringLiteral("Qimu_todo_d_todo_item_%1").arg(i));
            QVERIFY(qAbs(row.rect().y - (45 + i * h) * s * 914400) <= 1);
            const QString text = row.text_frame().text();
            // The state of an item is shown by the first character of its text and by a greyer
            // text colour, not by a separate checkbox object.
            QCOMPARE(text.left(1), i == 0 ? QStringLiteral("☑") : QStringLiteral("☐"));
            QCOMPARE(first(row.element(), "a:srgbClr")->attribute("val"),
                     i == 0 ? QStringLiteral("92908C") : QStringLiteral("292724"));
        }
        EditablePptxExporter empty({record("e", "todo", 0, 0, 240, 100)}, {0, 0, 240, 100}, 0);
        empty._add_record(empty.records().first().toMap());
        // Without items the card still has its background and its title.
        QCOMPARE(empty.shape_count, 2);
    }

    void a_layout_that_draws_nothing_still_stands_for_the_card() {
        // Parts of height 0 are skipped, and the card is not drawn again by its kind.
        const QVariantList layout{shape_part({0, 0, 100, 0})};
        EditablePptxExporter exporter({record("z", "todo", 0, 0, 100, 100, {{"_export_layout", layout}})},
                                      {0, 0, 100, 100}, 0);
        exporter._add_record(exporter.records().first().toMap());
        QCOMPARE(exporter.shape_count, 0);
    }

    // Each row spoils one number of a card. Unlike a malformed brush point, which is skipped,
    // these values stop the export, and the message has to name the key that was at fault.
    void unreadable_numbers_end_the_export_data() {
        QTest::addColumn<QVariantMap>("card");
        QTest::addColumn<QString>("key");
        QTest::newRow("table rows") << record("t1", "table", 0, 0, 100, 100,
                                              {{"structured_data", QVariantMap{{"rows", "two"}}}})
                                    << "rows";
        QTest::newRow("column width")
            << record("t1", "table", 0, 0, 100, 100,
                      {{"structured_data", QVariantMap{{"columns", 2}, {"column_widths", QVariantList{10, "x"}}}}})
            << "column_widths";
        QTest::newRow("arrow start") << record("t1", "arrow", 0, 0, 100, 100,
                                               {{"structured_data", QVariantMap{{"start", QVariantList{"a", 1}}}}})
                                     << "start";
    }
    void unreadable_numbers_end_the_export() {
        QFETCH(QVariantMap, card);
        QFETCH(QString, key);
        // The destination exists beforehand, so the test can tell whether a failed export touched
        // it.
        const QString destination = test::write_file(root_.file("out/kept.pptx"), "previous bytes");
        const QString message = error_of([&] { export_editable_pptx({card}, {0, 0, 100, 100}, destination, 0); });
        QVERIFY2(message.startsWith(QStringLiteral("生成 PPTX 时发生错误：")), qPrintable(message));
        // The card's id in the message lets a user find the card among many on the board.
        QVERIFY2(message.contains("t1") && message.contains(key), qPrintable(message));
        QCOMPARE(test::read_file(destination), QByteArray("previous bytes"));
        // Hidden files are listed too, since a temporary file may have a name that starts with a
        // dot.
        QCOMPARE(QDir(root_.file("out")).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
    }

    // Exports one card of each of six kinds in a single deck with the default margin, then
    // compares the totals. The title holds markup characters and quotes, which have to be escaped
    // for the XML to remain readable.
    void every_kind_saves_as_a_sound_deck() {
        const QString png = test::make_image(root_.file("pictures/e.png"), 64, 48, "PNG");
        const QVariantList layout{shape_part({0, 0, 200, 100}, {{"fill", "#FFF1A8"}, {"border", "#B9B2A7"}}),
                                  QVariantMap{{"kind", "text"},
                                              {"part", "title"},
                                              {"rect", QVariantList{15, 13, 170, 30}},
                                              {"text", "标题 <&> \"引号\""}},
                                  QVariantMap{{"kind", "picture"},
                                              {"part", "card_picture"},
                                              {"index", 0},
                                              {"rect", QVariantList{15, 50, 80, 40}},
                                              {"path", png}}};
        const QVariantList records{
            record("n", "note", 0, 0, 200, 100, {{"_export_layout", layout}, {"z_index", 3}}),
            record("i", "asset_image", 220, 0, 100, 100, {{"_export_main_image_path", png}, {"rotation", 30}}),
            record("t", "table", 0, 120, 200, 80, {{"structured_data", QVariantMap{{"rows", 2}, {"columns", 2}}}}),
            record("a", "arrow", 220, 120, 100, 40,
                   {{"style", QVariantMap{{"line_type", "curve"}, {"dash", "dashed"}}}}),
            record("b", "brush_stroke", 0, 220, 100, 60,
                   {{"structured_data", QVariantMap{{"points", QVariantList{QVariantList{0, 0}, QVariantList{50, 50},
                                                                            QVariantList{100, 0}}}}}}),
            record("d", "todo", 220, 220, 150, 120,
                   {{"structured_data", QVariantMap{{"items", QVariantList{QVariantMap{{"text", "一"}}}}}}})};
        const PptxExportResult result = export_editable_pptx(records, {-30, -30, 400, 370}, root_.file("out/all"));
        QVERIFY(result.path.endsWith("all.pptx"));
        QCOMPARE(result.group_mode, QStringLiteral("independent-editable-members"));
        QCOMPARE(result.brush_mode, QStringLiteral("editable-continuous-freeform"));
        QCOMPARE(result.table_count, 1);
        // The arrow and the brush stroke both count as lines.
        QCOMPARE(result.line_count, 2);
        // One picture is a part of the note's layout and the other is the image card.
        QCOMPARE(result.picture_count, 2);
        QCOMPARE(result.text_count, 3);
        QCOMPARE(result.shape_count, 1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + 2);
        // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
        QCOMPARE(result.sha256.size(), 64);
        verify_deck(result.path);
        // Drawn in z order: the note (z 3) is the topmost object.
        const PptxReader reader(result.path);
        // The note is the first record but has the highest z_index, so finding it last shows that
        // the cards were sorted and not drawn in the order given.
        QVERIFY(reader.slide(0).shapes.last().name.startsWith("Qimu_note_n_"));
    }
};

QTEST_MAIN(TestBoardPptx)
#include "tst_board_pptx.moc"
