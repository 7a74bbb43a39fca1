/*
 * Checks how a compact Gemini trend answer is validated and then turned into an analysis report.
 * The tests start from one JSON fixture, alter it through small helpers, and pass it to
 * CompactTrendReport::from_mapping, which rejects bad shapes with a GeminiAnalysisError. Accepted
 * data goes on to AnalysisReportMapper::map_trend together with a research bundle and a request
 * built here. The expected texts depend on the fixture and on the source ids S01 and S02 in that
 * bundle, so a change to either shifts several assertions at once.
 */
#include <QTest>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_response_trend.h"
#include "core/json.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The patch follows JSON merge-patch rules: objects merge member by member, a null removes the
// member, and an array is replaced whole. So {"trends": [1, 2]} discards both fixture trends
// instead of editing them. The default patch {} leaves the fixture as it is.
Json compact_data(const QByteArray& patch = "{}") {
    Json data = parse_json(test::read_file(test::fixture(QStringLiteral("ai/gemini_answers/trend_compact.json"))));
    data.merge_patch(parse_json(patch));
    return data;
}

// Replaces one member of trend `index` (0-based); a null value removes it.
Json with_trend_member(const char* key, const Json& value, int index = 1) {
    // A merge patch cannot reach inside an array, so a single trend is edited here by index. The
    // default index 1 is the second trend, which the error messages count from 1 and call
    // trends[2].
    Json data = compact_data();
    if (value.is_null())
        data["trends"][index].erase(key);
    else
        data["trends"][index][key] = value;
    return data;
}

// Supplies two sources so that one can be cited and one left uncited: the fixture's trends use S01
// but not S02. The flag sets only search_performed; the sources stay filled even when it is false.
ResearchBundle research(bool searched = true) {
    ResearchBundle bundle;
    bundle.search_performed = searched;
    bundle.generated_at = QStringLiteral("2026-12-15T08:00:00Z");
    bundle.warnings = {QStringLiteral("研究提醒")};
    bundle.sources = {{QStringLiteral("S01"),
                       QStringLiteral("甲"),
                       QStringLiteral("a.example"),
                       QStringLiteral("https://a.example/1"),
                       {},
                       0,
                       0},
                      {QStringLiteral("S02"),
                       QStringLiteral("乙"),
                       QStringLiteral("b.example"),
                       QStringLiteral("https://b.example/2"),
                       {},
                       0,
                       0}};
    return bundle;
}

AnalysisRequest trend_request(const QString& date_range = {}, const QString& time_range_input = {}) {
    AnalysisRequestFields fields;
    fields.module_key = MODULE_TREND;
    fields.date_range = date_range;
    // The text input is added only when it has a value, so an empty argument tests a request
    // without the entry, not one with a blank entry.
    if (!time_range_input.isEmpty()) fields.text_inputs = {{QStringLiteral("time_range"), time_range_input}};
    fields.selected_dimensions = {TREND_DIMENSION_COLOR, TREND_DIMENSION_SHAPE};
    fields.use_google_search = true;
    return AnalysisRequest(fields);
}

// Validation runs first, so malformed data throws before any mapping takes place. The model name,
// display name, fingerprint text and usage JSON are fixed, and some tests compare them literally.
AnalysisReport map(const Json& data, const ResearchBundle& bundle = research(),
                   const AnalysisRequest& request = trend_request()) {
    return AnalysisReportMapper::map_trend(bundle, CompactTrendReport::from_mapping(data), request,
                                           QStringLiteral("gemini-x"), QStringLiteral("深度"), QStringLiteral("fp"),
                                           Json{{"research", {{"t", 1}}}});
}

}  // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which fill the table for
// the slot of the same name. Renaming one of a pair without the other breaks that link.
class TstAiGeminiTrendMapping : public QObject {
    Q_OBJECT

private slots:
    void compact_report_rules_data();
    void compact_report_rules();
    void maps_trends_and_sources();
    void search_not_performed();
    void time_range_data();
    void time_range();
    void actions_fall_back_to_opportunities();
};

