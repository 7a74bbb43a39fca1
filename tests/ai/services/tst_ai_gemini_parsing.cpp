/*
 * Feeds saved Gemini answers and small JSON patches to the static parsing helpers of
 * GeminiAnalysisProvider and checks the values or error text that come back. The tests follow the
 * path of an answer: the body is unpacked into response and data, citations are read, the data is
 * validated against the request, and a report is mapped from it. Validation and mapping cases
 * start from one valid canonical report, loaded afresh and patched, so a row shows just what
 * differs from a good answer. Failures arrive as GeminiAnalysisError and are turned into strings
 * that can be compared. Colour and link filtering and the request fingerprint are checked at the
 * end.
 */
#include <QTest>

#include "ai/services/gemini_analysis_provider.h"
#include "core/json.h"
#include "test_support.h"

using namespace qimu;

namespace {

QByteArray answer(const QString& name) {
    return test::read_file(test::fixture(QStringLiteral("ai/gemini_answers/") + name));
}

Json answer_json(const QString& name) { return parse_json(answer(name)); }

// Images are numbered from 1, as in the answers: images = 2 gives /refs/look-1.png and
// /refs/look-2.png. These are plain strings and no file is created for them, so the request suits
// tests that work from names and counts.
AnalysisRequest request_for(const QString& module, int images = 0, bool search = false) {
    AnalysisRequestFields fields;
    fields.module_key = module;
    fields.text_inputs = {{QStringLiteral("notes"), QStringLiteral("通勤托特")}};
    for (int i = 1; i <= images; ++i) fields.image_paths.append(QStringLiteral("/refs/look-%1.png").arg(i));
    fields.use_google_search = search;
    return AnalysisRequest(fields);
}

// The names end in .jpg while request_for() uses .png for the same numbers, which lets a test tell
// whether a name came from the prepared image or from the request path. The sizes 3, 3 and 4 agree
// with the data: four base64 characters carry three bytes.
std::vector<PreparedGeminiImage> prepared(int count) {
    std::vector<PreparedGeminiImage> out;
    for (int i = 1; i <= count; ++i)
        out.emplace_back(i, QStringLiteral("look-%1.jpg").arg(i), GEMINI_IMAGE_MIME_TYPE, QStringLiteral("/9j/"), 1, 1,
                         3, 3, 4);
    return out;
}

// The valid canonical data with `patch` merged over it (null removes a member).
Json report_data(const QString& module, const QByteArray& patch = "{}") {
    Json data = answer_json(QStringLiteral("valid_report.json"));
    // The module is set before the patch is merged, so a patch may still override it, as the "2
    // module" row does. A merge patch replaces arrays whole: a patch with one section leaves
    // exactly that section, not the canonical ones plus one.
    data["module_type"] = to_std(module);
    data.merge_patch(parse_json(patch));
    return data;
}

// An empty result means that nothing was thrown, and then the category keeps whatever the caller
// put in it. Exceptions of other types pass through and fail the test, so a raw JSON library error
// cannot be mistaken for a handled one.
QString error_of(const std::function<void()>& call, QString* category = nullptr) {
    try {
        call();
    } catch (const GeminiAnalysisError& error) {
        if (category) *category = error.category();
        return error.message();
    }
    return {};
}

}  // namespace

// Qt Test runs the private slots, and a slot named x_data fills the table for slot x beforehand.
// The column names and types there must match the QFETCH lines of x, or the fetch fails at run
// time.
class TstAiGeminiParsing : public QObject {
    Q_OBJECT

private slots:
    void parses_structured_body_data();
    void parses_structured_body();
    void citation_annotations();
    void validation_rules_data();
    void validation_rules();
    void field_readers_data();
    void field_readers();
    void maps_report_from_canonical_data();
    void trend_notice_and_sources_data();
    void trend_notice_and_sources();
    void safe_hex_data();
    void safe_hex();
    void safe_http_url_data();
    void safe_http_url();
    void fingerprint_is_python_compatible();
};

