/*
 * Checks how analysis requests, sections, evidence, scores and reports tidy their input, derive
 * missing values, refuse bad ones and turn into JSON. A data slot supplies rows to the test slot
 * of the same name, which builds an object from a field struct and compares what it reads back.
 * Where a row may be refused, the message is either compared in place of the value or collected
 * through refusal(). Small helpers supply a valid section, report and brand map, and tests alter
 * their own copies, so no state passes from one test to another.
 */
#include <QTest>

#include <functional>

#include "ai/services/ai_analysis_provider.h"

using namespace qimu;

namespace {

// With a summary and nothing else, the section derives two items, the summary line and the default
// confidence line. The serialization test counts on that number.
AnalysisSection section(const QString& key = "s1", const QString& title = "章节") {
    return AnalysisSection({.key = key, .title = title, .summary = "S"});
}

// The smallest set of fields a report accepts. The module must be a key of MODULE_TITLES because
// the title is looked up here, so a test that needs a bad key sets module_key afterwards.
AnalysisReportFields report_fields(const QString& module = "brand") {
    AnalysisReportFields f;
    f.module_key = module;
    f.module_title = MODULE_TITLES.at(module);
    f.sections = {section()};
    f.provider_id = "local-mock";
    f.input_fingerprint = "0123456789abcdef";
    return f;
}

// Returned by value, so a test can erase or change entries without touching the shared default.
Json brand_map() { return DEFAULT_VELTO_BRAND_CONTEXT.to_dict(); }

// Runs `build` and returns the refusal message, or "(none)" when it builds.
QString refusal(const std::function<void()>& build, bool* type_error = nullptr) {
    // Exceptions of other types pass through and fail the test. The flag is written only on a
    // refusal, so a caller has to initialize it.
    try {
        build();
    } catch (const AnalysisTypeError& e) {
        if (type_error) *type_error = true;
        return e.message();
    } catch (const AnalysisError& e) {
        if (type_error) *type_error = false;
        return e.message();
    }
    return "(none)";
}

}  // namespace

// Qt Test finds the private slots by name: it calls x_data first, then x once per row. A slot
// without a data partner runs once, and a renamed slot needs its partner renamed too.
class TestAnalysisModel : public QObject {
    Q_OBJECT
private slots:
    void module_key_data();
    void module_key();
    void text_inputs_are_trimmed_and_sorted();
    void selections_data();
    void selections();
    void analysis_mode_from_selection();
    void profile_and_timeout_data();
    void profile_and_timeout();
    void equality_data();
    void equality();
    void brand_context_map();
    void section_items_data();
    void section_items();
    void score_clamp_data();
    void score_clamp();
    void evidence_text_data();
    void evidence_text();
    void derived_values_data();
    void derived_values();
    void refusals_data();
    void refusals();
    void grounding_sources_from_maps();
    void to_dict_keeps_field_order();
    void cancellation_token_across_threads();
};

// The expected column holds either the cleaned key or the refusal message. Cleaning removes outer
// blanks, the ideographic space included, and lowers the case.
void TestAnalysisModel::module_key_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("trend with blanks") << " Trend\u3000"
                                       << "trend";
    QTest::newRow("selling points upper") << "SELLING_POINTS"
                                          << "selling_points";
    QTest::newRow("unknown") << "TREND_X"
                             << "未知 AI 分析模块：TREND_X";
    // The message quotes the input as it was given, not the trimmed form, so the blanks on both
    // sides of x remain.
    QTest::newRow("unknown keeps blanks") << " x "
                                          << "未知 AI 分析模块： x ";
}

void TestAnalysisModel::module_key() {
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QString got;
    try {
        // A value and a refusal end up in the same string, so a key that is wrongly refused shows
        // its message in the failed comparison.
        got = AnalysisRequest({.module_key = key}).module_key();
    } catch (const AnalysisValueError& e) {
        got = e.message();
    }
    QCOMPARE(got, expected);
}

