/*
 * Normalises and validates the data that goes into an AI analysis and the report that comes out of
 * it. The work happens in constructors: they trim text, drop blank list entries, clamp numbers and
 * throw AnalysisValueError for bad content or AnalysisTypeError for a map of the wrong shape.
 * Accessors, to_dict and operator== then read the stored fields without checking them again. A
 * report is assembled from records that were built beforehand, and converts any source still held
 * as raw JSON. The helpers at the top follow Python's conventions for whitespace and for turning
 * values into text. The shared state is constant: the alias tables and the default brand context.
 */
#include "ai/services/ai_analysis_provider.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace qimu {
namespace {

// Used for identifiers such as module keys and model profiles, so " Fast " and "fast" are the same
// choice.
QString trimmed_lower(const QString& text) { return python_strip(text).toLower(); }

// Starting from Json::array() matters for an empty list: it is written as [], whereas a
// default-constructed Json would be null.
Json string_list_json(const QStringList& values) {
    Json out = Json::array();
    for (const QString& v : values) out.push_back(to_std(v));
    return out;
}

// Maps compare by content, as the Python records did; member order does not matter.
bool json_equal(const Json& a, const Json& b) {
    // Keys are unique within an object, so equal sizes plus each key of a being found in b proves
    // that the key sets match. No second pass from b to a is needed.
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    // Arrays are compared by position, so [1, 2] and [2, 1] differ. The recursion keeps objects
    // nested inside arrays comparing by content as well.
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) return false;
        }
        return true;
    }
    // Reached by scalars and by pairs of different kinds. The library compares integers and floats
    // by value, so 1 equals 1.0, while a string never equals a number.
    return a == b;
}

// Accepts a lone value where a list is expected: "a" becomes a list of one entry and null becomes
// an empty list. Entries are not trimmed or filtered here; the constructors that receive the list
// do that through clean_list.
QStringList json_list_text(const Json& value) {
    QStringList out;
    if (value.is_array()) {
        for (const Json& v : value) out.append(json_value_text(v));
    } else if (!value.is_null()) {
        out.append(json_value_text(value));
    }
    return out;
}

// A map that must carry exactly the required keys (plus any optional ones); anything else is a
// type error, so a misspelt key is never silently dropped.
void check_map_keys(const Json& map, const QStringList& required, const QStringList& optional, const QString& message) {
    if (!map.is_object()) throw AnalysisTypeError(message);
    // Checks presence, not content: a required key whose value is null passes. All failures throw
    // the same message, so the caller learns which record was refused but not which key.
    for (const QString& key : required) {
        if (!map.contains(to_std(key))) throw AnalysisTypeError(message);
    }
    // The second pass goes over the keys actually supplied, which is what catches extra or
    // misspelt ones that the pass above cannot see.
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString key = from_std(it.key());
        if (!required.contains(key) && !optional.contains(key)) throw AnalysisTypeError(message);
    }
}

// A missing key gives an empty string, but a key that is present with null gives the text "None",
// because the value goes through json_value_text.
QString member_text(const Json& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? QString() : json_value_text(*it);
}

}  // namespace

// Pairs a canonical mode with the spellings accepted for it. The table is built on the first call
// and lives until the program ends, so callers may keep the reference. A vector of pairs keeps the
// entries in the order written.
const std::vector<std::pair<QString, QStringList>>& trend_mode_aliases() {
    static const std::vector<std::pair<QString, QStringList>> table = {
        {TREND_ANALYSIS_MARKET, {"market", "current", "市场", "市场分析"}},
        {TREND_ANALYSIS_FORECAST, {"forecast", "prediction", "趋势", "趋势预测"}},
    };
    return table;
}

// Several spellings lead to one dimension: "color", "colour" and "色彩" all sit under
// TREND_DIMENSION_COLOR. A spelling should appear in one row only, or a search by alias would
// depend on the row order.
const std::vector<std::pair<QString, QStringList>>& trend_dimension_aliases() {
    static const std::vector<std::pair<QString, QStringList>> table = {
        {TREND_DIMENSION_SHAPE, {"shape", "bag_shape", "包型", "包型款式", "包型趋势"}},
        {TREND_DIMENSION_MATERIAL, {"material", "leather", "材质", "皮料材质", "材质趋势"}},
        {TREND_DIMENSION_COLOR, {"color", "colour", "色彩", "流行色彩", "色彩趋势"}},
        {TREND_DIMENSION_STYLE, {"style", "风格", "流行风格", "风格趋势"}},
    };
    return table;
}

// Turns each run of whitespace into one space and drops it at both ends: " a \t b " becomes "a b".
// It works on whole code points, so a character stored as a surrogate pair in UTF-16 is tested and
// copied as one unit.
QString collapse_whitespace(const QString& text) {
    const QList<uint> points = text.toUcs4();
    QList<uint> out;
    out.reserve(points.size());
    bool pending_space = false;
    for (uint c : points) {
        if (is_python_space(c)) {
            // A space is remembered here and not written yet. While out is still empty nothing is
            // remembered, which drops leading whitespace; a trailing run is remembered but never
            // written, because no visible character follows it.
            pending_space = !out.isEmpty();
            continue;
        }
        if (pending_space) out.append(' ');
        pending_space = false;
        out.append(c);
    }
    // toUcs4 delivers uint while fromUcs4 takes char32_t; both hold one 32-bit code point, so the
    // cast changes the type and not the data. The explicit size means no terminator is needed.
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size());
}

// Keeps the order and any duplicates: [" a ", "", "a"] becomes ["a", "a"]. Whitespace-only entries
// disappear, so callers can test isEmpty() on the result to learn whether there was real content.
QStringList clean_list(const QStringList& values) {
    QStringList out;
    out.reserve(values.size());
    for (const QString& v : values) {
        QString t = python_strip(v);
        if (!t.isEmpty()) out.append(std::move(t));
    }
    return out;
}

