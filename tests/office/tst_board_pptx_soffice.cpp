/*
 * Lays out real card items in a graphics scene, exports them as a PPTX deck, has LibreOffice
 * convert the deck to PDF and reads the PDF back with the poppler tools. One test puts seventeen
 * kinds of card on a single slide and looks for their texts; the other checks where each word of
 * one overfull card lands. In both, the scene's outer rectangle is passed to the export as left,
 * top, right and bottom, and the PDF is looked for under the deck's base name.
 */
#include <QGraphicsScene>
#include <QTest>

#include "boards/board_card_item.h"
#include "boards/card_kinds.h"
#include "library/theme.h"
#include "office/board_pptx_export.h"
#include "office_test_support.h"
#include "outside_tools.h"
#include "test_support.h"

using namespace qimu;

// A deck with a card of every kind, laid out by real card items, opened by LibreOffice.
class TestBoardPptxSoffice : public QObject {
    Q_OBJECT

    test::TempDataRoot root_;

private slots:
    // Runs once before the first test, so the substitutions are in place before a card measures
    // its text.
    void initTestCase() { register_font_substitutions(); }

    // Takes the kinds through the whole chain in one go: record, card item, slide, PDF, plain
    // text. Each stage is checked before the next one reads its result, so a failure points at the
    // stage that caused it.
    void every_kind_converts_to_one_page() {
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        for (const char* tool : {"pdfinfo", "pdftotext"}) QIMU_REQUIRE_TOOL(tool, "poppler-utils");

        const QString jpeg = test::make_image(root_.file("pictures/a.jpg"), 320, 240, "JPEG");
        const QString png = test::make_image(root_.file("pictures/b.png"), 200, 300, "PNG", QColor(60, 90, 160));
        // Both resolvers answer with a real picture whatever id or path they are asked for, so no
        // reference can go missing and the export must report zero missing pictures.
        const BoardAssetResolver assets = [&](qint64) { return QVariantMap{{"image_path", jpeg}, {"name", "素材图"}}; };
        const BoardAttachmentResolver files = [&](const QString&) { return png; };
        const QVariantList pictures{QVariantMap{{"attachment_path", "x.png"}}, QVariantMap{{"asset_id", 1}}};

        QGraphicsScene scene;
        QStringList titles;
        QVariantList records;
        // x and y are where the next card goes; row_height is the tallest card so far in the
        // current row.
        double x = 0, y = 0, row_height = 0;
        int z = 0;
        const QStringList kinds = {"note",       "text",  "free_text",    "url",         "material",      "hardware",
                                   "competitor", "color", "series_plan",  "group_frame", "column",        "todo",
                                   "table",      "arrow", "brush_stroke", "asset_image", "external_image"};
        for (const QString& kind : kinds) {
            QVariantMap record = new_card_record(kind);
            record.insert("id", QStringLiteral("card-%1").arg(kind));
            record.insert("asset_id", 1);
            record.insert("attachment_path", "x.png");
            // toMap() returns a copy, so the additions below count only once the map is put back
            // into the record.
            QVariantMap data = record.value("structured_data").toMap();
            if (kind == "material") data.insert("material_images", pictures);
            if (kind == "series_plan") data.insert("section_images", QVariantMap{{"positioning", pictures}});
            if (kind == "todo") data.insert("items", QVariantList{QVariantMap{{"text", "确认皮料"}, {"done", true}}});
            if (kind == "table") data.insert("cells", QVariantList{QVariantList{"部位", "用料"}});
            if (kind == "brush_stroke")
                data.insert("points", QVariantList{QVariantList{10, 10}, QVariantList{60, 80}, QVariantList{120, 20}});
            record.insert("structured_data", data);
            // Titles the deck must show as text, kept apart from every default title.
            if (kind != "table" && kind != "arrow" && kind != "brush_stroke" && !kind.endsWith("image")) {
                // Twelve kinds get a number, from 导出1号 on. The closing 号 keeps number 1 from being
                // found inside 导出11号, so each title has to appear on its own.
                const QString title = QStringLiteral("导出%1号").arg(titles.size() + 1);
                if (kind == "free_text")
                    record.insert("text_content", title);
                else
                    record.insert("title", title);
                titles.append(title);
            }
            // addItem() hands the card to the scene, which deletes it at the end of the test.
            auto* item = new BoardCardItem(record, assets, files);
            scene.addItem(item);
            item->setPos(x, y);
            item->setZValue(++z);
            if (kind == "note") item->setRotation(-8);
            // The size comes from the built item, not from the record, so the rows follow the size
            // the card really has.
            const QSizeF size = item->rect().size();
            x += size.width() + 40;
            row_height = std::max(row_height, size.height());
            // The test comes after the card is placed: a card starting at 1790 stays in its row,
            // and the next one starts a new row 40 below the tallest.
            if (x > 1800) {
                x = 0;
                y += row_height + 40;
                row_height = 0;
            }
            // Taken once position, stacking and rotation are set, since the record is a snapshot
            // of the item at this moment.
            records.append(item->editable_pptx_record());
        }
        // A null QRectF united with a rectangle gives that rectangle, so the bounds don't stretch
        // to the origin by themselves. The scene rectangles also take in the corners of the
        // rotated note.
        QRectF bounds;
        for (QGraphicsItem* item : scene.items()) bounds |= item->sceneBoundingRect();
        bounds.adjust(-30, -30, 30, 30);
        const PptxExportResult result = export_editable_pptx(
            records, {bounds.left(), bounds.top(), bounds.right(), bounds.bottom()}, root_.file("deck.pptx"), 0);
        QCOMPARE(result.missing_picture_count, 0);
        QCOMPARE(test::package_problems(result.path), QStringList());

        const test::ProgramRun converted =
            test::convert_to_pdf({result.path}, root_.path(), root_.file("soffice-profile"), 240000);
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        const QString pdf = root_.file("deck.pdf");
        // An exit code of zero does not prove that a PDF was written. QFileInfo reports size 0 for
        // a missing file, so this catches both a missing and an empty one.
        QVERIFY2(QFileInfo(pdf).size() > 0, qPrintable(converted.output));
        const test::ProgramRun info = test::run_program("pdfinfo", {pdf}, 60000);
        // The line break right after the 1 matters: without it, 10 or 17 pages would match too.
        QVERIFY2(info.output.contains(QRegularExpression("Pages:\\s+1\\n")), qPrintable(info.output));
        const test::ProgramRun text = test::run_program("pdftotext", {"-layout", pdf, "-"}, 60000);
        QCOMPARE(text.exit_code, 0);
        QString plain = text.output;
        // Layout mode pads with spaces and a narrow card may wrap its title, so the text is
        // compared without whitespace.
        plain.remove(QRegularExpression("\\s"));
        for (const QString& title : titles) QVERIFY2(plain.contains(title), qPrintable(title + "\n" + text.output));
        QVERIFY(plain.contains(QStringLiteral("确认皮料")));
        QVERIFY(plain.contains(QStringLiteral("用料")));
    }

