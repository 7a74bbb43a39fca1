/*
 * Checks how analysis reports are rendered as plain text and as Markdown. The reports come either
 * from the local mock provider, run on fixed inputs, or from field structs filled by hand:
 * minimal() varied by a test, or the fuller hand_built(). The golden test compares whole
 * renderings with files below the directory in QIMU_TEST_DATA, which must be set before the run.
 * The other tests pin single rules by looking at lines or substrings.
 */
#include <QTest>

#include "ai/services/local_mock_provider.h"
#include "test_support.h"

using namespace qimu;

namespace {

using Inputs = std::vector<std::pair<QString, QString>>;
using Selections = std::vector<std::pair<QString, QStringList>>;

// Runs a fresh mock provider on one request, so no state passes between cases. Inputs and
// selections are vectors of pairs, which keep the order they are written in. The designated
// initializers must follow the order of the fields in AnalysisRequest.
AnalysisReport demo(const QString& module, const Inputs& inputs, const Selections& selections,
                    const QStringList& images) {
    return LocalMockAnalysisProvider().analyze(AnalysisRequest({.module_key = module,
                                                                .text_inputs = inputs,
                                                                .image_paths = images,
                                                                .selections = selections,
                                                                .provider_id = "local-mock"}));
}

AnalysisSection section(const QString& key, const QString& title) {
    return AnalysisSection({.key = key, .title = title, .summary = "S"});
}

// The smallest report the tests start from: one section, with the optional lists left empty. The
// flag, the provider id and the display name are all set from is_mock so that they agree. Callers
// get their own copy and change it before building the AnalysisReport.
AnalysisReportFields minimal(bool is_mock = true) {
    AnalysisReportFields f;
    f.module_key = "brand";
    f.module_title = "品牌DNA分析";
    f.sections = {section("s1", "章节一")};
    f.provider_id = is_mock ? "local-mock" : "gemini";
    f.input_fingerprint = "0123456789abcdef";
    f.is_mock = is_mock;
    if (!is_mock) f.provider_display_name = "Gemini";
    return f;
}

// A report of a real provider with every block filled, for the goldens.
AnalysisReport hand_built() {
    // Starting from the non-mock fields keeps is_mock false and takes over the fingerprint and the
    // provider id "gemini"; the module, the display name and the sections are replaced below.
    AnalysisReportFields f = minimal(false);
    f.module_key = "hot_product";
    f.module_title = "爆款DNA分析";
    f.report_title = "爆款DNA分析｜Mock 托特";
    f.analysis_type = "爆款DNA分析";
    // Clears the "Gemini" that minimal(false) filled in, so this golden covers a report that has a
    // provider id but no display name.
    f.provider_display_name = "";
    f.model_id = "gemini-2.5-pro";
    f.scope = Json::object();
    f.scope["品牌或竞品"] = "拾野";
    f.scope["分析范围"] = "单品图片与用户描述";
    // A fixed time, because the current one would make the golden differ on each run.
    f.generated_at = "2026-12-15 09:30:00";
    f.executive_summary = {"轮廓易读，记忆点集中在盖头。"};
    f.key_findings = {"侧围较深，容量感强。", "五金为亮面金色。"};
    // One structured item and one bare string, so that both forms the list accepts are rendered.
    f.evidence_items = {AnalysisEvidenceItem({.evidence_id = "e1",
                                              .evidence_type = "research_inference",
                                              .image_index = 1,
                                              .filename = "tote.png",
                                              .visible_fact = "盖头转锁居中",
                                              .confidence = "高"}),
                        QString("用户描述：Mock 样品来自门店")};
    f.case_studies = {AnalysisCaseStudy({.case_type = "user_reference",
                                         .title = "用户参考图案例｜tote.png",
                                         .image_path = "C:\\Users\\li\\Pictures\\tote.png",
                                         .file_name = "tote.png",
                                         .observed_signals = {"盖头转锁"},
                                         .learnings = {"比例可借鉴"},
                                         .limitations = {"无法确认皮料"}})};
    // The cells carry no names, so their order is what gives them meaning: six in a matrix row,
    // four in a palette row below.
    f.opportunity_matrix = {{"轻量通勤结构", "中强", "高", "中", "中", "先做基准样"}};
    f.color_palette = {{"燕麦米", "#D8C7AA", "基础色", "搭配深可可"}};
    f.design_recommendations = {"先验证容量"};
    f.concept_directions = {"概念 A"};
    f.risks = {"同质化"};
    f.validation_plan = {"满载试背"};
    f.limitations = {"样本仅一张"};
    f.brand_alignment = AnalysisBrandAlignment({"轮廓易读"}, {"更轻的半结构"}, {"比例"}, {"转锁造型"}, {"做基准样"});
    f.scores = {AnalysisScoreItem("颜值吸引", 8, "盖头识别度高")};
    f.priority_actions = {AnalysisPriorityAction("核心包型", "做同版样", "高")};
    f.candidate_names = {AnalysisNameCandidate("栖序", "从容秩序")};
    f.method_chain = {AnalysisFlowStep("生活场景", {"通勤", "会议"})};
    f.claim_warnings = {"“防水”需测试"};
    // The first section has its lists filled and the second has only a key, a title and a
    // confidence, so the golden shows a full section next to a sparse one.
    f.sections = {AnalysisSection({.key = "shape",
                                   .title = "包型与轮廓",
                                   .summary = "轮廓清楚。",
                                   .findings = {"宽高比约 4:3"},
                                   .examples = {"tote.png"},
                                   .evidence = {"图片 1"},
                                   .recommendations = {"做两档宽度"},
                                   .risks = {"容量待测"},
                                   .confidence = "中",
                                   .related_images = {"C:\\Users\\li\\Pictures\\tote.png", "D:\\refs\\side.jpg"}}),
                  AnalysisSection({.key = "price", .title = "价格与价值感", .confidence = "低"})};
    // The gaps complement each other: the first source has a domain but no title, the second a
    // title but no domain, cited sections or retrieval time.
    f.grounding_sources = {
        AnalysisGroundingSource({.source_id = "s1",
                                 .title = "",
                                 .domain = "example.com",
                                 .url = "https://example.com/a",
                                 .cited_sections = {"shape", "price"},
                                 .retrieved_at = "2026-12-15T01:00:00Z"}),
        AnalysisGroundingSource({.source_id = "s2", .title = "行业观察", .domain = "", .url = "https://b.example/x"}),
    };
    f.warnings = {"一张图片未能读取"};
    f.metadata = Json{{"image_count", 1}, {"google_search", true}};
    return AnalysisReport(f);
}

// The name serves both as the test row's name and as part of the golden's file name, so renaming
// an entry means renaming its files. The report is built only when make is called, that is, when
// its row runs.
struct Golden {
    QString name;
    std::function<AnalysisReport()> make;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid and an
// index stored in a test row keeps pointing at the same entry.
const std::vector<Golden>& goldens() {
    static const std::vector<Golden> list = {
        {"trend_market",
         [] {
             // The ideographic space is written as an escape because it is hard to tell from an
             // ordinary space in the source. This is the only entry that passes selections.
             return demo(
                 "trend",
                 {{"focus", "Mock 通勤\u3000托特"}, {"time_range", "近3个月"}, {"generated_at", "2026-12-15 09:30:00"}},
                 {{"dimensions", {"shape", "color"}}}, {"C:\\refs\\tote.png"});
         }},
        {"brand",
         [] {
             // Two images with forward-slash paths, where the other entries with images use
             // backslashes, so the goldens cover both path styles.
             return demo("brand", {{"brand_name", "素禾"}, {"visible_evidence", "标价 399 元"}}, {},
                         {"/home/li/shots/one.png", "/home/li/shots/two.png"});
         }},
        {"hot_product",
         [] {
             // No images and no selections: the golden for a request with a single text input.
             return demo("hot_product", {{"competitor_name", "拾野"}}, {}, {});
         }},
        {"selling_points",
         [] {
             return demo("selling_points",
                         {{"scene_text", "雨天通勤"}, {"material", "蜡面皮"}, {"description", "超轻防水"}}, {},
                         {"D:\\a\\x.jpg"});
         }},
        {"non_demo", [] { return hand_built(); }},
    };
    return list;
}

}  // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data is not a test
// itself; it supplies the rows for the slot of the same name without that ending, so the two must
// be renamed together.
class TestReportRendering : public QObject {
    Q_OBJECT
private slots:
    void goldens_data();
    void goldens();
    void title_rule_data();
    void title_rule();
    void header_lines_data();
    void header_lines();
    void empty_lists_print_nothing();
    void adjacent_markdown_groups();
    void one_final_line_feed_data();
    void one_final_line_feed();
    void mock_replacement_data();
    void mock_replacement();
    void gateway_notes();
    void format_dispatch_data();
    void format_dispatch();
};

// Makes one row per golden and format: five entries give ten rows, such as "brand.txt" and
// "brand.md". The row carries an index because the report itself is made later, in the test.
void TestReportRendering::goldens_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("format");
    // The leading colons are needed: inside the class, plain goldens would find the test slot
    // instead of the free function.
    for (int i = 0; i < int(::goldens().size()); ++i) {
        for (const QString format : {"txt", "md"}) {
            QTest::newRow(qPrintable(::goldens()[i].name + "." + format)) << i << format;
        }
    }
}