// Differs from QString's own ordering, which compares UTF-16 units. U+FF01 sorts before U+1F600
// here, but in UTF-16 the latter begins with the surrogate D83D, which is lower than FF01, and
// would come first.
bool code_point_less(const QString& a, const QString& b) {
    // UTF-8 byte order is code-point order.
    return a.toUtf8() < b.toUtf8();
}

// Gives the text Python's str() would show for simple values: strings without quotes, True and
// False capitalised, and None for null. Numbers keep their kind, so unsigned values above the
// signed range print correctly.
QString json_value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return from_std(value.get_ref<const std::string&>());
        case Json::value_t::boolean:
            return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
        case Json::value_t::number_integer:
            return QString::number(value.get<long long>());
        case Json::value_t::number_unsigned:
            return QString::number(value.get<unsigned long long>());
        case Json::value_t::number_float:
            return from_std(python_float_repr(value.get<double>()));
        case Json::value_t::null:
            return QStringLiteral("None");
        // Arrays and objects end here and are written as JSON text.
        default:
            return QString::fromUtf8(to_json_text(value));
    }
}

// Converts in the style of Python's int(): 3.7 gives 3, -3.7 gives -3, true gives 1 and the string
// " 12 " gives 12. The string "3.7", null, arrays and objects are refused. A case that cannot
// convert breaks out of the switch to reach the shared throw at the end.
long long whole_number(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer:
            return value.get<long long>();
        case Json::value_t::number_unsigned:
            return static_cast<long long>(value.get<unsigned long long>());
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // The check must come before the cast, since converting NaN, an infinity or an
            // out-of-range double to an integer is undefined behaviour. The limit 9.0e18 lies a
            // little below 2^63, about 9.22e18.
            if (!std::isfinite(d) || std::fabs(d) > 9.0e18) break;
            return static_cast<long long>(std::trunc(d));
        }
        case Json::value_t::string: {
            const QString text = python_strip(from_std(value.get_ref<const std::string&>()));
            bool ok = false;
            // toLongLong returns 0 on failure too, so ok is what separates the text "0" from text
            // that is not a number or does not fit.
            const long long n = text.toLongLong(&ok, 10);
            if (ok) return n;
            break;
        }
        default:
            break;
    }
    throw AnalysisValueError(QStringLiteral("无法转换为整数：") + json_value_text(value));
}

// ---------------------------------------------------------------------------------------------

AnalysisBrandContext::AnalysisBrandContext(const AnalysisBrandContextFields& fields) {
    // No field is mandatory here: blank text is stored as an empty string and nothing is refused.
    // Normalising on entry lets operator== treat contexts that differ only in surrounding spaces
    // as equal.
    f_.brand_name = python_strip(fields.brand_name);
    f_.positioning = python_strip(fields.positioning);
    f_.target_age = python_strip(fields.target_age);
    f_.price_band = python_strip(fields.price_band);
    f_.core_materials = clean_list(fields.core_materials);
    f_.brand_claim = python_strip(fields.brand_claim);
    f_.key_competitors = clean_list(fields.key_competitors);
    f_.development_focus = clean_list(fields.development_focus);
    f_.naming_style = python_strip(fields.naming_style);
    f_.craftsmanship_risks = clean_list(fields.craftsmanship_risks);
}

// Each of the ten keys is required and no others are allowed. That check has to run first, because
// map.at below relies on the list keys being present.
AnalysisBrandContext AnalysisBrandContext::from_map(const Json& map) {
    static const QStringList keys = {"brand_name",     "positioning",        "target_age",      "price_band",
                                     "core_materials", "brand_claim",        "key_competitors", "development_focus",
                                     "naming_style",   "craftsmanship_risks"};
    check_map_keys(map, keys, {}, QStringLiteral("brand_context 必须是 AnalysisBrandContext"));
    // Designated initialisers must follow the declaration order of the fields struct. The values
    // are still untrimmed at this point; the constructor being called strips them.
    return AnalysisBrandContext({
        .brand_name = member_text(map, "brand_name"),
        .positioning = member_text(map, "positioning"),
        .target_age = member_text(map, "target_age"),
        .price_band = member_text(map, "price_band"),
        .core_materials = json_list_text(map.at("core_materials")),
        .brand_claim = member_text(map, "brand_claim"),
        .key_competitors = json_list_text(map.at("key_competitors")),
        .development_focus = json_list_text(map.at("development_focus")),
        .naming_style = member_text(map, "naming_style"),
        .craftsmanship_risks = json_list_text(map.at("craftsmanship_risks")),
    });
}

// Writes the same ten keys that from_map demands, so the output can be read back in. A key added
// here has to be added there too, or from_map will refuse the map.
Json AnalysisBrandContext::to_dict() const {
    Json out = Json::object();
    out["brand_name"] = to_std(f_.brand_name);
    out["positioning"] = to_std(f_.positioning);
    out["target_age"] = to_std(f_.target_age);
    out["price_band"] = to_std(f_.price_band);
    out["core_materials"] = string_list_json(f_.core_materials);
    out["brand_claim"] = to_std(f_.brand_claim);
    out["key_competitors"] = string_list_json(f_.key_competitors);
    out["development_focus"] = string_list_json(f_.development_focus);
    out["naming_style"] = to_std(f_.naming_style);
    out["craftsmanship_risks"] = string_list_json(f_.craftsmanship_risks);
    return out;
}

// Lists compare in order, so the same materials in another sequence make a different context. A
// new field must be added here, or changes to it will go unnoticed.
bool AnalysisBrandContext::operator==(const AnalysisBrandContext& o) const {
    return f_.brand_name == o.f_.brand_name && f_.positioning == o.f_.positioning && f_.target_age == o.f_.target_age &&
           f_.price_band == o.f_.price_band && f_.core_materials == o.f_.core_materials &&
           f_.brand_claim == o.f_.brand_claim && f_.key_competitors == o.f_.key_competitors &&
           f_.development_focus == o.f_.development_focus && f_.naming_style == o.f_.naming_style &&
           f_.craftsmanship_risks == o.f_.craftsmanship_risks;
}

