/*
 * Tests the functions that read a request before a report is built: the fingerprint and the
 * choices drawn from it, the trend settings, price and claim wording, and the case studies. They
 * are called directly, mostly through tables. Where a lookup can fail, outcome turns the error
 * into a string, so accepted and rejected inputs share one table. What many rows fix is
 * precedence: which field is read first, and what an absent, blank or unknown value leads to.
 */
#include <QTest>

#include "ai/services/local_mock_analysis.h"
#include "test_support.h"

using namespace qimu;
using namespace qimu::local_mock;

namespace {

using Inputs = std::vector<std::pair<QString, QString>>;
using Selections = std::vector<std::pair<QString, QStringList>>;

AnalysisRequest request(const QString& module, const Inputs& inputs = {}, const Selections& selections = {},
                        const QStringList& images = {}, const QString& provider = "local-mock") {
    return AnalysisRequest({.module_key = module,
                            .text_inputs = inputs,
                            .image_paths = images,
                            .selections = selections,
                            .provider_id = provider});
}

// Gives either the returned text or "error: " and the message, so a row expects a failure the same
// way as a value. Only AnalysisError and types derived from it are caught.
QString outcome(const std::function<QString()>& f) {
    try {
        return f();
    } catch (const AnalysisError& e) {
        return "error: " + e.message();
    }
}

}  // namespace

Q_DECLARE_METATYPE(Inputs)
Q_DECLARE_METATYPE(Selections)

class TestDemoRequest : public QObject {
    Q_OBJECT
private slots:
    void worked_digests();
    void fingerprint_payload_is_python_compatible();
    void fingerprint_follows_names_not_folders();
    void request_basis_data();
    void request_basis();
    void trend_mode_data();
    void trend_mode();
    void time_window_data();
    void time_window();
    void season_data();
    void season();
    void dimensions_data();
    void dimensions();
    void price_information_data();
    void price_information();
    void claims_data();
    void claims();
    void case_studies();
};

// Fixed expected values expose a change in the hashing, which a comparison of two runs of the same
// code cannot.
void TestDemoRequest::worked_digests() {
    const QString fp = "0123456789abcdef";
    QCOMPARE(_choose(fp, "cover_info", {"a", "b", "c"}), QString("a"));
    QCOMPARE(_palette_index(fp), 0);
    // The index depends on the title and on how many cases there are, so one title can land on
    // index 2 of three cases and index 0 of two.
    QCOMPARE(_case_index("包型款式趋势", 3), 2);
    QCOMPARE(_case_index("包型款式趋势", 2), 0);
    QCOMPARE(_case_index("Mock 数据声明", 3), 0);
    QCOMPARE(_case_index("Mock 数据声明", 2), 1);
    // Score and name group use the parity of a single hexadecimal digit. A last digit a is 10,
    // even, so the score is 7; b is 11, odd, so it is 8. A leading f is 15, odd, which gives group
    // 1.
    QCOMPARE(_first_score("000000000000000a"), 7);
    QCOMPARE(_first_score("000000000000000b"), 8);
    QCOMPARE(_name_group("0fffffffffffffff"), 0);
    QCOMPARE(_name_group("f000000000000000"), 1);
}

void TestDemoRequest::fingerprint_payload_is_python_compatible() {
    // A quote, a backslash, a control character, a line feed and an astral character in one value.
    const AnalysisRequest r =
        request("brand", {{"focus", "通勤\"托特\\\x01\n😀"}, {"generated_at", "2026-12-15 04:00:00"}},
                {{"mode", {"y", "x"}}}, {"C:\\imgs\\a.png", "/tmp/folder/b 图.jpg"});
    // Comparing the payload bytes before the digest tells a difference in encoding from one in
    // hashing. The file is found through the QIMU_TEST_DATA environment variable, which must be
    // set when the test runs.
    const QByteArray golden = test::read_file(qEnvironmentVariable("QIMU_TEST_DATA") + "/ai/fingerprint_payload.json");
    QCOMPARE(_fingerprint_payload(r), golden);
    QCOMPARE(_request_fingerprint(r), QString("3d9f9d277f1262ca"));
}

