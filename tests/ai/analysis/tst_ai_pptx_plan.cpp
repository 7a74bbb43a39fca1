/*
 * Checks how an analysis report is turned into a list of slides, without writing a presentation.
 * Reports come from a demo fixture or are built as small JSON objects, pass through the planner or
 * one of its helper functions, and are compared by slide kind, title, blocks and cases. The cases
 * cover where slides break, how cases with and without images are grouped, which repeated content
 * is left out and which fallbacks fill missing data. Much of it rests on order: the cover comes
 * first, and continued slides follow the slide they belong to.
 */
#include <QTest>

#include <cmath>
#include <limits>

#include "ai/analysis/analysis_pptx_plan.h"
#include "analysis_deck_fixtures.h"

using namespace qimu;
using namespace qimu::deck_test;

namespace {

// Subtitles of the score slides, one each for demo data, Gemini and the gateway. Reports without a
// real provider behind them must carry the first.
const QString DEMO_SCORES = "0–10 分为本地演示结构判断，不代表真实销量或市场排名";
const QString GEMINI_SCORES = "0–10 分由 Gemini 根据当前证据判断，不代表真实销量或市场排名";
const QString GATEWAY_SCORES = "0–10 分由栖木商业 AI Gateway 根据当前证据判断，不代表真实销量或市场排名";

// Returns copies in plan order, so an index into the result counts slides of this kind and not
// slides of the plan.
std::vector<AnalysisPptxSlideSpec> of_kind(const std::vector<AnalysisPptxSlideSpec>& plan, const QString& kind) {
    std::vector<AnalysisPptxSlideSpec> out;
    for (const auto& slide : plan) {
        if (slide.kind == kind) out.push_back(slide);
    }
    return out;
}

QStringList kinds(const std::vector<AnalysisPptxSlideSpec>& plan) {
    QStringList out;
    for (const auto& slide : plan) out << slide.kind;
    return out;
}

QStringList titles(const std::vector<AnalysisPptxSlideSpec>& plan) {
    QStringList out;
    for (const auto& slide : plan) out << slide.title;
    return out;
}

QStringList block_titles(const AnalysisPptxSlideSpec& slide) {
    QStringList out;
    for (const auto& block : slide.blocks) out << block.title;
    return out;
}

// Flattens every block of the given slides into one list, losing the slide borders, for checks on
// a whole group.
QStringList all_lines(const std::vector<AnalysisPptxSlideSpec>& slides) {
    QStringList out;
    for (const auto& slide : slides) {
        for (const auto& block : slide.blocks) out += block.lines;
    }
    return out;
}

// A transcribed screenshot far longer than a card: many sentences of prices, rates and file names.
QString long_evidence(int sentences) {
    QString out = "用户转录的整组截图可见资料：";
    // Each round ends in "；", and the dots in 97.6% and phone_o6.jpg are there as points that must
    // not be taken for the end of a sentence.
    for (int i = 1; i <= sentences; ++i)
        out += QStringLiteral("第%1屏标价 ¥399，券后 ¥359，好评率 97.6%，截图文件 phone_o6.jpg 对应首页；").arg(i);
    // Swaps the last "；" for "。", so 30 rounds give 29 inner breaks and one closing mark.
    out.chop(1);
    return out + "。";
}

// Has no image path, so the planner has to treat it as a case without a picture.
Json text_case(const QString& title) {
    return Json{{"title", to_std(title)}, {"observed_signals", {"肩带偏细"}}, {"learnings", {"加宽受力点"}}};
}

Json image_case(const QString& title, const QString& path) {
    Json element = text_case(title);
    element["image_path"] = to_std(path);
    return element;
}

// A trend report of one dimension, with a short overview.
Json single_dimension_trend(const Json& cases) {
    // The "shape" chapter is listed both as a dimension and as a section, as the same content; the
    // closing-group test expects it once in the plan. The risk chapter is a section only.
    return Json{{"module_key", "trend"},
                {"report_title", "趋势"},
                {"executive_summary", {"轻量通勤结构走强"}},
                {"dimension_sections", {{{"key", "shape"}, {"title", "包型"}, {"items", {"软结构托特"}}}}},
                {"sections",
                 {{{"key", "shape"}, {"title", "包型"}, {"items", {"软结构托特"}}},
                  {{"key", "risks_and_validation"}, {"title", "风险与验证"}, {"items", {"五金氧化待测"}}}}},
                {"case_studies", cases},
                {"risks", {"样衣周期偏长"}}};
}

}  // namespace