void TestReportRendering::goldens() {
    QFETCH(int, index);
    QFETCH(QString, format);
    const Golden& g = ::goldens()[index];
    const QString text = g.make().render(format);
    // The format doubles as the file extension, so "brand" with "md" is compared with
    // ai/report_brand.md.
    const QString path = qEnvironmentVariable("QIMU_TEST_DATA") + "/ai/report_" + g.name + "." + format;
    // Regenerate with QIMU_WRITE_GOLDENS=1, then read the files against the rendering rules.
    if (qEnvironmentVariableIntValue("QIMU_WRITE_GOLDENS")) test::write_file(path, text.toUtf8());
    // The file is read back even after it has just been written, so a regenerating run compares
    // the text with itself and says nothing about its content.
    QCOMPARE(text, QString::fromUtf8(test::read_file(path)));
}

void TestReportRendering::title_rule_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("rule");
    // Three characters still get a rule of eight, the shortest expected here; longer titles get
    // one sign per character.
    QTest::newRow("3 characters") << "短标题" << 8;
    QTest::newRow("12 Chinese characters") << "一二三四五六七八九十甲乙" << 12;
    // Each of these characters takes two UTF-16 units, so the QString has size 18 while the
    // expected rule is 9. A rule made from size() would fail here.
    QTest::newRow("astral characters count once") << "😀😀😀😀😀😀😀😀😀" << 9;
}