// Only the file name of an image counts, with either kind of separator, so moving a folder keeps
// the fingerprint. Swapping the two names changes it, because their order is part of the input.
// generated_at has no effect, while the provider id does.
void TestDemoRequest::fingerprint_follows_names_not_folders() {
    const QString base = _request_fingerprint(request("trend", {}, {}, {"/a/x.png", "/a/y.png"}));
    QCOMPARE(_request_fingerprint(request("trend", {}, {}, {"D:\\b\\x.png", "/c/y.png"})), base);
    QVERIFY(_request_fingerprint(request("trend", {}, {}, {"/a/y.png", "/a/x.png"})) != base);
    QCOMPARE(_request_fingerprint(request("trend", {{"generated_at", "now"}}, {}, {"/a/x.png", "/a/y.png"})), base);
    QVERIFY(_request_fingerprint(request("trend", {}, {}, {"/a/x.png", "/a/y.png"}, "commercial-cloud")) != base);
    QCOMPARE(_request_fingerprint(request("trend")).size(), 16);
}

void TestDemoRequest::request_basis_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QStringList>("images");
    QTest::addColumn<QString>("basis");
    // generated_at is not treated as user input, so nothing is left to list and the default
    // wording is used.
    QTest::newRow("nothing") << Inputs{{"generated_at", "x"}} << Selections{} << QStringList{}
                             << "当前模块默认示例输入";
    // Known keys come out in a fixed order, brand name before focus here, and an unknown key
    // follows under its own name. A run of white space, full-width spaces and line feeds included,
    // becomes one space.
    QTest::newRow("labels, unknown key, white space runs")
        << Inputs{{"focus", "通勤\u3000\u3000托特\n包"}, {"zz_custom", "v"}, {"brand_name", "B"}} << Selections{}
        << QStringList{} << "文字输入：品牌名称“B”、关注点“通勤 托特 包”、zz_custom“v”";
    QTest::newRow("images and selections without dimensions")
        << Inputs{} << Selections{{"dimensions", {"color"}}, {"analysis_mode", {"market"}}, {"empty", {" "}}}
        << QStringList{"C:\\x\\a.png", "b.jpg"} << "图片文件：a.png、b.jpg；选择项：analysis_mode=market";
    // Selected values are sorted, so b, a is written as a、b and the order of selection does not
    // show.
    QTest::newRow("all three parts") << Inputs{{"direction", "d"}} << Selections{{"season", {"b", "a"}}}
                                     << QStringList{"/p/i.png"}
                                     << "文字输入：分析方向“d”；图片文件：i.png；选择项：season=a、b";
}

void TestDemoRequest::request_basis() {
    QFETCH(Inputs, inputs);
    QFETCH(Selections, selections);
    QFETCH(QStringList, images);
    QFETCH(QString, basis);
    QCOMPARE(_request_basis(request("trend", inputs, selections, images)), basis);
}

void TestDemoRequest::trend_mode_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << Inputs{} << Selections{} << "market";
    QTest::newRow("selection read before text")
        << Inputs{{"analysis_type", "市场分析"}} << Selections{{"mode", {"forecast"}}} << "forecast";
    QTest::newRow("alias prediction") << Inputs{{"direction", " Prediction "}} << Selections{} << "forecast";
    // An unknown value is passed over while a later one can still be recognised: x is ignored and
    // 趋势 decides.
    QTest::newRow("first unknown skipped")
        << Inputs{{"direction", "趋势"}} << Selections{{"analysis_mode", {"x"}}} << "forecast";
    QTest::newRow("unknown alone") << Inputs{{"analysis_mode", "季度"}} << Selections{}
                                   << "error: 未知趋势分析类型：季度";
    // Only when no value is recognised does the call fail, and the message names the first value
    // read, here the selection a before the text b.
    QTest::newRow("first raw value named")
        << Inputs{{"direction", "b"}} << Selections{{"mode", {"a"}}} << "error: 未知趋势分析类型：a";
}

void TestDemoRequest::trend_mode() {
    QFETCH(Inputs, inputs);
    QFETCH(Selections, selections);
    QFETCH(QString, expected);
    const AnalysisRequest r = request("trend", inputs, selections);
    QCOMPARE(outcome([&] { return _trend_analysis_mode(r); }), expected);
}

