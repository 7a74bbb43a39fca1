/*
 * Checks how the Gemini provider turns compact model answers into the full report data, and which
 * answers it refuses. Answers are read from JSON fixtures, altered by a patch where a case needs
 * it, and passed with a matching request and image list to the expansion step. Some tests go on to
 * validation and report mapping or start from a complete response body, since those steps consume
 * the expanded data. Broken answers must raise a GeminiAnalysisError, whose text is compared word
 * for word. The later tests cover the brand and selling point transfer forms, whose image
 * references and research text are resolved during expansion.
 */
#include <QFloat16>  // QCOMPARE on Json values weighs every overload, qfloat16 among them
#include <QTest>

#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "test_support.h"

using namespace qimu;

namespace {

// The patch follows JSON merge patch rules: a null removes the member, an object is merged, and an
// array replaces the old one whole. With the default {} the fixture stays as it is. Changing a
// single array element is beyond this, which is what patched() is for.
Json compact(const QString& name, const QByteArray& patch = "{}") {
    Json data = parse_json(test::read_file(test::fixture(QStringLiteral("ai/gemini_answers/") + name)));
    data.merge_patch(parse_json(patch));
    return data;
}

// Paths are numbered from 1, like the image indices in the answers. They end in .png while
// prepared() names its files .jpg, so a test can tell which of the two a result was taken from.
AnalysisRequest request_for(const QString& module, int images) {
    AnalysisRequestFields fields;
    fields.module_key = module;
    for (int i = 1; i <= images; ++i) fields.image_paths.append(QStringLiteral("/refs/look-%1.png").arg(i));
    return AnalysisRequest(fields);
}

// Each image gets its 1-based number first. The count has to match that of request_for(), because
// both describe the same set of images.
std::vector<PreparedGeminiImage> prepared(int count) {
    std::vector<PreparedGeminiImage> out;
    for (int i = 1; i <= count; ++i)
        out.emplace_back(i, QStringLiteral("look-%1.jpg").arg(i), GEMINI_IMAGE_MIME_TYPE, QStringLiteral("/9j/"), 1, 1,
                         3, 3, 4);
    return out;
}

// Builds request and prepared images from one count, so the two can't disagree. A refusal passes
// through as an exception, which refusals() relies on.
Json expand(const QString& fixture, const QString& module, int images, const QByteArray& patch = "{}") {
    return GeminiAnalysisProvider::_expand_compact_data(compact(fixture, patch), request_for(module, images),
                                                        prepared(images));
}

// An item that isn't a string makes get() throw, so a wrong type ends the test instead of showing
// up as an odd text.
QStringList texts(const Json& list) {
    QStringList out;
    for (const Json& item : list) out.append(from_std(item.get<std::string>()));
    return out;
}

// at() throws for an element without the member, so a missing key can't pass as an empty text.
QStringList member_texts(const Json& list, const char* key) {
    QStringList out;
    for (const Json& item : list) out.append(json_value_text(item.at(key)));
    return out;
}

// An Interactions answer whose model output is `data` as text.
QByteArray interactions_body(const Json& data) {
    // The answer is dumped to a string and placed inside the outer JSON, so the parser has to
    // parse twice. Json::array marks the one-element lists explicitly, because nlohmann reads a
    // brace list of name and value pairs as an object.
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
    void brand_transfer();
    void brand_transfer_refusals_data();
    void brand_transfer_refusals();
    void selling_transfer();
    void research_text_cut_data();
    void research_text_cut();
    void selling_transfer_refusals_data();
    void selling_transfer_refusals();
};

void TstAiGeminiExpansion::trend_findings_over_summaries() {
    const Json data = expand(QStringLiteral("compact_trend.json"), MODULE_TREND, 0);
    const Json& sections = data.at("sections");
    QCOMPARE(sections.size(), size_t(5));
    // Five sections share three distinct summaries: when the summaries run out, the last one also
    // serves the fourth and fifth section.
    QCOMPARE(member_texts(sections, "summary"),
             QStringList({"第一段章节摘要内容", "第二段章节摘要内容", "第三段章节摘要内容", "第三段章节摘要内容",
                          "第三段章节摘要内容"}));
    // Section keys are the module's prefix with a number counted from 1, so the last of five ends
    // in 5.
    QCOMPARE(member_texts(sections, "key").last(), QStringLiteral("trend_section_5"));
    QCOMPARE(texts(sections[0].at("examples")), QStringList({QStringLiteral("例一")}));
    // A finding is flattened to title, judgment and, in brackets, its evidence lines joined by a
    // full-width semicolon.
    QCOMPARE(texts(data.at("key_findings")).first(), QStringLiteral("软托特：判断一（依据：据一；据二）"));
    // Text evidence, numbered by finding and by evidence line.
    QCOMPARE(member_texts(data.at("evidence_items"), "evidence_id"),
             QStringList({"text-1-1", "text-1-2", "text-2-1", "text-3-1", "text-4-1", "text-5-1"}));
    // The request has no images, so the evidence carries an explicit null and not an index such as
    // 0 that could be taken for a picture.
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

    // Here each finding becomes a section of its own: the summary of the first section is also its
    // single finding.
    QTest::newRow("multimodal: findings are sections")
        << "compact_brand_multimodal.json"
        << QStringList({"半结构包型保持稳定", "五金风格克制而简洁", "大地色系为主色调"})
        << QStringList({"半结构包型保持稳定"}) << "[1]"
        << QStringList({"延续半结构", "定制五金", "扩展棕色", "轻量化"});
    // The indices 0 and 3 belong to no image when two are sent. Expansion is expected to keep them
    // in place, and they drop out later, on mapping.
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
    // Compared as dumped text, which pins the order and the invalid entries as well as the valid
    // ones.
    QCOMPARE(from_std(data.at("sections")[0].at("related_image_indices").dump()), related);
    QCOMPARE(texts(data.at("design_recommendations")), recommendations);
    // The actions must come through unchanged, so they are compared with the fixture itself and
    // not with a copied literal.
    QCOMPARE(data.at("priority_actions"), compact(fixture).at("priority_actions"));
    QCOMPARE(from_std(data.at("analysis_type").get<std::string>()), QStringLiteral("品牌DNA分析"));
    // Index 0 and 3 are dropped on mapping; the data as a whole is valid for two images.
    const AnalysisRequest request = request_for(MODULE_BRAND, 2);
    // An Error is turned into a failure that prints its message; uncaught, it would end the test
    // without saying which check refused the data.
    try {
        GeminiAnalysisProvider::_validate_structured_data(data, request);
        // Mapping takes the data that has just passed validation. It resolves image indices to the
        // paths of the request, hence the .png name below.
        const AnalysisReport report =
            GeminiAnalysisProvider::_map_report(data, Json::object(), request, prepared(2), QStringLiteral("m"), {});
        // Both rows end with the first image alone: [1] maps directly, and [1,0,3] loses 0 and 3
        // because two images allow just 1 and 2.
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
    // Learnings given by the answer itself are used as they stand, so the findings don't replace
    // them here.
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
    // The title shows the name of the prepared file, which ends in .jpg, and not the path of the
    // request.
    QCOMPARE(from_std(cases[0].at("title").get<std::string>()), QStringLiteral("图片 1 · look-1.jpg"));
    QCOMPARE(texts(cases[0].at("learnings")), first);
    QCOMPARE(texts(cases[1].at("learnings")), second);
    const Json& evidence = data.at("evidence_items");
    // Evidence from an image is numbered by image and by fact, while the trend answer without
    // images uses text-1-1 and the like.
    QCOMPARE(member_texts(evidence, "evidence_id").first(), QStringLiteral("image-1-fact-1"));
    QCOMPARE(from_std(evidence[0].at("filename").get<std::string>()), QStringLiteral("look-1.jpg"));
    // In both rows the evidence of image 1 lists the same texts as the learnings of its case, so a
    // change to one has to keep the other in step.
    QCOMPARE(texts(evidence[0].at("related_findings")), first);
}

void TstAiGeminiExpansion::refusals_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("module");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("message");

    const QString trend = QStringLiteral("compact_trend.json"), brand = QStringLiteral("compact_brand_multimodal.json");
    // The nulls remove both members through the merge patch. The message names all missing fields
    // at once, joined by an enumeration comma, instead of stopping at the first.
    QTest::newRow("missing required") << trend << MODULE_TREND
                                      << QByteArray(R"({"opportunities": null, "limitations": null})")
                                      << "Gemini 紧凑响应缺少字段：opportunities、limitations。";
    QTest::newRow("multimodal missing priority actions")
        << brand << MODULE_BRAND << QByteArray(R"({"priority_actions": null})")
        << "Gemini 紧凑响应缺少字段：priority_actions。";
    // The patch replaces the whole array, leaving two summaries where the untouched fixture gets
    // through with three.
    QTest::newRow("two section summaries")
        << trend << MODULE_TREND << QByteArray(R"({"sections": ["a", "b"]})") << "Gemini 紧凑响应内容不完整。";
    QTest::newRow("two findings")
        << brand << MODULE_BRAND
        << QByteArray(
               R"({"key_findings": [{"title": "t", "judgment": "j", "confidence": "高"}, {"title": "t", "judgment": "j", "confidence": "高"}]})")
        << "Gemini 紧凑响应内容不完整。";
    // Three entries are given so that the count is accepted and the check reaches the fields. The
    // first entry has a title, so the message is about its missing judgment, and the two empty
    // objects after it don't matter.
    QTest::newRow("finding without judgment")
        << trend << MODULE_TREND << QByteArray(R"({"key_findings": [{"title": "t", "confidence": "高"}, {}, {}]})")
        << "Gemini 结构化响应字段 judgment 为空。";
    QTest::newRow("image index 0") << brand << MODULE_BRAND
                                   << QByteArray(R"({"image_evidence": [{"image_index": 0, "visible_facts": ["a"]}]})")
                                   << "Gemini 图片证据编号无效：0";
    // An absent index is treated as 0 and gives the same message as the row above.
    QTest::newRow("image index absent") << brand << MODULE_BRAND
                                        << QByteArray(R"({"image_evidence": [{"visible_facts": ["a"]}]})")
                                        << "Gemini 图片证据编号无效：0";
    // refusals() sends two images, which makes 3 the first number past the end.
    QTest::newRow("image index not sent")
        << brand << MODULE_BRAND << QByteArray(R"({"image_evidence": [{"image_index": 3, "visible_facts": ["a"]}]})")
        << "Gemini 图片证据编号无效：3";
    // Text in place of a number has a message of its own, which quotes the value, instead of being
    // reported as index 0.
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
        // Two images are sent in all rows, also for the trend module. An exception other than
        // GeminiAnalysisError isn't caught here and fails the test.
        expand(fixture, module, 2, patch);
        QFAIL("expanded");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        // The category is compared too, because all of these refusals must count as a faulty
        // answer layout and not as some other kind of failure.
        QCOMPARE(error.category(), QStringLiteral("schema"));
    }
}

