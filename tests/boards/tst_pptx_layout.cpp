/*
 * Builds single board cards from plain records and checks the list of parts that
 * BoardCardItem::editable_pptx_layout() returns for them. Most tests follow one path: card() makes
 * the record, the item is constructed from it, and the helpers pick parts out by name and turn
 * their rect lists into QRectF values. Positions in those parts are relative to the card, so the
 * record's own x and y do not show up in the expected numbers. The last test puts an item in a
 * scene and checks editable_pptx_record(), which adds the placement. The tests share no state and
 * can run in any order.
 */
#include <QGraphicsScene>
#include <QTest>

#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "library/theme.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Entries in extra are inserted last, so they can replace a default such as x or id as well as add
// keys like title or text_content. The data and style maps go in whole, under their own keys.
QVariantMap card(const QString& kind, double width, double height, const QVariantMap& data = {},
                 const QVariantMap& style = {}, const QVariantMap& extra = {}) {
    QVariantMap record{{"id", "c1"},       {"item_type", kind},       {"x", 40.0},     {"y", 60.0}, {"width", width},
                       {"height", height}, {"structured_data", data}, {"style", style}};
    for (auto it = extra.begin(); it != extra.end(); ++it) record.insert(it.key(), it.value());
    return record;
}

// Keeps layout order, so an index into the result is the order in which the parts are listed. The
// series and gallery tests rely on this when they take the first or fourth picture.
QList<QVariantMap> parts_named(const QVariantList& layout, const QString& part) {
    QList<QVariantMap> found;
    for (const QVariant& p : layout) {
        if (p.toMap().value("part").toString() == part) found.append(p.toMap());
    }
    return found;
}

// A wrong count only logs a warning and does not fail the test by itself. With no match the result
// is an empty map, with several it is the first one, and the caller's comparison then has to catch
// the difference.
QVariantMap only(const QVariantList& layout, const QString& part) {
    const QList<QVariantMap> found = parts_named(layout, part);
    if (found.size() != 1) qWarning() << "parts named" << part << ":" << found.size();
    return found.value(0);
}

// The list holds x, y, width and height, not two corners. Anything other than four entries gives a
// null rectangle, so a missing part compares as 0 by 0 at the origin.
QRectF rect_of(const QVariantMap& part) {
    const QVariantList r = part.value("rect").toList();
    return r.size() == 4 ? QRectF(r[0].toDouble(), r[1].toDouble(), r[2].toDouble(), r[3].toDouble()) : QRectF();
}

// Names count from zero: attachments(5) gives p0.png to p4.png, which lets a test tell from the
// path which picture landed in which cell.
QVariantList attachments(int count) {
    QVariantList list;
    for (int i = 0; i < count; ++i) list.append(QVariantMap{{"attachment_path", QStringLiteral("p%1.png").arg(i)}});
    return list;
}

// No file has to exist under this folder. The prefix only shows that the path in a picture part
// went through the resolver instead of being the bare attachment name.
BoardAttachmentResolver folder_resolver() {
    return [](const QString& name) { return QStringLiteral("/pictures/") + name; };
}

}  // namespace