class TestPptxPlan : public QObject {
    Q_OBJECT
private slots:
    void score_slides_data();
    void score_slides();
    void score_values_data();
    void score_values();
    void palette_colours_data();
    void palette_colours();
    void sources_keep_web_links_once();
    void case_pages_follow_the_case_sort();
    void case_sections_run_on_from_their_own_pages_data();
    void case_sections_run_on_from_their_own_pages();
    void long_statements_part_at_sentence_ends_data();
    void long_statements_part_at_sentence_ends();
    void continued_cards_follow_their_slide();
    void images_are_placed_once();
    void case_lines_follow_the_report_view();
    void long_image_cases_stay_whole_data();
    void long_image_cases_stay_whole();
    void single_dimension_overview_takes_few_cases_data();
    void single_dimension_overview_takes_few_cases();
    void single_dimension_closing_group();
    void repeated_statements_are_shown_once();
    void fallback_content_for_skipped_chapters();
    void cover_pairs_data();
    void cover_pairs();
    void demo_plans_data();
    void demo_plans();
    void real_reports_never_show_the_demo_disclaimer_data();
    void real_reports_never_show_the_demo_disclaimer();

private:
    // One folder serves the whole run, so tests write into subfolders of their own, and
    // data-driven tests add the row's tag to keep rows apart.
    QTemporaryDir dir_;
};

void TestPptxPlan::score_slides_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QVariant>("mock");  // invalid: the flag is missing
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("demo") << "local-mock" << QVariant(true) << DEMO_SCORES;
    // A missing flag with the local provider counts as demo. The last row shows that a true flag
    // also outweighs the name of a real provider.
    QTest::newRow("flag missing") << "local-mock" << QVariant() << DEMO_SCORES;
    QTest::newRow("gemini") << "gemini" << QVariant(false) << GEMINI_SCORES;
    QTest::newRow("gateway") << "commercial-cloud" << QVariant(false) << GATEWAY_SCORES;
    QTest::newRow("gateway demo") << "commercial-cloud" << QVariant(true) << DEMO_SCORES;
}

void TestPptxPlan::score_slides() {
    QFETCH(QString, provider);
    QFETCH(QVariant, mock);
    QFETCH(QString, subtitle);
    // The report is edited as JSON because a typed report could not leave the demo flag out.
    Json report = demo_report(MODULE_HOT_PRODUCT).to_dict();
    // The demo scores five dimensions; two more make a second page.
    report["scores"].push_back({{"name", "复购"}, {"score", 6}, {"rationale", "日常耐用"}});
    report["scores"].push_back({{"name", "话题"}, {"score", 5}, {"rationale", "配色可传播"}});
    report["provider_id"] = to_std(provider);
    if (mock.isValid()) {
        report["is_mock"] = mock.toBool();
    } else {
        report.erase("is_mock");
    }
    const auto slides = of_kind(plan_analysis_report_slides(report), "scores");
    QCOMPARE(slides.size(), std::size_t(2));
    // Seven scores at five to a page make pages of 5 and 2, and the second title is marked as
    // continued. Both pages repeat the subtitle.
    QCOMPARE(titles(slides), QStringList({"爆款潜力评分", "爆款潜力评分（续）"}));
    QCOMPARE(slides[0].score_items.size(), std::size_t(5));
    QCOMPARE(slides[1].score_items.size(), std::size_t(2));
    QCOMPARE(slides[0].subtitle, subtitle);
    QCOMPARE(slides[1].subtitle, subtitle);
}

void TestPptxPlan::score_values_data() {
    QTest::addColumn<QByteArray>("score");  // JSON text
    QTest::addColumn<int>("expected");
    // A half goes to the even neighbour, so 7.5 gives 8 and 6.5 gives 6. Both rows are needed:
    // rounding halves up would pass the first but turn 6.5 into 7.
    QTest::newRow("7.5 rounds up to even") << QByteArray("7.5") << 8;
    QTest::newRow("6.5 rounds down to even") << QByteArray("6.5") << 6;
    QTest::newRow("above ten") << QByteArray("12") << 10;
    QTest::newRow("negative") << QByteArray("-3") << 0;
    QTest::newRow("words") << QByteArray("\"很高\"") << 0;
    // Text that holds a number is read after trimming, so " 7 " gives 7, whereas words give 0.
    QTest::newRow("numeric text") << QByteArray("\" 7 \"") << 7;
    QTest::newRow("null") << QByteArray("null") << 0;
    // Huge but finite, so it is limited to 10 like 12 is. Infinity, checked below, gives 0
    // instead.
    QTest::newRow("huge") << QByteArray("1e300") << 10;
    QTest::newRow("list") << QByteArray("[9]") << 0;
}

void TestPptxPlan::score_values() {
    QFETCH(QByteArray, score);
    QFETCH(int, expected);
    const Json report{{"scores", {{{"name", "颜值"}, {"score", Json::parse(score.toStdString())}}}}};
    const auto items = _score_specs(analysis_report_view(report));
    QCOMPARE(items.size(), std::size_t(1));
    QCOMPARE(items[0].score, expected);
    // JSON text cannot express these two values, so they are passed in as doubles instead of as
    // data rows.
    QCOMPARE(_score_value(Json(std::numeric_limits<double>::quiet_NaN())), 0);
    QCOMPARE(_score_value(Json(std::numeric_limits<double>::infinity())), 0);
}