// The starting value of brand_context_ in AnalysisRequest. It is built while this file's globals
// are initialised, so a global in another source file must not create a request in its own
// initialiser: the order between files is not fixed.
const AnalysisBrandContext DEFAULT_VELTO_BRAND_CONTEXT({
    .brand_name = QStringLiteral("澄岚 VELTO"),
    .positioning = QStringLiteral("东方民族皮具"),
    .target_age = QStringLiteral("25～45 岁都市女性"),
    .price_band = QStringLiteral("699～1399 元"),
    .core_materials = {QStringLiteral("蜡面皮"), QStringLiteral("手作云揉皮"), QStringLiteral("植鞣油染皮"),
                       QStringLiteral("古法原鞣皮")},
    .brand_claim = QStringLiteral("东方皮韵·轻盈日常·经久相伴"),
    .key_competitors = {QStringLiteral("素禾"), QStringLiteral("拾野"), QStringLiteral("栖川"), QStringLiteral("墨岑")},
    .development_focus = {QStringLiteral("半结构包型"), QStringLiteral("肩带"), QStringLiteral("容量"),
                          QStringLiteral("重量"), QStringLiteral("封边"), QStringLiteral("皮料质感"),
                          QStringLiteral("实用功能")},
    .naming_style = QStringLiteral("两字、诗意、克制、有画面感"),
    .craftsmanship_risks = {QStringLiteral("封边稳定性"), QStringLiteral("皮料色差与手感"), QStringLiteral("包体自重"),
                            QStringLiteral("肩带受力"), QStringLiteral("五金耐久")},
});

// ---------------------------------------------------------------------------------------------

AnalysisRequest::AnalysisRequest(const AnalysisRequestFields& fields) : brand_context_(DEFAULT_VELTO_BRAND_CONTEXT) {
    // The order of the steps decides which refusal a request with several faults gets.
    module_key_ = trimmed_lower(fields.module_key);
    // The lookup uses the stripped, lower-case key, so case and surrounding spaces do not matter
    // to the caller. The message quotes the text as it was given.
    if (!MODULE_KEYS.contains(module_key_)) {
        throw AnalysisValueError(QStringLiteral("未知 AI 分析模块：") + fields.module_key);
    }

    // The map puts the inputs in code-point order of their keys, so requests filled in a different
    // order still compare equal. The comparator is a function pointer and must be passed in; a
    // default-constructed one would be null.
    std::map<QString, QString, decltype(&code_point_less)> inputs(&code_point_less);
    for (const auto& [key, value] : fields.text_inputs) {
        const QString k = python_strip(key), v = python_strip(value);
        // An input needs both a name and a value after trimming. If two names become equal by
        // trimming, the later one overwrites the earlier.
        if (!k.isEmpty() && !v.isEmpty()) inputs[k] = v;
    }
    text_inputs_.assign(inputs.begin(), inputs.end());
    image_paths_ = clean_list(fields.image_paths);

    // Sorting by the untrimmed key first settles which entry wins when two keys trim to the same
    // name. " a" sorts before "a", so the values of "a" are written last and stay, whatever order
    // the caller used. Identical keys keep their order in the stable sort, and the later one wins.
    Selections raw = fields.selections;
    std::stable_sort(raw.begin(), raw.end(),
                     [](const auto& a, const auto& b) { return code_point_less(a.first, b.first); });
    std::map<QString, QStringList, decltype(&code_point_less)> selections(&code_point_less);
    for (const auto& [key, values] : raw) {
        const QString k = python_strip(key);
        if (k.isEmpty()) continue;
        QStringList cleaned = clean_list(values);
        // Sorting makes the order of picking irrelevant to equality. It also means that first() on
        // a selection is the lowest value in code-point order, not the one chosen first.
        std::stable_sort(cleaned.begin(), cleaned.end(), code_point_less);
        // Unlike a blank text input, a selection without values is kept, so selection() can return
        // an empty list for it.
        selections[k] = cleaned;
    }
    selections_.assign(selections.begin(), selections.end());
    report_schema_ = fields.report_schema;
    provider_id_ = python_strip(fields.provider_id);

    analysis_mode_ = trimmed_lower(fields.analysis_mode);
    // An explicit mode wins over the selection. This step reads selections_ through selection(),
    // so it has to stay below the block that fills it.
    if (analysis_mode_.isEmpty()) {
        const auto modes = selection(QStringLiteral("analysis_mode"));
        if (modes && !modes->isEmpty()) analysis_mode_ = modes->first();
    }

    date_range_ = python_strip(fields.date_range);
    target_season_ = python_strip(fields.target_season);
    focus_ = python_strip(fields.focus);
    QStringList dimensions = fields.selected_dimensions;
    // The fallback depends on the list before cleaning: [" "] is not empty, so it does not fall
    // back and ends as an empty list. Dimensions given directly keep the caller's order, while
    // those from the selection are already sorted.
    if (dimensions.isEmpty()) dimensions = selection(QStringLiteral("dimensions")).value_or(QStringList());
    selected_dimensions_ = clean_list(dimensions);
    use_google_search_ = fields.use_google_search;

    model_profile_ = trimmed_lower(fields.model_profile);
    // A blank profile means "fast"; any text other than the two known profiles is refused below.
    if (model_profile_.isEmpty()) model_profile_ = QStringLiteral("fast");
    if (model_profile_ != QLatin1String("fast") && model_profile_ != QLatin1String("deep")) {
        throw AnalysisValueError(QStringLiteral("未知 Gemini 分析模型档位：") + fields.model_profile);
    }

    // 0 and negative values become 1, and the upper bound 2^30 fits an int, so the cast cannot
    // lose anything. A numeric string such as "30" is accepted, while null makes whole_number
    // throw.
    timeout_ = static_cast<int>(std::clamp<long long>(whole_number(fields.timeout), 1, 1LL << 30));
    cancellation_token_ = fields.cancellation_token;
    request_id_ = python_strip(fields.request_id);

    // Both branches replace the default set in the initialiser list or throw. A ready record is
    // already normalised and is copied as it is; a map must pass the key check in from_map.
    if (const auto* record = std::get_if<AnalysisBrandContext>(&fields.brand_context)) {
        brand_context_ = *record;
    } else {
        const Json& map = std::get<Json>(fields.brand_context);
        if (!map.is_object()) throw AnalysisTypeError(QStringLiteral("brand_context 必须是 AnalysisBrandContext"));
        brand_context_ = AnalysisBrandContext::from_map(map);
    }
}

