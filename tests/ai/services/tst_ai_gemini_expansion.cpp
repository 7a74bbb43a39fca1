#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "test_support.h"

using namespace qimu;

namespace {

Json compact(const QString& name, const QByteArray& patch = "{}") {
    Json data = parse_json(test::read_file(test::fixture(QStringLiteral("ai/gemini_answers/") + name)));
    data.merge_patch(parse_json(patch));
    return data;
}

AnalysisRequest request_for(const QString& module, int images) {
    AnalysisRequestFields fields;
    fields.module_key = module;
    for (int i = 1; i <= images; ++i) fields.image_paths.append(QStringLiteral("/refs/look-%1.png").arg(i));
    return AnalysisRequest(fields);
}

std::vector<PreparedGeminiImage> prepared(int count) {
    std::vector<PreparedGeminiImage> out;
    for (int i = 1; i <= count; ++i)
        out.emplace_back(i, QStringLiteral("look-%1.jpg").arg(i), GEMINI_IMAGE_MIME_TYPE, QStringLiteral("/9j/"), 1, 1,
                         3, 3, 4);
    return out;
}

Json expand(const QString& fixture, const QString& module, int images, const QByteArray& patch = "{}") {
    return GeminiAnalysisProvider::_expand_compact_data(compact(fixture, patch), request_for(module, images),
                                                        prepared(images));
}

QStringList texts(const Json& list) {
    QStringList out;
    for (const Json& item : list) out.append(from_std(item.get<std::string>()));
    return out;
}

QStringList member_texts(const Json& list, const char* key) {
    QStringList out;
    for (const Json& item : list) out.append(json_value_text(item.at(key)));
    return out;
}

// An Interactions answer whose model output is `data` as text.
QByteArray interactions_body(const Json& data) {
    Json body = {{"status", "completed"},
                 {"steps", Json::array({{{"type", "model_output"},
                                         {"content", Json::array({{{"type", "text"}, {"text", data.dump()}}})}}})}};
    return QByteArray::fromStdString(body.dump());
}

}  // namespace

class TstAiGeminiExpansion : public QObject {
    Q_OBJECT

private slots:
    void trend_findings_over_summaries();
    void wire_forms_data();
    void wire_forms();
    void learnings_fallback_data();
    void learnings_fallback();
    void refusals_data();
    void refusals();
    void hot_product_boundary_lines();
    void parse_response_end_to_end();
    void supporting_selling_points_data();
    void supporting_selling_points();
};

void TstAiGeminiExpansion::trend_findings_over_summaries() {
    const Json data = expand(QStringLiteral("compact_trend.json"), MODULE_TREND, 0);
    const Json& sections = data.at("sections");
    QCOMPARE(sections.size(), size_t(5));
    QCOMPARE(member_texts(sections, "summary"),
             QStringList({"第一段章节摘要内容", "第二段章节摘要内容", "第三段章节摘要内容", "第三段章节摘要内容",
                          "第三段章节摘要内容"}));
    QCOMPARE(member_texts(sections, "key").last(), QStringLiteral("trend_section_5"));
    QCOMPARE(texts(sections[0].at("examples")), QStringList({QStringLiteral("例一")}));
    QCOMPARE(texts(data.at("key_findings")).first(), QStringLiteral("软托特：判断一（依据：据一；据二）"));
    // Text evidence, numbered by finding and by evidence line.
    QCOMPARE(member_texts(data.at("evidence_items"), "evidence_id"),
             QStringList({"text-1-1", "text-1-2", "text-2-1", "text-3-1", "text-4-1", "text-5-1"}));
    QVERIFY(data.at("evidence_items")[0].at("image_index").is_null());
    // "选皮" is both an action and an opportunity: listed once, where the action put it.
    QCOMPARE(texts(data.at("design_recommendations")), QStringList({"打样", "选皮", "减重", "换链", "轻量化"}));
    QCOMPARE(texts(data.at("risks")), QStringList({"塌陷", "过时", "掉漆"}));
    QCOMPARE(member_texts(data.at("opportunity_matrix"), "risk")[1], QStringLiteral("需进一步验证"));
    QCOMPARE(member_texts(data.at("opportunity_matrix"), "action")[2], QStringLiteral("先进行小样验证"));
    QCOMPARE(from_std(data.at("analysis_type").get<std::string>()), QStringLiteral("市场分析"));
}

