/*
 * Exports analysis reports to .pptx decks, has LibreOffice turn them into PDF, and compares what
 * pdftotext reads from the pages with the shapes stored in the decks. initTestCase does the slow
 * work once: it builds the reports, exports them, converts them in one run, and keeps paths, page
 * texts, coordinates, report views and warnings in hashes keyed by a row name. The test functions
 * look their data up there, so a name in a data table must be a key that initTestCase filled. The
 * helpers bring both sides to a common form, text without whitespace and rectangles in points,
 * before anything is compared.
 */
#include <QRegularExpression>
#include <QTest>

#include "ai/analysis/analysis_pptx_export.h"
#include "ai/analysis/analysis_pptx_plan.h"
#include "analysis_deck_fixtures.h"
#include "library/theme.h"
#include "office/pptx_reader.h"
#include "outside_tools.h"

using namespace qimu;
using namespace qimu::deck_test;

namespace {

// Sentences whose natural break points fall next to a quoted term, a Latin word or the last
// character before a full stop, at every offset a row can take.
QStringList awkward_sentences(int count, int base) {
    // Each sentence has a lead one character longer than the one before, so the quoted term and
    // the Latin words move one place to the right each time. With base 20, sentence 0 starts with
    // 20 fillers and sentence 1 with 21. The second part is cut to 4 to 12 characters, which never
    // reaches its own full stop, and "件。" then closes it. Each result therefore holds two
    // sentences, the last one ending in a character that must not be left alone on a row.
    QStringList out;
    const QStringList fillers = {"木", "皮", "包", "线"};
    for (int i = 0; i < count; ++i) {
        const QString lead = fillers.at(i % fillers.size()).repeated(base + i);
        out << lead + QStringLiteral("，与“澄岚对位”比较 Mock 假设、OCR 记录和实用功能。") +
                   QStringLiteral("再按肩带、容量与重量逐项复核停止条件。").left(4 + i % 9) + QStringLiteral("件。");
    }
    return out;
}

// Puts the awkward sentences into the differently sized places of a deck. The leads run from 20 to
// 37 characters in the first section, 36 to 41 in the second, 2 to 4 in the cases with signals,
// and 1 to 2 in the colour entry. The text case and the matrix items reuse sentences of the second
// section, so the same text is wrapped at several widths.
Json stress_report(const QString& image) {
    Json findings = Json::array();
    for (const QString& line : awkward_sentences(18, 20)) findings.push_back(to_std(line));
    Json short_findings = Json::array();
    for (const QString& line : awkward_sentences(6, 36)) short_findings.push_back(to_std(line));
    Json observed = Json::array();
    for (const QString& line : awkward_sentences(3, 2)) observed.push_back(to_std(line));
    const QStringList details = awkward_sentences(2, 1);
    return Json{
        {"report_title", "换行检查报告"},
        {"module_key", "brand"},
        {"is_mock", true},
        {"sections", Json::array({Json{{"title", "两栏章节"}, {"findings", findings}, {"confidence", "中"}},
                                  Json{{"title", "单栏章节"}, {"findings", short_findings}, {"confidence", "中"}}})},
        {"case_studies",
         Json::array({Json{{"title", "有图案例"}, {"image_path", to_std(image)}, {"observed_signals", observed}},
                      Json{{"title", "无图案例"}, {"observed_signals", observed}},
                      Json{{"title", "长文案例"}, {"findings", short_findings}}})},
        {"color_palette",
         Json::array({Json{
             {"name", "燕麦米"}, {"hex", "#D8C7AA"}, {"usage", to_std(details[0])}, {"pairing", to_std(details[1])}}})},
        {"opportunity_matrix",
         Json::array({Json{{"name", "轻量通勤结构"}, {"strength", "中强"}, {"action", short_findings[0]}},
                      Json{{"name", "多背法收纳"}, {"strength", "中"}, {"action", short_findings[3]}}})},
    };
}

// Cases long enough to run on: an image case and a text case past their cards, and an image case
// that fits only the taller card of a slide with one row of cases.
Json long_cases_report(const QString& first, const QString& second) {
    // Sixteen statements with leads of 12 to 27 characters fill the two long cases. The six in the
    // middle case have leads of 14 to 19. The statements sit under different keys
    // (observed_signals, learnings, findings), so the grouped and the plain form of a case are
    // both exercised.
    Json many = Json::array();
    for (const QString& line : awkward_sentences(16, 12)) many.push_back(to_std(line));
    Json some = Json::array();
    for (const QString& line : awkward_sentences(6, 14)) some.push_back(to_std(line));
    return Json{
        {"report_title", "长案例检查报告"},
        {"module_key", "selling_points"},
        {"is_mock", true},
        {"case_studies",
         Json::array({Json{{"title", "有图长案例"}, {"image_path", to_std(first)}, {"observed_signals", many}},
                      Json{{"title", "有图中案例"}, {"image_path", to_std(second)}, {"learnings", some}},
                      Json{{"title", "无图长案例"}, {"findings", many}}})},
    };
}

// A row that cuts a short quoted term: an opening quote with only a few characters after it and no
// closing one. (A quoted passage longer than a row runs on over rows, as any text does.)
bool splits_short_quote(const QString& row) {
    // Counts the characters after the last opening quote. For a row ending in "与“澄岚" that is 2, so
    // the row is reported. A row that ends with the opening quote itself counts 0 and is reported
    // too. Eleven or more characters without a closing quote pass as a long passage.
    constexpr qsizetype few = 10;
    const QString text = row.trimmed();
    const qsizetype open = text.lastIndexOf(u'“');
    return open >= 0 && text.indexOf(u'”', open) < 0 && text.size() - open - 1 <= few;
}

// Takes the text by value, so the caller's string stays as it was. Both sides of a comparison have
// to go through this, because spaces and row breaks in the PDF text depend on layout and not on
// content.
QString squeezed(QString text) { return text.remove(QRegularExpression(QStringLiteral("\\s"))); }

// What a user transcribes from a shop screenshot: prices, counts, ranks and a file name, about 300
// characters.
const QString VISIBLE_EVIDENCE = QStringLiteral(
    "店铺首页第一屏：主推款云朵托特标价 ¥399，券后 ¥359，月销 2.3万+，好评率 98%；第二屏：同款小号 ¥329，"
    "颜色燕麦米、雾霾蓝、焦糖棕，详情页写头层牛皮、里布为 210D 尼龙，五金标注 M3 金色；评价区高频词为能装、不压肩、"
    "通勤，差评集中在肩带偏窄和底部易脏；直播切片显示主播手提 13 寸电脑与保温杯同放；排行榜截图为女包类目 Top 3，"
    "上周 Top 5，截图文件 phone_o6.jpg 与 shelf_p2.png 分别对应首页与详情页；价格带 ¥299–¥459，竞品同价位多为 PU "
    "材质。");

// A whole set of screenshots transcribed, about 680 characters: more than the card of a photo holds.
const QString LONG_VISIBLE_EVIDENCE = QStringLiteral(
    "店铺首页第一屏：主推款云朵托特标价 ¥399，券后 ¥359，月销 2.3万+，好评率 97.6%，评价数 1.2万；第二屏：同款小号 "
    "¥329，颜色燕麦米、雾霾蓝、焦糖棕，详情页写头层牛皮、里布为 210D 尼龙，五金标注 M3 金色，肩带宽 3.8cm，重量约 "
    "0.68kg，皮料厚度 1.2–1.4mm；评价区高频词为能装、不压肩、通勤，差评集中在肩带偏窄和底部易脏；直播切片显示主播手提 "
    "13 寸电脑与保温杯同放，弹幕多问是否防泼水、能否放下 A4 文件夹；排行榜截图为女包类目 Top 3，上周 Top 5；"
    "买家秀多为通勤与周末街拍，价格带 ¥299–¥459，竞品同价位多为 PU 材质，少数用“植鞣皮”作卖点；截图文件 "
    "phone_o6.jpg、shelf_p2.png、detail_d3.jpg 与 live_l4.png 分别对应首页、详情页、评价区与直播切片；店铺公告写“3 月 "
    "15 日前下单送防尘袋”，客服回复称“皮面有自然纹理属正常现象”；详情页尺寸图标注 32×24×12cm，手提高度 11cm，"
    "肩带可调范围 105–125cm；评价区带图评价 486 条，其中约 60 条提到“颜色比图片深”；同店铺另一款马鞍包标价 ¥459，"
    "月销 8000+，好评率 96.1%；问大家栏目里有人问“能不能装下 14 寸电脑”，店家答“可以但偏紧”；详情页最后一屏写明 7 "
    "天无理由退换、顺丰包邮，另有“以旧换新抵 ¥50”活动，活动截止到 3 月 31 日；页面底部注明图片版权归店铺所有，"
    "转载需注明出处、截图日期与店铺名称，否则视为侵权");

// Used for the brand_long_name deck and for the scope in long_names_report. cover_texts_keep_apart
// searches the cover for the same constant, so changing it here keeps fixture and check in step.
const QString LONG_BRAND = QStringLiteral("户外真皮 Chloé 胶水工坊");
// A product name of about 60 characters, as a real report carries it in its title and scope.
const QString LONG_PRODUCT =
    QStringLiteral("户外真皮通勤托特包（大容量头层牛皮·手工封边·可拆卸肩带）32×24×12cm 款号D-2026-097-OUTDOOR");

// Written out by hand and not taken from demo_report, so that the title, the brand and the studied
// product can each be given an exact long value.
Json long_names_report() {
    return Json{
        {"report_title", to_std("品牌DNA分析｜" + LONG_PRODUCT)},
        {"module_key", "brand"},
        {"module_title", "品牌DNA分析"},
        {"analysis_type", "品牌DNA分析"},
        {"is_mock", true},
        {"scope", Json{{"分析范围", "用户输入与参考图片的离线结构化演示分析"},
                       {"服务品牌", to_std(LONG_BRAND)},
                       {"研究对象", to_std(LONG_PRODUCT)}}},
        {"provider_display_name", "本地演示 Provider"},
        {"generated_at", "2025-03-08 09:30:00"},
        {"executive_summary", Json::array({"半结构托特的通勤场景最稳。"})},
    };
}

// The thing a brand report studies, as long as a pasted product description.
QString study_object(int length) {
    // The phrase has 17 characters, so 80 copies give 1360, and left() returns exactly the
    // requested length up to that. A larger length would silently give a shorter text. At 450 the
    // text stops 8 characters into a copy, at 600 it stops 5 characters in.
    return QStringLiteral("城市通勤托特包的轻量化结构与五金，").repeated(80).left(length);
}

// Returns the path it was given, so that a call can stand directly in the photo list of a report.
QString write_jpeg(const QString& path, QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    // A QImage made from a size and a format has undefined pixels until it is filled.
    image.fill(color);
    // The picture folder may not exist yet when the first photo is written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    test::write_file(path, encode_jpeg(image));
    return path;
}

// One line as pdftotext -bbox-layout sets it, in points from the page's top left.
struct PdfLine {
    QString text;  // squeezed
    QRectF box;
};

// The lines of every page.
QList<QList<PdfLine>> pdf_pages(const QString& layout) {
    // The content of a page spans many text lines, so the dot has to match line breaks. The lazy
    // group stops at the nearest closing tag and keeps neighbouring pages apart.
    static const QRegularExpression page(QStringLiteral("<page [^>]*>(.*?)</page>"),
                                         QRegularExpression::DotMatchesEverythingOption);
    // Groups 1 to 4 are the left, top, right and bottom edges, and group 5 is the markup of the
    // words. The pattern relies on the attributes coming in this order.
    static const QRegularExpression line(
        QStringLiteral(
            "<line xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">(.*?)</line>"),
        QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression word(QStringLiteral("<word[^>]*>([^<]*)</word>"));
    QList<QList<PdfLine>> out;
    for (auto p = page.globalMatch(layout); p.hasNext();) {
        QList<PdfLine> lines;
        // p.next() stands in the initialiser, so it runs once per page and is also what advances
        // the outer loop.
        for (auto it = line.globalMatch(p.next().captured(1)); it.hasNext();) {
            const auto m = it.next();
            QString text;
            // Words are joined without a separator. That matches the squeezed text of a deck row,
            // however the words were divided in the PDF.
            for (auto w = word.globalMatch(m.captured(5)); w.hasNext();) text += w.next().captured(1);
            lines.append({squeezed(text), QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                                                 QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()))});
        }
        // A page without any line still adds an empty list, so index i in the result stays the
        // index of page i.
        out << lines;
    }
    return out;
}

// A deck measures in EMU, 914400 to the inch, and the PDF in points, 72 to the inch. A shape
// 914400 wide becomes 72 points wide. Both count from the top left, so the results can be compared
// with PdfLine::box directly.
QRectF points_rect(const pptx::ShapeInfo& shape) {
    const double pt = 72.0 / 914400.0;
    return {shape.x * pt, shape.y * pt, shape.cx * pt, shape.cy * pt};
}

// The text boxes LibreOffice set on every page, each as its squeezed text.
QStringList pdf_blocks(const QString& layout) {
    // Blocks of all pages go into one flat list. Within a block the rows are joined, so a
    // statement wrapped over several rows can be found as one string.
    static const QRegularExpression block(QStringLiteral("<block[^>]*>(.*?)</block>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression word(QStringLiteral("<word[^>]*>([^<]*)</word>"));
    QStringList out;
    for (auto it = block.globalMatch(layout); it.hasNext();) {
        QString text;
        for (auto w = word.globalMatch(it.next().captured(1)); w.hasNext();) text += w.next().captured(1);
        out << squeezed(text);
    }
    return out;
}

// Every line the deck plans for a text box, as the box holds it.
QStringList planned_lines(const QString& deck) {
    const pptx::PptxReader reader(deck);
    QStringList lines;
    for (int i = 0; i < reader.slide_count(); ++i) {
        for (const auto& shape : reader.slide(i).shapes) {
            // The planner's row breaks are stored as line breaks in the shape's text, so each
            // piece is one planned row. Blank rows are dropped, since an empty string would be
            // found in any page line and prove nothing.
            for (const QString& line : shape.text.split(u'\n')) {
                if (!squeezed(line).isEmpty()) lines << line;
            }
        }
    }
    return lines;
}

}  // namespace

// Analysis decks opened by LibreOffice keep every line the planner made on one line of the page.
class TestReportPptxSoffice : public QObject {
    Q_OBJECT

    test::TempDataRoot root_;
    // Filled in initTestCase and read by the test functions. The key is also the stem of the
    // deck's file name, and so of the PDF made from it.
    QHash<QString, QString> decks_;  // row name → deck
    QHash<QString, QString> pages_;  // row name → the PDF's text, laid out

    // Row name → the PDF's text boxes (pdftotext -bbox-layout), and the report as planned.
    QHash<QString, QString> boxes_;
    QHash<QString, AnalysisReportView> views_;

    // The two tests that run over the whole set take their rows from here. Each name needs an
    // entry in decks_; with a name that has none, value() would hand the test an empty path. A new
    // deck has to be added both here and in initTestCase.
    static constexpr const char* ALL_DECKS[] = {
        "trend_market",      "trend_forecast",   "trend_one_dimension",  "brand",
        "hot_product",       "selling_points",   "selling_points_photo", "brand_two_photos",
        "brand_four_photos", "awkward_breaks",   "long_cases",           "brand_long_name",
        "long_product_name", "study_object_450", "study_object_600"};
    // Filled only for the study_object decks. For other names value() gives an empty list, which
    // does not mean that the export had no warnings.
    QHash<QString, QStringList> warnings_;  // row name → what the export could not place

private slots:
    // Qt Test runs this once before the first test function, and skips the test functions if it
    // fails. The later tests can therefore take the hashes as filled.
    void initTestCase() {
        register_font_substitutions();
        QIMU_REQUIRE_TOOL("soffice", "libreoffice-impress");
        QIMU_REQUIRE_TOOL("pdftotext", "poppler-utils");
        const QString image = write_png(root_.file("pictures/case.png"), {300, 200});
        // The entries of a braced list are evaluated from first to last. brand_two_photos writes
        // phone_o6.jpg and shelf_p2.png, and brand_four_photos then refers to the same files by
        // path only, so these two entries must keep their order.
        const QList<std::pair<QString, AnalysisReport>> reports = {
            {"trend_market", demo_report(MODULE_TREND)},
            {"trend_forecast", demo_report(MODULE_TREND, {}, {{"analysis_type", {"forecast"}}})},
            {"trend_one_dimension", demo_report(MODULE_TREND, {}, {{"dimensions", {"color"}}})},
            {"brand", demo_report(MODULE_BRAND, {{"brand_name", "素禾"}}, {}, {image})},
            {"hot_product", demo_report(MODULE_HOT_PRODUCT)},
            {"selling_points", demo_report(MODULE_SELLING_POINTS, {{"material", "头层牛皮"}})},
            {"selling_points_photo",
             demo_report(MODULE_SELLING_POINTS, {{"scene_text", "轻职场通勤、周末咖啡会面"}}, {}, {image})},
            {"brand_long_name", demo_report(MODULE_BRAND, {{"brand_name", LONG_BRAND}}, {}, {image})},
            {"brand_two_photos",
             demo_report(MODULE_BRAND, {{"brand_name", "素禾"}, {"visible_evidence", VISIBLE_EVIDENCE}}, {},
                         {write_jpeg(root_.file("pictures/phone_o6.jpg"), {240, 320}, Qt::darkCyan),
                          write_png(root_.file("pictures/shelf_p2.png"), {320, 240}, Qt::darkBlue)})},
            {"brand_four_photos",
             demo_report(MODULE_BRAND, {{"brand_name", "素禾"}, {"visible_evidence", LONG_VISIBLE_EVIDENCE}}, {},
                         {root_.file("pictures/phone_o6.jpg"), root_.file("pictures/shelf_p2.png"),
                          write_jpeg(root_.file("pictures/detail_d3.jpg"), {320, 240}, Qt::darkYellow),
                          write_png(root_.file("pictures/live_l4.png"), {240, 320}, Qt::darkMagenta)})},
        };
        // Collects the decks so that LibreOffice is started once for the whole set and not once
        // per deck.
        QStringList paths;
        for (const auto& [name, report] : reports) {
            // Keeps the path the export returns. The view on the next line comes from the same
            // report, so continued_items compares the pages with the statements that were really
            // exported.
            decks_[name] = export_analysis_report_pptx(report, root_.file("decks/" + name + ".pptx")).path;
            views_[name] = analysis_report_view(report);
            paths << decks_[name];
        }
        // stress_report gives the same result for the same image, so building it again for the
        // view below describes the same report as the deck.
        decks_["awkward_breaks"] =
            export_analysis_report_pptx(stress_report(image), root_.file("decks/awkward_breaks.pptx")).path;
        paths << decks_["awkward_breaks"];
        views_["awkward_breaks"] = analysis_report_view(stress_report(image));
        // The second picture is upright, 200 by 300, while the first is 300 by 200, so the two
        // image cases differ in the shape of their picture as well as in the amount of text.
        const Json long_cases =
            long_cases_report(image, write_png(root_.file("pictures/second.png"), {200, 300}, Qt::darkGreen));
        decks_["long_cases"] = export_analysis_report_pptx(long_cases, root_.file("decks/long_cases.pptx")).path;
        paths << decks_["long_cases"];
        views_["long_cases"] = analysis_report_view(long_cases);
        decks_["long_product_name"] =
            export_analysis_report_pptx(long_names_report(), root_.file("decks/long_product_name.pptx")).path;
        paths << decks_["long_product_name"];
        views_["long_product_name"] = analysis_report_view(long_names_report());

        // The whole export result is kept here, because cover_stays_on_its_page accepts a
        // shortened value only if a warning names it.
        for (const int length : {450, 600}) {
            const QString name = QStringLiteral("study_object_%1").arg(length);
            const AnalysisReport report = demo_report(MODULE_BRAND, {{"brand_name", study_object(length)}});
            const AnalysisPptxExportResult result =
                export_analysis_report_pptx(report, root_.file("decks/" + name + ".pptx"));
            decks_[name] = result.path;
            warnings_[name] = result.warnings;
            views_[name] = analysis_report_view(report);
            paths << result.path;
        }

        const test::ProgramRun converted =
            test::convert_to_pdf(paths, root_.file("pdf"), root_.file("soffice-profile"));
        QVERIFY2(converted.exit_code == 0, qPrintable(converted.output));
        // Each PDF is looked up by its key, which works because each deck above was saved as its
        // key plus ".pptx".
        for (auto it = decks_.cbegin(); it != decks_.cend(); ++it) {
            const QString pdf = root_.file("pdf/" + it.key() + ".pdf");
            // Each PDF is read twice. The -layout form keeps what stands on one row of the page on
            // one text line, and serves the check for wrapped rows. The -bbox-layout form below
            // gives blocks, lines and their coordinates.
            const test::ProgramRun text = test::run_program("pdftotext", {"-layout", pdf, "-"}, 60000);
            QVERIFY2(text.exit_code == 0, qPrintable(pdf + '\n' + text.output));
            pages_[it.key()] = text.output;
            const test::ProgramRun boxes = test::run_program("pdftotext", {"-bbox-layout", pdf, "-"}, 60000);
            QVERIFY2(boxes.exit_code == 0, qPrintable(pdf + '\n' + boxes.output));
            boxes_[it.key()] = boxes.output;
        }
    }

    void planned_lines_stay_whole_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : ALL_DECKS) QTest::newRow(name) << QString::fromLatin1(name);
    }