void TstAiGeminiParsing::parses_structured_body_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("pick");  // the member "pick" of the structured object
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("category");

    // Success rows leave the message empty, and the test then ignores the category column. The
    // default "schema" therefore matters for failure rows alone; those with another category pass
    // it explicitly.
    const auto row = [](const char* name, const QByteArray& body, const QString& pick, const QString& message = {},
                        const QString& category = QStringLiteral("schema")) {
        QTest::newRow(name) << body << pick << message << category;
    };
    row("last model output wins", answer("two_model_outputs.json"), "last");
    row("blocks joined without separator", answer("split_text.json"), "split");
    row("output then outputs fallback", answer("output_fallback.json"), "output");
    row("outputs then top-level content", answer("content_fallback.json"), "content");
    row("deep walk", answer("deep_walk.json"), "deep");
    row("fence refused", answer("fenced.json"), {}, "Gemini 未按 JSON Schema 返回结构化数据。");
    // The two unfinished states differ in category: cancelled has one of its own, while incomplete
    // is reported as a service failure. Code that reacts to the category depends on this
    // difference.
    row("cancelled", answer("cancelled.json"), {}, "Gemini 分析未完成：Interactions 状态为 cancelled", "cancelled");
    row("incomplete", answer("incomplete.json"), {}, "Gemini 分析未完成：Interactions 状态为 incomplete", "service");
    row("failed with google message redacted", answer("failed_with_message.json"), {},
        "Gemini 分析未完成：Bad request for key [REDACTED]", "service");
    row("no text", answer("no_text.json"), {}, "Google 请求已完成，但响应中没有结构化文本。");
    row("text not json", answer("text_not_json.json"), {}, "Gemini JSON Schema 响应解析失败，请手动重试。");
    row("text is array", answer("text_is_array.json"), {}, "Gemini JSON Schema 响应不是对象。");
    // The rows from here on spoil the outer body, whereas "text not json" and "text is array"
    // spoil the text inside a readable body. The two levels give different messages, so a user
    // report shows which of them failed.
    row("body not json", "{\"status\": ", {}, "Google 请求成功，但结构化响应无法解析。");
    row("body bad utf8", "{\"status\": \"\xff\"}", {}, "Google 请求成功，但结构化响应无法解析。");
    row("body is array", "[]", {}, "Google 返回的结构化响应类型无效。");
}

void TstAiGeminiParsing::parses_structured_body() {
    QFETCH(QByteArray, body);
    QFETCH(QString, pick);
    QFETCH(QString, message);
    QFETCH(QString, category);
    // The failed_with_message row expects this key to be blanked out of the message, so the
    // constant has to stay equal to the key text in that fixture. Otherwise the check that the key
    // is absent would pass without testing anything.
    const QString key = QStringLiteral("AIzaTESTKEY0000000000000000000000000");
    if (message.isEmpty()) {
        const auto [response, data] = GeminiAnalysisProvider::_parse_structured_body(body, key);
        QVERIFY(response.is_object());
        // Where a body offers several candidate texts, "pick" names the one that was chosen.
        // Comparing it proves the order of preference and not merely that some object was parsed.
        QCOMPARE(from_std(data.at("pick").get<std::string>()), pick);
        return;
    }
    QString got_category;
    const QString got = error_of([&] { GeminiAnalysisProvider::_parse_structured_body(body, key); }, &got_category);
    // The expected text is cut at the first "[", so the redacted row is compared up to "Bad
    // request for key " and the wording of the mark stays open. Messages without a bracket are
    // compared whole, as a prefix.
    QVERIFY2(got.startsWith(message.section(u'[', 0, 0)), qPrintable(got));
    QVERIFY2(!got.contains(key), qPrintable(got));
    QCOMPARE(got_category, category);
}