// Keys and values are trimmed, and a pair is dropped when either side is blank: c has only blanks
// as its value and orphan has no key. The remaining two come back sorted by key, a before b.
void TestAnalysisModel::text_inputs_are_trimmed_and_sorted() {
    const AnalysisRequest r(
        {.module_key = "brand", .text_inputs = {{" b ", " x\u3000"}, {"a", "y"}, {"c", " \t "}, {"", "orphan"}}});
    const AnalysisRequest::TextInputs expected = {{"a", "y"}, {"b", "x"}};
    QCOMPARE(r.text_inputs(), expected);
    // Code-point order puts an astral character after U+FFxx, unlike UTF-16 order.
    const AnalysisRequest astral({.module_key = "brand", .text_inputs = {{"😀", "1"}, {"\uFF5E", "2"}}});
    // The emoji is U+1F600, stored in UTF-16 as a pair that starts with D83D. Compared by code
    // units it would come before FF5E; compared by code points it comes after.
    QCOMPARE(astral.text_inputs().front().first, QString("\uFF5E"));
}

void TestAnalysisModel::selections_data() {
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one text") << QStringList{"market"} << QStringList{"market"};
    // Values are sorted but not made unique: b, blank, a, b gives a, b, b.
    QTest::newRow("sorted, blanks dropped, repeats kept")
        << QStringList{"b", " ", "a", "b"} << QStringList{"a", "b", "b"};
    // A selection left with no values is still an entry holding an empty list, which differs from
    // a selection that was never given.
    QTest::newRow("all blank stays present") << QStringList{" "} << QStringList{};
}

void TestAnalysisModel::selections() {
    QFETCH(QStringList, values);
    QFETCH(QStringList, expected);
    // The second entry has a blank name and is dropped, which leaves one. The first is found under
    // its trimmed name.
    const AnalysisRequest r({.module_key = "trend", .selections = {{" mode ", values}, {"  ", {"x"}}}});
    QCOMPARE(r.selections().size(), std::size_t(1));
    QCOMPARE(r.selection("mode"), std::optional<QStringList>(expected));
}

void TestAnalysisModel::analysis_mode_from_selection() {
    // With no mode of its own, the request takes the one in the selections and leaves its case
    // alone, so Market stays Market.
    const AnalysisRequest from_selection({.module_key = "trend", .selections = {{"analysis_mode", {"Market"}}}});
    QCOMPARE(from_selection.analysis_mode(), QString("Market"));
    // The request's own mode wins over the selection, and unlike the selection's value it is
    // trimmed and lowered.
    const AnalysisRequest own(
        {.module_key = "trend", .selections = {{"analysis_mode", {"Market"}}}, .analysis_mode = " FORECAST "});
    QCOMPARE(own.analysis_mode(), QString("forecast"));
    // Dimensions are read from the selection of that name, after the usual dropping of blank
    // values.
    const AnalysisRequest dims({.module_key = "trend", .selections = {{"dimensions", {"color", " "}}}});
    QCOMPARE(dims.selected_dimensions(), QStringList{"color"});
}

// The expected column is profile/timeout for a request that builds, or the refusal message for one
// that does not.
void TestAnalysisModel::profile_and_timeout_data() {
    QTest::addColumn<QString>("profile");
    QTest::addColumn<QVariant>("timeout");
    QTest::addColumn<QString>("expected");
    QTest::newRow("deep") << " DEEP " << QVariant(120) << "deep/120";
    // An empty profile falls back to fast, while an unknown one such as turbo is refused.
    QTest::newRow("empty profile") << "" << QVariant(120) << "fast/120";
    QTest::newRow("turbo") << "turbo" << QVariant(120) << "未知 Gemini 分析模型档位：turbo";
    // The timeout has a floor of 1 rather than a refusal, so both 0 and -5 become 1.
    QTest::newRow("timeout zero") << "fast" << QVariant(0) << "fast/1";
    QTest::newRow("timeout negative") << "fast" << QVariant(-5) << "fast/1";
    QTest::newRow("timeout fraction cut") << "fast" << QVariant(9.9) << "fast/9";
    QTest::newRow("timeout text") << "fast" << QVariant(" 30 ") << "fast/30";
    QTest::newRow("timeout not a number") << "fast" << QVariant("soon") << "无法转换为整数：soon";
    // Text must hold a whole number, blanks around it aside. The number 9.9 is cut to 9, but the
    // text 1.5 is refused.
    QTest::newRow("timeout decimal text") << "fast" << QVariant("1.5") << "无法转换为整数：1.5";
}

