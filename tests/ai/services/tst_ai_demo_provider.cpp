/*
 * Tests LocalMockAnalysisProvider from the outside: a request goes in, and the finished report is
 * checked for repeatability, content and error messages. Helpers build a request, run it on a
 * fresh provider and turn a thrown value error into text that can be compared. One test calls
 * _assemble_report directly with hand-made chapters, to control how many there are. Table-driven
 * tests take their rows from the slot of the same name ending in _data.
 */
#include <QTest>

#include <thread>

#include "ai/services/local_mock_analysis.h"
#include "ai/services/local_mock_provider.h"

using namespace qimu;
using namespace qimu::local_mock;

namespace {

using Inputs = std::vector<std::pair<QString, QString>>;
using Selections = std::vector<std::pair<QString, QStringList>>;

// Omitted arguments become empty lists and the "local-mock" provider id, so a test states only
// what it varies. The brand context cannot be set here; priority_action_materials builds its own
// AnalysisRequest for that reason.
AnalysisRequest request(const QString& module, const Inputs& inputs = {}, const Selections& selections = {},
                        const QStringList& images = {}, const QString& provider = "local-mock") {
    return AnalysisRequest({.module_key = module,
                            .text_inputs = inputs,
                            .image_paths = images,
                            .selections = selections,
                            .provider_id = provider});
}

AnalysisReport run(const AnalysisRequest& r) { return LocalMockAnalysisProvider().analyze(r); }

AnalysisSection chapter(const QString& key, const QString& summary) {
    return AnalysisSection({.key = key, .title = key, .summary = summary});
}

// Returns "(none)" when the analysis succeeds, so success can be compared like a message.
// Exceptions other than AnalysisValueError pass through to the test runner.
QString failure(const AnalysisRequest& r) {
    try {
        run(r);
    } catch (const AnalysisValueError& e) {
        return e.message();
    }
    return "(none)";
}

}  // namespace

// QFETCH and addColumn need the type registered. The alias matters, because the commas inside the
// full type would split the macro's argument. The macro specialises a Qt template, so it must stay
// outside the unnamed namespace.
Q_DECLARE_METATYPE(Selections)

class TestDemoProvider : public QObject {
    Q_OBJECT
private slots:
    void equal_requests_give_equal_reports();
    void generation_time_changes_only_generated_at();
    void provider_id_enters_fingerprint();
    void concurrent_calls_on_one_instance();
    void no_images();
    void summary_and_findings_skip_the_disclaimer_data();
    void summary_and_findings_skip_the_disclaimer();
    void matrix_data();
    void matrix();
    void fingerprint_digits_pick_names_and_first_score();
    void module_specific_content_data();
    void module_specific_content();
    void unknown_trend_inputs_data();
    void unknown_trend_inputs();
    void priority_action_materials_data();
    void priority_action_materials();
};

// Equality is checked on the report as a value and again on its rendered text, so a renderer that
// added something of its own, such as a clock time, would fail here even with equal fields.
void TestDemoProvider::equal_requests_give_equal_reports() {
    for (const QString& module : MODULE_KEYS) {
        const AnalysisRequest r = request(module, {{"focus", "通勤"}}, {}, {"/a/1.png"});
        QVERIFY(run(r) == run(r));
        QCOMPARE(run(r).render_text(), LocalMockAnalysisProvider().analyze(r).render_text());
    }
}

// generated_at travels as a text input but is left out of the fingerprint. The two reports must
// differ, yet become equal once b's fields are rebuilt with a's time, which shows that the stamp
// reaches no other compared field.
void TestDemoProvider::generation_time_changes_only_generated_at() {
    const AnalysisReport a = run(request("brand", {{"generated_at", "2026-12-15 10:00:00"}, {"focus", "x"}}));
    const AnalysisReport b = run(request("brand", {{"generated_at", "2026-12-16 11:30:00"}, {"focus", "x"}}));
    QCOMPARE(a.input_fingerprint(), b.input_fingerprint());
    QCOMPARE(a.generated_at(), QString("2026-12-15 10:00:00"));
    QVERIFY(!(a == b));
    AnalysisReportFields copy = b.fields();
    copy.generated_at = a.generated_at();
    QVERIFY(AnalysisReport(copy) == a);
}