void TstAiGeminiParsing::citation_annotations() {
    const auto annotations =
        GeminiAnalysisProvider::_citation_annotations(answer_json(QStringLiteral("citations.json")));
    struct Expected {
        const char* url;
        const char* title;
        int start, end;
        const char* cited;
    };
    // Positions count characters while they fit the text: 3 to 12 covers the nine characters of
    // "热度上升 tote". In the row with 1 to 13 they are UTF-8 bytes, three per Chinese character:
    // bytes 1 and 2 are the rest of 托, 3 to 11 are 特包热, and 12 is the start of 度. The broken
    // pieces fall away and 特包热 is left.
    const std::vector<Expected> expected = {
        {"https://a.example/1", "甲", 0, 3, "托特包"},
        {"https://b.example/2", "乙", 3, 12, "热度上升 tote"},
        {"ftp://h.example/x", "", 0, 1, "托"},
        {"https://a.example/1", "甲三", 4, 4, ""},                // end not above start: no text
        {"https://c.example/", "", 0, 0, ""},                     // unreadable start: both 0
        {"https://d.example/", "", 2, 2, ""},                     // end raised to start
        {"https://WWW.F.example:8443/p?q", "", 1, 13, "特包热"},  // past the characters: bytes, broken ends dropped
        {"https://e.example/", "戊", 1, 2, "二"},                 // "citations" when "annotations" is empty
    };
    // QCOMPARE leaves the function on a mismatch, so the loop below never indexes past the shorter
    // list.
    QCOMPARE(int(annotations.size()), int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& a = annotations[i];
        const auto& e = expected[i];
        QCOMPARE(a.url, QString::fromUtf8(e.url));
        QCOMPARE(a.title, QString::fromUtf8(e.title));
        QCOMPARE(a.start_index, e.start);
        QCOMPARE(a.end_index, e.end);
        QCOMPARE(a.cited_text, QString::fromUtf8(e.cited));
    }
}

