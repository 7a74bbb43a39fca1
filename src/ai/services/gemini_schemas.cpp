/*
 * Rewrites JSON Schema trees into the small keyword subset the service accepts, and builds the
 * compact schemas that describe each module's answer. Rewriting starts at sanitize_json_schema and
 * recurses through sanitize_node, which folds $ref, allOf, oneOf, anyOf, const and nullable into
 * plain keywords before it filters the rest. The root travels unchanged through the recursion so
 * that references can be looked up in it at any depth. The builders are separate from that path:
 * they combine small helpers such as text, array_of and _strict_object_schema, and do not call the
 * sanitiser themselves. What cannot be folded without changing its meaning mostly ends in fail
 * rather than in a guess.
 */
#include "ai/services/gemini_schemas.h"

#include <algorithm>

#include "ai/services/ai_analysis_provider.h"
#include "ai/services/gemini_analysis_provider.h"

namespace qimu {

namespace {

// Never returns, and the callers rely on that: the statements after a failed check assume the
// condition holds, as when resolve_reference indexes a key right after checking that it exists.
[[noreturn]] void fail(const QString& message) { throw GeminiAnalysisError(message, QStringLiteral("schema")); }

QString kind_of_constant(const Json& value) {
    if (value.is_boolean()) return QStringLiteral("boolean");
    if (value.is_number_integer()) return QStringLiteral("integer");
    if (value.is_number_float()) return QStringLiteral("number");
    return QStringLiteral("string");
}

// The type has to be a single string from the list; a list of types is taken apart by
// sanitize_type, which checks its entries one by one here.
bool is_schema_type(const Json& value) {
    return value.is_string() && _SCHEMA_TYPES.contains(from_std(value.get<std::string>()));
}

// Takes `key` out of `node`; returns whether it was there.
bool take(Json& node, const char* key, Json& value) {
    // When the key is absent, value keeps whatever it held before. sanitize_node reuses one
    // variable for several calls, so value may be read only after a true result.
    const auto found = node.find(key);
    if (found == node.end()) return false;
    // The move has to come before the erase, which destroys the member and invalidates the
    // iterator.
    value = std::move(*found);
    node.erase(key);
    return true;
}

// Handles two shapes of union. Constants become an enum: const "a" and const "b" give type string
// with enum ["a", "b"]. Plain types become a type list: string and null give type ["string",
// "null"]. A mix of both shapes, or a branch with structure of its own, throws. Titles and
// descriptions of the branches are lost.
Json convert_union(const Json& branches) {
    if (!branches.is_array() || branches.empty()) fail(QStringLiteral("JSON Schema 组合条件为空。"));
    Json constants = Json::array();
    Json types = Json::array();
    for (const Json& branch : branches) {
        if (!branch.is_object()) fail(QStringLiteral("JSON Schema 组合分支无效。"));
        if (branch.contains("const")) {
            constants.push_back(branch["const"]);
            // A const branch is settled here, so the keys beside the const are not looked at.
            continue;
        }
        // A type list has no room for limits that apply to one branch only. A branch such as type
        // integer with minimum 1 is therefore refused, while title and description may be dropped
        // because they do not constrain the value.
        const bool bare_type = branch.contains("type") && branch["type"].is_string() &&
                               std::all_of(branch.items().begin(), branch.items().end(), [](const auto& item) {
                                   return item.key() == "type" || item.key() == "title" || item.key() == "description";
                               });
        if (!bare_type) fail(QStringLiteral("复杂 oneOf/anyOf 无法安全转换，请改为内联结构。"));
        types.push_back(branch["type"]);
    }
    // Branches are non-empty and each one lands in one of the two lists, so no types means there
    // is at least one constant and constants[0] exists.
    if (types.empty()) {
        const QString kind = kind_of_constant(constants[0]);
        // One type has to cover the whole enum. The constants 1 and 1.5 count as integer and
        // number, so they fail together. The first constant is checked again because it could
        // itself be an object or an array.
        for (const Json& constant : constants)
            if (constant.is_object() || constant.is_array() || kind_of_constant(constant) != kind)
                fail(QStringLiteral("JSON Schema const 分支类型不一致。"));
        return Json{{"type", to_std(kind)}, {"enum", constants}};
    }
    if (!constants.empty()) fail(QStringLiteral("JSON Schema 组合条件无法安全转换。"));
    Json distinct = Json::array();
    // Repeats are removed while the order of first appearance stays. The result is a list even
    // when one type is left: string twice gives ["string"].
    for (const Json& type : types) {
        if (!is_schema_type(type)) fail(QStringLiteral("JSON Schema 组合条件无法安全转换。"));
        if (std::find(distinct.begin(), distinct.end(), type) == distinct.end()) distinct.push_back(type);
    }
    return Json{{"type", distinct}};
}

// Walks a local pointer one key at a time from the root. The caller has already checked the
// leading "#/", which mid(2) cuts off. Only objects can be entered, so a path through an array
// such as prefixItems/0 fails. The copy returned is the raw target, not yet sanitised.
Json resolve_reference(const Json& root, const QString& reference) {
    const Json* at = &root;
    for (QString part : reference.mid(2).split(u'/')) {
        // The order of the two replacements matters. "~01" stands for the literal text "~1";
        // decoding "~0" first would turn it into "~1" and then wrongly into "/".
        part.replace(QStringLiteral("~1"), QStringLiteral("/")).replace(QStringLiteral("~0"), QStringLiteral("~"));
        const std::string key = to_std(part);
        if (!at->is_object() || !at->contains(key)) fail(QStringLiteral("JSON Schema $ref 无法解析：") + reference);
        at = &(*at)[key];
    }
    if (!at->is_object()) fail(QStringLiteral("JSON Schema $ref 目标无效：") + reference);
    return *at;
}

Json sanitize_node(const Json& input, const Json& root, const QStringList& resolving);

// Accepts one type name or a non-empty list of them. A list stays a list, without repeats:
// ["string", "null", "string"] becomes ["string", "null"].
Json sanitize_type(const Json& type) {
    if (is_schema_type(type)) return type;
    if (!type.is_array() || type.empty()) fail(QStringLiteral("JSON Schema type 不受支持。"));
    Json distinct = Json::array();
    for (const Json& entry : type) {
        if (!is_schema_type(entry)) fail(QStringLiteral("JSON Schema type 不受支持。"));
        if (std::find(distinct.begin(), distinct.end(), entry) == distinct.end()) distinct.push_back(entry);
    }
    return distinct;
}

// Works on a copy in two phases. First the combining keywords are taken out and merged into the
// node, then the merged node is copied key by key into a new object. The order is needed because
// those keywords are not in the allowed list: the copy loop would drop one still present without a
// message, and its constraints with it.
Json sanitize_node(const Json& input, const Json& root, const QStringList& resolving) {
    Json node = input;
    Json value;
    if (take(node, "$ref", value)) {
        const QString reference = value.is_string() ? from_std(value.get<std::string>()) : QString();
        // A value that is not a string was turned into an empty reference above, so it fails here
        // too.
        if (!reference.startsWith(u"#/")) fail(QStringLiteral("JSON Schema 仅支持本地 $ref。"));
        // Holds only the references being expanded on the current path. Two sibling properties may
        // share one definition, but a definition that reaches itself is refused, as expanding it
        // inline would never end.
        if (resolving.contains(reference)) fail(QStringLiteral("JSON Schema 包含循环 $ref。"));
        const Json target = sanitize_node(resolve_reference(root, reference), root, resolving + QStringList{reference});
        // Keys written beside the $ref are merged over the target. A scalar that differs on both
        // sides, for example two different descriptions, throws as a conflict.
        node = _merge_schema_fragments(target, node);
    }
    if (take(node, "allOf", value)) {
        if (!value.is_array() || value.empty()) fail(QStringLiteral("JSON Schema allOf 为空。"));
        Json merged = Json::object();
        for (const Json& branch : value) {
            if (!branch.is_object()) fail(QStringLiteral("JSON Schema allOf 分支无效。"));
            // Branches are sanitised before merging, so references and unions inside them are
            // already resolved. Two branches that each hold properties end as one object with the
            // members of both.
            merged = _merge_schema_fragments(merged, sanitize_node(branch, root, resolving));
        }
        node = _merge_schema_fragments(merged, node);
    }
    for (const char* key : {"oneOf", "anyOf"}) {
        // The result of each union is merged with the node's remaining keys, so a type beside the
        // union has to equal the converted one exactly.
        if (take(node, key, value)) node = _merge_schema_fragments(convert_union(value), node);
    }
    if (take(node, "const", value)) {
        // const is not an allowed keyword, so it is expressed as an enum of one value: const 3
        // becomes type integer with enum [3].
        if (!node.contains("enum")) node["enum"] = Json::array({value});
        if (!node.contains("type")) node["type"] = to_std(kind_of_constant(value));
    }
    // take runs first in the condition, so the key leaves the node whether it is true or false.
    // The effect is applied after the copy loop, once the type has been checked.
    const bool nullable = take(node, "nullable", value) && value.is_boolean() && value.get<bool>();

    Json out = Json::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& key = it.key();
        const Json& member = it.value();
        // Unsupported keywords such as pattern or default disappear silently; the sent schema is
        // then looser than the input.
        if (!SCHEMA_ALLOWED_KEYWORDS.contains(from_std(key))) continue;
        if (key == "properties") {
            if (!member.is_object()) fail(QStringLiteral("JSON Schema properties 必须是对象。"));
            Json properties = Json::object();
            // Property names are data, not keywords, so they skip the allowed list: a property
            // called "pattern" survives. Each value has to be an object, so the boolean schemas
            // true and false are refused here.
            for (auto p = member.begin(); p != member.end(); ++p) {
                if (!p->is_object()) fail(QStringLiteral("JSON Schema properties 包含无效字段。"));
                properties[p.key()] = sanitize_node(*p, root, resolving);
            }
            out[key] = std::move(properties);
        } else if (key == "items" && member.is_object()) {
            out[key] = sanitize_node(member, root, resolving);
        } else if (key == "additionalProperties") {
            // Both forms are legal in JSON Schema: a boolean opens or closes the object, and a
            // schema constrains the extra members and is therefore sanitised as well.
            if (member.is_object())
                out[key] = sanitize_node(member, root, resolving);
            else if (member.is_boolean())
                out[key] = member;
            else
                fail(QStringLiteral("JSON Schema additionalProperties 无效。"));
        } else if (key == "prefixItems") {
            if (!member.is_array()) fail(QStringLiteral("JSON Schema prefixItems 无效。"));
            Json items = Json::array();
            for (const Json& item : member) {
                if (!item.is_object()) fail(QStringLiteral("JSON Schema prefixItems 无效。"));
                items.push_back(sanitize_node(item, root, resolving));
            }
            out[key] = std::move(items);
        } else if (key == "required") {
            if (!member.is_array()) fail(QStringLiteral("JSON Schema required 无效。"));
            Json names = Json::array();
            for (const Json& name : member) {
                if (!name.is_string()) fail(QStringLiteral("JSON Schema required 无效。"));
                // Repeated names are removed, keeping the first position.
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
            }
            out[key] = std::move(names);
        } else if (key == "type") {
            out[key] = sanitize_type(member);
        } else {
            out[key] = member;
        }
    }

