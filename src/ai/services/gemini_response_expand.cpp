/*
 * Turns a compact Gemini answer into the full report structure, then validates it and maps it to a
 * report. Control runs from the raw body to JSON, through the expansion when the JSON is still
 * compact, and on to validation, citations and the final report. The expansion reads the findings
 * first and reuses them for sections, image learnings, fallback evidence and the trend matrix,
 * while actions and risks gather in two shared pools that are deduplicated once near the end.
 * Selling-point data gets one more pass, done in place, that enforces three differing points. A
 * broken content rule ends in a thrown schema error.
 */
#include <set>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_schemas.h"
#include "core/text.h"

namespace qimu {

namespace {

const QString DISCLAIMER = QStringLiteral("Gemini 真实分析结果；结论需结合打样、测试与业务数据复核。");
// Stands in when no finding or section names a risk, so the report's risk list is not left empty.
// The next constant does the same for the avoid_copying list.
const QString EMPTY_RISKS = QStringLiteral("需结合打样与市场反馈复核。");
const QString EMPTY_AVOID = QStringLiteral("避免将有限样本推断为完整市场事实。");

const QStringList HOT_PRODUCT_BOUNDARY_LINES = {
    QStringLiteral("观察边界：报告中的图片证据属于可见事实，爆款潜力属于合理推断；以下项目属于图片无法确认。"),
    QStringLiteral("单张外观图无法确认内部结构。"),
    QStringLiteral("无法确认真实皮料成分。"),
    QStringLiteral("无法确认实际重量与生产成本。"),
    QStringLiteral("无法确认耐磨、防水、承重等性能。"),
    QStringLiteral("无法确认真实销量和市场转化。"),
};

// Only builds the error; callers must write throw themselves. The explicit throws below all go
// through it, so they share the "schema" tag.
GeminiAnalysisError schema_error(const QString& message) {
    return GeminiAnalysisError(message, QStringLiteral("schema"));
}

using P = GeminiAnalysisProvider;

// Starts from Json::array() because a default Json is null: an empty list must come out as [] and
// not as null.
Json text_list(const QStringList& values) {
    Json out = Json::array();
    for (const QString& v : values) out.push_back(to_std(v));
    return out;
}

// Strips each text, drops blanks and keeps the first of any repeats in its original place: {" a",
// "b", "a", ""} becomes {"a", "b"}. The order therefore still shows which source was added first.
QStringList unique(const QStringList& values) {
    QStringList out;
    for (const QString& v : values) {
        const QString text = python_strip(v);
        if (!text.isEmpty() && !out.contains(text)) out.append(text);
    }
    return out;
}

// The request's own field wins; one that holds only whitespace counts as empty and falls back to
// the text input of the given name.
QString request_value(const QString& own, const AnalysisRequest& request, const QString& input) {
    const QString value = python_strip(own);
    return value.isEmpty() ? python_strip(request.text_input(input)) : value;
}

Json integer_list(const QList<long long>& values) {
    Json out = Json::array();
    for (long long v : values) out.push_back(v);
    return out;
}

// One entry of key_findings, read once so that the later steps can share it without parsing the
// JSON again.
struct Finding {
    QString title, judgment, confidence;
    QStringList evidence, actions, risks;
    QList<long long> image_indices;
    // The raw object is kept because trend sections also need its "example" field, which is
    // required only there.
    Json source;
};

}  // namespace

// Builds the full report data from whichever compact shape arrived. The shape is chosen first,
// then required fields and minimum counts are checked, and only then is content read, since later
// steps rely on those counts.
Json GeminiAnalysisProvider::_expand_compact_data(const Json& compact, const AnalysisRequest& request,
                                                  const std::vector<PreparedGeminiImage>& images) {
    const QString module = request.module_key();
    // Brand and selling-point answers may come in a shape of their own, recognised by one marker
    // field. They are handed over before the generic checks; without the marker the same modules
    // go through the generic path below.
    if (module == MODULE_BRAND && compact.contains("dimensions"))
        return _expand_brand_transfer_data(compact, request, images);
    if (module == MODULE_SELLING_POINTS && compact.contains("product_positioning"))
        return _expand_selling_transfer_data(compact, request, images);
    const bool trend = module == MODULE_TREND;
    // Outside the trend module, an answer without "sections" is taken as the multimodal shape,
    // where the findings themselves become the sections. A missing "sections" is therefore not an
    // error in itself here; it selects which schema supplies the required names.
    const bool multimodal = !trend && !compact.contains("sections");
    const Json schema = multimodal ? compact_multimodal_analysis_schema(module)
                                   : compact_analysis_schema(module, request.analysis_mode());
    // Names are collected before throwing so that one error lists all the missing fields.
    QStringList missing;
    for (const Json& name : schema.value("required", Json::array()))
        if (!compact.contains(name.get<std::string>())) missing.append(from_std(name.get<std::string>()));
    if (!missing.isEmpty())
        throw schema_error(QStringLiteral("Gemini 紧凑响应缺少字段：") + missing.join(QStringLiteral("、")) +
                           QStringLiteral("。"));

    const std::vector<Json> finding_maps = _objects(compact, QStringLiteral("key_findings"));
    QStringList summaries;
    std::vector<Json> section_maps;
    // The same key holds plain strings for trend answers and objects for the other sectioned
    // shape, so each is read with its own helper.
    if (trend)
        summaries = _strings(compact, QStringLiteral("sections"));
    else if (!multimodal)
        section_maps = _objects(compact, QStringLiteral("sections"));
    // Stays 0 for the multimodal shape, which is why the check below exempts it from the section
    // minimum. For trend answers the minimum of three also guarantees that summaries.last()
    // further down has an element.
    const size_t wire_sections = trend ? size_t(summaries.size()) : section_maps.size();
    if (finding_maps.size() < 3 || (!multimodal && wire_sections < 3))
        throw schema_error(QStringLiteral("Gemini 紧凑响应内容不完整。"));

    std::vector<Finding> findings;
    QStringList key_findings, recommendation_pool, risk_pool;
    for (const Json& map : finding_maps) {
        Finding f;
        f.title = _required_string(map, QStringLiteral("title"));
        f.judgment = _required_string(map, QStringLiteral("judgment"));
        f.confidence = _required_string(map, QStringLiteral("confidence"));
        f.evidence = _strings(map, QStringLiteral("evidence"));
        f.actions = _strings(map, QStringLiteral("development_actions"));
        f.risks = _strings(map, QStringLiteral("risks"));
        f.image_indices = _integers(map.value("image_indices", Json()));
        f.source = map;
        // Gives one line such as "title：judgment（依据：first；second）", with the evidence folded into
        // the finding.
        key_findings.append(f.title + QStringLiteral("：") + f.judgment + QStringLiteral("（依据：") +
                            f.evidence.join(QStringLiteral("；")) + QStringLiteral("）"));
        recommendation_pool += f.actions;
        risk_pool += f.risks;
        findings.push_back(std::move(f));
    }

    Json sections = Json::array();
    if (trend) {
        int i = 0;
        // There is one section per finding, not per summary. With three summaries and five
        // findings, sections 4 and 5 repeat the third summary; summaries beyond the number of
        // findings are not used.
        for (const Finding& f : findings) {
            ++i;
            Json s = Json::object();
            s["key"] = to_std(QStringLiteral("trend_section_%1").arg(i));
            s["title"] = to_std(f.title);
            s["summary"] = to_std(i <= summaries.size() ? summaries.at(i - 1) : summaries.last());
            s["findings"] = text_list({f.judgment});
            s["evidence"] = text_list(f.evidence);
            s["examples"] = text_list({_required_string(f.source, QStringLiteral("example"))});
            s["recommendations"] = text_list(f.actions);
            s["risks"] = text_list(f.risks);
            s["confidence"] = to_std(f.confidence);
            s["related_image_indices"] = Json::array();
            sections.push_back(std::move(s));
        }
    } else {
        const std::vector<Json>& wire = multimodal ? finding_maps : section_maps;
        int i = 0;
        for (const Json& map : wire) {
            ++i;
            Json s = Json::object();
            s["key"] = to_std(module + QStringLiteral("_section_%1").arg(i));
            s["title"] = to_std(_required_string(map, QStringLiteral("title")));
            const QString summary =
                _required_string(map, multimodal ? QStringLiteral("judgment") : QStringLiteral("summary"));
            s["summary"] = to_std(summary);
            s["findings"] = text_list(multimodal ? QStringList{summary} : _strings(map, QStringLiteral("findings")));
            s["evidence"] = text_list(_strings(map, QStringLiteral("evidence")));
            s["examples"] = text_list(multimodal ? QStringList() : _strings(map, QStringLiteral("examples")));
            const QStringList recommendations =
                _strings(map, multimodal ? QStringLiteral("development_actions") : QStringLiteral("recommendations"));
            const QStringList risks = _strings(map, QStringLiteral("risks"));
            s["recommendations"] = text_list(recommendations);
            s["risks"] = text_list(risks);
            s["confidence"] = to_std(_required_string(map, QStringLiteral("confidence")));
            s["related_image_indices"] = integer_list(_integers(map.value("image_indices", Json())));
            // In the multimodal shape these are the same entries the findings loop already pooled.
            // The doubles do no harm because unique() runs on both pools before they are used.
            recommendation_pool += recommendations;
            risk_pool += risks;
            sections.push_back(std::move(s));
        }
    }

    Json cases = Json::array();
    Json evidence_items = Json::array();
    for (const Json& map : _objects(compact, QStringLiteral("image_evidence"))) {
        long long index = 0;
        // A missing or null image_index leaves index at 0, which is then looked up like any other
        // number and rejected if no image carries it.
        if (const auto it = map.find("image_index"); it != map.end() && !it->is_null()) {
            // A number that cannot be read as whole is reported again as a schema error that
            // quotes the offending value.
            try {
                index = whole_number(*it);
            } catch (const AnalysisError&) {
                throw schema_error(QStringLiteral("Gemini 图片证据编号不是整数：") + json_value_text(*it));
            }
        }
        const PreparedGeminiImage* image = nullptr;
        // The loop has no break, so if two images shared an index the later one would be used.
        // Iterating by reference matters: the pointer must refer to the element in images, not to
        // a loop copy.
        for (const PreparedGeminiImage& candidate : images)
            if (candidate.image_index() == index) image = &candidate;
        if (!image) throw schema_error(QStringLiteral("Gemini 图片证据编号无效：%1").arg(index));

        const QStringList facts = _strings(map, QStringLiteral("visible_facts"));
        QStringList learnings;
        // Learnings given by the answer win. Otherwise they are the judgments of findings that
        // cite this image, and if none cites it, the visible facts themselves.
        if (map.contains("learnings")) {
            learnings = _strings(map, QStringLiteral("learnings"));
        } else {
            for (const Finding& f : findings)
                if (f.image_indices.contains(index)) learnings.append(f.judgment);
            if (learnings.isEmpty()) learnings = facts;
        }
        Json c = Json::object();
        c["title"] = to_std(QStringLiteral("图片 %1 · ").arg(index) + image->filename());
        c["image_index"] = index;
        c["observed_signals"] = text_list(facts);
        c["learnings"] = text_list(learnings);
        c["limitations"] = text_list(_strings(map, QStringLiteral("uncertainties")));
        cases.push_back(std::move(c));
        int j = 0;
        for (const QString& fact : facts) {
            Json e = Json::object();
            // The second fact of image 3 gets the id "image-3-fact-2"; j starts again for each
            // entry of image_evidence.
            e["evidence_id"] = to_std(QStringLiteral("image-%1-fact-%2").arg(index).arg(++j));
            e["evidence_type"] = "visible_image_fact";
            e["image_index"] = index;
            e["filename"] = to_std(image->filename());
            e["visible_fact"] = to_std(fact);
            e["confidence"] = "高";
            e["related_findings"] = text_list(learnings);
            evidence_items.push_back(std::move(e));
        }
    }
    // With no image facts at all, the evidence texts of the findings fill the list instead, under
    // ids such as "text-1-2". The items keep the same keys as image evidence, with a null index
    // and an empty filename.
    if (evidence_items.empty()) {
        int i = 0;
        for (const Finding& f : findings) {
            ++i;
            int j = 0;
            for (const QString& text : f.evidence) {
                Json e = Json::object();
                e["evidence_id"] = to_std(QStringLiteral("text-%1-%2").arg(i).arg(++j));
                e["evidence_type"] = "user_input_or_search";
                e["image_index"] = nullptr;
                e["filename"] = "";
                e["visible_fact"] = to_std(text);
                e["confidence"] = to_std(f.confidence);
                e["related_findings"] = text_list({f.judgment});
                evidence_items.push_back(std::move(e));
            }
        }
    }

    const QStringList opportunities = _strings(compact, QStringLiteral("opportunities"));
    // Pooled actions come before opportunities, so a text found in both keeps its earlier place.
    const QStringList recommendations = unique(recommendation_pool + opportunities);
    const QStringList risks = unique(risk_pool);

    // The user's own direction takes precedence. After it the forecast mode is tested before the
    // trend module, otherwise a trend forecast would be labelled as market analysis.
    QString analysis_type = python_strip(request.text_input(QStringLiteral("direction")));
    if (analysis_type.isEmpty()) {
        if (request.analysis_mode() == TREND_ANALYSIS_FORECAST)
            analysis_type = QStringLiteral("趋势预测");
        else if (trend)
            analysis_type = QStringLiteral("市场分析");
        else
            analysis_type = MODULE_TITLES.at(module);
    }
    const QStringList summary = _strings(compact, QStringLiteral("executive_summary"));

    Json data = Json::object();
    data["report_title"] = to_std(_required_string(compact, QStringLiteral("report_title")));
    data["module_type"] = to_std(module);
    data["analysis_type"] = to_std(analysis_type);
    Json scope = Json::object();
    scope["date_range"] = to_std(request_value(request.date_range(), request, QStringLiteral("time_range")));
    scope["target_season"] = to_std(request_value(request.target_season(), request, QStringLiteral("target_season")));
    scope["focus"] = to_std(request_value(request.focus(), request, QStringLiteral("focus")));
    scope["dimensions"] = to_std(request.selected_dimensions().join(QStringLiteral("、")));
    data["scope"] = std::move(scope);
    data["executive_summary"] = text_list(summary);
    data["key_findings"] = text_list(key_findings);
    data["sections"] = std::move(sections);
    data["case_studies"] = std::move(cases);
    data["evidence_items"] = std::move(evidence_items);
    data["design_recommendations"] = text_list(recommendations);
    data["concept_directions"] = text_list(opportunities);
    data["risks"] = text_list(risks.isEmpty() ? QStringList{EMPTY_RISKS} : risks);
    data["validation_plan"] = text_list(_strings(compact, QStringLiteral("validation_plan")));
    QStringList limitations = _strings(compact, QStringLiteral("limitations"));
    data["provider_disclaimer"] = to_std(DISCLAIMER);
    data["grounding_sources"] = Json::array();
    Json alignment = Json::object();
    alignment["strengths"] = text_list(summary);
    alignment["difference_opportunities"] = text_list(opportunities);
    alignment["borrowable"] = text_list(recommendations);
    alignment["avoid_copying"] = text_list(risks.isEmpty() ? QStringList{EMPTY_AVOID} : risks);
    alignment["executable_actions"] = text_list(recommendations);
    data["brand_alignment"] = std::move(alignment);

    if (trend) {
        Json matrix = Json::array();
        // Takes at most the first six findings, in the order of the answer. Strength and
        // confidence both come from the finding's confidence.
        for (size_t i = 0; i < findings.size() && i < 6; ++i) {
            const Finding& f = findings[i];
            matrix.push_back(
                Json{{"name", to_std(f.title)},
                     {"strength", to_std(f.confidence)},
                     {"opportunity", to_std(f.judgment)},
                     {"risk", to_std(f.risks.isEmpty() ? QStringLiteral("需进一步验证") : f.risks.first())},
                     {"confidence", to_std(f.confidence)},
                     {"action", to_std(f.actions.isEmpty() ? QStringLiteral("先进行小样验证") : f.actions.first())}});
        }
        data["opportunity_matrix"] = std::move(matrix);
        data["color_palette"] = Json::array();
    }
    // Fields present in the compact answer replace what was computed above, so a supplied
    // opportunity_matrix overrides the derived one. This copy must come before the selling-point
    // pass, which reads supporting_selling_points, method_chain and claim_warnings from data.
    for (const char* key : {"opportunity_matrix", "color_palette", "priority_actions", "scores", "candidate_names",
                            "method_chain", "supporting_selling_points", "claim_warnings"})
        if (const auto it = compact.find(key); it != compact.end()) data[key] = *it;

    // Hot-product reports always say what a single outside photo cannot show.
    if (module == MODULE_HOT_PRODUCT) limitations = unique(limitations + HOT_PRODUCT_BOUNDARY_LINES);
    data["limitations"] = text_list(limitations);
    if (module == MODULE_SELLING_POINTS) _apply_supporting_selling_points(data);
    return data;
}

// Checks the supporting points and rewrites three fields of the given object. All the schema
// checks come before the first write, so a rejected answer leaves the object unchanged.
void GeminiAnalysisProvider::_apply_supporting_selling_points(Json& expanded) {
    static const char* const FIELDS[] = {
        "angle", "title", "explanation", "mechanism", "consumer_benefit", "verification_needed"};
    // The contains test comes first because operator[] on a non-const object would insert a null
    // entry for a missing key.
    const Json* points = expanded.is_object() && expanded.contains("supporting_selling_points")
                             ? &expanded["supporting_selling_points"]
                             : nullptr;
    if (!points || !points->is_array() || points->size() < 3)
        throw schema_error(QStringLiteral("新款卖点响应必须包含三个结构化支撑卖点。"));
    int number = 0;
    // Each point is checked, even those past the third that are later dropped: four points with an
    // incomplete fourth are rejected.
    for (const Json& point : *points) {
        ++number;
        bool complete = point.is_object();
        // The test of complete stands first so that value() is not called on a point that is no
        // object, which would throw a type error of its own.
        for (const char* key : FIELDS)
            complete = complete && !python_strip(json_loose_text(point.value(key, Json()))).isEmpty();
        if (!complete) throw schema_error(QStringLiteral("新款卖点第 %1 个支撑卖点字段不完整。").arg(number));
    }
    // A copy of the first three points, so it stays valid when the array in expanded is replaced
    // at the end.
    const Json kept(points->begin(), points->begin() + 3);
    const auto field = [](const Json& point, const char* key) { return json_loose_text(point.at(key)); };
    // Returns the three stripped values sorted, with repeats kept. Sorting puts equal values side
    // by side, so comparing neighbours finds any repeated pair.
    const auto distinct = [&](const char* key) {
        QStringList values;
        for (const Json& point : kept) values.append(python_strip(field(point, key)));
        std::sort(values.begin(), values.end());
        return values;
    };
    // The expected list is written in sort order (场 U+573A, 材 U+6750, 结 U+7ED3), not in reading
    // order. Each angle must occur exactly once; rearranging the literals would make every answer
    // fail.
    if (distinct("angle") !=
        QStringList({QStringLiteral("场景情绪"), QStringLiteral("材质视觉"), QStringLiteral("结构功能")}))
        throw schema_error(QStringLiteral("三个支撑卖点必须覆盖材质视觉、结构功能、场景情绪。"));
    for (const char* key : {"title", "mechanism", "consumer_benefit"}) {
        const QStringList values = distinct(key);
        if (values.at(0) == values.at(1) || values.at(1) == values.at(2))
            throw schema_error(QStringLiteral("三个支撑卖点不得重复表达同一角度。"));
    }
    for (const Json& point : kept) {
        const QString verification = field(point, "verification_needed");
        // Matches anywhere inside the text, so "材质已确认" is refused as well as the bare phrase.
        for (const char* claim : {"无需验证", "不需验证", "已确认"})
            if (verification.contains(QString::fromUtf8(claim)))
                throw schema_error(QStringLiteral("支撑卖点的待验证项不能声明无需验证或已确认。"));
    }

    // Steps already labelled as supporting points are left out, as are entries that are not
    // objects. One fresh step is appended below, so running this again on its own result does not
    // pile up duplicates.
    Json chain = Json::array();
    if (const auto it = expanded.find("method_chain"); it != expanded.end() && it->is_array())
        for (const Json& step : *it)
            if (step.is_object() && !json_loose_text(step.value("label", Json())).contains(QStringLiteral("支撑卖点")))
                chain.push_back(step);
    QStringList lines, warnings;
    if (const auto it = expanded.find("claim_warnings"); it != expanded.end() && it->is_array())
        for (const Json& item : *it) warnings.append(json_loose_text(item));
    for (const Json& point : kept) {
        lines.append(field(point, "angle") + QStringLiteral("｜") + field(point, "title") + QStringLiteral("；说明：") +
                     field(point, "explanation") + QStringLiteral("；机制：") + field(point, "mechanism") +
                     QStringLiteral("；消费者收益：") + field(point, "consumer_benefit") +
                     QStringLiteral("；待验证：") + field(point, "verification_needed"));
        // Each point adds its open check as a warning, "title：verification". Existing warnings
        // come first, and unique() removes exact repeats.
        warnings.append(python_strip(field(point, "title")) + QStringLiteral("：") +
                        python_strip(field(point, "verification_needed")));
    }
    chain.push_back(Json{{"label", "支撑卖点"}, {"content", text_list(lines)}});
    expanded["method_chain"] = std::move(chain);
    expanded["supporting_selling_points"] = kept;
    expanded["claim_warnings"] = text_list(unique(warnings));
}

// The entry point: parses the body, expands it if needed, validates, then maps. Validation follows
// expansion, so both full and compact answers meet the same checks, while citations are read from
// the response and not from the expanded data.
AnalysisReport GeminiAnalysisProvider::parse_response(const QByteArray& body, const AnalysisRequest& request,
                                                      const std::vector<PreparedGeminiImage>& images,
                                                      const QString& model, const QString& api_key) {
    auto [response, data] = _parse_structured_body(body, api_key);
    // A module_type field marks data that is already in full form; the generic expansion sets that
    // field itself.
    if (!data.contains("module_type")) data = _expand_compact_data(data, request, images);
    _validate_structured_data(data, request);
    const auto annotations = _citation_annotations(response);
    return _map_report(data, response, request, images, model, annotations);
}

}  // namespace qimu