// Rows with the same number exercise the same check. A patch has to leave the checks before its
// own satisfied, since the test compares the one message that is thrown; this is why the section
// patches fill in all five members.
void TstAiGeminiParsing::validation_rules_data() {
    QTest::addColumn<QString>("module");
    QTest::addColumn<int>("images");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("message");

    const QString brand = MODULE_BRAND, hot = MODULE_HOT_PRODUCT, sell = MODULE_SELLING_POINTS, trend = MODULE_TREND;
    QTest::newRow("valid brand") << brand << 2 << QByteArray("{}") << QString();
    QTest::newRow("valid selling") << sell << 2 << QByteArray("{}") << QString();
    QTest::newRow("valid hot 0 and 10") << hot << 0 << QByteArray("{}") << QString();
    QTest::newRow("1 missing keys") << trend << 0 << QByteArray(R"({"scope": null, "risks": null})")
                                    << "Gemini 结构化响应缺少字段：scope、risks。";
    QTest::newRow("2 module") << trend << 0 << QByteArray(R"({"module_type": "brand"})")
                              << "Gemini 结构化响应的模块类型不匹配。";
    QTest::newRow("3 no sections") << trend << 0 << QByteArray(R"({"sections": []})")
                                   << "Gemini 结构化响应没有完整章节。";
    QTest::newRow("4 section type") << trend << 0 << QByteArray(R"({"sections": ["x"]})")
                                    << "Gemini 第 1 个章节类型无效。";
    // The spaces around the summary do not count: nine characters are sent, seven remain after
    // trimming, and eight are needed.
    QTest::newRow("5 summary of 7") << trend << 0
                                    << QByteArray(R"({"sections": [{"summary": " 一二三四五六七 ", "findings": ["f"],
                                                   "evidence": ["e"], "recommendations": ["r"], "risks": ["k"]}]})")
                                    << "Gemini 第 1 个章节摘要不完整。";
    // Seven Chinese characters and one emoji are eight code points, or nine UTF-16 units because
    // the emoji needs a surrogate pair. The summary is accepted.
    QTest::newRow("5 summary of 8 astral")
        << trend << 0 << QByteArray(R"({"sections": [{"summary": "一二三四五六七😀", "findings": ["f"],
                                                   "evidence": ["e"], "recommendations": ["r"], "risks": ["k"]}]})")
        << QString();
    // The evidence list is not empty, but its one entry is blank. Blank entries count as missing,
    // so a check of the list size alone would not be enough.
    QTest::newRow("6 blank evidence") << trend << 0
                                      << QByteArray(R"({"sections": [{"summary": "一二三四五六七八", "findings": ["f"],
                                                   "evidence": [" "], "recommendations": ["r"], "risks": ["k"]}]})")
                                      << "Gemini 第 1 个章节缺少 evidence。";
    QTest::newRow("7 no evidence") << brand << 2 << QByteArray(R"({"evidence_items": []})")
                                   << "品牌DNA分析响应缺少逐图证据。";
    QTest::newRow("7 not applied without images") << brand << 0 << QByteArray(R"({"evidence_items": []})") << QString();
    // The canonical cases are enough for two images, as the "valid brand" row shows. Asking for
    // three with unchanged data leaves image 3 without a case.
    QTest::newRow("8 case misses image") << brand << 3 << QByteArray("{}") << "品牌DNA分析响应未覆盖全部图片编号。";
    // A wrong container type is reported as missing coverage and not as a type error, so an object
    // in place of the list ends in the same message as an absent image.
    QTest::newRow("8 cases not list") << sell << 2 << QByteArray(R"({"case_studies": {}})")
                                      << "新款卖点分析响应未覆盖全部图片编号。";
    QTest::newRow("9 four scores") << hot << 0
                                   << QByteArray(
                                          R"({"scores": [{"score": 1}, {"score": 2}, {"score": 3}, {"score": 4}]})")
                                   << "爆款 DNA 响应必须包含五项评分。";
    // Five scores are present, so the count check passes and the value check is reached. A
    // fraction inside 0 to 10 gets the same message as 11 or a boolean, which means a score must
    // be a whole number as well as in range.
    QTest::newRow("10 score 7.5")
        << hot << 0
        << QByteArray(R"({"scores": [{"score": 1}, {"score": 2}, {"score": 3}, {"score": 4}, {"score": 7.5}]})")
        << "爆款 DNA 五项评分必须位于 0～10。";
    QTest::newRow("10 score 11")
        << hot << 0
        << QByteArray(R"({"scores": [{"score": 1}, {"score": 2}, {"score": 3}, {"score": 4}, {"score": 11}]})")
        << "爆款 DNA 五项评分必须位于 0～10。";
    QTest::newRow("10 boolean score")
        << hot << 0
        << QByteArray(R"({"scores": [{"score": 1}, {"score": 2}, {"score": 3}, {"score": 4}, {"score": true}]})")
        << "爆款 DNA 五项评分必须位于 0～10。";
    // Each 6 is valid by itself; the set is refused because five equal scores rank nothing. Four
    // equal scores and one different are not covered by a row.
    QTest::newRow("11 all equal")
        << hot << 0
        << QByteArray(R"({"scores": [{"score": 6}, {"score": 6}, {"score": 6}, {"score": 6}, {"score": 6}]})")
        << "爆款 DNA 五项评分缺少区分度。";
    QTest::newRow("12 two names") << sell << 0
                                  << QByteArray(R"({"candidate_names": [{"name": "云栖"}, {"name": "晚棠"}]})")
                                  << "新款卖点响应必须包含三个候选命名。";
    QTest::newRow("13 three characters")
        << sell << 0 << QByteArray(R"({"candidate_names": [{"name": "云栖"}, {"name": "晚棠"}, {"name": "青岚木"}]})")
        << "候选命名必须为两个汉字。";
    // What counts is the length after trimming, not the script: " ab " has four characters, two
    // remain, and the name is accepted.
    QTest::newRow("13 two latin letters pass")
        << sell << 0 << QByteArray(R"({"candidate_names": [{"name": "云栖"}, {"name": "晚棠"}, {"name": " ab "}]})")
        << QString();
    QTest::newRow("14 no chain") << sell << 2 << QByteArray(R"({"method_chain": null})")
                                 << "新款卖点响应缺少卖点方法链。";
    QTest::newRow("14 not needed without images") << sell << 0 << QByteArray(R"({"method_chain": null})") << QString();
    // The first pain step holds three entries and the later one holds "a", a blank and "b", which
    // makes two. The error shows that the later step decides and that blank entries are not
    // counted.
    QTest::newRow("15 last pain step short")
        << sell << 2
        << QByteArray(
               R"({"method_chain": [{"label": "痛点", "content": ["a", "b", "c"]}, {"label": "用户痛点", "content": ["a", " ", "b"]},
                         {"label": "支撑卖点", "content": ["a", "b", "c"]}]})")
        << "新款卖点响应必须包含三个具体用户痛点。";
    QTest::newRow("16 no support step")
        << sell << 2 << QByteArray(R"({"method_chain": [{"label": "用户痛点", "content": ["a", "b", "c"]}]})")
        << "新款卖点响应必须包含三个支撑卖点。";
}