void TestDemoRequest::time_window_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << Inputs{} << Selections{} << "近 6 个月";
    QTest::newRow("spaced") << Inputs{{"time_range", "近 6 个月"}} << Selections{} << "近 6 个月";
    QTest::newRow("bare number") << Inputs{} << Selections{{"time_range", {"6"}}} << "近 6 个月";
    QTest::newRow("compact") << Inputs{{"market_time_range", "近12个月"}} << Selections{} << "近 12 个月";
    // The reading order is text time_range, selection time_range, then text market_time_range. So
    // the text 3个月 beats the selected 12 here, and in the next row the selected 3 beats the text
    // 12.
    QTest::newRow("text before selection")
        << Inputs{{"time_range", "3个月"}} << Selections{{"time_range", {"12"}}} << "近 3 个月";
    QTest::newRow("selection before second text")
        << Inputs{{"market_time_range", "12"}} << Selections{{"time_range", {"3"}}} << "近 3 个月";
    QTest::newRow("unknown") << Inputs{{"time_range", "近一年"}} << Selections{}
                             << "error: 未知市场分析时间范围：近一年";
}

void TestDemoRequest::time_window() {
    QFETCH(Inputs, inputs);
    QFETCH(Selections, selections);
    QFETCH(QString, expected);
    const AnalysisRequest r = request("trend", inputs, selections);
    QCOMPARE(outcome([&] { return _market_time_range(r); }), expected);
}

void TestDemoRequest::season_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("expected");
    QTest::newRow("default") << Inputs{} << Selections{} << "2027 春夏";
    // custom is a marker, not a season. It needs the text custom_target_season, and without it the
    // default season is used instead of an error.
    QTest::newRow("custom without text") << Inputs{} << Selections{{"target_season", {"custom"}}} << "2027 春夏";
    QTest::newRow("custom label") << Inputs{} << Selections{{"target_season", {"自定义目标季"}}} << "2027 春夏";
    QTest::newRow("custom with text") << Inputs{{"custom_target_season", "2028  秋冬"}}
                                      << Selections{{"target_season", {"custom"}}} << "2028 秋冬";
    QTest::newRow("selection value") << Inputs{} << Selections{{"season", {"2027 秋冬"}}} << "2027 秋冬";
    QTest::newRow("text wins over own selection")
        << Inputs{{"target_season", "A"}} << Selections{{"target_season", {"B"}}} << "A";
}

void TestDemoRequest::season() {
    QFETCH(Inputs, inputs);
    QFETCH(Selections, selections);
    QFETCH(QString, expected);
    QCOMPARE(_target_season(request("trend", inputs, selections)), expected);
}

// An absent key and a blank one mean different things: absent selects the four dimensions, present
// but blank selects none. Results come in the order shape, material, color, style whatever the
// order of selection, with aliases resolved and repeats removed.
void TestDemoRequest::dimensions_data() {
    QTest::addColumn<Selections>("selections");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << Selections{} << "shape,material,color,style";
    QTest::newRow("all") << Selections{{"dimensions", {"ALL"}}} << "shape,material,color,style";
    QTest::newRow("全选 among others") << Selections{{"dimensions", {"color", "全选"}}} << "shape,material,color,style";
    QTest::newRow("aliases in canonical order") << Selections{{"dimensions", {"色彩", "包型"}}} << "shape,color";
    QTest::newRow("repeats once") << Selections{{"analysis_dimensions", {"colour", "color", "风格趋势"}}}
                                  << "color,style";
    QTest::newRow("present but empty") << Selections{{"分析维度", {" "}}} << "";
    // Keys are not merged: analysis_dimensions is present, so the style under 分析维度 is ignored.
    QTest::newRow("first present key decides")
        << Selections{{"analysis_dimensions", {"material"}}, {"分析维度", {"style"}}} << "material";
    QTest::newRow("unknown") << Selections{{"dimensions", {"color", "bags"}}} << "error: 未知趋势分析维度：bags";
}

void TestDemoRequest::dimensions() {
    QFETCH(Selections, selections);
    QFETCH(QString, expected);
    const AnalysisRequest r = request("trend", {}, selections);
    QCOMPARE(outcome([&] { return _selected_trend_dimensions(r).join(','); }), expected);
}

void TestDemoRequest::price_information_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing") << Inputs{} << "";
    // The function's own field order decides, not the order of the inputs: price_info wins though
    // pricing was given first.
    QTest::newRow("first field in order") << Inputs{{"pricing", "p5"}, {"price_info", "p2"}} << "p2";
    // The evidence text counts as price information only if it holds a price sign or wording; a
    // bare number such as 2000+ is not enough.
    QTest::newRow("evidence with price") << Inputs{{"visible_evidence", "标价 399 元"}} << "标价 399 元";
    QTest::newRow("evidence with yen sign") << Inputs{{"visible_evidence", "¥399"}} << "¥399";
    QTest::newRow("evidence with full-width yen") << Inputs{{"visible_evidence", "￥399"}} << "￥399";
    QTest::newRow("evidence without marker") << Inputs{{"visible_evidence", "月销 2000+"}} << "";
}