void TestReportRendering::title_rule() {
    QFETCH(QString, title);
    QFETCH(int, rule);
    AnalysisReportFields f = minimal();
    f.report_title = title;
    // The title must be the very first line and the rule the second, so anything printed ahead of
    // them fails the test.
    const QStringList lines = AnalysisReport(f).render_text().split('\n');
    QCOMPARE(lines[0], title);
    QCOMPARE(lines[1], QString(rule, '='));
}

void TestReportRendering::header_lines_data() {
    QTest::addColumn<QString>("model_id");
    QTest::addColumn<QString>("model_name");
    QTest::addColumn<bool>("image_count_in_metadata");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("present");
    QTest::newRow("model id only") << "m1"
                                   << "" << false << "模型：m1（m1）" << true;
    QTest::newRow("model with name") << "m1"
                                     << "模型一" << false << "模型：模型一（m1）" << true;
    // A model name alone must not produce a model line. The expected text is just the label, which
    // is matched as a prefix, so any model line at all would be caught.
    QTest::newRow("no model id") << ""
                                 << "模型一" << false << "模型：" << false;
    // Without a count in the metadata, the expected 2 is the number of case studies that
    // header_lines() puts into the report.
    QTest::newRow("image count from cases") << ""
                                            << "" << false << "输入图片数量：2" << true;
    // The same two case studies are there, but the count of 5 in the metadata must win.
    QTest::newRow("image count from metadata") << ""
                                               << "" << true << "输入图片数量：5" << true;
}

