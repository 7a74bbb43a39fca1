/*
 * Expands a brand or a selling-point response from compact JSON into one large report object with
 * shared keys such as sections, case_studies and evidence_items. Both expanders first check the
 * required fields, then read the lists, build the report pieces through the small helpers and
 * assemble the result in a fixed key order. The brand path accepts image references only when they
 * match the prepared images, and gathers what was said about each image so that uncited ones can
 * be reported. The selling path also needs the research text inside the compact object and cuts it
 * into four headed parts. Responses that break the checks here raise an error of kind schema, and
 * no partial report is returned.
 */
#include <QRegularExpression>
#include <algorithm>
#include <map>

#include "ai/services/gemini_analysis_provider.h"
#include "ai/services/gemini_schemas.h"
#include "core/text.h"

// The two stage-B transfer forms: small restructurings of the stage-A research that are expanded
// here into full report data, tied back to the images the research saw.

namespace qimu {

namespace {

const QString DISCLAIMER = QStringLiteral("Gemini 真实分析结果；结论需结合打样、测试与业务数据复核。");
// Matched as substrings, so one short marker covers longer wordings: 无法确认 passes because it
// contains 无法.
const QStringList MATERIAL_MARKERS = {QStringLiteral("推断"),   QStringLiteral("无法"),   QStringLiteral("不能"),
                                      QStringLiteral("不确定"), QStringLiteral("待验证"), QStringLiteral("需验证"),
                                      QStringLiteral("需核对")};
const QString STYLE_HEADING = QStringLiteral("款式可见特征");
const QString SCENE_HEADING = QStringLiteral("场景氛围");
const QString PAIN_HEADING = QStringLiteral("潜在使用痛点");
const QString UNCONFIRMED_HEADING = QStringLiteral("无法确认性能");
// The order is a contract: the selling expander reads the cut parts by position, 0 for style, 1
// for scene, 2 for pain points and 3 for unconfirmed performance. The four headings must stay
// defined above this list, because it copies them during start-up initialisation.
const QStringList RESEARCH_HEADINGS = {STYLE_HEADING, SCENE_HEADING, PAIN_HEADING, UNCONFIRMED_HEADING};

GeminiAnalysisError schema_error(const QString& message) {
    return GeminiAnalysisError(message, QStringLiteral("schema"));
}

// Starting from Json::array() makes an empty list come out as an empty array and not as null;
// integer_list does the same.
Json text_list(const QStringList& values) {
    Json out = Json::array();
    for (const QString& v : values) out.push_back(to_std(v));
    return out;
}

Json integer_list(const QList<long long>& values) {
    Json out = Json::array();
    for (long long v : values) out.push_back(v);
    return out;
}

// Blank items and repeats dropped, the first kept.
QStringList unique(const QStringList& values) {
    QStringList out;
    for (const QString& v : values) {
        // Comparison runs on the stripped text, and that stripped form is what is kept, so items
        // that differ only in outer blanks count as one.
        const QString text = python_strip(v);
        if (!text.isEmpty() && !out.contains(text)) out.append(text);
    }
    return out;
}

// Collects all missing names before throwing, so one error lists them together. Only presence is
// tested: a field that is null or empty passes here and is left to the checks in the expanders. If
// compact is not an object, every required name counts as missing.
void require_fields(const Json& compact, const Json& schema, const QString& message) {
    QStringList missing;
    for (const Json& name : schema.value("required", Json::array()))
        if (!compact.is_object() || !compact.contains(name.get<std::string>()))
            missing.append(from_std(name.get<std::string>()));
    if (!missing.isEmpty()) throw schema_error(message + missing.join(QStringLiteral("、")) + QStringLiteral("。"));
}

// Two is a minimum width, padded with zeros: 3 gives 03, 12 stays 12 and 100 stays 100. Reference
// keys and evidence ids both use it, so they keep the same spelling.
QString two_digits(long long index) { return QStringLiteral("%1").arg(index, 2, 10, QLatin1Char('0')); }

QString case_title(const PreparedGeminiImage& image) {
    return QStringLiteral("图片 %1 · ").arg(image.image_index()) + image.filename();
}

// The request's own focus wins, and the text input named focus is read only when that one is
// blank. The image count is stored as a string, not as a number.
Json transfer_scope(const AnalysisRequest& request, size_t image_count) {
    QString focus = python_strip(request.focus());
    if (focus.isEmpty()) focus = python_strip(request.text_input(QStringLiteral("focus")));
    return Json{{"focus", to_std(focus)}, {"image_count", std::to_string(image_count)}};
}

Json section(const QString& key, const QString& title, const QString& summary, const QStringList& findings,
             const QStringList& evidence, const QStringList& recommendations, const QStringList& risks,
             const QString& confidence, const QList<long long>& images) {
    Json s = Json::object();
    s["key"] = to_std(key);
    s["title"] = to_std(title);
    s["summary"] = to_std(summary);
    s["findings"] = text_list(findings);
    s["evidence"] = text_list(evidence);
    // No caller supplies examples, so the key is present with an empty array in each section built
    // here.
    s["examples"] = Json::array();
    s["recommendations"] = text_list(recommendations);
    s["risks"] = text_list(risks);
    s["confidence"] = to_std(confidence);
    s["related_image_indices"] = integer_list(images);
    return s;
}

// The confidence is chosen by the caller, and index and filename are taken from the same image
// object, so the two cannot disagree within an item.
Json evidence_map(const QString& id, const char* type, const PreparedGeminiImage& image, const QString& fact,
                  const char* confidence, const QStringList& related) {
    Json e = Json::object();
    e["evidence_id"] = to_std(id);
    e["evidence_type"] = type;
    e["image_index"] = image.image_index();
    e["filename"] = to_std(image.filename());
    e["visible_fact"] = to_std(fact);
    e["confidence"] = confidence;
    e["related_findings"] = text_list(related);
    return e;
}

Json case_map(const PreparedGeminiImage& image, const QStringList& observed, const QStringList& learnings,
              const QStringList& limitations) {
    Json c = Json::object();
    c["title"] = to_std(case_title(image));
    c["image_index"] = image.image_index();
    c["observed_signals"] = text_list(observed);
    c["learnings"] = text_list(learnings);
    c["limitations"] = text_list(limitations);
    return c;
}

// Compares exact text without stripping, unlike unique(), and leaves the order of first appearance
// intact.
void append_once(QStringList& list, const QString& value) {
    if (!list.contains(value)) list.append(value);
}

}  // namespace

// The stage-A research text in its four headed parts, in heading order.
static QStringList cut_research_text(const QString& text) {
    // Each heading is looked up separately from the start of the text, so the parts may appear in
    // the text in a different order from the returned list. A returned list has exactly four
    // non-empty entries, since a failed part throws.
    QStringList parts;
    for (const QString& heading : RESEARCH_HEADINGS) {
        // The first occurrence counts. For the text 款式可见特征：圆形包身, a line break and then ## 场景氛围：通勤,
        // the style part starts after the colon and ends before the break, giving 圆形包身.
        const qsizetype found = text.indexOf(heading);
        if (found < 0) throw schema_error(QStringLiteral("卖点阶段 A 研究分区为空：") + heading + QStringLiteral("。"));
        qsizetype start = found + heading.size();
        const auto skip_space = [&] {
            while (start < text.size() && text.at(start).isSpace()) ++start;
        };
        skip_space();
        // One colon, half or full width, may follow the heading, with white space on either side
        // of it. The size test comes first because the heading may be the last thing in the text.
        if (start < text.size() && (text.at(start) == u':' || text.at(start) == u'：')) ++start;
        skip_space();

        // Leaving out the current heading means that a repeat of it inside its own part does not
        // end that part.
        QStringList others;
        for (const QString& other : RESEARCH_HEADINGS)
            if (other != heading) others.append(QRegularExpression::escape(other));
        // A part ends at the line that opens another part, Markdown heading marks allowed.
        const QRegularExpression boundary(QStringLiteral("[\\r\\n]\\s*[#*]*\\s*(?:") + others.join(u'|') +
                                          QStringLiteral(")\\s*[:：]?"));
        // Matching begins at start, so headings earlier in the text cannot close this part.
        const QRegularExpressionMatch next = boundary.match(text, start);
        // The match begins at the line break, so the break and the next heading stay outside the
        // part. Without a later heading, the part runs to the end of the text.
        const qsizetype end = next.hasMatch() ? next.capturedStart() : text.size();

        QString part = text.mid(start, end - start);
        // Static, so the pattern is compiled once. Collapsing white space turns a part of several
        // lines into one line, and the trimming below then has to deal with plain spaces only.
        static const QRegularExpression runs(QStringLiteral("\\s+"));
        part.replace(runs, QStringLiteral(" "));
        const auto trimmable = [](QChar c) { return c == u' ' || c == u'-' || c == u'；' || c == u'。'; };
        // Removes list hyphens and closing punctuation at the two ends only. Two bullet lines, - A
        // and - B。, have become - A - B。 by now and end up as A - B, with the inner hyphen kept.
        qsizetype from = 0, to = part.size();
        while (from < to && trimmable(part.at(from))) ++from;
        while (to > from && trimmable(part.at(to - 1))) --to;
        part = part.mid(from, to - from);
        // A heading that closes the text with nothing after it, or with only the trimmed
        // characters, ends here with the same error as an absent heading.
        if (part.isEmpty())
            throw schema_error(QStringLiteral("卖点阶段 A 研究分区为空：") + heading + QStringLiteral("。"));
        parts.append(part);
    }
    return parts;
}

// Works in three passes: the dimensions give sections and evidence, then the images give case
// studies and gap warnings, and last come the remaining lists with their emptiness checks. The
// dimension pass must run before the image pass, which reads the observations it collected.
Json GeminiAnalysisProvider::_expand_brand_transfer_data(const Json& compact, const AnalysisRequest& request,
                                                         const std::vector<PreparedGeminiImage>& images) {
    require_fields(compact, compact_brand_transfer_schema(), QStringLiteral("Gemini 品牌传输响应缺少字段："));
    const std::vector<Json> dimensions = _objects(compact, QStringLiteral("dimensions"));
    if (dimensions.size() != 10) throw schema_error(QStringLiteral("品牌 DNA 必须包含十个分析维度。"));

    // Maps keys such as IMG03 to pointers into the images argument. They stay valid because that
    // vector is const here and outlives the map.
    std::map<QString, const PreparedGeminiImage*> valid;
    for (const PreparedGeminiImage& image : images)
        valid[QStringLiteral("IMG") + two_digits(image.image_index())] = &image;
    // Read before the loop because each dimension section reuses these as its recommendations.
    // Whether the list is empty is checked later, together with the other lists.
    const QStringList opportunities = _strings(compact, QStringLiteral("velto_opportunities"));

    QStringList key_findings, invalid_warnings;
    Json sections = Json::array();
    Json reference_evidence = Json::array();
    // Keyed by image index, not by position. The two maps are filled side by side, so an image
    // without observations has no uncertainties either.
    std::map<long long, QStringList> observations, uncertainties;
    // Counts from 1 and is used in both the section key, brand_dimension_1 onwards, and the suffix
    // of the evidence ids.
    int d = 0;
    for (const Json& dimension : dimensions) {
        ++d;
        const QString name = _required_string(dimension, QStringLiteral("name"));
        const QString finding = _required_string(dimension, QStringLiteral("finding"));
        const QString uncertainty = _required_string(dimension, QStringLiteral("uncertainty"));
        // A dimension about material must admit that it is uncertain. The marker may stand in
        // either text: a plain finding passes if its uncertainty says 需验证, and without a marker in
        // either the whole response is rejected.
        if (name.contains(QStringLiteral("材质"))) {
            const QString said = finding + uncertainty;
            if (std::none_of(MATERIAL_MARKERS.begin(), MATERIAL_MARKERS.end(),
                             [&](const QString& marker) { return said.contains(marker); }))
                throw schema_error(QStringLiteral("品牌 DNA 材质维度必须明确标记为推断、无法确认或待验证。"));
        }
        QStringList accepted;
        for (const QString& written : _strings(dimension, QStringLiteral("evidence_refs"))) {
            // Upper-casing lets img03 match IMG03, but IMG3 does not match because the keys are
            // padded. An unknown reference is dropped with a warning that quotes it as written,
            // and the report goes on; a repeated valid one counts once.
            const QString reference = written.toUpper();
            if (valid.count(reference))
                append_once(accepted, reference);
            else
                append_once(invalid_warnings,
                            QStringLiteral("已删除无效图片证据编号：") + written + QStringLiteral("。"));
        }
        // A dimension without a valid reference is kept, not rejected. It gets this placeholder as
        // evidence, low confidence instead of medium, and an empty image list.
        const QStringList labels =
            accepted.isEmpty() ? QStringList{QStringLiteral("未提供合法图片证据编号")} : accepted;
        QList<long long> indices;
        // at() cannot throw here, because only keys found in valid were added to accepted.
        for (const QString& reference : accepted) indices.append(valid.at(reference)->image_index());
        sections.push_back(section(QStringLiteral("brand_dimension_%1").arg(d), name, finding, {finding}, labels,
                                   opportunities, {uncertainty},
                                   accepted.isEmpty() ? QStringLiteral("低") : QStringLiteral("中"), indices));
        key_findings.append(name + QStringLiteral("：") + finding + QStringLiteral("（证据：") +
                            labels.join(QStringLiteral("、")) + QStringLiteral("；不确定性：") + uncertainty +
                            QStringLiteral("）"));
        const QString observation = name + QStringLiteral("：") + finding;
        // One evidence item per dimension and cited image. If dimension 2 cites IMG01 and IMG03,
        // the ids are IMG01-2 and IMG03-2; they stay unique because accepted holds no repeats and
        // d grows with each dimension.
        for (const QString& reference : accepted) {
            const PreparedGeminiImage& image = *valid.at(reference);
            append_once(observations[image.image_index()], observation);
            append_once(uncertainties[image.image_index()], uncertainty);
            reference_evidence.push_back(evidence_map(reference + QStringLiteral("-%1").arg(d),
                                                      "stage_a_image_reference", image, observation, "中", {finding}));
        }
    }

    // Sorts pointers because images is const. Case studies therefore follow the image index
    // whatever order the caller passed, and equal indices keep their input order.
    std::vector<const PreparedGeminiImage*> ordered;
    for (const PreparedGeminiImage& image : images) ordered.push_back(&image);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](auto* a, auto* b) { return a->image_index() < b->image_index(); });
    Json cases = Json::array();
    Json missing_evidence = Json::array();
    QStringList missing_warnings;
    for (const PreparedGeminiImage* image : ordered) {
        // operator[] gives an empty list for an image that no dimension cited, which is what the
        // test below relies on.
        QStringList seen = observations[image->image_index()];
        QStringList doubts = uncertainties[image->image_index()];
        // An uncited image still gets a case study, with a note in place of observations. Image 4
        // would also get the evidence id IMG04-missing-reference at low confidence and a warning
        // naming IMG04.
        if (seen.isEmpty()) {
            const QString ref = two_digits(image->image_index());
            seen = {QStringLiteral("阶段 B 未提供该图片的合法维度证据引用。")};
            append_once(doubts, QStringLiteral("需返回阶段 A 逐图研究核对该图片。"));
            missing_evidence.push_back(evidence_map(QStringLiteral("IMG") + ref + QStringLiteral("-missing-reference"),
                                                    "missing_stage_a_reference", *image, seen.first(), "低", {}));
            missing_warnings.append(QStringLiteral("图片 IMG") + ref + QStringLiteral(" 缺少合法维度证据引用。"));
        }
        cases.push_back(
            case_map(*image, seen, seen,
                     doubts.isEmpty() ? QStringList{QStringLiteral("需结合更多图片与业务数据复核。")} : doubts));
    }
    // Gap entries go in last, so cited evidence comes first in dimension order and the uncited
    // images follow in index order.
    for (const Json& e : missing_evidence) reference_evidence.push_back(e);

    const QStringList summary = _strings(compact, QStringLiteral("summary"));
    const QStringList genes = _strings(compact, QStringLiteral("brand_genes"));
    const QStringList strengths = _strings(compact, QStringLiteral("strengths"));
    const QStringList homogeneity = _strings(compact, QStringLiteral("homogeneity_risks"));
    const QStringList do_not_copy = _strings(compact, QStringLiteral("do_not_copy"));
    QStringList empty;
    // Pairs each key with its list so that one error can name all the empty ones. The pointers
    // refer to locals of this method and avoid copying the lists.
    const std::pair<const char*, const QStringList*> required_lists[] = {{"summary", &summary},
                                                                         {"brand_genes", &genes},
                                                                         {"strengths", &strengths},
                                                                         {"homogeneity_risks", &homogeneity},
                                                                         {"velto_opportunities", &opportunities},
                                                                         {"do_not_copy", &do_not_copy}};
    for (const auto& [key, list] : required_lists)
        if (list->isEmpty()) empty.append(QString::fromUtf8(key));
    if (!empty.isEmpty())
        throw schema_error(QStringLiteral("Gemini 品牌传输响应内容为空：") + empty.join(QStringLiteral("、")) +
                           QStringLiteral("。"));

    // The array order, high, medium, low, carries through to the recommendation pool and to
    // priority_actions. Each level needs at least one action.
    const std::pair<QString, QStringList> actions[] = {
        {QStringLiteral("高"), _strings(compact, QStringLiteral("actions_high"))},
        {QStringLiteral("中"), _strings(compact, QStringLiteral("actions_medium"))},
        {QStringLiteral("低"), _strings(compact, QStringLiteral("actions_low"))}};
    QStringList recommendation_pool = opportunities;
    for (const auto& [priority, list] : actions) {
        if (list.isEmpty()) throw schema_error(QStringLiteral("品牌 DNA 高、中、低优先级行动均不能为空。"));
        recommendation_pool += list;
    }
    // Opportunities come first in the pool, then the actions by priority. An action that repeats
    // an opportunity is therefore listed once, at the opportunity's place.
    const QStringList recommendations = unique(recommendation_pool);
    const QStringList limitations = _strings(compact, QStringLiteral("limitations"));
    if (limitations.isEmpty()) throw schema_error(QStringLiteral("品牌 DNA 样本局限不能为空。"));

    const QStringList risks = unique(homogeneity + do_not_copy);
    Json data = Json::object();
    data["report_title"] = to_std(_required_string(compact, QStringLiteral("title")));
    data["module_type"] = to_std(MODULE_BRAND);
    data["analysis_type"] = "品牌 DNA 分析";
    data["scope"] = transfer_scope(request, images.size());
    data["executive_summary"] = text_list(summary);
    data["key_findings"] = text_list(key_findings);
    data["sections"] = std::move(sections);
    data["case_studies"] = std::move(cases);
    data["evidence_items"] = std::move(reference_evidence);
    data["design_recommendations"] = text_list(recommendations);
    data["concept_directions"] = text_list(unique(genes + opportunities));
    data["risks"] = text_list(risks.isEmpty() ? QStringList{QStringLiteral("需继续验证同质化风险。")} : risks);
    data["validation_plan"] = text_list(recommendations.isEmpty() ? limitations : recommendations);
    data["limitations"] = text_list(limitations);
    data["provider_disclaimer"] = to_std(DISCLAIMER);
    // Neither transfer form reads any web source, so this key is present but empty.
    data["grounding_sources"] = Json::array();
    Json alignment = Json::object();
    alignment["strengths"] = text_list(strengths);
    alignment["difference_opportunities"] = text_list(opportunities);
    alignment["borrowable"] = text_list(genes.isEmpty() ? strengths : genes);
    alignment["avoid_copying"] = text_list(do_not_copy.isEmpty() ? homogeneity : do_not_copy);
    alignment["executable_actions"] = text_list(recommendations);
    data["brand_alignment"] = std::move(alignment);
    Json priority_actions = Json::array();
    for (const auto& [priority, list] : actions) {
        // Numbering restarts for each priority: two high actions and one medium give 高优先行动 1,
        // 高优先行动 2 and 中优先行动 1. These come from the original lists, so an action merged away in
        // recommendations still appears here.
        int i = 0;
        for (const QString& action : list)
            priority_actions.push_back(Json{{"direction", to_std(priority + QStringLiteral("优先行动 %1").arg(++i))},
                                            {"action", to_std(action)},
                                            {"priority", to_std(priority)}});
    }
    data["priority_actions"] = std::move(priority_actions);
    // Dropped references come first, then the images left without a valid one.
    data["_local_warnings"] = text_list(invalid_warnings + missing_warnings);
    return data;
}