void TestPptxPlan::palette_colours_data() {
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QString>("hex");
    // #B8A89A is the fallback for every value that is not "#" followed by six hex digits.
    QTest::newRow("colour word") << QByteArray(R"({"name":"米白","hex":"米白色"})") << "#B8A89A";
    // The short form is not expanded; it falls back like any other unusable value.
    QTest::newRow("three digits") << QByteArray(R"({"hex":"#abc"})") << "#B8A89A";
    QTest::newRow("no hash") << QByteArray(R"({"hex":"a1b2c3"})") << "#B8A89A";
    QTest::newRow("lower case kept upper") << QByteArray(R"({"hex":"#a1b2c3"})") << "#A1B2C3";
    QTest::newRow("alias key") << QByteArray(R"({"color":"#0f0f0f"})") << "#0F0F0F";
    QTest::newRow("missing") << QByteArray(R"({"name":"无色"})") << "#B8A89A";
}

void TestPptxPlan::palette_colours() {
    QFETCH(QByteArray, element);
    QFETCH(QString, hex);
    const Json report{{"palette", {Json::parse(element.toStdString())}}};
    const auto colors = _color_specs(analysis_report_view(report));
    QCOMPARE(colors.size(), std::size_t(1));
    QCOMPARE(colors[0].hex_color, hex);
}

void TestPptxPlan::sources_keep_web_links_once() {
    // Eight entries, of which four survive: other schemes, a blank inside the address and a
    // repeated address each drop one or more. An upper-case scheme is accepted, and blanks around
    // an address are trimmed.
    const Json report{{"grounding_sources",
                       {{{"url", "ftp://a.example/x"}, {"title", "文件站"}},
                        {{"url", "https://a.example/has blank"}},
                        {{"url", "https://a.example/ok"}, {"title", "甲"}, {"cited_sections", {"包型", "", 3}}},
                        {{"url", "https://a.example/ok"}, {"title", "重复"}},
                        {{"url", "HTTPS://B.EXAMPLE/Y"}, {"domain", "b.example"}, {"source_id", "s-b"}},
                        {{"url", "http://c.example/z"}},
                        {{"url", "javascript:alert(1)"}},
                        {{"url", " https://d.example/ "}}}}};
    const auto sources = _source_specs(analysis_report_view(report));
    QStringList ids, names, urls;
    for (const auto& s : sources) {
        ids << s.source_id;
        names << s.title;
        urls << s.url;
    }
    // Made-up ids count positions in the input, dropped entries included: the first survivor is
    // third in the list and so becomes source-3. An id given by the report is kept.
    QCOMPARE(ids, QStringList({"source-3", "s-b", "source-6", "source-8"}));
    // A missing title falls back to the domain, and without a domain to a numbered name using the
    // same position.
    QCOMPARE(names, QStringList({"甲", "b.example", "来源 6", "来源 8"}));
    QCOMPARE(urls.last(), QString("https://d.example/"));
    // The empty entry is dropped and the number 3 is turned into text.
    QCOMPARE(sources[0].cited_sections, QStringList({"包型", "3"}));

    const auto slides = of_kind(plan_analysis_report_slides(report), "sources");
    QCOMPARE(slides.size(), std::size_t(1));
    QCOMPARE(slides[0].title, QString("来源与方法"));
    QCOMPARE(slides[0].subtitle, QString("Google Search grounding 的可验证引用；标题、域名与日期均为可编辑文本"));
}

void TestPptxPlan::case_pages_follow_the_case_sort() {
    // Three cases with pictures, then three without, the last of them naming a file that does not
    // exist.
    Json cases = Json::array();
    for (int i = 1; i <= 3; ++i) {
        cases.push_back(image_case("图" + QString::number(i), write_png(dir_.filePath("sort/%1.png").arg(i))));
    }
    for (int i = 1; i <= 3; ++i) cases.push_back(text_case("文" + QString::number(i)));
    // A path that names no file is a case without an image.
    cases.back()["image_path"] = to_std(dir_.filePath("sort/missing.png"));
    const auto plan = plan_analysis_report_slides(Json{{"case_studies", cases}});
    std::vector<AnalysisPptxSlideSpec> pages;
    for (const auto& slide : plan) {
        if (slide.kind == "cases" || slide.kind == "text_cases") pages.push_back(slide);
    }
    // The three image cases share one slide. Cases without a picture go two to a slide, so three
    // of them need two slides.
    QCOMPARE(kinds(pages), QStringList({"cases", "text_cases", "text_cases"}));
    QCOMPARE(titles(pages), QStringList({"参考图片与案例", "参考案例与分析边界", "参考案例与分析边界（续）"}));
    QCOMPARE(pages[0].cases.size(), std::size_t(3));
    QCOMPARE(pages[1].cases.size(), std::size_t(2));
    QCOMPARE(pages[2].cases.size(), std::size_t(1));
    // The unusable path is emptied, so nothing later tries to load it.
    QCOMPARE(pages[2].cases[0].image_path, QString());
    QCOMPARE(pages[0].cases[1].observed_signals, QStringList({"肩带偏细"}));
}

void TestPptxPlan::case_sections_run_on_from_their_own_pages_data() {
    // The cases in order: I with a picture, T without, M with a picture moved away since.
    QTest::addColumn<QString>("cases");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("first case without pictures") << "TII" << QStringList{"参考案例与分析边界", "参考图片与案例"};
    // The path is set but the file is gone, so the case goes to the section without pictures, just
    // as a case without a path does.
    QTest::newRow("first case's picture moved away") << "MII" << QStringList{"参考案例与分析边界", "参考图片与案例"};
    // The third case returns to the section of the first. Its title is marked as continued
    // although an image slide stands in between.
    QTest::newRow("sections take turns") << "TIT"
                                         << QStringList{"参考案例与分析边界", "参考图片与案例",
                                                        "参考案例与分析边界（续）"};
}

// A case page is titled as continued only after a page of its own section.
void TestPptxPlan::case_sections_run_on_from_their_own_pages() {
    QFETCH(QString, cases);
    QFETCH(QStringList, expected);
    Json items = Json::array();
    for (qsizetype i = 0; i < cases.size(); ++i) {
        const QString title = cases[i] + QString::number(i);
        if (cases[i] == u'T') {
            items.push_back(text_case(title));
            continue;
        }
        const QString path = write_png(dir_.filePath("sections/%1/%2.png").arg(QTest::currentDataTag()).arg(i));
        items.push_back(image_case(title, path));
        // Deleted before planning, which makes M a case whose path was good when it was written.
        if (cases[i] == u'M') QVERIFY(QFile::remove(path));
    }
    std::vector<AnalysisPptxSlideSpec> pages;
    for (const auto& slide : plan_analysis_report_slides(Json{{"case_studies", items}})) {
        if (slide.kind == "cases" || slide.kind == "text_cases") pages.push_back(slide);
    }
    QCOMPARE(titles(pages), expected);
}

void TestPptxPlan::long_statements_part_at_sentence_ends_data() {
    QTest::addColumn<bool>("image");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<bool>("at_sentence_ends");
    QTest::newRow("image case") << true << long_evidence(30) << true;
    QTest::newRow("case without image") << false << long_evidence(30) << true;
    // Only a sentence longer than a card is cut where a row ends.
    QTest::newRow("one sentence longer than a card") << true << QString("木").repeated(2000) + "。" << false;
}

// A statement too long for its card starts on the card, its first sentences filling it, and runs
// on to continued cards: nothing is lost or repeated, and the cards part where a sentence ends.
void TestPptxPlan::long_statements_part_at_sentence_ends() {
    QFETCH(bool, image);
    QFETCH(QString, statement);
    QFETCH(bool, at_sentence_ends);
    // Built by hand and passed straight to the function that splits cases, which keeps slide
    // grouping out of the result.
    AnalysisPptxCase item;
    item.title = "图";
    item.lines =
        QStringList{"观察信号1：短句一。", "观察信号2：短句二。", "观察信号3：" + statement, "可借鉴点1：短句三。"};
    item.source_label = "用户参考图案例";
    if (image) item.image_path = write_png(dir_.filePath("parted/%1.png").arg(QTest::currentDataTag()));
    const auto pages = _paginate_case(item);
    QVERIFY(pages.size() >= 2);
    // The two short lines and the start of the long one share the first card. Moving the long
    // statement whole to the next card would leave two lines here.
    QCOMPARE(pages[0].lines.size(), 3);
    QCOMPARE(pages[0].lines.mid(0, 2), item.lines.mid(0, 2));
    QString all;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // Just the first card keeps the picture and the plain title; the later ones are marked as
        // continued in both flag and title.
        QCOMPARE(pages[i].continued, i > 0);
        QCOMPARE(pages[i].title, i == 0 ? QString("图") : QString("图（续）"));
        if (i > 0) QVERIFY(pages[i].image_path.isEmpty());
        all += pages[i].lines.join("");
        if (i + 1 < pages.size()) {
            const QString last = pages[i].lines.last();
            // "；" ends a sentence just as "。" does. The last card is left out, since it ends where
            // the case itself ends. For the oversized sentence, the cut must not fall on such a
            // mark.
            QCOMPARE(last.endsWith("；") || last.endsWith("。"), at_sentence_ends);
        }
    }
    // Joining all cards without separators must give back the original text, which rules out lost,
    // repeated and reordered pieces at once.
    QCOMPARE(all, item.lines.join(""));
}

// The continued cards of the cases on an image slide follow that slide together, in the cases'
// order, before the next image slide, under the title of the image cases; a case without image
// after them starts a slide of its own.
void TestPptxPlan::continued_cards_follow_their_slide() {
    Json cases = Json::array();
    for (int i = 1; i <= 4; ++i) {
        Json element = image_case("图" + QString::number(i), write_png(dir_.filePath("runs-on/%1.png").arg(i)));
        // A short line and then one far too long for a card, so each of the four cases runs on.
        element["observed_signals"] = {"短句。", to_std(long_evidence(30))};
        cases.push_back(element);
    }
    cases.push_back(text_case("文1"));
    const auto plan = plan_analysis_report_slides(Json{{"case_studies", cases}});
    QStringList pages;
    for (const auto& slide : plan) {
        if (slide.kind != "cases" && slide.kind != "text_cases") continue;
        QStringList names;
        for (const auto& item : slide.cases) names << item.title;
        // Folds kind, title and case names into one string per slide, so a single comparison
        // covers order, headings and membership.
        pages << slide.kind + ":" + slide.title + ":" + names.join(',');
    }
    QCOMPARE(pages,
             QStringList({"cases:参考图片与案例:图1,图2", "text_cases:参考图片与案例（续）:图1（续）,图2（续）",
                          "cases:参考图片与案例（续）:图3,图4", "text_cases:参考图片与案例（续）:图3（续）,图4（续）",
                          "text_cases:参考案例与分析边界:文1"}));
}

void TestPptxPlan::images_are_placed_once() {
    const QString first = write_png(dir_.filePath("once/first.png"));
    const QString second = write_png(dir_.filePath("once/second.png"));
    // The names differ by letter case alone and must count as two images, so this test needs a
    // case-sensitive file system. The colours make the contents differ too.
    const QString upper = write_png(dir_.filePath("once/A.png"), {30, 30}, Qt::blue);
    const QString lower = write_png(dir_.filePath("once/a.png"), {30, 30}, Qt::green);
    // Lists an image that case A already shows and a new one, so just the new one is left for B.
    Json b = text_case("B");
    b["related_images"] = {to_std(first), to_std(second)};
    Json c = text_case("C");
    c["image_paths"] = {to_std(upper), to_std(lower)};
    Json d = text_case("D");
    // The same file by another spelling of its path is still the same image.
    d["image_path"] = to_std(dir_.filePath("once/../once/first.png"));
    // Both report-level images were already placed by cases, the second under another spelling, so
    // they add no card.
    const Json report{{"case_studies", {image_case("A", first), b, c, d}},
                      {"related_images", {to_std(first), to_std(dir_.filePath("once/../once/second.png"))}}};
    QStringList names, paths;
    for (const auto& item : _case_specs(analysis_report_view(report))) {
        names << item.title;
        paths << QFileInfo(item.image_path).fileName();
    }
    // D yields no card although it has text, because its only image is already on A. The first
    // image of C keeps the plain title, and its second adds the file name, as does B, whose first
    // image was skipped.
    QCOMPARE(names, QStringList({"A", "B · second.png", "C", "C · a.png"}));
    QCOMPARE(paths, QStringList({"first.png", "second.png", "A.png", "a.png"}));

    // The report's own images add the ones no case showed, titled by file name.
    const QString loose = write_png(dir_.filePath("once/loose.png"));
    Json with_loose = report;
    with_loose["related_images"].push_back(to_std(loose));
    const auto items = _case_specs(analysis_report_view(with_loose));
    // An image that belongs to no case gets a card with the file name as title, a general source
    // label and no lines.
    QCOMPARE(items.back().title, QString("loose.png"));
    QCOMPARE(items.back().source_label, QString("用户参考图案例"));
    QVERIFY(items.back().lines.isEmpty());
}

// What was observed, what can be borrowed, where it stops: the order the report view shows a case in,
// whatever order the case's fields come in.
void TestPptxPlan::case_lines_follow_the_report_view() {
    // The fields are given in almost the reverse of the expected order, so following the input
    // order would fail.
    const Json element{{"title", "图"},
                       {"limitations", {"未见底部"}},
                       {"learnings", {"加宽受力点"}},
                       {"observed_signals", {"肩带偏细", "五金亮面"}},
                       {"visible_fact", "内袋两格"}};
    const auto items = _case_specs(analysis_report_view(Json{{"case_studies", {element}}}));
    QCOMPARE(items.size(), std::size_t(1));
    // Numbers restart in each group. A field without a fixed label comes last, unnumbered, with
    // the underscore of its key shown as a space.
    QCOMPARE(items[0].lines, QStringList({"观察信号1：肩带偏细", "观察信号2：五金亮面", "可借鉴点1：加宽受力点",
                                          "局限1：未见底部", "visible fact：内袋两格"}));
    // A case of nothing but a title still shows its title.
    QCOMPARE(_case_specs(analysis_report_view(Json{{"case_studies", {Json{{"title", "只有标题"}}}}}))[0].lines,
             QStringList{"只有标题"});
}

void TestPptxPlan::long_image_cases_stay_whole_data() {
    QTest::addColumn<QString>("sizes");  // s: a short image case, l: one past the card of a four-case slide
    QTest::addColumn<QList<int>>("pages");
    QTest::newRow("long alone") << "l" << QList<int>{1};
    QTest::newRow("after a short one") << "sl" << QList<int>{2};
    // A slide with a long case holds at most two cards. The two short cases fill the first slide,
    // and the long one goes alone on the second.
    QTest::newRow("after two short ones") << "ssl" << QList<int>{2, 1};
    QTest::newRow("before short ones") << "lss" << QList<int>{2, 1};
    // Without a long case a slide takes four, so five make 4 and 1.
    QTest::newRow("short ones only") << "sssss" << QList<int>{4, 1};
}

// A case too long for the card of a four-case slide goes, whole, to a slide whose one row of cards
// is twice as tall, rather than running on to a slide of its own.
void TestPptxPlan::long_image_cases_stay_whole() {
    QFETCH(QString, sizes);
    QFETCH(QList<int>, pages);
    Json cases = Json::array();
    QStringList statements;
    for (int i = 0; i < 6; ++i)
        statements
            << QStringLiteral("第%1条：肩带与内袋的打样结论需要结合真实样品复核，不能单独作为量产依据。").arg(i + 1);
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        Json element = image_case("图" + QString::number(i),
                                  write_png(dir_.filePath("long/%1-%2.png").arg(QTest::currentDataTag()).arg(i)));
        element["observed_signals"] = Json::array();
        // A long case gets all six statements and a short one just the first.
        for (const QString& statement : statements.mid(0, sizes[i] == u'l' ? 6 : 1))
            element["observed_signals"].push_back(to_std(statement));
        cases.push_back(element);
    }
    const auto plan = plan_analysis_report_slides(Json{{"case_studies", cases}});
    QList<int> held;
    for (const auto& slide : plan) {
        // Image cases that run on put their continued cards on slides of this kind, so finding one
        // here means that a case was split.
        if (slide.kind == "text_cases") QFAIL(qPrintable("runs on: " + slide.title));
        if (slide.kind != "cases") continue;
        held << static_cast<int>(slide.cases.size());
        for (const auto& item : slide.cases) {
            QVERIFY(!item.title.endsWith(QStringLiteral("（续）")));
            QVERIFY(!item.observed_signals.isEmpty());
        }
    }
    QCOMPARE(held, pages);
}

void TestPptxPlan::single_dimension_overview_takes_few_cases_data() {
    QTest::addColumn<int>("text_cases");
    QTest::addColumn<int>("image_cases");
    QTest::addColumn<bool>("merged");
    QTest::addColumn<bool>("runs_on");  // the first case is too long for its card
    // The rows mark the limit: one text case or two cases with at least one picture fit into the
    // overview, while two text cases or three image cases do not.
    QTest::newRow("one text case") << 1 << 0 << true << false;
    QTest::newRow("two text cases") << 2 << 0 << false << false;
    QTest::newRow("two image cases") << 0 << 2 << true << false;
    QTest::newRow("three image cases") << 0 << 3 << false << false;
    QTest::newRow("image and text case") << 1 << 1 << true << false;
    // Its continued card needs a case slide of its own.
    QTest::newRow("image case that runs on") << 0 << 1 << false << true;
}

void TestPptxPlan::single_dimension_overview_takes_few_cases() {
    QFETCH(int, text_cases);
    QFETCH(int, image_cases);
    QFETCH(bool, merged);
    QFETCH(bool, runs_on);
    Json cases = Json::array();
    for (int i = 0; i < image_cases; ++i) {
        cases.push_back(
            image_case("图", write_png(dir_.filePath("merge/%1-%2.png").arg(QTest::currentDataTag()).arg(i))));
    }
    for (int i = 0; i < text_cases; ++i) cases.push_back(text_case("文"));
    // Lengthens the first case, which is the image case in the one row that asks for it.
    if (runs_on) cases[0]["observed_signals"] = {to_std(long_evidence(30))};
    const auto plan = plan_analysis_report_slides(single_dimension_trend(cases));
    // Slide 0 is the cover, so index 1 is the overview whether or not it took the cases in.
    QCOMPARE(plan[1].title, QString("报告说明与核心结论"));
    // Separate case slides must exist exactly when the cases were not merged; otherwise they would
    // be shown twice or not at all.
    const bool separate = !of_kind(plan, "cases").empty() || !of_kind(plan, "text_cases").empty();
    QCOMPARE(plan[1].kind, merged ? QString("compact_content_cases") : QString("compact_content"));
    QCOMPARE(separate, !merged);
    if (merged) QCOMPARE(plan[1].cases.size(), std::size_t(text_cases + image_cases));
}

void TestPptxPlan::single_dimension_closing_group() {
    // One dimension and one text case give the smallest plan: the cover and three compact slides.
    const auto plan = plan_analysis_report_slides(single_dimension_trend(Json::array({text_case("文")})));
    QCOMPARE(kinds(plan), QStringList({"cover", "compact_content_cases", "compact_content", "compact_content"}));
    QCOMPARE(titles(plan).mid(2), QStringList({"深度分析", "开发行动、风险与验证"}));
    QCOMPARE(block_titles(plan[2]), QStringList({"包型"}));
    // The risk chapter moves out of the deep analysis to join the risk list on the closing slide,
    // and its block takes the risk role.
    QCOMPARE(block_titles(plan[3]), QStringList({"风险与验证", "风险提示"}));
    QCOMPARE(plan[3].blocks[0].role, QString("risk"));

    // With two dimensions the same chapter stays in the deep analysis and the groups part.
    Json two = single_dimension_trend(Json::array({text_case("文")}));
    // The second dimension is all it takes to leave the compact layout.
    two["dimension_sections"].push_back(Json{{"key", "color"}, {"title", "色彩"}, {"items", {"雾粉"}}});
    const auto normal = plan_analysis_report_slides(two);
    QVERIFY(titles(normal).contains("开发行动建议") || titles(normal).contains("风险、验证与声明"));
    QVERIFY(!titles(normal).contains("开发行动、风险与验证"));
    // Index 1 is the second content slide, the deep analysis after the overview. The risk chapter
    // is expected here, not on a closing slide as above.
    QVERIFY(block_titles(of_kind(normal, "content")[1]).contains("风险与验证"));
}

void TestPptxPlan::repeated_statements_are_shown_once() {
    // One statement is in both the summary and a chapter, another in both the findings and the
    // recommendations. The place that comes first in the plan keeps it.
    const Json report{{"executive_summary", {"通勤托特走强"}},
                      {"key_findings", {"雾粉适合小批"}},
                      {"sections", {{{"key", "s"}, {"title", "章"}, {"items", {"通勤托特走强", "软结构回潮"}}}}},
                      {"design_recommendations", {"雾粉适合小批", "先做基准样"}},
                      {"is_mock", false}};
    const auto plan = plan_analysis_report_slides(report);
    const auto deep = of_kind(plan, "content");
    QCOMPARE(titles(deep), QStringList({"报告说明与核心结论", "深度分析", "开发行动建议"}));
    // The chapter had two items and the repeated one is gone, so one line is left.
    QCOMPARE(deep[1].blocks[0].lines, QStringList({"• 软结构回潮"}));
    QCOMPARE(deep[2].blocks[0].lines, QStringList({"• 先做基准样"}));
}

void TestPptxPlan::fallback_content_for_skipped_chapters() {
    // Both chapters have keys that are normally skipped. With nothing else to show they become the
    // content, so the plan is not left with a bare cover.
    const Json report{{"sections",
                       {{{"key", "cover_info"}, {"title", "封面信息"}, {"items", {"品牌：澄岚"}}},
                        {{"key", "mock_disclaimer"}, {"items", {"仅供演示"}}}}}};
    const auto plan = plan_analysis_report_slides(report);
    QCOMPARE(kinds(plan), QStringList({"cover", "content"}));
    QCOMPARE(plan[1].title, QString("分析内容"));
    // A chapter without a title is named by its position, hence number 2.
    QCOMPARE(block_titles(plan[1]), QStringList({"封面信息", "分析章节 2"}));
    // A real report always has its brand context, so it never falls back.
    const auto demo = plan_analysis_report_slides(demo_report(MODULE_BRAND));
    QVERIFY(!titles(demo).contains("分析内容"));
    // The filter matches parts of a line, so exactly one content line of the demo plan may mention
    // the brand context.
    QVERIFY(all_lines(of_kind(demo, "content")).filter("品牌与定位").size() == 1);
}

void TestPptxPlan::cover_pairs_data() {
    QTest::addColumn<QByteArray>("metadata");  // JSON merged into the report's metadata; null drops a key
    QTest::addColumn<QString>("images");
    QTest::addColumn<QString>("search");
    QTest::newRow("as made") << QByteArray("{}") << "0"
                             << "未启用";
    // Removes the count altogether; the cover then shows 0 rather than an empty value.
    QTest::newRow("no image count") << QByteArray(R"({"image_count":null})") << "0"
                                    << "未启用";
    QTest::newRow("two images, search on") << QByteArray(R"({"image_count":2,"google_search":true})") << "2"
                                           << "已启用";
    QTest::newRow("search off") << QByteArray(R"({"google_search":false})") << "0"
                                << "未启用";
}

void TestPptxPlan::cover_pairs() {
    QFETCH(QByteArray, metadata);
    QFETCH(QString, images);
    QFETCH(QString, search);
    AnalysisReportFields f = demo_report(MODULE_TREND).fields();
    // A merge patch sets the keys it names, removes those given as null and leaves the rest, so
    // each row states only its difference from the fixture.
    f.metadata.merge_patch(Json::parse(metadata.toStdString()));
    const auto plan = plan_analysis_report_slides(AnalysisReport(f));
    const auto& cover = plan.front();
    QCOMPARE(cover.kind, QString("cover"));
    QCOMPARE(cover.title, QString("流行趋势雷达｜市场分析"));
    QVERIFY(cover.subtitle.startsWith("市场分析 · 近 6 个月、"));
    QStringList labels;
    // The list keeps the order of the labels, which the hash cannot, while the hash gives values
    // by label.
    QHash<QString, QString> values;
    for (const auto& [label, value] : cover.metadata) {
        labels << label;
        values[label] = value;
    }
    QCOMPARE(labels.first(), QString("分析类型"));
    // Just the first label and the last five are fixed here; those in between may vary without
    // breaking this check.
    QCOMPARE(labels.mid(labels.size() - 5), QStringList({"Provider", "生成时间", "输入图片", "运行状态", "联网检索"}));
    QCOMPARE(values["分析时间范围"], QString("近 6 个月"));
    QCOMPARE(values["输入图片"], images);
    QCOMPARE(values["联网检索"], search);
    QCOMPARE(values["生成时间"], QString("2025-03-08 09:30:00"));
}

void TestPptxPlan::demo_plans_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<QStringList>("groups");  // titles of the first slide of each group, in order
    QTest::newRow("trend") << MODULE_TREND
                           << QStringList{"报告说明与核心结论", "深度分析",           "参考案例与分析边界",
                                          "色彩分析与应用建议", "趋势强度与机会矩阵", "开发行动建议",
                                          "风险、验证与声明"};
    // Differs from the trend plan by the score group, which comes right after the overview and
    // before the deep analysis.
    QTest::newRow("hot product") << MODULE_HOT_PRODUCT
                                 << QStringList{"报告说明与核心结论", "爆款潜力评分",       "深度分析",
                                                "参考案例与分析边界", "色彩分析与应用建议", "趋势强度与机会矩阵",
                                                "开发行动建议",       "风险、验证与声明"};
}