void TestAnalysisModel::profile_and_timeout() {
    QFETCH(QString, profile);
    QFETCH(QVariant, timeout);
    QFETCH(QString, expected);
    QString got;
    try {
        // The variant becomes JSON of the same kind, so number rows and text rows reach the
        // request's own conversion unchanged.
        const AnalysisRequest r({.module_key = "trend", .model_profile = profile, .timeout = variant_to_json(timeout)});
        got = r.model_profile() + "/" + QString::number(r.timeout());
    } catch (const AnalysisValueError& e) {
        got = e.message();
    }
    QCOMPARE(got, expected);
}

// The number in each row picks a case in the switch of equality(), so the two have to be changed
// together.
void TestAnalysisModel::equality_data() {
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("equal");
    QTest::newRow("request id") << 0 << true;
    QTest::newRow("cancellation token") << 1 << true;
    QTest::newRow("report schema") << 2 << true;
    // Inputs are sorted when the request is built, so the order they were given in is gone before
    // the comparison. Image paths are not sorted, and their order counts.
    QTest::newRow("text inputs given in another order") << 3 << true;
    QTest::newRow("provider id") << 4 << false;
    QTest::newRow("image order") << 5 << false;
    QTest::newRow("brand context") << 6 << false;
}

void TestAnalysisModel::equality() {
    QFETCH(int, change);
    QFETCH(bool, equal);
    AnalysisRequestFields base{.module_key = "brand",
                               .text_inputs = {{"a", "1"}, {"b", "2"}},
                               .image_paths = {"x.png", "y.png"},
                               .provider_id = "local-mock"};
    AnalysisRequestFields other = base;
    // Exactly one field differs per case. A row number without a case would compare two equal
    // requests.
    switch (change) {
        case 0:
            other.request_id = "r-2";
            break;
        case 1:
            other.cancellation_token = std::make_shared<AnalysisCancellationToken>();
            break;
        case 2:
            other.report_schema = Json{{"type", "object"}};
            break;
        case 3:
            other.text_inputs = {{"b", "2"}, {"a", "1"}};
            break;
        case 4:
            other.provider_id = "gemini";
            break;
        case 5:
            other.image_paths = {"y.png", "x.png"};
            break;
        case 6: {
            // Changing a single entry of an otherwise valid map is enough to make the requests
            // unequal.
            Json map = brand_map();
            map["brand_name"] = "别的品牌";
            other.brand_context = map;
            break;
        }
    }
    QCOMPARE(AnalysisRequest(base) == AnalysisRequest(other), equal);
}

// A brand context may be given as a map. It has to carry exactly the known keys, and its texts are
// tidied before they are stored.
void TestAnalysisModel::brand_context_map() {
    const AnalysisRequest from_map({.module_key = "brand", .brand_context = brand_map()});
    QVERIFY(from_map.brand_context() == DEFAULT_VELTO_BRAND_CONTEXT);

    Json padded = brand_map();
    // The padded name and the blank list entry vanish on conversion, so the result equals the
    // default context again.
    padded["brand_name"] = "  澄岚 VELTO\u3000";
    padded["core_materials"] = Json::array({" 蜡面皮 ", "", "手作云揉皮", "植鞣油染皮", "古法原鞣皮"});
    QVERIFY(AnalysisRequest({.module_key = "brand", .brand_context = padded}).brand_context() ==
            DEFAULT_VELTO_BRAND_CONTEXT);

    // Four shapes are refused alike: a key too few, a key too many, a plain text and an explicit
    // null. Leaving the field out is a different matter and is accepted elsewhere in these tests.
    Json missing = brand_map();
    missing.erase("naming_style");
    Json extra = brand_map();
    extra["slogan"] = "x";
    for (const Json& bad : {missing, extra, Json("澄岚"), Json(nullptr)}) {
        bool type_error = false;
        QCOMPARE(refusal([&] { AnalysisRequest({.module_key = "brand", .brand_context = bad}); }, &type_error),
                 QString("brand_context 必须是 AnalysisBrandContext"));
        // The caller can tell a wrong shape from a wrong value by the exception type, so the type
        // is checked along with the text.
        QVERIFY(type_error);
    }
}