void TstAiGeminiExpansion::hot_product_boundary_lines() {
    const Json data = expand(QStringLiteral("compact_hot_product.json"), MODULE_HOT_PRODUCT, 1);
    const QStringList limitations = texts(data.at("limitations"));
    QCOMPARE(limitations.size(), 7);  // the line the answer already held is not repeated
    QCOMPARE(limitations.first(), QStringLiteral("无法确认真实皮料成分。"));
    // The prefix is five characters long including the full-width colon, and the rest of the line
    // is left open.
    QCOMPARE(limitations.at(2).left(5), QStringLiteral("观察边界："));
    QCOMPARE(limitations.last(), QStringLiteral("无法确认真实销量和市场转化。"));
    // Scores are handed on unchanged, so the fixture serves as the expected value.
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
    // The report takes the name from the request path, so it ends in .png, while case titles made
    // during expansion show the .jpg name.
    QCOMPARE(report.case_studies()[0].file_name(), QStringLiteral("look-1.png"));

    // Canonical data (it names its module) is validated as it is, so a short summary fails there.
    Json canonical = GeminiAnalysisProvider::_expand_compact_data(compact(QStringLiteral("compact_hot_product.json")),
                                                                  request, prepared(1));
    // Altered after expansion, because the text has to reach validation as it is. The message
    // counts sections from 1, so index 0 appears there as the first.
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
    // In a JSON pointer "-" stands for the place after the last array element, so this assignment
    // appends a fourth point. As it is complete, it is cut off without a complaint.
    QTest::newRow("complete fourth dropped")
        << "/supporting_selling_points/-"
        << QByteArray(
               R"({"angle": "材质视觉", "title": "四", "explanation": "e", "mechanism": "m", "consumer_benefit": "b", "verification_needed": "v"})")
        << QString();
    // The fourth point is checked before the list is cut to three, so a broken extra one still
    // causes a refusal.
    QTest::newRow("incomplete fourth") << "/supporting_selling_points/-"
                                       << QByteArray(R"({"angle": "材质视觉", "title": "四", "explanation": " "})")
                                       << "新款卖点第 4 个支撑卖点字段不完整。";
    QTest::newRow("two points") << "/supporting_selling_points/2" << QByteArray("DELETE")
                                << "新款卖点响应必须包含三个结构化支撑卖点。";
    QTest::newRow("duplicate angle") << "/supporting_selling_points/1/angle" << QByteArray(R"("材质视觉")")
                                     << "三个支撑卖点必须覆盖材质视觉、结构功能、场景情绪。";
    // The leading space is part of the case: the value must count as equal to the 薄皮 of the first
    // point once trimmed.
    QTest::newRow("same mechanism") << "/supporting_selling_points/2/mechanism" << QByteArray(R"(" 薄皮")")
                                    << "三个支撑卖点不得重复表达同一角度。";
    // The phrase is refused even inside a longer text, because an item that still needs
    // verification can't claim to be confirmed.
    QTest::newRow("already confirmed") << "/supporting_selling_points/1/verification_needed"
                                       << QByteArray(R"("结构强度已确认")")
                                       << "支撑卖点的待验证项不能声明无需验证或已确认。";
}