// Besides the schema's required fields, compact must carry _research_text, whose parts supply the
// evidence wording. Validation comes first and the report is assembled only afterwards, so a bad
// response fails before any output is built.
Json GeminiAnalysisProvider::_expand_selling_transfer_data(const Json& compact, const AnalysisRequest& request,
                                                           const std::vector<PreparedGeminiImage>& images) {
    require_fields(compact, compact_selling_transfer_schema(), QStringLiteral("Gemini 卖点传输响应缺少字段："));
    const QStringList summary = _strings(compact, QStringLiteral("summary"));
    const QStringList pain_points = _strings(compact, QStringLiteral("pain_points"));
    const std::vector<Json> candidates = _objects(compact, QStringLiteral("candidate_names"));
    const QStringList limitations = _strings(compact, QStringLiteral("limitations"));
    // Pain points and candidate names must number exactly three, while the summary needs at least
    // three lines and the limitations at least one.
    if (summary.size() < 3 || pain_points.size() != 3 || candidates.size() != 3 || limitations.isEmpty())
        throw schema_error(QStringLiteral("Gemini 卖点传输响应内容不完整。"));
    const QString positioning = _required_string(compact, QStringLiteral("product_positioning"));
    // An absent key and blank text both become an empty string and meet the same error below.
    const Json* research = compact.contains("_research_text") ? &compact.at("_research_text") : nullptr;
    const QString research_text = research ? python_strip(json_loose_text(*research)) : QString();
    if (research_text.isEmpty()) throw schema_error(QStringLiteral("卖点阶段 A 研究文字为空。"));
    const QStringList parts = cut_research_text(research_text);
    // These references point into parts, so parts must stay alive and unchanged for the rest of
    // the method.
    const QString& style = parts.at(0);
    const QString& scene = parts.at(1);
    const QString& pain = parts.at(2);
    const QString& unconfirmed = parts.at(3);

    // Only four of these six are read into lists below. Angle and explanation are checked too
    // because the whole objects are copied into the result under supporting_selling_points.
    static const char* const FIELDS[] = {
        "angle", "title", "explanation", "mechanism", "consumer_benefit", "verification_needed"};
    const std::vector<Json> points = _objects(compact, QStringLiteral("supporting_selling_points"));
    if (points.size() < 3) throw schema_error(QStringLiteral("新款卖点响应必须包含三个结构化支撑卖点。"));
    // Parallel lists in point order: entry i in each belongs to the same selling point. More than
    // three points are accepted, and the extra ones flow into all four.
    QStringList titles, mechanisms, benefits, verifications;
    int number = 0;
    for (const Json& point : points) {
        ++number;
        for (const char* key : FIELDS)
            if (python_strip(json_loose_text(point.value(key, Json()))).isEmpty())
                throw schema_error(QStringLiteral("新款卖点第 %1 个支撑卖点字段不完整。").arg(number));
        titles.append(_required_string(point, QStringLiteral("title")));
        mechanisms.append(_required_string(point, QStringLiteral("mechanism")));
        benefits.append(_required_string(point, QStringLiteral("consumer_benefit")));
        verifications.append(_required_string(point, QStringLiteral("verification_needed")));
    }

    // Built from the count and not from image_index(), so three images give 1, 2, 3. This relies
    // on the images being numbered from 1 without gaps.
    QList<long long> all_images;
    for (size_t i = 1; i <= images.size(); ++i) all_images.append(qint64(i));
    QStringList names;
    for (const Json& candidate : candidates)
        names.append(_required_string(candidate, QStringLiteral("name")) + QStringLiteral("：") +
                     _required_string(candidate, QStringLiteral("meaning")));
    // Confidence levels are fixed per section here and not taken from the response. Four sections
    // point to all images; the naming section points to none, since its evidence is the link
    // between names and positioning.
    Json sections = Json::array();
    sections.push_back(section(QStringLiteral("selling_positioning"), QStringLiteral("产品定位与场景"), positioning,
                               {style, scene},
                               {QStringLiteral("阶段 A 款式可见特征"), QStringLiteral("阶段 A 场景氛围")}, mechanisms,
                               limitations, QStringLiteral("中"), all_images));
    sections.push_back(section(QStringLiteral("selling_pain_points"), QStringLiteral("用户痛点"), pain, pain_points,
                               {QStringLiteral("阶段 A 潜在使用痛点")}, benefits, {unconfirmed}, QStringLiteral("中"),
                               all_images));
    sections.push_back(section(QStringLiteral("selling_support"), QStringLiteral("三项支撑卖点"),
                               QStringLiteral("分别覆盖材质视觉、结构功能与场景情绪。"), titles, {style, scene},
                               mechanisms, verifications, QStringLiteral("中"), all_images));
    sections.push_back(section(QStringLiteral("selling_names"), QStringLiteral("候选命名"),
                               QStringLiteral("三个双字候选名与产品定位对应。"), names,
                               {QStringLiteral("产品定位与三项候选命名的结构化对应关系")},
                               {QStringLiteral("结合商标检索与目标用户测试后定名。")},
                               {QStringLiteral("命名需完成商标与渠道重名核查。")}, QStringLiteral("中"), {}));
    sections.push_back(section(QStringLiteral("selling_validation"), QStringLiteral("待验证项"), unconfirmed,
                               verifications, {QStringLiteral("阶段 A 无法确认性能")}, verifications, limitations,
                               QStringLiteral("高"), all_images));

    Json cases = Json::array();
    Json evidence = Json::array();
    for (const PreparedGeminiImage& image : images) {
        // The research text describes the set as a whole, so facts are assigned by index: image 1
        // gets the style part, and every other image gets the scene part.
        const QString visible = image.image_index() == 1 ? style : scene;
        evidence.push_back(
            evidence_map(QStringLiteral("IMG") + two_digits(image.image_index()) + QStringLiteral("-stage-a"),
                         "stage_a_research_reference", image, visible, "中", titles));
        // Cases follow the order of the images argument; unlike the brand path, nothing is sorted.
        cases.push_back(case_map(image, {visible}, titles, {unconfirmed}));
    }

    Json data = Json::object();
    data["report_title"] = to_std(_required_string(compact, QStringLiteral("title")));
    data["module_type"] = to_std(MODULE_SELLING_POINTS);
    data["analysis_type"] = "新款卖点分析";
    data["scope"] = transfer_scope(request, images.size());
    data["executive_summary"] = text_list(summary);
    // Positioning leads, then the three pain points, then the titles, so three selling points give
    // seven entries.
    data["key_findings"] = text_list(QStringList{positioning} + pain_points + titles);
    data["sections"] = std::move(sections);
    data["case_studies"] = std::move(cases);
    data["evidence_items"] = std::move(evidence);
    data["design_recommendations"] = text_list(mechanisms);
    data["concept_directions"] = text_list(titles);
    data["risks"] = text_list(verifications);
    data["validation_plan"] = text_list(verifications);
    // Adds the unconfirmed performance part to the stated limitations; unique() keeps it from
    // appearing twice if the response already lists the same text.
    data["limitations"] = text_list(unique(limitations + QStringList{unconfirmed}));
    data["provider_disclaimer"] = to_std(DISCLAIMER);
    data["grounding_sources"] = Json::array();
    Json alignment = Json::object();
    alignment["strengths"] = text_list(summary);
    alignment["difference_opportunities"] = text_list(titles);
    alignment["borrowable"] = text_list(mechanisms);
    alignment["avoid_copying"] = text_list(limitations);
    alignment["executable_actions"] = text_list(verifications);
    data["brand_alignment"] = std::move(alignment);
    data["candidate_names"] = compact.at("candidate_names");
    const auto step = [](const char* label, const QStringList& content) {
        return Json{{"label", label}, {"content", text_list(content)}};
    };
    // Runs from scene through pain point and solution to selling point, using the lists above. The
    // last two steps, for the shop page and for sales staff and photography, are fixed text that
    // does not depend on the response.
    data["method_chain"] =
        Json::array({step("生活场景", {scene}), step("用户痛点", pain_points), step("产品解决", mechanisms),
                     step("核心卖点", titles),
                     step("电商与详情页", {QStringLiteral("电商标题结合候选命名与三项支撑卖点。"),
                                           QStringLiteral("详情页按材质视觉、结构功能、场景情绪三层呈现证据。")}),
                     step("导购与拍摄", {QStringLiteral("导购先说明消费者收益，再明确未经测试的性能边界。"),
                                         QStringLiteral("拍摄分别呈现材质视觉、结构功能与场景情绪证据。")})});
    data["supporting_selling_points"] = compact.at("supporting_selling_points");
    data["claim_warnings"] = Json::array();
    // Called last, when data already holds supporting_selling_points and claim_warnings.
    _apply_supporting_selling_points(data);
    return data;
}

}  // namespace qimu