    // A row that LibreOffice wraps again is spread over two page lines, so no single line contains
    // it any more. The two other checks look at the planned rows alone: a short quoted term cut in
    // two, and a row holding only the end of a sentence.
    void planned_lines_stay_whole() {
        QFETCH(QString, name);
        QStringList page_lines;
        for (const QString& line : pages_.value(name).split(u'\n')) page_lines << squeezed(line);
        // One or two characters followed by closing punctuation up to the end of the row. "件。" and
        // "条件。" match, "止条件。" does not.
        static const QRegularExpression lone_tail(QStringLiteral("^\\s*\\S{1,2}[，。、；：？！）”’]+$"));
        QStringList rewrapped, split_quotes, tails;
        for (const QString& line : planned_lines(decks_.value(name))) {
            const QString whole = squeezed(line);
            // Searches with contains() and not for equality, because boxes side by side on a slide
            // share one line in the -layout text.
            if (std::none_of(page_lines.begin(), page_lines.end(), [&](const QString& p) { return p.contains(whole); }))
                rewrapped << line;
            if (splits_short_quote(line)) split_quotes << line;
            if (lone_tail.match(line).hasMatch()) tails << line;
        }
        QVERIFY2(rewrapped.isEmpty(), qPrintable("wrapped again:\n" + rewrapped.join('\n')));
        QVERIFY2(split_quotes.isEmpty(), qPrintable("quoted term split:\n" + split_quotes.join('\n')));
        QVERIFY2(tails.isEmpty(), qPrintable("short tail alone:\n" + tails.join('\n')));
    }