    // Each row pairs a font size with a card height too small for the body text below.
    void clipped_text_stays_inside_its_card_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<double>("font_size");
        QTest::addColumn<double>("height");
        QTest::newRow("note") << QStringLiteral("note") << 10.0 << 130.0;
        QTest::newRow("large text") << QStringLiteral("text") << 18.0 << 180.0;
    }

    // A card too small for its text shows part of it on the canvas; on the slide, as LibreOffice
    // sets it, the whole text stays inside the card instead of running on below it.
    void clipped_text_stays_inside_its_card() {
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        QFETCH(QString, kind);
        QFETCH(double, font_size);
        QFETCH(double, height);
        const QString body = QStringLiteral(
            "秋冬通勤托特包：头层牛皮，肩带加宽到 4 cm，内袋分区复核；确认工厂色卡、缝线密度与封边工艺，"
            "电镀批次 B-12 比对后安排第二轮样品评审，尺寸 36 × 28 × 14 寸。面料小样与五金色板随样衣寄出。");
        QVariantMap record = new_card_record(kind);
        record.insert("id", QStringLiteral("card-%1").arg(kind));
        record.insert("title", QStringLiteral("样衣"));
        record.insert("text_content", body);
        record.insert("width", 300.0);
        record.insert("height", height);
        record.insert("style", QVariantMap{{"font_size", font_size}});
        QGraphicsScene scene;
        // The resolvers are left empty because this record refers to no picture.
        auto* item = new BoardCardItem(record, {}, {});
        scene.addItem(item);
        const QRectF card = item->sceneBoundingRect();
        const QRectF bounds = card.adjusted(-30, -30, 30, 30);
        const QString name = QStringLiteral("clipped-%1").arg(kind);
        const PptxExportResult result = export_editable_pptx(
            {item->editable_pptx_record()}, {bounds.left(), bounds.top(), bounds.right(), bounds.bottom()},
            root_.file(name + ".pptx"), 0);
        const test::ProgramRun converted =
            test::convert_to_pdf({result.path}, root_.path(), root_.file("soffice-profile"), 240000);
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        const QString pdf = root_.file(name + ".pdf");

        // The card on the slide, in points: the bounds fill the slide, centred across.
        const double width = result.slide_width_inches * 72;
        const double tall = result.slide_height_inches * 72;
        // The smaller ratio lets the whole bounds fit. For bounds of 360 × 190 on a slide of 960 ×
        // 540 points the ratios are 2.67 and 2.84; 2.67 wins, the height becomes about 507 and the
        // origin sits about 17 points down.
        const double scale = std::min(width / bounds.width(), tall / bounds.height());
        const QPointF origin((width - bounds.width() * scale) / 2, (tall - bounds.height() * scale) / 2);
        const QRectF on_slide(origin + (item->mapRectToScene(item->rect()).topLeft() - bounds.topLeft()) * scale,
                              item->rect().size() * scale);

        const test::ProgramRun text = test::run_program("pdftotext", {pdf, "-"}, 60000);
        QString plain = text.output;
        plain.remove(QRegularExpression("\\s"));
        // The body has spaces of its own, as in "4 cm", so it is stripped like the PDF text before
        // the two are compared.
        QString squeezed = body;
        squeezed.remove(QRegularExpression("\\s"));
        QVERIFY2(plain.contains(squeezed), qPrintable(text.output));
        // With -bbox each word comes with its box in points, measured from the top left of the
        // page, the same system as on_slide.
        const test::ProgramRun boxes = test::run_program("pdftotext", {"-bbox", pdf, "-"}, 60000);
        const QRegularExpression word(
            "xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)<");
        int count = 0;
        for (auto it = word.globalMatch(boxes.output); it.hasNext(); ++count) {
            const auto match = it.next();
            const QRectF box(QPointF(match.captured(1).toDouble(), match.captured(2).toDouble()),
                             QPointF(match.captured(3).toDouble(), match.captured(4).toDouble()));
            // One point of slack on each side allows for rounding; the word's whole box must lie
            // within it.
            QVERIFY2(on_slide.adjusted(-1, -1, 1, 1).contains(box),
                     qPrintable(QStringLiteral("%1 at %2,%3-%4,%5 outside the card %6,%7-%8,%9")
                                    .arg(match.captured(5))
                                    .arg(box.left())
                                    .arg(box.top())
                                    .arg(box.right())
                                    .arg(box.bottom())
                                    .arg(on_slide.left())
                                    .arg(on_slide.top())
                                    .arg(on_slide.right())
                                    .arg(on_slide.bottom())));
        }
        // Without this, output in which the pattern finds no words would skip the loop and pass.
        QVERIFY(count > 3);
    }
};

QTEST_MAIN(TestBoardPptxSoffice)
#include "tst_board_pptx_soffice.moc"
