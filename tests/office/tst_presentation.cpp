/*
 * Builds presentations in memory, saves them as .pptx files and reads them back, checking slide
 * contents, XML element order, value limits and package structure. Most tests follow one path: a
 * Presentation gives slides, slides give shapes, tables and connectors, and assertions then look
 * either at the live XML tree or at what PptxReader finds in the saved file. A second, plain
 * serializer built on QXmlStreamWriter serves as the reference for write_xml_document. Files go
 * under a temporary root that is made anew around each test, so no test relies on what another one
 * wrote.
 */
#include <QElapsedTimer>
#include <QTest>
#include <QXmlStreamWriter>

#include "office/editable_pptx_export.h"
#include "office/pptx_reader.h"
#include "office/presentation.h"
#include "office/zip_package.h"
#include "office_test_support.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::pptx;

namespace {

// The bytes Qt's stream writer gives a tree (no auto-formatting, Office's declaration line), for
// a tree that uses the prefixes a, p and r.
void stream_write(QXmlStreamWriter& writer, const XmlElement& element) {
    // Writes the element name, then attributes, text and children, in that order. The stream
    // writer accepts attributes only while the start tag is still open, so they must come before
    // any content.
    writer.writeStartElement(element.name());
    for (const auto& [name, value] : element.attributes()) writer.writeAttribute(name, value);
    // Even an empty writeCharacters call closes the start tag, which would turn <a:t/> into
    // <a:t></a:t>. Skipping it keeps the short form for elements without text and children.
    if (!element.text().isEmpty()) writer.writeCharacters(element.text());
    for (const auto& child : element.children()) stream_write(writer, *child);
    writer.writeEndElement();
}

// Handles the root apart from stream_write because the three namespace declarations have to come
// before its own attributes. Text set directly on the root is not written, so callers should pass
// a root that holds just attributes and children.
QByteArray stream_writer_bytes(const XmlElement& root) {
    QByteArray bytes;
    QXmlStreamWriter writer(&bytes);
    writer.setAutoFormatting(false);
    writer.writeStartDocument(QStringLiteral("1.0"), true);
    writer.writeStartElement(root.name());
    writer.writeAttribute(QStringLiteral("xmlns:a"), QString::fromLatin1(NS_A));
    writer.writeAttribute(QStringLiteral("xmlns:p"), QString::fromLatin1(NS_P));
    writer.writeAttribute(QStringLiteral("xmlns:r"), QString::fromLatin1(NS_R));
    for (const auto& [name, value] : root.attributes()) writer.writeAttribute(name, value);
    for (const auto& child : root.children()) stream_write(writer, *child);
    writer.writeEndElement();
    writer.writeEndDocument();
    // The stream writer puts nothing between the declaration and the root element, so the line
    // break is added afterwards. The pattern cannot match inside content, where the quotes and the
    // closing bracket are escaped.
    bytes.replace("standalone=\"yes\"?>", "standalone=\"yes\"?>\r\n");
    return bytes;
}

// Lists direct children in document order without going deeper, so comparing the result with a
// fixed list checks both which elements exist and how they are ordered.
QStringList child_names(const XmlElement& element) {
    QStringList names;
    for (const auto& child : element.children()) names.append(child->name());
    return names;
}

}  // namespace