void TestAnalysisModel::section_items_data() {
    QTest::addColumn<QString>("confidence");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QStringList>("expected");
    // Without given items the section derives them from its other fields. The blank second finding
    // adds no line, and a blank confidence is written as the middle level.
    QTest::newRow("summary, finding, blank confidence")
        << " " << QStringList{} << QStringList{"摘要：S", "结论：F", "置信度：中"};
    // Given items replace the derived ones completely: neither the summary nor the confidence is
    // added, and the blank item is dropped.
    QTest::newRow("given items stay") << "高" << QStringList{" x ", ""} << QStringList{"x"};
}

void TestAnalysisModel::section_items() {
    QFETCH(QString, confidence);
    QFETCH(QStringList, items);
    QFETCH(QStringList, expected);
    const AnalysisSection s({.key = "k",
                             .title = "T",
                             .items = items,
                             .summary = " S ",
                             .findings = {"F", "  "},
                             .confidence = confidence});
    QCOMPARE(s.items(), expected);
    // The content is the items joined by line breaks, so it changes whenever the derived items do.
    QCOMPARE(s.content(), expected.join('\n'));

    // Evidence is listed before examples, whatever the field order.
    const AnalysisSection full({.key = "k",
                                .title = "T",
                                .examples = {"E"},
                                .evidence = {"V"},
                                .recommendations = {"R"},
                                .risks = {"K"},
                                .confidence = "低"});
    // No summary and no findings were given, so their lines are left out rather than written
    // empty. The confidence line comes last.
    QCOMPARE(full.items(), (QStringList{"依据：V", "案例：E", "开发建议：R", "风险：K", "置信度：低"}));
}

void TestAnalysisModel::score_clamp_data() {
    QTest::addColumn<QVariant>("score");
    QTest::addColumn<int>("expected");
    QTest::newRow("12") << QVariant(12) << 10;
    QTest::newRow("-1") << QVariant(-1) << 0;
    QTest::newRow("7.8 cut") << QVariant(7.8) << 7;
    QTest::newRow("text") << QVariant("8") << 8;
}

void TestAnalysisModel::score_clamp() {
    QFETCH(QVariant, score);
    QFETCH(int, expected);
    // The name and rationale carry blanks but are not empty after trimming, which the constructor
    // requires.
    QCOMPARE(AnalysisScoreItem(" 颜值 ", variant_to_json(score), " 依据 ").score(), expected);
}

void TestAnalysisModel::evidence_text_data() {
    QTest::addColumn<QVariant>("index");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("confidence");
    QTest::addColumn<QString>("expected");
    // Zero as a number or as text, an empty text and a null all mean that the evidence came from
    // text input and not from an image.
    QTest::newRow("index 0") << QVariant(0) << ""
                             << ""
                             << "文字输入：F";
    QTest::newRow("text 0") << QVariant("0") << ""
                            << ""
                            << "文字输入：F";
    QTest::newRow("empty text") << QVariant("") << ""
                                << ""
                                << "文字输入：F";
    QTest::newRow("none") << QVariant() << "a.png"
                          << ""
                          << "文字输入（a.png）：F";
    // A negative index still counts as an image index and is raised to 1, the lowest one, instead
    // of being read as text input.
    QTest::newRow("-3 raised to 1") << QVariant(-3) << ""
                                    << ""
                                    << "图片 1：F";
    // The file name is trimmed and put in brackets, and the confidence follows after a bar. Each
    // part is left out when its field is empty.
    QTest::newRow("full form") << QVariant(2) << " a.png "
                               << "高"
                               << "图片 2（a.png）：F｜置信度：高";
    QTest::newRow("index as text") << QVariant("3") << ""
                                   << "中"
                                   << "图片 3：F｜置信度：中";
}

