#include <algorithm>

#include <QTest>

#include "ai/ppt/ai_ppt_export.h"
#include "ai/ppt/ai_ppt_layouts.h"
#include "ai/ppt/ai_ppt_text_fit.h"
#include "core/font_substitutions.h"
#include "core/line_breaks.h"
#include "office/pptx_reader.h"
#include "office/pptx_text_measure.h"
#include "test_support.h"

using namespace qimu;

// Slide text rows as the preview draws them and the export writes them (both take them from
// wrap_slide_text): at every box width a word, number, amount or range stays on one row, no row
// starts with a mark a reader never sees there, and the rows lose no blank.
class TestAiPptRowBreaks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { register_font_substitutions(); }

    void rows_keep_what_belongs_together_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("whole");  // each stays on one row
        const QString lead = QStringLiteral("通勤托特的详情页标注");
        QTest::newRow("dimensions with their unit")
            << lead + QStringLiteral("尺寸32×24×12cm，手提高度11cm") << QStringList{"32×24×12cm", "11cm"};
        QTest::newRow("range with its unit")
            << lead + QStringLiteral("皮料厚度1.2–1.4mm，重量约0.68kg") << QStringList{"1.2–1.4mm", "0.68kg"};
        QTest::newRow("range of amounts with a tilde")
            << lead + QStringLiteral("价格带¥299～¥499，券后¥359") << QStringList{"¥299～¥499", "¥359"};
        QTest::newRow("dimensions leading their value")
            << QStringLiteral("32×24×12cm，手提高度11cm") << QStringList{"32×24×12cm", "11cm"};
        QTest::newRow("range of amounts leading their value")
            << QStringLiteral("¥459～¥499，券后¥359") << QStringList{"¥459～¥499", "¥359"};
        QTest::newRow("Latin word before a full stop")
            << QStringLiteral("OUTDOOR。LEATHER、TOTE") << QStringList{"OUTDOOR", "LEATHER", "TOTE"};
        QTest::newRow("accented Latin") << lead + QStringLiteral("Céline、Chloé与Hermès的同价位款")
                                        << QStringList{"Céline", "Chloé", "Hermès"};
        QTest::newRow("full-width digits")
            << lead + QStringLiteral("好评率９７．６％，月销２．３万") << QStringList{"９７．６％", "２．３"};
        QTest::newRow("double dash") << lead + QStringLiteral("半结构——不塌也不硬——更耐看") << QStringList{"——"};
        QTest::newRow("middle dot and plus")
            << lead + QStringLiteral("牛皮・五金・拉链的组合，皮革+五金+拉链") << QStringList{"革+五", "金+拉"};
        QTest::newRow("characters beyond the basic plane")
            << lead + QStringLiteral("𠀋字款👜托特，𠀋𠀋👜👜与 Céline 同价") << QStringList{"Céline"};
        QTest::newRow("blanks between words and prices")
            << lead + QStringLiteral("券后 ¥359，M3 金色五金与 Céline 同价位，头层牛皮 1.2mm 植鞣，首批 300 只")
            << QStringList{"¥359", "Céline", "1.2mm"};
        QTest::newRow("commas after Latin and numbers")
            << lead + QStringLiteral("OUTDOOR，LEATHER，TOTE，3cm，5kg，A4") << QStringList{};
    }

    void rows_keep_what_belongs_together() {
        QFETCH(QString, text);
        QFETCH(QStringList, whole);
        const QString family = QStringLiteral("Microsoft YaHei UI");
        for (double inches = 1.2; inches <= 5.5; inches += 0.05) {
            const QStringList rows = wrap_slide_text(text, 16, inches, family);
            const QString at = QStringLiteral(" at %1 in: ").arg(inches) + rows.join(u'|');
            // The rows put together read as written: a blank a row ends at stays at its end.
            QCOMPARE(rows.join(QString()), text);
            for (const QString& row : rows) {
                QVERIFY2(!row.isEmpty(), qPrintable(at));
                QVERIFY2(row.isValidUtf16(), qPrintable(at));  // no character parted in two
                QVERIFY2(!row_start_forbidden(row.toUcs4().front()), qPrintable(at));
            }
            for (const QString& piece : whole) {
                // Only a piece wider than a whole row is parted.
                if (wrap_slide_text(piece, 16, inches, family).size() > 1) continue;
                const bool held =
                    std::any_of(rows.begin(), rows.end(), [&](const QString& r) { return r.contains(piece); });
                QVERIFY2(held, qPrintable(piece + at));
            }
        }
    }

    // A step box of a six-step process at 12 pt and a card of five key points at 16 pt or less, in
    // every theme: a number that fits the box stays on one row, the comma after it with it, in the
    // fit that the preview draws and in the text the export writes.
    void numbers_stay_whole_in_steps_and_cards_data() {
        QTest::addColumn<QString>("theme_id");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("number");
        QTest::addColumn<double>("points");
        for (const QString& theme_id : SUPPORTED_THEME_IDS) {
            QTest::addRow("process, dimensions, %s", qPrintable(theme_id))
                << theme_id << "process" << QStringLiteral("32×24×12cm，手提高度11cm") << "32×24×12cm" << 12.0;
            QTest::addRow("key points, dimensions, %s", qPrintable(theme_id))
                << theme_id << "key_points" << QStringLiteral("32×24×12cm，手提高度11cm") << "32×24×12cm" << 16.0;
            QTest::addRow("key points, amounts, %s", qPrintable(theme_id))
                << theme_id << "key_points" << QStringLiteral("¥459～¥499，券后¥359") << "¥459～¥499" << 16.0;
        }
    }

    void numbers_stay_whole_in_steps_and_cards() {
        QFETCH(QString, theme_id);
        QFETCH(QString, layout);
        QFETCH(QString, value);
        QFETCH(QString, number);
        QFETCH(double, points);
        PptSlide slide;
        slide.slide_id = QStringLiteral("s1");
        slide.layout_type = layout;
        slide.title = QStringLiteral("尺寸与价格");
        const qsizetype count = layout == u"process" ? 6 : 5;
        const PptTheme& colours = qimu::theme(theme_id);
        const LayoutDefinition& definition = qimu::layout(layout);
        // Neighbours just long enough to bring the shared size down to the one named.
        QStringList rows;
        double size = 0;
        double inner_width = 0;
        for (int neighbour = 10; neighbour < 400 && !(size > 0 && size <= points); neighbour += 2) {
            slide.bullets = QStringList{value} + QStringList(count - 1, QString(neighbour, u'步'));
            if (layout == u"process") {
                const ProcessStepsFit fit = fit_process_steps(slide, colours, definition);
                size = fit.size_points;
                rows = fit.lines.first();
                inner_width = fit.text_boxes.first().width - 2 * BODY_TEXT_MARGIN_INCHES;
            } else {
                const SlideTextFit fit = fit_slide_texts(slide, colours, definition);
                size = fit.texts.first().size_points;
                rows = fit.texts.first().lines.first();
                inner_width = fit.texts.first().box.width - 2 * fit.texts.first().margin;
            }
        }
        // The fit takes a smaller size where that keeps the comma on the number's row within the box:
        // above the floor no row is wider than the box, which an office suite would break again.
        QVERIFY2(size > 0 && size <= points, qPrintable(QString::number(size)));
        const double floor = layout == u"process" ? STEP_TEXT_MIN_POINTS : BODY_TEXT_MIN_POINTS;
        for (const QString& row : rows) {
            if (size > floor)
                QVERIFY2(pptx_text_width_points(row, size, false, colours.font_body) <= inner_width * 72.0,
                         qPrintable(row));
        }
        // A number wider than the row alone may part; where the typeface sets it narrower it must not.
        if (wrap_slide_text(number, size, inner_width, colours.font_body).size() > 1) return;
        const auto holds = [&number](const QStringList& lines) {
            return std::any_of(lines.begin(), lines.end(), [&](const QString& r) { return r.contains(number); });
        };
        QVERIFY2(holds(rows), qPrintable(rows.join(u'|')));
        for (const QString& row : rows)
            QVERIFY2(!row_start_forbidden(row.toUcs4().front()), qPrintable(rows.join(u'|')));

        test::TempDataRoot root;
        PptProject project;
        project.title = QStringLiteral("尺寸与价格");
        project.theme_id = theme_id;
        project.slides << slide;
        project.reindex();
        const AiPptExportResult result = export_ai_pptx(project, root.file("deck.pptx"));
        const pptx::PptxReader reader(result.path);
        const QString name = layout == u"process" ? QStringLiteral("流程文字_1") : QStringLiteral("核心要点文字_1");
        QString written = QStringLiteral("<none>");
        for (const pptx::ShapeInfo& shape : reader.slide(0).shapes) {
            if (shape.name == name) written = shape.text;
        }
        QVERIFY2(holds(written.split(u'\n')), qPrintable(written));
    }

    // Setting a long paragraph asks for each character's width a bounded number of times: a
    // wrapper that measured the rest of its paragraph for every row would ask for the square of its
    // length.
    void long_paragraph_costs_its_length_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bullets");
        const QString mixed = QStringLiteral(
            "通勤托特的肩带加宽受力点，券后 ¥299～¥499，好评率 97.6%，尺寸 32×24×12cm；厚度 1.2–1.4mm 的头层牛皮。"
            "Céline Triomphe canvas tote 截图文件 phone_o6.jpg 对应首页，“软结构”与《城市通勤》系列，");
        QTest::newRow("Chinese with numbers and Latin words") << mixed.repeated(60) << false;
        QTest::newRow("Latin words")
            << QStringLiteral("minimal leather shoulder bag with magnetic closure ").repeated(100) << false;
        QTest::newRow("one long bullet") << mixed.repeated(40) << true;
    }

    void long_paragraph_costs_its_length() {
        QFETCH(QString, text);
        QFETCH(bool, bullets);
        const QString family = QStringLiteral("Microsoft YaHei UI");
        const qint64 before = pptx_char_measurements();
        const qsizetype rows = bullets ? wrap_slide_bullets({text}, false, 16, 10.0, family).first().size()
                                       : wrap_slide_text(text, 16, 10.0, family).size();
        const qint64 asked = pptx_char_measurements() - before;
        QVERIFY(rows > 40);
        QVERIFY2(
            asked <= 4 * text.size(),
            qPrintable(
                QStringLiteral("%1 measurements for %2 characters in %3 rows").arg(asked).arg(text.size()).arg(rows)));
    }

    // Dimensions wider than a whole row part after a joining mark, not inside a number or unit.
    void product_wider_than_a_row_parts_at_a_joint() {
        const QStringList rows =
            wrap_slide_text(QStringLiteral("32×24×12cm"), 16, 1.5, QStringLiteral("Microsoft YaHei UI"));
        QCOMPARE(rows, QStringList({"32×24×", "12cm"}));
    }
};

QTEST_MAIN(TestAiPptRowBreaks)
#include "tst_ai_ppt_row_breaks.moc"