class TestPresentation : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function, and around each row of a
    // data-driven one, so files with the same name cannot meet.
    void init() { root_ = std::make_unique<test::TempDataRoot>(); }
    void cleanup() { root_.reset(); }

    // Sends one deck with many kinds of object through save and PptxReader. The package structure
    // is checked first, then the reader's summary of the slide, and last the raw slide XML for
    // details the summary leaves out.
    void sample_deck_reopens_with_every_object() {
        Presentation presentation;
        const QString png = test::make_image(root_->file("in/card.png"), 400, 300, "PNG");
        const QString jpeg = test::make_image(root_->file("in/photo.jpg"), 640, 480, "JPEG");
        test::build_sample_deck(presentation, png, jpeg);
        const QString path = root_->file("out/sample.pptx");
        QDir().mkpath(root_->file("out"));
        presentation.save(path);
        if (qEnvironmentVariableIsSet("QIMU_KEEP_SAMPLE_DECK")) {
            // QFile::copy refuses to overwrite, so a deck kept from an earlier run has to be
            // removed first.
            QFile::remove(qEnvironmentVariable("QIMU_KEEP_SAMPLE_DECK"));
            QFile::copy(path, qEnvironmentVariable("QIMU_KEEP_SAMPLE_DECK"));
        }

        QCOMPARE(test::package_problems(path), QStringList());
        PptxReader reader(path);
        QVERIFY(!reader.first_damaged_member());
        QCOMPARE(reader.slide_count(), 1);
        // Sizes are in EMU, 914400 to the inch: 6858000 is 7.5 inches, and 12191695 is 13.333
        // inches cut to a whole number, slightly less than the 12192000 of 13 1/3 inches.
        QCOMPARE(reader.slide_width(), 12191695);
        QCOMPARE(reader.slide_height(), 6858000);
        QCOMPARE(reader.title(), QStringLiteral("样品评审 Sample Review"));
        QCOMPARE(reader.subject(), QStringLiteral("栖木 AI 分析中心本地演示深度报告"));

        const SlideInfo slide = reader.slide(0);
        QCOMPARE(slide.layout_part, QStringLiteral("ppt/slideLayouts/slideLayout1.xml"));
        QCOMPARE(slide.shapes.size(), 10);
        // Each flag adds 0 or 1. The expected counts add up to 7, so at least three of the ten
        // shapes belong to none of these groups and show up in the total alone.
        int pictures = 0, tables = 0, text_boxes = 0, freeforms = 0, connectors = 0;
        for (const ShapeInfo& s : slide.shapes) {
            pictures += s.is_picture;
            tables += s.is_table;
            text_boxes += s.is_text_box;
            freeforms += s.is_freeform;
            connectors += s.element == QStringLiteral("p:cxnSp");
            if (s.is_picture) {
                QVERIFY(reader.has_member(s.media_part));
                // Already-compressed images are stored as they are.
                QVERIFY(reader.archive().is_stored(s.media_part));
            }
        }
        QCOMPARE(pictures, 2);
        QCOMPARE(tables, 1);
        QCOMPARE(text_boxes, 1);
        QCOMPARE(freeforms, 2);
        QCOMPARE(connectors, 1);
        // The counterpart to the picture check: XML shrinks well, so the slide part must be
        // compressed rather than stored.
        QVERIFY(!reader.archive().is_stored(QStringLiteral("ppt/slides/slide1.xml")));
        QCOMPARE(slide.shapes[3].text, QStringLiteral("手袋开发评审 Handbag Review\n来源：示例链接\n第二行"));
        QCOMPARE(slide.shapes[1].rotation, 20700000);  // -15 degrees
        QVERIFY(slide.shapes[9].text.contains(QStringLiteral("皮料 1-0")));

        // The hyperlink is an external relationship of the slide.
        bool found_link = false;
        // Relationship types are long URIs, so the kind is recognised by its ending. Without
        // found_link, a slide that had lost its link would pass, since the loop body would have
        // nothing to check.
        for (const PackageRelationship& r : reader.relationships(slide.part_name)) {
            if (r.type.endsWith(QStringLiteral("/hyperlink"))) {
                QVERIFY(r.external);
                QCOMPARE(r.target, QStringLiteral("https://example.com/report?id=1&lang=zh"));
                found_link = true;
            }
        }
        QVERIFY(found_link);

        const auto xml = reader.read_xml(slide.part_name);
        // value(0) gives a null pointer when the list is empty, so a missing crop fails at the
        // next check instead of reading out of bounds.
        const XmlElement* cropped = xml->descendants(QStringLiteral("a:srcRect")).value(0);
        QVERIFY(cropped);
        // Crop offsets are in thousandths of a percent: 12500 cuts 12.5 % from the left and 5000
        // cuts 5 % from the top.
        QCOMPARE(cropped->attribute(QStringLiteral("l")), QStringLiteral("12500"));
        QCOMPARE(cropped->attribute(QStringLiteral("t")), QStringLiteral("5000"));
        const XmlElement* gd = xml->descendants(QStringLiteral("a:gd")).value(0);
        QCOMPARE(gd->attribute(QStringLiteral("fmla")), QStringLiteral("val 12000"));
        // Cells come row by row, three to a row, so index 4 is row 1, column 1. Its 2 by 2 merge
        // also covers indexes 5, 7 and 8. Covered cells stay in the XML, marked hMerge when the
        // merge reaches them from the left, vMerge when from above, and both in the far corner.
        const auto cells = xml->descendants(QStringLiteral("a:tc"));
        QCOMPARE(cells.size(), 9);
        QCOMPARE(cells[4]->attribute(QStringLiteral("gridSpan")), QStringLiteral("2"));
        QCOMPARE(cells[4]->attribute(QStringLiteral("rowSpan")), QStringLiteral("2"));
        QCOMPARE(cells[5]->attribute(QStringLiteral("hMerge")), QStringLiteral("1"));
        QCOMPARE(cells[7]->attribute(QStringLiteral("vMerge")), QStringLiteral("1"));
        QCOMPARE(cells[8]->attribute(QStringLiteral("hMerge")), QStringLiteral("1"));
        QCOMPARE(cells[8]->attribute(QStringLiteral("vMerge")), QStringLiteral("1"));
    }

    // Presentation programs reject elements out of schema order, so edits made in any order
    // must land where the schema puts them.
    void edits_keep_schema_order() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        Shape text = slide.add_text_box({0, 0, 914400, 914400});
        Run run = text.text_frame().paragraph(0).add_run(QStringLiteral("x"));
        // The link is set first although its element comes last in a:rPr, and the colour is set
        // late although its element comes first. Code that merely appended would fail the
        // comparison below.
        run.set_hyperlink(QStringLiteral("https://example.com"));
        run.set_east_asian_font(QStringLiteral("A"));
        run.set_latin_font(QStringLiteral("B"));
        run.set_color(QStringLiteral("#123456"));
        run.set_underline(true);
        // Underlining is an attribute of a:rPr, so it adds no child here.
        QCOMPARE(child_names(run.properties()), QStringList({"a:solidFill", "a:latin", "a:ea", "a:hlinkClick"}));
        // add_run supplied the text before any property was set, yet a:rPr has to stand ahead of
        // a:t.
        QCOMPARE(child_names(run.element()), QStringList({"a:rPr", "a:t"}));

        Connector line = slide.add_connector(0, 0, 100, 100);
        line.set_tail_end(QStringLiteral("triangle"));
        // Inserts an element by bare name, between setter calls, to show that insert finds the
        // schema position too: after the dash, which does not exist yet, and before the arrow
        // ends.
        line.line().insert(QStringLiteral("a:round"));
        line.set_head_end(QStringLiteral("triangle"));
        line.set_line_dash(QStringLiteral("dash"));
        line.set_line(QStringLiteral("000000"), 12700);
        QCOMPARE(child_names(line.line()),
                 QStringList({"a:solidFill", "a:prstDash", "a:round", "a:headEnd", "a:tailEnd"}));
        QCOMPARE(child_names(*line.shape_properties()), QStringList({"a:xfrm", "a:prstGeom", "a:ln"}));

        Table table = slide.add_table(1, 1, {0, 0, 914400, 914400});
        TableCell cell = table.cell(0, 0);
        // The fill is set first but belongs after the four borders, and the borders are set
        // bottom, left, top, right while the schema wants left, right, top, bottom.
        cell.set_fill(QStringLiteral("#FFFFFF"));
        cell.set_border(CellEdge::Bottom, QStringLiteral("#000000"), 12700);
        cell.set_border(CellEdge::Left, QStringLiteral("#000000"), 12700);
        cell.set_border(CellEdge::Top, QStringLiteral("#000000"), 12700);
        cell.set_border(CellEdge::Right, QStringLiteral("#000000"), 12700);
        QCOMPARE(child_names(cell.properties()), QStringList({"a:lnL", "a:lnR", "a:lnT", "a:lnB", "a:solidFill"}));

        Paragraph p = text.text_frame().paragraph(0);
        // Space after is set first and space before last, with line spacing between them; the
        // schema order is line spacing, before, after. A space of zero still gets its element.
        p.set_space_after_points(10);
        p.set_line_spacing(1.1);
        p.set_space_before_points(0);
        QCOMPARE(child_names(p.properties()), QStringList({"a:lnSpc", "a:spcBef", "a:spcAft"}));
        Shape shape = slide.add_shape(ShapeGeometry::Rect, {0, 0, 10, 10});
        // Outline before fill is the reverse of the schema order, in which the fill precedes a:ln.
        shape.set_line(QStringLiteral("#000000"), 1);
        shape.set_fill(QStringLiteral("#FFFFFF"));
        QCOMPARE(child_names(*shape.shape_properties()), QStringList({"a:xfrm", "a:prstGeom", "a:solidFill", "a:ln"}));
        QCOMPARE(child_names(shape.element()), QStringList({"p:nvSpPr", "p:spPr", "p:style", "p:txBody"}));
    }

    // Angles are kept in 60000ths of a degree, brought into the range from 0 up to but not
    // including 21600000. For example -15 becomes 345, and 345 × 60000 = 20700000; 725 loses two
    // full turns, and 5 × 60000 = 300000.
    void rotation_is_normalised_data() {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<int>("expected");
        QTest::newRow("zero") << 0.0 << 0;
        QTest::newRow("negative") << -15.0 << 20700000;
        QTest::newRow("full turn") << 360.0 << 0;
        QTest::newRow("over a turn") << 725.0 << 300000;
        QTest::newRow("fraction") << 0.5 << 30000;
    }
    void rotation_is_normalised() {
        QFETCH(double, degrees);
        QFETCH(int, expected);
        Presentation presentation;
        Shape shape = presentation.add_slide().add_shape(ShapeGeometry::Rect, {0, 0, 10, 10});
        shape.set_rotation(degrees);
        QCOMPARE(shape.rotation_60000ths(), expected);
        // Tables are rotated as well because their transform is a different element: a graphic
        // frame holds it as p:xfrm, while an ordinary shape has a:xfrm inside its properties.
        Table table = presentation.slide(0).add_table(1, 1, {0, 0, 10, 10});
        table.set_rotation(degrees);
        QCOMPARE(table.transform().name(), QStringLiteral("p:xfrm"));
        QCOMPARE(table.rotation_60000ths(), expected);
    }

    // A connector is given by its two end points but stored as a frame with a non-negative size.
    // From (500, 800) to (100, 200) the frame starts at the smaller coordinates and measures 400
    // by 600, and the two flips record that the line runs leftwards and upwards.
    void connector_frame_and_flips() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        Connector back = slide.add_connector(500, 800, 100, 200);
        QCOMPARE(back.rect(), (EmuRect{100, 200, 400, 600}));
        QCOMPARE(back.transform().attribute(QStringLiteral("flipH")), QStringLiteral("1"));
        QCOMPARE(back.transform().attribute(QStringLiteral("flipV")), QStringLiteral("1"));
        // A level line has a frame of zero height, which is allowed, and equal y values do not
        // count as a flip.
        Connector forward = slide.add_connector(100, 200, 500, 200);
        QCOMPARE(forward.rect(), (EmuRect{100, 200, 400, 0}));
        QVERIFY(!forward.transform().has_attribute(QStringLiteral("flipH")));
        QCOMPARE(forward.preset_geometry(), QStringLiteral("line"));
    }

    // Local (0, 0) sits at the origin, so each point lands at origin + point × scale.
    void freeform_places_points_through_origin() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        // The points span x 300 to 1000 and y 200 to 900, so the local box is 700 by 700. Scaled
        // by 100 and 50 and moved by the origin, the frame is at (40000, 30000) and measures 70000
        // by 35000.
        Shape path = slide.add_freeform({{300, 500}, {700, 200}, {1000, 900}}, 10000, 20000, 100.0, 50.0);
        QCOMPARE(path.rect(), (EmuRect{10000 + 300 * 100, 20000 + 200 * 50, 700 * 100, 700 * 50}));
        const XmlElement* p = path.element().descendants(QStringLiteral("a:path")).value(0);
        QCOMPARE(p->attribute(QStringLiteral("w")), QStringLiteral("700"));
        QCOMPARE(p->attribute(QStringLiteral("h")), QStringLiteral("700"));
        const auto pts = p->descendants(QStringLiteral("a:pt"));
        QCOMPARE(pts.size(), 3);
        // Path points are relative to the box's corner, not to the origin: (300, 500) minus (300,
        // 200) gives (0, 300).
        QCOMPARE(pts[0]->attribute(QStringLiteral("x")), QStringLiteral("0"));
        QCOMPARE(pts[0]->attribute(QStringLiteral("y")), QStringLiteral("300"));
        // The path stays open here, with no a:close, and a single point is refused because it
        // makes no segment.
        QVERIFY(p->child(QStringLiteral("a:close")) == nullptr);
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, slide.add_freeform({{1, 1}}, 0, 0, 1, 1));
    }

    void table_merges_refuse_overlap_and_range() {
        Presentation presentation;
        Table table = presentation.add_slide().add_table(2, 3, {0, 0, 3000, 2000});
        // The column widths must add up to the frame's width exactly, with nothing lost in the
        // division.
        QCOMPARE(table.column_width(0) + table.column_width(1) + table.column_width(2), 3000);
        table.merge(0, 0, 0, 0);  // a single cell changes nothing
        QCOMPARE(table.cell(0, 0).grid_span(), 1);
        table.merge(0, 0, 1, 1);
        // The arguments are first row, first column, last row, last column. This merge shares cell
        // (1, 1) with the one above. The next one touches no merged cell and is refused because
        // row 2 does not exist in a table of two rows.
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, table.merge(1, 1, 1, 2));
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, table.merge(0, 2, 2, 2));
        // Changing one row's height must carry over to the frame, whose height stays the sum of
        // the rows.
        table.set_row_height(0, 500);
        QCOMPARE(table.rect().cy, 500 + table.row_height(1));
    }

    void invalid_values_are_refused() {
        Presentation presentation;
        // Both sides must lie between 914400 and 51206400 EMU, limits included. The refused calls
        // miss by one unit at either end, and the accepted call uses both limits at once.
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, presentation.set_slide_size(914399, 914400));
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, presentation.set_slide_size(914400, 51206401));
        presentation.set_slide_size(51206400, 914400);
        Slide& slide = presentation.add_slide();
        Shape shape = slide.add_shape(ShapeGeometry::Rect, {0, 0, 10, 10});
        // Five digits, a colour name, seven digits and a null string: a colour has to be exactly
        // six hex digits.
        for (const QString& bad :
             {QStringLiteral("#12345"), QStringLiteral("red"), QStringLiteral("#1234567"), QString()}) {
            QVERIFY_THROWS_EXCEPTION(OfficeValidationError, shape.set_fill(bad));
        }
        // Accepted input is tidied before it is stored: surrounding blanks and the hash go, and
        // the letters become upper case.
        QCOMPARE(shape.set_fill(QStringLiteral(" #a1b2c3 ")).attribute(QStringLiteral("val")),
                 QStringLiteral("A1B2C3"));
        // The .png ending does not help, since the content is not an image. Unusable content
        // raises a validation error and a file that cannot be opened an I/O error, so callers can
        // tell the two apart.
        const QString text_file = test::write_file(root_->file("not-image.png"), "plain text");
        QVERIFY_THROWS_EXCEPTION(OfficeValidationError, slide.add_picture(text_file, {0, 0, 10, 10}));
        QVERIFY_THROWS_EXCEPTION(OfficeIoError, slide.add_picture(root_->file("missing.png"), {0, 0, 10, 10}));
        // The refused pictures must leave nothing behind: the rectangle is still the slide's sole
        // shape.
        QCOMPARE(slide.shapes().size(), 1);
    }

    // Text with markup characters, emoji and bare spaces survives the round trip.
    void text_round_trips() {
        Presentation presentation;
        Slide& slide = presentation.add_slide();
        Shape box = slide.add_text_box({0, 0, 914400, 914400});
        Paragraph p = box.text_frame().paragraph(0);
        p.add_run(QStringLiteral("a < b & \"c\" 👜"));
        // A run made of nothing but spaces is easily lost as insignificant whitespace; the reader
        // must return all three.
        p.add_run(QStringLiteral("   "));
        // Control characters cannot stand in XML; they are written as Office escapes.
        Run control = p.add_run(QStringLiteral("x\x0by\x1b"));
        // Half a surrogate pair has no UTF-8 form. It is placed in an attribute, and the test asks
        // that the file still saves and validates; the font name is not compared.
        control.set_latin_font(QString(QChar(0xD800)) + QStringLiteral("z"));
        const QString path = root_->file("text.pptx");
        presentation.save(path);
        // The reader joins the runs and returns the escapes as written, so U+000B comes back as
        // the seven characters _x000B_, not as the control character.
        QCOMPARE(PptxReader(path).slide(0).shapes[0].text, QStringLiteral("a < b & \"c\" 👜   x_x000B_y_x001B_"));
        QCOMPARE(validate_pptx_file(path).slide_count, 1);
    }

    // Parts are written as UTF-8 straight from the tree; the bytes stay those of Qt's stream
    // writer for every character XML can carry, in text and in attribute values.
    void xml_bytes_match_stream_writer_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("markup") << QStringLiteral("a<b>&\"c\"'d\te\nf\r g  ");
        QString every;
        for (char16_t c : {u'\t', u'\n', u'\r'}) every += QChar(c);
        // The upper limit is U+FFFD because XML does not allow U+FFFE and U+FFFF. Surrogates are
        // skipped since they are not characters by themselves; the next row covers them in pairs.
        for (int c = 0x20; c <= 0xFFFD; ++c) {
            if (c < 0xD800 || c > 0xDFFF) every += QChar(char16_t(c));
        }
        QTest::newRow("every character of the basic plane") << every;
        QTest::newRow("pairs beyond it") << QStringLiteral("👜𠀀x\U0010FFFD\U00010000");
        QTest::newRow("Chinese and Latin-1") << QStringLiteral("头层牛皮 café ½ ☑");
        // Checks that an empty attribute is still written and that an element with empty text
        // takes the short closed form.
        QTest::newRow("empty") << QString();
    }
    void xml_bytes_match_stream_writer() {
        QFETCH(QString, value);
        // The tree keeps to the prefixes a, p and r, the ones stream_writer_bytes declares on the
        // root. The value is placed both in attributes and in text because the two need different
        // escapes: a raw tab or line break in an attribute would be read back as a space.
        XmlElement root(QStringLiteral("p:sld"));
        root.set_attribute(QStringLiteral("name"), value);
        XmlElement& tree = root.append(QStringLiteral("p:cSld")).append(QStringLiteral("p:spTree"));
        tree.append(QStringLiteral("a:off"))
            .set_attribute(QStringLiteral("x"), 12)
            .set_attribute(QStringLiteral("y"), -3);
        tree.append(QStringLiteral("a:avLst"));
        XmlElement& run = tree.append(QStringLiteral("a:r"));
        run.append(QStringLiteral("a:t")).set_text(value);
        // The schema wants a:rPr ahead of a:t, but that does not matter here, as both writers walk
        // the same tree.
        run.append(QStringLiteral("a:rPr")).set_attribute(QStringLiteral("r:id"), value);
        // Text together with a child element: the text has to come out before the child.
        XmlElement& mixed = tree.append(QStringLiteral("a:t"));
        mixed.set_text(value);
        mixed.append(QStringLiteral("a:br"));
        QCOMPARE(write_xml_document(root), stream_writer_bytes(root));
    }

    void large_deck_dedupes_media() {
        // The hues are 36 degrees apart, from 0 to 324, so the ten files differ in content. Equal
        // pictures would be merged and the media count would drop below 10.
        QStringList images;
        for (int i = 0; i < 10; ++i) {
            images.append(test::make_image(root_->file(QStringLiteral("img/%1.jpg").arg(i)), 320, 240, "JPEG",
                                           QColor::fromHsv(i * 36, 120, 200)));
        }
        Presentation presentation;
        QElapsedTimer timer;
        timer.start();
        test::build_large_deck(presentation, 200, images);
        const QString path = root_->file("large.pptx");
        const PptxFileVerification verification = save_presentation_atomic(presentation, path);
        // The time covers building, saving and verifying but not making the images. It is reported
        // and not checked, so a slow machine does not fail the test.
        qInfo("200 slides, 100 pictures: %lld ms, %lld bytes", timer.elapsed(), verification.size_bytes);
        QCOMPARE(verification.slide_count, 200);
        QCOMPARE(test::package_problems(path), QStringList());
        PptxReader reader(path);
        int media = 0;
        for (const QString& name : reader.member_names()) media += name.startsWith(QStringLiteral("ppt/media/"));
        // A hundred pictures on the slides but ten media parts: repeated use of an image must
        // point to one stored copy.
        QCOMPARE(media, 10);
        int pictures = 0;
        for (int i = 0; i < reader.slide_count(); ++i) {
            for (const ShapeInfo& s : reader.slide(i).shapes) pictures += s.is_picture;
        }
        QCOMPARE(pictures, 100);
    }

    // The checker itself must find the faults it is meant to find.
    void structural_check_finds_faults() {
        Presentation presentation;
        test::build_sample_deck(presentation, test::make_image(root_->file("a.png"), 40, 30, "PNG"),
                                test::make_image(root_->file("b.jpg"), 40, 30, "JPEG"));
        std::vector<ZipEntry> entries;
        for (ZipEntry& e : presentation.package_entries()) {
            // Dropping the image leaves the slide's relationship pointing at nothing; dropping
            // viewProps.xml leaves its content type override without a part.
            if (e.name == QStringLiteral("ppt/media/image1.png") || e.name == QStringLiteral("ppt/viewProps.xml"))
                continue;
            if (e.name == QStringLiteral("ppt/slides/slide1.xml")) {
                // Shape 3 takes the id of shape 2, and one colour loses its last digit.
                e.data.replace("id=\"3\"", "id=\"2\"");
                e.data.replace("val=\"6F7D5C\"", "val=\"6F7D5\"");
            }
            entries.push_back(e);
        }
        entries.push_back({QStringLiteral("extra.bin"), "x", true});
        const QString path = root_->file("faulty.pptx");
        write_zip(path, entries);
        const QString problems = test::package_problems(path).join(u'\n');
        QVERIFY2(problems.contains(QStringLiteral("missing part: ../media/image1.png")), qPrintable(problems));
        QVERIFY2(problems.contains(QStringLiteral("override names a missing part: ppt/viewProps.xml")),
                 qPrintable(problems));
        QVERIFY2(problems.contains(QStringLiteral("duplicate shape id 2")), qPrintable(problems));
        // The blank after 6F7D5 matters: without it the check would also match the full value
        // 6F7D5C.
        QVERIFY2(problems.contains(QStringLiteral("colour 6F7D5 ")), qPrintable(problems));
        QVERIFY2(problems.contains(QStringLiteral("part without content type: extra.bin")), qPrintable(problems));
    }

private:
    std::unique_ptr<test::TempDataRoot> root_;
};

// The class with Q_OBJECT is defined in this .cpp, so moc's output has to be included here, after
// the class is complete.
QTEST_MAIN(TestPresentation)
#include "tst_presentation.moc"