void TstAiGeminiExpansion::supporting_selling_points() {
    QFETCH(QString, pointer);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    // The points are handled directly, without the expansion around them, so this fixture needs
    // nothing but the members this step works on.
    Json data = compact(QStringLiteral("supporting_points.json"));
    if (!pointer.isEmpty()) {
        const Json::json_pointer at(pointer.toStdString());
        // Removal takes the third point whatever the pointer says, which fits the one row that
        // uses it.
        if (value == "DELETE")
            data["supporting_selling_points"].erase(2);
        else
            data[at] = parse_json(value);
    }
    try {
        // Works on data in place: the checks below read the changed object, and there is no return
        // value.
        GeminiAnalysisProvider::_apply_supporting_selling_points(data);
        // Reached when nothing was thrown, so a row that expects a message fails here.
        QVERIFY2(message.isEmpty(), "accepted");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        // After a refusal the object isn't inspected any further; the checks below apply to
        // accepted rows.
        return;
    }
    QCOMPARE(data.at("supporting_selling_points").size(), size_t(3));
    // The old step and the non-map entry are gone; exactly one supporting step, at the end.
    QCOMPARE(member_texts(data.at("method_chain"), "label"), QStringList({"用户痛点", "支撑卖点"}));
    // The expected text includes the spaces around 材质视觉, so trimming the angle while building this
    // line would break the comparison, although the check for the three angles accepts it.
    QCOMPARE(texts(data.at("method_chain")[1].at("content")).first(),
             QStringLiteral(" 材质视觉 ｜轻盈；说明：说；机制：薄皮；消费者收益：省力；待验证：需称重"));
    // Each warning is the point's title with its open verification item. The older 旧提醒 stays in
    // the list, in second place, and no text appears twice.
    QCOMPARE(texts(data.at("claim_warnings")), QStringList({"轻盈：需称重", "旧提醒", "分区：需试用", "松弛：需调研"}));
}