void TestDemoProvider::provider_id_enters_fingerprint() {
    const AnalysisReport local = run(request("hot_product", {{"focus", "x"}}));
    const AnalysisReport cloud = run(request("hot_product", {{"focus", "x"}}, {}, {}, "commercial-cloud"));
    QVERIFY(local.input_fingerprint() != cloud.input_fingerprint());
    // The gateway reuses the demo body: still a demo report of this provider.
    QCOMPARE(cloud.provider_id(), QString("local-mock"));
    QVERIFY(cloud.is_mock());
}

void TestDemoProvider::concurrent_calls_on_one_instance() {
    LocalMockAnalysisProvider provider;
    std::vector<AnalysisRequest> requests;
    for (const QString& module : MODULE_KEYS)
        requests.push_back(request(module, {{"focus", module}}, {}, {"/a/b.png"}));
    std::vector<QString> serial;
    for (const auto& r : requests) serial.push_back(provider.analyze(r).render_text());

    // The outer vector gets its four slots before a thread starts and is not resized afterwards.
    // Each thread appends only to its own slot, so no lock is needed.
    std::vector<std::vector<QString>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is shared by reference and outlives the threads.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (const auto& r : requests) results[t].push_back(provider.analyze(r).render_text());
            }
        });
    }
    // Joining comes before comparing: QCOMPARE returns from the function on a mismatch, and
    // destroying a thread that is still joinable would terminate the process.
    for (auto& thread : threads) thread.join();
    for (const auto& per_thread : results) {
        // A thread's list is the serial list repeated five times, so the remainder finds the
        // matching entry: with n requests, result n + 1 is compared with serial[1].
        for (std::size_t i = 0; i < per_thread.size(); ++i) QCOMPARE(per_thread[i], serial[i % serial.size()]);
    }
}

// Without images the report still has one case, a placeholder, and the chapters' examples refer to
// the demo instead of a file.
void TestDemoProvider::no_images() {
    const AnalysisReport r = run(request("trend"));
    QCOMPARE(r.case_studies().size(), std::size_t(1));
    QCOMPARE(r.case_studies()[0].case_type(), QString("mock_example"));
    QCOMPARE(evidence_entry_text(r.evidence_items()[1]),
             QString("参考图片：0 张；图片仅作为用户样本，不推断无法确认的事实。"));
    for (const auto& s : r.sections()) QVERIFY(s.examples().first().startsWith("示例案例（本地演示）："));
    QCOMPARE(r.metadata()["image_count"].get<int>(), 0);
    // get<int> would also convert a floating-point zero, so the stored type is checked separately;
    // it decides whether the JSON reads 0 or 0.0.
    QVERIFY(r.metadata()["image_count"].is_number_integer());
}

// The executive summary takes up to four chapter summaries and the key findings up to four more,
// not counting the disclaimer. With 6 chapters the summary ends at S4 and two findings begin at
// S5; with 12 the findings stop at four lines.
void TestDemoProvider::summary_and_findings_skip_the_disclaimer_data() {
    QTest::addColumn<int>("others");
    QTest::addColumn<int>("summary_lines");
    QTest::addColumn<int>("finding_lines");
    QTest::newRow("3 chapters") << 3 << 3 << 0;
    QTest::newRow("4 chapters") << 4 << 4 << 0;
    QTest::newRow("6 chapters") << 6 << 4 << 2;
    QTest::newRow("12 chapters") << 12 << 4 << 4;
}

