/*
 * Tests the builders that turn a request into the ordered chapters of a report: one each for
 * market trends, forecasts, brand, hot product and selling points. build prepares what they need,
 * a fingerprint and the case studies of the same request, and calls one of them. The tests check
 * the number, order and numbering of chapters, the shape of a composed chapter, and the wording
 * that changes with images, price evidence, function claims and brand materials.
 */
#include <QTest>

#include "ai/services/local_mock_analysis.h"

using namespace qimu;
using namespace qimu::local_mock;

namespace {

using Inputs = std::vector<std::pair<QString, QString>>;
using Selections = std::vector<std::pair<QString, QStringList>>;

AnalysisRequest request(const QString& module, const Inputs& inputs = {}, const Selections& selections = {},
                        const QStringList& images = {}) {
    return AnalysisRequest({.module_key = module,
                            .text_inputs = inputs,
                            .image_paths = images,
                            .selections = selections,
                            .provider_id = "local-mock"});
}

// The fingerprint and cases must belong to the same request as the chapters, so they are made
// here. The kind selects a builder directly, without regard to the request's analysis_mode. A kind
// not named in the list falls through to the selling-points builder.
std::vector<AnalysisSection> build(const QString& kind, const AnalysisRequest& r) {
    const QString fp = _request_fingerprint(r);
    const auto cases = _case_studies(r);
    if (kind == "market") return _build_market_sections(r, fp, cases);
    if (kind == "forecast") return _build_forecast_sections(r, fp, cases);
    if (kind == "brand") return _build_brand_sections(r, fp, cases);
    if (kind == "hot_product") return _build_hot_product_sections(r, fp, cases);
    return _build_selling_point_sections(r, fp, cases);
}

// The result refers into the vector, so the caller must keep the vector in a variable while using
// it; a temporary would leave the reference dangling. A missing key ends the whole test program,
// since there is no chapter to return.
const AnalysisSection& find(const std::vector<AnalysisSection>& sections, const QString& key) {
    for (const auto& s : sections) {
        if (s.key() == key) return s;
    }
    qFatal("no section %s", qPrintable(key));
}

// Counts from 1 to match the chapter numbers printed in the evidence lines; 0 means the key is
// absent.
int position(const std::vector<AnalysisSection>& sections, const QString& key) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (sections[i].key() == key) return static_cast<int>(i) + 1;
    }
    return 0;
}

}  // namespace

Q_DECLARE_METATYPE(Selections)

class TestDemoSections : public QObject {
    Q_OBJECT
private slots:
    void chapter_counts_data();
    void chapter_counts();
    void chapter_numbers_follow_dimensions_data();
    void chapter_numbers_follow_dimensions();
    void composed_chapter_shape();
    void profile_picks_data();
    void profile_picks();
    void dimension_chapters();
    void brand_chapters_follow_inputs_data();
    void brand_chapters_follow_inputs();
    void claim_summary_data();
    void claim_summary();
    void supporting_points_replace_findings();
    void example_lines_follow_images();
    void unknown_trend_inputs_fail();
};

// A market report has 12 fixed chapters and a forecast 16, plus one for each selected dimension:
// colour alone gives 12 + 1 = 13.
void TestDemoSections::chapter_counts_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("dimension_keys");
    QTest::newRow("market, all four") << "market" << Selections{} << 16
                                      << QStringList{"bag_shape_trends", "material_trends", "color_trends",
                                                     "style_trends"};
    QTest::newRow("market, colour only") << "market" << Selections{{"dimensions", {"色彩"}}} << 13
                                         << QStringList{"color_trends"};
    // An empty list is not the same as an absent key: it yields no dimension chapters, while the
    // first row, with no key, yields four.
    QTest::newRow("market, none") << "market" << Selections{{"dimensions", {}}} << 12 << QStringList{};
    QTest::newRow("forecast, all four") << "forecast" << Selections{{"dimensions", {"all"}}} << 20
                                        << QStringList{"bag_shape_forecast", "material_forecast", "color_forecast",
                                                       "style_forecast"};
    QTest::newRow("forecast, none") << "forecast" << Selections{{"分析维度", {" "}}} << 16 << QStringList{};
    QTest::newRow("brand") << "brand" << Selections{} << 26 << QStringList{};
    QTest::newRow("hot product") << "hot_product" << Selections{} << 28 << QStringList{};
    QTest::newRow("selling points") << "selling_points" << Selections{} << 22 << QStringList{};
}