void TstAiGeminiTrendMapping::compact_report_rules_data() {
    QTest::addColumn<QByteArray>("data");  // the whole value as JSON text
    QTest::addColumn<QString>("message");

    // An empty message marks data that must be accepted; otherwise it is the exact error text
    // expected.
    const auto row = [](const char* name, const Json& data, const QString& message) {
        QTest::newRow(name) << QByteArray::fromStdString(data.dump()) << message;
    };
    Json one = compact_data();
    one["trends"].erase(1);
    Json four = compact_data();
    // The fixture has two trends, so two copies reach the upper limit of four and one more gives
    // five. The copies also show that repeated trends pass validation.
    four["trends"].push_back(four["trends"][0]);
    four["trends"].push_back(four["trends"][0]);
    Json five = four;
    five["trends"].push_back(five["trends"][0]);

    row("valid", compact_data(), {});
    row("not a map", Json::array(), "Gemini 趋势结构化响应不是对象。");
    row("one trend", one, "Gemini 趋势结构化响应必须包含 2～4 个趋势。");
    row("four trends", four, {});
    row("five trends", five, "Gemini 趋势结构化响应必须包含 2～4 个趋势。");
    row("trend not a map", compact_data(R"({"trends": [1, 2]})"), "Gemini 第 1 个趋势类型无效。");
    row("bad confidence", with_trend_member("confidence", "较高"), "Gemini 第 2 个趋势置信度无效。");
    // A blank confidence is reported as an empty field, unlike "较高", which has text but is not an
    // accepted level.
    row("empty confidence", with_trend_member("confidence", " "), "Gemini 趋势结构化字段 trends[2].confidence 为空。");
    row("absent audience", with_trend_member("audience", nullptr), "Gemini 趋势结构化字段 trends[2].audience 为空。");
    row("blank signal item", with_trend_member("signals", Json::array({"a", " "})),
        "Gemini 趋势结构化字段 trends[2].signals 为空。");
    row("signals not a list", with_trend_member("signals", "a"), "Gemini 趋势结构化字段 trends[2].signals 类型无效。");
    // The number 0 is reported as an empty name, not as a wrong type.
    row("zero as name", with_trend_member("name", 0), "Gemini 趋势结构化字段 trends[2].name 为空。");
    row("two summary items", compact_data(R"({"summary": ["一", "二"]})"), "Gemini 趋势摘要必须包含 3～5 项。");
    row("six summary items", compact_data(R"({"summary": ["1", "2", "3", "4", "5", "6"]})"),
        "Gemini 趋势摘要必须包含 3～5 项。");
    row("blank title", compact_data(R"({"title": ""})"), "Gemini 趋势结构化字段 title 为空。");
    // The null removes limitations through the merge patch. An absent list gives a type error,
    // whereas the absent audience text above gives an empty-field error.
    row("limitations absent", compact_data(R"({"limitations": null})"), "Gemini 趋势结构化字段 limitations 类型无效。");
}

void TstAiGeminiTrendMapping::compact_report_rules() {
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    try {
        const CompactTrendReport report = CompactTrendReport::from_mapping(parse_json(data));
        // Reaching this line means nothing was thrown, so a row that expects an error must fail
        // here.
        QVERIFY2(message.isEmpty(), "accepted");
        QCOMPARE(report.title, QStringLiteral("2027 春夏趋势"));
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        QCOMPARE(error.category(), QStringLiteral("schema"));
    }
}

void TstAiGeminiTrendMapping::maps_trends_and_sources() {
    const AnalysisReport report = map(compact_data());
    QCOMPARE(report.sections().size(), size_t(2));
    QCOMPARE(report.dimension_sections().size(), size_t(2));
    const AnalysisSection& first = report.sections()[0];
    QCOMPARE(first.key(), QStringLiteral("trend_research_1"));
    QCOMPARE(first.evidence(), QStringList({QStringLiteral("通勤需求"), QStringLiteral("来源编号：S01")}));
    QCOMPARE(first.examples(), QStringList({QStringLiteral("适用人群：通勤女性"), QStringLiteral("适用场景：通勤"),
                                            QStringLiteral("适用场景：出差")}));
    // The second trend has no id that matches the bundle, so its source line reads 无 and its
    // evidence item below becomes research_inference.
    QCOMPARE(report.sections()[1].evidence().last(), QStringLiteral("来源编号：无"));

    // std::get throws if the item holds another alternative, so this also checks the stored type.
    const auto& e1 = std::get<AnalysisEvidenceItem>(report.evidence_items()[0]);
    const auto& e2 = std::get<AnalysisEvidenceItem>(report.evidence_items()[1]);
    QCOMPARE(e1.evidence_type(), QStringLiteral("google_search"));
    QCOMPARE(e1.related_findings(), QStringList({QStringLiteral("通勤需求"), QStringLiteral("S01")}));
    QCOMPARE(e2.evidence_type(), QStringLiteral("research_inference"));

    QCOMPARE(report.key_findings().first(), QStringLiteral("软结构托特：热度上升（来源编号：S01）"));
    QCOMPARE(report.opportunity_matrix()[1].risk, QStringLiteral("需继续验证"));
    QCOMPARE(report.opportunity_matrix()[1].action, QStringLiteral("打样软托特"));
    // The bundle's own warnings come first, followed by the notice about removed ids.
    QCOMPARE(report.warnings(),
             QStringList({QStringLiteral("研究提醒"), QStringLiteral("已删除不存在的来源编号：S09。")}));

    const auto sources = report.grounding_sources();
    QCOMPARE(sources.size(), size_t(2));
    QCOMPARE(sources[0].cited_sections(), QStringList({QStringLiteral("软结构托特")}));
    // S02 is cited by no trend, yet it is kept and filed under the general label 联网研究.
    QCOMPARE(sources[1].cited_sections(), QStringList({QStringLiteral("联网研究")}));
    QCOMPARE(sources[1].retrieved_at(), QStringLiteral("2026-12-15T08:00:00Z"));

    // Actions and risks pooled without repeats; borrowable only from trends with signals.
    QCOMPARE(report.design_recommendations(), QStringList({QStringLiteral("打样软托特"), QStringLiteral("小马鞍")}));
    QCOMPARE(report.risks(), QStringList({QStringLiteral("塌陷")}));
    QCOMPARE(report.brand_alignment()->borrowable(), QStringList({QStringLiteral("搜索上涨")}));
    QCOMPARE(report.concept_directions(), QStringList({QStringLiteral("软结构托特"), QStringLiteral("复古马鞍")}));
    QCOMPARE(from_std(report.scope().at("分析维度").get<std::string>()), QStringLiteral("流行色彩、包型款式"));
    QCOMPARE(report.limitations(), QStringList({QStringLiteral("局限一")}));
    QCOMPARE(report.metadata().at("google_search").get<bool>(), true);
    QCOMPARE(report.usage_summary().dump(), std::string(R"({"research":{"t":1}})"));
    QCOMPARE(report.model_display_name(), QStringLiteral("深度"));
    QVERIFY(!report.is_mock());
}