void TestDemoProvider::summary_and_findings_skip_the_disclaimer() {
    QFETCH(int, others);
    QFETCH(int, summary_lines);
    QFETCH(int, finding_lines);
    std::vector<AnalysisSection> sections;
    for (int i = 1; i <= others; ++i) {
        sections.push_back(chapter("c" + QString::number(i), "S" + QString::number(i)));
        // The disclaimer sits early, where it would otherwise be picked up.
        if (i == 1) sections.push_back(chapter("mock_disclaimer", MOCK_DISCLAIMER));
    }
    const AnalysisRequest r = request("brand");
    const QString fp = _request_fingerprint(r);
    const AnalysisReport report = _assemble_report(r, fp, sections, _case_studies(r), _stable_palette(fp));
    QCOMPARE(report.executive_summary().size(), summary_lines);
    QCOMPARE(report.key_findings().size(), finding_lines);
    // Checking both ends shows that the disclaimer, placed second, is skipped without using up a
    // line: with 4 chapters the last summary is S4, not S3.
    QCOMPARE(report.executive_summary().first(), QString("S1"));
    QCOMPARE(report.executive_summary().last(), "S" + QString::number(summary_lines));
    if (finding_lines) QCOMPARE(report.key_findings().first(), QString("S5"));

    const AnalysisReport full = run(request("selling_points"));
    QVERIFY(!full.executive_summary().contains(MOCK_DISCLAIMER));
    QVERIFY(!full.key_findings().contains(MOCK_DISCLAIMER));
    QCOMPARE(full.key_findings().size(), 4);
}

void TestDemoProvider::matrix_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<bool>("forecast");
    QTest::newRow("market") << "trend" << Selections{} << false;
    QTest::newRow("forecast") << "trend" << Selections{{"analysis_mode", {"forecast"}}} << true;
    QTest::newRow("brand") << "brand" << Selections{} << false;
    QTest::newRow("hot product") << "hot_product" << Selections{} << false;
    QTest::newRow("selling points") << "selling_points" << Selections{} << false;
}

void TestDemoProvider::matrix() {
    QFETCH(QString, module);
    QFETCH(Selections, selections);
    QFETCH(bool, forecast);
    const AnalysisReport r = run(request(module, {}, selections));
    const auto& m = r.opportunity_matrix();
    QCOMPARE(m.size(), std::size_t(4));
    QCOMPARE(m[0].name, QString("轻量通勤结构"));
    QCOMPARE(m[3].name, QString("高装饰极端比例"));
    const QString suffix = "；目标季前需复核驱动持续性";
    // The suffix goes on the first three actions in forecast mode. The last entry advises against
    // heavy investment and keeps one text in both modes.
    for (int i = 0; i < 3; ++i) QCOMPARE(m[i].action.endsWith(suffix), forecast);
    QCOMPARE(m[0].action, forecast ? "优先做基准样与满载试背" + suffix : QString("优先做基准样与满载试背"));
    QCOMPARE(m[3].action, QString("保留概念样，不建议重投入"));
}

// The parity of one hexadecimal digit makes each choice. A hot-product fingerprint ending in b
// (11) gives 11 % 2 = 1 and a first score of 8; a selling-points fingerprint starting with f (15)
// picks the name group that begins with 安途.
void TestDemoProvider::fingerprint_digits_pick_names_and_first_score() {
    // Walk a few inputs until both parities of the first and last digit have been seen.
    QSet<QString> seen;
    // The limit of 64 keeps the loop finite. If one of the four parity marks did not turn up by
    // then, the size check at the end would fail.
    for (int i = 0; i < 64 && seen.size() < 4; ++i) {
        const AnalysisReport hot = run(request("hot_product", {{"focus", QString::number(i)}}));
        const AnalysisReport selling = run(request("selling_points", {{"focus", QString::number(i)}}));
        const QString hot_fp = hot.input_fingerprint(), selling_fp = selling.input_fingerprint();
        const int last = QString(hot_fp.back()).toInt(nullptr, 16);
        const int first = QString(selling_fp.front()).toInt(nullptr, 16);
        QCOMPARE(hot.scores().front().name(), QString("颜值吸引"));
        QCOMPARE(hot.scores().front().score(), 7 + last % 2);
        QCOMPARE(selling.candidate_names().front().name(), first % 2 ? QString("安途") : QString("栖序"));
        seen.insert("last" + QString::number(last % 2));
        seen.insert("first" + QString::number(first % 2));
    }
    QCOMPARE(seen.size(), 4);
}