class TestPptxLayout : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once before the first test function.
    void initTestCase() { register_font_substitutions(); }

    void kinds_drawn_by_the_exporter_have_no_parts_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"arrow", "table", "asset_image", "external_image", "brush_stroke", "todo"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    // The card has a title, so an empty layout cannot be explained by a card with nothing to
    // write.
    void kinds_drawn_by_the_exporter_have_no_parts() {
        QFETCH(QString, kind);
        const BoardCardItem item(card(kind, 200, 120, {}, {}, {{"title", "标题"}}));
        QVERIFY(item.editable_pptx_layout().isEmpty());
    }

    void free_text_without_frame_is_only_its_text_data() {
        QTest::addColumn<QString>("content");
        QTest::newRow("text") << QStringLiteral("第一行\n第二行");
        QTest::newRow("empty") << QString();
    }
    // Both halves of the frame are off here: the fill has alpha 00, and the border has width 0
    // although its colour is opaque. Only then is the background part left out. The empty row
    // checks that the text part stays even when there is nothing in it.
    void free_text_without_frame_is_only_its_text() {
        QFETCH(QString, content);
        const BoardCardItem item(card("free_text", 240, 80, {},
                                      {{"background_color", "#00000000"},
                                       {"border_color", "#FF222222"},
                                       {"border_width", 0},
                                       {"font_size", 24},
                                       {"font_family", "KaiTi"},
                                       {"alignment", "right"},
                                       {"letter_spacing", 1.5}},
                                      {{"text_content", content}}));
        const QVariantList layout = item.editable_pptx_layout();
        QCOMPARE(layout.size(), 1);
        const QVariantMap text = layout[0].toMap();
        QCOMPARE(text.value("part").toString(), QStringLiteral("free_text"));
        QCOMPARE(text.value("text").toString(), content);
        // The text is inset by 5 at the sides and 4 at top and bottom: 240 - 10 = 230 and 80 - 8 =
        // 72.
        QCOMPARE(rect_of(text), QRectF(5, 4, 230, 72));
        QCOMPARE(text.value("font_size").toDouble(), 24.0);
        QCOMPARE(text.value("font_family").toString(), QStringLiteral("KaiTi"));
        QCOMPARE(text.value("alignment").toString(), QStringLiteral("right"));
        QCOMPARE(text.value("letter_spacing").toDouble(), 1.5);
    }

    // The fill is fully transparent again, but the style sets no border width and the border
    // colour has alpha 80, so it is half visible. That is enough for a background part, which
    // keeps both colours in #AARRGGBB form and takes the corner radius of 7 without the style
    // asking for it.
    void free_text_with_a_visible_border_gets_a_background() {
        const BoardCardItem item(
            card("free_text", 240, 80, {}, {{"background_color", "#00000000"}, {"border_color", "#80FF0000"}}));
        const QVariantList layout = item.editable_pptx_layout();
        QCOMPARE(layout.size(), 2);
        const QVariantMap background = only(layout, "background");
        QCOMPARE(background.value("border").toString(), QStringLiteral("#80FF0000"));
        QCOMPARE(background.value("fill").toString(), QStringLiteral("#00000000"));
        QCOMPARE(background.value("radius").toDouble(), 7.0);
    }

    // The number in the title comes from the length of child_ids. None of the three children
    // exists as an item here, so the count does not depend on finding them.
    void column_counts_its_children() {
        const BoardCardItem item(card("column", 300, 500, {{"child_ids", QVariantList{"a", "b", "c"}}}));
        const QVariantList layout = item.editable_pptx_layout();
        QCOMPARE(layout.size(), 3);
        QCOMPARE(only(layout, "background").value("radius").toDouble(), 9.0);
        const QVariantMap title = only(layout, "column_title");
        QCOMPARE(title.value("text").toString(), QStringLiteral("栏目  ·  3"));
        QCOMPARE(rect_of(title), QRectF(14, 10, 272, 30));
        const QVariantMap content = only(layout, "column_content");
        // The content area starts at 48, below the title that ends at 40, and keeps 10 free at the
        // sides and bottom: 300 - 20 = 280 wide and 500 - 48 - 10 = 442 high.
        QCOMPARE(rect_of(content), QRectF(10, 48, 280, 442));
        QCOMPARE(content.value("fill").toString(), QStringLiteral("#5AFFFFFF"));
        QVERIFY(content.value("dashed").toBool());
    }

    // Each row is one rule for what the body says: a prompt when there is no text, the address
    // before the text for a url, and the filled fields appended line by line for a material.
    void body_text_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("extra");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("body");
        QTest::newRow("empty note") << "note" << QVariantMap{} << QVariantMap{} << QStringLiteral("双击编辑");
        QTest::newRow("url shows its address")
            << "url" << QVariantMap{{"source_url", "https://example.com/a"}, {"text_content", "说明"}} << QVariantMap{}
            << QStringLiteral("https://example.com/a");
        QTest::newRow("url without address keeps its text")
            << "url" << QVariantMap{{"text_content", "说明"}} << QVariantMap{} << QStringLiteral("说明");
        // The empty field gives no line at all. The name comes before the thickness although a
        // QVariantMap sorts its keys the other way round, so the order of the lines cannot come
        // from iterating the map.
        QTest::newRow("material fields follow the text")
            << "material" << QVariantMap{{"text_content", "手感软"}}
            << QVariantMap{{"材质名称", "头层牛皮"}, {"供应商", ""}, {"厚度", "1.2mm"}}
            << QStringLiteral("手感软\n材质名称：头层牛皮\n厚度：1.2mm");
    }
    void body_text() {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, extra);
        QFETCH(QVariantMap, data);
        QFETCH(QString, body);
        const BoardCardItem item(card(kind, 260, 200, data, {}, extra));
        QCOMPARE(only(item.editable_pptx_layout(), "body").value("text").toString(), body);
    }

    void material_gallery_cells() {
        BoardCardItem item(card("material", 300, 400, {{"material_images", attachments(5)}}), {}, folder_resolver());
        const QVariantList layout = item.editable_pptx_layout();
        const QVariantMap gallery = only(layout, "gallery_background");
        // The gallery is 120 high and ends 13 above the card's bottom edge, 400 - 13 = 387, so its
        // top is at 267. With 15 free on each side the width is 300 - 30 = 270.
        QCOMPARE(rect_of(gallery), QRectF(15, 387 - 120, 270, 120));
        for (int i = 0; i < 5; ++i) {
            const QVariantMap cell = only(layout, QStringLiteral("gallery_cell_%1").arg(i));
            const QRectF r = rect_of(cell);
            // Two columns with a gap of 7 before, between and after them: (270 - 3 * 7) / 2 =
            // 124.5. Cell 3 is therefore in column 1, row 1, at left 153.5 and top 323.
            QCOMPARE(r.width(), 124.5);
            QCOMPARE(r.height(), 42.0);
            QCOMPARE(r.left(), 15 + 7 + (i % 2) * (124.5 + 7));
            QCOMPARE(r.top(), 267 + 7 + (i / 2) * (42.0 + 7));
        }
        // Three rows of 42 do not fit in 120: the last row runs past the gallery, as on the canvas.
        QVERIFY(rect_of(only(layout, "gallery_cell_4")).bottom() > rect_of(gallery).bottom());
        const QList<QVariantMap> pictures = parts_named(layout, "card_picture");
        QCOMPARE(pictures.size(), 5);
        QCOMPARE(pictures[3].value("index").toInt(), 3);
        QCOMPARE(pictures[3].value("path").toString(), QStringLiteral("/pictures/p3.png"));
        // Pictures and cells are separate parts. The picture's rect equals the whole cell here,
        // unlike in the series plan, where it is inset.
        QCOMPARE(rect_of(pictures[3]), rect_of(only(layout, "gallery_cell_3")));
        // The body ends above the gallery.
        QCOMPARE(rect_of(only(layout, "body")).bottom(), 387.0 - 130.0);
    }

    // Only the usage scenes have pictures, and only one text field is filled, so the same card
    // shows both the filled and the empty form of sections and fields.
    void series_plan_cells() {
        QVariantMap sections{{"usage_scenes", attachments(4)}};
        BoardCardItem item(card("series_plan", 400, 2400, {{"section_images", sections}, {"目标客群", "都市通勤"}}), {},
                           folder_resolver());
        const QVariantList layout = item.editable_pptx_layout();
        // Content 370 wide: three columns of (370 - 12) / 3.
        const QList<QVariantMap> cells = parts_named(layout, "image_cell_0") + parts_named(layout, "image_cell_3");
        // Exactly two means that image_cell_0 and image_cell_3 occur once each. A section without
        // pictures that still produced numbered cells would raise the count.
        QCOMPARE(cells.size(), 2);
        const QRectF first = rect_of(cells[0]);
        const QRectF fourth = rect_of(cells[1]);
        QCOMPARE(first.width(), (370.0 - 12) / 3);
        QCOMPARE(first.height(), 76.0);
        QCOMPARE(fourth.left(), first.left());
        // The fourth picture wraps to the second row: a cell of 76 plus a gap of 6 makes the step
        // of 82.
        QCOMPARE(fourth.top(), first.top() + 82);
        QCOMPARE(rect_of(parts_named(layout, "card_picture")[0]), first.adjusted(4, 4, -4, -4));
        // Every section, with images or not, ends in its dashed add cell.
        const QList<QVariantMap> adds = parts_named(layout, "image_placeholder_text");
        QCOMPARE(adds.size(), SERIES_IMAGE_FIELD_MAP.size());
        for (const QVariantMap& add : adds) QCOMPARE(add.value("text").toString(), QStringLiteral("＋ 添加图片"));
        int dashed = 0;
        for (const QVariant& p : layout) {
            const QVariantMap part = p.toMap();
            // The label part is called image_placeholder_text and shares this prefix, so the kind
            // has to be tested as well or the labels would be counted as add cells.
            if (part.value("part").toString().startsWith("image_placeholder_") && part.value("kind") == "shape") {
                QVERIFY(part.value("dashed").toBool());
                ++dashed;
            }
        }
        QCOMPARE(dashed, SERIES_IMAGE_FIELD_MAP.size());
        // The add cell of the usage scenes follows its four pictures: second row, second column.
        const int usage_field = int(SERIES_VISIBLE_FIELDS.indexOf(QStringLiteral("使用场景")));
        const QVariantMap usage_add = only(layout, QStringLiteral("image_placeholder_%1").arg(usage_field));
        QCOMPARE(rect_of(usage_add).left(), first.left() + first.width() + 6);
        QCOMPARE(rect_of(usage_add).top(), first.top() + 82);
        // A filled field shows its value, an empty one a dash.
        const QList<QVariantMap> values = parts_named(layout, "field_value");
        QCOMPARE(values.size(), SERIES_VISIBLE_FIELDS.size());
        for (const QVariantMap& value : values) {
            // The part's index is the field's position in the visible list, which ties a value
            // back to its field whatever order the parts come in.
            const QString field = SERIES_VISIBLE_FIELDS.value(value.value("index").toInt());
            QCOMPARE(value.value("text").toString(),
                     field == QStringLiteral("目标客群") ? QStringLiteral("都市通勤") : QStringLiteral("—"));
        }
    }

    // The card is too low to leave any room for the body. The height stops at zero instead of
    // going negative, and the part is still listed.
    void a_low_card_gets_a_body_of_height_zero() {
        const BoardCardItem item(card("note", 200, 40, {}, {}, {{"text_content", "放不下"}}));
        QCOMPARE(rect_of(only(item.editable_pptx_layout(), "body")).height(), 0.0);
    }

    void group_frame_is_background_and_title() {
        const BoardCardItem item(card("group_frame", 400, 300, {}, {{"line", "dashed"}}, {{"title", "分组"}}));
        const QVariantList layout = item.editable_pptx_layout();
        QCOMPARE(layout.size(), 2);
        const QVariantMap background = only(layout, "background");
        // The palette's fill alpha of 0.45 stays in the colour.
        QCOMPARE(background.value("fill").toString(), QStringLiteral("#73F0EADF"));
        QVERIFY(background.value("dashed").toBool());
        QCOMPARE(only(layout, "title").value("text").toString(), QStringLiteral("分组"));
    }

    void text_colour_follows_the_fill() {
        // A dark colour card writes white text unless the style names a colour.
        const BoardCardItem dark(card("color", 240, 420, {{"HEX", "#202020"}}));
        // The computed colour comes with its alpha pair in front. A colour named in the style is
        // passed on exactly as written, in lower case and without alpha, as the second card shows.
        QCOMPARE(only(dark.editable_pptx_layout(), "title").value("color").toString(), QStringLiteral("#FFFFFFFF"));
        const BoardCardItem styled(card("color", 240, 420, {{"HEX", "#202020"}}, {{"text_color", "#ff8800"}}));
        QCOMPARE(only(styled.editable_pptx_layout(), "title").value("color").toString(), QStringLiteral("#ff8800"));
    }

    // The scene position set here replaces the x and y of the record, and the scene owns the item
    // once it is added, so nothing deletes it by hand.
    void export_record_places_a_rotated_card_by_its_centre() {
        QGraphicsScene scene;
        auto* item = new BoardCardItem(card("note", 200, 100, {}, {}, {{"title", "便签"}}));
        scene.addItem(item);
        item->setPos(100, 50);
        item->setRotation(90);
        const QVariantMap record = item->editable_pptx_record();
        // Rotating about the top-left corner by 90° puts the centre at (100 - 50, 50 + 100).
        QCOMPARE(record.value("_export_center_x").toDouble(), 50.0);
        QCOMPARE(record.value("_export_center_y").toDouble(), 150.0);
        // The export position is the top-left corner of the unrotated card around the same centre:
        // 50 - 200 / 2 = -50 and 150 - 100 / 2 = 100. The rotation is given separately, so a
        // reader that turns a shape about its centre gets the card back in place.
        QCOMPARE(record.value("_export_x").toDouble(), -50.0);
        QCOMPARE(record.value("_export_y").toDouble(), 100.0);
        QCOMPARE(record.value("_export_rotation").toDouble(), 90.0);
        QCOMPARE(record.value("_export_layout").toList(), item->editable_pptx_layout());
    }
};

// The class is declared in a .cpp file, so the generated .moc has to be included at the end for
// its Q_OBJECT code to be compiled in.
QTEST_MAIN(TestPptxLayout)
#include "tst_pptx_layout.moc"