void TstAiGeminiExpansion::wire_forms_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("summaries");
    QTest::addColumn<QStringList>("first_section_findings");
    QTest::addColumn<QString>("related");  // related_image_indices of the first section
    QTest::addColumn<QStringList>("recommendations");

    QTest::newRow("multimodal: findings are sections")
        << "compact_brand_multimodal.json"
        << QStringList({"半结构包型保持稳定", "五金风格克制而简洁", "大地色系为主色调"})
        << QStringList({"半结构包型保持稳定"}) << "[1]"
        << QStringList({"延续半结构", "定制五金", "扩展棕色", "轻量化"});
    QTest::newRow("classic: section objects")
        << "compact_brand_classic.json"
        << QStringList({"章节一的完整摘要内容", "章节二的完整摘要内容", "章节三的完整摘要内容"})
        << QStringList({"f1", "f2"}) << "[1,0,3]" << QStringList({"a1", "a2", "a3", "s1", "s2", "s3", "o1", "o2"});
}

void TstAiGeminiExpansion::wire_forms() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, summaries);
    QFETCH(QStringList, first_section_findings);
    QFETCH(QString, related);
    QFETCH(QStringList, recommendations);
    const Json data = expand(fixture, MODULE_BRAND, 2);
    QCOMPARE(member_texts(data.at("sections"), "summary"), summaries);
    QCOMPARE(member_texts(data.at("sections"), "key").first(), QStringLiteral("brand_section_1"));
    QCOMPARE(texts(data.at("sections")[0].at("findings")), first_section_findings);
    QCOMPARE(from_std(data.at("sections")[0].at("related_image_indices").dump()), related);
    QCOMPARE(texts(data.at("design_recommendations")), recommendations);
    QCOMPARE(data.at("priority_actions"), compact(fixture).at("priority_actions"));
    QCOMPARE(from_std(data.at("analysis_type").get<std::string>()), QStringLiteral("品牌DNA分析"));
    // Index 0 and 3 are dropped on mapping; the data as a whole is valid for two images.
    const AnalysisRequest request = request_for(MODULE_BRAND, 2);
    try {
        GeminiAnalysisProvider::_validate_structured_data(data, request);
        const AnalysisReport report =
            GeminiAnalysisProvider::_map_report(data, Json::object(), request, prepared(2), QStringLiteral("m"), {});
        QCOMPARE(report.sections()[0].related_images(), QStringList({QStringLiteral("/refs/look-1.png")}));
    } catch (const Error& error) {
        QFAIL(qPrintable(error.message()));
    }
}

void TstAiGeminiExpansion::learnings_fallback_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    // Image 1 is named by two findings; image 2 by none, so it learns from its own facts.
    QTest::newRow("from findings and facts")
        << "compact_brand_multimodal.json" << QStringList({"半结构包型保持稳定", "五金风格克制而简洁"})
        << QStringList({"翻盖"});
    QTest::newRow("own learnings") << "compact_brand_classic.json" << QStringList({"借鉴扣件"})
                                   << QStringList({"借鉴翻盖"});
}

void TstAiGeminiExpansion::learnings_fallback() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    const Json data = expand(fixture, MODULE_BRAND, 2);
    const Json& cases = data.at("case_studies");
    QCOMPARE(cases.size(), size_t(2));
    QCOMPARE(from_std(cases[0].at("title").get<std::string>()), QStringLiteral("图片 1 · look-1.jpg"));
    QCOMPARE(texts(cases[0].at("learnings")), first);
    QCOMPARE(texts(cases[1].at("learnings")), second);
    const Json& evidence = data.at("evidence_items");
    QCOMPARE(member_texts(evidence, "evidence_id").first(), QStringLiteral("image-1-fact-1"));
    QCOMPARE(from_std(evidence[0].at("filename").get<std::string>()), QStringLiteral("look-1.jpg"));
    QCOMPARE(texts(evidence[0].at("related_findings")), first);
}

