/*
 * Builds single board cards from hand-made records, paints them into an off-screen image and
 * checks pixel colours, clickable regions and sampled colours. The helpers at the top make the
 * record, the picture files and the attachment resolver, while render() paints the card and the
 * pixel probes read the result in card coordinates. Some tests skip painting and ask the card
 * directly for its palette, text colour or picture entries. Where hit regions or sampled colours
 * are checked, a render() comes first. The picture files live under one temporary root shared by
 * all tests of the class, so later tests can overwrite files of the same name.
 */
#include <QApplication>
#include <QDir>
#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QTest>

#include "boards/board_card_item.h"
#include "boards/board_picture_cache.h"
#include "boards/card_kinds.h"
#include "core/image_codec.h"
#include "library/theme.h"
#include "test_support.h"

using namespace qimu;

namespace {

// Builds the minimal record a card needs. Position 0, 0 matters: for a card without a parent,
// scene and card coordinates then coincide, so tests can pass card points to color_at_scene().
// Fields outside structured_data and style, such as attachment_path or text_content, are inserted
// by the tests afterwards.
QVariantMap card(const QString& kind, double width, double height, const QVariantMap& data = {},
                 const QVariantMap& style = {}) {
    return {{"id", "c1"},       {"item_type", kind},       {"x", 0.0},      {"y", 0.0}, {"width", width},
            {"height", height}, {"structured_data", data}, {"style", style}};
}

// The card painted at 100 % with its top-left corner at (8, 8) of the picture, the way the canvas
// shows it, pictures decoded and settled.
QImage render(BoardCardItem& item, const QColor& background = Qt::white) {
    // Paints onto a fresh image on each call, so nothing from the first pass can show through in
    // the second.
    auto once = [&] {
        // The 16 extra pixels are an 8 px margin on both sides. A 300 x 120 card gives a 316 x 136
        // image, with the card covering columns 8 to 307. Selection outlines and handles that
        // reach past the card edge stay visible in this margin.
        QImage image(int(item.rect().width()) + 16, int(item.rect().height()) + 16,
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(background);
        QPainter painter(&image);
        painter.translate(8, 8);
        // The option keeps its default state, so a card drawn as selected has to take that from
        // the item itself, not from the option.
        QStyleOptionGraphicsItem option;
        item.paint(&painter, &option, nullptr);
        return image;
    };
    // The first picture is thrown away. This pass makes the card ask for its pictures; the wait
    // lets decoding finish, for at most 20 seconds, and the second pass draws with the results.
    once();
    BoardCardItem::picture_cache()->wait_idle(20000);
    return once();
}

// Reads the pixel at a card point by adding the 8 px margin of render(). Coordinates are cut to
// whole numbers, so (299.9, 75) reads image column 307. Points from -8 up to 7 px past the card's
// far edge stay inside the picture; beyond that QImage returns an invalid colour.
QColor at(const QImage& image, QPointF card_point) {
    return image.pixelColor(int(card_point.x()) + 8, int(card_point.y()) + 8);
}

// Compares red, green and blue separately and ignores alpha. The default tolerance of 40 leaves
// room for antialiasing and scaling; tests that must tell similar colours apart pass a smaller
// one.
bool close_to(const QColor& a, const QColor& b, int tolerance = 40) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Any pixel within `radius` of the point close to the colour.
bool near_color(const QImage& image, QPointF card_point, const QColor& color, int radius = 2, int tolerance = 40) {
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if (close_to(at(image, card_point + QPointF(dx, dy)), color, tolerance)) return true;
    return false;
}

// The attachment folder as the store resolves it: a name that stays inside and names a file.
BoardAttachmentResolver folder_resolver(const QString& folder) {
    // Returns an empty string for a refused name. The path is cleaned before the prefix test, so
    // ".." steps are already resolved: "../outside/private.png" becomes a sibling of the root and
    // fails. An absolute name is appended below the root, where no such file exists.
    return [folder](const QString& name) -> QString {
        const QString root = QDir(folder).canonicalPath();
        const QString path = QDir::cleanPath(root + QLatin1Char('/') + name);
        // The slash in the prefix is needed, otherwise a sibling folder whose name merely begins
        // with the root's name would pass.
        if (!path.startsWith(root + QLatin1Char('/')) || !QFileInfo(path).isFile()) return {};
        return path;
    };
}

// Hands the path back so that a test can write the file and keep its location in one statement.
QString write_png(const QString& path, const QImage& image) {
    test::write_file(path, encode_png(image));
    return path;
}

// Two flat colours make it easy to tell which side of a picture a probe hit. The right part takes
// the remainder of the division, so an odd width leaves no unpainted column: width 5 splits into 2
// and 3.
QImage halves(int width, int height, QColor left, QColor right) {
    QImage image(width, height, QImage::Format_RGBA8888);
    QPainter p(&image);
    p.fillRect(0, 0, width / 2, height, left);
    p.fillRect(width / 2, 0, width - width / 2, height, right);
    return image;
}

// The names match no file written by these tests, so the resolver rejects them and the pictures
// fail to load. Layout and click behaviour can then be checked without real files, and the number
// in the name tells which entry was hit.
QVariantList missing_images(int count) {
    QVariantList list;
    for (int i = 0; i < count; ++i) list.append(QVariantMap{{"attachment_path", QString("missing-%1.png").arg(i)}});
    return list;
}

}  // namespace

// Each test slot with a matching _data slot runs once per row of that table. The values of a row
// must be streamed in the order in which the columns were added.
class TestCardPainting : public QObject {
    Q_OBJECT
    test::TempDataRoot root_;
    // Folder handed to folder_resolver(). Files placed elsewhere under root_ count as outside it.
    QString attachments_;

private slots:
    // Qt Test runs this before the first test. Fonts are set up before any card draws text, and
    // the folder must exist because canonicalPath() returns an empty string for a missing
    // directory.
    void initTestCase() {
        register_font_substitutions();
        attachments_ = root_.file("attachments");
        QDir().mkpath(attachments_);
    }