void TestReportRendering::header_lines() {
    QFETCH(QString, model_id);
    QFETCH(QString, model_name);
    QFETCH(bool, image_count_in_metadata);
    QFETCH(QString, line);
    QFETCH(bool, present);
    AnalysisReportFields f = minimal();
    f.model_id = model_id;
    f.model_display_name = model_name;
    f.case_studies = {AnalysisCaseStudy({.case_type = "mock_example", .title = "a"}),
                      AnalysisCaseStudy({.case_type = "mock_example", .title = "b"})};
    if (image_count_in_metadata) f.metadata = Json{{"image_count", 5}};
    const QStringList lines = AnalysisReport(f).render_text().split('\n');
    bool found = false;
    // An expected line must match in full, while an unwanted one is searched for by its beginning.
    // In both cases found ends up comparable with present.
    for (const QString& l : lines) found = found || (present ? l == line : l.startsWith(line));
    QCOMPARE(found, present);
}

// The optional lists of minimal() are empty, and a block without content must leave out its
// heading too, in both formats.
void TestReportRendering::empty_lists_print_nothing() {
    const AnalysisReport r(minimal());
    for (const QString& text : {r.render_text(), r.render_markdown()}) {
        for (const QString heading : {"关键发现", "分析依据", "核心摘要", "参考案例", "色板", "机会与风险矩阵",
                                      "报告级开发建议", "Provider 警告", "参考来源", "爆款潜力评分", "候选命名"}) {
            // The message names the heading that turned up; without it a failure would not tell
            // which of the 22 checks it was.
            QVERIFY2(!text.contains(heading), qPrintable(heading));
        }
        // These must remain, so an empty rendering cannot pass. The confidence label is expected
        // although section() sets no confidence.
        QVERIFY(text.contains("深度分析章节"));
        QVERIFY(text.contains("置信度："));
    }
}

void TestReportRendering::adjacent_markdown_groups() {
    AnalysisReportFields f = minimal();
    f.design_recommendations = {"建议"};
    f.concept_directions = {"概念"};
    const QString md = AnalysisReport(f).render_markdown();
    // The three line feeds end the list item and leave two blank lines before the next heading.
    // The text format below has only one blank line at the same place.
    QVERIFY(md.contains("- 建议\n\n\n## 概念开发方向\n\n- 概念\n"));
    const QString text = AnalysisReport(f).render_text();
    QVERIFY(text.contains("报告级开发建议：\n- 建议\n\n概念开发方向：\n- 概念\n"));
}

// Each row changes which block comes last, since the ending has to be right whichever block closes
// the report.
void TestReportRendering::one_final_line_feed_data() {
    QTest::addColumn<bool>("with_warnings");
    QTest::addColumn<bool>("with_sources");
    QTest::newRow("sections last") << false << false;
    QTest::newRow("warnings last") << true << false;
    QTest::newRow("sources last") << true << true;
}

void TestReportRendering::one_final_line_feed() {
    QFETCH(bool, with_warnings);
    QFETCH(bool, with_sources);
    AnalysisReportFields f = minimal();
    // The trailing spaces are deliberate: when the warning is the last line, they must be gone
    // from the end of the report.
    if (with_warnings) f.warnings = {"w  "};
    // The source is given as Json here and as a struct in hand_built(), so both ways of filling
    // the list are used.
    if (with_sources) f.grounding_sources = {Json{{"source_id", "s"}, {"title", "t"}, {"domain", "d"}, {"url", "u"}}};
    const AnalysisReport r(f);
    for (const QString& text : {r.render_text(), r.render_markdown()}) {
        QVERIFY(text.endsWith('\n'));
        QVERIFY(!text.endsWith("\n\n"));
        // Drops the final line feed first, so the check looks at the last character of the last
        // line.
        QVERIFY(!text.chopped(1).endsWith(' '));
    }
}

void TestReportRendering::mock_replacement_data() {
    QTest::addColumn<bool>("is_mock");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("absent");
    // The expected phrase is not in the test's input; it comes from the label printed for the case
    // type "mock_example". In a demo report no capitalised "Mock" may be left anywhere.
    QTest::newRow("demo") << true << "本地演示 示例案例"
                          << "Mock";
    QTest::newRow("non-demo") << false << "Mock 示例案例"
                              << "本地演示 示例案例";
}