void TstAiGeminiExpansion::refusals_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("message");

    const QString trend = QStringLiteral("compact_trend.json"), brand = QStringLiteral("compact_brand_multimodal.json");
    QTest::newRow("missing required") << trend << MODULE_TREND
                                      << QByteArray(R"({"opportunities": null, "limitations": null})")
                                      << "Gemini 紧凑响应缺少字段：opportunities、limitations。";
    QTest::newRow("multimodal missing priority actions")
        << brand << MODULE_BRAND << QByteArray(R"({"priority_actions": null})")
        << "Gemini 紧凑响应缺少字段：priority_actions。";
    QTest::newRow("two section summaries")
        << trend << MODULE_TREND << QByteArray(R"({"sections": ["a", "b"]})") << "Gemini 紧凑响应内容不完整。";
    QTest::newRow("two findings")
        << brand << MODULE_BRAND
        << QByteArray(
               R"({"key_findings": [{"title": "t", "judgment": "j", "confidence": "高"}, {"title": "t", "judgment": "j", "confidence": "高"}]})")
        << "Gemini 紧凑响应内容不完整。";
    QTest::newRow("finding without judgment")
        << trend << MODULE_TREND << QByteArray(R"({"key_findings": [{"title": "t", "confidence": "高"}, {}, {}]})")
        << "Gemini 结构化响应字段 judgment 为空。";
    QTest::newRow("image index 0") << brand << MODULE_BRAND
                                   << QByteArray(R"({"image_evidence": [{"image_index": 0, "visible_facts": ["a"]}]})")
                                   << "Gemini 图片证据编号无效：0";
    QTest::newRow("image index absent") << brand << MODULE_BRAND
                                        << QByteArray(R"({"image_evidence": [{"visible_facts": ["a"]}]})")
                                        << "Gemini 图片证据编号无效：0";
    QTest::newRow("image index not sent")
        << brand << MODULE_BRAND << QByteArray(R"({"image_evidence": [{"image_index": 3, "visible_facts": ["a"]}]})")
        << "Gemini 图片证据编号无效：3";
    QTest::newRow("image index not a number")
        << brand << MODULE_BRAND << QByteArray(R"({"image_evidence": [{"image_index": "一", "visible_facts": ["a"]}]})")
        << "Gemini 图片证据编号不是整数：一";
}

void TstAiGeminiExpansion::refusals() {
    QFETCH(QString, fixture);
    QFETCH(QString, module);
    QFETCH(QByteArray, patch);
    QFETCH(QString, message);
    try {
        expand(fixture, module, 2, patch);
        QFAIL("expanded");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        QCOMPARE(error.category(), QStringLiteral("schema"));
    }
}

void TstAiGeminiExpansion::hot_product_boundary_lines() {
    const Json data = expand(QStringLiteral("compact_hot_product.json"), MODULE_HOT_PRODUCT, 1);
    const QStringList limitations = texts(data.at("limitations"));
    QCOMPARE(limitations.size(), 7);  // the line the answer already held is not repeated
    QCOMPARE(limitations.first(), QStringLiteral("无法确认真实皮料成分。"));
    QCOMPARE(limitations.at(2).left(5), QStringLiteral("观察边界："));
    QCOMPARE(limitations.last(), QStringLiteral("无法确认真实销量和市场转化。"));
    QCOMPARE(data.at("scores"), compact(QStringLiteral("compact_hot_product.json")).at("scores"));
}