    void palette_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("style");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QString>("fill");  // #AARRGGBB
        QTest::addColumn<QString>("border");
        // Border expected wherever the style does not set one.
        const QString B = "#ffb9b2a7";
        QTest::newRow("note") << "note" << QVariantMap{} << QVariantMap{} << "#fffff1a8" << B;
        QTest::newRow("todo") << "todo" << QVariantMap{} << QVariantMap{} << "#fffffdf8" << B;
        QTest::newRow("column") << "column" << QVariantMap{} << QVariantMap{} << "#fff3f0ea" << B;
        QTest::newRow("table") << "table" << QVariantMap{} << QVariantMap{} << "#ffffffff" << B;
        QTest::newRow("material") << "material" << QVariantMap{} << QVariantMap{} << "#fffffefc" << B;
        QTest::newRow("colour without HEX") << "color" << QVariantMap{} << QVariantMap{} << "#ffb98367" << B;
        QTest::newRow("colour HEX") << "color" << QVariantMap{} << QVariantMap{{"HEX", "#102030"}} << "#ff102030" << B;
        // A blank background_color gives a text card the default fill, whereas for free text a
        // blank value means transparent and only a missing key gives the default. These rows and
        // the free text rows below keep the two meanings apart.
        QTest::newRow("text blank background_color")
            << "text" << QVariantMap{{"background_color", ""}} << QVariantMap{} << "#fffff1a8" << B;
        QTest::newRow("text background_color wins over background")
            << "text" << QVariantMap{{"background_color", "#abcdef"}, {"background", "#000000"}} << QVariantMap{}
            << "#ffabcdef" << B;
        QTest::newRow("free text without key") << "free_text" << QVariantMap{} << QVariantMap{} << "#fffff1a8" << B;
        QTest::newRow("free text blank is transparent")
            << "free_text" << QVariantMap{{"background_color", ""}, {"border_color", ""}} << QVariantMap{}
            << "#00000000"
            << "#00000000";
        QTest::newRow("background overrides")
            << "url" << QVariantMap{{"background", "#010203"}, {"border", "#ff0000"}} << QVariantMap{} << "#ff010203"
            << "#ffff0000";
        // Opacity changes only the alpha: the fill keeps its red, green and blue, and just the
        // leading byte drops to 00.
        QTest::newRow("group frame opacity 0")
            << "group_frame" << QVariantMap{{"opacity", 0}} << QVariantMap{} << "#00f0eadf" << B;
    }
    void palette() {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, style);
        QFETCH(QVariantMap, data);
        QFETCH(QString, fill);
        QFETCH(QString, border);
        BoardCardItem item(card(kind, 280, 180, data, style));
        const auto [f, b] = item._palette();
        // HexArgb includes the alpha byte; the plain name() would hide the difference between an
        // opaque and a transparent fill.
        QCOMPARE(f.name(QColor::HexArgb), fill);
        QCOMPARE(b.name(QColor::HexArgb), border);
    }

    void group_frame_default_alpha() {
        BoardCardItem item(card("group_frame", 280, 180));
        // Compared with a margin because alpha is stored in integer steps. In 8 bits, 0.45 becomes
        // 115 / 255 = 0.451, which is not exactly 0.45.
        QVERIFY(qAbs(item._palette().first.alphaF() - 0.45) < 0.01);
    }

    void text_colour_data() {
        QTest::addColumn<QVariantMap>("style");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<bool>("lightness_only");
        QTest::addColumn<QString>("expected");
        // Without a usable configured colour the fill's lightness decides: #202020 has lightness
        // 32 and gets white, while #B98367 has 144 and gets the dark #242424.
        QTest::newRow("dark colour card: white") << QVariantMap{} << "#202020" << false << "#ffffff";
        QTest::newRow("default colour card: dark") << QVariantMap{} << "#B98367" << false << "#242424";
        QTest::newRow("configured text colour")
            << QVariantMap{{"text_color", "#ff0000"}} << "#202020" << false << "#ff0000";
        QTest::newRow("colour when text_color blank")
            << QVariantMap{{"text_color", ""}, {"color", "#00ff00"}} << "#202020" << false << "#00ff00";
        QTest::newRow("unparsable falls back")
            << QVariantMap{{"text_color", "nonsense"}} << "#202020" << false << "#ffffff";
        // The same configured red as in the earlier row is ignored here, because the last argument
        // makes lightness the only criterion.
        QTest::newRow("series plan: lightness only")
            << QVariantMap{{"text_color", "#ff0000"}} << "#202020" << true << "#ffffff";
    }
    void text_colour() {
        QFETCH(QVariantMap, style);
        QFETCH(QString, hex);
        QFETCH(bool, lightness_only);
        QFETCH(QString, expected);
        BoardCardItem item(card("color", 280, 600, {{"HEX", hex}}, style));
        // The card's own fill is passed in, so the result depends on both the HEX value and the
        // style of the row.
        QCOMPARE(item.framed_text_color(item._palette().first, lightness_only).name(), expected);
    }

    void colour_card_draws_white_text_on_dark() {
        BoardCardItem dark(card("color", 280, 600, {{"HEX", "#101010"}, {"颜色名称", "墨黑"}}));
        const QImage image = render(dark);
        // The strip starts 15 px inside the card, clear of the white margin render() leaves around
        // it. The fill #101010 has lightness 16, so a pixel above 200 has to come from something
        // drawn on top, here the text.
        QImage band = image.copy(8 + 15, 8 + 13, 250, 30);
        bool white = false;
        for (int y = 0; y < band.height() && !white; ++y)
            for (int x = 0; x < band.width() && !white; ++x) white = band.pixelColor(x, y).lightness() > 200;
        QVERIFY(white);
    }

    void gallery_grid() {
        BoardCardItem item(card("material", 330, 400, {{"material_images", missing_images(4)}}), {},
                           folder_resolver(attachments_));
        render(item);
        QCOMPARE(item._gallery_hit_regions.size(), 4);
        // Band 300 wide: 3 columns, 2 rows for 4 + 1 cells; band 120 high at the bottom.
        const double cell_width = (300 - 28) / 3.0, cell_height = (120 - 21) / 2.0, band_top = 387 - 120;
        // Index 3 is the fourth picture, which wraps to the first column of the second row: left
        // 15 + 7 = 22, top 267 + 7 + 49.5 + 7 = 330.5.
        const QRectF third = item._gallery_hit_regions[3].rect;
        QCOMPARE(third, QRectF(22, band_top + 7 + cell_height + 7, cell_width, cell_height));
        QCOMPARE(item._gallery_hit_regions[1].rect.left(), 22 + cell_width + 7);
        QCOMPARE(item._gallery_hit_regions[2].context, (QVariantList{"material_images", 2}));
        // A failed picture is still clickable as that image.
        const auto hit = item.image_descriptor_at(third.center());
        QVERIFY(hit);
        QCOMPARE(hit->descriptor.value("attachment_path").toString(), QStringLiteral("missing-3.png"));
        QVERIFY(!item.image_descriptor_at(QPointF(5, 5)));
        // The cell can be clicked, but without decoded pixels there is no colour to sample.
        QVERIFY(!item.color_at_scene(third.center()));
        QVERIFY(item._series_add_regions.isEmpty());
    }

    void descriptor_entries_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QVariantList>("contexts");
        // Only maps with a non-null asset_id or a non-empty attachment_path count as pictures. In
        // b_list the null id and the bare number 5 are skipped, yet the last entry keeps its
        // original index 3. Contexts must point into the stored list, so indices are not
        // renumbered.
        QVariantMap any{{"b_list", QVariantList{QVariantMap{{"asset_id", 3}}, QVariantMap{{"asset_id", QVariant()}}, 5,
                                                QVariantMap{{"attachment_path", "x.png"}}}},
                        {"a_list", QVariantList{QVariantMap{{"attachment_path", ""}}, QVariantMap{{"asset_id", 1}}}}};
        QTest::newRow("other kinds: lists in key order, maps with a picture")
            << "note" << any
            << QVariantList{QVariantList{"a_list", 1}, QVariantList{"b_list", 0}, QVariantList{"b_list", 3}};
        QTest::newRow("material: its list only")
            << "material" << QVariantMap{{"material_images", missing_images(2)}, {"other", missing_images(1)}}
            << QVariantList{QVariantList{"material_images", 0}, QVariantList{"material_images", 1}};
        // QVariantMap sorts its keys, so iterating this map would give colors before positioning.
        // The expected order puts positioning first, which shows that a fixed section order is
        // used and not the map's own.
        QVariantMap series{{"series_images", missing_images(1)},
                           {"section_images", QVariantMap{{"sku", missing_images(1)},
                                                          {"colors", missing_images(1)},
                                                          {"positioning", missing_images(1)}}}};
        QTest::newRow("series: legacy first, sections in order, sku hidden")
            << "series_plan" << series
            << QVariantList{QVariantList{"series_images", 0}, QVariantList{"section_images", "positioning", 0},
                            QVariantList{"section_images", "colors", 0}};
    }
    void descriptor_entries() {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, data);
        QFETCH(QVariantList, contexts);
        BoardCardItem item(card(kind, 470, 2000, data));
        QVariantList got;
        // The context is itself a QVariantList. Without the QVariant wrapper, append() would pick
        // the overload that joins two lists, and the contexts would be flattened into one.
        for (const auto& entry : item._image_descriptor_entries(kind)) got.append(QVariant(entry.context));
        QCOMPARE(got, contexts);
    }

    void series_plan_regions() {
        BoardCardItem empty(card("series_plan", 470, 300));
        render(empty);
        QStringList sections;
        // An empty plan still offers one add tile per visible section, in display order, and sku
        // is not among them.
        for (const auto& [rect, key] : empty._series_add_regions) sections.append(key);
        QCOMPARE(sections, (QStringList{"positioning", "usage_scenes", "bag_shapes", "colors", "materials", "hardware",
                                        "graphics"}));
        QVERIFY(empty._gallery_hit_regions.isEmpty());

        QVariantMap data{{"series_images", missing_images(2)},
                         {"section_images", QVariantMap{{"positioning", missing_images(3)}}}};
        BoardCardItem plan(card("series_plan", 470, 300, data), {}, folder_resolver(attachments_));
        render(plan);
        QVariantList contexts;
        for (const auto& region : plan._gallery_hit_regions) contexts.append(QVariant(region.context));
        // Painted regions list the section's pictures before the older series_images, the reverse
        // of the order _image_descriptor_entries() gives. Both groups share the positioning grid:
        // 3 + 2 pictures fill five cells ahead of the add tile.
        QCOMPARE(contexts, (QVariantList{QVariantList{"section_images", "positioning", 0},
                                         QVariantList{"section_images", "positioning", 1},
                                         QVariantList{"section_images", "positioning", 2},
                                         QVariantList{"series_images", 0}, QVariantList{"series_images", 1}}));
        // Four tiles a row: the add tile is the sixth cell, second row, second column.
        const QRectF first = plan._gallery_hit_regions[0].rect;
        const QRectF tile = plan._series_add_regions[0].first;
        // The next row begins 82 px lower, 6 px more than the 76 px tile height. The matching left
        // edge below confirms that the sixth cell falls in column two.
        QCOMPARE(tile.top(), first.top() + 82);
        QCOMPARE(tile.left(), plan._gallery_hit_regions[1].rect.left());
        QCOMPARE(tile.height(), 76.0);
    }

    void todo_rows() {
        // One row uses the completed key, one has neither key and one uses the older done key. The
        // first and third must both show a green tick box.
        QVariantList rows{QVariantMap{{"text", "完成的"}, {"completed", true}}, QVariantMap{{"text", "未完成"}},
                          QVariantMap{{"text", "旧格式"}, {"done", true}}};
        BoardCardItem item(card("todo", 300, 200, {{"items", rows}}));
        const QImage image = render(item);
        QCOMPARE(item._todo_hit_regions.size(), 3);
        // Rows begin at y 47, and 14 px at either side leaves 300 - 28 = 272 for the width. The
        // height is read from the region because it depends on the font.
        QCOMPARE(item._todo_hit_regions[0].first.topLeft(), QPointF(14, 47));
        QCOMPARE(item._todo_hit_regions[0].first.width(), 272.0);
        QCOMPARE(item._todo_hit_regions[1].second, 1);
        const double second_top = item._todo_hit_regions[1].first.top();
        // Rows are stacked by their actual height plus a 3 px gap, so a taller first row pushes
        // the others down.
        QCOMPARE(second_top, 47 + item._todo_hit_regions[0].first.height() + 3);
        const QColor green("#3F8063");
        QVERIFY(near_color(image, QPointF(21, 47 + 18), green));
        QVERIFY(!near_color(image, QPointF(21, second_top + 18), green));
        QVERIFY(near_color(image, QPointF(21, item._todo_hit_regions[2].first.top() + 18), green));
        // Strike-through in grey at the text's vertical centre, as long as the text.
        const double mid = 47 + item._todo_hit_regions[0].first.height() / 2;
        QVERIFY(near_color(image, QPointF(42, mid), QColor("#92908C"), 1, 30));
        // x 200 lies well past the end of the three-character text, so grey here would mean the
        // line spans the whole row instead of the text.
        QVERIFY(!near_color(image, QPointF(200, mid), QColor("#92908C"), 1, 30));
    }

    void todo_rows_cut_at_card() {
        QVariantList rows;
        for (int i = 0; i < 20; ++i) rows.append(QVariantMap{{"text", QString("row %1").arg(i)}});
        BoardCardItem item(card("todo", 300, 120, {{"items", rows}}));
        const QImage image = render(item);
        // Rows that do not fit keep their regions, so indices still match the item list. Only the
        // drawing is cut, and the card must do that itself since render() sets no clip on the
        // painter.
        QCOMPARE(item._todo_hit_regions.size(), 20);
        // Nothing is drawn below the paint margin.
        for (int x = 0; x < image.width(); ++x) QCOMPARE(image.pixelColor(x, image.height() - 1), QColor(Qt::white));
    }

    void column_title_and_drop() {
        BoardCardItem item(card("column", 300, 400, {{"child_ids", QVariantList{"a", "b", "c"}}}));
        item.update_record([](QVariantMap& r) { r.insert("title", "新柱子"); });
        QImage image = render(item);
        QCOMPARE(item._column_title_region, QRectF(14, 10, 272, 30));
        const QColor blue("#2F80ED");
        // The same point is checked before, during and after the drop state. Without the first and
        // last checks, a blue line that is always drawn, or one that stays behind, would pass.
        QVERIFY(!near_color(image, QPointF(150, 100), blue, 1, 20));
        // Set directly in place of a real drag; the card reads both fields when it paints.
        item._drop_active = true;
        item._drop_indicator_y = 100;
        image = render(item);
        QVERIFY(near_color(image, QPointF(150, 100), blue, 1, 20));
        QVERIFY(near_color(image, QPointF(10, 200), blue, 1, 20));  // the frame's left edge
        item._drop_active = false;
        image = render(item);
        QVERIFY(!near_color(image, QPointF(150, 100), blue, 1, 20));
    }

    void table_painting_data() {
        QTest::addColumn<QVariantMap>("data");
        QTest::addColumn<QVariantMap>("style");
        QTest::addColumn<QList<QPoint>>("selected");
        QTest::addColumn<QPointF>("probe");
        QTest::addColumn<QString>("expected");
        // On the 300 x 144 card this grid has columns 100 wide and rows 36 high. The probe (100,
        // 18) sits on the line between the first two columns in the middle of row 0, and (50, 36)
        // on the line below row 0.
        const QVariantMap grid{{"rows", 4}, {"columns", 3}};
        const QString border = "border";
        QTest::newRow("inner border drawn") << grid << QVariantMap{} << QList<QPoint>{} << QPointF(100, 18) << border;
        QVariantMap merged = grid;
        // Entries are first row, first column, row span and column span, so this joins the
        // top-left 2 x 2 cells.
        merged.insert("merges", QVariantList{QVariantList{0, 0, 2, 2}});
        QTest::newRow("merge hides the inner border")
            << merged << QVariantMap{} << QList<QPoint>{} << QPointF(100, 18) << "#ffffff";
        QTest::newRow("merge hides the lower border")
            << merged << QVariantMap{} << QList<QPoint>{} << QPointF(50, 36) << "#ffffff";
        // Cell (1, 1) is selected but the probe (30, 10) lies in cell (0, 0). The highlight must
        // therefore grow to the whole merged area.
        QTest::newRow("one grid cell selects the merged cell")
            << merged << QVariantMap{} << QList<QPoint>{{1, 1}} << QPointF(30, 10) << "#dae7fb";
        QVariantMap cut = grid;
        // The span 5 x 5 from row 3, column 2 exceeds the grid and shrinks to that single corner
        // cell. Its left border at x 200 is probed halfway down the row, at 108 + 18 = 126. The
        // second entry has a span that is not a number and must not disturb the painting.
        cut.insert("merges", QVariantList{QVariantList{3, 2, 5, 5}, QVariantList{0, 0, "x", 1}});
        QTest::newRow("merge past the grid is cut")
            << cut << QVariantMap{} << QList<QPoint>{} << QPointF(200, 126) << border;
        QVariantMap blank = grid;
        // Row 0 has no fills at all and row 1 has two for three columns. In row 1 this gives a
        // green cell, a blank one that lets the card background through, and a missing one that
        // falls back to cell_background. The probes at y 54 hit the middle of that row.
        blank.insert("cell_fills", QVariantList{QVariantList{}, QVariantList{"#00ff00", " "}});
        QTest::newRow("blank fill shows the card")
            << blank << QVariantMap{{"background", "#ffeedd"}} << QList<QPoint>{} << QPointF(150, 54) << "#ffeedd";
        QTest::newRow("cell fill") << blank << QVariantMap{{"background", "#ffeedd"}} << QList<QPoint>{}
                                   << QPointF(50, 54) << "#00ff00";
        QTest::newRow("short fill row takes the cell background")
            << blank << QVariantMap{{"cell_background", "#0000ff"}} << QList<QPoint>{} << QPointF(250, 54) << "#0000ff";
    }
    void table_painting() {
        QFETCH(QVariantMap, data);
        QFETCH(QVariantMap, style);
        QFETCH(QList<QPoint>, selected);
        QFETCH(QPointF, probe);
        QFETCH(QString, expected);
        BoardCardItem item(card("table", 300, 144, data, style));
        // Start and end are the same cell, which selects just that one. It has to happen before
        // render(), since the highlight is checked in the picture.
        for (QPoint cell : selected) item.select_table_range({cell.x(), cell.y()}, {cell.x(), cell.y()});
        const QImage image = render(item);
        // A one-pixel border lies across two pixel columns; each is at least half covered.
        const bool ok = expected == QLatin1String("border") ? at(image, probe).lightness() < 215
                                                            : close_to(at(image, probe), QColor(expected), 12);
        QVERIFY2(ok, qPrintable(at(image, probe).name() + " != " + expected));
    }

    void arrow_heads_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<double>("width");
        QTest::addColumn<QPointF>("probe");
        QTest::addColumn<bool>("dark");
        // Horizontal arrow from (20, 100) to (280, 100); a wing runs from the tip at 30° off the line.
        auto wing = [](double tip_x, double dir, double length) {
            return QPointF(tip_x - dir * length * std::cos(M_PI / 6), 100 + length * std::sin(M_PI / 6));
        };
        QTest::newRow("single: end head") << "single" << 2.0 << wing(280, 1, 7.5) << true;
        QTest::newRow("single: no start head") << "single" << 2.0 << wing(20, -1, 7.5) << false;
        QTest::newRow("double: start head") << "double" << 2.0 << wing(20, -1, 7.5) << true;
        QTest::newRow("none: no end head") << "none" << 2.0 << wing(280, 1, 7.5) << false;
        // Together with the next row this brackets the head size. At width 10 a point 29 along the
        // wing is still dark and, at y 114.5, clear of the shaft that ends at 105. At width 2 a
        // point 14 along is already past the 10 px head.
        QTest::newRow("10 px: heads 32 long") << "single" << 10.0 << wing(280, 1, 29) << true;
        QTest::newRow("2 px: heads 10 long") << "single" << 2.0 << wing(280, 1, 14) << false;
    }
    void arrow_heads() {
        QFETCH(QString, type);
        QFETCH(double, width);
        QFETCH(QPointF, probe);
        QFETCH(bool, dark);
        BoardCardItem item(card("arrow", 300, 200, {{"start", QVariantList{20, 100}}, {"end", QVariantList{280, 100}}},
                                {{"arrow_type", type}, {"line_width", width}}));
        const QImage image = render(item);
        // The tolerance of 60 allows for thin slanted lines being blended with the white
        // background.
        QCOMPARE(near_color(image, probe, QColor("#30343B"), 1, 60), dark);
    }

    void curved_head_follows_the_curve() {
        // The curve ends going straight down; the head's wings then open upwards on both sides.
        BoardCardItem item(
            card("arrow", 300, 300,
                 {{"start", QVariantList{20, 20}}, {"end", QVariantList{200, 250}}, {"control", QVariantList{200, 20}}},
                 {{"line_type", "curve"}, {"line_width", 2}}));
        const QImage image = render(item);
        const QPointF tip(200, 250);
        const auto wing = [&](double sign) {
            // The tangent at the end of a quadratic curve runs from the control point to the tip.
            // Here that is (0, 230), an angle of 90 degrees, which puts the wing probes near
            // (203.75, 243.5) and (196.25, 243.5). The straight line from the start would give
            // about 52 degrees and turn the head away from them.
            const QPointF end_direction = tip - QPointF(200, 20);
            const double a = std::atan2(end_direction.y(), end_direction.x());
            return tip - 7.5 * QPointF(std::cos(a + sign * M_PI / 6), std::sin(a + sign * M_PI / 6));
        };
        QVERIFY(near_color(image, wing(1), QColor("#30343B"), 1, 60));
        QVERIFY(near_color(image, wing(-1), QColor("#30343B"), 1, 60));
    }

    void brush_stroke_data() {
        QTest::addColumn<QVariantList>("points");
        QTest::addColumn<double>("smoothness");
        QTest::addColumn<bool>("through_corner");
        // A sharp V with its corner at (100, 180). Drawn straight, it reaches the probe at (100,
        // 176); smoothed, it turns earlier and stays above it.
        const QVariantList three{QVariantList{10, 10}, QVariantList{100, 180}, QVariantList{190, 10}};
        QTest::newRow("smoothed cuts the corner") << three << 70.0 << false;
        QTest::newRow("smoothness 0 is straight") << three << 0.0 << true;
        // Two points leave no corner to round, so the high smoothness must have no effect. The
        // stroke ends at (100, 180), close to the probe.
        QTest::newRow("two points are straight")
            << QVariantList{QVariantList{10, 10}, QVariantList{100, 180}} << 70.0 << true;
    }
    void brush_stroke() {
        QFETCH(QVariantList, points);
        QFETCH(double, smoothness);
        QFETCH(bool, through_corner);
        BoardCardItem item(card("brush_stroke", 200, 200, {{"points", points}}, {{"smoothness", smoothness}}));
        const QImage image = render(item);
        QCOMPARE(near_color(image, QPointF(100, 176), QColor("#262626"), 1, 40), through_corner);
    }

    void eraser_draws_white() {
        BoardCardItem item(card("brush_stroke", 200, 200,
                                {{"points", QVariantList{QVariantList{10, 100}, QVariantList{190, 100}}}},
                                {{"eraser", true}}));
        // A black background is needed here, as a white stroke could not be seen on the default
        // white one.
        const QImage image = render(item, Qt::black);
        QVERIFY(close_to(at(image, QPointF(100, 100)), Qt::white, 10));
    }

    void free_text_data() {
        QTest::addColumn<QVariantMap>("style");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("corner");  // pixel near the bottom right, away from text
        QTest::newRow("default fill") << QVariantMap{} << "字"
                                      << "#fff1a8";
        // With no fill and no border, the white background of render() shows through at the
        // corner.
        QTest::newRow("transparent fill and border")
            << QVariantMap{{"background_color", ""}, {"border_color", ""}} << "字"
            << "#ffffff";
        QTest::newRow("placeholder when empty, transparent")
            << QVariantMap{{"background_color", ""}, {"border_color", ""}} << ""
            << "#ffffff";
    }
    void free_text() {
        QFETCH(QVariantMap, style);
        QFETCH(QString, text);
        QFETCH(QString, corner);
        QVariantMap record = card("free_text", 300, 120, {}, style);
        record.insert("text_content", text);
        BoardCardItem item(record);
        const QImage image = render(item);
        QVERIFY(close_to(at(image, QPointF(280, 110)), QColor(corner), 6));
        // Something is written at the top left: the text or the placeholder.
        bool ink = false;
        for (int y = 4; y < 40 && !ink; ++y)
            for (int x = 5; x < 60 && !ink; ++x) ink = at(image, QPointF(x, y)).lightness() < 170;
        // Neither the default fill, lightness 211, nor the default border, 176, falls below the
        // limit of 170. Only the text or its placeholder can count as ink.
        QVERIFY(ink);
    }

    void selection_marks_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("handle");
        QTest::newRow("note") << "note" << false << true;
        QTest::newRow("locked note") << "note" << true << false;
        QTest::newRow("table") << "table" << false << true;
        QTest::newRow("locked table") << "table" << true << false;
        // A stroke gets an outline when selected but no resize handle, even when it is not locked.
        QTest::newRow("brush stroke") << "brush_stroke" << false << false;
        QTest::newRow("image") << "external_image" << false << true;
    }
    void selection_marks() {
        QFETCH(QString, kind);
        QFETCH(bool, locked);
        QFETCH(bool, handle);
        QGraphicsScene scene;
        QVariantMap record =
            card(kind, 200, 150, {{"points", QVariantList{QVariantList{10, 10}, QVariantList{20, 20}}}});
        record.insert("is_locked", locked ? 1 : 0);
        // Allocated on the heap because addItem() passes ownership to the scene, which deletes the
        // item when it goes out of scope.
        auto* item = new BoardCardItem(record);
        scene.addItem(item);
        item->setSelected(true);
        const QImage image = render(*item);
        // The handle mark reaches past the corner, where nothing else is drawn.
        QCOMPARE(close_to(at(image, QPointF(201.5, 151.5)), QColor("#2F80ED"), 10), handle);
        // Every selected card is outlined.
        bool outline = false;
        for (int x = 20; x < 180 && !outline; ++x) {
            for (int y = -1; y <= 1 && !outline; ++y) {
                const QColor c = at(image, QPointF(x, y));
                // The outline #2F80ED has 190 more blue than red. White has equal parts, and the
                // note's fill and border have more red than blue, so they cannot be mistaken for
                // it.
                outline = c.blue() > c.red() + 60;
            }
        }
        QVERIFY(outline);
    }

    void asset_cards_follow_the_library() {
        // The 2:1 picture fills the 300 x 150 card completely, so x 10 lies in the red half.
        const QString file = write_png(root_.file("library/a.png"), halves(40, 20, Qt::red, Qt::blue));
        QHash<qint64, QVariantMap> library{{7, {{"image_path", file}, {"name", "原名"}}}};
        // Captures the library by reference, so the edits below are seen at the next lookup
        // without building a new card or resolver.
        BoardAssetResolver resolver = [&library](qint64 id) -> std::optional<QVariantMap> {
            if (!library.contains(id)) return std::nullopt;
            return library.value(id);
        };
        QVariantMap record = card("asset_image", 300, 150);
        record.insert("asset_id", 7);
        record.insert("title", "旧标题");
        BoardCardItem item(record, resolver);
        QImage image = render(item);
        // Painting replaces the stored title with the library's current name. The later steps
        // rename the entry and then remove it: the rename is picked up, and after removal the last
        // known name stays although the picture is gone.
        QCOMPARE(item.record().value("title").toString(), QStringLiteral("原名"));
        QVERIFY(close_to(at(image, QPointF(10, 75)), Qt::red));
        library[7].insert("name", "新名");
        render(item);
        QCOMPARE(item.record().value("title").toString(), QStringLiteral("新名"));
        library.remove(7);  // purged
        image = render(item);
        QCOMPARE(item.record().value("title").toString(), QStringLiteral("新名"));
        QVERIFY(item._main_image_path().isEmpty());
        // Checks that the earlier decoded picture is not drawn again once its library entry has
        // gone.
        QVERIFY(!near_color(image, QPointF(10, 75), Qt::red, 2, 60));
        QVERIFY(!item.color_at_scene(QPointF(10, 75)));
        // "图片不可用" in grey, centred.
        bool grey = false;
        for (int x = 100; x < 200 && !grey; ++x) grey = close_to(at(image, QPointF(x, 75)), QColor("#8A8580"), 30);
        QVERIFY(grey);
    }

    void sampling_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<QString>("expected");  // empty: no colour
        // A 200 × 100 picture (red left, blue right) on a 300 × 300 card: drawn 300 × 150 at y 75.
        QTest::newRow("left half") << "external_image" << QPointF(20, 150) << "#ff0000";
        QTest::newRow("right half") << "external_image" << QPointF(280, 150) << "#0000ff";
        // The scale is 200 / 300, so (299.9, 224.9) maps to source position (199.93, 99.93). It
        // must be cut to the last pixel (199, 99); rounding up would leave the picture.
        QTest::newRow("last pixel column") << "external_image" << QPointF(299.9, 224.9) << "#0000ff";
        QTest::newRow("letterbox margin") << "external_image" << QPointF(150, 20) << "";
        QTest::newRow("outside the card") << "external_image" << QPointF(350, 150) << "";
        // The same point that gives nothing in the margin of a picture gives the HEX value here,
        // since a colour card has one colour over its whole area.
        QTest::newRow("colour card anywhere") << "color" << QPointF(150, 20) << "#123456";
        QTest::newRow("note has no colour") << "note" << QPointF(150, 150) << "";
    }
    void sampling() {
        QFETCH(QString, kind);
        QFETCH(QPointF, point);
        QFETCH(QString, expected);
        write_png(attachments_ + "/pic.png", halves(200, 100, Qt::red, Qt::blue));
        // All kinds receive both a HEX value and a picture file, so the result depends on the kind
        // alone. The note has both and still yields no colour.
        QVariantMap record = card(kind, 300, 300, {{"HEX", "#123456"}});
        record.insert("attachment_path", "pic.png");
        BoardCardItem item(record, {}, folder_resolver(attachments_));
        render(item);
        const auto color = item.color_at_scene(point);
        if (expected.isEmpty()) {
            QVERIFY(!color);
        } else {
            QVERIFY(color);
            // Exact comparison, without a tolerance: the probes lie far from the red and blue
            // seam, so no blended pixel is involved.
            QCOMPARE(color->name(), expected);
        }
    }

    void gallery_sampling() {
        write_png(attachments_ + "/g.png", halves(100, 100, Qt::green, Qt::yellow));
        BoardCardItem item(
            card("material", 330, 400, {{"material_images", QVariantList{QVariantMap{{"attachment_path", "g.png"}}}}}),
            {}, folder_resolver(attachments_));
        render(item);
        QCOMPARE(item._gallery_hit_regions.size(), 1);
        const QRectF region = item._gallery_hit_regions[0].rect;
        // The region of a loaded picture fits the drawn picture and not the wider cell. That is
        // why its corners, one pixel in, give the colours of the two halves.
        QCOMPARE(region.width(), region.height());  // a square picture keeps its proportions
        QCOMPARE(item.color_at_scene(region.topLeft() + QPointF(1, 1))->name(), QStringLiteral("#00ff00"));
        QCOMPARE(item.color_at_scene(region.bottomRight() - QPointF(1, 1))->name(), QStringLiteral("#ffff00"));
    }

    void names_outside_the_folder_show_nothing_data() {
        QTest::addColumn<QString>("attachment_path");
        QTest::addColumn<bool>("with_resolved");
        QTest::newRow("leading outside, resolved to the real file") << "../outside/private.png" << true;
        QTest::newRow("leading outside") << "../outside/private.png" << false;
        // The empty path is a marker: the test puts the absolute path of the outside file in its
        // place.
        QTest::newRow("absolute") << "" << true;
    }
    void names_outside_the_folder_show_nothing() {
        QFETCH(QString, attachment_path);
        QFETCH(bool, with_resolved);
        // The file really exists, so an empty result comes from refusing the name and not from a
        // missing picture.
        const QString outside = write_png(root_.file("outside/private.png"), halves(20, 20, Qt::red, Qt::red));
        QVariantMap record = card("external_image", 200, 200);
        record.insert("attachment_path", attachment_path.isEmpty() ? outside : attachment_path);
        if (with_resolved) record.insert("resolved_attachment", outside);
        BoardCardItem item(record, {}, folder_resolver(attachments_));
        const QImage image = render(item);
        QVERIFY(item._main_image_path().isEmpty());
        // The square picture would cover the whole card if it were shown. The probe at y 30 keeps
        // away from the centre, where the message for an unavailable picture is written.
        QVERIFY(!near_color(image, QPointF(100, 30), Qt::red, 3, 60));
        QVERIFY(!item.color_at_scene(QPointF(100, 30)));
    }

    void resolved_attachment_cannot_redirect() {
        // A stored name inside the folder, with a `resolved_attachment` pointing elsewhere: the
        // card shows the file the name gives, never the other one.
        write_png(attachments_ + "/inside.png", halves(20, 20, Qt::green, Qt::green));
        const QString outside = write_png(root_.file("outside/other.png"), halves(20, 20, Qt::red, Qt::red));
        QVariantMap record = card("external_image", 200, 200);
        record.insert("attachment_path", "inside.png");
        record.insert("resolved_attachment", outside);
        BoardCardItem item(record, {}, folder_resolver(attachments_));
        // Both files exist and differ in colour, so green in the middle shows which of the two was
        // loaded; the sampled colour must agree with the painted one.
        const QImage image = render(item);
        QVERIFY(close_to(at(image, QPointF(100, 100)), Qt::green, 10));
        QCOMPARE(item.color_at_scene(QPointF(100, 100))->name(), QStringLiteral("#00ff00"));
    }
};

// Supplies main() with the application object that fonts, painting and graphics scenes rely on,
// then runs the slots. The generated moc file is included after the class because a Q_OBJECT class
// defined in a source file needs its meta-object code in the same translation unit.
QTEST_MAIN(TestCardPainting)
#include "tst_card_painting.moc"