void TstAiGeminiParsing::validation_rules() {
    QFETCH(QString, module);
    QFETCH(int, images);
    QFETCH(QByteArray, patch);
    QFETCH(QString, message);
    const Json data = report_data(module, patch);
    QString category;
    // The image count of the request switches rules on and off: the same data without evidence
    // fails for two images and passes for none. Data and request must therefore come from the same
    // row.
    const QString got = error_of(
        [&] { GeminiAnalysisProvider::_validate_structured_data(data, request_for(module, images)); }, &category);
    QCOMPARE(got, message);
    // On success error_of() never writes the category, so comparing it then would test an empty
    // string.
    if (!message.isEmpty()) QCOMPARE(category, QStringLiteral("schema"));
}

// Absent, null and wrongly typed members are kept apart because the readers treat them
// differently: for "strings" an absent member is an empty list, while null or plain text is an
// error.
void TstAiGeminiParsing::field_readers_data() {
    QTest::addColumn<QByteArray>("map");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("expected");  // items joined with "|", or the error

    QTest::newRow("string trimmed") << QByteArray(R"({"k": "  a "})") << "required"
                                    << "a";
    // Numbers are turned into text, so 12 becomes "12", but 0 and false count as empty and raise
    // the error. A caller that needs a real zero cannot read it this way.
    QTest::newRow("string number") << QByteArray(R"({"k": 12})") << "required"
                                   << "12";
    QTest::newRow("string zero empty") << QByteArray(R"({"k": 0})") << "required"
                                       << "Gemini 结构化响应字段 k 为空。";
    QTest::newRow("string false empty") << QByteArray(R"({"k": false})") << "required"
                                        << "Gemini 结构化响应字段 k 为空。";
    QTest::newRow("string absent") << QByteArray("{}") << "required"
                                   << "Gemini 结构化响应字段 k 为空。";
    QTest::newRow("strings absent") << QByteArray("{}") << "strings"
                                    << "";
    // Of " a ", "", null and 3 the reader trims the first, drops the next two and turns the number
    // into text, which gives "a|3". Odd items do not spoil the list, unlike a wrong type of the
    // list itself.
    QTest::newRow("strings blanks dropped") << QByteArray(R"({"k": [" a ", "", null, 3]})") << "strings"
                                            << "a|3";
    QTest::newRow("strings null") << QByteArray(R"({"k": null})") << "strings"
                                  << "Gemini 结构化响应字段 k 类型无效。";
    QTest::newRow("strings text") << QByteArray(R"({"k": "a"})") << "strings"
                                  << "Gemini 结构化响应字段 k 类型无效。";
    QTest::newRow("objects list") << QByteArray(R"({"k": [{"a": 1}, {}]})") << "objects"
                                  << "2";
    QTest::newRow("objects null") << QByteArray(R"({"k": null})") << "objects"
                                  << "Gemini 结构化响应字段 k 类型无效。";
    QTest::newRow("objects item") << QByteArray(R"({"k": [{}, 1]})") << "objects"
                                  << "Gemini 结构化响应字段 k 包含无效对象。";
    // Items that are not whole JSON numbers are skipped without an error: true, 2.5 and the text
    // "3" go, while 1, 4 and -1 stay. Negative values pass, so a range check is left to the
    // caller.
    QTest::newRow("integers") << QByteArray(R"({"k": [1, true, 2.5, "3", 4, -1]})") << "integers"
                              << "1|4|-1";
    QTest::newRow("integers not list") << QByteArray(R"({"k": 5})") << "integers"
                                       << "";
}