void TstAiGeminiExpansion::parse_response_end_to_end() {
    const AnalysisRequest request = request_for(MODULE_HOT_PRODUCT, 1);
    const AnalysisReport report =
        GeminiAnalysisProvider::parse_response(interactions_body(compact(QStringLiteral("compact_hot_product.json"))),
                                               request, prepared(1), QStringLiteral("gemini-x"));
    QCOMPARE(report.scores().size(), size_t(5));
    QCOMPARE(report.limitations().last(), QStringLiteral("无法确认真实销量和市场转化。"));
    QCOMPARE(report.provider_disclaimer(), QStringLiteral("Gemini 真实分析结果；结论需结合打样、测试与业务数据复核。"));
    QCOMPARE(report.case_studies()[0].file_name(), QStringLiteral("look-1.png"));

    // Canonical data (it names its module) is validated as it is, so a short summary fails there.
    Json canonical = GeminiAnalysisProvider::_expand_compact_data(compact(QStringLiteral("compact_hot_product.json")),
                                                                  request, prepared(1));
    canonical["sections"][0]["summary"] = "太短";
    try {
        GeminiAnalysisProvider::parse_response(interactions_body(canonical), request, prepared(1));
        QFAIL("accepted");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), QStringLiteral("Gemini 第 1 个章节摘要不完整。"));
    }
}

void TstAiGeminiExpansion::supporting_selling_points_data() {
    QTest::addColumn<QString>("pointer");  // a member of the fixture to change ("" for none)
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");

    QTest::newRow("valid") << QString() << QByteArray("null") << QString();
    QTest::newRow("complete fourth dropped")
        << "/supporting_selling_points/-"
        << QByteArray(
               R"({"angle": "材质视觉", "title": "四", "explanation": "e", "mechanism": "m", "consumer_benefit": "b", "verification_needed": "v"})")
        << QString();
    QTest::newRow("incomplete fourth") << "/supporting_selling_points/-"
                                       << QByteArray(R"({"angle": "材质视觉", "title": "四", "explanation": " "})")
                                       << "新款卖点第 4 个支撑卖点字段不完整。";
    QTest::newRow("two points") << "/supporting_selling_points/2" << QByteArray("DELETE")
                                << "新款卖点响应必须包含三个结构化支撑卖点。";
    QTest::newRow("duplicate angle") << "/supporting_selling_points/1/angle" << QByteArray(R"("材质视觉")")
                                     << "三个支撑卖点必须覆盖材质视觉、结构功能、场景情绪。";
    QTest::newRow("same mechanism") << "/supporting_selling_points/2/mechanism" << QByteArray(R"(" 薄皮")")
                                    << "三个支撑卖点不得重复表达同一角度。";
    QTest::newRow("already confirmed") << "/supporting_selling_points/1/verification_needed"
                                       << QByteArray(R"("结构强度已确认")")
                                       << "支撑卖点的待验证项不能声明无需验证或已确认。";
}

void TstAiGeminiExpansion::supporting_selling_points() {
    QFETCH(QString, pointer);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    Json data = compact(QStringLiteral("supporting_points.json"));
    if (!pointer.isEmpty()) {
        const Json::json_pointer at(pointer.toStdString());
        if (value == "DELETE")
            data["supporting_selling_points"].erase(2);
        else
            data[at] = parse_json(value);
    }
    try {
        GeminiAnalysisProvider::_apply_supporting_selling_points(data);
        QVERIFY2(message.isEmpty(), "accepted");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        return;
    }
    QCOMPARE(data.at("supporting_selling_points").size(), size_t(3));
    // The old step and the non-map entry are gone; exactly one supporting step, at the end.
    QCOMPARE(member_texts(data.at("method_chain"), "label"), QStringList({"用户痛点", "支撑卖点"}));
    QCOMPARE(texts(data.at("method_chain")[1].at("content")).first(),
             QStringLiteral(" 材质视觉 ｜轻盈；说明：说；机制：薄皮；消费者收益：省力；待验证：需称重"));
    QCOMPARE(texts(data.at("claim_warnings")), QStringList({"轻盈：需称重", "旧提醒", "分区：需试用", "松弛：需调研"}));
}

QTEST_GUILESS_MAIN(TstAiGeminiExpansion)
#include "tst_ai_gemini_expansion.moc"
