/*
 * Turns an AnalysisRequest into the plain values the report code works with: mode, time window,
 * season, dimensions, price text, claim warnings and case studies. User wording is matched against
 * alias lists; a missing value gets a default, while an unknown mode, window or dimension throws
 * AnalysisValueError. The request is also serialised and hashed into a fingerprint, and digits or
 * further hashes of it pick between variants, so equal requests give equal choices. The functions
 * read the request without changing it and treat images as paths only, without opening them.
 */
#include "ai/services/local_mock_analysis.h"

#include <QCryptographicHash>

#include "core/hashing.h"

namespace qimu::local_mock {
namespace {

// Returns the 32 raw hash bytes, not hex text. Hashing the UTF-8 form makes the result independent
// of platform and locale.
QByteArray digest(const QString& text) { return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256); }

// Reads the first bytes as a big-endian number: 0x01 0x02 with count 2 gives 258. count must not
// exceed the length of the array, nor 8, the size of the result; the callers use 1, 2 and 4.
quint64 leading_number(const QByteArray& bytes, int count) {
    quint64 n = 0;
    // The cast to unsigned char matters where char is signed: a byte such as 0xFF would otherwise
    // widen to a negative number and set all the higher bits.
    for (int i = 0; i < count; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    return n;
}

// Prepares user text for the alias lookups. The aliases must be stored in lower case, or they will
// not match.
QString lowered(const QString& text) { return python_strip(text).toLower(); }

const std::vector<std::pair<QString, QString>>& basis_labels() {
    static const std::vector<std::pair<QString, QString>> table = {
        {"direction", "分析方向"},
        {"analysis_mode", "分析类型"},
        {"time_range", "时间范围"},
        {"target_season", "目标季"},
        {"custom_target_season", "自定义目标季"},
        {"focus", "关注点"},
        {"brand_name", "品牌名称"},
        {"description", "补充描述"},
        {"competitor_name", "品牌或竞品"},
        {"reference_price", "参考定价"},
        {"price_info", "价格资料"},
        {"visible_evidence", "截图可见资料"},
        {"scene_text", "场景"},
        {"material", "材质"},
        {"requirements", "其他要求"},
    };
    return table;
}

// The order is a priority: _selected_trend_dimensions uses the first of these keys that is
// present. _request_basis uses the same list to leave these selections out.
const QStringList& dimension_selection_keys() {
    static const QStringList keys = {"dimensions", "analysis_dimensions", "分析维度"};
    return keys;
}

// Keeps the order of the values, so the same choices in another order give another fingerprint.
Json string_array(const QStringList& values) {
    Json out = Json::array();
    for (const QString& v : values) out.push_back(to_std(v));
    return out;
}

}  // namespace

// Accepts both slash styles, whatever platform the path came from: "C:\pics/a.png" gives "a.png".
// Without a separator both searches return -1, so the cut starts at 0 and the whole text is
// returned.
QString _file_name(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// Describes the input as up to three parts, text, images and selections, and leaves out the empty
// ones. If nothing remains, it says that the module's default example input was used.
QString _request_basis(const AnalysisRequest& request) {
    QStringList parts;
    QStringList texts;
    for (const auto& [key, value] : request.text_inputs()) {
        if (key == QLatin1String("generated_at")) continue;
        // A key without an entry in basis_labels is shown under its own name, so a new input still
        // appears before it has a label.
        QString label = key;
        for (const auto& [k, l] : basis_labels()) {
            if (k == key) label = l;
        }
        texts.append(label + QStringLiteral("“") + collapse_whitespace(value) + QStringLiteral("”"));
    }
    if (!texts.isEmpty()) parts.append(QStringLiteral("文字输入：") + texts.join(QStringLiteral("、")));
    if (!request.image_paths().isEmpty()) {
        QStringList names;
        for (const QString& path : request.image_paths()) names.append(_file_name(path));
        parts.append(QStringLiteral("图片文件：") + names.join(QStringLiteral("、")));
    }
    QStringList choices;
    for (const auto& [key, values] : request.selections()) {
        // Trend reports already show the dimensions as labels in their scope, so they are not
        // repeated here under their raw keys.
        if (dimension_selection_keys().contains(key) || values.isEmpty()) continue;
        choices.append(key + QLatin1Char('=') + values.join(QStringLiteral("、")));
    }
    if (!choices.isEmpty()) parts.append(QStringLiteral("选择项：") + choices.join(QStringLiteral("；")));
    return parts.isEmpty() ? QStringLiteral("当前模块默认示例输入") : parts.join(QStringLiteral("；"));
}

// Builds the bytes behind the fingerprint. Adding, removing or renaming a field, or changing the
// write style, gives existing requests new fingerprints and so may change their palette, names and
// first score.
QByteArray _fingerprint_payload(const AnalysisRequest& request) {
    Json inputs = Json::array();
    for (const auto& [key, value] : request.text_inputs()) {
        // The timestamp is left out, so the same request made at another time keeps its
        // fingerprint.
        if (key == QLatin1String("generated_at")) continue;
        inputs.push_back(Json::array({to_std(key), to_std(value)}));
    }
    Json names = Json::array();
    // Only file names count. Moving an image to another folder changes nothing, renaming it does,
    // and new content under the same name goes unnoticed.
    for (const QString& path : request.image_paths()) names.push_back(to_std(_file_name(path)));
    Json selections = Json::array();
    for (const auto& [key, values] : request.selections()) {
        selections.push_back(Json::array({to_std(key), string_array(values)}));
    }
    Json payload = Json::object();
    payload["module_key"] = to_std(request.module_key());
    payload["text_inputs"] = inputs;
    payload["image_file_names"] = names;
    payload["selections"] = selections;
    payload["brand_context"] = request.brand_context().to_dict();
    payload["provider_id"] = to_std(request.provider_id());
    return to_json_text(payload, JsonWriteStyle::compact());
}

QString _request_fingerprint(const AnalysisRequest& request) {
    // Keeps 16 hex digits, which is 64 bits of the hash.
    return sha256_hex(_fingerprint_payload(request)).left(16);
}

// Picks one value by hash; the key lets different uses of one fingerprint land on different
// entries. If the number is 10 and there are 4 values, the index is 2. The list must not be empty,
// since the size is the divisor. The result refers into the caller's list, so that list has to
// outlive it.
const QString& _choose(const QString& fingerprint, const QString& key, const QStringList& values) {
    const quint64 n = leading_number(digest(fingerprint + QLatin1Char(':') + key), 4);
    return values.at(static_cast<qsizetype>(n % static_cast<quint64>(values.size())));
}

int _palette_index(const QString& fingerprint) {
    // Only the parity of the first hash byte counts, so the result is 0 or 1, matching the two
    // palettes in _stable_palette.
    return static_cast<int>(leading_number(digest(fingerprint + QStringLiteral(":palette")), 1) % 2);
}

// Depends on the title and the number of cases, not on the fingerprint. With the number 258 and 4
// cases the index is 2. case_count must be above zero, which _case_example_lines checks first.
int _case_index(const QString& section_title, int case_count) {
    return static_cast<int>(leading_number(digest(section_title), 2) % static_cast<quint64>(case_count));
}

namespace {
// Value of the first or last hex digit. Empty or non-hex text counts as 0, so the callers fall
// back to score 7 and name group 0. The empty check has to come first, because front and back need
// at least one character.
int hex_digit(const QString& fingerprint, bool last) {
    if (fingerprint.isEmpty()) return 0;
    bool ok = false;
    const int v = QString(last ? fingerprint.back() : fingerprint.front()).toInt(&ok, 16);
    return ok ? v : 0;
}
}  // namespace

int _first_score(const QString& fingerprint) { return 7 + hex_digit(fingerprint, true) % 2; }

// Uses the first digit while _first_score uses the last, so the name set and the score do not move
// together.
int _name_group(const QString& fingerprint) { return hex_digit(fingerprint, false) % 2; }

// Collects candidates in order of priority, selections before text inputs, and returns the mode of
// the first one that matches an alias. An unknown candidate is skipped if a later one matches.
// With no candidates the mode is market.
QString _trend_analysis_mode(const AnalysisRequest& request) {
    QStringList raw;
    for (const char* key : {"analysis_mode", "mode", "analysis_type"}) {
        raw += request.selection(QString::fromLatin1(key)).value_or(QStringList());
    }
    for (const char* key : {"analysis_mode", "analysis_type", "direction"}) {
        const QString value = request.text_input(QString::fromLatin1(key));
        if (!value.isEmpty()) raw.append(value);
    }
    if (raw.isEmpty()) return TREND_ANALYSIS_MARKET;
    for (const QString& value : raw) {
        const QString v = lowered(value);
        for (const auto& [mode, aliases] : trend_mode_aliases()) {
            if (aliases.contains(v)) return mode;
        }
    }
    // Reached only when none of the candidates matched. The message names the first, which has the
    // highest priority.
    throw AnalysisValueError(QStringLiteral("未知趋势分析类型：") + raw.first());
}

// For each key the text comes before the selection, and time_range before market_time_range.
// Unlike the mode lookup, only the first candidate is tried: if it is unknown the function throws,
// even if a later one would match.
QString _market_time_range(const AnalysisRequest& request) {
    QStringList candidates;
    for (const char* key : {"time_range", "market_time_range"}) {
        const QString text = request.text_input(QString::fromLatin1(key));
        if (!text.isEmpty()) candidates.append(text);
        candidates += request.selection(QString::fromLatin1(key)).value_or(QStringList());
    }
    const QString candidate = candidates.isEmpty() ? QStringLiteral("近 6 个月") : candidates.first();
    // Removing spaces lets "近 6 个月" match the entry "近6个月". The default goes through the same
    // table, and new spellings there must be written without spaces.
    const QString compact = python_strip(candidate).remove(QLatin1Char(' '));
    static const std::vector<std::pair<QStringList, QString>> windows = {
        {{"3", "3个月", "近3个月"}, "近 3 个月"},
        {{"6", "6个月", "近6个月"}, "近 6 个月"},
        {{"12", "12个月", "近12个月"}, "近 12 个月"},
    };
    for (const auto& [spellings, window] : windows) {
        if (spellings.contains(compact)) return window;
    }
    throw AnalysisValueError(QStringLiteral("未知市场分析时间范围：") + candidate);
}

// Checks the keys in order, text before selection for each. The season is not compared with a
// list, so the user's wording goes into the report.
QString _target_season(const AnalysisRequest& request) {
    for (const char* k : {"target_season", "custom_target_season", "season"}) {
        const QString key = QString::fromLatin1(k);
        const QString text = request.text_input(key);
        if (!text.isEmpty()) return collapse_whitespace(text);
        const QStringList values = request.selection(key).value_or(QStringList());
        if (!values.isEmpty()) {
            const QString& first = values.first();
            // These choices only say that the user wants a season of their own, so the search goes
            // on. With target_season selected as "custom" and custom_target_season typed as "2028
            // 秋冬", the second key supplies the season.
            if (!first.isEmpty() && first != QLatin1String("custom") && first != QStringLiteral("自定义目标季")) {
                return collapse_whitespace(first);
            }
        }
    }
    return QStringLiteral("2027 春夏");
}

// Returns the first filled price field in the order listed, or an empty string if no price
// information is found.
QString _price_information(const AnalysisRequest& request) {
    for (const char* key : {"price_band", "price_info", "reference_price", "price", "pricing"}) {
        const QString value = request.text_input(QString::fromLatin1(key));
        if (!value.isEmpty()) return value;
    }
    // Falls back to the screenshot text if it contains a price mark. The whole text is returned,
    // not just the amount: "标价 399 元" comes back as it is.
    const QString evidence = request.text_input(QStringLiteral("visible_evidence"));
    for (const QString& marker : {QStringLiteral("元"), QStringLiteral("¥"), QStringLiteral("￥"),
                                  QStringLiteral("价格"), QStringLiteral("标价")}) {
        if (evidence.contains(marker)) return evidence;
    }
    return {};
}

QStringList _selected_trend_dimensions(const AnalysisRequest& request) {
    std::optional<QStringList> chosen;
    for (const QString& key : dimension_selection_keys()) {
        chosen = request.selection(key);
        // Stops at the first key that is present, even if its list is empty; an empty list then
        // gives an empty result. Only when none of the keys is present are all dimensions used.
        if (chosen) break;
    }
    if (!chosen) return TREND_DIMENSION_KEYS;
    static const QStringList all_words = {"all", "全选", "全部", "四项全分析"};
    QSet<QString> picked;
    for (const QString& value : *chosen) {
        const QString v = lowered(value);
        // Returns at once, so values after an "all" word are not checked, while an unknown value
        // before it has already thrown.
        if (all_words.contains(v)) return TREND_DIMENSION_KEYS;
        bool known = false;
        for (const auto& [dimension, aliases] : trend_dimension_aliases()) {
            if (aliases.contains(v)) {
                picked.insert(dimension);
                known = true;
                break;
            }
        }
        if (!known) throw AnalysisValueError(QStringLiteral("未知趋势分析维度：") + value);
    }
    QStringList out;
    // The set has no order of its own, so the result is rebuilt in the order of
    // TREND_DIMENSION_KEYS. Two aliases of one dimension give a single entry.
    for (const QString& key : TREND_DIMENSION_KEYS) {
        if (picked.contains(key)) out.append(key);
    }
    return out;
}

QStringList _matched_function_claims(const AnalysisRequest& request) {
    QStringList values;
    for (const auto& entry : request.text_inputs()) values.append(entry.second);
    // The space between inputs keeps a term from forming across two fields, such as one ending in
    // "防" and the next starting with "水".
    const QString text = values.join(QLatin1Char(' '));
    static const QStringList terms = {"防水", "疏水", "耐磨", "防刮", "超轻", "承重", "抗变形", "耐脏"};
    QStringList out;
    // Matches substrings, so a term inside a longer phrase counts. Each term is listed once, in
    // the order of the table rather than of the text.
    for (const QString& term : terms) {
        if (text.contains(term)) out.append(term);
    }
    return out;
}

// Gives one warning per matched term, or a single general reminder when there is none, so the
// result is never empty.
QStringList _claim_warnings(const AnalysisRequest& request) {
    const QStringList claims = _matched_function_claims(request);
    if (claims.isEmpty()) return {QStringLiteral("正式发布前仍需由版房或品控核验材质、净重、容量、承重和耐用描述。")};
    QStringList out;
    for (const QString& term : claims) {
        out.append(
            QStringLiteral("“") + term +
            QStringLiteral("”属于待验证功能声明：必须明确测试方法、样本、条件与通过标准，未通过不得作为确定事实。"));
    }
    return out;
}

QStringList _user_case_observations(const AnalysisRequest& request, const QString& path) {
    QStringList out = {QStringLiteral("该文件由用户上传并纳入报告，原图保持不修改。"),
                       QStringLiteral("Provider 未执行视觉识别；轮廓、材质、色彩与工艺需在界面中由人工核对。")};
    if (request.module_key() == MODULE_BRAND) {
        // The transcribed text covers the whole set of screenshots, so each image's case repeats
        // it and asks a person to decide which parts belong to that file.
        const QString evidence = request.text_input(QStringLiteral("visible_evidence"));
        if (!evidence.isEmpty()) {
            out.append(QStringLiteral("用户转录的整组截图可见资料：") + evidence +
                       QStringLiteral("；需人工确认其中哪些信息对应 ") + _file_name(path) + QStringLiteral("。"));
        } else {
            out.append(QStringLiteral(
                "未见价格信息；商品名称、排名和付款人数在当前本地演示中图片无法确认，需要用户转录或更多样本验证。"));
        }
    }
    return out;
}

// Makes one case per image, in request order. The texts say that nothing was recognised in the
// picture, which holds because only the path is used.
std::vector<AnalysisCaseStudy> _case_studies(const AnalysisRequest& request) {
    std::vector<AnalysisCaseStudy> cases;
    for (const QString& path : request.image_paths()) {
        const QString name = _file_name(path);
        cases.emplace_back(AnalysisCaseStudyFields{
            .case_type = QStringLiteral("user_reference"),
            .title = QStringLiteral("用户参考图案例｜") + name,
            .image_path = path,
            .file_name = name,
            .observed_signals = _user_case_observations(request, path),
            .learnings = {QStringLiteral("可围绕用户填写的关注点记录可借鉴的比例、结构或场景线索。"),
                          QStringLiteral("该图可作为打样讨论的参考位置，不能单独证明市场热度或商业表现。")},
            .limitations = {QStringLiteral("仅凭图片不能确认材质成分、尺寸、重量、成本、销量或品牌策略。")},
        });
    }
    // Keeps the list from being empty. This case sets no path or file name, and its case_type
    // steers _case_example_lines away from the wording that needs a file name.
    if (cases.empty()) {
        cases.emplace_back(AnalysisCaseStudyFields{
            .case_type = QStringLiteral("mock_example"),
            .title = QStringLiteral("示例案例（本地演示）"),
            .observed_signals = {QStringLiteral("以轻量日用包作为排版示例，不对应任何具体品牌或真实商品。")},
            .learnings = {QStringLiteral("示例展示如何把轮廓、材质、色彩、功能与用户场景连接为设计判断。")},
            .limitations = {QStringLiteral("无真实图片、销量、价格、排名、份额或平台数据，不得对外引用为事实。")},
        });
    }
    return cases;
}

// Chooses a case by hashing the section title, so sections can refer to different images while one
// title keeps its case as long as the number of cases stays the same.
QString _case_example_lines(const std::vector<AnalysisCaseStudy>& cases, const QString& section_title) {
    if (cases.empty()) return {};
    const AnalysisCaseStudy& chosen =
        cases.at(static_cast<std::size_t>(_case_index(section_title, static_cast<int>(cases.size()))));
    if (chosen.case_type() == QLatin1String("user_reference")) {
        return QStringLiteral("用户参考图案例：") + chosen.file_name() + QStringLiteral("；用于“") + section_title +
               QStringLiteral("”人工核对，不推断无法确认的材质或商业表现。");
    }
    return QStringLiteral("示例案例（本地演示）：以“") + section_title +
           QStringLiteral("”展示结构化拆解，不对应具体品牌、商品或市场表现。");
}

}  // namespace qimu::local_mock