void TstAiGeminiParsing::field_readers() {
    QFETCH(QByteArray, map);
    QFETCH(QString, reader);
    QFETCH(QString, expected);
    const Json value = parse_json(map);
    const QString key = QStringLiteral("k");
    QString got;
    try {
        if (reader == QLatin1String("required")) got = GeminiAnalysisProvider::_required_string(value, key);
        if (reader == QLatin1String("strings")) got = GeminiAnalysisProvider::_strings(value, key).join(u'|');
        if (reader == QLatin1String("objects"))
            got = QString::number(GeminiAnalysisProvider::_objects(value, key).size());
        if (reader == QLatin1String("integers")) {
            QStringList parts;
            // This reader takes the value itself, not the map and key, so the test looks the
            // member up and passes null when it is absent. A value that is no list gives no
            // numbers and no error.
            for (long long n : GeminiAnalysisProvider::_integers(value.value("k", Json())))
                parts.append(QString::number(n));
            got = parts.join(u'|');
        }
    } catch (const GeminiAnalysisError& error) {
        got = error.message();
        QCOMPARE(error.category(), QStringLiteral("schema"));
    }
    QCOMPARE(got, expected);
}

void TstAiGeminiParsing::maps_report_from_canonical_data() {
    // Two request images, but only image 1 was prepared: evidence of image 2 keeps its fact only.
    const AnalysisRequest request = request_for(MODULE_BRAND, 2);
    // This is the body that the parser refuses for lack of text. It serves here because the mapper
    // gets the canonical data as a separate argument and has no need to find it in the response.
    Json response = answer_json(QStringLiteral("no_text.json"));
    const AnalysisReport report = GeminiAnalysisProvider::_map_report(report_data(MODULE_BRAND), response, request,
                                                                      prepared(1), QStringLiteral("gemini-x"), {});
    QCOMPARE(report.provider_id(), QStringLiteral("gemini"));
    QCOMPARE(report.module_title(), QStringLiteral("品牌DNA分析"));
    QVERIFY(!report.is_mock());
    QVERIFY(report.mock_disclaimer().isEmpty());
    QCOMPARE(report.model_id(), QStringLiteral("gemini-x"));
    QCOMPARE(report.model_display_name(), QStringLiteral("快速"));
    QCOMPARE(report.sections().size(), size_t(1));
    // 0, 3, true and 1.5 are no image numbers.
    QCOMPARE(report.sections()[0].related_images(),
             QStringList({QStringLiteral("/refs/look-1.png"), QStringLiteral("/refs/look-2.png")}));
    QCOMPARE(report.dimension_sections().size(), size_t(1));
    QCOMPARE(report.evidence_items().size(), size_t(2));
    const auto& first = std::get<AnalysisEvidenceItem>(report.evidence_items()[0]);
    const auto& second = std::get<AnalysisEvidenceItem>(report.evidence_items()[1]);
    QCOMPARE(first.image_index(), std::optional<int>(1));
    QCOMPARE(first.filename(), QStringLiteral("look-1.jpg"));  // the prepared name, not the answer's
    QCOMPARE(second.image_index(), std::nullopt);
    QCOMPARE(second.filename(), QString());
    QCOMPARE(second.visible_fact(), QStringLiteral("肩带"));
    // Image 2 was not prepared, yet its case has a name, and it is the .png name of the request
    // path. Case studies thus do not depend on the prepared list in the way evidence items do.
    QCOMPARE(report.case_studies()[1].file_name(), QStringLiteral("look-2.png"));
    QCOMPARE(report.color_palette()[0].hex, QStringLiteral("#A1B2C3"));
    // The dump is compared byte for byte, so member order counts, and so does the type: the
    // quantity is the text "2", not a number.
    QCOMPARE(report.scope().dump(), std::string(R"({"品牌":"澄岚","数量":"2"})"));
    QCOMPARE(report.warnings(), QStringList({QStringLiteral("本地提醒")}));
    QCOMPARE(report.usage_summary().dump(), std::string(R"({"total_tokens":3})"));
    QCOMPARE(report.metadata().at("mock_status").get<std::string>(), std::string("gemini-real-two-stage"));
    QCOMPARE(report.metadata().at("pipeline").get<std::string>(), std::string("multimodal_research_then_structure"));
    QCOMPARE(report.metadata().at("image_count").get<int>(), 2);
    QVERIFY(report.grounding_sources().empty());

    // A score that is no whole number ends the mapping with a plain sentence.
    const QString message = error_of([&] {
        // The mapper is called without a separate validation step, so it has to catch the bad type
        // itself. The patch replaces the whole scores list with one entry whose score is a word.
        GeminiAnalysisProvider::_map_report(
            report_data(MODULE_BRAND, R"({"scores": [{"name": "a", "score": "七", "rationale": "r"}]})"), response,
            request, {}, QStringLiteral("m"), {});
    });
    QCOMPARE(message, QStringLiteral("Gemini 结构化响应字段 score 不是整数。"));
}