void TestAnalysisModel::evidence_text() {
    QFETCH(QVariant, index);
    QFETCH(QString, filename);
    QFETCH(QString, confidence);
    QFETCH(QString, expected);
    const AnalysisEvidenceItem item({.evidence_id = "e1",
                                     .evidence_type = "research_inference",
                                     .image_index = variant_to_json(index),
                                     .filename = filename,
                                     .visible_fact = " F ",
                                     .confidence = confidence});
    QCOMPARE(item.text(), expected);
}

void TestAnalysisModel::derived_values_data() {
    QTest::addColumn<bool>("is_mock");
    QTest::addColumn<QString>("provider_id");
    QTest::addColumn<QString>("provider_disclaimer");
    QTest::addColumn<QString>("metadata");
    QTest::addColumn<QString>("expected");  // title|image count|mock_title|mock_status|disclaimer
    // Without a disclaimer from the provider and without metadata, the report supplies its
    // standard demo text and an image count of 0.
    QTest::newRow("demo defaults")
        << true << "local-mock"
        << ""
        << "{}"
        << "品牌DNA分析报告|0|本地演示深度报告|本地演示 · 不连接外部 API|当前为本地演示报告，不代表真实市场数据。";
    // The provider's disclaimer takes the place of the standard one. The image count is given as
    // text here and still reads as 3.
    QTest::newRow("demo with provider disclaimer")
        << true << "local-mock"
        << "自有声明"
        << R"({"image_count": "3"})"
        << "品牌DNA分析报告|3|本地演示深度报告|本地演示 · 不连接外部 API|自有声明";
    QTest::newRow("gemini without search")
        << false << "gemini"
        << ""
        << R"({"image_count": 2, "google_search": false})"
        << "品牌DNA分析报告|2|Gemini 真实分析|Gemini 真实分析 · 未启用联网检索|本报告由 Gemini "
           "基于当前输入生成，结论仍需人工复核。";
    // Only google_search differs in effect on the status line; the missing image_count makes the
    // count 0.
    QTest::newRow("gemini with search")
        << false << "gemini"
        << ""
        << R"({"google_search": true})"
        << "品牌DNA分析报告|0|Gemini 真实分析|Gemini 真实分析 · 已启用联网检索|本报告由 Gemini "
           "基于当前输入生成，结论仍需人工复核。";
    QTest::newRow("gateway")
        << false << "commercial-cloud"
        << ""
        << "{}"
        << "品牌DNA分析报告|0|栖木商业 AI Gateway 分析|栖木商业 AI Gateway · 云端分析|本报告由栖木商业 AI Gateway "
           "基于当前输入生成，结论仍需人工复核。";
    // The demo flag is decided before the provider id is looked at, so a demo report cannot pass
    // for a cloud analysis by carrying another id.
    QTest::newRow("relabelled demo stays a demo")
        << true << "commercial-cloud"
        << ""
        << "{}"
        << "品牌DNA分析报告|0|本地演示深度报告|本地演示 · 不连接外部 API|当前为本地演示报告，不代表真实市场数据。";
}

