/*
 * Turns a parsed JSON object into an AnalysisReport and checks its shape on the way. The entry
 * function compares the top map's keys with a fixed list, then fills an AnalysisReportFields value
 * through small helpers that test the JSON kind before they convert. Nested records repeat the
 * same two steps, keys first and values second. A mismatch found here throws AnalysisTypeError
 * through refuse, so the caller gets a whole report or none.
 */
#include "ai/services/commercial_client/report_from_dict.h"

#include <initializer_list>

namespace qimu {
namespace {

// Being noreturn, it lets the helpers run straight on to their conversion without an else branch.
// The text names the field, not the offending value.
[[noreturn]] void refuse(const QString& what) { throw AnalysisTypeError(QStringLiteral("报告字段无效：") + what); }

// Hands back the reference it was given, so the check can sit inside an assignment. The result
// lives only as long as the caller's value.
const Json& object(const Json& value, const char* where) {
    if (!value.is_object()) refuse(QString::fromLatin1(where));
    return value;
}

// Exactly these keys, no more and no fewer.
void exact_keys(const Json& map, std::initializer_list<const char*> keys, const char* where) {
    // The kind has to be tested first: size() also answers for values that are not objects, so the
    // count below means nothing until this has passed.
    object(map, where);
    // Equal counts plus each listed key present leave no room for an extra key, as long as the
    // list has no duplicates. For {name, meaning}, a map with name, meaning and note fails here on
    // 3 against 2; a map with name and note passes the count and is refused in the loop as
    // "candidate_names.meaning".
    if (map.size() != keys.size()) refuse(QString::fromLatin1(where));
    for (const char* key : keys) {
        if (!map.contains(key)) refuse(QString::fromLatin1(where) + QLatin1Char('.') + QString::fromLatin1(key));
    }
}

// Expects exact_keys to have passed on the same map, so at() finds the key. The kind is tested and
// not the content: an empty string passes, null does not.
QString text(const Json& map, const char* key) {
    const Json& value = map.at(key);
    if (!value.is_string()) refuse(QString::fromLatin1(key));
    return from_std(value.get<std::string>());
}

// One entry of another kind rejects the whole list instead of being skipped. An empty array gives
// an empty list.
QStringList texts(const Json& value, const char* key) {
    if (!value.is_array()) refuse(QString::fromLatin1(key));
    QStringList out;
    for (const Json& entry : value) {
        if (!entry.is_string()) refuse(QString::fromLatin1(key));
        out << from_std(entry.get<std::string>());
    }
    return out;
}

// The unnamed int is a tag that is not read. Without it this overload would have the same
// signature as the one above, which takes the list itself and not the map around it.
QStringList texts(const Json& map, const char* key, int) { return texts(map.at(key), key); }

// Runs build on the entries in list order. build does its own checking, so one bad entry throws
// out of the loop and no partial vector is returned.
template <class Build>
auto records(const Json& map, const char* key, Build&& build) {
    const Json& list = map.at(key);
    if (!list.is_array()) refuse(QString::fromLatin1(key));
    // build is not called here: decltype only asks for its return type, and list merely supplies
    // an argument of the right type.
    std::vector<decltype(build(list))> out;
    for (const Json& entry : list) out.push_back(build(entry));
    return out;
}

// Serves both sections and dimension_sections, so a wrong key set in either list is reported under
// the same name.
AnalysisSection section(const Json& m) {
    exact_keys(m,
               {"key", "title", "items", "summary", "findings", "examples", "evidence", "recommendations", "risks",
                "confidence", "related_images"},
               "section");
    // The values go in by position and are all strings or string lists, so swapping two of one
    // kind would still compile.
    return AnalysisSection({text(m, "key"), text(m, "title"), texts(m, "items", 0), text(m, "summary"),
                            texts(m, "findings", 0), texts(m, "examples", 0), texts(m, "evidence", 0),
                            texts(m, "recommendations", 0), texts(m, "risks", 0), text(m, "confidence"),
                            texts(m, "related_images", 0)});
}

// An entry has two accepted shapes: a bare string, taken as it is, or the full seven-key record.
AnalysisEvidenceEntry evidence(const Json& value) {
    if (value.is_string()) return from_std(value.get<std::string>());
    exact_keys(
        value,
        {"evidence_id", "evidence_type", "image_index", "filename", "visible_fact", "confidence", "related_findings"},
        "evidence_items");
    const Json& index = value.at("image_index");
    // Null is accepted next to integers, and the JSON value itself is passed on. 1.0 is refused,
    // because the test looks at how the number is stored and not at its value.
    if (!index.is_null() && !index.is_number_integer()) refuse(QStringLiteral("image_index"));
    return AnalysisEvidenceItem({text(value, "evidence_id"), text(value, "evidence_type"), index,
                                 text(value, "filename"), text(value, "visible_fact"), text(value, "confidence"),
                                 texts(value, "related_findings", 0)});
}

}  // namespace

AnalysisReport analysis_report_from_dict(const Json& m) {
    // A key that the sender adds without an entry in this list makes the whole report fail on the
    // count, so the list and the assignments below must change together.
    exact_keys(m,
               {"module_key",
                "module_title",
                "sections",
                "provider_id",
                "input_fingerprint",
                "report_title",
                "analysis_type",
                "scope",
                "generated_at",
                "executive_summary",
                "key_findings",
                "evidence_items",
                "case_studies",
                "dimension_sections",
                "opportunity_matrix",
                "color_palette",
                "design_recommendations",
                "concept_directions",
                "risks",
                "validation_plan",
                "limitations",
                "brand_context",
                "brand_alignment",
                "scores",
                "priority_actions",
                "candidate_names",
                "method_chain",
                "claim_warnings",
                "mock_disclaimer",
                "metadata",
                "provider_display_name",
                "model_id",
                "model_display_name",
                "grounding_sources",
                "warnings",
                "usage_summary",
                "is_mock",
                "provider_disclaimer"},
               "report");
    AnalysisReportFields f;
    f.module_key = text(m, "module_key");
    f.module_title = text(m, "module_title");
    f.sections = records(m, "sections", section);
    f.provider_id = text(m, "provider_id");
    f.input_fingerprint = text(m, "input_fingerprint");
    f.report_title = text(m, "report_title");
    f.analysis_type = text(m, "analysis_type");
    f.scope = object(m.at("scope"), "scope");
    // The labels of scope are free, but each value must be text. A wrong value under label x is
    // reported as "scope.x".
    for (const auto& [label, value] : f.scope.items()) {
        if (!value.is_string()) refuse(QStringLiteral("scope.") + from_std(label));
    }
    f.generated_at = text(m, "generated_at");
    f.executive_summary = texts(m, "executive_summary", 0);
    f.key_findings = texts(m, "key_findings", 0);
    f.evidence_items = records(m, "evidence_items", evidence);
    f.case_studies = records(m, "case_studies", [](const Json& c) {
        exact_keys(c, {"case_type", "title", "image_path", "file_name", "observed_signals", "learnings", "limitations"},
                   "case_studies");
        return AnalysisCaseStudy({text(c, "case_type"), text(c, "title"), text(c, "image_path"), text(c, "file_name"),
                                  texts(c, "observed_signals", 0), texts(c, "learnings", 0),
                                  texts(c, "limitations", 0)});
    });
    f.dimension_sections = records(m, "dimension_sections", section);
    f.opportunity_matrix = records(m, "opportunity_matrix", [](const Json& c) {
        exact_keys(c, {"name", "strength", "opportunity", "risk", "confidence", "action"}, "opportunity_matrix");
        return AnalysisMatrixItem{text(c, "name"), text(c, "strength"),   text(c, "opportunity"),
                                  text(c, "risk"), text(c, "confidence"), text(c, "action")};
    });
    f.color_palette = records(m, "color_palette", [](const Json& c) {
        exact_keys(c, {"name", "hex", "usage", "pairing"}, "color_palette");
        return AnalysisColor{text(c, "name"), text(c, "hex"), text(c, "usage"), text(c, "pairing")};
    });
    f.design_recommendations = texts(m, "design_recommendations", 0);
    f.concept_directions = texts(m, "concept_directions", 0);
    f.risks = texts(m, "risks", 0);
    f.validation_plan = texts(m, "validation_plan", 0);
    f.limitations = texts(m, "limitations", 0);
    // Only the outer kind is tested here; the inner keys are handed to from_map.
    f.brand_context = AnalysisBrandContext::from_map(object(m.at("brand_context"), "brand_context"));
    // The key must be there, but its value may be null, which skips this block and leaves the
    // field unset.
    if (!m.at("brand_alignment").is_null()) {
        const Json& a = m.at("brand_alignment");
        exact_keys(a, {"strengths", "difference_opportunities", "borrowable", "avoid_copying", "executable_actions"},
                   "brand_alignment");
        f.brand_alignment.emplace(texts(a, "strengths", 0), texts(a, "difference_opportunities", 0),
                                  texts(a, "borrowable", 0), texts(a, "avoid_copying", 0),
                                  texts(a, "executable_actions", 0));
    }
    f.scores = records(m, "scores", [](const Json& c) {
        exact_keys(c, {"name", "score", "rationale"}, "scores");
        // 8 passes, while 8.0 and "8" are refused. This line tests the kind alone and passes the
        // JSON value on to AnalysisScoreItem.
        if (!c.at("score").is_number_integer()) refuse(QStringLiteral("scores.score"));
        return AnalysisScoreItem(text(c, "name"), c.at("score"), text(c, "rationale"));
    });
    f.priority_actions = records(m, "priority_actions", [](const Json& c) {
        exact_keys(c, {"direction", "action", "priority"}, "priority_actions");
        return AnalysisPriorityAction(text(c, "direction"), text(c, "action"), text(c, "priority"));
    });
    f.candidate_names = records(m, "candidate_names", [](const Json& c) {
        exact_keys(c, {"name", "meaning"}, "candidate_names");
        return AnalysisNameCandidate(text(c, "name"), text(c, "meaning"));
    });
    f.method_chain = records(m, "method_chain", [](const Json& c) {
        exact_keys(c, {"label", "content"}, "method_chain");
        return AnalysisFlowStep(text(c, "label"), texts(c, "content", 0));
    });
    f.claim_warnings = texts(m, "claim_warnings", 0);
    f.mock_disclaimer = text(m, "mock_disclaimer");
    // As with usage_summary further down, the test stops at the value being an object; this
    // function does not fix the inner keys.
    f.metadata = object(m.at("metadata"), "metadata");
    f.provider_display_name = text(m, "provider_display_name");
    f.model_id = text(m, "model_id");
    f.model_display_name = text(m, "model_display_name");
    const Json& sources = m.at("grounding_sources");
    if (!sources.is_array()) refuse(QStringLiteral("grounding_sources"));
    // The loop checks the key set, then hands the whole object to from_map instead of picking out
    // single values. An empty array leaves the list empty.
    for (const Json& source : sources) {
        exact_keys(source, {"source_id", "title", "domain", "url", "cited_sections", "retrieved_at"},
                   "grounding_sources");
        f.grounding_sources.emplace_back(AnalysisGroundingSource::from_map(source));
    }
    f.warnings = texts(m, "warnings", 0);
    f.usage_summary = object(m.at("usage_summary"), "usage_summary");
    // With this test 0, 1 or "true" end in the same AnalysisTypeError as other bad fields;
    // get<bool>() alone would throw the JSON library's own exception.
    if (!m.at("is_mock").is_boolean()) refuse(QStringLiteral("is_mock"));
    f.is_mock = m.at("is_mock").get<bool>();
    f.provider_disclaimer = text(m, "provider_disclaimer");
    // The contents of f are moved out, so nothing may read it after this line.
    return AnalysisReport(std::move(f));
}

}  // namespace qimu