void TstAiGeminiParsing::trend_notice_and_sources_data() {
    QTest::addColumn<bool>("search");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<QString>("citations");  // fixture, or empty for none
    QTest::addColumn<QStringList>("limitations");
    QTest::addColumn<QStringList>("sources");  // id title domain
    QTest::addColumn<QStringList>("warnings");

    const QString notice = QStringLiteral("未启用联网检索，趋势结论需进一步验证。");
    // Citations are supplied although search is off, and no source may come out of them. The
    // notice goes after the limitations the answer already had.
    QTest::newRow("notice added") << false << QByteArray("{}") << "citations.json"
                                  << QStringList({QStringLiteral("局限一"), notice}) << QStringList() << QStringList();
    // The answer already carries the notice word for word, so adding it again would show it twice.
    QTest::newRow("notice kept once") << false
                                      << QByteArray(R"({"limitations": ["未启用联网检索，趋势结论需进一步验证。"]})")
                                      << QString() << QStringList({notice}) << QStringList() << QStringList();
    QTest::newRow("sources from citations")
        << true << QByteArray("{}") << "citations.json" << QStringList({QStringLiteral("局限一")})
        << QStringList({"source-1 甲三 a.example", "source-2 乙 b.example", "source-4 c.example c.example",
                        "source-5 d.example d.example", "source-6 WWW.F.example:8443 f.example:8443",
                        "source-7 戊 e.example"})
        << QStringList();
    // Search was asked for but nothing can be shown, so a warning is put in front of those the
    // answer brought along.
    QTest::newRow("search without sources")
        << true << QByteArray("{}") << QString() << QStringList({QStringLiteral("局限一")}) << QStringList()
        << QStringList({QStringLiteral("本次Google Search未返回可展示来源。"), QStringLiteral("本地提醒")});
}

void TstAiGeminiParsing::trend_notice_and_sources() {
    QFETCH(bool, search);
    QFETCH(QByteArray, patch);
    QFETCH(QString, citations);
    QFETCH(QStringList, limitations);
    QFETCH(QStringList, sources);
    QFETCH(QStringList, warnings);
    const AnalysisRequest request = request_for(MODULE_TREND, 0, search);
    const auto annotations = citations.isEmpty()
                                 ? std::vector<GeminiCitationAnnotation>()
                                 : GeminiAnalysisProvider::_citation_annotations(answer_json(citations));
    Json data = report_data(MODULE_TREND, patch);
    const AnalysisReport report =
        GeminiAnalysisProvider::_map_report(data, Json::object(), request, {}, QStringLiteral("m"), annotations);
    QCOMPARE(report.limitations(), limitations);
    QStringList got;
    for (const AnalysisGroundingSource& s : report.grounding_sources()) {
        got.append(s.source_id() + u' ' + s.title() + u' ' + s.domain());
        QCOMPARE(s.cited_sections(), QStringList({QStringLiteral("报告正文")}));
        // The time depends on the clock, so only the UTC suffix can be compared.
        QVERIFY(s.retrieved_at().endsWith(u'Z'));
    }
    QCOMPARE(got, sources);
    // An empty column stands for the canonical warning alone. QFETCH made a local copy, so
    // changing it here does not touch the table.
    if (warnings.isEmpty()) warnings = {QStringLiteral("本地提醒")};
    QCOMPARE(report.warnings(), warnings);
    QCOMPARE(report.metadata().at("mock_status").get<std::string>(), std::string("gemini-real"));
    QCOMPARE(report.metadata().at("google_search").get<bool>(), search);
}