void TestDemoRequest::price_information() {
    QFETCH(Inputs, inputs);
    QFETCH(QString, expected);
    QCOMPARE(_price_information(request("brand", inputs)), expected);
}

void TestDemoRequest::claims_data() {
    QTest::addColumn<Inputs>("inputs");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("none") << Inputs{{"focus", "通勤"}} << QStringList{};
    // Matches are listed in the order of the claims table, so 防水 comes first although 超轻 stands
    // first in the text.
    QTest::newRow("table order, not text order") << Inputs{{"description", "超轻防水"}} << QStringList{"防水", "超轻"};
    QTest::newRow("across fields") << Inputs{{"a", "耐磨"}, {"b", "耐脏 承重"}} << QStringList{"耐磨", "承重", "耐脏"};
}

void TestDemoRequest::claims() {
    QFETCH(Inputs, inputs);
    QFETCH(QStringList, expected);
    const AnalysisRequest r = request("selling_points", inputs);
    QCOMPARE(_matched_function_claims(r), expected);
    // There is one warning per matched claim, in the same order, and a single general reminder
    // when nothing matched, so the list is not empty in either case.
    const QStringList warnings = _claim_warnings(r);
    if (expected.isEmpty()) {
        QCOMPARE(warnings, QStringList{"正式发布前仍需由版房或品控核验材质、净重、容量、承重和耐用描述。"});
    } else {
        QCOMPARE(warnings.size(), expected.size());
        QCOMPARE(warnings.first(),
                 "“" + expected.first() +
                     "”属于待验证功能声明：必须明确测试方法、样本、条件与通过标准，未通过不得作为确定事实。");
    }
}

void TestDemoRequest::case_studies() {
    const auto demo = _case_studies(request("trend"));
    QCOMPARE(demo.size(), std::size_t(1));
    QCOMPARE(demo[0].case_type(), QString("mock_example"));
    QCOMPARE(demo[0].title(), QString("示例案例（本地演示）"));
    QVERIFY(demo[0].image_path().isEmpty());

    // Each image becomes one case, titled by its file name and keeping its full path. The evidence
    // text belongs to the whole set of screenshots, so the last signal asks a person to confirm
    // what applies to each file.
    const auto brand = _case_studies(
        request("brand", {{"visible_evidence", "标价 399 元"}}, {}, {"C:\\shots\\one.png", "/tmp/two.jpg"}));
    QCOMPARE(brand.size(), std::size_t(2));
    QCOMPARE(brand[0].title(), QString("用户参考图案例｜one.png"));
    QCOMPARE(brand[0].image_path(), QString("C:\\shots\\one.png"));
    QCOMPARE(brand[1].file_name(), QString("two.jpg"));
    QCOMPARE(brand[1].observed_signals().size(), 3);
    QCOMPARE(brand[1].observed_signals().last(),
             QString("用户转录的整组截图可见资料：标价 399 元；需人工确认其中哪些信息对应 two.jpg。"));
    // Without evidence the brand module still adds its third signal, saying that no price is
    // visible. The hot_product case has two signals.
    QCOMPARE(
        _case_studies(request("brand", {}, {}, {"a.png"}))[0].observed_signals().last(),
        QString("未见价格信息；商品名称、排名和付款人数在当前本地演示中图片无法确认，需要用户转录或更多样本验证。"));
    QCOMPARE(_case_studies(request("hot_product", {}, {}, {"a.png"}))[0].observed_signals().size(), 2);

    // The cited case depends on the chapter title only.
    const auto three = _case_studies(request("trend", {}, {}, {"/a/1.png", "/a/2.png", "/a/3.png"}));
    // The title gives index 2 of three, as in worked_digests, hence 3.png.
    QCOMPARE(_case_example_lines(three, "包型款式趋势"),
             QString("用户参考图案例：3.png；用于“包型款式趋势”人工核对，不推断无法确认的材质或商业表现。"));
    QCOMPARE(_case_example_lines(demo, "包型款式趋势"),
             QString("示例案例（本地演示）：以“包型款式趋势”展示结构化拆解，不对应具体品牌、商品或市场表现。"));
}

QTEST_GUILESS_MAIN(TestDemoRequest)
#include "tst_ai_demo_request.moc"
