/*
 * Turns a compact trend response into a finished analysis report in two steps. from_mapping checks
 * the JSON strictly and copies it into typed trend items, throwing at the first bad field.
 * map_trend then joins those items with the research sources and the request: it keeps only source
 * ids that the research knows, links trends and sources in both directions, and fills gaps with
 * fallback texts. Nothing is stored between calls, so all state passes through the arguments and
 * the returned objects.
 */
#include "ai/services/gemini_response_trend.h"

#include <QDateTime>

#include "ai/services/gemini_analysis_provider.h"
#include "core/text.h"

namespace qimu {

namespace {

GeminiAnalysisError trend_error(const QString& message) {
    return GeminiAnalysisError(message, QStringLiteral("schema"));
}

// Null means that the key is absent; a key holding JSON null still gives a pointer. The pointer
// refers into map and must not outlive it.
const Json* member(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Absent and blank values raise the same error, and what comes back is already stripped, so
// callers can compare it directly.
QString text_rule(const Json* value, const QString& field) {
    const QString text = value ? python_strip(json_loose_text(*value)) : QString();
    if (text.isEmpty()) throw trend_error(QStringLiteral("Gemini 趋势结构化字段 ") + field + QStringLiteral(" 为空。"));
    return text;
}

// The prefix only shapes the error text: for the second trend, a blank name is reported as
// trends[2].name.
QString text_field(const Json& map, const char* key, const QString& prefix = {}) {
    return text_rule(member(map, key), prefix + QString::fromLatin1(key));
}

// The value must be an array, and each item must hold text, so a single blank item rejects the
// response. An empty array passes, which is why map_trend tests several lists for emptiness.
QStringList list_field(const Json& map, const char* key, const QString& prefix = {}) {
    const QString field = prefix + QString::fromLatin1(key);
    const Json* value = member(map, key);
    if (!value || !value->is_array())
        throw trend_error(QStringLiteral("Gemini 趋势结构化字段 ") + field + QStringLiteral(" 类型无效。"));
    QStringList out;
    for (const Json& item : *value) out.append(text_rule(&item, field));
    return out;
}

QStringList unique(const QStringList& values) {
    QStringList out;
    for (const QString& v : values) {
        const QString text = python_strip(v);
        if (!text.isEmpty() && !out.contains(text)) out.append(text);
    }
    return out;
}

}  // namespace

// Reads fields in a fixed order and stops at the first fault, so an error names one problem even
// if there are more. A returned report holds two to four trends and three to five summary lines.
CompactTrendReport CompactTrendReport::from_mapping(const Json& value) {
    if (!value.is_object()) throw trend_error(QStringLiteral("Gemini 趋势结构化响应不是对象。"));
    const Json* trends = member(value, "trends");
    if (!trends || !trends->is_array() || trends->size() < 2 || trends->size() > 4)
        throw trend_error(QStringLiteral("Gemini 趋势结构化响应必须包含 2～4 个趋势。"));

    CompactTrendReport report;
    // Counts from 1 because the number is used in messages and field prefixes.
    int number = 0;
    for (const Json& trend : *trends) {
        ++number;
        if (!trend.is_object()) throw trend_error(QStringLiteral("Gemini 第 %1 个趋势类型无效。").arg(number));
        const QString prefix = QStringLiteral("trends[%1].").arg(number);
        CompactTrendItem item;
        item.confidence = text_field(trend, "confidence", prefix);
        // An exact match with one of the three levels is needed; outer blanks are already gone at
        // this point.
        if (item.confidence != QStringLiteral("低") && item.confidence != QStringLiteral("中") &&
            item.confidence != QStringLiteral("高"))
            throw trend_error(QStringLiteral("Gemini 第 %1 个趋势置信度无效。").arg(number));
        item.name = text_field(trend, "name", prefix);
        item.judgment = text_field(trend, "judgment", prefix);
        item.signal_list = list_field(trend, "signals", prefix);
        item.reasons = list_field(trend, "reasons", prefix);
        item.audience = text_field(trend, "audience", prefix);
        item.scenarios = list_field(trend, "scenarios", prefix);
        item.development_actions = list_field(trend, "development_actions", prefix);
        item.risks = list_field(trend, "risks", prefix);
        item.source_ids = list_field(trend, "source_ids", prefix);
        report.trends.push_back(std::move(item));
    }
    report.summary = list_field(value, "summary");
    if (report.summary.size() < 3 || report.summary.size() > 5)
        throw trend_error(QStringLiteral("Gemini 趋势摘要必须包含 3～5 项。"));
    report.title = text_field(value, "title");
    report.opportunities = list_field(value, "opportunities");
    report.validation_plan = list_field(value, "validation_plan");
    report.limitations = list_field(value, "limitations");
    return report;
}

// Walks the trends once, building a section, an evidence item, a matrix row and a key finding for
// each, and pooling actions and risks on the way. The sources come after that loop, because their
// cited sections are known only when all trends have been read.
AnalysisReport AnalysisReportMapper::map_trend(const ResearchBundle& research, const CompactTrendReport& compact,
                                               const AnalysisRequest& request, const QString& model_id,
                                               const QString& model_display_name, const QString& input_fingerprint,
                                               const Json& usage_summary) {
    QStringList known_ids;
    for (const ResearchSource& source : research.sources) known_ids.append(source.source_id);
    // Parallel to research.sources and known_ids: a position found in known_ids is also the index
    // here. The entry lists the names of the trends that cite that source.
    std::vector<QStringList> citing(research.sources.size());

    AnalysisReportFields f;
    QStringList invalid_ids, action_pool, risk_pool, names, borrowable;
    int number = 0;
    for (const CompactTrendItem& trend : compact.trends) {
        ++number;
        QStringList valid;
        // With sources S1 and S2, a trend citing S2, S2 and S9 ends with S2 once in valid, its
        // name under the second entry of citing, and S9 in invalid_ids. An unknown id does not
        // reject the trend.
        for (const QString& id : trend.source_ids) {
            const qsizetype at = known_ids.indexOf(id);
            if (at < 0) {
                invalid_ids.append(id);
            } else if (!valid.contains(id)) {
                valid.append(id);
                // The name test matters when two trends share a name, which would otherwise be
                // listed twice for one source.
                if (!citing[size_t(at)].contains(trend.name)) citing[size_t(at)].append(trend.name);
            }
        }
        const QString note =
            QStringLiteral("来源编号：") + (valid.isEmpty() ? QStringLiteral("无") : valid.join(QStringLiteral("、")));

        AnalysisSectionFields s;
        s.key = QStringLiteral("trend_research_%1").arg(number);
        s.title = trend.name;
        s.summary = trend.judgment;
        s.findings = trend.signal_list;
        s.evidence = trend.reasons + QStringList{note};
        // The audience comes first, then one entry per scenario, each with its own label, since
        // both kinds share this list.
        s.examples = {QStringLiteral("适用人群：") + trend.audience};
        for (const QString& scenario : trend.scenarios) s.examples.append(QStringLiteral("适用场景：") + scenario);
        s.recommendations = trend.development_actions;
        s.risks = trend.risks;
        s.confidence = trend.confidence;
        f.sections.emplace_back(s);

        AnalysisEvidenceItemFields e;
        e.evidence_id = QStringLiteral("trend-%1").arg(number);
        // One valid source is enough for google_search; with none, the trend is marked as an
        // inference.
        e.evidence_type = valid.isEmpty() ? QStringLiteral("research_inference") : QStringLiteral("google_search");
        e.image_index = nullptr;
        e.visible_fact = trend.judgment;
        e.confidence = trend.confidence;
        // Valid source ids are added after the reasons, so this list mixes sentences and ids.
        e.related_findings = trend.reasons + valid;
        f.evidence_items.emplace_back(AnalysisEvidenceItem(e));

        // Takes only the first risk and the first action of the trend. Either list may be empty,
        // and calling first() on an empty list is not allowed, hence the fallback texts.
        f.opportunity_matrix.push_back({trend.name, trend.confidence, trend.judgment,
                                        trend.risks.isEmpty() ? QStringLiteral("需继续验证") : trend.risks.first(),
                                        trend.confidence,
                                        trend.development_actions.isEmpty() ? QStringLiteral("先完成小样验证")
                                                                            : trend.development_actions.first()});
        f.key_findings.append(trend.name + QStringLiteral("：") + trend.judgment + QStringLiteral("（") + note +
                              QStringLiteral("）"));
        action_pool += trend.development_actions;
        risk_pool += trend.risks;
        names.append(trend.name);
        // One signal per trend, the first, goes into the brand alignment below.
        if (!trend.signal_list.isEmpty()) borrowable.append(trend.signal_list.first());
    }

    QStringList warnings = research.warnings;
    if (!invalid_ids.isEmpty()) {
        // Repeats are dropped and the ids sorted by code point, so the warning reads the same
        // whatever order the trends named them in.
        QStringList sorted = unique(invalid_ids);
        std::sort(sorted.begin(), sorted.end(), code_point_less);
        warnings.append(QStringLiteral("已删除不存在的来源编号：") + sorted.join(QStringLiteral("、")) +
                        QStringLiteral("。"));
    }
    // Every research source is listed, cited or not. One without a citing trend gets the general
    // label 联网研究 in place of trend names.
    for (size_t i = 0; i < research.sources.size(); ++i) {
        const ResearchSource& source = research.sources[i];
        AnalysisGroundingSourceFields g;
        g.source_id = source.source_id;
        g.title = source.title;
        g.domain = source.domain;
        g.url = source.url;
        g.cited_sections = citing[i].isEmpty() ? QStringList{QStringLiteral("联网研究")} : citing[i];
        g.retrieved_at = research.generated_at;
        f.grounding_sources.emplace_back(AnalysisGroundingSource(g));
    }
    QStringList limitations = compact.limitations;
    if (!research.search_performed)
        limitations.append(QStringLiteral("本次联网研究未获得可展示的 Google Search 引用，结论需进一步验证。"));
    const QStringList actions = unique(action_pool);
    const QStringList risks = unique(risk_pool);

    QStringList dimensions = request.selected_dimensions();
    // The second place to look, used when selected_dimensions() is empty. If this is empty too,
    // the scope below shows 包型款式.
    if (dimensions.isEmpty()) dimensions = request.selection(QStringLiteral("dimensions")).value_or(QStringList());
    QStringList labels;
    for (const QString& key : dimensions) {
        const auto it = TREND_DIMENSION_LABELS.find(key);
        // A key without a label is shown as it is, so no chosen dimension disappears from the
        // scope.
        labels.append(it == TREND_DIMENSION_LABELS.end() ? key : it->second);
    }
    // The date range wins, then the text input, then the three-month default. The result goes into
    // both scope and metadata, so the two agree.
    QString time_range = python_strip(request.date_range());
    if (time_range.isEmpty()) time_range = python_strip(request.text_input(QStringLiteral("time_range")));
    if (time_range.isEmpty()) time_range = QStringLiteral("近 3 个月");
    QString focus = python_strip(request.focus());
    if (focus.isEmpty()) focus = python_strip(request.text_input(QStringLiteral("focus")));

    f.module_key = MODULE_TREND;
    f.module_title = MODULE_TITLES.at(MODULE_TREND);
    // A copy of the finished list, so it has to stay after the trend loop.
    f.dimension_sections = f.sections;
    f.provider_id = GEMINI_ANALYSIS_PROVIDER_ID;
    f.input_fingerprint = input_fingerprint;
    f.report_title = compact.title;
    // Only the forecast mode gives 趋势预测; any other value, an empty one included, is titled as
    // market analysis.
    f.analysis_type =
        request.analysis_mode() == TREND_ANALYSIS_FORECAST ? QStringLiteral("趋势预测") : QStringLiteral("市场分析");
    f.scope = Json::object();
    f.scope["时间范围"] = to_std(time_range);
    f.scope["分析维度"] = to_std(labels.isEmpty() ? QStringLiteral("包型款式") : labels.join(QStringLiteral("、")));
    f.scope["关注点"] = to_std(focus);
    f.generated_at = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    f.executive_summary = compact.summary;
    // Pooled trend actions are preferred; the opportunities stand in when no trend named an
    // action.
    f.design_recommendations = actions.isEmpty() ? compact.opportunities : actions;
    f.concept_directions = names;
    f.risks = risks.isEmpty() ? QStringList{QStringLiteral("需结合打样与市场反馈复核。")} : risks;
    f.validation_plan = compact.validation_plan;
    f.limitations = unique(limitations);
    f.brand_context = request.brand_context();
    // The compact form has no alignment of its own, so this is put together from the summary,
    // opportunities, first signals, risks and actions. Its fallback for missing risks is a
    // different sentence from the one in f.risks.
    f.brand_alignment.emplace(compact.summary, compact.opportunities, borrowable,
                              risks.isEmpty() ? QStringList{QStringLiteral("避免直接复制竞品标志性结构。")} : risks,
                              actions.isEmpty() ? compact.opportunities : actions);
    Json metadata = Json::object();
    metadata["analysis_mode"] =
        to_std(request.analysis_mode().isEmpty() ? TREND_ANALYSIS_MARKET : request.analysis_mode());
    metadata["time_range"] = to_std(time_range);
    metadata["image_count"] = 0;
    metadata["mock_status"] = "gemini-real-two-stage";
    // Tells whether a search took place, while search_requested is fixed to true; a report can
    // therefore show a search that was asked for but not performed.
    metadata["google_search"] = research.search_performed;
    metadata["search_requested"] = true;
    metadata["model_profile"] = to_std(request.model_profile());
    metadata["request_id"] = to_std(request.request_id());
    metadata["pipeline"] = "research_then_structure";
    f.metadata = std::move(metadata);
    f.provider_display_name = GEMINI_ANALYSIS_PROVIDER_DISPLAY_NAME;
    f.model_id = model_id;
    f.model_display_name = model_display_name;
    f.warnings = unique(warnings);
    // A usage value that is not an object, such as null, becomes an empty object, so this field
    // has one shape.
    f.usage_summary = usage_summary.is_object() ? usage_summary : Json::object();
    f.is_mock = false;
    f.mock_disclaimer.clear();
    f.provider_disclaimer = QStringLiteral("Gemini 两阶段真实分析结果；市场判断仍需结合打样、测试与业务数据复核。");
    // The fields are moved into the report, so f must not be read after this.
    return AnalysisReport(std::move(f));
}

}  // namespace qimu