void TstAiGeminiParsing::safe_hex_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    // Spaces are trimmed before the check. The colour differs from the fallback #8B6B57 in its
    // last digit alone, so a value that was wrongly replaced would still be noticed.
    QTest::newRow("lower upper-cased") << QByteArray(R"(" #8b6b5a ")") << "#8B6B5A";
    QTest::newRow("three digits") << QByteArray(R"("#abc")") << "#8B6B57";
    QTest::newRow("no hash") << QByteArray(R"("A1B2C3")") << "#8B6B57";
    QTest::newRow("other letters") << QByteArray(R"("#GGHHII")") << "#8B6B57";
    // The last character is a full-width six. It is a digit in Unicode but not in a CSS colour, so
    // the pattern has to accept ASCII digits and letters alone.
    QTest::newRow("full-width digit") << QByteArray(R"("#12345６")") << "#8B6B57";
    QTest::newRow("null") << QByteArray("null") << "#8B6B57";
}

void TstAiGeminiParsing::safe_hex() {
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    QCOMPARE(GeminiAnalysisProvider::_safe_hex(parse_json(value)), expected);
}

void TstAiGeminiParsing::safe_http_url_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("safe");
    QTest::newRow("https") << "https://a.example/x" << true;
    QTest::newRow("upper scheme") << "HTTP://a.example" << true;
    QTest::newRow("ftp") << "ftp://a.example/" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    // The scheme is right but nothing stands between the second and third slash, so the host is
    // empty. The row after it has a host but no scheme; both parts are required.
    QTest::newRow("no host") << "https:///path" << false;
    QTest::newRow("relative") << "//a.example/x" << false;
}

void TstAiGeminiParsing::safe_http_url() {
    QFETCH(QString, url);
    QFETCH(bool, safe);
    QCOMPARE(GeminiAnalysisProvider::_safe_http_url(url), safe);
}

void TstAiGeminiParsing::fingerprint_is_python_compatible() {
    // The values are chosen to strain the serialisation: quotes that must be escaped, Chinese text
    // that must stay raw, a space in a file name, a nested list and a boolean. The hash covers
    // bytes, so any change in spacing, escaping or key order gives another fingerprint.
    AnalysisRequestFields fields;
    fields.module_key = MODULE_TREND;
    fields.text_inputs = {{QStringLiteral("notes"), QStringLiteral("通勤\"托特")},
                          {QStringLiteral("generated_at"), QStringLiteral("2026-12-15T08:00:00Z")}};
    fields.image_paths = {QStringLiteral("/x/a.png"), QStringLiteral("/y/b 图.jpg")};
    fields.selections = {{QStringLiteral("dims"), {QStringLiteral("shape"), QStringLiteral("color")}}};
    fields.model_profile = QStringLiteral("deep");
    fields.use_google_search = true;
    // sha256 of Python's json.dumps(..., sort_keys=True, ensure_ascii=False) of the same map.
    QCOMPARE(GeminiAnalysisProvider::_fingerprint(AnalysisRequest(fields)),
             QStringLiteral("3de9fbae449cf31a0b34ebf6736211072fb7a26687febdc50a3974987784795e"));
}

QTEST_GUILESS_MAIN(TstAiGeminiParsing)
#include "tst_ai_gemini_parsing.moc"