void TestReportRendering::mock_replacement() {
    QFETCH(bool, is_mock);
    QFETCH(QString, expected);
    QFETCH(QString, absent);
    AnalysisReportFields f = minimal(is_mock);
    f.case_studies = {AnalysisCaseStudy({.case_type = "mock_example", .title = "用户写的 Mock 样品"})};
    // Holds both spellings: a demo report should show "本地演示 lowercase mock", a real one the text
    // as it stands.
    f.key_findings = {"Mock lowercase mock"};
    const AnalysisReport r(f);
    for (const QString& text : {r.render_text(), r.render_markdown()}) {
        QVERIFY(text.contains(expected));
        QVERIFY(!text.contains(absent));
        QVERIFY(text.contains("mock"));  // only the exact word is replaced
        // The replacement also reaches words typed by the user, here in a case title, but only in
        // a demo report. Comparing with is_mock checks both directions.
        QCOMPARE(text.contains("用户写的 本地演示 样品"), is_mock);
    }
}

// The notes on scores and palette name whoever judged the evidence. The gateway's display name has
// to appear in them, and "Gemini" nowhere in the Markdown.
void TestReportRendering::gateway_notes() {
    AnalysisReportFields f = minimal(false);
    f.provider_id = "commercial-cloud";
    f.provider_display_name = "栖木商业 AI Gateway";
    f.scores = {AnalysisScoreItem("颜值吸引", 7, "r")};
    f.color_palette = {{"燕麦米", "#D8C7AA", "u", "p"}};
    const AnalysisReport r(f);
    QVERIFY(r.render_text().contains("爆款潜力评分（0～10，栖木商业 AI Gateway 证据判断）\n"));
    QVERIFY(r.render_markdown().contains("> 0～10 分；由栖木商业 AI Gateway 根据当前证据判断。\n"));
    QVERIFY(r.render_markdown().contains("> 以下色板来自当前栖木商业 AI Gateway 分析，不是官方色彩标准。\n"));
    QVERIFY(!r.render_markdown().contains("Gemini"));

    // Only the id changes and the gateway's display name stays set, yet the notes must now say
    // Gemini: for this id the wording does not follow the display name.
    f.provider_id = "gemini";
    const AnalysisReport gemini(f);
    QVERIFY(gemini.render_text().contains("爆款潜力评分（0～10，Gemini 证据判断）\n"));
    QVERIFY(gemini.render_markdown().contains("> 以下色板来自当前 Gemini 分析，不是官方色彩标准。\n"));
}

// The expected column holds either the name of a rendering or the complete error message.
void TestReportRendering::format_dispatch_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default text") << "text"
                                  << "text";
    // Surrounding spaces, leading dots and letter case do not matter when a format is looked up.
    QTest::newRow("dotted upper txt") << " .TXT "
                                      << "text";
    QTest::newRow("md") << "..md"
                        << "markdown";
    QTest::newRow("Markdown") << "Markdown"
                              << "markdown";
    // The message repeats the format as it was passed, with its space, dot and capitals, not the
    // normalised form.
    QTest::newRow("unknown") << " .PDF"
                             << "不支持的报告格式： .PDF";
}

void TestReportRendering::format_dispatch() {
    QFETCH(QString, format);
    QFETCH(QString, expected);
    const AnalysisReport r(minimal());
    QString got;
    try {
        const QString text = r.render(format);
        // Tells which renderer ran by comparing with both direct calls. This works only while the
        // two renderings of the minimal report differ; "?" means neither matched.
        got = text == r.render_text() ? "text" : text == r.render_markdown() ? "markdown" : "?";
    } catch (const AnalysisValueError& e) {
        got = e.message();
    }
    QCOMPARE(got, expected);
    // Holds for each row, whatever its format: render() without an argument gives the text form.
    QCOMPARE(r.render(), r.render_text());
}

// Runs the tests with a QCoreApplication only, so nothing here may need widgets, fonts or pixmaps.
// The moc file has to be included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestReportRendering)
#include "tst_ai_report_rendering.moc"