void TestAnalysisModel::derived_values() {
    QFETCH(bool, is_mock);
    QFETCH(QString, provider_id);
    QFETCH(QString, provider_disclaimer);
    QFETCH(QString, metadata);
    QFETCH(QString, expected);
    AnalysisReportFields f = report_fields();
    f.is_mock = is_mock;
    f.provider_id = provider_id;
    f.provider_disclaimer = provider_disclaimer;
    // Parsing JSON text keeps each row's kinds apart, so the boolean, the number and the quoted
    // number arrive as such.
    f.metadata = parse_json(metadata.toUtf8());
    const AnalysisReport r(f);
    QCOMPARE(QStringList(
                 {r.title(), QString::number(r.input_image_count()), r.mock_title(), r.mock_status(), r.disclaimer()})
                 .join('|'),
             expected);

    // The rows leave report_title unset and get a derived title. Once set, the given title wins
    // and is trimmed.
    f.report_title = "  自定标题 ";
    QCOMPARE(AnalysisReport(f).title(), QString("自定标题"));
}

void TestAnalysisModel::refusals_data() {
    // An index into the builders list of refusals(). A new row needs its builder at the same
    // position.
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("type_error");
    QTest::newRow("request module") << 0 << "未知 AI 分析模块：nope" << false;
    // Lowering the case does not help, as turbo is no known profile either way. The message keeps
    // the blank and the capital letter of the input.
    QTest::newRow("request profile") << 1 << "未知 Gemini 分析模型档位： Turbo" << false;
    QTest::newRow("request brand context") << 2 << "brand_context 必须是 AnalysisBrandContext" << true;
    QTest::newRow("case type") << 3 << "未知案例类型：photo" << false;
    QTest::newRow("case title") << 4 << "案例必须包含标题" << false;
    QTest::newRow("score without rationale") << 5 << "评分项必须包含名称和依据" << false;
    QTest::newRow("priority") << 6 << "未知优先级：最高" << false;
    QTest::newRow("name candidate") << 7 << "候选命名必须包含名称和寓意" << false;
    QTest::newRow("flow step") << 8 << "方法链步骤必须包含标签和内容" << false;
    QTest::newRow("section") << 9 << "分析报告章节必须包含 key 和标题" << false;
    QTest::newRow("source") << 10 << "来源必须包含 source_id 和 URL" << false;
    QTest::newRow("evidence") << 11 << "证据对象必须包含 evidence_id 和 visible_fact" << false;
    // A report takes its module key literally: a leading blank is enough for a refusal, while a
    // request would trim it and accept the key.
    QTest::newRow("report module") << 12 << "未知 AI 分析模块： brand" << false;
    QTest::newRow("report without sections") << 13 << "分析报告不能为空" << false;
    // A source of the wrong shape raises the type error; the value checks in the other rows raise
    // the other kind.
    QTest::newRow("report source not a map") << 14 << "grounding_sources 必须包含 AnalysisGroundingSource" << true;
    QTest::newRow("report source map with extra key")
        << 15 << "grounding_sources 必须包含 AnalysisGroundingSource" << true;
    QTest::newRow("score not a number") << 16 << "无法转换为整数：high" << false;
    QTest::newRow("image index not a number") << 17 << "无法转换为整数：第二张" << false;
}