void TestDemoSections::chapter_counts() {
    QFETCH(QString, kind);
    QFETCH(Selections, selections);
    QFETCH(int, count);
    QFETCH(QStringList, dimension_keys);
    const QString module = kind == "market" || kind == "forecast" ? "trend" : kind;
    const auto sections = build(kind, request(module, {}, selections));
    QCOMPARE(int(sections.size()), count);
    // Dimension chapters follow the lead chapters, in canonical order.
    const int lead = kind == "market" ? 4 : 6;
    for (int i = 0; i < dimension_keys.size(); ++i) QCOMPARE(sections[lead + i].key(), dimension_keys[i]);

    const AnalysisSection& last = sections.back();
    QCOMPARE(last.key(), QString("mock_disclaimer"));
    QCOMPARE(last.summary(), MOCK_DISCLAIMER);
    QCOMPARE(last.confidence(), QString("不适用（声明章节）"));
    QCOMPARE(sections.front().confidence(), QString("中（本地演示结构判断，需真实数据验证）"));
    // The number in the evidence line is the chapter's position counted from 1, so for the last
    // chapter it equals the total.
    QCOMPARE(last.evidence().last(),
             "本地演示依据：第 " + QString::number(count) + " 章离线检查“本地演示数据声明”，未引用外部数据。");
}

void TestDemoSections::chapter_numbers_follow_dimensions_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("number");
    // The position is lead chapters plus dimensions plus one: 4 + 4 + 1 = 9 here, 4 + 1 + 1 = 6 in
    // the next row, and 6 + 2 + 1 = 9 for the forecast.
    QTest::newRow("market, four dimensions") << "market" << Selections{} << "consumer_demand_changes" << 9;
    QTest::newRow("market, colour only") << "market" << Selections{{"dimensions", {"color"}}}
                                         << "consumer_demand_changes" << 6;
    QTest::newRow("forecast, two dimensions")
        << "forecast" << Selections{{"dimensions", {"shape", "style"}}} << "trend_timing" << 9;
}

void TestDemoSections::chapter_numbers_follow_dimensions() {
    QFETCH(QString, kind);
    QFETCH(Selections, selections);
    QFETCH(QString, key);
    QFETCH(int, number);
    const auto sections = build(kind, request("trend", {}, selections));
    QCOMPARE(position(sections, key), number);
    const AnalysisSection& s = find(sections, key);
    QCOMPARE(s.evidence().last(),
             "本地演示依据：第 " + QString::number(number) + " 章离线检查“" + s.title() + "”，未引用外部数据。");
}

// The cover shows how a composed chapter is put together: a specific summary and first
// recommendation, with observation, reasoning, evidence, action and risk lines that quote the
// chapter title. No window is given, so the default six months appears.
void TestDemoSections::composed_chapter_shape() {
    const auto r = request("trend", {{"focus", "通勤"}}, {}, {"/p/a.png"});
    const auto sections = build("market", r);
    const AnalysisSection& cover = sections.front();
    QCOMPARE(cover.summary(), QString("本报告是面向当下市场的本地结构演示，观察窗口为近 6 个月。"));
    QCOMPARE(cover.findings(),
             (QStringList{"观察信号：“报告封面信息”核对时间窗口、目标季、样本数量，区分可确认项与本地演示假设。",
                          "形成逻辑：“报告封面信息”因分析边界会直接影响结论适用范围；限于当前窗口的已出现信号。"}));
    QCOMPARE(cover.evidence().first(), QString("输入依据：文字输入：关注点“通勤”；图片文件：a."
                                               "png；“报告封面信息”仅取用户选择的范围、填写字段、图片文件名。"));
    QCOMPARE(cover.recommendations(),
             (QStringList{
                 "封面明确限定时间窗口、输入边界和本地演示身份，避免把演示内容误当实时市场结论。",
                 "验证动作：“报告封面信息”先锁定范围清单并标注已提供、待补充和不适用三类状态，再设通过与停止条件。"}));
    QCOMPARE(cover.risks().size(), 1);
    QVERIFY(cover.risks().first().startsWith("风险边界：“报告封面信息”"));
    QCOMPARE(cover.related_images(), QStringList{"/p/a.png"});
    // Items are derived: summary, two findings, two evidence lines, one example, two actions, one risk, confidence.
    QCOMPARE(cover.items().size(), 10);
    for (const auto& s : sections) {
        QVERIFY2(!s.summary().isEmpty(), qPrintable(s.key()));
        // Dimension chapters carry three findings of another form, so the counts for composed
        // chapters do not apply to them.
        if (s.key().endsWith("_trends")) continue;
        QCOMPARE(s.findings().size(), 2);
        QCOMPARE(s.evidence().size(), 2);
        QCOMPARE(s.examples().size(), 1);
        QCOMPARE(s.recommendations().size(), 2);
    }
}