// Blank values are never stored, so an empty result means that the input was not supplied. The key
// must match the trimmed form exactly, including case.
QString AnalysisRequest::text_input(const QString& key) const {
    for (const auto& [k, v] : text_inputs_) {
        if (k == key) return v;
    }
    return {};
}

// nullopt means the key was never given; an empty list means it was given without usable values.
// Callers that do not care can use value_or, as the constructor does.
std::optional<QStringList> AnalysisRequest::selection(const QString& key) const {
    for (const auto& [k, v] : selections_) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// Compares what describes the analysis. report_schema_, cancellation_token_ and request_id_ are
// left out, so two requests for the same work are equal although their ids differ. Image paths
// compare in order.
bool AnalysisRequest::operator==(const AnalysisRequest& o) const {
    return module_key_ == o.module_key_ && text_inputs_ == o.text_inputs_ && image_paths_ == o.image_paths_ &&
           selections_ == o.selections_ && brand_context_ == o.brand_context_ && provider_id_ == o.provider_id_ &&
           analysis_mode_ == o.analysis_mode_ && date_range_ == o.date_range_ && target_season_ == o.target_season_ &&
           focus_ == o.focus_ && selected_dimensions_ == o.selected_dimensions_ &&
           use_google_search_ == o.use_google_search_ && model_profile_ == o.model_profile_ && timeout_ == o.timeout_;
}

// ---------------------------------------------------------------------------------------------

AnalysisCaseStudy::AnalysisCaseStudy(const AnalysisCaseStudyFields& fields) : f_(fields) {
    // The type is matched exactly, without trimming or lowering, so " mock_example" is refused.
    // source_label depends on these two values being the only possible ones.
    if (f_.case_type != QLatin1String("mock_example") && f_.case_type != QLatin1String("user_reference")) {
        throw AnalysisValueError(QStringLiteral("未知案例类型：") + f_.case_type);
    }
    // The trimmed title is used just for the test; the stored title keeps its spaces. The lists
    // below are cleaned, while the other text fields stay as given.
    if (python_strip(f_.title).isEmpty()) throw AnalysisValueError(QStringLiteral("案例必须包含标题"));
    f_.observed_signals = clean_list(f_.observed_signals);
    f_.learnings = clean_list(f_.learnings);
    f_.limitations = clean_list(f_.limitations);
}

// The constructor admits two case types, so whatever is not "user_reference" must be
// "mock_example".
QString AnalysisCaseStudy::source_label() const {
    return f_.case_type == QLatin1String("user_reference") ? QStringLiteral("用户参考图案例")
                                                           : QStringLiteral("Mock 示例案例");
}

Json AnalysisCaseStudy::to_dict() const {
    Json out = Json::object();
    out["case_type"] = to_std(f_.case_type);
    out["title"] = to_std(f_.title);
    out["image_path"] = to_std(f_.image_path);
    out["file_name"] = to_std(f_.file_name);
    out["observed_signals"] = string_list_json(f_.observed_signals);
    out["learnings"] = string_list_json(f_.learnings);
    out["limitations"] = string_list_json(f_.limitations);
    return out;
}

// image_path is not compared, although to_dict writes it: the same case with its picture under
// another path is still equal as long as file_name matches.
bool AnalysisCaseStudy::operator==(const AnalysisCaseStudy& o) const {
    return f_.case_type == o.f_.case_type && f_.title == o.f_.title && f_.file_name == o.f_.file_name &&
           f_.observed_signals == o.f_.observed_signals && f_.learnings == o.f_.learnings &&
           f_.limitations == o.f_.limitations;
}

// The members go out as they stand; neither trimming nor a format check of hex happens on the way.
Json AnalysisColor::to_dict() const {
    Json out = Json::object();
    out["name"] = to_std(name);
    out["hex"] = to_std(hex);
    out["usage"] = to_std(usage);
    out["pairing"] = to_std(pairing);
    return out;
}

Json AnalysisMatrixItem::to_dict() const {
    Json out = Json::object();
    out["name"] = to_std(name);
    out["strength"] = to_std(strength);
    out["opportunity"] = to_std(opportunity);
    out["risk"] = to_std(risk);
    out["confidence"] = to_std(confidence);
    out["action"] = to_std(action);
    return out;
}

AnalysisScoreItem::AnalysisScoreItem(const QString& name, const Json& score, const QString& rationale)
    : name_(python_strip(name)), rationale_(python_strip(rationale)) {
    // Scores are forced into 0 to 10: 12 becomes 10, -3 becomes 0 and 7.9 becomes 7. Because this
    // runs before the text check, an unreadable score is reported ahead of a missing name.
    score_ = static_cast<int>(std::clamp<long long>(whole_number(score), 0, 10));
    if (name_.isEmpty() || rationale_.isEmpty()) throw AnalysisValueError(QStringLiteral("评分项必须包含名称和依据"));
}

Json AnalysisScoreItem::to_dict() const {
    Json out = Json::object();
    out["name"] = to_std(name_);
    out["score"] = score_;
    out["rationale"] = to_std(rationale_);
    return out;
}

AnalysisPriorityAction::AnalysisPriorityAction(const QString& direction, const QString& action, const QString& priority)
    : direction_(python_strip(direction)), action_(python_strip(action)), priority_(python_strip(priority)) {
    // Compared after trimming, so " 高 " is accepted. Direction and action may be blank; the
    // priority is the one field that can cause a refusal.
    if (priority_ != QStringLiteral("高") && priority_ != QStringLiteral("中") && priority_ != QStringLiteral("低")) {
        throw AnalysisValueError(QStringLiteral("未知优先级：") + priority);
    }
}

Json AnalysisPriorityAction::to_dict() const {
    Json out = Json::object();
    out["direction"] = to_std(direction_);
    out["action"] = to_std(action_);
    out["priority"] = to_std(priority_);
    return out;
}

AnalysisNameCandidate::AnalysisNameCandidate(const QString& name, const QString& meaning)
    : name_(python_strip(name)), meaning_(python_strip(meaning)) {
    // Both texts are already stripped, so a name made of spaces counts as missing.
    if (name_.isEmpty() || meaning_.isEmpty()) throw AnalysisValueError(QStringLiteral("候选命名必须包含名称和寓意"));
}

Json AnalysisNameCandidate::to_dict() const {
    Json out = Json::object();
    out["name"] = to_std(name_);
    out["meaning"] = to_std(meaning_);
    return out;
}

AnalysisFlowStep::AnalysisFlowStep(const QString& label, const QStringList& content)
    : label_(python_strip(label)), content_(clean_list(content)) {
    // content_ has been through clean_list, so a step whose entries are all blank is refused just
    // like one with no entries.
    if (label_.isEmpty() || content_.isEmpty()) {
        throw AnalysisValueError(QStringLiteral("方法链步骤必须包含标签和内容"));
    }
}

Json AnalysisFlowStep::to_dict() const {
    Json out = Json::object();
    out["label"] = to_std(label_);
    out["content"] = string_list_json(content_);
    return out;
}

// All five lists may be empty and nothing is refused. An alignment with empty lists still differs
// from no alignment in a report, which to_dict writes as null.
AnalysisBrandAlignment::AnalysisBrandAlignment(const QStringList& strengths,
                                               const QStringList& difference_opportunities,
                                               const QStringList& borrowable, const QStringList& avoid_copying,
                                               const QStringList& executable_actions)
    : strengths_(clean_list(strengths)),
      difference_opportunities_(clean_list(difference_opportunities)),
      borrowable_(clean_list(borrowable)),
      avoid_copying_(clean_list(avoid_copying)),
      executable_actions_(clean_list(executable_actions)) {}

Json AnalysisBrandAlignment::to_dict() const {
    Json out = Json::object();
    out["strengths"] = string_list_json(strengths_);
    out["difference_opportunities"] = string_list_json(difference_opportunities_);
    out["borrowable"] = string_list_json(borrowable_);
    out["avoid_copying"] = string_list_json(avoid_copying_);
    out["executable_actions"] = string_list_json(executable_actions_);
    return out;
}

// ---------------------------------------------------------------------------------------------

AnalysisSection::AnalysisSection(const AnalysisSectionFields& fields) {
    f_.key = python_strip(fields.key);
    f_.title = python_strip(fields.title);
    // Checked before the lists are cleaned, so a refused section costs little. The remaining
    // fields are optional.
    if (f_.key.isEmpty() || f_.title.isEmpty()) {
        throw AnalysisValueError(QStringLiteral("分析报告章节必须包含 key 和标题"));
    }
    f_.items = clean_list(fields.items);
    f_.summary = python_strip(fields.summary);
    f_.findings = clean_list(fields.findings);
    f_.examples = clean_list(fields.examples);
    f_.evidence = clean_list(fields.evidence);
    f_.recommendations = clean_list(fields.recommendations);
    f_.risks = clean_list(fields.risks);
    f_.confidence = python_strip(fields.confidence);
    // This default has to be set before the items are generated below, because the last generated
    // line quotes it.
    if (f_.confidence.isEmpty()) f_.confidence = QStringLiteral("中");
    f_.related_images = clean_list(fields.related_images);
    // Caller-supplied items win; lines are generated only when none survive cleaning. With summary
    // "A", one finding "B" and no confidence, the items are "摘要：A", "结论：B" and "置信度：中". The
    // confidence line is added unconditionally, so items is never empty after construction.
    if (f_.items.isEmpty()) {
        // Evidence comes before examples here, unlike the field order: the lines read as an argument.
        if (!f_.summary.isEmpty()) f_.items.append(QStringLiteral("摘要：") + f_.summary);
        for (const QString& v : f_.findings) f_.items.append(QStringLiteral("结论：") + v);
        for (const QString& v : f_.evidence) f_.items.append(QStringLiteral("依据：") + v);
        for (const QString& v : f_.examples) f_.items.append(QStringLiteral("案例：") + v);
        for (const QString& v : f_.recommendations) f_.items.append(QStringLiteral("开发建议：") + v);
        for (const QString& v : f_.risks) f_.items.append(QStringLiteral("风险：") + v);
        f_.items.append(QStringLiteral("置信度：") + f_.confidence);
    }
}

Json AnalysisSection::to_dict() const {
    Json out = Json::object();
    out["key"] = to_std(f_.key);
    out["title"] = to_std(f_.title);
    out["items"] = string_list_json(f_.items);
    out["summary"] = to_std(f_.summary);
    out["findings"] = string_list_json(f_.findings);
    out["examples"] = string_list_json(f_.examples);
    out["evidence"] = string_list_json(f_.evidence);
    out["recommendations"] = string_list_json(f_.recommendations);
    out["risks"] = string_list_json(f_.risks);
    out["confidence"] = to_std(f_.confidence);
    out["related_images"] = string_list_json(f_.related_images);
    return out;
}

// related_images is left out of the comparison, so sections that differ only in their pictures are
// equal.
bool AnalysisSection::operator==(const AnalysisSection& o) const {
    return f_.key == o.f_.key && f_.title == o.f_.title && f_.items == o.f_.items && f_.summary == o.f_.summary &&
           f_.findings == o.f_.findings && f_.examples == o.f_.examples && f_.evidence == o.f_.evidence &&
           f_.recommendations == o.f_.recommendations && f_.risks == o.f_.risks && f_.confidence == o.f_.confidence;
}

// ---------------------------------------------------------------------------------------------

AnalysisGroundingSource::AnalysisGroundingSource(const AnalysisGroundingSourceFields& fields) {
    f_.source_id = python_strip(fields.source_id);
    f_.title = python_strip(fields.title);
    f_.domain = python_strip(fields.domain);
    f_.url = python_strip(fields.url);
    f_.cited_sections = clean_list(fields.cited_sections);
    f_.retrieved_at = python_strip(fields.retrieved_at);
    // Title and domain may be empty. The URL is tested for presence, not for its format.
    if (f_.source_id.isEmpty() || f_.url.isEmpty())
        throw AnalysisValueError(QStringLiteral("来源必须包含 source_id 和 URL"));
}

AnalysisGroundingSource AnalysisGroundingSource::from_map(const Json& map) {
    check_map_keys(map, {"source_id", "title", "domain", "url"}, {"cited_sections", "retrieved_at"},
                   QStringLiteral("grounding_sources 必须包含 AnalysisGroundingSource"));
    // The initialiser is positional, so it depends on the field order of the struct. The four
    // required keys were confirmed by the check above; the two empty braces are the optional
    // fields.
    AnalysisGroundingSourceFields f{member_text(map, "source_id"),
                                    member_text(map, "title"),
                                    member_text(map, "domain"),
                                    member_text(map, "url"),
                                    {},
                                    {}};
    // The guard is needed because map.at throws for an absent key. Without the key, the field
    // stays an empty list.
    if (map.contains("cited_sections")) f.cited_sections = json_list_text(map.at("cited_sections"));
    if (map.contains("retrieved_at")) f.retrieved_at = member_text(map, "retrieved_at");
    return AnalysisGroundingSource(f);
}

Json AnalysisGroundingSource::to_dict() const {
    Json out = Json::object();
    out["source_id"] = to_std(f_.source_id);
    out["title"] = to_std(f_.title);
    out["domain"] = to_std(f_.domain);
    out["url"] = to_std(f_.url);
    out["cited_sections"] = string_list_json(f_.cited_sections);
    out["retrieved_at"] = to_std(f_.retrieved_at);
    return out;
}

// retrieved_at takes part, so the same page fetched at another time counts as a different source.
bool AnalysisGroundingSource::operator==(const AnalysisGroundingSource& o) const {
    return f_.source_id == o.f_.source_id && f_.title == o.f_.title && f_.domain == o.f_.domain && f_.url == o.f_.url &&
           f_.cited_sections == o.f_.cited_sections && f_.retrieved_at == o.f_.retrieved_at;
}

AnalysisEvidenceItem::AnalysisEvidenceItem(const AnalysisEvidenceItemFields& fields)
    : evidence_id_(python_strip(fields.evidence_id)), evidence_type_(python_strip(fields.evidence_type)) {
    const Json& index = fields.image_index;
    // Null, 0, 0.0, false, "" and "0" all mean that the evidence comes from text and not from a
    // picture. image_index_ then stays unset, and text() and to_dict() rely on that.
    const bool no_image = index.is_null() || (index.is_number() && index.get<double>() == 0.0) ||
                          (index.is_boolean() && !index.get<bool>()) ||
                          (index.is_string() &&
                           (index.get_ref<const std::string&>().empty() || index.get_ref<const std::string&>() == "0"));
    // Image numbers start at 1, so values that survive the test above are raised to at least 1: 3
    // stays 3, while -2 and 0.4 become 1. Text that is not a number makes whole_number throw
    // before the id and the fact are checked.
    if (!no_image) image_index_ = static_cast<int>(std::clamp<long long>(whole_number(index), 1, 1LL << 30));
    filename_ = python_strip(fields.filename);
    visible_fact_ = python_strip(fields.visible_fact);
    confidence_ = python_strip(fields.confidence);
    related_findings_ = clean_list(fields.related_findings);
    if (evidence_id_.isEmpty() || visible_fact_.isEmpty()) {
        throw AnalysisValueError(QStringLiteral("证据对象必须包含 evidence_id 和 visible_fact"));
    }
}

// Builds one readable line and leaves out empty parts. Image 2 with file "a.png", fact "X" and
// confidence "高" gives "图片 2（a.png）：X｜置信度：高"; text evidence with the fact alone gives "文字输入：X".
QString AnalysisEvidenceItem::text() const {
    QString out = image_index_ ? QStringLiteral("图片 ") + QString::number(*image_index_) : QStringLiteral("文字输入");
    if (!filename_.isEmpty()) out += QStringLiteral("（") + filename_ + QStringLiteral("）");
    out += QStringLiteral("：") + visible_fact_;
    if (!confidence_.isEmpty()) out += QStringLiteral("｜置信度：") + confidence_;
    return out;
}

Json AnalysisEvidenceItem::to_dict() const {
    Json out = Json::object();
    out["evidence_id"] = to_std(evidence_id_);
    out["evidence_type"] = to_std(evidence_type_);
    // Null keeps "no image" distinct from any number. Both branches are wrapped in Json because
    // the conditional operator needs a common type.
    out["image_index"] = image_index_ ? Json(*image_index_) : Json(nullptr);
    out["filename"] = to_std(filename_);
    out["visible_fact"] = to_std(visible_fact_);
    out["confidence"] = to_std(confidence_);
    out["related_findings"] = string_list_json(related_findings_);
    return out;
}

// An entry is either a structured item or a plain line. get_if tests for the first, and get would
// throw if the entry held neither.
QString evidence_entry_text(const AnalysisEvidenceEntry& entry) {
    if (const auto* item = std::get_if<AnalysisEvidenceItem>(&entry)) return item->text();
    return std::get<QString>(entry);
}

// ---------------------------------------------------------------------------------------------

AnalysisReport::AnalysisReport(AnalysisReportFields fields) : f_(std::move(fields)) {
    // The key must already be in its normalised form, since a report does not trim or lower it as
    // a request does.
    if (!MODULE_KEYS.contains(f_.module_key))
        throw AnalysisValueError(QStringLiteral("未知 AI 分析模块：") + f_.module_key);
    if (f_.sections.empty()) throw AnalysisValueError(QStringLiteral("分析报告不能为空"));
    f_.report_title = python_strip(f_.report_title);
    f_.analysis_type = python_strip(f_.analysis_type);
    f_.generated_at = python_strip(f_.generated_at);
    // Anything that is not an object is replaced by {}, not refused. The accessors can then look
    // up metadata keys directly, and to_dict writes objects for these three fields.
    if (!f_.scope.is_object()) f_.scope = Json::object();
    if (!f_.metadata.is_object()) f_.metadata = Json::object();
    if (!f_.usage_summary.is_object()) f_.usage_summary = Json::object();
    f_.provider_display_name = python_strip(f_.provider_display_name);
    f_.model_id = python_strip(f_.model_id);
    f_.model_display_name = python_strip(f_.model_display_name);
    f_.provider_disclaimer = python_strip(f_.provider_disclaimer);
    // Looping over pointers cleans the lists in place. A new text list in the fields must be added
    // here to get the same treatment.
    for (QStringList* list :
         {&f_.executive_summary, &f_.key_findings, &f_.design_recommendations, &f_.concept_directions, &f_.risks,
          &f_.validation_plan, &f_.limitations, &f_.claim_warnings, &f_.warnings}) {
        *list = clean_list(*list);
    }
    std::vector<AnalysisEvidenceEntry> evidence;
    // Plain lines are trimmed and dropped if blank. Structured items were validated by their own
    // constructor and are moved as they are, which is fine because the old vector is replaced
    // right after the loop.
    for (auto& entry : f_.evidence_items) {
        if (auto* text = std::get_if<QString>(&entry)) {
            const QString t = python_strip(*text);
            if (!t.isEmpty()) evidence.emplace_back(t);
        } else {
            evidence.push_back(std::move(entry));
        }
    }
    f_.evidence_items = std::move(evidence);
    for (auto& entry : f_.grounding_sources) {
        if (const auto* map = std::get_if<Json>(&entry)) {
            if (!map->is_object())
                throw AnalysisTypeError(QStringLiteral("grounding_sources 必须包含 AnalysisGroundingSource"));
            // After this loop each entry holds an AnalysisGroundingSource, which
            // grounding_sources() depends on. map points into the entry being overwritten; that
            // works because from_map finishes its result before the assignment destroys the JSON.
            entry = AnalysisGroundingSource::from_map(*map);
        }
    }
    // The brand context and the alignment are typed members: a wrong kind cannot reach here.
}

// Unwraps the entries that the constructor converted; std::get would throw if raw JSON were left.
// The result is a copy, so changing it does not affect the report.
std::vector<AnalysisGroundingSource> AnalysisReport::grounding_sources() const {
    std::vector<AnalysisGroundingSource> out;
    out.reserve(f_.grounding_sources.size());
    for (const auto& entry : f_.grounding_sources) out.push_back(std::get<AnalysisGroundingSource>(entry));
    return out;
}

// report_title was stripped on construction, so a title of spaces also falls back. A module title
// "X" then gives "X报告".
QString AnalysisReport::title() const {
    return f_.report_title.isEmpty() ? f_.module_title + QStringLiteral("报告") : f_.report_title;
}

// Reads the count leniently, since metadata is free-form: 3 and "3" both give 3, while a missing
// key, null or a value whole_number refuses gives 0. The clamp makes the value fit an int before
// the cast.
int AnalysisReport::input_image_count() const {
    auto it = f_.metadata.find("image_count");
    if (it == f_.metadata.end() || it->is_null()) return 0;
    try {
        return static_cast<int>(std::clamp<long long>(whole_number(*it), INT_MIN, INT_MAX));
    } catch (const AnalysisError&) {
        return 0;
    }
}

namespace {
// An exact match on provider_id, which the report stores without trimming. The three display texts
// below share this test, so they agree on which provider they describe.
bool is_gateway(const AnalysisReportFields& f) { return f.provider_id == QLatin1String("commercial-cloud"); }
}  // namespace

// The mock flag is tested first and outranks the provider id. A provider that is neither mock nor
// gateway gets the Gemini wording.
QString AnalysisReport::mock_status() const {
    if (f_.is_mock) return QStringLiteral("本地演示 · 不连接外部 API");
    if (is_gateway(f_)) return QStringLiteral("栖木商业 AI Gateway · 云端分析");
    auto it = f_.metadata.find("google_search");
    // Only a JSON true counts as searched. The string "true", the number 1 or a missing key reads
    // as not enabled, and the type test keeps get<bool> from throwing.
    const bool searched = it != f_.metadata.end() && it->is_boolean() && it->get<bool>();
    return QStringLiteral("Gemini 真实分析 · ") +
           (searched ? QStringLiteral("已启用联网检索") : QStringLiteral("未启用联网检索"));
}

// Uses the same order of tests as mock_status; a new kind of provider needs a branch in both, and
// in disclaimer().
QString AnalysisReport::mock_title() const {
    if (f_.is_mock) return MOCK_REPORT_BADGE;
    return is_gateway(f_) ? QStringLiteral("栖木商业 AI Gateway 分析") : QStringLiteral("Gemini 真实分析");
}

// A provider's own disclaimer outranks everything, even for a mock report. It was stripped on
// construction, so blank text falls through to the standard wordings.
QString AnalysisReport::disclaimer() const {
    if (!f_.provider_disclaimer.isEmpty()) return f_.provider_disclaimer;
    if (f_.is_mock) return f_.mock_disclaimer;
    if (is_gateway(f_)) return QStringLiteral("本报告由栖木商业 AI Gateway 基于当前输入生成，结论仍需人工复核。");
    return QStringLiteral("本报告由 Gemini 基于当前输入生成，结论仍需人工复核。");
}

Json AnalysisReport::to_dict() const {
    // Works for any list whose elements have to_dict(), and gives [] for an empty list.
    auto records = [](const auto& list) {
        Json out = Json::array();
        for (const auto& r : list) out.push_back(r.to_dict());
        return out;
    };
    // A mixed array: structured items become objects and plain lines stay strings, so a reader has
    // to test the type of each element.
    Json evidence = Json::array();
    for (const auto& entry : f_.evidence_items) {
        if (const auto* item = std::get_if<AnalysisEvidenceItem>(&entry)) {
            evidence.push_back(item->to_dict());
        } else {
            evidence.push_back(to_std(std::get<QString>(entry)));
        }
    }
    Json out = Json::object();
    out["module_key"] = to_std(f_.module_key);
    out["module_title"] = to_std(f_.module_title);
    out["sections"] = records(f_.sections);
    out["provider_id"] = to_std(f_.provider_id);
    out["input_fingerprint"] = to_std(f_.input_fingerprint);
    out["report_title"] = to_std(f_.report_title);
    out["analysis_type"] = to_std(f_.analysis_type);
    out["scope"] = f_.scope;
    out["generated_at"] = to_std(f_.generated_at);
    out["executive_summary"] = string_list_json(f_.executive_summary);
    out["key_findings"] = string_list_json(f_.key_findings);
    out["evidence_items"] = evidence;
    out["case_studies"] = records(f_.case_studies);
    out["dimension_sections"] = records(f_.dimension_sections);
    out["opportunity_matrix"] = records(f_.opportunity_matrix);
    out["color_palette"] = records(f_.color_palette);
    out["design_recommendations"] = string_list_json(f_.design_recommendations);
    out["concept_directions"] = string_list_json(f_.concept_directions);
    out["risks"] = string_list_json(f_.risks);
    out["validation_plan"] = string_list_json(f_.validation_plan);
    out["limitations"] = string_list_json(f_.limitations);
    out["brand_context"] = f_.brand_context.to_dict();
    out["brand_alignment"] = f_.brand_alignment ? f_.brand_alignment->to_dict() : Json(nullptr);
    out["scores"] = records(f_.scores);
    out["priority_actions"] = records(f_.priority_actions);
    out["candidate_names"] = records(f_.candidate_names);
    out["method_chain"] = records(f_.method_chain);
    out["claim_warnings"] = string_list_json(f_.claim_warnings);
    out["mock_disclaimer"] = to_std(f_.mock_disclaimer);
    out["metadata"] = f_.metadata;
    out["provider_display_name"] = to_std(f_.provider_display_name);
    out["model_id"] = to_std(f_.model_id);
    out["model_display_name"] = to_std(f_.model_display_name);
    // Goes through the accessor because the stored entries are variants, which have no to_dict()
    // of their own.
    out["grounding_sources"] = records(grounding_sources());
    out["warnings"] = string_list_json(f_.warnings);
    out["usage_summary"] = f_.usage_summary;
    out["is_mock"] = f_.is_mock;
    out["provider_disclaimer"] = to_std(f_.provider_disclaimer);
    return out;
}

// The three free-form maps use json_equal so that key order has no effect, and sources are
// compared in unwrapped form. generated_at counts, so the same content produced at another time is
// a different report. Fields skipped by the nested comparisons, image_path and related_images, do
// not make reports differ. A new field must be added both here and in to_dict.
bool AnalysisReport::operator==(const AnalysisReport& o) const {
    const auto& a = f_;
    const auto& b = o.f_;
    return a.module_key == b.module_key && a.module_title == b.module_title && a.sections == b.sections &&
           a.provider_id == b.provider_id && a.input_fingerprint == b.input_fingerprint &&
           a.report_title == b.report_title && a.analysis_type == b.analysis_type && json_equal(a.scope, b.scope) &&
           a.generated_at == b.generated_at && a.executive_summary == b.executive_summary &&
           a.key_findings == b.key_findings && a.evidence_items == b.evidence_items &&
           a.case_studies == b.case_studies && a.dimension_sections == b.dimension_sections &&
           a.opportunity_matrix == b.opportunity_matrix && a.color_palette == b.color_palette &&
           a.design_recommendations == b.design_recommendations && a.concept_directions == b.concept_directions &&
           a.risks == b.risks && a.validation_plan == b.validation_plan && a.limitations == b.limitations &&
           a.brand_context == b.brand_context && a.brand_alignment == b.brand_alignment && a.scores == b.scores &&
           a.priority_actions == b.priority_actions && a.candidate_names == b.candidate_names &&
           a.method_chain == b.method_chain && a.claim_warnings == b.claim_warnings &&
           a.mock_disclaimer == b.mock_disclaimer && json_equal(a.metadata, b.metadata) &&
           a.provider_display_name == b.provider_display_name && a.model_id == b.model_id &&
           a.model_display_name == b.model_display_name && grounding_sources() == o.grounding_sources() &&
           a.warnings == b.warnings && json_equal(a.usage_summary, b.usage_summary) && a.is_mock == b.is_mock &&
           a.provider_disclaimer == b.provider_disclaimer;
}

}  // namespace qimu