void TestAnalysisModel::refusals() {
    QFETCH(int, which);
    QFETCH(QString, message);
    QFETCH(bool, type_error);
    // Each entry builds one object when called, not when the list is made, so a row triggers just
    // its own refusal. Apart from the fault under test the fields are valid, otherwise another
    // check could answer first.
    const std::vector<std::function<void()>> builders = {
        [] { AnalysisRequest({.module_key = "nope"}); },
        [] { AnalysisRequest({.module_key = "trend", .model_profile = " Turbo"}); },
        [] { AnalysisRequest({.module_key = "trend", .brand_context = Json::array()}); },
        [] { AnalysisCaseStudy({.case_type = "photo", .title = "t"}); },
        [] { AnalysisCaseStudy({.case_type = "mock_example", .title = "\u3000"}); },
        [] { AnalysisScoreItem("颜值", 5, " "); },
        [] { AnalysisPriorityAction("d", "a", "最高"); },
        [] { AnalysisNameCandidate("栖序", ""); },
        [] { AnalysisFlowStep("步骤", {" "}); },
        [] { AnalysisSection({.key = "k", .title = " "}); },
        [] { AnalysisGroundingSource({.source_id = "s1", .title = "t", .domain = "d", .url = " "}); },
        [] { AnalysisEvidenceItem({.evidence_id = "e1", .visible_fact = ""}); },
        [] {
            AnalysisReportFields f = report_fields();
            // Set after the helper has looked up the title, since the lookup needs a known key.
            f.module_key = " brand";
            AnalysisReport{f};
        },
        [] {
            AnalysisReportFields f = report_fields();
            f.sections.clear();
            AnalysisReport{f};
        },
        [] {
            AnalysisReportFields f = report_fields();
            f.grounding_sources = {Json("https://example.org")};
            AnalysisReport{f};
        },
        [] {
            AnalysisReportFields f = report_fields();
            // All the needed keys are there, so the extra x alone causes the refusal.
            f.grounding_sources = {Json{{"source_id", "s"}, {"title", "t"}, {"domain", "d"}, {"url", "u"}, {"x", 1}}};
            AnalysisReport{f};
        },
        [] { AnalysisScoreItem("颜值", "high", "r"); },
        [] { AnalysisEvidenceItem({.evidence_id = "e", .image_index = "第二张", .visible_fact = "f"}); },
    };
    bool got_type_error = false;
    // refusal() sets the flag during this call, so the flag can be compared only afterwards.
    QCOMPARE(refusal(builders.at(which), &got_type_error), message);
    QCOMPARE(got_type_error, type_error);
}

void TestAnalysisModel::grounding_sources_from_maps() {
    AnalysisReportFields f = report_fields();
    // Ready objects and maps may be mixed in one list. Both are read back as source objects, in
    // the order given.
    f.grounding_sources = {
        AnalysisGroundingSource({.source_id = " s1 ", .title = "T", .domain = "d", .url = "https://a"}),
        Json{{"source_id", "s2"},
             {"title", "T2"},
             {"domain", "e"},
             {"url", "https://b"},
             {"cited_sections", Json::array({"1", " "})}},
    };
    const AnalysisReport r(f);
    const auto sources = r.grounding_sources();
    QCOMPARE(sources.size(), std::size_t(2));
    QCOMPARE(sources[0].source_id(), QString("s1"));
    QCOMPARE(sources[1].cited_sections(), QStringList{"1"});
    // The map has no retrieved_at, which is allowed and reads as an empty text.
    QCOMPARE(sources[1].retrieved_at(), QString());

    // The domain is missing here. Unlike retrieved_at and cited_sections it is required, so the
    // whole report is refused.
    f.grounding_sources = {Json{{"source_id", "s"}, {"title", "t"}, {"url", "u"}}};
    QCOMPARE(refusal([&] { AnalysisReport{f}; }), QString("grounding_sources 必须包含 AnalysisGroundingSource"));
}