// Scope and metadata are expected as JSON text, so key order and spacing are part of the check. A
// field that does not apply to the mode is still present as an empty string: market has no target
// season, forecast has no time range.
void TestDemoProvider::module_specific_content_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("metadata");
    QTest::addColumn<QString>("counts");  // scores/actions/names/chain/claims/dimension chapters
    QTest::newRow("market")
        << "trend" << Selections{{"dimensions", {"color", "style"}}} << "流行趋势雷达｜市场分析"
        << R"({"分析时间范围":"近 6 个月","分析维度":"流行色彩、流行风格","品牌适配":"澄岚 VELTO"})"
        << R"({"analysis_mode":"market","time_range":"近 6 个月","target_season":"","image_count":1,"mock_status":"local-mock","brand_name":"","service_brand":"澄岚 VELTO"})"
        << "0/0/0/0/0/2";
    // The dimension list is present but empty, which means no dimension, not the default four;
    // hence the empty label text and the final 0 in the counts.
    QTest::newRow("forecast")
        << "trend" << Selections{{"analysis_mode", {"趋势预测"}}, {"dimensions", {}}} << "流行趋势雷达｜趋势预测"
        << R"({"目标季":"2027 春夏","预测维度":"","品牌适配":"澄岚 VELTO"})"
        << R"({"analysis_mode":"forecast","time_range":"","target_season":"2027 春夏","image_count":1,"mock_status":"local-mock","brand_name":"","service_brand":"澄岚 VELTO"})"
        << "0/0/0/0/0/0";
    QTest::newRow("brand")
        << "brand" << Selections{} << "品牌DNA分析深度报告"
        << R"({"分析范围":"用户输入与参考图片的离线结构化演示分析","服务品牌":"澄岚 VELTO","研究对象":"未填写品牌名称"})"
        << R"({"analysis_mode":"brand","time_range":"","target_season":"","image_count":1,"mock_status":"local-mock","brand_name":"","service_brand":"澄岚 VELTO"})"
        << "0/4/0/0/0/0";
    QTest::newRow("hot product")
        << "hot_product" << Selections{} << "爆款DNA分析深度报告"
        << R"({"分析范围":"用户输入与参考图片的离线结构化演示分析","服务品牌":"澄岚 VELTO","品牌或竞品":"未填写"})"
        << R"({"analysis_mode":"hot_product","time_range":"","target_season":"","image_count":1,"mock_status":"local-mock","brand_name":"","service_brand":"澄岚 VELTO"})"
        << "5/0/0/0/0/0";
    // The single claim warning is the general reminder: this request names no function claim, and
    // one line is returned in that case too.
    QTest::newRow("selling points")
        << "selling_points" << Selections{} << "新款卖点分析深度报告"
        << R"({"分析范围":"用户输入与参考图片的离线结构化演示分析","服务品牌":"澄岚 VELTO"})"
        << R"({"analysis_mode":"selling_points","time_range":"","target_season":"","image_count":1,"mock_status":"local-mock","brand_name":"","service_brand":"澄岚 VELTO"})"
        << "0/0/3/5/1/0";
}