    if (nullable) {
        Json types = Json::array();
        // A single type is lifted into a list so that null can join it: "string" becomes
        // ["string", "null"]. A list that already holds null stays as it is.
        if (out.contains("type")) types = out["type"].is_array() ? out["type"] : Json::array({out["type"]});
        if (std::find(types.begin(), types.end(), Json("null")) == types.end()) types.push_back("null");
        out["type"] = std::move(types);
    }
    if (out.contains("properties")) {
        if (!out.contains("type")) out["type"] = "object";
        // Objects are closed unless the input says otherwise; an explicit true or a schema is
        // kept.
        if (!out.contains("additionalProperties")) out["additionalProperties"] = false;
        // A required name without a matching property could not be satisfied in a closed object.
        // Properties holding only a, with required [a, b], fail and the message names b. Without
        // properties the names are not checked.
        if (out.contains("required")) {
            QStringList unknown;
            for (const Json& name : out["required"])
                if (!out["properties"].contains(name.get<std::string>())) unknown << from_std(name.get<std::string>());
            if (!unknown.isEmpty())
                fail(QStringLiteral("JSON Schema required 引用了未知字段：") + unknown.join(QStringLiteral("、")));
        }
    }
    if ((out.contains("items") || out.contains("prefixItems")) && !out.contains("type")) out["type"] = "array";
    // Happens when nothing survives the filter, for example for a node that holds only a pattern.
    // An empty schema would accept any value, so it is refused.
    if (out.empty()) fail(QStringLiteral("JSON Schema 清理后为空，无法安全发送。"));