void TstAiGeminiTrendMapping::search_not_performed() {
    ResearchBundle bundle = research(false);
    // The sources must be cleared as well as the flag, because S01 would otherwise still be a
    // known id.
    bundle.sources.clear();
    const AnalysisReport report = map(compact_data(), bundle);
    QCOMPARE(report.limitations().last(),
             QStringLiteral("本次联网研究未获得可展示的 Google Search 引用，结论需进一步验证。"));
    QCOMPARE(report.metadata().at("google_search").get<bool>(), false);
    // This value follows the request, while google_search follows what the bundle says was
    // performed, so the two can differ.
    QCOMPARE(report.metadata().at("search_requested").get<bool>(), true);
    QVERIFY(report.grounding_sources().empty());
    // Every cited id is unknown now; each is named once, sorted.
    QCOMPARE(report.warnings().last(), QStringLiteral("已删除不存在的来源编号：S01、S09。"));
}

// The rows fix the precedence: the request's date range wins over the text input, and the default
// of three months applies only when both are empty.
void TstAiGeminiTrendMapping::time_range_data() {
    QTest::addColumn<QString>("date_range");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << QString() << QString() << QStringLiteral("近 3 个月");
    QTest::newRow("text input") << QString() << QStringLiteral("近半年") << QStringLiteral("近半年");
    QTest::newRow("date range first") << QStringLiteral("2026 秋冬") << QStringLiteral("近半年")
                                      << QStringLiteral("2026 秋冬");
}

void TstAiGeminiTrendMapping::time_range() {
    QFETCH(QString, date_range);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    const AnalysisReport report = map(compact_data(), research(), trend_request(date_range, input));
    QCOMPARE(from_std(report.scope().at("时间范围").get<std::string>()), expected);
    QCOMPARE(from_std(report.metadata().at("time_range").get<std::string>()), expected);
}

void TstAiGeminiTrendMapping::actions_fall_back_to_opportunities() {
    Json data = compact_data();
    data["trends"][0]["development_actions"] = Json::array();
    data["trends"][1]["development_actions"] = Json::array();
    // Clearing the first trend's risks is enough to empty the pooled list, since the second
    // contributes none.
    data["trends"][0]["risks"] = Json::array();
    const AnalysisReport report = map(data);
    QCOMPARE(report.design_recommendations(), QStringList({QStringLiteral("机会一")}));
    QCOMPARE(report.brand_alignment()->executable_actions(), QStringList({QStringLiteral("机会一")}));
    QCOMPARE(report.risks(), QStringList({QStringLiteral("需结合打样与市场反馈复核。")}));
    QCOMPARE(report.brand_alignment()->avoid_copying(), QStringList({QStringLiteral("避免直接复制竞品标志性结构。")}));
    // A single matrix row has its own fallback text, different from the 机会一 used for the pooled
    // actions.
    QCOMPARE(report.opportunity_matrix()[0].action, QStringLiteral("先完成小样验证"));
}

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TstAiGeminiTrendMapping)
#include "tst_ai_gemini_trend_mapping.moc"