namespace {

// The fixture with one member replaced (JSON pointer → value) or, for the value DELETE, removed.
Json patched(const QString& fixture, const QString& pointer, const QByteArray& value) {
    Json data = compact(fixture);
    if (pointer.isEmpty()) return data;
    const Json::json_pointer at(pointer.toStdString());
    // erase() takes a position for an array and a name for an object, so the parent decides which
    // is used: /dimensions/9 erases element 9 of dimensions, /do_not_copy the member of the root.
    // The cast to void is needed because the two overloads return different types and both arms of
    // the conditional must agree.
    if (value == "DELETE")
        data[at.parent_pointer()].is_array() ? data[at.parent_pointer()].erase(std::stoul(at.back()))
                                             : void(data[at.parent_pointer()].erase(at.back()));
    else
        data[at] = parse_json(value);
    return data;
}

// Shared by the refusal tests that build their data first. The check macros return from this
// helper alone and not from the calling slot, so callers do nothing after it.
void expect_refusal(const Json& data, const QString& module, int images, const QString& message) {
    try {
        GeminiAnalysisProvider::_expand_compact_data(data, request_for(module, images), prepared(images));
        QFAIL("expanded");
    } catch (const GeminiAnalysisError& error) {
        QCOMPARE(error.message(), message);
        QCOMPARE(error.category(), QStringLiteral("schema"));
    }
}

}  // namespace