// The one image has a Windows path, which must reach the case study unchanged. It also accounts
// for the image_count of 1 in each row's metadata.
void TestDemoProvider::module_specific_content() {
    QFETCH(QString, module);
    QFETCH(Selections, selections);
    QFETCH(QString, title);
    QFETCH(QString, scope);
    QFETCH(QString, metadata);
    QFETCH(QString, counts);
    const AnalysisReport r = run(request(module, {}, selections, {"C:\\refs\\bag.png"}));
    QCOMPARE(r.report_title(), title);
    QCOMPARE(QString::fromUtf8(to_json_text(r.scope(), JsonWriteStyle::compact())), scope);
    QCOMPARE(QString::fromUtf8(to_json_text(r.metadata(), JsonWriteStyle::compact())), metadata);
    QCOMPARE(QStringList({QString::number(r.scores().size()), QString::number(r.priority_actions().size()),
                          QString::number(r.candidate_names().size()), QString::number(r.method_chain().size()),
                          QString::number(r.claim_warnings().size()), QString::number(r.dimension_sections().size())})
                 .join('/'),
             counts);
    QCOMPARE(r.design_recommendations().size(), 3);
    QCOMPARE(r.concept_directions().size(), 3);
    QCOMPARE(r.risks().size(), 3);
    QCOMPARE(r.validation_plan().size(), 4);
    QCOMPARE(r.limitations().size(), 3);
    QCOMPARE(r.color_palette().size(), std::size_t(5));
    QCOMPARE(r.evidence_items().size(), std::size_t(4));
    QVERIFY(r.brand_alignment().has_value());
    QCOMPARE(r.brand_alignment()->executable_actions(),
             QStringList{"围绕半结构包型、肩带、容量、重量制作基准样与变量样，并同步记录成本、品控和用户反馈。"});
    QCOMPARE(r.case_studies()[0].image_path(), QString("C:\\refs\\bag.png"));
    // dimension_sections must hold chapters that also occur in the full list. std::find compares
    // by value, so a differing copy would fail.
    for (const auto& d : r.dimension_sections()) {
        QVERIFY(std::find(r.sections().begin(), r.sections().end(), d) != r.sections().end());
    }
}

void TestDemoProvider::unknown_trend_inputs_data() {
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("message");
    QTest::newRow("type") << Selections{{"analysis_mode", {"季度"}}} << "未知趋势分析类型：季度";
    QTest::newRow("window") << Selections{{"time_range", {"近一年"}}} << "未知市场分析时间范围：近一年";
    QTest::newRow("dimension") << Selections{{"dimensions", {"bags"}}} << "未知趋势分析维度：bags";
}

void TestDemoProvider::unknown_trend_inputs() {
    QFETCH(Selections, selections);
    QFETCH(QString, message);
    QCOMPARE(failure(request("trend", {}, selections)), message);
    // A bad window only matters to a market analysis.
    if (message.contains("时间范围")) {
        Selections forecast = selections;
        forecast.push_back({"analysis_mode", {"forecast"}});
        QCOMPARE(failure(request("trend", {}, forecast)), QString("(none)"));
    }
}

// The action names at most two materials, joined by 和, and falls back to the general word 核心皮料
// when the list is empty.
void TestDemoProvider::priority_action_materials_data() {
    QTest::addColumn<QStringList>("materials");
    QTest::addColumn<QString>("action");
    QTest::newRow("none") << QStringList{} << "用核心皮料完成同版材料样，确认半结构与触感。";
    QTest::newRow("one") << QStringList{"头层牛皮"} << "用头层牛皮完成同版材料样，确认半结构与触感。";
    QTest::newRow("two") << QStringList{"蜡面皮", "羊皮"} << "用蜡面皮和羊皮完成同版材料样，确认半结构与触感。";
    QTest::newRow("default four") << DEFAULT_VELTO_BRAND_CONTEXT.core_materials()
                                  << "用蜡面皮和手作云揉皮完成同版材料样，确认半结构与触感。";
}

void TestDemoProvider::priority_action_materials() {
    QFETCH(QStringList, materials);
    QFETCH(QString, action);
    Json brand = DEFAULT_VELTO_BRAND_CONTEXT.to_dict();
    // Clearing the list first makes the "none" row a brand with no materials instead of one with
    // the default materials.
    brand["core_materials"] = Json::array();
    for (const QString& m : materials) brand["core_materials"].push_back(to_std(m));
    const AnalysisReport r = LocalMockAnalysisProvider().analyze(
        AnalysisRequest({.module_key = "brand", .brand_context = brand, .provider_id = "local-mock"}));
    QCOMPARE(r.priority_actions().size(), std::size_t(4));
    QCOMPARE(r.priority_actions()[0].action(), action);
    QCOMPARE(r.priority_actions()[0].priority(), QString("高"));
    QCOMPARE(r.priority_actions()[3].priority(), QString("低"));
}

// Generates a main without a GUI application. The .moc include below is needed because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestDemoProvider)
#include "tst_ai_demo_provider.moc"