void TestPptxPlan::demo_plans() {
    QFETCH(QString, module);
    QFETCH(QStringList, groups);
    const auto plan = plan_analysis_report_slides(demo_report(module));
    QStringList firsts;
    // Skips the cover and every continued slide, so a group that grows by a page does not break
    // the test, while a new, missing or moved group does.
    for (const auto& title : titles(plan).mid(1)) {
        if (!title.endsWith("（续）")) firsts << title;
    }
    QCOMPARE(firsts, groups);
}

void TestPptxPlan::real_reports_never_show_the_demo_disclaimer_data() {
    QTest::addColumn<bool>("mock");
    QTest::addColumn<QString>("provider_disclaimer");
    QTest::addColumn<QString>("shown");
    QTest::newRow("demo") << true << "" << MOCK_DISCLAIMER;
    QTest::newRow("gemini") << false << ""
                            << "本报告由 Gemini 基于当前输入生成，结论仍需人工复核。";
    // A disclaimer from the provider replaces the generated sentence instead of being added to it.
    QTest::newRow("gemini with its own") << false << "模型输出仅供参考。"
                                         << "模型输出仅供参考。";
}

void TestPptxPlan::real_reports_never_show_the_demo_disclaimer() {
    QFETCH(bool, mock);
    QFETCH(QString, provider_disclaimer);
    QFETCH(QString, shown);
    AnalysisReportFields f = demo_report(MODULE_BRAND).fields();
    // Flag and provider id are changed together so that each row describes a consistent report.
    f.is_mock = mock;
    f.provider_id = mock ? "local-mock" : "gemini";
    f.provider_disclaimer = provider_disclaimer;
    const auto plan = plan_analysis_report_slides(AnalysisReport(f));
    QStringList lines;
    for (const auto& slide : plan) {
        for (const auto& block : slide.blocks) {
            if (block.title == "Provider 声明") lines += block.lines;
        }
    }
    // Lines are gathered from all slides, so this also proves that the disclaimer block appears
    // once and holds nothing but the expected text.
    QCOMPARE(lines, QStringList({"• " + shown}));
}

// Runs with a QCoreApplication, so the code under test must get by without widgets.
QTEST_GUILESS_MAIN(TestPptxPlan)
#include "tst_ai_pptx_plan.moc"