void TstAiGeminiExpansion::brand_transfer() {
    // Eight images; dimensions cite img01 / IMG02 (padded), IMG03, and an IMG09 that was never sent.
    const AnalysisRequest request = request_for(MODULE_BRAND, 8);
    const Json data = expand(QStringLiteral("brand_transfer.json"), MODULE_BRAND, 8);
    GeminiAnalysisProvider::_validate_structured_data(data, request);  // every image number is covered

    const Json& sections = data.at("sections");
    QCOMPARE(sections.size(), size_t(10));
    // References are trimmed and put in capitals before they are matched, so img01 and a padded
    // IMG02 both count.
    QCOMPARE(texts(sections[0].at("evidence")), QStringList({"IMG01", "IMG02"}));
    // The indices are the numeric part of the accepted references, counted from 1 like the images.
    QCOMPARE(sections[0].at("related_image_indices"), Json::array({1, 2}));
    QCOMPARE(sections[0].at("confidence"), Json("中"));
    QCOMPARE(texts(sections[1].at("evidence")), QStringList({"IMG01"}));  // accepted once, invalid dropped
    // A dimension left without a valid reference isn't refused: it gets this placeholder, and its
    // confidence is lowered to 低.
    QCOMPARE(texts(sections[2].at("evidence")), QStringList({"未提供合法图片证据编号"}));
    QCOMPARE(sections[2].at("confidence"), Json("低"));
    QCOMPARE(texts(sections[4].at("recommendations")), QStringList({"软化廓形", "金扣"}));
    // The finding repeats the placeholder, so the missing proof stays visible in the summary list
    // as well as in the section.
    QCOMPARE(
        texts(data.at("key_findings"))[2],
        QStringLiteral("五金：金色扣件，在多张图中反复出现（证据：未提供合法图片证据编号；不确定性：材质无法确认）"));

    // One warning for IMG09 although two dimensions cite it, then one per uncited image.
    const QStringList warnings = texts(data.at("_local_warnings"));
    QCOMPARE(warnings.first(), QStringLiteral("已删除无效图片证据编号：IMG09。"));
    // Images 1, 2 and 3 are cited, which leaves five of the eight, IMG04 to IMG08, each with its
    // own warning.
    QCOMPARE(warnings.mid(1), QStringList({"图片 IMG04 缺少合法维度证据引用。", "图片 IMG05 缺少合法维度证据引用。",
                                           "图片 IMG06 缺少合法维度证据引用。", "图片 IMG07 缺少合法维度证据引用。",
                                           "图片 IMG08 缺少合法维度证据引用。"}));

    // The suffix is the number of the citing dimension: IMG01-2 comes from the second, IMG03-4
    // from the fourth. The third adds nothing because it has no valid reference. After these four
    // follow the five uncited images, so index 8 below is IMG08.
    QCOMPARE(
        member_texts(data.at("evidence_items"), "evidence_id"),
        QStringList({"IMG01-1", "IMG02-1", "IMG01-2", "IMG03-4", "IMG04-missing-reference", "IMG05-missing-reference",
                     "IMG06-missing-reference", "IMG07-missing-reference", "IMG08-missing-reference"}));
    const Json& missing = data.at("evidence_items")[8];
    QCOMPARE(missing.at("confidence"), Json("低"));
    QCOMPARE(missing.at("related_findings"), Json::array());
    const Json& cases = data.at("case_studies");
    // One case for each image sent, cited or not, so the report leaves out no picture.
    QCOMPARE(cases.size(), size_t(8));
    QCOMPARE(cases[0].at("title"), Json("图片 1 · look-1.jpg"));
    // Image 1 is cited by the first two dimensions and gathers a signal from each, and below, in
    // the same order, a limitation from each.
    QCOMPARE(texts(cases[0].at("observed_signals")),
             QStringList({"皮料材质：表面呈细荔枝纹，在多张图中反复出现", "廓形：方正托特，在多张图中反复出现"}));
    QCOMPARE(texts(cases[0].at("limitations")), QStringList({"真皮成分待验证", "容量无法确认"}));
    // Image 8 has no citation, so its case holds fixed texts that say so in place of observations.
    QCOMPARE(texts(cases[7].at("observed_signals")), QStringList({"阶段 B 未提供该图片的合法维度证据引用。"}));
    QCOMPARE(texts(cases[7].at("limitations")), QStringList({"需返回阶段 A 逐图研究核对该图片。"}));

    // Opportunities first, then actions high → low, repeats dropped.
    QCOMPARE(texts(data.at("design_recommendations")),
             QStringList({"软化廓形", "金扣", "打样软托特", "换扣件", "拍场景"}));
    QCOMPARE(texts(data.at("concept_directions")), QStringList({"细纹皮", "金扣", "软化廓形"}));
    QCOMPARE(texts(data.at("risks")), QStringList({"方正托特常见", "标志扣"}));
    // Numbering starts again at 1 within each priority, so two middle actions stand between one
    // high and one low.
    QCOMPARE(member_texts(data.at("priority_actions"), "direction"),
             QStringList({"高优先行动 1", "中优先行动 1", "中优先行动 2", "低优先行动 1"}));
    // The image count is a string. Json("8") and Json(8) don't compare equal, so a change to a
    // number would fail here.
    QCOMPARE(data.at("scope"), Json({{"focus", ""}, {"image_count", "8"}}));
    QCOMPARE(data.at("analysis_type"), Json("品牌 DNA 分析"));
}