// The profile is chosen from key and title. Its implementation sentence is enough to tell which
// one was picked, so the rows compare only that. Two rows expect the same fallback, because their
// key and title select no other profile.
void TestDemoSections::profile_picks_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("implementation");
    const QString p1 = "列出风险触发条件、验证负责人和未通过时的降级方案";
    const QString p13 = "把确认的代码写成可复用规范";
    const QString fallback = "明确一个主判断、一个样品动作和一个可观察验证条件";
    QTest::newRow("pioneer cases take the disclaimer profile") << "pioneer_cases"
                                                               << "先行案例或本地演示示例" << p1;
    QTest::newRow("variants take the brand-code profile") << "three_differentiated_variants"
                                                          << "三个差异化改款建议" << p13;
    QTest::newRow("brand alignment takes the default") << "velto_alignment"
                                                       << "澄岚对位" << fallback;
    QTest::newRow("priority actions take the default") << "priority_actions"
                                                       << "第二阶段｜澄岚落地优先级" << fallback;
    // The title x gives no hint, so the match has to come from the key, with upper and lower case
    // treated alike.
    QTest::newRow("case-folded key") << "COLOR_system"
                                     << "x"
                                     << "建立基础色、搭配色和测试色配额";
    QTest::newRow("reference cases") << "reference_cases"
                                     << "参考案例"
                                     << "逐图记录可确认特征、可借鉴方法和必须人工复核的未知项";
}

void TestDemoSections::profile_picks() {
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, implementation);
    QCOMPARE(_section_reasoning_profile(key, title).implementation, implementation);
}

void TestDemoSections::dimension_chapters() {
    const auto r = request("trend", {}, {{"dimensions", {"shape", "material"}}});
    const QString fp = _request_fingerprint(r);
    const auto cases = _case_studies(r);
    // The window is an argument, so the summary must show 近 3 个月 although the request itself names
    // no window.
    const AnalysisSection shape = _market_dimension_section("shape", r, fp, cases, "近 3 个月");
    QCOMPARE(shape.title(), QString("包型款式趋势"));
    QCOMPARE(shape.findings().size(), 3);
    QCOMPARE(
        shape.findings().first(),
        QString("横向轻通勤｜表现：低重心、贴身短肩带与快速开口；热度：中强（本地演示）；"
                "人群：城市通勤女性；场景：办公室与轻社交；"
                "包型：横向肩背；皮料：柔韧粒面；颜色：暖灰/可可；结构五金：隐形磁扣与轻量连接；落地：先做两档宽度；"
                "风险：容量和腋下舒适度需实测；澄岚适配：用半结构比例和可调肩带重做轮廓，并同步验证容量、自重与贴身舒适"
                "。"));
    QCOMPARE(shape.summary(),
             QString("在近 3 个月的市场分析框架中，“包型款式趋势”给出三项本地演示方向，不代表真实热度排名。"));
    QVERIFY(shape.confidence() == "中" || shape.confidence() == "中（需补真实样本）");
    // The confidence is picked by the fingerprint and the chapter key, so the test asks _choose
    // for the expected value instead of fixing one.
    QCOMPARE(shape.confidence(), _choose(fp, "bag_shape_trends", {"中", "中（需补真实样本）"}));

    // The season too is passed in. The first finding puts stage, season, drivers and the other
    // labelled parts into one line and ends with the brand adaptation text, which names two
    // materials.
    const AnalysisSection material = _forecast_dimension_section("material", r, fp, cases, "2028 秋冬");
    QCOMPARE(
        material.findings().first(),
        QString(
            "轻量自然粒面｜阶段：增长；预测目标季：2028 "
            "秋冬；置信度：中；驱动：移动生活与衣橱简化；影响人群/场景：都市通勤与轻社交；"
            "影响：轮廓更贴身、材料更轻、色彩更低饱和、五金更克制；开发：制作基准样和变量样；案例：由用户参考图或本地演"
            "示"
            "示例辅助；风险：目标季接受度与供应链需验证；澄岚适配：优先以蜡面皮、手作云揉皮做同版材料样，保留真实皮感并"
            "核对封边与重量。"));
    QCOMPARE(material.summary(),
             QString("“材质预测”面向2028 秋冬提出三项待验证方向，强调阶段、驱动、持续条件和退出条件。"));

    // Fewer materials than two: what there is, or a neutral word when there is none.
    Json one = DEFAULT_VELTO_BRAND_CONTEXT.to_dict();
    one["core_materials"] = Json::array({"头层牛皮"});
    QCOMPARE(_trend_brand_adaptation(AnalysisRequest({.module_key = "trend", .brand_context = one}), "material"),
             QString("优先以头层牛皮做同版材料样，保留真实皮感并核对封边与重量。"));
    one["core_materials"] = Json::array();
    QCOMPARE(_trend_brand_adaptation(AnalysisRequest({.module_key = "trend", .brand_context = one}), "material"),
             QString("优先以核心皮料做同版材料样，保留真实皮感并核对封边与重量。"));
}