    // Cases, colours and matrix items run on to a further slide only where a statement ends, and
    // only when the rest does not fit their card; a statement longer than a card is parted only
    // where one of its sentences ends. A continued slide shows no heading without content under it.
    void continued_items_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("continued");  // some case runs on to a further slide
        QTest::addColumn<bool>("parted");     // some statement runs on to a further card
        QTest::newRow("selling points, one photo") << "selling_points" << false << false;
        QTest::newRow("selling points, scene and photo") << "selling_points_photo" << false << false;
        QTest::newRow("brand with a photo") << "brand" << false << false;
        QTest::newRow("brand, two photos and long visible evidence") << "brand_two_photos" << false << false;
        // The transcribed text is longer than the card of a photo, so this row expects a statement
        // to be divided between cards. In the long cases below, whole statements move to the next
        // slide and none is divided.
        QTest::newRow("brand, four photos and longer visible evidence") << "brand_four_photos" << true << true;
        QTest::newRow("hot product") << "hot_product" << false << false;
        QTest::newRow("awkward breaks") << "awkward_breaks" << false << false;
        QTest::newRow("long cases") << "long_cases" << true << false;
    }

    // Works in two halves. The first takes the statements from the report view and looks for each
    // in the PDF's blocks. The second reads the deck itself for titles marked as continued and for
    // headings with nothing under them. Both flags are compared for equality, so a deck that runs
    // on unexpectedly fails just like one that should run on and does not.
    void continued_items() {
        QFETCH(QString, name);
        QFETCH(bool, continued);
        QFETCH(bool, parted);
        const AnalysisReportView& view = views_[name];
        QStringList statements;
        for (const AnalysisPptxCase& item : _case_specs(view)) {
            const QStringList groups = item.observed_signals + item.learnings + item.limitations;
            // The three groups are taken together when any of them has content. The plain lines
            // are used only for a case where all three are empty.
            statements += groups.isEmpty() ? item.lines : groups;
        }
        for (const AnalysisPptxColor& color : _color_specs(view)) statements += color.details;
        for (const AnalysisPptxMatrixItem& item : _matrix_specs(view)) statements += item.lines;
        // Without any statement the loop below would find nothing cut and the check would pass
        // without testing anything.
        QVERIFY(!statements.isEmpty());
        const QStringList blocks = pdf_blocks(boxes_.value(name));
        const auto in_one_box = [&](const QString& text) {
            return std::any_of(blocks.begin(), blocks.end(), [&](const QString& b) { return b.contains(text); });
        };
        // The lookbehind matches an empty place after the mark, so the split keeps the mark with
        // its sentence: "甲。乙。" gives "甲。" and "乙。". The empty piece after the last mark is
        // skipped.
        static const QRegularExpression sentence_end(QStringLiteral("(?<=[。！？；])"));
        QStringList cut;
        bool any_parted = false;
        for (const QString& statement : statements) {
            if (in_one_box(squeezed(statement))) continue;
            const QStringList sentences = squeezed(statement).split(sentence_end, Qt::SkipEmptyParts);
            // A statement counts as parted when it has several sentences and each one is whole in
            // some block. A single sentence is not tried again, since it is the text that was just
            // not found. If even one sentence is broken across blocks, the statement is listed as
            // cut.
            if (sentences.size() > 1 && std::all_of(sentences.begin(), sentences.end(), in_one_box)) {
                any_parted = true;
            } else {
                cut << statement;
            }
        }
        QVERIFY2(cut.isEmpty(), qPrintable("not whole in one box:\n" + cut.join('\n')));
        QCOMPARE(any_parted, parted);

        const pptx::PptxReader reader(decks_.value(name));
        bool runs_on = false;
        QStringList bare;
        for (int i = 0; i < reader.slide_count(); ++i) {
            // Built anew for each slide, so a heading is paired only with a body on its own slide.
            // Shapes are found by name, and of two with the same name the later one would replace
            // the earlier.
            QHash<QString, QString> texts;
            for (const auto& shape : reader.slide(i).shapes) texts[shape.name] = shape.text;
            for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
                const bool case_title = it.key().startsWith(QStringLiteral("QimuAnalysis_CaseTitle_")) ||
                                        it.key().startsWith(QStringLiteral("QimuAnalysis_TextCaseTitle_"));
                // The suffix "（续）" on a case title is the sign that the case continues from an
                // earlier slide.
                if (case_title && it.value().endsWith(QStringLiteral("（续）"))) runs_on = true;
                const QString heading = QStringLiteral("QimuAnalysis_TextCaseGroupTitle_");
                if (!it.key().startsWith(heading)) continue;
                // Heading and body share the part of the name after the prefix. If the body shape
                // is missing, value() gives an empty string, so that heading is reported in the
                // same way as one with a blank body.
                const QString body = QStringLiteral("QimuAnalysis_TextCaseGroupBody_") + it.key().mid(heading.size());
                if (squeezed(texts.value(body)).isEmpty()) bare << QString::number(i + 1) + ": " + it.value();
            }
        }
        QCOMPARE(runs_on, continued);
        QVERIFY2(bare.isEmpty(), qPrintable("headings without content:\n" + bare.join('\n')));
    }

    // Every line LibreOffice sets lies inside the text box that holds it, and every text box inside
    // the card it is drawn on: nothing runs under a card's edge, behind the next card or over the
    // footer.
    void lines_stay_inside_their_boxes_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : ALL_DECKS) QTest::newRow(name) << QString::fromLatin1(name);
    }

    void lines_stay_inside_their_boxes() {
        QFETCH(QString, name);
        const pptx::PptxReader reader(decks_.value(name));
        const QList<QList<PdfLine>> pages = pdf_pages(boxes_.value(name));
        // Page i is compared with slide i below, so the counts have to agree. This also keeps
        // pages.at(i) within range.
        QCOMPARE(pages.size(), reader.slide_count());
        // Allows for small differences between the planned geometry and the set line; 1.5 points
        // are 19050 EMU.
        constexpr double slack = 1.5;  // points
        QStringList outside;
        for (int i = 0; i < reader.slide_count(); ++i) {
            const QList<pptx::ShapeInfo> shapes = reader.slide(i).shapes;
            // Text boxes with their rows; cards are the rounded boxes under them.
            QList<std::pair<QRectF, QStringList>> boxes;
            // Filled while the shapes are walked, so a text box is compared only with cards that
            // come before it in the slide, which are the ones drawn beneath it.
            QList<QRectF> cards;
            for (const pptx::ShapeInfo& shape : shapes) {
                if (shape.preset == QLatin1String("roundRect")) cards << points_rect(shape);
                // From here on the box has at least one row that is not blank, which rows.first()
                // in the message below relies on.
                if (!shape.is_text_box || squeezed(shape.text).isEmpty()) continue;
                QStringList rows;
                for (const QString& row : shape.text.split(u'\n')) {
                    if (!squeezed(row).isEmpty()) rows << squeezed(row);
                }
                boxes.append({points_rect(shape), rows});
                const QRectF rect = points_rect(shape);
                for (const QRectF& card : cards) {
                    // A box belongs to a card when its top left corner lies on it. Only the lower
                    // edge is then compared, as that is where text that grows leaves its card.
                    if (card.contains(rect.topLeft()) && rect.bottom() > card.bottom() + slack)
                        outside << QStringLiteral("%1: box of \"%2\" ends below its card").arg(i + 1).arg(rows.first());
                }
            }
            for (const PdfLine& line : pages.at(i)) {
                // A text can occur in several boxes of a slide, and the PDF does not tell which
                // one a line came from. It is enough that the line fits one of the boxes that hold
                // it.
                bool known = false, inside = false;
                for (const auto& [rect, rows] : boxes) {
                    // pdftotext may join neighbouring boxes into one line, so a row may also be
                    // just a part of the line. Rows under 4 characters must match exactly, because
                    // they could turn up by chance inside other text.
                    const bool holds = std::any_of(rows.begin(), rows.end(), [&](const QString& row) {
                        return row == line.text || (row.size() >= 4 && line.text.contains(row));
                    });
                    if (!holds) continue;
                    known = true;
                    inside =
                        inside || (line.box.top() >= rect.top() - slack && line.box.bottom() <= rect.bottom() + slack &&
                                   line.box.left() >= rect.left() - slack);
                }
                // A line that matches no row is passed over here. A planned row that was wrapped
                // again is the business of planned_lines_stay_whole.
                if (known && !inside) {
                    outside << QStringLiteral("%1: %2 (%3–%4 pt)")
                                   .arg(i + 1)
                                   .arg(line.text)
                                   .arg(line.box.top(), 0, 'f', 1)
                                   .arg(line.box.bottom(), 0, 'f', 1);
                }
            }
        }
        QVERIFY2(outside.isEmpty(), qPrintable(QString::number(outside.size()) + " outside:\n" + outside.join('\n')));
    }

    // The cover's texts hold long brand and product names inside their own boxes: no box reaches
    // into another, and the names are all there.
    void cover_texts_keep_apart_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("long brand name") << "brand_long_name" << QStringList{LONG_BRAND};
        QTest::newRow("long product name") << "long_product_name" << QStringList{LONG_BRAND, LONG_PRODUCT};
    }

    // Uses only the geometry and text stored in the deck, not the PDF. The names are compared
    // without whitespace, so a name wrapped over several rows is still found.
    void cover_texts_keep_apart() {
        QFETCH(QString, name);
        QFETCH(QStringList, names);
        const pptx::PptxReader reader(decks_.value(name));
        QList<std::pair<QRectF, QString>> boxes;
        QString cover_text;
        for (const pptx::ShapeInfo& shape : reader.slide(0).shapes) {
            if (!shape.is_text_box || squeezed(shape.text).isEmpty()) continue;
            // The first row of the text serves as the label of the box in the overlap message.
            boxes.append({points_rect(shape), shape.text.section(u'\n', 0, 0)});
            cover_text += QString(shape.text).remove(QRegularExpression(QStringLiteral("\n\\s*"))) + u'\n';
        }
        QStringList overlaps;
        for (qsizetype i = 0; i < boxes.size(); ++i) {
            // Starting at i + 1 takes each pair once and never compares a box with itself. Boxes
            // that only touch along an edge do not count as intersecting.
            for (qsizetype j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i].first.intersects(boxes[j].first))
                    overlaps << boxes[i].second + QStringLiteral(" / ") + boxes[j].second;
            }
        }
        QVERIFY2(overlaps.isEmpty(), qPrintable(overlaps.join(u'\n')));
        // LibreOffice sets each row inside its box: lines_stay_inside_their_boxes checks these decks too.
        for (const QString& whole : names) QVERIFY2(squeezed(cover_text).contains(squeezed(whole)), qPrintable(whole));
    }

    // A long study object: LibreOffice sets every line of the cover on the page, the disclaimer
    // with them, and the value is there whole or the export names it.
    void cover_stays_on_its_page_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("length");
        QTest::newRow("study object of 450 characters") << "study_object_450" << 450;
        QTest::newRow("study object of 600 characters") << "study_object_600" << 600;
    }

    void cover_stays_on_its_page() {
        QFETCH(QString, name);
        QFETCH(int, length);
        const QList<QList<PdfLine>> pages = pdf_pages(boxes_.value(name));
        // pages.first() below needs at least one page.
        QVERIFY(!pages.isEmpty());
        // The slide is 7.5 inches high, which makes 540 points.
        constexpr double page_bottom = 7.5 * 72;
        QString set;
        for (const PdfLine& line : pages.first()) {
            QVERIFY2(line.box.bottom() <= page_bottom, qPrintable(line.text));
            set += line.text;
        }
        // The disclaimer comes from the report view, so the check follows its wording. Only its
        // first 20 characters are searched for, in the joined lines of the first page, so it does
        // not matter where it was wrapped.
        const QString disclaimer =
            squeezed(_scalar_text(_field(views_.value(name), _disclaimer_fields(views_.value(name)))));
        QVERIFY(!disclaimer.isEmpty());
        QVERIFY2(set.contains(disclaimer.left(20)), qPrintable(set.right(200)));
        const QStringList warnings = warnings_.value(name);
        // The export names a value it could not place in full by its label in quotes. Such a
        // warning makes a shortened value acceptable.
        const bool named = std::any_of(warnings.begin(), warnings.end(),
                                       [](const QString& w) { return w.contains(QStringLiteral("“研究对象”")); });
        const pptx::PptxReader reader(decks_.value(name));
        // Found by its first 12 characters among shapes without the QimuAnalysis_ prefix. If there
        // is no such shape the value stays empty, and only a warning can let the test pass. Just
        // the row breaks are removed, so a blank added by wrapping makes the comparison fail.
        QString value;  // the study object's value as its box holds it
        for (const pptx::ShapeInfo& shape : reader.slide(0).shapes) {
            if (!shape.name.startsWith(QStringLiteral("QimuAnalysis_")) &&
                shape.text.startsWith(study_object(length).left(12)))
                value = QString(shape.text).remove(u'\n');
        }
        QVERIFY2(named || value == study_object(length), qPrintable(warnings.join(u'\n') + '\n' + value));
    }

    // A file name in a statement reads as written wherever its statement is wrapped, rejoined or
    // continued on a further page.
    void file_names_stay_whole_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("files");
        QTest::newRow("brand, two photos and long visible evidence")
            << "brand_two_photos" << QStringList{"phone_o6.jpg", "shelf_p2.png"};
        QTest::newRow("brand, four photos and longer visible evidence")
            << "brand_four_photos" << QStringList{"phone_o6.jpg", "shelf_p2.png", "detail_d3.jpg", "live_l4.png"};
    }

    void file_names_stay_whole() {
        QFETCH(QString, name);
        QFETCH(QStringList, files);
        const pptx::PptxReader reader(decks_.value(name));
        // Ends each shape with a line break, so that the pattern below joins one box to the next
        // exactly as it joins two rows of the same box.
        QString as_set;
        for (int i = 0; i < reader.slide_count(); ++i) {
            for (const auto& shape : reader.slide(i).shapes) as_set += shape.text + u'\n';
        }
        // A row break and the indent after it are the wrap's, not the text's; a statement may run on
        // from one column's box into the next.
        as_set.remove(QRegularExpression(QStringLiteral("\n\\s*")));
        const QString without_blanks = squeezed(as_set);
        // Every occurrence in the squeezed text must also occur with its blanks left in. If a name
        // stands there twice and one copy reads "phone_ o6.jpg", the squeezed text counts 2 and
        // the other 1, and the test fails. The first check makes sure the name is there at all,
        // since 0 and 0 would be equal.
        for (const QString& file : files) {
            QVERIFY2(without_blanks.count(file) > 0, qPrintable(file));
            QCOMPARE(as_set.count(file), without_blanks.count(file));
        }
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the code moc generates for it has to be
// included here, after the class.
QTEST_MAIN(TestReportPptxSoffice)
#include "tst_ai_report_pptx_soffice.moc"