void TstAiGeminiExpansion::brand_transfer_refusals_data() {
    QTest::addColumn<QString>("pointer");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing fields") << "/do_not_copy" << QByteArray("DELETE")
                                    << "Gemini 品牌传输响应缺少字段：do_not_copy。";
    // Index 9 is the tenth entry, so nine remain; the next row appends an eleventh, and together
    // they pin the count to exactly ten.
    QTest::newRow("nine dimensions") << "/dimensions/9" << QByteArray("DELETE") << "品牌 DNA 必须包含十个分析维度。";
    QTest::newRow("eleven dimensions")
        << "/dimensions/-"
        << QByteArray(R"({"name": "色彩", "finding": "米白为主色调", "evidence_refs": [], "uncertainty": "色差"})")
        << "品牌 DNA 必须包含十个分析维度。";
    // The text guesses at genuine leather without any of the three markers that the message lists,
    // 推断, 无法确认 or 待验证.
    QTest::newRow("material without marker") << "/dimensions/0/uncertainty" << QByteArray(R"("看起来是真皮")")
                                             << "品牌 DNA 材质维度必须明确标记为推断、无法确认或待验证。";
    QTest::newRow("dimension without finding")
        << "/dimensions/3/finding" << QByteArray(R"(" ")") << "Gemini 结构化响应字段 finding 为空。";
    QTest::newRow("empty lists") << "/strengths" << QByteArray("[]") << "Gemini 品牌传输响应内容为空：strengths。";
    // The three action lists are checked one by one, so an empty low list is refused even when the
    // others have entries.
    QTest::newRow("empty low actions") << "/actions_low" << QByteArray("[]")
                                       << "品牌 DNA 高、中、低优先级行动均不能为空。";
    // A list with nothing but a blank text counts as empty, so blanks must be dropped before the
    // check.
    QTest::newRow("empty limitations") << "/limitations" << QByteArray(R"([" "])") << "品牌 DNA 样本局限不能为空。";
}

void TstAiGeminiExpansion::brand_transfer_refusals() {
    QFETCH(QString, pointer);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    expect_refusal(patched(QStringLiteral("brand_transfer.json"), pointer, value), MODULE_BRAND, 3, message);
}