// Non-empty evidence switches the register chapter; the price chapter needs price wording in it as
// well. So 月销 2000+ changes the first and not the second.
void TestDemoSections::brand_chapters_follow_inputs_data() {
    QTest::addColumn<QString>("evidence");
    QTest::addColumn<bool>("register_variant");
    QTest::addColumn<bool>("price_variant");
    QTest::newRow("nothing") << "" << false << false;
    QTest::newRow("evidence with a price") << "标价 399 元" << true << true;
    QTest::newRow("evidence without a price") << "月销 2000+" << true << false;
}

void TestDemoSections::brand_chapters_follow_inputs() {
    QFETCH(QString, evidence);
    QFETCH(bool, register_variant);
    QFETCH(bool, price_variant);
    const auto sections = build("brand", request("brand", {{"visible_evidence", evidence}}));
    QCOMPARE(find(sections, "visible_evidence_register").summary().startsWith("用户已转录截图"), register_variant);
    const AnalysisSection& price = find(sections, "price_band_logic");
    QCOMPARE(price.summary(), price_variant
                                  ? QString("仅基于用户提供的价格文字建立入门、主力和形象档假设，不补写品牌真实价格。")
                                  : QString("用户未提供价格资料，本地演示不生成品牌价格或价格带判断。"));
    QCOMPARE(
        find(sections, "velto_alignment").summary(),
        QString("以澄岚 VELTO的东方民族皮具定位审视竞品：保留可验证的方法，差异落在皮料故事、半结构体验和实用功能。"));
}

void TestDemoSections::claim_summary_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("summary");
    QTest::newRow("no claim") << "通勤托特"
                              << "当前输入未出现高风险功能词；正式文案仍需核验重量、容量、材质和耐用表达。";
    // Claims are listed in table order: 防水 is named first although the text mentions 耐磨 first.
    QTest::newRow("table order") << "耐磨，而且防水"
                                 << "输入涉及“防水、耐磨”；这些功能词必须在版房或品控测试通过后才能作为确定性声明。";
}

void TestDemoSections::claim_summary() {
    QFETCH(QString, text);
    QFETCH(QString, summary);
    const auto sections = build("selling_points", request("selling_points", {{"description", text}}));
    // Index 18 is the nineteenth chapter. The key is checked before the summary, so a shifted
    // chapter order is reported as such.
    QCOMPARE(sections[18].key(), QString("functional_claim_verification"));
    QCOMPARE(sections[18].summary(), summary);
}

// This chapter swaps the two composed findings for three support points. Items are derived from
// the fields, so they must show the new findings under the 结论： prefix and keep no 观察信号： line from
// the old ones; the evidence stays at two lines.
void TestDemoSections::supporting_points_replace_findings() {
    const auto sections = build("selling_points", request("selling_points"));
    const AnalysisSection& s = find(sections, "supporting_points");
    QCOMPARE(s.findings().size(), 3);
    QVERIFY(s.findings().first().startsWith("收纳支撑："));
    QVERIFY(s.items().contains("结论：" + s.findings().last()));
    QVERIFY(!s.items().join('\n').contains("观察信号："));
    QCOMPARE(s.evidence().size(), 2);
}

// Without images each chapter quotes its own title in a demo example. With three images one case
// is cited, 3.png for both chapters checked here, while related_images lists the three paths
// whichever case is cited.
void TestDemoSections::example_lines_follow_images() {
    const auto none = build("market", request("trend"));
    for (const auto& s : none) QVERIFY(s.examples().first().startsWith("示例案例（本地演示）：以“" + s.title()));

    const QStringList images = {"/a/1.png", "/a/2.png", "/a/3.png"};
    const auto with = build("market", request("trend", {}, {}, images));
    QCOMPARE(find(with, "bag_shape_trends").examples(),
             QStringList{"用户参考图案例：3.png；用于“包型款式趋势”人工核对，不推断无法确认的材质或商业表现。"});
    QVERIFY(find(with, "mock_disclaimer").examples().first().startsWith("用户参考图案例：3.png；"));
    QCOMPARE(find(with, "bag_shape_trends").related_images(), images);
}

// The builders reject bad input themselves, so a wrong window or dimension fails without going
// through the provider. message keeps the first text until the second call throws; if that call
// did not throw, the last comparison would fail.
void TestDemoSections::unknown_trend_inputs_fail() {
    QString message;
    try {
        build("market", request("trend", {{"time_range", "近一年"}}));
    } catch (const AnalysisValueError& e) {
        message = e.message();
    }
    QCOMPARE(message, QString("未知市场分析时间范围：近一年"));
    try {
        build("forecast", request("trend", {}, {{"dimensions", {"bags"}}}));
    } catch (const AnalysisValueError& e) {
        message = e.message();
    }
    QCOMPARE(message, QString("未知趋势分析维度：bags"));
}

QTEST_GUILESS_MAIN(TestDemoSections)
#include "tst_ai_demo_sections.moc"