void TestAnalysisModel::to_dict_keeps_field_order() {
    AnalysisReportFields f = report_fields();
    f.scope = Json::object();
    f.scope["分析时间范围"] = "近 6 个月";
    f.scope["分析维度"] = "包型款式";
    f.metadata = Json::object();
    f.metadata["image_count"] = 2;
    f.metadata["ratio"] = 1.0;
    // Evidence may be plain text or a full item. The first text is trimmed and the blank one
    // dropped, so two entries remain, with the item at index 1.
    f.evidence_items = {QString(" 文字 "), QString(" "),
                        AnalysisEvidenceItem({.evidence_id = "e1", .image_index = 1, .visible_fact = "F"})};
    f.brand_alignment = AnalysisBrandAlignment({"a"}, {}, {}, {}, {});
    f.scores = {AnalysisScoreItem("颜值", 7, "r")};
    const Json d = AnalysisReport(f).to_dict();

    QStringList keys;
    // Walks the object in its stored order, which is what the comparison is about: a container
    // that sorts its keys would put analysis_type first.
    for (auto it = d.begin(); it != d.end(); ++it) keys << from_std(it.key());
    // The order is part of the output format. A field added to the report has to be added here at
    // the same place.
    const QStringList expected = {"module_key",
                                  "module_title",
                                  "sections",
                                  "provider_id",
                                  "input_fingerprint",
                                  "report_title",
                                  "analysis_type",
                                  "scope",
                                  "generated_at",
                                  "executive_summary",
                                  "key_findings",
                                  "evidence_items",
                                  "case_studies",
                                  "dimension_sections",
                                  "opportunity_matrix",
                                  "color_palette",
                                  "design_recommendations",
                                  "concept_directions",
                                  "risks",
                                  "validation_plan",
                                  "limitations",
                                  "brand_context",
                                  "brand_alignment",
                                  "scores",
                                  "priority_actions",
                                  "candidate_names",
                                  "method_chain",
                                  "claim_warnings",
                                  "mock_disclaimer",
                                  "metadata",
                                  "provider_display_name",
                                  "model_id",
                                  "model_display_name",
                                  "grounding_sources",
                                  "warnings",
                                  "usage_summary",
                                  "is_mock",
                                  "provider_disclaimer"};
    QCOMPARE(keys, expected);

    // The compact text shows key order, spacing and unescaped Chinese characters in one
    // comparison.
    QCOMPARE(QString::fromUtf8(to_json_text(d["scope"], JsonWriteStyle::compact())),
             QString(R"({"分析时间范围":"近 6 个月","分析维度":"包型款式"})"));
    // Integers and floats keep their kind through the copy.
    QCOMPARE(QString::fromUtf8(to_json_text(d["metadata"], JsonWriteStyle::compact())),
             QString(R"({"image_count":2,"ratio":1.0})"));
    QCOMPARE(d["evidence_items"].size(), std::size_t(2));
    QCOMPARE(d["evidence_items"][0].get<std::string>(), std::string("文字"));
    QCOMPARE(d["evidence_items"][1]["image_index"].get<int>(), 1);
    // Nested objects keep their field order too; key is the first field of a section.
    QCOMPARE(d["sections"][0].begin().key(), std::string("key"));
    QCOMPARE(d["sections"][0]["items"].size(), std::size_t(2));
    // The test never sets a brand context, so the name comes from the default one.
    QCOMPARE(d["brand_context"]["brand_name"].get<std::string>(), std::string("澄岚 VELTO"));
    QCOMPARE(d["brand_alignment"]["strengths"][0].get<std::string>(), std::string("a"));
    QCOMPARE(d["scores"][0]["score"].get<int>(), 7);
    // The helper does not set the flag, so a report counts as a demo unless its fields say
    // otherwise.
    QVERIFY(d["is_mock"].get<bool>());

    // The optional still holds the alignment set earlier. Once cleared, the value reads as null
    // and not as an object with empty lists.
    f.brand_alignment.reset();
    QVERIFY(AnalysisReport(f).to_dict()["brand_alignment"].is_null());
}

void TestAnalysisModel::cancellation_token_across_threads() {
    auto token = std::make_shared<AnalysisCancellationToken>();
    QVERIFY(!token->is_cancelled());
    // The lambda holds its own shared pointer to the same token, so a cancel made in the thread is
    // visible here.
    QThread* thread = QThread::create([token] { token->cancel(); });
    thread->start();
    // Waiting makes sure that the cancel has happened before the flag is read, and that the thread
    // has ended before it is deleted, as deleting a running QThread aborts the program.
    thread->wait();
    delete thread;
    QVERIFY(token->is_cancelled());
    // Cancelling twice is allowed and leaves the token cancelled.
    token->cancel();
    QVERIFY(token->is_cancelled());
}

// Runs with a core application only, so no display is needed. The moc include after it is required
// because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestAnalysisModel)
#include "tst_ai_analysis_model.moc"