    QStringList offenders;
    // A last check on the finished result, since the last branch of the copy loop passes members
    // through unexamined, including an items value that is not an object.
    for (const QString& keyword : schema_keywords(out))
        if (!SCHEMA_ALLOWED_KEYWORDS.contains(keyword)) offenders << keyword;
    if (!offenders.isEmpty()) {
        // Sorted so that the message does not depend on the order in which the keywords were
        // found.
        std::sort(offenders.begin(), offenders.end(), code_point_less);
        fail(QStringLiteral("JSON Schema 仍包含不支持关键字：") + offenders.join(QStringLiteral("、")));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pieces of the compact schemas.

Json text() { return Json{{"type", "string"}}; }
Json integer() { return Json{{"type", "integer"}}; }
Json bounded_integer(int minimum, int maximum) {
    return Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
Json text_enum(std::initializer_list<const char*> values) {
    Json list = Json::array();
    for (const char* v : values) list.push_back(v);
    return Json{{"type", "string"}, {"enum", list}};
}
Json confidence() { return text_enum({"低", "中", "高"}); }
Json priority() { return text_enum({"高", "中", "低"}); }
Json open_text_list() { return Json{{"type", "array"}, {"items", text()}}; }
// Writes both limits even when the minimum is 0, unlike _string_array_schema.
Json array_of(Json items, int minimum, int maximum) {
    return Json{{"type", "array"}, {"items", std::move(items)}, {"maxItems", maximum}, {"minItems", minimum}};
}
Json exactly(Json items, int n) { return array_of(std::move(items), n, n); }
Json integer_list(int maximum) { return Json{{"type", "array"}, {"items", integer()}, {"maxItems", maximum}}; }

// Modules without an entry get 0. The builders use the result as maxItems next to a minItems of 1,
// so a module that analyses images needs an entry.
int image_limit(const QString& module_key) {
    const auto found = MODULE_IMAGE_LIMITS.find(module_key);
    return found == MODULE_IMAGE_LIMITS.end() ? 0 : found->second;
}

// Shared by both brand schemas, so a change here alters the two answer forms together.
Json priority_action() {
    return _strict_object_schema(Json{{"direction", text()}, {"action", text()}, {"priority", priority()}});
}
Json name_candidate() { return _strict_object_schema(Json{{"name", text()}, {"meaning", text()}}); }
Json method_step() { return _strict_object_schema(Json{{"label", text()}, {"content", _string_array_schema(1, 6)}}); }
// Used by the multimodal and the transfer form of the selling points, each asking for exactly
// three; the three angles in the enum match that number, but the schema does not stop an angle
// from repeating.
Json supporting_point() {
    return _strict_object_schema(Json{{"angle", text_enum({"材质视觉", "结构功能", "场景情绪"})},
                                      {"title", text()},
                                      {"explanation", text()},
                                      {"mechanism", text()},
                                      {"consumer_benefit", text()},
                                      {"verification_needed", text()}});
}

}  // namespace

// Properties present on both sides are not compared: the member from extra replaces the whole one
// in base. Required lists are joined, so [a, b] and [b, c] give [a, b, c]. Other keys have to be
// equal or absent in base, so two different titles throw.
Json _merge_schema_fragments(const Json& base, const Json& extra) {
    Json out = base;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        const std::string& key = it.key();
        if (key == "properties" && it->is_object() && (!out.contains(key) || out[key].is_object())) {
            // Indexing creates a null member when base lacks the key, which the next line turns
            // into an empty object.
            Json& properties = out[key];
            if (properties.is_null()) properties = Json::object();
            for (auto p = it->begin(); p != it->end(); ++p) properties[p.key()] = *p;
        } else if (key == "required" && it->is_array() && (!out.contains(key) || out[key].is_array())) {
            Json& names = out[key];
            if (names.is_null()) names = Json::array();
            for (const Json& name : *it)
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        } else {
            if (out.contains(key) && out[key] != *it)
                fail(QStringLiteral("JSON Schema 合并字段冲突：") + from_std(key));
            out[key] = *it;
        }
    }
    return out;
}

// The schema is passed twice, as the node to rewrite and as the root for references. Those resolve
// against the raw input, so targets under a dropped keyword such as $defs are still found.
Json sanitize_json_schema(const Json& schema) {
    if (!schema.is_object()) fail(QStringLiteral("JSON Schema 根节点必须是对象。"));
    return sanitize_node(schema, schema, {});
}

Json _string_array_schema(int minimum, int maximum) {
    Json out{{"type", "array"}, {"items", text()}, {"maxItems", maximum}};
    // A minimum of 0 is left out, as an array without minItems may be empty anyway.
    if (minimum > 0) out["minItems"] = minimum;
    return out;
}

// Expects an object that maps names to schemas. Since required is derived from its keys, adding a
// property to a builder also makes it mandatory in the answer; an optional one cannot be expressed
// here.
Json _strict_object_schema(const Json& properties) {
    Json required = Json::array();
    for (auto it = properties.begin(); it != properties.end(); ++it) required.push_back(it.key());
    return Json{
        {"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
}

// The full form of the answer. Trend reports take sections as plain strings and carry no image
// evidence; the other modules get structured sections. The title lookup uses at, so a module key
// that reaches it needs an entry in MODULE_TITLES.
Json compact_analysis_schema(const QString& module_key, const QString& analysis_mode) {
    if (!MODULE_KEYS.contains(module_key)) fail(QStringLiteral("Gemini 分析模块无效。"));
    const bool trend = module_key == MODULE_TREND;
    const QString mode_text = analysis_mode == TREND_ANALYSIS_FORECAST ? QStringLiteral("趋势预测")
                              : trend                                  ? QStringLiteral("市场分析")
                                                                       : MODULE_TITLES.at(module_key);
    const int limit = image_limit(module_key);

    const Json finding = _strict_object_schema(Json{{"title", text()},
                                                    {"judgment", text()},
                                                    {"evidence", _string_array_schema(1, 5)},
                                                    {"example", text()},
                                                    {"development_actions", _string_array_schema(1, 5)},
                                                    {"risks", _string_array_schema(1, 4)},
                                                    {"confidence", confidence()}});
    const Json section = _strict_object_schema(Json{{"title", text()},
                                                    {"summary", text()},
                                                    {"findings", _string_array_schema(1, 6)},
                                                    {"evidence", _string_array_schema(1, 6)},
                                                    {"examples", _string_array_schema(0, 5)},
                                                    {"recommendations", _string_array_schema(1, 6)},
                                                    {"risks", _string_array_schema(1, 5)},
                                                    {"confidence", confidence()},
                                                    {"image_indices", integer_list(8)}});
    Json properties = Json::object();
    properties["report_title"] =
        Json{{"type", "string"}, {"description", to_std(mode_text + QStringLiteral("结构化字段：report_title"))}};
    properties["executive_summary"] = _string_array_schema(2, 5);
    properties["key_findings"] = array_of(finding, 3, 8);
    properties["sections"] = trend ? _string_array_schema(3, 8) : array_of(section, 3, 10);
    properties["opportunities"] = _string_array_schema(2, 8);
    properties["validation_plan"] = _string_array_schema(2, 8);
    properties["limitations"] = _string_array_schema(1, 8);
    if (!trend) {
        // Image numbers start at 1: with a limit of 6, image_index runs from 1 to 6 and there are
        // one to six evidence entries.
        const Json evidence = _strict_object_schema(Json{{"image_index", bounded_integer(1, limit)},
                                                         {"visible_facts", _string_array_schema(1, 8)},
                                                         {"learnings", _string_array_schema(1, 6)},
                                                         {"uncertainties", _string_array_schema(1, 6)}});
        properties["image_evidence"] = array_of(evidence, 1, limit);
    }
    if (module_key == MODULE_BRAND) properties["priority_actions"] = array_of(priority_action(), 3, 9);
    if (module_key == MODULE_HOT_PRODUCT) {
        const Json score =
            _strict_object_schema(Json{{"name", text()}, {"score", bounded_integer(1, 10)}, {"rationale", text()}});
        properties["scores"] = exactly(score, 5);
    }
    if (module_key == MODULE_SELLING_POINTS) {
        properties["candidate_names"] = exactly(name_candidate(), 3);
        properties["method_chain"] = array_of(method_step(), 3, 8);
        properties["claim_warnings"] = _string_array_schema(1, 8);
    }
    return _strict_object_schema(properties);
}

// A leaner form for the three image modules, without sections or learnings. Here image_index and
// score are plain integers, so the schema puts no range on them and only the number of entries is
// limited.
Json compact_multimodal_analysis_schema(const QString& module_key) {
    if (module_key != MODULE_BRAND && module_key != MODULE_HOT_PRODUCT && module_key != MODULE_SELLING_POINTS)
        fail(QStringLiteral("Gemini 多模态分析模块无效。"));
    const int limit = image_limit(module_key);
    const Json finding = _strict_object_schema(Json{{"title", text()},
                                                    {"judgment", text()},
                                                    {"evidence", _string_array_schema(1, 5)},
                                                    {"development_actions", _string_array_schema(1, 5)},
                                                    {"risks", _string_array_schema(1, 4)},
                                                    {"confidence", confidence()},
                                                    {"image_indices", integer_list(limit)}});
    const Json evidence = _strict_object_schema(Json{{"image_index", integer()},
                                                     {"visible_facts", _string_array_schema(1, 7)},
                                                     {"uncertainties", _string_array_schema(1, 5)}});
    Json properties = Json::object();
    properties["report_title"] = text();
    properties["executive_summary"] = _string_array_schema(2, 5);
    properties["key_findings"] = array_of(finding, 3, 8);
    properties["image_evidence"] = array_of(evidence, 1, limit);
    properties["opportunities"] = _string_array_schema(2, 7);
    properties["validation_plan"] = _string_array_schema(2, 7);
    properties["limitations"] = _string_array_schema(1, 7);
    if (module_key == MODULE_BRAND) properties["priority_actions"] = array_of(priority_action(), 3, 9);
    if (module_key == MODULE_HOT_PRODUCT) {
        const Json score = _strict_object_schema(Json{{"name", text()}, {"score", integer()}, {"rationale", text()}});
        properties["scores"] = exactly(score, 5);
    }
    if (module_key == MODULE_SELLING_POINTS) {
        properties["candidate_names"] = exactly(name_candidate(), 3);
        properties["method_chain"] = array_of(method_step(), 3, 8);
        properties["supporting_selling_points"] = exactly(supporting_point(), 3);
        properties["claim_warnings"] = _string_array_schema(1, 8);
    }
    return _strict_object_schema(properties);
}

// Only the ten dimensions have a fixed count. The text lists have neither a minimum nor a maximum,
// so an empty list is valid for any of them.
Json compact_brand_transfer_schema() {
    const Json dimension = _strict_object_schema(
        Json{{"name", text()}, {"finding", text()}, {"evidence_refs", open_text_list()}, {"uncertainty", text()}});
    Json properties = Json::object();
    properties["title"] = text();
    properties["summary"] = open_text_list();
    properties["dimensions"] = exactly(dimension, 10);
    for (const char* key : {"brand_genes", "strengths", "homogeneity_risks", "velto_opportunities", "do_not_copy",
                            "actions_high", "actions_medium", "actions_low", "limitations"})
        properties[key] = open_text_list();
    return _strict_object_schema(properties);
}

Json compact_selling_transfer_schema() {
    Json properties = Json::object();
    properties["title"] = text();
    properties["summary"] = _string_array_schema(3, 5);
    properties["product_positioning"] = text();
    // Equal limits make this exactly three.
    properties["pain_points"] = _string_array_schema(3, 3);
    properties["candidate_names"] = exactly(name_candidate(), 3);
    properties["supporting_selling_points"] = exactly(supporting_point(), 3);
    properties["limitations"] = _string_array_schema(1, 5);
    return _strict_object_schema(properties);
}

// Has to stay in step with CompactTrendReport, which expects 3 to 5 summary lines, 2 to 4 trends
// and the key "signals" for signal_list. Lists with a minimum of 0 still have to be present, but
// may be empty.
Json compact_trend_pipeline_schema() {
    const Json item = _strict_object_schema(Json{{"name", text()},
                                                 {"judgment", text()},
                                                 {"signals", _string_array_schema(0, 4)},
                                                 {"reasons", _string_array_schema(0, 4)},
                                                 {"audience", text()},
                                                 {"scenarios", _string_array_schema(0, 4)},
                                                 {"development_actions", _string_array_schema(0, 5)},
                                                 {"risks", _string_array_schema(0, 4)},
                                                 {"confidence", confidence()},
                                                 {"source_ids", _string_array_schema(0, 6)}});
    Json properties = Json::object();
    properties["title"] = text();
    properties["summary"] = _string_array_schema(3, 5);
    properties["trends"] = array_of(item, 2, 4);
    properties["opportunities"] = _string_array_schema(0, 6);
    properties["validation_plan"] = _string_array_schema(0, 6);
    properties["limitations"] = _string_array_schema(0, 5);
    return _strict_object_schema(properties);
}

// Trend needs its own branch because the multimodal builder refuses that module. For the others
// analysis_mode has no effect, and an unknown key throws there.
Json compact_wire_schema(const QString& module_key, const QString& analysis_mode) {
    if (module_key == MODULE_TREND) return compact_analysis_schema(module_key, analysis_mode);
    return compact_multimodal_analysis_schema(module_key);
}

}  // namespace qimu