void TstAiGeminiExpansion::selling_transfer() {
    const AnalysisRequest request = request_for(MODULE_SELLING_POINTS, 2);
    const Json data = expand(QStringLiteral("selling_transfer.json"), MODULE_SELLING_POINTS, 2);
    GeminiAnalysisProvider::_validate_structured_data(data, request);

    // The keys are fixed names for the five parts, not a numbered series as in the trend and brand
    // answers.
    QCOMPARE(member_texts(data.at("sections"), "key"),
             QStringList({"selling_positioning", "selling_pain_points", "selling_support", "selling_names",
                          "selling_validation"}));
    // The section of names refers to no image, while the one for validation refers to all that
    // were sent.
    QCOMPARE(data.at("sections")[3].at("related_image_indices"), Json::array());
    QCOMPARE(data.at("sections")[4].at("related_image_indices"), Json::array({1, 2}));
    QCOMPARE(texts(data.at("sections")[3].at("findings")), QStringList({"轻屿：轻", "栖白：白", "松间：松"}));
    // Image 1 is described by the style part, every other image by the scene part.
    QCOMPARE(member_texts(data.at("evidence_items"), "visible_fact"),
             QStringList({"软皮 托特，正面金色扣件", "城市通勤 - 午后咖啡店"}));
    QCOMPARE(member_texts(data.at("evidence_items"), "evidence_id"), QStringList({"IMG01-stage-a", "IMG02-stage-a"}));
    // Seven findings in a fixed order: the positioning, the three pain points and the titles of
    // the three supporting points.
    QCOMPARE(texts(data.at("key_findings")),
             QStringList({"面向城市通勤的轻量软托特", "重", "乱", "硬", "轻盈", "分区", "松弛"}));
    QCOMPARE(texts(data.at("limitations")), QStringList({"未实测", "承重与防水均未经测试"}));
    // The supporting step closes the chain, in the same place _apply_supporting_selling_points()
    // gives it in the test above.
    QCOMPARE(member_texts(data.at("method_chain"), "label"),
             QStringList({"生活场景", "用户痛点", "产品解决", "核心卖点", "电商与详情页", "导购与拍摄", "支撑卖点"}));
    QCOMPARE(texts(data.at("claim_warnings")), QStringList({"轻盈：需称重", "分区：需试用", "松弛：需调研"}));
    QCOMPARE(data.at("candidate_names"), compact(QStringLiteral("selling_transfer.json")).at("candidate_names"));
}

void TstAiGeminiExpansion::research_text_cut_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("parts");  // style, scene, pain, unconfirmed; or the one message

    // Heading marks, bullets, colons and closing punctuation are stripped from the parts, and the
    // double space inside the first becomes a single one.
    QTest::newRow("markdown headings and colons")
        << QStringLiteral(
               "## 款式可见特征\n软皮  托特，正面金色扣件。\n## 场景氛围：\n城市通勤 - 午后咖啡店\n"
               "### 潜在使用痛点\n包身偏重，长时间手提疲劳；\n* 无法确认性能：承重与防水均未经测试。")
        << QStringList({"软皮 托特，正面金色扣件", "城市通勤 - 午后咖啡店", "包身偏重，长时间手提疲劳",
                        "承重与防水均未经测试"});
    // A part starts right after the first mention of its heading, even inside a sentence. The
    // scene part therefore begins with 照片中更明显, while the style part runs on to the heading at the
    // start of the second line, and the two overlap. The line break inside the scene part turns
    // into a space.
    QTest::newRow("heading first met inside a sentence")
        << QStringLiteral(
               "款式可见特征在场景氛围照片中更明显。\n场景氛围：雨天街头的通勤人群\n"
               "潜在使用痛点：雨天包身容易沾水\n无法确认性能：防水涂层是否有效")
        << QStringList({"在场景氛围照片中更明显", "照片中更明显。 场景氛围：雨天街头的通勤人群", "雨天包身容易沾水",
                        "防水涂层是否有效"});
    // A heading that is absent gives the same message as one with nothing after it, as the next
    // row shows.
    QTest::newRow("heading absent") << QStringLiteral("款式可见特征：软皮\n场景氛围：通勤\n潜在使用痛点：偏重")
                                    << QStringList({"卖点阶段 A 研究分区为空：无法确认性能。"});
    // What follows the heading is a colon, a full stop and a space; once these are stripped
    // nothing remains.
    QTest::newRow("empty part at the end")
        << QStringLiteral("款式可见特征：软皮\n场景氛围：通勤\n潜在使用痛点：偏重\n无法确认性能：。 ")
        << QStringList({"卖点阶段 A 研究分区为空：无法确认性能。"});
    // Text that is blank as a whole is caught before the cutting and has its own message, which
    // names no part.
    QTest::newRow("blank text") << QStringLiteral(" \n ") << QStringList({"卖点阶段 A 研究文字为空。"});
}

void TstAiGeminiExpansion::research_text_cut() {
    QFETCH(QString, text);
    QFETCH(QStringList, parts);
    Json data = compact(QStringLiteral("selling_transfer.json"));
    // Replaces the fixture's research text alone, so a refusal comes from the cutting and not from
    // another field.
    data["_research_text"] = to_std(text);
    // One entry means an expected message, four mean the expected parts.
    if (parts.size() == 1) return expect_refusal(data, MODULE_SELLING_POINTS, 2, parts.first());
    const Json out =
        GeminiAnalysisProvider::_expand_compact_data(data, request_for(MODULE_SELLING_POINTS, 2), prepared(2));
    const Json& sections = out.at("sections");
    // Style and scene become the findings of the first section, the pain part the summary of the
    // second, and the unconfirmed part the summary of the fifth.
    QCOMPARE(texts(sections[0].at("findings")), parts.mid(0, 2));
    QCOMPARE(sections[1].at("summary"), Json(to_std(parts.at(2))));
    QCOMPARE(sections[4].at("summary"), Json(to_std(parts.at(3))));
}

void TstAiGeminiExpansion::selling_transfer_refusals_data() {
    QTest::addColumn<QString>("pointer");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("message");

    QTest::newRow("missing fields") << "/pain_points" << QByteArray("DELETE")
                                    << "Gemini 卖点传输响应缺少字段：pain_points。";
    // One pain point fewer than the three that selling_transfer() gets through.
    QTest::newRow("two pain points") << "/pain_points" << QByteArray(R"(["重", "乱"])")
                                     << "Gemini 卖点传输响应内容不完整。";
    QTest::newRow("no limitations") << "/limitations" << QByteArray("[]") << "Gemini 卖点传输响应内容不完整。";
    QTest::newRow("two summary items") << "/summary" << QByteArray(R"(["一", "二"])")
                                       << "Gemini 卖点传输响应内容不完整。";
    QTest::newRow("blank positioning") << "/product_positioning" << QByteArray(R"("")")
                                       << "Gemini 结构化响应字段 product_positioning 为空。";
    QTest::newRow("two supporting points")
        << "/supporting_selling_points/2" << QByteArray("DELETE") << "新款卖点响应必须包含三个结构化支撑卖点。";
    // Index 1 in the pointer is the second point in the message, which counts from 1.
    QTest::newRow("point without mechanism")
        << "/supporting_selling_points/1/mechanism" << QByteArray(R"(" ")") << "新款卖点第 2 个支撑卖点字段不完整。";
    QTest::newRow("duplicate angles") << "/supporting_selling_points/1/angle" << QByteArray(R"("材质视觉")")
                                      << "三个支撑卖点必须覆盖材质视觉、结构功能、场景情绪。";
    // 已确认 stands in the middle of the sentence here, so the check has to search the text and not
    // just compare its end.
    QTest::newRow("confirmed verification")
        << "/supporting_selling_points/2/verification_needed" << QByteArray(R"("面料已确认防泼水")")
        << "支撑卖点的待验证项不能声明无需验证或已确认。";
}

void TstAiGeminiExpansion::selling_transfer_refusals() {
    QFETCH(QString, pointer);
    QFETCH(QByteArray, value);
    QFETCH(QString, message);
    // Goes through the whole expansion, so the rules for supporting points are shown to hold there
    // as well as in the direct call tested earlier.
    expect_refusal(patched(QStringLiteral("selling_transfer.json"), pointer, value), MODULE_SELLING_POINTS, 2, message);
}

// No widgets are created here, so a QCoreApplication is enough and the tests need no display.
QTEST_GUILESS_MAIN(TstAiGeminiExpansion)
#include "tst_ai_gemini_expansion.moc"
